// Ports: the local transport endpoints of a channel. Each gathers its local candidates,
// hands the datagrams it receives to the receivers registered with it (connections) and
// the rest to the channel. This file has the port base, candidates, the port list and
// the UDP and STUN ports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base.h"
#include "p2p/net.h"
#include "p2p/stun.h"

namespace quillet::p2p {

class tPort;

// One candidate, local or remote.
class tCandidateItem : public tBaseObj {
 public:
  explicit tCandidateItem(tBaseList* owner) : tBaseObj(owner, "tCandidateItem") {}

  // "rtp[udp/local 10.0.0.2:7000]"
  std::string GetName() const override;
  bool SameAs(const tCandidateItem& other) const;

  std::string CandName;  // "rtp", "STUN", "relay", or what the peer sent
  std::string Protocol;  // "udp", "tcp" or "ssltcp"
  tSocketAddress Address;
  double Preference = 1.0;
  std::string UserName;
  std::string Password;
  std::string CandType;  // "local", "stun" or "relay"
  std::string Network = "0";
  int Generation = 0;
  std::atomic<int> ConnectionCount{0};
  bool Learnt = false;  // peer-reflexive: learnt from a check, not signalled
};

// Candidates, owned by the list and ticked by the list's own thread.
class tCandidateList : public tBaseList {
 public:
  explicit tCandidateList(tBaseList* owner) : tBaseList(owner, "tCandidateList") {}

  tCandidateItem* Candidate(int index) const { return static_cast<tCandidateItem*>(Get(index)); }
  // Index of the candidate with these identifying values, or -1.
  int Find(std::string_view name, std::string_view protocol, const tSocketAddress& address,
           std::string_view type, tCandidateItem** found = nullptr) const;
  // Adds a candidate, or updates the credentials, preference and generation of the one
  // with the same identifying values.
  virtual tCandidateItem* AddCandidate(std::string_view name, std::string_view user_name,
                                       std::string_view password, std::string_view type,
                                       std::string_view network, std::string_view protocol,
                                       const tSocketAddress& address, double preference,
                                       int generation);
  // Removes unused candidates of generations older than the newest.
  void PruneOld();
  // How many are learnt (or signalled) ones.
  int CountLearnt(bool learnt) const;

  int MaxGeneration = 0;
};

// Port kinds.
inline constexpr std::uint8_t PORT_LOCAL = 0;
inline constexpr std::uint8_t PORT_STUN = 1;
inline constexpr std::uint8_t PORT_RELAY = 2;

// Gathering and sending states of a port.
inline constexpr std::uint8_t SEND_UNKNOWN = 0;  // not gathered yet
inline constexpr std::uint8_t SEND_READY = 2;    // candidates known, socket open
inline constexpr std::uint8_t SEND_FAILED = 3;   // the socket could not be opened
inline constexpr std::uint8_t GATHER_DONE = 2;

// A registered receiver returns > 0 when the packet was its own; it may then take it.
using tReceiveHandler = std::function<int(tPort&, std::unique_ptr<tPacket>&)>;

class tPort : public tBaseObj {
 public:
  static constexpr int kFirstPortNumber = 7000;
  // Port numbers are 16 bits: the process-wide counter starts again at the first one.
  static constexpr int kLastPortNumber = 65535;

  explicit tPort(tBaseList* owner, std::string_view class_name = "tPort");
  ~tPort() override;

  void Start() override;
  void Stop() override;

  virtual int OpenSocket() { return -1; }
  virtual std::uint8_t InitCmd(tCmdQueItem&) { return CMD_FINISHED; }
  virtual std::uint8_t GatherCmd(tCmdQueItem&) { return CMD_FINISHED; }
  virtual std::uint8_t ReadyCmd(tCmdQueItem& item);
  virtual std::uint8_t PollCmd(tCmdQueItem& item) = 0;
  virtual void ReceivePacket(std::unique_ptr<tPacket> packet);
  virtual std::uint8_t SendPacket(tPacket& packet);
  virtual std::uint8_t SendDirectPacket(tPacket& packet);
  virtual void SetServer(int index, tServer* server);
  virtual void AddRemote(tCandidateItem*) {}
  virtual void RemoveRemote(tCandidateItem*) {}

