// The peer-to-peer engine's object model: locked lists, command queues, objects that own
// a queue, lists of objects and the worker threads that run them when a socket turns
// readable, a command arrives or a timer is due. Work crosses threads only as commands
// posted into another object's queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "p2p/util.h"
#include "platform/clock.h"
#include "platform/tcpstream.h"

namespace quillet::p2p {

class tBaseObj;
class tBaseList;
class tBaseThread;
class tPacket;

// A list whose entries are guarded by one re-entrant lock, so other threads may add while
// the owner walks it. With Owns, the list frees what it holds.
template <class T, bool Owns = false>
class tLockList {
 public:
  using Entry = std::conditional_t<Owns, std::unique_ptr<T>, T*>;

  tLockList() = default;
  tLockList(const tLockList&) = delete;
  tLockList& operator=(const tLockList&) = delete;
  ~tLockList() { Clear(); }

  // nullptr when index is out of range.
  T* Get(int index) const {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    if constexpr (Owns) {
      return items_[index].get();
    } else {
      return items_[index];
    }
  }
  int Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(items_.size());
  }
  int Add(Entry item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return static_cast<int>(items_.size()) - 1;
  }
  int IndexOf(const T* item) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (Raw(items_[i]) == item) return static_cast<int>(i);
    }
    return -1;
  }
  // Removes (and, with Owns, frees) every entry `done` holds for, under one lock; the
  // rest keep their order. Returns the remaining count.
  template <class Pred>
  int RemoveIf(Pred done) {
    std::vector<Entry> gone;
    std::lock_guard lock(mutex_);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (done(Raw(items_[i]))) {
        gone.push_back(std::move(items_[i]));
      } else {
        if (keep != i) items_[keep] = std::move(items_[i]);
        ++keep;
      }
    }
    items_.resize(keep);
    return static_cast<int>(keep);
  }
  // Removes (and, with Owns, frees) the entry. The entry is freed outside the lock, so a
  // destructor that touches the list does not find it half-removed.
  void Delete(int index) { Take(index); }
  // Removes the entry and hands it to the caller.
  Entry Take(int index) {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int>(items_.size())) return Entry{};
    Entry e = std::move(items_[index]);
    items_.erase(items_.begin() + index);
    return e;
  }
  bool Remove(const T* item) {
    std::lock_guard lock(mutex_);
    int i = IndexOf(item);
    if (i < 0) return false;
    Delete(i);
    return true;
  }
  void Clear() {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(items_);
    }
  }
  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }
  std::recursive_mutex& Mutex() const { return mutex_; }

 private:
  static T* Raw(const Entry& e) {
    if constexpr (Owns) {
      return e.get();
    } else {
      return e;
    }
  }
  mutable std::recursive_mutex mutex_;
  std::vector<Entry> items_;
};

// Command codes between the engine's objects.
inline constexpr int CMD_SELF = 0;                   // self-scheduled work: steps, pings, time-outs
inline constexpr int CMD_SELECT_BEST = 1;            // a channel chooses its best connection again
inline constexpr int WM_P2P_CANDIDATE = 1024 + 101;  // a local candidate is ready
inline constexpr int WM_P2P_RECEIVE = 1024 + 102;    // a data packet arrived

// What a handler tells the queue about its item.
inline constexpr std::uint8_t CMD_IDLE = 0;      // nothing done; keep the item
inline constexpr std::uint8_t CMD_WORKED = 1;    // work done; keep the item
inline constexpr std::uint8_t CMD_FINISHED = 2;  // done; remove the item
inline constexpr std::uint8_t CMD_FAILED = 3;    // failed or not handled; remove the item

// First run of a timed command that is due on the next pass, whatever the clock reads: a
// clock that counts from boot may read less than the interval.
struct tNextPass {};
inline constexpr tNextPass kNextPass{};

class tCmdQueItem;
using tCmdHandler = std::function<std::uint8_t(tCmdQueItem&)>;

// One queued command.
class tCmdQueItem {
 public:
  tCmdQueItem();
  ~tCmdQueItem();

