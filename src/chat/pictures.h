// What an emoticon picture is, read from its bytes alone: the type from the leading bytes
// and the size from the header. Nothing here decodes pixels, so a hostile picture costs no
// more than a look at its first bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::chat {

enum class TPictureType { None, Gif, Jpg, Png, Bmp };

// "GIF" -> gif, FF D8 FF E0 -> jpg, 0x89 "PNG" -> png, "BM" -> bmp, anything else none.
TPictureType PictureTypeOf(std::string_view bytes);
// "gif", "jpg", "png", "bmp"; empty for none (the `mime` subtype of icondef.xml).
std::string_view PictureTypeName(TPictureType type);

struct TPictureInfo {
  TPictureType Type = TPictureType::None;
  int Width = 0, Height = 0;
  bool Animated = false;  // a GIF with more than one frame
};

// Pictures declaring a side above this are refused: a small file can announce a huge
// canvas, and whatever decodes it later would allocate for that.
inline constexpr int kMaxPictureSide = 1024;

// Type and size from the header; none when the type is unknown, the header is cut short,
// or a side is 0 or above kMaxPictureSide.
std::optional<TPictureInfo> ReadPictureInfo(std::string_view bytes);

// A size that fits `side` on both sides: when larger, both sides scaled by the smaller of
// side / width and side / height, rounded.
void ScaledSize(int width, int height, int side, int& scaled_width, int& scaled_height);
// The size a picture is shown at: no side above 60.
inline constexpr int kEmoticonSide = 60;
inline void DisplaySize(int width, int height, int& shown_width, int& shown_height) {
  ScaledSize(width, height, kEmoticonSide, shown_width, shown_height);
}

// Whether `text` is 40 lower-case hexadecimal digits: the only form a picture's hash takes,
// and so the only name a cached picture file ever gets.
bool IsPictureHash(std::string_view text);

}  // namespace quillet::chat
