/*
 * Implements the two clocks: SteadyClock reads real time and blocks on the caller's condition
 * variable, while ManualClock never blocks and instead moves its own time to the deadline it was
 * asked to wait for. SaturatingAdd clamps deadlines at TimePoint::max(), which
 * SteadyClock::WaitUntil treats as no deadline.
 */
#include "platform/clock.h"

#include <algorithm>

namespace quillet::platform {

Clock::~Clock() = default;

Clock::TimePoint SteadyClock::Now() const {
  return std::chrono::steady_clock::now();
}

void SteadyClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint until, const std::function<bool()>& wake) {
  if (until == TimePoint::max()) {
    cv.wait(lock, wake);
  } else {
    cv.wait_until(lock, until, wake);
  }
}

SteadyClock& SteadyClock::Instance() {
  static SteadyClock clock;
  return clock;
}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&,
                            TimePoint until, const std::function<bool()>& wake) {
  // Never sleeps and never touches cv or lock: if wake already holds, time stays; otherwise now_
  // jumps to until, so a max() deadline makes the time max().
  if (wake()) return;
  std::lock_guard lock(mutex_);
  now_ = std::max(now_, until);
}

void ManualClock::Advance(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(mutex_);
  now_ = SaturatingAdd(now_, by);
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

Clock::TimePoint SaturatingAdd(Clock::TimePoint t, std::chrono::steady_clock::duration d) {
  if (d <= d.zero()) return t;
  // Example: t = max() - 5 ns and d = 5 ns give max(); a zero or negative d leaves t as it is.
  if (d >= Clock::TimePoint::max() - t) return Clock::TimePoint::max();
  return t + d;
}

Clock::TimePoint SaturatingAdd(Clock::TimePoint t, std::chrono::milliseconds d) {
  using Duration = std::chrono::steady_clock::duration;
  // milliseconds::max() does not fit in the clock's nanoseconds.
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max())) {
    return Clock::TimePoint::max();
  }
  return SaturatingAdd(t, std::chrono::duration_cast<Duration>(d));
}

}  // namespace quillet::platform
