// Two session objects in network namespaces of their own, joined through routers that
// masquerade or just route, with firewall rules and the relay fixture: which path carries
// the data, and that it keeps flowing when a path dies. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include "fixtures/coturn.h"
#include "fixtures/netns.h"
#include "fixtures/relay.h"
#include "netns_helpers.h"
#include "session_helpers.h"

namespace quillet::p2p {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using fixtures::NetnsScope;
using fixtures::PeerTopology;

constexpr auto kConnect = 20s;

class NetnsChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fixtures::CanUseNetns(&why)) GTEST_SKIP() << "skipped: " << why;
    saved_ = GetP2PSettings();
  }
  void TearDown() override { SetP2PSettings(saved_); }

  // A peer whose threads and sockets all live in `ns`.
  std::unique_ptr<SessionPeer> MakePeer(const fixtures::NetNamespace& ns,
                                        tP2POptions options = {}) {
    NetnsScope in(ns.name());
    return std::make_unique<SessionPeer>(loop_, "call", std::move(options));
  }
  static void AddChannel(const fixtures::NetNamespace& ns, SessionPeer& peer) {
    NetnsScope in(ns.name());
    ASSERT_EQ(peer.p2p->AddChannel("call"), 1);
  }
  void ConnectBothWays(SessionPeer& a, SessionPeer& b) {
    ASSERT_TRUE(SendUntilReceived(loop_, a, b, "from a", kConnect)) << "nothing reached b";
    ASSERT_TRUE(SendUntilReceived(loop_, b, a, "from b", kConnect)) << "nothing reached a";
  }

  platform::SimpleEventLoop loop_;
  tP2PSettings saved_;
};

std::string DropRules(const std::string& what) {
  return "table inet quillet_block {\n"
         "  chain in { type filter hook input priority filter; policy accept; " +
         what +
         " drop; }\n"
         "  chain out { type filter hook output priority filter; policy accept; " +
         what +
         " drop; }\n"
         "}\n";
}

TEST_F(NetnsChannelTest, OnlyTcpGetsThroughSoTheChannelUsesTcp) {
  PeerTopology net({});
  net.a.Nft(DropRules("meta l4proto udp"));
  auto a = MakePeer(net.a), b = MakePeer(net.b);
  Pair(*a, *b);
  AddChannel(net.a, *a);
  AddChannel(net.b, *b);
  ConnectBothWays(*a, *b);
  EXPECT_EQ(a->best().PortProtocol, "tcp");
  EXPECT_EQ(b->best().PortProtocol, "tcp");
  EXPECT_EQ(a->best().RemoteIP, net.b_ip);
  EXPECT_EQ(b->received.front().remote_ip, net.a_ip);
}

// The peers cannot reach each other at all; both reach the relay in the middle. Blocking
// the relay's UDP, then also its TCP port, moves the entries on to the next transport.
TEST_F(NetnsChannelTest, WithoutADirectPathDataGoesThroughTheRelay) {
  using R = fixtures::RelayServer;
  tP2PSettings s = GetP2PSettings();
  s.RelayTimeoutMs = 600;  // each unanswered transport is given up quickly
  SetP2PSettings(s);
  for (const auto& row : kRelayCases) {
    SCOPED_TRACE(row.name);
    PeerTopology net({.nat_a = false, .nat_b = false, .middle_forwards = false});
    std::unique_ptr<R> relay = StartRelay(net, row);
    auto a = MakePeer(net.a), b = MakePeer(net.b);
    Pair(*a, *b);
    AddChannel(net.a, *a);
    AddChannel(net.b, *b);
    UseRelay(*a->p2p, "call", "relayuserA", *relay);
    UseRelay(*b->p2p, "call", "relayuserB", *relay);
    ConnectBothWays(*a, *b);
    R::Stats stats = relay->stats();
    EXPECT_EQ(stats.allocations[row.transport], 2) << "one allocation per peer";
    for (int t = 0; t < 3; ++t) {
      if (t != row.transport) {
        EXPECT_EQ(stats.allocations[t], 0) << "transport " << t;
      }
    }
    EXPECT_GT(stats.to_peer[row.transport] + stats.to_client[row.transport], 0);
    for (SessionPeer* p : {a.get(), b.get()}) {
      tConnectionInfo best = p->best();
      EXPECT_TRUE(best.PortType == PORT_RELAY || best.RemoteType == "relay")
          << best.Name << " " << best.RemoteType << " " << best.RemoteIP;
    }
    a.reset();
    b.reset();
    relay.reset();
  }
}

