// quillet-cli: the engine from the command line. One JSON object per line on stdout,
// human messages on stderr, exit status 0 on success and 1 with a one-line reason.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/json.h"
#include "filetransfer/xmppfile.h"
#include "jingle/callcontrol.h"
#include "jingle/jingle.h"
#include "muc/muc.h"
#include "p2p/util.h"
#include "platform/simpleeventloop.h"
#include "voice/engine.h"
#include "xml/parser.h"
#include "xml/registry.h"
#include "xmpp/gateway.h"
#include "xmpp/vcard.h"
#include "xmpp/xmpp.h"

namespace {

using namespace std::chrono_literals;
using quillet::xml::StreamReader;
using quillet::xml::TXMLObject;
using quillet::xmpp::TXMPP;

// Printed to stderr with exit status 2 when no arguments are given, and to stdout with status 0
// for --help or -h.
const char kUsage[] =
    "usage: quillet-cli [OPTIONS] COMMAND [ARGS]\n"
    "options:\n"
    "  --jid USER@DOMAIN          the account\n"
    "  --password P | --password-file F\n"
    "  --server HOST --port N     where to connect (default: the account's domain, 5222)\n"
    "  --tls none|auto|required   STARTTLS policy (default auto)\n"
    "  --ca-file PEM              trusted CAs instead of the system's\n"
    "  --trust-fingerprint SHA256 accept this server certificate although it does not verify\n"
    "  --srv                      find the server by DNS SRV\n"
    "  --dns-server IP[:PORT]     DNS server for --srv (repeatable; default /etc/resolv.conf)\n"
    "  --resource R               resource to bind (default quillet1)\n"
    "  --timeout SECONDS          give up a login after this long (default 30)\n"
    "  --home DIR                 keep all files under DIR\n"
    "  --debug                    engine progress and traffic on stderr\n"
    "  --audio-in DEV --audio-out DEV\n"
    "                             sound devices for calls (default: the sound server's)\n"
    "  --stun HOST[:PORT]         STUN server for calls and shares (default: none)\n"
    "  --p2p-address IP           a local address to offer for calls and shares (repeatable;\n"
    "                             default: the addresses of the network interfaces)\n"
    "commands:\n"
    "  parse FILE                 print a captured inbound stream (- for standard input) as\n"
    "                             JSON lines: the stream header, then every stanza\n"
    "  login                      log in, print {\"event\":\"logged-in\",\"jid\":...}, log out\n"
    "  register                   create the account in-band\n"
    "  raw XML [--seconds N]      log in, send one stanza, print what arrives for N seconds\n"
    "  roster                     print the contacts, one line each\n"
    "  send JID TEXT [--wait-reply N]\n"
    "                             send a chat message (and print the contact's answer)\n"
    "  add JID [GROUP]            add a contact and ask for its presence\n"
    "  remove JID                 remove a contact (a gateway JID: all its contacts)\n"
    "  group JID GROUP            move a contact to another group\n"
    "  nudge JID                  nudge a contact\n"
    "  version JID                ask a JID for its software version\n"
    "  presence SHOW [STATUS] [--seconds N]\n"
    "                             set the presence (available, chat, away, xa, dnd) and keep\n"
    "                             it for N seconds (default 0: until the server confirms it)\n"
    "  vcard-get JID              print a profile card ({\"event\":\"vcard\",...})\n"
    "  vcard-set [--nick N] [--name N] [--email E] [--phone P] [--photo FILE]\n"
    "                             publish the own profile card (it replaces the old one)\n"
    "  gateways                   print the server's gateways to other networks and whether\n"
    "                             the account is registered with each\n"
    "  gateway-register JID username=U password=P [FIELD=VALUE...]\n"
    "                             register the account of the other network with a gateway\n"
    "  send-file FULLJID PATH     offer a file (over the server's bytestreams proxy); prints\n"
    "                             its progress, exit 0 once the transfer has completed\n"
    "  share FULLJID PATH         offer a file over the peer-to-peer channel (to a contact\n"
    "                             running this program); prints its progress, exit 0 once\n"
    "                             the contact has the whole file\n"
    "  receive-files DIR [--seconds N]\n"
    "                             accept every file offered for N seconds (default 60) into\n"
    "                             DIR, over either route; prints each received file with its\n"
    "                             SHA-256\n"
    "  rooms [SERVICE]            print the rooms of a conference service (default: the\n"
    "                             first one the server lists)\n"
    "  join ROOM NICK [--seconds N]\n"
    "                             enter a room (creating it when it does not exist) and print\n"
    "                             every room presence, message, nudge and invitation for N\n"
    "                             seconds (default 60)\n"
    "  say ROOM TEXT              enter a room under the account's user name, say TEXT, leave\n"
    "  invite ROOM JID            enter a room, invite JID into it through the room, leave\n"
    "  call FULLJID [--seconds N] place a voice call; once it is answered keep it N seconds\n"
    "                             (default 10) or until the contact hangs up, then print the\n"
    "                             packet counts; exit 0 when the call was answered\n"
    "  answer [--seconds N]       wait up to N seconds (default 60) for a voice call, answer\n"
    "                             it and keep it until the caller hangs up (or N seconds in\n"
    "                             all), then print the packet counts\n"
    "  listen [--seconds N]       print every message, chat state, nudge, presence,\n"
    "                             subscription and roster event (default 60 s)\n"
    "  echo [--seconds N]         like listen, answering chat messages with their body,\n"
    "                             approving subscription requests and accepting files into\n"
    "                             received/ under --home (else the current folder)\n";

// Indexed by TXMPPShowType.
const char* const kShowNames[] = {"unavailable", "available", "chat",  "dnd",
                                  "away",        "xa",        "error", "unknown"};

// Callers write return Fail(…), so every failure path ends with exit status 1 after a single
// stderr line.
int Fail(const std::string& reason) {
  std::fprintf(stderr, "quillet-cli: %s\n", reason.c_str());
  return 1;
}

// The flush after each line lets scripts react to events while the command is still running.
void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Builds {"event":EVENT,…}. With content false only name and attributes follow. The prefix
// supplies the opening brace and the separating comma, and the closing brace is added here.
std::string StanzaLine(const TXMLObject& e, bool content = true, const char* event = "stanza") {
  std::string line = std::string("{\"event\":\"") + event + "\",";
  quillet::cli::AppendElementFields(line, e, content);
  return line + "}";
}

// A registry handler calling a function, so a wait ends in order with the other stanzas.
struct Catch {
  // May be empty, in which case Got does nothing.
  std::function<void(TXMLObject&)> on;
  // A member function so TXMLHandler::Of<&Catch::Got> can bind it to one instance. Each Catch must
  // stay alive until its handler is unregistered, which is why every caller unregisters before the
  // Catch leaves scope.
  void Got(TXMLObject& e) {
    if (on) on(e);
  }
};

// When UnescapeXML throws, the raw text is returned, so a malformed attribute can still be
// compared.
std::string Decoded(const std::string& raw) {
  try {
    return quillet::xml::UnescapeXML(raw);
  } catch (const std::exception&) {
    return raw;
  }
}

// The condition of an error stanza.
std::string ConditionOf(const TXMLObject& e) {
  // Returns the name of the first child of <error> that is not "text". For
  // <error><item-not-found/><text>…</text></error> that is "item-not-found". Without an <error>
  // child, or with only text inside it, the result is "error".
  if (const TXMLObject* error = e.FindChild("error")) {
    for (const auto& c : error->Children()) {
      if (c->Name != "text") return c->Name;
    }
  }
  return "error";
}

// Receives the header once and then each complete stanza from StreamReader, and prints each as one
// JSON line.
class JsonLines : public StreamReader::Sink {
 public:
  bool OnHeader(const TXMLObject& root) override {
    // The header is printed without content: the stanzas that came with it follow.
    PrintLine(StanzaLine(root, false, "stream"));
    return true;
  }
  // The sink owns the stanza, which is freed as soon as its line is printed.
  void OnStanza(std::unique_ptr<TXMLObject> stanza) override { PrintLine(StanzaLine(*stanza)); }
};

// Reads FILE, or standard input when FILE is "-", and returns 0 for a clean end or an open stream
// with a header, 1 otherwise.
int Parse(const std::string& file) {
  std::ifstream in_file;
  std::istream* in = &std::cin;
  if (file != "-") {
    in_file.open(file, std::ios::binary);
    // errno still holds the reason the open failed.
    if (!in_file) return Fail("cannot open " + file + ": " + std::strerror(errno));
    in = &in_file;
  }
  StreamReader reader;
  JsonLines sink;
  // Reads of a socket's size, so the file takes the same path as live traffic.
  std::vector<char> buf(16 * 1024);
  // Stops as soon as the reader leaves Open, because the stream failed or its end tag arrived,
  // even if more input remains.
  while (reader.status() == StreamReader::Status::Open) {
    in->read(buf.data(), std::streamsize(buf.size()));
    std::streamsize got = in->gcount();
    // A short final read sets the stream's eof and fail bits but still reports its byte count, so
    // that last chunk is fed. Only the next read, which returns 0, ends the loop.
    if (got <= 0) break;
    reader.Feed(std::string_view(buf.data(), size_t(got)), sink);
  }
  switch (reader.status()) {
    case StreamReader::Status::Failed:
      return Fail("stream error: " + reader.error());
    case StreamReader::Status::Ended:
      PrintLine("{\"event\":\"stream-end\"}");
      return 0;
    // Input ran out before the closing tag. This counts as success if a header was seen, with a
    // stderr note about any partial stanza still buffered.
    case StreamReader::Status::Open:
      if (!reader.root()) return Fail("no stream header in " + file);
      if (!reader.scanner().Pending().empty()) {
        std::fprintf(stderr, "quillet-cli: %zu bytes of an unfinished stanza at the end\n",
                     reader.scanner().Pending().size());
      }
      return 0;
  }
  // Reached only for a status outside the three handled cases.
  return 0;
}

// Filled by ParseOptions. tls is one of none, auto or required; an unset port leaves the engine's
// own port; command holds the command word followed by its arguments.
struct Options {
  std::string jid, password, server, tls = "auto", ca_file, fingerprint, resource;
  std::string audio_in, audio_out;  // sound devices; empty: the defaults
  std::string stun_host;            // STUN server for calls; empty: none
  int stun_port = 3478;
  std::vector<std::string> p2p_addresses;  // local addresses for calls; empty: the interfaces'
  std::optional<uint16_t> port;
  bool srv = false, debug = false;
  std::vector<quillet::platform::DnsServer> dns;
  int timeout_s = 30;
  std::vector<std::string> command;
};

// The whole string must be a decimal number inside [lo, hi]. "12x", "" and "+5" give nullopt, and
// so does Number("70000", 1, 65535).
std::optional<int> Number(const std::string& s, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Parses the options; returns a reason when they are wrong.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Options& o) {
  // From the first word that is not an option, every later word goes to command, including ones
  // starting with "--". This is how command flags such as --seconds reach main.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--") || !o.command.empty()) {
      o.command.push_back(a);
      continue;
    }
    if (a == "--srv") {
      o.srv = true;
      continue;
    }
    if (a == "--debug") {
      o.debug = true;
      continue;
    }
    // Every option except --srv and --debug takes the next word as its value.
    if (i + 1 >= args.size()) return a + " needs a value";
    const std::string& v = args[++i];
    if (a == "--jid") {
      o.jid = v;
    } else if (a == "--password") {
      o.password = v;
    } else if (a == "--password-file") {
      std::ifstream f(v);
      // Only the first line is used, without its newline. An empty file fails, while a file
      // holding just a newline gives an empty password.
      if (!f || !std::getline(f, o.password)) return "cannot read password file " + v;
    } else if (a == "--server") {
      o.server = v;
    } else if (a == "--port") {
      auto n = Number(v, 1, 65535);
      if (!n) return "bad port: " + v;
      o.port = uint16_t(*n);
    } else if (a == "--tls") {
      if (v != "none" && v != "auto" && v != "required")
        return "--tls takes none, auto or required";
      o.tls = v;
    } else if (a == "--ca-file") {
      o.ca_file = v;
    } else if (a == "--trust-fingerprint") {
      o.fingerprint = v;
    } else if (a == "--dns-server") {
      auto s = quillet::platform::ParseDnsServer(v);
      if (!s) return "bad DNS server: " + v;
      o.dns.push_back(*s);
    } else if (a == "--audio-in") {
      o.audio_in = v;
    } else if (a == "--audio-out") {
      o.audio_out = v;
    } else if (a == "--stun") {
      // Splits at the last colon. Without one, the whole value is the host and the port stays
      // 3478, and HOST:19302 sets port 19302. A value such as ":3478" leaves the host empty and is
      // refused.
      const size_t colon = v.rfind(':');
      o.stun_host = v.substr(0, colon);
      if (colon != std::string::npos) {
        auto n = Number(v.substr(colon + 1), 1, 65535);
        if (!n) return "bad STUN port: " + v;
        o.stun_port = *n;
      }
      if (o.stun_host.empty()) return "bad STUN server: " + v;
    } else if (a == "--p2p-address") {
      // Only the dotted IPv4 form is accepted, and the text is stored as given.
      in_addr ip{};
      if (inet_pton(AF_INET, v.c_str(), &ip) != 1) return "bad IPv4 address: " + v;
      o.p2p_addresses.push_back(v);
    } else if (a == "--resource") {
      o.resource = v;
    } else if (a == "--timeout") {
      auto n = Number(v, 1, 3600);
      if (!n) return "bad timeout: " + v;
      o.timeout_s = *n;
    } else if (a == "--home") {
      // --home sets QUILLET_HOME for the whole process, replacing any inherited value. Listen
      // reads it again later.
      setenv("QUILLET_HOME", v.c_str(), 1);
    } else {
      return "unknown option " + a;
    }
  }
  // nullopt means every option was valid.
  return std::nullopt;
}

