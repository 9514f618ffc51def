// The console's parts keep only their newest entries, and tell the view of each one.
#include "app/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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
       [](const TConsole& c, size_t i) { return c.Stanzas()[i].node.caption; },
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

}  // namespace
}  // namespace quillet::app
