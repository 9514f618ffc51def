// The login panel on the offscreen platform, driven by the keyboard, with the real control
// on a fake core and virtual time.
#include "app/ui/login_panel.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "fixtures/process.h"
#include "login_fakes.h"
#include "look/skin.h"
#include "platform/clock.h"
#include "platform/simpleeventloop.h"
#include "qt_app.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
using xmpp::TXMPPFailureKind;

// The control runs on a SimpleEventLoop over a ManualClock, so its timers advance only when a test
// calls `loop.RunFor`.
struct PanelRig : ::testing::Test {
  // These initialisers depend on declaration order. `settings` needs `home`, `lang` needs
  // `settings.Paths()` and `loop` needs `clock`, and each is declared after what it uses.
  PanelRig()
      : settings(TPaths::Under(home.path())), lang(settings.Paths().LanguageDir()), loop(clock) {
    quillet::testing::QtApp();
    lang.SetLanguage("English");
    skins.ApplySkinColor(0);
    panel = std::make_unique<Tfmlogin>(control, lang, skins);
    panel->resize(420, 560);
    panel->show();
  }
  // Types the account, tabs to the password, types it, and presses Return to submit.
  void Type(const char* account, const char* password) {
    panel->AccountBox()->lineEdit()->setFocus();
    QTest::keyClicks(panel->AccountBox()->lineEdit(), account);
    QTest::keyClick(panel->AccountBox()->lineEdit(), Qt::Key_Tab);
    QTest::keyClicks(panel->PasswordEdit(), password);
    QTest::keyClick(panel->PasswordEdit(), Qt::Key_Return);
  }
  QString Status() const { return panel->StatusLabel()->text(); }

  fixtures::TempDir home{"login_panel"};
  TSettings settings;
  look::TLangManager lang;
  platform::ManualClock clock;
  platform::SimpleEventLoop loop;
  look::TSkinManager skins;
  FakeLoginCore core;
  // Declared after everything it takes, so all of them exist before it is built. The panel is made
  // only later, in the constructor body.
  TLoginControl control{loop, settings, lang, core};
  std::unique_ptr<Tfmlogin> panel;
};

// Checking cbusr and picking index 2 leads to "lastshow" 3 under the account in the settings file.
// The core is told the account and then to connect. The panel disables its inputs and shows
// progress, and phase 4 moves the progress to position 4.
TEST_F(PanelRig, TypingAndEnterLogIn) {
  EXPECT_EQ(panel->findChild<QLabel*>("lbemail")->text(), "Username:");
  EXPECT_EQ(panel->LoginButton()->text(), "Sign in");
  EXPECT_EQ(panel->AvailabilityBox()->count(), 6);
  EXPECT_EQ(panel->AvailabilityBox()->currentText(), "Available");
  // Busy, by the keyboard: the availability list follows the password in the tab order.
  panel->AvailabilityBox()->setCurrentIndex(2);
  panel->findChild<QCheckBox*>("cbusr")->setChecked(true);
  Type("juliet@quillet.test", "pw");
  EXPECT_EQ(core.calls, (std::vector<std::string>{"account juliet@quillet.test pw", "connect"}));
  EXPECT_EQ(settings.Ini().ReadInteger("juliet@quillet.test", "lastshow", 0), 3);
  EXPECT_EQ(Status(), "Connecting");
  EXPECT_FALSE(panel->PasswordEdit()->isEnabled());
  EXPECT_FALSE(panel->LoginButton()->isEnabled());
  EXPECT_TRUE(panel->Progress()->isVisibleTo(panel.get()));
  core.phase(4);
  EXPECT_EQ(panel->Progress()->Position(), 4);
}

