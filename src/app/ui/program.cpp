/*
 * Builds every window of the desktop program once, in an order where each part exists before the
 * callbacks that use it, and connects the parts to the core through std::function members. The
 * skin, login control and main window come first; the contact list, history page, contact dialogs,
 * emoticon picker, headlines and notifier follow, and the conversation windows are wired last in
 * WireChats. The event list is shared by the history page and the connection handler, which loads
 * it on sign-in and saves it on sign-out or destruction. The chat log browser and the console are
 * made on first use. The object registers itself as the core's window factories only at the very
 * end of construction.
 */
#include "app/ui/program.h"

#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <ctime>

#include "app/ui/chat_windows.h"
#include "app/ui/console_window.h"
#include "app/ui/file_list.h"
#include "app/ui/login_panel.h"
#include "app/ui/main_window.h"
#include "chat/chatlog.h"
#include "chat/ui/chat_form.h"
#include "chat/ui/chatlog_window.h"
#include "chat/ui/headline_window.h"
#include "chat/ui/history_window.h"
#include "chat/ui/icons_window.h"
#include "chat/ui/qtpictures.h"
#include "roster/ui/addbuddy_dialog.h"
#include "roster/ui/addgroup_dialog.h"
#include "roster/ui/contactlist_window.h"
#include "roster/ui/rosterpainter.h"
#include "roster/ui/subscribe_dialog.h"
#include "services/notify.h"
#include "services/ui/desktop_notify.h"
#include "services/ui/notify_window.h"

