// Sound devices against a private PulseAudio with null sinks: a tone played into the
// "mic" sink is what its monitor captures, and whatever the devices play into "spk" is
// heard on "spk.monitor". The subject/observer pair and the converter as an observer
// need no server.
#include "voice/audio_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/pulse.h"
#include "platform/simpleeventloop.h"
#include "tone.h"
#include "voice/acm.h"
#include "voice/acm_error.h"
#include "voice/convertor.h"

namespace quillet::voice {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Tests TdeAudioIn and TdeAudioOut against a private PulseAudio server from fixtures::PulseServer,
// and skips each device test when no server can be started. Sine tones are played into the "mic"
// sink on a helper thread while the event loop delivers captured blocks, and playback is recorded
// back from "spk.monitor" and analysed with the tone helpers. Error tests pin each failure to an
// exact EACM error message and to the input or output exception class. The subject/observer tests
// use TdeAudioConvertor, with the same PCM format in and out, to check delivery order, aborting,
// detaching, error handling and clean-up. kLoud is the tone amplitude, and most thresholds are
// fractions of it.
constexpr double kLoud = 8000;

const char* kInvalidInputSize = "Invalid input buffer size.";

// 24-bit mono PCM: one sample is a 3-byte block, so 8000 Hz gives 24000 bytes a second. A
// 1000-byte buffer is not a multiple of 3, so it is refused as it stands and rounded down to 999
// when adjusting is allowed.
TdeWaveFormat Pcm24(std::uint32_t rate) {
  TdeWaveFormat f;
  f.SetFormatTag(WAVE_FORMAT_PCM);
  f.SetChannels(1);
  f.SetSamplesPerSec(rate);
  f.SetBitsPerSample(24);
  f.SetBlockAlign(3);
  f.SetAvgBytesPerSec(rate * 3);
  return f;
}

// An observer that runs `fn` with each buffer.
struct Probe : IdeAudioObserver {
  std::function<void(const std::uint8_t*, int)> fn;
  explicit Probe(std::function<void(const std::uint8_t*, int)> f) : fn(std::move(f)) {}
  // Ignores the sender and passes the buffer straight to fn.
  void AudioData(IdeAudioSubject&, const std::uint8_t* data, int size) override { fn(data, size); }
};

// A tone is "heard" when it is loud where it plays and another frequency stays quiet.
void ExpectTone(const std::vector<std::int16_t>& heard, double freq, int rate, double min) {
  // The analysis window is a tenth of a second, e.g. 1102 samples at 11025 Hz.
  const std::size_t window = static_cast<std::size_t>(rate / 10);
  EXPECT_GT(tone::Strongest(heard, freq, rate, window), min) << freq << " Hz not heard";
  // 2.3 times the tone is not a whole multiple of it, so harmonics of the tone do not count as
  // noise; the quiet bound is a quarter of the loud one.
  EXPECT_LT(tone::Strongest(heard, freq * 2.3, rate, window), min / 4)
      << "noise at " << freq * 2.3 << " Hz";
}

class AudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // GTEST_SKIP inside SetUp skips the test body as well, so `pulse` stays null only in tests
    // that never run.
    if (!fixtures::PulseServer::Available(&why)) GTEST_SKIP() << "skipped: " << why;
    pulse = std::make_unique<fixtures::PulseServer>();
    pulse->Start();
  }

  platform::SimpleEventLoop loop;
  std::unique_ptr<fixtures::PulseServer> pulse;
};

// ---- capture ----

