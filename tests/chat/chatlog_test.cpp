// History files, day headers, reading months back, recent conversations and file names.
#include "chat/chatlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "chat/zstore.h"
#include "fixtures/process.h"
#include "look/langmanager.h"

namespace fs = std::filesystem;

namespace quillet::chat {
namespace {

TLogTexts Texts() {
  TLogTexts t;
  t.Template = "<div><b>%LOGFILE%</b>%talk%|%Talk%</div>";
  t.LogFile = "Quillet log file";
  t.TalkStart = "Talk started";
  t.Months = {"January", "February", "March",     "April",   "May",      "June",
              "July",    "August",   "September", "October", "November", "December"};
  return t;
}

std::string Read(const fs::path& file) {
  return ReadWholeFile(file).value_or("<missing>");
}

struct Logged {
  std::vector<std::string> lines;
  TLogFn fn() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

struct LogFixture : ::testing::Test {
  fixtures::TempDir dir{"chatlog"};
  fs::path user = dir / "users" / "me@quillet.test";
  Logged logged;
};

TEST(DateTimeNumber, CalendarTimesAndBack) {
  struct Case {
    TLocalTime t;
    double number;
  };
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0}, 0},
      {{1900, 1, 1, 0, 0, 0}, 2},
      {{2000, 1, 1, 12, 0, 0}, 36526.5},
      {{2026, 12, 13, 6, 0, 0}, 46369.25},
      {{2024, 2, 29, 23, 59, 59}, 45351 + 86399.0 / 86400},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(DateTimeNumber(c.t), c.number) << c.number;
    EXPECT_EQ(FromDateTimeNumber(c.number), c.t) << c.number;
  }
  EXPECT_EQ(FromDateTimeNumber(1e12).Year, 9999);
  EXPECT_EQ(FromDateTimeNumber(-1e12).Year, 1);
}

TEST(DateTimeNumber, LocalTimeOfASystemTime) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1796947200 + 3723));
  EXPECT_EQ(ToLocalTime(t), (TLocalTime{2026, 12, 11, 1, 2, 3}));
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
}

TEST(MonthFolder, NamesAndBack) {
  struct Case {
    int year, month;
    const char* name;
  };
  const Case cases[] = {{2026, 1, "Jan 2026"}, {2026, 12, "Dec 2026"}, {987, 5, "May 0987"}};
  for (const Case& c : cases) {
    EXPECT_EQ(MonthFolderName(c.year, c.month), c.name);
    EXPECT_EQ(ParseMonthFolderName(c.name), (std::pair{c.year, c.month}));
  }
  for (const char* other : {"Foo 2026", "Jan 26", "Jan-2026", "jan 2026", "Jan 20x6", ""}) {
    EXPECT_FALSE(ParseMonthFolderName(other)) << other;
  }
}

