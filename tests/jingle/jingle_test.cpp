// Call signalling against a scripted server: the exact stanzas of calls and shares, what
// inbound session requests get, candidates both ways, the relay-information query, and
// what the component does when an application handler misbehaves.
#include "jingle/jingle.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <locale>
#include <stdexcept>

#include "fixtures/process.h"
#include "fixtures/relay.h"
#include "p2p/util.h"
#include "scripted_login.h"
#include "session_helpers.h"
#include "test_client.h"

namespace quillet::jingle {
namespace {

using namespace std::chrono_literals;
using namespace xmpp::scripted;
using xml::TXMLObject;

// The client's own full JID. Every scripted stanza is addressed to it, and the sessions we start
// name it as initiator.
const std::string kMe = "juliet@quillet.test/home";
// The default remote party. Scripted requests come from it unless a row says otherwise, and Result
// and ExtraResult address it by default.
const std::string kPeer = "romeo@quillet.test/pda";
// A third party whose stanzas show which requests the component honours only from a session's
// peer.
const std::string kMallory = "mallory@quillet.test/x";
// Starts with the quote that closes the initiator value, so Open() can append it straight after
// the initiator. The caller then adds "/>" or ">" and children.
const std::string kOpen = "\" xmlns=\"http://www.google.com/session\"";
// Payload types in the single-quoted form the peer sends; kPcmu carries id 0, so a choice of "98"
// finds nothing in an offer that holds only it.
const std::string kSpeex = "<payload-type id='98' name='speex' clockrate='8000' bitrate='11000'/>";
const std::string kPcmu = "<payload-type id='0' name='PCMU' clockrate='8000'/>";
// The same speex payload as the component writes it: double quotes, same attribute order.
// Exact-write checks compare against this.
const std::string kSpeexOut =
    "<payload-type id=\"98\" name=\"speex\" clockrate=\"8000\" bitrate=\"11000\"/>";
// The empty transport element as we write it, used in initiates and transport acceptances.
const std::string kTransportOut = "<transport xmlns=\"http://www.google.com/transport/p2p\"/>";

// ---- stanzas the peer sends ----

std::string Session(const std::string& id, const std::string& from, const std::string& type,
                    const std::string& sid, const std::string& inner = {},
                    const std::string& initiator = kPeer) {
  // Builds a set iq from `from` to kMe. An empty inner gives a self-closing session element;
  // otherwise inner is wrapped. The initiator defaults to the peer, so stanzas about sessions we
  // started pass kMe instead.
  return "<iq type='set' id='" + id + "' from='" + from + "' to='" + kMe + "'><session type='" +
         type + "' id='" + sid + "' initiator='" + initiator +
         "' xmlns='http://www.google.com/session'" +
         (inner.empty() ? "/>" : ">" + inner + "</session>") + "</iq>";
}
// The body of a call initiate: a phone description holding the given payloads, followed by an
// empty transport. With "" the description has no payloads.
std::string Phone(const std::string& payloads) {
  return "<description xmlns='http://www.google.com/session/phone'>" + payloads +
         "</description><transport xmlns='http://www.google.com/transport/p2p'/>";
}
std::string Candidate(const std::string& tag, int port, const std::string& preference,
                      const std::string& user) {
  return "<" + tag + " name='rtp' address='127.0.0.1' port='" + std::to_string(port) +
         "' preference='" + preference + "' username='" + user +
         "' protocol='udp' generation='0' password='pw' type='local' network='0'/>";
}
// A one-file share initiate from the peer. The size is text so values beyond 32 bits can be
// announced; the source path given here is what a received record keeps as its UrlPath.
std::string ShareOffer(const std::string& id, const std::string& sid, const std::string& name,
                       const std::string& size) {
  return Session(id, kPeer, "initiate", sid,
                 "<description xmlns='http://www.google.com/session/share'><manifest><file size='" +
                     size + "'><name>" + name +
                     "</name></file></manifest><protocol><http><url name='source-path'>/temporary/"
                     "abc/</url><url name='preview-path'>/temporary/def/</url></http></protocol>"
                     "</description><transport xmlns='http://www.google.com/transport/p2p'/>");
}

// ---- what we send ----

std::string Result(const std::string& id, const std::string& to = kPeer) {
  // Our plain result as the engine writes it, with attributes in the order type, id, to.
  return "<iq type=\"result\" id=\"" + id + "\" to=\"" + to + "\"/>";
}
std::string ExtraResult(const std::string& id, const std::string& to = kPeer) {
  // The other result form we write, with attributes to, id, type and a from of kMe. The share
  // tests expect it in the same write as, and before, Result for the same id.
  return "<iq to=\"" + to + "\" id=\"" + id + "\" type=\"result\" from=\"" + kMe + "\"/>";
}
std::string Open(const std::string& type, const std::string& sid, const std::string& initiator) {
  // The start of one of our session elements, up to and including the namespace but without the
  // closing bracket. For example, Open("terminate", "s", kMe) + "/>" gives a self-closing
  // terminate.
  return "<session type=\"" + type + "\" id=\"" + sid + "\" initiator=\"" + initiator + kOpen;
}

// The id of the last iq in `text` that holds `marker`.
std::string IqIdWith(const std::string& text, const std::string& marker) {
  // Searches backwards: first for the last marker, then for the nearest "<iq " before it, then
  // forwards for the first ` id="` after that. An iq `<iq type="set" id="ab_7" ...><manifest>`
  // with marker "<manifest>" gives "ab_7".
  const size_t m = text.rfind(marker);
  // No marker in the text: the empty id comes back.
  if (m == std::string::npos) return {};
  const size_t iq = text.rfind("<iq ", m);
  // With no iq before the marker, `at` stays npos, so the next line returns the empty id instead
  // of searching from npos.
  const size_t at = iq == std::string::npos ? iq : text.find(" id=\"", iq);
  if (at == std::string::npos) return {};
  // Skips the five characters of ` id="` and takes everything up to the next double quote.
  return text.substr(at + 5, text.find('"', at + 5) - at - 5);
}
// The peer's answer to our iq that holds `marker`.
ScriptedServer::Reply AnswerTo(std::string marker, std::string from = kPeer,
                               std::string inner = {}) {
  // Returns a reply callback for the scripted server, which calls it with the text it just
  // received. It answers with a result carrying the id of our iq that holds the marker. The
  // arguments are captured by value, so the callback may outlive this call.
  return [=](const std::string& got) {
    return "<iq type='result' id='" + IqIdWith(got, marker) + "' from='" + from + "' to='" + kMe +
           "'>" + inner + "</iq>";
  };
}

// Ids the engine draws next, learnt by drawing one (nothing may run in between).
struct IdProbe {
  // Draws one id and splits it at its last underscore: "ab_41" gives prefix "ab_" and next 42.
  // std::stoull throws if the part after the underscore is not a number. Any id drawn by other
  // code between the probe and its use makes Next() wrong.
  explicit IdProbe(xmpp::TXMPP& x) {
    const std::string id = x.NextId();
    prefix = id.substr(0, id.rfind('_') + 1);
    next = std::stoull(id.substr(prefix.size())) + 1;
  }
  // Returns the predicted id and advances the counter, so successive calls follow the engine's own
  // order of draws.
  std::string Next() { return prefix + std::to_string(next++); }
  // Everything up to and including the last underscore of the probed id.
  std::string prefix;
  // The counter the engine is expected to use for its next id.
  uint64_t next;
};

// The component with its seams recorded and its candidate handler in reach.
class TestJingle : public TXMPPJingle {
 public:
  using TXMPPJingle::DropFileRecord;
  using TXMPPJingle::LocalCandidate;
  using TXMPPJingle::ShareDataReceived;
  using TXMPPJingle::ShareRequestReceived;
  using TXMPPJingle::ShareStatus;
  // Each channel opening as "receiving|offering <sid> <channel>". Tests expect exactly one entry
  // per share, and none for a call.
  std::vector<std::string> opened;

