#include "p2p/base.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <exception>
#include <limits>

#include "p2p/net.h"

namespace quillet::p2p {

namespace {
std::atomic<std::uint64_t> next_item_seq{0};
}  // namespace

// ---- tCmdQueItem ----

tCmdQueItem::tCmdQueItem() : Seq(++next_item_seq) {}
tCmdQueItem::~tCmdQueItem() = default;

void tCmdQueItem::Run(std::uint64_t now) {
  // Exactly one interval is not enough: the item waits until more time has passed.
  if (Interval != 0 && LastRun && now - *LastRun <= Interval) return;
  LastRun = now;
  if (Handler) Status = Handler(*this);
}

// ---- tCmdQue ----

int tCmdQue::Process(std::uint64_t now) {
  int present = Count();
  for (int i = 0; i < present; ++i) {
    // Only the owner's thread removes items, so index i still names the same item.
    if (tCmdQueItem* item = Get(i)) item->Run(now);
  }
  return Sweep();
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
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_.fd(), &ev);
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
  if (IsWorkerThread()) return;  // a pass posting to itself waits for the next pass
  wake_.Signal();
}

int tBaseThread::NextWaitMs() {
  const std::uint64_t now = Now();
  std::uint64_t wait = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<int, std::uint64_t>> wanted;
  {
    std::lock_guard lock(Children.Mutex());
    for (int i = 0; i < Count(); ++i) {
      tBaseObj* child = Get(i);
      if (!child || child->Active != 1) continue;
      std::lock_guard qlock(child->Queue.Mutex());
      for (int k = 0; k < child->Queue.Count(); ++k) {
        const tCmdQueItem* item = child->Queue.Get(k);
        if (item->Status == CMD_FINISHED || item->Status == CMD_FAILED) continue;
        if (item->Fd >= 0) {
          wanted.emplace_back(item->Fd, item->Seq);
        } else if (item->Interval == 0) {
          // Polls for a state that nothing announces.
          wait = std::min<std::uint64_t>(wait, item->LastRun ? kTickMs : 0);
        } else if (!item->LastRun) {
          wait = 0;
        } else {
          // Due once more than the interval has passed (see tCmdQueItem::Run).
          const std::uint64_t due = *item->LastRun + item->Interval + 1;
          wait = std::min<std::uint64_t>(wait, due > now ? due - now : 0);
        }
      }
    }
  }
  Watch(wanted);
  // Objects that override Tick poll without items, and a test clock may be moved without
  // telling us: never wait longer than a tick.
  return static_cast<int>(std::min<std::uint64_t>(wait, kTickMs));
}

void tBaseThread::Watch(const std::vector<std::pair<int, std::uint64_t>>& wanted_in) {
  auto wanted = wanted_in;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               wanted.end());
  if (epoll_fd_ < 0 || wanted == watched_) return;
  for (const auto& w : watched_) {
    // An item that is gone, or a descriptor number now used by another item.
    if (!std::binary_search(wanted.begin(), wanted.end(), w)) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.first, nullptr);
    }
  }
  for (const auto& w : wanted) {
    if (std::binary_search(watched_.begin(), watched_.end(), w)) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w.first;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, w.first, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, w.first, &ev);
    }
  }
  watched_ = std::move(wanted);
}

void tBaseThread::Execute(std::stop_token stop) {
  worker_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    const int wait = epoll_fd_ >= 0 ? NextWaitMs() : static_cast<int>(kTickMs);
    epoll_event events[32];
    int n = epoll_fd_ >= 0 ? ::epoll_wait(epoll_fd_, events, 32, wait) : 0;
    if (epoll_fd_ < 0) wake_.Wait(std::chrono::milliseconds(wait));
    if (n < 0 && errno == EINTR) continue;
    tWake why = tWake::TimeOut;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_.fd()) {
        wake_.Clear();
        if (why == tWake::TimeOut) why = tWake::Posted;
      } else {
        why = tWake::Readable;
      }
    }
    if (stop.stop_requested()) break;
    LastWake = why;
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
