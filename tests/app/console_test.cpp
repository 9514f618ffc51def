// The console's parts keep only their newest entries, and tell the view of each one.
#include "app/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "xml/parser.h"
#include "xml/xmlobject.h"

namespace quillet::app {
namespace {

struct CountingView : IConsoleView {
  size_t added = 0;
  void LogAdded(const TLogEntry&) override { ++added; }
  void StanzaAdded(const TConsoleStanza&) override { ++added; }
  void MarksChanged() override {}
  void Cleared() override {}
  void EventAdded(const TEventRow&) override { ++added; }
};

TEST(Console, EachPartKeepsItsNewestEntries) {
  struct Case {
    const char* part;
    size_t bound;
    std::function<void(TConsole&, size_t)> add;
    // The text of the i-th entry the part holds now.
    std::function<std::string(const TConsole&, size_t)> text;
    std::function<size_t(const TConsole&)> size;
  };
  const Case cases[] = {
      {"log", TConsole::kMaxLogEntries, [](TConsole& c, size_t i) { c.Log(std::to_string(i)); },
       [](const TConsole& c, size_t i) { return c.LogEntries()[i].text; },
       [](const TConsole& c) { return c.LogEntries().size(); }},
      {"stanzas", TConsole::kMaxStanzas,
       [](TConsole& c, size_t i) {
         c.AddTraffic("<iq id='" + std::to_string(i) + "'/>", TDirection::Sent);
       },
       [](const TConsole& c, size_t i) { return c.Node(c.Stanzas()[i]).caption; },
       [](const TConsole& c) { return c.Stanzas().size(); }},
      {"events", TConsole::kMaxEvents,
       [](TConsole& c, size_t i) { c.AddEvent(TEventKind::Other, "fm", std::to_string(i)); },
       [](const TConsole& c, size_t i) { return c.Events()[i].detail; },
       [](const TConsole& c) { return c.Events().size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    TConsole console;
    CountingView view;
    console.SetView(&view);
    const size_t total = 100000;
    for (size_t i = 0; i < total; ++i) c.add(console, i);
    EXPECT_EQ(view.added, total);
    ASSERT_EQ(c.size(console), c.bound);
    const std::string first = c.text(console, 0), last = c.text(console, c.bound - 1);
    EXPECT_NE(first.find(std::to_string(total - c.bound)), std::string::npos) << first;
    EXPECT_NE(last.find(std::to_string(total - 1)), std::string::npos) << last;
  }
}

// Big stanzas are bounded by their text too: the newest that fit, and at least the last one.
TEST(Console, StanzasKeepTheNewestTextThatFits) {
  TConsole console;
  const std::string body(1000, 'x');
  const size_t total = 3 * TConsole::kMaxStanzaBytes / body.size();
  for (size_t i = 0; i < total; ++i) {
    console.AddTraffic(
        "<message id='" + std::to_string(i) + "'><body>" + body + "</body></message>",
        TDirection::Received);
  }
  const auto& held = console.Stanzas();
  size_t bytes = 0;
  for (const TConsoleStanza& s : held) bytes += s.xml.size();
  EXPECT_LE(bytes, TConsole::kMaxStanzaBytes);
  EXPECT_GT(bytes + held.back().xml.size(), TConsole::kMaxStanzaBytes);
  EXPECT_LT(held.size(), TConsole::kMaxStanzas);
  EXPECT_NE(held.front().xml.find("id=\"" + std::to_string(total - held.size()) + "\""),
            std::string::npos)
      << held.front().xml.substr(0, 40);
  console.AddTraffic("<iq>" + std::string(TConsole::kMaxStanzaBytes, 'y') + "</iq>",
                     TDirection::Sent);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().direction, TDirection::Sent);
}

// A stanza keeps its text only; the tree made from it again is the one the traffic parsed
// into (text decoded, attribute values as received), with the search marks.
TEST(Console, StanzaTreesComeBackFromTheirTextDecodedAndMarked) {
  struct Case {
    const char* traffic;
    const char* search;
    const char* flat;  // the tree: caption, '*' when marked, children in braces
  };
  const Case cases[] = {
      {"<message to='a@b/c' type='chat'><body>1 &lt; 2 &amp;&amp; 3 &gt; 0</body></message>", "",
       "message [to=a@b/c] [type=chat]{body{<1 < 2 && 3 > 0>}}"},
      {"<presence from='r&amp;j@x'><status>&quot;out&apos;</status><x xmlns='u'/></presence>",
       "out", "presence [from=r&amp;j@x]*{status*{<\"out'>*}x [xmlns=u]}"},
      {"<iq type=\"result\"><query xmlns='jabber:iq:roster'><item jid='a@x' name=\"&#233;va's\">"
       "<group>G</group></item></query></iq>",
       "va",
       "iq [type=result]*{query [xmlns=jabber:iq:roster]*{item [jid=a@x] "
       "[name=&#233;va's]*{group{<G>}}}}"},
  };
  const std::function<std::string(const TConsoleNode&)> flat = [&](const TConsoleNode& n) {
    std::string out = n.caption + (n.marked ? "*" : "");
    if (n.children.empty()) return out;
    out += "{";
    for (const TConsoleNode& c : n.children) out += flat(c);
    return out + "}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traffic);
    TConsole console;
    console.SetSearchText(c.search);
    console.AddTraffic(c.traffic, TDirection::Received);
    ASSERT_EQ(console.Stanzas().size(), 1u);
    EXPECT_EQ(flat(console.Node(console.Stanzas()[0])), c.flat);
    // The marks follow the search text set later; unmarked, it is the tree of the traffic.
    console.SetSearchText("");
    EXPECT_EQ(flat(console.Node(console.Stanzas()[0])),
              flat(ConsoleNode(*xml::ParseFragment(c.traffic).front())));
  }
}

}  // namespace
}  // namespace quillet::app
