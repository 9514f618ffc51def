// Session objects on loopback with their real worker threads: candidates and data both
// ways, unknown-address requests, server settings and the relay-information request,
// and nothing left behind after Stop and free.
#include <gtest/gtest.h>

#include "fixtures/relay.h"
#include "p2p_helpers.h"
#include "session_helpers.h"

namespace quillet::p2p {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

class ChannelTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = GetP2PSettings(); }
  void TearDown() override { SetP2PSettings(saved_); }
  platform::SimpleEventLoop loop_;
  tP2PSettings saved_;

  // Adds the channel and one remote candidate with the user name fragment `known`, and
  // returns the channel's local UDP candidate once the remote one is taken.
  TJingleCandidate WithKnownPeer(SessionPeer& a, const std::string& known) {
    a.p2p->AddChannel("s");
    a.p2p->AddRemoteCandidate(
        "s", {"s", "rtp", "127.0.0.1", 9, 0.5, known, "peerpw", "udp", 0, "local", 0});
    TJingleCandidate local;
    EXPECT_TRUE(Eventually(
        loop_, [&] { return !a.candidates.empty(); }, 5s));
    // The remote candidate is taken on the channel's thread: wait until it is there.
    auto known_count = [&] {
      return OnWorker(*a.channel(), [&] { return a.channel()->RemoteCandidates->Count(); });
    };
    EXPECT_TRUE(Eventually(
        loop_, [&] { return known_count() == 1; }, 5s));
    for (const auto& c : a.candidates) {
      if (UdpLocal(c)) local = c;
    }
    if (local.Port == 0) ADD_FAILURE() << "no local UDP candidate";
    return local;
  }
};

TEST_F(ChannelTest, TwoSessionsExchangeCandidatesAndDataBothWaysOverUdp) {
  SessionPeer a(loop_, "call1", Loopback()), b(loop_, "call1", Loopback());
  Pair(a, b, UdpLocal);
  EXPECT_EQ(a.p2p->AddChannel("call1"), 1);
  EXPECT_EQ(b.p2p->AddChannel("call1"), 1);

  ASSERT_TRUE(SendUntilReceived(loop_, a, b, "hello from a", 10s));
  ASSERT_TRUE(SendUntilReceived(loop_, b, a, "hello from b", 10s));

  // Both local candidates of a, as signalled: the UDP and the TCP one.
  const TJingleCandidate* udp = nullptr;
  const TJingleCandidate* tcp = nullptr;
  for (const auto& c : a.candidates) {
    if (c.Protocol == "udp" && c.CandidateType == "local") udp = &c;
    if (c.Protocol == "tcp") tcp = &c;
  }
  ASSERT_NE(udp, nullptr);
  ASSERT_NE(tcp, nullptr);
  for (const TJingleCandidate* c : {udp, tcp}) {
    EXPECT_EQ(c->SessionId, "call1");
    EXPECT_EQ(c->Name, "rtp");
    EXPECT_EQ(c->Address, "127.0.0.1");
    EXPECT_EQ(c->Username.size(), 16u);
    EXPECT_EQ(c->Password.size(), 16u);
    EXPECT_EQ(c->Preference, 1.0);
    EXPECT_EQ(c->Network, 0);
    EXPECT_EQ(c->Generation, 1);
  }
  EXPECT_NE(udp->Port, tcp->Port);
  EXPECT_NE(udp->Username, tcp->Username);

  const Received& got = b.received.front();
  EXPECT_EQ(got.channel, "call1");
  EXPECT_EQ(got.remote_ip, "127.0.0.1");
  EXPECT_EQ(got.remote_port, udp->Port);
  tConnectionInfo best = a.best();
  ASSERT_TRUE(best.Valid);
  EXPECT_EQ(best.PortProtocol, "udp");
  EXPECT_EQ(best.RemoteType, "local");
  EXPECT_EQ(got.local_port, best.RemotePort);

  // Once connected, a burst arrives whole and in order.
  std::size_t before = b.received.size();
  for (int i = 0; i < 50; ++i) a.p2p->SendData("call1", "packet " + std::to_string(i));
  ASSERT_TRUE(Eventually(
      loop_, [&] { return b.received.size() >= before + 50; }, 10s));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(b.received[before + i].data, "packet " + std::to_string(i));
}