// One session of the engine, driven by the command.
class Session {
 public:
  // o_ is a reference, so the Options must outlive the Session. loop_ is declared before xmpp_, so
  // the loop exists when xmpp_ is constructed with it.
  explicit Session(const Options& o) : o_(o), xmpp_(loop_) {
    xmpp_.SetUserName(o.jid);
    xmpp_.SetPassword(o.password);
    // Without --server, the host comes from xmpp_.Domain(), which is read after SetUserName has
    // been given the --jid value.
    xmpp_.SetServer(o.server.empty() ? xmpp_.Domain() : o.server);
    if (o.port) xmpp_.SetPort(*o.port);
    // Any tls word other than none or required, which in practice is auto, selects smWhenPossible.
    xmpp_.SetSSLMode(o.tls == "none"       ? quillet::xmpp::smNone
                     : o.tls == "required" ? quillet::xmpp::smRequired
                                           : quillet::xmpp::smWhenPossible);
    xmpp_.SetCAFile(o.ca_file);
    xmpp_.SetTrustedFingerprint(o.fingerprint);
    xmpp_.SetUseDNSSrv(o.srv);
    xmpp_.SetDNSServers(o.dns);
    if (!o.resource.empty()) xmpp_.SetResourcename(o.resource);
    // Reason() prefers the message kept here. A message with one of the listed prefixes always
    // replaces it; a "Disconnected: " message is kept only if nothing was recorded before, so the
    // first specific reason survives the later disconnect.
    xmpp_.OnDebug = [this](const std::string& text, bool) {
      // What a failure reports: the engine's own reason, else why the connection ended.
      if (text.starts_with("Authentication failed") || text.starts_with("Registration refused") ||
          text.starts_with("Server ") || text.starts_with("No usable")) {
        reason_ = text;
      } else if (text.starts_with("Disconnected: ") && reason_.empty()) {
        reason_ = text;
      }
      if (o_.debug) std::fprintf(stderr, "debug: %s\n", text.c_str());
    };
    // Both branches forward every inbound chunk to on_raw_, which Version, VcardGet, VcardSet and
    // Raw use to see replies before the engine parses them. --debug also echoes sent and received
    // traffic on stderr.
    if (o.debug) {
      xmpp_.OnSendXML = [](const std::string& x) { std::fprintf(stderr, "sent: %s\n", x.c_str()); };
      xmpp_.BeforeParsing = [this](const std::string& x) {
        std::fprintf(stderr, "received: %s\n", x.c_str());
        if (on_raw_) on_raw_(x);
      };
    } else {
      xmpp_.BeforeParsing = [this](const std::string& x) {
        if (on_raw_) on_raw_(x);
      };
    }
    // auth_ and registered_ stay unset while pending. Connect and Register wait for has_value and
    // then read true or false.
    xmpp_.AfterAuthenticate = [this](bool ok) { auth_ = ok; };
    xmpp_.AfterRegistered = [this](bool ok) { registered_ = ok; };
    // disconnected_ is part of every wait condition, so a dropped connection ends any wait at
    // once.
    xmpp_.OnDisconnected = [this] { disconnected_ = true; };
  }

  // A nonzero code from Connect has already been reported through Fail.
  int Login() {
    if (int rc = Connect(); rc) return rc;
    PrintLine("{\"event\":\"logged-in\",\"jid\":" + Json(xmpp_.FullJid()) + "}");
    return Logout();
  }

