// quillet-cli parse: a captured stream as JSON lines.
#include "cli_run.h"

namespace quillet::cli {
namespace {

TEST(CliParse, PrintsOneJsonLinePerStanza) {
  CliResult r = Cli("parse " QUILLET_FIXTURES "/streams/sample.xml");
  ASSERT_EQ(r.status, 0);
  const auto& lines = r.lines;
  ASSERT_EQ(lines.size(), 9u);  // header, seven stanzas, end
  EXPECT_TRUE(
      lines[0].starts_with("{\"event\":\"stream\",\"name\":\"stream:stream\",\"attributes\":{"
                           "\"xmlns\":\"jabber:client\""));
  // The header line carries only the opening tag's name and attributes, never a children array,
  // even though the stanzas that follow are inside it.
  EXPECT_EQ(lines[0].find("children"), std::string::npos);
  EXPECT_NE(lines[3].find("\"name\":\"Bob & Co\""), std::string::npos);  // decoded once
  EXPECT_NE(lines[4].find("\"text\":\"Back at 5 > later\""), std::string::npos);
  EXPECT_NE(lines[5].find("\"text\":\"Hi Alice <3 \xE2\x98\x83 \xF0\x9F\x98\x80\""),
            std::string::npos);
  // The same stanza line also holds a second text value whose inner markup stays literal text, and
  // whose &lt; keeps one level of escaping, consistent with the decode-once rule checked above.
  EXPECT_NE(lines[5].find("\"text\":\"<span style='font-weight: bold'>Hi Alice</span> &lt;3\""),
            std::string::npos);
  EXPECT_EQ(lines[8], "{\"event\":\"stream-end\"}");
}

TEST(CliParse, StandardInputAndErrors) {
  CliResult ok = Cli("parse -", "<stream:stream><m a='\"q\"'>x\\y\001</m>");
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.out.find("{\"event\":\"stanza\",\"name\":\"m\",\"attributes\":{\"a\":\"\\\"q\\\"\"},"
                        "\"text\":\"x\\\\y\\u0001\""),
            std::string::npos)
      << ok.out;
  // A missing file, a mismatched closing tag, input with no XML and an unknown subcommand each
  // exit 1. No subcommand at all exits 2.
  EXPECT_EQ(Cli("parse /nonexistent/file").status, 1);
  EXPECT_EQ(Cli("parse -", "<stream:stream><a></b>").status, 1);
  EXPECT_EQ(Cli("parse -", "no xml here").status, 1);
  EXPECT_EQ(Cli("frobnicate").status, 1);
  EXPECT_EQ(Cli("").status, 2);
}

// Builds `depth` nested <a> elements, all closed, inside an unclosed stream tag. The depth counts
// only the <a> elements.
std::string Nested(size_t depth) {
  std::string out = "<stream:stream>";
  for (size_t i = 0; i < depth; ++i) out += "<a>";
  for (size_t i = 0; i < depth; ++i) out += "</a>";
  return out;
}

TEST(CliParse, DeepNestingIsRefusedWithItsReason) {
  struct Row {
    size_t depth;
    int status;
  };
  // 256 levels still parse and 257 is the first refused. 300000 checks that a far deeper input
  // gets the same status and message.
  for (const Row& row : {Row{256, 0}, Row{257, 1}, Row{300000, 1}}) {
    SCOPED_TRACE(row.depth);
    CliResult r = Cli("parse -", Nested(row.depth));
    EXPECT_EQ(r.status, row.status);
    if (row.status == 0) {
      // On success the nested elements appear as a children array of the stanza.
      EXPECT_NE(r.out.find("\"children\":[{\"name\":\"a\""), std::string::npos);
    } else {
      EXPECT_NE(r.err.find("nested deeper than 256 levels"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace quillet::cli
