// TProgramWindows: the desktop program's windows made once and wired to the core: the main
// window with the login panel and the contact list, the contact dialogs, the tray, and the
// developer console on request. It is the core's window factory for them.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "app/contactstore.h"
#include "app/core.h"
#include "app/groupsettings.h"
#include "app/loginpanel.h"
#include "chat/chats.h"
#include "chat/emoticons.h"
#include "chat/events.h"
#include "chat/headlines.h"
#include "look/skin.h"
#include "roster/contactdialogs.h"
#include "roster/contacts.h"

namespace quillet::roster {
class TfmRoster;
class Tfmsubscribe;
class Tfmaddgroup;
class Tfmaddbuddy;
}  // namespace quillet::roster

namespace quillet::chat {
class TfmIcons;
class TQtPictureCodec;
class Tfmheadline;
class TfmHistory;
class TfmChatLog;
}  // namespace quillet::chat

namespace quillet::services {
class TNotifier;
class TQtNotifyWindows;
class TDesktopNotifications;
}  // namespace quillet::services

namespace quillet::app {

class TfmMain;
class Tfmlogin;
class TfmConsole;
class TProgramChats;

class TProgramWindows : public QObject,
                        public IAppWindowFactory,
                        public roster::IRosterWindowFactory,
                        public roster::IProfileWindows,
                        public chat::IChatWindowFactory {
 public:
  // `ratio`: the screen's device pixel ratio, for the skin's pictures.
  TProgramWindows(TCore& core, platform::EventLoop& loop, double ratio);
  ~TProgramWindows() override;

  // IAppWindowFactory
  ILoginWindow* LoginWindow() override;
  IMainWindow* MainWindow() override;
  // IRosterWindowFactory
  roster::IContactList* ContactList() override;
  roster::ISubscriptionDialog* SubscriptionDialog() override;
  roster::IProfileWindows* ProfileWindows() override { return this; }
  // IProfileWindows: the own picture shows in the main window; the cards' windows come later.
  void OwnPicture(const std::string& hash, std::string_view data) override;
  void OwnCard(const xmpp::TVcardRec& card) override;
  void ContactCard(const xmpp::TVcardRec& card) override;
  // IChatWindowFactory: the conversation windows and the headline window.
  chat::IChatWindows* ChatWindows() override;
  chat::IHeadlineWindow* HeadlineWindow() override { return headlines_.get(); }

  look::TSkinManager& Skins() { return skins_; }
  TfmMain& Main() { return *main_; }
  Tfmlogin& LoginPanel() { return *panel_; }
  TLoginControl& Login() { return *login_; }
  roster::TfmRoster& Roster() { return *roster_; }
  roster::Tfmsubscribe& Subscribe() { return *subscribe_; }
  roster::Tfmaddgroup& AddGroup() { return *addgroup_; }
  roster::Tfmaddbuddy& AddBuddy() { return *addbuddy_; }
  // The emoticon table (the skin's set and the user's own) and its one picker window.
  chat::TEmoticonTable& Emoticons() { return emoticons_; }
  chat::TfmIcons& Icons() { return *icons_; }
  chat::Tfmheadline& Headlines() { return *fmheadline_; }
  chat::TEventList& Events() { return events_; }
  chat::TfmHistory& History() { return *history_; }
  // The history browser, made on first use for the signed-in account's folder.
  chat::TfmChatLog& ChatLog();
  services::TNotifier& Notifier() { return *notifier_; }
  TProgramChats& Chats() { return *chats_; }
  // Opens the conversation with a contact (from the list, a pop-up or an xmpp: address).
  void OpenConversation(const std::string& jid, const std::string& resource = {},
                        const std::string& text = {});
  // The developer console, made on first use.
  TfmConsole& Console();
  // The add-contact dialog below the main window's button, or centred on the main window.
  void ShowAddContact();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void DebugMenu();
  void Notify(const std::string& jid, const std::string& resource, const std::string& text_key);
  void WireChats(platform::EventLoop& loop);

  TCore& core_;
  look::TSkinManager skins_;
  TIniContactStore store_;
  TAccountGroupSettings group_settings_;
  TCoreLogin login_core_;
  std::unique_ptr<TLoginControl> login_;
  std::unique_ptr<TfmMain> main_;
  Tfmlogin* panel_;            // owned by the main window
  roster::TfmRoster* roster_;  // owned by the main window
  std::unique_ptr<roster::TGroupCreator> creator_;
  std::unique_ptr<roster::TContactAdder> adder_;
  std::unique_ptr<roster::Tfmsubscribe> subscribe_;
  std::unique_ptr<roster::Tfmaddgroup> addgroup_;
  std::unique_ptr<roster::Tfmaddbuddy> addbuddy_;
  std::unique_ptr<TfmConsole> console_;
  chat::TEmoticonTable emoticons_;
  std::unique_ptr<chat::TQtPictureCodec> codec_;
  std::unique_ptr<chat::TfmIcons> icons_;
  chat::TEventList events_;
  chat::TfmHistory* history_;  // owned by the main window
  std::unique_ptr<chat::TfmChatLog> chatlog_;
  std::unique_ptr<chat::THeadlines> headlines_;
  std::unique_ptr<chat::Tfmheadline> fmheadline_;
  std::unique_ptr<services::TQtNotifyWindows> popups_;
  std::unique_ptr<services::TDesktopNotifications> desktop_notifications_;
  std::unique_ptr<services::TNotifier> notifier_;
  // Last: its windows use the parts above while they close.
  std::unique_ptr<TProgramChats> chats_;
};

}  // namespace quillet::app
