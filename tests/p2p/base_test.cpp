// Command queues, objects, lists and worker threads; the shared helpers and the log.
#include "p2p/base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/process.h"
#include "p2p/net.h"
#include "p2p_helpers.h"

namespace quillet::p2p {
namespace {

using fixtures::TempDir;
using fixtures::WaitUntil;

// An owner thread that is never started: the test ticks it on its own clock.
struct ManualWorld {
  // Every test that builds a ManualWorld moves this clock by hand with Advance, so NowMs only
  // changes when the test says so.
  platform::ManualClock clock{testing_support::kShortlyAfterBoot};
  // The thread reads its time from the manual clock above, so its Tick and NextWaitMs see exactly
  // the readings the test sets.
  tBaseThread thread{nullptr, &clock};
};

// Get answers nullptr for any index outside 0 to Count minus 1, and Delete shifts later items
// down, so b moves from index 1 to index 0.
TEST(LockList, GetOutOfRangeIsNull) {
  tLockList<int> list;
  int a = 1, b = 2;
  list.Add(&a);
  list.Add(&b);
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(list.Get(2), nullptr);
  EXPECT_EQ(list.Get(1), &b);
  list.Delete(0);
  EXPECT_EQ(list.Get(0), &b);
  EXPECT_EQ(list.Count(), 1);
}

TEST(CmdQueue, IntervalNeedsMoreThanTheIntervalToPass) {
  ManualWorld w;
  tBaseObj obj(&w.thread);
  obj.Start();
  std::vector<std::uint64_t> runs;
  // kNextPass as the first-run time makes the item due on the very next Tick, whatever the clock
  // reads.
  obj.PostTimedCmd(
      CMD_SELF, kNextPass,
      [&](tCmdQueItem&) {
        runs.push_back(w.clock.NowMs());
        return CMD_WORKED;
      },
      500);
  std::uint64_t t0 = w.clock.NowMs();
  // The pass runs at t0, and the item then waits more than its 500 ms: 500 is not enough, but 501
  // is.
  obj.Tick();  // LastRun 0: runs at once
  w.clock.Advance(std::chrono::milliseconds(500));
  obj.Tick();  // exactly 500: not yet
  w.clock.Advance(std::chrono::milliseconds(1));
  obj.Tick();  // 501: runs
  // This is 499 ms after the run at t0+501, so it does not run; the next 2 ms make 501 ms, and it
  // runs at t0+1002.
  w.clock.Advance(std::chrono::milliseconds(499));
  obj.Tick();
  w.clock.Advance(std::chrono::milliseconds(2));
  obj.Tick();
  EXPECT_EQ(runs, (std::vector<std::uint64_t>{t0, t0 + 501, t0 + 1002}));
}

TEST(CmdQueue, FirstRunAtNowWaitsOneInterval) {
  ManualWorld w;
  tBaseObj obj(&w.thread);
  obj.Start();
  int runs = 0;
  // An item posted with NowMs as its first time behaves as if it had just run: it waits more than
  // 100 ms, so it runs at +101, and CMD_FINISHED then takes it out of the queue.
  obj.PostTimedCmd(
      CMD_SELF, w.clock.NowMs(), [&](tCmdQueItem&) { return ++runs, CMD_FINISHED; }, 100);
  obj.Tick();
  w.clock.Advance(std::chrono::milliseconds(100));
  obj.Tick();
  EXPECT_EQ(runs, 0);
  w.clock.Advance(std::chrono::milliseconds(1));
  obj.Tick();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(obj.Queue.Count(), 0);
}

// A clock counts from boot, so it may read less than an interval: an item that never ran
// is due on the next pass at any reading, then waits more than its interval; one posted
// "at now" waits its interval even at a reading of 0.
TEST(CmdQueue, NeverRunIsDueAtAnyClockReading) {
  // Readings of 0 and 1 ms are smaller than every interval, so a due time worked out by
  // subtracting the interval from the reading would go wrong here.
  const std::uint64_t readings[] = {0, 1, 59'000, 16 * 60'000, 3ull * 24 * 3'600'000};
  const std::uint32_t intervals[] = {10, 1000, 60'000, 1'000'000};
  for (std::uint64_t at : readings) {
    for (std::uint32_t interval : intervals) {
      SCOPED_TRACE(testing::Message() << "clock " << at << " ms, interval " << interval);
      platform::ManualClock clock{platform::Clock::FromMs(at)};
      tBaseThread thread{nullptr, &clock};
      tBaseObj obj(&thread);
      obj.Start();
      std::vector<std::uint64_t> next_pass, waits;
      obj.PostTimedCmd(
          CMD_SELF, kNextPass,
          [&](tCmdQueItem&) { return next_pass.push_back(clock.NowMs()), CMD_WORKED; }, interval);
      obj.PostTimedCmd(
          CMD_SELF, clock.NowMs(),
          [&](tCmdQueItem&) { return waits.push_back(clock.NowMs()), CMD_WORKED; }, interval);
      // Two passes at one reading: the kNextPass item runs on the first, then waits its interval,
      // so the second pass adds nothing.
      obj.Tick();
      obj.Tick();
      EXPECT_EQ(next_pass, std::vector<std::uint64_t>{at});
      EXPECT_TRUE(waits.empty());
      // Exactly one interval later, neither item runs, because an item is due only once more than
      // its interval has passed.
      clock.Advance(std::chrono::milliseconds(interval));
      obj.Tick();
      EXPECT_EQ(next_pass.size(), 1u);
      EXPECT_TRUE(waits.empty());
      // One more millisecond makes interval+1, so both run at at+interval+1, the posted-at-now
      // item for the first time.
      clock.Advance(std::chrono::milliseconds(1));
      obj.Tick();
      EXPECT_EQ(next_pass, (std::vector<std::uint64_t>{at, at + interval + 1}));
      EXPECT_EQ(waits, std::vector<std::uint64_t>{at + interval + 1});
    }
  }
}

// What each status does to its item at the end of the pass.
TEST(CmdQueue, StatusDecidesWhetherTheItemStays) {
  // status is what the handler returns, handler says whether one is set at all, and stays is
  // whether the item should still be queued after the pass.
  struct Case {
    std::uint8_t status;
    bool handler;
    bool stays;
  } cases[] = {{CMD_IDLE, true, true},
               {CMD_WORKED, true, true},
               {CMD_FINISHED, true, false},
               {CMD_FAILED, true, false},
               {CMD_IDLE, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " handler " << c.handler);
    ManualWorld w;
    tBaseObj obj(&w.thread);
    obj.Start();
    int runs = 0;
    tCmdHandler h;
    // The status is captured by value as s, so each case's handler returns its own status.
    if (c.handler) h = [&, s = c.status](tCmdQueItem&) { return ++runs, s; };
    // When handler is false, h stays empty; the last case expects such an item to stay and run
    // nothing.
    obj.PostCmd(CMD_SELF, nullptr, h);
    // Process returns how many items are left after the pass, here 1 when the item stays and 0
    // when it is removed.
    EXPECT_EQ(obj.Queue.Process(w.clock.NowMs()), c.stays ? 1 : 0);
    EXPECT_EQ(runs, c.handler ? 1 : 0);
  }
}

TEST(CmdQueue, ItemsRunInOrderAndPostsDuringAPassWaitForTheNext) {
  ManualWorld w;
  tBaseObj obj(&w.thread);
  obj.Start();
  std::vector<std::string> log;
  // This handler posts during the pass; the expected log shows the new item waits for the second
  // Tick instead of running after b.
  obj.PostCmd(CMD_SELF, nullptr, [&](tCmdQueItem&) {
    log.push_back("a");
    obj.PostCmd(CMD_SELF, nullptr,
                [&](tCmdQueItem&) { return log.push_back("late"), CMD_FINISHED; });
    return CMD_FINISHED;
  });
  obj.PostCmd(CMD_SELF, nullptr, [&](tCmdQueItem&) { return log.push_back("b"), CMD_FINISHED; });
  obj.Tick();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(obj.Queue.Count(), 1);
  obj.Tick();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "late"}));
  EXPECT_EQ(obj.Queue.Count(), 0);
}