TEST_F(AudioDeviceTest, CaptureDeliversWholeBuffersInOrderAtAboutRealTime) {
  constexpr int kRate = 11025;
  // 16-bit mono samples take 2 bytes each, so 2000 bytes are 1000 samples, and 1000 / 11025 is
  // about 90.7 ms.
  constexpr int kBlockBytes = 2000;  // 1000 samples, about 91 ms
  TdeAudioIn in(loop);
  in.Device = "mic.monitor";
  in.Format = TdeWaveFormat::PCM(kRate, 1);
  in.BufferSize = kBlockBytes;
  in.BufferCount = 3;

  std::vector<std::string> order;
  std::vector<std::vector<std::int16_t>> blocks;
  std::vector<Clock::time_point> arrived;
  Probe first([&](const std::uint8_t*, int) { order.push_back("first observer"); });
  Probe second([&](const std::uint8_t*, int) { order.push_back("second observer"); });
  in.Attach(&first);
  in.Attach(&second);
  // The handler runs after every attached observer for the same block, as the order check below
  // shows.
  in.OnAudioRecorded = [&](TdeAudioIn& sender, const std::uint8_t* data, int size) {
    EXPECT_EQ(&sender, &in);
    order.push_back("recorded");
    blocks.push_back(tone::Samples(data, static_cast<std::size_t>(size)));
    arrived.push_back(Clock::now());
    EXPECT_EQ(size, kBlockBytes);
  };
  in.Open();
  ASSERT_TRUE(in.Active());

  // 500 Hz, then 1300 Hz: the order of the blocks shows in which one comes first.
  auto low = tone::Sine(500, kRate, kRate * 7 / 10, kLoud);
  auto high = tone::Sine(1300, kRate, kRate * 7 / 10, kLoud);
  low.insert(low.end(), high.begin(), high.end());
  // Playback runs on its own thread because blocks are delivered only while the loop runs on this
  // one.
  std::thread player([&] { pulse->Play("mic", low, kRate); });
  bool enough = loop.RunUntil([&] { return blocks.size() >= 24; }, 15s);
  // The thread is joined before the assertion, since returning early with a joinable std::thread
  // would call std::terminate.
  player.join();
  ASSERT_TRUE(enough) << blocks.size() << " blocks";
  in.Close();

  // The first six entries are two full rounds: the observers in the order they were attached, then
  // the handler.
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"first observer", "second observer", "recorded",
                                      "first observer", "second observer", "recorded"}));
  int lastLow = -1, firstHigh = -1, lows = 0, highs = 0;
  for (int i = 0; i < static_cast<int>(blocks.size()); ++i) {
    double a = tone::Amplitude(blocks[i], 500, kRate), b = tone::Amplitude(blocks[i], 1300, kRate);
    // A block counts as low when the 500 Hz amplitude is above kLoud / 4 = 2000 and more than four
    // times the 1300 Hz one. A block straddling the switch counts as neither.
    if (a > kLoud / 4 && a > 4 * b) {
      lastLow = i;
      ++lows;
    }
    if (b > kLoud / 4 && b > 4 * a) {
      if (firstHigh < 0) firstHigh = i;
      ++highs;
    }
  }
  EXPECT_GE(lows, 3);
  EXPECT_GE(highs, 3);
  // Every low block comes before the first high one; if no high block was found, firstHigh stays
  // -1 and this check fails.
  EXPECT_LT(lastLow, firstHigh);

  // 16 blocks are about 1.45 s of sound; delivery follows the clock, not a burst.
  const double audio = 16.0 * kBlockBytes / (2.0 * kRate);
  // The time from block 4 to block 20 spans 16 block intervals.
  const double took = std::chrono::duration<double>(arrived[20] - arrived[4]).count();
  EXPECT_GT(took, audio / 2);
  EXPECT_LT(took, audio * 3);
}

TEST_F(AudioDeviceTest, ClosingInsideTheHandlerEndsDelivery) {
  TdeAudioIn in(loop);  // on the default source
  in.Format = TdeWaveFormat::PCM(8000, 1);
  // 640 bytes at 8000 Hz, 16-bit mono, are 320 samples, which is 40 ms.
  in.BufferSize = 640;  // 40 ms
  in.BufferCount = 2;   // five deliveries need each buffer back more than once
  int recorded = 0;
  in.OnAudioRecorded = [&](TdeAudioIn&, const std::uint8_t*, int) {
    // Closing from inside the fifth delivery must stop all later ones, even though buffers are
    // still in flight.
    if (++recorded == 5) in.Close();
  };
  in.Open();
  ASSERT_TRUE(loop.RunUntil([&] { return recorded >= 5; }, 10s));
  // A further 300 ms, about seven more buffers' worth, shows that no delivery follows the Close.
  loop.RunFor(300ms);
  EXPECT_EQ(recorded, 5);
  EXPECT_FALSE(in.Active());
}

