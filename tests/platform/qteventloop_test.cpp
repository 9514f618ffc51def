// The platform event loop over Qt's: the same promises as SimpleEventLoop's.
#include "platform/qt/qteventloop.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/messagetarget.h"
#include "qt_app.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

// Runs Qt's loop until `cond` holds or the time is up.
bool Spin(const std::function<bool()>& cond, int ms = 5000) {
  quillet::testing::QtApp();
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return cond();
}

TEST(QtEventLoop, PostsRunInOrderFromEveryThread) {
  quillet::testing::QtApp();
  QtEventLoop loop;
  EXPECT_TRUE(loop.IsLoopThread());
  std::vector<int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&loop, &seen, t] {
      EXPECT_FALSE(loop.IsLoopThread());
      for (int i = 0; i < 500; ++i) loop.Post([&seen, t, i] { seen.push_back(t * 1000 + i); });
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Spin([&] { return seen.size() == 2000; }));
  // Each thread's posts in the order it made them.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(QtEventLoop, PostsOfAnOwnerThatIsGoneNeverRun) {
  quillet::testing::QtApp();
  QtEventLoop loop;
  int a = 0, b = 0, owner_a = 0, owner_b = 0;
  auto payload = std::make_shared<int>(7);
  std::weak_ptr<int> watch = payload;
  loop.Post([&] { loop.RemovePostsFromOwner(&owner_b); }, &owner_a);  // removes a later post
  loop.Post([&, p = std::move(payload)] { ++b; }, &owner_b);
  loop.Post([&] { ++a; }, &owner_a);
  ASSERT_TRUE(Spin([&] { return a == 1; }));
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(watch.expired());  // the dropped post's captures are freed
}

// A chain of posts, each made by the one before (as acknowledged connection messages are), and
// a Qt event queued behind the first: the chain runs in one turn while the budget lasts; once
// it is spent the Qt event comes first and the chain goes on after it.
TEST(QtEventLoop, PostsMadeWhileDrainingRunInTheSameTurnWithinTheBudget) {
  quillet::testing::QtApp();
  struct Case {
    std::chrono::milliseconds per_post;
    int chain;
    int before_qt;  // posts of the chain run before the Qt event
  } cases[] = {
      {0ms, 50, 50},  // no time passes: the whole chain
      {1ms, 50, 8},   // the budget's 8 ms: the first post and the seven it starts in time
      {3ms, 50, 3},
      {20ms, 50, 1},  // the first post alone, as before any budget
  };
  for (const Case& c : cases) {
    ManualClock clock;
    QtEventLoop loop(clock);
    int ran = 0, ran_before_qt = -1;
    std::function<void()> step = [&] {
      ++ran;
      clock.Advance(c.per_post);
      if (ran < c.chain) loop.Post(step);
    };
    loop.Post(step);
    QObject context;
    QMetaObject::invokeMethod(
        &context, [&] { ran_before_qt = ran; }, Qt::QueuedConnection);
    ASSERT_TRUE(Spin([&] { return ran == c.chain && ran_before_qt >= 0; })) << c.per_post.count();
    EXPECT_EQ(ran_before_qt, c.before_qt) << c.per_post.count();
  }
}

TEST(QtEventLoop, TimersFireStopAndStopThemselves) {
  quillet::testing::QtApp();
  QtEventLoop loop;
  int once = 0, repeated = 0, stopped = 0;
  loop.StartTimer(5ms, false, [&] { ++once; });
  TimerId self = kNoTimer;
  self = loop.StartTimer(1ms, true, [&] {
    if (++repeated == 3) loop.StopTimer(self);
  });
  TimerId never = loop.StartTimer(1ms, false, [&] { ++stopped; });
  loop.StopTimer(never);
  loop.StopTimer(12345);  // unknown: ignored
  ASSERT_TRUE(Spin([&] { return once == 1 && repeated == 3; }));
  Spin([] { return false; }, 50);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeated, 3);
  EXPECT_EQ(stopped, 0);
}

TEST(QtEventLoop, CarriesMessageTargets) {
  quillet::testing::QtApp();
  QtEventLoop loop;
  std::vector<uint32_t> codes;
  auto target =
      std::make_unique<MessageTarget>(loop, [&](uint32_t code, Payload) { codes.push_back(code); });
  auto poster = target->GetPoster();
  std::thread([&] {
    for (uint32_t c = 1024; c < 1028; ++c) poster.Post(c, {});
  }).join();
  ASSERT_TRUE(Spin([&] { return codes.size() == 4; }));
  EXPECT_EQ(codes, (std::vector<uint32_t>{1024, 1025, 1026, 1027}));
  poster.Post(2027, {});
  target.reset();  // gone before its message could run
  Spin([] { return false; }, 30);
  EXPECT_EQ(codes.size(), 4u);
}

}  // namespace
}  // namespace quillet::platform
