// The platform event loop over Qt's, so the engine runs unchanged inside the desktop
// program. Posts go through one queue of our own (so RemovePostsFromOwner can reach them),
// drained on the Qt thread; timers are QTimers.
#pragma once

#include <QObject>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/eventloop.h"

class QTimer;

namespace quillet::platform {

class QtEventLoop final : public QObject, public EventLoop {
 public:
  // Lives on the thread that creates it (the program's main thread).
  QtEventLoop();
  ~QtEventLoop() override;

  void Post(std::function<void()> fn, const void* owner = nullptr) override;
  void RemovePostsFromOwner(const void* owner) override;
  TimerId StartTimer(std::chrono::milliseconds interval, bool repeating,
                     std::function<void()> fn) override;
  void StopTimer(TimerId id) override;
  bool IsLoopThread() const override;

 private:
  void Drain();

  std::mutex mutex_;
  std::deque<PendingPost> posts_;  // guarded by mutex_
  bool drain_queued_ = false;      // guarded by mutex_

  TimerId last_timer_id_ = kNoTimer;
  std::map<TimerId, QTimer*> timers_;  // children of this object
};

}  // namespace quillet::platform
