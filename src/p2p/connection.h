// Connections: one local port paired with one remote candidate of the peer, checked with
// STUN binding requests; the channel's list makes them for every compatible pair, drops
// stale and failed ones and chooses the best one to send on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "p2p/port.h"
#include "p2p/stun.h"

namespace quillet::p2p {

class tConnection;
using tConnectionReceive = std::function<void(tConnection&, std::unique_ptr<tPacket>)>;

class tConnection : public tBaseObj {
 public:
  tConnection(tBaseList* owner, tCandidateItem* remote, tPort* port);
  ~tConnection() override;

  void Start() override;
  void Stop() override;
  std::string GetName() const override { return ClassText; }

  std::uint8_t Send(tPacket& packet);
  // Carries the check's requests and answers.
  std::uint8_t SendCheck(tPacket& packet);
  // The port's receiver: 1 when the packet came from our remote candidate.
  int Receive(tPort& port, std::unique_ptr<tPacket>& packet);
  void SetWriteState(std::uint8_t state);
  void SetReadState(std::uint8_t state);
  // Read state timed out together with a failed or timed-out write state.
  bool IsBad() const {
    return ReadState == STATE_TIMEOUT &&
           (WriteState == STATE_FAILED || WriteState == STATE_TIMEOUT);
  }
  // Product of the port's first local candidate's preference and the remote's.
  double PreferenceProduct() const;

  tCandidateItem* RemoteCandidate;
  tPort* Port;
  std::unique_ptr<tStunRequest> Check;
  tConnectionReceive OnReceivePacket;
  std::atomic<std::uint8_t> WriteState{STATE_UNKNOWN};
  std::atomic<std::uint8_t> ReadState{STATE_UNKNOWN};
  std::uint8_t RelayedMode = 0;
  int Generation = 0;  // the port's, or -1 once the connection is bad
  std::atomic<std::uint32_t> BytesSent{0};
  std::atomic<std::uint32_t> BytesReceived{0};
};

// What other threads may know of a channel's best connection.
struct tConnectionInfo {
  bool Valid = false;
  std::string Name;
  std::uint8_t PortType = PORT_LOCAL;
  std::string PortProtocol;
  int LocalPort = 0;
  std::string RemoteType;
  std::string RemoteProtocol;
  std::string RemoteIP;
  int RemotePort = 0;
  int Changes = 0;  // how often the best connection changed
};

class tConnectionList : public tBaseList {
 public:
  // Every connection pings an address the peer chose: a few ports times the peer's usual
  // candidates stay far below this, a flood stops here.
  static constexpr int kMaxConnections = 100;

  explicit tConnectionList(tBaseList* owner) : tBaseList(owner, "tConnectionList") {}

  tConnection* Connection(int index) const { return static_cast<tConnection*>(Get(index)); }
  // The new index; 0 when the pair exists; -1 for different protocols; -2 relay to relay;
  // -3 when the list is full.
  int CreateConnection(tPort* port, tCandidateItem* remote);
  tConnection* SelectBest();
  std::uint8_t Send(tPacket& packet);
  void SetReceiveHandler(const tConnectionReceive& handler);
  void PruneOldCandidates(int minimum);
  void PruneOldPorts(int generation);
  void PruneBad();
  // Any thread.
  tConnectionInfo BestInfo() const;

  tConnection* Best = nullptr;
  int Created = 0;
  std::uint64_t LastBestTime = 0;

 private:
  template <class Pred>
  void Prune(std::string_view why, Pred gone);
  void SetBest(tConnection* best);

  // The pairs that have a connection: a new candidate costs a lookup per port, not a
  // scan of every connection. Owner thread only.
  using Pair = std::pair<const tPort*, const tCandidateItem*>;
  struct PairHash {
    std::size_t operator()(const Pair& p) const {
      return std::hash<const void*>()(p.first) * 31 ^ std::hash<const void*>()(p.second);
    }
  };
  std::unordered_set<Pair, PairHash> pairs_;

  mutable std::mutex info_mutex_;
  tConnectionInfo info_;
};

}  // namespace quillet::p2p