TEST_F(AudioDeviceTest, InputBufferRules) {
  const char* kCoded =
      "Error opening audio device for input.\n"
      "The selected audio format is not supported on this machine.";
  // A count below 2 is refused. With adjusting on, the size rounds down to whole blocks: 1001
  // becomes 1000 for 16-bit mono, 1003 becomes 1000 for 16-bit stereo (4-byte frames), and 22051
  // becomes 22050 for the default format. A size that rounds to 0 is refused. With adjusting off,
  // a size that splits a sample is refused, but 1002 for stereo (whole samples, half a frame)
  // opens. Coded formats are refused outright.
  struct Case {
    const char* what;
    TdeWaveFormat format;
    int count, size;
    bool adjust;
    const char* error;  // nullptr: it opens with `opened` bytes per buffer
    int opened;
  } cases[] = {
      {"one buffer", TdeWaveFormat::PCM(11025, 1), 1, 1000, true, kInvalidInputSize, 0},
      {"no buffers", TdeWaveFormat::PCM(11025, 1), 0, 1000, true, kInvalidInputSize, 0},
      {"rounded to whole samples", TdeWaveFormat::PCM(11025, 1), 2, 1001, true, nullptr, 1000},
      {"rounded to whole frames", TdeWaveFormat::PCM(11025, 2), 2, 1003, true, nullptr, 1000},
      {"odd size kept", TdeWaveFormat::PCM(11025, 1), 2, 1001, false, kInvalidInputSize, 0},
      {"whole samples, part of a frame", TdeWaveFormat::PCM(11025, 2), 2, 1002, false, nullptr,
       1002},
      {"8-bit stereo", TdeWaveFormat(), 2, 22051, true, nullptr, 22050},
      {"nothing left", TdeWaveFormat::PCM(11025, 1), 2, 1, true, kInvalidInputSize, 0},
      {"24-bit kept", Pcm24(8000), 2, 1000, false, kInvalidInputSize, 0},
      {"24-bit rounded", Pcm24(8000), 2, 1000, true, nullptr, 999},
      {"coded format", SpeexFormat(5), 2, 1000, true, kCoded, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TdeAudioIn in(loop);
    in.Format = c.format;
    in.BufferCount = static_cast<std::uint8_t>(c.count);
    in.BufferSize = c.size;
    in.AutoAdjustBufferSize = c.adjust;
    // Only EACMAudioInError is caught, so an exception of another type fails the test instead of
    // being checked.
    if (c.error) {
      try {
        in.Open();
        ADD_FAILURE() << "opened";
      } catch (const EACMAudioInError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_FALSE(in.Active());
    } else {
      in.Open();
      EXPECT_TRUE(in.Active());
      // Open writes the rounded size back into BufferSize.
      EXPECT_EQ(in.BufferSize, c.opened);
      in.Close();
      EXPECT_FALSE(in.Active());
    }
  }
}

// ---- opening and closing ----

TEST_F(AudioDeviceTest, OpeningFailuresNameTheOperationAndTheCause) {
  // The last case uses this compressed format, which the output cannot open.
  TdeWaveFormat mp3;
  mp3.SetFormatTag(0x0055);
  mp3.SetChannels(1);
  mp3.SetSamplesPerSec(8000);
  mp3.SetAvgBytesPerSec(1000);
  mp3.SetBlockAlign(1);
  mp3.SetBitsPerSample(0);
  // Accepts connections (the kernel's backlog does) and never says a word.
  struct SilentServer {
    SilentServer() {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no loopback listener");
      }
      address = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentServer() { ::close(fd); }
    int fd = -1;
    std::string address;
  } silent;
  // kOurs is the test server, kGone is its address with "-gone" appended, where nothing answers,
  // and kSilent is the listener above.
  enum Server { kOurs, kGone, kSilent };
  struct Case {
    const char* what;
    bool input;
    std::string device;
    Server server;
    TdeWaveFormat format;
    const char* message;
  } cases[] = {
      {"missing sink", false, "nosuch", kOurs, TdeWaveFormat::PCM(8000, 1),
       "Error opening audio device for output.\nBad device ID."},
      {"missing source", true, "nosuch.monitor", kOurs, TdeWaveFormat::PCM(8000, 1),
       "Error opening audio device for input.\nBad device ID."},
      {"no server for output", false, "", kGone, TdeWaveFormat::PCM(8000, 1),
       "Error opening audio device for output.\nDriver not enabled."},
      {"no server for input", true, "", kGone, TdeWaveFormat::PCM(8000, 1),
       "Error opening audio device for input.\nDriver not enabled."},
      {"a silent server for output", false, "", kSilent, TdeWaveFormat::PCM(8000, 1),
       "Error opening audio device for output.\nThe sound server did not answer."},
      {"a silent server for input", true, "", kSilent, TdeWaveFormat::PCM(8000, 1),
       "Error opening audio device for input.\nThe sound server did not answer."},
      {"uncodable output format", false, "", kOurs, mp3,
       "Error opening audio device for output.\n"
       "The selected audio format is not supported on this machine."},
  };
  const std::string server = pulse->server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string nowhere = server + "-gone";
    const std::string& to = c.server == kGone ? nowhere : c.server == kSilent ? silent.address : server;
    ::setenv("PULSE_SERVER", to.c_str(), 1);
    std::unique_ptr<TdeAudioIO> device;
    if (c.input) {
      device = std::make_unique<TdeAudioIn>(loop);
    } else {
      device = std::make_unique<TdeAudioOut>(loop);
    }
    device->Device = c.device;
    device->Format = c.format;
    device->ServerTimeout = 300ms;  // the bound is what is tested, not its length
    std::vector<std::string> events;
    device->BeforeOpen = [&](TdeAudioIO&) { events.push_back("before"); };
    device->AfterOpen = [&](TdeAudioIO&) { events.push_back("after"); };
    try {
      device->Open();
      ADD_FAILURE() << "opened";
    } catch (const EACMAudioIOError& e) {
      EXPECT_STREQ(e.what(), c.message);
      // Both direction-specific classes derive from EACMAudioIOError, and exactly one of them must
      // match the device's direction.
      EXPECT_EQ(dynamic_cast<const EACMAudioInError*>(&e) != nullptr, c.input);
      EXPECT_EQ(dynamic_cast<const EACMAudioOutError*>(&e) != nullptr, !c.input);
    }
    EXPECT_FALSE(device->Active());
    // BeforeOpen fires even when opening fails, and AfterOpen never does.
    EXPECT_EQ(events, std::vector<std::string>{"before"});
  }
  ::setenv("PULSE_SERVER", server.c_str(), 1);
}

TEST_F(AudioDeviceTest, OpenAndCloseRaiseTheirEventsOnce) {
  TdeAudioOut out(loop);
  out.Format = TdeWaveFormat::PCM(8000, 1);
  std::vector<std::string> events;
  // Each handler records whether the device is active at that moment, which shows that Open and
  // Close change the state between their Before and After events.
  out.BeforeOpen = [&](TdeAudioIO& d) {
    events.push_back(d.Active() ? "before open, active" : "before open");
  };
  out.AfterOpen = [&](TdeAudioIO& d) {
    events.push_back(d.Active() ? "after open" : "after open, closed");
  };
  out.BeforeClose = [&](TdeAudioIO&) { events.push_back("before close"); };
  out.AfterClose = [&](TdeAudioIO& d) {
    events.push_back(d.Active() ? "after close, active" : "after close");
  };
  out.Open();
  // SetActive(true) on an open device and SetActive(false) on a closed one raise no events, so
  // exactly four entries are expected.
  out.SetActive(true);
  out.Close();
  out.SetActive(false);
  EXPECT_EQ(events,
            (std::vector<std::string>{"before open", "after open", "before close", "after close"}));
}

// No server is needed: the output is never opened, and each call throws an invalid-handle error.
TEST(AudioDevice, ClosedOutputRefusesWork) {
  platform::SimpleEventLoop loop;
  TdeAudioOut out(loop);
  const Bytes data(100, 0);
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"write", [&] { out.Write(data.data(), 100); },
       "Error playing buffer.\nThe specified handle is invalid."},
      {"pause", [&] { out.Pause(); },
       "An error occurred whilst trying to pause an output device\n"
       "The specified handle is invalid."},
      {"restart", [&] { out.Restart(); },
       "An error occurred whilst trying to restart an output device\n"
       "The specified handle is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const EACMAudioOutError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A zero-size write returns without error even on a closed device.
  out.Write(data.data(), 0);  // an empty write is ignored, open or not
  EXPECT_EQ(out.QueuedBuffers(), 0);
}

// ---- playback ----

TEST_F(AudioDeviceTest, PlaybackHoldsThePrerollAndReportsEachBufferOncePlayed) {
  constexpr int kRate = 11025;
  // 1102 samples at 11025 Hz are about 99.95 ms.
  constexpr std::size_t kSamples = 1102;  // 100 ms
  TdeAudioOut out(loop);
  out.Device = "spk";
  out.Format = TdeWaveFormat::PCM(kRate, 1);
  // BufferCount is the pre-roll: the first three writes are held back with nothing queued, and the
  // fourth releases all four together.
  out.BufferCount = 3;
  auto sine = tone::Sine(1000, kRate, 4 * kSamples, kLoud);
  std::vector<Bytes> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(
        tone::Bytes({sine.begin() + i * kSamples, sine.begin() + (i + 1) * kSamples}));
  }
  std::vector<Bytes> played;
  std::vector<int> queuedWhenPlayed;
  out.OnAudioPlayed = [&](TdeAudioOut& sender, const std::uint8_t* data, int size) {
    played.emplace_back(data, data + size);
    queuedWhenPlayed.push_back(sender.QueuedBuffers());
  };
  out.Open();
  auto recording = pulse->StartRecording("spk.monitor", kRate, 1500ms);

  for (int i = 0; i < 3; ++i) {
    out.Write(buffers[i].data(), static_cast<int>(buffers[i].size()));
    EXPECT_EQ(out.QueuedBuffers(), 0) << "write " << i + 1 << " is pre-roll";
  }
  // Nothing is reported after 150 ms, so the held buffers really are waiting.
  loop.RunFor(150ms);
  EXPECT_TRUE(played.empty());

  const auto written = Clock::now();
  out.Write(buffers[3].data(), static_cast<int>(buffers[3].size()));
  EXPECT_EQ(out.QueuedBuffers(), 4);
  ASSERT_TRUE(loop.RunUntil([&] { return played.size() == 4; }, 5s));
  // 400 ms of sound cannot have been played much sooner than that.
  EXPECT_GT(Clock::now() - written, 250ms);
  EXPECT_EQ(played, buffers);
  // QueuedBuffers, read inside the handler, still counts the buffer being reported, so the counts
  // run 4, 3, 2, 1.
  EXPECT_EQ(queuedWhenPlayed, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(out.QueuedBuffers(), 0);
  // Waiting longer shows that no buffer is reported twice.
  loop.RunFor(100ms);
  EXPECT_EQ(played.size(), 4u);

  ExpectTone(recording.Take(), 1000, kRate, kLoud / 2);
}

TEST_F(AudioDeviceTest, PausedPlaybackKeepsItsBuffersUntilRestarted) {
  TdeAudioOut out(loop);  // on the default sink
  out.Format = TdeWaveFormat::PCM(8000, 1);
  // With no pre-roll, each write is queued at once.
  out.BufferCount = 0;
  int played = 0;
  out.OnAudioPlayed = [&](TdeAudioOut&, const std::uint8_t*, int) { ++played; };
  out.Open();
  // The device is paused before any write, so all three buffers stay queued until Restart.
  out.Pause();
  // 800 samples at 8000 Hz are 100 ms.
  const Bytes buffer = tone::Bytes(tone::Sine(400, 8000, 800, kLoud));  // 100 ms
  for (int i = 0; i < 3; ++i) out.Write(buffer.data(), static_cast<int>(buffer.size()));
  loop.RunFor(500ms);
  EXPECT_EQ(played, 0);
  EXPECT_EQ(out.QueuedBuffers(), 3);
  out.Restart();
  ASSERT_TRUE(loop.RunUntil([&] { return played == 3; }, 5s));
  EXPECT_EQ(out.QueuedBuffers(), 0);
}

TEST_F(AudioDeviceTest, MaximumBuffersDropsWritesWhileTheDeviceIsFull) {
  struct Case {
    const char* what;
    // In the third case, writes 1 and 2 are pre-roll, write 3 releases three buffers despite the
    // limit of one, and writes 4 and 5 are dropped because the device is full, leaving 3 queued.
    int preroll, maximum, writes;
    int queued;  // after the writes
  } cases[] = {
      {"limit of two", 0, 2, 5, 2},
      {"no limit", 0, 0, 5, 5},
      {"pre-roll goes out whole", 2, 1, 5, 3},
  };
  // 400 samples at 8000 Hz are 50 ms.
  const Bytes buffer = tone::Bytes(tone::Sine(400, 8000, 400, kLoud));  // 50 ms
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TdeAudioOut out(loop);
    out.Device = "spk";
    out.Format = TdeWaveFormat::PCM(8000, 1);
    out.BufferCount = static_cast<std::uint8_t>(c.preroll);
    out.MaximumBuffers = c.maximum;
    int played = 0;
    out.OnAudioPlayed = [&](TdeAudioOut&, const std::uint8_t*, int) { ++played; };
    out.Open();
    for (int i = 0; i < c.writes; ++i) out.Write(buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(out.QueuedBuffers(), c.queued);
    ASSERT_TRUE(loop.RunUntil([&] { return played == c.queued; }, 5s));
    loop.RunFor(200ms);
    EXPECT_EQ(played, c.queued);
    // Room again once they are played.
    out.Write(buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(out.QueuedBuffers(), 1);
  }
}

TEST_F(AudioDeviceTest, SpeexOutputIsDecodedOnTheWayToTheSpeaker) {
  const TdeWaveFormat speex = SpeexFormat(5);
  TdeAudioConvertor encoder;
  encoder.SetFormatIn(TdeWaveFormat::PCM(8000, 1));
  encoder.SetFormatOut(speex);
  encoder.SetActive(true);
  const auto pcm = tone::Bytes(tone::Sine(600, 8000, 8000, kLoud));  // 1 s
  std::vector<Bytes> packets;
  // 640 bytes are 320 samples, two 160-sample frames, so the 16000 bytes of PCM give 25 packets; a
  // whole number of frames means the encoder returns output every time.
  for (std::size_t at = 0; at + 640 <= pcm.size(); at += 640) {  // two frames each
    auto coded = encoder.Convert({pcm.data() + at, 640});
    ASSERT_FALSE(coded.empty());
    packets.emplace_back(coded.begin(), coded.end());
  }

  TdeAudioOut out(loop);
  out.Device = "spk";
  out.Format = speex;
  std::vector<Bytes> played;
  out.OnAudioPlayed = [&](TdeAudioOut&, const std::uint8_t* data, int size) {
    played.emplace_back(data, data + size);
  };
  out.Open();
  auto recording = pulse->StartRecording("spk.monitor", 8000, 2000ms);
  for (const auto& p : packets) out.Write(p.data(), static_cast<int>(p.size()));
  ASSERT_TRUE(loop.RunUntil([&] { return played.size() == packets.size(); }, 5s));
  // The played callback returns the coded packets exactly as written, not the decoded PCM.
  EXPECT_EQ(played, packets) << "played buffers are reported as written";
  ExpectTone(recording.Take(), 600, 8000, kLoud / 3);
}

// Chains capture, conversion and playback: the convertor observes the input, the output observes
// the convertor, and the tone must come out on the speaker monitor.
TEST_F(AudioDeviceTest, ConvertorCarriesCaptureToPlayback) {
  TdeAudioIn in(loop);
  in.Device = "mic.monitor";
  in.Format = TdeWaveFormat::PCM(11025, 1);
  in.BufferSize = 1000;
  in.BufferCount = 2;
  TdeAudioConvertor conv;
  conv.SetFormatIn(in.Format);
  conv.SetFormatOut(SpeexFormat(5));
  conv.SetActive(true);
  conv.SetAudioSource(&in);
  TdeAudioOut out(loop);
  out.Device = "spk";
  out.Format = SpeexFormat(5);
  out.SetAudioSource(&conv);
  int recorded = 0, converted = 0, played = 0;
  in.OnAudioRecorded = [&](TdeAudioIn&, const std::uint8_t*, int) { ++recorded; };
  conv.OnAudioStreamConverted = [&](TdeAudioConvertor&) { ++converted; };
  out.OnAudioPlayed = [&](TdeAudioOut&, const std::uint8_t*, int) { ++played; };

  // The output is opened before the input, so it is already active when the first converted buffer
  // reaches it.
  out.Open();
  in.Open();
  auto recording = pulse->StartRecording("spk.monitor", 8000, 3000ms);
  // 16000 samples at 11025 Hz are about 1.45 s of tone.
  std::thread player([&] { pulse->Play("mic", tone::Sine(700, 11025, 16000, kLoud), 11025); });
  bool enough = loop.RunUntil([&] { return played >= 40; }, 10s);
  player.join();
  in.Close();
  ASSERT_TRUE(enough) << recorded << " recorded, " << played << " played";
  // Every recorded buffer leads to exactly one stream-converted event.
  EXPECT_EQ(converted, recorded);
  ExpectTone(recording.Take(), 700, 8000, kLoud / 4);
}

// ---- subject and observers ----

TdeAudioConvertor PassThrough() {
  // With the same PCM format in and out, Convert returns its input unchanged, which the subject
  // tests rely on.
  TdeAudioConvertor c;
  c.SetFormatIn(TdeWaveFormat::PCM(8000, 1));
  c.SetFormatOut(TdeWaveFormat::PCM(8000, 1));
  c.SetActive(true);
  return c;
}

TEST(AudioSubject, ObserversGetEachBufferInOrderAfterOnAudioConverted) {
  TdeAudioConvertor conv = PassThrough();
  std::vector<std::string> events;
  bool abort = false;
  // OnAudioConverted runs before any observer; setting the flag to true keeps this buffer from
  // reaching the observers.
  conv.OnAudioConverted = [&](TdeAudioConvertor&, const std::uint8_t*, int, bool& a) {
    events.push_back("converted");
    a = abort;
  };
  const Bytes data = {1, 2, 3, 4};
  auto probe = [&](const char* name) {
    return Probe([&events, &data, name](const std::uint8_t* d, int n) {
      EXPECT_EQ(Bytes(d, d + n), data);
      events.push_back(name);
    });
  };
  // Each probe checks that it receives exactly the converted bytes and logs its name.
  Probe a = probe("a"), b = probe("b"), c = probe("c");
  conv.Attach(&a);
  conv.Attach(&b);
  conv.Attach(&c);
  // Attaching b a second time adds nothing, so b gets one delivery per buffer.
  conv.Attach(&b);  // once is enough

  struct Case {
    const char* what;
    bool abort;
    bool detachB;
    std::vector<std::string> events;
  } cases[] = {
      {"all observers", false, false, {"converted", "a", "b", "c"}},
      {"aborted", true, false, {"converted"}},
      {"b detached", false, true, {"converted", "a", "c"}},
  };
  // The cases share one convertor and run in order, so the detach in the last case is never
  // undone.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    events.clear();
    abort = k.abort;
    if (k.detachB) conv.Detach(&b);
    auto out = conv.Convert(data);
    // The output is returned unchanged even when observer delivery is aborted.
    EXPECT_EQ(Bytes(out.begin(), out.end()), data);
    EXPECT_EQ(events, k.events);
  }
}

TEST(AudioSubject, ObserverErrorIsRaisedUnlessTheHandlerClearsTheFlag) {
  struct Case {
    const char* what;
    bool handler, clear;
    bool thrown;
    std::vector<std::string> events;
  } cases[] = {
      {"no handler", false, false, true, {"a", "b"}},
      {"handler keeps the flag", true, false, true, {"a", "b", "error from b"}},
      {"handler clears the flag", true, true, false, {"a", "b", "error from b", "c"}},
  };
  // When b throws, c is skipped and the exception escapes Convert, unless OnObserverError sets
  // raise to false; then delivery goes on to c and Convert returns normally.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TdeAudioConvertor conv = PassThrough();
    std::vector<std::string> events;
    Probe a([&](const std::uint8_t*, int) { events.push_back("a"); });
    Probe b([&](const std::uint8_t*, int) {
      events.push_back("b");
      throw std::runtime_error("b failed");
    });
    Probe c([&](const std::uint8_t*, int) { events.push_back("c"); });
    for (Probe* p : {&a, &b, &c}) conv.Attach(p);
    if (k.handler) {
      conv.OnObserverError = [&](IdeAudioSubject& sender, IdeAudioObserver& observer,
                                 std::exception_ptr e, bool& raise) {
        EXPECT_EQ(&sender, static_cast<IdeAudioSubject*>(&conv));
        EXPECT_EQ(&observer, static_cast<IdeAudioObserver*>(&b));
        EXPECT_TRUE(raise);
        try {
          std::rethrow_exception(e);
        } catch (const std::runtime_error& err) {
          EXPECT_STREQ(err.what(), "b failed");
        }
        events.push_back("error from b");
        if (k.clear) raise = false;
      };
    }
    const Bytes data = {1, 2};
    bool thrown = false;
    try {
      conv.Convert(data);
    } catch (const std::runtime_error& e) {
      thrown = true;
      EXPECT_STREQ(e.what(), "b failed");
    }
    EXPECT_EQ(thrown, k.thrown);
    EXPECT_EQ(events, k.events);
  }
}

