// The roster view's rules without pixels: order, visibility, layout, modes, resources,
// selection, scrolling, mouse, keyboard, in-place editing and animations on a stepped clock.
#include "roster/rosterview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::roster {
namespace {

// Lines are 21 px high by default, so in a 100 px client about four and a half lines fit; the
// tests' expected numbers come from this.
constexpr int kW = 200, kH = 100;

// The roster reads its clock from now, so a test moves time by hand and each AnimationStep sees
// exactly the elapsed milliseconds it was given.
struct RosterTest : ::testing::Test {
  int64_t now = 1000;
  // now is declared before roster, so it is initialised before the clock lambda that reads it can
  // run.
  TRoster roster{[this] { return now; }};
  RosterTest() { roster.SetClientSize(kW, kH); }

  TGroup& Group(const std::string& name, bool expanded = true) {
    TGroup& g = roster.AddGroup(name, name, false);
    g.SetExpanded(expanded, false);
    return g;
  }
  // Sorts after each addition so Top() values are valid when the caller reads them; an empty name
  // leaves the contact sorted by its JID.
  TRosterItem& Contact(const std::string& group, const std::string& jid, int status = 1,
                       const std::string& name = "") {
    TRosterItem& item = roster.AddItem(group, jid, name, name);
    item.SetStatus(status);
    roster.Sort();
    return item;
  }
  // Group "g" with the online contacts "1" and "2", the second one selected.
  std::pair<TRosterItem*, TRosterItem*> TwoSelectingSecond() {
    Group("g");
    TRosterItem& one = Contact("g", "1@x", 1, "1");
    TRosterItem& two = Contact("g", "2@x", 1, "2");
    // Three pixels below its top lands inside the second item, so the press selects it.
    roster.MouseDown(TMouseButton::mbLeft, 5, two.Top() + 3);
    return {&one, &two};
  }
  // "group:Caption" and "item name" lines in list order, laid-out entries only.
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    // The wide range takes in every laid-out entry whatever the scroll position.
    roster.ForEachShown(-100000, 100000, [&](TRosterComponent& e) {
      out.push_back(e.IsGroup() ? "group:" + static_cast<TGroup&>(e).Caption()
                                : static_cast<TRosterItem&>(e).SortName());
    });
    return out;
  }
  // Runs the animation until it stops, `ms` apart per pass.
  int Animate(int ms) {
    int passes = 0;
    while (roster.AnimationStep()) {
      now += ms;
      ++passes;
    }
    return passes;
  }
};

using Lines = std::vector<std::string>;

// Status 4 counts as online here, so anna comes first; offline Bob and dora follow the online
// ones, and each part is ordered ignoring case.
TEST_F(RosterTest, SortsGroupsByCaptionAndOnlineContactsFirstIgnoringCase) {
  Group("zeta");
  Group("Alpha");
  Group("beta");
  Contact("Alpha", "d@x", 0, "dora");
  Contact("Alpha", "c@x", 1, "Carl");
  Contact("Alpha", "b@x", 0, "Bob");
  Contact("Alpha", "a@x", 4, "anna");
  Contact("Alpha", "e@x", 1, "");  // no name: sorted by its JID
  // Offline contacts start at zero height, so they must be animated in before Shown() lists them.
  roster.SetShowOffline(1);
  Animate(100);
  EXPECT_EQ(Shown(), (Lines{"group:Alpha", "anna", "Carl", "e@x", "Bob", "dora", "group:beta",
                            "group:zeta"}));
}

TEST_F(RosterTest, SortKeyIgnoresCaseOfNonAsciiLetters) {
  EXPECT_EQ(RosterSortKey("ÉVA"), RosterSortKey("éva"));
  EXPECT_EQ(RosterSortKey("Zoë"), RosterSortKey("ZOË"));
  EXPECT_LT(RosterSortKey("a"), RosterSortKey("B"));
  // Broken UTF-8 still gives a key and does not swallow what follows.
  EXPECT_NE(RosterSortKey("a\xFFz"), RosterSortKey("a\xFFy"));
}

