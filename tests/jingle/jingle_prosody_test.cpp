// Call signalling between two engines through the private Prosody: calls placed, answered,
// declined and ended, candidates both ways until the session objects connect on loopback,
// packets across, and a share offer signalled end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fixtures/prosody.h"
#include "jingle/jingle.h"
#include "p2p/util.h"
#include "platform/clock.h"
#include "test_client.h"

namespace quillet::jingle {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct User;

// The share seams, recorded as events of their user.
class SeamJingle : public TXMPPJingle {
 public:
  std::function<void(const std::string&)> record;

 protected:
  void OpenReceivingShare(TSessionObj& s) override {
    record("receiving " + s.Id() + " " + s.ChannelName);
  }
  void OpenOfferingShare(TSessionObj& s) override {
    record("offering " + s.Id() + " " + s.ChannelName);
  }
};

// Every live user's loop runs while a test waits, so all of them see their traffic.
std::vector<User*> g_users;

struct User : xmpp::TestClient {
  // With `seams`, a share's transports are only recorded, not made.
  User(const fixtures::ProsodyServer& p, const std::string& name, bool seams = true)
      : TestClient(p.host(), p.port(), name + "@quillet.test", "pw"), name(name) {
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename("desk");
    if (seams) {
      auto recorded = std::make_unique<SeamJingle>();
      recorded->record = [this](const std::string& e) { events.push_back(e); };
      jingle = std::move(recorded);
    } else {
      jingle = std::make_unique<TXMPPJingle>();
    }
    jingle->SetXMPP(&xmpp);
    jingle->TransportOptions.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    jingle->OnIncomingCall = [this](const std::string& from, const std::string& sid,
                                    const xml::TXMLObject&) {
      events.push_back("call " + from + " " + sid);
      last_sid = sid;
    };
    jingle->OnCallEnded = [this](const std::string& from, const std::string& sid) {
      events.push_back("ended " + from + " " + sid);
    };
    jingle->OnStreamAccepted = [this](const std::string& sid) {
      events.push_back("accepted " + sid);
    };
    jingle->OnStreamRejected = [this](const std::string& sid, const std::string&) {
      events.push_back("rejected " + sid);
    };
    jingle->OnReceiveData = [this](p2p::tP2P&, p2p::pReceiveData d) {
      received.push_back(d->ChannelName + ":" +
                         std::string(d->Buffer, static_cast<size_t>(d->Length)));
    };
    jingle->OnStreamError = [this](const std::string& sid, int code, int&) {
      events.push_back("error " + sid + " " + std::to_string(code));
    };
    jingle->OnFileReceived = [this](const std::string& sid, const std::string& path) {
      events.push_back("received " + sid + " " + path);
    };
    jingle->OnStreamStatus = [this](const std::string&, int64_t count) { progress = count; };
    jingle->OnIncomingFile = [this](const std::string& jid, const std::string& sid,
                                    const std::string& filename, int64_t size, const std::string&,
                                    int64_t, int64_t, filetransfer::TTransferOptions) {
      events.push_back("file " + jid + " " + sid + " " + filename + " " + std::to_string(size));
      last_sid = sid;
    };
    g_users.push_back(this);
  }
  ~User() {
    jingle.reset();
    std::erase(g_users, this);
  }
  std::string Jid() const { return name + "@quillet.test/desk"; }
  bool Has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  bool Got(const std::string& packet) const {
    return std::find(received.begin(), received.end(), packet) != received.end();
  }
  size_t Count(const std::string& event) const {
    return size_t(std::count(events.begin(), events.end(), event));
  }

  std::string name;
  std::unique_ptr<TXMPPJingle> jingle;
  std::vector<std::string> events, received;
  std::string last_sid;
  int64_t progress = 0;
};

bool Until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    for (User* u : std::vector(g_users)) u->loop.RunFor(2ms);
  }
  return cond();
}

// Sends from one side every 50 ms until the other has the packet: data before a
// connection is writable is dropped, as in a call.
bool SendUntilReceived(User& from, const std::string& sid, User& to, const std::string& data) {
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    from.jingle->SendData(sid, data);
    if (Until([&] { return to.Got(sid + ":" + data); }, 50ms)) return true;
  }
  return false;
}

class JingleProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures::ProsodyOptions o;
    o.muc = false;
    o.proxy65 = false;
    server_ = std::make_unique<fixtures::ProsodyServer>(o);
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // No STUN server and no relay-information service: nothing leaves the machine.
    saved_ = p2p::GetP2PSettings();
    p2p::tP2PSettings local = saved_;
    local.StunHost.clear();
    local.RelayInfoHost.clear();
    p2p::SetP2PSettings(local);
  }
  void TearDown() override { p2p::SetP2PSettings(saved_); }
  static std::unique_ptr<User> LoggedIn(const std::string& name, bool seams = true) {
    server_->AddUser(name, "pw");
    auto u = std::make_unique<User>(*server_, name, seams);
    // Presence, so the server routes iqs to the full JID.
    if (!u->LogIn()) ADD_FAILURE() << name << ": " << u->debug;
    u->xmpp.SendPresence();
    return u;
  }
  // Two users with real share transports on loopback; the file goes from a to b.
  struct Share {
    Share(const std::string& tag, int64_t size) : dir("share-" + tag) {
      std::filesystem::create_directories(dir / "in");
      std::string data(static_cast<size_t>(size), '\0');
      uint32_t x = 2463534242u;
      for (char& c : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      std::ofstream(dir / "blob.bin", std::ios::binary) << data;
      a = LoggedIn(tag + "-a", false);
      b = LoggedIn(tag + "-b", false);
      b->jingle->SetSavePath((dir / "in").string());
      sid = a->jingle->OfferFile(b->Jid(), (dir / "blob.bin").string());
    }
    // Offered, accepted, and the receiving side's transport is there.
    bool Accepted() {
      if (!Until([&] { return b->last_sid == sid; })) return false;
      b->jingle->AcceptFile(sid);
      return Until([&] {
        TSessionObj* s = b->jingle->FindSession(sid);
        return s && s->Transport;
      });
    }
    std::string Contents(const std::filesystem::path& p) const {
      std::ifstream f(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fixtures::TempDir dir;
    std::unique_ptr<User> a, b;
    std::string sid;
  };

  static std::unique_ptr<fixtures::ProsodyServer> server_;
  p2p::tP2PSettings saved_;
};
std::unique_ptr<fixtures::ProsodyServer> JingleProsody::server_;

TEST_F(JingleProsody, CallConnectsCarriesPacketsAndEnds) {
  auto a = LoggedIn("alice");
  auto b = LoggedIn("bob");
  const std::string sid = a->jingle->InitiateCall(b->Jid());
  ASSERT_TRUE(Until([&] { return b->Has("call " + a->Jid() + " " + sid); })) << b->debug;
  TSessionObj* bs = b->jingle->FindSession(sid);
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(bs->Peer(), a->Jid());
  b->jingle->AcceptCall(sid, "98");
  ASSERT_TRUE(Until([&] { return a->Has("accepted " + sid); })) << a->debug;

  // Each side learns the other's candidates; packets cross once the session objects
  // have found a connection, which is then loopback to loopback.
  TSessionObj* as = a->jingle->FindSession(sid);
  ASSERT_NE(as, nullptr);
  const std::string to_b = "\x80\x62\x00\x01 speex frame"s, to_a = "answer\xff\x00"s;
  ASSERT_TRUE(SendUntilReceived(*a, sid, *b, to_b)) << a->debug << b->debug;
  ASSERT_TRUE(SendUntilReceived(*b, sid, *a, to_a)) << a->debug << b->debug;
  for (TSessionObj* s : {as, bs}) {
    EXPECT_EQ(s->ChannelName, "rtp");
    const p2p::tConnectionInfo best = s->Transport->Channels->Find(sid)->BestInfo();
    EXPECT_TRUE(best.Valid);
    EXPECT_EQ(best.RemoteIP, "127.0.0.1");
  }

  a->jingle->RejectCall(sid);
  EXPECT_TRUE(a->Has("ended " + b->Jid() + " " + sid));
  ASSERT_TRUE(Until([&] { return b->Has("ended " + a->Jid() + " " + sid); })) << b->debug;
  EXPECT_EQ(a->jingle->SessionCount(), 0u);
  EXPECT_EQ(b->jingle->SessionCount(), 0u);
}

TEST_F(JingleProsody, DeclinedCallEndsOnTheCaller) {
  auto a = LoggedIn("carol");
  auto b = LoggedIn("dave");
  const std::string sid = a->jingle->InitiateCall(b->Jid());
  ASSERT_TRUE(Until([&] { return b->Has("call " + a->Jid() + " " + sid); })) << b->debug;
  b->jingle->RejectCall(sid);
  EXPECT_TRUE(b->Has("ended " + a->Jid() + " " + sid));
  ASSERT_TRUE(Until([&] { return a->Has("ended " + b->Jid() + " " + sid); })) << a->debug;
  EXPECT_EQ(a->jingle->SessionCount(), 0u);
  EXPECT_EQ(b->jingle->SessionCount(), 0u);
  EXPECT_FALSE(a->Has("accepted " + sid));
}

TEST_F(JingleProsody, ShareOfferSignalledEndToEnd) {
  fixtures::TempDir dir("jingle-share");
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "in");
  std::ofstream(dir / "out" / "report.pdf") << std::string(4096, 'r');
  std::ofstream(dir / "in" / "report.pdf") << "already here";
  auto a = LoggedIn("erin");
  auto b = LoggedIn("frank");
  b->jingle->SetSavePath((dir / "in").string());

  const std::string sid = a->jingle->OfferFile(b->Jid(), (dir / "out" / "report.pdf").string());
  ASSERT_NE(sid, kShareOfferFailed);
  ASSERT_TRUE(Until([&] { return b->Has("file " + a->Jid() + " " + sid + " report(1).pdf 4096"); }))
      << b->debug;
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "report(1).pdf.part"));  // not yet accepted
  EXPECT_EQ(std::filesystem::file_size(dir / "in" / "report.pdf"), 12u);  // left alone

  b->jingle->AcceptFile(sid);
  EXPECT_TRUE(std::filesystem::exists(dir / "in" / "report(1).pdf.part"));
  // Both the session handler and the extra answer report the accept.
  ASSERT_TRUE(Until([&] { return a->Count("accepted " + sid) == 2; })) << a->debug;
  TSessionObj* as = a->jingle->FindSession(sid);
  TSessionObj* bs = b->jingle->FindSession(sid);
  ASSERT_NE(as, nullptr);
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(bs->ChannelName.rfind("quillet-", 0), 0u);
  // The offering side takes the channel the receiving side named; the receiving side opens
  // its transport once that announcement is answered.
  const std::string channel = bs->ChannelName;
  ASSERT_TRUE(Until([&] {
    return a->Has("offering " + sid + " " + channel) && b->Has("receiving " + sid + " " + channel);
  })) << a->debug
      << b->debug;
  EXPECT_EQ(as->ChannelName, channel);

  // Declined after all: the offering side hears of it, both records go.
  b->jingle->TerminateSession(sid);
  ASSERT_TRUE(Until([&] { return a->Has("rejected " + sid); })) << a->debug;
  EXPECT_EQ(a->jingle->SessionCount(), 0u);
  EXPECT_EQ(a->jingle->FindFileRecord(sid), nullptr);
  EXPECT_EQ(b->jingle->SessionCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "in" / "report(1).pdf.part"));
}

