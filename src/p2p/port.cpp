/*
 * Runs ports, the channel's local endpoints. tPortList::AddPort builds a port by kind, numbers it
 * from a process-wide counter kept within 7000..65535 and ties it to servers, network info and
 * channel. Start queues four steps on the port's thread: InitCmd opens the socket, GatherCmd adds
 * local candidates, ReadyCmd waits for GATHER_DONE and sets SendState, and PollCmd drains
 * datagrams into ReceivePacket, which offers each to registered receivers and passes unclaimed
 * ones to OnUnknownAddress. Each new local candidate is copied to the channel's Parent. A STUN
 * port ends gathering only when its server reports the mapped address.
 */
#include "p2p/port.h"

#include <cerrno>
#include <chrono>

#include "p2p/relay.h"
#include "p2p/tcp.h"

namespace quillet::p2p {

namespace {
std::atomic<int> next_port_number{tPort::kFirstPortNumber};

// A number outside the range starts it again.
int InRange(int number) {
  // Both 65536 and 0 give 7000; 8000 stays 8000.
  return number < tPort::kFirstPortNumber || number > tPort::kLastPortNumber
             ? tPort::kFirstPortNumber
             : number;
}

// The counter's number, and the one after it (the range's start after its end) left behind.
int TakeNext() {
  int current = next_port_number.load();
  // compare_exchange_weak reloads current on failure, so the loop retries with what another thread
  // left; a counter at 65535 returns 65535 and leaves 7000.
  while (!next_port_number.compare_exchange_weak(current, InRange(InRange(current) + 1))) {
  }
  return InRange(current);
}
}  // namespace

// ---- tCandidateItem ----

std::string tCandidateItem::GetName() const {
  return CandName + "[" + Protocol + "/" + CandType + " " + Address.IP + ":" +
         std::to_string(Address.Port) + "]";
}

bool tCandidateItem::SameAs(const tCandidateItem& o) const {
  // The same five fields Find matches on; Host, Network, credentials and generation do not count.
  return CandName == o.CandName && Protocol == o.Protocol && Address.IP == o.Address.IP &&
         Address.Port == o.Address.Port && CandType == o.CandType;
}

// ---- tCandidateList ----

int tCandidateList::Find(std::string_view name, std::string_view protocol,
                         const tSocketAddress& address, std::string_view type,
                         tCandidateItem** found) const {
  std::lock_guard lock(Children.Mutex());
  for (int i = 0; i < Count(); ++i) {
    tCandidateItem* c = Candidate(i);
    // Host and Network are not compared, so one address under two host names is one candidate.
    if (c->CandName == name && c->Protocol == protocol && c->Address.IP == address.IP &&
        c->Address.Port == address.Port && c->CandType == type) {
      if (found) *found = c;
      return i;
    }
  }
  if (found) *found = nullptr;
  return -1;
}

tCandidateItem* tCandidateList::AddCandidate(std::string_view name, std::string_view user_name,
                                             std::string_view password, std::string_view type,
                                             std::string_view network, std::string_view protocol,
                                             const tSocketAddress& address, double preference,
                                             int generation) {
  std::lock_guard lock(Children.Mutex());
  tCandidateItem* c = nullptr;
  // A new item is made only when nothing matches; a match keeps its identity fields and Network,
  // and only the fields below change.
  if (Find(name, protocol, address, type, &c) < 0) {
    // Ticked by the list's thread, owned by the list.
    auto item = std::make_unique<tCandidateItem>(Owner);
    item->Name = Name;
    item->CandName = name;
    item->Protocol = protocol;
    item->Address = address;
    item->CandType = type;
    item->Network = network;
    c = item.get();
    Add(std::move(item));
  }
  c->UserName = user_name;
  c->Password = password;
  c->Preference = preference;
  c->Generation = generation;
  // MaxGeneration only grows, and PruneOld measures age against it.
  if (generation > MaxGeneration) MaxGeneration = generation;
  return c;
}

void tCandidateList::PruneOld() {
  // Walks backwards so Delete does not shift an index still to be visited.
  for (int i = Count() - 1; i >= 0; --i) {
    tCandidateItem* c = Candidate(i);
    // A candidate still used by a connection stays whatever its age; with MaxGeneration 3 an
    // unused one of generation 2 goes, one of 3 stays.
    if (c && c->ConnectionCount == 0 && c->Generation < MaxGeneration) {
      WriteLog(LOG_REMOTE, ClassText, "Delete Candidate :" + c->GetName());
      Delete(i);
    }
  }
}

int tCandidateList::CountLearnt(bool learnt) const {
  std::lock_guard lock(Children.Mutex());
  int n = 0;
  for (int i = 0; i < Count(); ++i) {
    if (const tCandidateItem* c = Candidate(i); c && c->Learnt == learnt) ++n;
  }
  return n;
}

// ---- tPort ----

tPort::tPort(tBaseList* owner, std::string_view class_name)
    : tBaseObj(owner, class_name),
      Candidates(std::make_unique<tCandidateList>(owner)),
      LocalUserName(RandomString(16)),
      LocalPassword(RandomString(16)) {}

tPort::~tPort() = default;

std::string tPort::ChannelName() const {
  return Channel ? Channel->Name : std::string();
}

void tPort::Start() {
  Started = 1;
  // The list takes the channel's name, which AddCandidate copies into each new item.
  Candidates->Name = ChannelName();
  Candidates->Start();
  // Only the first Start queues the steps; Stop leaves Active set, so a later Start restarts the
  // candidate list without queueing them twice.
  if (!Active) {
    // The four steps in order; each runs on every pass until it ends itself.
    PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem& i) { return InitCmd(i); });
    PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem& i) { return GatherCmd(i); });
    PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem& i) { return ReadyCmd(i); });
    PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem& i) { return PollCmd(i); });
  }
  Active = 1;
}

