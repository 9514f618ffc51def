// Two programs talk through a private Prosody on the offscreen platform: juliet and romeo,
// each with the whole set of windows, sign in, become contacts and use their conversation
// windows as a person would, with the keyboard and the mouse.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "app/core.h"
#include "app/ui/chat_windows.h"
#include "app/ui/login_panel.h"
#include "app/ui/main_window.h"
#include "app/ui/program.h"
#include "chat/chatlog.h"
#include "chat/ui/chat_form.h"
#include "chat/ui/chatlog_window.h"
#include "chat/ui/conversationview.h"
#include "core_setup.h"
#include "fixtures/prosody.h"
#include "look/ui/skinbrowser.h"
#include "platform/qt/qteventloop.h"
#include "qt_app.h"
#include "qt_until.h"
#include "roster/ui/contactlist_window.h"
#include "roster/ui/subscribe_dialog.h"
#include "sample_shot.h"
#include "services/notify.h"
#include "xmpp/vcard.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
using chat::TChatForm;

const std::string kJuliet = "juliet@quillet.test";
const std::string kRomeo = "romeo@quillet.test";

using testing::QtUntil;

struct Program;
std::string Log(Program& p);

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// One person's program: its own settings folder, core and windows.
struct Program {
  Program(platform::QtEventLoop& loop, const fixtures::ProsodyServer& server,
          const std::filesystem::path& home, const std::string& jid)
      : jid(jid), settings(TPaths::Under(home)), lang(settings.Paths().LanguageDir()) {
    PointAtServer(settings, server);
    settings.Ini().WriteInteger(kMessengerSection, "usessl", 2);
    core = std::make_unique<TCore>(loop, settings, lang);
    core->XMPP().SetCAFile(server.ca_file().string());
    // Shares over the peer channel stay on loopback.
    core->Jingle().TransportOptions.Addresses = [] {
      return std::vector<std::string>{"127.0.0.1"};
    };
    windows = std::make_unique<TProgramWindows>(*core, loop, 1.0);
    // Questions get their answer from the test.
    windows->Chats().Ask = [this](QWidget*, const std::string&, const std::string& text) {
      asked.push_back(text);
      return answer;
    };
    windows->Main().show();
  }
  ~Program() {
    windows.reset();
    core.reset();
  }

  void SignIn() {
    core->Start();
    Tfmlogin& panel = windows->LoginPanel();
    panel.AccountBox()->lineEdit()->setText(QString::fromStdString(jid));
    panel.PasswordEdit()->setText("pw");
    QTest::keyClick(panel.PasswordEdit(), Qt::Key_Return);
    ASSERT_TRUE(QtUntil([&] { return windows->Main().Connected() && core->XMPP().LoggedIn(); }))
        << jid << ": " << panel.StatusLabel()->text().toStdString();
  }
  xmpp::TXMPPSubscription Subscription(const std::string& other) {
    const xmpp::RosterEntry* e = core->XMPP().FindRosterEntry(other);
    return e ? e->Subscription : xmpp::xsUnknown;
  }
  // The window with that contact, whichever resource it is bound to.
  TChatForm* Form(const std::string& other) {
    chat::TChatPages& pages = windows->Chats().Pages();
    for (size_t i = 0; i < pages.Count(); ++i)
      if (pages.Window(i).Jid() == other) return windows->Chats().Form(pages.Window(i));
    return nullptr;
  }
  std::string View(const std::string& other) {
    TChatForm* form = Form(other);
    return form ? Joined(form->Window() ? ViewLines(*form) : std::vector<std::string>{}) : "";
  }
  static const std::vector<std::string>& ViewLines(TChatForm& form) {
    return form.View()->Conversation()->ViewLines();
  }

  std::string jid;
  TSettings settings;
  look::TLangManager lang;
  std::unique_ptr<TCore> core;
  std::unique_ptr<TProgramWindows> windows;
  std::vector<std::string> asked;
  bool answer = false;
};

