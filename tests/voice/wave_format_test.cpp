// Wave format descriptions: defaults, limits, their messages and byte equality; and the
// texts for the codec manager's result codes.
#include "voice/wave_format.h"

#include <gtest/gtest.h>

#include <vector>

#include "voice/acm_error.h"

namespace quillet::voice {
namespace {

// A default object is two-channel 8-bit PCM at 11025 samples per second: 2 channels × 1 byte gives
// the block align of 2, and 11025 × 2 gives the 22050 bytes per second.
TEST(WaveFormat, NewObjectsHoldTheDefaultPcmFormat) {
  TdeWaveFormat f;
  EXPECT_EQ(f.FormatTag(), WAVE_FORMAT_PCM);
  EXPECT_EQ(f.Channels(), 2);
  EXPECT_EQ(f.SamplesPerSec(), 11025u);
  EXPECT_EQ(f.AvgBytesPerSec(), 22050u);
  EXPECT_EQ(f.BlockAlign(), 2);
  EXPECT_EQ(f.BitsPerSample(), 8);
  EXPECT_EQ(f.ExtraSize(), 0);
  // Size is the 18-byte header plus ExtraSize, so it stays 18 while no extra bytes are declared.
  EXPECT_EQ(f.Size(), 18u);
  // Little-endian WAVEFORMATEX layout, rest of the buffer zero.
  const std::vector<std::uint8_t> head = {0x01, 0x00, 0x02, 0x00, 0x11, 0x2B, 0x00, 0x00, 0x22,
                                          0x56, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00, 0x00, 0x00};
  const auto& buf = f.FormatBuffer();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 18), head);
  // Bytes past the header are checked as well, because equality compares the whole buffer and not
  // only Size bytes.
  for (std::size_t i = 18; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
}

TEST(WaveFormat, ExtraSizeLimit) {
  TdeWaveFormat f;
  // 494 is the largest extra size allowed: 18 + 494 = 512, the buffer's capacity, while 495 would
  // need 513.
  f.SetExtraSize(494);
  EXPECT_EQ(f.ExtraSize(), 494);
  EXPECT_EQ(f.Size(), 512u);
  try {
    f.SetExtraSize(495);
    FAIL() << "no exception";
  } catch (const EACMError& e) {
    EXPECT_STREQ(e.what(), "The wave format buffer is too small.");
  }
  // A rejected SetExtraSize throws before it changes anything, so the earlier 494 is still in
  // place.
  EXPECT_EQ(f.ExtraSize(), 494);
}

TEST(WaveFormat, AssignChecksTheDeclaredSize) {
  const char* overrun =
      "This wave format cannot be assigned because it would cause a buffer overrun";
  // Builds len bytes of filler with the declared extra size written little-endian at offsets 16
  // and 17, where the header keeps it; buffers shorter than 18 bytes get no size field.
  auto desc = [](std::size_t len, int extra) {
    std::vector<std::uint8_t> d(len, 0x5A);
    if (len >= 18) {
      d[16] = static_cast<std::uint8_t>(extra & 0xFF);
      d[17] = static_cast<std::uint8_t>(extra >> 8);
    }
    return d;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"17 bytes", desc(17, 0), false},
      {"bare header", desc(18, 0), true},
      {"header and 2 extra", desc(20, 2), true},
      {"extra declared but missing", desc(19, 2), false},
      {"largest that fits", desc(512, 494), true},
      {"one byte over the buffer", desc(513, 495), false},
      {"extra size 0xFFFF", desc(600, 0xFFFF), false},
  };
  // An accepted case has a full 18-byte header, its declared extra bytes present, and at most 512
  // bytes; the 19-byte case declares 2 extra bytes but holds only 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TdeWaveFormat f;
    // The copy taken before Assign lets a failed call be checked for leaving the object unchanged.
    const TdeWaveFormat before = f;
    if (c.ok) {
      f.Assign(c.bytes);
      // On success Size equals the assigned length, and the bytes are copied to the start of the
      // buffer.
      EXPECT_EQ(f.Size(), c.bytes.size());
      EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), f.FormatBuffer().begin()));
    } else {
      try {
        f.Assign(c.bytes);
        ADD_FAILURE() << "no exception";
      } catch (const EACMError& e) {
        EXPECT_STREQ(e.what(), overrun);
      }
      EXPECT_TRUE(f == before);
    }
  }
}

TEST(WaveFormat, EqualityComparesTheWholeBuffer) {
  // PCM(8000, 1) gives one channel with a block align of 2, so 8000 × 2 = 16000 bytes per second.
  TdeWaveFormat a = TdeWaveFormat::PCM(8000, 1), b = TdeWaveFormat::PCM(8000, 1);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.AvgBytesPerSec(), 16000u);
  EXPECT_EQ(a.BlockAlign(), 2);
  // A byte beyond the declared extra bytes still counts.
  auto raw = b.FormatBuffer();
  // Offset 300 lies far past Size, which is 18 for plain PCM, so Size stays equal while the
  // comparison still sees the changed byte.
  raw[300] = 1;
  b.SetFormatBuffer(raw);
  EXPECT_EQ(a.Size(), b.Size());
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(TdeWaveFormat::PCM(8000, 1) == TdeWaveFormat::PCM(11025, 1));
}

TEST(AcmError, MessagesForResultCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {2, "Bad device ID."},
      {11, "At least one parameter is invalid."},
      {32, "The selected audio format is not supported on this machine."},
      {34, "Cannot perform this action on a header that has not been prepared."},
      {512, "The requested operation cannot be performed."},
      {513, "The conversion stream is already in use."},
      {514, "Cannot perform this action on a header that has not been prepared."},
      {9, "An unexpected error has occurred (code #9)."},
      {1000, "An unexpected error has occurred (code #1000)."},
  };
  // The caller's text comes first, then a newline and the code's text; codes 34 and 514 share one
  // text, and a code without its own text gets a generic one that quotes the number.
  for (const auto& c : cases)
    EXPECT_EQ(ACMErrorMessage("Error opening driver.", c.code),
              std::string("Error opening driver.\n") + c.text);
}

}  // namespace
}  // namespace quillet::voice
