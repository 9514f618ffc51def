// The TCP port's framing and streams, the relay port against the relay fixture, and the
// connection list's rules, on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/relay.h"
#include "p2p/connection.h"
#include "p2p/relay.h"
#include "p2p/tcp.h"
#include "p2p_helpers.h"
#include "session_helpers.h"

namespace quillet::p2p {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using fixtures::WaitUntil;

// ---- framing ----

TEST(FrameReader, MessagesComeOutWholeAndOnePerCall) {
  // The 300-byte message framed becomes 302 bytes: the 2-byte length prefix plus the body, so
  // substr(0, 150) and substr(150) each leave half of it.
  std::string big(300, 'x');
  std::string frame = FrameMessage(big);
  // feeds and out line up by index: feed i goes in just before call i, whose result is compared
  // with out[i].
  struct Row {
    const char* name;
    std::vector<std::string> feeds;  // one feed before each call
    std::vector<std::string> out;    // what each call yields ("-" for nothing)
  } rows[] = {
      {"split in two reads", {frame.substr(0, 150), frame.substr(150)}, {"-", big}},
      {"two in one read", {FrameMessage("ab") + FrameMessage("cde"), ""}, {"ab", "cde"}},
      {"prefix alone", {std::string("\0\5", 2), "hello"}, {"-", "hello"}},
      {"frame then a piece",
       {FrameMessage("one") + std::string("\0", 1), std::string("\3two"), ""},
       {"one", "two", "-"}},
  };
  // A new reader per row, so bytes left over by one row cannot complete a message in the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tFrameReader reader;
    for (std::size_t i = 0; i < row.feeds.size(); ++i) {
      reader.Feed(row.feeds[i]);
      std::string got;
      // Next hands out at most one message per call, which is why "two in one read" needs a second
      // call with an empty feed to get "cde".
      std::string result = reader.Next(got) ? got : "-";
      EXPECT_EQ(result, row.out[i]) << "call " << i;
    }
  }
  // A body of 65536 bytes cannot be described by a 2-byte prefix, so nothing is framed; 65535
  // gives 2 + 65535 = 65537 bytes.
  EXPECT_EQ(FrameMessage(std::string(65536, 'x')), "");
  EXPECT_EQ(FrameMessage(std::string(65535, 'x')).size(), 65537u);
}

// ---- the TCP port ----

class TcpPortTest : public testing::Test {
 protected:
  void SetUp() override {
    // The port's receivers and candidates are tied to the channel object, so it has to be set
    // before the port is added.
    ports_.Channel = &channel_.object;
    port_ = static_cast<tTCPPort*>(
        ports_.AddPort("TCP", "tcp", PORT_LOCAL, nullptr, nullptr, nullptr, &net_));
    // The receiver keeps a copy of the data and the sender's port, releases the packet and returns
    // 1.
    port_->AddReceiver(&channel_.object, [this](tPort&, std::unique_ptr<tPacket>& p) {
      got_.push_back(p->Data);
      from_port_ = p->RemotePort;
      p.reset();
      return 1;
    });
    port_->Start();
    // The tests read the port's send state and candidates straight after SetUp, so one pass of the
    // thread must follow Start.
    Pass();
  }
  // Nothing the port does on the worker thread runs between calls: each pass is one manual tick of
  // a thread driven by a manual clock.
  void Pass() { thread_.Tick(); }

  // Members are built in declaration order: the clock must exist before the thread, and the thread
  // before the channel, network info and port list that take its address.
  platform::ManualClock clock_{testing_support::kShortlyAfterBoot};
  tBaseThread thread_{nullptr, &clock_};
  Channel channel_{&thread_};
  tNetworkInfo net_{&thread_, [] { return std::vector<std::string>{"127.0.0.1"}; }};
  tPortList ports_{&thread_};
  tTCPPort* port_ = nullptr;
  std::vector<std::string> got_;
  int from_port_ = 0;
};

