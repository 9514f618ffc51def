/*
 * Group chat on top of the XMPP engine: DoServiceInfo collects conference services, DoLoggedIn
 * registers catch-all presence and message handlers, and each operation builds stanza text with
 * escaped values and sends it. RequestRoomList registers a handler for its id and records the
 * request, which HandleRoomList matches by id and sender before unregistering it. JoinRoom adds
 * the room to joined_ so that IsRoomAddress accepts its traffic, and the inbound handlers drop
 * anything else before raising the On callbacks. DoDisconnected clears requests, joined rooms and
 * the registration flag; DropHandlers unregisters from an engine being left.
 */
#include "muc/muc.h"

#include <algorithm>
#include <string_view>

#include "xml/registry.h"

namespace quillet::muc {

using xml::EscapeXML;
using xml::TXMLHandler;
using xml::TXMLObject;
using xmpp::TXMPP;

namespace {

// Paths that catch every presence and every message stanza; the handlers sort out room traffic
// themselves.
const char kPresencePath[] = "/presence/";
const char kMessagePath[] = "/message/";
constexpr std::string_view kMucNs = "http://jabber.org/protocol/muc";
constexpr std::string_view kMucUserNs = "http://jabber.org/protocol/muc#user";

// The text between '@' and the first '/' after it; the whole address without '@'.
std::string_view DomainOf(std::string_view jid) {
  const size_t at = jid.find('@');
  if (at == std::string_view::npos) return jid;
  std::string_view rest = jid.substr(at + 1);
  return rest.substr(0, rest.find('/'));
}

// Only `value` is escaped; every caller passes a literal for `var`.
void Field(std::string& out, std::string_view var, std::string_view value) {
  out += "<field var=\"";
  out += var;
  out += "\"><value>";
  out += EscapeXML(value);
  out += "</value></field>";
}

}  // namespace

TXMPPMuc::~TXMPPMuc() {
  SetXMPP(nullptr);
}

// Out-of-range indexes give null instead of throwing.
const TMucServiceRec* TXMPPMuc::Services(size_t index) const {
  return index < services_.size() ? &services_[index] : nullptr;
}

bool TXMPPMuc::KnownService(std::string_view jid) const {
  return std::any_of(services_.begin(), services_.end(),
                     [&](const TMucServiceRec& s) { return s.Jid == jid; });
}

// Room names and service domains compare without regard to case.
bool TXMPPMuc::IsJoined(std::string_view room) const {
  return std::any_of(joined_.begin(), joined_.end(),
                     [&](const std::string& r) { return xml::EqualsIgnoreCase(r, room); });
}

bool TXMPPMuc::IsRoomAddress(std::string_view jid) const {
  if (jid.empty()) return false;
  if (KnownService(DomainOf(jid))) return true;
  return IsJoined(jid.substr(0, jid.find('/')));
}

// ---- hooks ----

void TXMPPMuc::DoXMPPChanged(TXMPP* previous) {
  // Nothing to drop when there was no engine before or the same engine is set again.
  if (previous && previous != XMPP()) DropHandlers(previous);
}

// Handlers left on an engine the component leaves would call into it after it is gone.
void TXMPPMuc::DropHandlers(TXMPP* engine) {
  // Each unregister swallows its own error, so one failure neither stops the rest nor skips
  // DoDisconnected.
  auto drop = [engine](const std::string& path, TXMLHandler h) {
    try {
      engine->UnregisterXML(path, h);
    } catch (const xml::EXMLError&) {
      // gone with the connection already
    }
  };
  // The catch-all handlers exist only after DoLoggedIn.
  if (handlers_registered_) {
    drop(kPresencePath, TXMLHandler::Of<&TXMPPMuc::HandlePresence>(this));
    drop(kMessagePath, TXMLHandler::Of<&TXMPPMuc::HandleMessage>(this));
  }
  // Each pending room list request has its own id handler.
  for (const auto& request : list_requests_) {
    drop(xmpp::IdPath(request.id), TXMLHandler::Of<&TXMPPMuc::HandleRoomList>(this));
  }
  DoDisconnected();
}

void TXMPPMuc::DoLoggedIn() {
  // Relies on an engine being set when the login hook runs.
  TXMPP* x = XMPP();
  x->RegisterXML(kPresencePath, TXMLHandler::Of<&TXMPPMuc::HandlePresence>(this));
  x->RegisterXML(kMessagePath, TXMLHandler::Of<&TXMPPMuc::HandleMessage>(this));
  handlers_registered_ = true;
}

void TXMPPMuc::DoDisconnected() {
  // The engine has dropped every registration, and the rooms have let us go.
  list_requests_.clear();
  // After this, IsRoomAddress recognises only known services until rooms are joined again.
  joined_.clear();
  // Keeps DropHandlers from unregistering handlers the engine no longer has.
  handlers_registered_ = false;
}

void TXMPPMuc::DoServiceInfo(TXMLObject& info) {
  const TXMLObject* query = info.FindChild("query");
  const TXMLObject* identity = query ? query->FindChild("identity") : nullptr;
  if (!identity || identity->Attr("category") != "conference")
    return;
  std::string jid = info.Attr("from");
  if (jid.empty()) return;  // nothing could be addressed to it, nor come from it
  // Every login discovers the services again: the list keeps each answer.
  services_.push_back({std::move(jid), identity->Attr("name")});
}

// ---- operations ----

void TXMPPMuc::RequestRoomList(const std::string& service) {
  TXMPP* x = XMPP();
  // No engine or no discovered service: nothing is sent.
  if (!x || services_.empty()) return;
  const std::string& to = service.empty() ? services_.front().Jid : service;
  // Only discovered services are asked, whatever address the caller passes.
  if (!KnownService(to)) return;
  const std::string id = x->NextId();
  x->SendXML("<iq id=\"" + id + "\" type=\"get\" to=\"" + EscapeXML(to) +
             "\"><query xmlns=\"http://jabber.org/protocol/disco#items\"/></iq>");
  // Only once it went out: a failed send leaves no handler behind.
  x->RegisterXML(xmpp::IdPath(id), TXMLHandler::Of<&TXMPPMuc::HandleRoomList>(this));
  // Both id and service are kept so the answer is matched on both.
  list_requests_.push_back({id, to});
}

void TXMPPMuc::JoinRoom(bool create, bool non_public, const std::string& room,
                        const std::string& name, const std::string& nick,
                        const std::string& password) {
  TXMPP* x = XMPP();
  // A new room needs a service to live on.
  if (!x || (room.empty() && services_.empty())) return;
  const std::string address = room.empty() ? x->NextId() + "@" + services_.front().Jid : room;
  // A join needs a nick, and the room address must have a '@'.
  if (nick.empty() || address.find('@') == std::string::npos) return;
  // Its answers are room traffic even when discovery has not (yet) named its service.
  if (!IsJoined(address)) {
    joined_.push_back(address);
  }
  std::string s = "<presence to=\"" + EscapeXML(address + "/" + nick) + "\"><x xmlns=\"" +
                  std::string(kMucNs) + "\"";
  // Without a password the muc x element closes itself; with one it holds the escaped password.
  if (password.empty()) {
    s += "/>";
  } else {
    s += "><password>" + EscapeXML(password) + "</password></x>";
  }
  s += "</presence>";
  // The owner form goes in the same string as the presence, so both leave in one SendXML.
  if (create) {
    s += "<iq type=\"set\" id=\"" + x->NextId() + "\" to=\"" + EscapeXML(address) +
         "\"><query xmlns=\"http://jabber.org/protocol/muc#owner\">"
         "<x xmlns=\"jabber:x:data\" type=\"submit\">";
    // Servers refuse a configuration form that does not say what it is.
    Field(s, "FORM_TYPE", "http://jabber.org/protocol/muc#roomconfig");
    Field(s, "muc#roomconfig_whois", "anyone");
    if (!name.empty()) Field(s, "muc#roomconfig_roomname", name);
    // Only a non-public room sends this field; otherwise the server's default stays.
    if (non_public) Field(s, "muc#roomconfig_publicroom", "0");
    if (!password.empty()) {
      Field(s, "muc#roomconfig_passwordprotectedroom", "1");
      Field(s, "muc#roomconfig_roomsecret", password);
    }
    s += "</x></query></iq>";
  }
  x->SendXML(s);
}

void TXMPPMuc::LeaveRoom(const std::string& room, const std::string& nick) {
  TXMPP* x = XMPP();
  if (!x) return;
  // joined_ keeps the room, so IsRoomAddress still accepts its stanzas until DoDisconnected.
  x->SendXML("<presence to=\"" + EscapeXML(room + "/" + nick) + "\" type=\"unavailable\"/>");
}

void TXMPPMuc::SendRoomMessage(const std::string& room, const std::string& text,
                               const xmpp::TFontSpec& font, const std::string& extra) {
  TXMPP* x = XMPP();
  // Returns quietly when there is no '@' or the address is not room traffic; the body text is
  // escaped and `extra` is appended as it is.
  if (!x || room.find('@') == std::string::npos || !IsRoomAddress(room)) return;
  x->SendXML("<message to=\"" + EscapeXML(room) + "\" type=\"groupchat\"><body>" + EscapeXML(text) +
             "</body>" + xmpp::FontToXHTML(font, text) + extra + "</message>");
}

void TXMPPMuc::SendRoomNudge(const std::string& room, const std::string& text) {
  TXMPP* x = XMPP();
  if (!x || room.find('@') == std::string::npos || !IsRoomAddress(room)) return;
  // The nudge element in kNudgeNs is what HandleMessage looks for in groupchat messages.
  x->SendXML("<message to=\"" + EscapeXML(room) + "\" type=\"groupchat\"><body>" + EscapeXML(text) +
             "</body><nudge xmlns=\"" + std::string(xmpp::kNudgeNs) + "\"/></message>");
}

// ---- inbound ----

void TXMPPMuc::HandleRoomList(TXMLObject& iq) {
  const std::string id = iq.GetAttribute("id");
  const std::string from = iq.Attr("from");
  auto request = std::find_if(list_requests_.begin(), list_requests_.end(),
                              [&](const ListRequest& r) { return r.id == id; });
  // Only the service asked answers; anyone else reusing the id is ignored.
  if (request == list_requests_.end() || !xml::EqualsIgnoreCase(from, request->service)) {
    return;
  }
  // The request is one-shot: removed and unregistered on its first matching answer, whatever its
  // type.
  list_requests_.erase(request);
  XMPP()->UnregisterXML(xmpp::IdPath(id), TXMLHandler::Of<&TXMPPMuc::HandleRoomList>(this));
  const std::string& type = iq.GetAttribute("type");
  // An error answer just ends the request, with no callback.
  if (type != "result") return;
  const TXMLObject* query = iq.FindChild("query");
  if (!query) return;
  TRoomList rooms;
  for (const auto& item : query->Children()) {
    if (item->Name != "item") continue;
    std::string jid = item->Attr("jid");
    if (jid.empty()) continue;
    std::string name = item->Attr("name");
    if (name.empty()) name = jid;
    // Example: items (a,"A"), (b, no name), (a,"X") give [(a,"X"), (b,"b")]: a repeated jid keeps
    // its first place and takes the last name.
    auto same =
        std::find_if(rooms.begin(), rooms.end(), [&](const auto& r) { return r.first == jid; });
    if (same != rooms.end()) {
      same->second = std::move(name);
    } else {
      rooms.emplace_back(std::move(jid), std::move(name));
    }
  }
  if (!rooms.empty() && OnRoomList) OnRoomList(from, rooms);
}

void TXMPPMuc::HandlePresence(TXMLObject& presence) {
  const std::string from = presence.Attr("from");
  // Presence from outside any service or joined room is not this component's business.
  if (!IsRoomAddress(from)) return;
  const std::string& type = presence.GetAttribute("type");
  // A refused join (nick taken, wrong password, locked room) is no occupant arriving.
  if (type == "error") return;
  std::string rosterjid;
  bool moderator = false;
  if (const TXMLObject* item =
          xml::FindXML(&presence, "/x[@xmlns=\"http://jabber.org/protocol/muc#user\"]/item")) {
    rosterjid = item->Attr("jid");
    moderator = item->GetAttribute("role") == "moderator";
  }
  // Any type other than "unavailable", including none, counts as available.
  if (OnPresence) OnPresence(from, rosterjid, type != "unavailable", moderator);
}

void TXMPPMuc::HandleMessage(TXMLObject& m) {
  const std::string from = m.Attr("from");
  if (!IsRoomAddress(from)) return;
  // Example: "r@h/n" gives room "r@h" and nick "n"; with no '/', the room is the whole address and
  // the nick is empty.
  const size_t slash = from.find('/');
  const std::string room = from.substr(0, slash);
  const std::string nick = slash == std::string::npos ? std::string() : from.substr(slash + 1);
  for (const auto& c : m.Children()) {
    // Each muc#user x with an invite raises OnInvite with the full sender and the password text
    // when given; the message then goes on to the checks below.
    if (c->Name != "x" || c->GetAttribute("xmlns") != kMucUserNs) continue;
    const TXMLObject* password = c->FindChild("password");
    const TXMLObject* invite = c->FindChild("invite");
    if (invite && OnInvite) {
      OnInvite(from, invite->Attr("from"),
               password ? password->Text : "");
    }
  }
  const bool groupchat = m.GetAttribute("type") == "groupchat";
  for (const auto& c : m.Children()) {
    // A nudge counts only in a groupchat message, and it ends the handling, so it never reaches
    // OnMessage.
    if (groupchat && c->Name == "nudge" && c->GetAttribute("xmlns") == xmpp::kNudgeNs) {
      if (OnMucNudge) OnMucNudge(room, nick);
      return;
    }
  }
  TXMPPMucMessageRec rec;
  rec.Room = room;
  rec.Nick = nick;
  rec.MsgType = m.GetAttribute("type");
  if (const TXMLObject* e = m.FindChild("subject")) rec.Subject = e->Text;
  if (const TXMLObject* e = m.FindChild("body")) rec.Body = e->Text;
  if (const TXMLObject* e = xml::FindXML(&m, xmpp::kXhtmlBodyPath)) rec.HtmlBody = e->Text;
  rec.Stamp = xmpp::MessageDelayStamp(m);
  // Subject-only messages are not raised.
  if ((!rec.Body.empty() || !rec.HtmlBody.empty()) && OnMessage) OnMessage(&rec);
}

}  // namespace quillet::muc
