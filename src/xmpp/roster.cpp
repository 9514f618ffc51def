// The roster, contacts' presence and the own presence.
#include <algorithm>

#include "xml/registry.h"
#include "xmpp/xmpp.h"

namespace quillet::xmpp {

using xml::EscapeXML;
using xml::TXMLObject;

// Maps the attribute exactly and case-sensitively: an empty or unknown value, such as "Both",
// gives xsUnknown.
TXMPPSubscription SubscriptionFromText(std::string_view text) {
  if (text == "none") return xsNone;
  if (text == "to") return xsTo;
  if (text == "from") return xsFrom;
  if (text == "both") return xsBoth;
  if (text == "remove") return xsRemove;
  return xsUnknown;
}

// roster_index_ holds each JID's position in roster_. The pointer is valid only until roster_
// changes, for instance in HandleRoster.
const RosterEntry* TXMPP::FindRosterEntry(std::string_view jid) const {
  auto it = roster_index_.find(std::string(jid));
  return it == roster_index_.end() ? nullptr : &roster_[it->second];
}

// An index out of range gives null rather than throwing.
PXMPPPresenceRec TXMPP::GetPresence(size_t index) const {
  return index < presences_.size() ? presences_[index].get() : nullptr;
}

void TXMPP::AddServiceJid(std::string jid) {
  service_jids_.push_back(std::move(jid));
}

// Exact, case-sensitive match against the JIDs HandleDiscoItems collected.
bool TXMPP::IsServiceJid(std::string_view jid) const {
  return std::find(service_jids_.begin(), service_jids_.end(), jid) != service_jids_.end();
}

std::string TXMPP::JidDomain(std::string_view jid) {
  size_t at = jid.find('@');
  if (at != std::string_view::npos) jid.remove_prefix(at + 1);
  return std::string(jid.substr(0, jid.find('/')));
}

std::string TXMPP::GatewayDisplayJid(const std::string& jid) const {
  size_t at = jid.rfind('@');
  if (at == std::string::npos) return jid;
  if (!IsGateway || !IsGateway(jid.substr(at + 1))) return jid;
  std::string user = jid.substr(0, at);
  if (size_t pct = user.find('%'); pct != std::string::npos) user[pct] = '@';
  return user;
}

// Takes the first non-empty of: the presence nick for exactly this JID and resource, ProfileNick's
// answer, the roster name, then the gateway-mapped JID with the resource appended.
std::string TXMPP::GetDisplayName(const std::string& jid, const std::string& resource) const {
  auto p = presence_index_.find(resource.empty() ? jid : jid + "/" + resource);
  if (p != presence_index_.end() && !p->second->Nick.empty()) return p->second->Nick;
  if (ProfileNick) {
    if (std::string nick = ProfileNick(jid); !nick.empty()) return nick;
  }
  if (const RosterEntry* e = FindRosterEntry(jid); e && !e->Name.empty()) return e->Name;
  std::string shown = GatewayDisplayJid(jid);
  if (!resource.empty()) shown += "/" + resource;
  return shown;
}

// ---- roster ----

void TXMPP::SendRosterSet(const std::string& jid, const std::string& group, bool subscribe) {
  // The roster set and, when `subscribe` is set, the subscription request go out in one SendXML
  // call.
  std::string xml = "<iq type=\"set\" id=\"" + NextId() +
                    "\"><query xmlns=\"jabber:iq:roster\"><item jid=\"" + EscapeXML(jid) + "\"";
  // A set replaces the whole item: without its name the server would forget it.
  if (const RosterEntry* e = FindRosterEntry(jid); e && !e->Name.empty()) {
    xml += " name=\"" + EscapeXML(e->Name) + "\"";
  }
  xml += ">";
  // An empty group sends the item with no group element.
  if (!group.empty()) xml += "<group>" + EscapeXML(group) + "</group>";
  xml += "</item></query></iq>";
  if (subscribe) xml += "<presence to=\"" + EscapeXML(jid) + "\" type=\"subscribe\"/>";
  SendXML(xml);
}

void TXMPP::AddContact(const std::string& jid, const std::string& group) {
  SendRosterSet(jid, group, true);
}

void TXMPP::SetContactGroup(const std::string& jid, const std::string& group) {
  SendRosterSet(jid, group, false);
}

// Only sends removal requests; roster_ changes when the server's push comes back through
// HandleRoster.
void TXMPP::RemoveContact(const std::string& jid) {
  auto remove = [this](const std::string& j) {
    SendXML("<iq type=\"set\" id=\"" + NextId() +
            "\"><query xmlns=\"jabber:iq:roster\"><item subscription=\"remove\" jid=\"" +
            EscapeXML(j) + "\"/></query></iq>");
  };
  if (jid.find('@') == std::string::npos) {
    // A gateway: every contact behind it goes too.
    for (const auto& e : std::vector(roster_)) {
      // The JID's domain is the gateway's, not merely ending like it (x@evilgw.example).
      if (e.Jid.ends_with("@" + jid)) remove(e.Jid);
    }
  }
  // The JID itself is removed only when it is on the roster.
  if (FindRosterEntry(jid)) remove(jid);
}

// Handles both the roster result and server pushes, applying each item to roster_ and
// roster_index_.
void TXMPP::HandleRoster(TXMLObject& query) {
  TXMLObject* iq = query.Parent();
  if (!iq) return;
  const std::string type = iq->GetAttribute("type");
  if (type != "set" && type != "result") return;
  // Only the server speaks for our roster; a push from anyone else is ignored.
  const std::string from = iq->Attr("from");
  // Accepted senders: none at all, our bare or full JID, or our domain.
  if (!from.empty() && from != UserName() && from != FullJid() && from != domain_) {
    Debug("roster push from " + from + " ignored");
    // An ignored push is still marked answered, so it draws no error reply.
    iq->SetAttribute("type", "result");
    return;
  }
  for (const auto& child : query.Children()) {
    if (child->Name != "item") continue;
    const std::string jid = child->Attr("jid");
    const std::string name = child->Attr("name");
    const TXMPPSubscription sub = SubscriptionFromText(child->GetAttribute("subscription"));
    const TXMLObject* g = child->FindChild("group");
    const std::string group = g ? g->Text : std::string();
    // Erasing shifts every later position down by one: with a, b, c at 0, 1, 2, removing b leaves
    // c at 1. An unknown JID changes nothing but is still reported to OnRosterChange.
    if (sub == xsRemove) {
      if (auto it = roster_index_.find(jid); it != roster_index_.end()) {
        const size_t gone = it->second;
        roster_.erase(roster_.begin() + std::ptrdiff_t(gone));
        roster_index_.erase(it);
        for (auto& [j, pos] : roster_index_) {
          if (pos > gone) --pos;
        }
      }
    } else if (auto* e = const_cast<RosterEntry*>(FindRosterEntry(jid))) {
      // An existing entry is overwritten in full, so an item without a name or a group clears
      // them.
      e->Name = name;
      e->Group = group;
      e->Subscription = sub;
    } else {
      // The index gets the position the entry is about to take at the back of roster_.
      roster_index_.emplace(jid, roster_.size());
      roster_.push_back({jid, name, sub, group});
    }
    if (OnRosterChange) {
      // A throwing handler is logged, and the remaining items are still applied.
      try {
        OnRosterChange(jid, name, group, sub);
      } catch (const std::exception&) {
        Debug("roster item exception jid=\"" + jid + "\" name=\"" + name + "\" group=\"" + group +
                  "\"",
              true);
      }
    }
  }
  // Keeps the push from being answered with an error.
  if (type == "set") iq->SetAttribute("type", "result");
}

// ---- presence ----

void TXMPP::HandlePresence(TXMLObject& presence) {
  // Listeners see every presence, including subscription requests and approvals handled below.
  NotifyListeners(kListenPresence, nullptr, &presence);
  const std::string from = presence.Attr("from");
  const size_t slash = from.find('/');
  const std::string jid = from.substr(0, slash);
  const std::string resource = slash == std::string::npos ? std::string() : from.substr(slash + 1);
  const std::string type = presence.GetAttribute("type");

  if (type == "subscribe") {
    // Requests from JIDs found by service discovery are approved at once, with our presence sent
    // back.
    if (IsServiceJid(jid)) {
      SendXML("<presence to=\"" + EscapeXML(jid) + "\" type=\"subscribed\"/><presence to=\"" +
              EscapeXML(jid) + "\"/>");
      return;
    }
    // With subscriptions both ways the request is dropped; with no entry or any other state it
    // goes to OnSubscribe.
    const RosterEntry* e = FindRosterEntry(jid);
    if (e && e->Subscription == xsTo) {
      // We asked for theirs already: approving is what the user wants.
      SendXML("<presence to=\"" + EscapeXML(jid) + "\" type=\"subscribed\"/>");
    } else if (!e || e->Subscription != xsBoth) {
      // Contacts without a subscription either way are asked about too: the server repeats
      // an unanswered request at every login, so ignoring it would lose it for good.
      if (OnSubscribe) OnSubscribe(jid, true);
    }
    return;
  }
  if (type == "subscribed") {
    // Approval of our own request; the false argument tells OnSubscribe apart from an incoming
    // request.
    if (OnSubscribe) OnSubscribe(jid, false);
    return;
  }

  // Records are keyed by bare JID when the presence has no resource, else by the full from;
  // operator[] creates a null slot, filled below. presences_ owns the records and the index holds
  // raw pointers to them, and nothing here drops a record.
  TXMPPPresenceRec*& rec = presence_index_[resource.empty() ? jid : from];
  if (!rec) {
    presences_.push_back(std::make_unique<TXMPPPresenceRec>());
    rec = presences_.back().get();
    rec->Jid = jid;
    rec->Resource = resource;
  }
  rec->PrevShow = rec->Show;
  // Each presence starts as available, and an unknown show value leaves it so.
  rec->Show = xswAvailable;
  if (const TXMLObject* show = presence.FindChild("show")) {
    if (show->Text == "chat") rec->Show = xswChat;
    if (show->Text == "dnd") rec->Show = xswDnD;
    if (show->Text == "away") rec->Show = xswAway;
    if (show->Text == "xa") rec->Show = xswXa;
  }
  if (type == "unavailable") rec->Show = xswUnavailable;
  if (type == "error") rec->Show = xswError;
  // An error presence keeps the previous status and nick.
  if (rec->Show != xswError) {
    const TXMLObject* status = presence.FindChild("status");
    rec->Status = status ? status->Text : std::string();
    std::string nick;
    if (const TXMLObject* n =
            xml::FindXML(&presence, "/x[@xmlns=\"vcard-temp:x:update\"]/nickname")) {
      nick = n->Text;
    }
    // The nick element wins over the vCard-update nickname; without either the nick is cleared.
    if (const TXMLObject* n =
            xml::FindXML(&presence, "/nick[@xmlns=\"http://jabber.org/protocol/nick\"]")) {
      nick = n->Text;
    }
    rec->Nick = nick;
  }
  if (OnPresence) OnPresence(rec);
}

// Goes out at once unless SendPresence finds the stanza equal to the last one sent.
void TXMPP::SetShow(TXMPPShowType v) {
  show_ = v;
  SendPresence();
}

void TXMPP::SetStatusMessage(std::string v) {
  status_message_ = std::move(v);
  SendPresence();
}

// An unchanged nick returns before anything is built.
void TXMPP::SetNick(std::string v) {
  if (v == nick_) return;
  nick_ = std::move(v);
  SendPresence();
}

void TXMPP::SendPresence() {
  // Before the session is bound a stanza would make the server close the stream.
  if (!active_ || !session_ready_) return;
  TXMLObject presence("presence");
  // Indexed by show_ for xswChat to xswXa; the range check below keeps other values away from the
  // null slots.
  static const char* const kShow[] = {nullptr, nullptr, "chat", "dnd", "away", "xa"};
  // Unavailable is a type, not a show; plain available sends neither.
  if (show_ == xswUnavailable) {
    presence.SetAttribute("type", "unavailable");
  } else if (show_ != xswAvailable) {
    TXMLObject* show = presence.AddChild("show");
    if (show_ >= xswChat && show_ <= xswXa) show->Text = kShow[show_];
  }
  if (!status_message_.empty()) presence.AddChild("status")->Text = EscapeXML(status_message_);
  if (!nick_.empty()) {
    TXMLObject* nick = presence.AddChild("nick");
    nick->SetAttribute("xmlns", "http://jabber.org/protocol/nick");
    nick->Text = EscapeXML(nick_);
  }
  // Extensions may add children; the text is built after them, so the comparison below also covers
  // what they add.
  for (TXMPPExtension* e : std::vector(extensions_)) e->DoBuildPresence(presence);
  std::string text = presence.GetXML();
  // An identical presence is not resent: setting the same show twice sends it once.
  if (text == last_presence_) return;
  last_presence_ = text;
  SendXML(text);
}

}  // namespace quillet::xmpp
