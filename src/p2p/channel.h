// The transport channel and the session object: what the call and file-share code use.
// A channel gathers candidates on four ports, takes the peer's candidates, checks every
// compatible pair and sends over the best one; the session object owns channels and hands
// candidates and data to the main thread through a message target.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "p2p/connection.h"
#include "p2p/port.h"
#include "platform/eventloop.h"
#include "platform/messagetarget.h"

namespace quillet::p2p {

// A candidate as exchanged with the caller, both ways.
struct TJingleCandidate {
  std::string SessionId;  // the channel's name
  std::string Name;
  std::string Address;  // dotted IPv4
  int Port = 0;
  double Preference = 1.0;
  std::string Username;
  std::string Password;
  std::string Protocol;  // "udp", "tcp" or "ssltcp"
  int Generation = 0;
  std::string CandidateType;  // "local", "stun" or "relay"
  int Network = 0;
};

// Received data as handed to the caller; Buffer is valid during the call only.
struct tReceiveData {
  std::string ChannelName;
  int Length = 0;
  const char* Buffer = nullptr;
  std::string Info;  // always empty
  int LocalPort = 0;
  std::string RemoteIP;
  int RemotePort = 0;
};
using pReceiveData = const tReceiveData*;

class tP2P;

// Server slots of a channel.
inline constexpr int SERVER_STUN = 0;
inline constexpr int SERVER_STUN2 = 1;  // never set
inline constexpr int SERVER_RELAY_UDP = 2;
inline constexpr int SERVER_RELAY_TCP = 3;
inline constexpr int SERVER_RELAY_SSL = 4;
inline constexpr int SERVER_SPARE = 5;

class tP2PTransportChannel : private tThreadHolder, public tBaseObj {
 public:
  // No usable connection for this long when data is to go: gather anew.
  static constexpr std::uint64_t kRegatherMs = 30000;
  // A peer signals a few candidates per interface and kind; more only cost us work.
  static constexpr int kMaxRemoteCandidates = 50;
  // Learnt from checks: one per NAT mapping of the peer is usual.
  static constexpr int kMaxLearntCandidates = 10;

  tP2PTransportChannel(tP2P* session, platform::Clock* clock,
                       tNetworkInfo::AddressSource addresses);
  ~tP2PTransportChannel() override;

  void Start() override;
  void Stop() override;
  void Tick() override;
  std::uint8_t HandleCommand(tCmdQueItem& item) override;

  // Any thread: queues the data and returns its packet number.
  int SendData(std::string_view bytes);
  // Any thread: the candidate is taken on the channel's thread.
  void AddRemoteCandidate(const TJingleCandidate& candidate);
  // Any thread: the index, or -1 for an index of 3 or more.
  int SetServer(std::string_view kind, int index, std::string_view password,
                std::string_view user_name, int port, std::string_view host);
  // Any thread: makes the connections held back so far, and those of later candidates.
  void ReleaseConnections();
  // Any thread.
  tConnectionInfo BestInfo() const { return Connections->BestInfo(); }
  tBaseThread& Worker() { return *OwnThread; }

  // Channel thread. A file-share channel runs its stream on both.
  virtual void ReceivePacket(tConnection& connection, std::unique_ptr<tPacket> packet);
  virtual std::uint8_t SendCmd(tCmdQueItem& item);
  void Regather();
  void CreateConnections();
  void OnUnknownAddress(tPort& port, std::unique_ptr<tPacket> packet);

  std::unique_ptr<tNetworkInfo> NetInfo;
  std::unique_ptr<tCandidateList> RemoteCandidates;
  std::unique_ptr<tConnectionList> Connections;
  std::unique_ptr<tPortList> Ports;
  std::unique_ptr<tPacketList> SendPackets;
  std::unique_ptr<tPacketList> ReceivePackets;
  std::array<tServer, 6> Servers;
  // The STUN server the first round asks (an address; empty: none). Set before Start.
  std::string StunHost;
  int StunPort = 0;
  // Candidates are kept but no connection is made (nothing pings the peer's addresses)
  // until released: an unanswered call. Set before the channel starts.
  std::atomic<bool> HoldConnections{false};

 private:
  void ApplyServer(std::string kind, int index, tServer* server);
  // Whether a new remote candidate of this kind fits; a newer generation first drops the
  // older ones it replaces. Channel thread.
  bool RoomForRemote(int generation, bool learnt);
  tP2P* session_;
};

class tP2PChannelList : public tBaseList {
 public:
  explicit tP2PChannelList(tBaseList* owner) : tBaseList(owner, "tP2PChannelList") {}
  tP2PTransportChannel* Channel(int index) const {
    return static_cast<tP2PTransportChannel*>(Get(index));
  }
  tP2PTransportChannel* Find(std::string_view name) const;

  std::atomic<int> ChannelCount{0};  // channels ever added: numbers them
};

struct tP2POptions {
  platform::Clock* Clock = nullptr;  // nullptr: the system clock
  // The host's addresses for local candidates; empty: the interfaces' addresses.
  tNetworkInfo::AddressSource Addresses;
  // The STUN server (an address) of this session's channels; empty: the engine-wide setting.
  std::string StunHost;
  int StunPort = 3478;
};

// One per call or file share. Made, used and freed on the main thread; its events arrive
// there too, through its message target.
class tP2P : private tThreadHolder, public tBaseObj {
 public:
  static constexpr std::chrono::milliseconds kRelayInfoTimeout{10000};

  explicit tP2P(platform::EventLoop& loop, tP2POptions options = {});
  ~tP2P() override;

  void Start() override;
  void Stop() override;
  // Session thread: hands candidates and data over to the main thread.
  std::uint8_t HandleCommand(tCmdQueItem& item) override;

  // The channel's number, or -1.
  int AddChannel(std::string_view name);
  // Holds back (or makes) the connections of this session's channels, those added later
  // included: an incoming call keeps the caller's candidates until it is answered.
  void HoldConnections(bool hold);
  // 0, or -1 for an unknown channel.
  int AddRemoteCandidate(std::string_view channel, const TJingleCandidate& candidate);
  int SetChannelServer(std::string_view channel, std::string_view kind, std::string_view password,
                       std::string_view user_name, int port, std::string_view host, int index);
  // Asks the relay-information service (a setting) for relay and STUN servers of the
  // channel added last, on a helper thread; failures change nothing.
  void RequestRelayInfo(std::string token);
  // The length queued, or -1 for an unknown channel.
  virtual int SendData(std::string_view channel, std::string_view data);

  // Main thread.
  virtual void DoReceiveData(std::unique_ptr<tPacket> packet);
  virtual void WndProc(std::uint32_t code, platform::Payload payload);
  void OnCandidateReady(const TJingleCandidate& candidate);

  std::function<void(tP2P& sender, const TJingleCandidate& candidate)> OnCandidate;
  std::function<void(tP2P& sender, pReceiveData data)> OnReceiveData;
  std::unique_ptr<tP2PChannelList> Channels;
  std::unique_ptr<platform::MessageTarget> Window;
  tBaseThread& Worker() { return *OwnThread; }

  // What the relay-information service answered, applied to the named channel.
  void ApplyRelayInfo(std::string_view channel, std::string_view body);

 protected:
  // The kind of channel AddChannel makes.
  virtual std::unique_ptr<tP2PTransportChannel> MakeChannel();

 private:
  void RelayInfoRun(std::stop_token stop, std::string token, std::string channel);

  tP2POptions options_;
  bool hold_connections_ = false;
  platform::MessageTarget::Poster poster_;
  std::jthread relay_info_;
};

}  // namespace quillet::p2p