  int AddReceiver(tBaseObj* object, tReceiveHandler handler);
  void RemoveReceiver(tBaseObj* object);
  int ReceiverCount() const;
  // Adds a local candidate once and announces it to the session object.
  tCandidateItem* AddLocalCandidate(std::string_view name, std::string_view user_name,
                                    std::string_view password, std::string_view type,
                                    std::string_view network, std::string_view protocol,
                                    const tSocketAddress& address, double preference);
  // The channel's name (packets and candidates carry it).
  std::string ChannelName() const;

  std::unique_ptr<tSock> Sock;
  int Started = 0;
  int SockHandle = -1;  // the listening socket of a TCP port
  int PortNumber = 0;
  std::string Protocol;
  std::uint8_t PortType = PORT_LOCAL;
  std::unique_ptr<tCandidateList> Candidates;
  std::string LocalUserName;
  std::string LocalPassword;
  std::array<tServer*, 3> Servers{};  // not owned
  std::function<void(tPort&, std::unique_ptr<tPacket>)> OnUnknownAddress;
  std::atomic<std::uint8_t> GatherState{0};
  std::atomic<std::uint8_t> SendState{SEND_UNKNOWN};
  int Generation = 0;
  std::atomic<int> ConnectionCount{0};
  tNetworkInfo* NetInfo = nullptr;
  // The channel the port belongs to; its Parent (the session object) hears of every new
  // local candidate. May be nullptr.
  tBaseObj* Channel = nullptr;

 private:
  struct Receiver {
    tBaseObj* object;
    tReceiveHandler handler;
  };
  mutable std::recursive_mutex receivers_mutex_;
  std::vector<Receiver> receivers_;
};

class tPortList : public tBaseList {
 public:
  explicit tPortList(tBaseList* owner) : tBaseList(owner, "tPortList") {}

  tPort* Port(int index) const { return static_cast<tPort*>(Get(index)); }
  // Makes a port by type and protocol, numbered from the process-wide counter; nullptr
  // for kinds this engine does not make.
  tPort* AddPort(std::string_view label, std::string_view protocol, int type,
                 tServer* server0 = nullptr, tServer* server1 = nullptr, tServer* server2 = nullptr,
                 tNetworkInfo* net_info = nullptr);
  // Deletes unused ports of older gathering rounds.
  void PruneOld();

  static int NextPortNumber();
  static void SetNextPortNumber(int number);
  // Takes the next number from the process-wide counter (relay entries use one each).
  static int TakePortNumber();

  int Generation = 0;
  tBaseObj* Channel = nullptr;
};

class tUdpPort : public tPort {
 public:
  // Datagrams taken per pass, so one busy port cannot hold up its thread's other objects;
  // a port with more waiting asks for the next pass at once.
  static constexpr int kReadsPerPass = 64;

  explicit tUdpPort(tBaseList* owner, std::string_view class_name = "tUdpPort");

  int OpenSocket() override;
  std::uint8_t InitCmd(tCmdQueItem& item) override;
  std::uint8_t GatherCmd(tCmdQueItem& item) override;
  std::uint8_t PollCmd(tCmdQueItem& item) override;
  std::uint8_t SendPacket(tPacket& packet) override;

 protected:
  tUDPSock& Udp() { return static_cast<tUDPSock&>(*Sock); }
};

// A UDP port whose one candidate is its public address as a STUN server sees it.
class tStunPort : public tUdpPort {
 public:
  explicit tStunPort(tBaseList* owner);
  ~tStunPort() override;

  void Start() override;
  void Stop() override;
  // Takes the server as currently set, then runs the queue.
  void Tick() override;
  std::uint8_t InitCmd(tCmdQueItem& item) override;
  // The candidate comes with the server's answer: this step only waits.
  std::uint8_t GatherCmd(tCmdQueItem&) override { return CMD_IDLE; }

  int OnServerPacket(tPort& port, std::unique_ptr<tPacket>& packet);
  void OnMappedAddress(const tSTUNMsg& msg);

  std::unique_ptr<tStunSrvRequest> ServerRequest;
};

}  // namespace quillet::p2p