  // Connects in account-creation mode. An unset registered_ after the wait means a timeout or a
  // dropped connection; false means the server refused.
  int Register() {
    xmpp_.SetRegisterAsNewUser(true);
    try {
      xmpp_.Connect();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    loop_.RunUntil([&] { return registered_.has_value() || disconnected_; }, Timeout());
    if (!registered_) return Fail(Reason("registration did not finish"));
    if (!*registered_) return Fail(Reason("registration refused"));
    PrintLine("{\"event\":\"registered\",\"jid\":" + Json(xmpp_.UserName()) + "}");
    return Logout();
  }

  // Prints the roster as one line per contact.
  int Roster() {
    if (int rc = Connect(); rc) return rc;
    // Prints one line per entry of the engine's roster as it stands when Connect returns.
    for (const auto& e : xmpp_.Roster()) {
      PrintLine("{\"event\":\"contact\",\"jid\":" + Json(e.Jid) + ",\"name\":" + Json(e.Name) +
                ",\"group\":" + Json(e.Group) +
                ",\"subscription\":" + Json(SubText(e.Subscription)) + "}");
    }
    return Logout();
  }

  // With `wait_reply` > 0, waits that many seconds for a chat message back from the contact.
  int Send(const std::string& to, const std::string& text, int wait_reply) {
    using namespace quillet::xmpp;
    std::optional<std::string> reply;
    // Without a '/', find returns npos and substr keeps the whole JID.
    const std::string bare = to.substr(0, to.find('/'));
    // Installed before Connect, so a message that arrives during login also counts. Only the first
    // message from the bare JID is kept.
    xmpp_.OnMessage = [&](PXMPPMessageRec m) {
      if (m->Jid != bare || reply) return;
      reply = "{\"event\":\"message\",\"from\":" + Json(Full(m->Jid, m->Resource)) +
              ",\"type\":" + Json(m->MsgType) + ",\"body\":" + Json(m->Body) + "}";
    };
    if (int rc = Connect(); rc) return rc;
    xmpp_.SendChatMessage(to, text, TFontSpec{});
    PrintLine("{\"event\":\"sent\",\"to\":" + Json(to) + ",\"body\":" + Json(text) + "}");
    // With wait_reply 0 the command ends right after sending.
    if (wait_reply > 0) {
      loop_.RunUntil([&] { return reply.has_value() || disconnected_; },
                     std::chrono::seconds(wait_reply));
      if (!reply) return Fail(Reason("no reply from " + to));
      PrintLine(*reply);
    }
    return Logout();
  }

  // add JID [GROUP], remove JID, group JID GROUP: waits for the server's roster push.
  int Contact(const std::string& what, const std::string& jid, const std::string& group) {
    if (int rc = Connect(); rc) return rc;
    std::optional<std::string> result;
    // Set after Connect, so roster pushes received during login do not count as the confirmation.
    xmpp_.OnRosterChange = [&](const std::string& j, const std::string&, const std::string& g,
                               quillet::xmpp::TXMPPSubscription sub) {
      if (j != jid) return;
      result = "{\"event\":\"roster\",\"jid\":" + Json(j) + ",\"group\":" + Json(g) +
               ",\"subscription\":" + Json(SubText(sub)) + "}";
    };
    if (what == "add") {
      xmpp_.AddContact(jid, group);
    } else if (what == "group") {
      xmpp_.SetContactGroup(jid, group);
    } else {
      // A JID with '@' must be in the roster. A JID without '@' skips this check and goes straight
      // to RemoveContact.
      if (!xmpp_.FindRosterEntry(jid) && jid.find('@') != std::string::npos) {
        // Logs out before reporting, so the connection closes even on this failure.
        Logout();
        return Fail(jid + " is not in the roster");
      }
      xmpp_.RemoveContact(jid);
    }
    loop_.RunUntil([&] { return result.has_value() || disconnected_; }, Timeout());
    if (!result) return Fail(Reason("the server did not confirm the change"));
    PrintLine(*result);
    return Logout();
  }

  int Nudge(const std::string& to) {
    if (int rc = Connect(); rc) return rc;
    // Nothing confirms a nudge, so success means only that it was handed to the engine.
    xmpp_.SendNudge(to, "");
    PrintLine("{\"event\":\"nudged\",\"to\":" + Json(to) + "}");
    return Logout();
  }

  // Asks a JID for its software version.
  int Version(const std::string& jid) {
    if (int rc = Connect(); rc) return rc;
    std::optional<std::string> answer;
    // The request carries this id so the raw handler can match its reply.
    const std::string id = xmpp_.NextId();
    on_raw_ = [&](const std::string& text) {
      // ParseFragment may throw on a chunk it cannot read; such chunks are ignored and the wait
      // goes on.
      try {
        for (const auto& e : quillet::xml::ParseFragment(text)) {
          if (e->Name != "iq" || e->GetAttribute("id") != id) continue;
          // An empty answer marks an error reply, which is different from an unset answer, meaning
          // nothing came.
          if (e->GetAttribute("type") != "result") {
            answer = "";
            continue;
          }
          auto field = [&](const char* name) {
            // Looks up name, version and os under the reply's query child; a missing field prints
            // as an empty string.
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
    // The JID is escaped for the attribute; the id from NextId is inserted as is.
    xmpp_.SendXML("<iq type=\"get\" to=\"" + quillet::xml::EscapeXML(jid) + "\" id=\"" + id +
                  "\"><query xmlns=\"jabber:iq:version\"/></iq>");
    loop_.RunUntil([&] { return answer.has_value() || disconnected_; }, Timeout());
    if (!answer) return Fail(Reason("no answer from " + jid));
    if (answer->empty()) return Fail(jid + " refused the version request");
    PrintLine(*answer);
    return Logout();
  }

  // Sets the own presence and waits until the server reflects it back.
  int Presence(quillet::xmpp::TXMPPShowType show, const std::string& status, int seconds) {
    using namespace quillet::xmpp;
    bool confirmed = false;
    xmpp_.OnPresence = [&](PXMPPPresenceRec p) {
      if (p->Jid == xmpp_.UserName() && p->Resource == xmpp_.Resourcename() && p->Show == show) {
        confirmed = true;
      }
    };
    if (int rc = Connect(); rc) return rc;
    xmpp_.SetStatusMessage(status);
    xmpp_.SetShow(show);
    // The first wait is bounded by --timeout. The second only ends early on a disconnect, which is
    // then a failure.
    loop_.RunUntil([&] { return confirmed || disconnected_; }, Timeout());
    if (!confirmed) return Fail(Reason("the server did not confirm the presence"));
    PrintLine("{\"event\":\"presence-set\",\"jid\":" + Json(xmpp_.FullJid()) + ",\"show\":\"" +
              kShowNames[show] + "\",\"status\":" + Json(status) + "}");
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
    if (disconnected_) return Fail(Reason("connection lost"));
    return Logout();
  }

  // The card component is attached to this session for the length of the command. OnVcard copies
  // the record out; OnAvatar records the photo and its hash and sets pictured, which is what ends
  // the wait.
  int VcardGet(const std::string& jid) {
    using namespace quillet::xmpp;
    TXMPPVCard cards;
    cards.SetXMPP(&xmpp_);
    std::optional<TVcardRec> card;
    std::string hash, photo;
    bool pictured = false;
    cards.OnVcard = [&](PVcardRec c) { card = *c; };
    cards.OnAvatar = [&](const std::string&, const std::string& h, std::string_view data) {
      hash = h;
      photo = data;
      pictured = true;
    };
    if (int rc = Connect(); rc) return rc;
    std::optional<std::string> refused;
    const std::string id = xmpp_.NextId();
    on_raw_ = [&](const std::string& text) {
      // A cheap substring test skips chunks that cannot hold the reply before any parsing.
      if (text.find(id) == std::string::npos) return;
      try {
        for (const auto& e : quillet::xml::ParseFragment(text)) {
          if (e->GetAttribute("id") != id || e->GetAttribute("type") != "error") continue;
          const TXMLObject* error = e->FindChild("error");
          // The condition is the name of the first child of <error>, or "error" when there is
          // none.
          refused = error && error->ChildCount() ? error->GetChild(0)->Name : "error";
        }
      } catch (const std::exception&) {
      }
    };
    // The request is written by hand with its own id so that an error reply can be matched. A
    // successful reply reaches the component and comes back through OnVcard.
    xmpp_.SendXML("<iq to=\"" + quillet::xml::EscapeXML(jid) + "\" type=\"get\" id=\"" + id +
                  "\"><vCard xmlns=\"vcard-temp\"/></iq>");
    // Ends on the avatar callback, an error reply, a disconnect or the timeout. The card itself is
    // checked only afterwards.
    loop_.RunUntil([&] { return pictured || refused || disconnected_; }, Timeout());
    if (refused) return Fail(jid + " has no card (" + *refused + ")");
    if (!card) return Fail(Reason("no card from " + jid));
    const TVcardRec& c = *card;
    std::string line = "{\"event\":\"vcard\",\"jid\":" + Json(jid);
    // Empty values are left out of the line instead of being printed as "".
    auto field = [&](const char* name, const std::string& value) {
      if (!value.empty()) line += std::string(",\"") + name + "\":" + Json(value);
    };
    field("name", c.FN);
    field("given", c.Given);
    field("family", c.Family);
    field("nick", c.Nickname);
    field("email", c.Email);
    // The home number is preferred, and the work number is used only when the home one is empty.
    field("phone", c.HomeVoice.empty() ? c.WorkVoice : c.HomeVoice);
    field("url", c.URL);
    field("birthday", c.BDay);
    field("org", c.OrgName);
    field("title", c.Title);
    field("photo_hash", hash);
    // photo_size is the byte length of the data passed to OnAvatar.
    if (!photo.empty()) line += ",\"photo_size\":" + std::to_string(photo.size());
    PrintLine(line + "}");
    return Logout();
  }

  // on_raw_ is installed before PublishVCard sends the request. It ignores every chunk while id is
  // still empty, and from then on takes the type attribute of the iq carrying that id.
  int VcardSet(const quillet::xmpp::TVcardRec& card) {
    using namespace quillet::xmpp;
    TXMPPVCard cards;
    cards.SetXMPP(&xmpp_);
    if (int rc = Connect(); rc) return rc;
    std::optional<std::string> answer;
    std::string id;
    on_raw_ = [&](const std::string& text) {
      if (id.empty() || text.find(id) == std::string::npos) return;
      try {
        for (const auto& e : quillet::xml::ParseFragment(text)) {
          if (e->Name == "iq" && e->GetAttribute("id") == id) answer = e->GetAttribute("type");
        }
      } catch (const std::exception&) {
      }
    };
    id = cards.PublishVCard(card);
    loop_.RunUntil([&] { return answer.has_value() || disconnected_; }, Timeout());
    if (!answer) return Fail(Reason("the server did not answer the card"));
    // Any reply type other than "result", for example "error", counts as a refusal.
    if (*answer != "result") return Fail("the server refused the card");
    PrintLine("{\"event\":\"vcard-published\",\"jid\":" + Json(xmpp_.UserName()) +
              ",\"photo_hash\":" + Json(cards.OwnAvatarHash()) + "}");
    return Logout();
  }

  // Waits for the disco#info answers of the server's items (a few seconds at most: an item
  // that answers with an error is never counted), or until `enough` holds.
  void AwaitServiceInfo(const std::function<bool()>& enough = {}) {
    loop_.RunUntil(
        [&] {
          return disconnected_ || (enough && enough()) ||
                 xmpp_.ServiceInfo().size() >= xmpp_.ServiceJids().size();
        },
        5s);
  }

  // One line per gateway, after asking each for its registration form.
  int Gateways() {
    using namespace quillet::xmpp;
    // found is filled by OnGateway during discovery, and forms counts the replies to the
    // registration requests. With no gateways the second wait ends at once, because 0 >= 0.
    TXMPPGateway gateways;
    gateways.SetXMPP(&xmpp_);
    std::vector<PGatewayrec> found;
    size_t forms = 0;
    gateways.OnGateway = [&](PGatewayrec g) { found.push_back(g); };
    gateways.OnGatewayRegInfo = [&](const std::string&, const std::string&, const std::string&) {
      ++forms;
    };
    if (int rc = Connect(); rc) return rc;
    AwaitServiceInfo();
    for (PGatewayrec g : found) gateways.RequestRegistration(g->Jid);
    loop_.RunUntil([&] { return forms >= found.size() || disconnected_; }, Timeout());
    for (PGatewayrec g : found) {
      PrintLine("{\"event\":\"gateway\",\"jid\":" + Json(g->Jid) + ",\"name\":" + Json(g->Name) +
                ",\"kind\":" + Json(g->Kind) +
                ",\"registered\":" + (g->Registered ? "true" : "false") + "}");
    }
    return Logout();
  }

  // Waits until discovery knows the JID as a gateway, then registers with it. RegisterGateway may
  // throw, for example when the fields do not suit the gateway, and that ends the command after
  // logging out.
  int GatewayRegister(const std::string& jid, const std::string& username,
                      const std::string& password,
                      const quillet::xmpp::TXMPPGateway::Fields& extra) {
    using namespace quillet::xmpp;
    TXMPPGateway gateways;
    gateways.SetXMPP(&xmpp_);
    std::optional<bool> registered;
    gateways.OnGatewayRegistered = [&](PGatewayrec g) {
      if (g->Jid == jid) registered = g->Registered;
    };
    if (int rc = Connect(); rc) return rc;
    AwaitServiceInfo([&] { return gateways.FindGateway(jid) != nullptr; });
    PGatewayrec g = gateways.FindGateway(jid);
    if (!g) {
      Logout();
      return Fail(jid + " is not a known gateway");
    }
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
      // g is the record found before registering, and its Error text is read after the refusal.
      return Fail(jid + " refused the registration (" + g->Error + ")");
    }
    return Logout();
  }

  // One line per room of the service (the first known one when empty).
  int Rooms(const std::string& service) {
    using namespace quillet::muc;
    // listed keeps the JID that sent the room list, and rooms holds the last list received.
    TXMPPMuc muc;
    muc.SetXMPP(&xmpp_);
    TRoomList rooms;
    std::string listed;
    muc.OnRoomList = [&](const std::string& from, const TRoomList& r) {
      listed = from;
      rooms = r;
    };
    if (int rc = Connect(); rc) return rc;
    AwaitServiceInfo(
        [&] { return service.empty() ? muc.ServiceCount() > 0 : muc.KnownService(service); });
    if (!muc.ServiceCount()) {
      Logout();
      return Fail("the server has no conference service");
    }
    // Without a SERVICE, the first conference service the component knows is used.
    const std::string asked = service.empty() ? muc.Services(0)->Jid : service;
    if (!muc.KnownService(asked)) {
      Logout();
      return Fail(asked + " is not a known conference service");
    }
    muc.RequestRoomList(asked);
    // A service without rooms raises nothing: the answer to a later request marks the end.
    if (!AwaitAnswer(asked)) return Fail(Reason("no answer from " + asked));
    for (const auto& [jid, name] : rooms) {
      PrintLine("{\"event\":\"room\",\"service\":" + Json(listed) + ",\"jid\":" + Json(jid) +
                ",\"name\":" + Json(name) + "}");
    }
    return Logout();
  }

  // join: every room event as a JSON line for `seconds`, then leaves.
  int Join(const std::string& room, const std::string& nick, int seconds) {
    using namespace quillet::muc;
    TXMPPMuc muc;
    muc.SetXMPP(&xmpp_);
    PrintRoomEvents(muc);
    if (int rc = Connect(); rc) return rc;
    xmpp_.SendPresence();  // invitations go to the account's available resources
    if (int rc = Enter(muc, room, nick, true); rc) return rc;
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
    if (disconnected_) return Fail(Reason("connection lost"));
    muc.LeaveRoom(room, nick);
    return Logout();
  }

  // say: enters under the account's user name, waits for the room to pass the text on.
  int Say(const std::string& room, const std::string& text) {
    using namespace quillet::muc;
    TXMPPMuc muc;
    muc.SetXMPP(&xmpp_);
    // The room nick is the account's user name.
    const std::string nick = xmpp_.User();
    bool passed = false;
    muc.OnMessage = [&](PXMPPMucMessageRec m) {
      // Only a live echo of this exact text from this nick counts. Stamp 0 excludes delayed
      // history, and |= keeps the flag set once it is true.
      passed |= m->Room == room && m->Nick == nick && m->Body == text && m->Stamp == 0;
    };
    if (int rc = Connect(); rc) return rc;
    if (int rc = Enter(muc, room, nick); rc) return rc;
    muc.SendRoomMessage(room, text, quillet::xmpp::TFontSpec{});
    loop_.RunUntil([&] { return passed || disconnected_; }, Timeout());
    if (!passed) return Fail(Reason(room + " did not pass the message on"));
    PrintLine("{\"event\":\"said\",\"room\":" + Json(room) + ",\"nick\":" + Json(nick) +
              ",\"body\":" + Json(text) + "}");
    muc.LeaveRoom(room, nick);
    return Logout();
  }

  // invite: a mediated invitation, sent through the room as the conference window does.
  int Invite(const std::string& room, const std::string& jid) {
    using namespace quillet::muc;
    TXMPPMuc muc;
    muc.SetXMPP(&xmpp_);
    const std::string nick = xmpp_.User();
    if (int rc = Connect(); rc) return rc;
    if (int rc = Enter(muc, room, nick); rc) return rc;
    std::optional<std::string> refused;
    Catch error{[&](TXMLObject& m) {
      if (Decoded(m.GetAttribute("from")) == room) refused = ConditionOf(m);
    }};
    const std::string path = "/message[@type=\"error\"]/";
    // Registered after Enter, so an error from the join itself is not taken for a refusal of the
    // invitation.
    xmpp_.RegisterXML(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
    xmpp_.SendXML("<message to=\"" + quillet::xml::EscapeXML(room) +
                  "\"><x xmlns=\"http://jabber.org/protocol/muc#user\"><invite to=\"" +
                  quillet::xml::EscapeXML(jid) + "\"/></x></message>");
    const bool answered = AwaitAnswer(room);
    // Unregistered before error goes out of scope at the end of the function.
    Unregister(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
    if (!answered) return Fail(Reason("no answer from " + room));
    if (refused) {
      muc.LeaveRoom(room, nick);
      Logout();
      return Fail(room + " refused the invitation (" + *refused + ")");
    }
    PrintLine("{\"event\":\"invited\",\"room\":" + Json(room) + ",\"jid\":" + Json(jid) + "}");
    muc.LeaveRoom(room, nick);
    return Logout();
  }

  // Offers a file and follows it to its end: progress as JSON lines, at most one per
  // percent.
  // Offers a file through a server's bytestreams proxy (stream initiation).
  int SendFile(const std::string& to, const std::string& path) {
    // The bytestreams component exists only for this command, and Offer attaches it.
    quillet::filetransfer::TXMPPFile files;
    return Offer(files, to, path);
  }

  // Offers a file as a share over the peer-to-peer channel.
  int Share(const std::string& to, const std::string& path) {
    // The peer-to-peer settings must be applied before Offer attaches the component and sends the
    // offer.
    quillet::jingle::TXMPPJingle shares;
    ConfigureCalls(shares);
    return Offer(shares, to, path);
  }

  // Offers the file with either component and follows it to its end.
  template <class Component>
  int Offer(Component& files, const std::string& to, const std::string& path) {
    using namespace quillet::filetransfer;
    constexpr bool kShare = std::is_same_v<Component, quillet::jingle::TXMPPJingle>;
    files.SetXMPP(&xmpp_);
    std::optional<int> ended;
    bool accepted = false, rejected = false;
    int64_t size = 0, last_count = -1;
    int last_percent = -1;
    std::string sid;
    // Prints only when the byte count changes and the whole percent changes, or when the count
    // reaches size. With size 1000: 5 bytes prints (0%), 8 is skipped, 10 prints (1%), 1000 always
    // prints. A size of 0 counts as 100%.
    auto progress = [&](int64_t count) {
      count = std::min(count, size);  // a share's count includes the response header
      const int percent = size > 0 ? int(count * 100 / size) : 100;
      if (count == last_count || (percent == last_percent && count != size)) return;
      last_count = count;
      last_percent = percent;
      PrintLine("{\"event\":\"file-progress\",\"sid\":" + Json(sid) +
                ",\"bytes\":" + std::to_string(count) + ",\"size\":" + std::to_string(size) + "}");
    };
    files.OnStreamAccepted = [&](const std::string& s) {
      // The first acceptance is printed and any repeat is ignored.
      if (accepted) return;  // a share's accept may be reported twice
      accepted = true;
      PrintLine("{\"event\":\"file-accepted\",\"sid\":" + Json(s) + "}");
    };
    files.OnStreamRejected = [&](const std::string&) { rejected = true; };
    files.OnStreamStatus = [&](const std::string&, int64_t count) { progress(count); };
    files.OnStreamError = [&](const std::string&, int code, int&) { ended = code; };
    // Looks up the live transfer record by sid. A null result means the component has dropped the
    // transfer.
    auto record = [&]() -> PTransferRecord {
      if constexpr (kShare) {
        return files.FindFileRecord(sid);
      } else {
        return files.FindTransfer(sid);
      }
    };
    if (int rc = Connect(); rc) return rc;
    // Only the bytestreams route needs a proxy. Discovery stops early once one is known, and then
    // up to five more seconds are allowed for one to appear.
    if constexpr (!kShare) {
      // The proxy's address comes after the server's service discovery.
      AwaitServiceInfo([&] { return !files.Proxies().empty(); });
      loop_.RunUntil([&] { return !files.Proxies().empty() || disconnected_; }, 5s);
      if (files.Proxies().empty()) {
        Logout();
        return Fail("the server offers no bytestreams proxy");
      }
    }
    sid = files.OfferFile(to, path);
    // On the failure marker, opening the file once more gives a specific reason, such as a missing
    // file, from its exception. If that open succeeds, the generic text stays.
    if (sid == (kShare ? quillet::jingle::kShareOfferFailed : kOfferFailed)) {
      std::string why = "cannot offer " + path;
      try {
        TFileStream::OpenRead(path);
      } catch (const std::exception& e) {
        why = e.what();
      }
      Logout();
      return Fail(why);
    }
    // Read right after a successful offer, when the record for sid exists.
    size = record()->Length;
    PrintLine("{\"event\":\"file-offered\",\"sid\":" + Json(sid) + ",\"to\":" + Json(to) +
              ",\"name\":" + Json(record()->FileName) + ",\"size\":" + std::to_string(size) + "}");
    // The peer (a person, perhaps) has the usual time-out to decide; the transfer's own
    // time-outs end one that stalls.
    loop_.RunUntil([&] { return accepted || rejected || ended || disconnected_ || !record(); },
                   Timeout());
    if (accepted) {
      // After acceptance there is in effect no limit of its own; the transfer's time-outs, a
      // rejection or a disconnect end the wait.
      loop_.RunUntil([&] { return ended || rejected || disconnected_ || !record(); },
                     std::chrono::hours(24 * 365));
    }
    if (ended == 200) {
      // Prints a final full-size progress line unless the last line already reported the full
      // size.
      progress(size);
      PrintLine("{\"event\":\"file-sent\",\"sid\":" + Json(sid) + ",\"to\":" + Json(to) +
                ",\"size\":" + std::to_string(size) + "}");
      return Logout();
    }
    std::string why;
    // The first matching cause is reported, so a rejection outranks an error code, which outranks
    // a lost connection.
    if (rejected) {
      why = to + (accepted ? " cancelled the transfer" : " declined the file");
    } else if (ended) {
      why = "the transfer failed (" + std::to_string(*ended) + ")";
    } else if (disconnected_) {
      why = Reason("connection lost");
    } else if (!record()) {
      why = "the transfer was dropped";
    } else {
      why = to + " did not answer the offer";
    }
    // Only an offer still pending without answer is withdrawn, and only on the share route.
    if (!ended && !rejected && !disconnected_ && record()) {
      if constexpr (kShare) files.TerminateSession(sid);
    }
    Logout();
    return Fail(why);
  }

  // Both routes accept into the same folder. The presence sent after login makes this resource
  // reachable for offers.
  int ReceiveFiles(const std::string& dir, int seconds) {
    quillet::filetransfer::TXMPPFile files;
    quillet::jingle::TXMPPJingle shares;
    ConfigureCalls(shares);
    AcceptFiles(files, dir);
    AcceptFiles(shares, dir);
    if (int rc = Connect(); rc) return rc;
    xmpp_.SendPresence();
    PrintLine("{\"event\":\"receiving\",\"jid\":" + Json(xmpp_.FullJid()) +
              ",\"dir\":" + Json(files.SavePath()) + "}");
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
    if (disconnected_) return Fail(Reason("connection lost"));
    return Logout();
  }

  // Every event as a JSON line; with `echo` set, chat messages are answered with their body
  // and subscription requests approved (the demo's contact).
  int Listen(int seconds, bool echo) {
    using namespace quillet::xmpp;
    // The demo's contact takes files too.
    quillet::filetransfer::TXMPPFile files;
    quillet::jingle::TXMPPJingle shares;
    if (echo) {
      // An unset or empty QUILLET_HOME selects the current working folder.
      const char* home = std::getenv("QUILLET_HOME");
      const std::filesystem::path base =
          home && *home ? std::filesystem::path(home) : std::filesystem::current_path();
      AcceptFiles(files, (base / "received").string());
      ConfigureCalls(shares);
      AcceptFiles(shares, (base / "received").string());
    }
    // Each handler prints one event line. In echo mode a chat message with a body is sent back to
    // the sender's full JID.
    xmpp_.OnMessage = [this, echo](PXMPPMessageRec m) {
      PrintLine("{\"event\":\"message\",\"from\":" + Json(Full(m->Jid, m->Resource)) +
                ",\"type\":" + Json(m->MsgType) + ",\"body\":" + Json(m->Body) +
                (m->XHTML.empty() ? "" : ",\"xhtml\":" + Json(m->XHTML)) +
                (m->Stamp > 0 ? ",\"delayed\":true" : "") + "}");
      if (echo && m->MsgType == "chat" && !m->Body.empty()) {
        xmpp_.SendChatMessage(Full(m->Jid, m->Resource), m->Body, TFontSpec{});
      }
    };
    xmpp_.OnChatState = [this](const std::string& jid, const std::string& res, TChatStates st) {
      // Indexed by the TChatStates value.
      static const char* const names[] = {"none",   "active",   "composing",
                                          "paused", "inactive", "gone"};
      PrintLine("{\"event\":\"chat-state\",\"from\":" + Json(Full(jid, res)) + ",\"state\":\"" +
                names[st] + "\"}");
    };
    xmpp_.OnNudge = [this](const std::string& jid, const std::string& res) {
      PrintLine("{\"event\":\"nudge\",\"from\":" + Json(Full(jid, res)) + "}");
    };
    xmpp_.OnPresence = [this](PXMPPPresenceRec p) {
      PrintLine("{\"event\":\"presence\",\"from\":" + Json(Full(p->Jid, p->Resource)) +
                ",\"show\":\"" + kShowNames[p->Show] + "\",\"status\":" + Json(p->Status) + "}");
    };
    xmpp_.OnSubscribe = [this, echo](const std::string& jid, bool request) {
      PrintLine("{\"event\":\"" + std::string(request ? "subscribe" : "subscribed") +
                "\",\"from\":" + Json(jid) + "}");
      // Approval sends a subscribed presence and adds the requester as a contact, and that roster
      // change is printed too.
      if (echo && request) {
        xmpp_.SendXML("<presence to=\"" + quillet::xml::EscapeXML(jid) +
                      "\" type=\"subscribed\"/>");
        xmpp_.AddContact(jid, "");
      }
    };
    xmpp_.OnRosterChange = [this](const std::string& jid, const std::string& name,
                                  const std::string& group, TXMPPSubscription sub) {
      // listening_ becomes true only after Connect, so roster pushes during login are not printed.
      if (!listening_) return;
      PrintLine("{\"event\":\"roster\",\"jid\":" + Json(jid) + ",\"name\":" + Json(name) +
                ",\"group\":" + Json(group) + ",\"subscription\":" + Json(SubText(sub)) + "}");
    };
    if (int rc = Connect(); rc) return rc;
    listening_ = true;
    xmpp_.SendPresence();
    PrintLine("{\"event\":\"listening\",\"jid\":" + Json(xmpp_.FullJid()) + "}");
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
    if (disconnected_) return Fail(Reason("connection lost"));
    return Logout();
  }

  // Places a call; once answered it runs `seconds` or until the contact hangs up.
  int Call(const std::string& to, int seconds) {
    Voice v(*this);
    bool started = false, ended = false;
    v.control.OnCallStarted = [&](const std::string& sid) {
      started = true;
      PrintLine("{\"event\":\"call-started\",\"sid\":" + Json(sid) + "}");
    };
    v.control.OnCallOver = [&](const std::string& from, const std::string& sid) {
      ended = true;
      PrintLine("{\"event\":\"call-ended\",\"from\":" + Json(from) + ",\"sid\":" + Json(sid) + "}");
    };
    v.control.OnAudioError = [&](const std::string& sid, const std::string& error) {
      std::fprintf(stderr, "quillet-cli: call %s has no sound: %s\n", sid.c_str(), error.c_str());
    };
    if (int rc = Connect(); rc) return rc;
    xmpp_.SendPresence();
    std::string sid;
    try {
      sid = v.control.PlaceCall(to);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    PrintLine("{\"event\":\"calling\",\"to\":" + Json(to) + ",\"sid\":" + Json(sid) + "}");
    loop_.RunUntil([&] { return started || ended || disconnected_; }, Timeout());
    // A call still pending is hung up. A declined call or a lost connection needs no hang-up.
    if (!started) {
      const std::string why = ended           ? to + " declined the call"
                              : disconnected_ ? Reason("connection lost")
                                              : "the call was not answered";
      if (!ended && !disconnected_) v.control.HangUp(sid);
      Logout();
      return Fail(why);
    }
    // ended is passed by reference, so OnCallOver can still end Run early.
    return v.Run(sid, ended, seconds);
  }

  // Answers the first call offered within `seconds`; it runs until the caller hangs up.
  int Answer(int seconds) {
    Voice v(*this);
    std::string sid;
    bool ended = false;
    v.control.OnRinging = [&](const std::string& from, const std::string& id) {
      PrintLine("{\"event\":\"call-offered\",\"from\":" + Json(from) + ",\"sid\":" + Json(id) +
                "}");
      if (sid.empty()) sid = id;
    };
    v.control.OnCallStarted = [&](const std::string& id) {
      PrintLine("{\"event\":\"call-started\",\"sid\":" + Json(id) + "}");
    };
    v.control.OnCallOver = [&](const std::string& from, const std::string& id) {
      // Only the end of the answered call stops the command.
      if (id == sid) ended = true;
      PrintLine("{\"event\":\"call-ended\",\"from\":" + Json(from) + ",\"sid\":" + Json(id) + "}");
    };
    if (int rc = Connect(); rc) return rc;
    xmpp_.SendPresence();
    PrintLine("{\"event\":\"waiting-for-call\",\"jid\":" + Json(xmpp_.FullJid()) + "}");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    loop_.RunUntil([&] { return !sid.empty() || disconnected_; }, std::chrono::seconds(seconds));
    if (sid.empty()) {
      const std::string why = disconnected_ ? Reason("connection lost") : "no call came";
      Logout();
      return Fail(why);
    }
    try {
      v.control.Accept(sid);
    } catch (const std::exception& e) {
      v.control.HangUp(sid);
      Logout();
      return Fail(e.what());
    }
    // The time left is truncated to whole seconds and at least one second is kept. With 60 seconds
    // and a ring at second 20, Run gets about 40; a ring at 59.6 s still gets 1.
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    return v.Run(sid, ended, int(std::max<long long>(left.count(), 1)));
  }

  // Sends the XML verbatim and prints each stanza parsed from later inbound chunks. The handler is
  // set after Connect, so login traffic is not printed.
  int Raw(const std::string& xml, int seconds) {
    if (int rc = Connect(); rc) return rc;
    on_raw_ = [](const std::string& text) {
      try {
        for (const auto& e : quillet::xml::ParseFragment(text)) PrintLine(StanzaLine(*e));
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "quillet-cli: cannot show %s: %s\n", text.c_str(), ex.what());
      }
    };
    xmpp_.SendXML(xml);
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
    if (disconnected_) return Fail(Reason("connection lost"));
    return Logout();
  }

 private:
  // The call component, the voice engine and the call rules for one command.
  struct Voice {
    explicit Voice(Session& s) : session(s), engine(s.loop_), control(jingle, engine) {
      // The peer-to-peer settings are applied before jingle is attached to the XMPP session.
      s.ConfigureCalls(jingle);
      engine.dei.Device = s.o_.audio_in;
      engine.deo.Device = s.o_.audio_out;
      jingle.SetXMPP(&s.xmpp_);
    }
    ~Voice() { jingle.SetXMPP(nullptr); }

    // Keeps the call `seconds` unless it ends first, hangs up, prints the counts.
    int Run(const std::string& sid, bool& ended, int seconds) {
      session.loop_.RunUntil([&] { return ended || session.disconnected_; },
                             std::chrono::seconds(seconds));
      const bool lost = !ended && session.disconnected_;
      if (!ended && !lost) control.HangUp(sid);
      PrintLine("{\"event\":\"call-stats\",\"sent\":" + std::to_string(engine.OutCount) +
                ",\"received\":" + std::to_string(engine.InCount) +
                ",\"skipped\":" + std::to_string(engine.SkippedCount) + "}");
      if (lost) return Fail(session.Reason("connection lost"));
      return session.Logout();
    }

    Session& session;
    quillet::jingle::TXMPPJingle jingle;
    quillet::voice::TVoiceEngine engine;
    quillet::jingle::TCallControl control;
  };

  // The peer-to-peer settings of the options, for calls and shares.
  void ConfigureCalls(quillet::jingle::TXMPPJingle& jingle) {
    quillet::p2p::tP2PSettings settings = quillet::p2p::GetP2PSettings();
    settings.StunHost = o_.stun_host;
    settings.StunPort = o_.stun_port;
    quillet::p2p::SetP2PSettings(settings);
    if (!o_.p2p_addresses.empty()) {
      jingle.TransportOptions.Addresses = [a = o_.p2p_addresses] { return a; };
    }
  }

  std::chrono::milliseconds Timeout() const { return std::chrono::seconds(o_.timeout_s); }
  // The message captured from the engine's debug output wins over the caller's fallback text.
  std::string Reason(const std::string& fallback) const {
    return reason_.empty() ? fallback : reason_;
  }
  static std::string Full(const std::string& jid, const std::string& resource) {
    return resource.empty() ? jid : jid + "/" + resource;
  }
  static std::string SubText(quillet::xmpp::TXMPPSubscription s) {
    static const char* const names[] = {"none", "to", "from", "both", "remove", "unknown"};
    return names[s];
  }
  static std::string Json(const std::string& s) {
    std::string out;
    quillet::cli::AppendJsonString(out, s);
    return out;
  }

  // Connect may throw before any traffic. After that the wait ends in one of three failures:
  // timeout, disconnect before authentication, or rejected credentials. 0 means logged in.
  int Connect() {
    try {
      xmpp_.Connect();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
    loop_.RunUntil([&] { return auth_.has_value() || disconnected_; }, Timeout());
    if (!auth_) {
      if (!disconnected_) return Fail("login timed out");
      return Fail(Reason("disconnected before the login finished"));
    }
    if (!*auth_) return Fail(Reason("authentication failed"));
    return 0;
  }

  // Asks `to` for its disco#info and waits for the answer, dispatched after everything that
  // came before it. False when none came.
  bool AwaitAnswer(const std::string& to) {
    bool answered = false;
    Catch answer{[&](TXMLObject&) { answered = true; }};
    const std::string id = xmpp_.NextId(), path = "/iq[@id=\"" + id + "\"]/";
    xmpp_.RegisterXML(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&answer));
    xmpp_.SendXML("<iq type=\"get\" id=\"" + id + "\" to=\"" + quillet::xml::EscapeXML(to) +
                  "\"><query xmlns=\"http://jabber.org/protocol/disco#info\"/></iq>");
    loop_.RunUntil([&] { return answered || disconnected_; }, Timeout());
    Unregister(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&answer));
    return answered;
  }

  // Exceptions from unregistering are ignored.
  void Unregister(const std::string& path, quillet::xml::TXMLHandler handler) {
    try {
      xmpp_.UnregisterXML(path, handler);
    } catch (const std::exception&) {
      // dropped with the connection already
    }
  }

  // Joins (configuring the room when this creates it) and waits for the own presence;
  // `announce` prints it.
  int Enter(quillet::muc::TXMPPMuc& muc, const std::string& room, const std::string& nick,
            bool announce = false) {
    // Discovery is waited on until the component recognises the room's address, for at most the
    // limit of AwaitServiceInfo.
    AwaitServiceInfo([&] { return muc.IsRoomAddress(room); });
    if (room.find('@') == std::string::npos || !muc.IsRoomAddress(room)) {
      Logout();
      return Fail(room + " is not a room of a known conference service");
    }
    const std::string self = room + "/" + nick;
    bool joined = false;
    std::optional<std::string> refused;
    // The handler in place before, if any, is kept and still called by the wrapper. It is put back
    // before Enter returns, because the wrapper refers to locals of this call.
    auto printer = muc.OnPresence;
    muc.OnPresence = [&, printer](const std::string& roomjid, const std::string& rosterjid,
                                  bool available, bool moderator) {
      if (printer) printer(roomjid, rosterjid, available, moderator);
      // Only the first available presence for room/nick counts as joined.
      if (roomjid == self && available && !joined) {
        joined = true;
        if (announce)
          PrintLine("{\"event\":\"joined\",\"room\":" + Json(room) + ",\"nick\":" + Json(nick) +
                    "}");
      }
    };
    // A refused join comes back as an error presence, which is no room event.
    Catch error{[&](TXMLObject& p) {
      if (Decoded(p.GetAttribute("from")) == self) refused = ConditionOf(p);
    }};
    const std::string path = "/presence[@type=\"error\"]/";
    xmpp_.RegisterXML(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
    muc.JoinRoom(true, false, room, "", nick, "");
    loop_.RunUntil([&] { return joined || refused || disconnected_; }, Timeout());
    Unregister(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
    muc.OnPresence = printer;
    if (refused) {
      Logout();
      return Fail(room + " refused the join (" + *refused + ")");
    }
    if (!joined) return Fail(Reason("no answer from " + room));
    return 0;
  }

  void PrintRoomEvents(quillet::muc::TXMPPMuc& muc) {
    using namespace quillet::muc;
    // Turns a flag into the JSON literal true or false.
    auto flag = [](bool b) { return b ? "true" : "false"; };
    muc.OnPresence = [flag](const std::string& roomjid, const std::string& rosterjid,
                            bool available, bool moderator) {
      PrintLine("{\"event\":\"room-presence\",\"from\":" + Json(roomjid) +
                ",\"jid\":" + Json(rosterjid) + ",\"available\":" + flag(available) +
                ",\"moderator\":" + flag(moderator) + "}");
    };
    muc.OnMessage = [](PXMPPMucMessageRec m) {
      PrintLine("{\"event\":\"room-message\",\"room\":" + Json(m->Room) + ",\"nick\":" +
                Json(m->Nick) + ",\"type\":" + Json(m->MsgType) + ",\"body\":" + Json(m->Body) +
                (m->Subject.empty() ? "" : ",\"subject\":" + Json(m->Subject)) +
                (m->HtmlBody.empty() ? "" : ",\"xhtml\":" + Json(m->HtmlBody)) +
                (m->Stamp > 0 ? ",\"delayed\":true" : "") + "}");
    };
    muc.OnMucNudge = [](const std::string& room, const std::string& nick) {
      PrintLine("{\"event\":\"room-nudge\",\"room\":" + Json(room) + ",\"nick\":" + Json(nick) +
                "}");
    };
    muc.OnInvite = [](const std::string& room, const std::string& invitor,
                      const std::string& password) {
      PrintLine("{\"event\":\"invite\",\"room\":" + Json(room) + ",\"from\":" + Json(invitor) +
                ",\"password\":" + Json(password) + "}");
    };
  }

  // Every offer is accepted into `dir`; each file that arrives is printed with its SHA-256.
  // Accepts every file offered to the component into `dir`.
  template <class Component>
  void AcceptFiles(Component& files, const std::string& dir) {
    using namespace quillet::filetransfer;
    files.SetXMPP(&xmpp_);
    files.SetSavePath(dir);
    files.OnIncomingFile =
        [&files](const std::string& jid, const std::string& sid, const std::string& name,
                 int64_t size, const std::string& description, int64_t, int64_t, TTransferOptions) {
          PrintLine("{\"event\":\"file-offer\",\"from\":" + Json(jid) + ",\"sid\":" + Json(sid) +
                    ",\"name\":" + Json(name) + ",\"size\":" + std::to_string(size) +
                    ",\"description\":" + Json(description) + "}");
          try {
            if constexpr (std::is_same_v<Component, quillet::jingle::TXMPPJingle>) {
              files.AcceptFile(sid);
            } else {
              files.AcceptFile(sid, toSOCKS5);
            }
          } catch (const std::exception& e) {
            PrintLine("{\"event\":\"file-refused\",\"sid\":" + Json(sid) +
                      ",\"reason\":" + Json(e.what()) + "}");
          }
        };
    files.OnFileReceived = [](const std::string& sid, const std::string& path) {
      std::string sha;
      try {
        // When hashing fails, the reason goes to stderr and the line carries an empty sha256.
        sha = FileSha256(path);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "quillet-cli: %s\n", e.what());
      }
      std::error_code ec;
      PrintLine("{\"event\":\"file-received\",\"sid\":" + Json(sid) + ",\"path\":" + Json(path) +
                ",\"size\":" + std::to_string(std::filesystem::file_size(path, ec)) +
                ",\"sha256\":" + Json(sha) + "}");
    };
    files.OnStreamError = [](const std::string& sid, int code, int&) {
      // Code 200 marks a completed transfer, which file-received reports, so only other codes are
      // printed.
      if (code == 200) return;
      PrintLine("{\"event\":\"file-failed\",\"sid\":" + Json(sid) +
                ",\"code\":" + std::to_string(code) + "}");
    };
  }

  // Disconnects only an active session, waits up to five seconds for the disconnect and always
  // returns 0, so a command that got this far ends with success.
  int Logout() {
    if (xmpp_.Active()) xmpp_.Disconnect();
    loop_.RunUntil([&] { return disconnected_; }, 5s);
    return 0;
  }

  const Options& o_;
  quillet::platform::SimpleEventLoop loop_;
  TXMPP xmpp_;
  std::optional<bool> auth_, registered_;
  bool disconnected_ = false;
  std::string reason_;
  // At most one command's handler is set at a time. BeforeParsing calls it with each inbound
  // chunk.
  std::function<void(const std::string&)> on_raw_;
  bool listening_ = false;
};

}  // namespace

// Exit status is 2 without arguments, 0 for help and success, and 1 for every failure through
// Fail.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Help is recognised only as the first argument.
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options o;
  if (auto bad = ParseOptions(args, o)) return Fail(*bad);
  if (o.command.empty()) return Fail("no command given (see --help)");
  const std::string& cmd = o.command[0];
  if (cmd == "parse") {
    if (o.command.size() != 2) return Fail("parse takes one FILE");
    return Parse(o.command[1]);
  }
  // The commands that need a session. An unknown command is reported before the checks on --jid.
  static const std::vector<std::string> kCommands = {"login",
                                                     "register",
                                                     "raw",
                                                     "roster",
                                                     "send",
                                                     "listen",
                                                     "echo",
                                                     "add",
                                                     "remove",
                                                     "group",
                                                     "nudge",
                                                     "version",
                                                     "presence",
                                                     "vcard-get",
                                                     "vcard-set",
                                                     "gateways",
                                                     "gateway-register",
                                                     "send-file",
                                                     "share",
                                                     "receive-files",
                                                     "rooms",
                                                     "join",
                                                     "say",
                                                     "invite",
                                                     "call",
                                                     "answer"};
  if (std::find(kCommands.begin(), kCommands.end(), cmd) == kCommands.end()) {
    return Fail("unknown command: " + cmd);
  }
  if (o.jid.empty()) return Fail("--jid is required");
  // Only the presence of an '@' is checked here.
  if (o.jid.find('@') == std::string::npos) return Fail("--jid must be USER@DOMAIN");
  Session session(o);
  if (cmd == "login") return session.Login();
  if (cmd == "register") return session.Register();
  if (cmd == "roster") return session.Roster();
  if (cmd == "send") {
    int wait = 0;
    // send takes exactly three words, or five with --wait-reply as the fourth.
    if (o.command.size() == 5 && o.command[3] == "--wait-reply") {
      auto n = Number(o.command[4], 1, 3600);
      if (!n) return Fail("bad --wait-reply");
      wait = *n;
    } else if (o.command.size() != 3) {
      return Fail("send takes JID and TEXT, and optionally --wait-reply SECONDS");
    }
    return session.Send(o.command[1], o.command[2], wait);
  }
  if (cmd == "presence") {
    using namespace quillet::xmpp;
    static const std::pair<const char*, TXMPPShowType> kShows[] = {{"available", xswAvailable},
                                                                   {"chat", xswChat},
                                                                   {"away", xswAway},
                                                                   {"xa", xswXa},
                                                                   {"dnd", xswDnD}};
    std::vector<std::string> words;
    int seconds = 0;
    // --seconds may appear anywhere after the command word when a value follows it. Every other
    // word collects as SHOW and STATUS.
    for (size_t i = 1; i < o.command.size(); ++i) {
      if (o.command[i] == "--seconds" && i + 1 < o.command.size()) {
        auto n = Number(o.command[++i], 0, 86400);
        if (!n) return Fail("bad --seconds");
        seconds = *n;
      } else {
        words.push_back(o.command[i]);
      }
    }
    if (words.empty() || words.size() > 2)
      return Fail("presence takes SHOW and an optional STATUS");
    for (const auto& [name, show] : kShows) {
      if (words[0] == name)
        return session.Presence(show, words.size() > 1 ? words[1] : "", seconds);
    }
    return Fail("presence: SHOW is available, chat, away, xa or dnd");
  }
  if (cmd == "vcard-get") {
    if (o.command.size() != 2) return Fail("vcard-get takes one JID");
    return session.VcardGet(o.command[1]);
  }
  if (cmd == "vcard-set") {
    quillet::xmpp::TVcardRec card;
    // Flags are read in pairs, and fields that are not given stay empty in the published card.
    for (size_t i = 1; i < o.command.size(); i += 2) {
      const std::string& flag = o.command[i];
      if (i + 1 >= o.command.size()) return Fail("vcard-set: " + flag + " needs a value");
      const std::string& v = o.command[i + 1];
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
        card.PhotoData.assign(std::istreambuf_iterator<char>(f), {});
        // Pictures above this are not taken from anyone's avatar cache either.
        if (card.PhotoData.size() > quillet::xmpp::TXMPPVCard::kMaxCachedPicture) {
          return Fail(v + " is larger than " +
                      std::to_string(quillet::xmpp::TXMPPVCard::kMaxCachedPicture) + " bytes");
        }
      } else {
        return Fail("vcard-set: unknown option " + flag);
      }
    }
    return session.VcardSet(card);
  }
  if (cmd == "gateways") {
    if (o.command.size() != 1) return Fail("gateways takes no arguments");
    return session.Gateways();
  }
  if (cmd == "gateway-register") {
    if (o.command.size() < 2) return Fail("gateway-register takes JID and FIELD=VALUE pairs");
    std::optional<std::string> username, password;
    quillet::xmpp::TXMPPGateway::Fields extra;
    // Words from index 2 must be FIELD=VALUE with a non-empty FIELD and a value that may be empty.
    // A later username= or password= replaces an earlier one, and other fields keep their order.
    for (size_t i = 2; i < o.command.size(); ++i) {
      const std::string& a = o.command[i];
      const size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0) {
        return Fail("gateway-register: not FIELD=VALUE: " + a);
      }
      const std::string name = a.substr(0, eq), value = a.substr(eq + 1);
      if (name == "username") {
        username = value;
      } else if (name == "password") {
        password = value;
      } else {
        extra.emplace_back(name, value);
      }
    }
    if (!username || !password) return Fail("gateway-register needs username= and password=");
    return session.GatewayRegister(o.command[1], *username, *password, extra);
  }
  if (cmd == "rooms") {
    if (o.command.size() > 2) return Fail("rooms takes at most one SERVICE");
    return session.Rooms(o.command.size() == 2 ? o.command[1] : "");
  }
  if (cmd == "join") {
    int seconds = 60;
    // join takes three words, or five with --seconds as the fourth.
    if (o.command.size() == 5 && o.command[3] == "--seconds") {
      auto n = Number(o.command[4], 0, 86400);
      if (!n) return Fail("bad --seconds");
      seconds = *n;
    } else if (o.command.size() != 3) {
      return Fail("join takes ROOM and NICK, and optionally --seconds N");
    }
    if (o.command[2].empty()) return Fail("join: the NICK is empty");
    return session.Join(o.command[1], o.command[2], seconds);
  }
  if (cmd == "say" || cmd == "invite") {
    if (o.command.size() != 3)
      return Fail(cmd + " takes ROOM and " + (cmd == "say" ? "TEXT" : "JID"));
    if (cmd == "say") return session.Say(o.command[1], o.command[2]);
    return session.Invite(o.command[1], o.command[2]);
  }
  if (cmd == "send-file" || cmd == "share") {
    if (o.command.size() != 3) return Fail(cmd + " takes FULLJID and PATH");
    if (cmd == "share") return session.Share(o.command[1], o.command[2]);
    return session.SendFile(o.command[1], o.command[2]);
  }
  if (cmd == "receive-files") {
    int seconds = 60;
    if (o.command.size() == 4 && o.command[2] == "--seconds") {
      auto n = Number(o.command[3], 0, 86400);
      if (!n) return Fail("bad --seconds");
      seconds = *n;
    } else if (o.command.size() != 2) {
      return Fail("receive-files takes DIR, and optionally --seconds N");
    }
    return session.ReceiveFiles(o.command[1], seconds);
  }
  if (cmd == "call" || cmd == "answer") {
    // args counts the positional words including the command: call takes 2 or 4 words, answer 1 or
    // 3.
    const size_t args = cmd == "call" ? 2 : 1;
    int seconds = cmd == "call" ? 10 : 60;
    if (o.command.size() == args + 2 && o.command[args] == "--seconds") {
      auto n = Number(o.command[args + 1], 0, 86400);
      if (!n) return Fail("bad --seconds");
      seconds = *n;
    } else if (o.command.size() != args) {
      return Fail(cmd == "call" ? "call takes FULLJID, and optionally --seconds N"
                                : "answer takes only --seconds N");
    }
    if (cmd == "call") return session.Call(o.command[1], seconds);
    return session.Answer(seconds);
  }
  if (cmd == "add" || cmd == "remove" || cmd == "group" || cmd == "nudge" || cmd == "version") {
    // group needs 3 words, remove, nudge and version need 2, and add (0 here) accepts 2 or 3. For
    // example, "remove JID x" has 3 words and is refused.
    const size_t want = cmd == "group" ? 3 : cmd == "add" ? 0 : 2;
    if (o.command.size() < 2 || (want && o.command.size() != want) || o.command.size() > 3) {
      return Fail(cmd + ": wrong arguments (see --help)");
    }
    if (cmd == "nudge") return session.Nudge(o.command[1]);
    if (cmd == "version") return session.Version(o.command[1]);
    return session.Contact(cmd, o.command[1], o.command.size() > 2 ? o.command[2] : "");
  }
  // Only raw, listen and echo reach this point. --seconds may appear anywhere, the last one wins,
  // and values run from 0 to 3600. Defaults are 5 for raw and 60 otherwise.
  int seconds = cmd == "raw" ? 5 : 60;
  for (size_t i = 1; i + 1 < o.command.size(); ++i) {
    if (o.command[i] == "--seconds") {
      auto n = Number(o.command[i + 1], 0, 3600);
      if (!n) return Fail("bad --seconds");
      seconds = *n;
    }
  }
  if (cmd == "listen" || cmd == "echo") return session.Listen(seconds, cmd == "echo");
  // raw XML [--seconds N]
  if (o.command.size() < 2 || o.command[1] == "--seconds") return Fail("raw takes the XML to send");
  // The XML is the word right after raw.
  return session.Raw(o.command[1], seconds);
}