// Blocking connect to a loopback port; on failure the socket is closed and -1 returned.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True only when the option can be read and is set; a failed getsockopt counts as not set.
bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

TEST_F(TcpPortTest, AcceptedStreamDeliversEveryCompleteMessageOfAPass) {
  EXPECT_EQ(port_->SendState, SEND_READY);
  // The port's text is "TCP" followed by its own listening port number.
  EXPECT_EQ(port_->ClassText, "TCP" + std::to_string(port_->PortNumber));
  ASSERT_EQ(port_->Candidates->Count(), 1);
  EXPECT_EQ(port_->Candidates->Candidate(0)->Protocol, "tcp");
  int fd = Connect(port_->PortNumber);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitUntil([&] { return port_->StreamCount() == 1; }, 3s));
  // Small messages are not held back for the peer's delayed acknowledgement.
  EXPECT_TRUE(NoDelay(port_->Sockets->Sockets.Get(0)->Handle()));
  std::string frame = FrameMessage(std::string(300, 'm'));
  // 150 of the 302 framed bytes; the sleep gives them time to reach the accepted socket before the
  // passes read them.
  ASSERT_EQ(::send(fd, frame.data(), 150, 0), 150);
  std::this_thread::sleep_for(50ms);
  Pass();
  Pass();
  // Half a message yields nothing, even across two passes.
  EXPECT_TRUE(got_.empty());
  // The remaining 302 - 150 = 152 bytes complete the message, which must then come out in a single
  // pass.
  ASSERT_EQ(::send(fd, frame.data() + 150, 152, 0), 152);
  std::this_thread::sleep_for(50ms);
  Pass();
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0], std::string(300, 'm'));

  // Two whole messages and the start of a third in one read: both go on in one pass.
  std::string more = FrameMessage("first") + FrameMessage("second") + FrameMessage("third");
  // Everything but the last two bytes: "first" and "second" are whole, and 5 of the 7 bytes of the
  // "third" frame arrive.
  ASSERT_EQ(::send(fd, more.data(), more.size() - 2, 0), static_cast<ssize_t>(more.size() - 2));
  std::this_thread::sleep_for(50ms);
  Pass();
  ASSERT_EQ(got_.size(), 3u);
  EXPECT_EQ(got_[1], "first");
  EXPECT_EQ(got_[2], "second");
  // The last two bytes finish the third frame, which was held over from the earlier read.
  ASSERT_EQ(::send(fd, more.data() + more.size() - 2, 2, 0), 2);
  std::this_thread::sleep_for(50ms);
  Pass();
  ASSERT_EQ(got_.size(), 4u);
  EXPECT_EQ(got_[3], "third");

  // The peer goes: the stream is closed and removed.
  ::close(fd);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The pass runs inside the condition because the closed peer is only noticed and its
        // stream removed during a pass.
        Pass();
        return port_->StreamCount() == 0;
      },
      3s));
}

TEST_F(TcpPortTest, SendingOpensOneStreamAndReusesIt) {
  std::uint16_t listen_port = 0;
  // Bound to port 0 on loopback so the kernel chooses a free port, which getsockname then reads
  // back.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen_port = ntohs(a.sin_port);

  // Each send is followed by one pass; all three must go out on the single stream the first send
  // opened.
  for (const char* text : {"one", "two", "three"}) {
    tPacket p;
    p.Data = text;
    p.RemoteIP = "127.0.0.1";
    p.RemotePort = listen_port;
    EXPECT_EQ(port_->SendPacket(p), PKT_SENT);
    Pass();
  }
  EXPECT_EQ(port_->StreamCount(), 1);
  EXPECT_TRUE(NoDelay(port_->Sockets->Sockets.Get(0)->Handle()));
  // The port's connection waits in the listen backlog until it is accepted here.
  int fd = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::string all;
  std::string want = FrameMessage("one") + FrameMessage("two") + FrameMessage("three");
  // TCP may split or merge the writes, so reading continues until the full three frames have
  // arrived.
  while (all.size() < want.size()) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    all.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(all, want);
  // No readiness on the listener within 100 ms means no second connection is waiting.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "a second stream was opened";
  // The answer comes back on the same stream, from the address we sent to.
  std::string answer = FrameMessage("back");
  ::send(fd, answer.data(), answer.size(), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        Pass();
        return !got_.empty();
      },
      3s));
  // The reply is read from the outgoing stream rather than from a new accepted one.
  EXPECT_EQ(got_[0], "back");
  // The reported source port is the listener's port, the address the packets were sent to.
  EXPECT_EQ(from_port_, listen_port);
  ::close(fd);
  ::close(listener);
}

