// Conversion streams and chains: whole-block behaviour, the call's chain from 11025 Hz
// PCM to Speex and back, and decoding of arbitrary bytes.
#include "voice/convertor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "voice/acm.h"
#include "voice/acm_error.h"

namespace quillet::voice {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Sine(double freq, double rate, std::size_t samples, double amplitude) {
  Bytes b(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    auto v = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate)));
    b[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    b[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  }
  return b;
}

std::vector<double> Samples(const Bytes& b) {
  std::vector<double> s(b.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// Amplitude of the component at `freq` (a single DFT bin).
double Amplitude(const std::vector<double>& s, double freq, double rate) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    re += s[i] * std::cos(2 * std::numbers::pi * freq * i / rate);
    im += s[i] * std::sin(2 * std::numbers::pi * freq * i / rate);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(s.size());
}

void Append(Bytes& to, std::span<const std::uint8_t> b) {
  to.insert(to.end(), b.begin(), b.end());
}

TdeAudioConvertor Active(const TdeWaveFormat& in, const TdeWaveFormat& out) {
  TdeAudioConvertor c;
  c.SetFormatIn(in);
  c.SetFormatOut(out);
  c.SetActive(true);
  return c;
}

const char* kNotPossible = "Conversion not possible.";

TEST(ConvertorChain, StagesChosenForEachPair) {
  const TdeWaveFormat p11 = TdeWaveFormat::PCM(11025, 1), p8 = TdeWaveFormat::PCM(8000, 1),
                      sp = SpeexFormat(5);
  struct Case {
    const char* what;
    TdeWaveFormat in, out;
    std::vector<TdeWaveFormat> chain;
  } cases[] = {
      {"capture to wire", p11, sp, {p11, p8, sp}}, {"directly encodable", p8, sp, {p8, sp}},
      {"directly decodable", sp, p8, {sp, p8}},    {"decode and resample", sp, p11, {sp, p8, p11}},
      {"resample only", p11, p8, {p11, p8}},       {"same format", p11, p11, {p11, p11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TdeAudioConvertor conv;
    conv.SetFormatIn(c.in);
    conv.SetFormatOut(c.out);
    conv.SetActive(true);
    ASSERT_TRUE(conv.Active());
    auto chain = conv.Chain();
    ASSERT_EQ(chain.size(), c.chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_TRUE(chain[i] == c.chain[i]) << i;
  }
}

TEST(ConvertorChain, ImpossibleConversionsLeaveTheConvertorInactive) {
  TdeWaveFormat pcm8bit;  // the default: 8-bit stereo, no codec takes it
  TdeWaveFormat unknown = TdeWaveFormat::PCM(8000, 1);
  unknown.SetFormatTag(0x0055);
  struct Case {
    const char* what;
    TdeWaveFormat in, out;
  } cases[] = {
      {"8-bit input", pcm8bit, SpeexFormat(5)},
      {"unknown input tag", unknown, TdeWaveFormat::PCM(8000, 1)},
      {"unknown output tag", TdeWaveFormat::PCM(8000, 1), unknown},
      {"stereo to Speex", TdeWaveFormat::PCM(11025, 2), SpeexFormat(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TdeAudioConvertor conv;
    conv.SetFormatIn(c.in);
    conv.SetFormatOut(c.out);
    try {
      conv.SetActive(true);
      ADD_FAILURE() << "no exception";
    } catch (const EACMConversionError& e) {
      EXPECT_STREQ(e.what(), kNotPossible);
    }
    EXPECT_FALSE(conv.Active());
  }
}

TEST(ConvertorChain, ActiveStateRules) {
  TdeAudioConvertor conv;
  const Bytes some(100, 0);
  try {
    conv.Convert(some);
    FAIL() << "no exception";
  } catch (const EACMConversionError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this action while not active.");
  }
  conv.SetFormatIn(TdeWaveFormat::PCM(11025, 1));
  conv.SetFormatOut(SpeexFormat(5));
  conv.SetActive(true);
  const auto changes = {
      +[](TdeAudioConvertor& c) { c.SetFormatIn(TdeWaveFormat::PCM(8000, 1)); },
      +[](TdeAudioConvertor& c) { c.SetFormatOut(SpeexFormat(3)); },
      +[](TdeAudioConvertor& c) { c.SetRequestRealTime(true); },
  };
  for (auto change : changes) {
    try {
      change(conv);
      ADD_FAILURE() << "no exception";
    } catch (const EACMConversionError& e) {
      EXPECT_STREQ(e.what(), "Cannot perform this action while active.");
    }
  }
  EXPECT_TRUE(conv.FormatOut() == SpeexFormat(5));
  conv.SetActive(false);
  EXPECT_TRUE(conv.Chain().empty());
  conv.SetFormatOut(SpeexFormat(3));  // allowed again
  EXPECT_THROW(conv.Convert(some), EACMConversionError);
}

// A sine captured at 11025 Hz in 1000-byte buffers, encoded packet by packet, and each
// packet decoded on its own as the receiving side does.
TEST(ConvertorRoundTrip, SineKeepsItsFrequencyAndLevel) {
  for (double freq : {1000.0, 600.0}) {
    SCOPED_TRACE(freq);
    const double amplitude = 8000;
    const Bytes input = Sine(freq, 11025, 11025 * 2, amplitude);  // 2 s
    TdeAudioConvertor enc = Active(TdeWaveFormat::PCM(11025, 1), SpeexFormat(5));
    TdeAudioConvertor dec = Active(SpeexFormat(5), TdeWaveFormat::PCM(8000, 1));
    Bytes decoded;
    std::size_t packets = 0, payloadBytes = 0;
    for (std::size_t at = 0; at + 1000 <= input.size(); at += 1000) {
      auto payload = enc.Convert(std::span(input).subspan(at, 1000));
      if (payload.empty()) continue;
      ++packets;
      payloadBytes += payload.size();
      Bytes copy(payload.begin(), payload.end());
      Append(decoded, dec.Convert(copy));
    }
    ASSERT_GT(packets, 40u);
    // 11000 bit/s: 27.5 bytes a frame, whole frames per packet.
    const double seconds = static_cast<double>(decoded.size()) / 16000;
    EXPECT_NEAR(payloadBytes * 8 / seconds, 11000, 300);
    EXPECT_NEAR(seconds, 2.0, 0.05);
    ASSERT_EQ(decoded.size() % 320, 0u);

    // Skip the codec's start-up, then look at one second.
    auto s = Samples(decoded);
    std::vector<double> tail(s.begin() + 4000, s.begin() + 12000);
    double energy = 0;
    for (double v : tail) energy += v * v;
    const double rms = std::sqrt(energy / tail.size());
    const double at = Amplitude(tail, freq, 8000);
    EXPECT_NEAR(at, amplitude, amplitude * 0.2);
    // Most of the energy is at the sine's frequency, not beside it.
    EXPECT_GT(at / std::sqrt(2) / rms, 0.85);
    EXPECT_LT(Amplitude(tail, freq * 1.5, 8000), at * 0.1);
    EXPECT_LT(Amplitude(tail, freq * 0.7, 8000), at * 0.1);
  }
}

TEST(MiniConvertor, EncoderWaitsForWholeFramesAndKeepsTheRest) {
  TMiniConvertor c(TdeWaveFormat::PCM(8000, 1), SpeexFormat(5), true);
  c.Open();
  const Bytes input = Sine(440, 8000, 8000 * 3, 6000);
  // 200-byte buffers are 100 samples: a 160-sample frame is ready at every 1.6 buffers.
  std::size_t fed = 0, frames = 0;
  for (std::size_t at = 0; at + 200 <= input.size(); at += 200) {
    auto out = c.Convert(std::span(input).subspan(at, 200));
    fed += 200;
    std::size_t nowFrames = fed / 320;
    EXPECT_EQ(c.Pending(), fed % 320) << at;
    EXPECT_EQ(out.empty(), nowFrames == frames) << at;
    if (!out.empty()) {
      // ceil(frames × 220 bits / 8)
      EXPECT_EQ(out.size(), ((nowFrames - frames) * 220 + 7) / 8) << at;
    }
    frames = nowFrames;
  }
  EXPECT_EQ(frames, input.size() / 320);
}

// Split into uneven buffers or fed whole, a stream yields the same bytes: nothing is
// lost or repeated at the buffer edges.
TEST(MiniConvertor, UnevenBuffersLoseNothing) {
  struct Case {
    const char* what;
    TdeWaveFormat in, out;
    double rate;
  } cases[] = {
      {"resampler", TdeWaveFormat::PCM(11025, 1), TdeWaveFormat::PCM(8000, 1), 11025},
      {"Speex encoder and decoder", TdeWaveFormat::PCM(8000, 1), SpeexFormat(5), 8000},
  };
  const std::size_t sizes[] = {333, 1001, 57, 640, 999, 2, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool speex = c.out.FormatTag() == WAVE_FORMAT_SPEEX;
    const Bytes input = Sine(700, c.rate, static_cast<std::size_t>(c.rate) * 2, 7000);
    auto decodeEach = [](const std::vector<Bytes>& payloads) {
      TMiniConvertor d(SpeexFormat(5), TdeWaveFormat::PCM(8000, 1), true);
      d.Open();
      Bytes pcm;
      for (const auto& p : payloads) Append(pcm, d.Convert(p));
      return pcm;
    };
    auto run = [&](bool chunked, std::size_t& pending) {
      TMiniConvertor m(c.in, c.out, true);
      m.Open();
      std::vector<Bytes> outs;
      std::size_t at = 0, i = 0;
      // The first buffer sizes the stage's buffers, so start with the largest.
      while (at < input.size()) {
        // Unchunked Speex goes in packets of the most frames a received one may decode to.
        const std::size_t whole = speex ? 320 * kMaxSpeexFramesPerPacket : input.size();
        std::size_t n = chunked ? (i == 0 ? 1001 : sizes[i % std::size(sizes)]) : whole;
        n = std::min(n, input.size() - at);
        auto out = m.Convert(std::span(input).subspan(at, n));
        if (!out.empty()) outs.emplace_back(out.begin(), out.end());
        at += n;
        ++i;
      }
      pending = m.Pending();
      if (speex) return decodeEach(outs);
      Bytes all;
      for (const auto& o : outs) Append(all, o);
      return all;
    };
    std::size_t pendingWhole = 0, pendingChunked = 0;
    Bytes whole = run(false, pendingWhole), chunked = run(true, pendingChunked);
    EXPECT_EQ(pendingWhole, pendingChunked);
    ASSERT_GT(whole.size(), input.size() / 2);
    if (speex) {
      EXPECT_EQ(whole.size(), input.size() / 320 * 320);
      EXPECT_EQ(pendingWhole, input.size() % 320);
    } else {
      EXPECT_NEAR(static_cast<double>(whole.size()) / 2, input.size() / 2 * 8000.0 / 11025, 64);
    }
    ASSERT_EQ(chunked.size(), whole.size());
    EXPECT_TRUE(chunked == whole);
  }
}

TEST(MiniConvertor, OddByteWaitsForItsPartner) {
  TMiniConvertor c(TdeWaveFormat::PCM(11025, 1), TdeWaveFormat::PCM(8000, 1), true);
  c.Open();
  const Bytes input = Sine(1000, 11025, 1000, 5000);
  auto out = c.Convert(std::span(input).subspan(0, 1001));
  EXPECT_EQ(out.size() % 2, 0u);
  EXPECT_EQ(c.Pending(), 1u);
  c.Convert(std::span(input).subspan(1001, 1));
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(MiniConvertor, InputBeyondTheFirstBuffersIsRefused) {
  TMiniConvertor c(TdeWaveFormat::PCM(8000, 1), SpeexFormat(5), true);
  c.Open();
  const Bytes input(4000, 0);
  c.Convert(std::span(input).subspan(0, 320));  // sizes the source buffer at 960 bytes
  c.Convert(std::span(input).subspan(0, 960));
  try {
    c.Convert(std::span(input).subspan(0, 961));
    FAIL() << "no exception";
  } catch (const EACMConversionError& e) {
    EXPECT_STREQ(e.what(), "Audio is too large to fit into conversion buffer");
  }
}

TEST(SpeexDecoder, ArbitraryBytesDoNotCrash) {
  std::mt19937 rng(20240611);
  std::vector<Bytes> inputs = {Bytes(1, 0),     Bytes(1, 0xFF),   Bytes(64, 0xFF),
                               Bytes(64, 0x00), Bytes(200, 0xAA), Bytes(3, 0x7F)};
  for (std::size_t len : {2u, 5u, 13u, 28u, 55u, 120u, 400u}) {
    for (int k = 0; k < 20; ++k) {
      Bytes b(len);
      for (auto& v : b) v = static_cast<std::uint8_t>(rng());
      inputs.push_back(b);
    }
  }
  // One decoder sees them all in turn, as a receiver sees whatever the network brings;
  // its buffers are sized by the first (largest) packet.
  TMiniConvertor d(SpeexFormat(5), TdeWaveFormat::PCM(8000, 1), true);
  d.Open();
  d.Convert(Bytes(400, 0x55));
  std::size_t decodedSomething = 0;
  for (const auto& in : inputs) {
    auto out = d.Convert(in);
    EXPECT_EQ(out.size() % 320, 0u);
    EXPECT_LE(out.size(), (in.size() * 8 / 5 + 1) * 320);
    EXPECT_EQ(d.Pending(), 0u);
    if (!out.empty()) ++decodedSomething;
  }
  EXPECT_GT(decodedSomething, 0u);
  // An empty buffer yields nothing.
  EXPECT_TRUE(d.Convert({}).empty());
}

// What one received payload may decode to: never more frames than a packet of the
// negotiated format holds, however its bits read; a real packet decodes whole.
TEST(SpeexDecoder, DecodedSamplesPerPacketAreCapped) {
  const TdeWaveFormat format = SpeexFormat(5);  // the call's format (11000 bit/s)
  auto encoded = [&](std::size_t frames) {
    TMiniConvertor e(TdeWaveFormat::PCM(8000, 1), format, true);
    e.Open();
    auto out = e.Convert(Sine(500, 8000, frames * SPEEX_NB_FRAME_SAMPLES, 6000));
    return Bytes(out.begin(), out.end());
  };
  const std::size_t cap = kMaxSpeexFramesPerPacket * SPEEX_NB_FRAME_SAMPLES;
  struct Row {
    const char* what;
    Bytes payload;
    std::size_t expected;  // samples decoded, when a real packet; else 0
  } rows[] = {
      {"1000 zero bytes (5-bit frames: 32 s uncapped)", Bytes(1000, 0), 0},
      {"64 zero bytes", Bytes(64, 0), 0},
      {"one zero byte", Bytes(1, 0), 0},
      {"1500 bytes of 0x0F", Bytes(1500, 0x0F), 0},
      {"a packet of three frames", encoded(3), 3 * SPEEX_NB_FRAME_SAMPLES},
      {"a packet of the most frames", encoded(kMaxSpeexFramesPerPacket), cap},
      {"forty real frames in one packet", encoded(40), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TMiniConvertor d(format, TdeWaveFormat::PCM(8000, 1), true);
    d.Open();
    const std::size_t samples = d.Convert(r.payload).size() / 2;
    const std::size_t holds =
        static_cast<std::size_t>(SpeexFramesPerPacket(format, r.payload.size())) *
        SPEEX_NB_FRAME_SAMPLES;
    EXPECT_LE(samples, cap);
    EXPECT_LE(samples, holds);
    if (r.expected) {
      EXPECT_EQ(samples, r.expected);
    }
  }
  // A zero payload at the format's rate holds one frame per 220 bits.
  EXPECT_EQ(SpeexFramesPerPacket(format, 28), 2);
  EXPECT_EQ(SpeexFramesPerPacket(format, 27), 1);
  EXPECT_EQ(SpeexFramesPerPacket(TdeWaveFormat::PCM(8000, 1), 100), 0);
}

}  // namespace
}  // namespace quillet::voice