std::string Log(Program& p) {
  std::string all = "\n-- " + p.jid + "'s log:\n";
  for (const auto& e : p.core->Console().LogEntries()) all += e.text + "\n";
  return all;
}

struct ChatProsody : ::testing::Test {
  static void SetUpTestSuite() { quillet::testing::QtApp(); }

  ChatProsody()
      : server([] {
          fixtures::ProsodyOptions o;
          o.muc = o.proxy65 = false;
          return o;
        }()),
        home("chat_prosody") {
    for (const char* user : {"juliet", "romeo"}) server.AddUser(user, "pw");
    server.Start();
    juliet = std::make_unique<Program>(loop, server, home.path() / "juliet", kJuliet);
    romeo = std::make_unique<Program>(loop, server, home.path() / "romeo", kRomeo);
  }
  ~ChatProsody() override {
    juliet.reset();
    romeo.reset();
  }

  // Juliet asks romeo; each side accepts what its subscription dialog shows.
  void BecomeContacts() {
    juliet->core->XMPP().AddContact(kRomeo, "Friends");
    ASSERT_TRUE(QtUntil(
        [&] {
          for (Program* p : {juliet.get(), romeo.get()}) {
            roster::Tfmsubscribe& dialog = p->windows->Subscribe();
            if (dialog.isVisible()) QTest::mouseClick(dialog.AcceptButton(), Qt::LeftButton);
          }
          return juliet->Subscription(kRomeo) == xmpp::xsBoth &&
                 romeo->Subscription(kJuliet) == xmpp::xsBoth;
        },
        20s))
        << juliet->Subscription(kRomeo) << " " << romeo->Subscription(kJuliet);
    // Both see the other online.
    ASSERT_TRUE(QtUntil([&] {
      auto online = [](Program& p, const std::string& other) {
        const roster::TRosterItem* item = p.windows->Roster().Roster().FindItemByJid(other, false);
        return item && item->Status() == xmpp::xswAvailable;
      };
      return online(*juliet, kRomeo) && online(*romeo, kJuliet);
    }));
  }

  fixtures::ProsodyServer server;
  fixtures::TempDir home;
  platform::QtEventLoop loop;
  std::unique_ptr<Program> juliet, romeo;
};