namespace quillet::app {

// Members are built in declaration order, so skins_, store_, group_settings_ and login_core_ exist
// before the body runs; the group settings ask the core for the user name at each call, not once
// here.
TProgramWindows::TProgramWindows(TCore& core, platform::EventLoop& loop, double ratio)
    : core_(core),
      store_(core.Settings().Ini(), loop),
      group_settings_(core.Settings(), [&core] { return core.XMPP().UserName(); }),
      login_core_(core) {
  skins_.SetRatio(ratio);
  // A stored scheme outside 0..3 falls back to 0: a stored 7 or -1 applies scheme 0.
  const int64_t scheme = core.Settings().Ini().ReadInteger(kMessengerSection, "skincolor", 0);
  skins_.ApplySkinColor(scheme >= 0 && scheme <= 3 ? static_cast<int>(scheme) : 0);
  look::TLangManager& lang = core.Lang();
  xmpp::TXMPP& x = core.XMPP();

  // The login control comes first because the login panel takes it by reference.
  login_ = std::make_unique<TLoginControl>(loop, core.Settings(), lang, login_core_);
  main_ = std::make_unique<TfmMain>(core, skins_);
  // SetLoginPanel hands the panel to the main window, which the header records as its owner.
  panel_ = new Tfmlogin(*login_, lang, skins_, nullptr);
  // The callback reads the panel's availability each time the main window asks, not once here.
  main_->SetLoginPanel(panel_, [this] { return panel_->Availability(); });

  // Texts are looked up through the language manager at each call rather than copied once.
  roster_ = new roster::TfmRoster(skins_, x, store_,
                                  [&lang](std::string_view key) { return lang.GetText(key); });
  roster_->List().AvatarDir = core.VCard().AvatarDir();
  roster_->Log = [&core](const std::string& text) { core.Console().Log(text); };
  main_->SetContactList(roster_);
  // The history page shares events_ with the connection handler below, which fills and saves it.
  history_ = new chat::TfmHistory(skins_, lang, events_);
  main_->SetHistoryPage(history_);
  history_->OnShowHistory = [this](const std::string& jid, double date) {
    ChatLog().OpenOn(jid, date);
  };
  // When the main window is on page 1, the options menu takes the history filter entries; on any
  // other page it takes the contact list's options.
  main_->FillListOptions = [this](QMenu& menu) {
    if (main_->Page() == 1) {
      history_->FillFilterMenu(menu);
    } else {
      roster_->FillListOptions(menu);
    }
  };
  main_->OnShowOffline = [this](bool show) { roster_->List().SetShowOffline(show); };
  main_->OnAddContact = [this](QPoint) { ShowAddContact(); };
  // On sign-out the events go to the user folder, when there is one, and nothing else runs. On
  // sign-in the list learns the account before the view copies its detail setting. The
  // conversations then refresh their contacts, and the events are reloaded with the current local
  // time and the account's historydays value.
  main_->OnConnectedChanged = [this, &core](bool connected) {
    if (chats_) chats_->Pages().SetConnected(connected);
    if (!connected) {
      if (!core.UserDir().empty()) events_.SaveEvents(chat::EventsFile(core.UserDir()));
      return;
    }
    const std::string account = core.XMPP().UserName();
    roster_->List().Connected(account);
    roster_->View().SetDetailed(roster_->List().Detailed());
    if (chats_) chats_->ContactsChanged();
    if (!core.UserDir().empty()) {
      const int64_t keep = core.Settings().AccountInteger(account, "historydays");
      events_.LoadEvents(chat::EventsFile(core.UserDir()),
                         chat::DateTimeNumber(chat::ToLocalTime(std::chrono::system_clock::now())),
                         static_cast<int>(keep));
      history_->Refresh();
      // Only a chat log browser that already exists is moved to the folder; one made later by
      // ChatLog() reads the folder at that point.
      if (chatlog_) chatlog_->SetUserDir(core.UserDir());
    }
  };
  roster_->OnAddContact = [this] { ShowAddContact(); };

  // The subscription dialog sends its answers as raw XML through the connection and shows gateway
  // addresses in their display form.
  subscribe_ = std::make_unique<roster::Tfmsubscribe>(
      skins_, lang, [&x](const std::string& xml) { x.SendXML(xml); },
      [&x](const std::string& jid) { return x.GatewayDisplayJid(jid); });
  creator_ = std::make_unique<roster::TGroupCreator>(
      roster_->List(), group_settings_,
      [&x](const std::string& address) { return x.IsGateway && x.IsGateway(address); });
  addgroup_ = std::make_unique<roster::Tfmaddgroup>(skins_, lang, *creator_);
  roster_->OnCreateGroup = [this] { addgroup_->ShowDialog(); };
  // An address already in the roster, matched on the bare JID, counts as present, so the adder can
  // refuse a duplicate.
  adder_ = std::make_unique<roster::TContactAdder>(
      [this](const std::string& jid) {
        return roster_->Roster().FindItemByJid(jid, false) != nullptr;
      },
      [&x](const std::string& jid, const std::string& group) { x.AddContact(jid, group); });
  addbuddy_ = std::make_unique<roster::Tfmaddbuddy>(skins_, lang, *adder_);

  // The user's own icons are loaded before the picker and the contact painter receive the table.
  emoticons_.LoadCustom(core.Settings().Paths().CustomIconsDir().string());
  codec_ = std::make_unique<chat::TQtPictureCodec>();
  icons_ = std::make_unique<chat::TfmIcons>(skins_, lang, emoticons_, *codec_);
  roster_->View().Painter().Emoticons = &emoticons_;  // smileys in names and status texts

  // The stamp is taken from the clock each time it is asked for, not when this is built.
  headlines_ =
      std::make_unique<chat::THeadlines>([] { return chat::LocalStamp(std::time(nullptr)); });
  // Read for each headline: the signed-in account's headline option, on unless set otherwise.
  headlines_->ShowOnArrival = [&core] {
    return core.Settings().Ini().ReadBool(core.XMPP().UserName(), "headline", true);
  };
  fmheadline_ = std::make_unique<chat::Tfmheadline>(skins_, lang, *headlines_);

  // Pop-ups where the window system lets a program place its windows, else the desktop's
  // notification service.
  if (services::CanPlacePopups()) {
    popups_ = std::make_unique<services::TQtNotifyWindows>(skins_, &emoticons_);
    // Only the pop-up notifier takes the event loop.
    notifier_ = std::make_unique<services::TNotifier>(loop, *popups_);
  } else {
    desktop_notifications_ =
        std::make_unique<services::TDesktopNotifications>(QDBusConnection::sessionBus(), skins_);
    notifier_ = std::make_unique<services::TNotifier>(*desktop_notifications_);
  }
  // Notifications are held back while the effective status is busy or the main window reports full
  // screen.
  notifier_->DoNotDisturb = [this] { return main_->Status().Effective() == roster::kShowBusy; };
  notifier_->FullScreen = [this] { return main_->Status().FullScreen(); };
  // Clicking a notification opens the conversation with its JID; the second argument is not used.
  notifier_->OnClick = [this](const std::string& jid, const std::string&) {
    OpenConversation(jid);
  };
  // Conversations are wired last because their callbacks reach the picker, notifier, history and
  // list made above.
  WireChats(loop);

  // Presses on the main window's icon reach eventFilter below before the icon sees them.
  main_->_sysicon->installEventFilter(this);
  // The core gets the factories only after every window is built.
  core.SetWindowFactories({.app = this, .roster = this, .chat = this});
}

TProgramWindows::~TProgramWindows() {
  // The core loses the factories first, so it asks for no window while members are torn down.
  core_.SetWindowFactories({});
  // Events are saved on the same terms as on sign-out: signed in, with a user folder.
  if (main_->Connected() && !core_.UserDir().empty()) {
    events_.SaveEvents(chat::EventsFile(core_.UserDir()));
  }
  roster_->View().Painter().Emoticons = nullptr;  // the table goes before the main window
}

ILoginWindow* TProgramWindows::LoginWindow() {
  return login_.get();
}

IMainWindow* TProgramWindows::MainWindow() {
  return main_.get();
}

roster::IContactList* TProgramWindows::ContactList() {
  return &roster_->List();
}

roster::ISubscriptionDialog* TProgramWindows::SubscriptionDialog() {
  return &subscribe_->Requests();
}

// The hash is not used; the bytes are wrapped without a copy and decoded at once into the main
// window's picture.
void TProgramWindows::OwnPicture(const std::string&, std::string_view data) {
  main_->SetOwnPicture(
      QImage::fromData(QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()))));
}

