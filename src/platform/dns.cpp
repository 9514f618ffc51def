/*
 * Finds DNS servers and asks them for host addresses and XMPP client SRV targets. Servers come
 * from a "nameserver" file, from the process-wide list set with SetNamedDnsServers, or from the
 * caller. DnsQuery sends one query to one IPv4 server and collects SRV, A and AAAA records from
 * the answer and additional sections. ResolveHost uses getaddrinfo when no server is named,
 * otherwise queries the servers in turn; LookupSRV takes the first server with SRV records, orders
 * them with OrderSrv and attaches the addresses given alongside each target.
 */
#include "platform/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

namespace quillet::platform {

std::optional<DnsServer> ParseDnsServer(std::string_view text) {
  DnsServer s;
  size_t colon = text.find(':');
  s.address = std::string(text.substr(0, colon));
  in_addr addr{};
  if (inet_pton(AF_INET, s.address.c_str(), &addr) != 1) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view p = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec != std::errc() || end != p.data() + p.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    s.port = uint16_t(port);
  }
  return s;
}

std::vector<DnsServer> SystemDnsServers(const std::string& resolv_conf) {
  std::vector<DnsServer> out;
  std::ifstream in(resolv_conf);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines whose first word is not "nameserver" are skipped, as are values ParseDnsServer
    // rejects; a file that cannot be opened gives an empty list.
    if (words >> key >> value && key == "nameserver") {
      if (auto s = ParseDnsServer(value)) out.push_back(*s);
    }
  }
  return out;
}

namespace {

std::mutex named_lock;
std::vector<DnsServer> named_servers;

}  // namespace

void SetNamedDnsServers(std::vector<DnsServer> servers) {
  std::lock_guard lock(named_lock);
  named_servers = std::move(servers);
}

std::vector<DnsServer> NamedDnsServers() {
  std::lock_guard lock(named_lock);
  return named_servers;
}

bool IsAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool SocketAddress(const std::string& address, uint16_t port, sockaddr_storage& out,
                   socklen_t& length) {
  out = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

SrvRandom DefaultSrvRandom() {
  // Held by shared_ptr so copies of the returned function draw from one engine; each call returns
  // a value from 0 to max inclusive.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return
      [engine](uint32_t max) { return std::uniform_int_distribution<uint32_t>(0, max)(*engine); };
}

std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records, const SrvRandom& random) {
  const SrvRandom draw = random ? random : DefaultSrvRandom();
  // Stable, so records of one priority keep the answer's order apart from weight 0 first.
  std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
    // Lower priority first; inside one priority only weight 0 moves ahead of nonzero weights.
    return a.priority != b.priority ? a.priority < b.priority : (a.weight == 0 && b.weight != 0);
  });
  std::vector<SrvRecord> out;
  out.reserve(records.size());
  for (size_t begin = 0; begin < records.size();) {
    size_t end = begin;
    while (end < records.size() && records[end].priority == records[begin].priority) ++end;
    std::vector<SrvRecord> group(records.begin() + long(begin), records.begin() + long(end));
    while (!group.empty()) {
      uint32_t sum = 0;
      for (const auto& r : group) sum += r.weight;
      // Weighted pick: with weights 0, 10, 30 the sum is 40; a draw of 0 takes the weight-0
      // record, 1 to 10 the second and 11 to 40 the third. With every weight 0 the draw is 0 and
      // the first record is taken, so the sorted order is kept.
      const uint32_t pick = draw(sum);
      size_t chosen = group.size() - 1;
      uint32_t running = 0;
      for (size_t i = 0; i < group.size(); ++i) {
        running += group[i].weight;
        if (running >= pick) {
          chosen = i;
          break;
        }
      }
      out.push_back(std::move(group[chosen]));
      // The chosen record leaves the group and the weights are summed again, so each record
      // appears exactly once in the output.
      group.erase(group.begin() + long(chosen));
    }
    begin = end;
  }
  return out;
}

namespace {

std::string WithoutDot(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

DnsAnswer DnsQuery(const DnsServer& server, const std::string& name, int type) {
  DnsAnswer out;
  struct __res_state st {};
  if (res_ninit(&st) != 0) {
    out.error = "resolver initialisation failed";
    return out;
  }
  // Only the server asked for; nothing from the system's list.
  st.nscount = 1;
  sockaddr_in& sa = st.nsaddr_list[0];
  sa = sockaddr_in{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.port);
  inet_pton(AF_INET, server.address.c_str(), &sa.sin_addr);
  st._u._ext.nscount = 0;
  // retrans is in seconds: a silent server is given up after a short wait and one retry.
  st.retrans = 2;
  st.retry = 1;
  st.options |= RES_RECURSE;

  std::vector<unsigned char> buf(65536);
  int len = res_nquery(&st, name.c_str(), ns_c_in, type, buf.data(), int(buf.size()));
  int herr = st.res_h_errno;
  res_nclose(&st);
  if (len < 0) {
    // A name that does not exist or has no record of this type gives kNoRecords; any other failure
    // leaves status at its default and sets error.
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) {
      out.status = DnsAnswer::Status::kNoRecords;
    } else {
      out.error = "no answer from " + server.address + ":" + std::to_string(server.port);
    }
    return out;
  }
  ns_msg msg;
  if (ns_initparse(buf.data(), len, &msg) != 0) {
    out.error = "malformed answer";
    return out;
  }
  // The additional section is read too, so SRV replies that carry their targets' addresses need no
  // further query.
  for (ns_sect section : {ns_s_an, ns_s_ar}) {
    for (int i = 0; i < ns_msg_count(msg, section); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, section, i, &rr) != 0) continue;
      const unsigned char* rd = ns_rr_rdata(rr);
      // SRV data holds priority, weight and port as 16-bit fields, then the target name from
      // offset 6, which may be compressed against the message.
      if (ns_rr_type(rr) == ns_t_srv && ns_rr_rdlen(rr) > 6) {
        char target[NS_MAXDNAME];
        if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) <
            0) {
          continue;
        }
        SrvRecord r;
        r.priority = ns_get16(rd);
        r.weight = ns_get16(rd + 2);
        r.port = ns_get16(rd + 4);
        r.target = WithoutDot(target);
        out.srv.push_back(std::move(r));
      } else if (ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4) {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, rd, addr, sizeof addr);
        // Stored with its owner name, so addresses reached through a CNAME carry that chain's
        // final name, not the name asked for.
        out.a.emplace_back(WithoutDot(ns_rr_name(rr)), addr);
      } else if (ns_rr_type(rr) == ns_t_aaaa && ns_rr_rdlen(rr) == 16) {
        char addr[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, rd, addr, sizeof addr);
        out.a.emplace_back(WithoutDot(ns_rr_name(rr)), addr);
      }
    }
  }
  // An answer holding only other types, such as a CNAME for an A query, is kNoRecords; AAAA
  // queries are judged by out.a just as A queries are.
  bool wanted = type == ns_t_srv ? !out.srv.empty() : !out.a.empty();
  out.status = wanted ? DnsAnswer::Status::kOk : DnsAnswer::Status::kNoRecords;
  return out;
}

