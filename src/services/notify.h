// TNotifier: the notification pop-ups. Up to five pop-ups stack above the bottom right
// corner of the screen's work area, one per slot; each grows in 20 steps of 20 ms, holds for
// three seconds, shrinks the same way and closes, freeing its slot. Where the window system
// does not let a program place its windows, the same events go to the desktop's
// notification service instead. Clicking one opens the conversation with that contact.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/eventloop.h"

namespace quillet::services {

inline constexpr int kSlots = 5;
inline constexpr int kSteps = 20;
// One animation step while growing or shrinking.
inline constexpr std::chrono::milliseconds kStepMs{20};
// Fully grown, before shrinking: long enough to read a name and a line.
inline constexpr std::chrono::milliseconds kHoldMs{3000};

enum class TPhase : uint8_t { Growing = 0, Holding = 1, Shrinking = 2 };

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int Right() const { return Left + Width; }
  int Bottom() const { return Top + Height; }
  bool operator==(const TRect&) const = default;
};

// The close box of the background picture; a click in it only closes the pop-up.
bool InCloseBox(int x, int y);

// Where a pop-up of `width` x `full_height` in `slot` lies when `height` of it shows: its
// bottom on the slot's line (the work area's bottom, one full height higher per slot), its
// right edge on the work area's right edge; it grows upwards.
TRect PopupRect(const TRect& work_area, int width, int full_height, int slot, int height);

// What one pop-up tells.
struct TNotification {
  std::string Avatar;  // the picture file's bytes; empty for the skin's placeholder
  std::string Jid, Name, Body, Title;
};

// One pop-up window. It is closed by destroying it.
class INotifyPopup {
 public:
  virtual ~INotifyPopup() = default;
  // The size of the background picture; no picture, no pop-up.
  virtual int FullWidth() const = 0;
  virtual int FullHeight() const = 0;
  // Puts the window in `slot` with `height` of it showing (0: hidden), without taking the
  // focus from any window.
  virtual void Place(int slot, int height) = 0;
};

class INotifyWindows {
 public:
  virtual ~INotifyWindows() = default;
  // A pop-up for `n`; a click on it at (x, y) of its picture is handed to `click`.
  virtual std::unique_ptr<INotifyPopup> MakePopup(const TNotification& n,
                                                  std::function<void(int x, int y)> click) = 0;
};

// The desktop's notification service; `activated` runs when the user picks the
// notification.
class IDesktopNotifications {
 public:
  virtual ~IDesktopNotifications() = default;
  virtual void Notify(const TNotification& n, std::function<void()> activated) = 0;
};

class TNotifier {
 public:
  // Pop-ups made by `windows` on `loop`'s timers (both outlive the notifier).
  TNotifier(platform::EventLoop& loop, INotifyWindows& windows);
  // Everything to the desktop's service, which places and times its notifications itself.
  explicit TNotifier(IDesktopNotifications& desktop);
  ~TNotifier();
  TNotifier(const TNotifier&) = delete;
  TNotifier& operator=(const TNotifier&) = delete;

  // The main window's state: the user's presence is busy (do not disturb), another
  // program's window covers the screen. Either one keeps every notification back.
  std::function<bool()> DoNotDisturb;
  std::function<bool()> FullScreen;
  // Opens the conversation with (jid, name) and brings it to the front.
  std::function<void(const std::string& jid, const std::string& name)> OnClick;

  // The one entry point. False when nothing was shown.
  bool ShowNotification(const std::string& avatar, const std::string& jid, const std::string& name,
                        const std::string& body, const std::string& title);

  // The slot table and the pop-ups on screen, for the windows and the tests.
  bool SlotUsed(int slot) const { return slots_[static_cast<size_t>(slot)]; }
  int FirstFreeSlot() const;
  int PopupCount() const { return static_cast<int>(popups_.size()); }
  struct TState {
    int Slot, Step, Height;
    TPhase Phase;
  };
  // The pop-ups in the order they were shown.
  std::vector<TState> Popups() const;

 private:
  struct TPopup {
    std::unique_ptr<INotifyPopup> Window;
    std::string Jid, Name;
    int Slot = -1, Step = 0, FullHeight = 0;
    TPhase Phase = TPhase::Growing;
    platform::TimerId Timer = platform::kNoTimer;
  };

  bool Suppressed() const;
  void Tick(uint64_t id);
  void Click(uint64_t id, int x, int y);
  void Close(uint64_t id);
  void Restart(TPopup& p, uint64_t id, std::chrono::milliseconds interval);

  platform::EventLoop* loop_ = nullptr;
  INotifyWindows* windows_ = nullptr;
  IDesktopNotifications* desktop_ = nullptr;
  std::array<bool, kSlots> slots_{};
  std::map<uint64_t, TPopup> popups_;
  uint64_t next_id_ = 1;
  // Clicks and timers that arrive after the notifier is gone are dropped.
  std::shared_ptr<TNotifier*> alive_;
};

}  // namespace quillet::services
