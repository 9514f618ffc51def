// The engine against real things, on its own worker threads: coturn on loopback, two
// UDP ports checking each other, and a STUN candidate seen through a real NAT.
#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/coturn.h"
#include "fixtures/netns.h"
#include "p2p_helpers.h"

namespace quillet::p2p {
namespace {

using namespace testing_support;
using fixtures::WaitUntil;

constexpr auto kWait = std::chrono::seconds(15);

// One channel's worth of engine on its own worker thread.
struct Side {
  explicit Side(std::string name = "sess1") : channel(&thread, std::move(name)) {
    ports.Channel = &channel.object;
  }
  ~Side() { thread.Stop(); }

  tBaseThread thread;
  Channel channel;
  tNetworkInfo net{&thread};
  tPortList ports{&thread};
};

std::vector<CandidateSeen> OfType(const std::vector<CandidateSeen>& all, const std::string& type) {
  std::vector<CandidateSeen> out;
  for (const auto& c : all) {
    if (c.Type == type) out.push_back(c);
  }
  return out;
}

TEST(StunPortCoturn, MappedAddressBecomesAStunCandidate) {
  fixtures::StunServer coturn;
  coturn.Start();
  tServer server;  // outlives the worker that reads it
  server.Set({coturn.address(), coturn.port(), RandomString(16), RandomString(16)});
  Side side;
  tPort* udp = side.ports.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &side.net);
  tPort* stun = side.ports.AddPort("STUN", "udp", PORT_STUN, &server);
  side.ports.Start();
  side.thread.Start();

  ASSERT_TRUE(
      WaitUntil([&] { return !OfType(side.channel.session.Seen(), "stun").empty(); }, kWait))
      << fixtures::TailOfFile(coturn.log());
  // Ready comes last, after the port's number is settled.
  ASSERT_TRUE(WaitUntil(
      [&] { return stun->SendState == SEND_READY && udp->SendState == SEND_READY; }, kWait));
  auto stun_candidates = OfType(side.channel.session.Seen(), "stun");
  ASSERT_EQ(stun_candidates.size(), 1u);
  EXPECT_EQ(stun_candidates[0].Name, "STUN");
  EXPECT_EQ(stun_candidates[0].Protocol, "udp");
  EXPECT_EQ(stun_candidates[0].IP, "127.0.0.1");  // the server saw us on loopback
  EXPECT_EQ(stun_candidates[0].Port, stun->PortNumber);
  EXPECT_EQ(stun_candidates[0].UserName, stun->LocalUserName);

