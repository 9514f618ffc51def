// Two session objects on loopback: time from candidate exchange to the first delivered
// packet, then datagram round trips and throughput over the chosen connection (UDP, TCP,
// through the relay fixture), each next to raw sockets on loopback in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fixtures/relay.h"
#include "p2p/channel.h"
#include "platform/simpleeventloop.h"

using namespace quillet;
using namespace quillet::p2p;
using Clock = std::chrono::steady_clock;

namespace {

// Ping round trips timed on each path.
constexpr int kRounds = 300;
// Datagrams sent in the throughput phase; `lost` is this minus what arrived.
constexpr int kBurst = 3000;
// Datagrams sent before waiting for them to arrive.
constexpr int kWindow = 16;
constexpr std::size_t kSize = 1000;

double Us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts a copy and takes the upper middle: with 4 values it returns the third smallest. Returns 0
// when empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// RawPath leaves connect_ms and lost at 0; only RunPath fills them.
struct Figures {
  double connect_ms = 0, rtt_us = 0, per_s = 0;
  int lost = 0;
};

// `got` holds every delivered payload in order, and the waits below poll its size.
struct Side {
  std::unique_ptr<tP2P> p2p;
  std::vector<std::string> got;
};

// kind: "udp", "tcp" or "relay".
Figures RunPath(const std::string& kind, fixtures::RelayServer& relay) {
  // Both sessions run on this one loop, so each RunUntil drives both ends.
  platform::SimpleEventLoop loop;
  tP2POptions o;
  o.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  Side a, b;
  a.p2p = std::make_unique<tP2P>(loop, o);
  b.p2p = std::make_unique<tP2P>(loop, o);
  bool echo = false;
  // Each side's candidates go straight to the other side's AddRemoteCandidate.
  for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Side* peer = other;
    me->p2p->OnCandidate = [peer, kind](tP2P&, const TJingleCandidate& c) {
      TJingleCandidate copy = c;
      // Relay: only UDP candidates pass, and local ones get port 9. Otherwise only local
      // candidates of the chosen protocol pass.
      if (kind == "relay") {
        if (c.Protocol != "udp") return;
        // The direct address leads nowhere: only the relay path works.
        if (c.CandidateType == "local") copy.Port = 9;
      } else if (c.Protocol != kind || c.CandidateType != "local") {
        return;
      }
      peer->p2p->AddRemoteCandidate("b", copy);
    };
    Side* self = me;
    // `echo` is captured by reference, so main flow switches replying on and off. "pong" does not
    // start with "ping", so replies are never answered.
    me->p2p->OnReceiveData = [self, &echo](tP2P& p, pReceiveData d) {
      self->got.emplace_back(d->Buffer, static_cast<std::size_t>(d->Length));
      if (echo && self->got.back().rfind("ping", 0) == 0) p.SendData("b", "pong");
    };
  }
  // Connect time includes adding the channels and, for the relay, setting its servers.
  auto start = Clock::now();
  a.p2p->AddChannel("b");
  b.p2p->AddChannel("b");
  if (kind == "relay") {
    int i = 0;
    // `i` numbers the three relay ports 0, 1, 2, and both sides give each port the same number.
    for (int port : {relay.udp_port(), relay.tcp_port(), relay.ssl_port()}) {
      a.p2p->SetChannelServer("b", "relay", "pw", "benchA", port, "127.0.0.1", i);
      b.p2p->SetChannelServer("b", "relay", "pw", "benchB", port, "127.0.0.1", i++);
    }
  }
  Figures f;
  // Resends "hello" every 5 ms until b has one. After 30 s it gives up, and connect_ms then reads
  // about 30000.
  while (b.got.empty() && Clock::now() - start < std::chrono::seconds(30)) {
    a.p2p->SendData("b", "hello");
    loop.RunUntil([&] { return !b.got.empty(); }, std::chrono::milliseconds(5));
  }
  f.connect_ms = Us(Clock::now() - start) / 1000;
  // Both ways must be up before the round trips.
  while (a.got.empty() && Clock::now() - start < std::chrono::seconds(30)) {
    b.p2p->SendData("b", "hello");
    loop.RunUntil([&] { return !a.got.empty(); }, std::chrono::milliseconds(5));
  }
  echo = true;
  std::vector<double> rtts;
  for (int i = 0; i < kRounds; ++i) {
    std::size_t before = a.got.size();
    auto t0 = Clock::now();
    a.p2p->SendData("b", "ping");
    // A round with no reply within 2 s is dropped, so rtts may hold fewer than kRounds; an empty
    // set gives a median of 0.
    if (!loop.RunUntil([&] { return a.got.size() > before; }, std::chrono::seconds(2))) continue;
    rtts.push_back(Us(Clock::now() - t0));
  }
  f.rtt_us = Median(rtts);
  echo = false;
  // Sustained delivery: a window at a time, the next once it has arrived (or a window's
  // wait has passed). An unpaced burst would only measure the socket's receive buffer.
  std::string payload(kSize, 'd');
  // `got` already holds the hellos and pings, so counting starts from here.
  std::size_t before = b.got.size();
  auto t0 = Clock::now();
  for (int sent = 0; sent < kBurst;) {
    for (int i = 0; i < kWindow && sent < kBurst; ++i, ++sent) a.p2p->SendData("b", payload);
    // Cumulative target: after the second window, want is before + 32.
    const std::size_t want = before + static_cast<std::size_t>(sent);
    // A window still short after 200 ms does not stop the loop; the next window is sent anyway.
    loop.RunUntil([&] { return b.got.size() >= want; }, std::chrono::milliseconds(200));
  }
  const std::size_t delivered = b.got.size() - before;
  // Only datagrams delivered by the last wait count; later arrivals count as lost.
  f.per_s = delivered / std::chrono::duration<double>(Clock::now() - t0).count();
  f.lost = kBurst - static_cast<int>(delivered);
  return f;
}