 protected:
  // Records the opening, then forwards to the base, so the real share transport is still made.
  void OpenReceivingShare(TSessionObj& s) override {
    opened.push_back("receiving " + s.Id() + " " + s.ChannelName);
    TXMPPJingle::OpenReceivingShare(s);
  }
  // Same for the side that offers the file; the base call still builds its transport.
  void OpenOfferingShare(TSessionObj& s) override {
    opened.push_back("offering " + s.Id() + " " + s.ChannelName);
    TXMPPJingle::OpenOfferingShare(s);
  }
};

// A server script whose inbound stanzas the client asks for one cue at a time; each
// delivery ends with a terminate of an unknown session, whose result tells the client
// that everything before it has been handled.
struct Script {
  // The login exchange is scripted first, so every expectation added later follows authentication.
  Script() { ScriptPlainLogin(server); }
  // Terminates an unknown session under the id "syncN". Such a terminate is answered with a plain
  // result, so Result("syncN") in the sent log means every stanza pushed before it was handled.
  static std::string Barrier(int n) {
    return Session("sync" + std::to_string(n), kPeer, "terminate", "nosuch");
  }
  // Cue n waits for the client's get with id cueN and answers with the stanzas plus barrier n.
  // Client::Deliver counts its cues separately, so pushes and deliveries must follow the same
  // order.
  void Push(const std::string& stanzas) {
    const int n = ++cues;
    server.Expect("id='cue" + std::to_string(n) + "'/>", stanzas + Barrier(n));
  }
  // For stanzas that name what the client chose earlier (made when they are due).
  void Push(std::function<std::string()> stanzas) {
    // Like the string form, but the stanzas are built only when cue n arrives. They can therefore
    // include a session id learnt from an earlier write.
    const int n = ++cues;
    server.ExpectThen("id='cue" + std::to_string(n) + "'/>",
                      [stanzas, n](const std::string&) { return stanzas() + Barrier(n); });
  }
  // The scripted server the client connects to. Its expectations are met in the order they were
  // added.
  ScriptedServer server;
  // Number of cues pushed so far; cue numbers start at 1.
  int cues = 0;
};

// A logged-in test client with a TestJingle attached. Every write and every application event is
// kept as a string for exact comparison.
struct Client : xmpp::TestClient {
  explicit Client(uint16_t port) : TestClient("127.0.0.1", port) {
    xmpp.SetSSLMode(xmpp::smNone);  // the scripted server has no TLS
    // The component lives in a unique_ptr, so a test can destroy it while the connection stays up.
    jingle = std::make_unique<TestJingle>();
    jingle->SetXMPP(&xmpp);
    // Our own domain is quillet.test, so by default no session falls in the relay domain and no
    // relay-information query is sent. Tests that want one set the domain to quillet.test.
    jingle->RelayInfoDomain = "other.test";
    jingle->TransportOptions.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    // One entry per write. A write may hold several stanzas, and several checks match whole writes
    // that contain two.
    xmpp.OnSendXML = [this](const std::string& x) { sent.push_back(x); };
    jingle->OnIncomingCall = [this](const std::string& from, const std::string& sid,
                                    const TXMLObject& codecs) {
      // The codecs are logged as their serialized XML, so a test can compare them against the
      // stored copy of the offer.
      events.push_back("call " + from + " " + sid + " " + codecs.GetXML());
      // Handlers that tests install run after the event is logged, so the log holds the event even
      // when the handler throws.
      if (on_call) on_call(sid);
    };
    jingle->OnCallEnded = [this](const std::string& from, const std::string& sid) {
      events.push_back("ended " + from + " " + sid);
      if (on_ended) on_ended(sid);
    };
    jingle->OnStreamAccepted = [this](const std::string& sid) {
      events.push_back("accepted " + sid);
    };
    jingle->OnStreamRejected = [this](const std::string& sid, const std::string& reason) {
      events.push_back("rejected " + sid + " " + reason);
    };
    jingle->OnIncomingFile = [this](const std::string& jid, const std::string& sid,
                                    const std::string& name, int64_t size,
                                    const std::string& description, int64_t start, int64_t length,
                                    filetransfer::TTransferOptions options) {
      events.push_back("file " + jid + " " + sid + " " + name + " " + std::to_string(size) + " [" +
                       description + "] " + std::to_string(start) + " " + std::to_string(length) +
                       " " + std::to_string(options));
    };
    // Logs the code and the out-parameter as it arrives. In these tests completion appears as 200
    // and the undecided time-out as 408.
    jingle->OnStreamError = [this](const std::string& sid, int code, int& result) {
      events.push_back("error " + sid + " " + std::to_string(code) + " " + std::to_string(result));
    };
  }

