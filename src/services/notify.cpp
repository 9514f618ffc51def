/*
 * Runs the pop-up notifications. ShowNotification either hands the event to the desktop service,
 * or takes the lowest free slot, makes a window and starts that window's repeating timer. Each
 * tick moves a pop-up through Growing, Holding and Shrinking and places it at FullHeight * Step /
 * kSteps; Close stops the timer, frees the slot and destroys the window. Callbacks from windows,
 * timers and the desktop service carry only a pop-up id and a weak pointer to alive_, which the
 * destructor nulls. A late callback after closing or destruction therefore finds nothing and
 * returns.
 */
#include "services/notify.h"

#include <utility>

namespace quillet::services {

bool InCloseBox(int x, int y) {
  // Inclusive bounds on both axes, in the coordinates of the pop-up's picture.
  return x >= 159 && x <= 175 && y >= 12 && y <= 28;
}

// For example, with a work-area bottom of 1000, full height 100, slot 2 and height 40, the bottom
// is 800 and the top is 760.
TRect PopupRect(const TRect& work_area, int width, int full_height, int slot, int height) {
  const int bottom = work_area.Bottom() - slot * full_height;
  return {work_area.Right() - width, bottom - height, width, height};
}

TNotifier::TNotifier(platform::EventLoop& loop, INotifyWindows& windows)
    : loop_(&loop), windows_(&windows), alive_(std::make_shared<TNotifier*>(this)) {}

TNotifier::TNotifier(IDesktopNotifications& desktop)
    : desktop_(&desktop), alive_(std::make_shared<TNotifier*>(this)) {}

TNotifier::~TNotifier() {
  *alive_ = nullptr;
  for (auto& [id, p] : popups_) {
    if (p.Timer != platform::kNoTimer) loop_->StopTimer(p.Timer);
  }
}

bool TNotifier::Suppressed() const {
  // An unset callback counts as false.
  return (DoNotDisturb && DoNotDisturb()) || (FullScreen && FullScreen());
}

int TNotifier::FirstFreeSlot() const {
  for (int i = 0; i < kSlots; ++i) {
    if (!slots_[static_cast<size_t>(i)]) return i;
  }
  return -1;
}

std::vector<TNotifier::TState> TNotifier::Popups() const {
  std::vector<TState> out;
  for (const auto& [id, p] : popups_) {
    // The map's ids only grow, so this keeps the showing order. Height is the visible part: a
    // FullHeight of 100 at step 7 gives 35.
    out.push_back({p.Slot, p.Step, p.FullHeight * p.Step / kSteps, p.Phase});
  }
  return out;
}

bool TNotifier::ShowNotification(const std::string& avatar, const std::string& jid,
                                 const std::string& name, const std::string& body,
                                 const std::string& title) {
  if (Suppressed()) return false;
  const TNotification n{avatar, jid, name, body, title};
  std::weak_ptr<TNotifier*> alive = alive_;
  if (desktop_) {
    desktop_->Notify(n, [alive, jid, name] {
      const auto self = alive.lock();
      if (self && *self && (*self)->OnClick) (*self)->OnClick(jid, name);
    });
    return true;
  }
  const int slot = FirstFreeSlot();
  // With every slot taken, the notification is dropped, not queued.
  if (slot < 0) return false;
  const uint64_t id = next_id_++;
  auto window = windows_->MakePopup(n, [alive, id](int x, int y) {
    const auto self = alive.lock();
    if (self && *self) (*self)->Click(id, x, y);
  });
  // The slot is marked only below, so a pop-up with no size leaves the table untouched.
  if (!window || window->FullHeight() <= 0 || window->FullWidth() <= 0) return false;
  TPopup& p = popups_[id];
  p.Window = std::move(window);
  p.Jid = jid;
  p.Name = name;
  p.Slot = slot;
  p.FullHeight = p.Window->FullHeight();
  slots_[static_cast<size_t>(slot)] = true;
  // Starts fully hidden; the first tick shows the first step.
  p.Window->Place(slot, 0);
  Restart(p, id, kStepMs);
  return true;
}

void TNotifier::Restart(TPopup& p, uint64_t id, std::chrono::milliseconds interval) {
  // Each pop-up holds one timer at a time: the old one stops before the new interval starts.
  if (p.Timer != platform::kNoTimer) loop_->StopTimer(p.Timer);
  std::weak_ptr<TNotifier*> alive = alive_;
  p.Timer = loop_->StartTimer(interval, true, [alive, id] {
    const auto self = alive.lock();
    if (self && *self) (*self)->Tick(id);
  });
}

// The pop-up grows for 20 ticks of 20 ms. After 3000 ms one more tick switches to shrinking, 20
// more ticks bring Step to 0, and Close runs.
void TNotifier::Tick(uint64_t id) {
  const auto it = popups_.find(id);
  if (it == popups_.end()) return;
  TPopup& p = it->second;
  switch (p.Phase) {
    case TPhase::Growing:
      ++p.Step;
      p.Window->Place(p.Slot, p.FullHeight * p.Step / kSteps);
      if (p.Step >= kSteps) {
        p.Phase = TPhase::Holding;
        Restart(p, id, kHoldMs);
      }
      break;
    case TPhase::Holding:
      p.Phase = TPhase::Shrinking;
      Restart(p, id, kStepMs);
      break;
    case TPhase::Shrinking:
      --p.Step;
      if (p.Step <= 0) {
        Close(id);
        // Close erased p, so nothing may touch it after this.
        return;
      }
      p.Window->Place(p.Slot, p.FullHeight * p.Step / kSteps);
      break;
  }
}

void TNotifier::Click(uint64_t id, int x, int y) {
  const auto it = popups_.find(id);
  if (it == popups_.end()) return;
  // Copies jid and name, because Close erases the entry that holds them.
  const std::string jid = it->second.Jid, name = it->second.Name;
  Close(id);
  if (!InCloseBox(x, y) && OnClick) OnClick(jid, name);
}

void TNotifier::Close(uint64_t id) {
  const auto it = popups_.find(id);
  if (it == popups_.end()) return;
  if (it->second.Timer != platform::kNoTimer) loop_->StopTimer(it->second.Timer);
  // The slot is free again for the next ShowNotification.
  slots_[static_cast<size_t>(it->second.Slot)] = false;
  // The window goes after the entry: its destructor may not call back into a half-erased map.
  std::unique_ptr<INotifyPopup> window = std::move(it->second.Window);
  popups_.erase(it);
}

}  // namespace quillet::services