// In grouped mode an offline contact shows only at level 1, while -1 and 0 both hide it;
// ungrouped, the offline one at -1 is shown, and a rejecting filter always hides.
TEST_F(RosterTest, VisibilityFollowsModeStatusShowOfflineAndFilter) {
  struct Row {
    bool grouped;
    int status;
    int show_offline;
    bool accepted;
    bool visible;
  } rows[] = {
      {true, 1, -1, true, true},  {true, 0, -1, true, false},   {true, 0, 0, true, false},
      {true, 0, 1, true, true},   {true, 4, -1, true, true},    {true, 1, 1, false, false},
      {false, 0, -1, true, true}, {false, 1, -1, false, false},
  };
  for (const Row& r : rows) {
    // Cleared per row so every row starts from an empty roster.
    roster.Clear();
    roster.SetGrouped(r.grouped);
    Group("g");
    TRosterItem& item = Contact("g", "a@x", r.status);
    roster.SetShowOffline(r.show_offline);
    roster.OnItemFilter = [&](TRosterItem&, bool& accept) { accept = r.accepted; };
    roster.ApplyFilter();
    Animate(50);
    EXPECT_EQ(item.IsVisible(), r.visible)
        << r.grouped << " status " << r.status << " level " << r.show_offline;
    EXPECT_EQ(item.IsLaidOut(), r.visible);
    // A hidden item takes no height; a shown one takes its full height.
    EXPECT_EQ(item.Height(), r.visible ? item.FullHeight() : 0);
  }
}

TEST_F(RosterTest, LayoutStacksGroupsAndShownItems) {
  Group("a");
  Group("b", false);
  TRosterItem& a1 = Contact("a", "1@x", 1, "1");
  TRosterItem& a2 = Contact("a", "2@x", 1, "2");
  Contact("a", "3@x", 0, "3");  // offline: hidden
  Contact("b", "4@x", 1, "4");  // collapsed group
  TGroup& b = *roster.FindGroup("b");
  EXPECT_EQ(roster.FindGroup("a")->Top(), 0);
  // Group a at 0, its two online items at 21 and 42; offline 3 and the item in collapsed b take no
  // space, so b sits at 63 and the content is four lines, 84.
  EXPECT_EQ(a1.Top(), 21);
  EXPECT_EQ(a2.Top(), 42);
  EXPECT_EQ(b.Top(), 63);
  EXPECT_EQ(roster.ContentHeight(), 84);
  roster.SetHeights(24, 49);
  EXPECT_EQ(a2.Top(), 24 + 49);
  EXPECT_EQ(b.Top(), 24 + 2 * 49);
  EXPECT_EQ(roster.ContentHeight(), 24 + 2 * 49 + 24);
}

TEST_F(RosterTest, ModeSwitchMovesItemsAndBackRestoresGroupsAndExpandedStates) {
  Group("Friends");
  Group("Work", false);
  Contact("Friends", "f1@x", 1, "f1");
  Contact("Friends", "f2@x", 0, "f2");
  Contact("Work", "w1@x", 4, "w1");
  // Ungrouped, contacts move into Online and Offline groups and both user groups are kept aside
  // hidden; the selection goes to the first shown group.
  roster.SetGrouped(false);
  EXPECT_EQ(Shown(), (Lines{"group:Online", "f1", "w1", "group:Offline", "f2"}));
  EXPECT_EQ(roster.HiddenGroups().size(), 2u);
  EXPECT_EQ(roster.Selected(), roster.Groups().front().get());
  // A presence moves a contact between the two groups at the next sort.
  roster.FindItemByJid("w1@x", false)->SetStatus(0);
  roster.Sort();
  EXPECT_EQ(Shown(), (Lines{"group:Online", "f1", "group:Offline", "f2", "w1"}));
  // A group added meanwhile waits hidden and is not selected.
  roster.AddGroup("Later", "Later", false);
  EXPECT_EQ(roster.HiddenGroups().size(), 3u);
  // Switching back restores the groups with their expanded states and each contact's original
  // group; Friends still counts the hidden offline f2.
  roster.SetGrouped(true);
  EXPECT_TRUE(roster.HiddenGroups().empty());
  EXPECT_EQ(Shown(), (Lines{"group:Friends", "f1", "group:Later", "group:Work"}));
  EXPECT_TRUE(roster.FindGroup("Friends")->Expanded());
  EXPECT_FALSE(roster.FindGroup("Work")->Expanded());
  EXPECT_EQ(&roster.FindItemByJid("w1@x", false)->Group(), roster.FindGroup("Work"));
  EXPECT_EQ(roster.FindGroup("Friends")->ItemCount(), 2);
  roster.FindGroup("Work")->SetExpanded(true, false);
  roster.SetShowOffline(1);
  Animate(100);
  EXPECT_EQ(Shown(), (Lines{"group:Friends", "f1", "f2", "group:Later", "group:Work", "w1"}));
}

