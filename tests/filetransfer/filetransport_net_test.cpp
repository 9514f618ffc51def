// File-share session objects with their real threads and sockets: on loopback, and
// between network namespaces (root only): over a path with delay and loss, between peers
// behind NATs that meet through what the STUN server sees, and through the relay when
// there is no direct path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "delay_line.h"
#include "filetransfer/filetransport.h"
#include "fixtures/coturn.h"
#include "fixtures/netns.h"
#include "fixtures/relay.h"
#include "netns_helpers.h"
#include "session_helpers.h"

namespace quillet::filetransfer {
namespace {

using namespace p2p;

using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char* kShare = "share1";
constexpr const char* kRequest =
    "GET /files/report.pdf HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"
    "Host:alice@example.test/home\r\nUser-Agent: Quillet\r\n\r\n";

char PatternAt(std::size_t i) {
  return static_cast<char>((i * 131 + i / 977) & 0xFF);
}

// One side of a share: what it was told, checked as it arrives.
struct ShareEnd {
  ShareEnd(platform::EventLoop& loop, tP2POptions options = {})
      : t(std::make_unique<tFileTransport>(loop, std::move(options))) {
    t->OnCandidate = [this](tP2P&, const TJingleCandidate& c) {
      candidates.push_back(c);
      if (forward) forward(c);
    };
    t->OnReceiveData = [this](tP2P& sender, pReceiveData d) {
      EXPECT_EQ(&sender, t.get());
      EXPECT_EQ(d->ChannelName, kShare);
      EXPECT_GT(d->Length, 0);
      EXPECT_LE(d->Length, 5000);
      ++packets;
      if (on_data) on_data(std::string_view(d->Buffer, static_cast<std::size_t>(d->Length)));
    };
    t->OnStatus = [this](tFileTransport& sender, const std::string& kind, std::int64_t count) {
      EXPECT_EQ(&sender, t.get());
      EXPECT_EQ(sender.Name, kShare);
      EXPECT_EQ(kind, "status");
      status.push_back(count);
    };
    t->OnClose = [this](tFileTransport&, int error) { closed.push_back(error); };
  }

  tConnectionInfo best() const { return t->Channels->Find(kShare)->BestInfo(); }

