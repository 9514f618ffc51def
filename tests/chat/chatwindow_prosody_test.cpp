// A chat window's logic over the real engine: what it sends reaches another client through a
// real Prosody, and what that client sends back reaches the window's conversation escaped.
#include <gtest/gtest.h>

#include "chat/chatpages.h"
#include "fixtures/prosody.h"
#include "look/qlskin.h"
#include "platform/clock.h"
#include "qt_app.h"
#include "test_client.h"

namespace quillet::chat {
namespace {

using namespace std::chrono_literals;

struct Peer : xmpp::TestClient {
  Peer(const fixtures::ProsodyServer& p, const std::string& user, const std::string& resource)
      : TestClient(p.host(), p.port(), user + "@quillet.test", "pw") {
    // Points the client at the fixture server's CA file.
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename(resource);
    xmpp.OnMessage = [this](xmpp::PXMPPMessageRec m) { bodies.push_back(m->Body); };
    xmpp.OnChatState = [this](const std::string&, const std::string&, xmpp::TChatStates s) {
      states.push_back(s);
    };
    xmpp.OnNudge = [this](const std::string&, const std::string&) { ++nudges; };
  }
  std::vector<std::string> bodies;
  std::vector<xmpp::TChatStates> states;
  int nudges = 0;
};

// A view that discards every update. It answers no to the offline notice, so that notice never
// changes what a send does.
struct NullView : IChatView {
  void SetInputText(const std::string&) override {}
  void SetControlsEnabled(bool) override {}
  void SetInfoBar(const std::string&) override {}
  void SetChatStateLine(const std::string&) override {}
  void SetCaption(const std::string&) override {}
  void MoveBy(int, int) override {}
  bool ShowOfflineNotice() override { return false; }
};

// Romeo's windows, made on his engine.
struct Maker : IChatWindowMaker {
  // Builds windows on Romeo's own connection through a `TXMPPChatEngine`. The language manager is
  // given a folder that does not exist.
  Maker(xmpp::TXMPP& xmpp, platform::EventLoop& loop)
      : engine(xmpp), lang("/nonexistent-quillet-languages"), loop(loop) {}
  std::unique_ptr<TChatWindow> MakeChatWindow(const std::string& jid,
                                              const std::string& resource) override {
    // Each new window replaces `conversation`, so it holds only the most recently made window's
    // conversation. The test opens just one window.
    conversation = std::make_unique<TConversation>(Skin(), table, [] { return 46369.5; });
    auto window = std::make_unique<TChatWindow>(jid, resource, *conversation, view, engine, lang,
                                                loop, clock);
    window->SetContactInfo("Juliet", "", xmpp::xswAvailable);
    return window;
  }
  static const look::Tqlskin& Skin() {
    // The Qt application is set up before the skin, and the skin is a function-local static, so it
    // is built only once.
    testing::QtApp();
    static const look::Tqlskin skin(look::csOrange);
    return skin;
  }
  TXMPPChatEngine engine;
  look::TLangManager lang;
  platform::EventLoop& loop;
  platform::ManualClock clock;
  TEmoticonTable table;
  NullView view;
  std::unique_ptr<TConversation> conversation;
};

// Starts a Prosody server with MUC and proxy65 turned off, adds Juliet and Romeo, and builds a
// client for each. Romeo's client feeds a `TChatPages` registry that owns the window under test.
struct ChatWindowProsody : ::testing::Test {
  ChatWindowProsody() {
    fixtures::ProsodyOptions o;
    o.muc = o.proxy65 = false;
    server = std::make_unique<fixtures::ProsodyServer>(o);
    for (const char* user : {"juliet", "romeo"}) server->AddUser(user, "pw");
    server->Start();
    juliet = std::make_unique<Peer>(*server, "juliet", "balcony");
    romeo = std::make_unique<Peer>(*server, "romeo", "garden");
    maker = std::make_unique<Maker>(romeo->xmpp, romeo->loop);
    pages = std::make_unique<TChatPages>(*maker);
    // These replace the recording callbacks set in `Peer`, so Romeo's incoming messages and chat
    // states go to the registry and his own lists stay empty.
    romeo->xmpp.OnMessage = [this](xmpp::PXMPPMessageRec m) { pages->ChatMessage(*m); };
    romeo->xmpp.OnChatState = [this](const std::string& jid, const std::string& resource,
                                     xmpp::TChatStates s) { pages->ChatState(jid, resource, s); };
  }
  void SetUp() override {
    // Logging in happens here so an `ASSERT` can stop the test, and the client's debug output is
    // printed when it fails.
    ASSERT_TRUE(juliet->LogIn()) << juliet->debug;
    ASSERT_TRUE(romeo->LogIn()) << romeo->debug;
  }
  void TearDown() override { pages.reset(); }
  // Runs both event loops in turns of 5 ms until the condition holds, for at most 2000 rounds. It
  // returns the condition's last value so a caller can assert on it.
  bool Until(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) {
      juliet->loop.RunFor(5ms);
      romeo->loop.RunFor(5ms);
    }
    return cond();
  }
  std::unique_ptr<fixtures::ProsodyServer> server;
  std::unique_ptr<Peer> juliet, romeo;
  std::unique_ptr<Maker> maker;
  std::unique_ptr<TChatPages> pages;
};

TEST_F(ChatWindowProsody, MessagesStatesAndNudgesTravelBothWays) {
  juliet->xmpp.SendChatMessage(romeo->xmpp.FullJid(), "<b>hi</b> & bye", {});
  // Juliet's message opens Romeo's window through `ChatMessage`.
  ASSERT_TRUE(Until([&] { return pages->Count() == 1; }));
  TChatWindow& window = pages->Window(0);
  EXPECT_EQ(window.FullJid(), "juliet@quillet.test/balcony");
  const std::string& line = maker->conversation->ViewLines().back();
  // Juliet's markup shows up escaped in the conversation, not as tags.
  EXPECT_NE(line.find("&lt;b&gt;hi&lt;/b&gt; &amp; bye"), std::string::npos) << line;

  // Typing into the box sends a composing state to Juliet before anything is sent.
  window.InputChanged("hello <there>");
  ASSERT_TRUE(Until([&] { return !juliet->states.empty(); }));
  EXPECT_EQ(juliet->states.back(), xmpp::csComposing);
  ASSERT_TRUE(window.Send());
  ASSERT_TRUE(Until([&] { return !juliet->bodies.empty(); }));
  // The sent body arrives unescaped. Escaping applies only to what the conversation shows.
  EXPECT_EQ(juliet->bodies.back(), "hello <there>");
  EXPECT_TRUE(window.SendNudge());
  ASSERT_TRUE(Until([&] { return juliet->nudges == 1; }));

  juliet->xmpp.SendChatState(romeo->xmpp.FullJid(), xmpp::csComposing);
  ASSERT_TRUE(Until([&] { return window.PeerChatState() == xmpp::csComposing; }));
}

}  // namespace
}  // namespace quillet::chat
