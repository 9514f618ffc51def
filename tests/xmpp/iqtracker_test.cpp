// Answers to our requests: by id and sender only, once, and given up on after a time-out
// on the loop's (injected) clock.
#include "xmpp/iqtracker.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"
#include "platform/simpleeventloop.h"

namespace quillet::xmpp {
namespace {

using namespace std::chrono_literals;
using xml::TXMLHandler;
using xml::TXMLObject;

// Sink only provides two member functions with different addresses, so TXMLHandler::Of yields two
// distinct handlers; Match compares the handler as well, and an answer offered with Other does not
// count for a request registered with Answer.
struct Sink {
  void Answer(TXMLObject&) {}
  void Other(TXMLObject&) {}
};

// An empty from leaves the attribute out entirely rather than setting it to "", which is how the
// table sends answers that carry no sender.
std::unique_ptr<TXMLObject> Iq(const std::string& id, const std::string& from) {
  auto iq = std::make_unique<TXMLObject>("iq");
  iq->SetAttribute("type", "result");
  iq->SetAttribute("id", id);
  if (!from.empty()) iq->SetAttribute("from", from);
  return iq;
}

// The full JID that Match is given as our own; in the table, answers for our bare account or our
// server may come without 'from', or from that bare account or the server, but not from another of
// our resources.
constexpr std::string_view kOwn = "juliet@quillet.test/home";

// counts tells whether Match accepts the answer; an accepted answer also removes the entry, so it
// decides the expected size too.
struct FromCase {
  const char* to;
  const char* from;
  bool counts;
};

TEST(IqTracker, AnswersCountOnlyFromWhomTheRequestWentTo) {
  // The sender is compared case-insensitively in the local part (ROMEO matches romeo). A request
  // to a bare JID accepts any of its resources, and one to a full JID accepts only that resource.
  // A missing 'from' is accepted only for requests to our own account, to our server or with an
  // empty 'to'.
  const FromCase cases[] = {
      {"romeo@quillet.test/phone", "romeo@quillet.test/phone", true},
      {"romeo@quillet.test/phone", "ROMEO@quillet.test/phone", true},
      {"romeo@quillet.test/phone", "romeo@quillet.test/desk", false},
      {"romeo@quillet.test/phone", "tybalt@quillet.test/phone", false},
      {"romeo@quillet.test/phone", "", false},
      {"romeo@quillet.test", "romeo@quillet.test/desk", true},
      {"proxy.quillet.test", "proxy.quillet.test", true},
      {"proxy.quillet.test", "", false},
      // Our own account: the server answers for it, with or without 'from'.
      {"juliet@quillet.test", "", true},
      {"juliet@quillet.test", "juliet@quillet.test", true},
      {"juliet@quillet.test", "juliet@quillet.test/other", false},
      {"", "", true},
      {"", "juliet@quillet.test", true},
      {"", "romeo@quillet.test", false},
      {"", "quillet.test", true},
      {"", "proxy.quillet.test", false},
      // The server itself.
      {"quillet.test", "", true},
      {"quillet.test", "quillet.test", true},
      {"quillet.test", "juliet@quillet.test", false},
  };
  Sink sink;
  const auto answer = TXMLHandler::Of<&Sink::Answer>(&sink);
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.to) + " <- " + k.from);
    // A fresh tracker for each row, so an entry left behind by a refused answer cannot be matched
    // by the next row.
    TIqTracker<int> tracker;
    // 7 is only the payload that Match hands back on success.
    tracker.Add("q1", k.to, answer, 7);
    auto got = tracker.Match(*Iq("q1", k.from), answer, kOwn);
    EXPECT_EQ(got.has_value(), k.counts);
    // An accepted answer consumes the entry; a refused one leaves it waiting, so the size is 0 or
    // 1.
    EXPECT_EQ(tracker.size(), k.counts ? 0u : 1u);
  }
}

