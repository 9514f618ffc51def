// The voice engine without sound devices: gain control, clipping, the packets it builds
// and posts, and the jitter buffer's ordering. Devices are covered with a real sound
// server in the audio tests.
#include "voice/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/simpleeventloop.h"
#include "voice/acm.h"

namespace quillet::voice {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes Block(const std::vector<std::int16_t>& samples) {
  Bytes b(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    b[2 * i] = static_cast<std::uint8_t>(samples[i] & 0xFF);
    b[2 * i + 1] = static_cast<std::uint8_t>((samples[i] >> 8) & 0xFF);
  }
  return b;
}

std::vector<std::int16_t> Samples(const std::uint8_t* p, std::size_t bytes) {
  std::vector<std::int16_t> s(bytes / 2);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return s;
}

Bytes Packet(std::uint32_t timestamp, std::size_t payload) {
  Bytes p(12 + payload, 0xAB);
  p[0] = 0x80;
  p[1] = 0x62;
  p[4] = std::uint8_t(timestamp >> 24);
  p[5] = std::uint8_t(timestamp >> 16);
  p[6] = std::uint8_t(timestamp >> 8);
  p[7] = std::uint8_t(timestamp);
  return p;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    engine.SendData = [this](const std::string& sid, std::string_view packet) {
      sent.push_back({sid, Bytes(packet.begin(), packet.end())});
    };
  }
  // The converter passes PCM through unchanged, so a packet shows the gained samples.
  void PassThrough() {
    engine.dec.SetFormatIn(engine.dei.Format);
    engine.dec.SetFormatOut(engine.dei.Format);
    engine.dec.SetActive(true);
  }
  void Deliver() { loop.RunFor(5ms); }

  struct Sent {
    std::string sid;
    Bytes packet;
  };
  platform::SimpleEventLoop loop;
  TVoiceEngine engine{loop};
  std::vector<Sent> sent;
};

TEST_F(EngineTest, ResetStartsCountersAndGain) {
  EXPECT_EQ(engine.CaptureGain, 1);
  EXPECT_LT(engine.SendSequence, 5000u);
  EXPECT_TRUE(engine.CallSessionId.empty());
  EXPECT_EQ(engine.InCount + engine.OutCount + engine.SkippedCount, 0);
  EXPECT_FALSE(engine.dei.Active());
  EXPECT_FALSE(engine.deo.Active());
}

TEST_F(EngineTest, GainFollowsTheLevel) {
  struct Case {
    const char* what;
    std::int16_t amplitude;  // a square wave around a DC offset
    int startGain, blocks, endGain;
  } cases[] = {
      {"a silent microphone climbs one step per block", 0, 1, 20, 15},
      {"a quiet one climbs", 100, 1, 3, 4},
      {"a loud one falls to one", 20000, 15, 20, 1},
      {"a level right at the target holds", 2500, 2, 5, 2},
  };
  for (const auto& c : cases) {
    engine.CaptureGain = c.startGain;
    std::vector<std::int16_t> s(500);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = std::int16_t(300 + (i % 2 ? c.amplitude : -c.amplitude));
    const Bytes b = Block(s);
    for (int i = 0; i < c.blocks; ++i) engine.AudioRecorded(b.data(), int(b.size()));
    EXPECT_EQ(engine.CaptureGain, c.endGain) << c.what;
  }
}

TEST_F(EngineTest, DcIsRemovedAndGainedSamplesAreClipped) {
  PassThrough();
  engine.CallSessionId = "phone1";
  // Level 80 raises the gain from 1 to 2 before the samples are multiplied.
  std::vector<std::int16_t> s(500, 1000);
  s[0] = 21000;
  s[1] = -19000;
  s[2] = 1100;
  const Bytes b = Block(s);
  engine.AudioRecorded(b.data(), int(b.size()));
  Deliver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(engine.CaptureGain, 2);
  const auto out = Samples(sent[0].packet.data() + 12, sent[0].packet.size() - 12);
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out[0], 32760);
  EXPECT_EQ(out[1], -32760);
  EXPECT_EQ(out[2], 200);  // (1100 - 1000) × 2
  EXPECT_EQ(out[3], 0);
}

