#include "platform/qt/qteventloop.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <iterator>

namespace quillet::platform {

QtEventLoop::QtEventLoop() = default;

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
  // that it destroys; bounded, so posting from a post cannot starve Qt's own events.
  for (; count > 0; --count) {
    PendingPost p;
    {
      std::lock_guard lock(mutex_);
      if (posts_.empty()) break;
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
