// What the event list and the history browser show: filter items, row texts, where a row
// opens the browser, and the empty page.
#include "chat/historyview.h"

#include <gtest/gtest.h>

#include <map>

namespace quillet::chat {
namespace {

// Hour, minute and second default to zero.
double At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return DateTimeNumber({y, mo, d, h, mi, s});
}

TEST(HistoryFilterMenu, EachItemTurnsItsKindsOff) {
  // Each event has one type and an empty name and message; type 4 is the one this test calls
  // video.
  const auto kind = [](int type) { return TEvent{type, 0, type, "a@b", "", ""}; };
  const TEvent chat = kind(etChat), room = kind(etRoom), sent = kind(etFileSent),
               recvd = kind(etFileReceived), video = kind(4), call = kind(etCall);
  struct Case {
    const char* key;
    std::vector<const TEvent*> hidden;
  };
  // Each menu key lists the kinds it hides when turned off.
  const Case cases[] = {
      {"fmHistory.mtalk", {&chat, &room}},
      {"fmHistory.mfile", {&sent, &recvd}},
      {"fmHistory.mvideo", {&video}},
      {"fmHistory.maudio", {&call}},
  };
  // The item count must equal the case count, so a new filter item needs a case here.
  ASSERT_EQ(HistoryFilterItems().size(), std::size(cases));
  for (const Case& c : cases) {
    TEventFilter filter;
    // A fresh TEventFilter has every item's flag on. Flag is a pointer to the member holding that
    // item's flag.
    for (const THistoryFilterItem& item : HistoryFilterItems()) EXPECT_TRUE(filter.*item.Flag);
    // Turning one key off must hide exactly its kinds and let all the others pass.
    ASSERT_TRUE(SetFilterItem(filter, c.key, false)) << c.key;
    for (const TEvent* e : {&chat, &room, &sent, &recvd, &video, &call}) {
      const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), e) != c.hidden.end();
      EXPECT_EQ(EventPasses(*e, filter), !hidden) << c.key << " type " << e->Typ;
    }
    ASSERT_TRUE(SetFilterItem(filter, c.key, true));
    // Turning the key back on lets its hidden kind pass again.
    EXPECT_TRUE(EventPasses(*c.hidden.front(), filter)) << c.key;
  }
  TEventFilter filter;
  // An unknown key returns false and changes nothing.
  EXPECT_FALSE(SetFilterItem(filter, "fmHistory.mnone", false));
}

TEST(HistoryRows, ImagesTimesAndMessages) {
  // Both file directions share eiSendFile, type 3 and calls share eiInfo, and rooms use eiHistory.
  const std::map<int, int> images = {
      {etChat, eiChat}, {etFileSent, eiSendFile}, {etFileReceived, eiSendFile},
      {3, eiInfo},      {etCall, eiInfo},         {etRoom, eiHistory}};
  for (const auto& [type, image] : images) EXPECT_EQ(EventImageIndex(type), image) << type;

  // Seconds are dropped, not rounded: 09:05:59 shows as 09:05.
  EXPECT_EQ(EventTimeText(At(2026, 3, 7, 9, 5, 59)), "2026/03/07 09:05");
  EXPECT_EQ(EventTimeText(At(2025, 12, 31, 23, 59)), "2025/12/31 23:59");

  // The filter also carries the language texts for file rows; only those two are needed here.
  TEventFilter texts;
  texts.SentFile = "Sent file";
  texts.RecvdFile = "Received file";
  struct Case {
    int type;
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {etChat, "hello", "hello"},
      {etFileSent, "/home/a/x.txt", "Sent file: /home/a/x.txt"},
      {etFileReceived, "/tmp/y.png", "Received file: /tmp/y.png"},
      {etCall, "Outgoing call", "Outgoing call"},
  };
  // File rows show "text: path", and other kinds show the message as it is.
  for (const Case& c : cases) {
    TEvent e{1, 0, c.type, "a@b", "", c.message};
    EXPECT_EQ(EventMessageText(e, texts), c.shown);
  }
}

TEST(HistoryTarget, MonthFolderFileAndDay) {
  struct Case {
    const char* jid;
    double date;
    THistoryTarget target;
  };
  // The JID's resource is cut off, and a backslash becomes an underscore in the file name. The
  // folder label is "Mon YYYY" and the day is "YYYY-MM-DD"; 23:59:59 on 28 February stays in
  // February.
  const Case cases[] = {
      {"ann@example.org", At(2026, 12, 13, 14, 30), {"Dec 2026", "ann@example.org", "2026-12-13"}},
      {"ann@example.org/laptop", At(2026, 1, 2), {"Jan 2026", "ann@example.org", "2026-01-02"}},
      // The last second of a month stays in it.
      {"room@conf.example.org",
       At(2025, 2, 28, 23, 59, 59),
       {"Feb 2025", "room@conf.example.org", "2025-02-28"}},
      {"a\\b@host", At(2024, 7, 1), {"Jul 2024", "a_b@host", "2024-07-01"}},
  };
  for (const Case& c : cases) EXPECT_EQ(HistoryTarget(c.jid, c.date), c.target) << c.jid;
}