// The object is never started at first, so neither its own Tick nor the thread's Tick runs its
// queue; after Start, one thread Tick runs it.
TEST(CmdQueue, InactiveObjectsDoNotRunTheirQueue) {
  ManualWorld w;
  tBaseObj obj(&w.thread);
  int runs = 0;
  obj.PostCmd(CMD_SELF, nullptr, [&](tCmdQueItem&) { return ++runs, CMD_FINISHED; });
  obj.Tick();
  w.thread.Tick();
  EXPECT_EQ(runs, 0);
  obj.Start();
  w.thread.Tick();
  EXPECT_EQ(runs, 1);
}

// Records its start, its stop and each command's code in a shared log; HandleCommand returns
// CMD_FINISHED, so every command it gets leaves the queue.
struct Recorder : tBaseObj {
  Recorder(tBaseList* owner, std::vector<std::string>* log, std::string tag)
      : tBaseObj(owner, "Recorder"), log_(log), tag_(std::move(tag)) {}
  void Start() override {
    log_->push_back("start " + tag_);
    tBaseObj::Start();
  }
  void Stop() override {
    log_->push_back("stop " + tag_);
    tBaseObj::Stop();
  }
  std::uint8_t HandleCommand(tCmdQueItem& item) override {
    log_->push_back(tag_ + " got " + std::to_string(item.Code));
    return CMD_FINISHED;
  }
  // Not owned: it points at the test's vector, which must outlive the Recorder.
  std::vector<std::string>* log_;
  std::string tag_;
};