TEST(IqTracker, AWrongAnswerIsIgnoredAndTheRightOneCountsOnce) {
  Sink sink;
  const auto answer = TXMLHandler::Of<&Sink::Answer>(&sink);
  TIqTracker<std::string> tracker;
  tracker.Add("q1", "romeo@quillet.test/phone", answer, "offer");
  // The next three answers each differ from the request in one respect only: id, sender, handler.
  // None of them consumes the entry, so the fourth still gets the payload "offer", and the fifth
  // shows it is handed out only once.
  EXPECT_FALSE(tracker.Match(*Iq("q2", "romeo@quillet.test/phone"), answer, kOwn));
  EXPECT_FALSE(tracker.Match(*Iq("q1", "tybalt@quillet.test/phone"), answer, kOwn));
  EXPECT_FALSE(tracker.Match(*Iq("q1", "romeo@quillet.test/phone"),
                             TXMLHandler::Of<&Sink::Other>(&sink), kOwn));
  EXPECT_EQ(tracker.Match(*Iq("q1", "romeo@quillet.test/phone"), answer, kOwn), "offer");
  EXPECT_FALSE(tracker.Match(*Iq("q1", "romeo@quillet.test/phone"), answer, kOwn));
}

TEST(IqTracker, TimeOutOnTheLoopsClock) {
  platform::ManualClock clock;
  platform::SimpleEventLoop loop(clock);
  Sink sink;
  const auto answer = TXMLHandler::Of<&Sink::Answer>(&sink);
  TIqTracker<int> tracker;
  // Filled by the time-out callback with each expired id and its payload, in firing order.
  std::vector<std::pair<std::string, int>> expired;
  auto note = [&](const std::string& id, int& data) { expired.emplace_back(id, data); };
  // The time-out is scheduled on the loop, and the loop reads the ManualClock, so only
  // clock.Advance moves time. Nothing fires until ProcessPending runs the work that is due.
  tracker.Add("slow", "romeo@quillet.test/phone", answer, 1, &loop, 30s, note);
  tracker.Add("quick", "romeo@quillet.test/phone", answer, 2, &loop, 30s, note);
  // Without a loop and a time-out, the entry has no timer at all.
  tracker.Add("patient", "romeo@quillet.test/phone", answer, 3);  // waits for ever

  // At 29 s neither 30 s deadline has passed. Matching "quick" here removes it together with its
  // timer, which is why only "slow" expires below.
  clock.Advance(29s);
  loop.ProcessPending();
  EXPECT_TRUE(expired.empty());
  EXPECT_TRUE(tracker.Match(*Iq("quick", "romeo@quillet.test/phone"), answer, kOwn));

  // At exactly 30 s the deadline counts as reached, so "slow" fires with its payload 1.
  clock.Advance(1s);
  loop.ProcessPending();
  EXPECT_EQ(expired, (std::vector<std::pair<std::string, int>>{{"slow", 1}}));
  // Its answer after the time-out counts no more.
  EXPECT_FALSE(tracker.Match(*Iq("slow", "romeo@quillet.test/phone"), answer, kOwn));
  // Only "patient" is left; the expired entry was removed before its late answer came.
  EXPECT_EQ(tracker.size(), 1u);

  // An hour later nothing more fires: "quick"'s timer went with its match, and "patient" never had
  // one.
  clock.Advance(1h);
  loop.ProcessPending();
  EXPECT_EQ(expired.size(), 1u);
  // Entries without a timer can only be removed explicitly, here through a predicate on the
  // payload with nullptr as the first argument.
  tracker.DropIf(nullptr, [](const int& d) { return d == 3; });
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(IqTracker, ForgettingStopsTheTimers) {
  platform::ManualClock clock;
  platform::SimpleEventLoop loop(clock);
  Sink sink;
  int expired = 0;
  {
    // The tracker is destroyed at the end of this block while its 5 s timer is still pending. The
    // callback captures expired by reference, and the count stays 0 after 10 s, so destruction
    // cancels the timers.
    TIqTracker<int> tracker;
    tracker.Add("q1", "romeo@quillet.test", TXMLHandler::Of<&Sink::Answer>(&sink), 1, &loop, 5s,
                [&](const std::string&, int&) { ++expired; });
  }
  clock.Advance(10s);
  loop.ProcessPending();
  EXPECT_EQ(expired, 0);
}

}  // namespace
}  // namespace quillet::xmpp
