// The file-share stream alone: two ends joined by a path that loses, doubles, delays and
// reorders datagrams, on a clock the test moves by hand.
#include "filetransfer/filetransport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quillet::filetransfer {
namespace {

using namespace p2p;

using S = tFileStream;

struct Conditions {
  const char* name = "clean";
  double loss = 0;           // share of datagrams lost
  double dup = 0;            // share sent twice
  std::uint32_t delay = 5;   // ms, one way
  std::uint32_t jitter = 0;  // up to this much more, so later datagrams may overtake
};

// One direction of the path.
class Link {
 public:
  Link(std::mt19937& rng, Conditions c) : rng_(rng), c_(c) {}

  void Push(std::uint64_t now, std::string_view datagram) {
    sent.emplace_back(datagram);
    if (cut || Chance(c_.loss)) return;
    const int copies = Chance(c_.dup) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      std::uint64_t due = now + c_.delay + (c_.jitter ? rng_() % (c_.jitter + 1) : 0);
      queue_.emplace(std::make_pair(due, order_++), std::string(datagram));
    }
  }
  // Datagrams due by `now`, in the order they arrive.
  std::vector<std::string> Due(std::uint64_t now) {
    std::vector<std::string> out;
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      out.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    return out;
  }

  std::vector<std::string> sent;  // everything the end sent, lost or not
  bool cut = false;               // lose everything

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < p; }
  std::mt19937& rng_;
  Conditions c_;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::string> queue_;
  std::uint64_t order_ = 0;
};

tSegment Decoded(const std::string& datagram) {
  tSegment s;
  EXPECT_TRUE(tSegment::Decode(datagram, s));
  return s;
}

// Two ends: a offers (opens actively), b requests. Both tick every 10 ms; a's caller
// hands data over as send commands that are fed in order, as the channel's queue does.
class StreamPair {
 public:
  static constexpr const char* kRequest = "GET /file.bin HTTP/1.1\r\n\r\n";

  explicit StreamPair(Conditions c = {}, std::uint64_t start = 1'000'000, unsigned seed = 7)
      : clock(platform::Clock::FromMs(start)), a(clock, "a"), b(clock, "b"), rng(seed), ab(rng, c), ba(rng, c) {
    a.Output = [this](std::string_view d) { ab.Push(clock.NowMs(), d); };
    b.Output = [this](std::string_view d) { ba.Push(clock.NowMs(), d); };
    a.OnData = [this](std::string_view d) { a_got.append(d); };
    b.OnData = [this](std::string_view d) {
      EXPECT_LE(d.size(), S::kRecvPacket);
      b_got.append(d);
    };
    a.OnAcked = [this](std::int64_t total) { a_acked.push_back(total); };
    a.OnClosed = [this](int e) { a_closed.push_back(e); };
    b.OnClosed = [this](int e) { b_closed.push_back(e); };
  }

  void Offer() { a.Mode = S::MODE_OFFER; }
  void Request(std::string text = kRequest) {
    b.PendingRequest = std::move(text);
    b.Mode = S::MODE_REQUEST;
  }
  void SendFromA(std::string data) { commands.push_back({++next_id, std::move(data)}); }

  // One millisecond: due datagrams arrive; every 10 ms both ends tick.
  void Step() {
    clock.Advance(std::chrono::milliseconds(1));
    const std::uint64_t now = clock.NowMs();
    // Received bytes go on at once, as the channel hands them over.
    for (auto& d : ab.Due(now)) {
      b.ReceiveDatagram(d);
      b.HandOver();
    }
    for (auto& d : ba.Due(now)) {
      a.ReceiveDatagram(d);
      a.HandOver();
    }
    if (now % 10 == 0) {
      while (!commands.empty()) {
        auto& [id, data] = commands.front();
        if (a.SendCmd(id, data) != CMD_FINISHED) break;
        commands.pop_front();
      }
      a.Tick();
      b.Tick();
    }
  }
  void Run(std::uint64_t ms) {
    for (std::uint64_t i = 0; i < ms; ++i) Step();
  }
  template <class Pred>
  bool RunUntil(Pred done, std::uint64_t max_ms) {
    for (std::uint64_t i = 0; i < max_ms; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }
  bool Establish() {
    Offer();
    Request();
    return RunUntil([&] { return a_got == kRequest && b.State == S::STATE_ESTABLISHED; }, 30000);
  }

  platform::ManualClock clock{platform::Clock::FromMs(1'000'000)};
  S a, b;
  std::mt19937 rng;
  Link ab, ba;
  std::string a_got, b_got;
  std::vector<std::int64_t> a_acked;
  std::vector<int> a_closed, b_closed;
  std::deque<std::pair<std::uint64_t, std::string>> commands;
  std::uint64_t next_id = 0;
};

std::string Pattern(std::size_t n, unsigned salt = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + salt) & 0xFF);
  return s;
}

