// The core's calls and shares against a real Prosody (and a real sound server for calls):
// the call component sits after group chat, an offered call rings in the call window role,
// a second offer is declined while one rings (and while one runs, which keeps its
// microphone), received data reaches the engine only from the running call, accepting
// starts the sound devices, the caller's hang-up ends it on both sides; a file to this
// program goes as a share.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "app/core.h"
#include "core_setup.h"
#include "fixtures/coturn.h"
#include "fixtures/dns.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "fixtures/pulse.h"
#include "jingle/jingle.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;

struct FakeCallWindows : jingle::ICallWindows, jingle::ICallWindowFactory {
  jingle::ICallWindows* CallWindows() override { return this; }
  void CallOffered(const std::string& from, const std::string& sid) override {
    events.push_back("offered " + from + " " + sid);
  }
  void CallStarted(const std::string& sid) override { events.push_back("started " + sid); }
  void CallEnded(const std::string& from, const std::string& sid) override {
    events.push_back("ended " + from + " " + sid);
  }
  bool Has(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::vector<std::string> events;
};

// The core logged in as juliet, and a bare engine with the call component on the same
// loop as romeo: the peer whose calls and shares the core sees.
class CoreWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::ProsodyOptions o;
    o.muc = o.proxy65 = false;
    server = std::make_unique<fixtures::ProsodyServer>(o);
    server->AddUser("juliet", "pw");
    server->AddUser("romeo", "pw");
    server->Start();
    settings = std::make_unique<TSettings>(TPaths::Under(home.path()));
    PointAtServer(*settings, *server);
    lang = std::make_unique<look::TLangManager>(settings->Paths().LanguageDir());
    core = std::make_unique<TCore>(loop, *settings, *lang);
    core->SetWindowFactories({.calls = &windows});
    core->Jingle().TransportOptions.Addresses = kLoopback;
  }
  void TearDown() override {
    jingle.SetXMPP(nullptr);
    if (core) core->Disconnect();
  }
  // Both logged in; the peer binds `resource` and shows its presence.
  bool LogIn(const std::string& resource = "quillet1") {
    core->SetAccount("juliet@quillet.test", "pw");
    core->XMPP().SetCAFile(server->ca_file().string());
    core->Connect();
    peer.SetServer(server->host());
    peer.SetPort(server->port());
    peer.SetUserName("romeo@quillet.test");
    peer.SetPassword("pw");
    peer.SetCAFile(server->ca_file().string());
    peer.SetResourcename(resource);
    jingle.SetXMPP(&peer);
    jingle.TransportOptions.Addresses = kLoopback;
    bool ready = false;
    peer.AfterAuthenticate = [&](bool ok, const auto&) { ready = ok; };
    peer.Connect();
    const bool in = loop.RunUntil([&] { return ready && core->Authenticated(); }, 15s);
    peer.SendPresence();
    return in;
  }
  bool Logged(const std::string& text) const {
    const auto& log = core->Console().LogEntries();
    return std::any_of(log.begin(), log.end(), [&](const auto& e) { return e.text == text; });
  }

  static std::vector<std::string> kLoopback() { return {"127.0.0.1"}; }
  fixtures::TempDir home{"core-peer"};
  std::unique_ptr<fixtures::ProsodyServer> server;
  std::unique_ptr<TSettings> settings;
  std::unique_ptr<look::TLangManager> lang;
  platform::SimpleEventLoop loop;
  std::unique_ptr<TCore> core;
  FakeCallWindows windows;
  xmpp::TXMPP peer{loop};
  jingle::TXMPPJingle jingle;
};

