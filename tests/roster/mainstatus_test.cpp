/*
 * Tests the status control that turns the user's chosen presence, idle time and full-screen state
 * into the presence it sends, shows and stores through its callbacks. Each test wires a Recorder
 * to the callbacks, then drives SetRules, SetDesired or SetStatus, SetConnected and Poll in that
 * order and compares the recorded sequences. Poll takes the idle time in seconds and whether a
 * full-screen window is up.
 */
#include "roster/mainstatus.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillet::roster {
namespace {

// Keeps every callback argument in call order so a test can compare whole sequences; logouts
// counts OnLogout calls.
struct Recorder {
  TStatusControl control;
  std::vector<int> sent, shown, stored;
  int logouts = 0;
  Recorder() {
    control.OnSend = [this](int s) { sent.push_back(s); };
    control.OnShown = [this](int s) { shown.push_back(s); };
    control.OnStore = [this](int s) { stored.push_back(s); };
    control.OnLogout = [this] { ++logouts; };
  }
};

// As the table shows, idle_state 0, 1, 2 and 3 stand in busy, brb, away and hidden for an idle
// user, and full screen gives busy ahead of idle.
TEST(StatusControl, IdleAndFullScreenStandInOnlyForOnlineAndChat) {
  struct Case {
    int desired, idle_state;
    bool idle, fullscreen;
    int expected;
  } cases[] = {
      {kShowOnline, 2, false, false, kShowOnline}, {kShowOnline, 2, true, false, kShowAway},
      {kShowChat, 0, true, false, kShowBusy},      {kShowChat, 1, true, false, kShowBrb},
      {kShowOnline, 3, true, false, kShowHidden},  {kShowOnline, 2, false, true, kShowBusy},
      {kShowOnline, 2, true, true, kShowBusy},  // full screen wins over idle
      {kShowAway, 0, true, true, kShowAway},    // the user's own away stays
      {kShowHidden, 2, true, true, kShowHidden},   {kShowBusy, 2, true, false, kShowBusy},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.control.SetRules({.idle_minutes = 5, .idle_state = c.idle_state, .fullscreen = true});
    r.control.SetDesired(c.desired);
    r.control.SetConnected(true);
    // With idle_minutes 5 the threshold is 300 seconds, so 300 counts as idle and 299 does not.
    r.control.Poll(c.idle ? 300 : 299, c.fullscreen);
    EXPECT_EQ(r.control.Effective(), c.expected)
        << "desired " << c.desired << " idle " << c.idle << " fullscreen " << c.fullscreen;
    // Asserted first so that back() below never runs on an empty vector.
    ASSERT_FALSE(r.sent.empty());
    EXPECT_EQ(r.sent.back(), c.expected);
    EXPECT_EQ(r.logouts, 0);
  }
}

TEST(StatusControl, SendsOnlyChangesAndComesBackWhenTheUserReturns) {
  Recorder r;
  r.control.SetRules({.idle_minutes = 1, .idle_state = 2, .fullscreen = false});
  r.control.SetConnected(true);
  r.control.Poll(10, true);  // full-screen rule off
  r.control.Poll(60, false);
  // Still idle and still away: no repeat is sent, which is why sent holds three entries.
  r.control.Poll(600, false);
  r.control.Poll(0, false);
  EXPECT_EQ(r.sent, (std::vector<int>{kShowOnline, kShowAway, kShowOnline}));
  EXPECT_EQ(r.shown, r.sent);
  EXPECT_TRUE(r.stored.empty());  // nothing the user chose

  r.control.SetStatus(kShowBusy);
  // Each SetStatus call is stored, but the repeated busy is sent once, so sent grows from three to
  // four.
  r.control.SetStatus(kShowBusy);
  EXPECT_EQ(r.stored, (std::vector<int>{kShowBusy, kShowBusy}));
  EXPECT_EQ(r.sent.back(), kShowBusy);
  EXPECT_EQ(r.sent.size(), 4u);
}

TEST(StatusControl, OfflineSendsNothingAndTheNextLoginSendsAgain) {
  Recorder r;
  r.control.SetStatus(kShowAway);  // before login: stored, not sent
  EXPECT_TRUE(r.sent.empty());
  r.control.SetConnected(true);
  r.control.SetConnected(false);
  EXPECT_EQ(r.control.Effective(), kShowNone);
  EXPECT_EQ(r.shown.back(), kShowNone);
  // Polls while offline send nothing, however long the idle time.
  r.control.Poll(100000, true);
  r.control.SetConnected(true);
  // The next login sends the stored away again.
  EXPECT_EQ(r.sent, (std::vector<int>{kShowAway, kShowAway}));
}

TEST(StatusControl, IdleWithLogOutLogsOutOnceAndDetectionOffNeverIdles) {
  Recorder r;
  r.control.SetRules({.idle_minutes = 2, .idle_state = 4, .fullscreen = false});
  r.control.SetConnected(true);
  r.control.Poll(120, false);
  // Still idle a minute later, yet OnLogout does not fire a second time.
  r.control.Poll(180, false);
  EXPECT_EQ(r.logouts, 1);

  Recorder off;
  // idle_minutes 0 turns detection off, and the out-of-range idle_state is reset to 0, as checked
  // below.
  off.control.SetRules({.idle_minutes = 0, .idle_state = 99, .fullscreen = false});
  EXPECT_EQ(off.control.Rules().idle_state, 0);
  off.control.SetConnected(true);
  off.control.Poll(1000000, false);
  // A negative idle time changes nothing either.
  off.control.Poll(-1, false);
  EXPECT_FALSE(off.control.Idle());
  EXPECT_EQ(off.control.Effective(), kShowOnline);
}

}  // namespace
}  // namespace quillet::roster