// Profile cards only produce a console line with their JID.
void TProgramWindows::OwnCard(const xmpp::TVcardRec& card) {
  core_.Console().Log("own profile card: " + card.Jid);
}

void TProgramWindows::ContactCard(const xmpp::TVcardRec& card) {
  core_.Console().Log("profile card: " + card.Jid);
}

chat::IChatWindows* TProgramWindows::ChatWindows() {
  return chats_.get();
}

void TProgramWindows::Notify(const std::string& jid, const std::string& resource,
                             const std::string& text_key) {
  // The title is the display name for that resource; the picture is the contact's avatar found by
  // bare JID, left empty when the contact is not listed, has no avatar or its picture data is
  // missing.
  const std::string name = core_.XMPP().GetDisplayName(jid, resource);
  std::string picture;
  if (const roster::TRosterItem* item = roster_->Roster().FindItemByJid(jid, false);
      item && item->Avatar) {
    picture = roster_->List().PictureData(item->Avatar->Hash).value_or("");
  }
  notifier_->ShowNotification(picture, jid, name, core_.Lang().GetText(text_key), name);
}

// Creates the conversation windows and gives them every callback they need from the roster, main
// window and core; it also hooks logout, picture changes and the list's open-chat request to them.
void TProgramWindows::WireChats(platform::EventLoop& loop) {
  chats_ = std::make_unique<TProgramChats>(core_, skins_, emoticons_, events_, loop);
  TProgramChats& c = *chats_;
  c.Contact = [this](const std::string& jid, const std::string& resource) {
    TChatContact contact;
    roster::TRoster& roster = roster_->Roster();
    // The exact resource is tried first, then any entry for the bare JID; with neither, the
    // contact comes back unlisted with its default values.
    roster::TRosterItem* item = roster.FindItemExact(jid, resource);
    if (!item) item = roster.FindItemByJid(jid, false);
    if (!item) return contact;
    contact.Listed = true;
    // A rename set by the user wins over the roster name.
    contact.Name = item->Rename.empty() ? item->RawName() : item->Rename;
    contact.StatusText = item->StatusText;
    contact.Show = item->Status();
    if (item->Avatar) contact.PictureHash = item->Avatar->Hash;
    return contact;
  };
  c.ContactPicture = [this](const std::string& hash) {
    const std::optional<std::string> data = roster_->List().PictureData(hash);
    // A missing picture gives a null image.
    return data ? QImage::fromData(QByteArray::fromStdString(*data)) : QImage();
  };
  c.OwnPicture = [this] { return main_->OwnPicture(); };
  c.FileEngine().ContactResource = [this](const std::string& jid) {
    const roster::TRosterItem* item = roster_->Roster().FindItemByJid(jid, false);
    // Files go to the contact's resource only while it is online; otherwise the resource is empty.
    return item && item->Status() != roster::TRoster::kOfflineStatus ? item->Resource()
                                                                     : std::string();
  };
  c.ClientConnected = [this] { return main_->Connected(); };
  c.Popup = [this](const std::string& jid, const std::string& resource, const std::string& key) {
    // The account's alert option for messages governs the conversations' pop-ups.
    if (core_.Settings().AccountBool(core_.XMPP().UserName(), "alert_message"))
      Notify(jid, resource, key);
  };
  c.OnEmoticons = [this](chat::TChatForm& form) {
    // The picker can outlive the form, so the insert goes through a guarded pointer and is dropped
    // once the form has closed.
    QPointer<chat::TChatForm> target(&form);
    icons_->ShowFor(*form.EmoticonButton(), [target](const std::string& code) {
      if (target) target->InsertText(code);
    });
  };
  c.OnHistory = [this](const std::string& jid) {
    // The chat log opens on the current local time.
    ChatLog().OpenOn(jid,
                     chat::DateTimeNumber(chat::ToLocalTime(std::chrono::system_clock::now())));
  };
  c.OnAddContact = [this](const std::string&) { ShowAddContact(); };
  // Calls and sound clips have their own windows; until they come, the console says so.
  c.OnCall = [this](const std::string& jid) { core_.Console().Log("call requested: " + jid); };
  c.OnClip = [this](const std::string& jid) {
    core_.Console().Log("sound clip requested: " + jid);
  };
  // Signing out closes every conversation.
  main_->OnLogout = [this] { chats_->CloseAll(); };
  // Any picture change refreshes all conversations, whichever contact it belongs to.
  roster_->List().OnPictureChanged = [this](const std::string&) { chats_->ContactsChanged(); };
  roster_->List().OnOpenChat = [this](const std::string& jid, const std::string& resource) {
    OpenConversation(jid, resource);
  };
}

