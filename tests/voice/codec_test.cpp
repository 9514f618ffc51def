// The codec list and format suggestion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "voice/acm.h"
#include "voice/acm_error.h"

namespace quillet::voice {
namespace {

// Walks the codec table by index and returns the address of the first entry whose ShortName is
// "speex", or null if none matches; each test asserts non-null before using it.
const TdeCodec* FindSpeex() {
  for (int i = 0; i < CodecCount(); ++i)
    if (Codec(i).ShortName == "speex") return &Codec(i);
  return nullptr;
}

TEST(CodecList, SpeexOffersNarrowbandFormatsWithRealBitRates) {
  const TdeCodec* speex = FindSpeex();
  ASSERT_NE(speex, nullptr);
  ASSERT_EQ(speex->Formats.size(), 11u);  // one per encoder quality 0..10
  int previous = 0;
  for (const auto& [name, f] : speex->Formats) {
    SCOPED_TRACE(name);
    EXPECT_EQ(f.FormatTag(), WAVE_FORMAT_SPEEX);
    EXPECT_EQ(f.SamplesPerSec(), 8000u);
    EXPECT_EQ(f.Channels(), 1);
    EXPECT_LE(f.Size(), speex->MaxFormatSize);
    // Derives bit/s from bytes per second: for quality 5 the format reports 1375 bytes/s, and 1375
    // × 8 = 11000, which the entry's display name must contain as "11000 bit/s".
    int bits = static_cast<int>(f.AvgBytesPerSec() * 8);
    EXPECT_NE(name.find(std::to_string(bits) + " bit/s"), std::string::npos);
    // previous starts at 0, so the first entry always passes; neighbouring entries with equal
    // rates are accepted because the check is greater-or-equal.
    EXPECT_GE(bits, previous);  // rates grow with quality
    previous = bits;
  }
  // List position 5 is quality 5, so it must be the same format that SpeexFormat(5) builds.
  EXPECT_EQ(speex->Formats[5].second.AvgBytesPerSec() * 8, 11000u);
  EXPECT_TRUE(speex->Formats[5].second == SpeexFormat(5));
  EXPECT_LT(speex->Formats[0].second.AvgBytesPerSec(), speex->Formats[10].second.AvgBytesPerSec());
}

TEST(CodecList, CallFormatIsQualityFiveAtElevenKilobits) {
  // Closest to 11000 bit/s, first of equally close ones, within 11000 div 20.
  const TdeCodec* speex = FindSpeex();
  ASSERT_NE(speex, nullptr);
  const TdeWaveFormat* best = nullptr;
  long bestDist = 0;
  for (const auto& [name, f] : speex->Formats) {
    // Distance in bit/s from the 11000 target; the strict less-than below keeps the earliest entry
    // when two are equally close.
    long dist = std::labs(static_cast<long>(f.AvgBytesPerSec()) * 8 - 11000);
    if (!best || dist < bestDist) best = &f, bestDist = dist;
  }
  ASSERT_NE(best, nullptr);
  // 11000 / 20 = 550 bit/s, so the chosen format must lie within 5 percent of the target.
  EXPECT_LE(bestDist, 11000 / 20);
  EXPECT_TRUE(*best == SpeexFormat(5));
  EXPECT_EQ(best->AvgBytesPerSec(), 1375u);
}

TEST(CodecList, OutOfRangeIndexThrows) {
  // Both a negative index and exactly CodecCount() throw, so the valid range is 0 to CodecCount()
  // - 1.
  EXPECT_THROW(Codec(-1), EACMCodecError);
  EXPECT_THROW(Codec(CodecCount()), EACMCodecError);
}

TEST(FormatSuggest, PcmForEachFormat) {
  // The PCM suggested for Speex is 8000 Hz mono 16-bit, so BlockAlign is 2 bytes and the rate is
  // 8000 × 2 = 16000 bytes per second.
  auto forSpeex = AcmFormatSuggest(SpeexFormat(5));
  ASSERT_TRUE(forSpeex.has_value());
  EXPECT_EQ(forSpeex->FormatTag(), WAVE_FORMAT_PCM);
  EXPECT_EQ(forSpeex->SamplesPerSec(), 8000u);
  EXPECT_EQ(forSpeex->BitsPerSample(), 16);
  EXPECT_EQ(forSpeex->Channels(), 1);
  EXPECT_EQ(forSpeex->BlockAlign(), 2);
  EXPECT_EQ(forSpeex->AvgBytesPerSec(), 16000u);

  TdeWaveFormat pcm = TdeWaveFormat::PCM(11025, 1);
  auto forPcm = AcmFormatSuggest(pcm);
  ASSERT_TRUE(forPcm.has_value());
  // For a PCM input the suggestion equals the input format unchanged.
  EXPECT_TRUE(*forPcm == pcm);

  TdeWaveFormat unknown;
  unknown.SetFormatTag(0x0055);
  // A tag that no codec handles yields an empty optional, not an exception.
  EXPECT_FALSE(AcmFormatSuggest(unknown).has_value());
}

TEST(StreamQuery, WhichConversionsArePossible) {
  TdeWaveFormat pcm8bit;  // the default: 8-bit stereo
  TdeWaveFormat badSpeex = SpeexFormat(5);
  // Raising the rate to 16000 Hz gives a Speex format outside the 8000 Hz list, used by the
  // wideband case.
  badSpeex.SetSamplesPerSec(16000);
  struct Case {
    const char* what;
    TdeWaveFormat in, out;
    bool possible;
  } cases[] = {
      {"resample 11025 to 8000", TdeWaveFormat::PCM(11025, 1), TdeWaveFormat::PCM(8000, 1), true},
      {"same PCM", TdeWaveFormat::PCM(11025, 1), TdeWaveFormat::PCM(11025, 1), true},
      {"channel count change", TdeWaveFormat::PCM(8000, 1), TdeWaveFormat::PCM(8000, 2), false},
      {"8-bit PCM", pcm8bit, TdeWaveFormat::PCM(8000, 1), false},
      {"encode from 8000", TdeWaveFormat::PCM(8000, 1), SpeexFormat(5), true},
      {"encode from 11025", TdeWaveFormat::PCM(11025, 1), SpeexFormat(5), false},
      {"decode to 8000", SpeexFormat(5), TdeWaveFormat::PCM(8000, 1), true},
      {"decode to 11025", SpeexFormat(5), TdeWaveFormat::PCM(11025, 1), false},
      {"wideband rate", TdeWaveFormat::PCM(8000, 1), badSpeex, false},
  };
  // The query and a real open must agree: open returns a stream and code 0 when the conversion is
  // possible, and null with code 512 when not. code starts at -1, so an open that never sets it
  // fails both expectations.
  for (const auto& c : cases) {
    EXPECT_EQ(AcmStreamQuery(c.in, c.out, true), c.possible) << c.what;
    int code = -1;
    auto s = AcmStreamOpen(c.in, c.out, true, code);
    EXPECT_EQ(s != nullptr, c.possible) << c.what;
    EXPECT_EQ(code, c.possible ? 0 : 512) << c.what;
  }
}

}  // namespace
}  // namespace quillet::voice
