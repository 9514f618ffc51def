/*
 * Holds a wave format as a fixed byte buffer of little-endian fields: a HeaderSize header followed
 * by extra bytes, whose count is kept at offset 16. Setters write through Put16 and Put32, and
 * Assign and SetFormatBuffer refuse any buffer whose declared extra size would not fit in
 * BufferSize.
 */
#include "voice/wave_format.h"

#include <algorithm>

#include "voice/acm_error.h"

namespace quillet::voice {

namespace {
constexpr const char* kTooSmall = "The wave format buffer is too small.";
constexpr const char* kOverrun =
    "This wave format cannot be assigned because it would cause a buffer overrun";
}  // namespace

// The default is 8-bit stereo at 11025 Hz with 22050 bytes per second.
TdeWaveFormat::TdeWaveFormat() {
  SetFormatTag(WAVE_FORMAT_PCM);
  SetChannels(2);
  SetSamplesPerSec(11025);
  SetAvgBytesPerSec(22050);
  SetBlockAlign(2);
  SetBitsPerSample(8);
}

TdeWaveFormat TdeWaveFormat::PCM(std::uint32_t samplesPerSec, std::uint16_t channels) {
  TdeWaveFormat f;
  f.SetFormatTag(WAVE_FORMAT_PCM);
  f.SetChannels(channels);
  f.SetSamplesPerSec(samplesPerSec);
  // 16-bit samples: two bytes per channel, e.g. 11025 Hz mono gives block align 2 and 22050 bytes
  // per second.
  f.SetBlockAlign(static_cast<std::uint16_t>(2 * channels));
  f.SetAvgBytesPerSec(samplesPerSec * 2u * channels);
  f.SetBitsPerSample(16);
  return f;
}

void TdeWaveFormat::SetExtraSize(std::uint16_t v) {
  if (v > MaxExtraSize) throw EACMError(kTooSmall);
  Put16(16, v);
}

void TdeWaveFormat::Assign(std::span<const std::uint8_t> data) {
  if (data.size() < HeaderSize) throw EACMError(kOverrun);
  // The declared length is the header plus the 16-bit extra size at offsets 16–17. Bytes past it
  // are ignored, and the zero fill clears what a longer earlier format left behind.
  std::size_t declared = HeaderSize + (data[16] | (data[17] << 8));
  if (declared > BufferSize || data.size() < declared) throw EACMError(kOverrun);
  buf_.fill(0);
  std::copy_n(data.begin(), declared, buf_.begin());
}

void TdeWaveFormat::SetFormatBuffer(const std::array<std::uint8_t, BufferSize>& b) {
  if (HeaderSize + (b[16] | (b[17] << 8)) > BufferSize) throw EACMError(kTooSmall);
  buf_ = b;
}

std::uint16_t TdeWaveFormat::Get16(std::size_t at) const {
  return static_cast<std::uint16_t>(buf_[at] | (buf_[at + 1] << 8));
}
std::uint32_t TdeWaveFormat::Get32(std::size_t at) const {
  // Two little-endian halves, the low one first.
  return static_cast<std::uint32_t>(Get16(at)) | (static_cast<std::uint32_t>(Get16(at + 2)) << 16);
}
void TdeWaveFormat::Put16(std::size_t at, std::uint16_t v) {
  buf_[at] = static_cast<std::uint8_t>(v & 0xFF);
  buf_[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void TdeWaveFormat::Put32(std::size_t at, std::uint32_t v) {
  Put16(at, static_cast<std::uint16_t>(v & 0xFFFF));
  Put16(at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace quillet::voice