// What the contact list asks after each presence: the members as they are, the order left to
// the next paint.
TEST_F(RosterTest, GroupsUnsortedGivesTheMembersAndLeavesTheSortPending) {
  for (bool grouped : {true, false}) {
    SCOPED_TRACE(grouped);
    roster.Clear();
    roster.SetGrouped(grouped);
    Group("g");
    Contact("g", "b@x", 1, "b");
    Contact("g", "a@x", 1, "a");
    roster.Flush();
    roster.FindItemByJid("b@x", false)->SetStatus(0);
    // The sort only marks the order pending; Flush applies it.
    roster.Sort();
    const TGroup& first = *roster.GroupsUnsorted().front();
    EXPECT_TRUE(roster.Pending());
    // Grouped, both stay in "g" in the last order; by state, "b" has gone offline.
    std::vector<std::string> members;
    for (const auto& item : first.Items()) members.push_back(item->Jid());
    EXPECT_EQ(members, grouped ? (std::vector<std::string>{"a@x", "b@x"})
                               : (std::vector<std::string>{"a@x"}));
    roster.Flush();
    EXPECT_FALSE(roster.Pending());
  }
}

// The unknown group is created when the grouped mode comes back, so the contact is not lost.
TEST_F(RosterTest, ItemAddedWhileUngroupedToAnUnknownGroupSurvivesTheSwitchBack) {
  roster.SetGrouped(false);
  Contact("Nowhere", "n@x", 1, "n");
  roster.SetGrouped(true);
  ASSERT_NE(roster.FindGroup("Nowhere"), nullptr);
  EXPECT_EQ(Shown(), (Lines{"group:Nowhere", "n"}));
}

TEST_F(RosterTest, ResourcesMakeTwinItemsAndTheLastOneOnlyLosesItsResource) {
  Group("g");
  Contact("g", "a@x", 1, "Ann");
  // A JID not in the roster gets no resource item.
  EXPECT_EQ(roster.SetItemResource("nobody@x", "r", "", ""), nullptr);
  TRosterItem* home = roster.SetItemResource("a@x", "home", "Ann", "Ann");
  // The first resource takes over the bare item, so the count stays one.
  EXPECT_EQ(roster.ItemCount(), 1);
  EXPECT_EQ(home->Resource(), "home");
  // A second resource makes a twin item in the same group.
  TRosterItem* work = roster.SetItemResource("a@x", "work", "Ann", "Ann");
  ASSERT_NE(work, home);
  work->SetStatus(1);
  EXPECT_EQ(&work->Group(), &home->Group());
  std::vector<TRosterItem*> both;
  EXPECT_EQ(roster.FindItemsByJid("a@x", both), 2);
  EXPECT_EQ(roster.FindItem("a@x", "work"), work);
  EXPECT_EQ(roster.FindItem("a@x", ""), nullptr);
  // With both twins carrying a resource, the lookup with true finds nothing.
  EXPECT_EQ(roster.FindItemByJid("a@x", true), nullptr);
  // A resource that already exists returns its item instead of adding another.
  EXPECT_EQ(roster.SetItemResource("a@x", "work", "Ann", "Ann"), work);
  // Removing one of two twins deletes it and returns null.
  EXPECT_EQ(roster.RemoveResource("a@x", "home"), nullptr);
  EXPECT_EQ(roster.ItemCount(), 1);
  // Removing the last resource keeps the item, clears its resource and returns it, after which the
  // bare lookup finds it again.
  EXPECT_EQ(roster.RemoveResource("a@x", "work"), work);
  EXPECT_EQ(work->Resource(), "");
  EXPECT_EQ(roster.FindItemByJid("a@x", true), work);
}

// The exception texts are compared exactly, so their wording is part of the behaviour.
TEST_F(RosterTest, ExceptionsNameTheGroupOrTheContact) {
  Group("g");
  Contact("g", "a@x");
  try {
    roster.AddItem("missing", "b@x", "", "");
    FAIL() << "no exception";
  } catch (const ERosterError& e) {
    EXPECT_STREQ(e.what(), "group : missing not found");
  }
  try {
    roster.AddItem("g", "a@x", "", "");
    FAIL() << "no exception";
  } catch (const ERosterError& e) {
    EXPECT_STREQ(e.what(), "item already exists : a@x");
  }
}

