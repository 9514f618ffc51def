// Ports on loopback, driven on a test clock: gathering, numbering, polling, dispatch, and
// the STUN port against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "p2p_helpers.h"

namespace quillet::p2p {
namespace {

using namespace testing_support;

// The thread is never started; Pass runs one tick by hand, and clock_ moves only when a test
// advances it.
class PortTest : public testing::Test {
 protected:
  // Ports announce candidates through this object, whose parent is the Session that records them.
  void SetUp() override { ports_.Channel = &channel_.object; }
  void Pass() { thread_.Tick(); }

  platform::ManualClock clock_{testing_support::kShortlyAfterBoot};
  tBaseThread thread_{nullptr, &clock_};
  Channel channel_{&thread_};
  // Two addresses, so a local UDP port is expected to announce two candidates, in this order.
  std::vector<std::string> addresses_ = {"10.1.1.1", "10.2.2.2"};
  tNetworkInfo net_{&thread_, [this] { return addresses_; }};
  tPortList ports_{&thread_};
};

TEST_F(PortTest, UdpPortAnnouncesOneLocalCandidatePerAddress) {
  // Set before AddPort so the port's candidates carry generation 3 instead of the default.
  ports_.Generation = 3;
  tPort* port = ports_.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &net_);
  ASSERT_NE(port, nullptr);
  port->Start();
  Pass();
  Pass();  // the session object takes the announcements on its own turn
  EXPECT_EQ(port->GatherState, GATHER_DONE);
  EXPECT_EQ(port->SendState, SEND_READY);
  EXPECT_EQ(port->ClassText, "UDP" + std::to_string(port->PortNumber));
  EXPECT_EQ(port->LocalUserName.size(), 16u);
  EXPECT_NE(port->LocalUserName, port->LocalPassword);
  auto seen = channel_.session.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].Name, "rtp");
    EXPECT_EQ(seen[i].Type, "local");
    EXPECT_EQ(seen[i].Protocol, "udp");
    EXPECT_EQ(seen[i].IP, addresses_[i]);
    EXPECT_EQ(seen[i].Port, port->PortNumber);
    EXPECT_EQ(seen[i].UserName, port->LocalUserName);
    EXPECT_EQ(seen[i].Password, port->LocalPassword);
    EXPECT_EQ(seen[i].Channel, "sess1");
    EXPECT_EQ(seen[i].Generation, 3);
  }
  // The same five identifying values again: found, not announced.
  tCandidateItem* again = port->AddLocalCandidate("rtp", "x", "y", "local", "0", "udp",
                                                  {"", "10.1.1.1", port->PortNumber}, 1.0);
  Pass();
  EXPECT_EQ(again->GetName(), "rtp[udp/local 10.1.1.1:" + std::to_string(port->PortNumber) + "]");
  EXPECT_EQ(again->UserName, port->LocalUserName);
  EXPECT_EQ(channel_.session.Seen().size(), 2u);
  EXPECT_EQ(port->Candidates->Count(), 2);
}

// squatter holds the port the counter is set to, so the UDP port's first number is taken when it
// binds.
TEST_F(PortTest, NumbersComeFromOneCounterAndATakenPortMovesUp) {
  tUDPSock squatter;
  squatter.LocalPort = fixtures::FreeUdpPort();
  ASSERT_EQ(squatter.Open(), 0);
  tPortList::SetNextPortNumber(squatter.LocalPort);
  tPort* udp = ports_.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &net_);
  tPort* stun = ports_.AddPort("STUN", "udp", PORT_STUN);
  // Type 7 is not a known port type: no port is made, and the check of NextPortNumber below shows
  // no number was used up.
  EXPECT_EQ(ports_.AddPort("Relay", "udp", 7), nullptr);
  EXPECT_EQ(udp->PortNumber, squatter.LocalPort);
  EXPECT_EQ(stun->PortNumber, squatter.LocalPort + 1);
  EXPECT_EQ(udp->ClassText, "UDP" + std::to_string(squatter.LocalPort));
  EXPECT_EQ(tPortList::NextPortNumber(), squatter.LocalPort + 2);
  // The number is only bound on Start; finding it taken, the port moves up and its candidate's
  // address follows the new number.
  udp->Start();
  Pass();
  EXPECT_GT(udp->PortNumber, squatter.LocalPort);
  EXPECT_EQ(udp->Candidates->Candidate(0)->Address.Port, udp->PortNumber);
}

