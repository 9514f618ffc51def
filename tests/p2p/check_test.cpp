// Connectivity checks on real loopback sockets, driven on a test clock: time-outs, late
// and refused answers, answering the peer, round trips across the 32-bit tick wrap.
#include <gtest/gtest.h>

#include <cctype>

#include "p2p_helpers.h"

namespace quillet::p2p {
namespace {

using namespace testing_support;

class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<tUdpPort*>(ports_.AddPort("UDP", "udp", PORT_LOCAL));
    port_->Start();
    Pass();  // open, gather, ready
    ASSERT_EQ(port_->SendState, SEND_READY);
    check_.Remote = {"127.0.0.1", peer_.port(), "peerfrag00000000", ""};
    check_.OnWriteState = [this](std::uint8_t s) { write_events_.push_back(s); };
    check_.OnReadState = [this](std::uint8_t s) { read_events_.push_back(s); };
    Attach(*port_, check_);
  }
  void Pass() { thread_.Tick(); }
  // Ticks every `step` ms until `ms` have passed or `stop` holds.
  void Run(std::uint64_t ms, std::uint64_t step = 100, std::function<bool()> stop = {}) {
    for (std::uint64_t t = 0; t < ms; t += step) {
      clock_.Advance(std::chrono::milliseconds(step));
      Pass();
      if (stop && stop()) return;
    }
  }
  // The next request the check sent to the peer, parsed.
  bool NextRequest(tSTUNMsg& msg, int ms = 0) {
    std::string data;
    tSocketAddress from;
    if (!peer_.Read(data, from, ms)) return false;
    return msg.Parse(data) == STUN_BINDING_REQUEST;
  }
  void Answer(const tSTUNMsg& request, std::uint16_t type = STUN_BINDING_RESPONSE, int error = 0) {
    tSTUNMsg r;
    r.MsgType = type;
    r.TransactionId = request.TransactionId;
    if (error) r.AddError(STUN_ATTR_ERROR_CODE, error, "ERR");
    if (type == STUN_BINDING_RESPONSE) r.AddAddress(STUN_ATTR_MAPPED_ADDRESS, 1, "127.0.0.1", 1);
    peer_.Send(r.Encode(), {"", "127.0.0.1", port_->PortNumber});
    ASSERT_TRUE(Readable(*port_));
  }
  // Ticks until the check has sent its next request and reads it.
  tSTUNMsg AwaitRequest() {
    tSTUNMsg msg;
    for (int i = 0; i < 300 && !NextRequest(msg); ++i) {
      clock_.Advance(std::chrono::milliseconds(100));
      Pass();
    }
    return msg;
  }

  platform::ManualClock clock_{testing_support::kShortlyAfterBoot};
  tBaseThread thread_{nullptr, &clock_};
  tPortList ports_{&thread_};
  tUdpPort* port_ = nullptr;
  Peer peer_;
  tStunRequest check_{&thread_, nullptr};
  std::vector<std::uint8_t> write_events_, read_events_;

  void Begin() {
    check_.LocalPort = port_;
    check_.Start();
  }
};

TEST_F(CheckTest, SilentPeerFailsCleanly) {
  Begin();
  std::vector<tSTUNMsg> requests;
  int max_queue = 0;
  for (int t = 0; t < 600; ++t) {  // one simulated minute
    clock_.Advance(std::chrono::milliseconds(100));
    Pass();
    tSTUNMsg m;
    while (NextRequest(m)) requests.push_back(m);
    max_queue = std::max(max_queue, check_.Queue.Count());
  }
  EXPECT_EQ(read_events_, std::vector<std::uint8_t>{STATE_TIMEOUT});
  EXPECT_EQ(write_events_, std::vector<std::uint8_t>{STATE_TIMEOUT});
  EXPECT_EQ(check_.ResponseCount, 0);
  // One request at a time, repeated about every 11 s: 10 s to time out, then the ping.
  EXPECT_GE(requests.size(), 5u);
  EXPECT_LE(requests.size(), 7u);
  EXPECT_LE(max_queue, 3);
  for (const auto& r : requests) {
    EXPECT_EQ(r.TransactionId.size(), 16u);
    for (char c : r.TransactionId) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    ASSERT_NE(r.Find(STUN_ATTR_USERNAME), nullptr);
    EXPECT_EQ(r.Find(STUN_ATTR_USERNAME)->Raw, "peerfrag00000000" + port_->LocalUserName);
  }
}

