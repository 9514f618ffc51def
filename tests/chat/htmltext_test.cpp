// Emoticon codes, links and plain text out of message HTML.
#include "chat/htmltext.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/process.h"
#include "pictures_fixture.h"

namespace quillet::chat {
namespace {

// Copies the picture through unchanged, as JPEG bytes of the same size would be.
struct KeepCodec : IPictureCodec {
  // Returns a JPEG built by testing::Jpeg from the input's width, height and last byte, or nullopt
  // when the picture's info cannot be read.
  std::optional<std::string> ToJpeg(std::string_view picture, int) override {
    auto info = ReadPictureInfo(picture);
    return info ? std::optional(testing::Jpeg(info->Width, info->Height, picture.back()))
                : std::nullopt;
  }
};

struct ConvertFixture : ::testing::Test {
  // The table holds two standard entries, smile then grin, and that order decides overlaps. The
  // custom folder is the temp dir with a trailing separator. One 120 by 30 picture is added under
  // "(cat)", and cat keeps its hash, which names the picture in converted HTML.
  ConvertFixture() {
    table.SetStandard(
        {{"smile", {":)"}, testing::Png(16, 12)}, {"grin", {":))", ":D"}, testing::Png(20, 20)}});
    table.LoadCustom((dir.path() / "").string());
    EXPECT_EQ(table.AddCustom(testing::Png(120, 30, 1), "(cat)", codec), TEmoticonError::None);
    cat = table.Entries().back().Hash;
  }
  // Wraps ConvertEmoticons and keeps only the HTML.
  std::string Convert(std::string_view html, TEmoticonOptions o = {}, bool standard_only = false,
                      const TEmoList* list = nullptr) {
    return ConvertEmoticons(html, table, o, standard_only, list).Html;
  }
  // Builds the exact tag the converter writes, including the Alt, Width and Height capitalisation
  // and align="absmiddle".
  static std::string Img(std::string_view src, std::string_view alt, int w, int h) {
    return "<img src=\"" + std::string(src) + "\" Alt=\"" + std::string(alt) + "\" Width=\"" +
           std::to_string(w) + "\" Height=\"" + std::to_string(h) + "\" align=\"absmiddle\">";
  }
  fixtures::TempDir dir{"emoticons"};
  KeepCodec codec;
  TEmoticonTable table;
  std::string cat;
};

TEST_F(ConvertFixture, FirstMatchInTableOrderWins) {
  const std::string smile = Img("*emoint:)", ":)", 16, 12);
  const std::string grin = Img("*emoint:D", ":D", 20, 20);
  const std::string catimg = Img("*emoticon" + cat, "(cat)", 60, 15);  // 120 x 30 shown halved
  // &lt;, &gt; and &amp; pass through as entities, but &nbsp; becomes &amp;nbsp;. A bare < or > in
  // text is escaped, and a > inside a quoted attribute does not end the tag.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a:)b", "a" + smile + "b"},
      // ":))" of the later entry is hidden by ":)" of the earlier one.
      {":))", smile + ")"},
      {":D:D", grin + grin},
      {"(cat)", catimg},
      {"<b>:)</b>", "<b>" + smile + "</b>"},
      {"<img src=\"x.png\">a", "<img src=\"x.png\">a"},  // one character after the last tag
      {"&lt;b&gt; &amp; &nbsp;", "&lt;b&gt; &amp; &amp;nbsp;"},
      {"a<b", "a&lt;b"},  // a "<" that opens no tag is text
      {"<a title=\"x>y\">:)", "<a title=\"x>y\">" + smile},
      {"x > y", "x &gt; y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in), c.out) << c.in;
}

TEST_F(ConvertFixture, OptionsChooseWhatIsConverted) {
  const std::string smile = Img("*emoint:)", ":)", 16, 12);
  const std::string catimg = Img("*emoticon" + cat, "(cat)", 60, 15);
  // The first option turns standard codes on and the second turns custom codes on; standard_only
  // suppresses custom codes even when the second option is on.
  const struct {
    TEmoticonOptions options;
    bool standard_only;
    std::string out;
  } cases[] = {
      {{true, true}, false, smile + catimg}, {{true, true}, true, smile + "(cat)"},
      {{false, true}, false, ":)" + catimg}, {{true, false}, false, smile + "(cat)"},
      {{false, false}, false, ":)(cat)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Convert(":)(cat)", c.options, c.standard_only), c.out) << c.out;
  // With both off a contact's "<b>" (escaped by whoever made the HTML) stays text.
  EXPECT_EQ(Convert("&lt;b&gt;hi", {false, false}), "&lt;b&gt;hi");
}

TEST_F(ConvertFixture, SendersListComesFirstAndOnlyWithCustomOn) {
  const std::string h(40, 'a');
  // The entry with an empty code never matches, and the quote in "q\"" is escaped in Alt. The
  // sender's tags carry no Width or Height.
  const TEmoList list = {{"", h}, {":)", h}, {"q\"", h}};
  const std::string sender = "<img src=\"*emoticon" + h + "\" Alt=\":)\" align=\"absmiddle\">";
  EXPECT_EQ(Convert(":)", {}, false, &list), sender);
  EXPECT_EQ(Convert("q\"", {}, false, &list),
            "<img src=\"*emoticon" + h + "\" Alt=\"q&quot;\" align=\"absmiddle\">");
  // With custom codes off, the sender's list is ignored and the standard smile is used.
  EXPECT_EQ(Convert(":)", {true, false}, false, &list), Img("*emoint:)", ":)", 16, 12));
}

TEST_F(ConvertFixture, OutgoingListNamesEachCustomCodeOnce) {
  // (cat) is listed once, although used twice, at its stored 120 by 30 rather than the 60 by 15
  // shown. Standard codes are not listed.
  const TConvertedText first = ConvertEmoticons("(cat) :) (cat)", table, {});
  EXPECT_EQ(first.EmoticonList,
            "<icon text=\"(cat)\" hash=\"" + cat + "\" width=\"120\" height=\"30\"/>");
  EXPECT_EQ(ConvertEmoticons(":)", table, {}).EmoticonList, "") << "restarts every conversion";
}

TEST(DetectLinks, WebAddressesBecomeLinks) {
  // The href is "#url" followed by the address, and the link text is the address.
  auto link = [](std::string_view url) {
    return "<a href=\"#url" + std::string(url) + "\">" + std::string(url) + "</a>";
  };
  const struct {
    std::string in, out;
  } cases[] = {
      {"see http://a.com, ok", "see " + link("http://a.com") + ", ok"},
      {"HTTPS://A.COM/x?y=1", link("HTTPS://A.COM/x?y=1")},
      {"http://a.com http://b.com", link("http://a.com") + " " + link("http://b.com")},
      {"www.x..y www.example. http://localhost", "www.x..y www.example. http://localhost"},
      {"<b>www.a.com</b>", "<b>" + link("www.a.com") + "</b>"},
      {"<br>x", "<br>x"},
      {"a &amp; b", "a &amp; b"},
      {"www.á.hu!", link("www.á.hu") + "!"},
      {"http://a.com/?x=1&amp;y=2",
       "<a href=\"#urlhttp://a.com/?x=1&amp;y=2\">"
       "http://a.com/?x=1&amp;y=2</a>"},
      {"wwwa.com", "wwwa.com"},
      {"\"www.a.com\"", "&quot;" + link("www.a.com") + "&quot;"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectLinks(c.in), c.out) << c.in;
}

TEST(SanitizeXhtml, KeepsOnlySimpleTextMarkup) {
  // Only span styles for colour and weight survive, rewritten as "name: value; ". Links, images
  // and scripts keep just their text, and url() values are dropped. Stray closing tags vanish,
  // misnested tags close in order, open tags close at the end, and <br> becomes <br/>.
  const struct {
    std::string in, out;
  } cases[] = {
      {"<span style=\"color: #FF0000;font-weight:bold\">hi</span>",
       "<span style=\"color: #FF0000; font-weight: bold; \">hi</span>"},
      {"<SPAN STYLE='COLOR: red'>a</SPAN>", "<span style=\"color: red; \">a</span>"},
      {"<a href=\"javascript:x\">click</a>", "click"},
      {"<img src=\"http://example.invalid/x.png\"/>:)", ":)"},
      {"<script>alert(1)</script>", "alert(1)"},
      {"<span style=\"background: url(http://x); color: red\">a</span>",
       "<span style=\"color: red; \">a</span>"},
      {"<span style='color:red\" onclick=\"x'>a</span>", "<span>a</span>"},
      {"<b>x</div></b>", "<b>x</b>"},
      {"<b><i>x</b>y</i>", "<b><i>x</i></b>y"},
      {"<p>a<br/>b<br>c", "<p>a<br/>b<br/>c</p>"},
      {"&lt;b&gt; &amp;", "&lt;b&gt; &amp;"},
      {"a < b > c", "a &lt; b &gt; c"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeXhtml(c.in), c.out) << c.in;
}

TEST(HtmlToPlainText, DropsTagsAndDecodesRuns) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<b>a</b>&lt;c&gt;", "a<c>"},
      {"<img src=\"x\">b", "b"},
      {"a<b", "a<b"},
      {"&#233;&bogus;", "é&bogus;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToPlainText(c.in), c.out) << c.in;
}

TEST(OpenElements, CountsWhatALineLeavesOpen) {
  const struct {
    std::string in;
    int open;
  } cases[] = {
      {"<div><table width=\"100%\" border=\"0\"><tr><td><p>a.pdf<br/>", 5},
      {"<a href=\"#as1\" style=\"color: #DE1D26;\">Accept</a>&nbsp;&nbsp;", 0},
      {"</p></td></tr></table></div>", -5},
      {"<a name=\"46369.5\"/>\r<div>x</div>", 0},
      {"<img src=\"*skinimgfile\" width=\"33\"><br><!-- <div> --><td title=\"a>b\">", 1},
      {"a &lt;div&gt; < b", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenElements(c.in), c.open) << c.in;
}

TEST(EmoList, TextFormRoundTripsAndDropsBrokenLines) {
  const std::string h1(40, '1'), h2(40, 'f');
  const TEmoList list = {{":)", h1}, {"a=b", h2}};
  EXPECT_EQ(ParseEmoList(EmoListText(list)), list);
  // Lines with an empty code, or whose hash is "short" instead of 40 characters, are dropped, and
  // CRLF endings are accepted.
  EXPECT_EQ(ParseEmoList("=" + h1 + "\nx=short\ny=" + h2 + "\r\n"), (TEmoList{{"y", h2}}));
}

}  // namespace
}  // namespace quillet::chat
