// The chat window's logic and the tabs registry with fake widgets and a manual clock.
#include "chat/chatwindow.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "chat/chatpages.h"
#include "chat_fakes.h"
#include "platform/simpleeventloop.h"

namespace quillet::chat {
namespace {

using namespace std::chrono_literals;

using namespace fakes;

// Drives one window through the `Page` from `chat_fakes`, which holds the window, its conversation
// and a fake view. A manual clock drives the event loop, so timers fire only inside `Wait`. The
// language folder does not exist, and the expected texts are the `?`-prefixed keys the window
// shows.
struct ChatWindowTest : ::testing::Test {
  ChatWindowTest() { window.SetContactInfo("Ann", "", xmpp::xswAvailable); }
  platform::ManualClock clock;
  platform::SimpleEventLoop loop{clock};
  look::TLangManager lang{"/nonexistent-quillet-languages"};
  FakeEngine engine;
  Page page{"ann@example.org", "desk", engine, lang, loop, clock};
  FakeView& view = page.view;
  TChatWindow& window = *page.window;

  // Runs every timer due within `d` on the manual clock.
  void Wait(std::chrono::milliseconds d) { loop.RunFor(d); }
};

// Enter alone sends and Shift+Enter inserts a line break. Without Enter, no action is taken
// whatever the state of Shift.
TEST(InputKeyAction, EnterSendsShiftEnterBreaksTheLine) {
  struct Case {
    bool enter, shift;
    TInputAction action;
  } cases[] = {{true, false, TInputAction::Send},
               {true, true, TInputAction::LineBreak},
               {false, false, TInputAction::None},
               {false, true, TInputAction::None}};
  for (const auto& c : cases)
    EXPECT_EQ(InputKeyAction(c.enter, c.shift), c.action) << c.enter << c.shift;
}

// The fake engine records each message as `to:text`. The text goes to the full JID with the
// resource, and the own line in the conversation is escaped. Sending clears the box, so a second
// `Send` returns false.
TEST_F(ChatWindowTest, SendGoesToFullJidAndAppendsOwnMessageEscaped) {
  window.InputChanged("a <b> & c");
  ASSERT_TRUE(window.Send());
  EXPECT_EQ(engine.messages, std::vector<std::string>{"ann@example.org/desk:a <b> & c"});
  EXPECT_EQ(view.input, "");
  const std::string& line = page.conversation.ViewLines().back();
  EXPECT_NE(line.find("a &lt;b&gt; &amp; c"), std::string::npos) << line;
  EXPECT_EQ(line.find("<b>"), std::string::npos);
  EXPECT_FALSE(window.Send()) << "the box is empty now";
}

// Only the first message sent becomes an event. The event takes its date from `CreatedAt` and its
// user name from the contact info.
TEST_F(ChatWindowTest, FirstOwnMessageIsRecordedOnceAsAnEvent) {
  TEventList events;
  window.Events = &events;
  window.CreatedAt = 46369.25;
  EXPECT_TRUE(window.NothingSaid());
  for (const char* text : {"<b>x</b> & y", "second"}) {
    window.InputChanged(text);
    ASSERT_TRUE(window.Send());
  }
  EXPECT_FALSE(window.NothingSaid());
  ASSERT_EQ(events.Events().size(), 1u);
  const TEvent& event = events.Events()[0];
  EXPECT_EQ(event.Typ, etChat);
  EXPECT_EQ(event.JabberId, "ann@example.org");
  EXPECT_EQ(event.Message, "<b>x</b> & y");  // escaped, so no tag is stripped
  EXPECT_EQ(event.UsrName, "Ann");
  EXPECT_EQ(event.Date, 46369.25);
}

// While disconnected, the view is disabled and shows `?offline`. No send, pause timer,
// deactivation or close sends anything. Reconnecting enables the view and clears the info bar.
TEST_F(ChatWindowTest, DisconnectedWindowIgnoresSendAndSendsNoChatStates) {
  window.SetConnected(false);
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.info, "?offline");
  window.InputChanged("hello");
  Wait(6s);
  EXPECT_FALSE(window.Send());
  window.Deactivated();
  window.Close();
  EXPECT_TRUE(engine.messages.empty());
  EXPECT_TRUE(engine.states.empty());
  window.SetConnected(true);
  EXPECT_TRUE(view.enabled);
  EXPECT_EQ(view.info, "");
}

TEST_F(ChatWindowTest, ClientNotConnectedIgnoresSend) {
  // The window can be connected while the client is not. This callback alone is enough to refuse
  // the send.
  window.ClientConnected = [] { return false; };
  window.InputChanged("hello");
  EXPECT_FALSE(window.Send());
  EXPECT_TRUE(engine.messages.empty());
}

// The digits are chat states as the fake engine records them: 2 on typing, 3 after 5 s with no
// change, 1 when a pause ends with an empty box, 4 on deactivation and 5 on close. Clearing the
// box counts as typing, which is why a 2 comes before the 1.
TEST_F(ChatWindowTest, ChatStatesFollowTypingPausesAndWindowLife) {
  const std::string to = "ann@example.org/desk:";
  window.InputChanged("h");
  window.InputChanged("he");  // still composing: nothing new leaves
  // At 4999 ms the pause timer has not fired yet. One more millisecond reaches 5 s and it sends 3.
  Wait(4999ms);
  EXPECT_EQ(engine.states, std::vector<std::string>{to + "2"});
  Wait(1ms);
  EXPECT_EQ(engine.states.back(), to + "3");
  window.InputChanged("");
  Wait(5s);
  EXPECT_EQ(engine.states.back(), to + "1") << "an empty box after the pause is active";
  window.Deactivated();
  window.Activated();
  window.Deactivated();
  window.Close();
  window.Activated();  // while closing only gone counts
  EXPECT_EQ(engine.states, (std::vector<std::string>{to + "2", to + "3", to + "2", to + "1",
                                                     to + "4", to + "1", to + "4", to + "5"}));
}

// Sending sends 1 and cancels the pause timer, so waiting 10 s adds no 3.
TEST_F(ChatWindowTest, SendingSetsActiveAndStopsThePause) {
  window.InputChanged("hi");
  ASSERT_TRUE(window.Send());
  Wait(10s);
  EXPECT_EQ(engine.states,
            (std::vector<std::string>{"ann@example.org/desk:2", "ann@example.org/desk:1"}));
}

// No state is sent to a contact who is unavailable or in error, or while our own presence is
// hidden. Each case types its own text, so every `InputChanged` is a real change.
TEST_F(ChatWindowTest, NoChatStatesToAnOfflineContactOrWhileHidden) {
  struct Case {
    xmpp::TXMPPShowType show;
    bool hidden;
  } cases[] = {{xmpp::xswUnavailable, false}, {xmpp::xswError, false}, {xmpp::xswAway, true}};
  for (const auto& c : cases) {
    engine.states.clear();
    window.SetContactInfo("Ann", "", c.show);
    window.OwnHidden = c.hidden;
    // The text is the number of `show`, which differs between cases.
    window.InputChanged(std::to_string(c.show));
    Wait(6s);
    EXPECT_TRUE(engine.states.empty()) << c.show;
  }
}

// A nudge is sent to the full JID as the text `Nudge (( :S ))`. Another one within 5 s is refused
// with the `?nudgetoooften` notice. The waits of 4999 ms and then 1 ms show that exactly 5 s is
// allowed again.
TEST_F(ChatWindowTest, NudgeLimits) {
  ASSERT_TRUE(window.SendNudge());
  EXPECT_EQ(engine.nudges, std::vector<std::string>{"ann@example.org/desk:Nudge (( :S ))"});
  Wait(4999ms);
  EXPECT_FALSE(window.SendNudge());
  EXPECT_NE(page.conversation.ViewLines().back().find("?nudgetoooften"), std::string::npos);
  Wait(1ms);
  EXPECT_TRUE(window.SendNudge());
  EXPECT_EQ(engine.nudges.size(), 2u);

  struct Case {
    xmpp::TXMPPShowType show;
    bool enabled, connected;
    const char* notice;
  } refused[] = {{xmpp::xswUnavailable, true, true, "?bdyofflinenudge"},
                 {xmpp::xswAvailable, false, true, "?nudgedisabled"},
                 {xmpp::xswAvailable, true, false, nullptr}};
  for (const auto& c : refused) {
    // Waiting 10 s first means the rate limit is not why the nudges below are refused.
    Wait(10s);
    const size_t lines = page.conversation.ViewLines().size();
    window.SetContactInfo("Ann", "", c.show);
    window.Settings.NudgeEnabled = c.enabled;
    window.SetConnected(c.connected);
    EXPECT_FALSE(window.SendNudge());
    if (c.notice) {
      EXPECT_NE(page.conversation.ViewLines().back().find(c.notice), std::string::npos);
    } else {
      // When disconnected, the nudge is refused silently and no line is added.
      EXPECT_EQ(page.conversation.ViewLines().size(), lines);
    }
  }
  EXPECT_EQ(engine.nudges.size(), 2u);
}

// Sending a nudge shakes our own window. A nudge received during that shake starts no second
// shake, but it clears the last-sent time so we can answer at once. The shake makes exactly
// `kShakeTicks` moves: the horizontal offsets stay in [-10, 9] and the last move returns to (0,
// 0).
TEST_F(ChatWindowTest, ReceivedNudgeAllowsAnAnswerAtOnceAndShakesOnce) {
  ASSERT_TRUE(window.SendNudge());
  Wait(100ms);
  EXPECT_TRUE(window.Shaking());
  window.NudgeReceived();  // the shake of the sent nudge still runs: no second one
  EXPECT_TRUE(window.SendNudge()) << "a received nudge resets the last-sent time";
  Wait(1s);
  EXPECT_FALSE(window.Shaking());
  EXPECT_EQ(view.moves.size(), static_cast<size_t>(TChatWindow::kShakeTicks));
  EXPECT_EQ(view.moves.back(), std::make_pair(0, 0));
  for (size_t i = 0; i + 1 < view.moves.size(); ++i) {
    EXPECT_GE(view.moves[i].first, -10);
    EXPECT_LE(view.moves[i].first, 9);
  }
}

// With the contact unavailable, the first send shows the offline notice. Because the fake view
// ticks its "not again" box, the warning is turned off and stored as false, so the second send
// shows none. Both messages are still sent.
TEST_F(ChatWindowTest, OfflineNoticeIsAskedOnceAndItsBoxTurnsTheWarningOff) {
  window.SetContactInfo("Ann", "", xmpp::xswUnavailable);
  std::optional<bool> stored;
  window.OnOfflineWarningChanged = [&](bool warn) { stored = warn; };
  view.tick_not_again = true;
  window.InputChanged("one");
  EXPECT_TRUE(window.Send());
  window.InputChanged("two");
  EXPECT_TRUE(window.Send());
  EXPECT_EQ(view.notices, 1);
  EXPECT_EQ(stored, false);
  EXPECT_EQ(engine.messages.size(), 2u) << "the message leaves for the offline store";
}

// The first window's contact is available, and the second window has the warning switched off, so
// neither shows a notice.
TEST_F(ChatWindowTest, OfflineNoticeIsNotShownWhenSwitchedOffOrContactOnline) {
  window.InputChanged("one");
  window.Send();
  Page other{"bob@example.org", "", engine, lang, loop, clock};
  other.window->Settings.OfflineMsgWarning = false;
  other.window->InputChanged("two");
  other.window->Send();
  EXPECT_EQ(view.notices + other.view.notices, 0);
}

// The peer's markup is escaped, so no tag from their text reaches the conversation.
TEST_F(ChatWindowTest, PeerTextReachesTheConversationEscaped) {
  xmpp::TXMPPMessageRec message;
  message.Jid = "ann@example.org";
  message.Body = "<script>alert(1)</script>";
  window.MessageReceived(message);
  const std::string& line = page.conversation.ViewLines().back();
  EXPECT_NE(line.find("&lt;script&gt;"), std::string::npos) << line;
  EXPECT_EQ(line.find("<script>"), std::string::npos);
}

// Only composing adds the typing key to the caption. Every state except active sets a state line,
// and active clears it.
TEST_F(ChatWindowTest, PeerStateSetsCaptionAndStateLine) {
  struct Case {
    xmpp::TChatStates state;
    const char* caption;
    const char* line;
  } cases[] = {{xmpp::csComposing, "Ann ?captiontyping", "?statuscomposing"},
               {xmpp::csPaused, "Ann", "?statuspaused"},
               {xmpp::csInactive, "Ann", "?statusinactive"},
               {xmpp::csGone, "Ann", "?statusgone"},
               {xmpp::csActive, "Ann", ""}};
  for (const auto& c : cases) {
    window.SetPeerChatState(c.state);
    EXPECT_EQ(view.caption, c.caption);
    EXPECT_EQ(view.state_line, c.line);
  }
}

// The first character of a tab's text is its unread mark: 0 means read. The rest is the roster
// name, or the JID's local part with `/resource` when there is no name, cut to 20 characters. The
// caption is the same text without the mark.
TEST_F(ChatWindowTest, CaptionAndTabText) {
  struct Case {
    const char* jid;
    const char* resource;
    const char* name;
    const char* tab;
  } cases[] = {{"ann@example.org", "desk", "", "0ann/desk"},
               {"ann@example.org", "", "", "0ann"},
               {"ann@example.org", "", "An extremely long roster name", "0An extremely long ro"}};
  for (const auto& c : cases) {
    Page p{c.jid, c.resource, engine, lang, loop, clock};
    p.window->SetContactInfo(c.name, "", xmpp::xswAvailable);
    EXPECT_EQ(p.window->TabText(), c.tab);
    EXPECT_EQ(p.view.caption, std::string(c.tab).substr(1));
  }
}

// The info bar stays empty for an available contact. For any other show it starts with the
// info-line key followed by the status.
TEST_F(ChatWindowTest, InfoBarShowsStatusUnlessAvailable) {
  EXPECT_EQ(view.info, "");
  window.SetContactInfo("Ann", "brb", xmpp::xswAway);
  EXPECT_EQ(view.info.rfind("?chatinfoline ", 0), 0u) << view.info;
}

// The registry with fake widgets.
struct FakeMaker : IChatWindowMaker {
  // Stands in for the real window maker and records every window the registry asks for.
  FakeMaker(FakeEngine& e, const look::TLangManager& l, platform::EventLoop& lp,
            const platform::Clock& c)
      : engine(e), lang(l), loop(lp), clock(c) {}
  std::unique_ptr<TChatWindow> MakeChatWindow(const std::string& jid,
                                              const std::string& resource) override {
    // The `Page` keeps the view and conversation of the window handed to the registry, keyed by
    // the window's address. `WindowClosing` drops it, so an empty `pages` means every window was
    // closed through the registry.
    auto page = std::make_unique<Page>(jid, resource, engine, lang, loop, clock);
    auto window = std::move(page->window);
    window->SetContactInfo("", "", xmpp::xswAvailable);
    pages[window.get()] = std::move(page);
    ++made;
    return window;
  }
  void WindowClosing(TChatWindow& window) override { pages.erase(&window); }
  FakeEngine& engine;
  const look::TLangManager& lang;
  platform::EventLoop& loop;
  const platform::Clock& clock;
  std::map<const TChatWindow*, std::unique_ptr<Page>> pages;
  int made = 0;
};

// The registry is given the loop so that its blinking timer runs on the manual clock.
struct ChatPagesTest : ::testing::Test {
  platform::ManualClock clock;
  platform::SimpleEventLoop loop{clock};
  look::TLangManager lang{"/nonexistent-quillet-languages"};
  FakeEngine engine;
  FakeMaker maker{engine, lang, loop, clock};
  TChatPages pages{maker, &loop};

