// Why a connection or login ended, as the engine reports it with its events: one row per
// cause, against a real Prosody and dnsmasq where they can produce it, else a scripted server.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixtures/dns.h"
#include "fixtures/prosody.h"
#include "scripted_login.h"
#include "scripted_server.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using fixtures::ProsodyOptions;
using fixtures::ProsodyServer;
using fixtures::ServerCertificate;
using fixtures::TlsMode;
using testing::ScriptedServer;
using Kind = TXMPPFailureKind;

// Servers are started when a row first asks for them, and shared by the rows.
class Servers {
 public:
  // Builds one Prosody per pair of TLS mode and certificate, on first request, so rows asking for
  // the same pair share a server. Each server has juliet with password r0m30, which ClientOf uses
  // by default.
  ProsodyServer& Prosody(TlsMode tls = TlsMode::Required,
                         ServerCertificate cert = ServerCertificate::CaSigned) {
    // operator[] inserts an empty pointer for a new pair, so the null check below decides whether
    // a server must still be built and started.
    auto& p = prosody_[{tls, cert}];
    if (!p) {
      ProsodyOptions o;
      o.tls = tls;
      o.certificate = cert;
      // Neither the MUC nor the SOCKS5 proxy is needed for any failure row.
      o.muc = o.proxy65 = false;
      p = std::make_unique<ProsodyServer>(o);
      p->AddUser("juliet", "r0m30");
      p->Start();
    }
    return *p;
  }
  // The DNS server is built and started once, on the first SRV row, and is shared by both SRV
  // rows.
  fixtures::DnsServer& Dns() {
    if (!dns_) {
      dns_ = std::make_unique<fixtures::DnsServer>();
      // The service is there, its host is not.
      dns_->AddSrv("_xmpp-client._tcp.lost.test", "gone.lost.test", 5222);
      dns_->Start();
    }
    return *dns_;
  }

 private:
  std::map<std::pair<TlsMode, ServerCertificate>, std::unique_ptr<ProsodyServer>> prosody_;
  std::unique_ptr<fixtures::DnsServer> dns_;
};

// The CA file lets a CA-signed certificate verify, so the self-signed, other-host and expired rows
// fail only on their own certificate. With the default password and mode, a client made here logs
// in unless a row changes something.
std::unique_ptr<TestClient> ClientOf(ProsodyServer& p, std::string password = "r0m30",
                                     TSSLMode mode = smWhenPossible) {
  auto c = std::make_unique<TestClient>(p.host(), p.port(), "juliet@quillet.test", password);
  c->xmpp.SetSSLMode(mode);
  c->xmpp.SetCAFile(p.ca_file().string());
  return c;
}

// The host and port given here are not what the client connects to: with SRV lookup on, the target
// comes from the JID's domain, resolved through the fixture DNS server.
std::unique_ptr<TestClient> SrvClientOf(fixtures::DnsServer& dns, const std::string& jid) {
  auto c = std::make_unique<TestClient>("unused.invalid", 1, jid);
  c->xmpp.SetUseDNSSrv(true);
  c->xmpp.SetDNSServers({*platform::ParseDnsServer(dns.server())});
  return c;
}

struct FailureCase {
  const char* name;
  // A client set up to fail; `scripted` is there for rows that need it.
  std::function<std::unique_ptr<TestClient>(Servers&, ScriptedServer& scripted)> client;
  // The expected cause. condition and server_text default to empty, so a row that names neither
  // expects both to stay empty in every reported failure.
  Kind kind;
  std::string condition = {};
  std::string server_text = {};
  // Also decides the count checked below: two failures when this is set, one otherwise.
  bool auth_failed = false;  // AfterAuthenticate(false) came before the end
  // Empty: connect and wait for the end.
  std::function<void(TestClient&, Servers&)> act = {};
};