TEST_F(RosterTest, EmptyRosterSelectionAndKeysDoNothingHarmful) {
  roster.SelectFirst();
  EXPECT_EQ(roster.Selected(), nullptr);
  for (TRosterKey key : {TRosterKey::Home, TRosterKey::End, TRosterKey::Up, TRosterKey::Down,
                         TRosterKey::Left, TRosterKey::Right, TRosterKey::PageUp,
                         TRosterKey::PageDown, TRosterKey::Enter, TRosterKey::F2})
    EXPECT_TRUE(roster.KeyDown(key));
  roster.Wheel(120);
  roster.Wheel(-120);
  EXPECT_EQ(roster.Selected(), nullptr);
  EXPECT_EQ(roster.ContentHeight(), 0);
}

// Moves skip hidden offline 2 and item 4 inside collapsed b; Down at the last entry stays on c5,
// and Up on the top entry stays on a and raises OnPrevFocus instead.
TEST_F(RosterTest, SelectionMovesThroughShownEntries) {
  TGroup& a = Group("a");
  TGroup& b = Group("b", false);
  TGroup& c = Group("c");
  TRosterItem& a1 = Contact("a", "1@x", 1, "1");
  Contact("a", "2@x", 0, "2");  // hidden offline
  TRosterItem& a3 = Contact("a", "3@x", 1, "3");
  Contact("b", "4@x", 1, "4");
  TRosterItem& c5 = Contact("c", "5@x", 1, "5");
  int prev_focus = 0;
  roster.OnPrevFocus = [&] { ++prev_focus; };
  struct Step {
    TRosterKey key;
    TRosterComponent* expect;
  } steps[] = {
      {TRosterKey::Home, &a},  {TRosterKey::Down, &a1}, {TRosterKey::Down, &a3},
      {TRosterKey::Down, &b},  {TRosterKey::Down, &c},  {TRosterKey::Down, &c5},
      {TRosterKey::Down, &c5}, {TRosterKey::Up, &c},    {TRosterKey::Up, &b},
      {TRosterKey::Up, &a3},   {TRosterKey::Up, &a1},   {TRosterKey::Up, &a},
      {TRosterKey::Up, &a},    {TRosterKey::End, &c5},
  };
  for (const Step& s : steps) {
    roster.KeyDown(s.key);
    EXPECT_EQ(roster.Selected(), s.expect) << int(s.key);
  }
  EXPECT_EQ(prev_focus, 1);
  // The wheel moves the selection, first up to c, then down again as far as c5, the last entry.
  roster.Wheel(120);
  EXPECT_EQ(roster.Selected(), &c);
  roster.Wheel(-240);
  EXPECT_EQ(roster.Selected(), &c5);
  EXPECT_EQ(prev_focus, 1);  // the wheel never leaves the list
}

TEST_F(RosterTest, CollapsingTheSelectedItemsGroupSelectsTheGroup) {
  // Two is selected by a click in the helper.
  auto [one, two] = TwoSelectingSecond();
  ASSERT_EQ(roster.Selected(), two);
  roster.KeyDown(TRosterKey::Left);
  Animate(100);
  TGroup& g = one->Group();
  EXPECT_EQ(roster.Selected(), &g);
  EXPECT_EQ(g.ExpandFraction(), 0);
  // Only the group line remains, 21 px.
  EXPECT_EQ(roster.ContentHeight(), 21);
}

TEST_F(RosterTest, SelectedItemFilteredOutHandsSelectionToThePreviousEntry) {
  auto [one, two] = TwoSelectingSecond();
  roster.OnItemFilter = [two](TRosterItem& i, bool& accept) { accept = &i != two; };
  roster.ApplyFilter();
  // Hiding the selected contact passes the selection to the entry above it.
  EXPECT_EQ(roster.Selected(), one);
}