sockaddr_in Name(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// The same exchanges over plain sockets, echoed by a thread.
Figures RawPath(bool tcp) {
  int x, y;
  if (tcp) {
    int l = bench::BoundLoopback(SOCK_STREAM);
    ::listen(l, 1);
    sockaddr_in to = Name(l);
    x = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(x, reinterpret_cast<sockaddr*>(&to), sizeof to);
    y = ::accept(l, nullptr, nullptr);
    ::close(l);
  } else {
    x = bench::BoundLoopback(SOCK_DGRAM);
    y = bench::BoundLoopback(SOCK_DGRAM);
    sockaddr_in nx = Name(x), ny = Name(y);
    ::connect(x, reinterpret_cast<sockaddr*>(&ny), sizeof ny);
    ::connect(y, reinterpret_cast<sockaddr*>(&nx), sizeof nx);
  }
  // TCP messages carry the engine's two-byte length; reads gather whole messages.
  auto send_msg = [tcp](int fd, const std::string& m) {
    std::string f = m;
    if (tcp)
      f = std::string{static_cast<char>(m.size() >> 8), static_cast<char>(m.size() & 0xFF)} + m;
    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  };
  // 70000 bytes covers the 65535 a two-byte length can state. On UDP `m` is left untouched;
  // MSG_WAITALL makes a TCP read return a whole header and body.
  auto recv_msg = [tcp](int fd, std::string& m) {
    char buf[70000];
    if (!tcp) return ::recv(fd, buf, sizeof buf, 0) > 0;
    unsigned char h[2];
    if (::recv(fd, h, 2, MSG_WAITALL) != 2) return false;
    std::size_t n = (h[0] << 8) | h[1];
    if (n && ::recv(fd, buf, n, MSG_WAITALL) != static_cast<ssize_t>(n)) return false;
    m.assign(buf, n);
    return true;
  };
  Figures f;
  std::string m;
  std::vector<double> rtts;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    send_msg(x, "ping");
    recv_msg(y, m);
    send_msg(y, "pong");
    recv_msg(x, m);
    rtts.push_back(Us(Clock::now() - t0));
  }
  f.rtt_us = Median(rtts);
  std::string payload(kSize, 'd');
  auto t0 = Clock::now();
  int got = 0;
  // One message is sent and received per pass, so at most one is in flight; failed receives are
  // not counted.
  for (int i = 0; i < kBurst; ++i) {
    send_msg(x, payload);
    if (recv_msg(y, m)) ++got;
  }
  f.per_s = got / std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(x);
  ::close(y);
  return f;
}

}  // namespace

int main() {
  fixtures::RelayServer relay;
  // The relay runs before any path, and both anchors are measured before the engine runs.
  relay.Start();
  Figures raw_udp = RawPath(false), raw_tcp = RawPath(true);
  std::printf("%-6s %12s %12s %10s %14s %10s %6s\n", "path", "connect ms", "rtt us", "rtt ratio",
              "packets/s", "rate ratio", "lost");
  for (const char* kind : {"udp", "tcp", "relay"}) {
    Figures f = RunPath(kind, relay);
    // TCP compares with the raw TCP anchor; UDP and relay compare with raw UDP.
    const Figures& anchor = std::string(kind) == "tcp" ? raw_tcp : raw_udp;
    std::printf("%-6s %12.1f %12.1f %10.2f %14.0f %10.3f %6d\n", kind, f.connect_ms, f.rtt_us,
                f.rtt_us / anchor.rtt_us, f.per_s, f.per_s / anchor.per_s, f.lost);
  }
  std::printf(
      "anchors: raw udp rtt %.1f us, %.0f packets/s; raw tcp rtt %.1f us, %.0f packets/s "
      "(%zu-byte packets, loopback; the engine sends windows of %d and waits for them)\n",
      raw_udp.rtt_us, raw_udp.per_s, raw_tcp.rtt_us, raw_tcp.per_s, kSize, kWindow);
  return 0;
}
