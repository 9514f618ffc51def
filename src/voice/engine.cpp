/*
 * Runs the audio of a voice call. Each capture buffer has its DC offset removed and its gain
 * adjusted toward a target level, is converted to Speex by dec, and is wrapped in a 12-byte RTP
 * header; the packet is posted to the engine's own message target and sent later by SendPacket.
 * Received packets wait in JitterBuffer, and the earliest one is written to the output device
 * unless TPlayoutDrain says the device queue has stayed too deep for too long. ResetAudio closes
 * both devices and restarts the counters, and StartCallAudio opens playback, conversion and
 * capture in that order. Counters and MonitorLog changes are announced through OnMonitorChanged.
 */
#include "voice/engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "platform/threadcheck.h"
#include "voice/acm.h"

namespace quillet::voice {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Most significant byte first, e.g. 0x01020304 is written as 01 02 03 04.
void Put32BE(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

std::uint32_t Get32BE(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

}  // namespace

bool TPlayoutDrain::Skip(int queued) {
  // At or below the target, the timing restarts.
  if (queued <= target_) {
    aboveSince_.reset();
    return false;
  }
  const auto now = clock_.Now();
  // The first call above target records the moment; from kDrainAfter (2000 ms) later, every call
  // returns true until the queue falls back to the target.
  if (!aboveSince_) aboveSince_ = now;
  return now - *aboveSince_ >= kDrainAfter;
}

TVoiceEngine::TVoiceEngine(platform::EventLoop& loop, const platform::Clock& clock)
    : dei(loop),
      deo(loop),
      Drain(clock, kPlaybackTarget),
      loop_(loop),
      clock_(clock),
      window_(loop, [this](std::uint32_t code, platform::Payload p) {
        // Other messages are ignored; a payload of another type sends nothing.
        if (code != WM_SENDPACKET) return;
        if (auto packet = p.Take<std::vector<std::uint8_t>>()) SendPacket(std::move(*packet));
      }) {
  // Capture is 16-bit mono PCM at 11025 Hz.
  dei.Format = TdeWaveFormat::PCM(11025, 1);
  dei.BufferSize = kCaptureBufferSize;
  dei.BufferCount = kCaptureBuffers;
  dei.OnAudioRecorded = [this](TdeAudioIn&, const std::uint8_t* data, int size) {
    AudioRecorded(data, size);
  };
  deo.BufferCount = kPlaybackPreroll;
  deo.MaximumBuffers = kPlaybackMaxBuffers;
  // Sets the first send timestamp and the random starting sequence.
  ResetAudio();
}

TVoiceEngine::~TVoiceEngine() {
  // Cleared before capture stops, so no buffer reaches AudioRecorded during destruction.
  dei.OnAudioRecorded = nullptr;
  dei.SetActive(false);
  deo.SetActive(false);
}

void TVoiceEngine::Log(std::string line) {
  // One line per packet sent: a long call keeps only the recent ones.
  if (MonitorLog.size() >= kMonitorLogLines) {
    // At 1000 lines the oldest 500 go, so the log holds 500 to 1000 lines.
    MonitorLog.erase(MonitorLog.begin(), MonitorLog.begin() + kMonitorLogLines / 2);
  }
  MonitorLog.push_back(std::move(line));
  if (OnMonitorChanged) OnMonitorChanged();
}

void TVoiceEngine::ResetAudio() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  dei.SetActive(false);
  deo.SetActive(false);
  // Milliseconds of the clock, like the multimedia timer's.
  SendTimestamp = static_cast<std::uint32_t>(
                      static_cast<std::uint32_t>(clock_.NowMs()) * std::uint64_t(1000)) /
                  100;
  CaptureGain = 1;
  std::random_device rd;
  // The sequence is incremented before each packet, so the first packet carries the start plus
  // one.
  SendSequence = std::uniform_int_distribution<std::uint32_t>(0, 4999)(rd);
  CallSessionId.clear();
  InCount = OutCount = SkippedCount = 0;
  MonitorLog.clear();
  JitterBuffer.clear();
  LastPlayedTimestamp = 0;
  Drain.Reset();
  if (OnMonitorChanged) OnMonitorChanged();
}

void TVoiceEngine::StartCallAudio(int bitrate) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  LastPlayedTimestamp = 0;
  JitterBuffer.clear();
  Drain.Reset();

  const TdeCodec* speex = nullptr;
  for (int i = 0; i < CodecCount() && !speex; ++i) {
    // The first codec whose short name matches, in any letter case.
    if (Lower(Codec(i).ShortName) == "speex") speex = &Codec(i);
  }
  if (!speex || speex->Formats.empty()) return;
  const TdeWaveFormat* best = nullptr;
  long long bestDistance = 0;
  for (const auto& [name, format] : speex->Formats) {
    // Bits per second against the request, e.g. 1375 bytes/s is 11000 bit/s, distance 0 from
    // 11000; on a tie the earlier format stays.
    long long distance = std::llabs(static_cast<long long>(format.AvgBytesPerSec()) * 8 - bitrate);
    if (!best || distance < bestDistance) {
      best = &format;
      bestDistance = distance;
    }
  }
  // More than 5% off (550 bit/s for 11000) opens nothing.
  if (bestDistance > bitrate / 20) return;
  Log("bitrate set to (" + std::to_string(best->AvgBytesPerSec() * 8) + ") ,desired bitrate was (" +
      std::to_string(bitrate) + ")");