TEST_F(ChannelTest, SessionOperationsOnChannelsByName) {
  SessionPeer a(loop_, "s1", Loopback());
  EXPECT_EQ(a.p2p->AddChannel("s1"), 1);
  EXPECT_EQ(a.p2p->AddChannel("s2"), 2);
  EXPECT_EQ(a.p2p->Name, "s2");
  TJingleCandidate c{"s1",  "rtp", "127.0.0.1", 9,       1.0, "fragfragfragfrag",
                     "pw1", "udp", 0,           "local", 0};
  EXPECT_EQ(a.p2p->AddRemoteCandidate("nope", c), -1);
  EXPECT_EQ(a.p2p->SetChannelServer("nope", "stun", "p", "u", 1, "127.0.0.1", 0), -1);
  EXPECT_EQ(a.p2p->SendData("nope", "x"), -1);
  EXPECT_EQ(a.p2p->SendData("s1", "four"), 4);
  EXPECT_EQ(a.p2p->SetChannelServer("s1", "relay", "p", "u", 1, "127.0.0.1", 3), -1);
  EXPECT_EQ(a.p2p->SetChannelServer("s1", "relay", "p", "u", 1, "127.0.0.1", 1), 1);
  EXPECT_EQ(a.channel()->Servers[SERVER_RELAY_TCP].Get().UserName, "u");

  // The same candidate twice: one candidate, with the second one's credentials.
  EXPECT_EQ(a.p2p->AddRemoteCandidate("s1", c), 0);
  c.Password = "pw2";
  c.Generation = 2;
  EXPECT_EQ(a.p2p->AddRemoteCandidate("s1", c), 0);
  auto seen = OnWorker(*a.channel(), [&] {
    std::vector<std::string> out;
    auto& list = *a.channel()->RemoteCandidates;
    for (int i = 0; i < list.Count(); ++i) {
      out.push_back(list.Candidate(i)->Password + "/" +
                    std::to_string(list.Candidate(i)->Generation));
    }
    return out;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"pw2/2"});
}

// A binding request from an address no connection knows: the user name decides.
TEST_F(ChannelTest, UnknownAddressRequestsLearnACandidateOrGet430) {
  SessionPeer a(loop_, "s", Loopback());
  const std::string known = "PeerFragment0001";
  const TJingleCandidate local = WithKnownPeer(a, known);
  ASSERT_NE(local.Port, 0);

  auto request_from = [&](Peer& peer, const std::string& user) {
    tSTUNMsg request;
    request.MsgType = STUN_BINDING_REQUEST;
    request.TransactionId = RandomString(16);
    request.AddRaw(STUN_ATTR_USERNAME, user);
    peer.Send(request.Encode(), {"", "127.0.0.1", local.Port});
    return request;
  };
  // A request whose user name does not begin with our fragment is not answered: the
  // stale-credentials request sent after it from the same socket is answered first.
  struct Row {
    std::string prefix;
    std::string fragment;
    int type;
    int error;
  } rows[] = {{local.Username, known, STUN_BINDING_RESPONSE, 0},
              {local.Username, "NobodyKnowsThis1", STUN_BINDING_ERROR_RESPONSE, 430},
              {"SomebodyElse0001", known, 0, 0},
              {"", known, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.prefix + row.fragment);
    Peer peer;
    tSTUNMsg request = request_from(peer, row.prefix + row.fragment);
    std::string user = row.prefix + row.fragment;
    if (row.type == 0) {
      request = request_from(peer, local.Username + "NobodyKnowsThis1");
      user = local.Username + "NobodyKnowsThis1";
    }
    std::string data;
    tSocketAddress from;
    ASSERT_TRUE(peer.Read(data, from, 3000));
    tSTUNMsg answer;
    ASSERT_EQ(answer.Parse(data), row.type == 0 ? STUN_BINDING_ERROR_RESPONSE : row.type);
    EXPECT_EQ(answer.TransactionId, request.TransactionId);
    ASSERT_NE(answer.Find(STUN_ATTR_USERNAME), nullptr);
    EXPECT_EQ(answer.Find(STUN_ATTR_USERNAME)->Raw, user);
    bool learnt = OnWorker(*a.channel(), [&] {
      auto& list = *a.channel()->RemoteCandidates;
      for (int i = 0; i < list.Count(); ++i) {
        tCandidateItem* c = list.Candidate(i);
        if (c->Address.Port == peer.port() && c->UserName == known && c->Password == "peerpw" &&
            c->Preference == 0.5 && c->ConnectionCount > 0) {
          return true;
        }
      }
      return false;
    });
    if (row.type == 0) {
      EXPECT_FALSE(learnt);
    } else if (row.error == 0) {
      const tSTUNAttribute* mapped = answer.Find(STUN_ATTR_MAPPED_ADDRESS);
      ASSERT_NE(mapped, nullptr);
      EXPECT_EQ(mapped->Text, "127.0.0.1");
      EXPECT_EQ(mapped->AttrPort, peer.port());
      EXPECT_TRUE(learnt) << "no remote candidate with a connection for the new address";
    } else {
      const tSTUNAttribute* err = answer.Find(STUN_ATTR_ERROR_CODE);
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->IntValue, 430);
      EXPECT_EQ(err->Text, "STALE CREDENTIALS");
      EXPECT_FALSE(learnt);
    }
  }
}