  auto local = OfType(side.channel.session.Seen(), "local");
  ASSERT_EQ(local.size(), side.net.Addresses().size());
  for (const auto& c : local) EXPECT_EQ(c.Port, udp->PortNumber);
}

// Shortly after boot the engine clock reads less than the server request's interval: the
// STUN candidate still comes with the first answer. The thread is ticked by hand on a
// test clock, which moves 10 ms a pass, as between real ticks.
TEST(StunPortCoturn, CandidateShortlyAfterBoot) {
  fixtures::StunServer coturn;
  coturn.Start();
  for (std::uint64_t boot_ms : {0ull, 5ull, 59'000ull, 16ull * 60'000}) {
    SCOPED_TRACE(testing::Message() << "clock " << boot_ms << " ms");
    platform::ManualClock clock{platform::Clock::FromMs(boot_ms)};
    tServer server;
    server.Set({coturn.address(), coturn.port(), RandomString(16), RandomString(16)});
    tBaseThread thread{nullptr, &clock};
    Channel channel{&thread};
    tPortList ports{&thread};
    ports.Channel = &channel.object;
    auto* stun = static_cast<tStunPort*>(ports.AddPort("STUN", "udp", PORT_STUN, &server));
    ports.Start();
    int passes = 0;
    while (OfType(channel.session.Seen(), "stun").empty() && passes < 300) {
      thread.Tick();
      ++passes;
      if (stun->Sock->Handle() >= 0) Readable(*stun, 20);
      clock.Advance(std::chrono::milliseconds(10));
    }
    auto found = OfType(channel.session.Seen(), "stun");
    ASSERT_EQ(found.size(), 1u) << fixtures::TailOfFile(coturn.log());
    EXPECT_EQ(found[0].IP, "127.0.0.1");
    EXPECT_EQ(found[0].Port, stun->PortNumber);
  }
}

// Two ports on their own threads check each other until both can write and read.
TEST(ConnectivityCheck, TwoUdpPortsOnLoopbackBecomeWritableAndReadable) {
  Side a("a"), b("b");
  tPort* pa = a.ports.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &a.net);
  tPort* pb = b.ports.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &b.net);
  tStunRequest ca(&a.thread, pa), cb(&b.thread, pb);
  std::atomic<int> writable{0}, readable{0};
  for (tStunRequest* c : {&ca, &cb}) {
    c->OnWriteState = [&](std::uint8_t s) { writable += s == STATE_WORKING; };
    c->OnReadState = [&](std::uint8_t s) { readable += s == STATE_WORKING; };
  }
  a.ports.Start();
  b.ports.Start();
  a.thread.Start();
  b.thread.Start();
  ASSERT_TRUE(
      WaitUntil([&] { return pa->SendState == SEND_READY && pb->SendState == SEND_READY; }, kWait));
  // Each side knows the other as a remote candidate: loopback address, port, fragment.
  ca.Remote = {"127.0.0.1", pb->PortNumber, pb->LocalUserName, ""};
  cb.Remote = {"127.0.0.1", pa->PortNumber, pa->LocalUserName, ""};
  Attach(*pa, ca);
  Attach(*pb, cb);
  ca.Start();
  cb.Start();

  ASSERT_TRUE(WaitUntil(
      [&] {
        return writable == 2 && readable == 2 && ca.ResponseCount >= 2 && cb.ResponseCount >= 2;
      },
      kWait));
  a.thread.Stop();
  b.thread.Stop();
  for (tStunRequest* c : {&ca, &cb}) {
    EXPECT_EQ(c->WriteState, STATE_WORKING);
    EXPECT_EQ(c->ReadState, STATE_WORKING);
    EXPECT_EQ(c->TimeoutCount, 0);
    EXPECT_LE(c->LastRtt, tStunRequest::kLateResponseMs);
  }
}

// inner --- NAT --- outer (coturn). Seen from outside, the inner side is the NAT's outer
// address; the router itself, on the outer network, is seen as it is.
TEST(StunThroughNat, CandidateShowsTheAddressTheServerSees) {
  std::string why;
  if (!fixtures::CanUseNetns(&why)) GTEST_SKIP() << "skipped: " << why;
  fixtures::NatTopology net;
  fixtures::StunServer coturn(net.outer_ip, net.outer.name());
  coturn.Start();

  struct Row {
    const fixtures::NetNamespace& where;
    std::string local_ip;
    std::string seen_as;
  } rows[] = {{net.inner, net.inner_ip, net.router_outside_ip},
              {net.router, net.router_outside_ip, net.router_outside_ip}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where.name());
    std::vector<CandidateSeen> seen;
    fixtures::RunInNamespace(row.where.name(), [&] {
      // The worker thread starts in here and so lives in this namespace.
      tServer server;
      server.Set({coturn.address(), coturn.port(), RandomString(16), RandomString(16)});
      Side side;
      side.ports.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &side.net);
      side.ports.AddPort("STUN", "udp", PORT_STUN, &server);
      side.ports.Start();
      side.thread.Start();
      WaitUntil([&] { return !OfType(side.channel.session.Seen(), "stun").empty(); }, kWait);
      side.thread.Stop();
      seen = side.channel.session.Seen();
    });
    auto stun = OfType(seen, "stun");
    ASSERT_EQ(stun.size(), 1u) << fixtures::TailOfFile(coturn.log());
    EXPECT_EQ(stun[0].IP, row.seen_as);
    auto local = OfType(seen, "local");
    bool has_local = false;
    for (const auto& c : local) has_local = has_local || c.IP == row.local_ip;
    EXPECT_TRUE(has_local) << "no local candidate " << row.local_ip;
  }
}

}  // namespace
}  // namespace quillet::p2p
