/*
 * Reads a picture's type and pixel size from its header bytes alone, without decoding any pixels.
 * PictureTypeOf picks the type from the leading bytes. ReadPictureInfo then reads width and height
 * from that type's fixed header offsets, scans GIF blocks for a second frame and walks JPEG
 * segments to the first frame header. Every size is checked against kMaxPictureSide before it is
 * returned. The byte readers do no bounds checks, so the callers test the length before each read.
 */
#include "chat/pictures.h"

#include <algorithm>
#include <cmath>

namespace quillet::chat {

namespace {

uint32_t Byte(std::string_view b, size_t i) {
  return uint8_t(b[i]);
}
// The four readers join bytes little- or big-endian. For the bytes 0x34 0x12, Le16 gives 0x1234
// and Be16 gives 0x3412; the 32-bit forms join two 16-bit halves the same way.
uint32_t Le16(std::string_view b, size_t i) {
  return Byte(b, i) | Byte(b, i + 1) << 8;
}
uint32_t Be16(std::string_view b, size_t i) {
  return Byte(b, i) << 8 | Byte(b, i + 1);
}
uint32_t Le32(std::string_view b, size_t i) {
  return Le16(b, i) | Le16(b, i + 2) << 16;
}
uint32_t Be32(std::string_view b, size_t i) {
  return Be16(b, i) << 16 | Be16(b, i + 2);
}

// Walks the GIF blocks after the header: counts image descriptors, stops at the trailer or
// at the first block that does not fit.
bool GifAnimated(std::string_view b) {
  // The header and logical screen descriptor take 13 bytes. Bit 7 of byte 10 marks a global colour
  // table of 3 << (n + 1) bytes, where n is the low three bits; n = 7 gives 768 bytes.
  size_t i = 13;
  if (Byte(b, 10) & 0x80) i += 3u << ((Byte(b, 10) & 7) + 1);  // global colour table
  int frames = 0;
  // Sub-blocks are length-prefixed and end at a zero length byte. The lambda returns false when
  // the data runs out before that terminator, which stops the scan.
  auto skip_sub_blocks = [&] {
    while (i < b.size()) {
      const size_t n = Byte(b, i);
      i += 1 + n;
      if (n == 0) return true;
    }
    return false;
  };
  while (i < b.size()) {
    const uint32_t kind = Byte(b, i);
    if (kind == 0x3B) break;
    if (kind == 0x21) {  // extension
      // Skips the introducer and the label byte that follows it.
      i += 2;
      if (!skip_sub_blocks()) break;
    } else if (kind == 0x2C) {  // image
      // A second image descriptor settles the answer, so the rest of the file is never read.
      if (++frames > 1) return true;
      if (i + 10 > b.size()) break;
      const uint32_t flags = Byte(b, i + 9);
      i += 10;
      if (flags & 0x80) i += 3u << ((flags & 7) + 1);  // local colour table
      ++i;                                             // LZW minimum code size
      if (!skip_sub_blocks()) break;
    } else {
      break;
    }
  }
  return false;
}

// Finds the first start-of-frame marker; every segment length is checked against the size.
bool JpegSize(std::string_view b, int& w, int& h) {
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (Byte(b, i) != 0xFF) return false;
    const uint32_t marker = Byte(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    // The length counts its own two bytes, hence the skip of 2 + length at the end of the loop.
    const size_t length = Be16(b, i + 2);
    if (length < 2) return false;
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return false;
      // After the marker and the length comes one precision byte, then the height before the
      // width.
      h = int(Be16(b, i + 5));
      w = int(Be16(b, i + 7));
      return true;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // image data before any frame header
    i += 2 + length;
  }
  return false;
}

}  // namespace

TPictureType PictureTypeOf(std::string_view b) {
  if (b.starts_with("GIF")) return TPictureType::Gif;
  if (b.starts_with("\xFF\xD8\xFF\xE0")) return TPictureType::Jpg;
  if (b.starts_with("\x89PNG")) return TPictureType::Png;
  if (b.starts_with("BM")) return TPictureType::Bmp;
  return TPictureType::None;
}

std::string_view PictureTypeName(TPictureType type) {
  switch (type) {
    case TPictureType::Gif:
      return "gif";
    case TPictureType::Jpg:
      return "jpg";
    case TPictureType::Png:
      return "png";
    case TPictureType::Bmp:
      return "bmp";
    case TPictureType::None:
      break;
  }
  return {};
}

std::optional<TPictureInfo> ReadPictureInfo(std::string_view b) {
  TPictureInfo info;
  info.Type = PictureTypeOf(b);
  // Kept 64-bit so that PNG's unsigned 32-bit sides and a negated BMP height fit until the range
  // check narrows them to int.
  int64_t w = 0, h = 0;
  switch (info.Type) {
    case TPictureType::None:
      return std::nullopt;
    case TPictureType::Gif:
      if (b.size() < 13) return std::nullopt;
      w = Le16(b, 6);
      h = Le16(b, 8);
      info.Animated = GifAnimated(b);
      break;
    case TPictureType::Png:
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
      w = Be32(b, 16);
      h = Be32(b, 20);
      break;
    case TPictureType::Bmp: {
      if (b.size() < 26) return std::nullopt;
      if (Le32(b, 14) == 12) {  // the old core header: 16-bit sides
        w = Le16(b, 18);
        h = Le16(b, 20);
      } else {
        w = int32_t(Le32(b, 18));
        h = int32_t(Le32(b, 22));
        // A negative height means rows stored top-down; 0xFFFFFFC0 reads as -64 and becomes 64.
        if (h < 0) h = -h;  // stored top-down
      }
      break;
    }
    case TPictureType::Jpg: {
      int jw = 0, jh = 0;
      if (!JpegSize(b, jw, jh)) return std::nullopt;
      w = jw;
      h = jh;
      break;
    }
  }
  // Zero, negative and oversized sides are all refused here; a PNG declaring 2000 × 10 gives no
  // info at all.
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) return std::nullopt;
  info.Width = int(w);
  info.Height = int(h);
  return info;
}

void ScaledSize(int width, int height, int side, int& scaled_width, int& scaled_height) {
  scaled_width = width;
  scaled_height = height;
  if (width <= side && height <= side) return;
  // For 120 × 80 into 60: factor = min(0.5, 0.75) = 0.5, giving 60 × 40. For 1000 × 1, the height
  // rounds to 0 and is raised to 1.
  const double factor = std::min(double(side) / width, double(side) / height);
  scaled_width = std::max(1, int(std::lround(width * factor)));
  scaled_height = std::max(1, int(std::lround(height * factor)));
}

bool IsPictureHash(std::string_view text) {
  // Upper-case hex digits and any other character fail the check.
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quillet::chat
