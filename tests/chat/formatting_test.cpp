// Formatting codes in names: what is recognised, stripped, painted and written as HTML.
#include "chat/formatting.h"

#include <gtest/gtest.h>

#include <optional>

#include "pictures_fixture.h"

namespace quillet::chat {
namespace {

// Every character 10 pixels wide and high; records what is drawn and how.
class RecordingCanvas : public IFormattedCanvas {
 public:
  struct Drawn {
    int x, y;
    std::string text;  // "@" + first code for a picture
    uint32_t color;
    TFontStyle style;
    std::optional<uint32_t> brush;
  };

  TFontStyle BaseStyle() const override { return {}; }
  uint32_t BaseColor() const override { return 0x123456; }
  void SetFont(const TFontStyle& style, uint32_t color) override {
    style_ = style;
    color_ = color;
  }
  void SetBrush(std::optional<uint32_t> color) override { brush_ = color; }
  int TextWidth(std::string_view text) override { return 10 * int(text.size()); }
  int TextHeight(std::string_view) override { return 10; }
  void DrawText(int x, int y, std::string_view text) override {
    drawn.push_back({x, y, std::string(text), color_, style_, brush_});
  }
  void DrawPicture(int x, int y, const TEmoticon& p) override {
    drawn.push_back({x, y, "@" + p.Codes.front(), color_, style_, brush_});
  }

  // The drawn texts joined, and the colour each character was drawn in.
  std::string Text() const {
    std::string s;
    for (const auto& d : drawn) s += d.text;
    return s;
  }
  std::vector<uint32_t> CharColors() const {
    std::vector<uint32_t> c;
    for (const auto& d : drawn) c.insert(c.end(), d.text.size(), d.color);
    return c;
  }

