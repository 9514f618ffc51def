// The login against a scripted server: every mechanism, the TLS policies, odd servers.
#include <gtest/gtest.h>

#include "scripted_login.h"
#include "scripted_server.h"
#include "test_client.h"
#include "xmpp/sasl.h"
#include "xmpp/xmpp.h"

namespace quillet::xmpp {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using namespace scripted;

// The scripted server has no TLS: these clients ask for plaintext on purpose.
struct Client : TestClient {
  // Every test that uses Client starts in plaintext. Tests that need another policy call
  // SetSSLMode after construction, before Connect.
  explicit Client(uint16_t port) : TestClient("127.0.0.1", port) { xmpp.SetSSLMode(smNone); }
  bool LoggedIn() { return LogIn(); }
};

TEST(Login, PlainWithoutTlsWhenTheServerHasNone) {
  ScriptedServer s;
  // ScriptPlainLogin scripts the whole exchange from stream header through PLAIN, bind and roster,
  // so this test only checks what the client sent and reported.
  ScriptPlainLogin(s);
  s.Start();
  Client c(s.port());
  c.xmpp.Connect();
  ASSERT_TRUE(c.LoggedIn()) << c.debug << s.error();
  EXPECT_TRUE(s.Finish()) << s.error();
  // Four phases for PLAIN. The DIGEST-MD5 test below records seven, because its two challenges and
  // the extra step add phases.
  EXPECT_EQ(c.phases, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(c.xmpp.Resourcename(), "home");
  EXPECT_EQ(c.xmpp.FullJid(), "juliet@quillet.test/home");
  EXPECT_TRUE(c.xmpp.LoggedIn());

  // received() is everything the client wrote to the socket, so the checks below are substring
  // searches on the raw stream.
  std::string sent = s.received();
  EXPECT_TRUE(sent.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><stream:stream to=\"quillet.test\""));
  size_t second = sent.find("<stream:stream", 10);
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(sent.substr(second - 9, 9), "UTF-8\"?>");  // the restart has no declaration
  // The credentials must follow the mechanism attribute immediately, with PlainCredentials
  // building the same base64 payload from user, domain and password.
  EXPECT_NE(sent.find("mechanism=\"PLAIN\">" + PlainCredentials("juliet", "quillet.test", "r0m30")),
            std::string::npos);

  // A clean disconnect closes the stream from the client side, so the last thing the server
  // receives is the closing tag.
  c.xmpp.Disconnect();
  EXPECT_TRUE(c.Disconnected());
  EXPECT_TRUE(s.WaitForClientClose());
  EXPECT_TRUE(s.received().ends_with("</stream:stream>"));
}

TEST(Login, DigestMD5IsPreferredOverPlain) {
  const std::string challenge = platform::Base64Encode(
      "realm=\"quillet.test\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",charset=utf-8,"
      "algorithm=md5-sess");
  std::string response;
  ScriptedServer s;
  // Each Expect pairs a fragment the server waits for in the client's output with the server's
  // reply. The features offer PLAIN first, yet the client answers with DIGEST-MD5.
  s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN", "DIGEST-MD5"})))
      .Expect("mechanism=\"DIGEST-MD5\"/>",
              "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + challenge + "</challenge>")
      .ExpectThen(
          "</response>",
          [&](const std::string& got) {
            // The offset 6 is the length of `sasl">`, so b points at the first base64 character of
            // the response. A payload that does not decode leaves response empty, and the
            // directive checks below then fail.
            size_t b = got.find("sasl\">") + 6;
            response =
                platform::Base64Decode(got.substr(b, got.find("</response>") - b)).value_or("");
            // The second challenge carries rspauth. The client must answer it with an empty
            // response element, which the next Expect waits for, before the server sends success.
            return "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                   platform::Base64Encode("rspauth=ea40f60335c427b5527b84dbabcdfffd") +
                   "</challenge>";
          })
      .Expect("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>",
              "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  ScriptBindToRoster(s);
  s.Start();
  Client c(s.port());
  c.xmpp.Connect();
  ASSERT_TRUE(c.LoggedIn()) << c.debug << s.error();

  // The server checks the response as RFC 2831 says.
  auto d = ParseDigestDirectives(response);
  // The expected value is recomputed from the known user, realm, password and server nonce, plus
  // the client's own cnonce read back from its response. nc is 00000001 for the nonce's first use,
  // and the digest-uri is "xmpp/" followed by the domain.
  DigestMD5Params p{
      "juliet",   "quillet.test",     "r0m30", "OA6MG9tEQGm2hh", DigestDirective(d, "cnonce"),
      "00000001", "xmpp/quillet.test"};
  EXPECT_EQ(DigestDirective(d, "response"), DigestMD5ResponseValue(p));
  EXPECT_EQ(DigestDirective(d, "username"), "juliet");
  EXPECT_EQ(DigestDirective(d, "digest-uri"), "xmpp/quillet.test");
  EXPECT_EQ(DigestDirective(d, "nc"), "00000001");
  // Thread, header, two challenges, success (a third step), header after SASL, logged in.
  EXPECT_EQ(c.phases, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(Login, BeforeAuthenticateMayChooseTheMechanism) {
  ScriptedServer s;
  s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN", "DIGEST-MD5"})))
      .Expect("mechanism=\"PLAIN\">", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  ScriptBindToRoster(s);
  s.Start();
  Client c(s.port());
  // Both mechanisms are offered and DIGEST-MD5 would win, as the previous test shows. The hook
  // sets the mode to amPlain before the mechanism is picked, so the script only accepts a PLAIN
  // auth.
  c.xmpp.BeforeAuthenticate = [](TXMPPAuthModes& m) { m = amPlain; };
  c.xmpp.Connect();
  EXPECT_TRUE(c.LoggedIn()) << c.debug << s.error();
}

struct NonSaslCase {
  const char* fields;
  const char* expect;
};

// The server offers the old iq-auth feature instead of SASL mechanisms. The client first asks for
// the fields with its user name; the server's list of fields then decides what the set request
// carries.
TEST(Login, QueryBasedLogin) {
  const NonSaslCase cases[] = {
      {"<username/><digest/><resource/>",
       // SHA-1 of the stream id followed by the password
       "<resource>quillet1</resource><digest>"},
      {"<username/><password/>", "<password>r0m30</password>"},
  };
  // Each row runs its own server and client; the roster request is the last step the script
  // expects.
  for (const auto& k : cases) {
    ScriptedServer s;
    s.Expect("version=\"1.0\">",
             kHeader + Features("<auth xmlns='http://jabber.org/features/iq-auth'/>"))
        .Expect(
            "<iq id=\"authnonsasl\" type=\"get\"><query xmlns=\"jabber:iq:auth\"><username>"
            "juliet</username></query></iq>",
            std::string("<iq type='result' id='authnonsasl'><query xmlns='jabber:iq:auth'>") +
                k.fields + "</query></iq>")
        .Expect(k.expect)
        .Expect("</iq>", "<iq type='result' id='authset'/>")
        .ExpectThen("jabber:iq:roster\"/></iq>", Result("<query xmlns='jabber:iq:roster'/>"));
    s.Start();
    Client c(s.port());
    c.xmpp.Connect();
    EXPECT_TRUE(c.LoggedIn()) << k.fields << "\n" << c.debug << s.error();
    // The digest is the SHA-1 hex of the stream id, c2s_4711, followed by the password r0m30, as
    // the table's comment says.
    if (std::string(k.fields).find("digest") != std::string::npos) {
      EXPECT_NE(s.received().find("<digest>" + platform::Sha1Hex("c2s_4711r0m30") + "</digest>"),
                std::string::npos);
    }
  }
}

struct RefusalCase {
  const char* name;
  std::string features;
  TSSLMode mode;
  std::function<void(TXMPPAuthModes&)> choose;
};

// In every row the client must close the stream itself before any authentication. The server only
// waits for the closing tag and then hangs up.
TEST(Login, ClientClosesTheStreamWhenItCannotGoOn) {
  const RefusalCase cases[] = {
      {"TLS required, none offered", Features(Mechanisms({"PLAIN"})), smRequired, {}},
      {"TLS off, server requires it",
       Features("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"),
       smNone,
       {}},
      {"no mechanism we know", Features(Mechanisms({"X-OAUTH2"})), smWhenPossible, {}},
      {"chosen mode not offered", Features(Mechanisms({"PLAIN"})), smWhenPossible,
       [](TXMPPAuthModes& m) { m = amNonSasl; }},
  };
  for (const auto& k : cases) {
    ScriptedServer s;
    // An Expect with one argument waits for the fragment without replying.
    s.Expect("version=\"1.0\">", kHeader + k.features).Expect("</stream:stream>").Close();
    s.Start();
    Client c(s.port());
    c.xmpp.SetSSLMode(k.mode);
    c.xmpp.BeforeAuthenticate = k.choose;
    c.xmpp.Connect();
    EXPECT_TRUE(c.Disconnected()) << k.name << c.debug;
    EXPECT_TRUE(s.Finish()) << k.name << ": " << s.error();
    // auth stays empty, so no authentication result was reported at all, not even a failure. The
    // second check proves no <auth element went out.
    EXPECT_TRUE(c.auth.empty()) << k.name;
    EXPECT_EQ(s.received().find("<auth"), std::string::npos) << k.name;
  }
}

struct DowngradeCase {
  const char* name;
  std::string features;
  // Empty when the server offers SASL; otherwise the fields the iq-auth query answer lists.
  std::string iq_auth_fields;  // the query-based login's answer, when offered
  bool register_account = false;
};

// "When possible" without STARTTLS: nothing that reveals the password goes out.
TEST(Login, WhenPossibleSendsNoPasswordWithoutTls) {
  const std::string iq_auth = "<auth xmlns='http://jabber.org/features/iq-auth'/>";
  // Every way of proving the password over plaintext is covered: PLAIN, DIGEST-MD5, the iq-auth
  // password field and in-band account creation.
  const DowngradeCase cases[] = {
      {"PLAIN", Features(Mechanisms({"PLAIN"})), {}},
      {"DIGEST-MD5", Features(Mechanisms({"PLAIN", "DIGEST-MD5"})), {}},
      {"query-based login with the password", Features(iq_auth), "<username/><password/>"},
      {"account creation", Features(Mechanisms({"PLAIN"}) + "<register/>"), {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    s.Expect("version=\"1.0\">", kHeader + k.features);
    // Only the iq-auth row gets an answer to its field query. The client may ask which fields
    // exist, since that carries no secret, but it must then refuse to send the password.
    if (!k.iq_auth_fields.empty()) {
      s.Expect("</query></iq>", "<iq type='result' id='authnonsasl'><query xmlns='jabber:iq:auth'>" +
                                    k.iq_auth_fields + "</query></iq>");
    }
    s.Expect("</stream:stream>", "</stream:stream>").Close();
    s.Start();
    TestClient c("127.0.0.1", s.port());
    c.xmpp.SetSSLMode(smWhenPossible);
    // Registration also carries the password, so with no encryption it is refused too; registered
    // then records a single false, and the other rows record nothing.
    c.xmpp.SetRegisterAsNewUser(k.register_account);
    c.xmpp.Connect();
    ASSERT_TRUE(c.Disconnected()) << c.debug << s.error() << s.received();
    EXPECT_TRUE(s.Finish()) << s.error();
    EXPECT_EQ(c.xmpp.LastFailure().Kind, TXMPPFailureKind::NoEncryption);
    EXPECT_EQ(FailureReason(c.xmpp.LastFailure()), "the server offers no encryption");
    // No <auth, no password text and no SASL <response in the raw stream, whichever mechanism was
    // offered.
    EXPECT_EQ(s.received().find("<auth "), std::string::npos);
    EXPECT_EQ(s.received().find("r0m30"), std::string::npos);
    EXPECT_EQ(s.received().find("<response"), std::string::npos);
    EXPECT_EQ(c.registered, k.register_account ? std::vector<bool>{false} : std::vector<bool>{});
  }
}

struct BindCase {
  const char* name;
  // bind_ok true means the bind succeeds and the session request is the one refused.
  bool bind_ok;  // else the bind is refused, and no session asked for
  const char* condition;
  TXMPPFailureKind kind;
};

// A refused bind or session ends the login with its condition, not with "logged in".
TEST(Login, RefusedBindOrSessionEndsTheLogin) {
  const BindCase cases[] = {
      {"bind refused", false, "not-allowed", TXMPPFailureKind::BindRefused},
      {"resource conflict", false, "conflict", TXMPPFailureKind::BindRefused},
      {"session refused", true, "internal-server-error", TXMPPFailureKind::SessionRefused},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The condition element sits in the stanza-error namespace inside a cancel-type error, and it
    // becomes Condition in the reported failure.
    const std::string refusal = std::string("<error type='cancel'><") + k.condition +
                                " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
    // The refusal copies the request's id via IdOf. The client matches answers by id, so an error
    // under another id would not end the login.
    const auto refuse = [refusal](const std::string& got) {
      return "<iq type='error' id='" + IdOf(got) + "'>" + refusal + "</iq>";
    };
    ScriptedServer s;
    s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN"})))
        .Expect("</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
        .Expect("<stream:stream", kHeader + kBindFeatures);
    // When the bind succeeds, the session request is refused; otherwise the bind itself is refused
    // and no session is asked for.
    if (k.bind_ok) {
      s.ExpectThen("</bind></iq>", Result("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>"
                                          "juliet@quillet.test/home</jid></bind>"))
          .ExpectThen("xmpp-session\"/></iq>", refuse);
    } else {
      s.ExpectThen("</bind></iq>", refuse);
    }
    s.Expect("</stream:stream>", "</stream:stream>").Close();
    s.Start();
    Client c(s.port());
    c.xmpp.Connect();
    ASSERT_TRUE(c.Disconnected()) << c.debug;
    EXPECT_TRUE(s.Finish()) << s.error();
    // One negative auth report, with the failure kind and condition from the refusal, and no
    // roster request after it.
    EXPECT_EQ(c.auth, std::vector<bool>{false});
    EXPECT_FALSE(c.xmpp.LoggedIn());
    ASSERT_FALSE(c.failures.empty());
    EXPECT_EQ(c.failures.front().Kind, k.kind);
    EXPECT_EQ(c.failures.front().Condition, k.condition);
    EXPECT_EQ(c.xmpp.LastFailure().Kind, k.kind);
    EXPECT_EQ(s.received().find("jabber:iq:roster"), std::string::npos);
  }
}

TEST(Login, WrongPasswordThenCleanDisconnect) {
  ScriptedServer s;
  // The server rejects the credentials with not-authorized; the client must then close the stream
  // itself, which the server waits for before closing.
  s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN"})))
      .Expect("</auth>",
              "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>")
      .Expect("</stream:stream>", "</stream:stream>")
      .Close();
  s.Start();
  Client c(s.port());
  c.xmpp.Connect();
  ASSERT_TRUE(c.Disconnected()) << s.error();
  EXPECT_EQ(c.auth, std::vector<bool>{false});
  // The SASL condition appears in the debug output after "Authentication failed: ".
  EXPECT_NE(c.debug.find("Authentication failed: not-authorized"), std::string::npos);
  EXPECT_FALSE(c.xmpp.Active());
}

TEST(Login, ScramServerWithoutThePasswordIsRefused) {
  ScriptedServer s;
  // SCRAM-SHA-1 is offered beside PLAIN. The reply lambda builds the server-first message from the
  // client's own nonce so that the exchange can proceed to the final step.
  s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN", "SCRAM-SHA-1"})))
      .ExpectThen("</auth>",
                  [](const std::string& got) {
                    // 13 is the length of `SCRAM-SHA-1">`, so b points at the start of the base64
                    // client-first message.
                    size_t b = got.find("SCRAM-SHA-1\">") + 13;
                    std::string first =
                        platform::Base64Decode(got.substr(b, got.find("</auth>") - b)).value_or("");
                    // Everything after the first "r=" is the client nonce, which is the last
                    // attribute of "n,,n=juliet,r=…". The server extends it with "srv" and adds a
                    // salt and 4096 iterations.
                    std::string nonce = first.substr(first.find("r=") + 2);
                    return "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                           platform::Base64Encode("r=" + nonce + "srv,s=QSXCR+Q6sek8bf92,i=4096") +
                           "</challenge>";
                  })
      .Expect("</response>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                                 platform::Base64Encode("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=") +
                                 "</success>")
      .Expect("</stream:stream>")
      .Close();
  s.Start();
  Client c(s.port());
  c.xmpp.Connect();
  ASSERT_TRUE(c.Disconnected()) << s.error();
  EXPECT_EQ(c.auth, std::vector<bool>{false});
  EXPECT_NE(c.debug.find("server signature does not match"), std::string::npos) << c.debug;
  EXPECT_EQ(s.received().find("<bind"), std::string::npos);
}

// Without TLS there is nothing to bind to: -PLUS is passed over and the client says "n"
// (it cannot bind), not "y" (which would accuse the server of hiding -PLUS).
TEST(Login, WithoutTlsScramIsUnbound) {
  ScriptedServer s;
  // The script only needs the client's first auth message, then hangs up; AuthSent returns its
  // mechanism and the decoded initial message.
  s.Expect("version=\"1.0\">",
           kHeader + Features(Mechanisms({"SCRAM-SHA-1-PLUS", "SCRAM-SHA-1", "PLAIN"})))
      .Expect("</auth>")
      .Close();
  s.Start();
  Client c(s.port());
  c.xmpp.Connect();
  ASSERT_TRUE(c.Disconnected()) << s.error();
  auto [mechanism, first] = c.AuthSent();
  EXPECT_EQ(mechanism, "SCRAM-SHA-1");
  // "n,," is the GS2 header with no channel binding and no authorization identity, followed by the
  // user name and the client nonce.
  EXPECT_TRUE(first.starts_with("n,,n=juliet,r=")) << first;
}

TEST(Login, StreamCutAtEveryByteStillLogsIn) {
  ScriptedServer s;
  // The second argument 1 delivers the header and features in one-byte pieces, as the test's name
  // says, so the parser must resume correctly after every byte.
  s.Send(kHeader + Features(Mechanisms({"PLAIN"})), 1)
      .Expect("</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
  ScriptBindToRoster(s);
  s.Start();
  Client c(s.port());
  c.xmpp.Connect();
  EXPECT_TRUE(c.LoggedIn()) << c.debug << s.error();
}

TEST(Login, BrokenServers) {
  {
    ScriptedServer s;  // a header in the wrong namespace
    // jabber:server where a client stream needs jabber:client, so the header is rejected with
    // "wrong namespaces".
    s.Expect(
        "version=\"1.0\">",
        "<stream:stream xmlns='jabber:server' xmlns:stream='http://etherx.jabber.org/streams'>");
    s.Start();
    Client c(s.port());
    std::string raw;
    c.xmpp.BeforeParsing = [&](const std::string& t) { raw += t; };
    c.xmpp.Connect();
    EXPECT_TRUE(c.Disconnected());
    EXPECT_NE(c.debug.find("wrong namespaces"), std::string::npos) << c.debug;
  }
  {
    ScriptedServer s;  // closes in the middle of a stanza
    // The connection ends inside an unfinished element; the client reports the close rather than
    // waiting for the rest.
    s.Expect("version=\"1.0\">", kHeader + "<stream:features><mechan").Close();
    s.Start();
    Client c(s.port());
    c.xmpp.Connect();
    EXPECT_TRUE(c.Disconnected());
    EXPECT_NE(c.debug.find("server closed the connection"), std::string::npos) << c.debug;
  }
  {
    // Port 1 has no listener, so the connection fails and only the first phase is recorded.
    Client c(1);  // nobody listens there
    c.xmpp.SetServer("127.0.0.1");
    c.xmpp.Connect();
    EXPECT_TRUE(c.Disconnected());
    EXPECT_EQ(c.phases, std::vector<int>{1});
  }
}

TEST(RosterRules, ItemsPresencesAndApprovals) {
  ScriptedServer s;
  ScriptPlainLogin(s,
                   "<item jid='n@x' subscription='none'/>"
                   "<item jid='t@x' subscription='to' name='Tee'/>"
                   "<item jid='f@x' subscription='from'/>"
                   "<item jid='b@x' subscription='both'><group>One</group><group>Two</group></item>"
                   "<item jid='u@x'/>"
                   "<item jid='m@x' subscription='none'/>"
                   "<item jid='alice%example.net@gw.x' subscription='both'/>"
                   "<item jid='bob%example.net@gw.x' subscription='both'/>"
                   "<item jid='eve@evilgw.x' subscription='both'/>");
  // Push p1 removes n@x. Push p2 comes from another entity and must be ignored. The error presence
  // follows a dnd presence from the same resource.
  s.Send(
       "<iq type='set' id='p1'><query xmlns='jabber:iq:roster'><item jid='n@x' "
       "subscription='remove'/></query></iq>"
       "<iq type='set' id='p2' from='evil@y'><query xmlns='jabber:iq:roster'><item jid='evil@y' "
       "subscription='both'/></query></iq>"
       "<presence from='b@x/one'><show>dnd</show><status>busy</status>"
       "<nick xmlns='http://jabber.org/protocol/nick'>Bee</nick></presence>"
       "<presence from='b@x/one' type='error'/>")
      .Expect("<iq type='get' id='go'/>",
              "<presence from='t@x' type='subscribe'/>"
              "<presence from='f@x' type='subscribe'/>"
              "<presence from='u@x' type='subscribe'/>"
              "<presence from='m@x' type='subscribe'/>"
              "<presence from='b@x' type='subscribe'/>"
              "<presence from='gw.x' type='subscribe'/>");
  s.Start();
  Client c(s.port());
  std::vector<std::string> subscribes;
  c.xmpp.OnSubscribe = [&](const std::string& jid, bool req) {
    subscribes.push_back(jid + (req ? "?" : "!"));
  };
  // Only gw.x is a gateway, so "%"-escaped contacts under it get a display form and those under
  // other.x do not.
  c.xmpp.IsGateway = [](const std::string& domain) { return domain == "gw.x"; };
  ASSERT_TRUE(c.LoggedIn()) << c.debug << s.error();
  c.xmpp.AddServiceJid("gw.x");  // as the server's service discovery would
  c.xmpp.SendXML("<iq type='get' id='go'/>");
  // Three requests reach OnSubscribe and one presence is recorded. The extra 100 ms gives the
  // automatic approvals time to reach the server before it is inspected.
  ASSERT_TRUE(c.RunUntil([&] { return subscribes.size() == 3 && c.xmpp.PresenceCount() == 1; }));
  c.loop.RunFor(std::chrono::milliseconds(100));

  const auto& x = c.xmpp;
  EXPECT_EQ(x.FindRosterEntry("n@x"), nullptr);  // removed by the push
  EXPECT_EQ(x.FindRosterEntry("t@x")->Subscription, xsTo);
  EXPECT_EQ(x.FindRosterEntry("f@x")->Subscription, xsFrom);
  EXPECT_EQ(x.FindRosterEntry("b@x")->Subscription, xsBoth);
  // With two groups, Group holds the first one listed.
  EXPECT_EQ(x.FindRosterEntry("b@x")->Group, "One");
  EXPECT_EQ(x.FindRosterEntry("u@x")->Subscription, xsUnknown);
  EXPECT_EQ(x.FindRosterEntry("evil@y"), nullptr);  // a push from another entity

  PXMPPPresenceRec p = x.GetPresence(0);
  // The error presence sets Show to error and keeps the previous show in PrevShow, while status
  // and nick stay as they were.
  EXPECT_EQ(p->Show, xswError);
  EXPECT_EQ(p->PrevShow, xswDnD);
  EXPECT_EQ(p->Status, "busy");  // an error leaves status and nick
  EXPECT_EQ(x.GetDisplayName("b@x", "one"), "Bee");
  EXPECT_EQ(x.GetDisplayName("t@x", ""), "Tee");
  EXPECT_EQ(x.GetDisplayName("alice%example.net@gw.x", "r"), "alice@example.net/r");
  EXPECT_EQ(x.GatewayDisplayJid("alice%example.net@other.x"), "alice%example.net@other.x");

  // t@x and the gateway are approved, b@x has both already; f@x, u@x and m@x (no
  // subscription either way) are asked about.
  EXPECT_EQ(subscribes, (std::vector<std::string>{"f@x?", "u@x?", "m@x?"}));
  std::string sent = s.received();
  EXPECT_NE(sent.find("<presence to=\"t@x\" type=\"subscribed\"/>"), std::string::npos);
  // The gateway gets its approval followed at once by our presence.
  EXPECT_NE(sent.find("<presence to=\"gw.x\" type=\"subscribed\"/><presence to=\"gw.x\"/>"),
            std::string::npos);
  EXPECT_EQ(sent.find("to=\"f@x\" type=\"subscribed\""), std::string::npos);

  // From here, sent holds only the stanza written last, so each check sees the result of the
  // single call before it.
  c.xmpp.OnSendXML = [&](const std::string& xml) { sent = xml; };
  c.xmpp.RemoveContact("gw.x");
  EXPECT_NE(sent.find("jid=\"bob%example.net@gw.x\""), std::string::npos);
  EXPECT_EQ(sent.find("eve@evilgw.x"), std::string::npos);
  // The quote in the JID and the angle brackets in the group name must come out escaped, both in
  // the roster item and in the subscribe presence.
  c.xmpp.AddContact("a\"b@x", "<g>");
  EXPECT_NE(sent.find("<item jid=\"a&quot;b@x\"><group>&lt;g&gt;</group></item>"),
            std::string::npos);
  EXPECT_NE(sent.find("<presence to=\"a&quot;b@x\" type=\"subscribe\"/>"), std::string::npos);
}

TEST(Messages, InboundKindsAndAutomaticAnswers) {
  const std::string nudge = "<nudge xmlns='" + std::string(kNudgeNs) + "'/>";
  ScriptedServer s;
  ScriptPlainLogin(s);
  // The stanzas cover a chat state, a normal message carrying a nudge, a chat message whose only
  // effect is the nudge, an XHTML-only message and a delayed message. Then come four requests:
  // ping, disco#info with a node, an unknown namespace with escaped values, and a version query
  // without an id.
  s.Send(
       "<message from='b@x/r' type='chat'><composing "
       "xmlns='http://jabber.org/protocol/chatstates'/></message>"
       "<message from='b@x/r' type='normal'><body>plain</body>" +
       nudge +
       "</message>"
       "<message from='b@x/r' type='chat'><body>shake</body>" +
       nudge +
       "</message>"
       "<message from='b@x/r' type='chat'><html xmlns='http://jabber.org/protocol/xhtml-im'>"
       "<body xmlns='http://www.w3.org/1999/xhtml'><p>only "
       "<b>formatted</b></p></body></html></message>"
       "<message from='c@x' type='chat'><body>old</body><delay xmlns='urn:xmpp:delay' "
       "stamp='2007-01-01T12:00:00Z'/></message>"
       "<iq type='get' from='b@x/r' id='ping1'><ping xmlns='urn:xmpp:ping'/></iq>"
       "<iq type='get' from='b@x/r' id='d1'><query xmlns='http://jabber.org/protocol/disco#info' "
       "node='n#1'/></iq>"
       "<iq type='get' from='q\"t@x/r' id='e&amp;1'><data xmlns='urn:x' a='say \"hi\"'>1 &lt; "
       "2</data></iq>"
       "<iq type='get' from='b@x/r'><query xmlns='jabber:iq:version'/></iq>")
      .Expect("<os>Linux</os></query></iq>");
  s.Start();
  Client c(s.port());
  std::vector<std::string> events;
  c.xmpp.OnChatState = [&](const std::string& j, const std::string& r, TChatStates st) {
    events.push_back("state " + j + "/" + r + " " + std::to_string(st));
  };
  c.xmpp.OnNudge = [&](const std::string& j, const std::string&) {
    events.push_back("nudge " + j);
  };
  c.xmpp.OnMessage = [&](PXMPPMessageRec m) {
    events.push_back("message " + m->MsgType + " [" + m->Body + "] [" + m->XHTML + "]" +
                     (m->Stamp > 0 ? " delayed" : ""));
  };
  ASSERT_TRUE(c.LoggedIn()) << c.debug;
  // The version query is the last request sent, so its answer marks the end; the Expect above also
  // waits for it.
  ASSERT_TRUE(c.Poll([&] { return s.received().find("<os>Linux</os>") != std::string::npos; }))
      << s.received();
  // The nudge in the normal message is not reported, and the chat message with a nudge yields only
  // the nudge event. The XHTML-only message has an empty Body, and the delay stamp makes Stamp
  // positive.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "state b@x/r " + std::to_string(csComposing),
                        "message normal [plain] []",
                        "nudge b@x",
                        "message chat [] [<p>only <b>formatted</b></p>]",
                        "message chat [old] [] delayed",
                    }));
  std::string sent = s.received();
  // Ping is not answered as supported: it gets service-unavailable with code 503, with the
  // request's payload echoed before the error.
  EXPECT_NE(sent.find("<iq type=\"error\" id=\"ping1\" to=\"b@x/r\"><ping xmlns=\"urn:xmpp:ping\"/>"
                      "<error code=\"503\" type=\"cancel\"><service-unavailable "
                      "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("<iq type=\"result\" id=\"d1\" to=\"b@x/r\"><query "
                      "xmlns=\"http://jabber.org/protocol/disco#info\" node=\"n#1\"><identity "
                      "category=\"client\" type=\"pc\"/><feature "
                      "var=\"http://jabber.org/protocol/disco#info\"/>"),
            std::string::npos)
      << sent;
  // The version query had no id, and its answer carries none either.
  EXPECT_NE(sent.find("<iq type=\"result\" to=\"b@x/r\"><query xmlns=\"jabber:iq:version\"><name>"
                      "quillet1</name>"),
            std::string::npos);
  // A peer's text and values go back escaped: the server must not see markup of theirs.
  EXPECT_NE(sent.find("<iq type=\"error\" id=\"e&amp;1\" to=\"q&quot;t@x/r\"><data xmlns=\"urn:x\" "
                      "a=\"say &quot;hi&quot;\">1 &lt; 2</data><error code=\"503\""),
            std::string::npos)
      << sent;
  // Answered requests get no error as well.
  EXPECT_EQ(sent.find("type=\"error\" id=\"d1\""), std::string::npos);
}

TEST(Engine, PropertiesAndIds) {
  platform::SimpleEventLoop loop;
  TXMPP x(loop);
  // A name without "@" is taken as the domain alone, so the user part is empty and Connect
  // refuses.
  x.SetUserName("quillet.test");
  EXPECT_EQ(x.User(), "");
  EXPECT_EQ(x.Domain(), "quillet.test");
  EXPECT_THROW(x.Connect(), EXMPPException);  // no user part
  // Disconnect and SendXML throw while there is no connection.
  EXPECT_THROW(x.Disconnect(), EXMPPException);
  EXPECT_THROW(x.SendXML("<presence/>"), EXMPPException);
  x.SetServer("");
  // With the server empty, Connect fails with "No host defined" even though the user name carries
  // the domain b.
  x.SetUserName("a@b");
  try {
    x.Connect();
    FAIL();
  } catch (const EXMPPException& e) {
    EXPECT_STREQ(e.what(), "No host defined");
  }

  ScriptedServer s;
  s.Start();
  x.SetServer("127.0.0.1");
  x.SetPort(s.port());
  x.Connect();
  // The password cannot be changed once connected.
  EXPECT_THROW(x.SetPassword("x"), EXMPPException);
  // An id is six characters starting with two lowercase letters, then '_', then a counter. a and b
  // share those seven characters and differ only in the counter, 1 then 2, so the length is 8 only
  // while the counter has one digit.
  std::string a = x.NextId(), b = x.NextId();
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.substr(0, 7), b.substr(0, 7));
  EXPECT_EQ(a[6], '_');
  EXPECT_TRUE(std::islower(a[0]) && std::islower(a[1]));
  EXPECT_EQ(a.substr(7), "1");
  EXPECT_EQ(b.substr(7), "2");
  x.Disconnect();
  // A new connection restarts the counter at 1.
  x.Connect();
  EXPECT_EQ(x.NextId().substr(7), "1");
  x.Disconnect();
}

}  // namespace
}  // namespace quillet::xmpp
