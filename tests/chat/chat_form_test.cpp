// The conversation window's widget over its real logic, on the offscreen platform: the keys
// of the input box, files from the clipboard and from drops, the connected state, the pen,
// the tab strip, the avatar column and closing.
#include "chat/ui/chat_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include "chat/ui/conversationview.h"
#include "fixtures/process.h"
#include "look/qlskin.h"
#include "platform/qt/qteventloop.h"
#include "qt_app.h"

namespace quillet::chat {
namespace {

// Unlike the shared fake, keeps the raw chat states for comparison with the enum, and only the
// recipient of each nudge.
struct Engine : IChatEngine {
  void SendChatMessage(const std::string& to, const std::string& text,
                       const xmpp::TFontSpec&) override {
    messages.push_back(to + ":" + text);
  }
  void SendChatState(const std::string&, xmpp::TChatStates state) override {
    states.push_back(state);
  }
  void SendNudge(const std::string& to, const std::string&) override { nudges.push_back(to); }
  std::vector<std::string> messages, nudges;
  std::vector<xmpp::TChatStates> states;
};

struct ChatFormTest : ::testing::Test {
  struct Setup {
    // Declared between lang and conversation, so member order makes the Qt application, skin
    // colour and language ready before the conversation takes *skins.Skin() and before the form is
    // built.
    Setup(look::TSkinManager& skins, look::TLangManager& lang) {
      testing::QtApp();
      skins.ApplySkinColor(0);
      lang.SetLanguage("English");
    }
  };
  ChatFormTest() {
    // The window takes the form as its view in its own constructor, so the form learns of the
    // window only here.
    form.SetWindow(&window);
    window.SetContactInfo("Ann", "at the lake", xmpp::xswAvailable);
    form.SetContactStatus(xmpp::xswAvailable, "at the lake");
    // Shown and activated before any test sends keys or checks visibility.
    form.show();
    form.activateWindow();
  }

