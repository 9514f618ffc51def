/*
 * Derives the show value sent to the engine from the user's desired value and the idle and
 * full-screen rules. SetStatus or SetDesired set the wish, Poll feeds the desktop's idle time and
 * full-screen state, and ApplyStatus computes Resulting() and sends only when it differs from the
 * last sent value. Nothing is sent while disconnected; SetConnected(false) resets the sent value
 * to kShowNone, so the next connect sends again.
 */
#include "roster/mainstatus.h"

#include <iterator>

namespace quillet::roster {

namespace {

// The idle states of the personal settings, in order; one past the end means "log out".
constexpr int kIdleStates[] = {kShowBusy, kShowBrb, kShowAway, kShowHidden};
// Index one past the four entries of kIdleStates.
constexpr int kIdleLogout = 4;

}  // namespace

void TStatusControl::SetRules(const TStatusRules& rules) {
  rules_ = rules;
  // A stored state outside the list counts as its first entry.
  if (rules_.idle_state < 0 || rules_.idle_state > kIdleLogout) rules_.idle_state = 0;
  if (rules_.idle_minutes < 0) rules_.idle_minutes = 0;
  // New rules take effect at once while connected; otherwise they wait for the next connect.
  if (connected_) ApplyStatus();
}

void TStatusControl::SetStatus(int show) {
  desired_ = show;
  if (OnStore) OnStore(show);
  ApplyStatus();
}

int TStatusControl::Resulting() const {
  int show = desired_;
  if (show == kShowOnline || show == kShowChat) {
    // Only online and chat are overridden; for example idle_state 2 turns online into kShowAway.
    // Full screen is checked last, so it wins over idle and gives busy.
    if (idle_ && rules_.idle_state < kIdleLogout) show = kIdleStates[rules_.idle_state];
    if (fullscreen_) show = kShowBusy;
  }
  return show;
}

void TStatusControl::ApplyStatus() {
  if (!connected_) return;
  const int show = Resulting();
  // The same value twice sends nothing, so repeated polls do not flood the engine.
  if (show == effective_) return;
  effective_ = show;
  if (OnSend) OnSend(show);
  if (OnShown) OnShown(show);
}

void TStatusControl::SetConnected(bool connected) {
  connected_ = connected;
  idle_ = false;
  fullscreen_ = false;
  if (connected) {
    ApplyStatus();
  } else {
    effective_ = kShowNone;
    if (OnShown) OnShown(kShowNone);
  }
}

void TStatusControl::Poll(int idle_seconds, bool fullscreen_in_front) {
  if (!connected_) return;
  const bool idle =
      rules_.idle_minutes > 0 && idle_seconds >= 0 && idle_seconds >= rules_.idle_minutes * 60;
  const bool fullscreen = rules_.fullscreen && fullscreen_in_front;
  if (idle == idle_ && fullscreen == fullscreen_) return;
  const bool became_idle = idle && !idle_;
  idle_ = idle;
  fullscreen_ = fullscreen;
  // Logout fires only on the change into idle; the flags are already stored, so later polls in the
  // same state return early instead of logging out again.
  if (became_idle && rules_.idle_state == kIdleLogout) {
    if (OnLogout) OnLogout();
    return;
  }
  ApplyStatus();
}

}  // namespace quillet::roster
