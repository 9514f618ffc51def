// The voice engine: microphone → level and gain → Speex → RTP packets out, and RTP
// packets in → jitter buffer → sound card. One call at a time; everything runs on the
// main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/eventloop.h"
#include "platform/messagetarget.h"
#include "voice/audio_io.h"
#include "voice/convertor.h"

namespace quillet::voice {

// Posted to the engine itself with each built packet, so no network send happens inside
// the capture notification.
inline constexpr std::uint32_t WM_SENDPACKET = 2027;

inline constexpr std::uint8_t RTP_FIRST_BYTE = 0x80;     // version 2, nothing optional
inline constexpr std::uint8_t RTP_PAYLOAD_SPEEX = 0x62;  // marker 0, payload type 98
inline constexpr std::size_t RTP_HEADER_SIZE = 12;

// Brings the playback queue back to its target depth. Without it a burst after an
// underrun, or a sender whose clock runs ahead of our sound card, would keep its added
// delay for the rest of the call.
class TPlayoutDrain {
 public:
  // Longer above the target than this is lasting delay, not jitter.
  static constexpr std::chrono::milliseconds kDrainAfter{2000};

  TPlayoutDrain(const platform::Clock& clock, int target) : clock_(clock), target_(target) {}
  // Whether the packet about to be played is skipped, with `queued` buffers waiting:
  // every one while the queue has stayed above its target for kDrainAfter.
  bool Skip(int queued);
  void Reset() { aboveSince_.reset(); }
  int Target() const { return target_; }

 private:
  const platform::Clock& clock_;
  int target_;
  std::optional<platform::Clock::TimePoint> aboveSince_;
};

class TVoiceEngine {
 public:
  static constexpr int kCallBitrate = 11000;
  static constexpr int kCaptureBufferSize = 1000;  // 500 samples, about 45 ms
  static constexpr int kCaptureBuffers = 2;
  static constexpr int kPlaybackPreroll = 4;
  // What pre-roll leaves queued at the device: the depth playback settles at.
  static constexpr int kPlaybackTarget = kPlaybackPreroll + 1;
  // Packets queued at the device beyond which new ones are refused (about 0.7 s of
  // sound): a flood cannot grow memory or delay.
  static constexpr int kPlaybackMaxBuffers = 16;
  static constexpr std::size_t kJitterDepth = 10;  // held packets before one is played
  static constexpr int kTargetLevel = 5000;
  static constexpr int kMaxGain = 15;
  static constexpr int kClip = 32760;
  // Timestamp units per payload byte.
  static constexpr double kTimestampPerByte = 5.8215;
  static constexpr std::size_t kMonitorLogLines = 1000;

  struct THeldPacket {
    std::uint32_t Timestamp = 0;
    std::vector<std::uint8_t> Bytes;  // the whole packet, header included
  };

  // `clock` times the playback queue's drain and seeds the send timestamps.
  explicit TVoiceEngine(platform::EventLoop& loop,
                        const platform::Clock& clock = platform::SteadyClock::Instance());
  ~TVoiceEngine();
  TVoiceEngine(const TVoiceEngine&) = delete;
  TVoiceEngine& operator=(const TVoiceEngine&) = delete;

  // Selects the Speex format nearest `bitrate` and opens playback, conversion and capture.
  // Without a usable Speex format the call stays silent. Device errors propagate.
  void StartCallAudio(int bitrate);
  // One received packet into the jitter buffer; plays the earliest once enough are held.
  void PlayPacket(const std::uint8_t* data, std::size_t length);
  // Capture off at the end of a call; playback stays open for the next one.
  void StopCapture();
  // Closes both devices and starts the counters, sequence and timestamp anew.
  void ResetAudio();

  // One filled capture buffer: level, gain, conversion, packet.
  void AudioRecorded(const std::uint8_t* data, int size);

  // The loop the engine and its devices run on.
  platform::EventLoop& Loop() const { return loop_; }

  // Sends one packet of the running call (the call component's SendData).
  std::function<void(const std::string& sessionId, std::string_view packet)> SendData;
  // The monitor's log and labels changed.
  std::function<void()> OnMonitorChanged;

  TdeAudioIn dei;
  TdeAudioConvertor dec;
  TdeAudioOut deo;

  std::string CallSessionId;
  std::uint32_t SendTimestamp = 0;
  std::uint32_t SendSequence = 0;
  int CaptureGain = 1;
  std::vector<THeldPacket> JitterBuffer;
  std::uint32_t LastPlayedTimestamp = 0;
  int InCount = 0, OutCount = 0, SkippedCount = 0;
  std::vector<std::string> MonitorLog;
  TPlayoutDrain Drain;

 private:
  void Log(std::string line);
  void SendPacket(std::vector<std::uint8_t> packet);

  platform::EventLoop& loop_;
  const platform::Clock& clock_;
  platform::MessageTarget window_;
  std::vector<std::int16_t> samples_;  // the captured block, levelled
  std::vector<std::uint8_t> pcm_;      // the same after gain, for the converter
};

}  // namespace quillet::voice
