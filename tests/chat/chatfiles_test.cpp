// A conversation window's file transfers with a fake core, and their routing by the tabs
// registry. The texts are the built-in English ones.
#include "chat/chatfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "chat/chatpages.h"
#include "chat_fakes.h"
#include "fixtures/process.h"
#include "platform/simpleeventloop.h"

namespace quillet::chat {
namespace {

using namespace fakes;

// Records each call. SendFile answers from answers when the path is listed there, and otherwise
// with "s" plus the count of sends so far including this one; the first unlisted send of a test is
// s1, and after two earlier sends it is s3.
struct FakeFileEngine : IFileEngine {
  std::string SendFile(const std::string& full_jid, const std::string& path) override {
    sent.push_back(full_jid + " " + path);
    auto it = answers.find(path);
    return it != answers.end() ? it->second : "s" + std::to_string(sent.size());
  }
  bool AcceptFile(const std::string& sid) override {
    accepted.push_back(sid);
    // Accepting and cancelling always succeed here.
    return true;
  }
  bool CancelTransfer(const std::string& sid) override {
    cancelled.push_back(sid);
    return true;
  }
  // operator[] inserts 0 for a resource that was not set, so unknown resources count 0.
  int ActiveTransfers(const std::string& full_jid) override { return active[full_jid]; }
  void BreakTransfers(const std::string& full_jid) override { broken.push_back(full_jid); }
  // Received files land at /downloads/<sid>, the exact path the final-state test expects in links
  // and events.
  std::string ReceivedPath(const std::string& sid) override { return "/downloads/" + sid; }