void TProgramWindows::OpenConversation(const std::string& jid, const std::string& resource,
                                       const std::string& text) {
  // Text goes in only when a form opened and the text is not empty.
  chat::TChatForm* form = chats_->Open(jid, resource);
  if (form && !text.empty()) form->InsertText(text);
}

chat::TfmChatLog& TProgramWindows::ChatLog() {
  if (!chatlog_) {
    // Made with the user folder of the moment; the connection handler moves it when a later
    // sign-in sets the folder.
    chatlog_ = std::make_unique<chat::TfmChatLog>(skins_, core_.Lang(), core_.UserDir());
  }
  return *chatlog_;
}

TfmConsole& TProgramWindows::Console() {
  if (!console_) console_ = std::make_unique<TfmConsole>(core_);
  return *console_;
}

void TProgramWindows::ShowAddContact() {
  // Without a connection the dialog is not shown.
  if (!main_->Connected()) return;
  addbuddy_->ShowDialog(roster_->List().GroupCaptions());
  QWidget* button = main_->AddContactButton();
  // The dialog's right edge lines up with the button's and its top sits 2 pixels below it: with a
  // 100-pixel button and a 300-pixel dialog the x offset is -200. A hidden button centres the
  // dialog on the main window instead.
  QPoint at =
      button->isVisible()
          ? button->mapToGlobal(QPoint(button->width() - addbuddy_->width(), button->height() + 2))
          : main_->geometry().center() - addbuddy_->rect().center();
  addbuddy_->move(at);
}

bool TProgramWindows::eventFilter(QObject* watched, QEvent* event) {
  // With the debug switch the window icon opens the colour schemes and the console.
  if (watched == main_->_sysicon && event->type() == QEvent::MouseButtonPress &&
      core_.DebugMode()) {
    DebugMenu();
    // The press is consumed, so the icon does nothing else with it.
    return true;
  }
  // Every other event takes the default path.
  return QObject::eventFilter(watched, event);
}

void TProgramWindows::DebugMenu() {
  // The menu is built at each press, and exec blocks until an entry is chosen or the menu is
  // dismissed.
  QMenu menu(main_.get());
  const char* const kSchemes[] = {"cream", "blue", "green", "silver"};
  // The four entries match the 0..3 range the constructor accepts; the scheme in use is ticked.
  for (int i = 0; i < 4; ++i) {
    QAction* a = menu.addAction(kSchemes[i]);
    a->setCheckable(true);
    a->setChecked(skins_.SkinColor() == i);
    connect(a, &QAction::triggered, this, [this, i] { skins_.ApplySkinColor(i); });
  }
  menu.addSeparator();
  connect(menu.addAction("Debug monitor"), &QAction::triggered, this, [this] {
    Console().show();
    Console().raise();
  });
  connect(menu.addAction("File transfers"), &QAction::triggered, this,
          [this] { ShowFileList(core_.Transfers()); });
  // Only the quit entry takes its caption from the language texts.
  connect(menu.addAction(QString::fromStdString(core_.Lang().GetText("fmMain.mquit"))),
          &QAction::triggered, this, [this] { main_->Exit(); });
  // The menu opens just below the icon's left edge.
  menu.exec(main_->_sysicon->mapToGlobal(QPoint(0, main_->_sysicon->height())));
}

}  // namespace quillet::app
