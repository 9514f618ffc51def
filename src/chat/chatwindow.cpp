/*
 * Holds one conversation's state and connects it to its widget (IChatView), its XMPP sender
 * (IChatEngine) and the event loop's timers. Typing, sending, activating and closing all pass
 * through SetOwnChatState, which sends each new state once and only while the contact is online,
 * the user is not hidden and the window is connected. A one-shot pause timer turns composing into
 * paused or active, a rate limit holds back outgoing nudges, and sent or received nudges shake the
 * window through a repeating timer. Close must come before destruction so that gone goes out, and
 * the destructor stops both timers.
 */
#include "chat/chatwindow.h"

#include <cctype>

#include "chat/eventfile.h"
#include "chat/formatting.h"
#include "xml/xmlobject.h"

namespace quillet::chat {

TInputAction InputKeyAction(bool enter, bool shift) {
  // Enter sends, Shift+Enter adds a line break, and other keys do nothing here.
  if (!enter) return TInputAction::None;
  return shift ? TInputAction::LineBreak : TInputAction::Send;
}

bool IsOnlineShow(xmpp::TXMPPShowType show) {
  // This relies on the show values from available to extended away lying next to each other in the
  // enum.
  return show >= xmpp::xswAvailable && show <= xmpp::xswXa;
}

TChatWindow::TChatWindow(std::string jid, std::string resource, TConversation& conversation,
                         IChatView& view, IChatEngine& engine, const look::TLangManager& lang,
                         platform::EventLoop& loop, const platform::Clock& clock)
    : jid_(std::move(jid)),
      resource_(std::move(resource)),
      conversation_(conversation),
      view_(view),
      engine_(engine),
      lang_(lang),
      loop_(loop),
      clock_(clock) {}

TChatWindow::~TChatWindow() {
  // Both timer callbacks capture this, so they are stopped before the window goes.
  StopPauseTimer();
  if (shake_timer_ != platform::kNoTimer) loop_.StopTimer(shake_timer_);
}

std::string TChatWindow::FullJid() const {
  return resource_.empty() ? jid_ : jid_ + "/" + resource_;
}

void TChatWindow::SetContactInfo(const std::string& name, const std::string& status_text,
                                 xmpp::TXMPPShowType show) {
  name_ = name;
  status_text_ = status_text;
  show_ = show;
  view_.SetCaption(Caption());
  UpdateInfoBar();
}

std::string TChatWindow::DisplayName() const {
  if (!name_.empty()) return name_;
  const auto at = jid_.find('@');
  // A name-less contact "alice@host" with resource "home" shows as "alice/home".
  std::string user = at == std::string::npos ? jid_ : jid_.substr(0, at);
  if (!resource_.empty()) user += "/" + resource_;
  return user;
}

std::string TChatWindow::Caption() const {
  std::string caption = CutChars(StripFormatting(DisplayName()), 20);
  if (peer_state_ == xmpp::csComposing) caption += " " + lang_.GetText("captiontyping");
  return caption;
}

std::string TChatWindow::TabText() const {
  return (unread_ ? "1" : "0") + CutChars(StripFormatting(DisplayName()), 20);
}

void TChatWindow::UpdateInfoBar() {
  if (!connected_) {
    view_.SetInfoBar(lang_.GetText("offline"));
  } else if (show_ != xmpp::xswAvailable) {
    std::string status =
        lang_.StatusName(static_cast<uint8_t>(show_ <= xmpp::xswXa ? show_ : 0), false);
    for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    view_.SetInfoBar(lang_.GetText("chatinfoline") + " " + status);
  } else {
    view_.SetInfoBar({});
  }
}

void TChatWindow::SetConnected(bool value) {
  connected_ = value;
  view_.SetControlsEnabled(value);
  // Stopping the pause timer keeps it from firing a paused or active state while disconnected.
  if (!value) StopPauseTimer();
  UpdateInfoBar();
}

void TChatWindow::StopPauseTimer() {
  if (pause_timer_ != platform::kNoTimer) loop_.StopTimer(pause_timer_);
  pause_timer_ = platform::kNoTimer;
}

void TChatWindow::InputChanged(const std::string& text) {
  input_ = text;
  // Repeated typing causes no repeated sends, because SetOwnChatState drops a state equal to the
  // last one sent.
  SetOwnChatState(xmpp::csComposing);
  StopPauseTimer();
  // Each change restarts the 5-second one-shot timer, so paused comes only after 5 s without
  // typing, or active when the box is empty by then.
  pause_timer_ = loop_.StartTimer(kPauseAfter, false, [this] {
    // The id is cleared first because a one-shot timer is finished once it fires, and a later
    // StopPauseTimer must not stop it again.
    pause_timer_ = platform::kNoTimer;
    SetOwnChatState(input_.empty() ? xmpp::csActive : xmpp::csPaused);
  });
}

bool TChatWindow::Send() {
  if (input_.empty() || !connected_ || !ClientConnected()) return false;
  // A message to an offline contact raises the notice at most once per window, and only while the
  // account setting asks for it.
  if (!IsOnlineShow(show_) && offline_notice_pending_) {
    offline_notice_pending_ = false;
    if (Settings.OfflineMsgWarning) {
      const bool not_again = view_.ShowOfflineNotice();
      // Ticking the box turns the warning off for the account and reports the new value.
      Settings.OfflineMsgWarning = !not_again;
      if (OnOfflineWarningChanged) OnOfflineWarningChanged(!not_again);
    }
  }
  const std::string text = std::move(input_);
  input_.clear();
  view_.SetInputText({});
  // Only the window's first own message is recorded as an event, with its text escaped for XML.
  if (nothing_said_ && Events)
    Events->AddEvent(etChat, jid_, xml::EscapeXML(text), DisplayName(), CreatedAt);
  nothing_said_ = false;
  conversation_.AddMessage(true, OwnNick(), text);
  engine_.SendChatMessage(FullJid(), text, Settings.Font);
  StopPauseTimer();
  // Sending ends composing, so active goes out at once instead of after the pause.
  SetOwnChatState(xmpp::csActive);
  return true;
}

void TChatWindow::Activated() {
  unread_ = false;
  SetOwnChatState(xmpp::csActive);
}

void TChatWindow::Deactivated() {
  SetOwnChatState(xmpp::csInactive);
}

void TChatWindow::Close() {
  StopPauseTimer();
  // From now on only gone can pass SetOwnChatState.
  closing_ = true;
  SetOwnChatState(xmpp::csGone);
}

void TChatWindow::SetOwnChatState(xmpp::TChatStates state) {
  if (closing_ && state != xmpp::csGone) return;
  if (state == own_state_ || state == xmpp::csNone) return;
  // A state held back here does not update own_state_, so the same state can still go out later.
  if (!IsOnlineShow(show_) || OwnHidden || !connected_) return;
  own_state_ = state;
  engine_.SendChatState(FullJid(), state);
}

void TChatWindow::MessageReceived(const xmpp::TXMPPMessageRec& message) {
  conversation_.AddMessage(false, DisplayName(), message.Body, nullptr, message.Stamp);
  // The receive time is what the chat-state line shows when the peer sends no state.
  last_received_ = LocalNow();
  unread_ = true;
  view_.SetChatStateLine(ChatStateLine());
}

void TChatWindow::SetPeerChatState(xmpp::TChatStates state) {
  peer_state_ = state;
  view_.SetCaption(Caption());
  view_.SetChatStateLine(ChatStateLine());
}

std::string TChatWindow::ChatStateLine() const {
  switch (peer_state_) {
    case xmpp::csComposing:
      return lang_.GetText("statuscomposing");
    case xmpp::csPaused:
      return lang_.GetText("statuspaused");
    case xmpp::csInactive:
      return lang_.GetText("statusinactive");
    case xmpp::csGone:
      return lang_.GetText("statusgone");
    default:
      break;
  }
  // With no peer state and no message received yet, the line is empty.
  if (last_received_ == 0) return {};
  return lang_.GetText("statuslastmsg") + " " + FormatDateTime(last_received_);
}

bool TChatWindow::SendNudge() {
  if (!connected_ || !ClientConnected()) return false;
  if (!IsOnlineShow(show_)) {
    conversation_.AddSystemMessage(0, lang_.GetText("bdyofflinenudge"));
    return false;
  }
  if (!Settings.NudgeEnabled) {
    conversation_.AddSystemMessage(1, lang_.GetText("nudgedisabled"));
    return false;
  }
  const auto now = clock_.Now();
  // Nudges are at least 5 s apart: a nudge at 10 s blocks another until 15 s.
  if (last_nudge_ && now - *last_nudge_ < kNudgeInterval) {
    conversation_.AddSystemMessage(1, lang_.GetText("nudgetoooften"));
    return false;
  }
  last_nudge_ = now;
  engine_.SendNudge(FullJid(), std::string(kNudgeBody));
  conversation_.AddSystemMessage(0, lang_.GetText("nudgesent"));
  StartShake();
  return true;
}

void TChatWindow::NudgeReceived() {
  if (!Settings.NudgeEnabled) return;
  // A received nudge lifts the wait, so the user can nudge back at once.
  last_nudge_.reset();
  unread_ = true;
  conversation_.AddSystemMessage(0, lang_.GetText("nudgereceived"));
  StartShake();
}

void TChatWindow::StartShake() {
  nothing_said_ = false;
  // A nudge while the window is shaking does not restart the shake.
  if (shake_ticks_ > 0) return;
  shake_ticks_ = kShakeTicks;
  shake_timer_ = loop_.StartTimer(kShakeTick, true, [this] { ShakeTick(); });
}

void TChatWindow::ShakeTick() {
  // The 15 ticks at 40 ms give 14 jitters, and the 15th tick stops the timer and puts the window
  // back with MoveBy(0, 0).
  if (--shake_ticks_ <= 0) {
    loop_.StopTimer(shake_timer_);
    shake_timer_ = platform::kNoTimer;
    shake_ticks_ = 0;
    view_.MoveBy(0, 0);
    return;
  }
  // A small LCG is enough for a jitter; -10..+9 pixels on each axis.
  shake_seed_ = shake_seed_ * 1103515245u + 12345u;
  const int dx = static_cast<int>((shake_seed_ >> 16) % 20) - 10;
  shake_seed_ = shake_seed_ * 1103515245u + 12345u;
  const int dy = static_cast<int>((shake_seed_ >> 16) % 20) - 10;
  view_.MoveBy(dx, dy);
}

}  // namespace quillet::chat
