// Pieces the peer-to-peer tests share: a session object that records the candidates its
// ports announce, a channel stand-in, the glue a connection will later provide between a
// port and its check, and a scripted peer socket.
#pragma once

#include <poll.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/process.h"
#include "p2p/port.h"
#include "p2p/stun.h"

namespace quillet::p2p::testing_support {

// Test clocks read shortly after boot, where timers that treat 0 as "long ago" stall.
inline const platform::Clock::TimePoint kShortlyAfterBoot = platform::Clock::FromMs(5);

struct CandidateSeen {
  std::string Name, Protocol, Type, IP, UserName, Password, Channel;
  int Port = 0;
  int Generation = 0;
};

// Takes WM_P2P_CANDIDATE commands the way the session object does.
class Session : public tBaseObj {
 public:
  explicit Session(tBaseList* owner) : tBaseObj(owner, "Session") {}
  std::uint8_t HandleCommand(tCmdQueItem& item) override {
    if (item.Code != WM_P2P_CANDIDATE) return CMD_FAILED;
    auto* c = static_cast<tCandidateItem*>(item.Object);
    std::lock_guard lock(mutex_);
    seen_.push_back({c->CandName, c->Protocol, c->CandType, c->Address.IP, c->UserName, c->Password,
                     c->Name, c->Address.Port, c->Generation});
    return CMD_FINISHED;
  }
  std::vector<CandidateSeen> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<CandidateSeen> seen_;
};

// What a channel is to its ports here: a name and a session object as its parent.
struct Channel {
  explicit Channel(tBaseList* owner, std::string name = "sess1")
      : session(owner), object(owner, "Channel") {
    object.Name = std::move(name);
    object.Parent = &session;
    session.Start();
  }
  Session session;
  tBaseObj object;
};

// Until connections exist: STUN traffic from the check's far end goes to the check.
inline void Attach(tPort& port, tStunRequest& check) {
  port.AddReceiver(&check, [&check](tPort&, std::unique_ptr<tPacket>& packet) {
    if (packet->RemoteIP != check.Remote.Host || packet->RemotePort != check.Remote.Port) return 0;
    if (tSTUNMsg::IsStun(packet->Data) > 0) check.HandleInbound(*packet);
    packet.reset();
    return 1;
  });
}

// A socket on loopback that a test reads and answers by hand.
class Peer {
 public:
  Peer() {
    sock_.LocalPort = fixtures::FreeUdpPort();
    if (sock_.Open() != 0) throw std::runtime_error("peer socket");
  }
  int port() const { return sock_.LocalPort; }
  // The next datagram within `ms`, or false.
  bool Read(std::string& data, tSocketAddress& from, int ms = 2000) {
    pollfd p{sock_.Handle(), POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    return sock_.Receive(data, 0, from) > 0;
  }
  void Send(const std::string& data, const tSocketAddress& to) { sock_.Send(data, 0, to); }

 private:
  tUDPSock sock_;
};

// Waits until the port's socket has something to read, so a manual tick will see it.
inline bool Readable(tPort& port, int ms = 2000) {
  pollfd p{port.Sock->Handle(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

}  // namespace quillet::p2p::testing_support