  // Received payloads are written as they come, so playback runs in the Speex format.
  deo.Format = *best;
  deo.SetActive(true);
  // A converter still active from the last call is rebuilt: its formats cannot change
  // while active, and its half-converted bytes belong to that call.
  dec.SetActive(false);
  dec.SetFormatIn(dei.Format);
  dec.SetFormatOut(*best);
  dec.SetActive(true);
  // Capture opens last, so its first buffer finds the converter active.
  dei.SetActive(true);
}

void TVoiceEngine::AudioRecorded(const std::uint8_t* data, int size) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // Samples are 16-bit little-endian; an odd trailing byte is ignored.
  const int n = size / 2;
  if (n <= 0) return;
  // The block's working copies are kept for the whole call: only the packet is new.
  std::vector<std::int16_t>& samples = samples_;
  samples.resize(static_cast<std::size_t>(n));
  long long sum = 0;
  for (int i = 0; i < n; ++i) {
    samples[i] = static_cast<std::int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    sum += samples[i];
  }
  // E.g. samples 100, 102, 104 give mean 102, centred -2, 0, 2 and level 4 / 3 = 1.
  const long long mean = sum / n;  // truncates toward zero
  long long level = 0;
  for (auto& s : samples) {
    // The subtraction wraps into 16 bits.
    s = static_cast<std::int16_t>(static_cast<std::uint16_t>(s - mean));
    level += std::abs(static_cast<int>(s));
  }
  level /= n;

  // Both checks may run: level 4900 with gain 1 goes to 2, then 9800 > 5000 brings it back to 1,
  // so the gain moves at most one step per block.
  if (level * CaptureGain < kTargetLevel) ++CaptureGain;
  if (level * CaptureGain > kTargetLevel) --CaptureGain;
  CaptureGain = std::clamp(CaptureGain, 1, kMaxGain);

  std::vector<std::uint8_t>& pcm = pcm_;
  pcm.resize(static_cast<std::size_t>(n) * 2);
  for (int i = 0; i < n; ++i) {
    // Scaled samples are clipped to ±32760.
    const int v = std::clamp(samples[i] * CaptureGain, -kClip, kClip);
    pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  }

  std::span<const std::uint8_t> coded;
  // With the converter inactive or still waiting for a block, the packet carries only its header.
  if (dec.Active()) coded = dec.Convert(pcm);

  std::vector<std::uint8_t> packet(RTP_HEADER_SIZE + coded.size());
  packet[0] = RTP_FIRST_BYTE;
  packet[1] = RTP_PAYLOAD_SPEEX;
  ++SendSequence;
  // The low 16 bits of the sequence, big-endian.
  packet[2] = static_cast<std::uint8_t>(SendSequence >> 8);
  packet[3] = static_cast<std::uint8_t>(SendSequence);
  Put32BE(&packet[4], SendTimestamp);
  packet[8] = 0x78;
  packet[9] = 0x56;
  packet[10] = 0x34;
  packet[11] = 0x12;
  std::copy(coded.begin(), coded.end(), packet.begin() + RTP_HEADER_SIZE);
  // Rounded half to even (the default rounding mode), kept to 32 bits.
  const double next =
      std::nearbyint(double(SendTimestamp) + double(coded.size()) * kTimestampPerByte);
  SendTimestamp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(next));

  // The packet's ownership moves into the payload and comes back through Take in the handler.
  window_.Post(WM_SENDPACKET,
               platform::Payload(std::make_unique<std::vector<std::uint8_t>>(std::move(packet))));
}

void TVoiceEngine::SendPacket(std::vector<std::uint8_t> packet) {
  ++OutCount;
  // Without a session or SendData the packet is dropped but still counted and logged.
  if (SendData && !CallSessionId.empty()) {
    SendData(CallSessionId,
             std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  }
  Log("converted :" + std::to_string(packet.size()));
}

void TVoiceEngine::StopCapture() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  dei.SetActive(false);
}

void TVoiceEngine::PlayPacket(const std::uint8_t* data, std::size_t length) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  ++InCount;
  // A packet too short for its header has no timestamp to order it by.
  if (length < RTP_HEADER_SIZE) {
    ++SkippedCount;
    if (OnMonitorChanged) OnMonitorChanged();
    return;
  }
  const std::uint32_t timestamp = Get32BE(data + 4);
  // Equal timestamps are accepted; after a reset LastPlayedTimestamp is 0, so nothing is older.
  if (LastPlayedTimestamp > timestamp) {
    ++SkippedCount;
    if (OnMonitorChanged) OnMonitorChanged();
    return;
  }
  JitterBuffer.push_back({timestamp, std::vector<std::uint8_t>(data, data + length)});
  // From the tenth held packet on, each arrival plays the earliest one, leaving nine held; among
  // equal timestamps the first inserted wins.
  if (JitterBuffer.size() >= kJitterDepth) {
    auto earliest = JitterBuffer.begin();
    for (auto it = JitterBuffer.begin(); it != JitterBuffer.end(); ++it) {
      if (it->Timestamp < earliest->Timestamp) earliest = it;
    }
    THeldPacket held = std::move(*earliest);
    JitterBuffer.erase(earliest);
    // Updated even when the packet is skipped or playback is closed, so older arrivals are dropped
    // from now on.
    LastPlayedTimestamp = held.Timestamp;
    if (deo.Active()) {
      const std::uint8_t* payload = held.Bytes.data() + RTP_HEADER_SIZE;
      const int size = static_cast<int>(held.Bytes.size() - RTP_HEADER_SIZE);
      // Written once: a repeat only adds delay, and the device refuses more than
      // kPlaybackMaxBuffers.
      if (Drain.Skip(deo.QueuedBuffers())) {
        ++SkippedCount;
      } else {
        deo.Write(payload, size);
      }
    }
  }
  if (OnMonitorChanged) OnMonitorChanged();
}

}  // namespace quillet::voice
