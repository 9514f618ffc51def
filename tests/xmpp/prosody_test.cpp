// The engine against a real Prosody the test starts itself.
#include "fixtures/prosody.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/dns.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using fixtures::AuthBackend;
using fixtures::ProsodyOptions;
using fixtures::ProsodyServer;
using fixtures::ServerCertificate;
using fixtures::TlsMode;

// Options changed from the defaults by `edit`.
ProsodyOptions With(const std::function<void(ProsodyOptions&)>& edit) {
  // Starts from default-constructed options, so each test states only the fields it changes;
  // `edit` runs once on the local copy before it is returned.
  ProsodyOptions o;
  edit(o);
  return o;
}

// Every server gets the account juliet with password r0m30, which the clients below log in with.
// AddUser runs before Start so the account exists when the server comes up. MUC and proxy65 are
// forced off even if the caller set them.
std::unique_ptr<ProsodyServer> StartProsody(ProsodyOptions o = {}) {
  o.muc = o.proxy65 = false;  // not needed for logging in; starts faster
  auto p = std::make_unique<ProsodyServer>(o);
  p->AddUser("juliet", "r0m30");
  p->Start();
  return p;
}

// Aims a fresh client at the server's host and port with the given TLS mode, and gives it the
// server's CA file so that a certificate for the right host verifies. The mode defaults to
// smWhenPossible.
std::unique_ptr<TestClient> ClientFor(const ProsodyServer& p, TSSLMode mode = smWhenPossible) {
  auto c = std::make_unique<TestClient>(p.host(), p.port());
  c->xmpp.SetSSLMode(mode);
  c->xmpp.SetCAFile(p.ca_file().string());
  return c;
}

// One row of the TLS matrix: the server's policy, the client's mode, whether login should succeed,
// and whether the debug log should show TLS being set up.
struct ModeCase {
  const char* name;
  TlsMode server;
  TSSLMode client;
  bool logs_in;
  bool encrypted;
};

TEST(Prosody, LoginWithEachTlsPolicy) {
  // One server per policy is started up front and shared by all rows, so each row only connects a
  // fresh client.
  auto required = StartProsody(With([](auto& o) { o.tls = TlsMode::Required; }));
  auto optional = StartProsody(With([](auto& o) { o.tls = TlsMode::Optional; }));
  auto off = StartProsody(With([](auto& o) { o.tls = TlsMode::Off; }));
  const ModeCase cases[] = {
      {"required/when possible", TlsMode::Required, smWhenPossible, true, true},
      {"required/required", TlsMode::Required, smRequired, true, true},
      {"required/none", TlsMode::Required, smNone, false, false},
      {"optional/none", TlsMode::Optional, smNone, true, false},
      {"optional/when possible", TlsMode::Optional, smWhenPossible, true, true},
      {"off/when possible", TlsMode::Off, smWhenPossible, true, false},
      {"off/required", TlsMode::Off, smRequired, false, false},
  };
  for (const auto& k : cases) {
    // Any policy other than Required or Optional falls through to the Off server.
    ProsodyServer& server = k.server == TlsMode::Required   ? *required
                            : k.server == TlsMode::Optional ? *optional
                                                            : *off;
    auto c = ClientFor(server, k.client);
    EXPECT_EQ(c->LogIn(), k.logs_in) << k.name << "\n" << c->debug;
    // Encryption is judged only from the engine's debug text; a refused row such as required/none
    // must not log it.
    EXPECT_EQ(c->debug.find("TLS established") != std::string::npos, k.encrypted) << k.name;
    // Only a successful login has a JID to check and a session to close; a refused login is
    // expected to have dropped the connection already, which the check after this block confirms.
    if (k.logs_in) {
      EXPECT_EQ(c->xmpp.FullJid(), "juliet@quillet.test/quillet1");
      c->xmpp.Disconnect();
    }
    EXPECT_TRUE(c->Disconnected()) << k.name;
  }
}

// expect_sent is searched for in everything the client wrote, so it names the mechanism attribute
// of the auth element.
struct MechanismCase {
  AuthBackend backend;
  TXMPPAuthModes forced;  // amNone: the engine's own choice
  const char* expect_sent;
};

TEST(Prosody, EachMechanism) {
  // The rows expect the unforced choice to depend on the backend: SCRAM-SHA-1 against hashed
  // storage, SCRAM-SHA-256 against plain storage.
  auto hashed = StartProsody(With([](auto& o) { o.auth = AuthBackend::Hashed; }));
  auto plain = StartProsody(With([](auto& o) { o.auth = AuthBackend::Plain; }));
  const MechanismCase cases[] = {
      {AuthBackend::Hashed, amNone, "mechanism=\"SCRAM-SHA-1\""},
      {AuthBackend::Plain, amNone, "mechanism=\"SCRAM-SHA-256\""},
      {AuthBackend::Hashed, amPlain, "mechanism=\"PLAIN\""},
      {AuthBackend::Plain, amScramSha1, "mechanism=\"SCRAM-SHA-1\""},
  };
  for (const auto& k : cases) {
    auto c = ClientFor(k.backend == AuthBackend::Hashed ? *hashed : *plain);
    std::string sent;
    // Every outgoing chunk is appended, so the mechanism is found however the writes are split.
    c->xmpp.OnSendXML = [&](const std::string& x) { sent += x; };
    if (k.forced != amNone) {
      // The hook overwrites the mode the engine picked; rows with amNone leave it unset.
      c->xmpp.BeforeAuthenticate = [&](TXMPPAuthModes& m) { m = k.forced; };
    }
    EXPECT_TRUE(c->LogIn()) << k.expect_sent << "\n" << c->debug;
    EXPECT_NE(sent.find(k.expect_sent), std::string::npos) << sent;
    c->xmpp.Disconnect();
    // Waiting for the disconnect lets the next row start from a closed session; its result is not
    // checked.
    c->Disconnected();
  }
}

