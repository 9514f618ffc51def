// The registry of open conversation windows and their tabs, without widgets. It is the only
// place that makes chat windows: one per (bare JID, resource).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chat/chats.h"
#include "chat/chatwindow.h"

namespace quillet::chat {

// Makes a window's logic with its widget and conversation (Qt's in the program, fakes in
// tests), opened on the contact: its roster name, status text and show value. The window it
// returns is owned by the registry.
class IChatWindowMaker {
 public:
  virtual ~IChatWindowMaker() = default;
  virtual std::unique_ptr<TChatWindow> MakeChatWindow(const std::string& jid,
                                                      const std::string& resource) = 0;
  // The window was made and registered (a widget shows it minimized).
  virtual void WindowOpened(TChatWindow& /*window*/) {}
  // The window goes (gone was sent); the maker frees what it made for it. The window's own
  // destructor afterwards only stops its timers.
  virtual void WindowClosing(TChatWindow& /*window*/) {}
};

class TChatPages final : public IChatWindows {
 public:
  static constexpr std::chrono::seconds kBlinkInterval{1};

  // With a loop, unread tabs blink on its timer.
  explicit TChatPages(IChatWindowMaker& maker, platform::EventLoop* loop = nullptr);
  ~TChatPages() override;

  // One-window mode ("cbmsgonew"): only the active tab's window is visible.
  bool OneWindow = false;
  // Whether the application is in front (an active window of ours has the focus).
  bool AppActive = true;

  TChatWindow* FindOrCreateChat(const std::string& jid, const std::string& resource, bool create);
  // Where a contact's resource talks to: its own window, else the window with the contact
  // bound to no resource (a conversation begun from the list goes on there), else none.
  TChatWindow* FindFor(const std::string& jid, const std::string& resource) const;

  // IChatWindows
  void ChatMessage(const xmpp::TXMPPMessageRec& message) override;
  void Nudge(const std::string& jid, const std::string& resource) override;
  void ChatState(const std::string& jid, const std::string& resource,
                 xmpp::TChatStates state) override;
  void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) override;
  // To the window holding the stream (an exact one or the contact's resource-less one).
  void FileStatus(const std::string& jid, const std::string& resource, const std::string& sid,
                  int64_t value) override;
  // To the exact window, else the contact's resource-less one, else a new exact one.
  void FileOffered(const std::string& jid, const std::string& resource, const std::string& sid,
                   const std::string& filename, int64_t size) override;

  // Registers a window made elsewhere; one already there for its contact keeps its place and
  // the new one is dropped. Returns the registered window.
  TChatWindow& AddWindow(std::unique_ptr<TChatWindow> window);
  // Closes the window (gone is sent) and frees it.
  void RemoveWindow(TChatWindow& window);
  void ActivateWindow(TChatWindow& window);
  void MarkUnread(TChatWindow& window);
  void SetConnected(bool value);
  void CloseAll();
  // Ctrl+Tab (forward) and Ctrl+Shift+Tab, in one-window mode only; wraps around.
  void SwitchTab(bool forward);

  size_t Count() const { return windows_.size(); }
  TChatWindow& Window(size_t index) const { return *windows_[index]; }
  // -1 when none.
  int ActiveIndex() const { return active_; }
  // The tab's text; while blinking an unread tab's first character alternates "1"/"2".
  std::string TabText(size_t index) const;
  // Whether the window is visible: all are, but in one-window mode only the active one.
  bool Visible(size_t index) const;
  // The tab strip shows in one-window mode with two or more windows.
  bool StripShown() const { return OneWindow && windows_.size() > 1; }
  // The blink timer's tick.
  void Blink() { blink_phase_ = !blink_phase_; }

 private:
  int IndexOf(const TChatWindow& window) const;

  IChatWindowMaker& maker_;
  platform::EventLoop* loop_;
  platform::TimerId blink_timer_ = platform::kNoTimer;
  std::vector<std::unique_ptr<TChatWindow>> windows_;
  int active_ = -1;
  bool connected_ = true;
  bool blink_phase_ = false;
};

}  // namespace quillet::chat
