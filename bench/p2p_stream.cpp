// The file-share stream between two session objects, fed as a share feeds it (a piece
// at a time, at most kAhead bytes beyond what the peer acknowledged).
//
// 1. Loopback: MB/s from the request to the last byte received, and CPU time per MB (both
//    ends, the whole process), next to anchors measured in the same run: a plain TCP socket
//    copy on loopback, the plain channel's datagram throughput, and bare UDP datagrams of
//    a segment's size from one thread to another (the ceiling of any stream made of them).
//    Goals: 50 MB/s at least, and 0.3 x the TCP copy.
// 2. A slow, lossy path, 50 ms each way and 1 % loss each way, the same size for every
//    transfer on it, next to the rate the 61,440-byte window allows over a 100 ms round
//    trip. The kernel here may lack netem, so the path is made twice:
//    a. a UDP delay line on loopback (needs nothing; carries the stream only);
//    b. a TUN path between two network namespaces (root and /dev/net/tun), which carries
//       any IP packet: the stream, and Linux TCP (the kernel's default congestion control,
//       then cubic and reno) copying the same bytes over the very same path. Skipped, with
//       the reason, where it cannot be made.
//
// The SOCKS5 path's figure on the same machine comes from socks5_transfer in the same
// scripts/bench run.
//
//   p2p_stream [--size MB] [--runs N] [--lossy-size MB]
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "delay_line.h"
#include "filetransfer/filetransport.h"
#include "fixtures/tun_path.h"
#include "platform/simpleeventloop.h"
#include "session_helpers.h"

using namespace quillet;
using namespace quillet::p2p;
using namespace quillet::filetransfer;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::DelayLine;
using testing_support::Loopback;
using testing_support::UdpLocal;

constexpr auto kLimit = std::chrono::seconds(120);
constexpr const char* kName = "bench";
constexpr std::size_t kPiece = 5000;
constexpr std::int64_t kAhead = 256 * 1024;

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Figure {
  double mbps = 0;
  double cpu_ms_per_mb = 0;
};

// Where the two ends meet: on loopback, straight or through the delay line, or each in
// its namespace of the TUN path.
struct Path {
  DelayLine* line = nullptr;
  const fixtures::TunPath* tun = nullptr;
};

// Side 0 or 1's namespace of the TUN path, for the scope's life: what is made meanwhile
// (sockets, threads) stays in there. Nothing on loopback.
std::optional<fixtures::NetnsScope> Enter(const Path& path, int side) {
  if (!path.tun) return std::nullopt;
  return std::optional<fixtures::NetnsScope>(std::in_place,
                                             (side == 0 ? path.tun->a : path.tun->b).name());
}

// The channel's candidates go straight to the other end, or to the delay line's box.
template <class T>
void Pair(T& a, T& b, DelayLine* line) {
  auto pass = [line](int side, T& to) {
    return [line, side, &to](tP2P&, const TJingleCandidate& c) {
      if (!UdpLocal(c)) return;
      TJingleCandidate copy = c;
      if (line) {
        line->SetReal(side, c.Address, c.Port);
        copy.Address = "127.0.0.1";
        copy.Port = line->port(1 - side);
      }
      to.AddRemoteCandidate(kName, copy);
    };
  };
  a.OnCandidate = pass(0, b);
  b.OnCandidate = pass(1, a);
}

