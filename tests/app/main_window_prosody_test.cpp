// The program's windows on the Qt event loop against a private Prosody: juliet signs in
// through the login panel and works her contact list with the mouse and the keyboard while
// romeo, a second engine on the same loop, asks, comes online, changes and leaves.
#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

#include "app/core.h"
#include "app/ui/login_panel.h"
#include "app/ui/main_window.h"
#include "app/ui/program.h"
#include "core_setup.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "platform/qt/qteventloop.h"
#include "qt_app.h"
#include "qt_until.h"
#include "roster/ui/addgroup_dialog.h"
#include "roster/ui/contactlist_window.h"
#include "roster/ui/rosterpainter.h"
#include "roster/ui/subscribe_dialog.h"
#include "xmpp/vcard.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
using roster::TRosterItem;

const std::string kJuliet = "juliet@quillet.test";
const std::string kRomeo = "romeo@quillet.test";

using testing::QtUntil;

// A PNG of `size`, the picture romeo publishes.
std::string Picture(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(0x2a, 0x7a, 0xb0));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// An engine of its own on the program's loop: romeo, or a look at juliet's server roster.
struct Peer {
  Peer(platform::EventLoop& loop, const fixtures::ProsodyServer& server, const std::string& jid,
       const std::string& resource, const std::filesystem::path& avatars)
      : xmpp(loop) {
    xmpp.SetServer(server.host());
    xmpp.SetPort(server.port());
    xmpp.SetUserName(jid);
    xmpp.SetPassword("pw");
    xmpp.SetResourcename(resource);
    xmpp.SetCAFile(server.ca_file().string());
    card.SetXMPP(&xmpp);
    card.SetAvatarDir(avatars.string());
  }
  bool LogIn() {
    xmpp.Connect();
    return QtUntil([&] { return xmpp.LoggedIn(); });
  }
  xmpp::TXMPP xmpp;
  xmpp::TXMPPVCard card;
};

struct MainProsody : ::testing::Test {
  static void SetUpTestSuite() { quillet::testing::QtApp(); }

  MainProsody()
      : server([] {
          fixtures::ProsodyOptions o;
          o.muc = o.proxy65 = false;
          return o;
        }()),
        home("main_prosody"),
        settings(TPaths::Under(home.path())),
        lang(settings.Paths().LanguageDir()) {
    for (const char* user : {"juliet", "romeo"}) server.AddUser(user, "pw");
    server.Start();
    PointAtServer(settings, server);
    settings.Ini().WriteInteger(kMessengerSection, "usessl", 2);
    core = std::make_unique<TCore>(loop, settings, lang);
    core->XMPP().SetCAFile(server.ca_file().string());
    windows = std::make_unique<TProgramWindows>(*core, loop, 1.0);
    windows->Main().move(40, 40);
    windows->Main().show();
    romeo = std::make_unique<Peer>(loop, server, kRomeo, "garden", home.path() / "romeo");
  }
  ~MainProsody() override {
    romeo.reset();
    windows.reset();
    core.reset();
  }

  roster::TfmRoster& List() { return windows->Roster(); }
  TRosterItem* RomeoItem() { return List().Roster().FindItemByJid(kRomeo, false); }
  xmpp::TXMPPSubscription Subscription(xmpp::TXMPP& x, const std::string& jid) {
    const xmpp::RosterEntry* e = x.FindRosterEntry(jid);
    return e ? e->Subscription : xmpp::xsUnknown;
  }
  // Juliet's roster as the server gives it to a fresh login of her account.
  std::optional<xmpp::RosterEntry> ServerEntry(const std::string& jid) {
    Peer probe(loop, server, kJuliet, "probe", home.path() / "probe");
    EXPECT_TRUE(probe.LogIn());
    const xmpp::RosterEntry* e = probe.xmpp.FindRosterEntry(jid);
    std::optional<xmpp::RosterEntry> entry;
    if (e) entry = *e;
    probe.xmpp.Disconnect();
    return entry;
  }