// ---- relay messages from the server ----

TEST(TurnReceive, WhatTheRelaySendsIsUnwrappedOrConsumed) {
  platform::ManualClock clock{testing_support::kShortlyAfterBoot};
  tBaseThread thread(nullptr, &clock);
  tPortList ports(&thread);
  auto* relay = static_cast<tRelayPort*>(ports.AddPort("Relay", "udp", PORT_RELAY));
  // One entry is shared by every row, so a mode set by one row carries over to the rows after it.
  tEntry entry(&thread, relay);
  entry.RemoteIP = "9.9.9.9";
  entry.RemotePort = 9;
  tTurnRequest turn(&thread, &entry, relay);

  // Builds and encodes a message of the given type with a random 16-character transaction id,
  // letting add put in the attributes.
  auto message = [](std::uint16_t type, auto add) {
    tSTUNMsg m;
    m.MsgType = type;
    m.TransactionId = RandomString(16);
    add(m);
    return m.Encode();
  };
  // handed_on says whether a packet comes out; ip, port and payload describe it, an empty payload
  // means unchecked, and bare is the entry's mode expected afterwards.
  struct Row {
    const char* name;
    std::string data;
    bool handed_on;
    std::string ip = {};
    int port = 0;
    std::string payload = {};
    std::uint8_t bare = 0;
  } rows[] = {
      {"data indication",
       message(STUN_DATA_INDICATION,
               [](tSTUNMsg& m) {
                 m.AddAddress(STUN_ATTR_SOURCE_ADDRESS2, 1, "1.2.3.4", 5000);
                 m.AddRaw(STUN_ATTR_DATA, "0123456789");
               }),
       true, "1.2.3.4", 5000, "0123456789", 0},
      {"indication without source",
       message(STUN_DATA_INDICATION, [](tSTUNMsg& m) { m.AddRaw(STUN_ATTR_DATA, "x"); }), false},
      {"indication without data",
       message(STUN_DATA_INDICATION,
               [](tSTUNMsg& m) { m.AddAddress(STUN_ATTR_SOURCE_ADDRESS2, 1, "1.2.3.4", 1); }),
       false},
      {"send response without the option", message(STUN_SEND_RESPONSE, [](tSTUNMsg&) {}), false},
      {"send error", message(STUN_SEND_ERROR_RESPONSE, [](tSTUNMsg&) {}), false},
      {"bare data", "\x80plain", true, "9.9.9.9", 9, "\x80plain", 0},
      {"send response confirming bare",
       message(STUN_SEND_RESPONSE, [](tSTUNMsg& m) { m.AddInt(STUN_ATTR_OPTIONS, 1); }), true,
       "9.9.9.9", 9, "", 1},
  };
  // Rows run in order on the same entry: the last row is the only one that sets the bare mode, so
  // moving it earlier would change what later rows expect.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = std::make_unique<tPacket>();
    p->Data = row.data;
    p->RemoteIP = "9.9.9.9";
    p->RemotePort = 9;
    auto out = turn.TurnReceive(std::move(p));
    ASSERT_EQ(out != nullptr, row.handed_on);
    EXPECT_EQ(entry.BareMode, row.bare);
    if (!out) continue;
    EXPECT_EQ(out->RemoteIP, row.ip);
    EXPECT_EQ(out->RemotePort, row.port);
    if (!row.payload.empty()) {
      EXPECT_EQ(out->Data, row.payload);
    }
    // Relayed on the result follows the entry's bare mode: set only after the send response that
    // carries the option.
    EXPECT_EQ(out->Relayed, row.bare);
  }
}

