// The headline list: rows, the empty row after a clear, selection, times and showing the
// window, against a fake view.
#include "chat/headlines.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quillet::chat {
namespace {

// Counts RowsChanged and ShowWindow calls and keeps the last ShowSelected arguments. The values -2
// and "untouched" show that ShowSelected was never called.
struct FakeView : IHeadlineView {
  int rows_changed = 0, shown = 0, selected = -2;
  std::string text = "untouched";
  void RowsChanged() override { ++rows_changed; }
  void ShowSelected(int row, const std::string& t) override {
    selected = row;
    text = t;
  }
  void ShowWindow() override { ++shown; }
};

// 2026-12-13 21:05:07 in days since 1899-12-30.
constexpr double kNow = 46369 + (21 * 3600 + 5 * 60 + 7) / 86400.0;

// HeadlineTime prints a days number as date and time rounded to the nearest second, so 0.4 seconds
// less still prints the same second.
TEST(HeadlineTime, LocalDaysAsDateAndTime) {
  const struct {
    double stamp;
    const char* text;
  } cases[] = {
      {0, "1899-12-30 00:00:00"},
      {1, "1899-12-31 00:00:00"},
      {kNow, "2026-12-13 21:05:07"},
      {kNow - 0.4 / 86400, "2026-12-13 21:05:07"},  // rounded to the second
      {46022.5, "2025-12-31 12:00:00"},
      {45351 + 23.0 / 24, "2024-02-29 23:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadlineTime(c.stamp), c.text) << c.stamp;
}

// LocalStamp must give a days number whose HeadlineTime text matches strftime of localtime_r for
// the same time_t, whatever the local time zone.
TEST(HeadlineTime, LocalStampReadsAsTheLocalClock) {
  for (const std::time_t t : {std::time_t(0), std::time_t(1700000000), std::time_t(1798000000)}) {
    std::tm local{};
    localtime_r(&t, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(HeadlineTime(LocalStamp(t)), expected) << t;
  }
}

// view is declared before list, so list is destroyed first and its View pointer never outlives the
// view.
struct HeadlinesTest : ::testing::Test {
  HeadlinesTest() { list.View = &view; }
  FakeView view;
  THeadlines list{[] { return kNow; }};
};

// RowCount is 1 while Rows() is empty, which counts the blank row. The first headline fills it and
// the second adds a row. Each headline selects the newest row and sends its text to the view.
// After a clear the view receives row -1 and empty text.
TEST_F(HeadlinesTest, FirstMessageFillsTheEmptyRowTheNextAddsOne) {
  EXPECT_EQ(list.RowCount(), 1);
  EXPECT_TRUE(list.Rows().empty());
  list.Headline("news@example.org", "Weather", "Rain later", 0);
  ASSERT_EQ(list.RowCount(), 1);
  EXPECT_EQ(list.Rows()[0].Sender, "news@example.org");
  EXPECT_EQ(list.Rows()[0].Subject, "Weather");
  EXPECT_EQ(list.Rows()[0].Time, "2026-12-13 21:05:07");
  EXPECT_EQ(list.Selected(), 0);
  EXPECT_EQ(view.text, "Rain later");
  list.Headline("admin@example.org", "", "Server restarts at midnight", 0);
  EXPECT_EQ(list.RowCount(), 2);
  EXPECT_EQ(list.Selected(), 1) << "the newest is selected";
  EXPECT_EQ(view.selected, 1);
  EXPECT_EQ(view.text, "Server restarts at midnight");
  EXPECT_EQ(view.rows_changed, 2);

  list.ClearHeadlines();
  EXPECT_EQ(list.RowCount(), 1);
  EXPECT_TRUE(list.Rows().empty());
  EXPECT_EQ(view.selected, -1);
  EXPECT_EQ(view.text, "");
  list.Headline("news@example.org", "Again", "first after clear", 0);
  ASSERT_EQ(list.RowCount(), 1);
  EXPECT_EQ(list.Rows()[0].Subject, "Again");
}

TEST_F(HeadlinesTest, SelectingLoadsThatText) {
  list.Headline("a@x", "1", "one", 0);
  list.Headline("b@x", "2", "two", 0);
  list.Headline("c@x", "3", "three", 0);
  const struct {
    int row, selected;
    const char* text;
  } cases[] = {{0, 0, "one"}, {2, 2, "three"}, {1, 1, "two"}, {3, -1, ""}, {-1, -1, ""}};
  for (const auto& c : cases) {
    list.Select(c.row);
    EXPECT_EQ(list.Selected(), c.selected) << c.row;
    EXPECT_EQ(view.selected, c.selected) << c.row;
    EXPECT_EQ(view.text, c.text) << c.row;
  }
  list.ClearHeadlines();
  // After a clear, selecting the blank row 0 also gives -1 and empty text.
  list.Select(0);  // the empty row
  EXPECT_EQ(view.text, "");
  EXPECT_EQ(list.Selected(), -1);
}

TEST_F(HeadlinesTest, PeerTextIsKeptAsItCame) {
  // The view shows it as text: markup from a peer stays visible characters.
  const std::string text = "<b>bold</b> & <img src='http://x/'> <script>alert(1)</script>";
  // The subject is stored as given too, markup included.
  list.Headline("a@x", "<i>s</i>", text, 0);
  EXPECT_EQ(view.text, text);
  EXPECT_EQ(list.Rows()[0].Subject, "<i>s</i>");
}

// A stamp of 0 takes the time from the clock, while a nonzero stamp is used as the row's time. The
// window is shown only when ShowOnArrival is set and returns true; unset or false leaves
// ShowWindow uncalled.
TEST_F(HeadlinesTest, DelayedMessageKeepsItsStampAndTheOptionShowsTheWindow) {
  const struct {
    bool option_set, option;
    double stamp;
    int shown;
    const char* time;
  } cases[] = {
      {false, false, 0, 0, "2026-12-13 21:05:07"},
      {true, false, 0, 0, "2026-12-13 21:05:07"},
      {true, true, 0, 1, "2026-12-13 21:05:07"},
      {true, true, 46368.25, 1, "2026-12-12 06:00:00"},
  };
  // Each case builds a fresh view and list, so show counts and rows do not carry over between
  // cases.
  for (const auto& c : cases) {
    FakeView v;
    THeadlines l([] { return kNow; });
    l.View = &v;
    if (c.option_set) l.ShowOnArrival = [&] { return c.option; };
    l.Headline("a@x", "s", "t", c.stamp);
    EXPECT_EQ(v.shown, c.shown) << c.option << " " << c.stamp;
    EXPECT_EQ(l.Rows()[0].Time, c.time) << c.stamp;
  }
}

}  // namespace
}  // namespace quillet::chat
