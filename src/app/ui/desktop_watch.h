// What the desktop tells about the user: how long since the last input, and whether another
// program's window fills the screen in front. X11 answers both (the screen-saver extension,
// the window manager's active window); elsewhere the desktop's D-Bus idle interface answers
// the first where there is one, and the rest stays unknown.
#pragma once

#include <QWindow>
#include <memory>
#include <string>

namespace quillet::app {

class TDesktopWatch {
 public:
  TDesktopWatch();
  ~TDesktopWatch();
  TDesktopWatch(const TDesktopWatch&) = delete;
  TDesktopWatch& operator=(const TDesktopWatch&) = delete;

  // Seconds without user input; -1 when the desktop does not tell.
  int IdleSeconds();
  // A window of another program is active and covers the whole screen; false when unknown.
  bool FullScreenInFront();
  // "x11", "dbus" or "none": where the idle time comes from, for the console.
  std::string IdleSource() const;

 private:
  struct TX11;
  std::unique_ptr<TX11> x11_;
  int dbus_ = -1;  // which D-Bus interface answered: -1 not tried, 0 none, 1.. an interface
};

}  // namespace quillet::app