struct BindingCase {
  const char* name;
  AuthBackend backend;
  bool tls12_only;
  const char* tls;        // the protocol the debug log names
  const char* mechanism;  // what the engine chose
  const char* gs2;        // the start of its client-first message
};

// 0.12 binds to tls-unique, so offers -PLUS over TLS 1.2 only; over 1.3 the client says
// it could bind ("y"), which 0.12 accepts as it has no binding there.
TEST(Prosody, ScramWithChannelBindingWhereOffered) {
  const BindingCase cases[] = {
      {"hashed, TLS 1.2", AuthBackend::Hashed, true, "TLSv1.2", "SCRAM-SHA-1-PLUS",
       "p=tls-unique,,n=juliet,r="},
      {"plain, TLS 1.2", AuthBackend::Plain, true, "TLSv1.2", "SCRAM-SHA-256-PLUS",
       "p=tls-unique,,n=juliet,r="},
      {"hashed, TLS 1.3", AuthBackend::Hashed, false, "TLSv1.3", "SCRAM-SHA-1", "y,,n=juliet,r="},
      {"plain, TLS 1.3", AuthBackend::Plain, false, "TLSv1.3", "SCRAM-SHA-256", "y,,n=juliet,r="},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh server per row, since tls12_only is a server option and cannot change on a running
    // server.
    auto p = StartProsody(With([&](auto& o) {
      o.auth = k.backend;
      o.tls12_only = k.tls12_only;
    }));
    auto c = ClientFor(*p);
    EXPECT_TRUE(c->LogIn()) << c->debug;
    EXPECT_NE(c->debug.find(std::string("TLS established (") + k.tls), std::string::npos)
        << c->debug;
    // AuthSent gives the mechanism and the client-first message; only the start is compared
    // because the nonce after r= differs on every run.
    auto [mechanism, first] = c->AuthSent();
    EXPECT_EQ(mechanism, k.mechanism);
    EXPECT_TRUE(first.starts_with(k.gs2)) << first;
  }
}

struct PasswordCase {
  const char* name;
  const char* stored;  // as registered (the server SASLpreps it)
  const char* typed;   // as the user types it
};