TEST(BaseList, StartsFirstToLastStopsLastToFirstAndFreesWhatItOwns) {
  std::vector<std::string> log;
  ManualWorld w;
  {
    tBaseList list(&w.thread);
    list.Add(std::make_unique<Recorder>(&w.thread, &log, "a"));
    list.Add(std::make_unique<Recorder>(&w.thread, &log, "b"));
    EXPECT_EQ(w.thread.Count(), 3);  // the list and both children are ticked by the thread
    list.Start();
    list.Stop();
    // Two children sit at indices 0 and 1, so index 2 is past the end.
    EXPECT_EQ(list.Get(2), nullptr);
  }
  // Children start in the order they were added and stop in reverse.
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));
  EXPECT_EQ(w.thread.Count(), 0);  // freed children left the thread too
}

TEST(BaseObj, PostToRunsTheTargetsHandleCommand) {
  std::vector<std::string> log;
  ManualWorld w;
  Recorder target(&w.thread, &log, "t");
  tBaseObj sender(&w.thread, "Sender");
  target.Start();
  sender.PostTo(&target, WM_P2P_CANDIDATE, nullptr);
  ASSERT_EQ(target.Queue.Count(), 1);
  // SenderClass holds the sender's class text, while the test expects Sender to point at the
  // target.
  EXPECT_EQ(target.Queue.Get(0)->SenderClass, "Sender");
  EXPECT_EQ(target.Queue.Get(0)->Sender, &target);
  w.thread.Tick();
  // The number is WM_P2P_CANDIDATE's code as Recorder prints it with to_string.
  EXPECT_EQ(log, (std::vector<std::string>{"start t", "t got 1125"}));
}

struct Thrower : tBaseObj {
  using tBaseObj::tBaseObj;
  // Every Tick of this object throws.
  void Tick() override { throw std::runtime_error("broken object"); }
};

TEST(BaseThread, AnExceptionInOneTickSparesTheOthers) {
  ManualWorld w;
  Thrower bad(&w.thread);
  tBaseObj good(&w.thread);
  bad.Start();
  good.Start();
  int runs = 0;
  // Interval 0 with kNextPass: the item runs on each pass even though the clock never advances, so
  // two thread Ticks give two runs despite bad throwing.
  good.PostTimedCmd(
      CMD_SELF, kNextPass, [&](tCmdQueItem&) { return ++runs, CMD_WORKED; }, 0);
  w.thread.Tick();
  w.thread.Tick();
  EXPECT_EQ(runs, 2);
}

