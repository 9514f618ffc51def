// The one-to-one conversation window without widgets: sending, chat states, nudges and the
// connected state. A widget implements IChatView; the XMPP engine sits behind IChatEngine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/conversation.h"
#include "chat/events.h"
#include "look/langmanager.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "xmpp/xmpp.h"

namespace quillet::chat {

class TChatFiles;

// What a key press in the input box does.
enum class TInputAction : uint8_t { None, Send, LineBreak };
TInputAction InputKeyAction(bool enter, bool shift);

// The contact's show value counts as online (available up to extended away).
bool IsOnlineShow(xmpp::TXMPPShowType show);

class IChatEngine {
 public:
  virtual ~IChatEngine() = default;
  virtual void SendChatMessage(const std::string& to, const std::string& text,
                               const xmpp::TFontSpec& font) = 0;
  virtual void SendChatState(const std::string& to, xmpp::TChatStates state) = 0;
  virtual void SendNudge(const std::string& to, const std::string& text) = 0;
};

// The program's engine behind a window.
class TXMPPChatEngine final : public IChatEngine {
 public:
  explicit TXMPPChatEngine(xmpp::TXMPP& xmpp) : xmpp_(xmpp) {}
  void SendChatMessage(const std::string& to, const std::string& text,
                       const xmpp::TFontSpec& font) override {
    xmpp_.SendChatMessage(to, text, font);
  }
  void SendChatState(const std::string& to, xmpp::TChatStates state) override {
    xmpp_.SendChatState(to, state);
  }
  void SendNudge(const std::string& to, const std::string& text) override {
    xmpp_.SendNudge(to, text);
  }

 private:
  xmpp::TXMPP& xmpp_;
};

// What the window's widget does for the logic.
class IChatView {
 public:
  virtual ~IChatView() = default;
  virtual void SetInputText(const std::string& text) = 0;
  virtual void SetControlsEnabled(bool enabled) = 0;
  // Empty hides the info bar.
  virtual void SetInfoBar(const std::string& text) = 0;
  virtual void SetChatStateLine(const std::string& text) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  // The window's offset from where the shake started; (0, 0) ends it.
  virtual void MoveBy(int dx, int dy) = 0;
  // The offline-message notice; returns the state of its do-not-show-again box.
  virtual bool ShowOfflineNotice() = 0;
};

struct TChatWindowSettings {
  bool OfflineMsgWarning = true;  // the account's "offlinemsgwarning"
  bool NudgeEnabled = true;
  xmpp::TFontSpec Font;
};

class TChatWindow {
 public:
  static constexpr std::chrono::milliseconds kPauseAfter{5000};
  static constexpr std::chrono::seconds kNudgeInterval{5};
  static constexpr int kShakeTicks = 15;
  static constexpr std::chrono::milliseconds kShakeTick{40};
  static constexpr std::string_view kNudgeBody = "Nudge (( :S ))";

  TChatWindow(std::string jid, std::string resource, TConversation& conversation, IChatView& view,
              IChatEngine& engine, const look::TLangManager& lang, platform::EventLoop& loop,
              const platform::Clock& clock);
  ~TChatWindow();
  TChatWindow(const TChatWindow&) = delete;
  TChatWindow& operator=(const TChatWindow&) = delete;

  const std::string& Jid() const { return jid_; }
  const std::string& Resource() const { return resource_; }
  // Bare JID plus "/" + resource when one is set.
  std::string FullJid() const;

  TChatWindowSettings Settings;
  // The user's own status is hidden: no chat states leave.
  bool OwnHidden = false;
  // Whether the client is connected (the main window keeps it); Send needs it.
  std::function<bool()> ClientConnected = [] { return true; };
  // The user's own nick from the personal settings, above own messages.
  std::function<std::string()> OwnNick = [] { return std::string(); };
  // Local time for the chat-state line's last-message time.
  std::function<TDateTime()> LocalNow = [] { return TDateTime{0}; };
  // Where the first own message of the window is recorded (none: not recorded).
  TEventList* Events = nullptr;
  // The window's creation time, the time of its conversation events.
  double CreatedAt = 0;
  // The window's file transfers; set (and owned) by whoever makes the window.
  TChatFiles* Files = nullptr;
  // The offline notice's box was ticked: the account stops asking.
  std::function<void(bool warn)> OnOfflineWarningChanged;

  void SetContactInfo(const std::string& name, const std::string& status_text,
                      xmpp::TXMPPShowType show);
  xmpp::TXMPPShowType Show() const { return show_; }
  // The roster name given by SetContactInfo (may be empty).
  const std::string& Name() const { return name_; }
  // The roster name, else the JID's user part with "/" + resource.
  std::string DisplayName() const;
  // Caption: the first 20 characters of the plain display name (+ typing while composing).
  std::string Caption() const;
  // "1" unread / "0" read, then the caption's name part.
  std::string TabText() const;
  bool Unread() const { return unread_; }
  void SetUnread(bool value) { unread_ = value; }

  void SetConnected(bool value);
  bool Connected() const { return connected_; }

  // The input box's text changed (typed or pasted).
  void InputChanged(const std::string& text);
  // Returns true when a message left.
  bool Send();
  void Activated();
  void Deactivated();
  // The window goes away: gone is sent.
  void Close();

  // From the contact.
  void MessageReceived(const xmpp::TXMPPMessageRec& message);
  void SetPeerChatState(xmpp::TChatStates state);
  xmpp::TChatStates PeerChatState() const { return peer_state_; }
  void NudgeReceived();
  // The nudge button; true when a nudge left.
  bool SendNudge();
  bool Shaking() const { return shake_ticks_ > 0; }
  // No message sent and no nudge either way yet.
  bool NothingSaid() const { return nothing_said_; }

  xmpp::TChatStates OwnChatState() const { return own_state_; }
  // The chat-state line's text.
  std::string ChatStateLine() const;

 private:
  void SetOwnChatState(xmpp::TChatStates state);
  void StopPauseTimer();
  void StartShake();
  void ShakeTick();
  void UpdateInfoBar();

  std::string jid_, resource_, name_, status_text_, input_;
  TConversation& conversation_;
  IChatView& view_;
  IChatEngine& engine_;
  const look::TLangManager& lang_;
  platform::EventLoop& loop_;
  const platform::Clock& clock_;
  xmpp::TXMPPShowType show_ = xmpp::xswUnavailable;
  xmpp::TChatStates peer_state_ = xmpp::csNone;
  xmpp::TChatStates own_state_ = xmpp::csNone;
  bool connected_ = true;
  bool offline_notice_pending_ = true;
  bool unread_ = false;
  bool nothing_said_ = true;
  bool closing_ = false;
  TDateTime last_received_ = 0;
  std::optional<platform::Clock::TimePoint> last_nudge_;
  platform::TimerId pause_timer_ = platform::kNoTimer;
  platform::TimerId shake_timer_ = platform::kNoTimer;
  int shake_ticks_ = 0;
  unsigned shake_seed_ = 1;
};

}  // namespace quillet::chat