void tPort::Stop() {
  Candidates->Stop();
}

std::uint8_t tPort::ReadyCmd(tCmdQueItem& item) {
  if (GatherState != GATHER_DONE) return item.Status;  // keep waiting
  // A UDP port keeps SockHandle at -1, so OpenSocket runs again here; it returns 0 at once when
  // InitCmd already opened the socket.
  if (SockHandle != -1) {
    SendState = SEND_READY;
  } else {
    SendState = OpenSocket() == 0 ? SEND_READY : SEND_FAILED;
  }
  return SendState;
}

void tPort::ReceivePacket(std::unique_ptr<tPacket> packet) {
  packet->Trace += "tPort.ReceivePacket/";
  packet->Trace += "tPort.DoReceiveDataEvent/";
  {
    std::lock_guard lock(receivers_mutex_);
    // Receivers are asked in registration order; the recursive mutex lets a handler add or remove
    // receivers on this same thread.
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
      // Copied: a handler may change the table.
      tReceiveHandler handler = receivers_[i].handler;
      if (handler(*this, packet) > 0) return;  // consumed: whoever took it frees it
      // A handler that took the packet without returning > 0 also ends the search.
      if (!packet) return;
    }
  }
  packet->Trace += "tPort.DoReceiveDataEvent2/";
  // With no OnUnknownAddress set, the packet is freed on return.
  if (OnUnknownAddress) OnUnknownAddress(*this, std::move(packet));
}

std::uint8_t tPort::SendPacket(tPacket& packet) {
  packet.Trace += "tPort.SendPacket/";
  if (SendState == SEND_READY) return PKT_SENT;
  packet.Status = PKT_FAILED;
  return PKT_FAILED;
}

std::uint8_t tPort::SendDirectPacket(tPacket& packet) {
  packet.Trace += "tPort.SendDirectPacket/";
  SendPacket(packet);
  return PKT_SENT;
}