  // True only when some single write equals text exactly.
  bool Sent(const std::string& text) const {
    return std::find(sent.begin(), sent.end(), text) != sent.end();
  }
  // True when any write contains part.
  bool SentContaining(const std::string& part) const {
    return std::any_of(sent.begin(), sent.end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  // A write that is `before`, an id of the engine's, then `after`.
  bool SentWithId(const std::string& before, const std::string& after) const {
    // The size check requires at least one character between before and after. The middle may hold
    // only lowercase letters, digits and underscores, so any id the engine draws is accepted
    // without predicting it.
    return std::any_of(sent.begin(), sent.end(), [&](const std::string& s) {
      if (s.size() <= before.size() + after.size() || s.rfind(before, 0) != 0 ||
          s.compare(s.size() - after.size(), after.size(), after) != 0) {
        return false;
      }
      const std::string id = s.substr(before.size(), s.size() - before.size() - after.size());
      return std::all_of(id.begin(), id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      });
    });
  }
  // Everything logged, for failure messages: the writes, the events, then the client's debug text.
  std::string Dump() const {
    std::string out = "sent:\n";
    for (const auto& s : sent) out += "  " + s + "\n";
    out += "events:\n";
    for (const auto& e : events) out += "  " + e + "\n";
    return out + "debug:\n" + debug;
  }
  bool WaitSent(const std::string& text) {
    // Runs the event loop until the write appears or 10 seconds pass.
    return RunUntil([&] { return Sent(text); }, 10s);
  }
  bool WaitEvent(const std::string& event) {
    return RunUntil([&] { return std::find(events.begin(), events.end(), event) != events.end(); },
                    10s);
  }
  // Asks the script for its next delivery and waits until it has been handled.
  bool Deliver() {
    // The cue get is sent directly with a test-made id, so it draws no engine id and leaves
    // IdProbe predictions intact. Returns false if barrier n's result does not arrive in 10
    // seconds, for example when the script has no cue n.
    const int n = ++cues;
    xmpp.SendXML("<iq type='get' id='cue" + std::to_string(n) + "'/>");
    return WaitSent(Result("sync" + std::to_string(n)));
  }

  std::unique_ptr<TestJingle> jingle;
  // Every write and every application event, in order, kept for the whole test.
  std::vector<std::string> sent, events;
  // Optional hooks run from inside the call and call-ended events, with the session id.
  std::function<void(const std::string&)> on_call, on_ended;
  // Cues requested so far; must match Script::cues in step for Deliver to find its barrier.
  int cues = 0;
};

// The P2P settings are process-wide. They are saved before each test and restored after it,
// because the relay test points them at its HTTP fixture.
class JingleScripted : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = p2p::GetP2PSettings(); }
  void TearDown() override { p2p::SetP2PSettings(saved_); }
  p2p::tP2PSettings saved_;
};

// ---- preferences ----

TEST(JinglePreference, WrittenAndReadWithAFullStop) {
  // Whole values are written without a decimal point, at most 15 significant digits are kept
  // (0.123456789012345678 gives 0.123456789012346), and tiny values use an exponent.
  struct Row {
    double value;
    const char* text;
  };
  for (const Row& r : {Row{1, "1"}, Row{0.5, "0.5"}, Row{0.85, "0.85"}, Row{0, "0"},
                       Row{0.123456789012345678, "0.123456789012346"}, Row{1e-20, "1e-20"}}) {
    EXPECT_EQ(FormatPreference(r.value), r.text);
  }
  struct Parse {
    const char* text;
    double value;
  };
  // Anything that is not a full-stop decimal number, taken as a whole, reads as 0: a decimal
  // comma, empty text, a word, trailing characters or nan. An exponent form is accepted.
  for (const Parse& p :
       {Parse{"0.85", 0.85}, Parse{"1", 1}, Parse{"0,5", 0}, Parse{"", 0}, Parse{"high", 0},
        Parse{"0.5x", 0}, Parse{"nan", 0}, Parse{"1e-3", 1e-3}}) {
    EXPECT_EQ(ParsePreference(p.text), p.value) << p.text;
  }
}

// Decimal commas in the process's locales change nothing on the wire.
struct CommaPoint : std::numpunct<char> {
  // A numpunct facet whose decimal point is a comma, so a stream imbued with the global locale
  // would write 0.5 as "0,5".
  char do_decimal_point() const override { return ','; }
};
TEST(JinglePreference, StreamLocaleWithADecimalComma) {
  // The global C++ locale gets the comma facet. Both values are taken before it is restored, so
  // the expectations and later tests run under the saved locale.
  const std::locale saved =
      std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  const std::string half = FormatPreference(0.5);
  const double parsed = ParsePreference("0.85");
  std::locale::global(saved);
  EXPECT_EQ(half, "0.5");
  EXPECT_EQ(parsed, 0.85);
}
TEST(JinglePreference, GermanLocale) {
  // The C locale is set separately from the C++ global one. Its name is copied because the pointer
  // setlocale returns may be overwritten by the next call.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // Machines without this locale skip the test rather than fail.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  const std::string half = FormatPreference(0.5), one = FormatPreference(1);
  const double parsed = ParsePreference("0.85");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(half, "0.5");
  EXPECT_EQ(one, "1");
  EXPECT_EQ(parsed, 0.85);
}

// ---- without a connection ----

TEST(JingleOffline, OperationsAndTheirErrors) {
  // An engine that never connects, to show what each operation does with no session and no
  // connection.
  platform::SimpleEventLoop loop;
  xmpp::TXMPP x(loop);
  TXMPPJingle j;
  j.SetXMPP(&x);
  // Starting a call without a connection raises the engine's exception, while a failed share offer
  // is reported through its return value. Neither leaves a session.
  EXPECT_THROW(j.InitiateCall(kPeer), xmpp::EXMPPException);
  EXPECT_EQ(j.OfferFile(kPeer, "/etc/hostname"), kShareOfferFailed);
  EXPECT_EQ(j.SessionCount(), 0u);
  struct Row {
    const char* name;
    std::function<void()> op;
    const char* error;  // null: nothing happens
  };
  // Every row names an unknown session. Only the two accepts raise, each with its own text; the
  // rest do nothing.
  const Row rows[] = {
      {"accept call", [&] { j.AcceptCall("nosuch", "98"); }, "acceptcall:session not found"},
      {"accept file", [&] { j.AcceptFile("nosuch"); }, "acceptfile:session not found"},
      {"reject call", [&] { j.RejectCall("nosuch"); }, nullptr},
      {"terminate", [&] { j.TerminateSession("nosuch"); }, nullptr},
      {"send data", [&] { j.SendData("nosuch", "x"); }, nullptr},
      {"share finished", [&] { j.ShareFinished("nosuch", 0); }, nullptr},
  };
  for (const Row& r : rows) {
    if (!r.error) {
      EXPECT_NO_THROW(r.op()) << r.name;
      continue;
    }
    // A row with an error text must raise exactly EXMPPJingleException. Any other exception
    // escapes the loop and fails the test.
    try {
      r.op();
      ADD_FAILURE() << r.name << ": nothing raised";
    } catch (const EXMPPJingleException& e) {
      EXPECT_STREQ(e.what(), r.error) << r.name;
      // The jingle exception derives from the engine's exception type, so code catching
      // xmpp::EXMPPException catches it too.
      EXPECT_NE(dynamic_cast<const xmpp::EXMPPException*>(&e), nullptr);
    }
  }
  // Asking for an index past the end returns null rather than raising.
  EXPECT_EQ(j.Sessions(0), nullptr);
}

TEST(JingleOffline, CapabilityElementOnce) {
  TXMPPJingle j;
  TXMLObject presence("presence");
  // Building the same presence twice still leaves one capability element: the second call adds
  // nothing.
  j.DoBuildPresence(presence);
  j.DoBuildPresence(presence);
  EXPECT_EQ(presence.GetXML(),
            "<presence><c node=\"http://www.google.com/xmpp/client/caps\" ver=\"1.0.0.100\" "
            "ext=\"camera-v1 video-v1 share-v1 voice-v1\" "
            "xmlns=\"http://jabber.org/protocol/caps\"/></presence>");
}

// ---- calls ----

TEST_F(JingleScripted, PresenceCarriesTheCapability) {
  Script script;
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  // The presence the connected engine writes carries the component's capability element, byte for
  // byte.
  c.xmpp.SendPresence();
  EXPECT_TRUE(
      c.Sent("<presence><c node=\"http://www.google.com/xmpp/client/caps\" "
             "ver=\"1.0.0.100\" ext=\"camera-v1 video-v1 share-v1 voice-v1\" "
             "xmlns=\"http://jabber.org/protocol/caps\"/></presence>"))
      << c.Dump();
}

// Our offer, its answer, the relay-information query it leads to (only in the relay
// service's domain, a token only from our own account), the hang-up.
TEST_F(JingleScripted, CallOfferRelayInformationAndHangUp) {
  // An answer naming a STUN server and a relay with token tok-42. Only this token, from our own
  // bare JID, should lead to the HTTP request.
  const std::string token_body =
      "<query xmlns='google:jingleinfo'><stun><server host='127.0.0.1' udp='3478'/></stun>"
      "<relay><token>tok-42</token><server host='127.0.0.1' udp='3479'/></relay></query>";
  struct Row {
    const char* name;
    std::string domain;
    bool query;
    std::string answer_from;
    std::string answer;
    bool asked;  // the transport asked the relay-information service
  };
  // Rows: our domain is the relay domain, so the query is sent and the token used; another domain
  // sends no query; a stranger's answer is ignored; an answer without a token leads to no HTTP
  // request.
  const Row rows[] = {
      {"in the relay domain", "quillet.test", true, "juliet@quillet.test", token_body, true},
      {"outside the relay domain", "gmail.com", false, "", "", false},
      {"token from a stranger", "quillet.test", true, "mallory@quillet.test", token_body, false},
      {"answer without a token", "quillet.test", true, "juliet@quillet.test",
       "<query xmlns='google:jingleinfo'><stun/></query>", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Answers every HTTP request with status 200 and this body, and records the request heads.
    fixtures::HttpFixture http(200, "relay.ip=127.0.0.1\nrelay.udp_port=1\n");
    p2p::tP2PSettings settings = saved_;
    settings.RelayInfoHost = "127.0.0.1";
    // The relay-information service is pointed at the fixture. TearDown restores the saved
    // settings.
    settings.RelayInfoPort = http.port();
    p2p::SetP2PSettings(settings);

    Script script;
    // The first thing the server expects is our initiate. It answers with a result carrying the
    // initiate's own id.
    script.server.ExpectThen("xmlns=\"http://www.google.com/session/phone\"><payload-type",
                             AnswerTo("<session type=\"initiate\""));
    if (r.query) {
      // The query always uses the fixed id "getjingleinfo", so its answer can be scripted
      // directly, from whoever the row names.
      script.server.Expect("id=\"getjingleinfo\"> <query xmlns=\"google:jingleinfo\"/></iq>",
                           "<iq type='result' id='getjingleinfo' from='" + r.answer_from +
                               "' to='" + kMe + "'>" + r.answer + "</iq>");
    }
    // A cue with only its barrier. Delivering it proves the query's answer, scripted before it,
    // has been handled.
    script.Push("");
    script.server.Start();
    Client c(script.server.port());
    c.jingle->RelayInfoDomain = r.domain;
    ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();

    IdProbe ids(c.xmpp);
    // InitiateCall draws two ids in this order: the first goes into the session id, the second is
    // the initiate iq's id.
    const std::string sid_id = ids.Next(), iq = ids.Next();
    // Throws if the connection is not up; here it returns the new session id at once.
    const std::string sid = c.jingle->InitiateCall(kPeer);
    // The session id is "phone", the first id, then a decimal number of at most five digits.
    ASSERT_EQ(sid.rfind("phone" + sid_id, 0), 0u) << sid;
    // Skips the five letters of "phone" and the probed id, leaving only the number.
    const std::string number = sid.substr(5 + sid_id.size());
    ASSERT_FALSE(number.empty());
    EXPECT_LE(std::stoi(number), 99999);
    // An exact write: attributes in the order type, id, to; a description with xml:lang and the
    // speex payload only; then the empty transport.
    EXPECT_TRUE(c.Sent("<iq type=\"set\" id=\"" + iq + "\" to=\"" + kPeer + "\">" +
                       Open("initiate", sid, kMe) +
                       "><description xml:lang=\"en\" "
                       "xmlns=\"http://www.google.com/session/phone\">" +
                       kSpeexOut + "</description>" + kTransportOut + "</session></iq>"))
        << c.Dump();
    ASSERT_EQ(c.jingle->SessionCount(), 1u);
    TSessionObj* s = c.jingle->FindSession(sid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Peer(), kPeer);
    EXPECT_EQ(s->Initiator(), kMe);
    ASSERT_NE(s->Transport, nullptr);
    // A call's channel is found under its session id.
    EXPECT_NE(s->Transport->Channels->Find(sid), nullptr);

    const std::string query =
        "<iq type=\"get\" to=\"juliet@quillet.test\" id=\"getjingleinfo\"> "
        "<query xmlns=\"google:jingleinfo\"/></iq>";
    // Our query goes out before the next cue, in the order the script expects.
    if (r.query) {
      EXPECT_TRUE(c.WaitSent(query)) << c.Dump();
    }
    ASSERT_TRUE(c.Deliver()) << c.Dump() << script.server.error();
    // Without a query expected, the delivered cue proves no query went out before it.
    EXPECT_EQ(c.Sent(query), r.query) << c.Dump();
    if (r.asked) {
      // The token reaches the relay server in both auth headers of a create_session GET.
      ASSERT_TRUE(c.Poll([&] { return !http.requests().empty(); }, 10s));
      const std::string head = http.requests().front();
      EXPECT_EQ(head.rfind("GET /create_session ", 0), 0u) << head;
      EXPECT_NE(head.find("X-Talk-Google-Relay-Auth: tok-42\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("X-Google-Relay-Auth: tok-42\r\n"), std::string::npos) << head;
    } else {
      // Gives a mistaken request time to arrive before checking that none did.
      c.loop.RunFor(300ms);
      EXPECT_TRUE(http.requests().empty());
    }

    // The transport's own candidates go out as it finds them, on the "rtp" channel.
    ASSERT_TRUE(c.RunUntil([&] {
      return c.SentContaining(Open("candidates", sid, kMe) +
                              "><candidate name=\"rtp\" address=\"127.0.0.1\" port=\"");
    }));
    // Sending a local candidate records the channel name it used.
    EXPECT_EQ(s->ChannelName, "rtp");

    // RejectCall draws exactly one id, for the terminate, whose attributes come in the order type,
    // to, id.
    IdProbe after(c.xmpp);
    c.jingle->RejectCall(sid);
    EXPECT_TRUE(c.Sent("<iq type=\"set\" to=\"" + kPeer + "\" id=\"" + after.Next() + "\">" +
                       Open("terminate", sid, kMe) + "/></iq>"))
        << c.Dump();
    // Hanging up our own call also raises the call-ended event, then drops the session.
    EXPECT_EQ(c.events, std::vector<std::string>{"ended " + kPeer + " " + sid});
    EXPECT_EQ(c.jingle->SessionCount(), 0u);
    // Fails if any scripted expectation was never met.
    EXPECT_TRUE(script.server.Finish()) << script.server.error();
  }
}

// An offered call: its event, the result, a transport; the accept names the chosen payload
// (an empty description when the offer has none of that id); the peer's terminate ends it.
TEST_F(JingleScripted, InboundCallIsAcceptedWithThePayloadChosen) {
  struct Row {
    const char* name;
    std::string payloads;
    std::string chosen;
    std::string description;  // what the accept carries
  };
  // Each row is one offer with the payload id we choose and the description our accept then
  // carries.
  const Row rows[] = {
      {"speex among two", kPcmu + kSpeex, "98", kSpeexOut},
      {"PCMU only", kPcmu, "98", ""},
      {"the peer's entities stay entities",
       "<payload-type id='98' name='sp&amp;ex' clockrate='8000'/>", "98",
       "<payload-type id=\"98\" name=\"sp&amp;ex\" clockrate=\"8000\"/>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Script script;
    // Two cues: the offer, then the peer's terminate of the same session.
    script.Push(Session("in1", kPeer, "initiate", "sess1", Phone(r.payloads)));
    script.Push(Session("t1", kPeer, "terminate", "sess1"));
    script.server.Start();
    Client c(script.server.port());
    ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
    ASSERT_TRUE(c.Deliver()) << c.Dump();
    ASSERT_EQ(c.events.size(), 1u) << c.Dump();
    // The stored copy, as the parser keeps it (double quotes, entities as they came).
    std::string codecs = Phone(r.payloads);
    // The event carries only the description, so the expected copy is cut where the transport
    // begins.
    codecs = codecs.substr(0, codecs.find("<transport"));
    std::replace(codecs.begin(), codecs.end(), '\'', '"');
    EXPECT_EQ(c.events[0], "call " + kPeer + " sess1 " + codecs);
    // Answered on its own: the transport comes after the result.
    EXPECT_TRUE(c.Sent(Result("in1"))) << c.Dump();
    TSessionObj* s = c.jingle->FindSession("sess1");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Peer(), kPeer);
    ASSERT_NE(s->Transport, nullptr);
    // The transport and its channel exist before the user answers.
    EXPECT_NE(s->Transport->Channels->Find("sess1"), nullptr);

    IdProbe ids(c.xmpp);
    // The accept draws one id. Its session element names the peer as initiator, since the peer
    // started the call.
    c.jingle->AcceptCall("sess1", r.chosen);
    EXPECT_TRUE(c.Sent("<iq type=\"set\" to=\"" + kPeer + "\" id=\"" + ids.Next() + "\">" +
                       Open("accept", "sess1", kPeer) +
                       "><description xmlns=\"http://www.google.com/session/phone\">" +
                       r.description + "</description></session></iq>"))
        << c.Dump();
    EXPECT_FALSE(c.SentContaining("getjingleinfo"));  // not in the relay domain

    // The peer's terminate gets a result, raises call-ended and removes the session.
    ASSERT_TRUE(c.Deliver()) << c.Dump();
    EXPECT_TRUE(c.Sent(Result("t1"))) << c.Dump();
    EXPECT_EQ(c.events.back(), "ended " + kPeer + " sess1");
    EXPECT_EQ(c.jingle->SessionCount(), 0u);
  }
}

// Requests about sessions: what each gets back, what it raises, what stays.
TEST_F(JingleScripted, InboundSessionRequests) {
  struct Row {
    const char* name;
    std::string stanza;
    // "error" means the single reply must start as an error iq for that request and carry
    // service-unavailable.
    std::string answer;  // "" none at all, "error" the engine's error, else this exact write
    std::string event;   // raised by it, or ""
    size_t sessions;     // afterwards
  };
  // The call made by the first cue. Every row runs against it until the peer's reject removes it.
  const std::string ours = "sess1";
  const Row rows[] = {
      {"terminate of an unknown session", Session("r1", kPeer, "terminate", "nosuch"), Result("r1"),
       "", 1},
      {"candidates for an unknown session",
       Session("r2", kPeer, "candidates", "nosuch", Candidate("candidate", 4000, "1", "u")), "", "",
       1},
      {"candidates for our session from a stranger",
       Session("r3", kMallory, "candidates", ours, Candidate("candidate", 4001, "1", "u")), "", "",
       1},
      {"terminate of our session from a stranger", Session("r4", kMallory, "terminate", ours),
       Result("r4", kMallory), "", 1},
      {"accept from a stranger", Session("r5", kMallory, "accept", ours), Result("r5", kMallory),
       "", 1},
      {"initiate in another's name",
       Session("r6", kMallory, "initiate", "sess6", Phone(kSpeex), kPeer), "error", "", 1},
      {"initiate with a session id in use", Session("r7", kPeer, "initiate", ours, Phone(kSpeex)),
       "error", "", 1},
      {"initiate of an unknown kind",
       Session("r8", kPeer, "initiate", "sess8",
               "<description xmlns='urn:example:video'/>" + Phone("")),
       "error", "", 1},
      {"initiate without a description",
       Session("r9", kPeer, "initiate", "sess9",
               "<transport xmlns='http://www.google.com/transport/p2p'/>"),
       "error", "", 1},
      {"a type nobody knows", Session("r10", kPeer, "bogus", ours), "error", "", 1},
      {"transport-accept", Session("r11", kPeer, "transport-accept", ours), Result("r11"), "", 1},
      {"a share's channel info for a call",
       Session("r14", kPeer, "info", ours,
               "<channel name='x' xmlns='http://www.google.com/session/share'/>"),
       Result("r14"), "", 1},
      {"accept from the peer", Session("r12", kPeer, "accept", ours), Result("r12"),
       "accepted sess1", 1},
      {"reject from the peer", Session("r13", kPeer, "reject", ours), Result("r13"),
       "ended " + kPeer + " sess1", 0},
  };
  // The first cue makes the call; then there is one cue per row, in row order.
  Script script;
  script.Push(Session("in1", kPeer, "initiate", ours, Phone(kSpeex)));
  for (const Row& r : rows) script.Push(r.stanza);
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  ASSERT_EQ(c.jingle->SessionCount(), 1u);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t sent_before = c.sent.size(), events_before = c.events.size();
    // Each row gets its own delivery, so only writes after sent_before can be its answer.
    ASSERT_TRUE(c.Deliver()) << c.Dump();
    std::vector<std::string> answers;
    for (size_t i = sent_before; i < c.sent.size(); ++i) {
      const std::string& s = c.sent[i];
      // Barrier results, our own candidate stanzas and the cue gets are left out, so only the
      // reply to the row's stanza remains.
      if (s.find(" id=\"sync") == std::string::npos && s.find("type=\"candidates\"") == s.npos &&
          s.find("'cue") == s.npos) {
        answers.push_back(s);
      }
    }
    if (r.answer.empty()) {
      EXPECT_TRUE(answers.empty()) << c.Dump();
    } else if (r.answer == "error") {
      ASSERT_EQ(answers.size(), 1u) << c.Dump();
      EXPECT_EQ(answers[0].rfind("<iq type=\"error\" id=\"r", 0), 0u) << answers[0];
      EXPECT_NE(answers[0].find("<service-unavailable"), std::string::npos) << answers[0];
    } else {
      EXPECT_EQ(answers, std::vector<std::string>{r.answer});
    }
    // Only events raised while this row was handled.
    const std::vector<std::string> raised(c.events.begin() + long(events_before), c.events.end());
    EXPECT_EQ(raised,
              r.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.event});
    EXPECT_EQ(c.jingle->SessionCount(), r.sessions);
  }
  // The engine's debug text records that candidates arrived for a session it does not have.
  EXPECT_NE(c.debug.find("setcandidate:session not found"), std::string::npos);
  EXPECT_TRUE(c.jingle->opened.empty());  // info opens nothing for a call
}

// Candidates in every form the peer may use reach the session's transport, values decoded.
TEST_F(JingleScripted, RemoteCandidatesReachTheTransport) {
  // Four cues: an initiate, then three stanzas carrying candidates in different forms.
  Script script;
  script.Push(Session("in1", kPeer, "initiate", "sess1", Phone(kSpeex)));
  // Two candidates in one stanza. The escaped username must arrive decoded.
  script.Push(Session(
      "c1", kPeer, "candidates", "sess1",
      Candidate("candidate", 4001, "0.85", "u&amp;1") + Candidate("candidate", 4002, "1", "u2")));
  // A candidate inside a transport element of a transport-info request.
  script.Push(Session("c2", kPeer, "transport-info", "sess1",
                      "<transport xmlns='http://www.google.com/transport/p2p'>" +
                          Candidate("candidate", 4003, "0.25", "u3") + "</transport>"));
  // The session element and candidate bear a namespace prefix instead of a default namespace.
  script.Push("<iq type='set' id='c3' from='" + kPeer + "' to='" + kMe +
              "'><ses:session type='candidates' id='sess1' initiator='" + kPeer +
              "' xmlns:ses='http://www.google.com/session'>" +
              Candidate("ses:candidate", 4004, "0.5", "u4") + "</ses:session></iq>");
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  // Four deliveries, one per pushed cue.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Deliver()) << c.Dump();
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_TRUE(c.Sent(Result(id))) << id << c.Dump();

  TSessionObj* s = c.jingle->FindSession("sess1");
  ASSERT_NE(s, nullptr);
  p2p::tP2PTransportChannel* channel = s->Transport->Channels->Find("sess1");
  ASSERT_NE(channel, nullptr);
  auto remote = [&] {
    // The candidate list is read on the channel's worker thread. Each candidate becomes "port name
    // protocol/type address preference user password generation network", reformatting the
    // preference back to text.
    return p2p::testing_support::OnWorker(*channel, [&] {
      std::vector<std::string> out;
      auto& list = *channel->RemoteCandidates;
      for (int i = 0; i < list.Count(); ++i) {
        const p2p::tCandidateItem* k = list.Candidate(i);
        out.push_back(std::to_string(k->Address.Port) + " " + k->CandName + " " + k->Protocol +
                      "/" + k->CandType + " " + k->Address.IP + " " +
                      FormatPreference(k->Preference) + " " + k->UserName + " " + k->Password +
                      " " + std::to_string(k->Generation) + " " + k->Network);
      }
      // All ports have four digits and lead each string, so the sort gives port order independent
      // of arrival order.
      std::sort(out.begin(), out.end());
      return out;
    });
  };
  // Candidates reach the channel asynchronously, so the test waits until all four are there.
  ASSERT_TRUE(p2p::testing_support::Eventually(
      c.loop, [&] { return remote().size() >= 4; }, 10s));
  // The username sent as "u&amp;1" is stored as "u&1", and each preference reads back as the value
  // the peer wrote.
  EXPECT_EQ(remote(), (std::vector<std::string>{
                          "4001 rtp udp/local 127.0.0.1 0.85 u&1 pw 0 0",
                          "4002 rtp udp/local 127.0.0.1 1 u2 pw 0 0",
                          "4003 rtp udp/local 127.0.0.1 0.25 u3 pw 0 0",
                          "4004 rtp udp/local 127.0.0.1 0.5 u4 pw 0 0",
                      }));
  // Ringing: the caller's candidates are kept, but nothing pings them until answered.
  auto connections = [&] {
    return p2p::testing_support::OnWorker(*channel, [&] { return channel->Connections->Count(); });
  };
  // Before the accept, none of the stored candidates has a connection.
  EXPECT_EQ(connections(), 0);
  c.jingle->AcceptCall("sess1", "98");
  // After AcceptCall, connections to the stored candidates appear on the channel.
  EXPECT_TRUE(p2p::testing_support::Eventually(
      c.loop, [&] { return connections() > 0; }, 10s));
}

// Our candidate stanza, value by value; preferences keep their full stop under a decimal
// comma; a candidate of a session that is gone goes nowhere.
TEST_F(JingleScripted, LocalCandidateStanza) {
  Script script;
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  fixtures::TempDir dir("jingle");
  std::ofstream(dir / "f.bin") << "data";
  // A share offer is used because its session exists without a transport, so the candidate handler
  // can be called directly.
  const std::string sid = c.jingle->OfferFile(kPeer, (dir / "f.bin").string());
  ASSERT_NE(sid, kShareOfferFailed);
  ASSERT_EQ(c.jingle->FindSession(sid)->Transport, nullptr);

  // The candidate's own name is never written: the stanza always names the rtp channel. The
  // username and password hold characters that need escaping.
  p2p::TJingleCandidate k{sid,   "ignored", "127.0.0.1", 5000,    0.5, "user&1",
                          "p<w", "udp",     3,           "local", 0};
  // A transport made only to pass as the sender argument.
  p2p::tP2P sender(c.loop, c.jingle->TransportOptions);
  const std::locale saved =
      std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  // Under a global comma locale, 0.5 must still be written as "0.5" and 1.0 as "1".
  for (double preference : {0.5, 1.0}) {
    k.Preference = preference;
    // Each candidate stanza draws one id, with attributes in the order to, type, id.
    IdProbe ids(c.xmpp);
    c.jingle->LocalCandidate(sender, k);
    EXPECT_TRUE(c.Sent("<iq to=\"" + kPeer + "\" type=\"set\" id=\"" + ids.Next() + "\">" +
                       Open("candidates", sid, kMe) +
                       "><candidate name=\"rtp\" address=\"127.0.0.1\" port=\"5000\" "
                       "preference=\"" +
                       (preference == 1.0 ? "1" : "0.5") +
                       "\" username=\"user&amp;1\" protocol=\"udp\" generation=\"3\" "
                       "password=\"p&lt;w\" type=\"local\" network=\"0\"/></session></iq>"))
        << c.Dump();
  }
  std::locale::global(saved);
  // Sending the candidate also sets the session's channel name.
  EXPECT_EQ(c.jingle->FindSession(sid)->ChannelName, "rtp");

  const size_t before = c.sent.size();
  // A session id no longer held: nothing is written, nothing raised, and the failure goes to the
  // debug text.
  k.SessionId = "gone";
  EXPECT_NO_THROW(c.jingle->LocalCandidate(sender, k));
  EXPECT_EQ(c.sent.size(), before);
  EXPECT_NE(c.debug.find("sendCandidateate:session not found"), std::string::npos);
}

// A second offered call while one exists is reported like the first; declining it from
// its own event ends only that one, and nothing more is done for it.
TEST_F(JingleScripted, SecondCallDeclinedFromItsEvent) {
  Script script;
  script.Push(Session("in1", kPeer, "initiate", "sess1", Phone(kSpeex)));
  // The second offer comes from a different party, who is also its initiator.
  script.Push(Session("in2", kMallory, "initiate", "sess2", Phone(kSpeex), kMallory));
  script.server.Start();
  Client c(script.server.port());
  // Declines only the second call, from inside its own incoming-call event.
  c.on_call = [&](const std::string& sid) {
    if (sid == "sess2") c.jingle->RejectCall(sid);
  };
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  // One write for the stanza: our hang-up from inside the event, then the result.
  EXPECT_TRUE(c.SentWithId(
      "<iq type=\"set\" to=\"" + kMallory + "\" id=\"",
      "\">" + Open("terminate", "sess2", kMallory) + "/></iq>" + Result("in2", kMallory)))
      << c.Dump();
  // The first call, the second call, then the second call's end.
  ASSERT_EQ(c.events.size(), 3u) << c.Dump();
  EXPECT_EQ(c.events[1].rfind("call " + kMallory + " sess2 ", 0), 0u);
  EXPECT_EQ(c.events[2], "ended " + kMallory + " sess2");
  ASSERT_EQ(c.jingle->SessionCount(), 1u);
  EXPECT_EQ(c.jingle->Sessions(0)->Id(), "sess1");
  // The first call keeps its transport after the second call is declined.
  EXPECT_NE(c.jingle->Sessions(0)->Transport, nullptr);
  EXPECT_EQ(c.jingle->FindSession("sess2"), nullptr);
  // The first call's candidates flow; the declined one never got a transport to send any.
  ASSERT_TRUE(c.RunUntil([&] { return c.SentContaining(Open("candidates", "sess1", kPeer)); }));
  // Gives a stray candidate stanza for the declined call time to appear before checking that none
  // did.
  c.loop.RunFor(200ms);
  EXPECT_FALSE(c.SentContaining(Open("candidates", "sess2", kMallory)));
}

// What an application handler throws neither stops the exchange nor leaves a session
// half-removed; an operation passes it on once its own work is done.
TEST_F(JingleScripted, ThrowingEventHandlers) {
  Script script;
  script.Push(Session("in1", kPeer, "initiate", "sess1", Phone(kSpeex)));
  script.Push(Session("t1", kPeer, "terminate", "sess1"));
  script.Push(Session("in2", kPeer, "initiate", "sess2", Phone(kSpeex)));
  script.server.Start();
  Client c(script.server.port());
  // Both application handlers throw on every call.
  c.on_call = [](const std::string&) { throw std::runtime_error("ring failed"); };
  c.on_ended = [](const std::string&) { throw std::runtime_error("window gone"); };
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();

  ASSERT_TRUE(c.Deliver()) << c.Dump();
  // The incoming-call handler's exception does not stop the result from being sent or the session
  // from being kept with its transport.
  EXPECT_TRUE(c.Sent(Result("in1")));
  ASSERT_NE(c.jingle->FindSession("sess1"), nullptr);
  EXPECT_NE(c.jingle->FindSession("sess1")->Transport, nullptr);
  // Handler exceptions during inbound processing go to the debug text, prefixed with the event
  // name.
  EXPECT_NE(c.debug.find("onincomingcall: ring failed"), std::string::npos) << c.debug;

  ASSERT_TRUE(c.Deliver()) << c.Dump();
  EXPECT_TRUE(c.Sent(Result("t1")));
  // The throwing call-ended handler does not leave the terminated session behind.
  EXPECT_EQ(c.jingle->FindSession("sess1"), nullptr);
  EXPECT_NE(c.debug.find("oncallended: window gone"), std::string::npos) << c.debug;

  ASSERT_TRUE(c.Deliver()) << c.Dump();
  ASSERT_NE(c.jingle->FindSession("sess2"), nullptr);
  // An operation invoked by the test itself passes the handler's exception on. It does so only
  // after the session is gone and the terminate is sent.
  EXPECT_THROW(c.jingle->RejectCall("sess2"), std::runtime_error);
  EXPECT_EQ(c.jingle->SessionCount(), 0u);
  EXPECT_TRUE(c.SentContaining(Open("terminate", "sess2", kPeer) + "/></iq>"));
}

// Without a connection nobody can be told, but calls and shares still end here.
TEST_F(JingleScripted, EndingSessionsOffline) {
  Script script;
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  fixtures::TempDir dir("jingle");
  std::ofstream(dir / "f.bin") << "data";
  // One call and one share, both made while connected.
  const std::string call = c.jingle->InitiateCall(kPeer);
  const std::string share = c.jingle->OfferFile(kPeer, (dir / "f.bin").string());
  ASSERT_EQ(c.jingle->SessionCount(), 2u);
  // After disconnecting, ending each session writes nothing and raises nothing.
  c.xmpp.Disconnect();
  const size_t sent = c.sent.size();
  EXPECT_NO_THROW(c.jingle->RejectCall(call));
  EXPECT_NO_THROW(c.jingle->TerminateSession(share));
  // Only the call raises an ended event; ending the share also drops its file record.
  EXPECT_EQ(c.events, std::vector<std::string>{"ended " + kPeer + " " + call});
  EXPECT_EQ(c.jingle->SessionCount(), 0u);
  EXPECT_EQ(c.jingle->FileRecordCount(), 0u);
  EXPECT_EQ(c.sent.size(), sent);
}

// Destroying the component stops and frees every session object it has.
TEST_F(JingleScripted, DestroyingTheComponentStopsEveryTransport) {
  Script script;
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  // A baseline before any transport exists. Each call's transport starts worker threads.
  const int before = p2p::testing_support::ThreadCount();
  const std::string a = c.jingle->InitiateCall(kPeer);
  const std::string b = c.jingle->InitiateCall("tybalt@quillet.test/x");
  // Both calls have produced candidates, so both transports are running.
  ASSERT_TRUE(c.RunUntil([&] {
    return c.SentContaining(Open("candidates", a, kMe)) &&
           c.SentContaining(Open("candidates", b, kMe));
  }));
  EXPECT_GT(p2p::testing_support::ThreadCount(), before);
  // Destroying the component returns the thread count to the baseline.
  c.jingle.reset();
  EXPECT_EQ(p2p::testing_support::ThreadCount(), before);
}

// ---- shares ----

// The offering side: the offer, the transport acceptance, the accept and the channel info
// (each answered twice, the accept reported twice), then the peer's completion.
TEST_F(JingleScripted, ShareOfferAndItsAnswers) {
  fixtures::TempDir dir("jingle");
  // The name has a space and an ampersand, to check how the offer escapes it.
  std::ofstream(dir / "notes & plans.txt") << std::string(1000, 'x');
  // The session id is ours to choose: the script learns it from the offer.
  auto sid = std::make_shared<std::string>();
  Script script;
  // The session id is "file" plus the offer iq's id. Returning empty sends no reply to the offer.
  script.server.ExpectThen("<manifest><file size=", [sid](const std::string& got) {
    *sid = IqIdWith(got, "<manifest>");
    *sid = "file" + *sid;
    return std::string();
  });
  // Stanzas are built when their cue is due, with the learnt id and kMe as initiator, since we
  // began the share.
  auto from_peer = [sid](std::string id, std::string type, std::string inner) {
    return [=] { return Session(id, kPeer, type, *sid, inner, kMe); };
  };
  script.Push(from_peer("ta1", "transport-accept",
                        "<transport xmlns='http://www.google.com/transport/p2p'/>"));
  script.Push(from_peer("ac1", "accept",
                        "<description xmlns='http://www.google.com/session/share'><manifest/>"
                        "<protocol><http/></protocol></description>"));
  script.Push(from_peer(
      "ch1", "info", "<channel name='quillet-x1' xmlns='http://www.google.com/session/share'/>"));
  // An accept for our share from a stranger.
  script.Push([sid] { return Session("ac2", kMallory, "accept", *sid, {}, kMe); });
  script.Push(from_peer("cp1", "info", "<complete xmlns='http://www.google.com/session/share'/>"));
  script.server.Start();
  Client c(script.server.port());
  c.jingle->RelayInfoDomain = "quillet.test";  // asked for once the share transport is made
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();

  IdProbe ids(c.xmpp);
  // OfferFile draws one id, used both as the iq's id and, prefixed with "file", as the session id.
  const std::string iq = ids.Next();
  const std::string path = (dir / "notes & plans.txt").string();
  ASSERT_EQ(c.jingle->OfferFile(kPeer, path), "file" + iq);
  const std::string id = "file" + iq;
  // The offer's attributes come in the order to, type, id, from. The name is escaped as &amp;, and
  // the size is the file's length.
  EXPECT_TRUE(c.Sent(
      "<iq to=\"" + kPeer + "\" type=\"set\" id=\"" + iq + "\" from=\"" + kMe + "\">" +
      Open("initiate", id, kMe) +
      "><description xmlns=\"http://www.google.com/session/share\"><manifest><file "
      "size=\"1000\"><name>notes &amp; plans.txt</name></file></manifest><protocol><http><url "
      "name=\"source-path\">/temporary/4f1c9e27b86d05a3c2e8b7916d4a0f53/</url><url "
      "name=\"preview-path\">/temporary/a09d3b6e5c17f284e6b0c3d9715a8e2f/</url></http></protocol>"
      "</description>" +
      kTransportOut + "</session></iq>"))
      << c.Dump();
  TSessionObj* s = c.jingle->FindSession(id);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsShare());
  EXPECT_EQ(s->Peer(), kPeer);
  // The offering side has no transport until the peer names a channel.
  EXPECT_EQ(s->Transport, nullptr);
  // The record ties the session to the file: its name, target, iq id, the whole length, and only
  // the jingle method bit.
  filetransfer::PTransferRecord r = c.jingle->FindFileRecord(id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FileName, "notes & plans.txt");
  EXPECT_EQ(r->ToJid, kPeer);
  EXPECT_EQ(r->IqId, iq);
  EXPECT_EQ(r->Size, 1000);
  EXPECT_EQ(r->Length, 1000);
  EXPECT_EQ(r->Methods, filetransfer::OptionBit(filetransfer::toJingle));

  // Each of these gets our full JID's answer and the session handler's; the channel info
  // makes the share transport, which asks for relay information on the way.
  for (const char* answered : {"ta1", "ac1", "ch1"}) {
    ASSERT_TRUE(c.Deliver()) << c.Dump();
    const std::string query =
        std::string(answered) == "ch1"
            ? "<iq type=\"get\" to=\"juliet@quillet.test\" id=\"getjingleinfo\"> <query "
              "xmlns=\"google:jingleinfo\"/></iq>"
            : "";
    EXPECT_TRUE(c.Sent(ExtraResult(answered) + query + Result(answered))) << answered << c.Dump();
  }
  EXPECT_EQ(c.events, (std::vector<std::string>{"accepted " + id, "accepted " + id}));
  // The channel info sets the session's channel name and opens the offering side once.
  EXPECT_EQ(s->ChannelName, "quillet-x1");
  EXPECT_EQ(c.jingle->opened, std::vector<std::string>{"offering " + id + " quillet-x1"});
  EXPECT_NE(s->Transport, nullptr);
  // Somebody else's accept is answered, but not reported.
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  EXPECT_TRUE(c.Sent(ExtraResult("ac2", kMallory) + Result("ac2", kMallory))) << c.Dump();
  // The stranger's accept adds no event.
  EXPECT_EQ(c.events.size(), 2u);

  ASSERT_TRUE(c.Deliver()) << c.Dump();
  EXPECT_TRUE(c.Sent(ExtraResult("cp1") + Result("cp1"))) << c.Dump();
  // The peer's completion is reported as stream code 200 with result 0. The session and its record
  // are removed.
  EXPECT_EQ(c.events.back(), "error " + id + " 200 0");
  EXPECT_EQ(c.jingle->SessionCount(), 0u);
  EXPECT_EQ(c.jingle->FindFileRecord(id), nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));  // the offered file is only read

