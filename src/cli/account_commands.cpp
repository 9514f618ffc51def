// quillet-cli's commands about the account, its contacts, messages, profile cards and
// gateways, and the raw and listening commands.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/session.h"
#include "xml/parser.h"
#include "xml/registry.h"
#include "xmpp/stanzaerror.h"

namespace quillet::cli {

using namespace std::chrono_literals;
using xml::TXMLObject;

// Connect's non-zero code is returned unchanged; on success the full JID is printed before logging
// out.
int Session::Login() {
  if (int rc = Connect(); rc) return rc;
  PrintLine("{\"event\":\"logged-in\",\"jid\":" + Json(xmpp_.FullJid()) + "}");
  return Logout();
}

int Session::Register() {
  // With this flag, Connect creates the account instead of only logging in.
  xmpp_.SetRegisterAsNewUser(true);
  try {
    xmpp_.Connect();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // registered_ stays empty until a registration outcome arrives; the wait also ends on disconnect
  // or timeout.
  loop_.RunUntil([&] { return registered_.has_value() || disconnected_; }, Timeout());
  if (!registered_) return Fail(Reason("registration did not finish"));
  if (!*registered_) return Fail(Reason("registration refused"));
  PrintLine("{\"event\":\"registered\",\"jid\":" + Json(xmpp_.UserName()) + "}");
  return Logout();
}

// Prints the roster as one line per contact.
int Session::Roster() {
  if (int rc = Connect(); rc) return rc;
  for (const auto& e : xmpp_.Roster()) {
    PrintLine("{\"event\":\"contact\",\"jid\":" + Json(e.Jid) + ",\"name\":" + Json(e.Name) +
              ",\"group\":" + Json(e.Group) +
              ",\"subscription\":" + Json(SubscriptionName(e.Subscription)) + "}");
  }
  return Logout();
}

// With `wait_reply` > 0, waits that many seconds for a chat message back from the contact.
int Session::Send(const std::string& to, const std::string& text, int wait_reply) {
  using namespace quillet::xmpp;
  std::optional<std::string> reply;
  // Replies are matched on the bare JID, so any resource of the contact counts, and only the first
  // one is kept.
  const std::string bare = to.substr(0, to.find('/'));
  // The handler is set before connecting, so it is in place from the first stanza.
  xmpp_.OnMessage = [&](PXMPPMessageRec m) {
    if (m->Jid != bare || reply) return;
    reply = "{\"event\":\"message\",\"from\":" + Json(FullJid(m->Jid, m->Resource)) +
            ",\"type\":" + Json(m->MsgType) + ",\"body\":" + Json(m->Body) + "}";
  };
  if (int rc = Connect(); rc) return rc;
  xmpp_.SendChatMessage(to, text, TFontSpec{});
  PrintLine("{\"event\":\"sent\",\"to\":" + Json(to) + ",\"body\":" + Json(text) + "}");
  // With no wait, the command ends right after sending.
  if (wait_reply > 0) {
    loop_.RunUntil([&] { return reply.has_value() || disconnected_; },
                   std::chrono::seconds(wait_reply));
    if (!reply) return Fail(Reason("no reply from " + to));
    PrintLine(*reply);
  }
  return Logout();
}

// add JID [GROUP], remove JID, group JID GROUP: waits for the server's roster push.
int Session::Contact(const std::string& what, const std::string& jid, const std::string& group) {
  if (int rc = Connect(); rc) return rc;
  std::optional<std::string> result;
  xmpp_.OnRosterChange = [&](const std::string& j, const std::string&, const std::string& g,
                             quillet::xmpp::TXMPPSubscription sub) {
    // Pushes for other contacts are ignored, and a later push for this one replaces the stored
    // line.
    if (j != jid) return;
    result = "{\"event\":\"roster\",\"jid\":" + Json(j) + ",\"group\":" + Json(g) +
             ",\"subscription\":" + Json(SubscriptionName(sub)) + "}";
  };
  if (what == "add") {
    xmpp_.AddContact(jid, group);
  } else if (what == "group") {
    xmpp_.SetContactGroup(jid, group);
  } else {
    // Removing an unknown JID that contains '@' fails at once; one without '@' is sent regardless.
    if (!xmpp_.FindRosterEntry(jid) && jid.find('@') != std::string::npos) {
      // Logout runs first, so the session ends before the failure code is returned.
      Logout();
      return Fail(jid + " is not in the roster");
    }
    xmpp_.RemoveContact(jid);
  }
  // Waits for the roster push confirming the add, group change or removal.
  loop_.RunUntil([&] { return result.has_value() || disconnected_; }, Timeout());
  if (!result) return Fail(Reason("the server did not confirm the change"));
  PrintLine(*result);
  return Logout();
}

int Session::Nudge(const std::string& to) {
  if (int rc = Connect(); rc) return rc;
  xmpp_.SendNudge(to, "");
  PrintLine("{\"event\":\"nudged\",\"to\":" + Json(to) + "}");
  return Logout();
}

// Asks a JID for its software version.
int Session::Version(const std::string& jid) {
  if (int rc = Connect(); rc) return rc;
  std::optional<std::string> answer;
  // The id ties the answer to this request among all raw stanzas.
  const std::string id = xmpp_.NextId();
  on_raw_ = [&](const std::string& text) {
    // Text that does not parse is ignored, and waiting goes on.
    try {
      for (const auto& e : quillet::xml::ParseFragment(text)) {
        // Only an iq with this id that AnswerFrom accepts for the asked JID counts.
        if (e->Name != "iq" || e->GetAttribute("id") != id || !AnswerFrom(*e, jid)) continue;
        if (e->GetAttribute("type") != "result") {
          // An empty answer marks a non-result reply, which is reported below as a refusal.
          answer = "";
          continue;
        }
        auto field = [&](const char* name) {
          // Fields are read from the query child; a missing one prints as an empty string.
          const TXMLObject* f = quillet::xml::FindXML(e.get(), std::string("/query/") + name);
          return f ? f->Text : std::string();
        };
        answer = "{\"event\":\"version\",\"jid\":" + Json(jid) +
                 ",\"name\":" + Json(field("name")) + ",\"version\":" + Json(field("version")) +
                 ",\"os\":" + Json(field("os")) + "}";
      }
    } catch (const std::exception&) {
    }
  };
  xmpp_.SendXML("<iq type=\"get\" to=\"" + quillet::xml::EscapeXML(jid) + "\" id=\"" + id +
                "\"><query xmlns=\"jabber:iq:version\"/></iq>");
  loop_.RunUntil([&] { return answer.has_value() || disconnected_; }, Timeout());
  if (!answer) return Fail(Reason("no answer from " + jid));
  if (answer->empty()) return Fail(jid + " refused the version request");
  PrintLine(*answer);
  return Logout();
}

// Sets the own presence and waits until the server reflects it back.
int Session::Presence(quillet::xmpp::TXMPPShowType show, const std::string& status, int seconds) {
  using namespace quillet::xmpp;
  bool confirmed = false;
  xmpp_.OnPresence = [&](PXMPPPresenceRec p) {
    // Only the presence of this account's own resource with the requested show confirms it.
    if (p->Jid == xmpp_.UserName() && p->Resource == xmpp_.Resourcename() && p->Show == show) {
      confirmed = true;
    }
  };
  if (int rc = Connect(); rc) return rc;
  xmpp_.SetStatusMessage(status);
  xmpp_.SetShow(show);
  loop_.RunUntil([&] { return confirmed || disconnected_; }, Timeout());
  if (!confirmed) return Fail(Reason("the server did not confirm the presence"));
  PrintLine("{\"event\":\"presence-set\",\"jid\":" + Json(xmpp_.FullJid()) + ",\"show\":\"" +
            ShowName(show) + "\",\"status\":" + Json(status) + "}");
  // After confirmation, the presence is held for `seconds`; a drop during that time is a failure.
  loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
  if (disconnected_) return Fail(Reason("connection lost"));
  return Logout();
}

int Session::VcardGet(const std::string& jid) {
  using namespace quillet::xmpp;
  TXMPPVCard& cards = components_.VCard();
  std::optional<TVcardRec> card;
  std::string hash, photo;
  bool pictured = false;
  // The record is copied out of the callback.
  cards.OnVcard = [&](PVcardRec c) { card = *c; };
  // The wait ends on the avatar, not the card, so a card alone is printed only after the timeout.
  cards.OnAvatar = [&](const std::string&, const std::string& h, std::string_view data) {
    hash = h;
    photo = data;
    pictured = true;
  };
  if (int rc = Connect(); rc) return rc;
  std::optional<std::string> refused;
  const std::string id = xmpp_.NextId();
  on_raw_ = [&](const std::string& text) {
    // A cheap text search skips parsing of unrelated stanzas.
    if (text.find(id) == std::string::npos) return;
    try {
      for (const auto& e : quillet::xml::ParseFragment(text)) {
        if (e->GetAttribute("id") != id || e->GetAttribute("type") != "error" ||
            !AnswerFrom(*e, jid)) {
          continue;
        }
        // The error condition's name goes into the failure message.
        refused = xmpp::StanzaErrorCondition(*e, "error");
      }
    } catch (const std::exception&) {
    }
  };
  xmpp_.SendXML("<iq to=\"" + quillet::xml::EscapeXML(jid) + "\" type=\"get\" id=\"" + id +
                "\"><vCard xmlns=\"vcard-temp\"/></iq>");
  loop_.RunUntil([&] { return pictured || refused || disconnected_; }, Timeout());
  // A refusal wins over a card that may already have arrived.
  if (refused) return Fail(jid + " has no card (" + *refused + ")");
  if (!card) return Fail(Reason("no card from " + jid));
  const TVcardRec& c = *card;
  std::string line = "{\"event\":\"vcard\",\"jid\":" + Json(jid);
  auto field = [&](const char* name, const std::string& value) {
    if (!value.empty()) line += std::string(",\"") + name + "\":" + Json(value);
  };
  field("name", c.FN);
  field("given", c.Given);
  field("family", c.Family);
  field("nick", c.Nickname);
  field("email", c.Email);
  // The home phone is preferred, with the work phone used when it is empty.
  field("phone", c.HomeVoice.empty() ? c.WorkVoice : c.HomeVoice);
  field("url", c.URL);
  field("birthday", c.BDay);
  field("org", c.OrgName);
  field("title", c.Title);
  field("photo_hash", hash);
  // Only the photo's byte count is printed, never its data.
  if (!photo.empty()) line += ",\"photo_size\":" + std::to_string(photo.size());
  PrintLine(line + "}");
  return Logout();
}

int Session::VcardSet(const quillet::xmpp::TVcardRec& card) {
  using namespace quillet::xmpp;
  TXMPPVCard& cards = components_.VCard();
  if (int rc = Connect(); rc) return rc;
  std::optional<std::string> answer;
  // id stays empty until PublishVCard returns, and the raw handler ignores everything until then.
  std::string id;
  on_raw_ = [&](const std::string& text) {
    if (id.empty() || text.find(id) == std::string::npos) return;
    try {
      for (const auto& e : quillet::xml::ParseFragment(text)) {
        if (e->Name == "iq" && e->GetAttribute("id") == id && AnswerFrom(*e, "")) {
          // Any type is kept here; only "result" counts as success below.
          answer = e->GetAttribute("type");
        }
      }
    } catch (const std::exception&) {
    }
  };
  id = cards.PublishVCard(card);
  loop_.RunUntil([&] { return answer.has_value() || disconnected_; }, Timeout());
  if (!answer) return Fail(Reason("the server did not answer the card"));
  if (*answer != "result") return Fail("the server refused the card");
  PrintLine("{\"event\":\"vcard-published\",\"jid\":" + Json(xmpp_.UserName()) +
            ",\"photo_hash\":" + Json(cards.OwnAvatarHash()) + "}");
  return Logout();
}

// One line per gateway, after asking each for its registration form.
int Session::Gateways() {
  using namespace quillet::xmpp;
  TXMPPGateway& gateways = components_.Gateway();
  std::vector<PGatewayrec> found;
  size_t forms = 0;
  // Gateways are collected while AwaitServiceInfo runs discovery.
  gateways.OnGateway = [&](PGatewayrec g) { found.push_back(g); };
  gateways.OnGatewayRegInfo = [&](const std::string&, const std::string&, const std::string&) {
    // Forms are only counted, not matched to the gateway they came from.
    ++forms;
  };
  if (int rc = Connect(); rc) return rc;
  AwaitServiceInfo();
  for (PGatewayrec g : found) gateways.RequestRegistration(g->Jid);
  // The wait ends once as many forms have arrived as gateways were found; with none found, it ends
  // at once.
  loop_.RunUntil([&] { return forms >= found.size() || disconnected_; }, Timeout());
  for (PGatewayrec g : found) {
    PrintLine("{\"event\":\"gateway\",\"jid\":" + Json(g->Jid) + ",\"name\":" + Json(g->Name) +
              ",\"kind\":" + Json(g->Kind) +
              ",\"registered\":" + (g->Registered ? "true" : "false") + "}");
  }
  return Logout();
}

int Session::GatewayRegister(const std::string& jid, const std::string& username,
                             const std::string& password,
                             const quillet::xmpp::TXMPPGateway::Fields& extra) {
  using namespace quillet::xmpp;
  TXMPPGateway& gateways = components_.Gateway();
  std::optional<bool> registered;
  gateways.OnGatewayRegistered = [&](PGatewayrec g) {
    // Only the asked gateway's result ends the wait.
    if (g->Jid == jid) registered = g->Registered;
  };
  if (int rc = Connect(); rc) return rc;
  // Discovery can stop as soon as this gateway is known.
  AwaitServiceInfo([&] { return gateways.FindGateway(jid) != nullptr; });
  PGatewayrec g = gateways.FindGateway(jid);
  if (!g) {
    Logout();
    return Fail(jid + " is not a known gateway");
  }
  // A thrown error becomes the failure message, after logging out.
  try {
    gateways.RegisterGateway(jid, username, password, extra);
  } catch (const std::exception& e) {
    Logout();
    return Fail(e.what());
  }
  loop_.RunUntil([&] { return registered.has_value() || disconnected_; }, Timeout());
  if (!registered) return Fail(Reason("no answer from " + jid));
  PrintLine("{\"event\":\"gateway-registered\",\"jid\":" + Json(jid) +
            ",\"registered\":" + (*registered ? "true" : "false") + "}");
  if (!*registered) {
    Logout();
    // g->Error carries the text shown as the refusal's reason.
    return Fail(jid + " refused the registration (" + g->Error + ")");
  }
  return Logout();
}

// Every event as a JSON line; with `echo` set, chat messages are answered with their body
// and subscription requests approved (the demo's contact).
int Session::Listen(int seconds, bool echo) {
  using namespace quillet::xmpp;
  // The demo's contact takes files too: into received/ under the home folder, else here.
  if (echo) {
    // In portable mode, received files go under the data folder; otherwise under the working
    // folder.
    const std::filesystem::path base =
        paths_.Portable ? paths_.DataDir : std::filesystem::current_path();
    AcceptAllFiles((base / "received").string());
  }
  xmpp_.OnMessage = [this, echo](PXMPPMessageRec m) {
    PrintLine("{\"event\":\"message\",\"from\":" + Json(FullJid(m->Jid, m->Resource)) +
              ",\"type\":" + Json(m->MsgType) + ",\"body\":" + Json(m->Body) +
              (m->XHTML.empty() ? "" : ",\"xhtml\":" + Json(m->XHTML)) +
              (m->Stamp > 0 ? ",\"delayed\":true" : "") + "}");
    // Only non-empty chat bodies are echoed, and they go back to the sending resource.
    if (echo && m->MsgType == "chat" && !m->Body.empty()) {
      xmpp_.SendChatMessage(FullJid(m->Jid, m->Resource), m->Body, TFontSpec{});
    }
  };
  xmpp_.OnChatState = [this](const std::string& jid, const std::string& res, TChatStates st) {
    static const char* const names[] = {"none",   "active",   "composing",
                                        "paused", "inactive", "gone"};
    PrintLine("{\"event\":\"chat-state\",\"from\":" + Json(FullJid(jid, res)) + ",\"state\":\"" +
              names[st] + "\"}");
  };
  xmpp_.OnNudge = [this](const std::string& jid, const std::string& res) {
    PrintLine("{\"event\":\"nudge\",\"from\":" + Json(FullJid(jid, res)) + "}");
  };
  xmpp_.OnPresence = [this](PXMPPPresenceRec p) {
    PrintLine("{\"event\":\"presence\",\"from\":" + Json(FullJid(p->Jid, p->Resource)) +
              ",\"show\":\"" + ShowName(p->Show) + "\",\"status\":" + Json(p->Status) + "}");
  };
  xmpp_.OnSubscribe = [this, echo](const std::string& jid, bool request) {
    PrintLine("{\"event\":\"" + std::string(request ? "subscribe" : "subscribed") +
              "\",\"from\":" + Json(jid) + "}");
    if (echo && request) {
      // The request is approved, then the contact is added back with no group.
      xmpp_.SendXML("<presence to=\"" + quillet::xml::EscapeXML(jid) + "\" type=\"subscribed\"/>");
      xmpp_.AddContact(jid, "");
    }
  };
  xmpp_.OnRosterChange = [this](const std::string& jid, const std::string& name,
                                const std::string& group, TXMPPSubscription sub) {
    // Roster pushes arriving before Connect finishes are not printed, because listening_ is set
    // only afterwards.
    if (!listening_) return;
    PrintLine("{\"event\":\"roster\",\"jid\":" + Json(jid) + ",\"name\":" + Json(name) +
              ",\"group\":" + Json(group) + ",\"subscription\":" + Json(SubscriptionName(sub)) +
              "}");
  };
  if (int rc = Connect(); rc) return rc;
  listening_ = true;
  // Initial presence is sent only after connecting, and the listening line follows it.
  xmpp_.SendPresence();
  PrintLine("{\"event\":\"listening\",\"jid\":" + Json(xmpp_.FullJid()) + "}");
  loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
  if (disconnected_) return Fail(Reason("connection lost"));
  return Logout();
}

int Session::Raw(const std::string& xml, int seconds) {
  if (int rc = Connect(); rc) return rc;
  // Every stanza read is printed as one line until time runs out.
  on_raw_ = [](const std::string& text) {
    try {
      for (const auto& e : quillet::xml::ParseFragment(text)) PrintLine(StanzaLine(*e));
    } catch (const std::exception& ex) {
      // A fragment that fails to parse is reported on stderr instead.
      std::fprintf(stderr, "quillet-cli: cannot show %s: %s\n", text.c_str(), ex.what());
    }
  };
  xmpp_.SendXML(xml);
  loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
  if (disconnected_) return Fail(Reason("connection lost"));
  return Logout();
}

namespace {

// add JID [GROUP], remove JID, group JID GROUP, nudge JID, version JID.
int ContactCommand(Session& s, const std::vector<std::string>& c) {
  const std::string& cmd = c[0];
  // want is an exact argument count: 3 for group, 2 for remove, nudge and version, and 0 for add,
  // which takes 2 or 3. For example, "add alice@x work" has 3 and passes.
  const size_t want = cmd == "group" ? 3 : cmd == "add" ? 0 : 2;
  // More than 3 always fails, and fewer than 2 fails for every command.
  if (c.size() < 2 || (want && c.size() != want) || c.size() > 3) {
    return Fail(cmd + ": wrong arguments (see --help)");
  }
  if (cmd == "nudge") return s.Nudge(c[1]);
  if (cmd == "version") return s.Version(c[1]);
  return s.Contact(cmd, c[1], c.size() > 2 ? c[2] : "");
}

// listen, echo and raw XML take --seconds N anywhere after the command.
int TimedCommand(Session& s, const std::vector<std::string>& c) {
  const std::string& cmd = c[0];
  // raw defaults to 5 seconds, and listen and echo to 60.
  int seconds = cmd == "raw" ? 5 : 60;
  // The last --seconds wins; a trailing --seconds with no value is ignored.
  for (size_t i = 1; i + 1 < c.size(); ++i) {
    if (c[i] == "--seconds") {
      auto n = app::ParseNumber(c[i + 1], 0, 3600);
      if (!n) return Fail("bad --seconds");
      seconds = *n;
    }
  }
  if (cmd == "listen" || cmd == "echo") return s.Listen(seconds, cmd == "echo");
  // raw's XML must be the first argument after the command.
  if (c.size() < 2 || c[1] == "--seconds") return Fail("raw takes the XML to send");
  return s.Raw(c[1], seconds);
}

int SendCommand(Session& s, const std::vector<std::string>& c) {
  int wait = 0;
  // Only the exact form "send JID TEXT --wait-reply N" takes the option; it cannot come earlier.
  if (c.size() == 5 && c[3] == "--wait-reply") {
    auto n = app::ParseNumber(c[4], 1, 3600);
    if (!n) return Fail("bad --wait-reply");
    wait = *n;
  } else if (c.size() != 3) {
    return Fail("send takes JID and TEXT, and optionally --wait-reply SECONDS");
  }
  return s.Send(c[1], c[2], wait);
}

int PresenceCommand(Session& s, const std::vector<std::string>& c) {
  using namespace xmpp;
  static const std::pair<const char*, TXMPPShowType> kShows[] = {{"available", xswAvailable},
                                                                 {"chat", xswChat},
                                                                 {"away", xswAway},
                                                                 {"xa", xswXa},
                                                                 {"dnd", xswDnD}};
  std::vector<std::string> words;
  int seconds = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    // A --seconds at the very end has no value and is taken as a word, so it counts against the
    // word limit.
    if (c[i] == "--seconds" && i + 1 < c.size()) {
      auto n = app::ParseNumber(c[++i], 0, 86400);
      if (!n) return Fail("bad --seconds");
      seconds = *n;
    } else {
      words.push_back(c[i]);
    }
  }
  // For example, "presence away lunch --seconds 30" gives the words away and lunch, with 30
  // seconds.
  if (words.empty() || words.size() > 2) return Fail("presence takes SHOW and an optional STATUS");
  for (const auto& [name, show] : kShows) {
    if (words[0] == name) return s.Presence(show, words.size() > 1 ? words[1] : "", seconds);
  }
  return Fail("presence: SHOW is available, chat, away, xa or dnd");
}

int VcardSetCommand(Session& s, const std::vector<std::string>& c) {
  xmpp::TVcardRec card;
  // Options go in flag-value pairs, and a flag without a value fails.
  for (size_t i = 1; i < c.size(); i += 2) {
    const std::string& flag = c[i];
    if (i + 1 >= c.size()) return Fail("vcard-set: " + flag + " needs a value");
    const std::string& v = c[i + 1];
    if (flag == "--nick") {
      card.Nickname = v;
    } else if (flag == "--name") {
      card.FN = v;
    } else if (flag == "--email") {
      card.Email = v;
    } else if (flag == "--phone") {
      card.HomeVoice = v;
    } else if (flag == "--photo") {
      std::ifstream f(v, std::ios::binary);
      if (!f) return Fail("cannot open " + v + ": " + std::strerror(errno));
      // The whole file is read before its size is checked.
      card.PhotoData.assign(std::istreambuf_iterator<char>(f), {});
      // Pictures above this are not taken from anyone's avatar cache either.
      if (card.PhotoData.size() > xmpp::TXMPPVCard::kMaxCachedPicture) {
        return Fail(v + " is larger than " + std::to_string(xmpp::TXMPPVCard::kMaxCachedPicture) +
                    " bytes");
      }
    } else {
      return Fail("vcard-set: unknown option " + flag);
    }
  }
  return s.VcardSet(card);
}

int GatewayRegisterCommand(Session& s, const std::vector<std::string>& c) {
  // c[1] is the gateway JID, and the pairs start at c[2].
  if (c.size() < 2) return Fail("gateway-register takes JID and FIELD=VALUE pairs");
  std::optional<std::string> username, password;
  xmpp::TXMPPGateway::Fields extra;
  for (size_t i = 2; i < c.size(); ++i) {
    const std::string& a = c[i];
    const size_t eq = a.find('=');
    // The split is at the first '=', so a value may contain '='; an empty name fails.
    if (eq == std::string::npos || eq == 0) return Fail("gateway-register: not FIELD=VALUE: " + a);
    const std::string name = a.substr(0, eq), value = a.substr(eq + 1);
    if (name == "username") {
      username = value;
    } else if (name == "password") {
      password = value;
    } else {
      // Any other name is passed on as an extra form field, in the given order.
      extra.emplace_back(name, value);
    }
  }
  // Both fields must be given, though either value may be empty, as in "password=".
  if (!username || !password) return Fail("gateway-register needs username= and password=");
  return s.GatewayRegister(c[1], *username, *password, extra);
}

// Maps each command name to its handler. c[0] is the name itself, so each handler's c.size()
// counts it.
const TCommand kCommands[] = {
    {"login", [](Session& s, const std::vector<std::string>&) { return s.Login(); }},
    {"register", [](Session& s, const std::vector<std::string>&) { return s.Register(); }},
    {"roster", [](Session& s, const std::vector<std::string>&) { return s.Roster(); }},
    {"raw", TimedCommand},
    {"listen", TimedCommand},
    {"echo", TimedCommand},
    {"send", SendCommand},
    {"add", ContactCommand},
    {"remove", ContactCommand},
    {"group", ContactCommand},
    {"nudge", ContactCommand},
    {"version", ContactCommand},
    {"presence", PresenceCommand},
    {"vcard-get",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() != 2) return Fail("vcard-get takes one JID");
       return s.VcardGet(c[1]);
     }},
    {"vcard-set", VcardSetCommand},
    {"gateways",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() != 1) return Fail("gateways takes no arguments");
       return s.Gateways();
     }},
    {"gateway-register", GatewayRegisterCommand},
};

}  // namespace

std::span<const TCommand> AccountCommands() {
  return kCommands;
}

}  // namespace quillet::cli
