// The conversations' logic without windows: where chat messages, nudges, chat states and
// headline messages go. Its windows implement the roles below; a factory makes them (Qt's
// in the program, fakes in tests). What no window takes becomes a line in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "look/langmanager.h"
#include "xmpp/xmpp.h"

namespace quillet::chat {

// The chat tab container and its conversation windows.
class IChatWindows {
 public:
  virtual ~IChatWindows() = default;
  // A chat message for the window of (Jid, Resource), created when needed.
  virtual void ChatMessage(const xmpp::TXMPPMessageRec& message) = 0;
  virtual void Nudge(const std::string& jid, const std::string& resource) = 0;
  // Only to a window that is open.
  virtual void ChatState(const std::string& jid, const std::string& resource,
                         xmpp::TChatStates state) = 0;
  virtual void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) = 0;
  // A file transfer's bytes moved (positive) or state (zero or below); only to a window
  // that is open.
  virtual void FileStatus(const std::string& /*jid*/, const std::string& /*resource*/,
                          const std::string& /*sid*/, int64_t /*value*/) {}
  // A file offered by (Jid, Resource); its window is created when needed.
  virtual void FileOffered(const std::string& /*jid*/, const std::string& /*resource*/,
                           const std::string& /*sid*/, const std::string& /*filename*/,
                           int64_t /*size*/) {}
};

class IHeadlineWindow {
 public:
  virtual ~IHeadlineWindow() = default;
  // `title` is the subject, or the language's word for an error.
  virtual void Headline(const std::string& sender, const std::string& title,
                        const std::string& text, double stamp) = 0;
  // The main window turned connected: the list starts again.
  virtual void ClearHeadlines() = 0;
};

// Makes (or returns) the windows and keeps them; null means "no such window".
class IChatWindowFactory {
 public:
  virtual ~IChatWindowFactory() = default;
  virtual IChatWindows* ChatWindows() { return nullptr; }
  virtual IHeadlineWindow* HeadlineWindow() { return nullptr; }
};

class TChatController {
 public:
  using TLog = std::function<void(const std::string& text)>;

  TChatController(TLog log, look::TLangManager& lang);

  void SetFactory(IChatWindowFactory* factory) { factory_ = factory; }

  // Chat messages to their window, other kinds (but room messages) to the headlines.
  void Message(const xmpp::TXMPPMessageRec& message);
  void Nudge(const std::string& jid, const std::string& resource);
  void ChatState(const std::string& jid, const std::string& resource, xmpp::TChatStates state);
  void PresenceChanged(const xmpp::TXMPPPresenceRec& presence);
  // The session is up and the main window shows the contact list.
  void Connected();
  void FileStatus(const std::string& jid, const std::string& resource, const std::string& sid,
                  int64_t value);
  void FileOffered(const std::string& jid, const std::string& resource, const std::string& sid,
                   const std::string& filename, int64_t size);

 private:
  IChatWindows* Chats() const { return factory_ ? factory_->ChatWindows() : nullptr; }

  TLog log_;
  look::TLangManager& lang_;
  IChatWindowFactory* factory_ = nullptr;
};

}  // namespace quillet::chat