TEST(DaySection, LinesOfADay) {
  struct Case {
    TLocalTime t;
    const char *prefix, *section, *header;
  };
  const Case cases[] = {
      {{2026, 3, 7, 9, 5, 1},
       "<div class=\"mplsession\" id=\"Session_2026-03-07",
       "<div class=\"mplsession\" id=\"Session_2026-03-07T09-05-01\">",
       "<div><b>Quillet log file</b> - Talk started: 2026. March 7.|%Talk%</div></div>"},
      {{2026, 12, 31, 23, 59, 59},
       "<div class=\"mplsession\" id=\"Session_2026-12-31",
       "<div class=\"mplsession\" id=\"Session_2026-12-31T23-59-59\">",
       "<div><b>Quillet log file</b> - Talk started: 2026. December 31.|%Talk%</div></div>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayPrefix(c.t), c.prefix);
    EXPECT_EQ(SessionLine(c.t), c.section);
    EXPECT_EQ(DayHeaderLine(Texts(), c.t), c.header);
  }
  TLogTexts multi = Texts();
  multi.Template = "<div>\r\n<b>%logfile%</b>\n</div>";
  EXPECT_EQ(DayHeaderLine(multi, {2026, 1, 2}), "<div>  <b>Quillet log file</b> </div></div>");
}

TEST_F(LogFixture, HeaderTextsFromTheLanguage) {
  look::TLangManager lang(dir.path());
  lang.SetLanguage("English");
  const TLogTexts t = TLogTexts::From("<b>%logfile%</b>%talk%", lang);
  EXPECT_EQ(DayHeaderLine(t, {2026, 12, 5}),
            "<b>Quillet log file</b> - Talk started: 2026. December 5.</div>");
}

TEST_F(LogFixture, FirstBlockWritesAWholeDocument) {
  THistoryLog log;
  const TLocalTime t{2026, 12, 13, 22, 5, 9};
  ASSERT_TRUE(log.OpenHistoryLog(user, "friend@quillet.test", t, Texts()));
  EXPECT_EQ(log.File(), user / "history" / "Dec 2026" / "friend@quillet.test.htm");
  EXPECT_FALSE(fs::exists(log.File()));  // nothing said, nothing written
  ASSERT_TRUE(log.Append("<p>hello</p>"));
  EXPECT_EQ(Read(log.File()),
            "\xEF\xBB\xBF<!-- Quillet auto generated file,do not edit!!! -->\r"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head></head><body>\r\n"
            "<div class=\"mplsession\" id=\"Session_2026-12-13T22-05-09\">\r\n" +
                DayHeaderLine(Texts(), t) + "\r\n<p>hello</p>\r\n</body></html>\r\n");
}

TEST_F(LogFixture, DocumentIsWholeAfterEveryAppend) {
  THistoryLog log;
  ASSERT_TRUE(log.OpenHistoryLog(user, "friend@quillet.test", {2026, 5, 1, 8}, Texts()));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(log.Append("<p>line " + std::to_string(i) + "\r\nwrapped</p>"));
    const std::string text = Read(log.File());
    ASSERT_TRUE(text.ends_with("</p>\r\n</body></html>\r\n")) << i;
    EXPECT_EQ(text.find("</body></html>"), text.size() - 16) << "one closing only";
    const THistoryMonth month = ParseHistoryMonth(text);
    ASSERT_EQ(month.Days.size(), 1u);
    ASSERT_EQ(month.Days[0].Blocks.size(), size_t(i) + 2);  // header + blocks
    EXPECT_EQ(month.Days[0].Blocks.back(), "<p>line " + std::to_string(i) + "  wrapped</p>");
  }
}

TEST_F(LogFixture, DaySectionOncePerDay) {
  const TLocalTime morning{2026, 5, 1, 8, 0, 0}, noon{2026, 5, 1, 12, 30, 0},
      next{2026, 5, 2, 9, 15, 0};
  THistoryLog first, second, third;
  ASSERT_TRUE(first.OpenHistoryLog(user, "friend@quillet.test", morning, Texts()));
  // Both windows open before either writes: the second still finds the first's day.
  ASSERT_TRUE(second.OpenHistoryLog(user, "friend@quillet.test", noon, Texts()));
  ASSERT_TRUE(first.Append("<p>a</p>"));
  ASSERT_TRUE(second.Append("<p>b</p>"));
  ASSERT_TRUE(first.Append("<p>c</p>"));
  ASSERT_TRUE(third.OpenHistoryLog(user, "friend@quillet.test", next, Texts()));
  ASSERT_TRUE(third.Append("<p>d</p>"));

  const auto month = ReadHistoryMonth(first.File());
  ASSERT_TRUE(month);
  ASSERT_EQ(month->Days.size(), 2u);
  EXPECT_EQ(month->Days[0].Key, "2026-05-01");
  EXPECT_EQ(month->Days[0].Label, "2026/05/01 08:00:00");
  EXPECT_EQ(month->Days[0].Blocks, (std::vector<std::string>{DayHeaderLine(Texts(), morning),
                                                             "<p>a</p>", "<p>b</p>", "<p>c</p>"}));
  EXPECT_EQ(month->Days[1].Key, "2026-05-02");
  EXPECT_EQ(month->Days[1].Label, "2026/05/02 09:15:00");
  EXPECT_EQ(month->Days[1].Blocks.back(), "<p>d</p>");
}