// Tab walks the inputs in the listed order. Return in the account box also logs in.
TEST_F(PanelRig, TabWalksTheInputsInOrderAndEnterInTheAccountLogsIn) {
  panel->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  panel->AccountBox()->setFocus();
  const std::vector<QWidget*> order{panel->PasswordEdit(),
                                    panel->AvailabilityBox(),
                                    panel->findChild<QCheckBox*>("cbusr"),
                                    panel->findChild<QCheckBox*>("cbpsw"),
                                    panel->findChild<QCheckBox*>("cbauto"),
                                    panel->LoginButton()};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
  panel->PasswordEdit()->setText("pw");
  panel->AccountBox()->setEditText("juliet@quillet.test");
  QTest::keyClick(panel->AccountBox()->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(core.Connects(), 1);
  // Hiding the panel (the main window takes over) ends the supervision of the attempt.
  panel->hide();
  EXPECT_FALSE(control.TimeoutRunning() || control.AnimationRunning());
}

// Romeo is stored as "LOGGED IN" with the password "old". SetView lets the control fill the panel,
// so leaving the account box loads "old". Return in the account box must not reload it over the
// newly typed "new".
TEST_F(PanelRig, TypedListedAccountLoadsOnceAndKeepsANewPassword) {
  settings.Ini().WriteBool("romeo@quillet.test", "LOGGED IN", true);
  settings.StorePassword("romeo@quillet.test", "old");
  control.SetView(panel.get());
  panel->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  QLineEdit* account = panel->AccountBox()->lineEdit();
  panel->AccountBox()->setFocus();
  account->clear();
  QTest::keyClicks(account, "romeo@quillet.test");
  QTest::keyClick(account, Qt::Key_Tab);
  EXPECT_EQ(panel->PasswordEdit()->text(), "old");
  panel->PasswordEdit()->clear();
  QTest::keyClicks(panel->PasswordEdit(), "new");
  QTest::keyClick(account, Qt::Key_Return);
  EXPECT_EQ(core.calls.front(), "account romeo@quillet.test new");
}

// An account without "@" raises a warning box, and nothing is sent to the core.
TEST_F(PanelRig, AccountWithoutAtIsRefusedWithAWarning) {
  Type("juliet", "pw");
  auto* box = panel->findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Bad username!");
  EXPECT_EQ(box->windowTitle(), "Warning");
  EXPECT_TRUE(core.calls.empty());
  box->close();
}

// A server close after authentication starts a 30-second countdown, and one second of virtual time
// brings it to 29. Escape hides the cancel link, and after 60 more seconds there is still only the
// first connect.
TEST_F(PanelRig, CountdownShowsAndEscapeCancelsIt) {
  Type("juliet@quillet.test", "pw");
  core.authenticated = true;
  // The failure's fifth field is the certificate fingerprint; here it and the other three are
  // empty.
  control.Disconnected(false, {TXMPPFailureKind::ClosedByServer, {}, {}, {}, {}});
  EXPECT_EQ(Status(), "Timeout\nReconnect in 30 seconds");
  EXPECT_TRUE(panel->CancelLink()->isVisibleTo(panel.get()));
  EXPECT_TRUE(panel->PasswordEdit()->isEnabled());
  loop.RunFor(1s);
  EXPECT_EQ(Status(), "Timeout\nReconnect in 29 seconds");
  QTest::keyClick(panel.get(), Qt::Key_Escape);
  EXPECT_FALSE(panel->CancelLink()->isVisibleTo(panel.get()));
  loop.RunFor(60s);
  EXPECT_EQ(core.Connects(), 1);
}

// An untrusted certificate shows the trust button, with its 64-character fingerprint split into
// groups in the status. Clicking the button makes the second-to-last call carry that fingerprint
// after the password.
TEST_F(PanelRig, CertificateFailureOffersToTrustIt) {
  Type("juliet@quillet.test", "pw");
  const std::string fp(64, 'A');
  control.Disconnected(false, {TXMPPFailureKind::CertificateNotTrusted, {}, {}, {}, fp});
  ASSERT_TRUE(panel->TrustButton()->isVisibleTo(panel.get()));
  EXPECT_EQ(panel->TrustButton()->text(), "Trust this certificate");
  EXPECT_TRUE(Status().contains("AAAA AAAA")) << Status().toStdString();  // grouped to wrap
  QTest::mouseClick(panel->TrustButton(), Qt::LeftButton);
  EXPECT_EQ(core.calls[core.calls.size() - 2], "account juliet@quillet.test pw " + fp);
  EXPECT_FALSE(panel->TrustButton()->isVisibleTo(panel.get()));
}

}  // namespace
}  // namespace quillet::app
