/*
 * Recognizes bracket formatting codes in names and paints, measures or converts such text to HTML.
 * RecognizeFormatting finds style codes ([b] [i] [u] [s], their closings with '/'), colour runs
 * ([c=...]) and background runs ([a=...]), pairs openings with closings and counts the characters
 * each run covers; StripFormatting and PaintedCodes build on its list. Stepper walks text and
 * codes together in one of three modes. PaintFormattedText measures with it, and when the text is
 * too wide measures again with cut marks and draws a shortened copy ending in dots;
 * FormattedNameToHtml uses its HTML mode.
 */
#include "chat/formatting.h"

#include <array>
#include <cmath>

#include "xml/xmlobject.h"

namespace quillet::chat {

namespace {

// The numbered colours; -1 marks the numbers that are no colour.
constexpr std::array<int32_t, 100> kColorTable = [] {
  std::array<int32_t, 100> t{};
  // Every number not listed below stays -1, which ParseFormatColor refuses.
  for (auto& c : t) c = -1;
  const std::pair<int, int32_t> known[] = {
      {0, 0xFFFFFF},  {1, 0x000000},  {2, 0x00007F},  {3, 0x009300},  {4, 0xFF0000},
      {5, 0x7F0000},  {6, 0x9C009C},  {7, 0xFC7F00},  {8, 0xFFFF00},  {9, 0x00FC00},
      {10, 0x009393}, {11, 0x00FFFF}, {12, 0x2020FC}, {13, 0xFF00FF}, {14, 0x7F7F7F},
      {15, 0xD2D2D2}, {16, 0xE7E6E4}, {18, 0xFFDEA4}, {19, 0xFFAEB9}, {20, 0xFFA8FF},
      {21, 0xB4B4FC}, {22, 0xBAFBE5}, {23, 0xC1FFA3}, {24, 0xFAFDA2}, {27, 0xF9C152},
      {28, 0xFF6D66}, {29, 0xFF62FF}, {30, 0x6C6CFF}, {31, 0x68FFC3}, {32, 0x8EFF67},
      {33, 0xF9FF57}, {36, 0xFFA01E}, {37, 0xF92611}, {38, 0xFF20FF}, {39, 0x202BFF},
      {40, 0x1EFFA5}, {41, 0x60F913}, {45, 0xD98812}, {46, 0xEB0505}, {47, 0xDE00DE},
      {48, 0x0000D3}, {49, 0x03CC88}, {50, 0x59D80D}, {51, 0xD4C804}, {55, 0x9B0008},
      {57, 0x01038C}, {58, 0x01885F}, {61, 0x473400}, {62, 0x4D0000}, {63, 0x5F0162},
      {64, 0x000047}, {65, 0x06502F}, {66, 0x1C5300}, {67, 0x544D05}};
  for (auto [n, rgb] : known) t[size_t(n)] = rgb;
  return t;
}();

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length from the lead byte alone: a stray continuation byte counts as one, and the result is
// clamped so a sequence cut off at the end never reaches past the text.
size_t Utf8Length(std::string_view text, size_t pos) {
  const uint8_t c = uint8_t(text[pos]);
  const size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += Utf8Length(text, i)) ++n;
  return n;
}

// A letter's index here is its TCodeKind, and the same order picks the Bold, Italic, Underline and
// StrikeOut flags in Stepper::Apply.
constexpr std::string_view kStyleLetters = "bius";

// A code starting at text[pos] == '['; none when the characters are no code.
std::optional<TFormatCode> ReadCode(std::string_view text, size_t pos) {
  std::string_view rest = text.substr(pos);
  TFormatCode code;
  code.Pos = pos;
  size_t i = 1;
  // A '/' right after '[' makes a closing code, and i then steps past it.
  code.Open = !(rest.size() > 1 && rest[1] == '/');
  if (!code.Open) ++i;
  if (i >= rest.size()) return std::nullopt;
  const char letter = rest[i++];
  if (const size_t style = kStyleLetters.find(letter); style != std::string_view::npos) {
    if (i >= rest.size() || rest[i] != ']') return std::nullopt;
    code.Kind = TCodeKind(style);
    code.Length = i + 1;
    return code;
  }
  // A colour or background closing may be bare, "[/c]" or "[/a]", or carry "=value" that becomes
  // the run's end colour; an opening always needs "=value".
  if (letter != 'c' && letter != 'a') return std::nullopt;
  code.Kind = letter == 'c' ? TCodeKind::Color : TCodeKind::Background;
  if (i < rest.size() && rest[i] == ']' && !code.Open) {
    code.Length = i + 1;
    return code;
  }
  if (i >= rest.size() || rest[i] != '=') return std::nullopt;
  const size_t close = rest.find(']', i);
  // close - i counts the '=' too, so the value has at most 7 characters, just enough for
  // "#RRGGBB": in "[c=#FF0000]" close - i is 8 and is accepted.
  if (close == std::string_view::npos || close - i > 8) return std::nullopt;
  const std::optional<uint32_t> color = ParseFormatColor(rest.substr(i + 1, close - i - 1));
  if (!color) return std::nullopt;
  code.HasColor = true;
  code.Color = *color;
  code.Length = close + 1;
  return code;
}

}  // namespace

