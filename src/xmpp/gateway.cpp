/*
 * Keeps a record for each gateway that service discovery reports and runs the jabber:iq:register
 * exchanges with them. Each request sends an iq, registers a handler under its id and notes the id
 * in pending_. The matching answer handler checks the sender, removes both the entry and the
 * handler through Done, then updates the record and fires an event. Presence, message and iq-error
 * handlers registered at login keep Online current and unregister a gateway that reports a
 * failure. Leaving an engine drops every handler on it and clears the pending state.
 */
#include "xmpp/gateway.h"

#include <string_view>

#include "xml/registry.h"
#include "xmpp/stanzaerror.h"

namespace quillet::xmpp {

using xml::EscapeXML;
using xml::TXMLHandler;
using xml::TXMLObject;

namespace {

// UnregisterXML finds a handler only by this same path and handler, so DropHandlers passes these
// constants again.
const char kPresencePath[] = "/presence/";
const char kMessagePath[] = "/message/";
const char kErrorPath[] = "/iq[@type=\"error\"]/";

// The bare JID a stanza came from.
std::string SenderOf(const TXMLObject& stanza) {
  // "a@b/c" gives "a@b"; a JID without a slash is returned whole. Attr has already decoded the
  // entities.
  std::string from = stanza.Attr("from");
  return from.substr(0, from.find('/'));
}

// A registration field becomes an element name: only plain names may, or a caller's
// text could add markup to the form.
bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  // A name starts with a letter or '_' and continues with letters, digits, '_', '-' or '.'. So
  // "x:y", "a b" and "a>" are refused.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

// Throws for a null engine as well as for an inactive one.
TXMPP& Connected(TXMPP* x) {
  if (!x || !x->Active()) throw EXMPPException("Not connected");
  return *x;
}

}  // namespace

TXMPPGateway::~TXMPPGateway() {
  SetXMPP(nullptr);
}

PGatewayrec TXMPPGateway::FindGateway(const std::string& jid) const {
  for (const auto& g : gateways_) {
    if (g->Jid == jid) return g.get();
  }
  return nullptr;
}

PGatewayrec TXMPPGateway::GetGateway(size_t index) const {
  return index < gateways_.size() ? gateways_[index].get() : nullptr;
}

// ---- hooks ----

void TXMPPGateway::DoXMPPChanged(TXMPP* previous) {
  if (previous == XMPP()) return;  // attached again to the same engine
  if (previous) {
    // The IsGateway lambda captures this, so it is cleared along with the handlers on the engine
    // being left.
    DropHandlers(previous);
    previous->IsGateway = nullptr;
  }
  if (TXMPP* x = XMPP()) {
    // Roster JIDs are kept as parsed, with their entities.
    x->IsGateway = [this](const std::string& domain) {
      // Records hold decoded JIDs, so the escaped roster domain is decoded before the exact
      // comparison.
      return FindGateway(xml::DecodedAttribute(domain)) != nullptr;
    };
  }
}

void TXMPPGateway::DoLoggedIn() {
  TXMPP* x = XMPP();
  x->RegisterXML(kPresencePath, TXMLHandler::Of<&TXMPPGateway::HandlePresence>(this));
  x->RegisterXML(kMessagePath, TXMLHandler::Of<&TXMPPGateway::HandleMessage>(this));
  x->RegisterXML(kErrorPath, TXMLHandler::Of<&TXMPPGateway::HandleError>(this));
  // Tells DropHandlers whether the three login handlers exist on the engine.
  handlers_registered_ = true;
}

void TXMPPGateway::DoDisconnected() {
  // The engine has dropped every registration: no answer will come any more.
  for (const auto& [id, p] : pending_) {
    // A field request never sets Busy, so there is nothing to reset for it.
    if (p.request == Request::kFields) continue;
    if (PGatewayrec rec = FindGateway(p.jid)) rec->Busy = false;
  }
  pending_.clear();
  handlers_registered_ = false;
}

// Handlers on an engine the component leaves would call into it after it is gone.
void TXMPPGateway::DropHandlers(TXMPP* engine) {
  // An EXMLError here means the engine no longer has that handler. It is swallowed so that the
  // other handlers are still dropped.
  auto drop = [engine](const std::string& path, TXMLHandler h) {
    try {
      engine->UnregisterXML(path, h);
    } catch (const xml::EXMLError&) {
      // gone with the connection already
    }
  };
  if (handlers_registered_) {
    drop(kPresencePath, TXMLHandler::Of<&TXMPPGateway::HandlePresence>(this));
    drop(kMessagePath, TXMLHandler::Of<&TXMPPGateway::HandleMessage>(this));
    drop(kErrorPath, TXMLHandler::Of<&TXMPPGateway::HandleError>(this));
  }
  for (const auto& [id, p] : pending_) {
    switch (p.request) {
      case Request::kFields:
        // Each pending id was registered with the member that Send chose for its kind. The same
        // pair must be given here, or the handler would stay.
        drop(IdPath(id), TXMLHandler::Of<&TXMPPGateway::HandleFields>(this));
        break;
      case Request::kRegister:
        drop(IdPath(id), TXMLHandler::Of<&TXMPPGateway::HandleRegistered>(this));
        break;
      case Request::kRemove:
        drop(IdPath(id), TXMLHandler::Of<&TXMPPGateway::HandleRemoved>(this));
        break;
    }
  }
  // Then resets Busy and empties pending_, so nothing refers to the old engine any more.
  DoDisconnected();
}

void TXMPPGateway::DoServiceInfo(TXMLObject& info) {
  const TXMLObject* query = info.FindChild("query");
  // Only the first identity is checked: a gateway identity listed after another one is not
  // recorded.
  const TXMLObject* identity = query ? query->FindChild("identity") : nullptr;
  if (!identity || identity->Attr("category") != "gateway") return;
  auto rec = std::make_unique<TGatewayRec>();
  rec->Jid = info.Attr("from");
  if (rec->Jid.empty()) return;  // nothing could reach it, nor match it
  rec->Name = identity->Attr("name");
  rec->Kind = identity->Attr("type");
  // A second answer from the same JID adds another record, and FindGateway keeps returning the
  // first one. Records are heap-held, so the pointers handed out stay valid when the vector grows.
  gateways_.push_back(std::move(rec));
  if (OnGateway) OnGateway(gateways_.back().get());
}

// ---- requests ----

void TXMPPGateway::Send(const std::string& jid, Request request, const std::string& id,
                        const std::string& xml) {
  // An inactive engine throws here, before any handler or pending entry is created.
  TXMPP& x = Connected(XMPP());
  TXMLHandler handler;
  switch (request) {
    case Request::kFields:
      handler = TXMLHandler::Of<&TXMPPGateway::HandleFields>(this);
      break;
    case Request::kRegister:
      handler = TXMLHandler::Of<&TXMPPGateway::HandleRegistered>(this);
      break;
    case Request::kRemove:
      handler = TXMLHandler::Of<&TXMPPGateway::HandleRemoved>(this);
      break;
  }
  // The handler and the pending entry exist before the request goes out, so its answer can be
  // matched.
  x.RegisterXML(IdPath(id), handler);
  pending_[id] = Pending{jid, request};
  x.SendXML(xml);
}

void TXMPPGateway::RequestRegistration(const std::string& jid) {
  if (!FindGateway(jid)) return;
  const std::string id = Connected(XMPP()).NextId();
  Send(jid, Request::kFields, id,
       "<iq type=\"get\" id=\"" + id + "\" to=\"" + EscapeXML(jid) +
           "\"><query xmlns=\"jabber:iq:register\" xml:lang=\"en\"/></iq>");
}

void TXMPPGateway::RegisterGateway(const std::string& jid, const std::string& username,
                                   const std::string& password) {
  RegisterGateway(jid, username, password, {});
}

void TXMPPGateway::RegisterGateway(const std::string& jid, const std::string& username,
                                   const std::string& password, const Fields& extra) {
  std::string fields;
  for (const auto& [name, value] : extra) {
    // These checks run before FindGateway, so a bad field throws even for an unknown JID. username
    // and password are refused because they are always written separately.
    if (!IsFieldName(name) || name == "username" || name == "password") {
      throw EXMPPException("invalid registration field: " + name);
    }
    fields += "<" + name + ">" + EscapeXML(value) + "</" + name + ">";
  }
  PGatewayrec rec = FindGateway(jid);
  if (!rec) return;
  const std::string id = Connected(XMPP()).NextId();
  Send(jid, Request::kRegister, id,
       "<iq type=\"set\" to=\"" + EscapeXML(jid) + "\" id=\"" + id +
           "\"><query xmlns=\"jabber:iq:register\"><username>" + EscapeXML(username) +
           "</username><password>" + EscapeXML(password) + "</password>" + fields +
           "</query></iq>");
  // Set only after Send returned; if Send throws, the record is left as it was.
  rec->Busy = true;
}

bool TXMPPGateway::RemovalPending(const std::string& jid) const {
  for (const auto& [id, p] : pending_) {
    if (p.request == Request::kRemove && p.jid == jid) return true;
  }
  return false;
}

void TXMPPGateway::UnregisterGateway(const std::string& jid) {
  PGatewayrec rec = FindGateway(jid);
  if (!rec) return;
  TXMPP& x = Connected(XMPP());
  // The error answer to a removal would otherwise ask for the next one, without end.
  if (rec->Registered && !RemovalPending(jid)) {
    const std::string id = x.NextId();
    Send(jid, Request::kRemove, id,
         "<iq type=\"set\" to=\"" + EscapeXML(jid) + "\" id=\"" + id +
             "\"><query xmlns=\"jabber:iq:register\"><remove/></query></iq>");
    rec->Busy = true;
  }
  // The contact is removed even when no removal request went out, for example when the gateway was
  // not registered or a removal was already pending.
  x.RemoveContact(jid);
}

// ---- handlers registered at login ----

void TXMPPGateway::HandlePresence(TXMLObject& presence) {
  PGatewayrec rec = FindGateway(SenderOf(presence));
  if (!rec) return;
  // An error presence says the gateway cannot be reached.
  const std::string& type = presence.GetAttribute("type");
  // Any other type, including no type at all, counts as online.
  rec->Online = type != "unavailable" && type != "error";
}

void TXMPPGateway::HandleMessage(TXMLObject& message) {
  if (message.GetAttribute("from").empty()) return;
  const TXMLObject* body = message.FindChild("body");
  // The match on "Failed" is case-sensitive. For a sender that is no known gateway,
  // UnregisterGateway does nothing.
  if (message.GetAttribute("type") == "error" ||
      (body && body->Text.find("Failed") != std::string::npos)) {
    UnregisterGateway(SenderOf(message));
  }
}

void TXMPPGateway::HandleError(TXMLObject& iq) {
  if (iq.GetAttribute("from").empty()) return;
  // Any iq error from any sender gets here; UnregisterGateway ignores senders that are not
  // gateways.
  UnregisterGateway(SenderOf(iq));
}

// ---- answers ----

const TXMPPGateway::Pending* TXMPPGateway::Answered(TXMLObject& iq, Request request) const {
  auto it = pending_.find(iq.GetAttribute("id"));
  if (it == pending_.end() || it->second.request != request) return nullptr;
  // Someone else guessing the id must not end the wait for the gateway's answer.
  if (SenderOf(iq) != it->second.jid) return nullptr;
  return &it->second;
}

void TXMPPGateway::Done(TXMLObject& iq, TXMLHandler handler) {
  const std::string id = iq.GetAttribute("id");
  pending_.erase(id);
  XMPP()->UnregisterXML(IdPath(id), handler);
}

void TXMPPGateway::HandleFields(TXMLObject& iq) {
  const Pending* p = Answered(iq, Request::kFields);
  if (!p) return;
  // The JID is copied because Done erases the map entry that p points into.
  const std::string jid = p->jid;
  Done(iq, TXMLHandler::Of<&TXMPPGateway::HandleFields>(this));
  std::string username, password;
  bool has_password = false, registered = false;
  if (const TXMLObject* query = iq.FindChild("query")) {
    if (const TXMLObject* u = query->FindChild("username")) username = u->Text;
    if (const TXMLObject* pw = query->FindChild("password")) {
      has_password = true;
      password = pw->Text;
    }
    registered = query->FindChild("registered") != nullptr;
  }
  PGatewayrec rec = FindGateway(jid);
  // The record is marked registered when the form has a password field and either a filled
  // username or <registered/>. For example, <username>bob</username><password/> sets it. A form
  // without these leaves the flag as it was and never clears it.
  if (rec && has_password && (!username.empty() || registered)) rec->Registered = true;
  // The event fires even when the record is gone or the form was empty.
  if (OnGatewayRegInfo) OnGatewayRegInfo(jid, username, password);
}

void TXMPPGateway::HandleRegistered(TXMLObject& iq) {
  const Pending* p = Answered(iq, Request::kRegister);
  if (!p) return;
  const std::string jid = p->jid;
  Done(iq, TXMLHandler::Of<&TXMPPGateway::HandleRegistered>(this));
  PGatewayrec rec = FindGateway(jid);
  if (!rec) return;
  // Any type other than "result" is taken as a refusal.
  const bool ok = iq.GetAttribute("type") == "result";
  rec->Busy = false;
  rec->Registered = ok;
  rec->Error = ok ? std::string() : StanzaErrorCondition(iq, "error");
  if (OnGatewayRegistered) OnGatewayRegistered(rec);
}

void TXMPPGateway::HandleRemoved(TXMLObject& iq) {
  const Pending* p = Answered(iq, Request::kRemove);
  if (!p) return;
  const std::string jid = p->jid;
  Done(iq, TXMLHandler::Of<&TXMPPGateway::HandleRemoved>(this));
  PGatewayrec rec = FindGateway(jid);
  if (!rec) return;
  const bool ok = iq.GetAttribute("type") == "result";
  rec->Busy = false;
  // A refused removal leaves Registered as it was, and it reports through the same event as a
  // registration.
  if (ok) rec->Registered = false;
  rec->Error = ok ? std::string() : StanzaErrorCondition(iq, "error");
  if (OnGatewayRegistered) OnGatewayRegistered(rec);
}

}  // namespace quillet::xmpp
