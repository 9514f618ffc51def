// Interface addresses, the UDP socket wrapper and packets.
#include "p2p/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "fixtures/process.h"
#include "p2p_helpers.h"

namespace quillet::p2p {
namespace {

// The address source is a lambda over now_up, and the clock is manual, so each Refresh sees
// exactly the list and the time the test sets.
TEST(NetworkInfo, GenerationsFollowAddressesComingAndGoing) {
  platform::ManualClock clock{testing_support::kShortlyAfterBoot};
  tBaseThread owner(nullptr, &clock);
  std::vector<std::string> now_up = {"10.0.0.2", "192.168.1.5"};
  tNetworkInfo info(&owner, [&] { return now_up; });
  EXPECT_EQ(info.Generation, 1);  // two additions, one step
  EXPECT_EQ(info.Addresses(), now_up);
  EXPECT_FALSE(info.HostName.empty());

  now_up = {"192.168.1.5"};
  clock.Advance(std::chrono::milliseconds(1000));
  info.Refresh();  // not later than a second after the last: nothing
  EXPECT_EQ(info.Count(), 2);
  clock.Advance(std::chrono::milliseconds(1));
  info.Refresh();
  EXPECT_EQ(info.Generation, 2);
  EXPECT_EQ(info.Addresses(), std::vector<std::string>{"192.168.1.5"});

  // Known addresses keep their place; new ones are appended.
  now_up = {"172.16.0.9", "192.168.1.5"};
  clock.Advance(std::chrono::milliseconds(1001));
  info.Refresh();
  EXPECT_EQ(info.Generation, 3);
  EXPECT_EQ(info.Addresses(), (std::vector<std::string>{"192.168.1.5", "172.16.0.9"}));
  for (int i = 0; i < info.Count(); ++i) EXPECT_EQ(info.Get(i)->Generation, 3);

  clock.Advance(std::chrono::milliseconds(1001));
  info.Refresh();  // no change, no new generation
  EXPECT_EQ(info.Generation, 3);
}

// Reads the host's real interfaces, so the list may be empty; the checks only constrain what is
// there.
TEST(NetworkInfo, InterfaceAddressesAreIpv4WithoutLoopback) {
  auto list = InterfaceAddresses();
  for (const auto& ip : list) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    // rfind from position 0 only matches a prefix, so 0 would mean the address starts with "127.".
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
  EXPECT_EQ(InterfaceAddresses(), list);  // same order every time
  auto with_lo = InterfaceAddresses(true);
  EXPECT_NE(std::find(with_lo.begin(), with_lo.end(), "127.0.0.1"), with_lo.end());
  // With no address source given, the test expects the same list that InterfaceAddresses returns.
  tNetworkInfo info(nullptr);
  EXPECT_EQ(info.Addresses(), list);
}

// A socket that was never opened reports 0 on Receive, the same as "nothing waiting", but a
// negative value on Send.
TEST(UdpSock, NeverOpenedReceivesNothing) {
  tUDPSock s;
  std::string data;
  tSocketAddress from;
  EXPECT_EQ(s.Receive(data, 0, from), 0);
  EXPECT_LT(s.Send("x", 0, {"", "127.0.0.1", 9}), 0);
}

TEST(UdpSock, TakenPortMovesUpAndDatagramsPass) {
  tUDPSock first;
  first.LocalPort = fixtures::FreeUdpPort();
  ASSERT_EQ(first.Open(), 0);
  tUDPSock second;
  second.LocalPort = first.LocalPort;
  ASSERT_EQ(second.Open(), 0);
  // second asked for a number that first already holds, so it opened on a higher one and wrote
  // that back into LocalPort.
  EXPECT_GT(second.LocalPort, first.LocalPort);

  std::string data;
  tSocketAddress from;
  EXPECT_EQ(first.Receive(data, 0, from), 0);  // nothing waiting: at once
  // Send returns the bytes written: 5 for "hello".
  EXPECT_EQ(second.Send("hello", 0, {"", "127.0.0.1", first.LocalPort}), 5);
  EXPECT_LT(second.Send("hello", 0, {"", "not.an.address", first.LocalPort}), 0);
  ASSERT_TRUE(fixtures::WaitUntil([&] { return first.Receive(data, 0, from) > 0; },
                                  std::chrono::seconds(2)));
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(from.IP, "127.0.0.1");
  EXPECT_EQ(from.Port, second.LocalPort);
}

// A list with no owner and direction 1; NewPacket numbers each packet but does not add it to the
// list.
TEST(PacketList, NewPacketIsTaggedAndNotKept) {
  tPacketList sends(nullptr, 1);
  auto a = sends.NewPacket("abc");
  auto b = sends.NewPacket("");
  EXPECT_EQ(a->Tag, "add");
  EXPECT_EQ(a->Direction, 1);
  EXPECT_EQ(a->Data, "abc");
  EXPECT_EQ(a->Status, PKT_IDLE);
  EXPECT_EQ(b->Seq, a->Seq + 1);
  EXPECT_EQ(sends.Count(), 0);
}

}  // namespace
}  // namespace quillet::p2p