// Many threads post into one object's queue while its worker runs it: every command runs
// once, on the worker, in each poster's order, and finished items leave the queue.
TEST(BaseThread, CommandsFromManyThreadsRunOnceInOrderOnTheWorker) {
  tBaseThread worker;
  tBaseObj target(&worker, "Target");
  target.Start();
  worker.Start();

  // Four posters of 500 commands each make 2000 commands, all counted by done.
  constexpr int kPosters = 4, kEach = 500;
  std::mutex m;
  std::map<int, std::vector<int>> seen;
  std::set<std::thread::id> ran_on;
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // Odd commands finish and even ones fail; both statuses take the item out, so the queue
        // must end empty.
        std::uint8_t status = i % 2 ? CMD_FINISHED : CMD_FAILED;
        target.PostCmd(CMD_SELF, nullptr, [&, p, i, status](tCmdQueItem&) {
          std::lock_guard lock(m);
          seen[p].push_back(i);
          ran_on.insert(std::this_thread::get_id());
          ++done;
          return status;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  // Waits up to 20 s for the worker to run all 2000 commands before stopping it.
  ASSERT_TRUE(WaitUntil([&] { return done == kPosters * kEach; }, std::chrono::seconds(20)));
  worker.Stop();
  std::lock_guard lock(m);
  // One thread id in the set means one thread ran every command, and it is not the test's main
  // thread.
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_NE(*ran_on.begin(), std::this_thread::get_id());
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kEach));
    // Each poster's commands must appear in the order it posted them, even though posters
    // interleave.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i);
  }
  EXPECT_EQ(target.Queue.Count(), 0);
}

TEST(BaseThread, StopJoinsAndNoTickFollows) {
  tBaseThread worker;
  tBaseObj obj(&worker);
  obj.Start();
  std::atomic<int> runs{0};
  obj.PostTimedCmd(
      CMD_SELF, kNextPass, [&](tCmdQueItem&) { return ++runs, CMD_WORKED; }, 0);
  worker.Start();
  ASSERT_TRUE(WaitUntil([&] { return runs >= 3; }, std::chrono::seconds(10)));
  worker.Stop();
  // After Stop the thread reports Active as 0.
  EXPECT_EQ(worker.Active, 0);
  int after = runs;
  // 50 ms with no new runs shows that Stop waited for the loop to end rather than leaving it
  // ticking.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, after);
  worker.Start();  // and it can run again
  ASSERT_TRUE(WaitUntil([&] { return runs > after; }, std::chrono::seconds(10)));
}

TEST(CmdQueue, WhatAPassLeavesDecidesTheWait) {
  // Every kind of item against what the worker makes of it: when it is next due, and
  // whether the worker sleeps on its descriptor.
  struct Row {
    // The table's rows: a description, the last run if any, the interval, the descriptor (-1 for
    // none) and the expected due time.
    const char* what;
    std::optional<std::uint64_t> last_run;
    std::uint32_t interval;
    int fd;
    std::uint64_t due;  // ms after kNow; kNever for a descriptor
  };
  constexpr std::uint64_t kNow = 1000;
  constexpr std::uint64_t kNever = tCmdQueItem::kNever;
  const Row rows[] = {
      {"never run: at once, whatever its interval", std::nullopt, 1000000, -1, 0},
      {"never run, with a descriptor: at once", std::nullopt, 0, 5, 0},
      {"polls every pass: a tick later", kNow, 0, -1, tBaseThread::kTickMs},
      {"polls a descriptor: when it turns readable", kNow, 0, 5, kNever},
      {"timed: more than its interval later", kNow, 3, -1, 4},
      {"timed, with a descriptor: still its timer", kNow, 500, 5, 501},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    tCmdQueItem item;
    item.LastRun = r.last_run;
    item.Interval = r.interval;
    item.Fd = r.fd;
    // kNever stays as it is, an item that never ran is due at 0, and the rest are due at kNow plus
    // the row's offset: for interval 3 that is 1000+4 = 1004, and for 500 with a descriptor it is
    // 1501.
    const std::uint64_t want = r.due == kNever ? kNever : (r.last_run ? kNow + r.due : 0);
    EXPECT_EQ(item.Due(), want);
  }
}

