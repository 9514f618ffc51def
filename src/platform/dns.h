// DNS lookups for server discovery, asking a given list of servers (the system's from
// /etc/resolv.conf unless the user or a test names others), and name resolution that goes
// to the servers the user named whenever there are any.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::platform {

struct DnsServer {
  std::string address;  // dotted IPv4
  uint16_t port = 53;
};

// "IP" or "IP:PORT"; none when malformed.
std::optional<DnsServer> ParseDnsServer(std::string_view text);
// The nameservers of /etc/resolv.conf (IPv4 ones), in order.
std::vector<DnsServer> SystemDnsServers(const std::string& resolv_conf = "/etc/resolv.conf");

// The DNS servers the user named for every look-up of the program (`--dns-server`); empty:
// the system's resolver. Process-wide, as look-ups happen in many components and threads.
void SetNamedDnsServers(std::vector<DnsServer> servers);
std::vector<DnsServer> NamedDnsServers();

// A literal IPv4 or IPv6 address, which needs no look-up.
bool IsAddress(const std::string& text);
// The socket address of a literal address and port; false when `address` is none.
bool SocketAddress(const std::string& address, uint16_t port, sockaddr_storage& out,
                   socklen_t& length);

struct SrvRecord {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;  // without the trailing dot; empty for the "." target
};

// A number in [0, max], uniformly drawn; injectable so tests can fix the weighted choice.
using SrvRandom = std::function<uint32_t(uint32_t max)>;
// Draws from a generator seeded by the system's random source.
SrvRandom DefaultSrvRandom();

// RFC 2782 order: ascending priority; within one priority, repeated weighted random
// selection (weight-0 records first in the running sums, so they are rarely first).
std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records, const SrvRandom& random);

struct DnsAnswer {
  enum class Status { kOk, kNoRecords, kFailed } status = Status::kFailed;
  std::vector<SrvRecord> srv;
  std::vector<std::pair<std::string, std::string>> a;  // name (no trailing dot), A or AAAA
  std::string error;
};

// One query at one server (2 s, recursion desired). `type` is ns_t_srv, ns_t_a or ns_t_aaaa.
// kNoRecords: the server answered, with NXDOMAIN or without a record of that type.
DnsAnswer DnsQuery(const DnsServer& server, const std::string& name, int type);

struct HostLookup {
  enum class Status {
    kOk,        // `addresses` has at least one
    kNotFound,  // every server asked answered that the name has no address
    kFailed,    // no address, and some server did not answer
  } status = Status::kFailed;
  std::vector<std::string> addresses;  // literal; IPv4 ones first
  std::string error;                   // why there is none
};

// The addresses of `name`. A literal address is itself. With `servers`, A and AAAA queries
// at each in turn until one knows the name; without, the system's resolver.
HostLookup ResolveHost(const std::string& name, const std::vector<DnsServer>& servers);
// The same at the servers the user named (NamedDnsServers()).
HostLookup ResolveHost(const std::string& name);

struct SrvTarget {
  std::string host;  // the target's name
  uint16_t port = 0;
  // From the answer's additional section; empty: to be looked up.
  std::vector<std::string> addresses;
};

struct SrvLookup {
  enum class Status {
    kFound,         // `targets`, in the order to try them
    kNotAvailable,  // the only target is ".": the service is decidedly not offered
    kNoRecords,     // a server answered and none has SRV records: fall back to the domain
    kFailed,        // no server answered
  } status = Status::kFailed;
  std::vector<SrvTarget> targets;
  std::string error;
};

// The SRV records of the client service of `domain` (`_xmpp-client._tcp.` + domain), at
// each server in turn until one has them, ordered by OrderSrv (`random` empty: the default).
SrvLookup LookupSRV(const std::string& domain, const std::vector<DnsServer>& servers,
                    const SrvRandom& random = {});

}  // namespace quillet::platform
