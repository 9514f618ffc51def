// The platform event loop over Qt's, so the engine runs unchanged inside the desktop
// program. Posts go through one queue of our own (so RemovePostsFromOwner can reach them),
// drained on the Qt thread; timers are QTimers.
#pragma once

#include <QObject>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/eventloop.h"

class QTimer;

namespace quillet::platform {

class QtEventLoop final : public QObject, public EventLoop {
 public:
  // How long posts made during a drain (an acknowledged connection message posts the next
  // one) keep running before Qt's own events, paints and input, get their turn.
  static constexpr std::chrono::milliseconds kDrainBudget{8};

  // Lives on the thread that creates it (the program's main thread). `clock` times the
  // drain budget.
  QtEventLoop();
  explicit QtEventLoop(Clock& clock);
  ~QtEventLoop() override;

  void Post(std::function<void()> fn, const void* owner = nullptr) override;
  void RemovePostsFromOwner(const void* owner) override;
  TimerId StartTimer(std::chrono::milliseconds interval, bool repeating,
                     std::function<void()> fn) override;
  void StopTimer(TimerId id) override;
  bool IsLoopThread() const override;

 private:
  void Drain();

  Clock& clock_;
  std::mutex mutex_;
  std::deque<PendingPost> posts_;  // guarded by mutex_
  bool drain_queued_ = false;      // guarded by mutex_

  TimerId last_timer_id_ = kNoTimer;
  std::map<TimerId, QTimer*> timers_;  // children of this object
};

}  // namespace quillet::platform