// ---- the relay port against the relay fixture ----

class RelayPortTest : public testing::Test {
 protected:
  void SetUp() override {
    // The relay time-out is cut to 300 ms so unanswered transports are given up on quickly; the
    // previous settings are kept to put back in TearDown.
    saved_ = GetP2PSettings();
    tP2PSettings s = saved_;
    s.RelayTimeoutMs = 300;
    SetP2PSettings(s);
    ports_.Channel = &channel_.object;
  }
  void TearDown() override {
    // The worker thread is stopped before the settings are restored, so it never runs with the
    // test's values changed underneath it.
    thread_.Stop();
    SetP2PSettings(saved_);
  }
  // Starts a relay port at the fixture.
  tRelayPort* Start(fixtures::RelayServer& relay) {
    // The same fixture and credentials on its UDP, TCP and SSL ports, one server for each
    // transport.
    servers_[0].Set({relay.address(), relay.udp_port(), "relayuser", "pw"});
    servers_[1].Set({relay.address(), relay.tcp_port(), "relayuser", "pw"});
    servers_[2].Set({relay.address(), relay.ssl_port(), "relayuser", "pw"});
    auto* port = static_cast<tRelayPort*>(
        ports_.AddPort("Relay", "udp", PORT_RELAY, &servers_[0], &servers_[1], &servers_[2]));
    // The handler runs on the worker thread while the tests read the list from their own thread,
    // hence the lock on both sides.
    port->OnUnknownAddress = [this](tPort&, std::unique_ptr<tPacket> p) {
      std::lock_guard lock(mutex_);
      unknown_.push_back(std::move(p));
    };
    port->Start();
    // This thread is a real running thread, unlike the manually ticked ones elsewhere in this
    // file.
    thread_.Start();
    return port;
  }
  // The channel's session records every candidate it saw; only the relay ones are kept.
  std::vector<CandidateSeen> Relayed() {
    std::vector<CandidateSeen> out;
    for (const auto& c : channel_.session.Seen()) {
      if (c.Type == "relay") out.push_back(c);
    }
    return out;
  }

  tP2PSettings saved_;
  std::array<tServer, 3> servers_;
  tBaseThread thread_;
  Channel channel_{&thread_};
  tPortList ports_{&thread_};
  std::mutex mutex_;
  std::vector<std::unique_ptr<tPacket>> unknown_;
};

TEST_F(RelayPortTest, UnansweredAllocationsMoveTheEntryToTheNextTransport) {
  using R = fixtures::RelayServer;
  struct Row {
    const char* name;
    bool answer_udp, answer_tcp, wrong_greeting;
    int transport;  // -1: never usable
  } rows[] = {{"udp", true, true, false, R::kUdp},
              {"tcp", false, true, false, R::kTcp},
              {"ssltcp", false, false, false, R::kSsl},
              {"ssltcp with a foreign greeting", false, false, true, -1}};
  // Each row gets its own fixture but shares the channel, so relay candidates from earlier rows
  // are counted in before and not mistaken for new ones.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    R::Options o;
    o.answer_udp = row.answer_udp;
    o.answer_tcp = row.answer_tcp;
    o.wrong_greeting = row.wrong_greeting;
    R relay(o);
    relay.Start();
    std::size_t before = Relayed().size();
    tRelayPort* port = Start(relay);
    if (row.transport < 0) {
      // Well past several 300 ms time-outs, long enough for every transport to be tried.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(Relayed().size(), before);
      // The entry is read on the worker thread so the test does not race the engine.
      auto state = OnWorker(*port, [&] {
        tEntry* e = port->Entries->Entry(0);
        return std::tuple{e->Transport, e->Established, e->Exhausted};
      });
      // With the foreign greeting the entry ends on SSL TCP, neither established nor marked
      // exhausted.
      EXPECT_EQ(state, std::tuple(RELAY_SSLTCP, std::uint8_t{0}, std::uint8_t{0}));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Relayed().size() > before; }, 5s));
      CandidateSeen c = Relayed().back();
      EXPECT_EQ(c.Name, "relay");
      EXPECT_EQ(c.Protocol, "udp");
      EXPECT_EQ(c.IP, "127.0.0.1");
      EXPECT_EQ(c.UserName, "relayuser");
      auto transport = OnWorker(*port, [&] { return port->Entries->Entry(0)->Transport; });
      EXPECT_EQ(transport, row.transport);
      // Exactly one allocation reached the transport the entry settled on.
      EXPECT_EQ(relay.stats().allocations[row.transport], 1);
      EXPECT_EQ(relay.stats().usernames.at(0), "relayuser");
      EXPECT_EQ(port->SendState, SEND_READY);
    }
    // The thread is stopped and the ports cleared so the next row's port is again entry 0 of a
    // fresh port.
    thread_.Stop();
    ports_.Clear();
  }
}