// Either '#' and six hex digits giving 0xRRGGBB, or a one- or two-digit table number: "#ff0000"
// gives 0xFF0000, "4" and "04" give the same entry, and "17" has no entry and gives none.
std::optional<uint32_t> ParseFormatColor(std::string_view t) {
  if (t.size() == 7 && t[0] == '#') {
    uint32_t rgb = 0;
    for (size_t i = 1; i < 7; ++i) {
      const int d = HexDigit(t[i]);
      if (d < 0) return std::nullopt;
      rgb = rgb << 4 | uint32_t(d);
    }
    return rgb;
  }
  if (t.empty() || t.size() > 2) return std::nullopt;
  size_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  // At most two digits, so n is at most 99 and always inside the 100-entry table.
  if (kColorTable[n] < 0) return std::nullopt;
  return uint32_t(kColorTable[n]);
}

// Codes come out in text order, and a code counts only when it changes state: a second [b] while
// bold is on, or [/c] with no colour run open, stays plain text.
std::vector<TFormatCode> RecognizeFormatting(std::string_view text) {
  std::vector<TFormatCode> codes;
  bool style_open[4] = {};
  // The open colour and background runs, as indexes into `codes`.
  std::optional<size_t> run[2];
  auto close_runs = [&] {
    run[0].reset();
    run[1].reset();
    for (bool& s : style_open) s = false;
  };
  for (size_t pos = 0; pos < text.size();) {
    // A carriage return ends every run and style; it is itself no code and not counted in any run
    // length.
    if (text[pos] == '\r') {
      close_runs();
      ++pos;
      continue;
    }
    std::optional<TFormatCode> code;
    // Once kMaxFormatCodes codes are found, no more brackets are read and the rest is plain text.
    if (text[pos] == '[' && codes.size() < kMaxFormatCodes) code = ReadCode(text, pos);
    if (code) {
      if (code->Kind == TCodeKind::Color || code->Kind == TCodeKind::Background) {
        auto& open = run[code->Kind == TCodeKind::Color ? 0 : 1];
        if (code->Open == open.has_value())
          code.reset();
        else if (code->Open)
          open = codes.size();
        else {
          // The closing completes its opening: EndColor is the closing's own colour, or the start
          // colour for a bare [/c], which makes the run one flat colour.
          TFormatCode& opening = codes[*open];
          opening.Closed = true;
          opening.EndColor = code->HasColor ? code->Color : opening.Color;
          open.reset();
        }
      } else {
        bool& open = style_open[size_t(code->Kind)];
        if (code->Open == open)
          code.reset();
        else
          open = code->Open;
      }
    }
    if (code) {
      pos += code->Length;
      codes.push_back(*code);
      continue;
    }
    // Every plain character, whatever its byte length, adds one to each open run: "[c=4]ab[/c=2]"
    // gives the opening a RunLength of 2.
    const size_t n = Utf8Length(text, pos);
    for (const auto& open : run) {
      if (open) ++codes[*open].RunLength;
    }
    pos += n;
  }
  return codes;
}

// Copies the text between recognized codes; unrecognized brackets and carriage returns stay in it.
std::string StripFormatting(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (const TFormatCode& c : RecognizeFormatting(text)) {
    out.append(text, from, c.Pos - from);
    from = c.Pos + c.Length;
  }
  out.append(text, from);
  return out;
}

namespace {

bool IsRunOpening(const TFormatCode& c) {
  return c.Open && (c.Kind == TCodeKind::Color || c.Kind == TCodeKind::Background);
}

// The codes painting takes: colour and background openings only when closed in time.
std::vector<TFormatCode> PaintedCodes(std::string_view text) {
  std::vector<TFormatCode> codes = RecognizeFormatting(text);
  // An unclosed opening has no closing in the list, so after dropping it its characters are
  // painted as plain text.
  std::erase_if(codes, [](const TFormatCode& c) { return IsRunOpening(c) && !c.Closed; });
  return codes;
}

// Used to centre emoticons vertically: a height of 15 gives 7.5, which rounds to 8.
int RoundHalfEven(double v) {
  return int(std::nearbyint(v));  // the default rounding mode: to nearest, ties to even
}

// The steps over a text that painting, measuring and the HTML form share.
class Stepper {
 public:
  // Measure only adds up widths, Draw also paints and stops once x passes the rectangle, Html
  // writes tags and escaped text and needs no canvas.
  enum class Mode { Measure, Draw, Html };
  struct Mark {
    size_t start, end;  // the item's bytes in the text
    int x;              // x after it
  };

