#include "platform/qt/qteventloop.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <iterator>

namespace quillet::platform {

QtEventLoop::QtEventLoop() : QtEventLoop(SteadyClock::Instance()) {}

QtEventLoop::QtEventLoop(Clock& clock) : clock_(clock) {}

QtEventLoop::~QtEventLoop() = default;

void QtEventLoop::Post(std::function<void()> fn, const void* owner) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    posts_.push_back(PendingPost{std::move(fn), owner});
    wake = !std::exchange(drain_queued_, true);
  }
  // One wake-up per batch: the drain takes everything queued by then.
  if (wake)
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
}

void QtEventLoop::Drain() {
  size_t count;
  {
    std::lock_guard lock(mutex_);
    count = posts_.size();
    drain_queued_ = false;  // what is posted from now on schedules its own drain
  }
  // One at a time from the shared queue, so a post can still remove later ones of an owner
  // that it destroys. Posts made meanwhile run in the same turn while the budget lasts: the
  // connection thread hands over one stanza per acknowledgement, and a turn of Qt's loop per
  // stanza would repaint the windows after each one of a burst. Bounded by the budget, so
  // posting from a post cannot starve Qt's own events.
  const Clock::TimePoint until = SaturatingAdd(clock_.Now(), kDrainBudget);
  for (;;) {
    PendingPost p;
    {
      std::lock_guard lock(mutex_);
      if (posts_.empty()) break;
      if (count == 0) {
        if (clock_.Now() >= until) break;
        count = posts_.size();
      }
      --count;
      p = std::move(posts_.front());
      posts_.pop_front();
    }
    p.fn();
  }
}

void QtEventLoop::RemovePostsFromOwner(const void* owner) {
  std::deque<PendingPost> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = ExtractPostsOf(posts_, owner);
  }
}

TimerId QtEventLoop::StartTimer(std::chrono::milliseconds interval, bool repeating,
                                std::function<void()> fn) {
  const TimerId id = ++last_timer_id_;
  auto* timer = new QTimer(this);  // owned by this object, deleted in StopTimer
  timer->setSingleShot(!repeating);
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(
      std::max(interval, repeating ? std::chrono::milliseconds(1) : std::chrono::milliseconds(0)));
  connect(timer, &QTimer::timeout, this, [this, id, repeating, fn = std::move(fn)] {
    if (!repeating) StopTimer(id);
    fn();
  });
  timers_[id] = timer;
  timer->start();
  return id;
}

void QtEventLoop::StopTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  it->second->stop();
  // Deleted later: the timer may be the one whose timeout is running now.
  it->second->deleteLater();
  timers_.erase(it);
}

bool QtEventLoop::IsLoopThread() const {
  return QThread::currentThread() == thread();
}

}  // namespace quillet::platform