TEST_F(RelayPortTest, DataIndicationsArriveAndSendsGoBareOnceConfirmed) {
  fixtures::RelayServer relay;
  relay.Start();
  tRelayPort* port = Start(relay);
  ASSERT_TRUE(WaitUntil([&] { return !Relayed().empty(); }, 5s));
  CandidateSeen allocated = Relayed().front();

  // A peer writes to the allocated address: it comes out of the port as its own packet.
  Peer peer;
  // The peer writes to the relayed address the port was allocated.
  peer.Send("0123456789", {"", allocated.IP, allocated.Port});
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return !unknown_.empty();
      },
      3s));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(unknown_[0]->Data, "0123456789");
    EXPECT_EQ(unknown_[0]->RemoteIP, "127.0.0.1");
    EXPECT_EQ(unknown_[0]->RemotePort, peer.port());
    // The packet arrives from the peer's own address, not the relay's, and is tagged as received
    // through the relay.
    EXPECT_EQ(unknown_[0]->Tag, "relayrcv");
  }

  // SendPacket is run on the worker thread so it does not race the engine.
  auto send = [&](const std::string& text) {
    return OnWorker(*port, [&] {
      tPacket p;
      p.Data = text;
      p.RemoteIP = "127.0.0.1";
      p.RemotePort = peer.port();
      return port->SendPacket(p);
    });
  };
  // The first send goes out wrapped; the relay's answer switches the entry to bare mode.
  EXPECT_EQ(send("one"), PKT_SENT);
  ASSERT_TRUE(WaitUntil(
      [&] { return OnWorker(*port, [&] { return port->Entries->Entry(0)->BareMode; }) == 1; }, 3s));
  // Sent once bare mode is confirmed, so this one goes out unwrapped.
  EXPECT_EQ(send("two"), PKT_SENT);
  for (const char* want : {"one", "two"}) {
    std::string data;
    tSocketAddress from;
    ASSERT_TRUE(peer.Read(data, from));
    EXPECT_EQ(data, want);
    // The relay forwards both from the allocated port, whichever way they were sent.
    EXPECT_EQ(from.Port, allocated.Port);
  }
  // One wrapped and one bare send: the switch happened between the two.
  EXPECT_EQ(relay.stats().wrapped_sends, 1);
  EXPECT_EQ(relay.stats().bare_sends, 1);
}

// ---- connections ----

