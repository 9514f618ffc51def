// Received voice packets: the input is cut into packets (a length byte before each),
// each goes through the jitter buffer, and each payload through the Speex decoder the
// playback device uses.
// Invariants: the counters add up, timestamps leave the buffer in order, and the decoder
// yields whole 16-bit samples.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/simpleeventloop.h"
#include "voice/acm.h"
#include "voice/engine.h"

using namespace quillet;
using namespace quillet::voice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::SimpleEventLoop loop;
  static TVoiceEngine engine(loop);
  engine.ResetAudio();
  // As the playback device decodes: each payload on its own, into what the stream asks for.
  int code = 0;
  auto decoder = AcmStreamOpen(SpeexFormat(5), TdeWaveFormat::PCM(8000, 1), true, code);
  if (!decoder) std::abort();
  std::vector<std::uint8_t> pcm;

  std::size_t at = 0;
  int packets = 0;
  std::uint32_t lastPlayed = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const std::uint8_t* packet = data + at + 1;
    at += 1 + length;
    ++packets;
    engine.PlayPacket(packet, length);
    if (engine.LastPlayedTimestamp < lastPlayed) std::abort();
    lastPlayed = engine.LastPlayedTimestamp;
    if (length > RTP_HEADER_SIZE) {
      const std::size_t n = length - RTP_HEADER_SIZE;
      pcm.resize(decoder->OutputSize(n));
      std::size_t used = 0;
      const std::size_t made =
          decoder->Convert(packet + RTP_HEADER_SIZE, n, pcm.data(), pcm.size(), used);
      if (made > pcm.size() || made % 2 != 0 || used > n) std::abort();
    }
  }
  if (engine.InCount != packets) std::abort();
  if (engine.JitterBuffer.size() >= TVoiceEngine::kJitterDepth) std::abort();
  if (int(engine.JitterBuffer.size()) + engine.SkippedCount > packets) std::abort();
  return 0;
}
