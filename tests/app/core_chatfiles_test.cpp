// Files between the chat windows of two cores through a private Prosody: a file sent from one
// window is offered in the window the other side opens for it, accepted there by its link,
// and both windows end with their success notices while the file arrives intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "app/chatfileengine.h"
#include "app/core.h"
#include "chat/chatpages.h"
#include "chat_fakes.h"
#include "core_pair.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using chat::fakes::Page;

// A side's windows: pages made on its core, each with its transfers.
struct Windows : chat::IChatWindowMaker, chat::IChatWindowFactory {
  // The file engine wraps the whole core, while the chat engine and language come from the core's
  // XMPP session and language manager.
  Windows(TCore& core, platform::EventLoop& loop)
      : engine(core.XMPP()), files(core), lang(core.Lang()), loop(loop) {}
  // Builds a fake page, hands its window to the caller and keeps the page keyed by the window's
  // address, so Lines can later find that window's conversation.
  std::unique_ptr<chat::TChatWindow> MakeChatWindow(const std::string& jid,
                                                    const std::string& resource) override {
    auto page = std::make_unique<Page>(jid, resource, engine, lang, loop, clock, &files);
    auto window = std::move(page->window);
    window->SetContactInfo("", "", xmpp::xswAvailable);
    made[window.get()] = std::move(page);
    return window;
  }
  // Drops the page, so that window's address must not be passed to Lines afterwards.
  void WindowClosing(chat::TChatWindow& window) override { made.erase(&window); }
  chat::IChatWindows* ChatWindows() override { return &pages; }
  const std::vector<std::string>& Lines(chat::TChatWindow* window) const {
    // Uses at(), which throws for a window this object did not make.
    return made.at(window)->conversation.ViewLines();
  }

  chat::TXMPPChatEngine engine;
  TCoreFileEngine files;
  look::TLangManager& lang;
  platform::EventLoop& loop;
  platform::ManualClock clock;
  std::map<const chat::TChatWindow*, std::unique_ptr<Page>> made;
  // Declared last because members are built in declaration order: pages is built after the members
  // above and handed *this as its window factory.
  chat::TChatPages pages{*this};
};

struct Side : CoreSide {
  Side(platform::EventLoop& loop, const fixtures::ProsodyServer& server, const fs::path& home,
       const std::string& user, const std::string& resource)
      : CoreSide(loop, server, home, user, resource),
        windows(std::make_unique<Windows>(*core, loop)) {
    // Registers these windows as the core's chat window factory.
    core->SetWindowFactories({.chat = windows.get()});
  }
  ~Side() override {
    // Unregisters before destroying the windows, so the core never keeps a pointer to freed
    // windows.
    core->SetWindowFactories({});
    windows.reset();
  }
  // The windows go first: their "gone" needs the connection.
  void Leave() override {
    windows->pages.CloseAll();
    CoreSide::Leave();
  }
  // This side's window with the other one, once it is open.
  chat::TChatWindow* Window(const Side& other) {
    const auto [jid, resource] = SplitFullJid(other.core->XMPP().FullJid());
    // Passes false where the sender passes true; the result can be null, which the caller polls
    // for until the offer opens the window.
    return windows->pages.FindOrCreateChat(jid, resource, false);
  }

  std::unique_ptr<Windows> windows;
};

using CoreChatFiles = CorePair<Side>;

// Tests whether the last line contains `part` anywhere, not only at its end; an empty list gives
// false.
bool EndsWith(const std::vector<std::string>& lines, const std::string& part) {
  return !lines.empty() && lines.back().find(part) != std::string::npos;
}

TEST_F(CoreChatFiles, ASentFileIsOfferedAcceptedByItsLinkAndArrivesIntactByEitherRoute) {
  const std::string text = "But soft, what light through yonder window breaks";
  std::ofstream(home / "balcony.txt") << text;
  struct Case {
    Side* from;
    Side* to;
    const char* route;
  };
  // Each direction takes a different route: Romeo's "laptop" resource receives by stream
  // initiation, and Juliet's program resource receives by the peer channel.
  for (const Case& c : {Case{juliet.get(), romeo.get(), "stream initiation"},
                        Case{romeo.get(), juliet.get(), "peer channel"}}) {
    SCOPED_TRACE(c.route);
    const auto [peer, resource] = SplitFullJid(c.to->core->XMPP().FullJid());
    // Passing true opens the sender's window if it is not open yet.
    chat::TChatWindow* sender = c.from->windows->pages.FindOrCreateChat(peer, resource, true);
    ASSERT_NE(sender, nullptr);
    sender->Files->SendFiles({(home / "balcony.txt").string()});
    ASSERT_FALSE(c.from->core->Transfers().Rows().empty());
    // The newest transfer row of the sending core belongs to the file just sent.
    const std::string sid = c.from->core->Transfers().Rows().back().sid;
    ASSERT_TRUE(sender->Files->Holds(sid)) << c.from->windows->Lines(sender).back();

    chat::TChatWindow* receiver = nullptr;
    ASSERT_TRUE(loop.RunUntil(
        [&] {
          receiver = c.to->Window(*c.from);
          return receiver && receiver->Files->Holds(sid);
        },
        20s));
    const auto& got = c.to->windows->Lines(receiver);
    EXPECT_NE(got.at(got.size() - 2).find("href=\"#a" + sid + "\""), std::string::npos);
    ASSERT_TRUE(receiver->Files->Link("#a" + sid));

    const auto& sent = c.from->windows->Lines(sender);
    // Waits until each window's last line is its sending or receiving notice; the same last lines
    // must then report success.
    ASSERT_TRUE(loop.RunUntil(
        [&] {
          return EndsWith(sent, "Sending the file (") && EndsWith(got, "Receiving the file (");
        },
        30s))
        << sent.back() << "\n"
        << got.back();
    EXPECT_TRUE(EndsWith(sent, "succeed"));
    EXPECT_TRUE(EndsWith(got, "succeed"));
    EXPECT_EQ(sender->Files->Progress(sid), chat::TChatFiles::kProgressScale);
    EXPECT_EQ(receiver->Files->Progress(sid), chat::TChatFiles::kProgressScale);

    const TFileRow* row = c.to->core->Transfers().Find(sid);
    ASSERT_NE(row, nullptr);
    // The receiver's final notice links to the saved file with "#*f" followed by the file's path.
    EXPECT_NE(got.back().find("href=\"#*f" + row->filename + "\""), std::string::npos)
        << got.back();
    std::ifstream in(row->filename, std::ios::binary);
    std::stringstream arrived;
    arrived << in.rdbuf();
    EXPECT_EQ(arrived.str(), text) << row->filename;
    fs::remove(row->filename);
  }
}

}  // namespace
}  // namespace quillet::app
