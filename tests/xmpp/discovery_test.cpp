// Finding and reaching the server (RFC 6120 3.2): a private dnsmasq answers, Prosody is the
// server that works, closed loopback ports are the ones that are down.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures/dns.h"
#include "fixtures/prosody.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using Kind = TXMPPFailureKind;

// Each value indexes the test's ports array, so the order of these values must match that array.
enum class Port { kUp, kDown, kDown2 };  // Prosody's (127.0.0.1 only); two where none listens

// One SRV record of a case: its target name, the port it points to, and its priority and weight.
struct Srv {
  const char* target;
  Port port;
  uint16_t priority, weight;
};
// An address record that the private DNS server gives out for a name.
struct Host {
  const char* name;
  const char* address;
};
// One connection the client is expected to try, given as address and port.
struct Attempt {
  const char* address;
  Port port;
};

struct DiscoveryCase {
  const char* name;
  std::vector<Srv> srv;  // of _xmpp-client._tcp.quillet.test
  std::vector<Host> hosts;
  Kind kind;                   // None: logs in
  std::vector<Attempt> tried;  // in order
  uint32_t draw = 0;           // every weighted draw answers this
  bool no_service = false;     // the SRV record with the target "."
  std::string server = {};     // not empty: SRV off, this is the host
  // dnsmasq rotates the addresses of one name: then only the last attempt's place is known.
  bool ordered = true;
};

// "Trying 127.0.0.1 port 5222 (…)" lines of the debug log, as "127.0.0.1:5222".
std::vector<std::string> Attempts(const std::string& debug) {
  std::vector<std::string> out;
  const std::string key = "Trying ";
  // Each search resumes one character past the previous match, so every Trying line is counted
  // once; the address ends at the next space, and the port that follows "port " ends at a space or
  // a newline.
  for (size_t at = debug.find(key); at != std::string::npos; at = debug.find(key, at + 1)) {
    size_t end = debug.find(' ', at + key.size());
    size_t port = debug.find("port ", end) + 5;
    out.push_back(debug.substr(at + key.size(), end - at - key.size()) + ":" +
                  debug.substr(port, debug.find_first_of(" \n", port) - port));
  }
  return out;
}

