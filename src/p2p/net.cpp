/*
 * Reads the host's IPv4 addresses into a generation-numbered list, wraps a non-blocking UDP socket
 * and stamps packets with a process-wide sequence number. tNetworkInfo::Refresh pulls addresses
 * from its source (getifaddrs by default), appends new ones, drops those no longer reported and
 * raises Generation when anything changed, while Addresses copies the list under its lock.
 * tUDPSock::Open must come before Receive and Send, which otherwise report EBADF. Socket results
 * are byte counts, 0 for nothing, or negated errno values.
 */
#include "p2p/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quillet::p2p {

// ---- tNetworkInfo ----

std::vector<std::string> InterfaceAddresses(bool include_loopback) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list, with nothing to free.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    // A loopback address means nothing to a peer on another host.
    if ((i->ifa_flags & IFF_LOOPBACK) && !include_loopback) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    // The same address can come from more than one entry; only its first occurrence is kept, so
    // the order stays that of getifaddrs.
    bool seen = false;
    for (const auto& a : out) seen = seen || a == text;
    if (!seen) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

tNetworkInfo::tNetworkInfo(tBaseList* owner, AddressSource source)
    : tBaseObj(owner, "tNetworkInfo"), source_(std::move(source)) {
  // An empty source falls back to the up, non-loopback interface addresses.
  if (!source_) source_ = [] { return InterfaceAddresses(); };
  // The first Refresh always runs, because StartupResult starts at -1.
  Refresh();
}

tNetworkInfo::~tNetworkInfo() = default;

std::vector<std::string> tNetworkInfo::Addresses() const {
  // Held for the whole copy so a concurrent Refresh cannot add or delete items mid-loop.
  std::lock_guard lock(Items.Mutex());
  std::vector<std::string> out;
  for (int i = 0; i < Items.Count(); ++i) out.push_back(Items.Get(i)->IP);
  return out;
}

void tNetworkInfo::Refresh() {
  std::uint64_t now = Now();
  // Skipped only after a first run and within 1000 ticks of the last one: with LastRefresh 5000,
  // now 5800 returns at once and now 6001 refreshes.
  if (StartupResult == 0 && now <= LastRefresh + 1000) return;  // once a second at most
  LastRefresh = now;
  StartupResult = 0;  // POSIX sockets need no library start-up

  char host[256] = {};
  // On a failed gethostname the timestamp is already set, so the next attempt waits out the same
  // second and the list is left as it was.
  if (::gethostname(host, sizeof host - 1) != 0) return;
  HostName = host;
  std::vector<std::string> addresses = source_();

  std::lock_guard lock(Items.Mutex());
  int changes = 0;
  for (const auto& ip : addresses) {
    tNetworkItem* found = nullptr;
    for (int i = 0; i < Items.Count() && !found; ++i) {
      if (Items.Get(i)->IP == ip) found = Items.Get(i);
    }
    if (found) {
      // An address seen this round gets the next generation; unseen items keep the current one,
      // which is how the loop below finds them.
      found->Generation = Generation + 1;
    } else {
      auto item = std::make_unique<tNetworkItem>();
      item->Generation = Generation + 1;
      item->IP = ip;
      Items.Add(std::move(item));
      WriteLog(LOG_NET, "Network", "Additem g: " + std::to_string(Generation + 1) + " ip:" + ip);
      ++changes;
    }
  }
  // An address still at the old generation was not seen this time: it is gone.
  for (int i = Items.Count() - 1; i >= 0; --i) {
    tNetworkItem* item = Items.Get(i);
    if (item->Generation == Generation) {
      WriteLog(LOG_NET, "Network",
               "Delete item g: " + std::to_string(item->Generation) + " ip:" + item->IP);
      Items.Delete(i);
      ++changes;
    }
  }
  // Trace: Generation 1 with A and B, and the source now gives B and C. B and the new C get 2, A
  // still has 1 and is deleted, changes is 2, so Generation becomes 2. With nothing changed, seen
  // items are set back from Generation+1 to Generation.
  if (changes > 0) ++Generation;
  // Every item ends at the current generation, which the next round's deletion test depends on.
  for (int i = 0; i < Items.Count(); ++i) Items.Get(i)->Generation = Generation;
  if (changes > 0) {
    for (int i = 0; i < Items.Count(); ++i) {
      Log(LOG_NET, "g: " + std::to_string(Generation) + " ip:" + Items.Get(i)->IP);
    }
  }
}