// MB/s that one thread's bare sendto of full-segment datagrams gets into another thread's
// recvfrom on loopback: no protocol at all, one system call a segment on each side. No
// stream over datagrams of this size carries more on this machine.
double RawUdpMBps() {
  constexpr std::size_t kSize = tFileStream::kHeaderSize + 1500 - tFileStream::kPacketOverhead;
  constexpr int kCount = 200000;
  int rx = bench::BoundLoopback(), tx = bench::BoundLoopback();
  int big = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  timeval tv{0, 200000};  // the sender's last datagrams may be lost: stop on silence
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread sender([&] {
    std::vector<char> d(kSize, 'u');
    for (int i = 0; i < kCount; ++i) {
      ::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  std::vector<char> buf(65536);
  std::size_t bytes = 0;
  Clock::time_point first, last;
  for (int i = 0; i < kCount; ++i) {
    ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    last = Clock::now();
    if (bytes == 0) first = last;
    bytes += static_cast<std::size_t>(n);
  }
  sender.join();
  ::close(rx);
  ::close(tx);
  const double seconds = bench::Seconds(last - first);
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

// MB/s of datagrams of a full segment's size through the plain channel.
double ChannelMBps() {
  constexpr int kWindow = 16, kCount = 3000;
  constexpr std::size_t kSize = tFileStream::kHeaderSize + 1500 - tFileStream::kPacketOverhead;
  platform::SimpleEventLoop loop;
  tP2P a(loop, Loopback()), b(loop, Loopback());
  Pair(a, b, nullptr);
  std::size_t got = 0;
  b.OnReceiveData = [&](tP2P&, pReceiveData) { ++got; };
  a.AddChannel(kName);
  b.AddChannel(kName);
  const auto start = Clock::now();
  while (got == 0 && Clock::now() - start < kLimit) {
    a.SendData(kName, "hello");
    loop.RunUntil([&] { return got > 0; }, std::chrono::milliseconds(5));
  }
  const std::size_t before = got;
  const std::string payload(kSize, 'd');
  const auto t0 = Clock::now();
  for (int sent = 0; sent < kCount;) {
    for (int i = 0; i < kWindow && sent < kCount; ++i, ++sent) a.SendData(kName, payload);
    const std::size_t want = before + static_cast<std::size_t>(sent);
    loop.RunUntil([&] { return got >= want; }, std::chrono::milliseconds(200));
  }
  const double seconds = bench::Seconds(Clock::now() - t0);
  return static_cast<double>((got - before) * kSize) / seconds / 1e6;
}

// One end of a share; in the TUN path its threads and sockets live in its side's
// namespace, and its only address is that namespace's.
std::unique_ptr<tFileTransport> MakeEnd(platform::EventLoop& loop, const Path& path, int side) {
  tP2POptions options = Loopback();
  if (path.tun) {
    const std::string ip = side == 0 ? path.tun->a_ip : path.tun->b_ip;
    options.Addresses = [ip] { return std::vector<std::string>{ip}; };
  }
  auto in = Enter(path, side);
  return std::make_unique<tFileTransport>(loop, std::move(options));
}

// One share of `size` bytes; mbps 0 when it did not finish within the limit.
Figure StreamRun(std::size_t size, const Path& path) {
  platform::SimpleEventLoop loop;
  std::unique_ptr<tFileTransport> ends[] = {MakeEnd(loop, path, 0), MakeEnd(loop, path, 1)};
  tFileTransport &a = *ends[0], &b = *ends[1];
  Pair(a, b, path.line);
  Clock::time_point t0;
  double cpu0 = 0;
  bool asked = false;
  std::size_t sent = 0, received = 0;
  std::int64_t acked = 0;
  const std::string piece(kPiece, 'f');
  auto feed = [&] {
    while (sent < size && static_cast<std::int64_t>(sent) - acked < kAhead) {
      const std::size_t n = std::min(kPiece, size - sent);
      a.SendData(kName, std::string_view(piece).substr(0, n));
      sent += n;
    }
  };
  a.OnStatus = [&](tFileTransport&, const std::string&, std::int64_t count) {
    acked = count;
    if (asked) feed();
  };
  a.OnReceiveData = [&](tP2P&, pReceiveData) {
    if (asked) return;
    asked = true;
    t0 = Clock::now();
    cpu0 = CpuSeconds();
    feed();
  };
  b.OnReceiveData = [&](tP2P&, pReceiveData d) { received += static_cast<std::size_t>(d->Length); };
  for (int side = 0; side < 2; ++side) {
    auto in = Enter(path, side);
    ends[side]->AddChannel(kName);
  }
  a.StartOffer();
  b.StartRequest("GET /bench HTTP/1.1\r\n\r\n");
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit);
  if (!loop.RunUntil([&] { return asked; }, limit)) return {};
  if (!loop.RunUntil([&] { return received >= size; }, limit)) return {};
  const double seconds = bench::Seconds(Clock::now() - t0);
  const double mb = static_cast<double>(size) / 1e6;
  return {mb / seconds, (CpuSeconds() - cpu0) * 1000 / mb};
}

// A plain TCP copy, on loopback or from the TUN path's side 0 to its side 1: one thread
// writes 64 KiB pieces, this one reads them; timed from the connection to the last byte.
// The writer uses `congestion` (empty: the kernel's default) and tells `used` which
// algorithm that was.
Figure TcpCopy(std::size_t size, const Path& path = {}, const std::string& congestion = {},
               std::string* used = nullptr) {
  int listener = -1, out = -1;
  {
    auto in = Enter(path, 1);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  {
    auto in = Enter(path, 0);
    out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (path.tun) ::inet_pton(AF_INET, path.tun->b_ip.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (listener < 0 || out < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      (!congestion.empty() && ::setsockopt(out, IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                                           static_cast<socklen_t>(congestion.size())) != 0)) {
    std::perror("tcp copy");
    std::exit(1);
  }
  if (used) {
    char name[32] = {};
    socklen_t n = sizeof name - 1;
    ::getsockopt(out, IPPROTO_TCP, TCP_CONGESTION, name, &n);
    *used = name;
  }
  const double cpu0 = CpuSeconds();
  Clock::time_point t0;
  std::thread writer([&] {
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    t0 = Clock::now();
    std::vector<char> buffer(65536, 'f');
    for (std::size_t left = size; left > 0;) {
      ssize_t n = ::send(out, buffer.data(), std::min(buffer.size(), left), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    ::close(out);
  });
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buffer(65536);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const auto t1 = Clock::now();
  writer.join();
  const double seconds = bench::Seconds(t1 - t0);
  ::close(fd);
  ::close(listener);
  const double mb = static_cast<double>(got) / 1e6;
  return {mb / seconds, (CpuSeconds() - cpu0) * 1000 / mb};
}

// Packets the TUN path carried and dropped, both ways.
struct Packets {
  std::uint64_t forwarded = 0, dropped = 0;
  Packets operator-(const Packets& o) const {
    return {forwarded - o.forwarded, dropped - o.dropped};
  }
};
Packets Count(const fixtures::TunPath& tun) {
  Packets p;
  for (auto d : {fixtures::TunPath::kAToB, fixtures::TunPath::kBToA}) {
    p.forwarded += tun.stats(d).forwarded;
    p.dropped += tun.stats(d).dropped;
  }
  return p;
}
void PrintLoss(const Packets& p) {
  const double all = static_cast<double>(p.forwarded + p.dropped);
  std::printf("      %llu of %.0f packets dropped (%.2f %%)\n",
              static_cast<unsigned long long>(p.dropped), all, all > 0 ? 100 * p.dropped / all : 0);
}

// One line of the lossy path's table: MB/s and the ratio to the window's limit.
void PrintRow(const std::string& name, double mbps, double limit, const std::string& more = {}) {
  std::printf("    %-36s %8.3f %15.3f%s%s\n", name.c_str(), mbps, mbps / limit,
              more.empty() ? "" : "   ", more.c_str());
}

Figure Median(std::vector<Figure> v) {
  std::sort(v.begin(), v.end(), [](const Figure& x, const Figure& y) { return x.mbps < y.mbps; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 16, lossy_mb = 4;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size_mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--lossy-size") == 0) {
      lossy_mb = std::strtoul(argv[i + 1], nullptr, 10);
    }
  }
  runs = std::max(runs, 1);
  const std::size_t size = size_mb * 1000 * 1000;

  std::vector<Figure> stream, tcp;
  std::vector<double> channel, raw;
  for (int i = 0; i < runs; ++i) {
    stream.push_back(StreamRun(size, {}));
    tcp.push_back(TcpCopy(size * 4));
    channel.push_back(ChannelMBps());
    raw.push_back(RawUdpMBps());
  }
  const Figure s = Median(stream), t = Median(tcp);
  const double c = bench::Median(channel), u = bench::Median(raw);
  std::printf("loopback, %zu MB, median of %d         MB/s   CPU ms/MB   ratio to TCP\n", size_mb,
              runs);
  std::printf("  share stream                  %12.1f %11.2f %14.3f\n", s.mbps, s.cpu_ms_per_mb,
              s.mbps / t.mbps);
  std::printf("  plain TCP copy (anchor)       %12.1f %11.2f %14.3f\n", t.mbps, t.cpu_ms_per_mb,
              1.0);
  std::printf("  plain channel, 1408-byte datagrams %7.1f\n", c);
  std::printf("  raw UDP, 1408-byte datagrams, one way, no protocol %7.1f   (%.2f x TCP)\n", u,
              u / t.mbps);
  std::printf("  goals: 50 MB/s (%s), 0.3 x TCP (%s; %.0f MB/s is %.1f x what bare datagrams "
              "of the segment's size carry here)\n",
              s.mbps >= 50 ? "met" : "NOT met", s.mbps >= 0.3 * t.mbps ? "met" : "NOT met",
              0.3 * t.mbps, 0.3 * t.mbps / u);

  // 50 ms each way, 1 % loss each way; the same bytes for every transfer on the path.
  constexpr std::uint32_t kDelayMs = 50;
  constexpr double kLoss = 0.01;
  const double rtt = 2 * kDelayMs / 1000.0;
  const double window_limit = tFileStream::kBufferSize / rtt / 1e6;
  const std::size_t lossy_size = lossy_mb * 1000 * 1000;
  std::printf("\n50 ms each way, 1 %% loss each way, %zu MB a transfer\n", lossy_mb);
  std::printf("    %-36s %8s %15s\n", "", "MB/s", "ratio to limit");
  PrintRow("window limit 61440 B / 100 ms", window_limit, window_limit);
  Figure l;
  {
    DelayLine line("127.0.0.1", kDelayMs, kLoss);
    l = StreamRun(lossy_size, {.line = &line});
  }
  // The loss model of TCP Reno (Mathis et al.): MSS / RTT * 1.22 / sqrt(p).
  const double tcp_model = 1448 / rtt * 1.22 / std::sqrt(kLoss) / 1e6;
  std::printf("  a. UDP delay line on loopback (no root needed; carries no TCP)\n");
  char more[64];
  std::snprintf(more, sizeof more, "%.3f x the model, CPU %.0f ms/MB", l.mbps / tcp_model,
                l.cpu_ms_per_mb);
  PrintRow("share stream", l.mbps, window_limit, more);
  PrintRow("TCP Reno, loss model (not measured)", tcp_model, window_limit);

  std::string why;
  std::optional<fixtures::TunPath> tun;
  if (fixtures::CanUseTun(&why)) {
    try {
      tun.emplace(fixtures::TunPath::Options{.delay_ms = kDelayMs, .loss = kLoss, .seed = 11});
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  if (!tun) {
    std::printf("  b. TUN path between two namespaces: skipped, %s\n", why.c_str());
  } else {
    std::printf(
        "  b. TUN path between two namespaces (the stream and Linux TCP on the same path)\n");
    const Path path{.tun = &*tun};
    Packets before = Count(*tun);
    const Figure ts = StreamRun(lossy_size, path);
    const Packets stream_packets = Count(*tun) - before;
    struct Row {
      std::string name;
      Figure figure;
      Packets packets;
    };
    std::vector<Row> tcp_rows;
    // The default first, then the classic ones where the default is neither.
    std::string default_name;
    for (const std::string want : {"", "cubic", "reno"}) {
      if (!want.empty() && want == default_name) continue;
      std::string used;
      before = Count(*tun);
      Figure f = TcpCopy(lossy_size, path, want, &used);
      if (want.empty()) default_name = used;
      tcp_rows.push_back({want.empty() ? used + " (default)" : used, f, Count(*tun) - before});
    }
    const double tcp_default = tcp_rows.front().figure.mbps;
    std::snprintf(more, sizeof more, "%.3f x TCP %s", ts.mbps / tcp_default,
                  tcp_rows.front().name.c_str());
    PrintRow("share stream", ts.mbps, window_limit, more);
    PrintLoss(stream_packets);
    for (const Row& r : tcp_rows) {
      PrintRow("Linux TCP, " + r.name, r.figure.mbps, window_limit);
      PrintLoss(r.packets);
    }
  }
  std::printf("0 means a transfer did not finish in %lld s\n",
              static_cast<long long>(kLimit.count()));
  return 0;
}
