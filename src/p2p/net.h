// The host's IPv4 addresses, the socket wrappers and the packet that carries every
// datagram through ports, connections and channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base.h"

namespace quillet::p2p {

struct tSocketAddress {
  std::string Host;  // host name
  std::string IP;    // dotted IPv4 address
  int Port = 0;
};

// A server, or the far end of a connectivity check.
struct tNetData {
  std::string Host;  // host name or dotted address
  int Port = 0;
  std::string UserName;
  std::string Password;
};

// A server setting shared by a channel and its ports: the channel may change it while
// the port's thread reads it.
class tServer {
 public:
  tNetData Get() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  void Set(tNetData data) {
    std::lock_guard lock(mutex_);
    data_ = std::move(data);
  }

 private:
  mutable std::mutex mutex_;
  tNetData data_;
};

struct tNetworkItem {
  int Generation = 0;
  std::string IP;
};

// The host's IPv4 addresses, in a stable order: known addresses keep their place and new
// ones are appended.
class tNetworkInfo : public tBaseObj {
 public:
  // Gives the addresses in the system's order; the default reads getifaddrs.
  using AddressSource = std::function<std::vector<std::string>()>;

  explicit tNetworkInfo(tBaseList* owner, AddressSource source = {});
  ~tNetworkInfo() override;

  // At most once a second.
  void Refresh();
  int Count() const { return Items.Count(); }
  tNetworkItem* Get(int index) const { return Items.Get(index); }
  // Addresses in list order (a snapshot).
  std::vector<std::string> Addresses() const;

  tLockList<tNetworkItem, true> Items;
  int Generation = 0;
  std::string HostName;
  int StartupResult = -1;         // sockets need no start-up here: 0 after the first refresh
  std::uint64_t LastRefresh = 0;  // engine tick of the last refresh; 0: never

 private:
  AddressSource source_;
};

// IPv4 addresses of interfaces that are up, without loopback, in getifaddrs order.
std::vector<std::string> InterfaceAddresses(bool include_loopback = false);

// A socket wrapper. Results follow the engine's conventions: counts, 0 for nothing and
// negated error numbers (errno values) for failures.
class tSock {
 public:
  virtual ~tSock();
  tSock() = default;
  tSock(const tSock&) = delete;
  tSock& operator=(const tSock&) = delete;

  // Bytes received (0 when nothing is waiting); never blocks.
  virtual int Receive(std::string& data, int flags, tSocketAddress& from) = 0;
  virtual int Send(std::string_view data, int flags, const tSocketAddress& to) = 0;
  virtual int Open() = 0;

  int Handle() const { return handle_; }
  int LocalPort = 0;  // the port to bind; replaced by the port actually bound
  // Why the last Receive gave nothing: errno, or 0 for an empty datagram (which a reader
  // draining to EAGAIN must read past).
  int LastErrno = 0;

 protected:
  void CloseHandle();
  int handle_ = -1;
};

class tUDPSock : public tSock {
 public:
  static constexpr int kBufferSize = 65500;  // the largest datagram the engine expects

  int Open() override;
  int Receive(std::string& data, int flags, tSocketAddress& from) override;
  int Send(std::string_view data, int flags, const tSocketAddress& to) override;

 private:
  std::string buffer_;
};

// Packet status values.
inline constexpr std::uint8_t PKT_IDLE = 0;     // new or idle
inline constexpr std::uint8_t PKT_PENDING = 1;  // a check is waiting to send it
inline constexpr std::uint8_t PKT_SENT = 2;
inline constexpr std::uint8_t PKT_FAILED = 3;

// One datagram or stream chunk with its addresses.
class tPacket {
 public:
  tPacket();

  std::string Tag;  // where it was made: "udprcv", "Request", "add", ...
  int Seq = 0;
  std::string Channel;
  std::uint8_t Direction = 0;  // 1 for sending, 0 received
  std::string Data;
  std::uint64_t Time = 0;
  int LocalPort = 0;
  std::string RemoteIP;  // source of a received packet, destination of one to send
  int RemotePort = 0;
  std::uint8_t Status = PKT_IDLE;
  std::uint8_t Relayed = 0;
  std::string Trace;  // every layer that handled it, "Class.Operation/"
};

class tPacketList : public tBaseList {
 public:
  tPacketList(tBaseList* owner, std::uint8_t direction)
      : tBaseList(owner, "tPacketList"), Direction(direction) {}
  // A packet tagged "add" with the list's direction; not kept by the list.
  std::unique_ptr<tPacket> NewPacket(std::string_view data);

  std::uint8_t Direction;
};

}  // namespace quillet::p2p