TEST(BaseThread, TheWaitIsTheEarliestDueItemAtMostATick) {
  ManualWorld w;
  tBaseObj a(&w.thread), b(&w.thread), idle(&w.thread);
  a.Start();
  b.Start();
  const std::uint64_t t0 = w.clock.NowMs();
  w.thread.Tick();
  EXPECT_EQ(w.thread.NextWaitMs(), static_cast<int>(tBaseThread::kTickMs));  // nothing queued

  // A descriptor-driven poller adds no deadline; its socket joins the watch.
  int fds[2];
  // A pipe gives a real descriptor that the poller can hand to the watch.
  ASSERT_EQ(::pipe(fds), 0);
  a.PostTimedCmd(
      CMD_SELF, t0, [&](tCmdQueItem& i) { return i.Fd = fds[0], CMD_WORKED; }, 0);
  // A timer 3 ms away (due once more than its interval has passed).
  b.PostTimedCmd(
      CMD_SELF, t0, [](tCmdQueItem&) { return CMD_WORKED; }, 2);
  // Items of a stopped object wait for it to start.
  idle.PostTimedCmd(
      CMD_SELF, kNextPass, [](tCmdQueItem&) { return CMD_WORKED; }, 0);
  // After this pass, a's queue lists the pipe and has no deadline, and idle is not started, so b's
  // timer alone sets the wait.
  w.thread.Tick();
  EXPECT_THAT(a.Queue.Fds, testing::ElementsAre(fds[0]));
  EXPECT_EQ(a.Queue.NextDue, tCmdQueItem::kNever);
  // The wait is b's 3 ms, which is less than a tick.
  EXPECT_EQ(w.thread.NextWaitMs(), 3);
  w.clock.Advance(std::chrono::milliseconds(2));
  // Two ms on, the same deadline is 1 ms away.
  EXPECT_EQ(w.thread.NextWaitMs(), 1);
  w.clock.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(w.thread.NextWaitMs(), 0);  // overdue: at once
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BaseThread, APassThatPostsToItselfIsFollowedAtOnce) {
  tBaseThread worker;
  tBaseObj obj(&worker);
  obj.Start();
  std::atomic<int> after_post{-1}, after_that{-1};
  // The handler posts to its own queue and then asks the worker for its next wait twice, while
  // still inside the pass.
  obj.PostCmd(CMD_SELF, nullptr, [&](tCmdQueItem&) {
    obj.PostCmd(CMD_SELF, nullptr, [](tCmdQueItem&) { return CMD_FINISHED; });
    after_post = worker.NextWaitMs();  // what the worker does after this pass
    after_that = worker.NextWaitMs();
    return CMD_FINISHED;
  });
  worker.Start();
  // Both values start at -1, so a value of 0 or more shows the handler has run.
  ASSERT_TRUE(WaitUntil([&] { return after_that >= 0; }, std::chrono::seconds(10)));
  worker.Stop();
  // With a fresh post pending, the first answer is 0, meaning the next pass starts at once, but
  // the second answer is positive, so one post shortens only one wait.
  EXPECT_EQ(after_post, 0);
  EXPECT_GT(after_that, 0);  // asked once, not for ever
}

// ---- helpers ----

