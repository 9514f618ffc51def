// The main window on the offscreen platform: its status menu and rules, the status message
// edited in place, the pages, and where it is placed.
#include "app/ui/main_window.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include "app/core.h"
#include "fixtures/process.h"
#include "platform/simpleeventloop.h"
#include "qt_app.h"

namespace quillet::app {
namespace {

using namespace roster;

// Tests the main roster window on the offscreen platform. PlaceOnScreens is checked alone as a
// pure function. The other tests share MainFixture, which builds settings, languages and the core
// in a temporary home, sets the account name in the core and owns a TfmMain whose desktop probe
// reads two fixture fields. Each test shows the window, calls SetConnected(true) and then drives
// it through the status menu, the status text editor, the page strip or Exit and Logout. It checks
// the result in the core's XMPP state, the settings file and the widgets.
TEST(PlaceOnScreens, AStoredPointOffEveryScreenIsCentredOnTheFirst) {
  // A point inside either area keeps its place. Otherwise the 420x600 window is centred on the
  // first area: (1920-420)/2 = 750 and (1050-600)/2 = 225. The second area ends at x = 3200, so
  // 3300 lies off every screen.
  const std::vector<QRect> areas = {QRect(0, 0, 1920, 1050), QRect(1920, 0, 1280, 1024)};
  struct Case {
    QPoint stored;
    QRect expected;
  } cases[] = {
      {QPoint(100, 200), QRect(100, 200, 420, 600)},
      {QPoint(2000, 10), QRect(2000, 10, 420, 600)},          // on the second screen
      {QPoint(-500, 100), QRect(750, 225, 420, 600)},         // left of every screen
      {QPoint(3300, 100), QRect(750, 225, 420, 600)},         // a screen that is gone
      {QPoint(-100000, -100000), QRect(750, 225, 420, 600)},  // never stored
  };
  for (const Case& c : cases) {
    // The stored x is streamed so a failure names its case.
    EXPECT_EQ(PlaceOnScreens(c.stored, QSize(420, 600), areas), c.expected) << c.stored.x();
  }
}

// Members are built in declaration order. home comes before settings, which needs its path;
// settings comes before lang; loop comes before core, which is handed the loop. Reordering the
// fields would pass unbuilt objects on.
struct MainFixture : ::testing::Test {
  MainFixture()
      : home("mainwindow"),
        settings(TPaths::Under(home.path())),
        lang(settings.Paths().LanguageDir()),
        core(loop, settings, lang) {
    // Called after the core is built and before the first widget is made.
    quillet::testing::QtApp();
    core.XMPP().SetUserName("juliet@quillet.test");
    skins.ApplySkinColor(0);
    window = std::make_unique<TfmMain>(core, skins);
    // PollDesktop gets its idle seconds and fullscreen flag through this hook, so a test sets
    // idle_seconds or fullscreen_in_front and then polls.
    window->ReadDesktop = [this](int& idle, bool& fullscreen) {
      idle = idle_seconds;
      fullscreen = fullscreen_in_front;
    };
  }
  // The checked item of a menu's status entries.
  static int Checked(QMenu* menu) {
    // Returns the data of the first action that is both checkable and checked, which is the status
    // value stored on that entry; -1 means nothing is checked.
    for (QAction* a : menu->actions()) {
      if (a->isCheckable() && a->isChecked()) return a->data().toInt();
    }
    return -1;
  }
  fixtures::TempDir home;
  TSettings settings;
  look::TLangManager lang;
  platform::SimpleEventLoop loop;
  TCore core;
  look::TSkinManager skins;
  std::unique_ptr<TfmMain> window;
  int idle_seconds = 0;
  bool fullscreen_in_front = false;
};

TEST_F(MainFixture, TheStatusMenuTheIdleRuleAndTheTray) {
  // With these two account values, the test below expects 120 idle seconds to switch the status to
  // be right back.
  settings.Ini().WriteInteger("juliet@quillet.test", "idledetect", 2);
  settings.Ini().WriteInteger("juliet@quillet.test", "idlestate", 1);
  // The panel's callback chooses the status sent on connect: kShowBusy goes out as xswDnD and is
  // checked in the menu.
  window->SetLoginPanel(new QWidget, [] { return kShowBusy; });  // the panel's choice
  window->show();
  window->SetConnected(true);
  EXPECT_EQ(core.XMPP().Show(), xmpp::xswDnD);
  EXPECT_EQ(Checked(window->StatusMenu()), kShowBusy);
  EXPECT_EQ(window->minimumWidth(), TfmMain::kListMinWidth);

  // The menu's "Ready to chat": sent, stored, checked.
  for (QAction* a : window->StatusMenu()->actions()) {
    // Only checkable actions count as status entries, the same rule Checked uses.
    if (a->data().toInt() == kShowChat && a->isCheckable()) a->trigger();
  }
  EXPECT_EQ(core.XMPP().Show(), xmpp::xswChat);
  EXPECT_EQ(settings.Ini().ReadInteger("juliet@quillet.test", "lastshow", -1), kShowChat);
  EXPECT_EQ(Checked(window->StatusMenu()), kShowChat);
  EXPECT_TRUE(window->Tray()->toolTip().contains(QString::fromStdString(lang.GetText("swChat"))));

  // Two idle minutes make it "be right back"; input brings it back.
  idle_seconds = 120;
  window->PollDesktop();
  EXPECT_EQ(core.XMPP().Show(), xmpp::xswAway);
  EXPECT_EQ(Checked(window->StatusMenu()), kShowBrb);
  // Three idle seconds count as input again, so the earlier status comes back. lastshow still
  // holds kShowChat, so the automatic away was never stored as the user's choice.
  idle_seconds = 3;
  window->PollDesktop();
  EXPECT_EQ(core.XMPP().Show(), xmpp::xswChat);
  EXPECT_EQ(settings.Ini().ReadInteger("juliet@quillet.test", "lastshow", -1), kShowChat);

  window->SetConnected(false);
  // Going offline stops idle polling, clears the menu's check and returns to the login width.
  EXPECT_FALSE(window->IdleTimer().isActive());
  EXPECT_EQ(Checked(window->StatusMenu()), -1);
  EXPECT_EQ(window->minimumWidth(), TfmMain::kLoginWidth);
}

TEST_F(MainFixture, TheStatusMessageIsEditedInPlace) {
  window->show();
  window->SetConnected(true);
  QTest::mouseClick(window->StatusTextButton(), Qt::LeftButton);
  QLineEdit* edit = window->StatusTextEditor();
  ASSERT_TRUE(edit->isVisible());
  QTest::keyClicks(edit, "at the ball");
  // Return commits the text: it goes to the XMPP state, to the account's personal message key and
  // onto the button.
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_FALSE(edit->isVisible());
  EXPECT_EQ(core.XMPP().StatusMessage(), "at the ball");
  EXPECT_EQ(settings.Ini().ReadString("juliet@quillet.test", "personal message", ""),
            "at the ball");
  EXPECT_EQ(window->StatusTextButton()->text(), "at the ball");

  // Escape gives the old text back and keeps the window open.
  QTest::mouseClick(window->StatusTextButton(), Qt::LeftButton);
  edit->setText("never mind");
  // Escape closes only the editor and sends nothing.
  QTest::keyClick(edit, Qt::Key_Escape);
  EXPECT_FALSE(edit->isVisible());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(core.XMPP().StatusMessage(), "at the ball");
}

TEST_F(MainFixture, PagesAndTheBoundsOfBothStates) {
  settings.Ini().WriteInteger(kRosterWindowSection, "left", 40);
  settings.Ini().WriteInteger(kRosterWindowSection, "top", 30);
  settings.Ini().WriteInteger(kRosterWindowSection, "width", 320);
  settings.Ini().WriteInteger(kRosterWindowSection, "height", 700);
  window->show();
  window->SetConnected(true);
  // The stored bounds for the connected state are applied as given.
  EXPECT_EQ(window->geometry(), QRect(40, 30, 320, 700));
  window->PageStrip()->setFocus();
  // Arrow keys on the focused strip change the page; the add contact button shows only on page 0.
  QTest::keyClick(window->PageStrip(), Qt::Key_Right);
  EXPECT_EQ(window->Page(), 1);
  EXPECT_FALSE(window->AddContactButton()->isVisible());
  QTest::keyClick(window->PageStrip(), Qt::Key_Left);
  EXPECT_EQ(window->Page(), 0);
  EXPECT_TRUE(window->AddContactButton()->isVisible());

  // The user's move is stored for the state it happens in.
  window->move(60, 50);
  EXPECT_EQ(settings.Ini().ReadInteger(kRosterWindowSection, "left", 0), 60);
  window->SetConnected(false);
  EXPECT_EQ(window->width(), TfmMain::kLoginWidth);
  // In the login state, moves are stored under loginleft, and the connected left stays at 60.
  window->move(80, 90);
  EXPECT_EQ(settings.Ini().ReadInteger(kRosterWindowSection, "loginleft", 0), 80);
  EXPECT_EQ(settings.Ini().ReadInteger(kRosterWindowSection, "left", 0), 60);
}

TEST_F(MainFixture, ExitAndLogoutAskAboutRunningTransfers) {
  window->show();
  window->SetConnected(true);
  std::vector<std::string> asked;
  bool answer = false;
  window->AskQuestion = [&](const std::string& question) {
    asked.push_back(question);
    return answer;
  };
  // With no active transfer, Logout asks nothing.
  window->Logout();  // nothing running: no question
  EXPECT_TRUE(asked.empty());

  core.Transfers().AddFile("s1", 0, "plan.pdf", "romeo@quillet.test/home", 1000, true);
  // A 1000-byte file with 400 bytes done counts as active.
  core.Transfers().FileStatus("s1", 400);
  ASSERT_EQ(core.Transfers().GetActiveTransferCount(), 1);
  // AskQuestion answers false, so Exit asks the transferactive text and goes no further.
  window->Exit();  // No: the program keeps running, the transfer too
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], lang.GetText("transferactive"));
  EXPECT_EQ(core.Transfers().GetActiveTransferCount(), 1);
  answer = true;
  window->Logout();  // Yes: broken off (this row has no stream behind it), then signed out
  EXPECT_EQ(asked.size(), 2u);
  bool broken = false;
  // The transfer has no stream behind it, so its cancel shows only as this console log line.
  for (const auto& e : core.Console().LogEntries()) {
    broken |= e.text == "file transfer s1: nothing to cancel";
  }
  EXPECT_TRUE(broken);
}

}  // namespace
}  // namespace quillet::app