TEST_F(RosterTest, ScrollingStaysWithinTheContent) {
  Group("g");
  for (int i = 0; i < 10; ++i) Contact("g", std::to_string(i) + "@x", 1, std::to_string(i));
  // Eleven lines of 21 make 231, so the scroll range is 131.
  const int range = roster.ContentHeight() - kH;  // 231 - 100
  std::vector<std::pair<int, int>> reported;
  roster.OnScroll = [&](int pos, int r) { reported.emplace_back(pos, r); };
  roster.ScrollDown(50);
  EXPECT_EQ(roster.ScrollPos(), 50);
  // Tops are relative to the visible area, so scrolling moves the group above zero.
  EXPECT_EQ(roster.FindGroup("g")->Top(), -50);
  roster.ScrollDown(1000);
  EXPECT_EQ(roster.ScrollPos(), range);
  roster.ScrollDown(1);
  EXPECT_EQ(roster.ScrollPos(), range);
  roster.ScrollUp(1000);
  EXPECT_EQ(roster.ScrollPos(), 0);
  roster.ScrollTo(70);
  EXPECT_EQ(roster.ScrollPos(), 70);
  // OnScroll reports the position first and the range second.
  EXPECT_EQ(reported.back(), std::make_pair(70, range));
  // Content that fits never scrolls.
  roster.SetClientSize(kW, 1000);
  EXPECT_EQ(roster.ScrollPos(), 0);
  roster.ScrollDown(10);
  EXPECT_EQ(roster.ScrollPos(), 0);
}

TEST_F(RosterTest, SelectionScrollsIntoViewAndPagesMoveByAScreen) {
  Group("g");
  std::vector<TRosterItem*> items;
  for (int i = 0; i < 10; ++i)
    items.push_back(&Contact("g", std::to_string(i) + "@x", 1, std::to_string(i)));
  roster.KeyDown(TRosterKey::Home);
  roster.KeyDown(TRosterKey::PageDown);
  // The last entry whose bottom lies above 0 + 100 + 10: item 3 (bottom 105).
  EXPECT_EQ(roster.Selected(), items[3]);
  // The selection then scrolls just far enough to show item 3 whole.
  EXPECT_LE(items[3]->Bottom(), kH);
  roster.KeyDown(TRosterKey::End);
  EXPECT_EQ(roster.Selected(), items[9]);
  // End scrolls so the last item's bottom sits exactly on the client's bottom edge.
  EXPECT_EQ(items[9]->Bottom(), kH);
  EXPECT_EQ(roster.ScrollPos(), roster.ContentHeight() - kH);
  roster.KeyDown(TRosterKey::PageUp);
  // PageUp moves the selection up by less than a screen and keeps it on screen.
  EXPECT_GE(items[9]->Top() - roster.Selected()->Top(), 0);
  EXPECT_LT(items[9]->Top() - roster.Selected()->Top(), kH);
  EXPECT_GE(roster.Selected()->Top(), 0);
}

TEST_F(RosterTest, ClickOnSelectedGroupTogglesItAndOnAnotherOnlySelects) {
  TGroup& a = Group("a");
  TGroup& b = Group("b");
  Contact("a", "1@x");
  std::vector<std::string> events;
  roster.OnGroupMouseDown = [&](TGroup& g, TMouseButton, int, int) { events.push_back(g.Name()); };
  roster.OnItemMouseDown = [&](TRosterItem& i, TMouseButton, int, int) {
    events.push_back(i.Jid());
  };
  roster.OnItemClick = [&](TRosterItem& i) { events.push_back("click " + i.Jid()); };
  // The first group added holds the selection before any click.
  ASSERT_EQ(roster.Selected(), &a);
  // A click on a group that is not selected only selects it; the second click on b collapses it.
  roster.MouseDown(TMouseButton::mbLeft, 5, b.Top() + 2);
  EXPECT_EQ(roster.Selected(), &b);
  EXPECT_TRUE(b.Expanded());
  roster.MouseDown(TMouseButton::mbLeft, 5, b.Top() + 2);
  EXPECT_FALSE(b.Expanded());
  // The right button does not toggle a group.
  roster.MouseDown(TMouseButton::mbRight, 5, a.Top() + 2);
  EXPECT_TRUE(a.Expanded());
  roster.MouseDown(TMouseButton::mbRight, 5, 25);
  roster.Click();
  // Only the right-button presses reached the mouse-down handlers, and Click reports the item
  // pressed last.
  EXPECT_EQ(events, (Lines{"a", "1@x", "click 1@x"}));
}