void SendInPieces(StreamPair& p, const std::string& payload, std::size_t piece = 5000) {
  for (std::size_t at = 0; at < payload.size(); at += piece) p.SendFromA(payload.substr(at, piece));
}

// ---- every byte, in order, whatever the path does ----

TEST(FileStream, EveryByteArrivesInOrderWhateverThePathDoes) {
  const Conditions rows[] = {
      {"clean", 0, 0, 5, 0},
      {"10% loss", 0.10, 0, 10, 0},
      {"20% duplicated", 0, 0.20, 10, 0},
      {"reordered", 0, 0, 5, 40},
      {"150 ms each way", 0, 0, 150, 0},
      {"loss, duplicates and reordering", 0.05, 0.05, 20, 30},
  };
  const std::string payload = Pattern(300 * 1024);
  for (const Conditions& c : rows) {
    SCOPED_TRACE(c.name);
    StreamPair p(c);
    ASSERT_TRUE(p.Establish());
    SendInPieces(p, payload);
    ASSERT_TRUE(p.RunUntil([&] { return p.b_got.size() >= payload.size(); }, 600'000))
        << p.b_got.size() << " of " << payload.size();
    p.Run(2000);  // late duplicates change nothing
    EXPECT_EQ(p.b_got.size(), payload.size());
    EXPECT_TRUE(p.b_got == payload) << "bytes differ";
    EXPECT_EQ(p.a_got, StreamPair::kRequest);
    EXPECT_TRUE(p.a_closed.empty());
    EXPECT_TRUE(p.b_closed.empty());
    // Progress only grows and ends at what was sent.
    ASSERT_FALSE(p.a_acked.empty());
    for (std::size_t i = 1; i < p.a_acked.size(); ++i) EXPECT_GT(p.a_acked[i], p.a_acked[i - 1]);
    EXPECT_EQ(p.a_acked.back(), static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(p.a.ReceivedTotal,
              static_cast<std::int64_t>(std::string(StreamPair::kRequest).size()));
    EXPECT_EQ(p.b.ReceivedTotal, static_cast<std::int64_t>(payload.size()));
  }
}

// ---- random loss on a long path ----

// Random loss is not congestion: on a path that loses 1 % of datagrams without queueing,
// the sender keeps the window nearly full instead of halving it at every loss. Goodput is
// counted on the test's clock, so the figure is the protocol's, not the machine's.
TEST(FileStream, RandomLossOnALongPathKeepsTheWindowNearlyFull) {
  constexpr std::uint32_t kDelay = 50;
  // 61440 bytes a 100 ms round trip; each loss still stalls a window-limited sender for about
  // a round trip, because the receiver holds no more than the window past the hole.
  constexpr double kWindowLimit = double(S::kBufferSize) / (2 * kDelay);  // bytes a ms
  const std::string payload = Pattern(3 * 1000 * 1000);
  for (unsigned seed : {3u, 7u, 19u}) {
    SCOPED_TRACE(seed);
    StreamPair p({"1% loss", 0.01, 0, kDelay, 0}, 1'000'000, seed);
    ASSERT_TRUE(p.Establish());
    SendInPieces(p, payload);
    const std::uint64_t start = p.clock.NowMs();
    ASSERT_TRUE(p.RunUntil([&] { return p.b_got.size() >= payload.size(); }, 600'000));
    const double rate = double(payload.size()) / double(p.clock.NowMs() - start);
    std::printf("seed %u: %.0f bytes/ms, %.2f of the window limit\n", seed, rate,
                rate / kWindowLimit);
    EXPECT_TRUE(p.b_got == payload);
    EXPECT_GT(rate, 0.5 * kWindowLimit);
  }
}

// ---- the handshake ----

TEST(FileStream, HandshakeConnectsBothSidesAndTheRequestFollows) {
  StreamPair p;
  p.Offer();
  p.Request();
  std::vector<int> a_states{p.a.State}, b_states{p.b.State};
  for (int i = 0; i < 2000; ++i) {
    p.Step();
    if (p.a.State != a_states.back()) a_states.push_back(p.a.State);
    if (p.b.State != b_states.back()) b_states.push_back(p.b.State);
  }
  EXPECT_EQ(a_states,
            (std::vector<int>{S::STATE_LISTEN, S::STATE_CONNECT_SENT, S::STATE_ESTABLISHED}));
  EXPECT_EQ(b_states,
            (std::vector<int>{S::STATE_LISTEN, S::STATE_CONNECT_RECEIVED, S::STATE_ESTABLISHED}));
  // The first thing a sends is its connect: one control byte 0x00 at offset 0.
  ASSERT_FALSE(p.ab.sent.empty());
  tSegment connect = Decoded(p.ab.sent.front());
  EXPECT_EQ(connect.Flags, S::FLAG_CTL);
  EXPECT_EQ(connect.Seq, 0u);
  EXPECT_EQ(connect.Data, std::string_view("\0", 1));
  // b answers with its own connect.
  ASSERT_FALSE(p.ba.sent.empty());
  tSegment back = Decoded(p.ba.sent.front());
  EXPECT_EQ(back.Flags, S::FLAG_CTL);
  EXPECT_EQ(back.Ack, 1u);
  EXPECT_EQ(back.Data.substr(0, 1), std::string_view("\0", 1));
  EXPECT_EQ(p.a_got, StreamPair::kRequest);
  EXPECT_TRUE(p.b.PendingRequest.empty());
  for (S* s : {&p.a, &p.b}) {
    EXPECT_EQ(s->Mss, 1500u - 116u);
    EXPECT_EQ(s->MssLevel, 6u);  // 1492 is the first size within 1500
  }
}

TEST(FileStream, UnansweredConnectIsSentAgainEvery3sAndTheLimitCloses) {
  StreamPair p;
  p.ab.cut = true;
  p.Offer();
  p.Run(10);
  ASSERT_EQ(p.ab.sent.size(), 1u);
  const std::uint64_t first = p.clock.NowMs();
  std::vector<std::uint64_t> at{0};
  for (int i = 0; i < 10'000; ++i) {
    std::size_t before = p.ab.sent.size();
    p.Step();
    if (p.ab.sent.size() != before) at.push_back(p.clock.NowMs() - first);
    EXPECT_LE(p.a.RxRto, 3000u);
  }
  EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 3000, 6000, 9000}));
  for (const std::string& d : p.ab.sent) EXPECT_EQ(Decoded(d).Flags, S::FLAG_CTL);
  EXPECT_TRUE(p.a_closed.empty());
}

// ---- retransmission limit, reset ----

TEST(FileStream, RetransmissionLimitClosesWith10053AndSaysSo) {
  struct Row {
    const char* name;
    bool established;
    std::size_t sends;
  } rows[] = {{"connecting", false, 30}, {"established", true, 15}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamPair p;
    std::uint32_t seq = 0;
    if (row.established) {
      ASSERT_TRUE(p.Establish());
      p.ab.cut = p.ba.cut = true;
      seq = p.a.SndNxt;
      p.SendFromA("lost for good");
    } else {
      p.ab.cut = true;
      p.Offer();
    }
    ASSERT_TRUE(p.RunUntil([&] { return p.a.State == S::STATE_CLOSED; }, 3'600'000));
    std::size_t sends = 0;
    for (const std::string& d : p.ab.sent) {
      tSegment s = Decoded(d);
      if (s.Seq == seq && s.Len > 0) ++sends;
    }
    EXPECT_EQ(sends, row.sends);
    EXPECT_EQ(p.a_closed, std::vector<int>{kErrConnAborted});
    EXPECT_EQ(p.a.SndLen, 0u);
    // Closed stays closed: nothing more goes out.
    std::size_t before = p.ab.sent.size();
    p.Run(120'000);
    EXPECT_EQ(p.ab.sent.size(), before);
    EXPECT_EQ(p.a_closed.size(), 1u);
  }
}

TEST(FileStream, ResetClosesWith10054AndSaysSo) {
  StreamPair p;
  ASSERT_TRUE(p.Establish());
  p.b.ReceiveDatagram(tSegment::Encode(0, p.b.RcvNxt, p.b.SndNxt, S::FLAG_RST, 61440, 5, 0, ""));
  EXPECT_EQ(p.b.State, S::STATE_CLOSED);
  EXPECT_EQ(p.b_closed, std::vector<int>{kErrConnReset});
  // Data after the reset is not taken.
  std::uint32_t next = p.b.RcvNxt;
  p.b.ReceiveDatagram(tSegment::Encode(0, next, p.b.SndNxt, 0, 61440, 5, 0, "late"));
  EXPECT_EQ(p.b.RcvNxt, next);
  EXPECT_EQ(p.b_closed.size(), 1u);
}

// ---- congestion control ----

// a is established with its peer played by the test: segments are fed to it by hand.
class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    a.Output = [this](std::string_view d) { out.emplace_back(d); };
    a.Mode = S::MODE_OFFER;
    a.Tick();  // connect
    ASSERT_EQ(a.State, S::STATE_CONNECT_SENT);
    Feed(1, std::string(1, '\0'), S::FLAG_CTL);  // the peer's connect, acknowledging ours
    ASSERT_EQ(a.State, S::STATE_ESTABLISHED);
    ASSERT_EQ(a.Mss, 1384u);
    peer_seq = 1;
    clock.Advance(
        std::chrono::milliseconds(S::kAckDelay));  // the connect's delayed acknowledgement leaves
    a.NotifyClock();
    ASSERT_EQ(a.TAck, 0u);
    out.clear();
  }
  void Feed(std::uint32_t ack, const std::string& data = "", std::uint8_t flags = 0,
            std::uint32_t seq = ~0u) {
    if (seq == ~0u) seq = peer_seq;
    a.ReceiveDatagram(tSegment::Encode(0, seq, ack, flags, 61440, 1, 0, data));
    if (seq == peer_seq) peer_seq += static_cast<std::uint32_t>(data.size());
  }
  void Queue(std::size_t bytes) {
    std::string data(bytes, 'x');
    ASSERT_EQ(a.SendCmd(++id, data), CMD_FINISHED);
  }
  std::size_t SentAt(std::uint32_t seq) const {
    std::size_t n = 0;
    for (const std::string& d : out) {
      tSegment s = Decoded(d);
      n += s.Seq == seq && s.Len > 0;
    }
    return n;
  }

  platform::ManualClock clock{platform::Clock::FromMs(1'000'000)};
  S a{clock, "a"};
  std::vector<std::string> out;
  std::uint32_t peer_seq = 0;
  std::uint64_t id = 0;
};

TEST_F(Scripted, CwndGrowsByMssPerNewAckInSlowStartAndByMssSquaredOverCwndAfter) {
  struct Row {
    const char* name;
    bool avoidance;
  } rows[] = {{"slow start", false}, {"congestion avoidance", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a.Cwnd = 4 * a.Mss;
    Queue(4 * a.Mss);
    ASSERT_EQ(a.InFlight(), 4 * a.Mss);
    if (row.avoidance) a.SsThresh = a.Cwnd;
    for (int i = 0; i < 3; ++i) {
      const std::uint32_t cwnd = a.Cwnd;
      Feed(a.SndUna + a.Mss);
      const std::uint32_t growth = row.avoidance ? std::max(1u, a.Mss * a.Mss / cwnd) : a.Mss;
      EXPECT_EQ(a.Cwnd, cwnd + growth) << "ack " << i;
      EXPECT_EQ(a.DupAcks, 0u);
    }
    Feed(a.SndNxt);  // the rest
    ASSERT_EQ(a.InFlight(), 0u);
  }
}

// The threshold after a loss comes from what the path delivered: its best recent rate over
// the smallest round trip, at least half of what is in flight (at least 2 x Mss), at most the
// window. Before any delivery sample it stays.
TEST_F(Scripted, ThreeDuplicateAcksRetransmitTheFirstSegmentOnceAndSetTheThresholdByThePath) {
  const std::uint32_t mss = a.Mss;
  struct Row {
    const char* name;
    std::uint32_t segments;  // in flight
    std::uint32_t rtt_min;   // ms; 0: no sample
    double rate;             // bytes a ms
    std::uint32_t want;
  } rows[] = {
      {"nothing known yet", 8, 0, 0, S::kBufferSize},
      {"random loss: the path held 40000 bytes", 8, 100, 400, 40000},
      {"congestion: half of what is in flight", 8, 100, 20, 4 * mss},
      {"two in flight: 2 x Mss at least", 2, 100, 1, 2 * mss},
      {"never above the window", 8, 100, 1000, S::kBufferSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a.Cwnd = row.segments * a.Mss;
    a.SsThresh = S::kBufferSize;
    a.RttMin = row.rtt_min;
    a.Rates.fill(0);
    a.Rates[3] = row.rate;
    Queue(row.segments * a.Mss);
    const std::uint32_t first = a.SndUna, in_flight = a.InFlight();
    ASSERT_EQ(in_flight, row.segments * a.Mss);
    out.clear();
    for (int i = 1; i <= 2; ++i) {
      Feed(a.SndUna);
      EXPECT_EQ(a.DupAcks, static_cast<std::uint32_t>(i));
      EXPECT_EQ(SentAt(first), 0u);
    }
    Feed(a.SndUna);
    EXPECT_EQ(SentAt(first), 1u);
    EXPECT_EQ(a.SsThresh, row.want);
    EXPECT_EQ(a.Cwnd, row.want + 3 * a.Mss);
    EXPECT_EQ(a.Recover, a.SndNxt);
    // A fourth opens the window a little; it sends nothing again.
    Feed(a.SndUna);
    EXPECT_EQ(SentAt(first), 1u);
    EXPECT_EQ(a.Cwnd, row.want + 4 * a.Mss);
    // Everything acknowledged: recovery ends with the window at the threshold, not at what
    // is left in flight, so the sender does not start again from a few segments.
    Feed(a.SndNxt);
    EXPECT_EQ(a.DupAcks, 0u);
    EXPECT_EQ(a.InFlight(), 0u);
    EXPECT_EQ(a.Cwnd, row.want);
    // A time-out answers with the same threshold, from a window of one segment.
    a.SsThresh = S::kBufferSize;
    a.Cwnd = row.segments * a.Mss;
    Queue(row.segments * a.Mss);
    ASSERT_EQ(a.InFlight(), in_flight);
    clock.Advance(std::chrono::milliseconds(a.RxRto));
    a.NotifyClock();
    EXPECT_EQ(SentAt(a.SndUna), 2u);
    EXPECT_EQ(a.SsThresh, row.want);
    EXPECT_EQ(a.Cwnd, a.Mss);
    Feed(a.SndNxt);
    ASSERT_EQ(a.InFlight(), 0u);
    a.RxRto = S::kMinRto;
  }
}

// A delivery sample tells what the path holds only while the sender had more to send than
// the window let out; a caller that runs dry measures itself.
TEST_F(Scripted, DeliverySamplesCountOnlyWhileDataWaits) {
  struct Row {
    const char* name;
    std::uint32_t queued;  // segments
    bool counted;
  } rows[] = {{"window-limited", 16, true}, {"the caller ran dry", 2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    a.Rates.fill(0);
    a.RateStart = 0;
    a.Cwnd = 4 * a.Mss;
    Queue(row.queued * a.Mss);
    Feed(a.SndUna + a.Mss);  // opens the sample
    clock.Advance(std::chrono::milliseconds(25));
    Feed(a.SndUna + a.Mss);  // a round trip later (at least 20 ms): one segment in 25 ms
    const double best = *std::max_element(a.Rates.begin(), a.Rates.end());
    EXPECT_DOUBLE_EQ(best, row.counted ? a.Mss / 25.0 : 0.0);
    while (a.InFlight() > 0) Feed(a.SndNxt);
  }
}

// Bytes the caller takes reopen the window. When it had fallen below half the buffer (a
// filled gap hands over a lot at once) the peer hears of it at once; otherwise the next
// acknowledgement carries it.
TEST_F(Scripted, AWindowReopenedFromBelowHalfTheBufferIsAnnouncedAtOnce) {
  struct Row {
    std::uint32_t held;  // bytes received and not yet taken
    bool announced;
  } rows[] = {{40000, true}, {20000, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held);
    for (std::uint32_t left = row.held; left > 0;) {
      const std::uint32_t n = std::min(left, a.Mss);
      Feed(a.SndNxt, std::string(n, 'd'));
      left -= n;
    }
    ASSERT_EQ(a.RcvWnd, S::kBufferSize - row.held);
    out.clear();
    a.HandOver();
    EXPECT_EQ(a.RcvWnd, S::kBufferSize);
    if (row.announced) {
      ASSERT_EQ(out.size(), 1u);
      const tSegment ack = Decoded(out.front());
      EXPECT_EQ(ack.Window, S::kBufferSize);
      EXPECT_EQ(ack.Ack, a.RcvNxt);
    } else {
      EXPECT_TRUE(out.empty());
    }
    clock.Advance(std::chrono::milliseconds(S::kAckDelay));
    a.NotifyClock();  // a delayed acknowledgement left over goes
  }
}

// Several segments of one window lost: after the time-out resends the first, each
// acknowledgement that stops short of what was in flight sends the next hole at once, rather
// than leaving it to a time-out that has doubled meanwhile.
TEST_F(Scripted, AfterATimeOutEachPartialAcknowledgementResendsTheNextHole) {
  a.Cwnd = 8 * a.Mss;
  Queue(8 * a.Mss);
  const std::uint32_t base = a.SndUna, end = a.SndNxt;
  auto seg = [&](int i) { return base + static_cast<std::uint32_t>(i) * a.Mss; };
  out.clear();
  clock.Advance(std::chrono::milliseconds(a.RxRto));
  a.NotifyClock();
  ASSERT_EQ(SentAt(seg(0)), 1u);
  // The peer held 1, 2, 4 and 5: segments 3 and 6 were lost as well.
  struct Step {
    int acked_to;  // first segment not acknowledged
    int resent;    // the segment that must go at once
  } steps[] = {{3, 3}, {6, 6}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.acked_to);
    Feed(seg(step.acked_to));
    EXPECT_EQ(SentAt(seg(step.resent)), 1u);
  }
  Feed(end);
  EXPECT_EQ(a.InFlight(), 0u);
  EXPECT_FALSE(a.AfterTimeout);
  // Past the time-out's segments, acknowledgements resend nothing.
  Queue(2 * a.Mss);
  out.clear();
  Feed(a.SndUna + a.Mss);
  EXPECT_EQ(SentAt(a.SndUna - a.Mss), 0u);
}

// ---- receiving ----

TEST_F(Scripted, OutOfOrderDataIsHeldAndAcknowledgedAtOnceThenDeliveredInOrder) {
  std::string got;
  a.OnData = [&](std::string_view d) { got.append(d); };
  const std::uint32_t next = a.RcvNxt;
  const std::string first(100, 'A'), second(100, 'B');
  Feed(a.SndNxt, second, 0, next + 100);
  ASSERT_EQ(out.size(), 1u) << "no immediate acknowledgement";
  tSegment ack = Decoded(out.back());
  EXPECT_EQ(ack.Ack, next);
  EXPECT_EQ(ack.Len, 0u);
  EXPECT_EQ(a.RcvLen, 0u);
  ASSERT_EQ(a.RecvList.size(), 1u);
  EXPECT_EQ(a.RecvList.front().Seq, next + 100);
  a.Tick();
  EXPECT_EQ(got, "");
  // The gap is filled: both pieces are the caller's, and the sender hears at once.
  out.clear();
  Feed(a.SndNxt, first, 0, next);
  EXPECT_EQ(a.RcvNxt, next + 200);
  EXPECT_TRUE(a.RecvList.empty());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Decoded(out.back()).Ack, next + 200);
  a.Tick();
  EXPECT_EQ(got, first + second);
}

TEST_F(Scripted, HeldPiecesStayInPlaceWhenAControlByteIsSkipped) {
  std::string got;
  a.OnData = [&](std::string_view d) { got.append(d); };
  const std::uint32_t next = a.RcvNxt;
  Feed(a.SndNxt, "held", 0, next + 1);
  Feed(a.SndNxt, std::string(1, '\0'), S::FLAG_CTL, next);  // a late connect byte
  EXPECT_EQ(a.RcvNxt, next + 5);
  a.Tick();
  EXPECT_EQ(got, "held");
}

TEST_F(Scripted, DatagramsShorterThanTheHeaderAreIgnored) {
  struct Row {
    std::size_t size;
    bool taken;
  } rows[] = {{0, false}, {20, false}, {23, false}, {24, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    clock.Advance(std::chrono::milliseconds(1000));
    const std::uint64_t last = a.LastRecv;
    std::string d = tSegment::Encode(0, peer_seq, a.SndNxt, 0, 61440, 1, 0, "").substr(0, row.size);
    out.clear();
    a.ReceiveDatagram(d);
    EXPECT_EQ(a.LastRecv != last, row.taken);
    EXPECT_EQ(a.State, S::STATE_ESTABLISHED);
    if (!row.taken) {
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(Scripted, DataBeyondTheReceiveBufferIsCutOff) {
  std::string big(2 * S::kBufferSize, 'z');
  const std::uint32_t next = a.RcvNxt;
  Feed(a.SndNxt, big, 0, next);
  EXPECT_EQ(a.RcvLen, S::kBufferSize);
  EXPECT_EQ(a.RcvNxt, next + S::kBufferSize);
  EXPECT_EQ(a.RcvWnd, 0u);
  // Far ahead, or entirely before RcvNxt: nothing is kept.
  Feed(a.SndNxt, "x", 0, next + 0x7FFF0000u);
  Feed(a.SndNxt, "y", 0, next - 10);
  EXPECT_TRUE(a.RecvList.empty());
  EXPECT_EQ(a.RcvLen, S::kBufferSize);
}

TEST(FileStream, DataBeforeTheOfferingSideConnectsIsDropped) {
  StreamPair p;
  p.Offer();
  p.Request();
  p.SendFromA("too early");
  p.Run(10);  // fed (and dropped) before the tick that connects
  EXPECT_TRUE(p.commands.empty());
  EXPECT_EQ(p.a.State, S::STATE_CONNECT_SENT);
  ASSERT_TRUE(p.RunUntil([&] { return p.a_got == StreamPair::kRequest; }, 10'000));
  p.SendFromA("in time");
  ASSERT_TRUE(p.RunUntil([&] { return !p.b_got.empty(); }, 10'000));
  p.Run(1000);
  EXPECT_EQ(p.b_got, "in time");
}

// ---- the clock ----

// The engine clock passes a multiple of 2^32 in the middle of a transfer: the header's
// timestamps wrap, round trips stay right and nothing stalls.
TEST(FileStream, TransferAcrossA32BitClockWrap) {
  const std::uint64_t wrap = std::uint64_t{1} << 32;
  StreamPair p({"40 ms round trip", 0.02, 0, 20, 0}, wrap - 400);
  ASSERT_TRUE(p.Establish());
  const std::uint64_t started = p.clock.NowMs();
  ASSERT_LT(started, wrap);
  const std::string payload = Pattern(300 * 1024, 3);
  SendInPieces(p, payload);
  ASSERT_TRUE(p.RunUntil([&] { return p.b_got.size() >= payload.size(); }, 120'000));
  EXPECT_GT(p.clock.NowMs(), wrap + 100) << "the transfer did not span the wrap";
  EXPECT_TRUE(p.b_got == payload);
  for (S* s : {&p.a, &p.b}) {
    EXPECT_GE(s->RxSrtt, 35u);
    EXPECT_LE(s->RxSrtt, 200u);
    EXPECT_LE(s->RxRto, 1000u);
  }
  EXPECT_TRUE(p.a_closed.empty());
}

// Segments are logged at mask 64, byte counts handed to the caller at mask 128.
TEST(FileStream, LogLinesGoOutUnderTheirMasks) {
  namespace fs = std::filesystem;
  struct Row {
    std::uint32_t mask;
    std::vector<std::string> present, absent;
  } rows[] = {
      {LOG_TCP,
       {"a : Send Connect", "b : Connect Ok", "a : Connected",
        "a : Send file data4 [0,0,0,2,61440,", ",0,\\x00]",
        "b : Receive file data [[0,0,0,2,61440,", "a : Send xmit 1,0", "a : transmit3 0,1,0,1,360",
        "a : ReceiveData [", "a : IgnoreData"},
       {"recbytecount"}},
      {LOG_OBJECT,
       {"a : recbytecount :" + std::to_string(std::string(StreamPair::kRequest).size())},
       {"Send Connect", "Receive file data"}},
  };
  const fs::path dir = fs::temp_directory_path() / ("quillet-stream-log-" + RandomString(8));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mask);
    fs::create_directories(dir / std::to_string(row.mask));
    SetLogDirectory(dir / std::to_string(row.mask));
    SetLogMask(row.mask);
    {
      StreamPair p;
      EXPECT_TRUE(p.Establish());
    }
    SetLogMask(0);
    std::stringstream text;
    text << std::ifstream(LogFile()).rdbuf();
    for (const std::string& s : row.present) EXPECT_NE(text.str().find(s), std::string::npos) << s;
    for (const std::string& s : row.absent) EXPECT_EQ(text.str().find(s), std::string::npos) << s;
  }
  fs::remove_all(dir);
}

TEST(Segment, EncodesTheHeaderBigEndian) {
  std::string d = tSegment::Encode(0x01020304, 0x05060708, 0x090A0B0C, 0x02, 0xF000, 0x11121314,
                                   0x15161718, "hi");
  const unsigned char want[] = {1,    2,    3,    4,    5,    6,    7,   8,    9,
                                10,   11,   12,   0,    2,    0xF0, 0,   0x11, 0x12,
                                0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 'h', 'i'};
  ASSERT_EQ(d.size(), sizeof want);
  EXPECT_EQ(d, std::string(reinterpret_cast<const char*>(want), sizeof want));
  tSegment s;
  ASSERT_TRUE(tSegment::Decode(d, s));
  EXPECT_EQ(s.Conv, 0x01020304u);
  EXPECT_EQ(s.Seq, 0x05060708u);
  EXPECT_EQ(s.Ack, 0x090A0B0Cu);
  EXPECT_EQ(s.Flags, 0x02);
  EXPECT_EQ(s.Window, 0xF000);
  EXPECT_EQ(s.TsVal, 0x11121314u);
  EXPECT_EQ(s.TsEcr, 0x15161718u);
  EXPECT_EQ(s.Data, "hi");
  EXPECT_EQ(s.Len, 2u);
}

}  // namespace
}  // namespace quillet::filetransfer
