// The login against a real ejabberd the test starts itself: SCRAM with channel binding,
// DIGEST-MD5 (which Prosody 0.12 no longer has) and non-ASCII passwords.
#include "fixtures/ejabberd.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_client.h"

namespace quillet::xmpp {
namespace {

using fixtures::EjabberdOptions;
using fixtures::EjabberdPasswords;
using fixtures::EjabberdServer;

class Ejabberd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EjabberdServer::Available(&why)) GTEST_SKIP() << "skipped: " << why;
  }

  static std::unique_ptr<EjabberdServer> Start(const std::function<void(EjabberdOptions&)>& edit) {
    EjabberdOptions o;
    edit(o);
    auto s = std::make_unique<EjabberdServer>(o);
    s->AddUser("juliet", "r0m30");
    s->Start();
    return s;
  }

  static std::unique_ptr<TestClient> ClientFor(const EjabberdServer& s,
                                               const std::string& jid = "juliet@quillet.test",
                                               const std::string& password = "r0m30") {
    auto c = std::make_unique<TestClient>(s.host(), s.port(), jid, password);
    c->xmpp.SetCAFile(s.ca_file().string());
    return c;
  }
};

struct BindingCase {
  const char* name;
  EjabberdPasswords store;
  const char* scram_hash;
  TXMPPAuthModes forced;  // amNone: the engine's own choice
  const char* mechanism;
  const char* first;  // the start of the initial response
};

// Over TLS 1.2, where tls-unique (all 23.01 knows) is the binding to use.
TEST_F(Ejabberd, LoginOverTls12WithEachMechanism) {
  const BindingCase cases[] = {
      {"SCRAM store, SHA-1", EjabberdPasswords::Scram, "sha", amNone, "SCRAM-SHA-1-PLUS",
       "p=tls-unique,,n=juliet,r="},
      {"SCRAM store, SHA-256", EjabberdPasswords::Scram, "sha256", amNone, "SCRAM-SHA-256-PLUS",
       "p=tls-unique,,n=juliet,r="},
      {"plain store", EjabberdPasswords::Plain, "sha", amNone, "SCRAM-SHA-256-PLUS",
       "p=tls-unique,,n=juliet,r="},
      {"plain store, DIGEST-MD5 chosen", EjabberdPasswords::Plain, "sha", amDigestMD5,
       "DIGEST-MD5", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = Start([&](auto& o) {
      o.passwords = k.store;
      o.scram_hash = k.scram_hash;
      o.tls12_only = true;
    });
    auto c = ClientFor(*s);
    if (k.forced != amNone) c->xmpp.BeforeAuthenticate = [&](TXMPPAuthModes& m) { m = k.forced; };
    EXPECT_TRUE(c->LogIn()) << c->debug;
    EXPECT_NE(c->debug.find("TLS established (TLSv1.2)"), std::string::npos) << c->debug;
    auto [mechanism, first] = c->AuthSent();
    EXPECT_EQ(mechanism, k.mechanism);
    EXPECT_TRUE(first.starts_with(k.first)) << first;
  }
}

// 23.01 offers -PLUS over TLS 1.3 as well, names no binding types and knows no
// tls-exporter: binding would be refused, so the client logs in with plain SCRAM, saying "n"
// (a "y" would make a server that offers -PLUS refuse).
TEST_F(Ejabberd, Tls13WithoutNamedBindingsUsesPlainScram) {
  auto s = Start([](auto&) {});
  auto c = ClientFor(*s);
  EXPECT_TRUE(c->LogIn()) << c->debug;
  EXPECT_NE(c->debug.find("TLS established (TLSv1.3)"), std::string::npos) << c->debug;
  auto [mechanism, first] = c->AuthSent();
  EXPECT_EQ(mechanism, "SCRAM-SHA-1");
  EXPECT_TRUE(first.starts_with("n,,n=juliet,r=")) << first;
}

// ejabberd resourcepreps stored passwords, which agrees with SASLprep on these.
TEST_F(Ejabberd, NonAsciiPasswords) {
  auto s = Start([](auto& o) { o.tls12_only = true; });
  const std::pair<const char*, const char*> cases[] = {
      {"romeo", "p\u00e4ssw\u00f6rd"},
      {"mercutio", "soft\u00adhyphen"},  // mapped to nothing on both sides
  };
  for (const auto& [user, password] : cases) {
    SCOPED_TRACE(user);
    s->AddUser(user, password);
    auto c = ClientFor(*s, std::string(user) + "@quillet.test", password);
    EXPECT_TRUE(c->LogIn()) << c->debug;
    EXPECT_EQ(c->AuthSent().first, "SCRAM-SHA-1-PLUS");
  }
}

}  // namespace
}  // namespace quillet::xmpp
