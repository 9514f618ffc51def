#include "p2p/base.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>

#include "p2p/net.h"

namespace quillet::p2p {

namespace {
std::atomic<std::uint64_t> next_item_seq{0};
}  // namespace

// ---- tCmdQueItem ----

tCmdQueItem::tCmdQueItem() : Seq(++next_item_seq) {}
tCmdQueItem::~tCmdQueItem() = default;

std::uint64_t tCmdQueItem::Due() const {
  if (!LastRun) return 0;
  if (Interval != 0) return *LastRun + Interval + 1;  // see Run: more than the interval
  return Fd >= 0 ? kNever : *LastRun + tBaseThread::kTickMs;
}

void tCmdQueItem::Run(std::uint64_t now) {
  // Exactly one interval is not enough: the item waits until more time has passed.
  if (Interval != 0 && LastRun && now - *LastRun <= Interval) return;
  LastRun = now;
  if (Handler) Status = Handler(*this);
}

// ---- tCmdQue ----

int tCmdQue::Process(std::uint64_t now) {
  // What stays decides the worker's wait. Items posted meanwhile are not looked at: one
  // from another thread signalled the worker, one from this pass asked for the next at once.
  NextDue = tCmdQueItem::kNever;
  Fds.clear();
  bool finished = false;
  const int present = Count();
  for (int i = 0; i < present; ++i) {
    // Only the owner's thread removes items, so index i still names the same item.
    tCmdQueItem* item = Get(i);
    if (!item) continue;
    item->Run(now);
    if (item->Status == CMD_FINISHED || item->Status == CMD_FAILED) {
      finished = true;
      continue;
    }
    NextDue = std::min(NextDue, item->Due());
    if (item->Fd >= 0 && item->Interval == 0) Fds.push_back(item->Fd);
  }
  return finished ? Sweep() : Count();
}

// ---- tBaseObj ----

tBaseObj::tBaseObj(tBaseList* owner, std::string_view class_name)
    : ClassText(class_name),
      Owner(owner),
      class_name_(class_name),
      clock_(owner ? &owner->Clock() : &platform::SteadyClock::Instance()) {
  if (Owner) Owner->Register(this);
  WriteLog(LOG_OBJECT, ClassText, "create class");
}

tBaseObj::~tBaseObj() {
  if (Owner) Owner->Unregister(this);
  try {
    WriteLog(LOG_OBJECT, ClassText, "free class");
  } catch (...) {
    // A log that cannot be written must not end the program from a destructor.
  }
}

void tBaseObj::Tick() {
#ifndef NDEBUG
  // An object's queue runs on exactly one thread: the one that ticks it.
  if (tBaseThread* t = Thread(); t && t->Active && !t->Terminated()) {
    assert(t->IsWorkerThread() && "tBaseObj::Tick off its worker thread");
  }
#endif
  if (Active == 1) Queue.Process(Now());
}

std::uint8_t tBaseObj::HandleCommand(tCmdQueItem&) {
  return CMD_FINISHED;
}

tBaseThread* tBaseObj::Thread() {
  if (tBaseThread* self = AsThread()) return self;
  for (tBaseList* o = Owner; o; o = o->Owner) {
    if (tBaseThread* t = o->AsThread()) return t;
  }
  return nullptr;
}

void tBaseObj::WakeThread() {
  if (tBaseThread* t = Thread()) t->Wake();
}

int tBaseObj::PostCmd(int code, tBaseObj* object, tCmdHandler handler,
                      std::unique_ptr<tPacket> packet) {
  auto item = std::make_unique<tCmdQueItem>();
  item->Code = code;
  item->SenderClass = class_name_;
  item->Sender = this;
  item->Object = object;
  item->Packet = std::move(packet);
  item->Handler = std::move(handler);
  item->LastRun = Now();
  int index = Queue.Add(std::move(item));
  DebugSend(ClassText + " cmdque", std::to_string(Queue.Count()));
  WakeThread();
  return index;
}

int tBaseObj::PostTo(tBaseObj* target, int code, tBaseObj* object,
                     std::unique_ptr<tPacket> packet) {
  if (!target) return -1;
  auto item = std::make_unique<tCmdQueItem>();
  item->Code = code;
  item->SenderClass = class_name_;
  item->Sender = target;
  item->Object = object;
  item->Packet = std::move(packet);
  item->Handler = [target](tCmdQueItem& i) { return target->HandleCommand(i); };
  item->LastRun = Now();
  int index = target->Queue.Add(std::move(item));
  target->WakeThread();
  return index;
}

int tBaseObj::PostOwnedTo(tBaseObj* target, int code, std::unique_ptr<tBaseObj> owned) {
  if (!target) return -1;
  auto item = std::make_unique<tCmdQueItem>();
  item->Code = code;
  item->SenderClass = class_name_;
  item->Sender = target;
  item->Object = owned.get();
  item->Owned = std::move(owned);
  item->Handler = [target](tCmdQueItem& i) { return target->HandleCommand(i); };
  item->LastRun = Now();
  int index = target->Queue.Add(std::move(item));
  target->WakeThread();
  return index;
}

int tBaseObj::PostTimedCmd(int code, tNextPass, tCmdHandler handler, std::uint32_t interval,
                           tBaseObj* object) {
  return PostTimed(code, std::nullopt, std::move(handler), interval, object);
}

int tBaseObj::PostTimedCmd(int code, std::uint64_t last_run, tCmdHandler handler,
                           std::uint32_t interval, tBaseObj* object) {
  return PostTimed(code, last_run, std::move(handler), interval, object);
}

int tBaseObj::PostTimed(int code, std::optional<std::uint64_t> last_run, tCmdHandler handler,
                        std::uint32_t interval, tBaseObj* object) {
  auto item = std::make_unique<tCmdQueItem>();
  item->Code = code;
  item->SenderClass = class_name_;
  item->Sender = this;
  item->Object = object;
  item->Handler = std::move(handler);
  item->LastRun = last_run;
  item->Interval = interval;
  int index = Queue.Add(std::move(item));
  WakeThread();
  return index;
}

// ---- tBaseList ----

tBaseList::tBaseList(tBaseList* owner, std::string_view class_name) : tBaseObj(owner, class_name) {}

tBaseList::~tBaseList() {
  Clear();
}

void tBaseList::Start() {
  tBaseObj::Start();
  for (int i = 0; i < Count(); ++i) {
    if (tBaseObj* child = Get(i)) child->Start();
  }
}

void tBaseList::Stop() {
  for (int i = Count() - 1; i >= 0; --i) {
    tBaseObj* child = Get(i);
    if (child && child->Active) child->Stop();
  }
  tBaseObj::Stop();
}

int tBaseList::Add(std::unique_ptr<tBaseObj> child) {
  if (!child) return -1;
  tBaseObj* raw = child.get();
  {
    std::lock_guard lock(owned_mutex_);
    owned_.push_back(std::move(child));
  }
  return Children.Add(raw);
}

void tBaseList::Delete(int index) {
  tBaseObj* child = Children.Take(index);
  if (!child) return;
  std::unique_ptr<tBaseObj> gone;
  {
    std::lock_guard lock(owned_mutex_);
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
      if (it->get() == child) {
        gone = std::move(*it);
        owned_.erase(it);
        break;
      }
    }
  }
  // A registered child that is not ours lives on; it must not reach back into us.
  if (!gone && child->Owner == this) child->Detach();
}

