// The peer-to-peer engine's base costs.
//
// 1. One worker tick with 10, 100 and 1,000 registered objects. Each object carries what
//    a live one does between events: a polling item that runs on every pass and a timed
//    item (a ping every 500 ms of the test clock, which moves 10 ms a pass). Anchor: the same
//    number of plain std::function calls in a vector, i.e. the bare cost of visiting that many
//    objects.
// 2. A STUN connectivity check round trip between two UDP ports on loopback, each on its
//    own worker thread, next to a raw UDP ping-pong between two blocking sockets in the
//    same run: back to back, and paced like the check (one exchange every 2 ms, so the
//    cores idle between exchanges as they do under the check). Each side's worker wakes
//    when its socket turns readable.
//
//   p2p_base [--seconds S]      (S: length of the round-trip runs, default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "p2p/port.h"
#include "p2p/stun.h"

namespace {

using namespace quillet::p2p;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

volatile std::uint64_t sink = 0;

// ---- tick cost ----

double TickNanos(int objects, int passes) {
  quillet::platform::ManualClock clock{quillet::platform::Clock::FromMs(1'000'000)};
  tBaseThread thread(nullptr, &clock);
  std::vector<std::unique_ptr<tBaseObj>> objs;
  for (int i = 0; i < objects; ++i) {
    auto o = std::make_unique<tBaseObj>(&thread);
    o->PostCmd(CMD_SELF, nullptr, [](tCmdQueItem&) { return sink = sink + 1, CMD_WORKED; });
    o->PostTimedCmd(
        CMD_SELF, clock.NowMs(), [](tCmdQueItem&) { return CMD_WORKED; }, 500);
    o->Start();
    objs.push_back(std::move(o));
  }
  for (int i = 0; i < 10; ++i) thread.Tick();
  auto t0 = Clock::now();
  for (int i = 0; i < passes; ++i) {
    clock.Advance(std::chrono::milliseconds(
        10));  // as between real ticks: the ping item is due every 50th pass
    thread.Tick();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / passes;
}

double AnchorNanos(int objects, int passes) {
  std::vector<std::function<std::uint8_t()>> calls;
  for (int i = 0; i < objects; ++i) calls.emplace_back([] { return sink = sink + 1, CMD_WORKED; });
  auto t0 = Clock::now();
  for (int i = 0; i < passes; ++i) {
    for (auto& c : calls) sink = sink + c();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / passes;
}

// ---- check round trip ----

// A check that notes, in microseconds, when each request left and its answer came.
class TimedCheck : public tStunRequest {
 public:
  using tStunRequest::tStunRequest;
  // Pinging again on the next pass once answered, where a live check would wait half a
  // second (and a second while a request is out): more samples, same path.
  std::uint8_t PingCmd(tCmdQueItem& item) override {
    std::uint8_t r = tStunRequest::PingCmd(item);
    item.Interval = 1;
    return r;
  }
  std::uint8_t SendPing(tCmdQueItem& item) override {
    sent_ = Clock::now();
    return tStunRequest::SendPing(item);
  }
  void OnBindingResponse(tPacket& p, tSTUNMsg& m) override {
    {
      std::lock_guard lock(mutex);
      rtts.push_back(Micros(Clock::now() - sent_));
    }
    tStunRequest::OnBindingResponse(p, m);
  }
  std::mutex mutex;
  std::vector<double> rtts;

 private:
  Clock::time_point sent_;
};

void Attach(tPort& port, tStunRequest& check) {
  port.AddReceiver(&check, [&check](tPort&, std::unique_ptr<tPacket>& packet) {
    if (packet->RemotePort != check.Remote.Port) return 0;
    check.HandleInbound(*packet);
    packet.reset();
    return 1;
  });
}

struct Summary {
  double mean = 0, median = 0;
  std::size_t n = 0;
};

Summary Summarise(std::vector<double> v) {
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  s.median = v[v.size() / 2];
  return s;
}

Summary CheckRoundTrips(double seconds) {
  tBaseThread ta, tb;
  tPortList la(&ta), lb(&tb);
  tPort* pa = la.AddPort("UDP", "udp", PORT_LOCAL);
  tPort* pb = lb.AddPort("UDP", "udp", PORT_LOCAL);
  TimedCheck ca(&ta, pa);
  tStunRequest cb(&tb, pb);
  cb.PingInterval = 1000;  // only one side asks
  la.Start();
  lb.Start();
  ta.Start();
  tb.Start();
  while (pa->SendState != SEND_READY || pb->SendState != SEND_READY) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ca.Remote = {"127.0.0.1", pb->PortNumber, pb->LocalUserName, ""};
  cb.Remote = {"127.0.0.1", pa->PortNumber, pa->LocalUserName, ""};
  Attach(*pa, ca);
  Attach(*pb, cb);
  ca.Start();
  cb.Start();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ta.Stop();
  tb.Stop();
  std::lock_guard lock(ca.mutex);
  std::vector<double> v(ca.rtts.begin() + std::min<std::size_t>(ca.rtts.size(), 5), ca.rtts.end());
  return Summarise(v);
}

// `gap`: a pause between exchanges, so both sides sleep between them as the check's
// workers do (zero: back to back, the cores never idle).
Summary RawPingPong(double seconds, std::chrono::microseconds gap) {
  int a = quillet::bench::BoundLoopback(), b = quillet::bench::BoundLoopback();
  sockaddr_in addr_a{}, addr_b{};
  socklen_t len = sizeof addr_a;
  ::getsockname(a, reinterpret_cast<sockaddr*>(&addr_a), &len);
  len = sizeof addr_b;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&addr_b), &len);
  std::atomic<bool> stop{false};
  // The echo side answers each 36-byte datagram (the size of a binding request).
  std::thread echo([&] {
    char buf[1500];
    timeval tv{0, 100000};
    ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0) ::sendto(b, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::vector<double> rtts;
  char msg[36] = {0, 1, 0, 16};
  char buf[1500];
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    ::sendto(a, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&addr_b), sizeof addr_b);
    if (::recv(a, buf, sizeof buf, 0) > 0) rtts.push_back(Micros(Clock::now() - t0));
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  stop = true;
  echo.join();
  ::close(a);
  ::close(b);
  return Summarise(rtts);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  std::printf("worker tick (per object: a polling item every pass, a ping item every 50th)\n");
  std::printf("%8s %14s %14s %12s %8s\n", "objects", "tick ns", "ns/object", "anchor ns", "ratio");
  for (int n : {10, 100, 1000}) {
    int passes = std::max(2000, 2'000'000 / n);
    double tick = TickNanos(n, passes);
    double anchor = AnchorNanos(n, passes);
    std::printf("%8d %14.0f %14.1f %12.0f %8.1f\n", n, tick, tick / n, anchor, tick / anchor);
  }

  Summary check = CheckRoundTrips(seconds);
  Summary raw = RawPingPong(seconds, std::chrono::microseconds(0));
  // The check pings once its answer is in and a millisecond has passed: about every 2 ms.
  Summary paced = RawPingPong(seconds, std::chrono::microseconds(2000));
  std::printf("\nround trip on loopback               %10s %10s %8s\n", "mean us", "median us",
              "samples");
  std::printf("STUN check (two workers)             %10.1f %10.1f %8zu\n", check.mean, check.median,
              check.n);
  std::printf("raw UDP ping-pong, back to back      %10.1f %10.1f %8zu\n", raw.mean, raw.median,
              raw.n);
  std::printf("raw UDP ping-pong, one every 2 ms    %10.1f %10.1f %8zu\n", paced.mean, paced.median,
              paced.n);
  std::printf("ratio (check / raw, median)          %10.1f back to back, %.1f paced; goal 5\n",
              raw.median > 0 ? check.median / raw.median : 0,
              paced.median > 0 ? check.median / paced.median : 0);
  return 0;
}