// Expected winners: each side ends up talking to the address the middle sees the other
// at: its own address when it is not behind a NAT, its router's outside address when it
// is (learnt through STUN or from the peer's checks).
TEST_F(NetnsChannelTest, PeersBehindNatsConnectThroughWhatStunSees) {
  struct Row {
    bool nat_a, nat_b;
  } rows[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("nat_a=") + (row.nat_a ? "1" : "0") +
                 " nat_b=" + (row.nat_b ? "1" : "0"));
    PeerTopology net({.nat_a = row.nat_a, .nat_b = row.nat_b, .middle_forwards = true});
    auto coturn = StartStun(net);
    auto a = MakePeer(net.a), b = MakePeer(net.b);
    Pair(*a, *b);
    AddChannel(net.a, *a);
    AddChannel(net.b, *b);
    ConnectBothWays(*a, *b);
    EXPECT_EQ(a->best().RemoteIP, net.public_b());
    EXPECT_EQ(b->best().RemoteIP, net.public_a());
    bool stun_seen = false;
    for (const auto& c : a->candidates) {
      stun_seen = stun_seen || (c.CandidateType == "stun" && c.Address == net.public_a());
    }
    EXPECT_TRUE(stun_seen) << "a's STUN candidate is not its public address";
    if (row.nat_a && row.nat_b) {
      // Only the ports that asked the STUN server have a mapping the other side knows.
      EXPECT_EQ(a->best().RemoteType, "stun");
    }
  }
}

// The best connection dies (its protocol is dropped): the channel moves to another one
// and data keeps coming. Engine time runs ten times faster so the time-outs pass.
TEST_F(NetnsChannelTest, TheBestConnectionChangesWhenTheCurrentOneDies) {
  PeerTopology net({});
  tScaledClock clock_a(10), clock_b(10);
  tP2POptions oa, ob;
  oa.Clock = &clock_a;
  ob.Clock = &clock_b;
  auto a = MakePeer(net.a, oa), b = MakePeer(net.b, ob);
  Pair(*a, *b);
  AddChannel(net.a, *a);
  AddChannel(net.b, *b);
  ConnectBothWays(*a, *b);
  // Both paths are checked by now; the best one is whichever answered best.
  ASSERT_TRUE(Eventually(
      loop_, [&] { return a->best().Valid; }, 5s));
  tConnectionInfo first = a->best();
  std::string dead = first.PortProtocol;
  net.a.Nft(DropRules("meta l4proto " + dead));

  int n = 0;
  bool moved = Eventually(
      loop_,
      [&] {
        a->p2p->SendData("call", "after " + std::to_string(++n));
        for (const auto& r : b->received) {
          if (r.data.rfind("after ", 0) == 0 && a->best().Valid && a->best().PortProtocol != dead) {
            return true;
          }
        }
        return false;
      },
      kConnect);
  ASSERT_TRUE(moved) << "still on " << a->best().Name << " " << a->best().PortProtocol;
  EXPECT_GT(a->best().Changes, first.Changes);
  // What arrives now came the new way.
  std::size_t before = b->received.size();
  ASSERT_TRUE(SendUntilReceived(loop_, *a, *b, "on the new path", kConnect));
  EXPECT_GT(b->received.size(), before);
}

}  // namespace
}  // namespace quillet::p2p