TEST_F(ChatProsody, TypedMessagesStatesNudgesHistoryAndRecentConversation) {
  ASSERT_NO_FATAL_FAILURE(juliet->SignIn());
  ASSERT_NO_FATAL_FAILURE(romeo->SignIn());
  ASSERT_NO_FATAL_FAILURE(BecomeContacts());

  // Juliet opens the conversation from her list, as a double click does.
  const roster::TRosterItem* item = juliet->windows->Roster().Roster().FindItemByJid(kRomeo, false);
  juliet->windows->Roster().List().OnOpenChat(item->Jid(), item->Resource());
  TChatForm* mine = juliet->Form(kRomeo);
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(mine->isVisible());
  EXPECT_EQ(mine->Window()->Show(), xmpp::xswAvailable);
  EXPECT_FALSE(mine->InfoBar()->isVisible());

  // She writes: romeo's program opens his window in the background, text escaped and the
  // smiley a picture.
  QTest::keyClicks(mine->Input(), "Wherefore art thou <Romeo> :)");
  QTest::keyClick(mine->Input(), Qt::Key_Return);
  EXPECT_TRUE(mine->Input()->toPlainText().isEmpty());
  ASSERT_TRUE(QtUntil([&] { return romeo->View(kJuliet).find("Romeo&gt;") != std::string::npos; }))
      << romeo->View(kJuliet);
  TChatForm* his = romeo->Form(kJuliet);
  EXPECT_TRUE(his->isVisible());
  EXPECT_NE(romeo->View(kJuliet).find("*emoint"), std::string::npos) << romeo->View(kJuliet);
  EXPECT_NE(juliet->View(kRomeo).find("Wherefore art thou"), std::string::npos);

  // Romeo types back: juliet's window shows the pen and the words of the state line.
  QTest::keyClicks(his->Input(), "Here");
  ASSERT_TRUE(QtUntil([&] { return mine->Window()->PeerChatState() == xmpp::csComposing; }));
  EXPECT_EQ(mine->StateLine()->Text().toStdString(), juliet->lang.GetText("statuscomposing"));
  EXPECT_GE(mine->StateLine()->Frame(), 0);
  QTest::keyClick(his->Input(), Qt::Key_Return);
  ASSERT_TRUE(QtUntil([&] { return juliet->View(kRomeo).find("Here") != std::string::npos; }));

  // A nudge crosses and is noted on both sides.
  QTest::mouseClick(mine->NudgeButton(), Qt::LeftButton);
  ASSERT_TRUE(QtUntil([&] {
    return romeo->View(kJuliet).find(romeo->lang.GetText("nudgereceived")) != std::string::npos;
  }));
  EXPECT_NE(juliet->View(kRomeo).find(juliet->lang.GetText("nudgesent")), std::string::npos);

  // A file dropped on juliet's window is offered in romeo's, taken by its link, and arrives
  // whole; both windows say so.
  const std::filesystem::path sent = home.path() / "balcony.txt";
  const std::string bytes = std::string(300000, 'x') + "the end";
  std::ofstream(sent, std::ios::binary) << bytes;
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(sent.string()))});
  QDragEnterEvent enter(QPoint(80, 80), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(mine, &enter);
  QDropEvent drop(QPointF(80, 80), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(mine, &drop);
  std::string sid;
  ASSERT_TRUE(QtUntil([&] {
    const std::string view = romeo->View(kJuliet);
    const std::string_view link = "href=\"#a";
    const size_t at = view.find(link);
    if (at == std::string::npos) return false;
    const size_t from = at + link.size();
    sid = view.substr(from, view.find('"', from) - from);
    return true;
  })) << juliet->View(kRomeo)
      << Log(*juliet) << Log(*romeo);
  his->OnLink("#a" + sid);
  ASSERT_TRUE(QtUntil(
      [&] {
        return romeo->View(kJuliet).find("Receiving the file") != std::string::npos &&
               juliet->View(kRomeo).find("Sending the file") != std::string::npos;
      },
      20s))
      << Log(*juliet) << Log(*romeo);
  const std::string received = romeo->windows->Chats().FileEngine().ReceivedPath(sid);
  std::ifstream got(received, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), bytes) << received;

  // The history file holds the blocks as they came, and the history browser opens it.
  const std::filesystem::path history =
      chat::ListHistoryMonths(juliet->core->UserDir(), kRomeo).back().File;
  std::ifstream in(history);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("Wherefore art thou"), std::string::npos);
  EXPECT_NE(file.str().find("Here"), std::string::npos);
  QTest::mouseClick(mine->findChild<QToolButton*>("_history"), Qt::LeftButton);
  chat::TfmChatLog& browser = juliet->windows->ChatLog();
  EXPECT_TRUE(browser.isVisible());
  EXPECT_EQ(browser.OpenedFile(), history);
  EXPECT_TRUE(browser.View()->toPlainText().contains("Wherefore art thou"));
  browser.close();

  // Escape closes the window; opening it again shows the recent conversation on top.
  QTest::keyClick(mine->Input(), Qt::Key_Escape);
  ASSERT_TRUE(QtUntil([&] { return juliet->Form(kRomeo) == nullptr; }));
  // A nudge opens it again, shown.
  QTest::mouseClick(his->NudgeButton(), Qt::LeftButton);
  ASSERT_TRUE(QtUntil([&] { return juliet->Form(kRomeo) && juliet->Form(kRomeo)->isVisible(); }));
  juliet->windows->OpenConversation(kRomeo);
  mine = juliet->Form(kRomeo);
  ASSERT_NE(mine, nullptr);
  const std::string reopened = juliet->View(kRomeo);
  EXPECT_NE(reopened.find("#history"), std::string::npos) << reopened;
  EXPECT_NE(reopened.find("Wherefore art thou"), std::string::npos);
  EXPECT_TRUE(mine->Input()->hasFocus() || !mine->isActiveWindow());
}