  Stepper(Mode mode, std::string_view text, const std::vector<TFormatCode>& codes,
          const TEmoticonTable& table, IFormattedCanvas* canvas, const TRect& rect)
      : mode_(mode), text_(text), codes_(codes), canvas_(canvas), rect_(rect) {
    // Only the first StandardCount table entries are matched here, each of their codes becoming
    // one matcher entry.
    for (size_t i = 0; i < table.StandardCount(); ++i) {
      for (const auto& code : table.Entries()[i].Codes)
        standard_.Add({code, &table.Entries()[i], nullptr, true});
    }
    // Without a canvas the base style is a default TFontStyle and the base colour 0.
    if (canvas_) {
      style_ = base_style_ = canvas_->BaseStyle();
      color_ = base_color_ = canvas_->BaseColor();
    }
  }

  // From this byte on, characters no longer step colour runs; the shortened draw sets it to the
  // start of the last kept item.
  size_t freeze_from = std::string_view::npos;
  // Measuring records the x after every item only when asked: a name that fits needs one
  // width per run of text, not one per character.
  bool record_marks = false;
  std::vector<Mark> marks;
  std::string html;

  // Returns the final x.
  int Run() {
    // Index of the next code to apply; codes_ is in text order, so comparing one Pos per step is
    // enough.
    size_t next = 0;
    for (size_t pos = 0; pos < text_.size();) {
      // Drawing gives up as soon as x is past the width, returning with the same +3 as the normal
      // end.
      if (mode_ == Mode::Draw && x_ > rect_.Width) return x_ + 3;
      if (next < codes_.size() && codes_[next].Pos == pos) {
        Flush();
        Apply(codes_[next]);
        pos += codes_[next++].Length;
        continue;
      }
      // A carriage return resets brush, runs, style and colour to the base, matching the reset in
      // RecognizeFormatting.
      if (text_[pos] == '\r') {
        SetBrush(std::nullopt);
        Flush();
        text_run_.active = back_run_.active = false;
        SetStyle(base_style_);
        SetColor(base_color_);
        ++pos;
        continue;
      }
      // An emoticon code may not reach into the next formatting code.
      const size_t limit = next < codes_.size() ? codes_[next].Pos : text_.size();
      if (const auto [emoticon, length] = MatchStandard(pos, limit); emoticon) {
        Flush();
        const std::string_view code = text_.substr(pos, length);
        if (mode_ == Mode::Draw) {
          const int top = rect_.Top + rect_.Height / 2 - RoundHalfEven(emoticon->Height / 2.0);
          canvas_->DrawPicture(rect_.Left + x_, top, *emoticon);
        }
        if (mode_ == Mode::Html) xml::AppendEscapedXML(html, code);
        // Each emoticon adds its width plus 2 to x.
        x_ += emoticon->Width + 2;
        for (RunState* r : {&text_run_, &back_run_}) {
          // An emoticon's characters count toward a run's length, as RecognizeFormatting counted
          // them, but do not change the colour; a run they complete is switched off without
          // restoring the base colour.
          if (r->active && (r->v += CharCount(code)) >= r->g) r->active = false;
        }
        Record(pos, pos + length);
        pos += length;
        continue;
      }
      const size_t n = Utf8Length(text_, pos);
      // Characters of one font collect in pending_ so they are measured and drawn as a single
      // string.
      pending_ += text_.substr(pos, n);
      if (mode_ == Mode::Html) xml::AppendEscapedXML(html, text_.substr(pos, n));
      // Step comes after the append, so the colour it sets applies to this character when Step
      // flushes.
      if (pos < freeze_from) Step();
      Record(pos, pos + n);
      pos += n;
    }
    Flush();
    // 3 is added after the last item, on top of the starting x of 4.
    return x_ + 3;
  }

  // Where the canvas starts and ends: its base font.
  void RestoreBase() {
    if (canvas_) canvas_->SetFont(base_style_, base_color_);
  }

  // Closes what the HTML left open.
  void CloseHtml() {
    if (font_open_) html += "</font>";
    if (written_.Underline) html += "</U>";
    if (written_.Italic) html += "</I>";
    if (written_.Bold) html += "</B>";
    if (written_.StrikeOut) html += "</STRIKE>";
  }

