// Formatting codes in display names ("[b]", "[c=4]"…"[/c]", "[a=#FFDEA4]"…): recognising
// them, removing them, painting a name with them, and turning a name into HTML. Painting
// goes through a small canvas role, so the rules live here without Qt; chat/ui has the
// QPainter canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/emoticons.h"
#include "chat/htmltext.h"

namespace quillet::chat {

enum class TCodeKind : uint8_t { Bold, Italic, Underline, StrikeOut, Color, Background };

// One recognised code in a text.
struct TFormatCode {
  size_t Pos = 0, Length = 0;  // bytes of the code in the text
  TCodeKind Kind = TCodeKind::Bold;
  bool Open = false;
  bool HasColor = false;  // an opening, or a closing that names the run's end colour
  uint32_t Color = 0;     // 0xRRGGBB
  // Colour and background openings: whether their closing follows before the next carriage
  // return or the end (else they are no code when painting), the run's length in
  // characters, and its end colour (the opening colour when the closing names none).
  bool Closed = false;
  size_t RunLength = 0;
  uint32_t EndColor = 0;
};

// A text holds at most this many recognised codes; later ones are ordinary text.
inline constexpr size_t kMaxFormatCodes = 256;

// The codes of `text`, in order (one pass, left to right).
std::vector<TFormatCode> RecognizeFormatting(std::string_view text);
// A colour: "#" and six hexadecimal digits, or a number of the colour table.
std::optional<uint32_t> ParseFormatColor(std::string_view text);

// The text without its recognised codes (plain display names).
std::string StripFormatting(std::string_view text);

struct TFontStyle {
  bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
};

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// What painting a formatted name needs of a canvas. The canvas starts in its base font;
// SetFont changes style and colour, and the painter ends by setting the base font again.
class IFormattedCanvas {
 public:
  virtual ~IFormattedCanvas() = default;
  virtual TFontStyle BaseStyle() const = 0;
  virtual uint32_t BaseColor() const = 0;  // 0xRRGGBB
  virtual void SetFont(const TFontStyle& style, uint32_t color) = 0;
  // None: a clear brush (no background).
  virtual void SetBrush(std::optional<uint32_t> color) = 0;
  virtual int TextWidth(std::string_view text) = 0;
  virtual int TextHeight(std::string_view text) = 0;
  virtual void DrawText(int x, int y, std::string_view text) = 0;
  virtual void DrawPicture(int x, int y, const TEmoticon& picture) = 0;
};

// Draws `text` with its formatting and the standard emoticon pictures in place of their
// codes, cut with "..." to the rectangle's width; returns the width used. With
// `measure_only` nothing is drawn and the width the text needs is returned. `key` names the
// painted item for the caller's bookkeeping.
int PaintFormattedText(std::string_view key, IFormattedCanvas& canvas, bool measure_only,
                       std::string_view text, const TRect& rect, const TEmoticonTable& table);

// A display name with its formatting as HTML (message headers), standard emoticons as
// pictures; every character of the name escaped.
std::string FormattedNameToHtml(std::string_view text, const TEmoticonTable& table,
                                const TEmoticonOptions& options);

}  // namespace quillet::chat
