/*
 * Measures how long the user has been idle and whether another program's window fills the screen
 * in front. On X11 it uses the screen-saver extension and window properties on the display Qt
 * already opened. Without that, idle time is asked of session-bus interfaces in a fixed order, and
 * the one that answered is remembered. X requests about the active window run under a guard that
 * swallows X errors.
 */
#include "app/ui/desktop_watch.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>

// Xlib's macros (None, Bool, Status...) clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace quillet::app {

// Frees the screen-saver info buffer it allocated; the display belongs to Qt and is never closed
// here.
struct TDesktopWatch::TX11 {
  Display* display = nullptr;
  bool saver = false;
  XScreenSaverInfo* info = nullptr;
  ~TX11() {
    if (info) XFree(info);
  }

  // The first value of a window property of 32-bit items, or 0.
  unsigned long Property(Window w, const char* name, Atom type) const {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, name, False);
    unsigned long value = 0;
    // Asks for one 32-bit item of the given type. A missing property, another type or another
    // format leaves value at 0.
    if (XGetWindowProperty(display, w, atom, 0, 1, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data && count > 0 && format == 32) {
      // Xlib hands back 32-bit format data as an array of long, hence unsigned long rather than a
      // 32-bit type.
      value = reinterpret_cast<unsigned long*>(data)[0];
    }
    if (data) XFree(data);
    return value;
  }
};

TDesktopWatch::TDesktopWatch() {
  // Only an X11 session yields a display; elsewhere x11_ stays null and only the session bus is
  // asked.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 && x11->display()) {
    x11_ = std::make_unique<TX11>();
    x11_->display = x11->display();
    int event_base = 0, error_base = 0;
    x11_->saver = XScreenSaverQueryExtension(x11_->display, &event_base, &error_base);
    // The info buffer is allocated only when the extension exists, so a non-null info also means
    // the extension can be used.
    if (x11_->saver) x11_->info = XScreenSaverAllocInfo();
  }
}

TDesktopWatch::~TDesktopWatch() = default;

namespace {

// The desktops' idle interfaces over the session bus, in the order they are asked.
struct TDBusIdle {
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
};
constexpr TDBusIdle kDBusIdle[] = {
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
     "org.gnome.Mutter.IdleMonitor", "GetIdletime"},
    {"org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver",
     "GetSessionIdleTime"},
};

// Milliseconds from one interface, or -1.
qint64 AskDBus(const TDBusIdle& idle) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return -1;
  QDBusInterface iface(idle.service, idle.path, idle.interface, bus);
  if (!iface.isValid()) return -1;
  QDBusMessage reply = iface.call(idle.method);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return -1;
  bool ok = false;
  const qint64 ms = reply.arguments().front().toLongLong(&ok);
  return ok ? ms : -1;
}

}  // namespace

int TDesktopWatch::IdleSeconds() {
  if (x11_ && x11_->info &&
      XScreenSaverQueryInfo(x11_->display, DefaultRootWindow(x11_->display), x11_->info)) {
    // idle is in milliseconds; for example, 65400 gives 65 seconds.
    return static_cast<int>(x11_->info->idle / 1000);
  }
  // dbus_ holds 1 plus the index of the interface that last answered, 0 once none did, and a
  // negative value before any was asked.
  if (dbus_ == 0) return -1;
  // When dbus_ is negative, every interface is asked in order. When one is remembered, only that
  // one is asked; for example, dbus_ 2 asks only the second.
  for (int i = dbus_ > 0 ? dbus_ - 1 : 0; i < static_cast<int>(std::size(kDBusIdle)); ++i) {
    const qint64 ms = AskDBus(kDBusIdle[i]);
    if (ms >= 0) {
      dbus_ = i + 1;
      return static_cast<int>(ms / 1000);
    }
    if (dbus_ > 0) break;  // the one that answered before is gone: ask again next time
  }
  // A full pass with no answer sets 0, so the session bus is never asked again. A remembered
  // interface that fails keeps its value and is retried on the next call.
  if (dbus_ < 0) dbus_ = 0;
  return -1;
}

std::string TDesktopWatch::IdleSource() const {
  // Reports the extension even when a particular query through it fails.
  if (x11_ && x11_->info) return "x11";
  return dbus_ > 0 ? "dbus" : "none";
}

namespace {

// The active window may vanish between two requests: its errors are not the program's end.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

struct TXErrorGuard {
  Display* display;
  int (*previous)(Display*, XErrorEvent*);
  explicit TXErrorGuard(Display* d) : display(d), previous(XSetErrorHandler(IgnoreXError)) {}
  ~TXErrorGuard() {
    // XSync runs first, so errors from requests made under the guard reach the ignoring handler
    // before the previous handler is restored.
    XSync(display, False);
    XSetErrorHandler(previous);
  }
};

}  // namespace

bool TDesktopWatch::FullScreenInFront() {
  if (!x11_) return false;
  Display* d = x11_->display;
  TXErrorGuard guard(d);
  const Window root = DefaultRootWindow(d);
  const Window active = x11_->Property(root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active) return false;
  // The program's own window never counts as another full-screen program.
  if (x11_->Property(active, "_NET_WM_PID", XA_CARDINAL) == static_cast<unsigned long>(getpid())) {
    return false;
  }
  // Only the first window-type atom is read and compared.
  const Atom type = x11_->Property(active, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (type == XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False) ||
      type == XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False)) {
    return false;
  }
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, active, &attributes)) return false;
  const Screen* screen = attributes.screen;
  // A window at least as wide and as tall as its screen counts as full screen.
  return screen && attributes.width >= WidthOfScreen(screen) &&
         attributes.height >= HeightOfScreen(screen);
}

}  // namespace quillet::app