// One Prosody serves every case, while each case gets its own DNS server whose records decide
// which ports the client tries.
TEST(Discovery, EveryTargetAndAddressInTurn) {
  fixtures::ProsodyOptions o;
  o.muc = o.proxy65 = false;
  fixtures::ProsodyServer prosody(o);
  prosody.AddUser("juliet", "r0m30");
  prosody.Start();
  // kUp is Prosody's port; the two free ports have no listener, so connections to them are
  // refused.
  const uint16_t ports[] = {prosody.port(), fixtures::FreePort(), fixtures::FreePort()};
  auto port = [&](Port p) { return ports[int(p)]; };
  using enum Port;

  // The first case lists its records backup first, so its attempt order shows the client sorting
  // by priority, lowest first, rather than following record order; a target with no address record
  // produces no attempt at all.
  const DiscoveryCase cases[] = {
      {"primary down, the backup of the next priority logs in",
       {{"backup.quillet.test", kUp, 20, 0}, {"primary.quillet.test", kDown, 10, 0}},
       {{"primary.quillet.test", "127.0.0.1"}, {"backup.quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.1", kDown}, {"127.0.0.1", kUp}}},
      // Weight 0 stands first in the running sums: only a draw of 0 takes it.
      {"one priority: the draw takes the light, dead one first",
       {{"light.quillet.test", kDown, 10, 0}, {"heavy.quillet.test", kUp, 10, 90}},
       {{"light.quillet.test", "127.0.0.1"}, {"heavy.quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.1", kDown}, {"127.0.0.1", kUp}}},
      {"one priority: the draw takes the heavy, working one first",
       {{"light.quillet.test", kDown, 10, 0}, {"heavy.quillet.test", kUp, 10, 90}},
       {{"light.quillet.test", "127.0.0.1"}, {"heavy.quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.1", kUp}},
       100},
      {"a target without an address is passed over",
       {{"gone.quillet.test", kDown, 10, 0}, {"backup.quillet.test", kUp, 20, 0}},
       {{"backup.quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.1", kUp}}},
      // Prosody listens on 127.0.0.1 only: 127.0.0.2 and .3 refuse.
      {"every address of a target before the next target",
       {{"two.quillet.test", kUp, 10, 0}, {"backup.quillet.test", kUp, 20, 0}},
       {{"two.quillet.test", "127.0.0.2"},
        {"two.quillet.test", "127.0.0.3"},
        {"backup.quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.2", kUp}, {"127.0.0.3", kUp}, {"127.0.0.1", kUp}},
       0,
       false,
       {},
       false},
      {"every target down: no fall-back to the domain's own address",
       {{"primary.quillet.test", kDown, 10, 0}, {"backup.quillet.test", kDown2, 20, 0}},
       {{"primary.quillet.test", "127.0.0.1"},
        {"backup.quillet.test", "127.0.0.1"},
        {"quillet.test", "127.0.0.1"}},
       Kind::ConnectionRefused,
       {{"127.0.0.1", kDown}, {"127.0.0.1", kDown2}}},
      {"target \".\": the service is not offered, nothing is tried",
       {},
       {{"quillet.test", "127.0.0.1"}},
       Kind::ServiceNotOffered,
       {},
       0,
       true},
      {"no SRV records: the domain's address from the named server",
       {},
       {{"quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.1", kUp}}},
      {"no SRV records, no address: not found", {}, {}, Kind::DnsNotFound, {}},
      {"SRV off: the server's name resolved at the named server",
       {},
       {{"chat.quillet.test", "127.0.0.1"}},
       Kind::None,
       {{"127.0.0.1", kUp}},
       0,
       false,
       "chat.quillet.test"},
      // The system's resolver knows localhost; the named server refuses it.
      {"SRV off: a name only the system knows is not looked up there",
       {},
       {},
       Kind::NetworkError,
       {},
       0,
       false,
       "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::DnsServer dns;
    for (const Srv& r : c.srv) {
      dns.AddSrv("_xmpp-client._tcp.quillet.test", r.target, port(r.port), r.priority, r.weight);
    }
    // A record with the target "." must stop the search with ServiceNotOffered before any
    // connection is made.
    if (c.no_service) dns.AddNoService("_xmpp-client._tcp.quillet.test");
    for (const Host& h : c.hosts) dns.AddHost(h.name, h.address);
    dns.Start();
    // With SRV on, the host given is a name that none of the records provide, so every attempt
    // comes from the lookups of quillet.test; with SRV off, the case's server name is resolved and
    // connected at Prosody's port.
    TestClient client(c.server.empty() ? "unused.invalid" : c.server, port(kUp));
    client.xmpp.SetCAFile(prosody.ca_file().string());
    client.xmpp.SetUseDNSSrv(c.server.empty());
    // The client is pointed at the case's DNS server alone.
    client.xmpp.SetDNSServers({*platform::ParseDnsServer(dns.server())});
    // A draw at or above max is returned as max, so a draw of 100 lands at the top of any range it
    // is given.
    client.xmpp.SetSrvRandom([draw = c.draw](uint32_t max) { return draw < max ? draw : max; });
    const bool logged_in = client.LogIn();
    EXPECT_EQ(logged_in, c.kind == Kind::None) << client.debug;
    if (c.kind != Kind::None) {
      ASSERT_FALSE(client.failures.empty()) << client.debug;
      // Only the last failure is compared, by name, so earlier failures from dead targets do not
      // affect the result.
      EXPECT_EQ(FailureName(client.failures.back().Kind), FailureName(c.kind)) << client.debug;
    }
    std::vector<std::string> tried = Attempts(client.debug), expected;
    // Appended: GCC 12 warns (-Wrestrict) on ":" + std::string in Release builds.
    for (const Attempt& a : c.tried)
      expected.push_back(std::string(a.address).append(":").append(std::to_string(port(a.port))));
    // When addresses rotate, only the final attempt's place is fixed: it is checked first, and
    // then both lists are compared after sorting.
    if (!c.ordered && !tried.empty() && !expected.empty()) {
      EXPECT_EQ(tried.back(), expected.back());
      std::sort(tried.begin(), tried.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(tried, expected) << client.debug;
    // A session that is still open is closed before the next case connects to the same Prosody.
    if (client.xmpp.Active()) client.xmpp.Disconnect();
  }
}

}  // namespace
}  // namespace quillet::xmpp
