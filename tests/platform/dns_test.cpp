// Server discovery and name resolution against a private dnsmasq.
#include "platform/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixtures/dns.h"
#include "fixtures/process.h"
#include "platform/http.h"
#include "platform/tcpstream.h"

namespace quillet::platform {
namespace {

// Answers the weighted choice from a list, and notes the sums it was asked to draw from.
struct ScriptedRandom {
  // Values handed out by the drawing function in turn; once they run out, every further draw
  // answers 0.
  std::vector<uint32_t> draws;
  // Held by a shared pointer so the lambda's captured copy and the test see one vector, which the
  // test reads after OrderSrv has drawn.
  std::shared_ptr<std::vector<uint32_t>> sums = std::make_shared<std::vector<uint32_t>>();
  // Each call of the returned function records the sum it was asked for, then answers the next
  // scripted draw capped at that sum: with draws {11} and a sum of 10 it answers 10.
  SrvRandom Get() const {
    return [draws = draws, sums = sums, next = size_t(0)](uint32_t max) mutable {
      sums->push_back(max);
      uint32_t d = next < draws.size() ? draws[next++] : 0;
      // The cap lets one large draw stand for "the last record": in LookupSRV a draw of 100
      // against a sum of 100 answers 100.
      return d < max ? d : max;
    };
  }
};

std::vector<std::string> Names(const std::vector<SrvRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.target);
  return out;
}

// Expected rule: priorities ascend, and within one priority each pick draws from 0 to the weight
// sum and takes the first record whose running sum reaches the draw, weight-0 records first; the
// picked record leaves and the rest are drawn again.
TEST(Dns, OrderSrvByPriorityThenWeightedChoice) {
  struct Case {
    const char* name;
    std::vector<SrvRecord> records;
    std::vector<uint32_t> draws;
    std::vector<std::string> order;
    std::vector<uint32_t> sums;  // the weight sums drawn from, in turn
  };
  // Third case traced: running sums are light 10, heavy 70; a draw of 11 passes 10 and stops at
  // 70, so heavy comes first and light is then drawn alone from a sum of 10.
  const Case cases[] = {
      {"priorities ascending, whatever the answer's order",
       {{10, 0, 1, "ten"}, {5, 0, 1, "five"}, {7, 0, 1, "seven"}},
       {},
       {"five", "seven", "ten"},
       {0, 0, 0}},
      {"a low draw takes the first running sum it reaches",
       {{5, 10, 1, "light"}, {5, 60, 1, "heavy"}},
       {0},
       {"light", "heavy"},
       {70, 60}},
      {"a draw past the first sum takes the heavier",
       {{5, 10, 1, "light"}, {5, 60, 1, "heavy"}},
       {11},
       {"heavy", "light"},
       {70, 10}},
      {"weight 0 stands first in the sums: only a draw of 0 picks it",
       {{5, 60, 1, "heavy"}, {5, 0, 1, "zero"}},
       {1},
       {"heavy", "zero"},
       {60, 0}},
      {"weight 0 drawn",
       {{5, 60, 1, "heavy"}, {5, 0, 1, "zero"}},
       {0},
       {"zero", "heavy"},
       {60, 60}},
      {"each priority drawn on its own",
       {{1, 1, 1, "a1"}, {2, 3, 1, "b3"}, {1, 3, 1, "a3"}, {2, 1, 1, "b1"}},
       {4, 0, 0, 0},
       {"a3", "a1", "b3", "b1"},
       {4, 1, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random{c.draws};
    EXPECT_EQ(Names(OrderSrv(c.records, random.Get())), c.order);
    // The sums show that a draw is made even for a priority holding one record, including a sum of
    // 0 as in the first case.
    EXPECT_EQ(*random.sums, c.sums);
  }
  // An empty record list comes back empty.
  EXPECT_TRUE(OrderSrv({}, DefaultSrvRandom()).empty());
  // The default draws within the sum: every record comes out once.
  EXPECT_EQ(OrderSrv({{1, 5, 1, "x"}, {1, 9, 1, "y"}}, DefaultSrvRandom()).size(), 2u);
}

// A bare IPv4 address gets port 53. Rejected are an empty string, a host name, an empty port, port
// 0, a port above 65535 and a bare IPv6 literal.
TEST(Dns, ParseDnsServer) {
  EXPECT_EQ(ParseDnsServer("127.0.0.1")->port, 53);
  EXPECT_EQ(ParseDnsServer("127.0.0.1:5353")->port, 5353);
  for (const char* bad : {"", "localhost", "127.0.0.1:", "127.0.0.1:0", "1.2.3.4:70000", "::1"}) {
    EXPECT_FALSE(ParseDnsServer(bad)) << bad;
  }
}

// One dnsmasq for the look-up tables.
class DnsTable : public ::testing::Test {
 protected:
  // One dnsmasq serves every DnsTable test. multi.test has priority 5 (zero with weight 0, heavy
  // with weight 100) ahead of priority 10 (backup); only heavy has an address record.
  static void SetUpTestSuite() {
    dns_ = new fixtures::DnsServer;
    // Two priorities; in the first, weight 0 and weight 100.
    dns_->AddSrv("_xmpp-client._tcp.multi.test", "backup.multi.test", 5300, 10, 0);
    dns_->AddSrv("_xmpp-client._tcp.multi.test", "zero.multi.test", 5301, 5, 0);
    dns_->AddSrv("_xmpp-client._tcp.multi.test", "heavy.multi.test", 5302, 5, 100);
    dns_->AddHost("heavy.multi.test", "127.0.0.7");
    // The closed.test case expects this entry to make LookupSRV answer kNotAvailable.
    dns_->AddNoService("_xmpp-client._tcp.closed.test");
    dns_->AddHost("closed.test", "127.0.0.1");  // there, but the SRV record says no
    dns_->AddHost("plain.test", "127.0.0.9");   // no SRV records, only an address
    dns_->AddHost("chat.quillet.test", "127.0.0.5");
    dns_->AddHost("six.quillet.test", "::1");
    dns_->AddHost("dual.quillet.test", "127.0.0.6");
    dns_->AddHost("dual.quillet.test", "::1");
    dns_->AddHost("here.quillet.test", "127.0.0.1");
    dns_->Start();
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  // Dereferences the parse result, so the fixture's server string must parse.
  static DnsServer Server() { return *ParseDnsServer(dns_->server()); }
  // A free UDP port on loopback: nothing answers there, which the cases use for a dead server.
  static DnsServer Dead() { return {"127.0.0.1", fixtures::FreeUdpPort()}; }
  static fixtures::DnsServer* dns_;
};
fixtures::DnsServer* DnsTable::dns_ = nullptr;

// Each target as "host:port", then each of its resolved addresses; only heavy.multi.test has one
// in this zone.
std::vector<std::string> Targets(const SrvLookup& l) {
  std::vector<std::string> out;
  for (const auto& t : l.targets) {
    std::string s = t.host + ":" + std::to_string(t.port);
    for (const auto& a : t.addresses) s += " " + a;
    out.push_back(s);
  }
  return out;
}

TEST_F(DnsTable, LookupSRV) {
  using S = SrvLookup::Status;
  struct Case {
    const char* name;
    std::string domain;
    std::vector<DnsServer> servers;
    uint32_t draw;  // every weighted draw answers this (capped at the sum)
    S status;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"every target, weight 0 drawn first",
       "multi.test",
       {Server()},
       0,
       S::kFound,
       {"zero.multi.test:5301", "heavy.multi.test:5302 127.0.0.7", "backup.multi.test:5300"}},
      {"every target, the heavy one drawn first",
       "multi.test",
       {Server()},
       100,
       S::kFound,
       {"heavy.multi.test:5302 127.0.0.7", "zero.multi.test:5301", "backup.multi.test:5300"}},
      {"a dead server ahead of the live one",
       "multi.test",
       {Dead(), Server()},
       100,
       S::kFound,
       {"heavy.multi.test:5302 127.0.0.7", "zero.multi.test:5301", "backup.multi.test:5300"}},
      {"target \".\": decidedly not available", "closed.test", {Server()}, 0, S::kNotAvailable, {}},
      {"only an address: fall back", "plain.test", {Server()}, 0, S::kNoRecords, {}},
      {"NXDOMAIN: fall back", "nothing.test", {Server()}, 0, S::kNoRecords, {}},
      {"no server answers", "multi.test", {Dead()}, 0, S::kFailed, {}},
      {"no servers at all", "multi.test", {}, 0, S::kFailed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight equal draws are more than the three targets need. With draw 0 in priority 5, zero's
    // running sum 0 already reaches it; with draw 100, only heavy's running sum of 100 does.
    ScriptedRandom random{std::vector<uint32_t>(8, c.draw)};
    SrvLookup l = LookupSRV(c.domain, c.servers, random.Get());
    EXPECT_EQ(l.status, c.status) << l.error;
    EXPECT_EQ(Targets(l), c.targets);
    // A message is expected exactly when the status is not kFound.
    EXPECT_EQ(l.error.empty(), c.status == S::kFound);
  }
}

// ResolveHost asks only the servers it is given. A dead one is skipped for the next, IPv4
// addresses come before IPv6, and an IP literal answers itself without any query.
TEST_F(DnsTable, ResolveHostAsksOnlyTheNamedServers) {
  using S = HostLookup::Status;
  struct Case {
    const char* name;
    std::string host;
    std::vector<DnsServer> servers;
    S status;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"a name only the named server knows",
       "chat.quillet.test",
       {Server()},
       S::kOk,
       {"127.0.0.5"}},
      {"IPv6 only", "six.quillet.test", {Server()}, S::kOk, {"::1"}},
      {"IPv4 first", "dual.quillet.test", {Server()}, S::kOk, {"127.0.0.6", "::1"}},
      {"a dead server ahead of the live one",
       "chat.quillet.test",
       {Dead(), Server()},
       S::kOk,
       {"127.0.0.5"}},
      {"NXDOMAIN", "nothing.quillet.test", {Server()}, S::kNotFound, {}},
      {"nobody answers", "chat.quillet.test", {Dead()}, S::kFailed, {}},
      // The system's resolver knows it (hosts file); the named server refuses it, and the
      // system is not asked behind its back.
      {"not at the named server", "localhost", {Server()}, S::kFailed, {}},
      {"an address is itself", "127.0.0.3", {Dead()}, S::kOk, {"127.0.0.3"}},
      {"an IPv6 address is itself", "::1", {Dead()}, S::kOk, {"::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostLookup found = ResolveHost(c.host, c.servers);
    EXPECT_EQ(found.status, c.status) << found.error;
    EXPECT_EQ(found.addresses, c.addresses);
  }
  // Without named servers the system's resolver answers.
  HostLookup system = ResolveHost("localhost", {});
  EXPECT_EQ(system.status, S::kOk) << system.error;
  EXPECT_FALSE(system.addresses.empty());
}

// Sets the program's DNS servers for one test.
class NamedServers {
 public:
  // Sets the program-wide list for the object's lifetime.
  explicit NamedServers(std::vector<DnsServer> s) { SetNamedDnsServers(std::move(s)); }
  // Puts back the empty list so later tests don't inherit these servers.
  ~NamedServers() { SetNamedDnsServers({}); }
};

// One connection on 127.0.0.1: reads the request head and answers `reply`.
class OneShotHttp {
 public:
  // Binds loopback with port 0, so the kernel picks a free port; getsockname then reads that port
  // back into `a`.
  explicit OneShotHttp(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // The thread serves one connection only: it reads up to the blank line that ends the head,
    // keeps the head and sends `reply` whole before closing.
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string head;
      // Stops at the end of the head or when the peer closes or fails; a body is never read.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      request_ = head;
      [[maybe_unused]] ssize_t w = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting the listening socket wakes a thread still blocked in accept4 when no client came, so
  // the join cannot hang.
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// HttpGet must resolve the URL's name at the named server; the Host header still carries the name,
// not the address.
TEST_F(DnsTable, HttpResolvesAtTheNamedServers) {
  OneShotHttp http("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  NamedServers named({Server()});
  HttpRequest request;
  request.Url = "http://here.quillet.test:" + std::to_string(http.port()) + "/create_session";
  HttpResponse r = HttpGet(request);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "hello");
  EXPECT_NE(http.request().find("Host: here.quillet.test:"), std::string::npos) << http.request();

  // A name the named server does not know is not handed to the system's resolver.
  request.Url = "http://localhost:" + std::to_string(http.port()) + "/";
  // localhost exists only in the system's resolver, so the request fails at resolution rather than
  // reaching the listener.
  EXPECT_THROW(HttpGet(request), HttpError);
}

// TcpStream::Connect must also resolve at the named servers only; the listener merely accepts the
// first connection.
TEST_F(DnsTable, TcpStreamResolvesAtTheNamedServers) {
  OneShotHttp listener("");
  NamedServers named({Server()});
  TcpStream stream;
  stream.Connect("here.quillet.test", listener.port(), std::chrono::seconds(5));
  EXPECT_TRUE(stream.IsOpen());
  stream.Close();
  try {
    stream.Connect("localhost", listener.port(), std::chrono::seconds(5));
    ADD_FAILURE() << "localhost was resolved by the system";
  } catch (const NetError& e) {
    // The listener still listens, so a connect would not be refused. The error must come from
    // resolution: it is not kRefused, and it names the host.
    EXPECT_NE(e.kind(), NetErrorKind::kRefused) << e.what();
    EXPECT_NE(std::string(e.what()).find("localhost"), std::string::npos) << e.what();
  }
}

// Only nameserver lines count. The comment and the search line are skipped, the IPv6 entry is
// dropped and file order is kept; a missing file gives an empty list.
TEST(Dns, SystemDnsServersFromResolvConf) {
  fixtures::TempDir dir("dns");
  std::string path = dir.path().string() + "/resolv.conf";
  {
    FILE* f = fopen(path.c_str(), "w");
    fputs(
        "# comment\nsearch example.test\nnameserver 127.0.0.53\nnameserver ::1\n"
        "nameserver 127.0.0.2\n",
        f);
    fclose(f);
  }
  auto servers = SystemDnsServers(path);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].address, "127.0.0.53");
  EXPECT_EQ(servers[1].address, "127.0.0.2");
  EXPECT_TRUE(SystemDnsServers(path + ".missing").empty());
}

}  // namespace
}  // namespace quillet::platform