  // Files that cannot be offered.
  EXPECT_EQ(c.jingle->OfferFile(kPeer, (dir / "missing").string()), kShareOfferFailed);
  // A range from byte 10 of length 1000 ends past the 1000-byte file, so it is refused. Neither
  // failure leaves a session or record.
  EXPECT_EQ(c.jingle->OfferFile(kPeer, path, 10, 1000), kShareOfferFailed);
  EXPECT_EQ(c.jingle->SessionCount(), 0u);
  EXPECT_EQ(c.jingle->FileRecordCount(), 0u);
  EXPECT_TRUE(script.server.Finish()) << script.server.error();
}

// The receiving side: the record and partial file made from the offer under a safe name,
// the result and transport acceptance in one write, the accept with the channel info in
// one write, the receiving transport once that is answered, then completion or failure.
// The offering side answers any request with the whole file from its first byte: the
// header and 20,000 bytes at once, then at most 10,000 per acknowledgement report, and
// only while fewer than 10,000 of the bytes read are unacknowledged.
TEST_F(JingleScripted, ShareAnswerIsPacedByAcknowledgements) {
  fixtures::TempDir dir("jingle");
  // 100,000 bytes, so pacing runs through many 10,000-byte pieces.
  std::ofstream(dir / "big.bin", std::ios::binary) << std::string(100000, 'b');
  auto sid = std::make_shared<std::string>();
  Script script;
  // The session id, learnt from the offer as in the previous test.
  script.server.ExpectThen("<manifest><file size=", [sid](const std::string& got) {
    *sid = "file" + IqIdWith(got, "<manifest>");
    return std::string();
  });
  // The peer's channel info makes the offering transport, which the requests below are fed
  // through.
  script.Push([sid] {
    return Session("ch1", kPeer, "info", *sid,
                   "<channel name='quillet-x1' xmlns='http://www.google.com/session/share'/>", kMe);
  });
  script.server.Start();
  Client c(script.server.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  const std::string id = c.jingle->OfferFile(kPeer, (dir / "big.bin").string());
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  TSessionObj* s = c.jingle->FindSession(id);
  ASSERT_TRUE(s && s->Transport);
  filetransfer::PTransferRecord r = c.jingle->FindFileRecord(id);
  ASSERT_NE(r, nullptr);

  // Hands a raw packet to the request handler as if it had arrived on the share's channel.
  auto request = [&](const std::string& text) {
    p2p::tReceiveData d;
    d.ChannelName = id;
    d.Buffer = text.data();
    d.Length = static_cast<int>(text.size());
    c.jingle->ShareRequestReceived(*s->Transport, &d);
  };
  request("POST / HTTP/1.1\r\n\r\n");  // not a GET: nothing
  EXPECT_EQ(r->Position, 0);
  // Any GET is answered from byte 0, whatever its path: the header and the first 20,000 bytes go
  // out at once.
  request("GET /temporary/abc/other-file.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r->Position, 20000);

  // The status handler takes the file transport, which the share transport is.
  auto& transport = static_cast<filetransfer::tFileTransport&>(*s->Transport);
  struct Step {
    const char* kind;
    int64_t acknowledged;  // header included
    int64_t position;
  } steps[] = {
      {"status", 5100, 20000},    // 14,900 unacknowledged: wait
      {"other", 15100, 20000},    // not a status report
      {"status", 15100, 30000},   // 4,900: two more pieces
      {"status", 25100, 40000},   //
      {"status", 99000, 50000},   // never more than two pieces per report
      {"status", 100100, 60000},  //
  };
  for (const Step& step : steps) {
    c.jingle->ShareStatus(transport, step.kind, step.acknowledged);
    EXPECT_EQ(r->Position, step.position) << step.kind << " " << step.acknowledged;
  }
  // Each report here acknowledges 10,000 more bytes, letting the next piece out, until the whole
  // file has been read.
  for (int64_t acked = 60100; r->Position < 100000; acked += 10000) {
    c.jingle->ShareStatus(transport, "status", acked);
  }
  EXPECT_EQ(r->Position, 100000);
  // Once the whole file has been sent, a further report moves nothing.
  c.jingle->ShareStatus(transport, "status", 100200);
  EXPECT_EQ(r->Position, 100000);  // the end of the file stops it
}

// The receiving side takes the header off the first packet only, writes what follows it,
// reports the position, never writes past the announced size, and completes the share:
// the file under its name, then the completion stanza.
TEST_F(JingleScripted, ReceivedShareBytesAreWrittenAfterTheHeader) {
  fixtures::TempDir dir("jingle");
  Script script;
  // The peer offers a 3004-byte file.
  script.Push(ShareOffer("o1", "file1", "d.txt", "3004"));
  // Our completion stanza is answered, which lets the session end.
  script.server.ExpectThen("<complete xmlns=", AnswerTo("<complete xmlns="));
  script.server.Start();
  Client c(script.server.port());
  // The partial file and the finished file go into this directory.
  c.jingle->SetSavePath(dir.path().string());
  std::vector<int64_t> progress;
  // Collects every position report in order.
  c.jingle->OnStreamStatus = [&](const std::string&, int64_t n) { progress.push_back(n); };
  std::string received;
  c.jingle->OnFileReceived = [&](const std::string&, const std::string& p) { received = p; };
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  TSessionObj* s = c.jingle->FindSession("file1");
  ASSERT_NE(s, nullptr);
  // A separate transport object. The handler finds the session by the channel name in the data,
  // not through this object.
  filetransfer::tFileTransport transport(c.loop);
  auto packet = [&](const std::string& bytes) {
    p2p::tReceiveData d;
    d.ChannelName = "file1";
    d.Buffer = bytes.data();
    d.Length = static_cast<int>(bytes.size());
    c.jingle->ShareDataReceived(transport, &d);
  };
  packet("before the user said yes");  // nothing to write into yet
  EXPECT_TRUE(progress.empty());
  // Before the accept there is no partial file to write into.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "d.txt.part"));
  // Accepting makes the partial file.
  c.jingle->AcceptFile("file1");
  packet("no header yet");  // dropped: the response must come first
  // The first packet with a header: the header is removed and the 3000 bytes after it are written.
  packet("HTTP/1.1 200\r\nConnection: Keep-Alive\r\nContent-Length: 3004\r\n\r\n" +
         std::string(3000, 'x'));
  EXPECT_EQ(progress, std::vector<int64_t>{3000});
  // Later packets are not searched for a header. Only the 4 bytes that reach 3004 are written, and
  // the rest is dropped.
  packet("HTTP and more than was announced");
  EXPECT_EQ(progress, (std::vector<int64_t>{3000, 3004}));
  // At the announced size, the partial file is renamed to its final name and the path is reported.
  EXPECT_EQ(received, (dir / "d.txt").string());
  std::ifstream f(dir / "d.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), std::string(3000, 'x') + "HTTP");
  EXPECT_FALSE(std::filesystem::exists(dir / "d.txt.part"));
  // Completion is reported as stream code 200 with result 0.
  EXPECT_EQ(c.events.back(), "error file1 200 0");
  EXPECT_TRUE(c.SentContaining("<complete xmlns=\"http://www.google.com/session/share\"/>"));
  // The session ends only after the peer answers the completion stanza.
  ASSERT_TRUE(c.RunUntil([&] { return c.jingle->SessionCount() == 0; })) << c.Dump();
}

// Undecided shares are capped per peer as file offers are; nothing is made on disk for them.
TEST_F(JingleScripted, UndecidedSharesAreCapped) {
  fixtures::TempDir dir("jingle");
  // The per-peer limit on undecided offers that file transfer uses.
  const size_t cap = filetransfer::kMaxUndecidedPerPeer;
  std::string offers;
  // One offer more than the cap, all in a single cue, so the last one is over the limit.
  for (size_t i = 0; i <= cap; ++i) {
    // Appended: GCC 12 warns (-Wrestrict) on "o" + std::string in Release builds.
    offers += ShareOffer(std::string("o").append(std::to_string(i)),
                         std::string("cap").append(std::to_string(i)), "f.txt", "10");
  }
  Script script;
  script.Push(offers);
  script.server.Start();
  Client c(script.server.port());
  c.jingle->SetSavePath(dir.path().string());
  std::vector<std::string> refused;
  c.jingle->OnOfferRefused = [&](const std::string& from, const std::string& sid,
                                 const std::string& reason) {
    refused.push_back(from + " " + sid + " " + reason);
  };
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  // Only the offers within the cap keep a record.
  EXPECT_EQ(c.jingle->FileRecordCount(), cap);
  // The offer over the limit is reported with its sender, session id and reason, and gets no
  // session.
  EXPECT_EQ(refused, std::vector<std::string>{kPeer + " cap" + std::to_string(cap) +
                                              " too many undecided offers"});
  EXPECT_EQ(c.jingle->FindSession("cap" + std::to_string(cap)), nullptr);
  // Undecided offers make no partial files.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A share nobody decides on is declined after the time-out: the peer is told, the record goes.
TEST_F(JingleScripted, UndecidedShareExpires) {
  fixtures::TempDir dir("jingle");
  Script script;
  script.Push(ShareOffer("o1", "late", "f.txt", "10"));
  script.server.ExpectThen("<session type=\"terminate\" id=\"late\"",
                           AnswerTo("<session type=\"terminate\" id=\"late\""));
  script.server.Start();
  Client c(script.server.port());
  c.jingle->SetSavePath(dir.path().string());
  // A short time-out, so the undecided offer expires during the test.
  c.jingle->SetUndecidedTimeout(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  // The record goes once the time-out fires.
  ASSERT_TRUE(c.RunUntil([&] { return c.jingle->FileRecordCount() == 0; })) << c.Dump();
  // The expiry is reported as stream code 408 with result 0, and the peer gets a terminate.
  EXPECT_EQ(c.events.back(), "error late 408 0");
  EXPECT_TRUE(c.SentContaining("<session type=\"terminate\" id=\"late\"")) << c.Dump();
  EXPECT_EQ(c.jingle->SessionCount(), 0u);
}

TEST_F(JingleScripted, ReceivedShares) {
  fixtures::TempDir dir("jingle");
  // The save directory already holds a.txt, so the first offer must get another local name.
  std::filesystem::create_directories(dir / "in");
  std::ofstream(dir / "in" / "a.txt") << "mine";
  const std::string big = "12345678901";  // beyond 32 bits
  Script script;
  // Four offers in one cue: a name with a parent path, a plain one, "..", and another plain one.
  script.Push(ShareOffer("o1", "file1", "../a.txt", big) + ShareOffer("o2", "file2", "b.txt", "5") +
              ShareOffer("o3", "file3", "..", "5") + ShareOffer("o4", "file4", "c.txt", "7"));
  // file1: accepted, channel announced and answered (by a stranger first), completed.
  auto channel_id = std::make_shared<std::string>();
  // Our channel announcement's id is captured and answered first by the stranger. The component
  // must not take that answer.
  script.server.ExpectThen("<channel name=", [channel_id](const std::string& got) {
    *channel_id = IqIdWith(got, "<channel name=");
    return AnswerTo("<channel name=", kMallory)(got);
  });
  // A cue with only its barrier. Delivering it proves the stranger's answer has been handled.
  script.Push("");
  // Then the peer answers the same announcement id.
  script.Push([channel_id] {
    return "<iq type='result' id='" + *channel_id + "' from='" + kPeer + "' to='" + kMe + "'/>";
  });
  script.server.ExpectThen("<complete xmlns=", AnswerTo("<complete xmlns="));
  // file2: accepted, then failed.
  script.server.ExpectThen("<channel name=", AnswerTo("<channel name="));
  script.server.ExpectThen("<session type=\"terminate\" id=\"file2\"",
                           AnswerTo("<session type=\"terminate\" id=\"file2\""));
  script.server.Start();
  Client c(script.server.port());
  c.jingle->SetSavePath((dir / "in").string());
  ASSERT_TRUE(c.LogIn()) << c.debug << script.server.error();

  // Each accepted offer draws one id for its transport acceptance, in offer order 1, 2, 4.
  IdProbe ids(c.xmpp);
  ASSERT_TRUE(c.Deliver()) << c.Dump();
  const std::string opts = std::to_string(filetransfer::OptionBit(filetransfer::toJingle));
  // Each offer is reported with the local name, its size, an empty description, start 0, length
  // equal to the size, and the jingle option bit.
  EXPECT_EQ(c.events, (std::vector<std::string>{
                          "file " + kPeer + " file1 a(1).txt " + big + " [] 0 " + big + " " + opts,
                          "file " + kPeer + " file2 b.txt 5 [] 0 5 " + opts,
                          "file " + kPeer + " file4 c.txt 7 [] 0 7 " + opts,
                      }));
  // One write per offer: the result, then our transport acceptance.
  for (const char* n : {"1", "2", "4"}) {
    EXPECT_TRUE(c.Sent(Result(std::string("o") + n) + "<iq to=\"" + kPeer +
                       "\" type=\"set\" id=\"" + ids.Next() + "\">" +
                       Open("transport-accept", std::string("file") + n, kPeer) + ">" +
                       kTransportOut + "</session></iq>"))
        << n << c.Dump();
  }
  // A name that leaves nothing to save is refused with the engine's error, nothing kept.
  EXPECT_TRUE(c.SentContaining("<iq type=\"error\" id=\"o3\"")) << c.Dump();
  EXPECT_EQ(c.jingle->FindSession("file3"), nullptr);
  // file1, file2 and file4 remain.
  EXPECT_EQ(c.jingle->SessionCount(), 3u);

  filetransfer::PTransferRecord r = c.jingle->FindFileRecord("file1");
  ASSERT_NE(r, nullptr);
  // The announced name is kept as it came. The local name takes only its base name and adds "(1)"
  // because a.txt exists.
  EXPECT_EQ(r->FileName, "../a.txt");
  EXPECT_EQ(r->LocalName, "a(1).txt");  // only the base name, and never one that exists
  EXPECT_EQ(r->FromJid, kPeer);
  EXPECT_EQ(r->IqId, "o1");
  EXPECT_EQ(r->UrlPath, "/temporary/abc/");
  EXPECT_EQ(r->Size, 12345678901);
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "a(1).txt.part"));  // made on accepting
  EXPECT_EQ(c.jingle->FindFileRecord("file2")->LocalName, "b.txt");

  // Rejecting a share as a call raises the type error and leaves the share in place.
  try {
    c.jingle->RejectCall("file4");
    ADD_FAILURE() << "a share is no call";
  } catch (const EXMPPJingleException& e) {
    EXPECT_STREQ(e.what(), "session type error");
  }
  ASSERT_NE(c.jingle->FindSession("file4"), nullptr);

  // Declining: the plain terminate, the record and its partial file gone.
  IdProbe decline(c.xmpp);
  c.jingle->TerminateSession("file4");
  // Declining writes the plain terminate, with attributes in the order to, type, id.
  EXPECT_TRUE(c.Sent("<iq to=\"" + kPeer + "\" type=\"set\" id=\"" + decline.Next() + "\">" +
                     Open("terminate", "file4", kPeer) + "/></iq>"))
      << c.Dump();
  EXPECT_EQ(c.jingle->FindFileRecord("file4"), nullptr);
  // The declined share's record and partial file are both gone.
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "c.txt.part"));

  struct Row {
    std::string sid;
    int result;
    std::string stanza;  // after the iq's start tag
  };
  // file1 completes with an info holding complete. file2 fails with result 1 and ends with a
  // terminate.
  const Row rows[] = {
      {"file1", 0,
       " " + Open("info", "file1", kPeer) +
           "><complete xmlns=\"http://www.google.com/session/share\"/></session></iq>"},
      {"file2", 1, Open("terminate", "file2", kPeer) + "/></iq>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sid);
    IdProbe accept(c.xmpp);
    // AcceptFile draws three ids in order: the channel info's iq id, the channel name (prefixed
    // "quillet-"), then the accept's iq id.
    const std::string iq_id = accept.Next(), channel = "quillet-" + accept.Next();
    c.jingle->AcceptFile(row.sid);
    TSessionObj* s = c.jingle->FindSession(row.sid);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->IqId, iq_id);
    EXPECT_EQ(s->ChannelName, channel);
    // The channel info's iq id also finds the session, so the peer's answer to it can be matched.
    EXPECT_EQ(c.jingle->FindSessionByIq(iq_id), s);
    // One write holds the accept, with an empty manifest and http protocol, followed by the
    // channel announcement.
    EXPECT_TRUE(c.Sent(
        "<iq type=\"set\" to=\"" + kPeer + "\" id=\"" + accept.Next() + "\">" +
        Open("accept", row.sid, kPeer) +
        "><description xmlns=\"http://www.google.com/session/share\"><manifest/><protocol><http/>"
        "</protocol></description></session></iq><iq type=\"set\" to=\"" +
        kPeer + "\" id=\"" + iq_id + "\">" + Open("info", row.sid, kPeer) + "><channel name=\"" +
        channel + "\" xmlns=\"http://www.google.com/session/share\"/></session></iq>"))
        << c.Dump();
    const std::string opened = "receiving " + row.sid + " " + channel;
    if (row.sid == "file1") {
      // The stranger's answer to our announcement is not taken; the peer's is.
      ASSERT_TRUE(c.Deliver()) << c.Dump();
      EXPECT_TRUE(c.jingle->opened.empty());
      ASSERT_TRUE(c.Deliver()) << c.Dump();
    }
    // The receiving transport is opened once the peer answers the announcement.
    ASSERT_TRUE(c.RunUntil([&] { return !c.jingle->opened.empty(); })) << c.Dump();
    EXPECT_EQ(c.jingle->opened, std::vector<std::string>{opened});
    c.jingle->opened.clear();

    // The data path marks a complete file before it drops the record.
    if (row.result == 0) c.jingle->FindFileRecord(row.sid)->Completed = true;
    // The record is dropped before ShareFinished, as the data path does.
    c.jingle->DropFileRecord(row.sid);
    IdProbe finish(c.xmpp);
    // Result 0 sends the completion info, and any other result sends a terminate. Each draws one
    // id.
    c.jingle->ShareFinished(row.sid, row.result);
    EXPECT_TRUE(
        c.Sent("<iq to=\"" + kPeer + "\" type=\"set\" id=\"" + finish.Next() + "\">" + row.stanza))
        << c.Dump();
    // Gone once the peer has answered.
    ASSERT_TRUE(c.RunUntil([&] { return c.jingle->FindSession(row.sid) == nullptr; })) << c.Dump();
  }
  // A completed share's partial file is kept, while a failed share's is deleted.
  EXPECT_TRUE(std::filesystem::exists(dir / "in" / "a(1).txt.part"));  // complete: kept
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "b.txt.part"));    // failed: gone
  EXPECT_EQ(c.jingle->SessionCount(), 0u);
}

}  // namespace
}  // namespace quillet::jingle
