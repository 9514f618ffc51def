#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

namespace quillet::platform {

using TimerId = std::uint64_t;
// Never handed out, so callers can use it for "no timer running".
inline constexpr TimerId kNoTimer = 0;

// A post waiting for its loop to run it.
struct PendingPost {
  std::function<void()> fn;
  const void* owner = nullptr;
};
// Moves the posts of `owner` out of `queue`, the others keeping their order. The caller
// holds the queue's lock, and destroys what it gets back after releasing it: a captured
// object's destructor may post again.
std::deque<PendingPost> ExtractPostsOf(std::deque<PendingPost>& queue, const void* owner);

// The main loop as the engine sees it. The desktop client adapts Qt's loop to this,
// quillet-cli and the tests use SimpleEventLoop.
class EventLoop {
 public:
  virtual ~EventLoop();

  // Any thread. Runs `fn` on the loop thread; posts run strictly in the order they were
  // queued, whichever threads queued them.
  virtual void Post(std::function<void()> fn, const void* owner = nullptr) = 0;

  // Any thread. Pending posts of `owner` are destroyed without running, so nothing queued
  // for an object outlives it. A post that is already running is not affected.
  virtual void RemovePostsFromOwner(const void* owner) = 0;

  // Loop thread only, like the timers of any GUI toolkit. Timers due at the same moment
  // fire in the order they were started. A callback may stop its own timer.
  virtual TimerId StartTimer(std::chrono::milliseconds interval, bool repeating,
                             std::function<void()> fn) = 0;
  // Unknown or already finished ids are ignored.
  virtual void StopTimer(TimerId id) = 0;

  virtual bool IsLoopThread() const = 0;
};

}  // namespace quillet::platform