  static xmpp::TXMPPMessageRec Message(const char* jid, const char* resource, const char* body) {
    xmpp::TXMPPMessageRec m;
    m.Jid = jid;
    m.Resource = resource;
    m.Body = body;
    return m;
  }
};

// Windows are keyed by JID and resource: the two desk messages share one window, while phone and
// no resource each get their own, giving 3. With `false`, `FindOrCreateChat` only looks up a
// window and returns null for an unknown contact.
TEST_F(ChatPagesTest, OneWindowPerJidAndResource) {
  pages.ChatMessage(Message("ann@example.org", "desk", "1"));
  pages.ChatMessage(Message("ann@example.org", "desk", "2"));
  pages.ChatMessage(Message("ann@example.org", "phone", "3"));
  pages.ChatMessage(Message("ann@example.org", "", "4"));
  EXPECT_EQ(maker.made, 3);
  ASSERT_EQ(pages.Count(), 3u);
  TChatWindow* desk = pages.FindOrCreateChat("ann@example.org", "desk", false);
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ(maker.pages.at(desk)->conversation.ViewLines().size(), 2u);
  EXPECT_EQ(pages.FindOrCreateChat("bob@example.org", "", false), nullptr);
}

// States and presences for a contact with no window are dropped, but a nudge opens a window and
// shakes it. Once a window is bound to a resource, it takes only that resource's states.
TEST_F(ChatPagesTest, StatesAndPresencesGoToOpenWindowsOnlyNudgesOpenOne) {
  pages.ChatState("bob@example.org", "", xmpp::csComposing);
  pages.PresenceChanged({"bob@example.org", "", xmpp::xswUnavailable, xmpp::xswAway, "", ""});
  EXPECT_EQ(pages.Count(), 0u);
  pages.Nudge("bob@example.org", "");
  ASSERT_EQ(pages.Count(), 1u);
  EXPECT_TRUE(pages.Window(0).Shaking());
  pages.RemoveWindow(pages.Window(0));

  pages.ChatMessage(Message("ann@example.org", "desk", "hi"));
  TChatWindow& ann = pages.Window(0);
  pages.ChatState("ann@example.org", "desk", xmpp::csComposing);
  EXPECT_EQ(ann.PeerChatState(), xmpp::csComposing);
  pages.ChatState("ann@example.org", "phone", xmpp::csPaused);
  EXPECT_EQ(ann.PeerChatState(), xmpp::csComposing) << "another resource's state";
  pages.PresenceChanged({"ann@example.org", "desk", xmpp::xswAvailable, xmpp::xswDnD, "", "busy"});
  EXPECT_EQ(ann.Show(), xmpp::xswDnD);
  pages.Nudge("ann@example.org", "desk");
  EXPECT_TRUE(ann.Shaking());
}

// A window begun without a resource takes messages and states from any of the contact's resources.
// After a window is bound to `desk`, `desk`'s messages go only to that window.
TEST_F(ChatPagesTest, AResourceTalksIntoTheConversationBegunWithoutOne) {
  TChatWindow* begun = pages.FindOrCreateChat("ann@example.org", "", true);
  pages.ChatMessage(Message("ann@example.org", "desk", "hi"));
  pages.ChatState("ann@example.org", "phone", xmpp::csComposing);
  ASSERT_EQ(pages.Count(), 1u);
  EXPECT_EQ(maker.pages.at(begun)->conversation.ViewLines().size(), 1u);
  EXPECT_EQ(begun->PeerChatState(), xmpp::csComposing);
  // A window bound to the resource takes its own talk.
  TChatWindow* desk = pages.FindOrCreateChat("ann@example.org", "desk", true);
  pages.ChatMessage(Message("ann@example.org", "desk", "again"));
  EXPECT_EQ(maker.pages.at(desk)->conversation.ViewLines().size(), 1u);
  EXPECT_EQ(maker.pages.at(begun)->conversation.ViewLines().size(), 1u);
}

// An unread tab's mark switches between 1 and 2 every second. The active window of an active
// application gets no mark. With `AppActive` false, it is marked too. Activating a window clears
// its mark.
TEST_F(ChatPagesTest, UnreadMarksBlinkUntilActivated) {
  pages.ChatMessage(Message("ann@example.org", "", "1"));
  pages.ChatMessage(Message("bob@example.org", "", "2"));
  pages.ActivateWindow(pages.Window(0));
  EXPECT_EQ(pages.TabText(0), "0ann");
  EXPECT_EQ(pages.TabText(1), "1bob");
  loop.RunFor(999ms);
  EXPECT_EQ(pages.TabText(1), "1bob");
  loop.RunFor(1ms);
  EXPECT_EQ(pages.TabText(1), "2bob");
  EXPECT_EQ(pages.TabText(0), "0ann") << "a read tab does not blink";
  loop.RunFor(1s);
  EXPECT_EQ(pages.TabText(1), "1bob");

  pages.ChatMessage(Message("ann@example.org", "", "3"));
  EXPECT_EQ(pages.TabText(0), "0ann") << "the active window of an active application";
  pages.AppActive = false;
  pages.ChatMessage(Message("ann@example.org", "", "4"));
  EXPECT_EQ(pages.TabText(0), "1ann");

  pages.ActivateWindow(pages.Window(1));
  EXPECT_EQ(pages.ActiveIndex(), 1);
  EXPECT_EQ(pages.TabText(1), "0bob");
}

// Removing the active tab activates the tab that moves into its index, or the last tab if there is
// none. With no tabs left, the active index is -1.
TEST_F(ChatPagesTest, RemovingTheActiveTabActivatesTheOneInItsPlaceOrTheLast) {
  for (const char* jid : {"a@x.org", "b@x.org", "c@x.org"})
    pages.ChatMessage(Message(jid, "", "m"));
  pages.ActivateWindow(pages.Window(1));
  pages.RemoveWindow(pages.Window(1));
  ASSERT_EQ(pages.Count(), 2u);
  EXPECT_EQ(pages.Window(static_cast<size_t>(pages.ActiveIndex())).Jid(), "c@x.org");
  pages.RemoveWindow(pages.Window(1));
  EXPECT_EQ(pages.Window(static_cast<size_t>(pages.ActiveIndex())).Jid(), "a@x.org");
  pages.RemoveWindow(pages.Window(0));
  EXPECT_EQ(pages.ActiveIndex(), -1);
  EXPECT_TRUE(maker.pages.empty());
}

// In one-window mode only the active window is visible. The tab strip is shown only while there is
// more than one window.
TEST_F(ChatPagesTest, OneWindowModeShowsOnlyTheActiveWindowAndTheStrip) {
  for (const char* jid : {"a@x.org", "b@x.org"}) pages.ChatMessage(Message(jid, "", "m"));
  pages.ActivateWindow(pages.Window(1));
  struct Case {
    bool one_window, strip, first_visible;
  } cases[] = {{false, false, true}, {true, true, false}};
  for (const auto& c : cases) {
    pages.OneWindow = c.one_window;
    EXPECT_EQ(pages.StripShown(), c.strip);
    EXPECT_EQ(pages.Visible(0), c.first_visible);
    EXPECT_TRUE(pages.Visible(1));
  }
  pages.RemoveWindow(pages.Window(0));
  EXPECT_FALSE(pages.StripShown()) << "one window needs no strip";
}

// `SwitchTab` does nothing with separate windows. In one-window mode it moves the active tab and
// wraps at both ends: backwards from 0 goes to 2, and forwards from 2 goes to 0.
TEST_F(ChatPagesTest, CtrlTabCyclesInOneWindowModeOnly) {
  for (const char* jid : {"a@x.org", "b@x.org", "c@x.org"})
    pages.ChatMessage(Message(jid, "", "m"));
  pages.ActivateWindow(pages.Window(0));
  pages.SwitchTab(true);
  EXPECT_EQ(pages.ActiveIndex(), 0) << "separate windows have no tabs";
  pages.OneWindow = true;
  struct Case {
    bool forward;
    int active;
  } steps[] = {{false, 2}, {true, 0}, {true, 1}, {true, 2}, {true, 0}};
  for (const auto& c : steps) {
    pages.SwitchTab(c.forward);
    EXPECT_EQ(pages.ActiveIndex(), c.active);
  }
}

// A window made while disconnected starts disconnected. `CloseAll` closes every window, and the
// fake engine records gone (5) for each: b first, then the active a.
TEST_F(ChatPagesTest, SetConnectedReachesEveryWindowAndNewOnesAndCloseAllSendsGone) {
  pages.ChatMessage(Message("a@x.org", "", "m"));
  pages.SetConnected(false);
  pages.ChatMessage(Message("b@x.org", "", "m"));
  for (size_t i = 0; i < pages.Count(); ++i) EXPECT_FALSE(pages.Window(i).Connected());
  pages.SetConnected(true);
  pages.ActivateWindow(pages.Window(0));
  engine.states.clear();
  pages.CloseAll();
  EXPECT_EQ(pages.Count(), 0u);
  EXPECT_EQ(engine.states, (std::vector<std::string>{"b@x.org:5", "a@x.org:5"}));
}

}  // namespace
}  // namespace quillet::chat