 private:
  struct RunState {
    bool active = false;
    uint32_t s = 0, e = 0;
    size_t g = 0, v = 0;
    // Interpolates each 8-bit channel linearly, a + (b - a) * v / g: from 0x000000 to 0x0000FF
    // with g 4 and v 2 the blue channel is 510 / 4 = 127, giving 0x00007F.
    uint32_t At() const {
      uint32_t out = 0;
      for (int shift = 16; shift >= 0; shift -= 8) {
        const int64_t a = (s >> shift) & 0xFF, b = (e >> shift) & 0xFF;
        out |= uint32_t(a + (b - a) * int64_t(v) / int64_t(g)) << shift;
      }
      return out;
    }
  };

  // The first standard code at `pos` that ends before `limit` (the next formatting code).
  std::pair<const TEmoticon*, size_t> MatchStandard(size_t pos, size_t limit) const {
    // The text is cut at `limit`, so a code that would cross the next formatting code does not
    // match.
    const auto* c = standard_.Match(text_.substr(0, limit), pos);
    return c ? std::pair(c->entry, c->code.size()) : std::pair<const TEmoticon*, size_t>{};
  }

  void Record(size_t start, size_t end) {
    // Only positions inside the rectangle can become the cut; x only grows, so measuring
    // stops at the first one outside (a long name costs no more than its visible part).
    if (mode_ != Mode::Measure || !record_marks || past_rect_) return;
    // pending_ is not flushed yet, so its width is added to get the x after this item.
    const int x = x_ + (pending_.empty() ? 0 : canvas_->TextWidth(pending_));
    if (x <= rect_.Width) {
      marks.push_back({start, end, x});
    } else {
      past_rect_ = true;
    }
  }

  // In Html mode only pending_ is cleared; its text was written escaped as it came.
  void Flush() {
    if (pending_.empty()) return;
    if (canvas_ && mode_ != Mode::Html) {
      if (mode_ == Mode::Draw) {
        const int y = rect_.Top + rect_.Height / 2 - canvas_->TextHeight(pending_) / 2;
        canvas_->DrawText(rect_.Left + x_, y, pending_);
      }
      x_ += canvas_->TextWidth(pending_);
    }
    pending_.clear();
  }

  // A character of a colour or background run moves the colour one step.
  void Step() {
    if (text_run_.active) {
      // v runs from 1 to g over the run's characters, so the last one gets exactly the end colour;
      // one more turns the run off and restores the base colour.
      if (++text_run_.v > text_run_.g) {
        text_run_.active = false;
        SetColor(base_color_);
      } else {
        SetColor(text_run_.At());
      }
      // Flushed at once, so every character of a run is drawn on its own in its own colour.
      Flush();
    }
    if (back_run_.active) {
      if (++back_run_.v > back_run_.g) {
        back_run_.active = false;
        SetBrush(std::nullopt);
      } else {
        SetBrush(back_run_.At());
      }
      Flush();
    }
  }

  void Apply(const TFormatCode& c) {
    switch (c.Kind) {
      case TCodeKind::Color:
        if (c.Open) {
          // v starts at 0; the run's first character steps it to 1.
          text_run_ = {true, c.Color, c.EndColor, c.RunLength, 0};
          SetColor(c.Color);
        } else {
          text_run_.active = false;
          // A closing code sets 0x000000, not the base colour.
          SetColor(0x000000);
        }
        return;
      case TCodeKind::Background:
        if (c.Open) {
          back_run_ = {true, c.Color, c.EndColor, c.RunLength, 0};
          SetBrush(c.Color);
        } else {
          back_run_.active = false;
          SetBrush(std::nullopt);
        }
        return;
      default: {
        TFontStyle s = style_;
        bool* flags[] = {&s.Bold, &s.Italic, &s.Underline, &s.StrikeOut};
        *flags[size_t(c.Kind)] = c.Open;
        SetStyle(s);
      }
    }
  }

  void SetStyle(const TFontStyle& s) {
    style_ = s;
    // In Html a tag is written only for a flag that differs from what was written before.
    if (mode_ == Mode::Html) {
      WriteSwitch(written_.Bold, s.Bold, "B");
      WriteSwitch(written_.Italic, s.Italic, "I");
      WriteSwitch(written_.Underline, s.Underline, "U");
      WriteSwitch(written_.StrikeOut, s.StrikeOut, "STRIKE");
    } else if (canvas_) {
      canvas_->SetFont(style_, color_);
    }
  }