TEST(HistoryTarget, LogFileIsTheExactName) {
  const std::vector<std::string> files = {"ann@host.org.htm", "an@host.htm", "bob@host.html"};
  struct Case {
    const char* jid;
    std::optional<size_t> index;
  };
  const Case cases[] = {
      {"an@host", 1},
      {"ann@host.org/home", 0},
      {"bob@host", 2},
      {"ann@host", std::nullopt},  // a prefix of another file's name is not its file
      {"a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindLogFile(files, c.jid), c.index) << c.jid;
}

TEST(HistoryTarget, FindDay) {
  // The month text is a first line, then two sessions each with a header div and a paragraph, then
  // a last line, all joined by CRLF. Days are indexed in file order.
  const THistoryMonth month = ParseHistoryMonth(
      std::string(kHistoryFirstLine) + "\r\n" + SessionLine({2026, 12, 1, 9, 0, 0}) +
      "\r\n<div>h</div>\r\n<p>one</p>\r\n" + SessionLine({2026, 12, 13, 20, 5, 1}) +
      "\r\n<div>h</div>\r\n<p>two</p>\r\n" + std::string(kHistoryLastLine));
  EXPECT_EQ(FindDay(month, "2026-12-01"), std::optional<size_t>(0));
  ASSERT_EQ(FindDay(month, "2026-12-13"), std::optional<size_t>(1));
  // The label uses slashes and keeps the seconds.
  EXPECT_EQ(month.Days[1].Label, "2026/12/13 20:05:01");
  EXPECT_EQ(FindDay(month, "2026-12-02"), std::nullopt);
  EXPECT_EQ(FindDay(month, ""), std::nullopt);
}

TEST(HistoryTarget, DaysGetAnchors) {
  struct Case {
    std::string text, anchored;
  };
  const std::string s = std::string(kSessionStart);
  // A well-formed date after kSessionStart, closed by the quote and ">", gets an <a name="day...">
  // anchor with just the date part right after the ">". Malformed or cut-short text is left
  // unchanged.
  const Case cases[] = {
      {s + "2026-12-01T09-00-00\">a" + s + "2026-12-13T20-05-01\">b",
       s + "2026-12-01T09-00-00\"><a name=\"day2026-12-01\"></a>a" + s +
           "2026-12-13T20-05-01\"><a name=\"day2026-12-13\"></a>b"},
      {"<p>no days</p>", "<p>no days</p>"},
      {s + "x<b>\">", s + "x<b>\">"},        // not a date
      {s + "2026-12-01", s + "2026-12-01"},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(AnchorDays(c.text), c.anchored) << c.text;
}

TEST(EmptyEventsPage, TemplateTextsAndLinks) {
  // %NEHELP% and %Line1% differ in case from the keys yet are still replaced, so placeholder
  // matching ignores case.
  const std::map<std::string, std::string, std::less<>> lang = {
      {"noevent", "No log <yet>"},
      {"noevent1", "Check %nesettings%?"},
      {"noevent2", "Read the %NEHELP% or start to %nechat%."},
      {"nesettings", "Settings"},
      {"nehelp", "Help"},
      {"nechat", "chat"}};
  const auto text = [&](std::string_view key) { return lang.find(key)->second; };
  // The colour 0x00332211 comes out as #112233, low byte first. The noevent text is HTML-escaped,
  // and each link word becomes an anchor to #set, #hlp or #cht with the fixed colour #F90000.
  const std::string page = EmptyEventsPage(
      "<div style=\"border: %BorderColor%\">%noevent%|%Line1%|%line2%</div>", 0x00332211, text);
  EXPECT_EQ(page,
            "<div style=\"border: #112233\">No log &lt;yet&gt;|"
            "Check <a style=\"color: #F90000;\" href=\"#set\">Settings</a>?|"
            "Read the <a style=\"color: #F90000;\" href=\"#hlp\">Help</a> or start to "
            "<a style=\"color: #F90000;\" href=\"#cht\">chat</a>.</div>");
  // Only the three fragments map to links; any other fragment or full URL gives None.
  const std::map<std::string, TEventLink> links = {{"#set", TEventLink::Settings},
                                                   {"#hlp", TEventLink::Help},
                                                   {"#cht", TEventLink::Chat},
                                                   {"#other", TEventLink::None},
                                                   {"http://x/", TEventLink::None}};
  for (const auto& [href, link] : links) EXPECT_EQ(ParseEventLink(href), link) << href;
}

}  // namespace
}  // namespace quillet::chat