// Learnt candidates stop at their cap: requests from more addresses than that are not
// answered and learn nothing.
TEST_F(ChannelTest, LearntCandidatesStopAtTheirCap) {
  SessionPeer a(loop_, "s", Loopback());
  const std::string known = "PeerFragment0001";
  const TJingleCandidate local = WithKnownPeer(a, known);
  ASSERT_NE(local.Port, 0);
  const int tries = tP2PTransportChannel::kMaxLearntCandidates + 5;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < tries; ++i) {
    peers.push_back(std::make_unique<Peer>());
    tSTUNMsg request;
    request.MsgType = STUN_BINDING_REQUEST;
    request.TransactionId = RandomString(16);
    request.AddRaw(STUN_ATTR_USERNAME, local.Username + known);
    peers.back()->Send(request.Encode(), {"", "127.0.0.1", local.Port});
  }
  // The port reads in order of arrival: once this one is answered, all were handled.
  Peer last;
  tSTUNMsg probe;
  probe.MsgType = STUN_BINDING_REQUEST;
  probe.TransactionId = RandomString(16);
  probe.AddRaw(STUN_ATTR_USERNAME, local.Username + "NobodyKnowsThis1");
  last.Send(probe.Encode(), {"", "127.0.0.1", local.Port});
  std::string data;
  tSocketAddress from;
  ASSERT_TRUE(last.Read(data, from, 3000));
  int answered = 0;
  for (auto& p : peers) answered += p->Read(data, from, 0) ? 1 : 0;
  auto counts = OnWorker(*a.channel(), [&] {
    auto& list = *a.channel()->RemoteCandidates;
    return std::make_pair(list.CountLearnt(true), list.CountLearnt(false));
  });
  EXPECT_EQ(counts.first, tP2PTransportChannel::kMaxLearntCandidates);
  EXPECT_EQ(counts.second, 1);
  EXPECT_EQ(answered, tP2PTransportChannel::kMaxLearntCandidates);
}

// A caller's candidate flood: remote candidates and connections stay within their caps,
// repeats make nothing new, and a held channel (a call not answered) keeps candidates
// but makes no connection until released.
TEST_F(ChannelTest, CandidateFloodStaysWithinTheCaps) {
  struct Row {
    int candidates;
    bool held;
  } rows[] = {{10, false}, {100, false}, {1000, false}, {10, true}, {1000, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.candidates << " candidates, held " << row.held);
    SessionPeer a(loop_, "s", Loopback());
    if (row.held) a.p2p->HoldConnections(true);
    a.p2p->AddChannel("s");
    tP2PTransportChannel* channel = a.channel();
    ASSERT_NE(channel, nullptr);
    auto flood = [&] {
      for (int i = 0; i < row.candidates; ++i) {
        a.p2p->AddRemoteCandidate(
            "s", {"s", "rtp", "127.0.0.1", 20000 + i, 1.0,
                  "Flood" + std::to_string(100000 + i) + "xxxxx", "pw", "udp", 0, "local", 0});
      }
    };
    struct State {
      int remote, connections, created, udp_ports;
    };
    auto state = [&] {
      return OnWorker(*channel, [&] {
        int udp = 0;
        for (int i = 0; i < channel->Ports->Count(); ++i) {
          tPort* p = channel->Ports->Port(i);
          udp += p->Protocol == "udp" && p->Generation == channel->Ports->Generation;
        }
        return State{channel->RemoteCandidates->Count(), channel->Connections->Count(),
                     channel->Connections->Created, udp};
      });
    };
    flood();
    State first = state();
    const int kept = std::min(row.candidates, tP2PTransportChannel::kMaxRemoteCandidates);
    EXPECT_EQ(first.remote, kept);
    const int pairs = std::min(kept * first.udp_ports, tConnectionList::kMaxConnections);
    EXPECT_EQ(first.connections, row.held ? 0 : pairs);
    flood();  // the same again
    State again = state();
    EXPECT_EQ(again.remote, kept);
    EXPECT_EQ(again.created, first.created);
    if (row.held) {
      a.p2p->HoldConnections(false);
      State released = state();
      EXPECT_EQ(released.connections, pairs);
      EXPECT_EQ(released.remote, kept);
    }
  }
}

