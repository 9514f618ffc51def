/*
 * Relays traffic through a relay server: each remote address gets a tEntry owning one socket and
 * one tTurnRequest allocation, tried over UDP, then TCP, then TCP opened with a fixed greeting
 * exchange, moving on when a socket fails to open or allocation answers time out. Outgoing packets
 * pass tRelayPort::SendPacket, tEntryList::Send and tEntry::SendPacket, which wraps them in a send
 * request unless bare mode was confirmed, and then tEntry::SendDirect. Incoming bytes are pulled
 * by tRelayPort::PollCmd through tEntryList::Poll and tEntry::Receive into
 * tTurnRequest::TurnReceive, which consumes allocation answers and unwraps data indications. A
 * successful allocation reaches tRelayPort::OnAllocated through the request's OnResponse callback,
 * which announces the relay candidate.
 */
#include "p2p/relay.h"

namespace quillet::p2p {

namespace {

// Fixed bytes the entry writes unframed on the SSL-TCP transport right after the connection opens;
// the static_assert below pins their length, so a table of any other size fails the build.
constexpr unsigned char kClientGreetingBytes[] = {
    0x80, 0x46, 0x01, 0x03, 0x01, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x80, 0x03,
    0x00, 0x80, 0x07, 0x00, 0xc0, 0x06, 0x00, 0x40, 0x02, 0x00, 0x80, 0x04, 0x00, 0x80, 0x00,
    0x00, 0x04, 0x00, 0xfe, 0xff, 0x00, 0x00, 0x0a, 0x00, 0xfe, 0xfe, 0x00, 0x00, 0x09, 0x00,
    0x00, 0x64, 0x00, 0x00, 0x62, 0x00, 0x00, 0x03, 0x00, 0x00, 0x06, 0x1f, 0x17, 0x0c, 0xa6,
    0x2f, 0x00, 0x78, 0xfc, 0x46, 0x55, 0x2e, 0xb1, 0x83, 0x39, 0xf1, 0xea,
};
// Fixed bytes expected at the very start of the server's stream on the SSL-TCP transport;
// tEntry::Receive compares the first bytes it buffers against them exactly.
constexpr unsigned char kServerGreetingBytes[] = {
    0x16, 0x03, 0x01, 0x00, 0x4a, 0x02, 0x00, 0x00, 0x46, 0x03, 0x01, 0x42, 0x85, 0x45, 0xa7, 0x27,
    0xa9, 0x5d, 0xa0, 0xb3, 0xc5, 0xe7, 0x53, 0xda, 0x48, 0x2b, 0x3f, 0xc6, 0x5a, 0xca, 0x89, 0xc1,
    0x58, 0x52, 0xa1, 0x78, 0x3c, 0x5b, 0x17, 0x46, 0x00, 0x85, 0x3f, 0x20, 0x0e, 0xd3, 0x06, 0x72,
    0x5b, 0x5b, 0x1b, 0x5f, 0x15, 0xac, 0x13, 0xf9, 0x88, 0x53, 0x9d, 0x9b, 0xe8, 0x3d, 0x7b, 0x0c,
    0x30, 0x32, 0x6e, 0x38, 0x4d, 0xa2, 0x75, 0x57, 0x41, 0x6c, 0x34, 0x5c, 0x00, 0x04, 0x00,
};
// The sizes checked here are the 72 and 79 byte counts that the header states for the two
// greetings.
static_assert(sizeof kClientGreetingBytes == 72 && sizeof kServerGreetingBytes == 79);

// Joins host and port with a colon for log text.
std::string Addr(const std::string& ip, int port) {
  return ip + ":" + std::to_string(port);
}

// Chooses between data and channel handling in the logs: a payload whose first byte is 0x80 counts
// as data, and an empty payload never does.
bool StartsWithData(std::string_view data) {
  return !data.empty() && static_cast<unsigned char>(data[0]) == 0x80;
}

}  // namespace

// Views built with explicit sizes, so the zero bytes inside the tables stay part of the greeting
// instead of ending it.
const std::string_view kSslClientGreeting{reinterpret_cast<const char*>(kClientGreetingBytes),
                                          sizeof kClientGreetingBytes};
const std::string_view kSslServerGreeting{reinterpret_cast<const char*>(kServerGreetingBytes),
                                          sizeof kServerGreetingBytes};

// Maps a transport number to its log name; every value other than RELAY_UDP and RELAY_TCP,
// RELAY_SSLTCP included, reads as "ssltcp".
const char* RelayProtocolName(std::uint8_t transport) {
  switch (transport) {
    case RELAY_UDP:
      return "udp";
    case RELAY_TCP:
      return "tcp";
    default:
      return "ssltcp";
  }
}

// ---- tTurnRequest ----

tTurnRequest::tTurnRequest(tBaseList* owner, tEntry* entry, tRelayPort* port)
    : tStunRequest(owner, port, "tTurnRequest"), Entry(entry) {
  // The allocation is repeated at this interval, so each refresh is a new allocate request going
  // through PingCmd.
  PingInterval = kRefreshMs;
  // The port, not the request, turns an allocation answer into a relay candidate; the lambda keeps
  // a raw port pointer, so the port must outlive the request, which tRelayPort's destructor
  // ensures by freeing the entries first.
  OnResponse = [port](const tSTUNMsg& msg) { port->OnAllocated(msg); };
}

// Posts the repeating allocation command only on the first call; later calls just keep Active at
// 1, so no second timer is queued.
void tTurnRequest::Start() {
  if (!Active) {
    PostTimedCmd(
        CMD_SELF, kNextPass, [this](tCmdQueItem& i) { return PingCmd(i); }, kRefreshMs);
    ClassText = "Turn " + std::to_string(Entry->RemotePort);
  }
  Active = 1;
}

std::uint8_t tTurnRequest::PingCmd(tCmdQueItem&) {
  // While an earlier allocate request is unanswered nothing is sent, so at most one allocation is
  // in flight per entry.
  if (Outstanding()) return CMD_WORKED;
  RequestPacket->Status = PKT_PENDING;
  LastSent = Now();
  RequestMsg->Clear();
  RequestMsg->MsgType = STUN_ALLOCATE_REQUEST;
  // A fresh 16-byte id per attempt; TurnReceive acts on the message type alone and does not
  // compare ids.
  RequestMsg->TransactionId = RandomString(16);
  RequestMsg->AddRaw(STUN_ATTR_MAGIC_COOKIE, kRelayMagicCookie);
  RequestMsg->AddRaw(STUN_ATTR_USERNAME, Remote.UserName);
  RequestPacket->Data = RequestMsg->Encode();
  RequestPacket->RemoteIP = Remote.Host;
  RequestPacket->RemotePort = Remote.Port;
  RequestPacket->Trace.clear();
  // One time-out check per request, posted when it is sent and due after RelayTimeoutMs.
  PostTimedCmd(
      CMD_SELF, Now(), [this](tCmdQueItem& i) { return AllocateTimeout(i); },
      GetP2PSettings().RelayTimeoutMs);
  Log(LOG_CHECK,
      "Send " + RemoteText() + " STUN_ALLOCATE_REQUEST : [" + RequestMsg->TransactionId + "]");
  // Goes out through this class's SendPacket, straight onto the entry's socket, not through the
  // port.
  SendPacket(*RequestPacket);
  return CMD_WORKED;
}

// Counts a time-out only when the request is still outstanding and more than half the configured
// limit has passed since the latest send; e.g. with a 10000 ms limit, a request sent 6000 ms
// earlier counts and one sent 3000 ms earlier does not. The transport switch is only requested
// here and carried out in tEntry::Tick, because it destroys this allocator while its own command
// would still be running.
std::uint8_t tTurnRequest::AllocateTimeout(tCmdQueItem&) {
  std::uint32_t limit = GetP2PSettings().RelayTimeoutMs;
  std::uint32_t elapsed = Elapsed32(Now(), LastSent);
  if (Outstanding() && elapsed > limit / 2) {
    RequestPacket->Status = PKT_IDLE;
    Log(LOG_CHECK, "Error " + RemoteText() + " STUN_ALLOCATE_REQUEST Timeout: [" +
                       std::to_string(elapsed) + "/" + std::to_string(limit) + "]");
    // SetWriteState changes the state only after kTimeoutsToFail consecutive time-outs, but the
    // switch request below is made on every counted time-out.
    SetWriteState(STATE_TIMEOUT);
    Log(LOG_NET, std::string("Inc ") + RelayProtocolName(Entry->Transport) + " Entry timeout");
    Entry->RequestNextTransport();
    return CMD_FAILED;
  }
  return CMD_FINISHED;
}

std::uint8_t tTurnRequest::SendPacket(tPacket& packet) {
  packet.Trace += "tTurnRequest.SendPacket/";
  return Entry->SendDirect(packet);
}

void tTurnRequest::OnAllocateResponse(tPacket& packet, tSTUNMsg& msg) {
  packet.Trace += "tTurnRequest.ResponsAlloc/";
  // Round trip since the latest allocate request; a late answer still completes the allocation in
  // TurnReceive but counts as a time-out for the write state.
  std::uint32_t rtt = Elapsed32(Now(), LastSent);
  if (rtt <= kLateResponseMs) {
    Log(LOG_CHECK,
        "Receive " + RemoteText() + " STUN_ALLOCATE_RESPONSE : [" + LogEscape(msg.RawMsg) + "]");
    SetWriteState(STATE_WORKING);
  } else {
    Log(LOG_CHECK, "Error " + RemoteText() + " STUN_ALLOCATE_RESPONSE Timeout: [" +
                       std::to_string(rtt) + "/5000]");
    SetWriteState(STATE_TIMEOUT);
  }
  // Runs for late answers too, so the relay candidate is announced even when the round trip was
  // over the late limit.
  if (OnResponse) OnResponse(msg);
  // Clears the outstanding request so the next refresh in PingCmd can send again.
  RequestPacket->Status = PKT_IDLE;
}

void tTurnRequest::OnAllocateError(tPacket& packet, tSTUNMsg& msg) {
  packet.Trace += "tTurnRequest.ErrorResponsAlloc/";
  // A missing error-code attribute is logged as code 0 with empty text.
  const tSTUNAttribute* err = msg.Find(STUN_ATTR_ERROR_CODE);
  Log(LOG_CHECK, "Error " + RemoteText() + " STUN_ALLOCATE_ERROR_RESPONSE : [" +
                     std::to_string(err ? err->IntValue : 0) + ":" +
                     (err ? err->Text : std::string()) + "]");
  // STATE_FAILED resets the time-out count and, unlike a time-out, requests no transport switch.
  SetWriteState(STATE_FAILED);
  RequestPacket->Status = PKT_IDLE;
}

// Returns nullptr for what it consumes (allocation answers, send errors, unusable indications) and
// the packet for what goes on. A buffer that does not parse as STUN is handed on unchanged, which
// is how bare-mode traffic arrives.
std::unique_ptr<tPacket> tTurnRequest::TurnReceive(std::unique_ptr<tPacket> packet) {
  packet->Trace += "tTurnRequest.ReceivePacket/";
  tSTUNMsg msg;
  int type = msg.Parse(packet->Data);
  if (type <= 0) return packet;  // bare data
  std::string from = Addr(packet->RemoteIP, packet->RemotePort);
  switch (type) {
    case STUN_ALLOCATE_RESPONSE:
      OnAllocateResponse(*packet, msg);
      // Set after the handler; from here on AllocationDone holds and tEntry::SendPacket stops
      // refusing packets.
      Allocated = 1;
      return nullptr;
    case STUN_SEND_RESPONSE: {
      const tSTUNAttribute* options = msg.Find(STUN_ATTR_OPTIONS);
      // Only a send response carrying OPTIONS equal to RELAY_OPTION_BARE turns bare mode on; any
      // other send response is dropped. The response itself is handed on, marked Relayed.
      if (!options || options->IntValue != static_cast<int>(RELAY_OPTION_BARE)) return nullptr;
      Log(LOG_CHECK, "receive STUN_SEND_RESPONSE<-" + from);
      packet->Relayed = 1;
      Entry->BareMode = 1;
      return packet;
    }
    case STUN_ALLOCATE_ERROR_RESPONSE:
      OnAllocateError(*packet, msg);
      return nullptr;
    case STUN_SEND_ERROR_RESPONSE:
      Log(LOG_CHECK, "receive STUN_SEND_ERROR_RESPONSE<-" + from);
      return nullptr;
    case STUN_DATA_INDICATION: {
      const tSTUNAttribute* source = msg.Find(STUN_ATTR_SOURCE_ADDRESS2);
      // Requires a SOURCE_ADDRESS2 attribute whose family byte is 1, the value AddAddress writes
      // for IPv4; otherwise the indication is dropped.
      if (!source || source->IntValue != 1) {
        Log(LOG_CHECK, "receive not addr STUN_DATA_INDICATION<-" + from);
        return nullptr;
      }
      // Readdressed to the peer named in the attribute, so the connections see the packet as
      // coming from the peer rather than from the server.
      packet->RemoteIP = source->Text;
      packet->RemotePort = source->AttrPort;
      const tSTUNAttribute* data = msg.Find(STUN_ATTR_DATA);
      if (!data) {
        Log(LOG_CHECK, "receive not datpba STUN_DATA_INDICATION<-" + from);
        return nullptr;
      }
      // The whole STUN message is replaced by its DATA payload.
      packet->Data = data->Raw;
      if (StartsWithData(packet->Data)) {
        Log(LOG_DATAGRAM, "receive data STUN_DATA_INDICATION<-" + from);
      } else {
        Log(LOG_CHECK, "receive channel STUN_DATA_INDICATION<-" + from);
      }
      return packet;
    }
    // Other known STUN types, such as binding requests relayed from the peer, are handed on
    // untouched.
    default:
      return packet;
  }
}

// ---- tEntry ----

tEntry::tEntry(tBaseList* owner, tRelayPort* port) : tBaseObj(owner, "tEntry"), Port(port) {}

tEntry::~tEntry() {
  // The allocator goes first: it points back at this entry and sends through its socket.
  Allocator.reset();
  Sock.reset();
}

void tEntry::Start() {
  // Init runs only on the first Start; later attempts come from NextTransport or
  // tRelayPort::SetServer.
  if (!Active) {
    Active = 1;
    Init();
  }
}

void tEntry::Tick() {
  tBaseObj::Tick();
  // Carries out a switch that AllocateTimeout requested, outside the allocator's own command,
  // since NextTransport destroys the allocator.
  if (Active == 1 && SwitchPending) {
    SwitchPending = false;
    NextTransport();
  }
}

std::string tEntry::GetName() const {
  int number = Server.Port;
  // A UDP entry is named by its own local port, the TCP transports by the server port.
  if (Transport == RELAY_UDP && Sock) number = Sock->LocalPort;
  return Label + " " + RelayProtocolName(Transport) + " " + std::to_string(number);
}

void tEntry::Init() {
  // Does nothing once a socket exists or every transport has failed; callers that want a restart
  // reset Sock and Exhausted first.
  if (Sock || Exhausted) return;
  // A fresh allocator per attempt, so Allocated and the time-out count start from zero on each
  // transport.
  Allocator = std::make_unique<tTurnRequest>(Owner, this, Port);
  std::string remote = std::to_string(RemotePort);
  switch (Transport) {
    case RELAY_UDP: {
      auto udp = std::make_unique<tUDPSock>();
      udp->LocalPort = tPortList::TakePortNumber();
      // Server slot 0 serves UDP, slot 1 TCP and slot 2 SSL-TCP.
      Server = Port->ServerData(0);
      Allocator->Remote = Server;
      Sock = std::move(udp);
      Allocator->Start();
      Established = 1;
      Sock->Open();
      Log(LOG_NET, "Init UDP Entry " + remote);
      break;
    }
    case RELAY_TCP: {
      Server = Port->ServerData(1);
      auto tcp = std::make_unique<tTCPSock>(-1, Server.Host, Server.Port);
      // A TCP socket that fails to open moves straight on to the next transport, which calls Init
      // again.
      if (tcp->Open() != 0) {
        Log(LOG_NET, "Inc TCP Entry " + remote);
        NextTransport();
        return;
      }
      Sock = std::move(tcp);
      Allocator->Remote = Server;
      Allocator->Start();
      Established = 1;
      Log(LOG_NET, "Init TCP Entry " + remote);
      break;
    }
    default: {
      Server = Port->ServerData(2);
      auto tcp = std::make_unique<tTCPSock>(-1, Server.Host, Server.Port);
      Allocator->Remote = Server;
      // Stays 0 until Receive has checked the server's greeting, and no allocation is sent before
      // then.
      Established = 0;
      if (tcp->Open() != 0) {
        Log(LOG_NET, "Inc SSL Entry " + remote);
        NextTransport();
        return;
      }
      Log(LOG_NET, "Init SSL Entry " + remote);
      // The greeting is written raw, before any framed data and before the socket is kept.
      tcp->SendRaw(kSslClientGreeting);
      Sock = std::move(tcp);
      // The allocator starts once the server's greeting is in.
      break;
    }
  }
}

// Tears down the current attempt and tries the next transport in the order UDP, TCP, SSL-TCP.
// After SSL-TCP the entry is marked Exhausted, and Init refuses to run until SetServer clears the
// flag.
void tEntry::NextTransport() {
  Allocator.reset();
  Sock.reset();
  Established = 0;
  BareMode = 0;
  GreetingFailed = false;
  if (Transport >= RELAY_SSLTCP) {
    Exhausted = 1;
    Log(LOG_NET, "Exhausted Entry " + std::to_string(RemotePort));
    return;
  }
  ++Transport;
  Init();
}

// Yields at most one message per call. On the TCP transports before the greeting has passed, it
// first buffers bytes until at least 79 are present and compares them; a mismatch latches
// GreetingFailed, so the entry stays silent until a transport or server change resets it.
int tEntry::Receive(std::unique_ptr<tPacket>& out) {
  if (!Sock) return 0;
  std::string data;
  tSocketAddress from;
  if (Transport == RELAY_UDP) {
    if (Sock->Receive(data, 0, from) <= 0) return 0;
    // Only the relay server talks to an entry; anything else is noise.
    if (from.IP != Server.Host || from.Port != Server.Port) return 0;
  } else {
    tTCPSock* tcp = Tcp();
    if (!Established) {
      if (GreetingFailed) return 0;
      tcp->Fill();
      std::string& raw = tcp->Reader.RawBuffer;
      if (raw.size() < kSslServerGreeting.size()) return 0;
      if (raw.compare(0, kSslServerGreeting.size(), kSslServerGreeting) != 0) {
        GreetingFailed = true;  // not our relay: never usable
        Log(LOG_NET, "SSL greeting mismatch " + std::to_string(RemotePort));
        return 0;
      }
      raw.erase(0, kSslServerGreeting.size());  // what follows is framed data
      Established = 1;
      // For SSL-TCP the allocation starts only here, since nothing else may be read or sent before
      // the greeting has passed.
      Allocator->Start();
    }
    if (tcp->Receive(data, 0, from) <= 0) return 0;
  }
  auto packet = std::make_unique<tPacket>();
  packet->Tag = "relayrcv";
  packet->Trace = "tEntry.ReceivePacket/";
  packet->Data = std::move(data);
  packet->Time = Now();
  // Starts out addressed from the entry's peer, not the server; TurnReceive replaces this with the
  // source of a data indication.
  packet->RemoteIP = RemoteIP;
  packet->RemotePort = RemotePort;
  packet->Direction = 0;
  // Only non-data payloads are logged here; data payloads would flood the log.
  if (!StartsWithData(packet->Data)) {
    WriteLog(LOG_DATAGRAM, GetName(),
             "receive <-" + Addr(RemoteIP, RemotePort) + " :" + LogEscape(packet->Data) + "]");
  }
  // The allocator may consume the packet, so 1 comes back only when something is left for the
  // connections.
  out = Allocator->TurnReceive(std::move(packet));
  return out ? 1 : 0;
}

// Refuses with PKT_FAILED until the allocation has succeeded. Otherwise the payload is wrapped in
// a send request naming the destination and asking for bare mode, unless bare mode is confirmed
// and the packet goes to this entry's own peer; either way the packet is then readdressed to the
// server.
std::uint8_t tEntry::SendPacket(tPacket& packet) {
  packet.Trace += "tEntry.SendPacket/";
  if (!AllocationDone()) {
    packet.Status = PKT_FAILED;
    return PKT_FAILED;
  }
  // Bare only towards the peer the server agreed on for this entry.
  bool bare = BareMode && packet.RemoteIP == RemoteIP && packet.RemotePort == RemotePort;
  if (!bare) {
    tSTUNMsg msg;
    msg.MsgType = STUN_SEND_REQUEST;
    msg.TransactionId = RandomString(16);
    msg.AddRaw(STUN_ATTR_MAGIC_COOKIE, kRelayMagicCookie);
    // The user name comes from server slot 0 whatever transport this entry uses.
    std::string user = Port->ServerData(0).UserName;
    msg.AddRaw(STUN_ATTR_USERNAME, user);
    // An attribute that cannot be built, such as a destination that is not dotted IPv4 text or
    // data over kStunMaxValue bytes, fails the packet before anything is sent.
    if (msg.AddAddress(STUN_ATTR_DESTINATION_ADDRESS, 1, packet.RemoteIP, packet.RemotePort) < 0 ||
        msg.AddInt(STUN_ATTR_OPTIONS, RELAY_OPTION_BARE) < 0 ||
        msg.AddRaw(STUN_ATTR_DATA, packet.Data) < 0) {
      packet.Status = PKT_FAILED;
      return PKT_FAILED;
    }
    std::string wire = msg.Encode();
    // Encode gives an empty string when the whole body is over kStunMaxValue bytes.
    if (wire.empty()) {
      packet.Status = PKT_FAILED;
      return PKT_FAILED;
    }
    std::string text = Addr(Server.Host, Server.Port) + " STUN_SEND_REQUEST : [" +
                       msg.TransactionId + " " + Addr(packet.RemoteIP, packet.RemotePort) + "," +
                       user + "]";
    if (StartsWithData(packet.Data)) {
      Log(LOG_DATAGRAM, "Send data" + text);
    } else {
      Log(LOG_CHECK, "Send channel " + text);
    }
    packet.Data = std::move(wire);
  }
  // Every packet, wrapped or bare, goes to the relay server and not straight to the peer.
  packet.RemoteIP = Server.Host;
  packet.RemotePort = Server.Port;
  return SendDirect(packet);
}

// Writes the packet as it stands: over UDP to packet.RemoteIP and RemotePort, over TCP onto the
// connected stream, where the address is ignored. Any positive byte count is PKT_SENT; no socket
// or a failed write is PKT_FAILED.
std::uint8_t tEntry::SendDirect(tPacket& packet) {
  packet.Trace += "tEntry.SendDirectPacket/";
  Log(LOG_DATA,
      "send ->" + Addr(packet.RemoteIP, packet.RemotePort) + " [" + LogEscape(packet.Data) + "]");
  int sent = -1;
  if (Sock) {
    if (Transport == RELAY_UDP) {
      sent = Sock->Send(packet.Data, 0, tSocketAddress{{}, packet.RemoteIP, packet.RemotePort});
    } else {
      sent = Tcp()->Send(packet.Data, 0, {});
    }
  }
  packet.Status = sent > 0 ? PKT_SENT : PKT_FAILED;
  return packet.Status;
}

// ---- tEntryList ----

tEntry* tEntryList::Find(const std::string& ip, int port) const {
  // Holds the children's mutex for the whole walk; the first entry serving exactly this ip and
  // port wins.
  std::lock_guard lock(Children.Mutex());
  for (int i = 0; i < Count(); ++i) {
    if (tEntry* e = Entry(i); e && e->Serves(ip, port)) return e;
  }
  return nullptr;
}

// Three outcomes: the entry already serving the address; the first entry, taken over when it has
// no peer yet (the placeholder StartEntries creates); or a new entry. A new entry starts at once
// only when the list is active and port > 0, so the placeholder call AddOrFind("", 0) does not
// start it here.
tEntry* tEntryList::AddOrFind(const std::string& ip, int port) {
  std::string where = Addr(ip, port);
  if (tEntry* e = Find(ip, port)) {
    Log(LOG_NET, "Valid Entry " + where);
    return e;
  }
  tEntry* first = Entry(0);
  if (!first || !first->RemoteIP.empty()) {
    auto entry = std::make_unique<tEntry>(Owner, Port);
    entry->Label = "Entry" + std::to_string(NextNumber++);
    entry->RemoteIP = ip;
    entry->RemotePort = port;
    Log(LOG_NET, "Add Entry " + where);
    tEntry* raw = entry.get();
    Add(std::move(entry));
    if (Active && port > 0) raw->Start();
    return raw;
  }
  // The first entry was allocating for no one yet: it takes this peer.
  first->RemoteIP = ip;
  first->RemotePort = port;
  first->Port = Port;
  // Start runs Init only on its first call; the explicit Init covers an entry already active, and
  // returns early when a socket is already open.
  if (Active) {
    first->Start();
    first->Init();
  }
  return first;
}

void tEntryList::Remove(const std::string& ip, int port) {
  // Walks backwards so deleting index i does not shift entries still to be visited.
  for (int i = Count() - 1; i >= 0; --i) {
    if (tEntry* e = Entry(i); e && e->Serves(ip, port)) Delete(i);
  }
}

int tEntryList::Poll(std::unique_ptr<tPacket>& out) {
  // Round robin from where the last poll stopped: a busy first entry must not starve the
  // others of their allocation answers.
  const int count = Count();
  // With no entries the loop does not run, so the modulo never divides by zero.
  for (int k = 0; k < count; ++k) {
    // E.g. with 3 entries and next_poll_ at 2, the order is 2, 0, 1.
    const int i = (next_poll_ + k) % count;
    tEntry* e = Entry(i);
    if (e && e->Receive(out) > 0) {
      // The next poll starts just after the entry that delivered, e.g. a packet from entry 2 of 3
      // sets next_poll_ to 0.
      next_poll_ = (i + 1) % count;
      return 1;
    }
  }
  return 0;
}

std::uint8_t tEntryList::Send(tPacket& packet) {
  packet.Trace += "tEntryList.SendPacket/";
  // The destination's own entry when there is one; otherwise one is created, which starts its own
  // allocation, and until that allocation is done the packet goes through entry 0.
  tEntry* e = Find(packet.RemoteIP, packet.RemotePort);
  if (!e) {
    e = AddOrFind(packet.RemoteIP, packet.RemotePort);
    if (!e || !e->AllocationDone()) e = Entry(0);
  }
  if (!e) return PKT_SENT;  // no relay at all: nothing to do
  return e->SendPacket(packet);
}

// ---- tRelayPort ----

tRelayPort::tRelayPort(tBaseList* owner)
    : tPort(owner, "tRelayPort"), Entries(std::make_unique<tEntryList>(owner, this)) {}

tRelayPort::~tRelayPort() {
  Entries.reset();  // entries and their allocators point back at the port
}

// An index out of range or an empty slot gives a default tNetData, whose empty Host callers read
// as no server.
tNetData tRelayPort::ServerData(int index) const {
  if (index < 0 || index >= static_cast<int>(Servers.size()) || !Servers[index]) return {};
  return Servers[index]->Get();
}

void tRelayPort::Start() {
  tPort::Start();
  StartEntries();
}

void tRelayPort::Stop() {
  tPort::Stop();
}

void tRelayPort::StartEntries() {
  // Copies slot 0's user name into LocalUserName for the relay candidate; the placeholder entry is
  // created only when the list is empty.
  tNetData server = ServerData(0);
  if (server.Host.empty()) return;  // nothing to allocate at yet
  LocalUserName = server.UserName;
  if (Entries->Count() == 0) Entries->AddOrFind("", 0);
  Entries->Start();
}

void tRelayPort::SetServer(int index, tServer* server) {
  tPort::SetServer(index, server);
  // On a new slot-0 server, every entry whose allocation has not completed goes back to UDP with
  // its failure flags cleared and, if active, starts over; entries with a done allocation keep
  // their path.
  if (index == 0 && !ServerData(0).Host.empty()) {
    // Entries that got nowhere (no server, or an old one) start over at the new server.
    for (int i = 0; i < Entries->Count(); ++i) {
      tEntry* e = Entries->Entry(i);
      if (!e || e->AllocationDone()) continue;
      e->Allocator.reset();
      e->Sock.reset();
      e->Transport = RELAY_UDP;
      e->Exhausted = 0;
      e->Established = 0;
      e->SwitchPending = false;
      e->GreetingFailed = false;
      if (e->Active) e->Init();
    }
  }
  StartEntries();
}

void tRelayPort::AddRemote(tCandidateItem* remote) {
  if (remote) Entries->AddOrFind(remote->Address.IP, remote->Address.Port);
}

void tRelayPort::RemoveRemote(tCandidateItem* remote) {
  if (remote) Entries->Remove(remote->Address.IP, remote->Address.Port);
}

std::uint8_t tRelayPort::PollCmd(tCmdQueItem&) {
  // Up to tUdpPort::kReadsPerPass packets per pass, stopping at the first empty poll; each is
  // stamped with this port's channel and number before it is handed on.
  for (int n = 0; n < tUdpPort::kReadsPerPass; ++n) {
    std::unique_ptr<tPacket> packet;
    if (Entries->Poll(packet) <= 0 || !packet) break;
    packet->Channel = ChannelName();
    packet->LocalPort = PortNumber;
    ReceivePacket(std::move(packet));
  }
  return CMD_WORKED;
}

std::uint8_t tRelayPort::SendPacket(tPacket& packet) {
  packet.Trace += "tRelayPort.SendPacket/";
  return Entries->Send(packet);
}

std::uint8_t tRelayPort::SendDirectPacket(tPacket& packet) {
  packet.Trace += "tRelayPort.SendDirectPacket/";
  // Hands the packet to the base port, bypassing the entry list; the base result is dropped and 0
  // returned.
  tPort::SendPacket(packet);
  return 0;
}

// The mapped address of an allocate response is the relay address: it becomes a local "relay"
// candidate and ends gathering. Runs on every allocate response, refreshes included; a response
// without that attribute changes nothing.
void tRelayPort::OnAllocated(const tSTUNMsg& msg) {
  const tSTUNAttribute* mapped = msg.Find(STUN_ATTR_MAPPED_ADDRESS);
  if (!mapped) return;
  WriteLog(LOG_NET, "relaycim", "ip:[" + Addr(mapped->Text, mapped->AttrPort) + "]");
  AddLocalCandidate("relay", LocalUserName, LocalPassword, "relay", "0", "udp",
                    tSocketAddress{"", mapped->Text, mapped->AttrPort}, 1.0);
  GatherState = GATHER_DONE;
}

}  // namespace quillet::p2p
