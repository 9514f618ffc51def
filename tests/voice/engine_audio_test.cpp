// Two voice engines on a private sound server, the packets of one handed to the other:
// a tone played into the first one's microphone comes out of the second one's speaker.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixtures/pulse.h"
#include "platform/clock.h"
#include "platform/simpleeventloop.h"
#include "tone.h"
#include "voice/acm.h"
#include "voice/acm_error.h"
#include "voice/engine.h"

namespace quillet::voice {
namespace {

using namespace std::chrono_literals;

class EngineAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fixtures::PulseServer::Available(&why)) GTEST_SKIP() << why;
    pulse.Start();
  }
  fixtures::PulseServer pulse{{"spk", "mic", "other"}};
  platform::SimpleEventLoop loop;
};

TEST_F(EngineAudioTest, AToneTravelsFromOneMicrophoneToTheOtherSpeaker) {
  TVoiceEngine a(loop), b(loop);
  a.dei.Device = "mic.monitor";
  a.deo.Device = "other";
  b.dei.Device = "other.monitor";
  b.deo.Device = "spk";
  a.CallSessionId = "phone1";
  std::vector<std::vector<std::uint8_t>> packets;
  a.SendData = [&](const std::string& sid, std::string_view p) {
    EXPECT_EQ(sid, "phone1");
    packets.emplace_back(p.begin(), p.end());
    b.PlayPacket(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  };

  a.StartCallAudio(TVoiceEngine::kCallBitrate);
  b.StartCallAudio(TVoiceEngine::kCallBitrate);
  ASSERT_TRUE(a.dei.Active() && a.dec.Active() && a.deo.Active());
  ASSERT_EQ(a.MonitorLog.at(0), "bitrate set to (11000) ,desired bitrate was (11000)");
  EXPECT_EQ(a.dec.Chain(),
            (std::vector<TdeWaveFormat>{TdeWaveFormat::PCM(11025, 1), TdeWaveFormat::PCM(8000, 1),
                                        SpeexFormat(5)}));
  EXPECT_EQ(a.deo.Format, SpeexFormat(5));

  auto heard = pulse.StartRecording("spk.monitor", 8000, 3500ms);
  std::thread speaker([&] { pulse.Play("mic", tone::Sine(440, 11025, 11025 * 2, 8000), 11025); });
  loop.RunFor(3500ms);
  speaker.join();
  const auto samples = heard.Take();

  // About 22 packets a second, all of them played on the other side or waiting there.
  EXPECT_GT(a.OutCount, 50);
  EXPECT_EQ(b.InCount, a.OutCount);
  EXPECT_EQ(b.SkippedCount, 0);
  EXPECT_EQ(b.JitterBuffer.size(), TVoiceEngine::kJitterDepth - 1);
  // Speex frames of 20 ms at 11,000 bit/s: 500 samples at 11025 Hz make 2 or 3 of them.
  int withPayload = 0;
  for (const auto& p : packets) {
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(p[1], 0x62);
    withPayload += p.size() > 12;
  }
  EXPECT_GT(withPayload, 40);

  const double at440 = tone::Strongest(samples, 440, 8000, 1600);
  const double at1300 = tone::Strongest(samples, 1300, 8000, 1600);
  EXPECT_GT(at440, 1000) << "the tone did not reach the speaker";
  EXPECT_GT(at440, 8 * at1300);
}

TEST_F(EngineAudioTest, ASecondCallReusesThePlaybackDeviceWithAnEmptyJitterBuffer) {
  TVoiceEngine e(loop);
  e.StartCallAudio(TVoiceEngine::kCallBitrate);
  ASSERT_TRUE(e.deo.Active());
  for (std::uint32_t ts = 1; ts <= 12; ++ts) {
    std::vector<std::uint8_t> p(12, 0);
    p[7] = std::uint8_t(ts);
    e.PlayPacket(p.data(), p.size());
  }
  EXPECT_EQ(e.LastPlayedTimestamp, 3u);
  e.StopCapture();
  EXPECT_FALSE(e.dei.Active());
  EXPECT_TRUE(e.deo.Active()) << "playback stays open after a call";

  e.StartCallAudio(TVoiceEngine::kCallBitrate);
  EXPECT_TRUE(e.dei.Active());
  EXPECT_TRUE(e.JitterBuffer.empty());
  EXPECT_EQ(e.LastPlayedTimestamp, 0u);
  EXPECT_EQ(e.MonitorLog.size(), 2u);
}

// A flood of packets (the loop never runs, so nothing is reported played): each played
// packet is written once, and the device never holds more than its bound.
TEST_F(EngineAudioTest, AFloodOfPacketsIsBoundedAtTheDevice) {
  platform::ManualClock clock;
  TVoiceEngine e(loop, clock);
  e.StartCallAudio(TVoiceEngine::kCallBitrate);
  ASSERT_TRUE(e.deo.Active());
  const auto coded = [] {
    TMiniConvertor enc(TdeWaveFormat::PCM(8000, 1), SpeexFormat(5), false);
    enc.Open();
    auto out = enc.Convert(tone::Bytes(tone::Sine(440, 8000, 3 * 160, 8000)));
    return std::vector<std::uint8_t>(out.begin(), out.end());
  }();
  ASSERT_FALSE(coded.empty());
  auto play = [&](std::uint32_t ts, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p(12, 0);
    p[4] = std::uint8_t(ts >> 24);
    p[5] = std::uint8_t(ts >> 16);
    p[6] = std::uint8_t(ts >> 8);
    p[7] = std::uint8_t(ts);
    p.insert(p.end(), payload.begin(), payload.end());
    e.PlayPacket(p.data(), p.size());
  };
  // The tenth packet is the first played: held by the pre-roll, nothing queued yet.
  for (std::uint32_t ts = 0; ts < 10; ++ts) play(ts, coded);
  EXPECT_EQ(e.deo.QueuedBuffers(), 0);
  // Pre-roll out with the fifth played packet, then one buffer per packet.
  for (std::uint32_t ts = 10; ts < 14; ++ts) play(ts, coded);
  EXPECT_EQ(e.deo.QueuedBuffers(), TVoiceEngine::kPlaybackPreroll + 1);
  int most = 0;
  const std::vector<std::uint8_t> zeros(1000, 0);  // would decode to 32 s each, uncapped
  for (std::uint32_t ts = 14; ts < 3000; ++ts) {
    play(ts, ts % 2 ? coded : zeros);
    most = std::max(most, e.deo.QueuedBuffers());
  }
  EXPECT_EQ(e.InCount, 3000);
  EXPECT_EQ(most, TVoiceEngine::kPlaybackMaxBuffers);
  EXPECT_EQ(e.JitterBuffer.size(), TVoiceEngine::kJitterDepth - 1);
}

// A device that cannot be opened fails the start of the call, with its error.
TEST_F(EngineAudioTest, AMissingDeviceFailsTheStart) {
  TVoiceEngine e(loop);
  e.dei.Device = "no-such-source";
  EXPECT_THROW(e.StartCallAudio(TVoiceEngine::kCallBitrate), EACMAudioInError);
  EXPECT_FALSE(e.dei.Active());
}

}  // namespace
}  // namespace quillet::voice