// The request, the paced answer and every byte: the file lands under its name, both
// sides hear "complete", both sessions end. (About 30 s for 20 MB here; a loaded machine
// takes several times that, hence the generous limit.)
TEST_F(JingleProsody, ShareCarriesTheWholeFile) {
  for (const int64_t size : {int64_t(20) << 20, int64_t(0)}) {
    Share s(size ? "big" : "empty", size);
    ASSERT_NE(s.sid, kShareOfferFailed);
    ASSERT_TRUE(s.Accepted()) << s.b->debug;
    const std::string path = (s.dir / "in" / "blob.bin").string();
    ASSERT_TRUE(Until(
        [&] {
          return s.b->Has("received " + s.sid + " " + path) &&
                 s.a->Has("error " + s.sid + " 200") && s.b->jingle->SessionCount() == 0;
        },
        300s))
        << size << " bytes, " << s.b->progress << " arrived\n"
        << s.a->debug << s.b->debug;
    EXPECT_TRUE(s.b->Has("error " + s.sid + " 200"));
    EXPECT_EQ(s.a->jingle->SessionCount(), 0u);
    EXPECT_EQ(s.a->jingle->FileRecordCount(), 0u);
    EXPECT_EQ(s.b->jingle->FileRecordCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(size));
    EXPECT_TRUE(s.Contents(path) == s.Contents(s.dir / "blob.bin")) << size;
  }
}

