// TProgramChats: the program's conversation windows. It makes each window (its document,
// widget, logic, history log and recent conversation) for the tab registry, keeps the tab
// strip and the one-window mode in step with it, announces messages to a window in the
// background, and frees a window's parts when it closes.
#pragma once

#include <QImage>
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "app/chatfileengine.h"
#include "app/core.h"
#include "chat/chatlog.h"
#include "chat/chatpages.h"
#include "chat/chats.h"
#include "chat/emoticons.h"
#include "chat/events.h"
#include "look/skin.h"

namespace quillet::chat {
class TChatForm;
}

namespace quillet::app {

// What the contact list knows of a contact when its window opens.
struct TChatContact {
  std::string Name;
  std::string StatusText;
  int Show = 0;
  std::string PictureHash;  // the cached picture's name; empty when it has none
  bool Listed = false;      // the contact is in the user's list
};

// The account's message settings as a conversation uses them.
chat::TConversationSettings ConversationSettings(const TSettings& settings,
                                                 const std::string& account,
                                                 const look::TLangManager& lang);
xmpp::TFontSpec InputFont(const TSettings& settings, const std::string& account);

class TProgramChats : public QObject, public chat::IChatWindowMaker, public chat::IChatWindows {
 public:
  TProgramChats(TCore& core, look::TSkinManager& skins, const chat::TEmoticonTable& emoticons,
                chat::TEventList& events, platform::EventLoop& loop);
  ~TProgramChats() override;

  chat::TChatPages& Pages() { return pages_; }
  TCoreFileEngine& FileEngine() { return files_engine_; }
  // Finds or makes the window, brings it to the front and focuses its input box.
  chat::TChatForm* Open(const std::string& jid, const std::string& resource);
  chat::TChatForm* Form(const chat::TChatWindow& window) const;
  chat::TChatForm* FindForm(const std::string& jid, const std::string& resource);
  // The window of the active tab when it shows, else any shown one; null when none shows.
  chat::TChatForm* FrontForm();
  // Tab strips and visibility after the registry changed.
  void SyncTabs();
  // The contact list changed (a login filled it): every window reads its contact again.
  void ContactsChanged();
  // Closes every window (logout).
  void CloseAll() { pages_.CloseAll(); }

  // Supplied by the program.
  std::function<TChatContact(const std::string& jid, const std::string& resource)> Contact;
  std::function<QImage()> OwnPicture;
  // The cached picture of a contact picture hash (null when there is none).
  std::function<QImage(const std::string& hash)> ContactPicture;
  std::function<bool()> ClientConnected = [] { return true; };
  // Whether the user is busy or a full-screen program runs: no pop-ups then (the notifier
  // decides); a pop-up for a window in the background.
  std::function<void(const std::string& jid, const std::string& resource,
                     const std::string& text_key)>
      Popup;
  std::function<void(chat::TChatForm& form)> OnEmoticons;
  std::function<void(const std::string& jid)> OnHistory;
  std::function<void(const std::string& jid)> OnAddContact;
  std::function<void(const std::string&full_jid)> OnCall, OnClip;
  // A yes/no question in front of a window; tests answer it.
  std::function<bool(QWidget* parent, const std::string& title_key, const std::string& text_key)>
      Ask;

  // chat::IChatWindows
  void ChatMessage(const xmpp::TXMPPMessageRec& message) override;
  void Nudge(const std::string& jid, const std::string& resource) override;
  void ChatState(const std::string& jid, const std::string& resource,
                 xmpp::TChatStates state) override;
  void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) override;
  void FileStatus(const std::string& jid, const std::string& resource, const std::string& sid,
                  int64_t value) override;
  void FileOffered(const std::string& jid, const std::string& resource, const std::string& sid,
                   const std::string& filename, int64_t size) override;

  // chat::IChatWindowMaker
  std::unique_ptr<chat::TChatWindow> MakeChatWindow(const std::string& jid,
                                                    const std::string& resource) override;
  void WindowOpened(chat::TChatWindow& window) override;
  void WindowClosing(chat::TChatWindow& window) override;

 private:
  struct TOpenChat;
  void Link(TOpenChat& chat, const std::string& jid, const std::string& href);
  void ShowWindow(chat::TChatWindow& window, bool activate);
  // A message, nudge or file offer reached a window: show it without taking the focus, and
  // when it is not in front ask for attention and show the pop-up `popup_key` (none: none).
  void Arrived(chat::TChatWindow& window, const char* popup_key);
  std::string Account() const;
  TOpenChat* Find(const chat::TChatWindow& window);
  // The window's contact as the list knows it: name, status, picture, whether it is listed.
  void Refresh(chat::TChatWindow& window, chat::TChatForm& form);

  TCore& core_;
  look::TSkinManager& skins_;
  const chat::TEmoticonTable& emoticons_;
  chat::TEventList& events_;
  platform::EventLoop& loop_;
  chat::TXMPPChatEngine engine_;
  TCoreFileEngine files_engine_;
  std::map<const chat::TChatWindow*, std::unique_ptr<TOpenChat>> open_;
  chat::TChatPages pages_;
  QTimer blink_;
};

}  // namespace quillet::app