  fixtures::TempDir dir{"chat_form"};
  look::TSkinManager skins;
  // The temporary folder serves as the language folder.
  look::TLangManager lang{dir.path()};
  Setup setup{skins, lang};
  TEmoticonTable table;
  TConversation conversation{*skins.Skin(), table, [] { return TDateTime{46369.5}; }};
  Engine engine;
  platform::QtEventLoop loop;
  TChatForm form{skins, lang, conversation};
  TChatWindow window{"ann@example.org",
                     "",
                     conversation,
                     form,
                     engine,
                     lang,
                     loop,
                     platform::SteadyClock::Instance()};
};

TEST_F(ChatFormTest, EnterSendsAndShiftEnterBreaksTheLine) {
  QTest::keyClicks(form.Input(), "first");
  // Shift+Return inserts a line break instead of sending.
  QTest::keyClick(form.Input(), Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(form.Input(), "second");
  EXPECT_EQ(form.Input()->toPlainText(), "first\nsecond");
  EXPECT_TRUE(engine.messages.empty());
  QTest::keyClick(form.Input(), Qt::Key_Enter);  // the keypad's Enter too
  ASSERT_EQ(engine.messages.size(), 1u);
  // The engine gets "jid:text" with the line break kept, and the box is emptied by the send.
  EXPECT_EQ(engine.messages[0], "ann@example.org:first\nsecond");
  EXPECT_TRUE(form.Input()->toPlainText().isEmpty());
  EXPECT_NE(conversation.ViewLines().back().find("second"), std::string::npos);
  // Typing sent composing before; sending makes it active.
  ASSERT_FALSE(engine.states.empty());
  EXPECT_EQ(engine.states.front(), xmpp::csComposing);
  EXPECT_EQ(engine.states.back(), xmpp::csActive);
  // The send button does the same; an empty box sends nothing.
  QTest::mouseClick(form.SendButton(), Qt::LeftButton);
  EXPECT_EQ(engine.messages.size(), 1u);
}

TEST_F(ChatFormTest, FilesFromTheClipboardAndFromDropsGoToTheWindowNotIntoTheText) {
  std::vector<std::string> pasted, dropped;
  form.OnPasteFiles = [&](const std::vector<std::string>& p) { pasted = p; };
  form.OnSendFiles = [&](const std::vector<std::string>& p) { dropped = p; };
  // Each MIME payload lists the given local files plus an https URL; the expected lists hold only
  // the local paths, so the non-file URL must be left out.
  auto files = [](std::initializer_list<const char*> paths) {
    // The clipboard takes ownership of data given to setMimeData; for the drop below, a unique_ptr
    // owns it instead.
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const char* p : paths) urls << QUrl::fromLocalFile(p);
    urls << QUrl("https://example.org/not-a-file");
    data->setUrls(urls);
    return data;
  };
  QApplication::clipboard()->setMimeData(files({"/tmp/a.txt", "/tmp/b.txt"}));
  QTest::keyClick(form.Input(), Qt::Key_V, Qt::ControlModifier);
  // Pasted files reach OnPasteFiles, and the box stays empty.
  EXPECT_EQ(pasted, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}));
  EXPECT_TRUE(form.Input()->toPlainText().isEmpty());
  QApplication::clipboard()->setMimeData(files({"/tmp/c.txt"}));
  // Shift+Insert pastes too, and each paste replaces the recorded list rather than extending it.
  QTest::keyClick(form.Input(), Qt::Key_Insert, Qt::ShiftModifier);
  EXPECT_EQ(pasted, (std::vector<std::string>{"/tmp/c.txt"}));
  // Plain text still pastes as text.
  QApplication::clipboard()->setText("words");
  QTest::keyClick(form.Input(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(form.Input()->toPlainText(), "words");

  std::unique_ptr<QMimeData> drop(files({"/tmp/d.bin"}));
  // The form has to accept the entering drag, as a real drag needs before any drop.
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, drop.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent event(QPointF(50, 50), Qt::CopyAction, drop.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&form, &event);
  // A drop goes to OnSendFiles, not to the paste callback.
  EXPECT_EQ(dropped, (std::vector<std::string>{"/tmp/d.bin"}));
}

TEST_F(ChatFormTest, DisconnectedWindowDisablesItsControlsAndSaysWhy) {
  window.SetConnected(false);
  // All six controls must be disabled; a failure names the widget by its objectName.
  for (QWidget* w :
       std::initializer_list<QWidget*>{form.Input(), form.SendButton(), form.NudgeButton(),
                                       form.FileButton(), form.CallButton(), form.EmoticonButton()})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(form.InfoBar()->isVisible());
  // The bar shows exactly the language's "offline" text.
  EXPECT_EQ(form.InfoBar()->text().toStdString(), lang.GetText("offline"));
  window.SetConnected(true);
  // Reconnecting enables the input and hides the bar again.
  EXPECT_TRUE(form.Input()->isEnabled());
  EXPECT_FALSE(form.InfoBar()->isVisible());
  // An away contact: the info bar says the status, lower case.
  window.SetContactInfo("Ann", "", xmpp::xswAway);
  EXPECT_TRUE(form.InfoBar()->isVisible());
  // Only containment of the "chatinfoline" text is checked, not the status wording.
  EXPECT_NE(form.InfoBar()->text().toStdString().find(lang.GetText("chatinfoline")),
            std::string::npos);
}

TEST_F(ChatFormTest, PenMovesWhileTheContactTypesAndStopsWhenPaused) {
  window.SetPeerChatState(xmpp::csComposing);
  // Composing starts the pen timer and sets both the state line text and the caption's typing
  // text.
  EXPECT_TRUE(form.PenTimer().isActive());
  EXPECT_EQ(form.StateLine()->Text().toStdString(), lang.GetText("statuscomposing"));
  EXPECT_NE(form.windowTitle().toStdString().find(lang.GetText("captiontyping")),
            std::string::npos);
  const int frame = form.StateLine()->Frame();
  // The frame must change within 3 s, which shows the timer is moving the pen.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form.StateLine()->Frame() != frame; }, 3000));
  window.SetPeerChatState(xmpp::csPaused);
  EXPECT_FALSE(form.PenTimer().isActive());
  // Paused stops the timer but keeps a frame (0 or more); only gone clears it to -1 and gives the
  // caption back as the bare name.
  EXPECT_GE(form.StateLine()->Frame(), 0) << "paused keeps the pen, still";
  EXPECT_EQ(form.StateLine()->Text().toStdString(), lang.GetText("statuspaused"));
  window.SetPeerChatState(xmpp::csGone);
  EXPECT_EQ(form.StateLine()->Frame(), -1);
  EXPECT_EQ(form.windowTitle().toStdString(), "Ann");
}

TEST_F(ChatFormTest, TabStripShowsForTwoAndCtrlTabAsksToSwitch) {
  std::vector<bool> switches;
  std::vector<int> selected;
  form.OnSwitchTab = [&](bool forward) { switches.push_back(forward); };
  form.OnTabSelected = [&](int i) { selected.push_back(i); };
  form.SetTabs({"0Ann"}, 0);
  // A single conversation hides the strip.
  EXPECT_FALSE(form.Tabs()->isVisible());
  form.SetTabs({"0Ann", "1Bob"}, 0);
  ASSERT_TRUE(form.Tabs()->isVisible());
  EXPECT_EQ(form.Tabs()->tabText(1), "Bob");
  // Labels lose their first character; the "1" flag gives Bob a different text colour from Ann's
  // "0".
  EXPECT_NE(form.Tabs()->tabTextColor(1), form.Tabs()->tabTextColor(0)) << "unread stands out";
  EXPECT_TRUE(selected.empty()) << "the program's own changes select nothing";
  QTest::keyClick(form.Input(), Qt::Key_Tab, Qt::ControlModifier);
  QTest::keyClick(form.Input(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  // Ctrl+Tab asks to move forward (true) and Ctrl+Shift+Backtab backward (false); neither fires
  // OnTabSelected, as the final check shows.
  EXPECT_EQ(switches, (std::vector<bool>{true, false}));
  // A change of the current index outside SetTabs is reported with that index.
  form.Tabs()->setCurrentIndex(1);
  EXPECT_EQ(selected, std::vector<int>{1});
}

TEST_F(ChatFormTest, AvatarColumnSizesAndSlides) {
  std::vector<std::tuple<int, int, bool>> stored;
  form.OnAvatarLayout = [&](int top, int bottom, bool shown) {
    stored.emplace_back(top, bottom, shown);
  };
  // With shown set to true, the contact picture is 64+2 wide and the column 64+30; the arguments 1
  // and 2 are only passed through.
  form.SetAvatarLayout(1, 2, true);
  EXPECT_EQ(form.ContactPicture()->width(), 64 + 2);
  EXPECT_EQ(form.AvatarColumn()->width(), 64 + 30);
  form.ToggleAvatars();
  // Hiding slides, so the test polls for up to 3 s; the callback then stores the same top and
  // bottom with shown set to false.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.AvatarColumn()->isVisible(); }, 3000));
  EXPECT_EQ(stored.back(), std::make_tuple(1, 2, false));
  form.ToggleAvatars();
  // Showing again slides the column back to its full 94-pixel width.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.AvatarColumn()->width() == 64 + 30; }, 3000));
  EXPECT_TRUE(form.AvatarColumn()->isVisible());
}

TEST_F(ChatFormTest, ANudgeShakesTheWindowAndPutsItBack) {
  // A known start position, against which the shake's movement and its return are measured.
  form.move(200, 150);
  const QPoint start = form.pos();
  bool moved = false;
  window.NudgeReceived();
  ASSERT_TRUE(window.Shaking());
  // Polls until shaking ends and notes whether the form ever left its start; moved stays true once
  // set.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        moved = moved || form.pos() != start;
        return !window.Shaking();
      },
      5000));
  EXPECT_TRUE(moved);
  // The shake ends exactly where it began, and the conversation's last line carries the
  // nudge-received text.
  EXPECT_EQ(form.pos(), start);
  EXPECT_NE(conversation.ViewLines().back().find(lang.GetText("nudgereceived")), std::string::npos);
}

TEST_F(ChatFormTest, EscapeClosesUnlessTheProgramKeepsTheWindow) {
  bool keep = true;
  int closed = 0;
  // CanClose is asked on Escape; while it returns false, the form stays and OnClosed is not
  // called.
  form.CanClose = [&] { return !keep; };
  form.OnClosed = [&] { ++closed; };
  QTest::keyClick(form.Input(), Qt::Key_Escape);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(closed, 0);
  keep = false;
  QTest::keyClick(form.Input(), Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
  // Once closing is allowed, one Escape hides the form and calls OnClosed exactly once.
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace quillet::chat