TEST_F(LogFixture, WindowThatSaysNothingLeavesTheFile) {
  THistoryLog writer, silent;
  ASSERT_TRUE(writer.OpenHistoryLog(user, "friend@quillet.test", {2026, 5, 1}, Texts()));
  ASSERT_TRUE(writer.Append("<p>a</p>"));
  const std::string before = Read(writer.File());
  const auto stamp = fs::last_write_time(writer.File());
  ASSERT_TRUE(silent.OpenHistoryLog(user, "friend@quillet.test", {2026, 5, 9}, Texts()));
  EXPECT_EQ(Read(writer.File()), before);
  EXPECT_EQ(fs::last_write_time(writer.File()), stamp);
}

TEST_F(LogFixture, FileCutShortGetsItsEndBack) {
  THistoryLog log;
  ASSERT_TRUE(log.OpenHistoryLog(user, "friend@quillet.test", {2026, 5, 1}, Texts()));
  ASSERT_TRUE(log.Append("<p>a</p>"));
  std::string text = Read(log.File());
  text.resize(text.size() - 20);  // mid-block, as an editor or a full disk might leave it
  ASSERT_TRUE(ReplaceFile(log.File(), text));
  ASSERT_TRUE(log.Append("<p>b</p>"));
  const std::string after = Read(log.File());
  EXPECT_EQ(after, text + "\r\n<p>b</p>\r\n</body></html>\r\n");
}

TEST(HistoryMonth, LinesOfAnyEndingAndStrayBlocks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::vector<std::string>>> days;
  };
  const std::string s1 = "<div class=\"mplsession\" id=\"Session_2026-01-02T03-04-05\">";
  const Case cases[] = {
      {"mixed endings",
       s1 + "\nh\rb1\r\n\r\nb2\r</body></html>",
       {{"2026-01-02", {"h", "b1", "b2"}}}},
      {"no ending", s1 + "\r\nh", {{"2026-01-02", {"h"}}}},
      {"blocks before a day",
       "<p>stray</p>\r\n" + s1 + "\r\nh\r\n",
       {{"", {"<p>stray</p>"}}, {"2026-01-02", {"h"}}}},
      {"section without time",
       "<div class=\"mplsession\" id=\"Session_2026-01-02\">\r\nh",
       {{"2026-01-02", {"h"}}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const THistoryMonth month = ParseHistoryMonth(c.text);
    std::vector<std::pair<std::string, std::vector<std::string>>> days;
    for (const THistoryDay& d : month.Days) days.emplace_back(d.Key, d.Blocks);
    EXPECT_EQ(days, c.days) << c.name;
    EXPECT_EQ(month.Text, c.text);
  }
}

TEST_F(LogFixture, YearOfHistoryReadsBack) {
  for (int m = 1; m <= 12; ++m) {
    THistoryLog log;
    for (int day : {3, 17}) {
      ASSERT_TRUE(log.OpenHistoryLog(user, "friend@quillet.test", {2025, m, day, 10}, Texts()));
      ASSERT_TRUE(log.Append("<p>" + std::to_string(m) + "/" + std::to_string(day) + "</p>"));
    }
  }
  THistoryLog other;
  ASSERT_TRUE(other.OpenHistoryLog(user, "other@quillet.test", {2025, 6, 1}, Texts()));
  ASSERT_TRUE(other.Append("<p>x</p>"));
  fs::create_directories(HistoryRoot(user) / "imported");

  const auto months = ListHistoryMonths(user, "friend@quillet.test");
  ASSERT_EQ(months.size(), 12u);
  for (int m = 1; m <= 12; ++m) {
    const TMonthFile& f = months[size_t(m - 1)];
    EXPECT_EQ(f.Year, 2025);
    EXPECT_EQ(f.Month, m);
    const auto month = ReadHistoryMonth(f.File);
    ASSERT_TRUE(month);
    ASSERT_EQ(month->Days.size(), 2u);
    for (size_t d = 0; d < 2; ++d) {
      const std::string day = d == 0 ? "03" : "17";
      EXPECT_EQ(month->Days[d].Key,
                "2025-" + std::string(m < 10 ? "0" : "") + std::to_string(m) + "-" + day);
      EXPECT_EQ(month->Days[d].Blocks.back(),
                "<p>" + std::to_string(m) + "/" + (d == 0 ? "3" : "17") + "</p>");
    }
  }
  const auto folders = ListHistoryFolders(user);
  ASSERT_EQ(folders.size(), 13u);
  EXPECT_EQ(folders[0].Name, "Jan 2025");
  EXPECT_EQ(folders[5].Name, "Jun 2025");
  EXPECT_EQ(folders[5].Files,
            (std::vector<std::string>{"friend@quillet.test.htm", "other@quillet.test.htm"}));
  EXPECT_EQ(folders[11].Name, "Dec 2025");
  EXPECT_EQ(folders[12].Name, "imported");
  EXPECT_FALSE(ReadHistoryMonth(user / "history" / "Jan 2025" / "nobody.htm"));
}

TEST_F(LogFixture, OpenFailureTurnsHistoryOff) {
  fs::create_directories(user);
  ReplaceFile(user / "history", "a file where the folder should be");
  THistoryLog log(logged.fn());
  EXPECT_FALSE(log.OpenHistoryLog(user, "friend@quillet.test", {2026, 5, 1}, Texts()));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(log.Append("<p>a</p>"));
  ASSERT_EQ(logged.lines.size(), 1u);
  EXPECT_NE(logged.lines[0].find("History off"), std::string::npos);
}

TEST_F(LogFixture, HostileNamesStayInTheirFolder) {
  const std::string long_a(3000, 'a'), long_b = std::string(2999, 'a') + "b";
  const std::string names[] = {
      "../../../escape",      "..",   ".",   "", "a/b\\c", "..\\..\\x", std::string("x\x01y\ny", 5),
      "user@host/../../../x", long_a, long_b};
  std::vector<fs::path> files;
  for (const std::string& name : names) {
    const fs::path h = HistoryFile(user, name, 2026, 5);
    const fs::path r = RecentFile(user, name);
    EXPECT_EQ(h.parent_path(), user / "history" / "May 2026") << name;
    EXPECT_EQ(r.parent_path(), user / "lasttalk") << name;
    for (const fs::path& p : {h, r}) {
      const std::string leaf = p.filename().string();
      EXPECT_LE(leaf.size(), 210u);
      EXPECT_EQ(leaf.find('/'), std::string::npos);
      EXPECT_FALSE(leaf == "." || leaf == "..") << leaf;
    }
    THistoryLog log;
    ASSERT_TRUE(log.OpenHistoryLog(user, name, {2026, 5, 1}, Texts())) << name;
    ASSERT_TRUE(log.Append("<p>x</p>")) << name;
    ASSERT_TRUE(SaveRecent(RecentFile(user, name), {"rx"}, {})) << name;
    files.push_back(h);
  }
  // Everything landed below the account's folder and nothing beside it.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string p = e.path().string();
    EXPECT_TRUE(p.starts_with(user.string()) || user.string().starts_with(p)) << p;
  }
  EXPECT_NE(HistoryFile(user, long_a, 2026, 5), HistoryFile(user, long_b, 2026, 5));
  // Each name has a file of its own, the two long ones too.
  EXPECT_EQ(ListHistoryFolders(user)[0].Files.size(), std::size(names));
}

