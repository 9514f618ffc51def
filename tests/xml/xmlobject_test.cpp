/*
 * Checks the element tree type: serialisation writes attributes, text and children exactly as
 * stored, attribute names match without regard to case, and each child is owned by its parent
 * until it is detached, released or deleted. Levels are set when an element is placed and are not
 * changed by Detach, while clones placed into another element take their levels from it.
 * ParseFragment keeps attribute values undecoded, so EncodeParsedTree and AttributeForSending
 * prepare a parsed tree to be sent again. EscapeXML and UnescapeXML handle the five named entities
 * and numeric references, and broken input raises EConvertError.
 */
#include "xml/xmlobject.h"

#include <gtest/gtest.h>

#include "xml/parser.h"

namespace quillet::xml {
namespace {

TEST(XMLObject, SerialisesExactlyAsStored) {
  TXMLObject iq("iq");
  iq.SetAttribute("type", "get");
  iq.SetAttribute("id", "a1");
  // Attributes come out in the order they were set, between double quotes, and an element with no
  // text and no children closes itself.
  EXPECT_EQ(iq.GetXML(), "<iq type=\"get\" id=\"a1\"/>");

  TXMLObject presence("presence");
  presence.Text = "t&";  // not escaped: builders escape before they store
  presence.AddChild("show")->Text = "away";
  presence.AddChild("status")->Text = "out";
  EXPECT_EQ(presence.GetXML(), "<presence>t&<show>away</show><status>out</status></presence>");
  // GetXML(true) writes only the children: the element's own text is left out along with its tags.
  EXPECT_EQ(presence.GetXML(true), "<show>away</show><status>out</status>");
}

TEST(XMLObject, Attributes) {
  TXMLObject e("query");
  e.SetAttribute("xmlns", "jabber:iq:roster");
  e.SetAttribute("ver", "a=b=c");
  // Attribute names are looked up without regard to case, a value keeps any = signs, and a name
  // that is not present gives an empty string.
  EXPECT_EQ(e.GetAttribute("XMLNS"), "jabber:iq:roster");
  EXPECT_EQ(e.GetAttribute("ver"), "a=b=c");
  EXPECT_EQ(e.GetAttribute("missing"), "");

  e.SetAttribute("XmlNs", "other");  // replaces in place, keeps the stored name
  ASSERT_EQ(e.AttributeCount(), 2u);
  EXPECT_EQ(e.AttributeName(0), "xmlns");
  EXPECT_EQ(e.AttributeValue(0), "other");

  // An empty value removes the attribute, and AddAttribute with an empty value adds nothing, so
  // the count stays at 1.
  e.SetAttribute("xmlns", "");
  EXPECT_EQ(e.AttributeCount(), 1u);
  EXPECT_EQ(e.GetAttribute("xmlns"), "");
  e.AddAttribute("empty", "");
  EXPECT_EQ(e.AttributeCount(), 1u);
}

TEST(XMLObject, ChildrenAndLevels) {
  TXMLObject root("r");
  TXMLObject* a = root.AddChild("x");
  TXMLObject* b = root.AddChild("x");
  TXMLObject* deep = b->AddChild("y");
  EXPECT_EQ(root.Level(), 0);
  EXPECT_EQ(deep->Level(), 2);
  EXPECT_EQ(deep->Parent(), b);
  // FindChild returns the first child with the name, a rather than b.
  EXPECT_EQ(root.FindChild("x"), a);
  EXPECT_EQ(root.FindChild("y"), nullptr);
  // An index outside 0 to ChildCount − 1, negative ones included, gives null instead of throwing.
  EXPECT_EQ(root.GetChild(-1), nullptr);
  EXPECT_EQ(root.GetChild(2), nullptr);
  EXPECT_EQ(root.GetChild(1), b);

  // Detach hands ownership to the caller and clears the parent pointer; b stays alive through
  // taken.
  std::unique_ptr<TXMLObject> taken = b->Detach();
  EXPECT_EQ(taken.get(), b);
  EXPECT_EQ(b->Parent(), nullptr);
  EXPECT_EQ(b->Level(), 1);  // the level is fixed at creation
  EXPECT_EQ(root.ChildCount(), 1u);

  root.DeleteChild(a);
  EXPECT_EQ(root.ChildCount(), 0u);
  // DeleteChild accepts only a direct child; deep was never a child of root, so the call throws.
  EXPECT_THROW(root.DeleteChild(deep), EXMLError);
}

TEST(XMLObject, ReleasedChildrenOutliveTheirParent) {
  auto parent = std::make_unique<TXMLObject>("p");
  parent->AddChild("a")->AddChild("b");
  parent->AddChild("c");
  // ReleaseChildren moves out the direct children together with their subtrees, so freeing the
  // parent leaves them whole.
  auto children = parent->ReleaseChildren();
  parent.reset();
  ASSERT_EQ(children.size(), 2u);
  for (const auto& c : children) EXPECT_EQ(c->Parent(), nullptr);
  EXPECT_EQ(children[0]->GetXML(), "<a><b/></a>");
}

TEST(XMLObject, CloneOfParsedStanzaSerialisesIdentically) {
  auto parsed = ParseFragment(
      "<message to='a@b' type='chat'><body>x &amp; y</body><x xmlns='j:x'><i n='1'/></x>"
      "</message>");
  ASSERT_EQ(parsed.size(), 1u);
  auto copy = parsed[0]->Clone();
  EXPECT_EQ(copy->GetXML(), parsed[0]->GetXML());
  TXMLObject holder("h");
  TXMLObject* inner = parsed[0]->CloneInto(holder);
  EXPECT_EQ(inner->Parent(), &holder);
  // Levels count from holder: the message is 1, its second child x is 2, and x's child i is 3.
  EXPECT_EQ(inner->GetChild(1)->GetChild(0)->Level(), 3);
}

TEST(XMLObject, ParsedTreeIsEncodedBeforeItGoesBackOut) {
  struct Case {
    const char* raw;
    const char* sent;
  };
  // Values are kept undecoded by the parser; whatever quote enclosed them, they must stay
  // one attribute between double quotes.
  for (const Case& c : std::initializer_list<Case>{
           {"plain@x/r", "plain@x/r"},
           {"a&amp;b", "a&amp;b"},
           {"say \"hi\"", "say &quot;hi&quot;"},
           {"1 < 2 & 3", "1 &lt; 2 &amp; 3"},
           {"&#65;&bogus;", "&amp;#65;&amp;bogus;"},  // an unknown entity is text
           {"it's", "it&apos;s"},
       }) {
    // Values arrive as the parser kept them: existing named entities stay, bare quotes,
    // apostrophes, < and & are escaped, and a numeric or unknown reference becomes text with its &
    // escaped.
    EXPECT_EQ(AttributeForSending(c.raw), c.sent) << c.raw;
  }
  auto parsed = ParseFragment(
      "<iq from='q\"t@x' id='e&amp;1'><data a='&lt;b/&gt;'>1 &lt; 2 &amp; <i>&quot;</i></data>"
      "</iq>");
  ASSERT_EQ(parsed.size(), 1u);
  // Encoding rewrites the attributes and text of the whole tree in place; GetXML alone writes them
  // as they are stored.
  EncodeParsedTree(*parsed[0]);
  const std::string out = parsed[0]->GetXML();
  EXPECT_EQ(out,
            "<iq from=\"q&quot;t@x\" id=\"e&amp;1\"><data a=\"&lt;b/&gt;\"><i>&quot;</i></data>"
            "</iq>");
  // And it parses back to what came in.
  EXPECT_EQ(ParseFragment(out)[0]->GetChild(0)->GetChild(0)->Text, "\"");
}

TEST(EscapeXML, FiveEntitiesOtherBytesUntouched) {
  EXPECT_EQ(EscapeXML("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // Bytes other than the five characters pass through unchanged, even ones that are not valid
  // UTF-8.
  EXPECT_EQ(EscapeXML("\xC3\xA9t\xC3\xA9 \x80\xFF"), "\xC3\xA9t\xC3\xA9 \x80\xFF");
  EXPECT_EQ(UnescapeXML(EscapeXML("<&'\">")), "<&'\">");
}

struct UnescapeCase {
  const char* in;
  const char* out;
};

TEST(UnescapeXML, Decodes) {
  const UnescapeCase cases[] = {
      {"a &lt; b", "a < b"},
      {"&amp;&gt;&quot;&apos;", "&>\"'"},
      {"&#65;&#x41;&#X41;&#0x41;&#$41;", "AAAAA"},
      {"&#233;", "\xC3\xA9"},             // é as UTF-8, not its low byte
      {"&#x2603;", "\xE2\x98\x83"},       // snowman
      {"&#x1F600;", "\xF0\x9F\x98\x80"},  // outside the basic plane
      {"plain", "plain"},
  };
  // Numeric references may be decimal or hex, and each becomes the UTF-8 bytes of its code point,
  // up to four of them.
  for (const auto& c : cases) EXPECT_EQ(UnescapeXML(c.in), c.out) << c.in;
}

TEST(UnescapeXML, RejectsUnknownAndBrokenReferences) {
  const char* bad[] = {"x &nbsp; y",     "&a",     "&",    "&#65",     "&#;",
                       "&#x;",           "&#12a;", "&#0;", "&#xD800;", "&#x110000;",
                       "&#99999999999;", "&am;"};
  // Unknown names, a missing semicolon, empty or non-digit numbers, zero, surrogates, code points
  // above 0x10FFFF and overlong numbers all raise EConvertError.
  for (const char* in : bad) EXPECT_THROW(UnescapeXML(in), EConvertError) << in;
  try {
    UnescapeXML("ab&nbsp;");
    FAIL();
  } catch (const EConvertError& e) {
    // The message shows the & and the character after it, along with the & at zero-based position
    // 2.
    EXPECT_STREQ(e.what(), "Invalid HTML encoded character (&n) at position 2");
  }
}

}  // namespace
}  // namespace quillet::xml