TEST_F(RosterTest, HotTrackAsksWithItemCoordinatesAndLeaveResets) {
  Group("g");
  TRosterItem& one = Contact("g", "1@x");
  TRosterItem& two = Contact("g", "2@x");
  std::vector<std::pair<int, int>> asked;
  roster.OnItemHotTrackQuery = [&](TRosterItem&, int x, int y, int& ht) {
    asked.emplace_back(x, y);
    ht = x < 20 ? 1 : 0;
  };
  roster.MouseMove(10, two.Top() + 5);
  // The query gets coordinates inside the item, so y is 5 rather than the item's Top plus 5.
  EXPECT_EQ(asked.back(), std::make_pair(10, 5));
  EXPECT_EQ(two.HotArea, 1);
  roster.MouseMove(10, one.Top() + 5);
  // Moving to another item resets the previous item's hot area.
  EXPECT_EQ(two.HotArea, 0);
  EXPECT_EQ(one.HotArea, 1);
  roster.MouseLeave();
  EXPECT_EQ(one.HotArea, 0);
  EXPECT_EQ(roster.HotComponent(), nullptr);
}

TEST_F(RosterTest, InPlaceEditPlacesFollowsAndConfirms) {
  Group("g");
  TRosterItem& item = Contact("g", "a@x", 1, "[b]Ann");
  TRect shown, moved;
  std::string text;
  int hidden = 0;
  std::vector<std::string> edits;
  roster.OnEditorShow = [&](const TRect& r, const std::string& t) { shown = r, text = t; };
  roster.OnEditorMove = [&](const TRect& r) { moved = r; };
  roster.OnEditorHide = [&] { ++hidden; };
  roster.OnItemEdit = [&](TRosterItem&, const std::string& t) { edits.push_back(t); };
  // Without OnItemEditQuery no editor opens.
  roster.BeginEdit(item);  // no query handler: no editor
  EXPECT_EQ(roster.EditItem(), nullptr);
  roster.OnItemEditQuery = [](TRosterItem&, TRect& area) { area = {43, 0, 200, 40}; };
  roster.MouseDown(TMouseButton::mbLeft, 5, item.Top() + 2);
  roster.KeyDown(TRosterKey::F2);
  ASSERT_EQ(roster.EditItem(), &item);
  // The query's area is in item coordinates: it is shifted down by the item's Top of 21 and its
  // bottom, 40 + 21 = 61, is cut to the item's bottom at 42.
  EXPECT_EQ(shown, (TRect{43, 21, 200, 42}));  // bottom cut to the item's height
  EXPECT_EQ(text, "[b]Ann");
  // The list changes above the item: the editor follows it.
  roster.AddGroup("0 first", "0 first", false);
  roster.Sort();
  roster.Flush();
  // The new group sorts above g and pushes the item down one line, so the editor moves from 21 to
  // 42.
  EXPECT_EQ(moved, (TRect{43, 42, 200, 63}));
  // Confirming hides the editor, stores the text in Rename and reports it through OnItemEdit.
  roster.ConfirmEdit("Annie");
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(item.Rename, "Annie");
  roster.BeginEdit(item);
  EXPECT_EQ(text, "Annie");
  // An empty confirmation clears the rename, and the next edit starts from the received name.
  roster.ConfirmEdit("");
  EXPECT_EQ(item.Rename, "");
  EXPECT_EQ(edits, (Lines{"Annie", ""}));
  roster.BeginEdit(item);
  EXPECT_EQ(text, "[b]Ann");  // falls back to the received name
  // Cancelling reports nothing to OnItemEdit, which is why edits holds two texts.
  roster.CancelEdit();
  EXPECT_EQ(item.Rename, "");
  // Removing the edited item hides the editor and leaves no dangling pointer.
  roster.BeginEdit(item);
  roster.RemoveItem(item);
  // Four hides: two confirmations, the cancel and the removal.
  EXPECT_EQ(hidden, 4);
  EXPECT_EQ(roster.EditItem(), nullptr);
}

TEST_F(RosterTest, ExceptionInTheEditHandlerIsSwallowed) {
  Group("g");
  TRosterItem& item = Contact("g", "a@x");
  roster.OnItemEditQuery = [](TRosterItem&, TRect& area) { area = {43, 0, 200, 20}; };
  roster.OnItemEdit = [](TRosterItem&, const std::string&) { throw std::runtime_error("no"); };
  roster.BeginEdit(item);
  // The throwing handler runs after Rename has been set, so the rename survives.
  EXPECT_NO_THROW(roster.ConfirmEdit("x"));
  EXPECT_EQ(item.Rename, "x");
}