  // Juliet types her account and password into the login panel and presses Enter.
  void SignIn() {
    core->Start();
    Tfmlogin& panel = windows->LoginPanel();
    QLineEdit* account = panel.AccountBox()->lineEdit();
    account->clear();
    QTest::keyClicks(account, QString::fromStdString(kJuliet));
    panel.PasswordEdit()->clear();
    QTest::keyClicks(panel.PasswordEdit(), "pw");
    QTest::keyClick(panel.PasswordEdit(), Qt::Key_Return);
    ASSERT_TRUE(QtUntil([&] { return windows->Main().Connected(); }))
        << panel.StatusLabel()->text().toStdString();
    ASSERT_TRUE(QtUntil([&] { return core->XMPP().LoggedIn(); }));
  }

  // Romeo asks; juliet's subscription dialog accepts by its button; romeo's engine approves
  // her request back. Then juliet files him under "Friends".
  void BecomeFriends() {
    ASSERT_TRUE(romeo->LogIn());
    romeo->xmpp.SendPresence();  // the server passes requests to available resources only
    romeo->xmpp.AddContact(kJuliet, "");
    roster::Tfmsubscribe& dialog = windows->Subscribe();
    ASSERT_TRUE(QtUntil([&] { return dialog.isVisible(); }));
    EXPECT_EQ(dialog.Requests().EntryText(1), kRomeo);
    QTest::mouseClick(dialog.AcceptButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_TRUE(QtUntil([&] {
      return Subscription(core->XMPP(), kRomeo) == xmpp::xsBoth &&
             Subscription(romeo->xmpp, kJuliet) == xmpp::xsBoth;
    })) << Subscription(core->XMPP(), kRomeo)
        << " " << Subscription(romeo->xmpp, kJuliet);
    core->XMPP().SetContactGroup(kRomeo, "Friends");
    ASSERT_TRUE(QtUntil([&] { return RomeoItem() && RomeoItem()->Group().Name() == "Friends"; }));
  }

  // The centre of a shown entry, in the roster view's coordinates.
  static QPoint Centre(const roster::TRosterComponent& entry) {
    return QPoint(entry.Left + entry.Width / 2, entry.Top() + entry.Height() / 2);
  }

  fixtures::ProsodyServer server;
  fixtures::TempDir home;
  TSettings settings;
  look::TLangManager lang;
  platform::QtEventLoop loop;
  std::unique_ptr<TCore> core;
  std::unique_ptr<TProgramWindows> windows;
  std::unique_ptr<Peer> romeo;
};

TEST_F(MainProsody, SignInSubscriptionThenRomeosPresenceAndPicture) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  EXPECT_TRUE(windows->Roster().isVisible());
  EXPECT_FALSE(windows->LoginPanel().isVisible());
  ASSERT_NO_FATAL_FAILURE(BecomeFriends());
  const std::optional<xmpp::RosterEntry> stored = ServerEntry(kRomeo);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Subscription, xmpp::xsBoth);
  EXPECT_EQ(stored->Group, "Friends");

  // Online with a status text and a picture.
  const QSize size(40, 30);
  xmpp::TVcardRec card;
  card.FN = "Romeo Montague";
  card.PhotoData = Picture(size);
  romeo->xmpp.SetStatusMessage("under the balcony");
  romeo->card.PublishVCard(card);
  ASSERT_TRUE(QtUntil([&] {
    TRosterItem* item = RomeoItem();
    return item && item->Status() == xmpp::xswAvailable && item->Avatar;
  })) << (RomeoItem() ? RomeoItem()->Status() : -1);
  TRosterItem* item = RomeoItem();
  EXPECT_EQ(item->Group().Name(), "Friends");
  EXPECT_EQ(item->StatusText, "under the balcony");
  auto* picture = dynamic_cast<roster::TQtRosterPicture*>(item->Avatar.get());
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(windows->Roster().View().Painter().Pictures().Image(*picture).size(), size);

  // Away, then gone.
  romeo->xmpp.SetShow(xmpp::xswAway);
  EXPECT_TRUE(QtUntil([&] { return RomeoItem() && RomeoItem()->Status() == xmpp::xswAway; }));
  romeo->xmpp.Disconnect();
  EXPECT_TRUE(QtUntil(
      [&] { return RomeoItem() && RomeoItem()->Status() == roster::TRoster::kOfflineStatus; }));
}

