// Two cores against a private Prosody with its bytestreams proxy: a file offered and
// accepted shows a row on both sides that ends "success", by either route; a transfer
// broken off by its sender ends "canceled" there and "failed" at the receiver, and a
// declined offer ends "canceled" on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/core.h"
#include "core_pair.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The chat windows of a side: what they hear of its transfers.
struct FakeChats : chat::IChatWindows, chat::IChatWindowFactory {
  chat::IChatWindows* ChatWindows() override { return this; }
  void ChatMessage(const xmpp::TXMPPMessageRec&) override {}
  void Nudge(const std::string&, const std::string&) override {}
  void ChatState(const std::string&, const std::string&, xmpp::TChatStates) override {}
  void PresenceChanged(const xmpp::TXMPPPresenceRec&) override {}
  void FileStatus(const std::string& jid, const std::string& resource, const std::string& sid,
                  int64_t value) override {
    heard.push_back(jid + "/" + resource + " " + sid + " " + CountText(value));
  }
  bool Heard(const std::string& line) const {
    return std::find(heard.begin(), heard.end(), line) != heard.end();
  }
  std::vector<std::string> heard;
};

struct Side : CoreSide {
  Side(platform::EventLoop& loop, const fixtures::ProsodyServer& server, const fs::path& home,
       const std::string& user, const std::string& resource)
      : CoreSide(loop, server, home, user, resource) {
    core->SetWindowFactories({.chat = &chats});
  }
  ~Side() override { core->SetWindowFactories({}); }
  const TFileRow* Row(const std::string& sid) const { return core->Transfers().Find(sid); }
  int64_t Count(const std::string& sid) const {
    const TFileRow* r = Row(sid);
    return r ? r->count : 1;  // no row yet: not a state
  }

  FakeChats chats;
};

class CoreFiles : public CorePair<Side> {
 protected:
  // Accepts, at `to`, the offer of `sid` as soon as its row shows there.
  bool AcceptWhenOffered(Side& to, const std::string& sid) {
    return loop.RunUntil([&] { return to.Row(sid) != nullptr; }, 20s) && to.core->AcceptFile(sid);
  }
};

TEST_F(CoreFiles, AnAcceptedFileEndsSuccessOnBothSidesByEitherRoute) {
  const std::string text = "Parting is such sweet sorrow";
  std::ofstream(home / "note.txt") << text;
  struct Case {
    Side* from;
    Side* to;
    int typ;
  };
  for (const Case& c : {Case{juliet.get(), romeo.get(), kTransferSocks5},
                        Case{romeo.get(), juliet.get(), kTransferJingle}}) {
    SCOPED_TRACE(TransportText(c.typ));
    const std::string peer = c.to->core->XMPP().FullJid();
    const std::string sid = c.from->core->SendFile(peer, (home / "note.txt").string());
    const TFileRow* sent = c.from->Row(sid);
    ASSERT_NE(sent, nullptr) << sid;
    EXPECT_EQ(sent->count, kFileWaiting);
    ASSERT_TRUE(AcceptWhenOffered(*c.to, sid));
    ASSERT_TRUE(loop.RunUntil(
        [&] { return c.from->Count(sid) == kFileSuccess && c.to->Count(sid) == kFileSuccess; },
        30s))
        << CountText(c.from->Count(sid)) << " / " << CountText(c.to->Count(sid));
    sent = c.from->Row(sid);
    const TFileRow* got = c.to->Row(sid);
    for (const TFileRow* r : {sent, got}) {
      EXPECT_EQ(r->typ, c.typ);
      EXPECT_EQ(r->size, int64_t(text.size()));
      EXPECT_EQ(r->percent, 100);
    }
    EXPECT_TRUE(sent->direction);
    EXPECT_EQ(sent->jid, peer);
    EXPECT_FALSE(got->direction);
    EXPECT_EQ(got->jid, c.from->core->XMPP().FullJid());
    EXPECT_EQ(fs::path(got->filename).filename(), "note.txt");
    // Each side's chat window with the other heard the end.
    EXPECT_TRUE(c.from->chats.Heard(peer + " " + sid + " success"));
    EXPECT_TRUE(c.to->chats.Heard(c.from->core->XMPP().FullJid() + " " + sid + " success"));
  }
  EXPECT_EQ(juliet->core->Transfers().Rows().size(), 2u);
  EXPECT_EQ(romeo->core->Transfers().Rows().size(), 2u);
}

TEST_F(CoreFiles, BreakingOffAndDecliningEndCanceled) {
  // Big enough to be still on its way when the sender breaks it off.
  {
    std::ofstream big(home / "big.bin", std::ios::binary);
    big.seekp(256 << 20);
    big.put('x');
  }
  std::ofstream(home / "small.txt") << "a rose";
  Side& j = *juliet;
  Side& r = *romeo;
  const std::string to_romeo = r.core->XMPP().FullJid();

  const std::string sid = j.core->SendFile(to_romeo, (home / "big.bin").string());
  ASSERT_TRUE(AcceptWhenOffered(r, sid));
  ASSERT_TRUE(loop.RunUntil([&] { return j.core->Transfers().GetActiveTransferCount() > 0; }, 30s))
      << CountText(j.Count(sid));
  EXPECT_EQ(j.core->Transfers().GetActiveTransferCount(to_romeo), 1);
  EXPECT_EQ(j.core->Transfers().GetActiveTransferCount("romeo@quillet.test"), 0);
  EXPECT_EQ(j.core->Transfers().BreakAllFileTransfer(to_romeo), 1);
  EXPECT_EQ(j.Count(sid), kFileCanceled);
  EXPECT_EQ(j.core->Transfers().GetActiveTransferCount(), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return r.Count(sid) == kFileFailed; }, 30s))
      << CountText(r.Count(sid));
  EXPECT_EQ(j.Count(sid), kFileCanceled);  // the late end of the stream changes nothing

  // Declined before it began: the offer is taken back on both sides.
  const std::string declined = j.core->SendFile(to_romeo, (home / "small.txt").string());
  ASSERT_TRUE(loop.RunUntil([&] { return r.Row(declined) != nullptr; }, 20s));
  EXPECT_EQ(r.Count(declined), kFileWaiting);
  EXPECT_TRUE(r.core->CancelTransfer(declined));
  EXPECT_EQ(r.Count(declined), kFileCanceled);
  ASSERT_TRUE(loop.RunUntil([&] { return j.Count(declined) == kFileCanceled; }, 20s))
      << CountText(j.Count(declined));
  EXPECT_FALSE(r.core->CancelTransfer(declined));  // gone from the component
}

}  // namespace
}  // namespace quillet::app