void tPort::SetServer(int index, tServer* server) {
  // Indexes outside the three slots are ignored.
  if (index >= 0 && index < static_cast<int>(Servers.size())) Servers[index] = server;
}

int tPort::AddReceiver(tBaseObj* object, tReceiveHandler handler) {
  int count;
  {
    std::lock_guard lock(receivers_mutex_);
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
      // One entry per object: a second registration returns the existing index and keeps the old
      // handler.
      if (receivers_[i].object == object) return static_cast<int>(i);
    }
    receivers_.push_back({object, std::move(handler)});
    count = static_cast<int>(receivers_.size());
  }
  DebugSend(ClassText + " OnReceive Count", std::to_string(count));
  return count - 1;
}

void tPort::RemoveReceiver(tBaseObj* object) {
  std::lock_guard lock(receivers_mutex_);
  for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
    if (it->object == object) {
      // Erasing shifts later receivers down, so indexes AddReceiver returned earlier change.
      receivers_.erase(it);
      return;
    }
  }
}

int tPort::ReceiverCount() const {
  std::lock_guard lock(receivers_mutex_);
  return static_cast<int>(receivers_.size());
}

tCandidateItem* tPort::AddLocalCandidate(std::string_view name, std::string_view user_name,
                                         std::string_view password, std::string_view type,
                                         std::string_view network, std::string_view protocol,
                                         const tSocketAddress& address, double preference) {
  tCandidateItem* found = nullptr;
  // An existing candidate is returned unchanged and not announced again.
  if (Candidates->Find(name, protocol, address, type, &found) >= 0) return found;
  tCandidateItem* c = Candidates->AddCandidate(name, user_name, password, type, network, protocol,
                                               address, preference, Generation);
  WriteLog(LOG_NET, ClassText, "Add local candidate " + c->GetName());
  // The session object hands it to the caller on its own thread. It gets a copy of its
  // own: a regather may prune this port, and the candidate with it, before that thread
  // looks.
  if (Channel && Channel->Parent) {
    // No owner: the copy belongs to no list, and the posted message owns it.
    auto copy = std::make_unique<tCandidateItem>(nullptr);
    copy->Name = c->Name;
    copy->CandName = c->CandName;
    copy->Protocol = c->Protocol;
    copy->Address = c->Address;
    copy->Preference = c->Preference;
    copy->UserName = c->UserName;
    copy->Password = c->Password;
    copy->CandType = c->CandType;
    copy->Network = c->Network;
    copy->Generation = c->Generation;
    PostOwnedTo(Channel->Parent, WM_P2P_CANDIDATE, std::move(copy));
  }
  return c;
}

// ---- tPortList ----

int tPortList::NextPortNumber() {
  // Reads the counter without taking a number.
  return InRange(next_port_number);
}

void tPortList::SetNextPortNumber(int number) {
  next_port_number = InRange(number);
}

int tPortList::TakePortNumber() {
  return TakeNext();
}

tPort* tPortList::AddPort(std::string_view label, std::string_view protocol, int type,
                          tServer* server0, tServer* server1, tServer* server2,
                          tNetworkInfo* net_info) {
  std::unique_ptr<tPort> port;
  // Ticked by the list's thread, owned by the list.
  if (type == PORT_LOCAL && protocol == "udp") {
    port = std::make_unique<tUdpPort>(Owner);
  } else if (type == PORT_LOCAL && protocol == "tcp") {
    port = std::make_unique<tTCPPort>(Owner);
  } else if (type == PORT_STUN) {
    port = std::make_unique<tStunPort>(Owner);
  } else if (type == PORT_RELAY) {
    port = std::make_unique<tRelayPort>(Owner);
  }
  // Other kinds, and local ports with other protocols, give nullptr with no number taken.
  if (!port) return nullptr;
  port->PortNumber = TakeNext();
  port->Protocol = protocol;
  port->PortType = static_cast<std::uint8_t>(type);
  // A label "P" and number 7003 give "P7003"; UDP and STUN ports rename themselves in InitCmd
  // after binding.
  port->ClassText = std::string(label) + std::to_string(port->PortNumber);
  port->Servers = {server0, server1, server2};
  // Ports take the list's generation; raising the list's Generation before a regather lets
  // PruneOld drop the previous round's unused ports.
  port->Generation = Generation;
  port->NetInfo = net_info;
  port->Channel = Channel;
  tPort* raw = port.get();
  Add(std::move(port));
  WriteLog(LOG_NET, ClassText, "Add Port :" + raw->GetName());
  return raw;
}