TEST_F(ChannelTest, StopAndFreeLeaveNoThreadsAndNoSockets) {
  int threads = ThreadCount(), fds = OpenFdCount();
  {
    SessionPeer a(loop_, "s", Loopback()), b(loop_, "s", Loopback());
    Pair(a, b);  // UDP and TCP: acceptors, listeners and streams all exist
    a.p2p->AddChannel("s");
    b.p2p->AddChannel("s");
    ASSERT_TRUE(SendUntilReceived(loop_, a, b, "x", 10s));
    EXPECT_GT(ThreadCount(), threads + 4);
    EXPECT_GT(OpenFdCount(), fds + 4);
    a.p2p->Stop();
    b.p2p->Stop();
    // Data still queued for the main thread is dropped with the session.
    a.p2p->SendData("s", "late");
  }
  loop_.ProcessPending();
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenFdCount(), fds);
}

// The relay-information service names the relay and STUN servers of the channel added
// last; the relay's allocation and the STUN answer become candidates.
TEST_F(ChannelTest, RelayInformationRequestSetsTheServers) {
  fixtures::RelayServer relay;
  relay.Start();
  std::string body = "relay.ip=127.0.0.1\nrelay.udp_port=" + std::to_string(relay.udp_port()) +
                     "\nrelay.tcp_port=" + std::to_string(relay.tcp_port()) +
                     "\nrelay.ssltcp_port=" + std::to_string(relay.ssl_port()) +
                     "\nusername=relayuser01\npassword=relaypw\nstun.ip=127.0.0.1\nstun.port=" +
                     std::to_string(relay.udp_port()) + "\n";
  fixtures::HttpFixture info(200, body);
  tP2PSettings s = GetP2PSettings();
  s.RelayInfoHost = "127.0.0.1";
  s.RelayInfoPort = info.port();
  SetP2PSettings(s);

  SessionPeer a(loop_, "s", Loopback());
  a.p2p->AddChannel("s");
  a.p2p->RequestRelayInfo("token-123");
  auto has = [&](const std::string& type) {
    for (const auto& c : a.candidates) {
      if (c.CandidateType == type) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(
      loop_, [&] { return has("relay") && has("stun"); }, 10s));
  for (const auto& c : a.candidates) {
    if (c.CandidateType != "relay") continue;
    EXPECT_EQ(c.Name, "relay");
    EXPECT_EQ(c.Address, "127.0.0.1");
    EXPECT_EQ(c.Protocol, "udp");
    EXPECT_EQ(c.Username, "relayuser01");
  }
  EXPECT_EQ(relay.stats().allocations[fixtures::RelayServer::kUdp], 1);
  EXPECT_EQ(relay.stats().usernames.at(0), "relayuser01");
  tNetData ssl = a.channel()->Servers[SERVER_RELAY_SSL].Get();
  EXPECT_EQ(ssl.Port, relay.ssl_port());

  auto requests = info.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  for (const char* line :
       {"GET /create_session HTTP/1.1\r\n", "\r\nX-Talk-Google-Relay-Auth: token-123\r\n",
        "\r\nX-Google-Relay-Auth: token-123\r\n",
        "\r\nX-Session-Type: http://www.google.com/session/phone\r\n",
        "\r\nUser-Agent: Google Talk\r\n", "\r\nConnection: Keep-Alive\r\n",
        "\r\nContent-Length: 0\r\n"}) {
    EXPECT_NE(head.find(line), std::string::npos) << line << " missing in\n" << head;
  }
}

TEST_F(ChannelTest, AFailedRelayInformationRequestChangesNothing) {
  struct Row {
    int status;
    std::string body;
  } rows[] = {{500, "relay.ip=127.0.0.1\nrelay.udp_port=1\n"}, {200, "nothing useful\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    fixtures::HttpFixture info(row.status, row.body);
    tP2PSettings s = GetP2PSettings();
    s.RelayInfoHost = "127.0.0.1";
    s.RelayInfoPort = info.port();
    SetP2PSettings(s);
    SessionPeer a(loop_, "s", Loopback());
    a.p2p->AddChannel("s");
    a.p2p->SetChannelServer("s", "relay", "pw", "before", 3478, "127.0.0.9", 0);
    a.p2p->RequestRelayInfo("t");
    ASSERT_TRUE(Eventually(
        loop_, [&] { return info.requests().size() == 1; }, 10s));
    loop_.RunFor(300ms);
    tNetData udp = a.channel()->Servers[SERVER_RELAY_UDP].Get();
    EXPECT_EQ(udp.Host, "127.0.0.9");
    EXPECT_EQ(udp.UserName, "before");
  }
}

// The best connection stays best (and is used) for a long while, then fails: the grace
// period before a new gathering round counts from its last working moment, so only the
// failed connection goes, unless no connection has worked for longer than that.
TEST(ChannelBest, LosingALongStandingBestDropsOnlyIt) {
  struct Row {
    const char* name;
    std::uint8_t others_write;        // the other two connections
    std::chrono::milliseconds quiet;  // from the failure to the next send
    std::vector<std::string> left;    // of the three, after that send
    bool new_round;
  } rows[] = {
      {"others still checking", STATE_UNKNOWN, 1s, {"Con2", "Con3"}, false},
      {"another one writable", STATE_WORKING, 1s, {"Con2", "Con3"}, false},
      {"nothing worked for longer than the grace period", STATE_UNKNOWN, 31s, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::ManualClock clock{kShortlyAfterBoot};
    tP2PTransportChannel channel(nullptr, &clock,
                                 [] { return std::vector<std::string>{"127.0.0.1"}; });
    tPort* port = channel.Ports->AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr,
                                         channel.NetInfo.get());
    port->Candidates->AddCandidate("rtp", "u", "p", "local", "0", "udp", {"", "127.0.0.1", 1}, 1.0,
                                   0);
    for (int i = 0; i < 3; ++i) {
      tCandidateItem* r = channel.RemoteCandidates->AddCandidate(
          "rtp", "frag", "pw", "local", "0", "udp", {"", "127.0.0.1", 9 + i}, 1.0 - i * 0.1, 0);
      ASSERT_EQ(channel.Connections->CreateConnection(port, r), i);
      tConnection* c = channel.Connections->Connection(i);
      c->WriteState = i == 0 ? STATE_WORKING : row.others_write;
      c->ReadState = i == 0 ? STATE_WORKING : STATE_UNKNOWN;
    }
    tConnection* first = channel.Connections->Connection(0);
    ASSERT_EQ(channel.Connections->SelectBest(), first);
    const int generation = channel.Ports->Generation;
    auto send = [&] {
      tCmdQueItem item;
      item.Packet = std::make_unique<tPacket>();
      item.Packet->Data = "data";
      channel.SendCmd(item);
    };
    for (int s = 0; s < 60; ++s) {  // a minute of data on the same best connection
      clock.Advance(1s);
      send();
    }
    ASSERT_EQ(channel.Connections->Best, first);
    first->SetWriteState(STATE_FAILED);
    first->SetReadState(STATE_TIMEOUT);
    clock.Advance(row.quiet);
    send();
    std::vector<std::string> left;
    for (int i = 0; i < channel.Connections->Count(); ++i) {
      const std::string name = channel.Connections->Connection(i)->GetName();
      if (name == "Con1" || name == "Con2" || name == "Con3") left.push_back(name);
    }
    EXPECT_EQ(left, row.left);
    EXPECT_EQ(channel.Ports->Generation != generation, row.new_round);
  }
}

}  // namespace
}  // namespace quillet::p2p
