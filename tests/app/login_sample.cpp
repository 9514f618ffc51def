// Shows the login panel in its skinned form (420 x 600) in each colour scheme, one sheet per
// state: idle, connecting, a refused password, an untrusted certificate, the reconnect
// countdown. Run under a virtual X display (xvfb-run); QT_SCALE_FACTOR=2 for the @2x ones.
//   login_sample OUT_PREFIX      writes OUT_PREFIX-<state>[@2x].png
#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/ui/login_panel.h"
#include "fixtures/process.h"
#include "login_fakes.h"
#include "look/ui/baseform.h"
#include "platform/clock.h"
#include "platform/simpleeventloop.h"
#include "sample_shot.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
using xmpp::TXMPPFailureKind;

// Each form is 420 by 600 with a 16-pixel gap around it, so the desk built below for four forms is
// 4*420 + 5*16 = 1760 wide and 600 + 2*16 = 632 tall.
constexpr int kW = 420, kH = 600, kGap = 16;
constexpr int kCaption = 30;

class TfmSampleMain : public look::TBaseForm {
 public:
  TfmSampleMain(look::TSkinManager& skins, TLoginControl& control, look::TLangManager& lang)
      : TBaseForm(skins) {
    Sizable = false;
    _sysbtnmax->hide();
    setWindowTitle("Quillet Messenger");
    auto* layout = new QVBoxLayout(this);
    // The panel is laid out kCaption + 1 pixels below the form's top edge, which leaves that strip
    // above it free.
    layout->setContentsMargins(0, kCaption + 1, 0, 0);
    // The panel gets this form as its Qt parent, so the raw pointer stays valid for as long as the
    // form does.
    panel = new Tfmlogin(control, lang, skins, this);
    layout->addWidget(panel);
  }
  Tfmlogin* panel;
};

// One colour scheme: its skin, a core that answers nothing, the control and the form.
struct Scheme {
  // The members are built in declaration order, so core exists before control takes it by
  // reference in this initializer list. The skin's ratio and colour are set before the form is
  // made, which makes the form use them from the start.
  Scheme(int index, double ratio, platform::EventLoop& loop, TSettings& settings,
         look::TLangManager& lang)
      : control(loop, settings, lang, core) {
    skins.SetRatio(ratio);
    skins.ApplySkinColor(index);
    form = std::make_unique<TfmSampleMain>(skins, control, lang);
  }
  look::TSkinManager skins;
  FakeLoginCore core;
  TLoginControl control;
  std::unique_ptr<TfmSampleMain> form;
};

// Only the kind and the optional fingerprint are filled in; every other field keeps its default.
xmpp::TXMPPFailure Failure(TXMPPFailureKind kind, std::string fp = {}) {
  xmpp::TXMPPFailure f;
  f.Kind = kind;
  f.Fingerprint = std::move(fp);
  return f;
}

}  // namespace
}  // namespace quillet::app

int main(int argc, char** argv) {
  using namespace quillet;
  using namespace quillet::app;
  // A missing prefix exits with 2, which keeps it apart from the 1 returned when a shot fails.
  if (argc < 2) {
    std::fprintf(stderr, "usage: login_sample OUT_PREFIX\n");
    return 2;
  }
  QApplication qapp(argc, argv);
  const QString prefix = QString::fromLocal8Bit(argv[1]);
  // With QT_SCALE_FACTOR=2 the ratio is 2, which is above 1.5, so "@2x.png" is used; at a ratio of
  // 1 the file ends in ".png".
  const QString suffix = qapp.devicePixelRatio() > 1.5 ? "@2x.png" : ".png";

  // The settings sit in a temporary home. The account is marked logged in, has a stored password
  // and is named as the last login, so each panel opens with it filled in.
  fixtures::TempDir home("login_sample");
  TSettings settings(TPaths::Under(home.path()));
  const std::string account = "juliet@quillet.test";
  settings.Ini().WriteBool(account, "LOGGED IN", true);
  settings.StorePassword(account, "balcony");
  settings.Ini().WriteString(kLastLoginSection, "LAST_LOGIN", account);
  look::TLangManager lang(settings.Paths().LanguageDir());
  lang.SetLanguage("English");
  platform::ManualClock clock;
  platform::SimpleEventLoop loop(clock);

  const auto desk = testing::SampleDesk(4 * kW + 5 * kGap, kH + 2 * kGap);
  std::vector<std::unique_ptr<Scheme>> schemes;
  for (int i = 0; i < 4; ++i) {
    // All four schemes share one settings object, one language and one loop, so their timers all
    // advance together in each RunFor.
    schemes.push_back(std::make_unique<Scheme>(i, qapp.devicePixelRatio(), loop, settings, lang));
    // Form i is placed at x = 16 + i*436, which gives 16, 452, 888 and 1324.
    schemes.back()->form->setGeometry(kGap + i * (kW + kGap), kGap, kW, kH);
    schemes.back()->form->show();
  }
  const auto shoot = [&](const char* state) {
    const QString file = prefix + "-" + state + suffix;
    return testing::SaveSampleShot(*desk, file.toLocal8Bit().constData(), "login_sample", 500) == 0;
  };
  const auto each = [&](const std::function<void(Scheme&)>& step) {
    for (auto& s : schemes) step(*s);
  };
  // Because each later shot is written as ok && shoot(...), a failed shot skips the shots after
  // it, but the state steps still run.
  bool ok = shoot("idle");
  each([](Scheme& s) {
    s.control.Login();
    s.core.phase(4);
  });
  loop.RunFor(480ms);  // the light has swept a little way
  ok = ok && shoot("connecting");
  // The refused password comes in first as an authentication failure and then as the
  // disconnection, which leaves "Bad login or password" showing.
  each([](Scheme& s) {
    s.control.AuthenticationFailed(Failure(TXMPPFailureKind::NotAuthorized));
    s.control.Disconnected(false, Failure(TXMPPFailureKind::NotAuthorized));
  });
  ok = ok && shoot("failed");
  // A new Login is needed because the refused attempt left the control idle. The status then shows
  // this fingerprint.
  each([](Scheme& s) {
    s.control.Login();
    s.control.Disconnected(
        false, Failure(TXMPPFailureKind::CertificateNotTrusted,
                       "3F7A09C2D41E88B05C6F2A9137E4D0B8A1F65C03927DE4B18A0C5F3E6D72B914"));
  });
  ok = ok && shoot("certificate");
  // With authenticated set, a ClosedByServer loss starts the 30-second reconnect countdown. After
  // the 3 s run below, the status reads "Reconnect in 27 seconds".
  each([](Scheme& s) {
    s.control.Login();
    s.core.authenticated = true;
    s.control.Disconnected(false, Failure(TXMPPFailureKind::ClosedByServer));
  });
  loop.RunFor(3s);
  ok = ok && shoot("countdown");
  // The exit code is 0 only when all five shots were saved.
  return ok ? 0 : 1;
}