  void WriteSwitch(bool& written, bool now, std::string_view tag) {
    if (written == now) return;
    written = now;
    html += now ? "<" : "</";
    html += tag;
    html += '>';
  }

  void SetColor(uint32_t color) {
    color_ = color;
    if (mode_ == Mode::Html) {
      // Nothing is written when the colour already holds: the open font's colour, or the base when
      // no font is open. A change closes the previous font tag first, so font tags never nest.
      if (font_open_ ? font_color_ == color : color == base_color_) return;
      if (font_open_) html += "</font>";
      char buf[32];
      std::snprintf(buf, sizeof buf, "<font color=\"#%06X\">", color);
      html += buf;
      font_open_ = true;
      font_color_ = color;
    } else if (canvas_) {
      canvas_->SetFont(style_, color_);
    }
  }

  void SetBrush(std::optional<uint32_t> color) {
    if (mode_ != Mode::Html && canvas_) canvas_->SetBrush(color);
  }

  Mode mode_;
  std::string_view text_;
  const std::vector<TFormatCode>& codes_;
  TEmoticonMatcher standard_;
  IFormattedCanvas* canvas_;
  TRect rect_;
  // Items start at x 4.
  int x_ = 4;
  bool past_rect_ = false;
  std::string pending_;
  TFontStyle base_style_, style_;
  uint32_t base_color_ = 0, color_ = 0;
  RunState text_run_, back_run_;
  // What the HTML form has written so far.
  TFontStyle written_;
  bool font_open_ = false;
  uint32_t font_color_ = 0;
};

}  // namespace

// Measures the whole text first and draws it as it is when it fits; otherwise measures again with
// cut marks and draws the longest prefix whose x plus the width of "..." fits. Returns the width
// when measuring only, else the final x, and 0 for empty text or when not even one item fits.
int PaintFormattedText(std::string_view /*key*/, IFormattedCanvas& canvas, bool measure_only,
                       std::string_view text, const TRect& rect, const TEmoticonTable& table) {
  if (text.empty()) return 0;
  const std::vector<TFormatCode> codes = PaintedCodes(text);
  // The brush is cleared before each pass so a background left by an earlier pass does not carry
  // over.
  canvas.SetBrush(std::nullopt);
  Stepper measure(Stepper::Mode::Measure, text, codes, table, &canvas, rect);
  const int width = measure.Run();
  measure.RestoreBase();
  if (measure_only) return width;
  if (width <= rect.Width) {
    Stepper draw(Stepper::Mode::Draw, text, codes, table, &canvas, rect);
    const int x = draw.Run();
    draw.RestoreBase();
    return x;
  }
  // Too wide: measure again, this time noting where the text could be cut.
  canvas.SetBrush(std::nullopt);
  Stepper marked(Stepper::Mode::Measure, text, codes, table, &canvas, rect);
  marked.record_marks = true;
  marked.Run();
  marked.RestoreBase();
  const int dots = canvas.TextWidth("...");
  const Stepper::Mark* cut = nullptr;
  // The marks have growing x, so the last one that fits the dots gives the longest prefix.
  for (const auto& m : marked.marks) {
    if (m.x + dots <= rect.Width) cut = &m;
  }
  if (!cut) {
    // No item fits beside the dots, so only the dots are drawn.
    canvas.DrawText(rect.Left, rect.Top, "...");
    return 0;
  }
  // The dots follow a carriage return, so they come in the base font.
  const std::string shortened = std::string(text.substr(0, cut->end)) + "\r...";
  std::vector<TFormatCode> kept = codes;
  // Codes at or after the cut would point past the shortened text and are dropped.
  std::erase_if(kept, [&](const TFormatCode& c) { return c.Pos >= cut->end; });
  canvas.SetBrush(std::nullopt);
  Stepper draw(Stepper::Mode::Draw, shortened, kept, table, &canvas, rect);
  draw.freeze_from = cut->start;
  const int x = draw.Run();
  draw.RestoreBase();
  return x;
}

std::string FormattedNameToHtml(std::string_view text, const TEmoticonTable& table,
                                const TEmoticonOptions& options) {
  const std::vector<TFormatCode> codes = PaintedCodes(text);
  // No canvas is given: the Html pass only builds `html`, and emoticon codes go into it as escaped
  // text.
  Stepper steps(Stepper::Mode::Html, text, codes, table, nullptr, TRect{0, 0, 0, 20});
  steps.Run();
  steps.CloseHtml();
  // ConvertEmoticons then turns the emoticon codes left in the HTML into their HTML form.
  return ConvertEmoticons(steps.html, table, options, true).Html;
}

}  // namespace quillet::chat