  int Kind = 0;  // always 0: one kind of command
  std::uint64_t Seq = 0;
  int Code = CMD_SELF;
  std::string SenderClass;  // for diagnostics only
  tBaseObj* Sender = nullptr;
  // The parameter: an object the handler works on (a candidate), and/or a packet the
  // item owns until a handler takes it (freed with the item otherwise).
  tBaseObj* Object = nullptr;
  std::unique_ptr<tPacket> Packet;
  // An object the item owns (a detached copy for another thread), freed with the item.
  std::unique_ptr<tBaseObj> Owned;
  tCmdHandler Handler;  // may be empty: such an item keeps its status and stays
  std::uint8_t Status = CMD_IDLE;
  // Empty: never run, so due on the next pass (not "long ago": the clock may read 0).
  std::optional<std::uint64_t> LastRun;
  std::uint32_t Interval = 0;  // 0: run on every pass
  // A descriptor whose readiness is what this every-pass item waits for: the worker
  // sleeps on it instead of polling. -1: none. Set by the handler.
  int Fd = -1;

  // Runs the handler when its interval has passed.
  void Run(std::uint64_t now);
  // When the item next wants a pass (ms of the clock), or kNever: it waits for its
  // descriptor.
  std::uint64_t Due() const;
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
};

// An object's own command queue; frees its items.
class tCmdQue : public tLockList<tCmdQueItem, true> {
 public:
  // One pass: the items present now run in order (items they post wait for the next
  // pass); finished ones are removed. Returns the remaining count.
  int Process(std::uint64_t now);

  // What the last pass left, for the worker's wait: the earliest due time and the
  // descriptors of the remaining items. Worker thread only.
  std::uint64_t NextDue = tCmdQueItem::kNever;
  std::vector<int> Fds;

 private:
  int Sweep() {
    return RemoveIf(
        [](const tCmdQueItem* i) { return i->Status == CMD_FINISHED || i->Status == CMD_FAILED; });
  }
};

// Base of every active object of the engine: a command queue that its thread runs.
class tBaseObj {
 public:
  // Registers with `owner` (normally a worker thread) so that it gets ticked there.
  explicit tBaseObj(tBaseList* owner, std::string_view class_name = "tBaseObj");
  virtual ~tBaseObj();
  tBaseObj(const tBaseObj&) = delete;
  tBaseObj& operator=(const tBaseObj&) = delete;

  virtual void Start() { Active = 1; }
  virtual void Stop() { Active = 0; }
  // One turn: runs one pass of the queue when active.
  virtual void Tick();
  // Default handler of items posted with PostTo.
  virtual std::uint8_t HandleCommand(tCmdQueItem& item);
  virtual std::string GetName() const { return ClassText; }
  virtual tBaseThread* AsThread() { return nullptr; }
  // When the object next wants a pass after the one that just ran: its queue's due time,
  // and whatever timers an override keeps. Worker thread.
  virtual std::uint64_t NextDue() const { return Queue.NextDue; }

  // Posting: each returns the item's index in the target queue.
  int PostCmd(int code, tBaseObj* object, tCmdHandler handler,
              std::unique_ptr<tPacket> packet = nullptr);
  int PostTo(tBaseObj* target, int code, tBaseObj* object,
             std::unique_ptr<tPacket> packet = nullptr);
  // The same with an object the item owns; the handler finds it as `Object` too.
  int PostOwnedTo(tBaseObj* target, int code, std::unique_ptr<tBaseObj> owned);
  // kNextPass: runs on the next pass; last_run now: waits one interval.
  int PostTimedCmd(int code, tNextPass, tCmdHandler handler, std::uint32_t interval,
                   tBaseObj* object = nullptr);
  int PostTimedCmd(int code, std::uint64_t last_run, tCmdHandler handler, std::uint32_t interval,
                   tBaseObj* object = nullptr);

  // The thread this object is ticked by (through its owners), or nullptr.
  tBaseThread* Thread();
  // The engine clock of this object (the one of its owner, else the system's).
  platform::Clock& Clock() const { return *clock_; }
  std::uint64_t Now() const { return clock_->NowMs(); }
  const std::string& ClassName() const { return class_name_; }
  // Forgets the owner without touching it (the owner is going away first).
  void Detach() { Owner = nullptr; }

  std::atomic<std::uint8_t> Active{0};  // read by the worker, set by whoever starts it
  int Id = 0;
  std::string Name;
  tBaseObj* Parent = nullptr;
  tCmdQue Queue;
  std::string ClassText;
  tBaseList* Owner = nullptr;