class ConnectionListTest : public testing::Test {
 protected:
  void SetUp() override {
    udp_ = ports_.AddPort("UDP", "udp", PORT_LOCAL);
    relay_ = ports_.AddPort("Relay", "udp", PORT_RELAY);
    // The local UDP port gets one loopback candidate; the relay port gets none.
    udp_->Candidates->AddCandidate("rtp", "u", "p", "local", "0", "udp", {"", "127.0.0.1", 1}, 1.0,
                                   0);
  }
  tCandidateItem* Remote(const std::string& type, const std::string& protocol, int port,
                         double preference = 1.0) {
    return remotes_.AddCandidate("rtp", "frag", "pw", type, "0", protocol, {"", "10.0.0.1", port},
                                 preference, 0);
  }

  platform::ManualClock clock_{testing_support::kShortlyAfterBoot};
  tBaseThread thread_{nullptr, &clock_};
  tPortList ports_{&thread_};
  tCandidateList remotes_{&thread_};
  tConnectionList list_{&thread_};
  tPort* udp_ = nullptr;
  tPort* relay_ = nullptr;
};

TEST_F(ConnectionListTest, PairsAreMadeOnceAndOnlyWhenTheyFit) {
  // A TCP remote does not fit the UDP port and gives -1.
  EXPECT_EQ(list_.CreateConnection(udp_, Remote("local", "tcp", 1)), -1);
  tCandidateItem* r = Remote("local", "udp", 2);
  EXPECT_EQ(list_.CreateConnection(udp_, r), 0);  // the first index
  EXPECT_EQ(list_.Count(), 1);
  // The same pair again returns the existing index and adds nothing.
  EXPECT_EQ(list_.CreateConnection(udp_, r), 0);
  EXPECT_EQ(list_.Count(), 1);
  // A relay remote on the relay port is refused with -2, while a local remote on the same port is
  // accepted.
  EXPECT_EQ(list_.CreateConnection(relay_, Remote("relay", "udp", 3)), -2);
  EXPECT_EQ(list_.CreateConnection(relay_, r), 1);
  // Names count from 1, so index 1 is "Con2", and its check is named after it.
  EXPECT_EQ(list_.Connection(1)->ClassText, "Con2");
  EXPECT_EQ(list_.Connection(1)->Check->ClassText, "Con2_Req");
  // Counted per remote candidate and per port: r has two pairs, the UDP port only one, since the
  // duplicate added nothing.
  EXPECT_EQ(r->ConnectionCount, 2);
  EXPECT_EQ(udp_->ConnectionCount, 1);
}