TEST(RecentLines, TrimKeepsTheNewestWithTheirHeader) {
  using Lines = std::vector<std::string>;
  auto bodies = [](char letter, int from, int to) {
    Lines out;
    for (int i = from; i <= to; ++i) out.push_back(std::string(1, letter) + std::to_string(i));
    return out;
  };
  auto cat = [](std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Lines in, out;
  };
  const Case cases[] = {
      {"one speaker", cat({{"R"}, bodies('r', 1, 11)}), cat({{"R"}, bodies('r', 3, 11)})},
      {"header left alone drops", cat({{"S"}, bodies('s', 1, 2), {"R"}, bodies('r', 1, 8)}),
       cat({{"R"}, bodies('r', 1, 8)})},
      {"notices go oldest first", cat({{"n1", "n2"}, bodies('s', 1, 10)}),
       cat({bodies('s', 1, 10)})},
      {"a notice before a header stays", {"n1", "S", "s1"}, {"n1", "S", "s1"}},
      {"a body after a notice is not skipped", cat({{"n1"}, bodies('r', 1, 10)}),
       bodies('r', 1, 10)},
      {"a lone header", {"S"}, {}},
      {"short", {"R", "r1", "S", "s1"}, {"R", "r1", "S", "s1"}},
  };
  for (const Case& c : cases) {
    Lines lines = c.in;
    TrimRecent(lines);
    EXPECT_EQ(lines, c.out) << c.name;
    EXPECT_LE(lines.size(), kRecentLines);
  }
}

