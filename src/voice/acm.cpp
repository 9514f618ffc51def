/*
 * Converts audio between 16-bit PCM formats and Speex narrowband, and describes the one codec
 * offered. AcmStreamQuery decides which format pairs are allowed. AcmStreamOpen then picks a
 * stream: tCopyStream for PCM at equal rates, tResampleStream for other PCM rates,
 * tSpeexEncodeStream for PCM 8000 Hz mono to Speex, and tSpeexDecodeStream for the way back.
 * Callers size the destination with OutputSize before each Convert, which reports the source bytes
 * consumed through `used`. The codec list is built once, on first use, from SpeexFormat for each
 * quality 0 to 10.
 */
#include "voice/acm.h"

#include <speex/speex.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "voice/acm_error.h"

namespace quillet::voice {

namespace {

// Largest narrowband frame (mode 7: 492 bits) rounded up, so a destination never runs short.
constexpr std::size_t kMaxSpeexFrameBytes = 64;
// Smallest narrowband frame: the wideband bit and a 4-bit mode.
constexpr std::size_t kMinSpeexFrameBits = 5;

// A PCM description passes only when its fields agree: 16-bit, one or two channels, 1000 to 192000
// Hz, BlockAlign of two bytes per channel and a byte rate equal to rate times BlockAlign; for
// example, 8000 Hz stereo needs BlockAlign 4 and 32000 bytes/s.
bool IsPCM16(const TdeWaveFormat& f) {
  return f.FormatTag() == WAVE_FORMAT_PCM && f.BitsPerSample() == 16 && f.Channels() >= 1 &&
         f.Channels() <= 2 && f.BlockAlign() == 2 * f.Channels() && f.SamplesPerSec() >= 1000 &&
         f.SamplesPerSec() <= 192000 && f.AvgBytesPerSec() == f.SamplesPerSec() * f.BlockAlign();
}

bool IsSpeexNB(const TdeWaveFormat& f) {
  return f.FormatTag() == WAVE_FORMAT_SPEEX && f.Channels() == 1 &&
         f.SamplesPerSec() == SPEEX_NB_RATE;
}

std::optional<int> SpeexQuality(const TdeWaveFormat& f) {
  if (!IsSpeexNB(f) || f.ExtraSize() < 2) return std::nullopt;
  // The quality is read little-endian from the first two extra bytes, the order SpeexFormat
  // writes: bytes 0x05 0x00 give 5.
  int q = f.Extra()[0] | (f.Extra()[1] << 8);
  if (q > 10) return std::nullopt;
  return q;
}

bool IsPCM8kMono(const TdeWaveFormat& f) {
  return IsPCM16(f) && f.SamplesPerSec() == SPEEX_NB_RATE && f.Channels() == 1;
}

// Asks a throwaway encoder what bit rate libspeex uses at `quality`; returns 0 when no encoder can
// be made.
int SpeexBitRate(int quality) {
  void* enc = speex_encoder_init(&speex_nb_mode);
  if (!enc) return 0;
  speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
  spx_int32_t rate = 0;
  speex_encoder_ctl(enc, SPEEX_GET_BITRATE, &rate);
  speex_encoder_destroy(enc);
  return rate;
}

// Same rate and channels: whole sample frames copied through.
class tCopyStream : public tAcmStream {
 public:
  explicit tCopyStream(std::size_t block) : block_(block) {}
  std::size_t OutputSize(std::size_t srcBytes) const override { return srcBytes / block_ * block_; }
  std::size_t Convert(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                      std::size_t dstCap, std::size_t& used) override {
    // Rounds down to whole blocks: with a block of 4 (16-bit stereo), 10 source bytes and room for
    // 100 give used = 8.
    used = std::min(srcLen, dstCap) / block_ * block_;
    std::copy_n(src, used, dst);
    return used;
  }