TEST_F(CheckTest, FourTimeoutsThenAnAnswerThenFiveInARow) {
  Begin();
  for (int i = 0; i < 4; ++i) {
    AwaitRequest();
    Run(10'100, 100, [&] { return check_.TimeoutCount == i + 1; });
    ASSERT_EQ(check_.TimeoutCount, i + 1);
  }
  EXPECT_EQ(check_.WriteState, STATE_UNKNOWN);
  Answer(AwaitRequest());
  Pass();
  EXPECT_EQ(check_.WriteState, STATE_WORKING);
  EXPECT_EQ(check_.TimeoutCount, 0);
  for (int i = 0; i < 5; ++i) {
    AwaitRequest();
    Run(10'100, 100,
        [&] { return check_.TimeoutCount == i + 1 || check_.WriteState == STATE_TIMEOUT; });
  }
  EXPECT_EQ(check_.WriteState, STATE_TIMEOUT);
  EXPECT_EQ(write_events_, (std::vector<std::uint8_t>{STATE_WORKING, STATE_TIMEOUT}));
}

TEST_F(CheckTest, ManyAnsweredPingsKeepOneTimerAndTheNextSilenceStillTimesOut) {
  Begin();
  // A ping every half second for a minute: the queue must not keep an item per ping.
  for (int i = 0; i < 120; ++i) {
    Answer(AwaitRequest());
    Pass();
  }
  EXPECT_EQ(check_.WriteState, STATE_WORKING);
  EXPECT_LE(check_.Queue.Count(), 4);
  // The next request goes unanswered: it times out ten seconds after it left, not after the
  // request that armed the timer.
  AwaitRequest();
  const std::uint64_t sent = clock_.NowMs();
  Run(10'200, 100, [&] { return check_.TimeoutCount > 0; });
  ASSERT_EQ(check_.TimeoutCount, 1);
  EXPECT_GT(clock_.NowMs() - sent, tStunRequest::kRequestTimeoutMs);
  EXPECT_LE(clock_.NowMs() - sent, tStunRequest::kRequestTimeoutMs + 200);
}

TEST_F(CheckTest, LateAnswersCountAsTimeouts) {
  Begin();
  for (int i = 1; i <= 5; ++i) {
    tSTUNMsg req = AwaitRequest();
    clock_.Advance(std::chrono::milliseconds(6000));
    Answer(req);
    Pass();
    EXPECT_EQ(check_.LastRtt, 6000u);
    EXPECT_EQ(check_.WriteState, i < 5 ? STATE_UNKNOWN : STATE_TIMEOUT) << i;
  }
  EXPECT_EQ(check_.ResponseCount, 5);
}

TEST_F(CheckTest, ErrorAnswersFailOrCountByCode) {
  struct Case {
    int code;
    std::uint8_t state;
    int timeouts;
  } cases[] = {{401, STATE_UNKNOWN, 1}, {420, STATE_UNKNOWN, 1}, {430, STATE_UNKNOWN, 1},
               {500, STATE_UNKNOWN, 1}, {400, STATE_FAILED, 0},  {600, STATE_FAILED, 0}};
  Begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    check_.WriteState = STATE_UNKNOWN;
    check_.TimeoutCount = 0;
    Answer(AwaitRequest(), STUN_BINDING_ERROR_RESPONSE, c.code);
    Pass();
    EXPECT_EQ(check_.WriteState, c.state);
    EXPECT_EQ(check_.TimeoutCount, c.timeouts);
    EXPECT_FALSE(check_.Outstanding());
  }
}

TEST_F(CheckTest, RoundTripAcrossTheTickWrapAndSmoothing) {
  // The request goes out 30 ms before the 32-bit tick wraps, the answer 20 ms after.
  clock_.Set(platform::Clock::FromMs(0xFFFF'FFFFull - 130));
  Begin();
  tSTUNMsg req = AwaitRequest();
  clock_.Advance(std::chrono::milliseconds(50));
  Answer(req);
  Pass();
  EXPECT_EQ(check_.LastRtt, 50u);
  EXPECT_EQ(check_.SmoothedRtt, 12u);  // 12.5, half to even
  EXPECT_EQ(check_.WriteState, STATE_WORKING);
  req = AwaitRequest();
  clock_.Advance(std::chrono::milliseconds(10));
  Answer(req);
  Pass();
  EXPECT_EQ(check_.LastRtt, 10u);
  EXPECT_EQ(check_.SmoothedRtt, 12u);  // (36 + 10) / 4 = 11.5, half to even
}

// The peer asks us: answered with our view of its address, or refused when the user
// name is not ours; either way the peer is readable. Then it goes quiet.
TEST_F(CheckTest, AnswersThePeerAndNoticesWhenItStopsAsking) {
  Begin();
  struct Case {
    std::string user;
    std::uint16_t answer;
  } cases[] = {{port_->LocalUserName + "peerfrag00000000", STUN_BINDING_RESPONSE},
               {"someoneelse00000peerfrag00000000", STUN_BINDING_ERROR_RESPONSE}};
  for (const auto& c : cases) {
    tSTUNMsg req;
    req.MsgType = STUN_BINDING_REQUEST;
    req.TransactionId = RandomString(16);
    req.AddRaw(STUN_ATTR_USERNAME, c.user);
    peer_.Send(req.Encode(), {"", "127.0.0.1", port_->PortNumber});
    ASSERT_TRUE(Readable(*port_));
    Pass();
    EXPECT_EQ(check_.ReadState, STATE_WORKING);
    std::string data;
    tSocketAddress from;
    tSTUNMsg answer;
    // Our own pings may come first.
    do {
      ASSERT_TRUE(peer_.Read(data, from));
    } while (answer.Parse(data) == STUN_BINDING_REQUEST);
    ASSERT_EQ(answer.MsgType, c.answer);
    EXPECT_EQ(answer.TransactionId, req.TransactionId);
    EXPECT_EQ(answer.Find(STUN_ATTR_USERNAME)->Raw, c.user);
    if (c.answer == STUN_BINDING_RESPONSE) {
      EXPECT_EQ(answer.Find(STUN_ATTR_MAPPED_ADDRESS)->Text, "127.0.0.1");
      EXPECT_EQ(answer.Find(STUN_ATTR_MAPPED_ADDRESS)->AttrPort, peer_.port());
    } else {
      EXPECT_EQ(answer.Find(STUN_ATTR_ERROR_CODE)->IntValue, 400);
      EXPECT_EQ(answer.Find(STUN_ATTR_ERROR_CODE)->Text, "BAD REQUEST");
    }
  }
  Run(9'900);
  EXPECT_EQ(check_.ReadState, STATE_WORKING);
  Run(300);  // more than 10 s after the last answer
  EXPECT_EQ(check_.ReadState, STATE_TIMEOUT);
  EXPECT_EQ(read_events_, (std::vector<std::uint8_t>{STATE_WORKING, STATE_TIMEOUT}));
}

TEST_F(CheckTest, GarbageFromThePeerChangesNothing) {
  Begin();
  AwaitRequest();
  peer_.Send("not stun at all, just some bytes", {"", "127.0.0.1", port_->PortNumber});
  ASSERT_TRUE(Readable(*port_));
  Pass();
  EXPECT_TRUE(check_.Outstanding());
  EXPECT_EQ(check_.WriteState, STATE_UNKNOWN);
  EXPECT_EQ(check_.ReadState, STATE_UNKNOWN);
}

}  // namespace
}  // namespace quillet::p2p