  std::vector<Drawn> drawn;
  TFontStyle style_;
  uint32_t color_ = 0x123456;
  std::optional<uint32_t> brush_;
};

TEST(StripFormatting, RemovesRecognisedCodesOnly) {
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "[b][/b]";
    return s;
  }();
  // Only the first 256 codes (128 pairs) are codes; the rest stays as text.
  std::string rest;
  for (int i = 0; i < 150 - 128; ++i) rest += "[b][/b]";
  const struct {
    std::string in, out;
  } cases[] = {
      {"[c=4]Red[/c]", "Red"},
      {"[C=4]Red[/C]", "[C=4]Red[/C]"},        // codes are lower case
      {"[c=17]Red[/c]", "[c=17]Red[/c]"},      // 17 is no colour
      {"[c=#00ff00]g[/c=#0000FF]", "g"},       // hex digits in either case
      {"[c=#12345]x[/c]", "[c=#12345]x[/c]"},  // five digits
      {"[c=100]x[/c]", "[c=100]x[/c]"},        // three digits
      {"[b]bold", "bold"},                     // an open style is removed all the same
      {"[c=4]open", "open"},                   // and an unclosed colour
      {"[b][b]x[/b][/b]", "[b]x[/b]"},         // no nesting of one style
      {"[c=4][c=5]x[/c]", "[c=5]x"},           // one colour run at a time
      {"[b]a\r[/b]b", "a\r[/b]b"},             // a carriage return closes every code
      {"[a=18]x[/a][u][i][s]y[/s][/i][/u]", "xy"},
      {"[/b]x", "[/b]x"},  // closing what is not open
      {"[b", "[b"},
      {many, rest},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFormatting(c.in), c.out) << c.in;
}

TEST(RecognizeFormatting, RunLengthCountsCharactersOfNoOtherCode) {
  // Four characters between the colour codes: "a", "é" (two bytes), ":)" (emoticon text).
  const auto codes = RecognizeFormatting("[c=4]a[b]é:)[/b][/c]");
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_TRUE(codes[0].Closed);
  EXPECT_EQ(codes[0].RunLength, 4u);
  EXPECT_EQ(codes[0].EndColor, 0xFF0000u);
  EXPECT_FALSE(RecognizeFormatting("[c=4]a\r[/c]")[0].Closed);
}

struct PaintFixture : ::testing::Test {
  PaintFixture() { table.SetStandard({{"smile", {":)"}, testing::Png(16, 12)}}); }
  int Paint(std::string_view text, int width, bool measure = false) {
    return PaintFormattedText("item", canvas, measure, text, TRect{100, 50, width, 20}, table);
  }
  TEmoticonTable table;
  RecordingCanvas canvas;
};

TEST_F(PaintFixture, ColourCodesPaintTheirCharacters) {
  const uint32_t base = 0x123456, red = 0xFF0000;
  const struct {
    std::string text, drawn;
    std::vector<uint32_t> colors;
  } cases[] = {
      {"[c=4]Red[/c]", "Red", {red, red, red}},
      {"[C=4]Red[/C]", "[C=4]Red[/C]", std::vector<uint32_t>(12, base)},
      {"[c=17]Red[/c]", "[c=17]Red[/c]", std::vector<uint32_t>(13, base)},
      // A colour without its closing is text when painting.
      {"[c=4]Red", "[c=4]Red", std::vector<uint32_t>(8, base)},
      // Gradient: each character takes the colour of its step.
      {"[c=#FF0000]ab[/c=#0000FF]", "ab", {0x80007F, 0x0000FF}},
      // After a closing the text is black, not the base colour.
      {"[c=4]R[/c]x", "Rx", {red, 0x000000}},
  };
  for (const auto& c : cases) {
    canvas.drawn.clear();
    Paint(c.text, 1000);
    EXPECT_EQ(canvas.Text(), c.drawn) << c.text;
    EXPECT_EQ(canvas.CharColors(), c.colors) << c.text;
    EXPECT_EQ(canvas.color_, base) << "base font restored after " << c.text;
  }
}

TEST_F(PaintFixture, StylesBackgroundAndPictures) {
  const int width = Paint("[b]x[a=4]y[/a]:)z", 1000);
  ASSERT_EQ(canvas.drawn.size(), 4u);
  EXPECT_TRUE(canvas.drawn[0].style.Bold);
  EXPECT_FALSE(canvas.drawn[0].brush.has_value());
  EXPECT_EQ(canvas.drawn[1].brush, 0xFF0000u);
  // The picture: after x (4) and two characters, centred on the rectangle's middle.
  EXPECT_EQ(canvas.drawn[2].text, "@:)");
  EXPECT_EQ(canvas.drawn[2].x, 100 + 24);
  EXPECT_EQ(canvas.drawn[2].y, 50 + 10 - 6);
  EXPECT_FALSE(canvas.drawn[2].brush.has_value());
  EXPECT_EQ(canvas.drawn[3].x, 100 + 24 + 16 + 2);
  EXPECT_TRUE(canvas.drawn[3].style.Bold) << "an open bold lasts to the end";
  EXPECT_EQ(width, 24 + 18 + 10 + 3);
  EXPECT_FALSE(canvas.style_.Bold);
}

TEST_F(PaintFixture, MeasureOnlyDrawsNothing) {
  EXPECT_EQ(Paint("abc", 0, true), 4 + 30 + 3);
  EXPECT_EQ(Paint("", 100), 0);
  EXPECT_TRUE(canvas.drawn.empty());
}

TEST_F(PaintFixture, NameWiderThanItsRectangleEndsInDots) {
  // "..." is 30 wide: after "a" x is 14, 14 + 30 fits in 50, 24 + 30 does not.
  const int width = Paint("[b]abcdefghij", 50);
  ASSERT_EQ(canvas.drawn.size(), 2u);
  EXPECT_EQ(canvas.drawn[0].text, "a");
  EXPECT_TRUE(canvas.drawn[0].style.Bold);
  EXPECT_EQ(canvas.drawn[1].text, "...");
  EXPECT_FALSE(canvas.drawn[1].style.Bold) << "the dots come in the base font";
  EXPECT_EQ(canvas.drawn[1].x, 100 + 14);
  EXPECT_EQ(width, 14 + 30 + 3);
}

TEST_F(PaintFixture, WhenNoCharacterFitsOnlyDotsAreDrawn) {
  EXPECT_EQ(Paint("abcdef", 30), 0);
  ASSERT_EQ(canvas.drawn.size(), 1u);
  EXPECT_EQ(canvas.drawn[0].text, "...");
  EXPECT_EQ(canvas.drawn[0].x, 100);
  EXPECT_EQ(canvas.drawn[0].y, 50);
}

TEST(FormattedNameToHtml, WritesStylesColoursAndEscapedText) {
  TEmoticonTable table;
  table.SetStandard({{"smile", {":)"}, testing::Png(16, 12)}});
  const struct {
    std::string name, html;
  } cases[] = {
      {"[b]bold", "<B>bold</B>"},
      {"[b]x[i]y", "<B>x<I>y</I></B>"},
      {"[u]a[/u][s]b", "<U>a</U><STRIKE>b</STRIKE>"},
      {"<script>&", "&lt;script&gt;&amp;"},
      // The step is written after its character: the first letter has the opening colour.
      {"[c=#FF0000]ab[/c=#0000FF]",
       "<font color=\"#FF0000\">a</font><font color=\"#80007F\">b</font>"
       "<font color=\"#0000FF\"></font><font color=\"#000000\"></font>"},
      {"[c=4]Red", "[c=4]Red"},
      {"[a=4]bg[/a]", "bg"},
      // A formatting code inside an emoticon code wins: no picture.
      {":[b])", ":<B>)</B>"},
      {"hi :)",
       "hi <img src=\"*emoint:)\" Alt=\":)\" Width=\"16\" Height=\"12\" align=\"absmiddle\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormattedNameToHtml(c.name, table, {}), c.html) << c.name;
  EXPECT_EQ(FormattedNameToHtml("hi :)", table, {false, true}), "hi :)");
}

}  // namespace
}  // namespace quillet::chat