  std::map<std::string, std::string> answers;  // path -> what SendFile answers
  std::map<std::string, int> active;
  std::vector<std::string> sent, accepted, cancelled, broken;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct ChatFilesTest : ::testing::Test {
  // Window events go to this test's list, event dates come from a clock fixed at 46370.25, and
  // every progress redraw is recorded by stream id.
  ChatFilesTest() {
    lang.SetLanguage("English");
    window.SetContactInfo("Ann", "", xmpp::xswAvailable);
    window.Events = &events;
    window.LocalNow = [] { return TDateTime{46370.25}; };
    files.OnProgress = [this](const std::string& sid) { redrawn.push_back(sid); };
    // The note is 3000 bytes, the size the kb and progress figures below are worked from.
    std::ofstream(dir / "note.txt") << std::string(3000, 'n');
  }
  const std::vector<std::string>& Lines() const { return page.conversation.ViewLines(); }
  // The line of the block's links (the middle one of its three).
  const std::string& LinksOf(size_t block_start) const { return Lines().at(block_start + 1); }
  std::string Note() const { return (dir / "note.txt").string(); }
  // A sent file's block; returns where it starts.
  size_t Send(const std::string& path) {
    // The index of the first of the three lines the block adds, taken before sending.
    const size_t at = Lines().size();
    files.SendFiles({path});
    return at;
  }
  size_t Offer(const std::string& sid, const std::string& name = "song.ogg") {
    const size_t at = Lines().size();
    // 5 << 20 is 5242880 bytes, which is shown as 5120 kb.
    files.Offered(sid, name, 5 << 20);
    return at;
  }

  // Time moves only when a test moves it.
  platform::ManualClock clock;
  platform::SimpleEventLoop loop{clock};
  look::TLangManager lang{"/nonexistent-quillet-languages"};
  FakeEngine chat_engine;
  FakeFileEngine engine;
  Page page{"ann@example.org", "desk", chat_engine, lang, loop, clock, &engine};
  TChatWindow& window = *page.window;
  TChatFiles& files = *page.files;
  // Declared after page but only assigned in the constructor body, by which time all members
  // exist.
  TEventList events;
  fixtures::TempDir dir{"chatfiles"};
  std::vector<std::string> redrawn;
};

TEST_F(ChatFilesTest, NothingIsOfferedToAnOfflineContact) {
  // Both unavailable and error count as offline: each try adds an info notice, and nothing is
  // sent.
  for (auto show : {xmpp::xswUnavailable, xmpp::xswError}) {
    window.SetContactInfo("Ann", "", show);
    files.SendFiles({Note()});
    EXPECT_TRUE(Has(Lines().back(),
                    "You can not start file transfer because your contact is "
                    "offline"));
    EXPECT_TRUE(Has(Lines().back(), "*skinimginfo"));
  }
  EXPECT_TRUE(engine.sent.empty());
}

TEST_F(ChatFilesTest, OneCharacterAnswersAreAlertsAndAddNoBlock) {
  struct Case {
    const char* answer;
    const char* notice;
  } cases[] = {{"2", "Error: file is unreadable"}, {"1", "Your contact has incompatible client"}};
  for (const auto& c : cases) {
    engine.answers[Note()] = c.answer;
    const size_t before = Lines().size();
    files.SendFiles({Note()});
    // Exactly one line, the alert, is added, and no block.
    ASSERT_EQ(Lines().size(), before + 1) << c.answer;
    EXPECT_TRUE(Has(Lines().back(), c.notice));
    EXPECT_TRUE(Has(Lines().back(), "*skinimgalert"));
    // The answer is not taken as a stream id.
    EXPECT_FALSE(files.Holds(c.answer));
  }
}

TEST_F(ChatFilesTest, ASentFileShowsItsBlockThenTheProgressBlockWhenStarted) {
  const size_t at = Send(Note());
  // The full jid joins the window's jid and resource with a slash.
  EXPECT_EQ(engine.sent, std::vector<std::string>{"ann@example.org/desk " + Note()});
  ASSERT_EQ(Lines().size(), at + 3);
  // 3000 bytes show as 2 kb, because 3000/1024 = 2.93 is rounded down.
  EXPECT_TRUE(Has(Lines()[at], "\"note.txt\" (2 kb)<br/>Sending")) << Lines()[at];
  // The cancel link is "#c" plus the stream id.
  EXPECT_TRUE(Has(LinksOf(at), "href=\"#cs1\""));
  EXPECT_EQ(files.Progress("s1"), 0);

  // Connecting rewrites only the links' line in place, adding the "*transfer"+sid picture while
  // the cancel link stays.
  files.Status("s1", kFileConnecting);
  ASSERT_EQ(Lines().size(), at + 3);
  EXPECT_TRUE(Has(LinksOf(at), "<img src=\"*transfers1\"")) << LinksOf(at);
  EXPECT_TRUE(Has(LinksOf(at), "href=\"#cs1\""));
}

TEST_F(ChatFilesTest, BytesMovedGiveThePercentOnTheSkinScaleAndRedrawOnlyOnChange) {
  Send(Note());  // 3000 bytes
  // Progress runs from 0 to 200 as bytes*200/size, rounded down and capped, with a redraw only on
  // change: 1 byte gives 0 (unchanged, no redraw), 1500 gives 100, 1510 gives 100.6 and so 100 (no
  // redraw), 2999 gives 199, 3000 gives 200, and 2^30 bytes still give 200.
  struct Step {
    int64_t bytes;
    int percent;
    size_t redraws;
  } steps[] = {{1, 0, 0},      {1500, 100, 1}, {1510, 100, 1},
               {2999, 199, 2}, {3000, 200, 3}, {1 << 30, 200, 3}};
  for (const auto& s : steps) {
    files.Status("s1", s.bytes);
    EXPECT_EQ(files.Progress("s1"), s.percent) << s.bytes;
    EXPECT_EQ(redrawn.size(), s.redraws) << s.bytes;
  }
  EXPECT_EQ(redrawn.back(), "s1");
  // An unknown stream has no progress at all, rather than 0.
  EXPECT_EQ(files.Progress("unknown"), std::nullopt);
}

TEST_F(ChatFilesTest, EachFinalStateRewritesTheLinksAndTellsWhatHappened) {
  // One case per final state and direction; alert selects the notice's picture, and only the
  // successful ones create an event.
  struct Case {
    bool outgoing;
    int64_t state;
    const char* links;   // a part of the links' line afterwards
    const char* notice;  // a part of the notice; null: none
    bool alert;
    int event;  // -1: none
  } cases[] = {
      {true, kFileSuccess, "Successful file transfer", "Sending the file (", false, etFileSent},
      {false, kFileSuccess, ">Open</a>", "Receiving the file (", false, etFileReceived},
      {false, kFileSaved, ">Open folder</a>", "Receiving the file (", false, etFileReceived},
      {true, kFileFailed, "Transfer canceled", "Sending the file (&quot; note.txt &quot;) failed",
       true, -1},
      {false, kFileFailed, "Transfer canceled", "Receiving the file (&quot; t4.ogg &quot;) failed",
       true, -1},
      {false, kFileInfected, "Transfer canceled (infected file)", "Receiving the file", true, -1},
      {false, kFileDroped, "Transfer canceled (not checked file)", "Receiving the file", true, -1},
      {true, kFileCanceled, "Your contact declined the file", nullptr, false, -1},
      {false, kFileCanceled, "Filetransfer cancelled", nullptr, false, -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sid = "t" + std::to_string(n++);
    SCOPED_TRACE(sid);
    engine.answers[Note()] = sid;
    // Names of their own: the same notice twice in a row would show once.
    const size_t at = c.outgoing ? Send(Note()) : Offer(sid, sid + ".ogg");
    // Each case goes to connecting first, so the final state lands on a transfer under way; the
    // counts are taken after that.
    files.Status(sid, kFileConnecting);
    const size_t history = page.conversation.HistoryLines().size();
    const size_t event_count = events.Events().size();
    files.Status(sid, c.state);

    EXPECT_TRUE(Has(LinksOf(at), c.links)) << LinksOf(at);
    // Matching with the closing quote keeps this from hitting a link whose longer id begins the
    // same way.
    EXPECT_FALSE(Has(LinksOf(at), "#c" + sid + "\"")) << "no cancel link is left";
    if (c.notice) {
      // A notice is one more line after the block's three.
      ASSERT_EQ(Lines().size(), at + 4);
      EXPECT_TRUE(Has(Lines().back(), c.notice)) << Lines().back();
      EXPECT_TRUE(Has(Lines().back(), c.alert ? "*skinimgalert" : "*skinimginfo"));
    } else {
      EXPECT_EQ(Lines().size(), at + 3);
    }
    // An outgoing file is the note itself; an incoming one is where the engine says it was
    // received.
    const std::string path = c.outgoing ? Note() : "/downloads/" + sid;
    if (c.event >= 0) {
      // The notice links the file; the history log has the loginfo line before it.
      EXPECT_TRUE(Has(Lines().back(), "href=\"#*f" + path + "\"")) << Lines().back();
      const auto& log = page.conversation.HistoryLines();
      // Two history lines are added: first the loginfo line with the #FFD8BF background, then the
      // notice.
      ASSERT_EQ(log.size(), history + 2);
      EXPECT_TRUE(Has(log[history], c.outgoing ? "Sent file: <a href=\"#*f" + path
                                               : "Received file: <a href=\"#*f" + path))
          << log[history];
      EXPECT_TRUE(Has(log[history], "bgcolor=\"#FFD8BF\""));
      ASSERT_EQ(events.Events().size(), event_count + 1);
      // The event is looked up by its path rather than by its position in the list.
      const auto found = std::find_if(events.Events().begin(), events.Events().end(),
                                      [&](const TEvent& r) { return r.Message == path; });
      ASSERT_NE(found, events.Events().end());
      const TEvent& e = *found;
      EXPECT_EQ(e.Typ, c.event);
      EXPECT_EQ(e.JabberId, "ann@example.org");
      EXPECT_EQ(e.Message, path);
      EXPECT_EQ(e.UsrName, "Ann");
      // The date comes from the window's LocalNow, which the fixture fixes.
      EXPECT_EQ(e.Date, 46370.25);
      if (!c.outgoing) {
        // Received files also get a "#*m" plus path link in their links' line.
        EXPECT_TRUE(Has(LinksOf(at), "href=\"#*m" + path + "\""));
      }
    } else {
      EXPECT_EQ(events.Events().size(), event_count);
      // Without an event, the history gains one line only when a notice was shown.
      EXPECT_EQ(page.conversation.HistoryLines().size(), history + (c.notice ? 1 : 0));
    }
    // A final state stays: a late report changes nothing.
    const auto lines = Lines();
    // Failed and connecting reports after the final state leave every line as it was.
    files.Status(sid, kFileFailed);
    files.Status(sid, kFileConnecting);
    EXPECT_EQ(Lines(), lines);
  }
}

TEST_F(ChatFilesTest, AcceptDeclineAndCancelLinks) {
  // Links carry a one-letter action before the stream id: a accepts, d declines and c cancels.
  const size_t offer = Offer("in1");
  EXPECT_TRUE(Has(LinksOf(offer), "href=\"#ain1\""));
  EXPECT_TRUE(Has(LinksOf(offer), "href=\"#din1\""));
  EXPECT_TRUE(files.Link("#ain1"));
  EXPECT_EQ(engine.accepted, std::vector<std::string>{"in1"});
  // After accepting, the offer's links show the transfer picture and a cancel link.
  EXPECT_TRUE(Has(LinksOf(offer), "*transferin1"));
  EXPECT_TRUE(Has(LinksOf(offer), "href=\"#cin1\""));
  EXPECT_TRUE(files.Link("#cin1"));

  const size_t declined = Offer("in2");
  // Declining also cancels the stream in the core, so in2 joins the cancelled list.
  EXPECT_TRUE(files.Link("#din2"));
  const size_t sent = Send(Note());
  const std::string out = "s" + std::to_string(engine.sent.size());
  // The link is claimed (true), but nothing is accepted, as the count stays 1.
  EXPECT_TRUE(files.Link("#a" + out)) << "a sent file has nothing to accept";
  EXPECT_EQ(engine.accepted.size(), 1u);
  EXPECT_TRUE(files.Link("#c" + out));

  EXPECT_EQ(engine.cancelled, (std::vector<std::string>{"in1", "in2", out}));
  // All three blocks end up with a links' line that reads just "Cancelled".
  for (size_t at : {offer, declined, sent}) EXPECT_EQ(LinksOf(at), "Cancelled");
  // The core's "canceled" that follows finds the line marked already.
  const auto lines = Lines();
  for (const char* sid : {"in1", "in2"}) files.Status(sid, kFileCanceled);
  files.Status(out, kFileCanceled);
  EXPECT_EQ(Lines(), lines);
  EXPECT_TRUE(files.Link("#cin1"));
  // A second cancel click is still claimed but no longer reaches the core.
  EXPECT_EQ(engine.cancelled.size(), 3u) << "a second click does nothing";
}

TEST_F(ChatFilesTest, UnknownStreamsAndOtherLinksAreLeftAlone) {
  Offer("in1");
  const auto lines = Lines();
  // Links that start with a, d or c are claimed even with an unknown or empty id, and they change
  // nothing.
  for (const char* href : {"#anone", "#dnone", "#cnone", "#a", "#c"}) EXPECT_TRUE(files.Link(href));
  // Any other link, including an empty string and a lone "#", returns false.
  for (const char* href : {"#history", "#*f/tmp/x", "#phoneain1", "", "#"})
    EXPECT_FALSE(files.Link(href)) << href;
  files.Status("none", kFileSuccess);
  // Reports for an unknown stream, whether a final state or a byte count, touch no line and redraw
  // nothing.
  files.Status("none", 100);
  EXPECT_EQ(Lines(), lines);
  EXPECT_TRUE(engine.accepted.empty() && engine.cancelled.empty());
  EXPECT_TRUE(redrawn.empty());
}

TEST_F(ChatFilesTest, PastingSixFilesSendsTheFirstFour) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(Note() + std::to_string(i));
  // Only the first four of the six paths are sent, in order, so the last one sent is number 3.
  files.SendPasted(paths);
  ASSERT_EQ(engine.sent.size(), 4u);
  EXPECT_EQ(engine.sent.back(), "ann@example.org/desk " + Note() + "3");
}

TEST_F(ChatFilesTest, OffersShowOnlyTheBaseNameEscapedAndPopUpWhileNothingWasSaid) {
  std::vector<std::string> popups;
  files.OnOfferPopup = [&](const std::string& sid) { popups.push_back(sid); };
  // The directory parts are dropped, and <, > and & are escaped in what is shown.
  const size_t at = Offer("in1", "../../etc/a<b>&.txt");
  EXPECT_TRUE(Has(Lines()[at], "a&lt;b&gt;&amp;.txt")) << Lines()[at];
  EXPECT_FALSE(Has(Lines()[at], "etc"));
  EXPECT_TRUE(Has(Lines()[at], "(5120 kb)<br/>Receiving"));
  Offer("in1");  // the same stream again adds nothing
  EXPECT_EQ(Lines().size(), at + 3);
  window.InputChanged("hi");
  // Once the user has sent a message, a new offer no longer pops up, so only in1 did.
  ASSERT_TRUE(window.Send());
  Offer("in2");
  EXPECT_EQ(popups, std::vector<std::string>{"in1"});
}

TEST_F(ChatFilesTest, ClosingCountsAndBreaksTransfersWithEveryResourceHeld) {
  // An offer from another resource of the same contact, so the window now holds streams with both
  // desk and phone.
  files.Offered("in1", "a.txt", 10, "ann@example.org/phone");
  engine.active = {{"ann@example.org/desk", 1}, {"ann@example.org/phone", 2}};
  // 1 + 2 = 3 across both resources.
  EXPECT_EQ(files.ActiveCount(), 3);
  files.BreakAll();
  // One break call per resource, desk first.
  EXPECT_EQ(engine.broken,
            (std::vector<std::string>{"ann@example.org/desk", "ann@example.org/phone"}));
}

// The registry hands offers and states to the windows' transfers.
struct FilesMaker : IChatWindowMaker {
  FilesMaker(FakeEngine& e, FakeFileEngine& f, const look::TLangManager& l, platform::EventLoop& lp,
             const platform::Clock& c)
      : engine(e), files(f), lang(l), loop(lp), clock(c) {}
  // The Page, which owns the conversation, view and transfers the window uses, is kept keyed by
  // the window, while the registry gets the window itself.
  std::unique_ptr<TChatWindow> MakeChatWindow(const std::string& jid,
                                              const std::string& resource) override {
    auto page = std::make_unique<Page>(jid, resource, engine, lang, loop, clock, &files);
    auto window = std::move(page->window);
    pages[window.get()] = std::move(page);
    return window;
  }
  // The page is dropped when its window closes.
  void WindowClosing(TChatWindow& window) override { pages.erase(&window); }
  // at() throws for a window this maker did not make.
  TChatFiles& Files(TChatWindow* window) { return *pages.at(window)->files; }
  FakeEngine& engine;
  FakeFileEngine& files;
  const look::TLangManager& lang;
  platform::EventLoop& loop;
  const platform::Clock& clock;
  std::map<const TChatWindow*, std::unique_ptr<Page>> pages;
};

TEST_F(ChatFilesTest, OffersOpenWindowsAndStatesReachTheWindowHoldingTheStream) {
  FilesMaker maker{chat_engine, engine, lang, loop, clock};
  TChatPages pages{maker};
  // A state for a stream no window holds opens nothing.
  pages.FileStatus("bob@example.org", "home", "x", kFileSuccess);
  EXPECT_EQ(pages.Count(), 0u) << "a state opens no window";

  pages.FileOffered("bob@example.org", "home", "b1", "a.txt", 1);
  ASSERT_EQ(pages.Count(), 1u);
  TChatWindow* home = pages.FindOrCreateChat("bob@example.org", "home", false);
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(maker.Files(home).Holds("b1"));
  // A window opened by an offer counts as unread.
  EXPECT_TRUE(home->Unread());

  // Without an exact window the contact's resource-less one takes the offer and its states.
  TChatWindow* any = pages.FindOrCreateChat("carol@example.org", "", true);
  // carol has only a resource-less window, so the offer from "work" goes there.
  pages.FileOffered("carol@example.org", "work", "c1", "b.txt", 1);
  EXPECT_EQ(pages.Count(), 2u);
  EXPECT_TRUE(maker.Files(any).Holds("c1"));
  // A window for "work" opened later does not take over the stream; the state still reaches the
  // window that holds c1.
  TChatWindow* work = pages.FindOrCreateChat("carol@example.org", "work", true);
  pages.FileStatus("carol@example.org", "work", "c1", 1);
  // 1*200/1 = 200, the top of the scale.
  EXPECT_EQ(maker.Files(any).Progress("c1"), 200) << "one byte of one";
  EXPECT_FALSE(maker.Files(work).Holds("c1"));
  // The stream id is the same but the jid is bob's, so carol's window is left untouched.
  pages.FileStatus("bob@example.org", "home", "c1", kFileFailed);
  EXPECT_FALSE(Has(maker.pages.at(any)->conversation.ViewLines().back(), "failed"))
      << "another contact's report";
}

}  // namespace
}  // namespace quillet::chat