TEST(AudioSubject, ComponentCannotObserveItself) {
  TdeAudioConvertor conv = PassThrough();
  // The unary + turns each captureless lambda into a plain function pointer, so the braced list
  // has a single element type.
  for (auto call : {+[](TdeAudioConvertor& c) { c.SetAudioSource(&c); },
                    +[](TdeAudioConvertor& c) { c.Attach(&c); }}) {
    try {
      call(conv);
      ADD_FAILURE() << "attached to itself";
    } catch (const EACMError& e) {
      EXPECT_STREQ(e.what(), "Component cannot observe itself.");
    }
  }
  // Neither refused call leaves the convertor as its own source.
  EXPECT_EQ(conv.AudioSource(), nullptr);
}

// Chains source, encoder, decoder and a sink probe, all linked with SetAudioSource and Attach.
TEST(AudioSubject, ConvertorConvertsEveryBufferOfItsSource) {
  TdeAudioConvertor source = PassThrough();
  TdeAudioConvertor encoder;
  encoder.SetFormatIn(TdeWaveFormat::PCM(8000, 1));
  encoder.SetFormatOut(SpeexFormat(5));
  encoder.SetActive(true);
  encoder.SetAudioSource(&source);
  TdeAudioConvertor decoder;
  decoder.SetFormatIn(SpeexFormat(5));
  decoder.SetFormatOut(TdeWaveFormat::PCM(8000, 1));
  decoder.SetActive(true);
  decoder.SetAudioSource(&encoder);
  std::vector<std::int16_t> decoded;
  Probe sink([&](const std::uint8_t* d, int n) {
    auto s = tone::Samples(d, static_cast<std::size_t>(n));
    decoded.insert(decoded.end(), s.begin(), s.end());
  });
  decoder.Attach(&sink);
  int encoded = 0, buffers = 0;
  encoder.OnAudioConverted = [&](TdeAudioConvertor&, const std::uint8_t*, int size, bool&) {
    EXPECT_GT(size, 0);
    ++encoded;
  };
  encoder.OnAudioStreamConverted = [&](TdeAudioConvertor& sender) {
    EXPECT_EQ(&sender, &encoder);
    ++buffers;
  };

  // 100-sample buffers: the encoder waits for whole 160-sample frames now and then.
  const auto pcm = tone::Bytes(tone::Sine(500, 8000, 8000, kLoud));
  for (std::size_t at = 0; at + 200 <= pcm.size(); at += 200)
    source.Convert({pcm.data() + at, 200});
  EXPECT_EQ(buffers, 80);
  // OnAudioConverted counts only buffers that produced output, so it fires less often than once
  // per input but at least once.
  EXPECT_LT(encoded, buffers);
  EXPECT_GT(encoded, 0);
  // At least 7000 of the 8000 samples come back, because frames still waiting inside the encoder
  // are never sent on.
  ASSERT_GE(decoded.size(), 7000u);
  EXPECT_GT(tone::Amplitude(decoded, 500, 8000, 1000, 4000), kLoud / 3);

  // A null source detaches the encoder, so a further buffer from the old source is not converted.
  encoder.SetAudioSource(nullptr);
  source.Convert({pcm.data(), 200});
  EXPECT_EQ(buffers, 80);
}

TEST(AudioSubject, ObserversForgetASubjectThatIsGone) {
  platform::SimpleEventLoop loop;
  TdeAudioOut out(loop);
  TdeAudioConvertor conv;
  {
    TdeAudioConvertor source = PassThrough();
    out.SetAudioSource(&source);
    conv.SetAudioSource(&source);
    EXPECT_EQ(out.AudioSource(), &source);
  }
  // Destroying the subject clears the AudioSource of each of its observers, both the output and
  // the convertor.
  EXPECT_EQ(out.AudioSource(), nullptr);
  EXPECT_EQ(conv.AudioSource(), nullptr);
}

}  // namespace
}  // namespace quillet::voice