TEST_F(EngineTest, PacketsCarryTheHeaderAndAreSentThroughThePostedMessage) {
  PassThrough();
  engine.CallSessionId = "phone42";
  engine.SendSequence = 0xFFFF;
  engine.SendTimestamp = 1;
  const Bytes b = Block(std::vector<std::int16_t>(500, 7));
  engine.AudioRecorded(b.data(), int(b.size()));
  engine.AudioRecorded(b.data(), int(b.size()));
  EXPECT_TRUE(sent.empty()) << "nothing is sent inside the capture notification";
  Deliver();
  ASSERT_EQ(sent.size(), 2u);
  const Bytes& p = sent[0].packet;
  EXPECT_EQ(sent[0].sid, "phone42");
  ASSERT_EQ(p.size(), 12u + 1000u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 12),
            (Bytes{0x80, 0x62, 0x00, 0x00, 0, 0, 0, 1, 0x78, 0x56, 0x34, 0x12}));
  // 1 + 1000 × 5.8215 = 5822.5, rounded half to even; then 5822 + 5821.5 → 11644.
  const Bytes& q = sent[1].packet;
  EXPECT_EQ(Bytes(q.begin() + 2, q.begin() + 8), (Bytes{0x00, 0x01, 0, 0, 0x16, 0xBE}));
  EXPECT_EQ(engine.SendTimestamp, 11644u);
  EXPECT_EQ(engine.SendSequence, 0x10001u);
  EXPECT_EQ(engine.OutCount, 2);
  EXPECT_EQ(engine.MonitorLog.back(), "converted :1012");
}

TEST_F(EngineTest, ASpeexCodecStillWaitingGivesAHeaderOnlyPacket) {
  engine.dec.SetFormatIn(engine.dei.Format);
  engine.dec.SetFormatOut(SpeexFormat(5));
  engine.dec.SetActive(true);
  engine.CallSessionId = "phone1";
  const std::uint32_t before = engine.SendTimestamp;
  // 10 samples resample to too few for a 160-sample Speex frame.
  const Bytes tiny = Block(std::vector<std::int16_t>(10, 5));
  engine.AudioRecorded(tiny.data(), int(tiny.size()));
  Deliver();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.size(), 12u);
  EXPECT_EQ(engine.SendTimestamp, before);
}

TEST_F(EngineTest, WithoutACallPacketsAreCountedButNotSent) {
  PassThrough();
  const Bytes b = Block(std::vector<std::int16_t>(500, 7));
  engine.AudioRecorded(b.data(), int(b.size()));
  engine.AudioRecorded(b.data(), 1);  // no whole sample: nothing at all
  Deliver();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(engine.OutCount, 1);
}

TEST_F(EngineTest, JitterBufferHoldsNinePacketsAndPlaysTheEarliest) {
  const std::uint32_t order[] = {500, 300, 900, 100, 700, 200, 800, 400, 600};
  for (std::uint32_t ts : order) {
    const Bytes p = Packet(ts, 20);
    engine.PlayPacket(p.data(), p.size());
  }
  EXPECT_EQ(engine.JitterBuffer.size(), 9u);
  EXPECT_EQ(engine.LastPlayedTimestamp, 0u);
  const Bytes tenth = Packet(1000, 30);
  engine.PlayPacket(tenth.data(), tenth.size());
  EXPECT_EQ(engine.LastPlayedTimestamp, 100u);
  ASSERT_EQ(engine.JitterBuffer.size(), 9u);
  EXPECT_EQ(engine.JitterBuffer.back().Bytes.size(), 42u);

  // Late: below the last played one. Equal is still accepted.
  const Bytes late = Packet(99, 20), equal = Packet(100, 20), runt = Packet(0, 0);
  engine.PlayPacket(late.data(), late.size());
  EXPECT_EQ(engine.SkippedCount, 1);
  engine.PlayPacket(equal.data(), equal.size());
  EXPECT_EQ(engine.SkippedCount, 1);
  EXPECT_EQ(engine.LastPlayedTimestamp, 100u);
  // A packet shorter than its header is discarded, not read.
  engine.PlayPacket(runt.data(), 11);
  EXPECT_EQ(engine.SkippedCount, 2);
  EXPECT_EQ(engine.InCount, 13);
  // Timestamps compare unsigned.
  const Bytes high = Packet(0xF0000000u, 20);
  engine.PlayPacket(high.data(), high.size());
  EXPECT_EQ(engine.SkippedCount, 2);
}