TEST(Failures, EachCauseReachesTheEvents) {
  const FailureCase cases[] = {
      {"wrong password",
       [](Servers& s, ScriptedServer&) { return ClientOf(s.Prosody(), "nope"); },
       Kind::NotAuthorized, "not-authorized",
       "The response provided by the client doesn't match the one we calculated.", true},
      {"TLS required, none offered",
       [](Servers& s, ScriptedServer&) { return ClientOf(s.Prosody(TlsMode::Off), "r0m30",
                                                          smRequired); },
       Kind::TlsNotOffered},
      {"TLS off, the server requires it",
       [](Servers& s, ScriptedServer&) { return ClientOf(s.Prosody(), "r0m30", smNone); },
       Kind::TlsRequiredByServer},
      {"nothing listens on the port",
       [](Servers&, ScriptedServer&) { return std::make_unique<TestClient>("127.0.0.1", 1); },
       Kind::ConnectionRefused},
      {"no such domain at the DNS server",
       [](Servers& s, ScriptedServer&) {
         return SrvClientOf(s.Dns(), "juliet@nowhere.invalid");
       },
       Kind::DnsNotFound},
      {"the SRV target has no address",
       [](Servers& s, ScriptedServer&) { return SrvClientOf(s.Dns(), "juliet@lost.test"); },
       Kind::DnsNotFound},
      {"self-signed certificate",
       [](Servers& s, ScriptedServer&) {
         return ClientOf(s.Prosody(TlsMode::Required, ServerCertificate::SelfSigned));
       },
       Kind::CertificateNotTrusted},
      {"certificate for another host",
       [](Servers& s, ScriptedServer&) {
         return ClientOf(s.Prosody(TlsMode::Required, ServerCertificate::OtherHost));
       },
       Kind::CertificateWrongHost},
      {"expired certificate",
       [](Servers& s, ScriptedServer&) {
         return ClientOf(s.Prosody(TlsMode::Required, ServerCertificate::Expired));
       },
       Kind::CertificateExpired},
      {"replaced by a new login: stream error",
       [](Servers& s, ScriptedServer&) { return ClientOf(s.Prosody()); },
       Kind::StreamError, "conflict", "Replaced by new connection", false,
       [](TestClient& c, Servers& s) {
         // A second login with the same resource makes the server replace the first session, which
         // then ends with a conflict stream error. Disconnected() waits for that end.
         ASSERT_TRUE(c.LogIn()) << c.debug;
         auto second = ClientOf(s.Prosody());
         second->xmpp.SetResourcename(c.xmpp.Resourcename());
         ASSERT_TRUE(second->LogIn()) << second->debug;
         c.Disconnected();
       }},
      {"the user disconnects",
       [](Servers& s, ScriptedServer&) { return ClientOf(s.Prosody()); },
       Kind::ClosedByUser, {}, {}, false,
       [](TestClient& c, Servers&) {
         // An explicit Disconnect after a full login must be reported as ClosedByUser, not as a
         // server-side close.
         ASSERT_TRUE(c.LogIn()) << c.debug;
         c.xmpp.Disconnect();
         c.Disconnected();
       }},
      {"no mechanism we know",
       [](Servers&, ScriptedServer& s) {
         // The script answers the stream header with features that list only X-OAUTH2, then
         // expects the client to close its stream.
         s.Expect("version=\"1.0\">",
                  scripted::kHeader + scripted::Features(scripted::Mechanisms({"X-OAUTH2"})))
             .Expect("</stream:stream>")
             .Close();
         return std::make_unique<TestClient>("127.0.0.1", s.port());
       },
       Kind::NoMechanism},
      {"no STARTTLS, a password mechanism only",
       [](Servers&, ScriptedServer& s) {
         // PLAIN is offered without STARTTLS, and the expected outcome is NoEncryption rather than
         // a login.
         s.Expect("version=\"1.0\">",
                  scripted::kHeader + scripted::Features(scripted::Mechanisms({"PLAIN"})))
             .Expect("</stream:stream>")
             .Close();
         return std::make_unique<TestClient>("127.0.0.1", s.port());
       },
       Kind::NoEncryption},
      {"a password SASLprep refuses",
       [](Servers& servers, ScriptedServer&) {
         // U+0007 is a control character that SASLprep prohibits. The failure is reported through
         // AfterAuthenticate(false) as well, hence auth_failed.
         return ClientOf(servers.Prosody(), "r0m30\u0007");
       },
       Kind::InvalidCredentials, {}, {}, true},
      {"-PLUS asked for with nothing to bind to",
       [](Servers&, ScriptedServer& s) {
         // SSL is off and the mechanism is forced to SCRAM-SHA-1-PLUS, so no TLS channel exists to
         // bind to.
         s.Expect("version=\"1.0\">", scripted::kHeader + scripted::Features(scripted::Mechanisms(
                                                               {"SCRAM-SHA-1", "SCRAM-SHA-1-PLUS"})))
             .Expect("</stream:stream>")
             .Close();
         auto c = std::make_unique<TestClient>("127.0.0.1", s.port());
         c->xmpp.SetSSLMode(smNone);
         c->xmpp.BeforeAuthenticate = [](TXMPPAuthModes& m) { m = amScramSha1Plus; };
         return c;
       },
       Kind::ChannelBindingFailed, {}, {}, true},
      {"not an XMPP server",
       [](Servers&, ScriptedServer& s) {
         // The reply declares the jabber:server namespace instead of jabber:client.
         s.Expect("version=\"1.0\">",
                  "<stream:stream xmlns='jabber:server' "
                  "xmlns:stream='http://etherx.jabber.org/streams'>");
         return std::make_unique<TestClient>("127.0.0.1", s.port());
       },
       Kind::NotXmpp},
      // The connection stays open: only reading the answer can end the login at once.
      {"an HTTP server answers the stream header",
       [](Servers&, ScriptedServer& s) {
         // A complete HTTP reply to the stream header.
         s.Expect("version=\"1.0\">", "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         return std::make_unique<TestClient>("127.0.0.1", s.port());
       },
       Kind::NotXmpp},
      {"an HTTP server answers with a page",
       [](Servers&, ScriptedServer& s) {
         // The status line and the page arrive in two writes, so the client must judge the stream
         // from the status line alone.
         s.Expect("version=\"1.0\">", "HTTP/1.0 400 Bad Request\r\n")
             .Send("Content-Type: text/html\r\n\r\n<html><body>Bad Request</body></html>");
         return std::make_unique<TestClient>("127.0.0.1", s.port());
       },
       Kind::NotXmpp},
      {"the server hangs up",
       [](Servers&, ScriptedServer& s) {
         // A proper stream header followed by a hang-up, before any features are sent.
         s.Expect("version=\"1.0\">", scripted::kHeader).Close();
         return std::make_unique<TestClient>("127.0.0.1", s.port());
       },
       Kind::ClosedByServer},
  };
  // Declared outside the loop so lazily started servers outlive the rows. Each row gets its own
  // scripted server.
  Servers servers;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer scripted;
    auto c = k.client(servers, scripted);
    // Started after the row's factory has queued its script; rows that ignore it leave it with no
    // script.
    scripted.Start();
    if (k.act) {
      k.act(*c, servers);
    } else {
      c->xmpp.Connect();
      c->Disconnected();
    }
    // Exactly one end of connection per row, whatever the cause.
    ASSERT_EQ(c->disconnects, 1) << c->debug;
    // The failed login (when there was one) and the disconnection report the same cause.
    ASSERT_EQ(c->failures.size(), k.auth_failed ? 2u : 1u) << c->debug;
    if (k.auth_failed) {
      EXPECT_EQ(c->auth, std::vector<bool>{false});
    }
    for (const TXMPPFailure& f : c->failures) {
      EXPECT_EQ(FailureName(f.Kind), FailureName(k.kind)) << f.Text << "\n" << c->debug;
      EXPECT_EQ(f.Condition, k.condition);
      EXPECT_EQ(f.ServerText, k.server_text);
      EXPECT_FALSE(FailureReason(f).empty());
      // The reason is what the debug log said, so nothing has to parse the log.
      EXPECT_NE(c->debug.find(f.Text), std::string::npos) << f.Text;
    }
    // LastFailure keeps the cause after the end has been reported.
    EXPECT_EQ(c->xmpp.LastFailure().Kind, k.kind);
  }
}

// The first Connect fails on port 1, where nothing listens. Then the same client logs in
// successfully against the scripted server.
TEST(Failures, ANewConnectStartsWithoutACause) {
  ScriptedServer s;
  scripted::ScriptPlainLogin(s);
  s.Start();
  TestClient c("127.0.0.1", 1);
  c.xmpp.SetSSLMode(smNone);  // the scripted server has no TLS
  c.xmpp.Connect();
  ASSERT_TRUE(c.Disconnected());
  EXPECT_EQ(c.xmpp.LastFailure().Kind, Kind::ConnectionRefused);
  c.xmpp.SetPort(s.port());
  ASSERT_TRUE(c.LogIn()) << c.debug;
  // A successful login clears LastFailure, so it converts to false. The earlier failure stays in
  // the recorded events, which is why one failure is still counted.
  EXPECT_FALSE(c.xmpp.LastFailure());
  EXPECT_EQ(c.failures.size(), 1u);
}

}  // namespace
}  // namespace quillet::xmpp