TEST_F(ConnectionListTest, TheBestIsChosenByStatesThenPreferenceThenRoundTrip) {
  struct Side {
    std::uint8_t write, read;
    double preference;
    std::uint32_t rtt;
  };
  struct Row {
    const char* name;
    Side first, second;
    // From the rows, only write state 0 qualifies; among those a lower read state wins, then a
    // higher preference, then a smaller round trip, and a full tie keeps the earlier connection.
    int winner;  // 1, 2, or 0 for none
  } rows[] = {
      {"smaller round trip", {0, 0, 1, 10}, {0, 0, 1, 5}, 2},
      {"full tie keeps the earlier", {0, 0, 1, 5}, {0, 0, 1, 5}, 1},
      {"writable but not readable still counts", {0, 4, 1, 5}, {4, 0, 1, 1}, 1},
      {"nothing writable", {4, 0, 1, 5}, {2, 0, 1, 5}, 0},
      {"lower read state", {0, 2, 1, 1}, {0, 0, 1, 9}, 2},
      {"higher preference", {0, 0, 0.5, 1}, {0, 0, 1.0, 9}, 2},
      {"lower write state first", {2, 0, 1, 1}, {0, 4, 0.1, 9}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh list per row, so each row's pair holds indices 0 and 1.
    tConnectionList list(&thread_);
    tCandidateItem* r1 = Remote("local", "udp", 10, row.first.preference);
    tCandidateItem* r2 = Remote("local", "udp", 11, row.second.preference);
    list.CreateConnection(udp_, r1);
    list.CreateConnection(udp_, r2);
    const Side* sides[] = {&row.first, &row.second};
    for (int i = 0; i < 2; ++i) {
      tConnection* c = list.Connection(i);
      ASSERT_NE(c, nullptr);
      c->WriteState = sides[i]->write;
      c->ReadState = sides[i]->read;
      c->Check->LastRtt = sides[i]->rtt;
    }
    tConnection* best = list.SelectBest();
    tConnection* want = row.winner ? list.Connection(row.winner - 1) : nullptr;
    EXPECT_EQ(best, want);
    // BestInfo is valid exactly when a best connection exists.
    EXPECT_EQ(list.BestInfo().Valid, want != nullptr);
  }
}

TEST_F(ConnectionListTest, ABadConnectionGoesAtTheNextSend) {
  list_.CreateConnection(udp_, Remote("local", "udp", 2));
  tConnection* c = list_.Connection(0);
  ASSERT_NE(c, nullptr);
  // Four time-outs in a row leave the write state unchanged.
  for (int i = 0; i < 4; ++i) c->Check->SetWriteState(STATE_TIMEOUT);
  EXPECT_EQ(c->WriteState, STATE_UNKNOWN);  // four time-outs are not enough
  c->Check->SetWriteState(STATE_TIMEOUT);
  EXPECT_EQ(c->WriteState, STATE_TIMEOUT);
  // A write time-out alone keeps the connection in the port's generation; the read time-out after
  // it marks it -1.
  EXPECT_EQ(c->Generation, udp_->Generation);
  c->Check->SetReadState(STATE_TIMEOUT);
  EXPECT_EQ(c->Generation, -1);
  // Marking the connection does not remove it; it stays counted until the next send.
  EXPECT_EQ(list_.Count(), 1);
  tPacket p;
  p.Data = "data";
  // The send finds only the marked connection, fails, and removes it, which also drops the port's
  // count to 0.
  list_.Send(p);
  EXPECT_EQ(p.Status, PKT_FAILED);
  EXPECT_EQ(list_.Count(), 0);
  EXPECT_EQ(udp_->ConnectionCount, 0);
}

// Data from the right address but another port is not the connection's.
TEST(ConnectionReceive, DataFromAnotherSourcePortReachesUnknownAddress) {
  platform::ManualClock clock{testing_support::kShortlyAfterBoot};
  tBaseThread thread(nullptr, &clock);
  tPortList ports(&thread);
  tCandidateList remotes(&thread);
  tConnectionList list(&thread);
  tNetworkInfo net(&thread, [] { return std::vector<std::string>{"127.0.0.1"}; });
  tPort* port = ports.AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, &net);
  Peer known, other;
  // The connection is paired with known's port only, so other's datagram, from the same address,
  // does not match it.
  tCandidateItem* r = remotes.AddCandidate("rtp", "frag", "pw", "local", "0", "udp",
                                           {"", "127.0.0.1", known.port()}, 1.0, 0);
  list.CreateConnection(port, r);
  std::vector<std::string> delivered, unknown;
  list.SetReceiveHandler(
      [&](tConnection&, std::unique_ptr<tPacket> p) { delivered.push_back(p->Data); });
  port->OnUnknownAddress = [&](tPort&, std::unique_ptr<tPacket> p) { unknown.push_back(p->Data); };
  port->Start();
  list.Start();
  thread.Tick();
  other.Send("stranger", {"", "127.0.0.1", port->PortNumber});
  known.Send("friend", {"", "127.0.0.1", port->PortNumber});
  ASSERT_TRUE(Readable(*port));
  std::this_thread::sleep_for(20ms);
  // One tick after the sleep handles both datagrams.
  thread.Tick();
  EXPECT_EQ(unknown, std::vector<std::string>{"stranger"});
  EXPECT_EQ(delivered, std::vector<std::string>{"friend"});
  // Only "friend", 6 bytes, is counted; the 8 bytes of "stranger" went to the unknown-address
  // handler.
  EXPECT_EQ(list.Connection(0)->BytesReceived, 6u);
}

}  // namespace
}  // namespace quillet::p2p