TEST_F(RosterTest, ItemGrowsOverThreeHundredMilliseconds) {
  Group("g");
  int wanted = 0;
  roster.OnAnimationWanted = [&] { ++wanted; };
  roster.Animate = true;
  TRosterItem& item = roster.AddItem("g", "a@x", "", "");
  item.SetStatus(1);
  // The item becoming visible asks for animation once.
  EXPECT_EQ(wanted, 1);
  roster.StartAnimation();  // asking again while running is harmless
  EXPECT_EQ(wanted, 1);
  struct Row {
    int ms;
    int height;
  } rows[] = {{0, 0}, {75, 5}, {75, 11}, {75, 16}, {75, 21}};
  for (const Row& r : rows) {
    now += r.ms;
    EXPECT_TRUE(roster.AnimationStep());
    EXPECT_EQ(item.Height(), r.height) << r.ms;
  }
  // The step that reaches full height still returns true; only the next one returns false.
  EXPECT_FALSE(roster.AnimationStep());
  EXPECT_FALSE(roster.Animating());
  EXPECT_EQ(roster.ContentHeight(), 42);
}

TEST_F(RosterTest, GroupExpandsOverFiveHundredMilliseconds) {
  TGroup& g = Group("g", false);
  TRosterItem& a = Contact("g", "a@x");
  Contact("g", "b@x");
  EXPECT_EQ(roster.ContentHeight(), 21);
  g.SetExpanded(true, true);
  EXPECT_TRUE(roster.Animating());
  struct Row {
    int ms;
    double fraction;
    int content;
  } rows[] = {{0, 0, 21}, {100, 0.2, 21 + 2 * 4}, {150, 0.5, 21 + 2 * 11}, {250, 1, 63}};
  for (const Row& r : rows) {
    now += r.ms;
    roster.AnimationStep();
    EXPECT_DOUBLE_EQ(g.ExpandFraction(), r.fraction);
    EXPECT_EQ(roster.ContentHeight(), r.content) << r.ms;
  }
  // The fraction is applied in layout, so the item's own height stays 21.
  EXPECT_EQ(a.Height(), 21);
  EXPECT_FALSE(roster.AnimationStep());
  // Collapsed by animation, expanded at once: the lines come back.
  g.SetExpanded(false, true);
  Animate(600);
  EXPECT_EQ(roster.ContentHeight(), 21);
  // Expanding without animation brings both lines back at once.
  g.SetExpanded(true, false);
  EXPECT_EQ(roster.ContentHeight(), 63);
}

TEST_F(RosterTest, EmptyGroupExpandedWithAnimationShowsItemsAddedLater) {
  TGroup& g = Group("g", false);
  g.SetExpanded(true, true);
  // An empty group runs its expansion to fraction 1, so a contact added later is laid out without
  // further steps.
  Animate(16);
  EXPECT_EQ(g.ExpandFraction(), 1);
  Contact("g", "a@x");
  EXPECT_EQ(roster.ContentHeight(), 42);
}

TEST_F(RosterTest, RemovedItemShrinksAndIsFreedWhenHidden) {
  auto [a, pb] = TwoSelectingSecond();
  TRosterItem& b = *pb;
  roster.MouseMove(5, b.Top() + 1);
  roster.Animate = true;
  // Removal moves the selection to the entry above and drops the hot item; lookups by JID stop
  // finding b at once, though it is still counted while it shrinks.
  roster.RemoveItem(b);
  EXPECT_EQ(roster.Selected(), a);
  EXPECT_EQ(roster.HotComponent(), nullptr);
  EXPECT_EQ(roster.FindItemByJid("2@x", false), nullptr);
  EXPECT_EQ(roster.ItemCount(), 2);  // still shrinking
  now += 150;
  roster.AnimationStep();
  // Half of 300 ms leaves 21 - 10.5 rounded up to 11.
  EXPECT_EQ(b.Height(), 11);
  EXPECT_EQ(roster.ItemCount(), 2);
  now += 150;
  // The shrink ends here and b is freed, so b must not be used after this step.
  roster.AnimationStep();
  EXPECT_EQ(roster.ItemCount(), 1);
  EXPECT_EQ(Shown(), (Lines{"group:g", "1"}));
  // The same contact can come back at once.
  EXPECT_NO_THROW(roster.AddItem("g", "2@x", "", ""));
}