TEST(Util, ValueOf) {
  // text is the key=value block, key the lookup, value the expected ValueOf and int_value the
  // expected IntValueOf.
  struct Case {
    const char* text;
    const char* key;
    const char* value;
    int int_value;
  } cases[] = {
      {"a=1\nb=2\n", "b", "2", 2},
      {"a=1\nb=2", "b", "", 0},  // the last line has no line feed
      {"a=1\nb=x\n", "b", "x", 0},
      {"a=1\r\nb=2\n", "a", "1\r", 0},  // a carriage return spoils the number
      {"relay.ip=10.0.0.1\nrelay.udp_port=3478\n", "relay.udp_port", "3478", 3478},
      {"a=1\n", "c", "", 0},
      {"key\n", "key", "", 0},
  };
  // Per the cases, a value counts only on a line ended by a line feed, a carriage return stays in
  // the value and spoils the number, and a missing key or a line without '=' gives "" and 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueOf(c.text, c.key), c.value);
    EXPECT_EQ(IntValueOf(c.text, c.key), c.int_value);
  }
}

TEST(Util, EscapesHexAndRandomStrings) {
  // Per the expected string, \r and \x01 become \x0D and \x01 escapes with uppercase hex, while
  // the space and the byte 0xff pass through as they are.
  EXPECT_EQ(LogEscape("a\rb\x01 \xff"), "a\\x0Db\\x01 \xff");
  // The length 3 keeps the leading NUL byte, and each byte becomes two uppercase hex digits.
  EXPECT_EQ(HexString(std::string("\x00\x7f\xab", 3)), "007FAB");
  std::string r = RandomString(2000);
  ASSERT_EQ(r.size(), 2000u);
  std::set<char> kinds;
  for (char c : r) {
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // Each character is sorted into digit, upper or lower; over 2000 characters all three kinds
    // are expected to appear.
    kinds.insert(std::isdigit(c) ? '0' : std::isupper(c) ? 'A' : 'a');
  }
  EXPECT_EQ(kinds.size(), 3u);
  EXPECT_NE(RandomString(16), RandomString(16));
}

TEST(Util, ClockIsMonotonicAndElapsedSurvivesTheWrap) {
  std::uint64_t a = TickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint64_t b = TickCount64();
  // 19 rather than 20 allows for the clock's millisecond rounding.
  EXPECT_GE(b - a, 19u);
  // Only the low 32 bits count: the reading 0x1'0000'0010 becomes 0x10, and 0x10 minus 0xFFFFFFF0,
  // taken modulo 2^32, is 0x20.
  EXPECT_EQ(Elapsed32(0x1'0000'0010ull, 0xFFFF'FFF0ull), 0x20u);
  EXPECT_EQ(Elapsed32(1000, 400), 600u);
}

// Each test logs into a fresh temporary directory, and TearDown sets the mask back to 0 and clears
// the directory, so other tests write no log.
class LogTest : public testing::Test {
 protected:
  void SetUp() override { SetLogDirectory(dir_.path() / "log"); }
  void TearDown() override {
    SetLogMask(0);
    SetLogDirectory({});
  }
  // The error_code form makes a log directory that was never created list as empty instead of
  // throwing.
  std::vector<std::filesystem::path> Files() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() / "log", ec)) {
      out.push_back(e.path());
    }
    return out;
  }
  TempDir dir_{"quillet-p2plog"};
};

// At mask 0, neither a direct WriteLog nor the message logged when an object is created makes a
// file.
TEST_F(LogTest, MaskZeroMakesNoFile) {
  SetLogMask(0);
  WriteLog(LOG_NET, "tag", "nothing");
  tBaseObj obj(nullptr);  // "create class" at mask 128
  EXPECT_TRUE(Files().empty());
}