  std::unique_ptr<tFileTransport> t;
  std::vector<TJingleCandidate> candidates;
  std::function<void(const TJingleCandidate&)> forward;
  std::function<void(std::string_view)> on_data;
  int packets = 0;
  std::vector<std::int64_t> status;
  std::vector<int> closed;
};

// b asks with the request; once a has it whole, a hands `size` bytes to SendData in
// 5000-byte pieces at once (the commands wait while the send buffer is full); b compares
// every byte as it comes.
void Transfer(platform::SimpleEventLoop& loop, ShareEnd& a, ShareEnd& b, std::size_t size,
              std::chrono::milliseconds timeout, const std::function<void()>& add_channels) {
  std::string request;
  bool answered = false;
  a.on_data = [&](std::string_view bytes) {
    request.append(bytes);
    if (answered || request.size() < std::string_view(kRequest).size()) return;
    answered = true;
    std::string piece;
    for (std::size_t at = 0; at < size; at += 5000) {
      piece.clear();
      for (std::size_t i = at; i < std::min(size, at + 5000); ++i) piece.push_back(PatternAt(i));
      ASSERT_EQ(a.t->SendData(kShare, piece), static_cast<int>(piece.size()));
    }
  };
  std::size_t received = 0, wrong = 0;
  b.on_data = [&](std::string_view bytes) {
    for (char c : bytes) wrong += c != PatternAt(received++);
  };
  add_channels();
  EXPECT_EQ(a.t->Name, kShare);
  const auto started = std::chrono::steady_clock::now();
  a.t->StartOffer();
  b.t->StartRequest(kRequest);

  const auto total = static_cast<std::int64_t>(size);
  bool done = Eventually(
      loop, [&] { return received >= size && !a.status.empty() && a.status.back() == total; },
      timeout);
  EXPECT_TRUE(done) << "received " << received << " of " << size << ", acknowledged "
                    << (a.status.empty() ? 0 : a.status.back());
  std::cout << size / 1024 << " KB in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
            << " s" << std::endl;
  EXPECT_EQ(request, kRequest);
  EXPECT_EQ(received, size);
  EXPECT_EQ(wrong, 0u);
  ASSERT_FALSE(a.status.empty());
  for (std::size_t i = 1; i < a.status.size(); ++i) EXPECT_GT(a.status[i], a.status[i - 1]);
  EXPECT_EQ(a.status.back(), total);
  // The requester's stream carried only the request: below the reporting step.
  EXPECT_TRUE(b.status.empty());
  EXPECT_TRUE(a.closed.empty());
  EXPECT_TRUE(b.closed.empty());
}

class FileTransportTest : public testing::Test {
 protected:
  platform::SimpleEventLoop loop_;
};

TEST_F(FileTransportTest, FiveMegabytesOverLoopbackThenEverythingStops) {
  int threads = ThreadCount(), fds = OpenFdCount();
  {
    ShareEnd a(loop_, Loopback()), b(loop_, Loopback());
    a.forward = [&](const TJingleCandidate& c) {
      if (UdpLocal(c)) b.t->AddRemoteCandidate(kShare, c);
    };
    b.forward = [&](const TJingleCandidate& c) {
      if (UdpLocal(c)) a.t->AddRemoteCandidate(kShare, c);
    };
    Transfer(loop_, a, b, 5 * 1024 * 1024, 90s, [&] {
      ASSERT_EQ(a.t->AddChannel(kShare), 1);
      ASSERT_EQ(b.t->AddChannel(kShare), 1);
    });
    EXPECT_GE(b.packets, 5 * 1024 * 1024 / 5000);
    // A reset reaching b's channel closes its stream, and that is reported.
    auto* channel = static_cast<tFileTransportChanel*>(b.t->Channels->Channel(0));
    channel->PostCmd(CMD_SELF, nullptr, [channel](tCmdQueItem&) {
      channel->Stream->ReceiveDatagram(
          tSegment::Encode(0, 0, 0, tFileStream::FLAG_RST, 0, 1, 0, ""));
      return CMD_FINISHED;
    });
    EXPECT_TRUE(Eventually(
        loop_, [&] { return !b.closed.empty(); }, 5s));
    EXPECT_EQ(b.closed, std::vector<int>{kErrConnReset});
    EXPECT_TRUE(a.closed.empty());
    a.t->Stop();
    b.t->Stop();
  }
  loop_.ProcessPending();
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(FileTransportTest, DataBeforeTheStreamIsOpenAndUnknownChannels) {
  ShareEnd a(loop_, Loopback());
  EXPECT_EQ(a.t->SendData("nope", "x"), -1);
  a.t->StartOffer();  // no channel yet: nothing happens
  EXPECT_EQ(a.t->AddChannel("s1"), 1);
  EXPECT_EQ(a.t->AddChannel("s2"), 2);
  EXPECT_EQ(a.t->Name, "s2");
  a.t->StartOffer();
  EXPECT_EQ(a.t->SendData("s1", "dropped: nobody to connect to"), 29);
  auto* c = static_cast<tFileTransportChanel*>(a.t->Channels->Find("s1"));
  ASSERT_NE(c, nullptr);
  // Items run in the order posted: by the time this one runs, the offer and the send
  // command have run too. The data was dropped, and the stream still listens (it has no
  // connection to connect over).
  auto seen = OnWorker(*c, [&] {
    const tFileStream& st = *c->Stream;
    return std::vector<std::uint64_t>{st.Mode, st.State, st.SndLen, st.CurrentSend};
  });
  EXPECT_EQ(seen,
            (std::vector<std::uint64_t>{tFileStream::MODE_OFFER, tFileStream::STATE_LISTEN, 0, 0}));
}

// ---- between namespaces, over a slow and lossy path ----

// True when the kernel can delay and drop on an interface of the namespace.
bool AddNetem(const fixtures::NetNamespace& ns, const std::string& dev) {
  try {
    ns.Exec({"tc", "qdisc", "add", "dev", dev, "root", "netem", "delay", "50ms", "loss", "1%"});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

class FileTransportNetnsTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetP2PSettings();
    std::string why;
    if (!fixtures::CanUseNetns(&why)) GTEST_SKIP() << "skipped: " << why;
  }
  void TearDown() override { SetP2PSettings(saved_); }

  // An end whose session thread lives in `ns`.
  std::unique_ptr<ShareEnd> MakeEnd(const fixtures::NetNamespace& ns) {
    fixtures::NetnsScope in(ns.name());
    return std::make_unique<ShareEnd>(loop_);
  }
  // Each channel, with its thread and sockets, in its end's namespace.
  static void AddChannels(const fixtures::PeerTopology& net, ShareEnd& a, ShareEnd& b) {
    {
      fixtures::NetnsScope in(net.a.name());
      ASSERT_EQ(a.t->AddChannel(kShare), 1);
    }
    fixtures::NetnsScope in(net.b.name());
    ASSERT_EQ(b.t->AddChannel(kShare), 1);
  }
  // Every candidate of each end goes to the other, as the call signalling passes them.
  static void PassAllCandidates(ShareEnd& a, ShareEnd& b) {
    a.forward = [&b](const TJingleCandidate& c) { b.t->AddRemoteCandidate(kShare, c); };
    b.forward = [&a](const TJingleCandidate& c) { a.t->AddRemoteCandidate(kShare, c); };
  }

  platform::SimpleEventLoop loop_;
  tP2PSettings saved_;
};

TEST_F(FileTransportNetnsTest, TransferOverAPathWith50msDelayAnd1PercentLoss) {
  fixtures::PeerTopology net({});
  std::unique_ptr<DelayLine> line;
  if (!AddNetem(net.middle, "q-m-a") || !AddNetem(net.middle, "q-m-b")) {
    // The middle stops forwarding; the peers meet only at the delay line there.
    std::cout << "no netem here: a delay line in the middle namespace delays and drops"
              << std::endl;
    net.middle.Nft(
        "table inet quillet_noforward {\n"
        "  chain passing { type filter hook forward priority filter; policy drop; }\n"
        "}\n");
    fixtures::NetnsScope in(net.middle.name());
    line = std::make_unique<DelayLine>(net.middle_ip, 50, 0.01);
  }
  auto a = MakeEnd(net.a), b = MakeEnd(net.b);
  // Side 0 is a, side 1 is b; through the delay line each hears of the other at it.
  auto pass = [&](int side, ShareEnd& to) {
    return [&, side](const TJingleCandidate& c) {
      if (!UdpLocal(c)) return;
      TJingleCandidate copy = c;
      if (line) {
        line->SetReal(side, c.Address, c.Port);
        copy.Address = net.middle_ip;
        copy.Port = line->port(1 - side);
      }
      to.t->AddRemoteCandidate(kShare, copy);
    };
  };
  a->forward = pass(0, *b);
  b->forward = pass(1, *a);
  Transfer(loop_, *a, *b, 512 * 1024, 55s, [&] { AddChannels(net, *a, *b); });
}

// Both peers behind masquerading routers: each can reach the other only at the mapping
// its router made for the STUN port, which coturn in the middle saw and reported.
TEST_F(FileTransportNetnsTest, BehindTwoNatsTheShareGoesToWhatStunSaw) {
  fixtures::PeerTopology net({.nat_a = true, .nat_b = true, .middle_forwards = true});
  auto coturn = StartStun(net);
  auto a = MakeEnd(net.a), b = MakeEnd(net.b);
  PassAllCandidates(*a, *b);
  Transfer(loop_, *a, *b, 512 * 1024, 40s, [&] { AddChannels(net, *a, *b); });

  struct Side {
    const char* name;
    ShareEnd &self, &peer;
    std::string peer_public;
  } sides[] = {{"a", *a, *b, net.public_b()}, {"b", *b, *a, net.public_a()}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    tConnectionInfo best = side.self.best();
    EXPECT_EQ(best.RemoteType, "stun");
    EXPECT_EQ(best.RemoteIP, side.peer_public);
    // The very address and port the peer learnt from coturn and signalled.
    bool signalled = false;
    for (const auto& c : side.peer.candidates) {
      signalled = signalled || (c.CandidateType == "stun" && c.Address == best.RemoteIP &&
                                c.Port == best.RemotePort);
    }
    EXPECT_TRUE(signalled) << best.RemoteIP << ":" << best.RemotePort
                           << " is none of the peer's STUN candidates";
  }
}

// The peers cannot reach each other at all, only the relay in the middle. Blocking its
// UDP, then also its TCP port, moves the share on to the next transport.
TEST_F(FileTransportNetnsTest, WithoutADirectPathTheShareGoesThroughTheRelay) {
  constexpr std::size_t kSize = 256 * 1024;
  tP2PSettings s = GetP2PSettings();
  s.RelayTimeoutMs = 600;  // each unanswered transport is given up quickly
  SetP2PSettings(s);
  for (const auto& row : kRelayCases) {
    SCOPED_TRACE(row.name);
    fixtures::PeerTopology net({.nat_a = false, .nat_b = false, .middle_forwards = false});
    auto relay = StartRelay(net, row);
    auto a = MakeEnd(net.a), b = MakeEnd(net.b);
    PassAllCandidates(*a, *b);
    Transfer(loop_, *a, *b, kSize, 40s, [&] {
      AddChannels(net, *a, *b);
      UseRelay(*a->t, kShare, "relayuserA", *relay);
      UseRelay(*b->t, kShare, "relayuserB", *relay);
    });

    fixtures::RelayServer::Stats stats = relay->stats();
    for (int t = 0; t < 3; ++t) {
      EXPECT_EQ(stats.allocations[t], t == row.transport ? 2 : 0) << "transport " << t;
    }
    // Every segment crossed the relay, and none carries more than Mss bytes.
    auto* channel = static_cast<tFileTransportChanel*>(a->t->Channels->Find(kShare));
    std::uint32_t mss = OnWorker(*channel, [channel] { return channel->Stream->Mss; });
    EXPECT_GE(stats.to_peer[row.transport] + stats.to_client[row.transport],
              static_cast<int>(kSize / mss));
    for (ShareEnd* end : {a.get(), b.get()}) {
      tConnectionInfo best = end->best();
      EXPECT_TRUE(best.PortType == PORT_RELAY || best.RemoteType == "relay")
          << best.Name << " " << best.RemoteType << " " << best.RemoteIP;
    }
  }
}

}  // namespace
}  // namespace quillet::filetransfer