void tPortList::PruneOld() {
  for (int i = Count() - 1; i >= 0; --i) {
    tPort* p = Port(i);
    if (p && p->ConnectionCount == 0 && p->Generation < Generation) {
      WriteLog(LOG_NET, ClassText, "Delete Port :" + p->GetName());
      Delete(i);
    }
  }
}

// ---- tUdpPort ----

tUdpPort::tUdpPort(tBaseList* owner, std::string_view class_name) : tPort(owner, class_name) {
  // Every UDP port owns a tUDPSock, which the cast in Udp() relies on.
  Sock = std::make_unique<tUDPSock>();
}

int tUdpPort::OpenSocket() {
  // Asks for PortNumber and writes back the port bound: with 7004 taken and 7005 free, PortNumber
  // becomes 7005.
  Sock->LocalPort = PortNumber;
  int r = Sock->Open();
  if (r == 0) PortNumber = Sock->LocalPort;
  return r;
}

std::uint8_t tUdpPort::InitCmd(tCmdQueItem&) {
  // A socket that does not open shows later as SendState 3; gathering goes on.
  OpenSocket();
  // Named after the port actually bound, not the number AddPort took.
  ClassText = "UDP" + std::to_string(PortNumber);
  return CMD_FINISHED;
}

std::uint8_t tUdpPort::GatherCmd(tCmdQueItem&) {
  if (NetInfo) {
    // One candidate per current address, all on this port's number and the host name read by the
    // last Refresh.
    std::string host = NetInfo->HostName;
    for (const auto& ip : NetInfo->Addresses()) {
      AddLocalCandidate("rtp", LocalUserName, LocalPassword, "local", "0", "udp",
                        tSocketAddress{host, ip, PortNumber}, 1.0);
    }
  }
  GatherState = GATHER_DONE;
  return CMD_FINISHED;
}

std::uint8_t tUdpPort::PollCmd(tCmdQueItem& item) {
  // The worker sleeps on the socket; a datagram brings the next pass.
  item.Fd = Sock->Handle();
  std::string data;
  tSocketAddress from;
  for (int n = 0;; ++n) {
    // After 64 datagrams the pass ends even with more waiting.
    if (n == kReadsPerPass) {
      // The rest waits for a pass that follows at once, after the thread's other objects.
      if (tBaseThread* t = Thread()) t->Wake();
      break;
    }
    if (Sock->Receive(data, 0, from) <= 0) {
      // Only an empty socket ends the drain: the worker wakes again on new data alone.
      const int err = Sock->LastErrno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EBADF) break;
      continue;  // an empty datagram, or an error the socket reported
    }
    auto packet = std::make_unique<tPacket>();
    packet->Tag = "udprcv";
    packet->Channel = ChannelName();
    packet->Data = std::move(data);
    packet->Time = Now();
    packet->RemoteIP = from.IP;
    packet->RemotePort = from.Port;
    packet->LocalPort = PortNumber;
    packet->Direction = 0;
    if (Logging(LOG_DATAGRAM)) {
      Log(LOG_DATAGRAM, "receive data " + std::to_string(packet->Seq) + "<-" + from.IP + ":" +
                            std::to_string(from.Port) +
                            " len :" + std::to_string(packet->Data.size()) + "]");
    }
    ReceivePacket(std::move(packet));
    // The moved-from string's state is unspecified, so it is reset before the next Receive.
    data = std::string();
  }
  return CMD_WORKED;  // polls for as long as the port lives
}

