// The conversation document: headers and continuation lines, delay stamps, notices, the
// recent lines, rewriting blocks and what the view is told to do, on the default skin.
#include "chat/conversation.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "look/qlskin.h"
#include "pictures_fixture.h"

namespace quillet::chat {
namespace {

// 2026-12-13 21:05:07 and 2026-12-13 08:00:00 as local days.
constexpr TDateTime kNow = 46369 + (21 * 3600 + 5 * 60 + 7) / 86400.0;
// Eight hours into the same day as kNow, so it is earlier than the clock; given to AddMessage as a
// stamp, it makes the header read "Offline message (2026-12-13 08:00:00)" instead of the clock's
// time.
constexpr TDateTime kMorning = 46369 + 8 / 24.0;

// The skin draws its pictures with fonts: a QGuiApplication on the offscreen platform.
void EnsureApp() {
  // QGuiApplication requires argc and argv to stay valid for as long as it lives, so they are
  // statics. The lambda runs only on the first call, and the platform variable is set before the
  // application reads it.
  static int argc = 1;
  static char name[] = "test_chat_conversation";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QGuiApplication(argc, argv);  // lives as long as the program
  }();
  (void)app;
}

// Each test gets its own table and conversation. The table holds one emoticon with the code ":)"
// so message bodies can turn that code into a picture. OnChanged records every refresh kind the
// conversation reports into changes.
struct ConversationFixture : ::testing::Test {
  ConversationFixture() {
    table.SetStandard({{"smile", {":)"}, testing::Png(16, 12)}});
    conv.OnChanged = [this](TConversation::TRefresh how) { changes.push_back(how); };
  }
  // The skin is built once on first use and then shared by every test. EnsureApp runs before it so
  // the application exists when the skin draws its pictures.
  static const look::Tqlskin& Skin() {
    EnsureApp();
    static const look::Tqlskin skin(look::csOrange);
    return skin;
  }
  // Members are initialised in declaration order, so skin and table exist before conv is built
  // from them. conv's clock reads now through this, so a test can move time by assigning to now.
  const look::Tqlskin& skin = Skin();
  TEmoticonTable table;
  TDateTime now = kNow;
  TConversation conv{skin, table, [this] { return now; }};
  std::vector<TConversation::TRefresh> changes;
};

// A message line counts as having a header when it holds the header's "float: left" style. It
// counts as a continuation when it holds the 2px top border; the tests expect exactly one of the
// two on each message line.
bool HasHeader(const std::string& line) {
  return line.find("float: left") != std::string::npos;
}
bool IsContinuation(const std::string& line) {
  return line.find("border-top: 2px solid #") != std::string::npos;
}

// The whole part counts days, with day 2 as 1900-01-01, and the fraction is the time of day. For
// example, 36526.5 is noon on 2000-01-01, and 45351 + 86399/86400 is the last second of the leap
// day 2024-02-29.
TEST(FormatDateTime, DaysSince1899ToCivilTime) {
  struct Case {
    TDateTime t;
    const char* date_time;
    const char* time;
  } cases[] = {
      {kNow, "2026-12-13 21:05:07", "21:05:07"},
      {2, "1900-01-01 00:00:00", "00:00:00"},
      {36526.5, "2000-01-01 12:00:00", "12:00:00"},
      {45351 + 86399 / 86400.0, "2024-02-29 23:59:59", "23:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDateTime(c.t), c.date_time) << c.t;
    EXPECT_EQ(FormatLongTime(c.t), c.time) << c.t;
  }
}

TEST_F(ConversationFixture, HeaderWhenTheSideChangesOrTheMessageIsDelayed) {
  struct Step {
    bool mine;
    TDateTime stamp;
    bool header;
  };
  // Run 0 keeps one side, so only the first message gets a header. Run 1 switches side each time,
  // so every message gets one. In run 2 the stamped message gets a header although the side stays
  // the same, and the unstamped message after it continues without one. Run 3 shows that every
  // stamped message gets a header.
  const std::vector<std::vector<Step>> runs = {
      {{true, 0, true}, {true, 0, false}, {true, 0, false}},
      {{false, 0, true}, {true, 0, true}, {false, 0, true}},
      {{false, 0, true}, {false, kMorning, true}, {false, 0, false}},
      {{true, kMorning, true}, {true, kMorning, true}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    // A fresh conversation for each run, so the side left by the previous run cannot suppress the
    // first header.
    TConversation c(skin, table, [] { return kNow; });
    for (size_t i = 0; i < runs[r].size(); ++i) {
      const Step& s = runs[r][i];
      c.AddMessage(s.mine, s.mine ? "me" : "Alice", "hello", nullptr, s.stamp);
      const std::string& line = c.ViewLines().back();
      EXPECT_EQ(HasHeader(line), s.header) << "run " << r << " message " << i;
      // A run's first body sits under its header; later ones are set off by a line.
      EXPECT_EQ(IsContinuation(line), !s.header) << "run " << r << " message " << i;
      // LastSide follows the latest message added, whether or not that message got a header.
      EXPECT_EQ(c.LastSide(), s.mine ? TConversation::TSide::Self : TConversation::TSide::Peer);
    }
  }
}

// Without a stamp, the header shows the clock's time only when ShowTimes is set. A stamp always
// shows as "Offline message (date time)", whatever ShowTimes says.
TEST_F(ConversationFixture, HeaderTimeReadsTheStampTheClockOrNothing) {
  struct Case {
    bool show_times;
    TDateTime stamp;
    std::string time;
  } cases[] = {
      {true, 0, "21:05:07"},
      {false, 0, ""},
      {true, kMorning, "Offline message (2026-12-13 08:00:00)"},
      {false, kMorning, "Offline message (2026-12-13 08:00:00)"},
  };
  for (const Case& c : cases) {
    TConversation conversation(skin, table, [] { return kNow; });
    conversation.Settings.ShowTimes = c.show_times;
    conversation.Settings.PeerColor = 2;
    conversation.AddMessage(false, "Alice", "hi", nullptr, c.stamp);
    // The expected header comes from the same skin call with the same colour index, 2, that
    // PeerColor was given. The recent line below is the variant built with the second flag set.
    const std::string header = skin.FormatMessageHeader(false, false, 2, "Alice", c.time);
    EXPECT_NE(conversation.ViewLines().back().find(header), std::string::npos) << c.time;
    // The recent file gets the variant without the picture.
    EXPECT_EQ(conversation.RecentLines().front(),
              "R" + skin.FormatMessageHeader(false, true, 2, "Alice", c.time));
  }
}

// A negative colour index falls back to the skin's first background colour. The header refers to
// that colour's "*skin<name>_bg.bmp" picture, and the continuation line's border uses its hex
// value.
TEST_F(ConversationFixture, ColoursComeFromTheSettingsNegativeMeansTheFirst) {
  conv.Settings.MyColor = -3;
  conv.AddMessage(true, "me", "a");
  conv.AddMessage(true, "me", "b");
  const std::string first_hex = skin.BgColors().front().hex;
  // The hex value must not be empty, so the border check below tests a real colour.
  ASSERT_FALSE(first_hex.empty());
  EXPECT_NE(conv.ViewLines()[0].find("*skin" + skin.BgColors().front().name + "_bg.bmp"),
            std::string::npos);
  EXPECT_NE(conv.ViewLines()[1].find("solid #" + first_hex), std::string::npos);
}

// \r\n, a lone \r and a lone \n each become one <br>. ":)" becomes the table's "*emoint:)"
// picture, and the bare www address becomes a link whose href is prefixed "#url".
TEST_F(ConversationFixture, BodyBreaksEmoticonsAndLinks) {
  conv.AddMessage(false, "Alice", "one\r\ntwo\rthree\nfour :) www.example.org");
  const std::string& line = conv.ViewLines().back();
  EXPECT_NE(line.find("one<br>two<br>three<br>four <img src=\"*emoint:)\""), std::string::npos)
      << line;
  EXPECT_NE(line.find("href=\"#urlwww.example.org\""), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Each text is used as a peer's name and body, as a notice, and as the own name and body. The raw
// text must never appear in the document, and its "<" must show up as "&lt;".
TEST_F(ConversationFixture, PeerTextAndNamesReachTheDocumentOnlyEscaped) {
  const char* hostile[] = {
      "<script>alert(1)</script>",
      "<img src=\"http://evil.example/x.png\">",
      "\"><a href=\"#*fbad\">click</a>",
      "<div id=\"#divid_1\">x</div>",
  };
  for (const char* text : hostile) {
    TConversation c(skin, table, [] { return kNow; });
    c.AddMessage(false, text, text);
    c.AddSystemMessage(0, text);
    c.AddMessage(true, text, text);
    const std::string doc = c.Document();
    // Had any of these strings gone in unescaped, this find, or one of the three after it, would
    // succeed.
    EXPECT_EQ(doc.find(text), std::string::npos) << text;
    EXPECT_EQ(doc.find("<script"), std::string::npos) << text;
    EXPECT_EQ(doc.find("<img src=\"http"), std::string::npos) << text;
    EXPECT_NE(doc.find("&lt;"), std::string::npos) << text;
    // Nothing a peer typed can become a key that ReplaceElement finds.
    EXPECT_FALSE(c.ReplaceElement("#*fbad", "", true)) << text;
    EXPECT_FALSE(c.ReplaceElement("#divid_1", "gone", false)) << text;
  }
}

// The own message's div carries the input font's weight, family with fallbacks, size and colour;
// Color 0x336699 is written as "#336699". The body's "<" is still escaped.
TEST_F(ConversationFixture, OwnMessagesAreStyledAfterTheInputFont) {
  conv.Settings.Font = {"DejaVu Sans", 10, true, false, 0x336699};
  conv.AddMessage(true, "me", "a<b");
  EXPECT_NE(conv.ViewLines().back().find(
                "<div style=\"font-weight: bold;;word-wrap: break-word;margin:0px; padding: 0px; "
                "font-family:DejaVu Sans,helvetica, sans-serif; font-size:14px; "
                "margin-left:0px;color:#336699\">a&lt;b</div>"),
            std::string::npos);
}

// The anchor name is kNow written with eight decimals: 21:05:07 is 75907 s, and 75907 / 86400 =
// 0.87855324. The anchor ends with \r, and only the first block carries it.
TEST_F(ConversationFixture, TheFirstBlockCarriesTheAnchorAndGoesToAllLists) {
  conv.AddMessage(false, "Alice", "hi");
  conv.AddMessage(true, "me", "hello");
  EXPECT_TRUE(conv.ViewLines()[0].starts_with("<a name=\"46369.87855324\"/>\r"))
      << conv.ViewLines()[0];
  EXPECT_FALSE(conv.ViewLines()[1].starts_with("<a name="));
  EXPECT_EQ(conv.HistoryLines(), conv.ViewLines());
  // The recent file holds a header and a body for each of the two messages. Their first letters
  // mark the kind: R and r for the peer's header and body, S and s for one's own.
  ASSERT_EQ(conv.RecentLines().size(), 4u);
  const std::string letters = {conv.RecentLines()[0][0], conv.RecentLines()[1][0],
                               conv.RecentLines()[2][0], conv.RecentLines()[3][0]};
  EXPECT_EQ(letters, "RrSs");
  // The document has no line breaks but the anchor's.
  EXPECT_EQ(conv.Document().find('\n'), std::string::npos);
}

// At most ten lines are kept, and the oldest bodies under the top header are dropped first: eleven
// lines lose s1. A header left with no body below it also goes, as in S,R,r1 and in the S that
// s1's removal empties in the third case. Lines above the first header, such as the notice, go as
// well.
TEST(TrimRecentLines, KeepsTenWithAHeaderOnTop) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"S", "s1", "s2"}, {"S", "s1", "s2"}},
      {{"S", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"},
       {"S", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"}},
      {{"S", "s1", "R", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"},
       {"R", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"}},
      {{"S", "R", "r1"}, {"R", "r1"}},
      {{"notice", "S", "s1"}, {"S", "s1"}},
  };
  for (Case& c : cases) {
    TrimRecentLines(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

// A notice identical to the previous one is skipped only when nothing else came between them. A
// different notice or a message in between makes the same text show again.
TEST_F(ConversationFixture, TheSameNoticeInARowIsShownOnce) {
  struct Step {
    char kind;  // 'n' notice, 'm' message
    const char* text;
    bool shown;
  } steps[] = {
      {'n', "Alice is away", true},
      {'n', "Alice is away", false},
      {'n', "Alice is online", true},
      {'n', "Alice is away", true},
      {'m', "hi", true},
      {'n', "Alice is away", true},
  };
  for (const Step& s : steps) {
    const size_t before = conv.ViewLines().size();
    if (s.kind == 'n') {
      conv.AddSystemMessage(1, s.text);
    } else {
      conv.AddMessage(false, "Alice", s.text);
    }
    EXPECT_EQ(conv.ViewLines().size(), before + (s.shown ? 1 : 0)) << s.text;
  }
  // A notice line is exactly the skin's markup with the clock's full date and time. It has no
  // anchor in front of it, even as the first line.
  EXPECT_EQ(conv.ViewLines()[0],
            skin.FormatSystemMessage(1, "Alice is away", "2026-12-13 21:05:07"));
  EXPECT_EQ(conv.RecentLines().back(), conv.ViewLines().back());  // no letter
}

// By link, the whole line holding the href is replaced, or removed when the new html is empty. By
// element, an <a> is replaced together with its text, while a div keeps its tags and only its
// content is replaced. A line left empty is removed.
TEST_F(ConversationFixture, ReplaceElementByLinkAndByElement) {
  const std::string offer = "<a href=\"#a7\">accept</a>&nbsp;<a href=\"#d7\">decline</a>";
  const std::string offer17 = "<a href=\"#a17\">accept</a>";
  const std::string call = "<div id=\"#divid_9\">Incoming call</div><a href=\"#phonea9\">ok</a>";
  struct Case {
    const char* key;
    const char* html;
    bool by_link;
    bool found;
    std::vector<std::string> out;
    size_t first, kept;  // the view lays out lines from `first` on, up to the last `kept`
  } cases[] = {
      {"#a7", "progress", true, true, {"progress", offer17, call}, 0, 2},
      {"#a7", "", true, true, {offer17, call}, 0, 2},
      {"#a1", "x", true, false, {offer, offer17, call}, 3, 0},  // not the line of #a17
      {"#a7",
       "started",
       false,
       true,
       {"started&nbsp;<a href=\"#d7\">decline</a>", offer17, call},
       0,
       2},
      {"#a17", "", false, true, {offer, call}, 1, 1},  // nothing left: the line goes
      {"#divid_9",
       "Call ended",
       false,
       true,
       {offer, offer17, "<div id=\"#divid_9\">Call ended</div><a href=\"#phonea9\">ok</a>"},
       2,
       0},
      {"#phonea9",
       "",
       false,
       true,
       {offer, offer17, "<div id=\"#divid_9\">Incoming call</div>"},
       2,
       0},
      {"#zz", "x", false, false, {offer, offer17, call}, 3, 0},
  };
  for (const Case& c : cases) {
    TConversation conversation(skin, table, [] { return kNow; });
    conversation.AddViewLines({offer, offer17, call});
    (void)conversation.TakeRefresh(false);
    // The key must match in full: "#a1" does not find the line holding "#a17".
    EXPECT_EQ(conversation.ReplaceElement(c.key, c.html, c.by_link), c.found) << c.key;
    EXPECT_EQ(conversation.ViewLines(), c.out) << c.key;
    EXPECT_EQ(conversation.RefreshPending(), c.found) << c.key;
    const TRefreshPlan plan = conversation.TakeRefresh(false);
    EXPECT_EQ(std::pair(plan.First, plan.Kept), std::pair(c.first, c.kept)) << c.key;
  }
}

// TakeRefresh hands over the pending plan and clears it. Its argument says whether the user holds
// a selection.
TEST_F(ConversationFixture, RefreshFollowsTheEndKeepsASelectionOrTheScroll) {
  conv.AddMessage(false, "Alice", "hi");
  conv.AddMessage(false, "Alice", "again");
  // Two changes, one reload.
  EXPECT_EQ(changes, std::vector(2, TConversation::TRefresh::Scheduled));
  ASSERT_TRUE(conv.RefreshPending());
  // Nothing was laid out before, so every line is new and the view should follow the end.
  TRefreshPlan plan = conv.TakeRefresh(false);
  EXPECT_EQ(std::pair(plan.First, plan.Kept), std::pair(size_t(0), size_t(0)));  // all new
  EXPECT_TRUE(plan.FollowEnd);
  EXPECT_FALSE(conv.RefreshPending());

  conv.AddMessage(true, "me", "yes");
  // With a selection held, the plan keeps it and does not jump to the end.
  plan = conv.TakeRefresh(true);
  EXPECT_TRUE(plan.KeepSelection);
  EXPECT_FALSE(plan.FollowEnd);

  // A rewrite in place keeps the scroll; a new block on top of it follows the end again.
  conv.AddViewLines({"<div id=\"#divid_1\">ringing</div>"});
  (void)conv.TakeRefresh(false);
  // The conversation lines are hi, again, yes and the ringing div, so the rewrite changes index 3.
  conv.ReplaceElement("#divid_1", "ended", false);
  plan = conv.TakeRefresh(false);
  EXPECT_TRUE(plan.KeepScroll);
  EXPECT_FALSE(plan.FollowEnd);
  conv.ReplaceElement("#divid_1", "over", false);
  conv.AddSystemMessage(0, "Alice is away");
  plan = conv.TakeRefresh(false);
  EXPECT_FALSE(plan.KeepScroll);
  EXPECT_TRUE(plan.FollowEnd);
  // Both changes in one range: the rewritten fourth line and the notice after it.
  EXPECT_EQ(std::pair(plan.First, plan.Kept), std::pair(size_t(3), size_t(0)));

  changes.clear();
  // Replacing by link right after the line was added reports Immediate rather than Scheduled as
  // the last change.
  conv.AddViewLines({"<a href=\"#c5\">cancel</a>"});
  conv.ReplaceElement("#c5", "done", true);
  EXPECT_EQ(changes.back(), TConversation::TRefresh::Immediate);
}

}  // namespace
}  // namespace quillet::chat