TEST_F(CoreWithPeer, CallsRingAcceptAndHangUp) {
  std::string why;
  if (!fixtures::PulseServer::Available(&why)) GTEST_SKIP() << why;
  fixtures::PulseServer pulse;
  pulse.Start();
  const auto& ext = core->XMPP().Extensions();
  const auto muc = std::find(ext.begin(), ext.end(), &core->Muc());
  ASSERT_NE(muc, ext.end());
  ASSERT_NE(muc + 1, ext.end());
  EXPECT_EQ(muc[1], &core->Jingle());
  std::vector<std::string> heard;
  jingle.OnStreamAccepted = [&](const std::string& sid) { heard.push_back("accepted " + sid); };
  jingle.OnCallEnded = [&](const std::string&, const std::string& sid) {
    heard.push_back("ended " + sid);
  };
  ASSERT_TRUE(LogIn("phone"));

  const std::string juliet = core->XMPP().FullJid();
  const std::string romeo = peer.FullJid();
  const std::string first = jingle.InitiateCall(juliet);
  ASSERT_TRUE(loop.RunUntil([&] { return windows.Has("offered " + romeo + " " + first); }, 15s));
  EXPECT_EQ(core->Voice().CallSessionId, first);
  EXPECT_TRUE(Logged("Incoming call from " + romeo + " session id=\"" + first + "\""));

  // Busy: a second offer is declined at once; the first keeps ringing.
  const std::string second = jingle.InitiateCall(juliet);
  ASSERT_TRUE(loop.RunUntil([&] { return jingle.FindSession(second) == nullptr; }, 15s));
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "ended " + second), 1);
  EXPECT_EQ(core->Voice().CallSessionId, first);
  EXPECT_FALSE(windows.Has("offered " + romeo + " " + second));

  // Received data reaches the voice engine from the running call's transport only: not
  // while it rings, and never from another transport, even one naming its channel.
  const std::vector<char> packet(12 + 20, 0);
  p2p::tReceiveData data;
  data.ChannelName = first;
  data.Buffer = packet.data();
  data.Length = static_cast<int>(packet.size());
  auto deliver = [&](p2p::tP2P& sender) { core->Jingle().OnReceiveData(sender, &data); };
  p2p::tP2P& ours = *core->Jingle().FindSession(first)->Transport;
  p2p::tP2P& theirs = *jingle.FindSession(first)->Transport;
  deliver(ours);
  EXPECT_EQ(core->Voice().InCount, 0) << "a ringing call plays nothing";

  core->Calls().Accept(first);
  ASSERT_TRUE(
      loop.RunUntil([&] { return !heard.empty() && heard.back() == "accepted " + first; }, 15s));
  EXPECT_TRUE(windows.Has("started " + first));
  EXPECT_TRUE(core->Voice().dei.Active());
  EXPECT_TRUE(core->Voice().deo.Active());
  const int before = core->Voice().InCount;
  deliver(theirs);
  EXPECT_EQ(core->Voice().InCount, before);
  deliver(ours);
  EXPECT_EQ(core->Voice().InCount, before + 1);

  // A third offer during the running call is declined; the call keeps its microphone.
  const std::string third = jingle.InitiateCall(juliet);
  ASSERT_TRUE(loop.RunUntil([&] { return jingle.FindSession(third) == nullptr; }, 15s));
  EXPECT_EQ(core->Voice().CallSessionId, first);
  EXPECT_TRUE(core->Voice().dei.Active());

  jingle.RejectCall(first);
  ASSERT_TRUE(loop.RunUntil([&] { return windows.Has("ended " + romeo + " " + first); }, 15s));
  EXPECT_TRUE(core->Voice().CallSessionId.empty());
  EXPECT_FALSE(core->Voice().dei.Active());
  EXPECT_TRUE(core->Voice().deo.Active()) << "playback stays open for the next call";
  EXPECT_EQ(core->Jingle().SessionCount(), 0u);
}

// SendFile to a peer running this program (resource quillet1) goes as a share over the
// peer-to-peer channel.
TEST_F(CoreWithPeer, SendFileToThisProgramGoesOverThePeerChannel) {
  std::ofstream(home / "poem.txt") << "Shall I compare thee to a summer's day?";
  jingle.SetSavePath((home / "in").string());
  jingle.OnIncomingFile = [&](const std::string&, const std::string& sid, const std::string&,
                              int64_t, const std::string&, int64_t, int64_t,
                              filetransfer::TTransferOptions) { jingle.AcceptFile(sid); };
  std::string received;
  jingle.OnFileReceived = [&](const std::string&, const std::string& path) { received = path; };
  ASSERT_TRUE(LogIn());

  const std::string sid = core->SendFile(peer.FullJid(), (home / "poem.txt").string());
  EXPECT_EQ(sid.rfind("file", 0), 0u) << sid;
  EXPECT_NE(core->Jingle().FindFileRecord(sid), nullptr);
  ASSERT_TRUE(
      loop.RunUntil([&] { return !received.empty() && core->Jingle().SessionCount() == 0; }, 30s));
  EXPECT_EQ(received, (home / "in" / "poem.txt").string());
  EXPECT_TRUE(Logged("file transfer " + sid + ": complete"));
}

// The STUN server stored in the settings, by a name only the DNS server given on the
// command line knows, is asked by the core's calls: an offered call's transport gathers a
// server-reflexive candidate at the private coturn and signals it to the caller.
TEST_F(CoreWithPeer, TheStoredStunServerGivesCallsAStunCandidate) {
  fixtures::StunServer stun;
  stun.Start();
  fixtures::DnsServer dns;
  dns.AddHost("stun.quillet.test", stun.address());
  dns.Start();
  settings->SetStunServer({"stun.quillet.test", stun.port()});
  TAccountOptions options;
  options.dns = {*platform::ParseDnsServer(dns.server())};
  ApplyAccountOptions(core->XMPP(), options);
  // The server may write attributes with either quote.
  auto has = [](const std::string& xml, const std::string& name, const std::string& value) {
    return xml.find(name + "='" + value + "'") != std::string::npos ||
           xml.find(name + "=\"" + value + "\"") != std::string::npos;
  };
  std::string candidate;
  peer.BeforeParsing = [&](const std::string& xml) {
    if (has(xml, "type", "stun")) candidate = xml;
  };
  const bool in = LogIn();
  platform::SetNamedDnsServers({});
  ASSERT_TRUE(in);
  EXPECT_EQ(core->Jingle().TransportOptions.StunHost, stun.address());

  const std::string sid = jingle.InitiateCall(core->XMPP().FullJid());
  ASSERT_TRUE(loop.RunUntil([&] { return !candidate.empty(); }, 15s));
  EXPECT_TRUE(has(candidate, "address", stun.address())) << candidate;
  peer.BeforeParsing = nullptr;
  jingle.RejectCall(sid);
}

}  // namespace
}  // namespace quillet::app