TEST_F(PortTest, TheCounterStartsAgainAfterTheLastPortNumber) {
  // The counter is static and shared by every port list, so it is restored at the end for the
  // tests that follow.
  const int saved = tPortList::NextPortNumber();
  struct Row {
    const char* name;
    int set, taken, next;
  } rows[] = {
      {"before the end", 65534, 65534, 65535},
      {"the end", 65535, 65535, tPort::kFirstPortNumber},
      {"past the end", 65536, tPort::kFirstPortNumber, tPort::kFirstPortNumber + 1},
      {"below the start", 80, tPort::kFirstPortNumber, tPort::kFirstPortNumber + 1},
  };
  // 65535 is handed out and then the counter wraps to kFirstPortNumber; a value above 65535 or
  // below the start is replaced by kFirstPortNumber before it is taken.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tPortList::SetNextPortNumber(row.set);
    EXPECT_EQ(tPortList::TakePortNumber(), row.taken);
    EXPECT_EQ(tPortList::NextPortNumber(), row.next);
  }
  tPortList::SetNextPortNumber(65535);
  // AddPort draws from the same counter, so it gets 65535 and the next port gets kFirstPortNumber.
  tPort* last = ports_.AddPort("Relay", "udp", PORT_RELAY);
  EXPECT_EQ(last->PortNumber, 65535);
  EXPECT_EQ(ports_.AddPort("Relay", "udp", PORT_RELAY)->PortNumber, tPort::kFirstPortNumber);
  tPortList::SetNextPortNumber(saved);
}

TEST_F(PortTest, ABudgetOfDatagramsAPassAndTheRestToUnknownAddress) {
  tPort* port = ports_.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &net_);
  port->Start();
  Pass();
  Peer known, stranger;
  std::vector<std::string> taken, unknown;
  tBaseObj receiver(&thread_);
  port->AddReceiver(&receiver, [&](tPort&, std::unique_ptr<tPacket>& p) {
    // Returning 0 leaves the packet for whatever handles it next; returning 1 takes it.
    if (p->RemotePort != known.port()) return 0;
    EXPECT_EQ(p->Tag, "udprcv");
    EXPECT_EQ(p->Channel, "sess1");
    EXPECT_EQ(p->LocalPort, port->PortNumber);
    EXPECT_EQ(p->Trace, "tPort.ReceivePacket/tPort.DoReceiveDataEvent/");
    taken.push_back(p->Data);
    return 1;
  });
  EXPECT_EQ(port->AddReceiver(&receiver, {}), 0);  // registered once
  port->OnUnknownAddress = [&](tPort&, std::unique_ptr<tPacket> p) {
    EXPECT_EQ(p->Trace, "tPort.ReceivePacket/tPort.DoReceiveDataEvent/tPort.DoReceiveDataEvent2/");
    unknown.push_back(p->Data);
  };
  constexpr int kBudget = tUdpPort::kReadsPerPass;
  std::vector<std::string> sent;
  // An empty datagram is read past, not taken for an empty socket.
  known.Send("", {"", "127.0.0.1", port->PortNumber});
  for (int i = 2; i <= kBudget; ++i) {
    // Appended: GCC 12 warns (-Wrestrict) on "d" + std::string in Release builds.
    sent.push_back(std::string("d").append(std::to_string(i)));
    known.Send(sent.back(), {"", "127.0.0.1", port->PortNumber});
  }
  stranger.Send("from elsewhere", {"", "127.0.0.1", port->PortNumber});
  // Loopback delivers at once; the pause only makes sure all of them are queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Pass();
  // The empty datagram counted against the budget but was not delivered, so only the named ones
  // arrive.
  EXPECT_EQ(taken, sent);
  EXPECT_TRUE(unknown.empty());
  // The poll sleeps on the socket rather than on a tick.
  EXPECT_THAT(port->Queue.Fds, testing::Contains(port->Sock->Handle()));
  // The second pass reads the stranger's datagram; no receiver takes it, so it reaches
  // OnUnknownAddress by the longer route shown in its Trace.
  Pass();
  EXPECT_EQ(unknown, std::vector<std::string>{"from elsewhere"});

  // Once the receiver is removed, even the known sender's data goes to the unknown-address
  // handler.
  port->RemoveReceiver(&receiver);
  known.Send("now unknown too", {"", "127.0.0.1", port->PortNumber});
  ASSERT_TRUE(Readable(*port));
  Pass();
  EXPECT_EQ(unknown.back(), "now unknown too");
}