 protected:
  // For roots (threads) that bring their own clock.
  void SetClock(platform::Clock* clock) { clock_ = clock; }
  void Log(std::uint32_t mask, std::string_view message) const {
    WriteLog(mask, ClassText, message);
  }

 private:
  void WakeThread();
  int PostTimed(int code, std::optional<std::uint64_t> last_run, tCmdHandler handler,
                std::uint32_t interval, tBaseObj* object);
  std::string class_name_;
  platform::Clock* clock_;
};

// A list of objects. Children added with Add are owned and freed by the list; objects
// that name the list as their owner are registered in it without being owned.
class tBaseList : public tBaseObj {
 public:
  explicit tBaseList(tBaseList* owner, std::string_view class_name = "tBaseList");
  ~tBaseList() override;

  void Start() override;
  void Stop() override;
  // Only its own queue: the children are ticked by their thread.
  void Tick() override { tBaseObj::Tick(); }

  int Count() const { return Children.Count(); }
  tBaseObj* Get(int index) const { return Children.Get(index); }
  // Takes ownership.
  int Add(std::unique_ptr<tBaseObj> child);
  // Removes the child and frees it when the list owns it.
  virtual void Delete(int index);
  void Clear();

  // Registration by a child's constructor and destructor.
  void Register(tBaseObj* child);
  void Unregister(tBaseObj* child);

  tLockList<tBaseObj> Children;

 private:
  std::mutex owned_mutex_;
  std::vector<std::unique_ptr<tBaseObj>> owned_;
};

// A worker: runs its registered children on its own thread. Between passes it waits in
// epoll on the descriptors its items name and on a wake-up that posts from other threads
// signal, for the time to the earliest due item, at most a tick.
class tBaseThread : public tBaseList {
 public:
  // The longest wait: items that poll for a state nothing announces, objects that poll in
  // Tick, and test clocks (moved without telling anyone) are served at least this often.
  static constexpr std::uint32_t kTickMs = 10;

  // `clock` (not owned) drives all objects of this thread; nullptr: the system clock.
  explicit tBaseThread(tBaseObj* base = nullptr, platform::Clock* clock = nullptr,
                       tBaseList* owner = nullptr);
  ~tBaseThread() override;

  // Starts the thread (once). Children are started by their own lists.
  void Start() override;
  // Asks the thread to end and joins it.
  void Stop() override;
  // One pass over the children: the thread's callback, also callable by tests.
  void Tick() override;
  tBaseThread* AsThread() override { return this; }

  // Ends the current wait at once. From the worker itself: the next pass follows without
  // waiting (a pass that posted to itself or left work behind).
  void Wake();
  bool IsWorkerThread() const { return std::this_thread::get_id() == worker_id_.load(); }
  bool Terminated() const { return terminated_.load(); }

  // The wait before the next pass in ms (0 to kTickMs), from what the last pass left;
  // brings the epoll set up to date with the descriptors the items name. Worker thread.
  int NextWaitMs();

  std::uint64_t LastTick = 0;
  tBaseObj* Base = nullptr;
  std::atomic<std::uint64_t> Passes{0};  // worker passes so far

 private:
  void Execute(std::stop_token stop);
  void Watch(std::vector<int>& wanted);

  std::jthread thread_;
  std::atomic<std::thread::id> worker_id_{};
  std::atomic<bool> terminated_{false};
  platform::WakeFd wake_;
  std::atomic<bool> signalled_{false};  // a wake-up is on its way: posts need not write
  bool again_ = false;                  // worker only: pass again without waiting
  int epoll_fd_ = -1;
  std::vector<int> watched_;  // sorted
  std::vector<int> wanted_;   // scratch of NextWaitMs
};

// Holds the worker thread of an object that is ticked by its own thread (a session, a
// channel, a TCP acceptor). Inherited first, so the thread exists before the object
// registers with it and is freed only after the object has left it.
struct tThreadHolder {
  explicit tThreadHolder(platform::Clock* clock)
      : OwnThread(std::make_unique<tBaseThread>(nullptr, clock)) {}
  std::unique_ptr<tBaseThread> OwnThread;
};

}  // namespace quillet::p2p