// ---- sockets ----

tSock::~tSock() {
  CloseHandle();
}

void tSock::CloseHandle() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

namespace {

bool ToSockAddr(const std::string& ip, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  // Ports outside 0..65535 fail before the cast could wrap them; 70000 would otherwise become
  // 4464.
  if (port < 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton returns 1 only for dotted IPv4 text; host names and IPv6 text give false.
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

}  // namespace

int tUDPSock::Open() {
  // Already open: returns 0 and keeps the port already bound.
  if (handle_ >= 0) return 0;
  handle_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle_ < 0) return -1;
  int size = kBufferSize;
  if (::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
      ::setsockopt(handle_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    int err = errno;
    CloseHandle();
    // Failures close the socket and return the negated errno, leaving handle_ at -1 so a later
    // Open starts afresh.
    return -err;
  }
  for (;;) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(LocalPort));
    // With LocalPort 7000 in use and 7001 free this binds 7001; a LocalPort of 0 lets the kernel
    // pick and is not retried, nor is 65535.
    if (::bind(handle_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    // A taken port: the next one up, as far as ports go.
    if (err == EADDRINUSE && LocalPort > 0 && LocalPort < 65535) {
      ++LocalPort;
      continue;
    }
    CloseHandle();
    return -err;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    // Reads back the real port, which differs from the request when LocalPort was 0 or the loop
    // moved it.
    LocalPort = ntohs(bound.sin_port);
  }
  return 0;
}

int tUDPSock::Receive(std::string& data, int, tSocketAddress& from) {
  if (handle_ < 0) {
    LastErrno = EBADF;
    return 0;
  }
  // Sized once, so any datagram up to kBufferSize fits; recvfrom drops the excess of a longer one.
  if (buffer_.size() != kBufferSize) buffer_.resize(kBufferSize);
  sockaddr_in src{};
  socklen_t len = sizeof src;
  // Non-blocking: an empty socket answers at once with EAGAIN.
  ssize_t n = ::recvfrom(handle_, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&src), &len);
  if (n <= 0) {
    // n of 0 is an empty datagram, and LastErrno 0 tells it apart from EAGAIN.
    LastErrno = n < 0 ? errno : 0;
    data.clear();
    return 0;
  }
  data.assign(buffer_.data(), static_cast<std::size_t>(n));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
  from.Host.clear();
  from.IP = text;
  from.Port = ntohs(src.sin_port);
  if (Logging(LOG_DATA)) WriteLog(LOG_DATA, "udpsock", "recv : " + std::to_string(n));
  return static_cast<int>(n);
}

int tUDPSock::Send(std::string_view data, int, const tSocketAddress& to) {
  if (handle_ < 0) return -EBADF;
  sockaddr_in dest;
  // Dotted addresses only: names are resolved by whoever sets a server, never here.
  if (!ToSockAddr(to.IP, to.Port, dest)) return -EINVAL;
  ssize_t n = ::sendto(handle_, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  if (n < 0) return -errno;
  return static_cast<int>(n);
}

// ---- packets ----

namespace {
std::atomic<int> next_packet_seq{0};
}  // namespace

// Pre-increment makes the first packet's Seq 1; the atomic keeps numbers unique across threads.
tPacket::tPacket() : Seq(++next_packet_seq) {}

std::unique_ptr<tPacket> tPacketList::NewPacket(std::string_view data) {
  auto p = std::make_unique<tPacket>();
  p->Tag = "add";
  p->Direction = Direction;
  p->Data = data;
  p->Time = Now();
  return p;
}

}  // namespace quillet::p2p