// The server stores SASLprep(password); the client must prepare what is typed the same
// way, or the SCRAM keys differ.
TEST(Prosody, NonAsciiPasswords) {
  // All rows share this server; the check at the end of the loop expects the bound SHA-1 mechanism
  // on it.
  auto p = StartProsody(With([](auto& o) { o.tls12_only = true; }));  // with -PLUS
  const PasswordCase cases[] = {
      {"umlauts", "p\u00e4ssw\u00f6rd", "p\u00e4ssw\u00f6rd"},
      {"soft hyphen, mapped to nothing", "soft\u00adhyphen", "soft\u00adhyphen"},
      {"no-break space, mapped to a space", "no\u00a0break", "no\u00a0break"},
      {"compatibility form, NFKC", "IX", "\u2168"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row registers a new account (user1, user2, ...), so no row depends on another row's
    // password.
    std::string user = "user" + std::to_string(++n);
    p->AddUser(user, k.stored);
    // For the compatibility-form row the stored password is plain ASCII while the typed one is a
    // single other character, so login only works if the client maps the typed form to the same
    // string.
    TestClient c(p->host(), p->port(), user + "@quillet.test", k.typed);
    c.xmpp.SetCAFile(p->ca_file().string());
    EXPECT_TRUE(c.LogIn()) << c.debug;
    EXPECT_EQ(c.AuthSent().first, "SCRAM-SHA-1-PLUS");
  }
}

// A wrong password must give one failed result, end the connection, and leave the server's reason
// in the log.
TEST(Prosody, WrongPasswordFailsAndDisconnects) {
  auto p = StartProsody();
  TestClient c(p->host(), p->port(), "juliet@quillet.test", "wrong");
  c.xmpp.SetCAFile(p->ca_file().string());
  EXPECT_FALSE(c.LogIn());
  // auth holds each authentication result in order; a single false means no second attempt was
  // reported.
  EXPECT_EQ(c.auth, std::vector<bool>{false});
  EXPECT_TRUE(c.Disconnected());
  EXPECT_NE(c.debug.find("Authentication failed: not-authorized"), std::string::npos) << c.debug;
}

TEST(Prosody, CreateAccountThenLogIn) {
  auto p = StartProsody(With([](auto& o) { o.allow_registration = true; }));
  // The password contains every XML special character, so registration and the later login agree
  // only if the engine escapes it when it builds the request.
  TestClient reg(p->host(), p->port(), "romeo@quillet.test", "<&\"'>pass");  // escaped on the wire
  reg.xmpp.SetCAFile(p->ca_file().string());
  reg.xmpp.SetRegisterAsNewUser(true);
  reg.xmpp.Connect();
  // Stopping on a disconnect as well keeps a refused registration from running until the timeout;
  // ASSERT because the rest of the test needs the account.
  ASSERT_TRUE(reg.RunUntil([&] { return !reg.registered.empty() || reg.disconnects; }))
      << reg.debug;
  ASSERT_EQ(reg.registered, std::vector<bool>{true}) << reg.debug;
  reg.xmpp.Disconnect();
  reg.Disconnected();

  TestClient again(p->host(), p->port(), "romeo@quillet.test", "<&\"'>pass");
  again.xmpp.SetCAFile(p->ca_file().string());
  EXPECT_TRUE(again.LogIn()) << again.debug;

  // The same name twice is refused.
  TestClient twice(p->host(), p->port(), "romeo@quillet.test", "x");
  // This attempt's wait result is not asserted; the vector check below fails on its own if no
  // result arrived.
  twice.xmpp.SetCAFile(p->ca_file().string());
  twice.xmpp.SetRegisterAsNewUser(true);
  twice.xmpp.Connect();
  twice.RunUntil([&] { return !twice.registered.empty() || twice.disconnects; });
  EXPECT_EQ(twice.registered, std::vector<bool>{false});
}

TEST(Prosody, ServerFoundBySrv) {
  auto p = StartProsody();
  fixtures::DnsServer dns;
  // Two records for the same service; only xmpp.quillet.test is given an address, so login
  // succeeds only if the engine reaches that target.
  dns.AddSrv("_xmpp-client._tcp.quillet.test", "far.quillet.test", 9, 20, 100);
  dns.AddSrv("_xmpp-client._tcp.quillet.test", "xmpp.quillet.test", p->port(), 10, 5);
  dns.AddHost("xmpp.quillet.test", "127.0.0.1");
  dns.Start();

  // The host and port given here point nowhere, so a successful login shows the address came from
  // the SRV lookup.
  TestClient c("unused.invalid", 1);
  c.xmpp.SetCAFile(p->ca_file().string());
  c.xmpp.SetUseDNSSrv(true);
  // Points the engine's lookups at the fixture DNS server instead of the system resolver.
  c.xmpp.SetDNSServers({*platform::ParseDnsServer(dns.server())});
  EXPECT_TRUE(c.LogIn()) << c.debug;
  EXPECT_NE(c.debug.find("Found SRV: 127.0.0.1 " + std::to_string(p->port())), std::string::npos)
      << c.debug;
}

TEST(Prosody, CertificateForAnotherHostIsRefusedUnlessTrusted) {
  auto p = StartProsody(With([](auto& o) { o.certificate = ServerCertificate::OtherHost; }));
  auto refused = ClientFor(*p);
  EXPECT_FALSE(refused->LogIn());
  // An empty auth list shows the refusal happened during TLS, before any authentication was
  // attempted.
  EXPECT_TRUE(refused->auth.empty());
  EXPECT_NE(refused->debug.find("Certificate does not match host: "), std::string::npos)
      << refused->debug;
  EXPECT_NE(refused->debug.find(p->cert_fingerprint()), std::string::npos);
  // The window offers to trust this certificate: the failure carries its fingerprint.
  EXPECT_EQ(refused->xmpp.LastFailure().Kind, TXMPPFailureKind::CertificateWrongHost);
  EXPECT_EQ(refused->xmpp.LastFailure().Fingerprint, p->cert_fingerprint());

  // A second client pinned to that exact fingerprint is let through despite the host mismatch.
  auto trusted = ClientFor(*p);
  trusted->xmpp.SetTrustedFingerprint(p->cert_fingerprint());
  EXPECT_TRUE(trusted->LogIn()) << trusted->debug;
  EXPECT_NE(trusted->debug.find("trusted by its fingerprint"), std::string::npos);
}

TEST(Prosody, ServerKilledMidSession) {
  auto p = StartProsody();
  auto c = ClientFor(*p);
  ASSERT_TRUE(c->LogIn()) << c->debug;
  p->Kill();
  EXPECT_TRUE(c->Disconnected()) << c->debug;
  EXPECT_FALSE(c->xmpp.Active());
  // Exactly one disconnect must be reported for the killed connection.
  EXPECT_EQ(c->disconnects, 1);
  // And the engine can go again once the server is back.
  p->Start();
  // The same client object logs in again, so the engine must leave nothing from the dropped
  // session that blocks a new one.
  EXPECT_TRUE(c->LogIn()) << c->debug;
}

}  // namespace
}  // namespace quillet::xmpp
