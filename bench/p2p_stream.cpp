// Two file-share session objects on loopback: MB/s of the reliable stream from the
// request to the last byte received, for the ways of handing received bytes over (5000
// bytes per 10 ms tick, or all that is buffered) and of running the timers (every 500 ms
// while segments are unacknowledged, or every tick). The anchor, measured in the same
// run, is the plain channel's datagram throughput between two session objects with
// full-size segments, sent a window at a time.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "filetransfer/filetransport.h"
#include "platform/simpleeventloop.h"
#include "session_helpers.h"

using namespace quillet;
using namespace quillet::p2p;
using namespace quillet::filetransfer;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::Loopback;
using testing_support::UdpLocal;

constexpr std::size_t kTransfer = 2 * 1024 * 1024;
constexpr int kRuns = 3;
constexpr auto kLimit = std::chrono::seconds(60);
constexpr const char* kName = "bench";

template <class T>
void Pair(T& a, T& b) {
  a.OnCandidate = [&b](tP2P&, const TJingleCandidate& c) {
    if (UdpLocal(c)) b.AddRemoteCandidate(kName, c);
  };
  b.OnCandidate = [&a](tP2P&, const TJingleCandidate& c) {
    if (UdpLocal(c)) a.AddRemoteCandidate(kName, c);
  };
}

// MB/s of datagrams of a full segment's size through the plain channel.
double ChannelMBps() {
  constexpr int kWindow = 16, kCount = 3000;
  constexpr std::size_t kSize = tFileStream::kHeaderSize + 1500 - tFileStream::kPacketOverhead;
  platform::SimpleEventLoop loop;
  tP2P a(loop, Loopback()), b(loop, Loopback());
  Pair(a, b);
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

// One transfer of kTransfer bytes; 0 when it did not finish within the limit.
double StreamMBps(const tFileStream::tOptions& options) {
  platform::SimpleEventLoop loop;
  tFileTransport a(loop, Loopback()), b(loop, Loopback());
  a.StreamOptions = b.StreamOptions = options;
  Pair(a, b);
  Clock::time_point t0;
  bool asked = false;
  std::size_t received = 0;
  a.OnReceiveData = [&](tP2P&, pReceiveData) {
    if (asked) return;
    asked = true;
    t0 = Clock::now();
    const std::string piece(5000, 'f');
    for (std::size_t at = 0; at < kTransfer; at += piece.size()) {
      a.SendData(kName, std::string_view(piece).substr(0, std::min(piece.size(), kTransfer - at)));
    }
  };
  b.OnReceiveData = [&](tP2P&, pReceiveData d) { received += static_cast<std::size_t>(d->Length); };
  a.AddChannel(kName);
  b.AddChannel(kName);
  a.StartOffer();
  b.StartRequest("GET /bench HTTP/1.1\r\n\r\n");
  if (!loop.RunUntil([&] { return asked; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(kLimit))) {
    return 0;
  }
  if (!loop.RunUntil([&] { return received >= kTransfer; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(kLimit))) {
    return 0;
  }
  return static_cast<double>(kTransfer) / bench::Seconds(Clock::now() - t0) / 1e6;
}

}  // namespace

int main() {
  std::vector<double> anchors;
  for (int i = 0; i < kRuns; ++i) anchors.push_back(ChannelMBps());
  const double anchor = bench::Median(anchors);

  struct Variant {
    const char* name;
    tFileStream::tOptions options;
  } variants[] = {
      {"5000 B/tick, timers every 500 ms", {5000, false}},
      {"5000 B/tick, timers every tick", {5000, true}},
      {"all buffered, timers every 500 ms", {0, false}},
      {"all buffered, timers every tick (used)", {0, true}},
  };
  std::printf("%-40s %10s %8s\n", "stream (2 MB, loopback)", "MB/s", "ratio");
  for (const Variant& v : variants) {
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(StreamMBps(v.options));
    const double mbps = bench::Median(runs);
    std::printf("%-40s %10.3f %8.3f\n", v.name, mbps, mbps / anchor);
  }
  std::printf(
      "anchor: plain channel, %.3f MB/s of %zu-byte datagrams sent 16 at a time (median of %d); "
      "0 means a transfer did not finish in %lld s\n",
      anchor,
      static_cast<std::size_t>(tFileStream::kHeaderSize + 1500 - tFileStream::kPacketOverhead),
      kRuns, static_cast<long long>(kLimit.count()));
  return 0;
}