TEST_F(RosterTest, ClearAbortsARunningAnimationAndRemoveGroupFreesItsItems) {
  TGroup& g = Group("g");
  Group("h");
  Contact("g", "a@x");
  // At y 25 the press selects contact a, in the line below group g's header.
  roster.MouseDown(TMouseButton::mbLeft, 5, 25);
  roster.RemoveGroup(g);
  EXPECT_EQ(roster.ItemCount(), 0);
  EXPECT_EQ(roster.Selected(), nullptr);
  EXPECT_EQ(roster.Groups().size(), 1u);
  roster.FindGroup("h")->SetExpanded(false, true);
  ASSERT_TRUE(roster.Animating());
  // Clear stops the running collapse, so no further step runs.
  roster.Clear();
  EXPECT_FALSE(roster.AnimationStep());
  EXPECT_TRUE(roster.Groups().empty());
  // Cleared and refilled before the next tick: the new item still grows.
  Group("n").SetExpanded(false, true);
  // Cleared before any tick: the stale collapse must not stop the new item from growing to 21.
  roster.Clear();
  roster.Animate = true;
  Group("n");
  TRosterItem& item = roster.AddItem("n", "a@x", "", "");
  item.SetStatus(1);
  now += 300;
  Animate(16);
  EXPECT_EQ(item.Height(), 21);
}

TEST_F(RosterTest, GroupAtFindsTheDropTargetInGroupModeOnly) {
  TGroup& a = Group("a");
  TGroup& b = Group("b");
  Contact("a", "1@x");
  struct Row {
    int y;
    TGroup* group;
  } rows[] = {{-5, nullptr}, {0, &a}, {30, &a}, {42, &b}, {500, &b}};
  for (const Row& r : rows) EXPECT_EQ(roster.GroupAt(r.y), r.group) << r.y;
  roster.SetGrouped(false);
  // Ungrouped, no group is a drop target.
  EXPECT_EQ(roster.GroupAt(30), nullptr);
}

TEST_F(RosterTest, LayoutAndScrollReportTheirRangeAndPosition) {
  std::vector<std::pair<int, int>> changes;
  roster.OnScrollChange = [&](int range, int pos) { changes.emplace_back(range, pos); };
  Group("g");
  for (int i = 0; i < 6; ++i) Contact("g", std::to_string(i) + "@x");
  roster.Flush();
  ASSERT_FALSE(changes.empty());
  // The first value is the content height, seven lines of 21 = 147, not the scroll range that
  // OnScroll reports.
  EXPECT_EQ(changes.back(), std::make_pair(147, 0));
  roster.ScrollDown(20);
  EXPECT_EQ(changes.back(), std::make_pair(147, 20));
}

TEST_F(RosterTest, TallerLinesGrowAndShorterOnesTakeTheirSizeAtOnce) {
  Group("g");
  TRosterItem& item = Contact("g", "a@x");
  // A taller line grows over 300 ms; a shorter one below takes its height without that wait.
  item.SetFullHeight(49);
  EXPECT_TRUE(roster.Animating());
  now += 300;
  Animate(16);
  EXPECT_EQ(item.Height(), 49);
  item.SetFullHeight(24);
  Animate(16);
  EXPECT_EQ(item.Height(), 24);
  EXPECT_TRUE(item.IsLaidOut());
}

TEST_F(RosterTest, BurstOfPresencesEndsInTheSameOrderAsSortingEachTime) {
  Group("g");
  // Appended: GCC 12 warns (-Wrestrict) on "c" + std::string in Release builds.
  const auto jid = [](int i) { return std::string("c").append(std::to_string(i)).append("@x"); };
  // Added without status or name, then updated in reverse order with repeating names and statuses,
  // sorting after every change.
  for (int i = 0; i < 300; ++i) roster.AddItem("g", jid(i), "", "");
  for (int i = 299; i >= 0; --i) {
    TRosterItem* item = roster.SetItemResource(
        jid(i), "r", std::string("Name ").append(std::to_string(i % 37)), "");
    item->SetStatus(i % 3);
    roster.Sort();
  }
  roster.SetShowOffline(1);
  Animate(300);
  const auto& items = roster.FindGroup("g")->Items();
  ASSERT_EQ(items.size(), 300u);
  for (size_t i = 1; i < items.size(); ++i) {
    const bool o0 = items[i - 1]->Status() == 0, o1 = items[i]->Status() == 0;
    // Online entries must come before offline ones, and within each part the sort keys must not
    // decrease; tops must follow each other by 21 px.
    EXPECT_TRUE(o0 < o1 || (o0 == o1 && RosterSortKey(items[i - 1]->SortName()) <=
                                            RosterSortKey(items[i]->SortName())))
        << i;
    EXPECT_EQ(items[i]->Top(), items[i - 1]->Top() + 21);
  }
}

}  // namespace
}  // namespace quillet::roster