void tBaseList::Clear() {
  while (Count() > 0) Delete(0);
}

void tBaseList::Register(tBaseObj* child) {
  Children.Add(child);
}

void tBaseList::Unregister(tBaseObj* child) {
  Children.Remove(child);
}

// ---- tBaseThread ----

tBaseThread::tBaseThread(tBaseObj* base, platform::Clock* clock, tBaseList* owner)
    : tBaseList(owner, "tBaseThread"), Base(base), epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (clock) SetClock(clock);
  LastTick = Now();
  if (epoll_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.fd();
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_.fd(), &ev) != 0) {
      ::close(epoll_fd_);
      epoll_fd_ = -1;  // without epoll the wake-up descriptor alone ends the waits
    }
  }
}

tBaseThread::~tBaseThread() {
  Stop();
  Clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void tBaseThread::Start() {
  if (!thread_.joinable()) {
    terminated_ = false;
    thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
  }
  Active = 1;
}

void tBaseThread::Stop() {
  if (thread_.joinable()) {
    terminated_ = true;
    thread_.request_stop();
    wake_.Signal();
    thread_.join();
    thread_ = std::jthread();
  }
  Active = 0;
}

void tBaseThread::Wake() {
  if (IsWorkerThread()) {
    again_ = true;
    return;
  }
  // One write per wait is enough: the worker resets the flag before its pass.
  if (!signalled_.exchange(true)) wake_.Signal();
}

int tBaseThread::NextWaitMs() {
  if (again_) {
    again_ = false;
    // Readiness is still collected on the way; the descriptors keep their watch.
    return 0;
  }
  std::uint64_t due = tCmdQueItem::kNever;
  wanted_.clear();
  {
    std::lock_guard lock(Children.Mutex());
    for (int i = 0; i < Count(); ++i) {
      tBaseObj* child = Get(i);
      if (!child || child->Active != 1) continue;
      due = std::min(due, child->NextDue());
      wanted_.insert(wanted_.end(), child->Queue.Fds.begin(), child->Queue.Fds.end());
    }
  }
  Watch(wanted_);
  const std::uint64_t now = Now();
  if (due <= now) return 0;
  return static_cast<int>(std::min<std::uint64_t>(due - now, kTickMs));
}

void tBaseThread::Watch(std::vector<int>& wanted) {
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (epoll_fd_ < 0 || wanted == watched_) return;
  for (int fd : watched_) {
    // Closed descriptors left the set by themselves; this fails for them, harmlessly.
    if (!std::binary_search(wanted.begin(), wanted.end(), fd)) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  for (int fd : wanted) {
    if (std::binary_search(watched_.begin(), watched_.end(), fd)) continue;
    // Edge-triggered: an owner that cannot read now (stopped, or its buffer full) does not
    // make the thread spin; readers drain to EAGAIN or ask for another pass.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    }
  }
  watched_ = wanted;
}

void tBaseThread::Execute(std::stop_token stop) {
  worker_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    const int wait = NextWaitMs();
    if (epoll_fd_ >= 0) {
      epoll_event events[32];
      if (::epoll_wait(epoll_fd_, events, 32, wait) < 0 && errno != EINTR) {
        wake_.Wait(std::chrono::milliseconds(wait));
      }
    } else {
      wake_.Wait(std::chrono::milliseconds(wait));
    }
    if (stop.stop_requested()) break;
    // Cleared before the pass, so a post during it writes again and is not slept over.
    wake_.Clear();
    signalled_ = false;
    ++Passes;
    Tick();
  }
  worker_id_ = std::thread::id();
}

void tBaseThread::Tick() {
  LastTick = Now();
  for (int i = 0; i < Count() && !terminated_; ++i) {
    tBaseObj* child = Get(i);
    if (!child || child->Active != 1) continue;
    try {
      child->Tick();
    } catch (...) {
      // One object's failure must not stop the others from being served.
    }
  }
}

}  // namespace quillet::p2p
