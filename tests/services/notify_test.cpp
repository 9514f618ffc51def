// The notification pop-ups' slots, timing on a manual clock, suppression and clicks, with
// fake windows; the desktop service path with a fake service.
#include "services/notify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/simpleeventloop.h"

namespace quillet::services {
namespace {

using namespace std::chrono_literals;

// Logs every Place and its own destruction into the shared log under its name.
struct FakePopup : INotifyPopup {
  FakePopup(std::vector<std::string>& log, std::string name, int w, int h)
      : log_(log), name_(std::move(name)), w_(w), h_(h) {}
  ~FakePopup() override { log_.push_back(name_ + " closed"); }
  int FullWidth() const override { return w_; }
  int FullHeight() const override { return h_; }
  void Place(int slot, int height) override {
    log_.push_back(name_ + " slot " + std::to_string(slot) + " height " + std::to_string(height));
  }
  std::vector<std::string>& log_;
  std::string name_;
  int w_, h_;
};

// Keeps every notification and click callback it is handed; tests change width and height before a
// show to change the pop-ups it makes.
struct FakeWindows : INotifyWindows {
  std::unique_ptr<INotifyPopup> MakePopup(const TNotification& n,
                                          std::function<void(int, int)> click) override {
    made.push_back(n);
    clicks.push_back(std::move(click));
    return std::make_unique<FakePopup>(log, n.Jid, width, height);
  }
  std::vector<TNotification> made;
  std::vector<std::function<void(int, int)>> clicks;
  std::vector<std::string> log;
  int width = 186, height = 92;
};

struct NotifierTest : ::testing::Test {
  NotifierTest() {
    notifier.OnClick = [this](const std::string& jid, const std::string& name) {
      opened.push_back(jid + " " + name);
    };
  }
  // Uses a fixed body and title and names the contact after the JID.
  bool Show(const std::string& jid) {
    return notifier.ShowNotification("", jid, jid + "-name", "Wrote a message", "Title");
  }
  // Runs the loop until `ms` after the start of the test.
  void At(int ms) {
    const auto target = start + std::chrono::milliseconds(ms);
    // Runs for the time left until the target, so calls must move forward in time.
    loop.RunFor(std::chrono::duration_cast<std::chrono::milliseconds>(target - clock.Now()));
  }
  // Declaration order matters: the loop needs the clock, `start` reads it, and the notifier needs
  // the loop and the windows.
  platform::ManualClock clock;
  platform::SimpleEventLoop loop{clock};
  platform::Clock::TimePoint start = clock.Now();
  FakeWindows windows;
  TNotifier notifier{loop, windows};
  std::vector<std::string> opened;
};

TEST(PopupRect, StacksUpFromTheWorkAreasBottomRight) {
  const TRect work{0, 24, 1280, 776};  // a panel on top: the bottom is the screen's
  const struct {
    int slot, height;
    TRect rect;
  } cases[] = {
      {0, 92, {1094, 708, 186, 92}}, {0, 46, {1094, 754, 186, 46}}, {1, 92, {1094, 616, 186, 92}},
      {4, 92, {1094, 340, 186, 92}}, {2, 0, {1094, 616, 186, 0}},
  };
  // y = bottom - slot x 92 - height with bottom 800: slot 0 at 92 gives 708, slot 1 gives 616,
  // slot 4 gives 340, and slot 2 at height 0 gives 616; x is 1280 - 186 = 1094.
  for (const auto& c : cases)
    EXPECT_EQ(PopupRect(work, 186, 92, c.slot, c.height), c.rect) << c.slot;
  // A panel at the right: the pop-ups stand left of it.
  EXPECT_EQ(PopupRect({0, 0, 1232, 800}, 186, 92, 0, 92), (TRect{1046, 708, 186, 92}));
}

TEST(CloseBox, Edges) {
  const struct {
    int x, y;
    bool in;
  } cases[] = {{159, 12, true},  {175, 28, true},  {167, 20, true},  {158, 20, false},
               {176, 20, false}, {167, 11, false}, {167, 29, false}, {30, 30, false}};
  // The box covers x 159..175 and y 12..28 inclusive; one pixel past either edge is outside.
  for (const auto& c : cases) EXPECT_EQ(InCloseBox(c.x, c.y), c.in) << c.x << "," << c.y;
}

TEST_F(NotifierTest, GrowsHoldsShrinksAndCloses) {
  ASSERT_TRUE(Show("a@x"));
  // A pop-up is placed in its slot at height 0 before it grows.
  EXPECT_EQ(windows.log.front(), "a@x slot 0 height 0");
  const struct {
    int ms;
    int count, step;
    TPhase phase;
  } cases[] = {
      {10, 1, 0, TPhase::Growing},      {30, 1, 1, TPhase::Growing},
      {210, 1, 10, TPhase::Growing},    {390, 1, 19, TPhase::Growing},
      {410, 1, 20, TPhase::Holding},    {3390, 1, 20, TPhase::Holding},
      {3410, 1, 20, TPhase::Shrinking}, {3430, 1, 19, TPhase::Shrinking},
      {3790, 1, 1, TPhase::Shrinking},  {3810, 0, 0, TPhase::Growing},
  };
  // The step rises by one every 20 ms to 20 at 400, holds until about 3400, then falls one step
  // per 20 ms; at 3810 the pop-up is gone.
  for (const auto& c : cases) {
    At(c.ms);
    ASSERT_EQ(notifier.PopupCount(), c.count) << c.ms;
    if (c.count == 0) continue;
    const auto state = notifier.Popups().front();
    EXPECT_EQ(state.Step, c.step) << c.ms;
    EXPECT_EQ(state.Phase, c.phase) << c.ms;
    // Integer division: 92 x 10 / kSteps must be the 46 logged for step 10.
    EXPECT_EQ(state.Height, 92 * c.step / kSteps) << c.ms;
  }
  EXPECT_FALSE(notifier.SlotUsed(0));
  EXPECT_EQ(windows.log.back(), "a@x closed");
  // The window saw every height on the way up and down.
  const auto placed = [&](const std::string& s) {
    return std::count(windows.log.begin(), windows.log.end(), s);
  };
  // Heights 46 and 4 appear once on the way up and once on the way down; the full 92 appears only
  // once, at the top.
  EXPECT_EQ(placed("a@x slot 0 height 46"), 2);
  EXPECT_EQ(placed("a@x slot 0 height 92"), 1);
  EXPECT_EQ(placed("a@x slot 0 height 4"), 2);
}

TEST_F(NotifierTest, SixthIsNotShownAndAClosingOneFreesItsSlot) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Show("c" + std::to_string(i) + "@x")) << i;
    EXPECT_TRUE(notifier.SlotUsed(i));
    // Shows are 100 ms apart, so the first closes at 3800 and the second only about 100 later.
    At(100 * (i + 1));
  }
  EXPECT_FALSE(Show("c5@x"));
  EXPECT_EQ(notifier.PopupCount(), 5);
  EXPECT_EQ(windows.made.size(), 5u) << "no window made for the sixth";
  // The first closes at 3800 ms; the others stay where they are.
  At(3850);
  EXPECT_EQ(notifier.PopupCount(), 4);
  EXPECT_EQ(notifier.FirstFreeSlot(), 0);
  ASSERT_TRUE(Show("c6@x"));
  std::vector<int> slots;
  for (const auto& s : notifier.Popups()) slots.push_back(s.Slot);
  // Popups keeps the existing ones in order, and the new one joins at the end in the first free
  // slot.
  EXPECT_EQ(slots, (std::vector<int>{1, 2, 3, 4, 0}));
  EXPECT_EQ(windows.log.back(), "c6@x slot 0 height 0");
  At(20000);
  EXPECT_EQ(notifier.PopupCount(), 0);
  for (int i = 0; i < kSlots; ++i) EXPECT_FALSE(notifier.SlotUsed(i));
}