TEST_F(ChatProsody, TabsInOneWindowAndAPopupForAWindowBehind) {
  ASSERT_NO_FATAL_FAILURE(juliet->SignIn());
  ASSERT_NO_FATAL_FAILURE(romeo->SignIn());
  ASSERT_NO_FATAL_FAILURE(BecomeContacts());

  // Two conversations in one window: the strip shows both and Ctrl+Tab switches.
  TProgramChats& chats = juliet->windows->Chats();
  TChatForm* first = chats.Open(kRomeo, {});
  ASSERT_TRUE(chats.Pages().OneWindow) << "conversations are tabs of one window by default";
  TChatForm* second = chats.Open("nurse@quillet.test", {});
  ASSERT_NE(first, second);
  EXPECT_FALSE(first->AddContactButton()->isEnabled()) << "romeo is in her list";
  // Romeo's new picture reaches the open window.
  const QImage before = first->ContactPicture()->pixmap().toImage();
  QImage face(48, 48, QImage::Format_RGB32);
  face.fill(QColor(0x2a, 0x7a, 0xb0));
  xmpp::TVcardRec card;
  card.FN = "Romeo Montague";
  card.PhotoData = testing::PngBytes(face);
  romeo->core->VCard().PublishVCard(card);
  EXPECT_TRUE(QtUntil([&] { return first->ContactPicture()->pixmap().toImage() != before; }));
  EXPECT_TRUE(second->AddContactButton()->isEnabled()) << "the nurse is not";
  EXPECT_TRUE(second->isVisible());
  EXPECT_FALSE(first->isVisible());
  EXPECT_TRUE(second->Tabs()->isVisible());
  EXPECT_EQ(second->Tabs()->count(), 2);
  QTest::keyClick(second->Input(), Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(second->isVisible());
  EXPECT_EQ(first->Tabs()->currentIndex(), 0);

  // Romeo writes while juliet's main window is in front and her romeo tab is behind:
  // the nurse tab goes to the front, romeo's tab turns unread and a pop-up says so.
  first->Tabs()->setCurrentIndex(1);
  ASSERT_TRUE(second->isVisible());
  juliet->windows->Main().activateWindow();
  const int popups = juliet->windows->Notifier().PopupCount();
  romeo->windows->OpenConversation(kJuliet);
  QTest::keyClicks(romeo->Form(kJuliet)->Input(), "Art thou not Romeo?");
  QTest::keyClick(romeo->Form(kJuliet)->Input(), Qt::Key_Return);
  ASSERT_TRUE(
      QtUntil([&] { return juliet->View(kRomeo).find("Art thou not") != std::string::npos; }));
  EXPECT_TRUE(first->Window()->Unread());
  EXPECT_FALSE(first->isVisible()) << "an unread tab waits behind the one shown";
  EXPECT_EQ(juliet->windows->Notifier().PopupCount(), popups + 1);
  EXPECT_NE(chats.Pages().TabText(0)[0], '0') << chats.Pages().TabText(0);

  // Closing the tab shown brings up the one that takes its place, where it was.
  const QRect place = second->geometry();
  QTest::keyClick(second->Input(), Qt::Key_Escape);
  ASSERT_TRUE(QtUntil([&] { return chats.Pages().Count() == 1; }));
  EXPECT_TRUE(first->isVisible());
  EXPECT_EQ(first->geometry(), place);
  EXPECT_FALSE(first->Tabs()->isVisible()) << "one conversation has no strip";
}

}  // namespace
}  // namespace quillet::app