TEST_F(MainProsody, RenameInPlaceDragToAnotherGroupAndDelete) {
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_NO_FATAL_FAILURE(BecomeFriends());
  ASSERT_TRUE(QtUntil([&] { return RomeoItem() && RomeoItem()->Status() == xmpp::xswAvailable; }));
  roster::TRosterView& view = List().View();

  // F2 on his entry, a new name, Enter.
  view.setFocus();
  QTest::mouseClick(&view, Qt::LeftButton, {}, Centre(*RomeoItem()));
  ASSERT_EQ(List().Roster().Selected(), RomeoItem());
  QTest::keyClick(&view, Qt::Key_F2);
  QLineEdit& editor = view.Editor();
  ASSERT_TRUE(editor.isVisible());
  editor.selectAll();
  QTest::keyClicks(&editor, "My Romeo");
  QTest::keyClick(&editor, Qt::Key_Return);
  EXPECT_FALSE(editor.isVisible());
  EXPECT_EQ(RomeoItem()->Rename, "My Romeo");
  // The list's settings reach the file once its writes are quiet.
  EXPECT_EQ(settings.Ini().ReadString(kRomeo, "rename", ""), "My Romeo");
  EXPECT_TRUE(QtUntil([&] {
    return TIniFile(settings.Ini().FileName()).ReadString(kRomeo, "rename", "") == "My Romeo";
  }));

  // A new group from the create-group dialog, then a drag onto its header.
  roster::Tfmaddgroup& addgroup = windows->AddGroup();
  addgroup.ShowDialog();
  QTest::keyClicks(addgroup.NameEdit(), "Family");
  QTest::keyClick(addgroup.NameEdit(), Qt::Key_Return);
  roster::TGroup* family = List().Roster().FindGroup("Family");
  ASSERT_NE(family, nullptr);
  const QPoint from = Centre(*RomeoItem());
  const QPoint to = Centre(*family);
  QTest::mousePress(&view, Qt::LeftButton, {}, from);
  QTest::mouseMove(&view, from + QPoint(0, (to.y() - from.y()) / 2));
  QTest::mouseMove(&view, to);
  QTest::mouseRelease(&view, Qt::LeftButton, {}, to);
  ASSERT_TRUE(QtUntil([&] { return RomeoItem() && RomeoItem()->Group().Name() == "Family"; }));
  EXPECT_EQ(RomeoItem()->Rename, "My Romeo");
  EXPECT_EQ(RomeoItem()->Status(), xmpp::xswAvailable);
  std::optional<xmpp::RosterEntry> stored = ServerEntry(kRomeo);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Group, "Family");

  // Dropped outside the main window he opens a chat (the chat window is not built yet).
  std::string chat;
  List().List().OnOpenChat = [&](const std::string& jid, const std::string&) { chat = jid; };
  const QPoint here = Centre(*RomeoItem());
  const QPoint outside = view.mapFrom(&windows->Main(), QPoint(-60, 20));
  QTest::mousePress(&view, Qt::LeftButton, {}, here);
  QTest::mouseMove(&view, here + QPoint(-20, 0));
  QTest::mouseMove(&view, outside);
  QTest::mouseRelease(&view, Qt::LeftButton, {}, outside);
  EXPECT_EQ(chat, kRomeo);
  EXPECT_EQ(List().DragWindow(), nullptr);

  // The contact menu's delete, answered yes.
  std::string asked;
  List().Ask = [&](const std::string& question) {
    asked = question;
    return true;
  };
  std::unique_ptr<QMenu> menu = List().ContactMenu(*RomeoItem());
  QAction* remove = menu->findChild<QAction*>("fmRoster.mnubuddydel");
  ASSERT_NE(remove, nullptr);
  remove->trigger();
  EXPECT_NE(asked.find(kRomeo), std::string::npos) << asked;
  ASSERT_TRUE(QtUntil([&] { return !RomeoItem(); }));
  EXPECT_EQ(List().Roster().FindGroup("Family"), nullptr);
  EXPECT_FALSE(ServerEntry(kRomeo));
  // Romeo's side loses her subscription too.
  EXPECT_TRUE(QtUntil([&] { return Subscription(romeo->xmpp, kJuliet) != xmpp::xsBoth; }));
}

}  // namespace
}  // namespace quillet::app
