// Two session objects on one main loop, with candidates handed across as the call
// signalling would, and a way to push data until it arrives.
#pragma once

#include <dirent.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "fixtures/process.h"
#include "p2p/channel.h"
#include "p2p_helpers.h"
#include "platform/simpleeventloop.h"

namespace quillet::p2p::testing_support {

inline bool UdpLocal(const TJingleCandidate& c) {
  return c.Protocol == "udp" && c.CandidateType == "local";
}

// Engine time that runs `factor` times faster than the system's, so that time-outs of
// tens of seconds pass in a few; it starts shortly after boot, whatever the machine's uptime.
class tScaledClock final : public platform::Clock {
 public:
  explicit tScaledClock(std::int64_t factor)
      : start_(std::chrono::steady_clock::now()), factor_(factor) {}
  TimePoint Now() const override {
    return kShortlyAfterBoot + (std::chrono::steady_clock::now() - start_) * factor_;
  }
  // The engine only reads it; a loop on it waits in real time.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint until,
                 const std::function<bool()>& wake) override {
    platform::SteadyClock::Instance().WaitUntil(cv, lock, until, wake);
  }

 private:
  TimePoint start_;
  std::int64_t factor_;
};

// Local candidates on loopback only: nothing leaves the machine. The engine runs in real
// time on a clock that starts shortly after boot.
inline tP2POptions Loopback() {
  static tScaledClock clock(1);
  tP2POptions o;
  o.Clock = &clock;
  o.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  return o;
}

struct Received {
  std::string channel, data, remote_ip;
  int local_port = 0, remote_port = 0;
};

class SessionPeer {
 public:
  SessionPeer(platform::EventLoop& loop, std::string channel, tP2POptions options = {})
      : channel_name(std::move(channel)) {
    p2p = std::make_unique<tP2P>(loop, std::move(options));
    p2p->OnCandidate = [this](tP2P&, const TJingleCandidate& c) {
      candidates.push_back(c);
      if (forward) forward(c);
    };
    p2p->OnReceiveData = [this](tP2P&, pReceiveData d) {
      received.push_back({d->ChannelName,
                          std::string(d->Buffer, static_cast<std::size_t>(d->Length)), d->RemoteIP,
                          d->LocalPort, d->RemotePort});
    };
  }
  tP2PTransportChannel* channel() const { return p2p->Channels->Find(channel_name); }
  tConnectionInfo best() const { return channel()->BestInfo(); }
  bool Got(const std::string& data) const {
    for (const auto& r : received) {
      if (r.data == data) return true;
    }
    return false;
  }

  std::string channel_name;
  std::unique_ptr<tP2P> p2p;
  std::vector<TJingleCandidate> candidates;
  std::vector<Received> received;
  std::function<void(const TJingleCandidate&)> forward;
};

// Each side's new candidates go to the other as they appear (those `keep` accepts).
inline void Pair(SessionPeer& a, SessionPeer& b,
                 std::function<bool(const TJingleCandidate&)> keep = {}) {
  a.forward = [&b, keep](const TJingleCandidate& c) {
    if (!keep || keep(c)) b.p2p->AddRemoteCandidate(b.channel_name, c);
  };
  b.forward = [&a, keep](const TJingleCandidate& c) {
    if (!keep || keep(c)) a.p2p->AddRemoteCandidate(a.channel_name, c);
  };
}

// Runs the loop until `condition` holds; it is also checked every 20 ms, since it may
// depend on other threads rather than on the loop's own work.
inline bool Eventually(platform::SimpleEventLoop& loop, const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    loop.RunUntil(condition, std::chrono::milliseconds(20));
  }
  return true;
}

// Sends `data` from `from` every 50 ms until `to` has it (data sent before a connection
// is writable is dropped, as it would be in a call).
inline bool SendUntilReceived(platform::SimpleEventLoop& loop, SessionPeer& from, SessionPeer& to,
                              const std::string& data, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    from.p2p->SendData(from.channel_name, data);
    if (loop.RunUntil([&] { return to.Got(data); }, std::chrono::milliseconds(50))) return true;
  }
  return false;
}

inline int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}
inline int ThreadCount() {
  return CountEntries("/proc/self/task");
}
inline int OpenFdCount() {
  return CountEntries("/proc/self/fd");
}

// Runs `fn` on the object's worker thread (the object must be active and ticked) and
// waits for it: the way to look at engine state without racing the engine.
template <class F>
auto OnWorker(tBaseObj& object, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  object.PostCmd(CMD_SELF, nullptr, [promise, fn](tCmdQueItem&) mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise->set_value();
    } else {
      promise->set_value(fn());
    }
    return CMD_FINISHED;
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    throw std::runtime_error("worker did not answer");
  }
  return future.get();
}

}  // namespace quillet::p2p::testing_support
