// The relay port: one relay entry per remote address, each with its own socket and
// allocation at the relay server, reached over UDP, then TCP, then TCP behind a fixed
// pseudo-TLS greeting. Data goes out in send requests (or bare, once the server agreed)
// and comes back in data indications.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/port.h"
#include "p2p/stun.h"
#include "p2p/tcp.h"

namespace quillet::p2p {

inline constexpr std::string_view kRelayMagicCookie{"\x72\xC6\x4B\xC6", 4};
// OPTIONS value: asks for (in a send request) and confirms (in a send response) that data
// for this peer may travel without the send-request wrapping.
inline constexpr std::uint32_t RELAY_OPTION_BARE = 1;

// The fixed greetings of the SSL-TCP transport; no real TLS follows.
extern const std::string_view kSslClientGreeting;  // 72 bytes, sent unframed
extern const std::string_view kSslServerGreeting;  // 79 bytes, expected exactly

// Transports of an entry, in the order they are tried.
inline constexpr std::uint8_t RELAY_UDP = 0;
inline constexpr std::uint8_t RELAY_TCP = 1;
inline constexpr std::uint8_t RELAY_SSLTCP = 2;
const char* RelayProtocolName(std::uint8_t transport);

class tEntry;
class tRelayPort;

// The allocation of one entry, refreshed every minute.
class tTurnRequest : public tStunRequest {
 public:
  static constexpr std::uint32_t kRefreshMs =
      60000;  // allocations are kept alive by repeating them

  tTurnRequest(tBaseList* owner, tEntry* entry, tRelayPort* port);

  void Start() override;
  // The allocation step.
  std::uint8_t PingCmd(tCmdQueItem& item) override;
  std::uint8_t AllocateTimeout(tCmdQueItem& item);
  std::uint8_t SendPacket(tPacket& packet) override;
  virtual void OnAllocateResponse(tPacket& packet, tSTUNMsg& msg);
  virtual void OnAllocateError(tPacket& packet, tSTUNMsg& msg);
  // What the entry received: the packet to hand on, or nullptr when it was consumed here.
  std::unique_ptr<tPacket> TurnReceive(std::unique_ptr<tPacket> packet);

  std::uint8_t Allocated = 0;
  tEntry* Entry;
};

// One relay path towards one remote address.
class tEntry : public tBaseObj {
 public:
  tEntry(tBaseList* owner, tRelayPort* port);
  ~tEntry() override;

  // Initialises when not yet active.
  void Start() override;
  // Carries out a transport switch asked for by the allocator.
  void Tick() override;
  std::string GetName() const override;

  void Init();
  void NextTransport();
  // From the allocator's time-out: switched on the entry's own turn, since the switch
  // frees the allocator.
  void RequestNextTransport() { SwitchPending = true; }
  // > 0 when `out` holds a packet for the connections.
  int Receive(std::unique_ptr<tPacket>& out);
  std::uint8_t SendPacket(tPacket& packet);
  std::uint8_t SendDirect(tPacket& packet);
  bool Serves(const std::string& ip, int port) const {
    return RemoteIP == ip && RemotePort == port;
  }
  bool AllocationDone() const { return Allocator && Allocator->Allocated; }

  std::unique_ptr<tSock> Sock;
  int RemotePort = 0;
  std::string RemoteIP;
  std::unique_ptr<tTurnRequest> Allocator;
  tRelayPort* Port;
  std::uint8_t BareMode = 0;
  std::uint8_t Established = 0;
  std::uint8_t Transport = RELAY_UDP;
  std::uint8_t Exhausted = 0;
  tNetData Server;
  std::string Label;
  bool SwitchPending = false;
  bool GreetingFailed = false;

 private:
  tTCPSock* Tcp() const {
    return Transport == RELAY_UDP ? nullptr : static_cast<tTCPSock*>(Sock.get());
  }
};

class tEntryList : public tBaseList {
 public:
  tEntryList(tBaseList* owner, tRelayPort* port) : tBaseList(owner, "tEntryList"), Port(port) {}

  tEntry* Entry(int index) const { return static_cast<tEntry*>(Get(index)); }
  tEntry* AddOrFind(const std::string& ip, int port);
  void Remove(const std::string& ip, int port);
  // A packet of one entry (taking turns), or 0 when none has any.
  int Poll(std::unique_ptr<tPacket>& out);
  std::uint8_t Send(tPacket& packet);
  tEntry* Find(const std::string& ip, int port) const;

  tRelayPort* Port;
  int NextNumber = 1;

 private:
  int next_poll_ = 0;  // the channel's thread only
};

class tRelayPort : public tPort {
 public:
  explicit tRelayPort(tBaseList* owner);
  ~tRelayPort() override;

  void Start() override;
  void Stop() override;
  // No socket of its own: ready at once.
  int OpenSocket() override { return 0; }
  // The candidate comes with the allocation: this step only waits.
  std::uint8_t GatherCmd(tCmdQueItem&) override { return CMD_IDLE; }
  std::uint8_t PollCmd(tCmdQueItem& item) override;
  std::uint8_t SendPacket(tPacket& packet) override;
  std::uint8_t SendDirectPacket(tPacket& packet) override;
  void SetServer(int index, tServer* server) override;
  void AddRemote(tCandidateItem* remote) override;
  void RemoveRemote(tCandidateItem* remote) override;
  void OnAllocated(const tSTUNMsg& msg);

  tNetData ServerData(int index) const;

  std::unique_ptr<tEntryList> Entries;

 private:
  // With a relay server known, the first entry allocates before any peer is known, so the
  // relay candidate can be announced.
  void StartEntries();
};

}  // namespace quillet::p2p
