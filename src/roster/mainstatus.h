// The user's own status as the main window keeps it: the show value the user chose, the rules
// that stand in for it while the user is idle or another program runs full screen, and the
// value last sent. Windows show it (menu checks, tray icon); the engine receives it.
#pragma once

#include <functional>

namespace quillet::roster {

// Show values as the status menu and the engine know them.
inline constexpr int kShowHidden = 0;  // sent as unavailable to contacts, but signed in
inline constexpr int kShowOnline = 1;
inline constexpr int kShowChat = 2;
inline constexpr int kShowBusy = 3;
inline constexpr int kShowBrb = 4;
inline constexpr int kShowAway = 5;
inline constexpr int kShowNone = 7;  // nothing sent yet, or signed out

// The automatic rules of the personal settings.
struct TStatusRules {
  int idle_minutes = 5;    // `idledetect`: 0 turns idle detection off
  int idle_state = 2;      // `idlestate`: 0 busy, 1 be right back, 2 away, 3 hidden, 4 log out
  bool fullscreen = true;  // `fullscreendetect`: busy while a full-screen program runs
};

class TStatusControl {
 public:
  // The value to send through the engine.
  std::function<void(int show)> OnSend;
  // The value shown: the status menu's and tray menu's check, and the tray icon.
  std::function<void(int show)> OnShown;
  // The desired value changed by the user: stored as `lastshow` and given to the login panel.
  std::function<void(int show)> OnStore;
  // Idle with "log out" as the idle state.
  std::function<void()> OnLogout;

  void SetRules(const TStatusRules& rules);
  const TStatusRules& Rules() const { return rules_; }

  // The user's choice from the status menu.
  void SetStatus(int show);
  // At login: the login panel's choice, applied without storing it again.
  void SetDesired(int show) { desired_ = show; }
  void ApplyStatus();
  // Signed out: nothing is sent any more; the next sign-in sends again.
  void SetConnected(bool connected);

  // What the desktop tells at every poll while connected: seconds without user input (a
  // negative value when the desktop cannot tell), and whether another program's window
  // covers the screen in front.
  void Poll(int idle_seconds, bool fullscreen_in_front);

  int Desired() const { return desired_; }
  int Effective() const { return effective_; }
  bool Idle() const { return idle_; }
  bool FullScreen() const { return fullscreen_; }
  // The value the rules make of the desired one.
  int Resulting() const;

 private:
  TStatusRules rules_;
  bool connected_ = false;
  int desired_ = kShowOnline;
  int effective_ = kShowNone;
  bool idle_ = false;
  bool fullscreen_ = false;
};

}  // namespace quillet::roster