// Declined when offered: the offering side hears of it; no file was ever made.
TEST_F(JingleProsody, ShareDeclinedWhenOffered) {
  Share s("decline", 1000);
  ASSERT_TRUE(Until([&] { return s.b->last_sid == s.sid; })) << s.b->debug;
  EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin.part"));
  s.b->jingle->TerminateSession(s.sid);
  ASSERT_TRUE(Until([&] { return s.a->Has("rejected " + s.sid); })) << s.a->debug;
  EXPECT_EQ(s.a->jingle->SessionCount(), 0u);
  EXPECT_EQ(s.a->jingle->FileRecordCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin.part"));
  EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin"));
}

// Either side ends a running share: the other hears of it, no file is presented.
TEST_F(JingleProsody, ShareCancelledMidwayByEitherSide) {
  for (const bool by_receiver : {false, true}) {
    Share s(by_receiver ? "stop-b" : "stop-a", int64_t(16) << 20);
    ASSERT_TRUE(s.Accepted());
    ASSERT_TRUE(Until([&] { return s.b->progress > (1 << 20); }, 60s)) << s.b->debug;
    User& canceller = by_receiver ? *s.b : *s.a;
    User& other = by_receiver ? *s.a : *s.b;
    canceller.jingle->TerminateSession(s.sid);
    ASSERT_TRUE(Until([&] { return other.Has("rejected " + s.sid); })) << by_receiver;
    EXPECT_EQ(s.a->jingle->SessionCount(), 0u);
    EXPECT_EQ(s.b->jingle->SessionCount(), 0u);
    EXPECT_FALSE(s.b->Has("received " + s.sid + " " + (s.dir / "in" / "blob.bin").string()));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin"));
    EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin.part"));
  }
}

// The peer's program is gone without a word: the share fails once nothing moves, and a
// partial file is never presented.
TEST_F(JingleProsody, SharePeerVanishingMidwayFails) {
  for (const bool receiver_vanishes : {false, true}) {
    // The stall check's time: it moves only when the test says, so nothing stalls early.
    platform::ManualClock clock;
    Share s(receiver_vanishes ? "gone-b" : "gone-a", int64_t(16) << 20);
    s.a->jingle->ShareStallTimeout = 3s;
    s.b->jingle->ShareStallTimeout = 3s;
    s.a->jingle->ShareClock = &clock;
    s.b->jingle->ShareClock = &clock;
    ASSERT_TRUE(s.Accepted());
    ASSERT_TRUE(Until([&] { return s.b->progress > (1 << 20); }, 60s)) << s.b->debug;
    (receiver_vanishes ? s.b : s.a).reset();
    User& survivor = receiver_vanishes ? *s.a : *s.b;
    ASSERT_TRUE(Until(
        [&] {
          clock.Advance(100ms);
          return survivor.Has("error " + s.sid + " 408");
        },
        30s))
        << survivor.debug;
    EXPECT_EQ(survivor.jingle->SessionCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin"));
    if (!receiver_vanishes) {
      EXPECT_FALSE(std::filesystem::exists(s.dir / "in" / "blob.bin.part"));
    }
  }
}

}  // namespace
}  // namespace quillet::jingle
