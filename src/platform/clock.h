#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quillet::platform {

// Time source of a SimpleEventLoop and of the peer-to-peer engine. It also decides how the
// idle loop waits, which is what lets ManualClock run timer tests without sleeping.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock();
  virtual TimePoint Now() const = 0;

  // Now() in whole milliseconds of the clock's epoch: the peer-to-peer engine counts its
  // time-outs and segment timestamps in these.
  std::uint64_t NowMs() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count());
  }
  static TimePoint FromMs(std::uint64_t ms) {
    return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }

  // Called with `lock` held; returns once `wake` holds (it is signalled through `cv`) or
  // `until` has come. `until` may be TimePoint::max().
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint until, const std::function<bool()>& wake) = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until,
                 const std::function<bool()>& wake) override;

  // Shared default; it has no state.
  static SteadyClock& Instance();
};

// Virtual time: it moves only through Advance() or Set(), or when an idle loop waits, which
// jumps it straight to the loop's next deadline. Safe to read from other threads: the
// peer-to-peer workers of a test read it from theirs.
class ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until,
                 const std::function<bool()>& wake) override;
  void Advance(std::chrono::steady_clock::duration by);
  void Set(TimePoint t);

 private:
  mutable std::mutex mutex_;
  // Not the epoch, so code that treats a zero time point as "unset" is still exercised.
  TimePoint now_{std::chrono::hours(1)};
};

// now + d without overflowing; huge time-outs mean "no deadline".
Clock::TimePoint SaturatingAdd(Clock::TimePoint t, std::chrono::steady_clock::duration d);
Clock::TimePoint SaturatingAdd(Clock::TimePoint t, std::chrono::milliseconds d);

}  // namespace quillet::platform