 private:
  std::size_t block_;
};

class tResampleStream : public tAcmStream {
 public:
  tResampleStream(const TdeWaveFormat& in, const TdeWaveFormat& out, int& code)
      : channels_(in.Channels()), inRate_(in.SamplesPerSec()), outRate_(out.SamplesPerSec()) {
    int err = 0;
    st_ = speex_resampler_init(channels_, inRate_, outRate_, SPEEX_RESAMPLER_QUALITY_VOIP, &err);
    // The filter's start-up delay would otherwise come out as leading silence.
    if (st_) speex_resampler_skip_zeros(st_);
    // `code` reports the result instead of throwing; AcmStreamOpen checks it before using the
    // stream.
    code = st_ ? MMSYSERR_NOERROR : MMSYSERR_NOMEM;
  }
  ~tResampleStream() override {
    if (st_) speex_resampler_destroy(st_);
  }
  std::size_t OutputSize(std::size_t srcBytes) const override {
    std::size_t frames = srcBytes / Block();
    if (frames == 0) return 0;
    // The resampler's phase may carry one sample more out of a call; keep a margin.
    return (frames * outRate_ / inRate_ + 8) * Block();
  }
  std::size_t Convert(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                      std::size_t dstCap, std::size_t& used) override {
    std::size_t inFrames = srcLen / Block(), outFrames = dstCap / Block();
    // Samples are read as little-endian byte pairs whatever the host order, and are written back
    // out the same way.
    in_.resize(inFrames * channels_);
    for (std::size_t i = 0; i < in_.size(); ++i)
      in_[i] = static_cast<spx_int16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    out_.resize(outFrames * channels_);
    std::size_t inDone = 0, outDone = 0;
    // The resampler may take or give less than offered, so it is called until one side runs out; a
    // call that moves nothing ends the loop so it cannot spin.
    while (inDone < inFrames && outDone < outFrames) {
      spx_uint32_t inLen =
          static_cast<spx_uint32_t>(std::min<std::size_t>(inFrames - inDone, INT_MAX));
      spx_uint32_t outLen =
          static_cast<spx_uint32_t>(std::min<std::size_t>(outFrames - outDone, INT_MAX));
      speex_resampler_process_interleaved_int(st_, in_.data() + inDone * channels_, &inLen,
                                              out_.data() + outDone * channels_, &outLen);
      if (inLen == 0 && outLen == 0) break;
      inDone += inLen;
      outDone += outLen;
    }
    for (std::size_t i = 0; i < outDone * channels_; ++i) {
      auto v = static_cast<std::uint16_t>(out_[i]);
      dst[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
      dst[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    // Only the frames the resampler took count as used; the caller offers the rest again.
    used = inDone * Block();
    return outDone * Block();
  }

 private:
  std::size_t Block() const { return 2u * channels_; }
  spx_uint32_t channels_, inRate_, outRate_;
  SpeexResamplerState* st_ = nullptr;
  std::vector<spx_int16_t> in_, out_;
};

// PCM 8000 Hz mono → Speex: every whole frame of a call goes into one bit stream,
// padded with the terminator to a whole byte, as RTP payloads carry them.
class tSpeexEncodeStream : public tAcmStream {
 public:
  tSpeexEncodeStream(int quality, int& code) {
    st_ = speex_encoder_init(&speex_nb_mode);
    if (!st_) {
      code = MMSYSERR_NOMEM;
      return;
    }
    // The quality comes from the output format's extra bytes through SpeexQuality.
    speex_encoder_ctl(st_, SPEEX_SET_QUALITY, &quality);
    code = MMSYSERR_NOERROR;
  }
  ~tSpeexEncodeStream() override {
    if (st_) speex_encoder_destroy(st_);
  }
  std::size_t OutputSize(std::size_t srcBytes) const override {
    // Each 320-byte PCM frame may become up to kMaxSpeexFrameBytes bytes; a partial frame counts
    // for nothing.
    return srcBytes / kFrameBytes * kMaxSpeexFrameBytes;
  }
  std::size_t Convert(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                      std::size_t dstCap, std::size_t& used) override {
    // Limited by whole input frames and by room for the worst case of each: 960 source bytes with
    // dstCap 200 give min(3, 3) = 3 frames and used = 960.
    std::size_t frames = std::min(srcLen / kFrameBytes, dstCap / kMaxSpeexFrameBytes);
    // Caps the frame count so the packing buffer's size still fits the int that libspeex takes.
    frames = std::min<std::size_t>(frames, INT_MAX / kMaxSpeexFrameBytes);
    used = frames * kFrameBytes;
    // `used` is already set here, so nothing is consumed when no whole frame fits.
    if (frames == 0) return 0;
    // Packed into a buffer sized for this call's frames, so libspeex never has to grow it.
    packed_.assign(frames * kMaxSpeexFrameBytes, 0);
    SpeexBits bits;
    speex_bits_init_buffer(&bits, packed_.data(), static_cast<int>(packed_.size()));
    spx_int16_t pcm[SPEEX_NB_FRAME_SAMPLES];
    for (std::size_t f = 0; f < frames; ++f) {
      const std::uint8_t* p = src + f * kFrameBytes;
      for (int i = 0; i < SPEEX_NB_FRAME_SAMPLES; ++i)
        pcm[i] = static_cast<spx_int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
      speex_encode_int(st_, pcm, &bits);
    }
    speex_bits_insert_terminator(&bits);
    int n = speex_bits_write(&bits, reinterpret_cast<char*>(dst),
                             static_cast<int>(std::min<std::size_t>(dstCap, INT_MAX)));
    // A non-positive count from libspeex becomes 0 bytes written.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  static constexpr std::size_t kFrameBytes = 2 * SPEEX_NB_FRAME_SAMPLES;
  void* st_ = nullptr;
  std::vector<char> packed_;
};

// Speex → PCM 8000 Hz mono: a buffer is one payload, decoded until its terminator, the
// first bad frame or the frames a payload of that length holds in the negotiated format;
// frames are not byte-aligned, so nothing is kept for later.
class tSpeexDecodeStream : public tAcmStream {
 public:
  // Keeps the negotiated input format, whose byte rate bounds how many frames a payload may yield.
  tSpeexDecodeStream(const TdeWaveFormat& in, int& code) : in_(in) {
    st_ = speex_decoder_init(&speex_nb_mode);
    code = st_ ? MMSYSERR_NOERROR : MMSYSERR_NOMEM;
  }
  ~tSpeexDecodeStream() override {
    if (st_) speex_decoder_destroy(st_);
  }
  std::size_t OutputSize(std::size_t srcBytes) const override {
    return static_cast<std::size_t>(SpeexFramesPerPacket(in_, srcBytes)) * kFrameBytes;
  }
  std::size_t Convert(const std::uint8_t* src, std::size_t srcLen, std::uint8_t* dst,
                      std::size_t dstCap, std::size_t& used) override {
    // Every call consumes the whole buffer, whether or not it decodes.
    used = srcLen;
    // An empty payload decodes to nothing; the upper bound keeps the payload's bit count, srcLen x
    // 8, within the int that libspeex takes.
    if (srcLen == 0 || srcLen > static_cast<std::size_t>(INT_MAX / 8)) return 0;
    // The output never exceeds dstCap, nor the frames that SpeexFramesPerPacket allows for this
    // length.
    const std::size_t cap = std::min(dstCap, OutputSize(srcLen));
    // The bit reader works on a copy of exactly the payload's length; it never reads
    // past the bits it is given.
    payload_.assign(src, src + srcLen);
    SpeexBits bits;
    speex_bits_set_bit_buffer(&bits, payload_.data(), static_cast<int>(srcLen));
    std::size_t out = 0;
    spx_int16_t pcm[SPEEX_NB_FRAME_SAMPLES];
    // Fewer than kMinSpeexFrameBits cannot hold another frame, so trailing padding ends the loop.
    while (out + kFrameBytes <= cap &&
           speex_bits_remaining(&bits) >= static_cast<int>(kMinSpeexFrameBits)) {
      // libspeex returns non-zero at the terminator or at a corrupt frame; frames already written
      // are kept.
      if (speex_decode_int(st_, &bits, pcm) != 0) break;
      for (int i = 0; i < SPEEX_NB_FRAME_SAMPLES; ++i) {
        auto v = static_cast<std::uint16_t>(pcm[i]);
        dst[out + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        dst[out + 2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      out += kFrameBytes;
    }
    return out;
  }

 private:
  static constexpr std::size_t kFrameBytes = 2 * SPEEX_NB_FRAME_SAMPLES;
  TdeWaveFormat in_;
  void* st_ = nullptr;
  std::vector<std::uint8_t> payload_;
};

// Lists qualities 0 to 10 in order, each named by its bit rate (AvgBytesPerSec x 8); MaxFormatSize
// grows to the largest format description.
std::vector<TdeCodec> BuildCodecList() {
  std::vector<TdeCodec> list;
  TdeCodec speex;
  speex.ShortName = "speex";
  speex.LongName = "Speex narrowband";
  speex.Features = "Speex narrowband speech codec, 8000 Hz mono";
  speex.Licensing = "Xiph.Org BSD-style licence";
  for (int q = 0; q <= 10; ++q) {
    TdeWaveFormat f = SpeexFormat(q);
    // A zero byte rate, from a failed encoder or a rate under 8 bit/s, leaves that quality out.
    if (f.AvgBytesPerSec() == 0) continue;
    speex.MaxFormatSize = std::max(speex.MaxFormatSize, f.Size());
    speex.Formats.emplace_back("8.000 kHz, Mono, " + std::to_string(f.AvgBytesPerSec() * 8) +
                                   " bit/s (quality " + std::to_string(q) + ")",
                               f);
  }
  // A codec whose formats cannot be listed is skipped.
  if (!speex.Formats.empty()) list.push_back(std::move(speex));
  return list;
}

const std::vector<TdeCodec>& CodecList() {
  // Built on the first call; a function-local static is initialised only once, even with several
  // threads.
  static const std::vector<TdeCodec> list = BuildCodecList();
  return list;
}

}  // namespace

int CodecCount() {
  return static_cast<int>(CodecList().size());
}

const TdeCodec& Codec(int index) {
  // Any index outside 0 to CodecCount() - 1 throws the invalid-parameter text under an empty
  // operation line.
  if (index < 0 || index >= CodecCount())
    throw EACMCodecError(ACMErrorMessage("", MMSYSERR_INVALPARAM));
  return CodecList()[static_cast<std::size_t>(index)];
}

TdeWaveFormat SpeexFormat(int quality) {
  int rate = SpeexBitRate(quality);
  TdeWaveFormat f;
  f.SetFormatTag(WAVE_FORMAT_SPEEX);
  f.SetChannels(1);
  f.SetSamplesPerSec(SPEEX_NB_RATE);
  // For example, a rate of 15000 bit/s gives 1875 bytes/s and, at 300 bits per 20 ms frame,
  // BlockAlign (300 + 7) / 8 = 38.
  f.SetAvgBytesPerSec(static_cast<std::uint32_t>(rate / 8));
  // One frame's bytes, rounded up: frames are packed bit by bit.
  f.SetBlockAlign(static_cast<std::uint16_t>((rate / 50 + 7) / 8));
  f.SetBitsPerSample(0);
  f.SetExtraSize(2);
  // Quality is stored little-endian, the order SpeexQuality reads back.
  f.Extra()[0] = static_cast<std::uint8_t>(quality & 0xFF);
  f.Extra()[1] = static_cast<std::uint8_t>((quality >> 8) & 0xFF);
  return f;
}

int SpeexFramesPerPacket(const TdeWaveFormat& format, std::size_t payloadBytes) {
  // Formats that are not Speex narrowband, and empty payloads, give 0.
  if (!IsSpeexNB(format) || payloadBytes == 0) return 0;
  // One frame of the negotiated rate (20 ms); a peer's smaller frames gain it nothing.
  const std::size_t frameBits =
      std::max<std::size_t>(format.AvgBytesPerSec() * 8 / 50, kMinSpeexFrameBits);
  const std::size_t cap = static_cast<std::size_t>(kMaxSpeexFramesPerPacket);
  // Bytes against bits: surely enough, and it keeps the product below from overflowing.
  if (payloadBytes >= cap * frameBits) return kMaxSpeexFramesPerPacket;
  // Rounds the payload's bits up to whole frames: at 1875 bytes/s a frame is 300 bits, so 114
  // bytes (912 bits) give (912 + 299) / 300 = 4 frames.
  return static_cast<int>(std::min(cap, (payloadBytes * 8 + frameBits - 1) / frameBits));
}

std::optional<TdeWaveFormat> AcmFormatSuggest(const TdeWaveFormat& format) {
  // Any PCM tag comes back unchanged, without the consistency checks of IsPCM16.
  if (format.FormatTag() == WAVE_FORMAT_PCM) return format;
  if (IsSpeexNB(format)) return TdeWaveFormat::PCM(SPEEX_NB_RATE, 1);
  return std::nullopt;
}

// The real-time flag is not consulted.
bool AcmStreamQuery(const TdeWaveFormat& in, const TdeWaveFormat& out, bool /*realTime*/) {
  // Two PCM formats pair only with equal channel counts, since the resampler changes the rate
  // alone; PCM 8000 Hz mono may go to any Speex quality 0 to 10; Speex goes only to PCM 8000 Hz
  // mono.
  if (IsPCM16(in) && IsPCM16(out)) return in.Channels() == out.Channels();
  if (IsPCM8kMono(in)) return SpeexQuality(out).has_value();
  if (IsSpeexNB(in)) return IsPCM8kMono(out);
  return false;
}

std::unique_ptr<tAcmStream> AcmStreamOpen(const TdeWaveFormat& in, const TdeWaveFormat& out,
                                          bool realTime, int& code) {
  // Preset, so a pair the query refuses reports ACMERR_NOTPOSSIBLE; the stream constructors
  // overwrite it.
  code = ACMERR_NOTPOSSIBLE;
  if (!AcmStreamQuery(in, out, realTime)) return nullptr;
  std::unique_ptr<tAcmStream> s;
  if (IsPCM16(in) && IsPCM16(out)) {
    if (in.SamplesPerSec() == out.SamplesPerSec()) {
      code = MMSYSERR_NOERROR;
      // Equal channel counts are already checked, so the input's block size fits the output too.
      return std::make_unique<tCopyStream>(in.BlockAlign());
    }
    s = std::make_unique<tResampleStream>(in, out, code);
  } else if (IsSpeexNB(out)) {
    // The query has already found a quality in `out`, so the optional holds a value.
    s = std::make_unique<tSpeexEncodeStream>(*SpeexQuality(out), code);
  } else {
    s = std::make_unique<tSpeexDecodeStream>(in, code);
  }
  // A failed libspeex or speexdsp initialisation destroys the half-made stream and returns null,
  // with the code left in `code`.
  if (code != MMSYSERR_NOERROR) return nullptr;
  return s;
}

}  // namespace quillet::voice
