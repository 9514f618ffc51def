/*
 * Runs the peer-to-peer transport: a session object (tP2P) owns a list of channels, and each
 * channel owns its network info, ports, remote candidates, connections and packet lists, all
 * registered with the channel's own worker thread. Calls from outside become commands posted into
 * the channel's queue, so ports and connections change only on that worker. Received packets go
 * from a connection to its channel, are posted to the session's queue, and then go through the
 * session's message target to the event loop. There the OnReceiveData and OnCandidate callbacks
 * run. Relay details fetched on a separate thread come back through the channel's SetServer, which
 * also posts to the channel's worker.
 */
#include "p2p/channel.h"

#include "p2p/relay.h"
#include "platform/http.h"

namespace quillet::p2p {

namespace {

std::string Addr(const std::string& ip, int port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

// ---- tP2PTransportChannel ----

tP2PTransportChannel::tP2PTransportChannel(tP2P* session, platform::Clock* clock,
                                           tNetworkInfo::AddressSource addresses)
    : tThreadHolder(clock), tBaseObj(OwnThread.get(), "tP2PTransportChannel"), session_(session) {
  // Every child list below is constructed with this thread as its owner, so the thread ticks them
  // all; the thread must already exist, which the tThreadHolder base ensures.
  OwnThread->Base = this;
  Parent = session;
  tBaseThread* t = OwnThread.get();
  NetInfo = std::make_unique<tNetworkInfo>(t, std::move(addresses));
  RemoteCandidates = std::make_unique<tCandidateList>(t);
  Connections = std::make_unique<tConnectionList>(t);
  Ports = std::make_unique<tPortList>(t);
  Ports->Channel = this;
  SendPackets = std::make_unique<tPacketList>(t, 1);
  ReceivePackets = std::make_unique<tPacketList>(t, 0);
  tP2PSettings settings = GetP2PSettings();
  StunHost = settings.StunHost;
  StunPort = settings.StunPort;
}

tP2PTransportChannel::~tP2PTransportChannel() {
  // The worker is stopped first so that no pass ticks a list while the lists below are being
  // freed.
  OwnThread->Stop();
  // Connections point at ports and candidates: they go first.
  Connections.reset();
  Ports.reset();
  RemoteCandidates.reset();
  SendPackets.reset();
  ReceivePackets.reset();
  NetInfo.reset();
}

void tP2PTransportChannel::Start() {
  // Active guards the first round: later Start calls, including the one Regather makes from the
  // worker, skip Regather and the STUN setup and only restart the lists and the thread, which
  // themselves ignore a second start.
  if (!Active) {
    Active = 1;
    // The first round runs here, before the thread does, so nothing races with it.
    Regather();
    if (!StunHost.empty()) {
      SetServer("stun", 0, RandomString(16), RandomString(16), StunPort, StunHost);
    }
  }
  RemoteCandidates->Start();
  Ports->Start();
  Connections->Start();
  OwnThread->Start();
}

void tP2PTransportChannel::Stop() {
  OwnThread->Stop();
  Connections->Stop();
  RemoteCandidates->Stop();
  Ports->Stop();
  Active = 0;
}

void tP2PTransportChannel::Tick() {
  tBaseObj::Tick();
  NetInfo->Refresh();
}

// Each round bumps the port generation, so the four ports added now are the current ones and
// connections on older ports, then the older ports themselves, are pruned before new connections
// are built. LastBestTime is reset so that SendCmd waits a full kRegatherMs before judging this
// round.
void tP2PTransportChannel::Regather() {
  Connections->LastBestTime = Now();
  ++Ports->Generation;
  tNetworkInfo* net = NetInfo.get();
  Ports->AddPort("UDP", "udp", PORT_LOCAL, nullptr, nullptr, nullptr, net);
  Ports->AddPort("STUN", "udp", PORT_STUN, &Servers[SERVER_STUN], &Servers[SERVER_STUN2]);
  Ports->AddPort("Relay", "udp", PORT_RELAY, &Servers[SERVER_RELAY_UDP], &Servers[SERVER_RELAY_TCP],
                 &Servers[SERVER_RELAY_SSL]);
  Ports->AddPort("TCP", "tcp", PORT_LOCAL, nullptr, nullptr, nullptr, net);
  Connections->PruneOldPorts(Ports->Generation);
  Ports->PruneOld();
  CreateConnections();
  // Every port, old or new, gets its unknown-address handler set again, so STUN requests from
  // addresses no connection knows reach this channel.
  for (int i = 0; i < Ports->Count(); ++i) {
    if (tPort* p = Ports->Port(i)) {
      p->OnUnknownAddress = [this](tPort& port, std::unique_ptr<tPacket> packet) {
        OnUnknownAddress(port, std::move(packet));
      };
    }
  }
  // The first round is started by Start itself.
  if (OwnThread->IsWorkerThread()) Start();
}

void tP2PTransportChannel::CreateConnections() {
  // While connections are held nothing is built; ReleaseConnections builds them later on the
  // worker.
  if (HoldConnections) return;
  for (int i = 0; i < Ports->Count(); ++i) {
    tPort* p = Ports->Port(i);
    // Only ports of the current generation pair with candidates; every remote candidate is tried
    // on each of them.
    if (!p || p->Generation != Ports->Generation) continue;
    for (int j = 0; j < RemoteCandidates->Count(); ++j) {
      Connections->CreateConnection(p, RemoteCandidates->Candidate(j));
    }
  }
  Connections->SetReceiveHandler([this](tConnection& c, std::unique_ptr<tPacket> packet) {
    ReceivePacket(c, std::move(packet));
  });
  // Candidates older than the highest generation seen are dropped, their connections first, before
  // the best connection is chosen again.
  Connections->PruneOldCandidates(RemoteCandidates->MaxGeneration);
  RemoteCandidates->PruneOld();
  Connections->SelectBest();
}

void tP2PTransportChannel::AddRemoteCandidate(const TJingleCandidate& c) {
  // The candidate is captured by value and handled on the channel's worker, so the caller's copy
  // may go away at once.
  PostCmd(CMD_SELF, nullptr, [this, c](tCmdQueItem&) {
    tSocketAddress address{"", c.Address, c.Port};
    // Only a new candidate can be dropped for lack of room; one that Find already knows is added
    // again, with its Learnt flag cleared below.
    if (RemoteCandidates->Find(c.Name, c.Protocol, address, c.CandidateType) < 0 &&
        !RoomForRemote(c.Generation, false)) {
      Log(LOG_NET, "Remote candidate dropped (limit): " + c.Name + "," + Addr(c.Address, c.Port));
      return CMD_FINISHED;
    }
    Connections->LastBestTime = Now();
    RemoteCandidates->Name = Name;
    tCandidateItem* item = RemoteCandidates->AddCandidate(
        c.Name, c.Username, c.Password, c.CandidateType, std::to_string(c.Network), c.Protocol,
        address, c.Preference, c.Generation);
    item->Learnt = false;  // signalled now, whatever a check taught us before
    Log(LOG_NET, "Add remote candidate " + c.Name + "," + c.Protocol + "/" + c.CandidateType + "," +
                     Addr(c.Address, c.Port) + "," + c.Username);
    CreateConnections();
    Start();
    return CMD_FINISHED;
  });
}

bool tP2PTransportChannel::RoomForRemote(int generation, bool learnt) {
  // Signalled and learnt candidates are counted against separate limits. When the limit is
  // reached, a newer generation raises MaxGeneration and prunes the older candidates, which may
  // free room; a candidate of the same or an older generation gets false.
  const int limit = learnt ? kMaxLearntCandidates : kMaxRemoteCandidates;
  if (RemoteCandidates->CountLearnt(learnt) < limit) return true;
  if (generation > RemoteCandidates->MaxGeneration) {
    RemoteCandidates->MaxGeneration = generation;
    Connections->PruneOldCandidates(generation);
    RemoteCandidates->PruneOld();
  }
  return RemoteCandidates->CountLearnt(learnt) < limit;
}

void tP2PTransportChannel::ReleaseConnections() {
  PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem&) {
    // exchange makes only the first release after a hold build connections; a release with nothing
    // held does nothing.
    if (HoldConnections.exchange(false)) {
      CreateConnections();
      Start();
    }
    return CMD_FINISHED;
  });
}

int tP2PTransportChannel::SendData(std::string_view bytes) {
  // The sequence number is taken before posting, so the caller has it even though sending happens
  // later on the worker; the item owns the packet until SendCmd takes it.
  std::unique_ptr<tPacket> packet = SendPackets->NewPacket(bytes);
  packet->Channel = Name;
  int seq = packet->Seq;
  PostCmd(
      CMD_SELF, nullptr, [this](tCmdQueItem& i) { return SendCmd(i); }, std::move(packet));
  return seq;
}

std::uint8_t tP2PTransportChannel::SendCmd(tCmdQueItem& item) {
  if (!item.Packet) return CMD_FAILED;
  // Once more than kRegatherMs has passed since LastBestTime, the best connection is chosen again;
  // if none is found, a new gathering round starts and this packet is lost.
  if (Now() - Connections->LastBestTime > kRegatherMs) {
    Connections->SelectBest();
    if (!Connections->Best) {
      Regather();
      item.Packet.reset();  // dropped unsent
      return CMD_FINISHED;
    }
  }
  Connections->Send(*item.Packet);
  item.Packet.reset();
  return CMD_FINISHED;
}

// Runs on the channel's worker from the connections' receive handler; the packet goes on to the
// session's queue.
void tP2PTransportChannel::ReceivePacket(tConnection&, std::unique_ptr<tPacket> packet) {
  packet->Trace += "tP2PTransportChannel.ReceivePacket/";
  if (Logging(LOG_OBJECT)) {
    WriteLog(LOG_OBJECT, packet->Tag + "Packet " + std::to_string(packet->Seq), "add p2p");
  }
  PostTo(session_, WM_P2P_RECEIVE, nullptr, std::move(packet));
}

// Handles items other objects PostTo this channel: CMD_SELECT_BEST is handled here, and any other
// code is passed on to the session along with its object and packet.
std::uint8_t tP2PTransportChannel::HandleCommand(tCmdQueItem& item) {
  if (item.Code == CMD_SELECT_BEST) {
    Connections->SelectBest();
  } else {
    PostTo(session_, item.Code, item.Object, std::move(item.Packet));
  }
  return CMD_FINISHED;
}

int tP2PTransportChannel::SetServer(std::string_view kind, int index, std::string_view password,
                                    std::string_view user_name, int port, std::string_view host) {
  // Accepted indices are 0 to 2; "stun" and "ssl" act only on index 0, and any other kind changes
  // no server. For each of these the index is still returned.
  if (index < 0 || index >= 3) return -1;
  tNetData data{std::string(host), port, std::string(user_name), std::string(password)};
  std::string text = Addr(data.Host, port) + "," + data.UserName + "," + data.Password + "]";
  tServer* server = nullptr;
  if (kind == "stun" && index == 0) {
    server = &Servers[SERVER_STUN];
    server->Set(data);
    Log(LOG_NET, "Set Stun Server [" + text);
  } else if (kind == "relay") {
    server = &Servers[SERVER_RELAY_UDP + index];
    server->Set(data);
    Log(LOG_NET, "Set Relay Server [" + text);
  } else if (kind == "ssl" && index == 0) {
    server = &Servers[SERVER_RELAY_SSL];
    // An "ssl" call changes only host and port; the stored user name and password are kept.
    tNetData ssl = server->Get();
    ssl.Host = data.Host;
    ssl.Port = port;
    server->Set(ssl);
    Log(LOG_NET, "Set SSL Server [" + Addr(data.Host, port) + "]");
  }
  if (server) {
    // Ports live on the channel's thread: they hear of it there.
    PostCmd(CMD_SELF, nullptr, [this, k = std::string(kind), index, server](tCmdQueItem&) {
      ApplyServer(k, index, server);
      return CMD_FINISHED;
    });
  }
  return index;
}

void tP2PTransportChannel::ApplyServer(std::string kind, int index, tServer* server) {
  for (int i = 0; i < Ports->Count(); ++i) {
    tPort* p = Ports->Port(i);
    if (!p) continue;
    if (kind == "stun" && p->PortType == PORT_STUN) p->SetServer(0, server);
    if (kind == "relay" && p->PortType == PORT_RELAY) p->SetServer(index, server);
    // SSL settings go to ports by their protocol, whatever their type.
    if (kind == "ssl" && p->Protocol == "ssltcp") p->SetServer(0, server);
  }
}

void tP2PTransportChannel::OnUnknownAddress(tPort& port, std::unique_ptr<tPacket> packet) {
  tSTUNMsg msg;
  // Only binding requests with a user-name attribute get any answer.
  if (msg.Parse(packet->Data) != STUN_BINDING_REQUEST) return;
  const tSTUNAttribute* user = msg.Find(STUN_ATTR_USERNAME);
  if (!user) return;
  const std::string& local = port.LocalUserName;
  // Meant for somebody else (or a probe): no answer, so we reflect nothing to anyone.
  if (local.empty() || user->Raw.compare(0, local.size(), local) != 0) return;
  // The part after the local user name names the remote candidate, at most 256 bytes; e.g. local
  // "abcd" and attribute "abcdXY" plus two zero bytes give fragment "XY".
  std::string fragment =
      user->Raw.size() > local.size() ? user->Raw.substr(local.size(), 256) : std::string();
  // Stored user names are zero-padded; the fragment itself never ends in zeros.
  while (!fragment.empty() && fragment.back() == '\0') fragment.pop_back();

  tCandidateItem* found = nullptr;
  if (!fragment.empty()) {
    // The lock keeps the candidate list from changing while it is searched by user name.
    std::lock_guard lock(RemoteCandidates->Children.Mutex());
    for (int i = 0; i < RemoteCandidates->Count() && !found; ++i) {
      tCandidateItem* c = RemoteCandidates->Candidate(i);
      if (c && c->UserName == fragment) found = c;
    }
  }
  tSocketAddress from{"", packet->RemoteIP, packet->RemotePort};
  // The sender is a new address when no candidate with this name, protocol, type and source
  // address exists yet; such a learnt candidate needs room under the learnt limit, or the request
  // gets no answer.
  const bool is_new =
      found && RemoteCandidates->Find(found->CandName, found->Protocol, from, found->CandType) < 0;
  if (is_new && !RoomForRemote(found->Generation, true)) {
    Log(LOG_NET, "Learnt candidate dropped (limit): " + Addr(from.IP, from.Port));
    return;
  }
  tSTUNMsg answer;
  answer.TransactionId = msg.TransactionId;
  answer.AddRaw(STUN_ATTR_USERNAME, user->Raw);
  // A known fragment gets a success answer that maps the sender's address and adds the source as a
  // remote candidate; an unknown one gets error 430 so the peer renews its credentials.
  if (found) {
    tCandidateItem* learnt = RemoteCandidates->AddCandidate(
        found->CandName, fragment, found->Password, found->CandType, found->Network,
        found->Protocol, from, found->Preference, found->Generation);
    if (is_new) learnt->Learnt = true;
    Log(LOG_NET, "Add remote candidate " + learnt->CandName + "," + learnt->Protocol + "/" +
                     learnt->CandType + "," + Addr(from.IP, from.Port));
    CreateConnections();
    answer.MsgType = STUN_BINDING_RESPONSE;
    answer.AddAddress(STUN_ATTR_MAPPED_ADDRESS, 1, packet->RemoteIP, packet->RemotePort);
  } else {
    answer.MsgType = STUN_BINDING_ERROR_RESPONSE;
    answer.AddError(STUN_ATTR_ERROR_CODE, 430, "STALE CREDENTIALS");
  }
  tPacket reply;
  reply.Tag = "unknown";
  reply.Direction = 1;
  reply.Channel = Name;
  reply.Data = answer.Encode();
  reply.RemoteIP = packet->RemoteIP;
  reply.RemotePort = packet->RemotePort;
  reply.Time = Now();
  port.SendPacket(reply);
  // Start only restarts the lists and the thread here, because Active is already set.
  if (found) Start();
}

// ---- tP2PChannelList ----

tP2PTransportChannel* tP2PChannelList::Find(std::string_view name) const {
  // The list is walked under its lock, so a channel added from another thread cannot change it
  // meanwhile; the first channel with the name is returned.
  std::lock_guard lock(Children.Mutex());
  for (int i = 0; i < Count(); ++i) {
    tP2PTransportChannel* c = Channel(i);
    if (c && c->Name == name) return c;
  }
  return nullptr;
}

// ---- tP2P ----

tP2P::tP2P(platform::EventLoop& loop, tP2POptions options)
    : tThreadHolder(options.Clock),
      tBaseObj(OwnThread.get(), "tP2P"),
      options_(std::move(options)) {
  OwnThread->Base = this;
  // The message target delivers posted codes to WndProc on the event loop; poster_ is what the
  // session's worker uses to reach it.
  Window = std::make_unique<platform::MessageTarget>(
      loop,
      [this](std::uint32_t code, platform::Payload payload) { WndProc(code, std::move(payload)); });
  poster_ = Window->GetPoster();
  Channels = std::make_unique<tP2PChannelList>(OwnThread.get());
  Start();
}

tP2P::~tP2P() {
  // The relay-info thread calls back into Channels, so it is stopped and joined before they are
  // freed.
  if (relay_info_.joinable()) {
    relay_info_.request_stop();
    relay_info_.join();
  }
  OwnThread->Stop();
  Channels->Stop();
  Channels.reset();
  // Whatever still waits for the main thread is dropped, packets freed with it.
  Window.reset();
}

void tP2P::Start() {
  Channels->Start();
  Active = 1;
  OwnThread->Start();
}

void tP2P::Stop() {
  OwnThread->Stop();
  Channels->Stop();
  Active = 0;
}

std::uint8_t tP2P::HandleCommand(tCmdQueItem& item) {
  if (item.Code == WM_P2P_CANDIDATE) {
    // The object pointer arrives as a candidate through the channel's HandleCommand or a direct
    // post; a null one fails the item.
    auto* c = static_cast<tCandidateItem*>(item.Object);
    if (!c) return CMD_FAILED;
    // The item owns this copy (the port's own candidate may be gone by now).
    auto j = std::make_unique<TJingleCandidate>();
    j->SessionId = c->Name;
    j->Name = c->CandName;
    j->Address = c->Address.IP;
    j->Port = c->Address.Port;
    j->Preference = c->Preference;
    j->Username = c->UserName;
    j->Password = c->Password;
    j->Protocol = c->Protocol;
    j->Generation = c->Generation;
    j->CandidateType = c->CandType;
    j->Network = 0;
    poster_.Post(WM_P2P_CANDIDATE, platform::Payload(std::move(j)));
    return CMD_FINISHED;
  }
  if (item.Code == WM_P2P_RECEIVE) {
    // The packet moves from the queue item into the payload, so the event loop owns it from here
    // on.
    if (!item.Packet) return CMD_FAILED;
    poster_.Post(WM_P2P_RECEIVE, platform::Payload(std::move(item.Packet)));
    return CMD_FINISHED;
  }
  return CMD_FAILED;
}

void tP2P::WndProc(std::uint32_t code, platform::Payload payload) {
  if (code == WM_P2P_CANDIDATE) {
    // A candidate stays in its payload and is freed with it, while a packet is taken out and owned
    // by DoReceiveData.
    if (const TJingleCandidate* c = payload.Get<TJingleCandidate>()) OnCandidateReady(*c);
  } else if (code == WM_P2P_RECEIVE) {
    DoReceiveData(payload.Take<tPacket>());
  }
}

void tP2P::OnCandidateReady(const TJingleCandidate& c) {
  // Logged first: the event may free this session object.
  Log(LOG_NET, "Send LocalCandidate " + c.Name + "," + c.Protocol + "," + Addr(c.Address, c.Port) +
                   "," + c.Username);
  if (OnCandidate) OnCandidate(*this, c);
}

void tP2P::DoReceiveData(std::unique_ptr<tPacket> packet) {
  if (!packet) return;
  packet->Trace += "tP2P.DoReceiveData/";
  if (OnReceiveData) {
    tReceiveData data;
    data.ChannelName = packet->Channel;
    data.Length = static_cast<int>(packet->Data.size());
    // Buffer points into the packet, which is freed when this method returns, so the data is valid
    // only during the callback.
    data.Buffer = packet->Data.data();
    data.LocalPort = packet->LocalPort;
    data.RemoteIP = packet->RemoteIP;
    data.RemotePort = packet->RemotePort;
    // Logged first: the event may free this session object.
    if (Logging(LOG_DATA)) Log(LOG_DATA, "receivepacket " + std::to_string(packet->Seq));
    if (LogMask() & LOG_OBJECT) {
      Log(LOG_OBJECT, "receivepacket" + std::to_string(packet->Seq) + ":" +
                          std::to_string(packet->Data.size()) + "[" + HexString(packet->Data) +
                          "]");
    }
    OnReceiveData(*this, &data);
  }
}

std::unique_ptr<tP2PTransportChannel> tP2P::MakeChannel() {
  return std::make_unique<tP2PTransportChannel>(this, options_.Clock, options_.Addresses);
}

int tP2P::AddChannel(std::string_view name) {
  std::unique_ptr<tP2PTransportChannel> channel = MakeChannel();
  // The id is one more than the count, and the count changes only once Add succeeds, so a failed
  // add reuses the number.
  int number = Channels->ChannelCount + 1;
  channel->Id = number;
  channel->Name = name;
  channel->Parent = this;
  // A new channel takes the session's current hold state.
  channel->HoldConnections = hold_connections_;
  if (!options_.StunHost.empty()) {
    channel->StunHost = options_.StunHost;
    channel->StunPort = options_.StunPort;
  }
  tP2PTransportChannel* raw = channel.get();
  if (Channels->Add(std::move(channel)) < 0) return -1;
  Channels->ChannelCount = number;
  Log(LOG_NET, "New P2PChannel Id:" + std::to_string(number));
  // The channel is started only after it is in the list, so its thread and lists run from then on.
  raw->Start();
  // The session's Name becomes the latest channel's name; RequestRelayInfo sends relay details to
  // that channel.
  Name = name;
  return number;
}

void tP2P::HoldConnections(bool hold) {
  hold_connections_ = hold;
  std::lock_guard lock(Channels->Children.Mutex());
  for (int i = 0; i < Channels->Count(); ++i) {
    tP2PTransportChannel* c = Channels->Channel(i);
    if (!c) continue;
    // Holding sets the flag directly; releasing posts to each channel so connections are built on
    // its own worker.
    if (hold) {
      c->HoldConnections = true;
    } else {
      c->ReleaseConnections();
    }
  }
}

int tP2P::AddRemoteCandidate(std::string_view channel, const TJingleCandidate& candidate) {
  tP2PTransportChannel* c = Channels->Find(channel);
  if (!c) return -1;
  c->AddRemoteCandidate(candidate);
  return 0;
}

int tP2P::SetChannelServer(std::string_view channel, std::string_view kind,
                           std::string_view password, std::string_view user_name, int port,
                           std::string_view host, int index) {
  tP2PTransportChannel* c = Channels->Find(channel);
  if (!c) return -1;
  return c->SetServer(kind, index, password, user_name, port, host);
}

int tP2P::SendData(std::string_view channel, std::string_view data) {
  tP2PTransportChannel* c = Channels->Find(channel);
  if (!c) return -1;
  int seq = c->SendData(data);
  if (LogMask() & LOG_OBJECT) {
    Log(LOG_OBJECT, "sendpacket" + std::to_string(seq) + ":" + std::to_string(data.size()) + "[" +
                        HexString(data) + "]");
  }
  // Returns the byte count, not the packet's sequence number, or -1 for an unknown channel.
  return static_cast<int>(data.size());
}

void tP2P::RequestRelayInfo(std::string token) {
  if (GetP2PSettings().RelayInfoHost.empty()) return;  // no service configured: nothing asked
  // An earlier request is cancelled and joined before the new one starts, so only one runs at a
  // time.
  if (relay_info_.joinable()) {
    relay_info_.request_stop();
    relay_info_.join();
  }
  relay_info_ = std::jthread([this, token = std::move(token), channel = Name](
                                 std::stop_token stop) { RelayInfoRun(stop, token, channel); });
}

void tP2P::RelayInfoRun(std::stop_token stop, std::string token, std::string channel) {
  tP2PSettings settings = GetP2PSettings();
  platform::HttpRequest request;
  request.Url = "http://" + settings.RelayInfoHost + ":" + std::to_string(settings.RelayInfoPort) +
                "/create_session";
  // The token is sent in the auth headers; the request carries no body.
  request.Headers = {"X-Talk-Google-Relay-Auth: " + token, "X-Google-Relay-Auth: " + token,
                     "X-Session-Type: http://www.google.com/session/phone",
                     "Connection: Keep-Alive", "Content-Length: 0"};
  request.UserAgent = "Google Talk";
  request.Timeout = kRelayInfoTimeout;
  // The stop token ends the request early when the session stops or asks again.
  request.Cancelled = [&stop] { return stop.stop_requested(); };
  // Failures are only logged, so an error in the request cannot escape the thread.
  try {
    platform::HttpResponse response = platform::HttpGet(request);
    if (response.Status != 200) {
      Log(LOG_NET, "relay info status " + std::to_string(response.Status));
      return;
    }
    ApplyRelayInfo(channel, response.Body);
  } catch (const std::exception& e) {
    Log(LOG_NET, std::string("relay info failed: ") + e.what());
  }
}

void tP2P::ApplyRelayInfo(std::string_view channel, std::string_view body) {
  std::string ip = ValueOf(body, "relay.ip");
  // Missing ports read through IntValueOf are still passed on to SetServer below.
  if (ip.empty()) return;  // not an answer we can use: servers stay as they were
  int udp = IntValueOf(body, "relay.udp_port");
  std::string user = ValueOf(body, "username");
  std::string password = ValueOf(body, "password");
  int tcp = IntValueOf(body, "relay.tcp_port");
  int ssl = IntValueOf(body, "relay.ssltcp_port");
  int stun_port = IntValueOf(body, "stun.port");
  std::string stun_ip = ValueOf(body, "stun.ip");
  tP2PTransportChannel* c = Channels->Find(channel);
  if (!c) return;
  // Each SetServer call posts to the channel's worker, so the ports change there and not on this
  // thread.
  c->SetServer("relay", 0, password, user, udp, ip);
  c->SetServer("relay", 1, password, user, tcp, ip);
  c->SetServer("ssl", 0, password, user, ssl, ip);
  // Relay slot 2 and the SSL server both get the ssltcp port.
  c->SetServer("relay", 2, password, user, ssl, ip);
  c->SetServer("stun", 0, password, user, stun_port, stun_ip);
}

}  // namespace quillet::p2p