std::uint8_t tUdpPort::SendPacket(tPacket& packet) {
  // An empty payload is not sent and the status stays as it was.
  if (packet.Data.empty()) return packet.Status;
  int r = Sock->Send(packet.Data, 0, tSocketAddress{{}, packet.RemoteIP, packet.RemotePort});
  auto to = [&] { return packet.RemoteIP + ":" + std::to_string(packet.RemotePort); };
  // r is a byte count or a negated errno, and 0 also counts as failure.
  if (r <= 0) {
    packet.Status = PKT_FAILED;
    Log(LOG_NET, "senddata Error->" + to() + " errcode: " + std::to_string(r));
  } else {
    packet.Status = PKT_SENT;
    if (Logging(LOG_DATAGRAM)) {
      Log(LOG_DATAGRAM, "senddata " + std::to_string(packet.Seq) + "->" + to() +
                            " len :" + std::to_string(packet.Data.size()));
    }
  }
  return packet.Status;
}

// ---- tStunPort ----

tStunPort::tStunPort(tBaseList* owner) : tUdpPort(owner, "tStunPort") {
  ServerRequest = std::make_unique<tStunSrvRequest>(owner, this);
  // The port is its own first receiver, so server answers reach it before any connection's
  // handler.
  AddReceiver(this, [this](tPort& port, std::unique_ptr<tPacket>& packet) {
    return OnServerPacket(port, packet);
  });
  ServerRequest->OnResponse = [this](const tSTUNMsg& msg) { OnMappedAddress(msg); };
  ServerRequest->PingInterval = tStunSrvRequest::kServerPingMs;
}

tStunPort::~tStunPort() {
  // Unregisters the handler bound to this port before the port is destroyed.
  RemoveReceiver(this);
}

void tStunPort::Start() {
  tUdpPort::Start();
  // The server request starts after the port and, in Stop, halts before it.
  ServerRequest->Start();
}

void tStunPort::Stop() {
  ServerRequest->Stop();
  tUdpPort::Stop();
}

void tStunPort::Tick() {
  if (Servers[0]) {
    // Copied each tick through tServer's lock, so the channel can change the server while this
    // thread reads it.
    ServerRequest->Remote = Servers[0]->Get();
  } else {
    ServerRequest->Remote = tNetData{};
  }
  tUdpPort::Tick();
}

std::uint8_t tStunPort::InitCmd(tCmdQueItem&) {
  OpenSocket();
  ClassText = "STUN" + std::to_string(PortNumber);
  return CMD_FINISHED;
}

int tStunPort::OnServerPacket(tPort&, std::unique_ptr<tPacket>& packet) {
  const tNetData& server = ServerRequest->Remote;
  // Host is compared as text with the dotted source address, so a server set by name never matches
  // here.
  if (packet->RemoteIP == server.Host && packet->RemotePort == server.Port &&
      tSTUNMsg::IsStun(packet->Data) > 0) {
    ServerRequest->HandleInbound(*packet);
  }
  // Never consumed: the channel sees (and frees) it as from an unknown address.
  return 0;
}

void tStunPort::OnMappedAddress(const tSTUNMsg& msg) {
  const tSTUNAttribute* mapped = msg.Find(STUN_ATTR_MAPPED_ADDRESS);
  // Without a mapped address gathering stays open and ReadyCmd keeps waiting.
  if (!mapped) return;
  WriteLog(LOG_NET, "stuncim",
           "ip:[" + mapped->Text + ":" + std::to_string(mapped->AttrPort) + "]");
  AddLocalCandidate("STUN", LocalUserName, LocalPassword, "stun", "0", "udp",
                    tSocketAddress{"", mapped->Text, mapped->AttrPort}, 1.0);
  // Ends the wait that GatherCmd's CMD_IDLE and ReadyCmd left pending.
  GatherState = GATHER_DONE;
}

}  // namespace quillet::p2p