TEST_F(PortTest, SendingSetsThePacketStatus) {
  tPort* port = ports_.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &net_);
  port->Start();
  Pass();
  Peer peer;
  tPacket empty, good, bad;
  empty.Status = PKT_PENDING;
  // An empty packet is not sent, and the status it came in with is returned as it was.
  EXPECT_EQ(port->SendPacket(empty), PKT_PENDING);  // nothing to send: unchanged
  good.Data = "payload";
  good.RemoteIP = "127.0.0.1";
  good.RemotePort = peer.port();
  EXPECT_EQ(port->SendPacket(good), PKT_SENT);
  bad.Data = "payload";
  // Not an IPv4 address, so the send fails and the packet is marked PKT_FAILED.
  bad.RemoteIP = "nowhere";
  EXPECT_EQ(port->SendPacket(bad), PKT_FAILED);
  std::string data;
  tSocketAddress from;
  ASSERT_TRUE(peer.Read(data, from));
  EXPECT_EQ(data, "payload");
  // The datagram comes from the port's own number, so packets go out through the port's socket.
  EXPECT_EQ(from.Port, port->PortNumber);
}

TEST_F(PortTest, StunPortAsksItsServerOnceAndAnnouncesTheMappedAddress) {
  // The server stays empty until Set is called, so the port has nowhere to send yet.
  tServer server;
  auto* port = static_cast<tStunPort*>(ports_.AddPort("STUN", "udp", PORT_STUN, &server));
  port->Start();
  Peer fake_server;
  std::vector<std::string> unknown;
  port->OnUnknownAddress = [&](tPort&, std::unique_ptr<tPacket> p) { unknown.push_back(p->Data); };
  std::string data;
  tSocketAddress from;
  for (int i = 0; i < 30; ++i) {  // no server yet: it waits and sends nothing
    clock_.Advance(std::chrono::milliseconds(100));
    Pass();
  }
  EXPECT_FALSE(fake_server.Read(data, from, 50));
  EXPECT_EQ(port->SendState, SEND_UNKNOWN);
  EXPECT_EQ(port->ClassText, "STUN" + std::to_string(port->PortNumber));

  server.Set({"127.0.0.1", fake_server.port(), "srvuser000000000", "srvpass000000000"});
  tSTUNMsg req;
  // The loop stops at the first datagram the fake server reads, or after 20 steps of 100 ms.
  for (int i = 0; i < 20 && !fake_server.Read(data, from, 0); ++i) {
    clock_.Advance(std::chrono::milliseconds(100));
    Pass();
  }
  ASSERT_EQ(req.Parse(data), STUN_BINDING_REQUEST);
  // The user name attribute is the server's user name followed by the port's own local user name.
  EXPECT_EQ(req.Find(STUN_ATTR_USERNAME)->Raw, "srvuser000000000" + port->LocalUserName);
  EXPECT_EQ(from.Port, port->PortNumber);

  // A stranger's answer with the same id is not the server's.
  Peer stranger;
  tSTUNMsg answer;
  answer.MsgType = STUN_BINDING_RESPONSE;
  answer.TransactionId = req.TransactionId;
  answer.AddAddress(STUN_ATTR_MAPPED_ADDRESS, 1, "6.6.6.6", 666);
  stranger.Send(answer.Encode(), {"", "127.0.0.1", port->PortNumber});
  // The stranger's reply has the right transaction id but comes from the wrong address, so no
  // candidate is made.
  ASSERT_TRUE(Readable(*port));
  Pass();
  EXPECT_EQ(port->Candidates->Count(), 0);

  answer.Clear();
  answer.AddAddress(STUN_ATTR_MAPPED_ADDRESS, 1, "192.0.2.7", 40000);
  fake_server.Send(answer.Encode(), {"", "127.0.0.1", port->PortNumber});
  ASSERT_TRUE(Readable(*port));
  Pass();
  // The second pass lets the session object take the announcement.
  Pass();
  EXPECT_EQ(port->SendState, SEND_READY);
  auto seen = channel_.session.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Name, "STUN");
  EXPECT_EQ(seen[0].Type, "stun");
  EXPECT_EQ(seen[0].Protocol, "udp");
  EXPECT_EQ(seen[0].IP, "192.0.2.7");
  EXPECT_EQ(seen[0].Port, 40000);
  EXPECT_EQ(seen[0].UserName, port->LocalUserName);
  // Every packet also went on to the channel's handler for unknown addresses.
  EXPECT_EQ(unknown.size(), 2u);

  // One answer is all it asks for.
  for (int i = 0; i < 100; ++i) {
    // 100 simulated seconds go by without a second request reaching the fake server.
    clock_.Advance(std::chrono::milliseconds(1000));
    Pass();
  }
  EXPECT_FALSE(fake_server.Read(data, from, 50));
}

}  // namespace
}  // namespace quillet::p2p
