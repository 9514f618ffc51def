/*
 * Keeps the ordered list of open chat windows, each owned through a unique_ptr and matched by bare
 * JID plus resource, and routes incoming chat events to them. Incoming events look a window up
 * with FindFor, which falls back to the contact's resource-less window, and otherwise create an
 * exact window through the maker; AddWindow keeps one window per pair. The active index is kept in
 * step with the vector on each activation and removal, and unread marking, tab text and visibility
 * are derived from it. A window is told Close, and the maker WindowClosing, before it is freed.
 */
#include "chat/chatpages.h"

#include <algorithm>

#include "chat/chatfiles.h"

namespace quillet::chat {

TChatPages::TChatPages(IChatWindowMaker& maker, platform::EventLoop* loop)
    : maker_(maker), loop_(loop) {
  // The timer repeats, and its callback only flips the blink phase that TabText reads.
  if (loop_) blink_timer_ = loop_->StartTimer(kBlinkInterval, true, [this] { Blink(); });
}

TChatPages::~TChatPages() {
  // The timer is stopped before the windows go, because its callback captures this.
  if (loop_) loop_->StopTimer(blink_timer_);
  CloseAll();
}

void TChatPages::SwitchTab(bool forward) {
  if (!OneWindow || windows_.size() < 2 || active_ < 0) return;
  const int n = static_cast<int>(windows_.size());
  // Going back adds n - 1 so the sum never goes negative: with 3 windows and tab 0 active, back
  // gives (0 + 2) % 3 = 2 and forward gives 1.
  const int next = (active_ + (forward ? 1 : n - 1)) % n;
  ActivateWindow(*windows_[static_cast<size_t>(next)]);
}

int TChatPages::IndexOf(const TChatWindow& window) const {
  for (size_t i = 0; i < windows_.size(); ++i)
    if (windows_[i].get() == &window) return static_cast<int>(i);
  return -1;
}

TChatWindow* TChatPages::FindOrCreateChat(const std::string& jid, const std::string& resource,
                                          bool create) {
  // Only an exact (jid, resource) match counts here; the resource-less fallback belongs to
  // FindFor.
  for (auto& window : windows_)
    if (window->Jid() == jid && window->Resource() == resource) return window.get();
  if (!create) return nullptr;
  auto made = maker_.MakeChatWindow(jid, resource);
  if (!made) return nullptr;
  // AddWindow calls back here with create false, so the lookup goes only one level deep.
  TChatWindow& window = AddWindow(std::move(made));
  // The maker hears of the window only after it is in the list.
  maker_.WindowOpened(window);
  return &window;
}

TChatWindow* TChatPages::FindFor(const std::string& jid, const std::string& resource) const {
  TChatWindow* any = nullptr;
  for (const auto& window : windows_) {
    if (window->Jid() != jid) continue;
    // An exact match wins even when the resource-less window came earlier in the list.
    if (window->Resource() == resource) return window.get();
    if (window->Resource().empty()) any = window.get();
  }
  return any;
}

void TChatPages::ChatMessage(const xmpp::TXMPPMessageRec& message) {
  TChatWindow* window = FindFor(message.Jid, message.Resource);
  // No window fits, so a new one is made for the exact (jid, resource) pair.
  if (!window) window = FindOrCreateChat(message.Jid, message.Resource, true);
  if (window) {
    window->MessageReceived(message);
    // MessageReceived has just set unread, and MarkUnread clears it again when this is the tab the
    // user is looking at.
    MarkUnread(*window);
  }
}

void TChatPages::Nudge(const std::string& jid, const std::string& resource) {
  TChatWindow* window = FindFor(jid, resource);
  if (!window) window = FindOrCreateChat(jid, resource, true);
  if (window) {
    window->NudgeReceived();
    MarkUnread(*window);
  }
}

void TChatPages::ChatState(const std::string& jid, const std::string& resource,
                           xmpp::TChatStates state) {
  if (TChatWindow* window = FindFor(jid, resource)) window->SetPeerChatState(state);
}

void TChatPages::PresenceChanged(const xmpp::TXMPPPresenceRec& presence) {
  // The resource-less window follows the contact too.
  for (auto& window : windows_) {
    if (window->Jid() != presence.Jid) continue;
    if (!window->Resource().empty() && window->Resource() != presence.Resource) continue;
    window->SetContactInfo(window->Name(), presence.Status, presence.Show);
  }
}

void TChatPages::FileStatus(const std::string& jid, const std::string& resource,
                            const std::string& sid, int64_t value) {
  for (auto& window : windows_) {
    if (window->Jid() != jid || !window->Files || !window->Files->Holds(sid)) continue;
    if (!window->Resource().empty() && window->Resource() != resource) continue;
    // Only the first matching window gets the status.
    window->Files->Status(sid, value);
    return;
  }
}

void TChatPages::FileOffered(const std::string& jid, const std::string& resource,
                             const std::string& sid, const std::string& filename, int64_t size) {
  TChatWindow* window = FindFor(jid, resource);
  if (!window) window = FindOrCreateChat(jid, resource, true);
  if (!window || !window->Files) return;
  // The sender is shown as "jid/resource", or as the bare JID when the resource is empty.
  window->Files->Offered(sid, filename, size, resource.empty() ? jid : jid + "/" + resource);
  MarkUnread(*window);
}

TChatWindow& TChatPages::AddWindow(std::unique_ptr<TChatWindow> window) {
  // When a window for the pair is already there, the one passed in is freed as the function
  // returns.
  if (TChatWindow* there = FindOrCreateChat(window->Jid(), window->Resource(), false))
    return *there;
  // The new window takes on the current connection state before it joins the list.
  window->SetConnected(connected_);
  windows_.push_back(std::move(window));
  return *windows_.back();
}

void TChatPages::ActivateWindow(TChatWindow& window) {
  const int index = IndexOf(window);
  if (index < 0) return;
  // The old window is told first, so its inactive state goes out before the new window's active
  // state.
  if (active_ >= 0 && active_ != index) windows_[static_cast<size_t>(active_)]->Deactivated();
  active_ = index;
  window.Activated();
}

void TChatPages::MarkUnread(TChatWindow& window) {
  const int index = IndexOf(window);
  if (index < 0) return;
  // The window stays read only while the application is in front and the window is the active tab.
  window.SetUnread(!(AppActive && index == active_));
}

void TChatPages::RemoveWindow(TChatWindow& window) {
  const int index = IndexOf(window);
  if (index < 0) return;
  // Close and WindowClosing come before erase, because erase destroys the window.
  window.Close();
  maker_.WindowClosing(window);
  const bool was_active = index == active_;
  windows_.erase(windows_.begin() + index);
  if (windows_.empty()) {
    active_ = -1;
    return;
  }
  // Removing a window below the active one shifts it down: with active 2, removing index 0 leaves
  // active 1.
  if (index < active_) --active_;
  if (was_active) {
    // Clearing the index first keeps ActivateWindow from calling Deactivated on the neighbour it
    // is about to activate.
    active_ = -1;
    // The neighbour that now has the removed index is activated, or the last window when the
    // removed one was last: removing index 2 of 3 leaves 2 windows and activates index 1.
    ActivateWindow(*windows_[std::min(static_cast<size_t>(index), windows_.size() - 1)]);
  }
}

void TChatPages::SetConnected(bool value) {
  connected_ = value;
  for (auto& window : windows_) window->SetConnected(value);
}

void TChatPages::CloseAll() {
  // Popping from the back keeps the other windows where they are and activates none of them.
  while (!windows_.empty()) {
    TChatWindow& last = *windows_.back();
    last.Close();
    maker_.WindowClosing(last);
    windows_.pop_back();
  }
  active_ = -1;
}

std::string TChatPages::TabText(size_t index) const {
  std::string text = windows_[index]->TabText();
  // A window's TabText with an empty name is just the one-character unread flag.
  if (text.size() == 1) text += "???";
  // The leading "1" of an unread tab becomes "2" on every other blink tick; read tabs start with
  // "0" and never change.
  if (text[0] == '1' && blink_phase_) text[0] = '2';
  return text;
}

bool TChatPages::Visible(size_t index) const {
  // Outside one-window mode every window is visible.
  return !OneWindow || static_cast<int>(index) == active_;
}

}  // namespace quillet::chat
