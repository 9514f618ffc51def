// Nesting and size limits of the parser, and walks over trees of any depth.
#include <gtest/gtest.h>

#include <string>

#include "xml/parser.h"

namespace quillet::xml {
namespace {

// Each case feeds this stream opening first, so the stanza under test is read as a child of the
// stream.
constexpr std::string_view kHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";

// Writes depth open tags followed by the matching closing tags, 7 bytes per level, so
// Nested(100000) is 700,000 bytes.
std::string Nested(size_t depth) {
  std::string out;
  out.reserve(depth * 7);
  for (size_t i = 0; i < depth; ++i) out += "<a>";
  for (size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

// The outer element counts as one, so Flat(n) holds n elements in 4n + 3 bytes: one outer pair and
// n − 1 empty children, none deeper than level two.
std::string Flat(size_t elements) {
  std::string out = "<a>";
  out.reserve(elements * 4 + 8);
  for (size_t i = 1; i < elements; ++i) out += "<a/>";
  return out + "</a>";
}

// Accepts every header and counts the stanzas that are delivered.
struct Sink : StreamReader::Sink {
  bool OnHeader(const TXMLObject&) override { return true; }
  void OnStanza(std::unique_ptr<TXMLObject>) override { ++stanzas; }
  int stanzas = 0;
};

struct LimitCase {
  const char* name;
  std::string stanza;
  bool accepted;
  // Text that the reader's error must contain when the case is rejected.
  const char* error = "";
};

TEST(XMLLimits, StanzaDepthAndElementCount) {
  // The 16 MB case is (16 << 20) / 4 − 4 = 4,194,300 elements, which makes 16,777,203 bytes, just
  // under 16 MiB.
  const LimitCase cases[] = {
      {"flat", "<iq/>", true},
      {"at the depth limit", Nested(size_t(kMaxElementDepth)), true},
      {"one level too deep", Nested(size_t(kMaxElementDepth) + 1), false, "nested deeper than 256"},
      {"100,000 deep (0.7 MB)", Nested(100000), false, "nested deeper than 256"},
      {"400,000 deep (2.8 MB)", Nested(400000), false, "nested deeper than 256"},
      {"at the element limit", Flat(kMaxStanzaElements), true},
      {"one element too many", Flat(kMaxStanzaElements + 1), false, "more than 100000 elements"},
      {"4 million empty elements (16 MB)", Flat((size_t(16) << 20) / 4 - 4), false,
       "more than 100000 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReader reader;
    Sink sink;
    ASSERT_EQ(reader.Feed(kHeader, sink), StreamReader::Status::Open);
    // The trailing <after/> shows whether the reader goes on past the stanza: an accepted case
    // delivers two stanzas, and a rejected one delivers none, not even the stanza that follows.
    auto status = reader.Feed(c.stanza + "<after/>", sink);
    if (c.accepted) {
      EXPECT_EQ(status, StreamReader::Status::Open) << reader.error();
      EXPECT_EQ(sink.stanzas, 2);
    } else {
      EXPECT_EQ(status, StreamReader::Status::Failed);
      EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
      EXPECT_EQ(sink.stanzas, 0);
    }
    // The fragment parser keeps the same limits.
    if (c.accepted) {
      EXPECT_NO_THROW(ParseFragment(c.stanza));
    } else {
      EXPECT_THROW(ParseFragment(c.stanza), EXMLError);
    }
  }
}

TEST(XMLLimits, EachStanzaHasItsOwnElementCount) {
  StreamReader reader;
  Sink sink;
  // Together the two stanzas hold twice the limit, so a single Feed that carries the header as
  // well passes only if the count restarts for each stanza.
  std::string two = Flat(kMaxStanzaElements) + Flat(kMaxStanzaElements);
  EXPECT_EQ(reader.Feed(std::string(kHeader) + two, sink), StreamReader::Status::Open)
      << reader.error();
  EXPECT_EQ(sink.stanzas, 2);
}

// Trees built in code have no depth limit; freeing, serialising, copying and encoding them
// must not use the stack in proportion to their depth.
TEST(XMLLimits, DeepTreesAreWalkedWithoutRecursion) {
  constexpr size_t kDepth = 400000;
  auto root = std::make_unique<TXMLObject>("a");
  TXMLObject* leaf = root.get();
  for (size_t i = 1; i < kDepth; ++i) leaf = leaf->AddChild("a");
  leaf->Text = "<&>";
  // The root is level 0, so the last of 400,000 nested elements sits at level 399,999.
  EXPECT_EQ(leaf->Level(), int32_t(kDepth - 1));

  std::string xml = root->GetXML();
  // Each level adds 7 bytes of tags and the leaf's text, stored as is, adds 3, giving 2,800,003
  // bytes.
  EXPECT_EQ(xml.size(), kDepth * 7 + 3);
  EXPECT_TRUE(xml.starts_with("<a><a>"));
  EXPECT_NE(xml.find("<&></a></a>"), std::string::npos);
  // The inner XML drops only the root's 3-byte opening tag and 4-byte closing tag.
  EXPECT_EQ(root->GetXML(true), xml.substr(3, xml.size() - 7));

  auto copy = root->Clone();
  EXPECT_EQ(copy->GetXML(), xml);
  TXMLObject holder("holder");
  TXMLObject* placed = copy->CloneInto(holder);
  EXPECT_EQ(placed->Parent(), &holder);
  // CloneInto sets levels from the new parent: the copy is level 1 under holder and its child
  // level 2, not the 0 and 1 they had before.
  EXPECT_EQ(placed->Level(), 1);
  EXPECT_EQ(placed->GetChild(0)->Level(), 2);

  EncodeParsedTree(*copy);
  // After encoding, the leaf's raw text comes out as entities.
  EXPECT_NE(copy->GetXML().find("&lt;&amp;&gt;</a>"), std::string::npos);

  size_t visited = 0, deepest = 0;
  root->ForEachNode([&](const TXMLObject&, size_t depth) {
    ++visited;
    deepest = std::max(deepest, depth);
  });
  EXPECT_EQ(visited, kDepth);
  EXPECT_EQ(deepest, kDepth - 1);
  // Freeing both trees here, inside the test, exercises the teardown of 400,000 levels.
  root.reset();
  copy.reset();
}

}  // namespace
}  // namespace quillet::xml