HostLookup ResolveHost(const std::string& name, const std::vector<DnsServer>& servers) {
  HostLookup out;
  if (name.empty()) {
    out.error = "no host name";
    return out;
  }
  // A literal address is returned as it is, without any lookup.
  if (IsAddress(name)) {
    out.status = HostLookup::Status::kOk;
    out.addresses.push_back(name);
    return out;
  }
  if (servers.empty()) {
    // Nobody named a server: the system's resolver, with its hosts file and search list.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
      bool unknown = rc == EAI_NONAME || rc == EAI_NODATA;
      out.status = unknown ? HostLookup::Status::kNotFound : HostLookup::Status::kFailed;
      out.error = "cannot resolve " + name + ": " + gai_strerror(rc);
      return out;
    }
    std::vector<std::string> v6;
    for (addrinfo* a = list; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                  sizeof text);
        out.addresses.emplace_back(text);
      } else if (a->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                  sizeof text);
        v6.emplace_back(text);
      }
    }
    freeaddrinfo(list);
    out.addresses.insert(out.addresses.end(), v6.begin(), v6.end());
    out.status = out.addresses.empty() ? HostLookup::Status::kNotFound : HostLookup::Status::kOk;
    if (out.addresses.empty()) out.error = "no address for " + name;
    return out;
  }
  bool all_answered = true;
  for (const auto& server : servers) {
    bool answered = false;
    for (int type : {int(ns_t_a), int(ns_t_aaaa)}) {
      DnsAnswer a = DnsQuery(server, name, type);
      // A server counts as answered when either its A or its AAAA query got a reply, even an empty
      // one.
      if (a.status == DnsAnswer::Status::kFailed) continue;
      answered = true;
      // Every address of the answer: a CNAME's chain ends in records of another name.
      for (const auto& r : a.a) out.addresses.push_back(r.second);
    }
    all_answered &= answered;
    // The first server that yields any address wins; later ones are not asked.
    if (!out.addresses.empty()) {
      out.status = HostLookup::Status::kOk;
      return out;
    }
  }
  // Example: with two servers, if the first times out and the second reports no such name,
  // all_answered is false and the result is kFailed rather than kNotFound.
  out.status = all_answered ? HostLookup::Status::kNotFound : HostLookup::Status::kFailed;
  out.error = all_answered ? "no address for " + name + " at the DNS servers given"
                           : "no DNS server given answered for " + name;
  return out;
}

HostLookup ResolveHost(const std::string& name) {
  return ResolveHost(name, NamedDnsServers());
}

SrvLookup LookupSRV(const std::string& domain, const std::vector<DnsServer>& servers,
                    const SrvRandom& random) {
  const std::string service = "_xmpp-client._tcp." + domain;
  SrvLookup out;
  bool answered = false;
  for (const auto& server : servers) {
    DnsAnswer srv = DnsQuery(server, service, ns_t_srv);
    if (srv.status == DnsAnswer::Status::kFailed) continue;
    answered = true;
    // A server that answers with no SRV records does not end the search: the next server is asked,
    // and if none has records the result is kNoRecords.
    if (srv.status != DnsAnswer::Status::kOk) continue;
    // RFC 2782: a single "." target says the service is decidedly not available here.
    std::erase_if(srv.srv, [](const SrvRecord& r) { return r.target.empty(); });
    if (srv.srv.empty()) {
      out.status = SrvLookup::Status::kNotAvailable;
      out.error = service + " has the target \".\": no XMPP client service at " + domain;
      return out;
    }
    out.status = SrvLookup::Status::kFound;
    // srv.a stays usable after srv.srv is moved into OrderSrv; addresses are matched to each
    // target name case-insensitively, and a target with none in the answer gets an empty list.
    for (auto& r : OrderSrv(std::move(srv.srv), random)) {
      SrvTarget t{r.target, r.port, {}};
      for (const auto& [n, addr] : srv.a) {
        if (SameName(n, r.target)) t.addresses.push_back(addr);
      }
      out.targets.push_back(std::move(t));
    }
    return out;
  }
  out.status = answered ? SrvLookup::Status::kNoRecords : SrvLookup::Status::kFailed;
  out.error = answered ? "no SRV records for " + service : "no DNS server answered for " + service;
  return out;
}

}  // namespace quillet::platform
