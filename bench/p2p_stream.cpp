// The file-share stream between two session objects, fed as a share feeds it (a piece
// at a time, at most kAhead bytes beyond what the peer acknowledged).
//
// 1. Loopback: MB/s from the request to the last byte received, and CPU time per MB (both
//    ends, the whole process), next to anchors measured in the same run: a plain TCP socket
//    copy on loopback and the plain channel's datagram throughput.
//    Goals: 50 MB/s at least, and 0.3 x the TCP copy.
// 2. A slow, lossy path, 50 ms each way and 1 % loss (a delay line on loopback; the kernel
//    here may lack netem): MB/s next to the rate the 61,440-byte window allows over a
//    100 ms round trip. Linux TCP on that path needs netem and is reported only as the
//    loss model's figure.
//
// The SOCKS5 path's figure on the same machine comes from socks5_transfer in the same
// scripts/bench run.
//
//   p2p_stream [--size MB] [--runs N]
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "delay_line.h"
#include "filetransfer/filetransport.h"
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

// One share of `size` bytes; mbps 0 when it did not finish within the limit.
Figure StreamRun(std::size_t size, DelayLine* line) {
  platform::SimpleEventLoop loop;
  tFileTransport a(loop, Loopback()), b(loop, Loopback());
  Pair(a, b, line);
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
  a.AddChannel(kName);
  b.AddChannel(kName);
  a.StartOffer();
  b.StartRequest("GET /bench HTTP/1.1\r\n\r\n");
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit);
  if (!loop.RunUntil([&] { return asked; }, limit)) return {};
  if (!loop.RunUntil([&] { return received >= size; }, limit)) return {};
  const double seconds = bench::Seconds(Clock::now() - t0);
  const double mb = static_cast<double>(size) / 1e6;
  return {mb / seconds, (CpuSeconds() - cpu0) * 1000 / mb};
}

// A plain TCP copy on loopback: one thread writes 64 KiB pieces, this one reads them.
Figure TcpCopy(std::size_t size) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("tcp copy");
    std::exit(1);
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::thread writer([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    std::vector<char> buffer(65536, 'f');
    for (std::size_t left = size; left > 0;) {
      ssize_t n = ::send(fd, buffer.data(), std::min(buffer.size(), left), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::vector<char> buffer(65536);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  const double seconds = bench::Seconds(Clock::now() - t0);
  ::close(fd);
  ::close(listener);
  const double mb = static_cast<double>(got) / 1e6;
  return {mb / seconds, (CpuSeconds() - cpu0) * 1000 / mb};
}

Figure Median(std::vector<Figure> v) {
  std::sort(v.begin(), v.end(), [](const Figure& x, const Figure& y) { return x.mbps < y.mbps; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 16;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size_mb = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  runs = std::max(runs, 1);
  const std::size_t size = size_mb * 1000 * 1000;

  std::vector<Figure> stream, tcp;
  std::vector<double> channel;
  for (int i = 0; i < runs; ++i) {
    stream.push_back(StreamRun(size, nullptr));
    tcp.push_back(TcpCopy(size * 4));
    channel.push_back(ChannelMBps());
  }
  const Figure s = Median(stream), t = Median(tcp);
  const double c = bench::Median(channel);
  std::printf("loopback, %zu MB, median of %d         MB/s   CPU ms/MB   ratio to TCP\n", size_mb,
              runs);
  std::printf("  share stream                  %12.1f %11.2f %14.3f\n", s.mbps, s.cpu_ms_per_mb,
              s.mbps / t.mbps);
  std::printf("  plain TCP copy (anchor)       %12.1f %11.2f %14.3f\n", t.mbps, t.cpu_ms_per_mb,
              1.0);
  std::printf("  plain channel, 1408-byte datagrams %7.1f\n", c);
  std::printf("  goals: 50 MB/s (%s), 0.3 x TCP (%s)\n", s.mbps >= 50 ? "met" : "NOT met",
              s.mbps >= 0.3 * t.mbps ? "met" : "NOT met");

  // 50 ms each way, 1 % loss each way.
  constexpr double kDelayS = 0.050, kLoss = 0.01;
  const double window_limit = tFileStream::kBufferSize / (2 * kDelayS) / 1e6;
  DelayLine line("127.0.0.1", static_cast<std::uint32_t>(kDelayS * 1000), kLoss);
  const std::size_t lossy_size = 4 * 1000 * 1000;
  const Figure l = StreamRun(lossy_size, &line);
  // The loss model of TCP Reno (Mathis et al.): MSS / RTT * 1.22 / sqrt(p).
  const double tcp_model = 1448 / (2 * kDelayS) * 1.22 / std::sqrt(kLoss) / 1e6;
  std::printf("\n50 ms each way, 1 %% loss, %zu MB (delay line on loopback)\n",
              lossy_size / 1000000);
  std::printf("  share stream                  %8.3f MB/s   CPU %.2f ms/MB\n", l.mbps,
              l.cpu_ms_per_mb);
  std::printf("  window limit 61440 B / 100 ms %8.3f MB/s   ratio %.3f\n", window_limit,
              l.mbps / window_limit);
  std::printf("  TCP, loss model (not measured) %7.3f MB/s   ratio %.3f\n", tcp_model,
              l.mbps / tcp_model);
  std::printf("0 means a transfer did not finish in %lld s\n",
              static_cast<long long>(kLimit.count()));
  return 0;
}