TEST_F(EngineTest, EqualTimestampsPlayInArrivalOrder) {
  for (int i = 0; i < 10; ++i) {
    Bytes p = Packet(i < 2 ? 50 : 60 + i, 4);
    p[12] = std::uint8_t(i);
    engine.PlayPacket(p.data(), p.size());
  }
  // The first of the two equal ones went; the second is still held.
  bool secondHeld = false;
  for (const auto& h : engine.JitterBuffer) secondHeld |= h.Timestamp == 50 && h.Bytes[12] == 1;
  EXPECT_TRUE(secondHeld);
}

TEST_F(EngineTest, AFarBitrateLeavesTheCallSilent) {
  engine.StartCallAudio(200000);
  EXPECT_FALSE(engine.deo.Active());
  EXPECT_FALSE(engine.dec.Active());
  EXPECT_FALSE(engine.dei.Active());
  EXPECT_TRUE(engine.MonitorLog.empty());
}

// The playback queue after an underrun and with a sender whose clock runs fast, as the
// engine sees it packet by packet: a device playing one buffer every 45 ms on the
// injected clock, arrivals at the sender's pace, refused beyond the device's bound. The
// queue comes back to its target instead of keeping the added delay.
TEST(PlayoutDrain, ReturnsToItsTargetAfterAnUnderrunAndWithDrift) {
  struct Row {
    const char* what;
    int arrivalMs;        // the sender's packet interval on our clock (ours plays 45)
    int outageFromMs;     // no arrivals from here ...
    int outageToMs;       // ... until here, when the held ones come at once
  } rows[] = {
      {"a burst after a second's underrun", 45, 10000, 11000},
      {"a sender 2% fast", 44, 0, 0},
      {"both", 44, 20000, 21500},
  };
  constexpr int kPlayMs = 45, kRunMs = 60000;
  const int target = TVoiceEngine::kPlaybackTarget;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    platform::ManualClock clock;
    TPlayoutDrain drain(clock, target);
    int queued = target, held = 0, skipped = 0, lateMost = 0, most = 0;
    auto arrive = [&] {
      if (drain.Skip(queued)) {
        ++skipped;
      } else if (queued < TVoiceEngine::kPlaybackMaxBuffers) {
        ++queued;
      }
    };
    for (int ms = 1; ms <= kRunMs; ++ms) {
      clock.Advance(std::chrono::milliseconds(1));
      if (ms % r.arrivalMs == 0) {
        if (ms >= r.outageFromMs && ms < r.outageToMs) {
          ++held;
        } else {
          arrive();
        }
      }
      if (ms == r.outageToMs) {
        for (; held > 0; --held) arrive();
      }
      if (ms % kPlayMs == 0 && queued > 0) --queued;
      most = std::max(most, queued);
      if (ms > kRunMs - 10000) lateMost = std::max(lateMost, queued);
    }
    EXPECT_GT(most, target + 1) << "the case never left its target";
    EXPECT_GT(skipped, 0);
    // Back within a packet or two of the target for the last ten seconds.
    EXPECT_LE(lateMost, target + 2);
  }
}

}  // namespace
}  // namespace quillet::voice
