/*
 * Pairs local ports with the peer's candidates and checks each pair with STUN. A tConnection
 * becomes a receiver on its port when started. It passes non-STUN data from its remote candidate
 * to OnReceivePacket and STUN traffic to its check, whose state callbacks can mark it bad by
 * setting Generation to -1. tConnectionList makes at most one connection per port and candidate
 * pair, tracked in pairs_. It ranks connections to pick the best, publishes a copy of that choice
 * under a mutex for other threads, and deletes bad or outdated connections after each send or on
 * request.
 */
#include "p2p/connection.h"

#include "p2p/relay.h"

namespace quillet::p2p {

// ---- tConnection ----

tConnection::tConnection(tBaseList* owner, tCandidateItem* remote, tPort* port)
    : tBaseObj(owner, "tConnection"), RemoteCandidate(remote), Port(port) {
  // The connection keeps its port's generation so PruneOldPorts can drop it along with older
  // ports; -1 is reserved for a bad connection.
  Generation = port->Generation;
  ++remote->ConnectionCount;
  ++port->ConnectionCount;
  Check = std::make_unique<tStunRequest>(owner, port);
  Check->Remote = {remote->Address.IP, remote->Address.Port, remote->UserName, ""};
  // The check sends through SendCheck, so its traffic counts in BytesSent, and its state changes
  // land in SetWriteState and SetReadState.
  Check->SendThrough = [this](tPacket& p) { return SendCheck(p); };
  Check->OnWriteState = [this](std::uint8_t s) { SetWriteState(s); };
  Check->OnReadState = [this](std::uint8_t s) { SetReadState(s); };
}

tConnection::~tConnection() {
  // The receiver is removed before anything else, so the port stops handing packets to a
  // connection that is being destroyed.
  Port->RemoveReceiver(this);
  if (RemoteCandidate->ConnectionCount > 0) --RemoteCandidate->ConnectionCount;
  if (Port->ConnectionCount > 0) --Port->ConnectionCount;
  Check.reset();
}

void tConnection::Start() {
  // Registration with the port and the check's start happen only on the first Start after
  // construction or Stop; Active is set either way.
  if (!Active) {
    Log(LOG_NET, "Start");
    Port->AddReceiver(this, [this](tPort& port, std::unique_ptr<tPacket>& packet) {
      return Receive(port, packet);
    });
    Port->AddRemote(RemoteCandidate);
    Check->Start();
  }
  Active = 1;
}

void tConnection::Stop() {
  if (Active) {
    Port->RemoveReceiver(this);
    Check->Stop();
  }
  Active = 0;
}

double tConnection::PreferenceProduct() const {
  // Only the port's first local candidate counts, and a port without one gives 0. For example, 0.9
  // × 1.0 = 0.9 outranks 0.5 × 1.0 in SelectBest.
  tCandidateItem* local = Port->Candidates->Candidate(0);
  return (local ? local->Preference : 0.0) * RemoteCandidate->Preference;
}

std::uint8_t tConnection::Send(tPacket& packet) {
  packet.Trace += "tConnection.SendPacket/";
  std::uint8_t result;
  // Data goes out only on a working write state; otherwise the packet fails without reaching the
  // port.
  if (Check->WriteState != STATE_WORKING) {
    packet.Status = PKT_FAILED;
    result = PKT_FAILED;
  } else {
    packet.Relayed = RelayedMode;
    packet.RemoteIP = RemoteCandidate->Address.IP;
    packet.RemotePort = RemoteCandidate->Address.Port;
    BytesSent += static_cast<std::uint32_t>(packet.Data.size());
    result = Port->SendPacket(packet);
  }
  // A send can find the connection bad; Generation -1 lets PruneBad, run by the list after each
  // send, delete it.
  if (IsBad()) Generation = -1;
  return result;
}

std::uint8_t tConnection::SendCheck(tPacket& packet) {
  BytesSent += static_cast<std::uint32_t>(packet.Data.size());
  return Port->SendPacket(packet);
}

int tConnection::Receive(tPort& port, std::unique_ptr<tPacket>& packet) {
  packet->Trace += "tConnection.ReceivePacket/";
  const tSocketAddress& remote = RemoteCandidate->Address;
  // Packets from another address are not this connection's. The only ones used are STUN messages
  // from the first server of a relay port.
  if (packet->RemoteIP != remote.IP || packet->RemotePort != remote.Port) {
    if (port.PortType == PORT_RELAY && tSTUNMsg::IsStun(packet->Data) > 0) {
      tNetData server = static_cast<tRelayPort&>(port).ServerData(0);
      if (packet->RemoteIP == server.Host && packet->RemotePort == server.Port) {
        tSTUNMsg msg;
        int type = msg.Parse(packet->Data);
        // A send response that came back relayed switches the connection and both check packets to
        // relayed mode.
        if (type == STUN_SEND_RESPONSE && packet->Relayed) {
          RelayedMode = 1;
          Check->RequestPacket->Relayed = 1;
          Check->ResponsePacket->Relayed = 1;
        } else if (type == STUN_BINDING_REQUEST) {
          const tSTUNAttribute* user = msg.Find(STUN_ATTR_USERNAME);
          // A binding request through the relay server is answered only when its username equals
          // the port's local user name.
          if (user && user->Raw == port.LocalUserName) Check->HandleInbound(*packet);
        }
      }
    }
    // Returns 0 and leaves the packet in place.
    return 0;
  }
  BytesReceived += static_cast<std::uint32_t>(packet->Data.size());
  // Non-STUN data moves to the handler. The pointer is then emptied, and the result of 1 marks the
  // packet as taken.
  if (tSTUNMsg::IsStun(packet->Data) <= 0) {
    if (OnReceivePacket) OnReceivePacket(*this, std::move(packet));
    packet.reset();
    return 1;
  }
  // Relayed STUN from the remote only sets relayed mode; direct STUN goes to the check.
  if (packet->Relayed) {
    RelayedMode = 1;
    Check->ResponsePacket->Relayed = 1;
  } else {
    Check->HandleInbound(*packet);
  }
  packet.reset();
  return 1;
}

void tConnection::SetWriteState(std::uint8_t state) {
  Log(LOG_NET, "StateWriteChange " + std::to_string(WriteState) + "->" + std::to_string(state));
  DebugSend(ClassText + "wrst", std::to_string(state));
  WriteState = state;
  if (IsBad()) Generation = -1;
}

void tConnection::SetReadState(std::uint8_t state) {
  Log(LOG_NET, "StateReadChange " + std::to_string(ReadState) + "->" + std::to_string(state));
  DebugSend(ClassText + "rdst", std::to_string(state));
  ReadState = state;
  if (IsBad()) Generation = -1;
}

// ---- tConnectionList ----

int tConnectionList::CreateConnection(tPort* port, tCandidateItem* remote) {
  if (!port || !remote || port->Protocol != remote->Protocol) return -1;
  // An existing pair makes nothing and returns 0.
  if (pairs_.count({port, remote}) != 0) return 0;
  // A relay talking to a relay only doubles the way round.
  if (port->PortType == PORT_RELAY && remote->CandType == "relay") return -2;
  if (Count() >= kMaxConnections) return -3;
  auto connection = std::make_unique<tConnection>(Owner, remote, port);
  ++Created;
  connection->ClassText = "Con" + std::to_string(Created);
  connection->Check->ClassText = connection->ClassText + "_Req";
  tConnection* raw = connection.get();
  int index = Add(std::move(connection));
  // Prune erases this entry when the connection is deleted, so the same pair can be created again
  // later.
  pairs_.insert({port, remote});
  Log(LOG_NET,
      "Create Connection " + raw->GetName() + " : " + port->GetName() + " -> " + remote->GetName());
  DebugSend("Connection Count", std::to_string(Count()));
  DebugSend("Connection " + raw->GetName(), port->ClassText + " - " + remote->GetName());
  return index;
}

tConnection* tConnectionList::SelectBest() {
  // A best that still works is seen now: the regather grace period counts from its last
  // working moment, not from when it was first chosen.
  if (Best && Best->WriteState == STATE_WORKING && Best->ReadState == STATE_WORKING) {
    LastBestTime = Now();
    return Best;
  }
  tConnection* choice = nullptr;
  // The order is: smaller write state, then smaller read state, then larger preference product,
  // then smaller LastRtt.
  for (int i = 0; i < Count(); ++i) {
    tConnection* c = Connection(i);
    if (!c) continue;
    if (!choice) {
      choice = c;
      continue;
    }
    // The first rule that tells the two apart decides; a full tie keeps the earlier one.
    if (c->WriteState != choice->WriteState) {
      if (c->WriteState < choice->WriteState) choice = c;
      continue;
    }
    if (c->ReadState != choice->ReadState) {
      if (c->ReadState < choice->ReadState) choice = c;
      continue;
    }
    double pc = c->PreferenceProduct(), pb = choice->PreferenceProduct();
    if (pc != pb) {
      if (pc > pb) choice = c;
      continue;
    }
    if (c->Check->LastRtt < choice->Check->LastRtt) choice = c;
  }
  // Even the top-ranked connection is refused unless its write state is working; Best then becomes
  // null and Send fails the packet.
  if (choice && choice->WriteState != STATE_WORKING) choice = nullptr;
  if (choice) LastBestTime = Now();
  if (choice != Best) {
    DebugSend("Connection Best", choice ? choice->GetName() : "nincs");
    SetBest(choice);
  }
  return Best;
}

void tConnectionList::SetBest(tConnection* best) {
  Best = best;
  std::lock_guard lock(info_mutex_);
  // Changes survives the reset and rises by one on every call, including a change to null.
  // Building the info under the lock gives BestInfo readers a whole snapshot.
  int changes = info_.Changes + 1;
  info_ = tConnectionInfo{};
  info_.Changes = changes;
  if (!best) return;
  info_.Valid = true;
  info_.Name = best->GetName();
  info_.PortType = best->Port->PortType;
  info_.PortProtocol = best->Port->Protocol;
  info_.LocalPort = best->Port->PortNumber;
  info_.RemoteType = best->RemoteCandidate->CandType;
  info_.RemoteProtocol = best->RemoteCandidate->Protocol;
  info_.RemoteIP = best->RemoteCandidate->Address.IP;
  info_.RemotePort = best->RemoteCandidate->Address.Port;
}

tConnectionInfo tConnectionList::BestInfo() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

std::uint8_t tConnectionList::Send(tPacket& packet) {
  packet.Trace += "tConnectionList.SendPacket/";
  std::uint8_t result = 0;
  if (tConnection* best = SelectBest()) {
    result = best->Send(packet);
  } else {
    packet.Status = PKT_FAILED;
  }
  // Connections marked bad by this send or by earlier state changes are deleted here.
  PruneBad();
  return result;
}

void tConnectionList::SetReceiveHandler(const tConnectionReceive& handler) {
  for (int i = 0; i < Count(); ++i) {
    // Only the connections that exist now get the handler; ones created later have none until this
    // is called again.
    if (tConnection* c = Connection(i)) c->OnReceivePacket = handler;
  }
}

template <class Pred>
void tConnectionList::Prune(std::string_view why, Pred gone) {
  // Walking backwards keeps Delete(i) from shifting entries that are not yet visited.
  for (int i = Count() - 1; i >= 0; --i) {
    tConnection* c = Connection(i);
    if (!c || !gone(*c)) continue;
    // Best and the published info are cleared first, so neither names a deleted connection.
    if (c == Best) SetBest(nullptr);
    std::string name = c->GetName();
    Log(LOG_NET, std::string(why) + name);
    DebugSend("Connection " + name, "");
    DebugSend(name + "wrst", "");
    DebugSend(name + "rdst", "");
    c->Stop();  // off its port before it goes
    pairs_.erase({c->Port, c->RemoteCandidate});
    Delete(i);
  }
}

void tConnectionList::PruneOldCandidates(int minimum) {
  // With minimum 2, connections to candidates of generations 0 and 1 go.
  Prune("Delete Connection OldCandidate:",
        [minimum](tConnection& c) { return c.RemoteCandidate->Generation < minimum; });
}

void tConnectionList::PruneOldPorts(int generation) {
  // Bad connections, at -1, also fall below any generation of 0 or more.
  Prune("Delete Connection OldPort:",
        [generation](tConnection& c) { return c.Generation < generation; });
}

void tConnectionList::PruneBad() {
  Prune("Delete Connection Bad:", [](tConnection& c) { return c.Generation == -1; });
}

}  // namespace quillet::p2p