TEST_F(LogTest, MaskedLinesInAFileNamedAfterItsTime) {
  // The LOG_DATA line is dropped, while CHECK|DATA passes because one of its bits is in the mask.
  SetLogMask(LOG_NET | LOG_CHECK);
  WriteLog(LOG_NET, "UDP7000", "first\rline");
  WriteLog(LOG_DATA, "udpsock", "not this one");
  WriteLog(LOG_CHECK | LOG_DATA, "Con1_Req", "second");
  auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  // The file name is twelve digits followed by .log.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{12}\.log)")))
      << files[0];
  EXPECT_EQ(LogFile(), files[0]);
  std::ifstream in(files[0]);
  std::string l1, l2, l3;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_FALSE(std::getline(in, l3));
  // Each line is a millisecond time, the tag, " : " and the message with the carriage return
  // escaped.
  EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} UDP7000 : first\\x0Dline)")))
      << l1;
  EXPECT_TRUE(std::regex_match(l2, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} Con1_Req : second)"))) << l2;

  // A file that disappears is replaced by a new one.
  std::filesystem::remove(files[0]);
  WriteLog(LOG_NET, "t", "again");
  EXPECT_EQ(Files().size(), 1u);
  // LogFile now names the new file, which exists.
  EXPECT_TRUE(std::filesystem::exists(LogFile()));
}

TEST_F(LogTest, UnwritableLogIsReportedToTheCaller) {
  std::filesystem::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  SetLogDirectory(blocker / "sub");  // below a plain file: cannot exist
  SetLogMask(LOG_NET);
  // The failed write reaches the caller as std::ios_base::failure.
  EXPECT_THROW(WriteLog(LOG_NET, "t", "m"), std::ios_base::failure);
  // A level outside the mask writes nothing, so nothing throws.
  WriteLog(LOG_DATA, "t", "masked out: no attempt");
}

TEST(LogDirectory, FollowsQuilletHomeThenXdgState) {
  // The cases set the order: QUILLET_HOME/log first, then XDG_STATE_HOME/quillet, then
  // XDG_CACHE_HOME/quillet, and a relative state path is passed over.
  struct Case {
    const char* home;
    const char* state;
    const char* cache;
    const char* expect;
  } cases[] = {
      {"/q/home", "/x/state", "/x/cache", "/q/home/log"},
      {nullptr, "/x/state", "/x/cache", "/x/state/quillet"},
      {nullptr, nullptr, "/x/cache", "/x/cache/quillet"},
      {nullptr, "relative", "/x/cache", "/x/cache/quillet"},
  };
  // A null value unsets the variable, so each case fully decides all three variables.
  auto set = [](const char* name, const char* v) {
    if (v) {
      ::setenv(name, v, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("QUILLET_HOME", c.home);
    set("XDG_STATE_HOME", c.state);
    set("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(LogDirectory(), std::filesystem::path(c.expect));
  }
  ::unsetenv("QUILLET_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CACHE_HOME");
}

// The datagrams go only to 127.0.0.1:5501, and only when the setting says so.
TEST(DebugDatagrams, OffByDefaultThenSentToLoopback5501) {
  EXPECT_FALSE(tP2PSettings{}.DebugDatagrams);
  EXPECT_TRUE(tP2PSettings{}.StunHost.empty());
  tUDPSock listener;
  listener.LocalPort = kDebugPort;
  // Open may fail or bind some other port; in either case the test cannot listen on 5501 and is
  // skipped.
  if (listener.Open() != 0 || listener.LocalPort != kDebugPort) {
    GTEST_SKIP() << "port 5501 is taken on this machine";
  }
  auto receive = [&] {
    std::string data;
    tSocketAddress from;
    // Polls for up to 300 ms and returns an empty string when no datagram arrives.
    WaitUntil([&] { return listener.Receive(data, 0, from) > 0; }, std::chrono::milliseconds(300));
    return data;
  };
  ManualWorld w;
  tBaseObj obj(&w.thread);
  obj.ClassText = "Obj1";
  // The settings default to off, so this post sends nothing.
  obj.PostCmd(CMD_SELF, nullptr, {});
  EXPECT_EQ(receive(), "");

  tP2PSettings on;
  on.DebugDatagrams = true;
  SetP2PSettings(on);
  obj.PostCmd(CMD_SELF, nullptr, {});
  // Defaults are restored right after the post, so later tests send no datagrams.
  SetP2PSettings({});
  // The object was never started, so it now holds two items, and the datagram's 2 matches that.
  EXPECT_EQ(receive(), "[Obj1 cmdque] 2");
}

}  // namespace
}  // namespace quillet::p2p
