// The login control on the real core against a private Prosody: why attempts fail, and a
// session taken over by another login of the same account.
#include <gtest/gtest.h>

#include "app/core.h"
#include "app/loginpanel.h"
#include "core_setup.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "login_fakes.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;

// One program: settings of its own, the core, the login control on it and a fake panel.
struct Client : IAppWindowFactory {
  Client(platform::EventLoop& loop, const fixtures::ProsodyServer& server, const char* name)
      : home(name),
        settings(TPaths::Under(home.path())),
        lang(settings.Paths().LanguageDir()),
        core(loop, settings, lang),
        side(core),
        control(loop, settings, lang, side) {
    PointAtServer(settings, server);
    settings.Ini().WriteInteger(kMessengerSection, "usessl", 2);
    core.XMPP().SetCAFile(server.ca_file().string());
    core.SetWindowFactories({.app = this});
    control.SetView(&view);
    view.account = "juliet@quillet.test";
  }
  ILoginWindow* LoginWindow() override { return &control; }
  // Types the password, presses login and waits for the attempt to be reported failed.
  bool Fails(platform::SimpleEventLoop& loop, const char* password) {
    view.password = password;
    control.Login();
    return loop.RunUntil([&] { return control.Failed() && view.enabled; }, 15s);
  }

  fixtures::TempDir home;
  TSettings settings;
  look::TLangManager lang;
  TCore core;
  TCoreLogin side;
  TLoginControl control;
  FakeLoginView view;
};

// A server with juliet's account, without the components the login does not need.
std::unique_ptr<fixtures::ProsodyServer> StartServer(fixtures::ServerCertificate certificate) {
  fixtures::ProsodyOptions o;
  o.muc = o.proxy65 = false;
  o.certificate = certificate;
  auto server = std::make_unique<fixtures::ProsodyServer>(o);
  server->AddUser("juliet", "pw");
  server->Start();
  return server;
}

TEST(LoginProsody, WrongPasswordThenLoginThenTakenOverElsewhere) {
  auto p = StartServer(fixtures::ServerCertificate::CaSigned);
  const fixtures::ProsodyServer& server = *p;
  platform::SimpleEventLoop loop;

  Client a(loop, server, "login_a");
  ASSERT_TRUE(a.Fails(loop, "wrong"));
  EXPECT_EQ(a.view.status, "Bad login or password");

  a.view.password = "pw";
  a.control.Login();
  ASSERT_TRUE(loop.RunUntil([&] { return a.core.XMPP().LoggedIn(); }, 15s)) << a.view.status;
  EXPECT_GT(a.view.position, 0);  // the engine's phases reached the bar
  a.control.Hidden();             // the main window takes over

  // The same account and resource from another program: the server keeps the newer one.
  Client b(loop, server, "login_b");
  b.view.password = "pw";
  b.control.Login();
  ASSERT_TRUE(
      loop.RunUntil([&] { return b.core.XMPP().LoggedIn() && !a.core.XMPP().Active(); }, 15s));
  EXPECT_EQ(a.view.status, "This account signed in from another place.");
  EXPECT_EQ(a.control.State(), TLoginControl::TState::Idle);
  EXPECT_FALSE(a.view.cancel_visible);
  EXPECT_TRUE(a.view.enabled);
  loop.RunFor(300ms);
  EXPECT_FALSE(a.core.XMPP().Active());
  EXPECT_TRUE(b.core.XMPP().LoggedIn());
}

TEST(LoginProsody, CertificateForAnotherHostIsTrustedOnRequest) {
  auto p = StartServer(fixtures::ServerCertificate::OtherHost);
  const fixtures::ProsodyServer& server = *p;
  platform::SimpleEventLoop loop;

  Client a(loop, server, "login_cert");
  ASSERT_TRUE(a.Fails(loop, "pw"));
  EXPECT_TRUE(a.view.trust_visible);
  EXPECT_EQ(a.control.UntrustedFingerprint(), server.cert_fingerprint());
  EXPECT_NE(a.view.status.find(server.cert_fingerprint()), std::string::npos) << a.view.status;

  a.control.TrustCertificate();
  ASSERT_TRUE(loop.RunUntil([&] { return a.core.XMPP().LoggedIn(); }, 15s)) << a.view.status;
  EXPECT_EQ(a.settings.Ini().ReadString("juliet@quillet.test", kTrustFingerprintKey),
            server.cert_fingerprint());
}

}  // namespace
}  // namespace quillet::app