TEST_F(LogFixture, RecentRoundTripAndLimit) {
  const fs::path file = RecentFile(user, "friend@quillet.test/laptop");
  EXPECT_EQ(file, user / "lasttalk" / "friend@quillet.test.dat");
  EXPECT_TRUE(LoadRecent(file, logged.fn()).Lines.empty());
  EXPECT_FALSE(LoadRecent(file, logged.fn()).Modified);

  const std::vector<std::string> lines = {"R<b>peer</b>", "r<p>hi</p>", "<p>notice</p>",
                                          "S<b>me</b>", "s<p>hello \xC3\xA9</p>"};
  ASSERT_TRUE(SaveRecent(file, lines, logged.fn()));
  const TRecent back = LoadRecent(file, logged.fn());
  EXPECT_EQ(back.Lines, lines);
  EXPECT_TRUE(back.Modified);

  // A file of 12 lines (from an older writer) comes back as 10.
  std::string twelve = "R<b>peer</b>\r\n";
  for (int i = 1; i <= 11; ++i) twelve += "r<p>" + std::to_string(i) + "</p>\r\n";
  ASSERT_TRUE(ReplaceFile(file, Deflate(twelve, 6)));
  const TRecent trimmed = LoadRecent(file, logged.fn());
  ASSERT_EQ(trimmed.Lines.size(), 10u);
  EXPECT_EQ(trimmed.Lines[1], "r<p>3</p>");
  EXPECT_TRUE(logged.lines.empty());
}

TEST_F(LogFixture, DamagedRecentFileIsIgnored) {
  const fs::path file = RecentFile(user, "friend@quillet.test");
  const std::string good = Deflate("r<p>hi</p>\r\n", 6);
  const std::string cases[] = {
      "",
      "garbage, not a zlib stream",
      good.substr(0, good.size() / 2),
      good + "trailing",
      Deflate(std::string(kRecentFileLimit + 1, 'x'), 9),
  };
  for (const std::string& bytes : cases) {
    logged.lines.clear();
    ASSERT_TRUE(ReplaceFile(file, bytes));
    EXPECT_TRUE(LoadRecent(file, logged.fn()).Lines.empty());
    ASSERT_EQ(logged.lines.size(), 1u);
    EXPECT_NE(logged.lines[0].find("damaged"), std::string::npos);
  }
  // Every cut and many flipped bytes of a good file: either lines or a note, never a crash.
  std::string many;
  for (int i = 0; i < 10; ++i) many += "r<p>message " + std::to_string(i) + "</p>\r\n";
  const std::string packed = Deflate(many, 6);
  std::mt19937 rng(7);
  for (size_t n = 0; n < packed.size() + 200; ++n) {
    std::string bytes = n < packed.size() ? packed.substr(0, n) : packed;
    if (n >= packed.size()) bytes[rng() % bytes.size()] ^= char(1 + rng() % 255);
    ASSERT_TRUE(ReplaceFile(file, bytes));
    logged.lines.clear();
    const TRecent r = LoadRecent(file, logged.fn());
    EXPECT_TRUE(!r.Lines.empty() || logged.lines.size() == 1) << n;
    EXPECT_LE(r.Lines.size(), kRecentLines);
  }
}

TEST(RecentLines, ViewLinesOfANewWindow) {
  const std::string link = "<a href=\"#history\" title=\"%message%\"><i>%MESSAGE%</i></a>";
  EXPECT_TRUE(RecentViewLines({}, link, "Show history").empty());
  EXPECT_TRUE(RecentViewLines({"", ""}, link, "Show history").empty());
  EXPECT_EQ(RecentViewLines({"R<b>p</b>", "r<p>1</p>", "", "<p>n</p>", "S<b>m</b>", "s<p>2</p>"},
                            link, "Show history"),
            (std::vector<std::string>{
                "<a href=\"#history\" title=\"Show history\"><i>Show history</i></a>",
                std::string(kRecentSeparator), "<b>p</b>", "<p>1</p>", "<p>n</p>", "<b>m</b>",
                "<p>2</p>", std::string(kRecentSeparator)}));
}

}  // namespace
}  // namespace quillet::chat