TEST_F(NotifierTest, DoNotDisturbAndFullScreenKeepEverythingBack) {
  const struct {
    bool dnd, full, shown;
  } cases[] = {
      {false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
  for (const auto& c : cases) {
    // Either check returning true refuses the notification and makes no window.
    notifier.DoNotDisturb = [&] { return c.dnd; };
    notifier.FullScreen = [&] { return c.full; };
    const size_t before = windows.made.size();
    EXPECT_EQ(Show("a@x"), c.shown) << c.dnd << c.full;
    EXPECT_EQ(windows.made.size(), before + (c.shown ? 1 : 0));
  }
}

TEST_F(NotifierTest, ClickOpensTheConversationExceptOnTheCloseBoxAndAlwaysCloses) {
  const struct {
    int x, y;
    bool opens;
  } cases[] = {{30, 30, true}, {100, 80, true}, {167, 20, false}, {159, 28, false}};
  for (const auto& c : cases) {
    opened.clear();
    ASSERT_TRUE(Show("a@x"));
    At(100);
    windows.clicks.back()(c.x, c.y);
    EXPECT_EQ(notifier.PopupCount(), 0) << c.x;
    EXPECT_FALSE(notifier.SlotUsed(0));
    EXPECT_EQ(opened,
              c.opens ? std::vector<std::string>{"a@x a@x-name"} : std::vector<std::string>{})
        << c.x << "," << c.y;
    windows.clicks.back()(c.x, c.y);  // a second click on a closed pop-up does nothing
    EXPECT_LE(opened.size(), 1u);
  }
  // Its timer went with it.
  At(10000);
  EXPECT_EQ(notifier.PopupCount(), 0);
}

TEST_F(NotifierTest, NoBackgroundPictureNoPopup) {
  // A pop-up reporting a full height of 0 is refused, and its slot stays free.
  windows.height = 0;
  EXPECT_FALSE(Show("a@x"));
  EXPECT_EQ(notifier.PopupCount(), 0);
  EXPECT_FALSE(notifier.SlotUsed(0));
}

TEST_F(NotifierTest, ClickAfterTheNotifierIsGoneIsDropped) {
  // A notifier of its own, so it can be destroyed while its pop-up's click callback is still held.
  auto gone = std::make_unique<TNotifier>(loop, windows);
  ASSERT_TRUE(gone->ShowNotification("", "a@x", "A", "b", "t"));
  auto click = windows.clicks.back();
  gone.reset();
  // Destroying the notifier closes its pop-up.
  EXPECT_EQ(windows.log.back(), "a@x closed");
  click(30, 30);
  loop.RunFor(5000ms);  // no timer of it fires
}

// Records each notification and its activation callback in the order they were sent.
struct FakeDesktop : IDesktopNotifications {
  void Notify(const TNotification& n, std::function<void()> activated) override {
    sent.push_back(n);
    activations.push_back(std::move(activated));
  }
  std::vector<TNotification> sent;
  std::vector<std::function<void()>> activations;
};

TEST(DesktopNotifier, SameEventsNoSlotsClickOpens) {
  FakeDesktop desktop;
  std::vector<std::string> opened;
  auto notifier = std::make_unique<TNotifier>(desktop);
  notifier->OnClick = [&](const std::string& jid, const std::string& name) {
    opened.push_back(jid + " " + name);
  };
  // Seven go out even though on-screen pop-ups stop at five; no slot is ever taken.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(notifier->ShowNotification("AVATAR", "c" + std::to_string(i) + "@x", "C",
                                           "Signed in", "[b]C[/b]"));
  }
  ASSERT_EQ(desktop.sent.size(), 7u) << "the service stacks its own";
  EXPECT_EQ(desktop.sent[0].Avatar, "AVATAR");
  EXPECT_EQ(desktop.sent[0].Body, "Signed in");
  EXPECT_EQ(desktop.sent[0].Title, "[b]C[/b]");
  EXPECT_EQ(notifier->FirstFreeSlot(), 0);
  // Calling the fourth activation opens only c3.
  desktop.activations[3]();
  EXPECT_EQ(opened, std::vector<std::string>{"c3@x C"});
  notifier->DoNotDisturb = [] { return true; };
  EXPECT_FALSE(notifier->ShowNotification("", "d@x", "D", "b", "t"));
  EXPECT_EQ(desktop.sent.size(), 7u);
  notifier.reset();
  // The stored activation outlives the notifier and must do nothing after it is gone.
  desktop.activations[4]();  // the notifier is gone: nothing happens
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace quillet::services
