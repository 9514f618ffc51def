// The codec manager: the installed codecs, format suggestion, and conversion streams
// that convert in whole blocks. PCM is resampled with speexdsp; Speex narrowband is
// coded with libspeex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voice/wave_format.h"

namespace quillet::voice {

// Narrowband Speex: 20 ms frames of 160 samples at 8000 Hz.
inline constexpr int SPEEX_NB_FRAME_SAMPLES = 160;
inline constexpr int SPEEX_NB_RATE = 8000;
// Frames one received packet may decode to: 200 ms, the longest packetisation RTP voice
// senders use (ours sends under three), so a peer's packet cannot become seconds of sound.
inline constexpr int kMaxSpeexFramesPerPacket = 10;

// The most frames a Speex payload of `payloadBytes` can carry in `format` (its frames at
// the format's bit rate, at most kMaxSpeexFramesPerPacket); 0 for a format that is not
// Speex narrowband.
int SpeexFramesPerPacket(const TdeWaveFormat& format, std::size_t payloadBytes);

class TdeCodec {
 public:
  std::string ShortName;
  std::string LongName;
  std::string Copyright;
  std::string Licensing;
  std::string Features;
  int Priority = 1;
  std::uint32_t Support = 0;
  std::size_t MaxFormatSize = TdeWaveFormat::HeaderSize;
  // Format name → description, in the order the codec offers them.
  std::vector<std::pair<std::string, TdeWaveFormat>> Formats;
};

// The installed codecs, built once on first use.
int CodecCount();
const TdeCodec& Codec(int index);

// A Speex narrowband format for encoder quality 0..10; its byte rate is what libspeex
// reports for that quality. The quality travels in the two extra bytes.
TdeWaveFormat SpeexFormat(int quality);

// The PCM format to use with `format`: a PCM format is its own suggestion; Speex
// narrowband suggests PCM 8000 Hz, 16-bit, mono. Nothing for anything else.
std::optional<TdeWaveFormat> AcmFormatSuggest(const TdeWaveFormat& format);

// One open conversion stream.
class tAcmStream {
 public:
  virtual ~tAcmStream() = default;
  // Output bytes that converting `srcBytes` may produce; 0 while they do not hold one
  // whole block.
  virtual std::size_t OutputSize(std::size_t srcBytes) const = 0;
  // Converts whole blocks of src into dst (at most dstCap bytes). Returns the bytes
  // written and sets `used` to the source bytes consumed.
  virtual std::size_t Convert(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                              std::size_t dstCap, std::size_t& used) = 0;
};

// Whether a stream from `in` to `out` can be opened.
bool AcmStreamQuery(const TdeWaveFormat& in, const TdeWaveFormat& out, bool realTime);
// Opens the stream; `code` is 0 on success, else ACMERR_NOTPOSSIBLE or MMSYSERR_NOMEM.
std::unique_ptr<tAcmStream> AcmStreamOpen(const TdeWaveFormat& in, const TdeWaveFormat& out,
                                          bool realTime, int& code);

}  // namespace quillet::voice
