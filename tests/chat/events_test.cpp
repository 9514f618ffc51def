// The event list: its file, limits, retention, filter and damaged files.
#include "chat/events.h"

#include <gtest/gtest.h>

#include <random>

#include "chat/zstore.h"
#include "fixtures/process.h"

namespace fs = std::filesystem;

namespace quillet::chat {
namespace {

// 13 December 2026, noon, as a date-time number; every test counts from it.
constexpr double kNow = 46369.5;

// Each test gets its own temporary directory and the events file path inside it, and log appends
// every message the list reports to logged.
struct EventsFixture : ::testing::Test {
  fixtures::TempDir dir{"events"};
  fs::path file = EventsFile(dir.path());
  // Tests expect logged to stay empty for a good file and to hold exactly one note for a damaged
  // one.
  std::vector<std::string> logged;
  TLogFn log = [this](const std::string& s) { logged.push_back(s); };
};

// The expected record puts each attribute on its own line ended by a carriage return, writes the
// date with a comma as decimal mark and the type as its number, and leaves out an attribute whose
// field is empty: the first record has no nick, the second no message.
TEST(EventFile, RecordFormat) {
  TEvent e;
  e.Date = 46369.25;
  e.Typ = etFileSent;
  e.JabberId = "friend@quillet.test";
  e.Message = "/home/me/a file.txt";
  EXPECT_EQ(SerializeEvents({e}),
            "<event\rdate=\"46369,25\"\rtype=\"1\"\rjabberid=\"friend@quillet.test\"\r"
            "message=\"/home/me/a file.txt\"\r/>\r");
  // With UsrName empty, the display name falls back to the JabberId; once UsrName is set it is
  // used instead.
  EXPECT_EQ(EventDisplayName(e), "friend@quillet.test");
  e.UsrName = "Friend";
  e.Message.clear();
  EXPECT_EQ(SerializeEvents({e}),
            "<event\rdate=\"46369,25\"\rtype=\"1\"\rjabberid=\"friend@quillet.test\"\r"
            "nick=\"Friend\"\r/>\r");
  EXPECT_EQ(EventDisplayName(e), "Friend");
}

// ParseDateNumber accepts a comma or a point as decimal mark and a leading minus sign, and rejects
// empty text, a second separator, nan, inf and trailing characters. The parsed value is compared
// only when parsing succeeds.
TEST(EventFile, DateNumbers) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {{"46369,25", true, 46369.25},
                        {"46369.25", true, 46369.25},
                        {"46369", true, 46369},
                        {"-1,5", true, -1.5},
                        {"", false, 0},
                        {"abc", false, 0},
                        {"1,2,3", false, 0},
                        {"nan", false, 0},
                        {"inf", false, 0},
                        {"46369,25x", false, 0}};
  for (const Case& c : cases) {
    double v = 0;
    EXPECT_EQ(ParseDateNumber(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  // The text from FormatDateNumber must parse back to within 1e-9, including for nine decimal
  // places and for a large value.
  for (double d : {0.0, 46369.5, 46369.123456789, 2958465.99998843}) {
    double back = -1;
    ASSERT_TRUE(ParseDateNumber(FormatDateNumber(d), back));
    EXPECT_NEAR(back, d, 1e-9);
  }
}

// The four adds are out of date order, yet Events() lists them newest first: kNow, kNow-1, kNow-2,
// kNow-3 gives etCall, etFileReceived, etChat, etRoom. The chat text loses its tags and has its
// entity decoded, while a file path is stored exactly as given.
TEST_F(EventsFixture, RoundTripNewestFirst) {
  TEventList list(log);
  list.AddEvent(etChat, "friend@quillet.test", "<b>hi</b> &amp; \"bye\"", "Friend", kNow - 2);
  list.AddEvent(etFileReceived, "friend@quillet.test", "/tmp/a<b>&\"c\r\nd.txt", "", kNow - 1);
  list.AddEvent(etCall, "other@quillet.test", "Outgoing call", "O'ther <x>", kNow);
  list.AddEvent(etRoom, "room@muc.quillet.test", "hello, room", "Room", kNow - 3);
  ASSERT_EQ(list.Events().size(), 4u);
  EXPECT_EQ(list.Events()[0].Typ, etCall);
  EXPECT_EQ(list.Events()[3].Typ, etRoom);
  EXPECT_EQ(list.Events()[2].Message, "hi & \"bye\"");
  EXPECT_EQ(list.Events()[1].Message, "/tmp/a<b>&\"c\r\nd.txt") << "paths are kept as they are";
  // The path holds quotes, angle brackets, an ampersand and a CR LF pair; the field-by-field
  // comparison after reloading shows they survive the file unchanged.
  ASSERT_TRUE(list.SaveEvents(file));

  TEventList back(log);
  // The third argument is an age limit in the same units as the dates; every row here is younger
  // than 30.
  back.LoadEvents(file, kNow, 30);
  ASSERT_EQ(back.Events().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    TEvent a = list.Events()[i], b = back.Events()[i];
    // Ids are zeroed on both sides because the two lists may number rows differently; every other
    // field must then match.
    a.Id = b.Id = 0;
    EXPECT_EQ(a, b) << i;
  }
  EXPECT_TRUE(logged.empty());
}

// The limits shown are 92 characters for Message and 64 for UsrName. JabberId loses the part from
// the slash and is cut to 64. The cut counts UTF-8 characters: 91 'a' plus two two-byte characters
// keeps 92 characters, which is 93 bytes, so no character is split.
TEST_F(EventsFixture, ColumnsAreCut) {
  TEventList list;
  const std::string long_text(200, 'm');
  // "é" is two bytes: the cut counts characters and never splits one.
  const std::string accents = std::string(91, 'a') + "\xC3\xA9\xC3\xA9";
  const TEvent& e =
      list.AddEvent(etChat, "friend@quillet.test/laptop", long_text, std::string(70, 'n'), kNow);
  EXPECT_EQ(e.Message, std::string(92, 'm'));
  EXPECT_EQ(e.JabberId, "friend@quillet.test");
  EXPECT_EQ(e.UsrName, std::string(64, 'n'));
  const TEvent& second = list.AddEvent(etChat, std::string(80, 'j'), accents, "", kNow + 1);
  EXPECT_EQ(second.Message, std::string(91, 'a') + "\xC3\xA9");
  // An id with no slash is still cut to 64 bytes.
  EXPECT_EQ(second.JabberId.size(), 64u);

  // The same limits hold for what a file brings.
  const std::string text =
      "<event date=\"46369,5\" type=\"0\" jabberid=\"a@b/res\" message=\"" + long_text + "\"/>";
  // The record is written by hand on one line without the carriage-return layout, and it still
  // loads. This shows the same cuts are applied to loaded rows: "a@b/res" becomes "a@b" and the
  // 200-character message becomes 92.
  ASSERT_TRUE(ReplaceFile(file, Deflate(text, 1)));
  TEventList back;
  back.LoadEvents(file, kNow, 30);
  ASSERT_EQ(back.Events().size(), 1u);
  EXPECT_EQ(back.Events()[0].JabberId, "a@b");
  EXPECT_EQ(back.Events()[0].Message.size(), 92u);
}

// With a limit of 30, the ages 45 and 30 are dropped, and 29.9, 0 and the future -1 are kept. A
// row aged exactly 30 is dropped, and the rows come back newest first.
TEST_F(EventsFixture, OldRowsDroppedOnLoad) {
  TEventList list;
  for (double age : {45.0, 30.0, 29.9, 0.0, -1.0}) list.AddEvent(etCall, "a@b", "", "", kNow - age);
  ASSERT_TRUE(list.SaveEvents(file));
  TEventList back;
  back.LoadEvents(file, kNow, 30);
  std::vector<double> dates;
  for (const TEvent& e : back.Events()) dates.push_back(kNow - e.Date);
  ASSERT_EQ(dates.size(), 3u);
  EXPECT_NEAR(dates[0], -1.0, 1e-9);
  EXPECT_NEAR(dates[1], 0.0, 1e-9);
  EXPECT_NEAR(dates[2], 29.9, 1e-9);
}

// SaveEvents returns true but writes nothing when nothing was added since the last load or save.
// An empty new list creates no file, and a list that was just loaded writes nothing even after its
// file is deleted.
TEST_F(EventsFixture, SavedOnlyWhenTheCountChanged) {
  TEventList list;
  EXPECT_TRUE(list.SaveEvents(file));
  EXPECT_FALSE(fs::exists(file)) << "nothing to write";
  list.AddEvent(etChat, "a@b", "x", "", kNow);
  ASSERT_TRUE(list.SaveEvents(file));
  ASSERT_TRUE(fs::exists(file));

  TEventList back;
  back.LoadEvents(file, kNow, 30);
  // The file is deleted so that any write by the next save would show up.
  fs::remove(file);
  EXPECT_TRUE(back.SaveEvents(file));
  EXPECT_FALSE(fs::exists(file)) << "unchanged since the load";
  back.AddEvent(etChat, "c@d", "y", "", kNow);
  // After one add the save writes both rows: the loaded one and the new one.
  ASSERT_TRUE(back.SaveEvents(file));
  TEventList again;
  again.LoadEvents(file, kNow, 30);
  EXPECT_EQ(again.Events().size(), 2u);
}

// The expected lists give the mapping. talk selects etChat and etRoom, file selects etFileSent and
// etFileReceived, video selects the type 4 row, and audio selects etCall. Type 42 matches no flag
// and never appears. Search ignores case and matches the message, the name, and, for file rows,
// the label passed in the filter. A row whose type flag is off is not found by search. Results
// follow Events() order.
TEST(EventFilter, TypesAndSearch) {
  TEventList list;
  list.AddEvent(etChat, "anna@quillet.test", "Lunch today?", "Anna", kNow);
  list.AddEvent(etFileSent, "bela@quillet.test", "/home/me/report.pdf", "", kNow - 0.1);
  list.AddEvent(etFileReceived, "anna@quillet.test", "/home/me/photo.jpg", "Anna", kNow - 0.2);
  list.AddEvent(4, "cleo@quillet.test", "", "Cleo", kNow - 0.3);
  list.AddEvent(etCall, "bela@quillet.test", "Outgoing call", "Béla", kNow - 0.4);
  list.AddEvent(etRoom, "team@muc.quillet.test", "Standup", "Team", kNow - 0.5);
  list.AddEvent(42, "odd@quillet.test", "", "", kNow - 0.6);

  struct Case {
    const char* name;
    TEventFilter filter;
    std::vector<std::string> jids;
  };
  // The last two filter strings are the labels that file rows are searched by: "sent" finds the
  // sent-file row through its label.
  auto f = [](bool talk, bool file, bool video, bool audio, std::string search = "") {
    TEventFilter filter{talk, file, video, audio, std::move(search), "Sent file", "Received file"};
    return filter;
  };
  const Case cases[] = {
      {"all",
       f(true, true, true, true),
       {"anna@quillet.test", "bela@quillet.test", "anna@quillet.test", "cleo@quillet.test",
        "bela@quillet.test", "team@muc.quillet.test"}},
      {"talk", f(true, false, false, false), {"anna@quillet.test", "team@muc.quillet.test"}},
      {"files", f(false, true, false, false), {"bela@quillet.test", "anna@quillet.test"}},
      {"video", f(false, false, true, false), {"cleo@quillet.test"}},
      {"audio", f(false, false, false, true), {"bela@quillet.test"}},
      {"none", f(false, false, false, false), {}},
      {"search any case", f(true, true, true, true, "lUNCH"), {"anna@quillet.test"}},
      {"search name",
       f(true, true, true, true, "anna"),
       {"anna@quillet.test", "anna@quillet.test"}},
      {"search file text", f(true, true, true, true, "sent"), {"bela@quillet.test"}},
      {"search received, files off", f(true, false, true, true, "received"), {}},
      {"search path", f(true, true, true, true, ".JPG"), {"anna@quillet.test"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> jids;
    for (const TEvent* e : list.Filtered(c.filter)) jids.push_back(e->JabberId);
    EXPECT_EQ(jids, c.jids) << c.name;
  }
}

// Each case is a damaged file: empty, not deflated, truncated, broken quoting, a bad date or type,
// a cut tag, or an inflated size over kEventFileLimit. For each, LoadEvents leaves the list empty,
// logs one note containing "damaged", and the original bytes end up in events.log.bad while the
// events file is gone.
TEST_F(EventsFixture, DamagedFileIgnoredAndKeptAside) {
  auto packed = [](std::string_view text) { return Deflate(text, 1); };
  const std::string good = packed(SerializeEvents({TEvent{0, kNow, 0, "a@b", "", "x"}}));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not zlib", "<event date=\"1\" type=\"0\"/>"},
      {"truncated", good.substr(0, good.size() - 3)},
      {"open quote", packed("<event date=\"46369,5\" type=\"0\" jabberid=\"a@b/>")},
      {"bad date", packed("<event date=\"yesterday\" type=\"0\" jabberid=\"a@b\"/>")},
      {"no type", packed("<event date=\"46369,5\" jabberid=\"a@b\"/>")},
      {"bad type", packed("<event date=\"46369,5\" type=\"zero\" jabberid=\"a@b\"/>")},
      {"cut tag", packed("<event date=\"46369,5\" type=\"0\"")},
      {"too big", Deflate(std::string(kEventFileLimit + 1, ' '), 9)},
  };
  for (const auto& c : cases) {
    logged.clear();
    // The previous case's .bad copy is deleted, so each case must produce its own copy.
    fs::remove(dir / "events.log.bad");
    ASSERT_TRUE(ReplaceFile(file, c.bytes));
    TEventList list(log);
    // The row added before loading shows that a damaged load empties the list instead of keeping
    // earlier rows.
    list.AddEvent(etChat, "before@load", "", "", kNow);
    list.LoadEvents(file, kNow, 30);
    EXPECT_TRUE(list.Events().empty()) << c.name;
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_NE(logged[0].find("damaged"), std::string::npos);
    EXPECT_FALSE(fs::exists(file)) << c.name;
    EXPECT_EQ(ReadWholeFile(dir / "events.log.bad"), c.bytes) << c.name;
  }

  // Every cut and many flipped bytes of a good file: rows or a note, never a crash.
  std::vector<TEvent> rows;
  // Twenty rows, one date unit apart, with types cycling through 0 to 7.
  for (int i = 0; i < 20; ++i) rows.push_back({0, kNow - i, i % 8, "a@b", "Name", "text"});
  const std::string whole = packed(SerializeEvents(rows));
  std::mt19937 rng(11);
  // First, every prefix of the packed file is loaded, n from 0 to size-1. Then 300 whole copies
  // are loaded, each with one byte XORed by a nonzero value from a fixed-seed generator, so the
  // byte always changes and runs repeat. Every load must yield rows or log exactly one note.
  for (size_t n = 0; n < whole.size() + 300; ++n) {
    std::string bytes = n < whole.size() ? whole.substr(0, n) : whole;
    if (n >= whole.size()) bytes[rng() % bytes.size()] ^= char(1 + rng() % 255);
    ASSERT_TRUE(ReplaceFile(file, bytes));
    logged.clear();
    TEventList list(log);
    list.LoadEvents(file, kNow, 30);
    EXPECT_TRUE(!list.Events().empty() || logged.size() == 1) << n;
  }
}

// The loader skips the XML declaration, comments, wrapping elements and tags other than event. It
// accepts single quotes, a point decimal mark and a separate closing tag, keeps a bare ampersand
// inside a value, and drops the resource from jabberid. The expected row shows type 6 read back as
// etCall.
TEST_F(EventsFixture, ReadsOtherTagsAndUnescapedValues) {
  const std::string text =
      "<?xml version=\"1.0\"?><events><!-- kept by hand -->\r"
      "<event\rdate=\"46369,5\"\rtype=\"6\"\rjabberid=\"a@b/phone\"\rmessage=\"Incoming call\"\r"
      "nick=\"A & B\"\r/>\r<other date=\"1\"/><event date='46368.5' type='0' jabberid='c@d'>"
      "</event></events>";
  ASSERT_TRUE(ReplaceFile(file, Deflate(text, 1)));
  TEventList list(log);
  list.LoadEvents(file, kNow, 30);
  ASSERT_EQ(list.Events().size(), 2u);
  EXPECT_EQ(list.Events()[0],
            (TEvent{list.Events()[0].Id, 46369.5, etCall, "a@b", "A & B", "Incoming call"}));
  EXPECT_EQ(list.Events()[1].JabberId, "c@d");
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace quillet::chat
