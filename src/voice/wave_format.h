// One wave format description: the little-endian WAVEFORMATEX layout kept in a fixed
// 512-byte buffer, so descriptions compare and stream as plain bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillet::voice {

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr std::uint16_t WAVE_FORMAT_SPEEX = 0xA109;

class TdeWaveFormat {
 public:
  static constexpr std::size_t BufferSize = 512;
  static constexpr std::size_t HeaderSize = 18;  // WAVEFORMATEX without its extra bytes
  static constexpr std::size_t MaxExtraSize = BufferSize - HeaderSize;

  // PCM, 2 channels, 11025 Hz, 22050 bytes/s, block align 2, 8 bits, no extra bytes.
  TdeWaveFormat();

  // A 16-bit PCM description with the derived block align and byte rate.
  static TdeWaveFormat PCM(std::uint32_t samplesPerSec, std::uint16_t channels);

  std::uint16_t FormatTag() const { return Get16(0); }
  std::uint16_t Channels() const { return Get16(2); }
  std::uint32_t SamplesPerSec() const { return Get32(4); }
  std::uint32_t AvgBytesPerSec() const { return Get32(8); }
  std::uint16_t BlockAlign() const { return Get16(12); }
  std::uint16_t BitsPerSample() const { return Get16(14); }
  std::uint16_t ExtraSize() const { return Get16(16); }

  void SetFormatTag(std::uint16_t v) { Put16(0, v); }
  void SetChannels(std::uint16_t v) { Put16(2, v); }
  void SetSamplesPerSec(std::uint32_t v) { Put32(4, v); }
  void SetAvgBytesPerSec(std::uint32_t v) { Put32(8, v); }
  void SetBlockAlign(std::uint16_t v) { Put16(12, v); }
  void SetBitsPerSample(std::uint16_t v) { Put16(14, v); }
  // Throws EACMError "The wave format buffer is too small." above MaxExtraSize.
  void SetExtraSize(std::uint16_t v);

  std::span<const std::uint8_t> Extra() const { return {buf_.data() + HeaderSize, ExtraSize()}; }
  std::span<std::uint8_t> Extra() { return {buf_.data() + HeaderSize, ExtraSize()}; }

  // Bytes of the description proper: header plus extra bytes.
  std::size_t Size() const { return HeaderSize + ExtraSize(); }

  // Copies a description given as raw bytes (18-byte header plus the extra size it
  // declares). Throws EACMError when it would not fit the buffer, or when `data` is
  // shorter than what it declares.
  void Assign(std::span<const std::uint8_t> data);

  // The whole buffer, as streamed in the "FormatBuffer" property.
  const std::array<std::uint8_t, BufferSize>& FormatBuffer() const { return buf_; }
  void SetFormatBuffer(const std::array<std::uint8_t, BufferSize>& b);

  bool operator==(const TdeWaveFormat& o) const { return buf_ == o.buf_; }

 private:
  std::uint16_t Get16(std::size_t at) const;
  std::uint32_t Get32(std::size_t at) const;
  void Put16(std::size_t at, std::uint16_t v);
  void Put32(std::size_t at, std::uint32_t v);

  std::array<std::uint8_t, BufferSize> buf_{};
};

}  // namespace quillet::voice
