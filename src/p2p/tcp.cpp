#include "p2p/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillet::p2p {

namespace {

bool ToSockAddr(const std::string& ip, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  if (port <= 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

std::string Escaped(std::string_view data, std::size_t limit = std::string_view::npos) {
  return LogEscape(data.substr(0, limit));
}

}  // namespace

// ---- framing ----

bool tFrameReader::Next(std::string& out) {
  // New bytes join at once, so a message that follows a complete one is not held back
  // for a poll.
  if (!RawBuffer.empty()) {
    FrameBuffer += RawBuffer;
    RawBuffer.clear();
  }
  // Taken messages are dropped from the front only now and then: erasing each one would
  // move the whole buffer for every small message.
  if (Taken > 0 && (Taken == FrameBuffer.size() || Taken >= kMaxFrame)) {
    FrameBuffer.erase(0, Taken);
    Taken = 0;
  }
  const std::size_t available = FrameBuffer.size() - Taken;
  InFrame = available == 0 ? 0 : 1;
  if (available < 3) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(FrameBuffer.data() + Taken);
  const std::size_t length = (static_cast<std::size_t>(at[0]) << 8) | at[1];
  if (available < length + 2) return false;  // the rest joins at a later call
  out.assign(FrameBuffer, Taken + 2, length);
  Taken += length + 2;
  return true;
}

std::string FrameMessage(std::string_view data) {
  if (data.size() > tFrameReader::kMaxFrame) return {};
  std::string frame;
  frame.reserve(data.size() + 2);
  frame += static_cast<char>(data.size() >> 8);
  frame += static_cast<char>(data.size() & 0xFF);
  frame += data;
  return frame;
}

// ---- tTCPSock ----

tTCPSock::tTCPSock(int handle, std::string host, int port)
    : RemoteHost(std::move(host)), RemotePort(port) {
  handle_ = handle;
}

int tTCPSock::Open() {
  // Each framed message leaves at once: Nagle would hold a small one back until the peer's
  // delayed acknowledgement.
  const int one = 1;
  if (handle_ >= 0) {
    ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
  }
  sockaddr_in to;
  if (!ToSockAddr(RemoteHost, RemotePort, to)) return -EINVAL;  // dotted addresses only
  handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (handle_ < 0) return -errno;
  ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(handle_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    int err = errno;
    WriteLog(LOG_TCP, "tcp", "tcp closesocket error" + std::to_string(handle_));
    CloseHandle();
    return -err;
  }
  return 0;
}

void tTCPSock::Close(std::string_view why) {
  if (handle_ >= 0) {
    WriteLog(LOG_TCP, "tcp", std::string(why) + std::to_string(handle_));
    CloseHandle();
  }
  State = STREAM_CLOSED;
}

int tTCPSock::Flush() {
  while (!Outbox.empty() && handle_ >= 0) {
    ssize_t n = ::send(handle_, Outbox.data(), Outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      Outbox.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    int err = n < 0 ? errno : EPIPE;
    // Still connecting, or the kernel's buffer is full: the next poll tries again.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOTCONN || err == EINPROGRESS) return 0;
    Close("tcp closesocket");
    return -err;
  }
  return 0;
}

int tTCPSock::Fill() {
  if (handle_ < 0 || !Opened) return 0;
  if (Flush() < 0) return -1;
  // Read until the kernel has nothing more (the worker is woken by edges only), as long
  // as the buffer has room.
  int total = 0;
  while (Reader.Buffered() < kMaxBuffered) {
    char buffer[kReadSize];
    ssize_t n = ::recv(handle_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      std::string_view got(buffer, static_cast<std::size_t>(n));
      Reader.Feed(got);
      if (Logging(LOG_DATA)) WriteLog(LOG_DATA, "tcp", "receive <- [" + Escaped(got, 20) + "]");
      if (Logging(LOG_TCP)) WriteLog(LOG_TCP, "tcp", "recv " + std::to_string(n));
      total += static_cast<int>(n);
      continue;
    }
    if (n == 0) {
      Close("tcp closesocket");  // the other side closed
      return total;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
    // A refused or reset stream is finished; the next send opens a new one.
    Close("tcp closesocket");
    return -1;
  }
  return total;
}

int tTCPSock::Receive(std::string& data, int, tSocketAddress& from) {
  Fill();
  if (!Reader.Next(data)) return 0;
  WriteLog(LOG_DATA, "tcp", "recv tel <- [" + Escaped(data) + "]");
  from = tSocketAddress{{}, RemoteHost, RemotePort};
  return static_cast<int>(data.size());
}

int tTCPSock::Send(std::string_view data, int, const tSocketAddress&) {
  if (data.size() > tFrameReader::kMaxFrame) return -EMSGSIZE;
  return SendRaw(FrameMessage(data));
}

int tTCPSock::SendRaw(std::string_view bytes) {
  if (handle_ < 0) return -EBADF;
  if (Outbox.size() + bytes.size() > kMaxOutbox) return -ENOBUFS;
  Outbox += bytes;
  int r = Flush();
  if (r < 0) return r;
  return static_cast<int>(bytes.size());
}

// ---- tAcceptObj ----

tAcceptObj::tAcceptObj(tTCPPort* port)
    : tThreadHolder(&port->Clock()), tBaseObj(OwnThread.get(), "tAcceptObj"), Port(port) {
  OwnThread->Base = this;
}

tAcceptObj::~tAcceptObj() {
  OwnThread->Stop();
}

void tAcceptObj::Start() {
  if (!posted_) {
    posted_ = true;
    // Accepts when the listener turns readable; the worker sleeps on it in between.
    PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem& item) {
      item.Fd = Port->SockHandle;
      Port->AcceptPending();
      return CMD_WORKED;
    });
  }
  Active = 1;
  OwnThread->Start();
}

void tAcceptObj::Stop() {
  OwnThread->Stop();
  Active = 0;
}

// ---- tSocketList ----

tTCPSock* tSocketList::AddSocket(int handle, const std::string& host, int port) {
  auto sock = std::make_unique<tTCPSock>(handle, host, port);
  if (sock->Open() != 0) return nullptr;
  tTCPSock* raw = sock.get();
  Sockets.Add(std::move(sock));
  return raw;
}

void tSocketList::Delete(int index) {
  tTCPSock* s = Sockets.Get(index);
  if (!s) return;
  DebugSend(Label + " Accept Socket ", std::to_string(s->Handle()));
  s->Close("tcp closesocket delete ");
  Sockets.Delete(index);
}

void tSocketList::PurgeClosed() {
  for (int i = Sockets.Count() - 1; i >= 0; --i) {
    tTCPSock* s = Sockets.Get(i);
    if (s && s->State >= 2) Delete(i);
  }
}

tTCPSock* tSocketList::FindOpen(const std::string& host, int port) const {
  std::lock_guard lock(Sockets.Mutex());
  for (int i = 0; i < Sockets.Count(); ++i) {
    tTCPSock* s = Sockets.Get(i);
    if (s->State < 2 && s->RemoteHost == host && s->RemotePort == port && s->Handle() != -1) {
      return s;
    }
  }
  return nullptr;
}

// ---- tTCPPort ----

tTCPPort::tTCPPort(tBaseList* owner)
    : tPort(owner, "tTCPPort"), Sockets(std::make_unique<tSocketList>(owner)) {
  Acceptor = std::make_unique<tAcceptObj>(this);
}

tTCPPort::~tTCPPort() {
  // The acceptor goes first, so nothing waits on the listener while it is closed.
  Acceptor.reset();
  if (SockHandle >= 0) {
    try {
      WriteLog(LOG_TCP, "tcp", "tcp closesocket destroy" + std::to_string(SockHandle));
    } catch (const std::exception&) {
      // a log that cannot be written must not end the program from a destructor
    }
    ::close(SockHandle);
    SockHandle = -1;
  }
  Sockets.reset();
}

int tTCPPort::OpenSocket() {
  if (SockHandle >= 0) return 0;
  // Non-blocking: the acceptor takes peers until EAGAIN.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  for (;;) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(PortNumber));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // A taken number moves up, as the UDP port does: candidates must name our listener.
    if (errno == EADDRINUSE && PortNumber > 0 && PortNumber < 65535) {
      ++PortNumber;
      continue;
    }
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    PortNumber = ntohs(bound.sin_port);
  }
  SockHandle = fd;
  Sockets->Label = ClassText;
  DebugSend(ClassText + " Listen Socket", std::to_string(PortNumber) + "," + std::to_string(fd));
  Acceptor->Start();
  return 0;
}

std::uint8_t tTCPPort::InitCmd(tCmdQueItem&) {
  OpenSocket();
  ClassText = "TCP" + std::to_string(PortNumber);
  return CMD_FINISHED;
}

std::uint8_t tTCPPort::GatherCmd(tCmdQueItem&) {
  if (NetInfo) {
    std::string host = NetInfo->HostName;
    for (const auto& ip : NetInfo->Addresses()) {
      AddLocalCandidate("rtp", LocalUserName, LocalPassword, "local", "0", "tcp",
                        tSocketAddress{host, ip, PortNumber}, 1.0);
    }
  }
  GatherState = GATHER_DONE;
  return CMD_FINISHED;
}

void tTCPPort::AcceptPending() {
  for (int n = 0; n < kAcceptsPerPass; ++n) {
    if (!AcceptOne()) return;
  }
  if (tBaseThread* t = Acceptor->Thread()) t->Wake();  // more may be waiting
}

bool tTCPPort::AcceptOne() {
  int listener = SockHandle;
  if (listener < 0) return false;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int fd =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == ECONNABORTED) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Log(LOG_NET, "Accept error : " + std::to_string(errno));
    }
    return false;
  }
  // Anyone who can reach the listener could otherwise use up the process's descriptors.
  if (Sockets->Sockets.Count() >= kMaxStreams) {
    ::close(fd);
    return true;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  int port = ntohs(from.sin_port);
  tTCPSock* s = Sockets->AddSocket(fd, text, port);
  if (!s) {
    ::close(fd);
    return true;
  }
  // The stream is the list's before anything that may throw (a log that cannot be written).
  PostPoll(s);
  Log(LOG_NET, "TCP Accept [" + std::string(text) + ":" + std::to_string(port) + "," +
                   std::to_string(fd) + "]");
  DebugSend(ClassText + " Accept", std::string(text) + ":" + std::to_string(port));
  return true;
}

void tTCPPort::Start() {
  tPort::Start();
  if (SockHandle >= 0) Acceptor->Start();
}

void tTCPPort::Stop() {
  // No peer is taken in while the port is stopped.
  Acceptor->Stop();
  tPort::Stop();
}

void tTCPPort::PostPoll(tTCPSock* sock) {
  PostCmd(CMD_SELF, nullptr, [this, sock](tCmdQueItem& i) { return PollStream(i, sock); });
}

std::uint8_t tTCPPort::PollStream(tCmdQueItem& item, tTCPSock* sock) {
  // A purge for another stream may have removed this one already.
  if (!sock || !Sockets->Contains(sock)) return CMD_FAILED;
  if (sock->State > STREAM_POLLED) {
    sock->State = STREAM_CLOSED;
    Sockets->PurgeClosed();
    return CMD_FAILED;
  }
  item.Fd = sock->Handle();
  std::uint64_t started = Now();
  sock->State = STREAM_POLLED;
  // Every complete message goes on; a stream that still had bytes when its buffer was full
  // gets the next pass at once.
  bool more = false;
  for (int round = 0; round < kFillsPerPass; ++round) {
    if (sock->Fill() < 0) break;
    std::string data;
    while (sock->Reader.Next(data)) {
      if (Logging(LOG_DATA)) WriteLog(LOG_DATA, "tcp", "recv tel <- [" + Escaped(data) + "]");
      auto packet = std::make_unique<tPacket>();
      packet->Tag = "tcprcv";
      packet->Channel = ChannelName();
      packet->Data = std::move(data);
      packet->Time = Now();
      packet->RemoteIP = sock->RemoteHost;
      packet->RemotePort = sock->RemotePort;
      packet->LocalPort = PortNumber;
      packet->Direction = 0;
      ReceivePacket(std::move(packet));
      data = std::string();
      if (!Sockets->Contains(sock)) return CMD_FAILED;  // a handler closed the stream
    }
    more = sock->Reader.Buffered() >= tTCPSock::kMaxBuffered;
    if (!more) break;
  }
  if (more) {
    if (tBaseThread* t = Thread()) t->Wake();
  }
  if (std::uint64_t took = Now() - started; took > 0) {
    Log(LOG_DATA, "cmdreceivedata stop " + std::to_string(took));
  }
  return CMD_WORKED;
}

std::uint8_t tTCPPort::SendPacket(tPacket& packet) {
  if (packet.Data.empty()) return packet.Status;
  return SendDirectPacket(packet);
}

std::uint8_t tTCPPort::SendDirectPacket(tPacket& packet) {
  std::string to = packet.RemoteIP + ":" + std::to_string(packet.RemotePort);
  tTCPSock* s = Sockets->FindOpen(packet.RemoteIP, packet.RemotePort);
  if (!s) {
    s = Sockets->AddSocket(-1, packet.RemoteIP, packet.RemotePort);
    if (s) {
      PostPoll(s);
      Log(LOG_NET, "Create ClientSocket [" + to + "," + std::to_string(s->Handle()) + "]");
      DebugSend(ClassText + " ClientSocket", to);
    }
  }
  if (!s) {
    packet.Status = PKT_FAILED;
    return packet.Status;
  }
  int r = s->Send(packet.Data, 0, {});
  if (r <= 0) {
    packet.Status = PKT_FAILED;
    Log(LOG_NET, "senddata Error->" + to + " errcode: " + std::to_string(r));
  } else {
    packet.Status = PKT_SENT;
    if (packet.Data.size() < 3 || static_cast<unsigned char>(packet.Data[2]) != 0x80) {
      Log(LOG_DATA, "send channel data ->" + std::to_string(s->Handle()) + " : " + to + " [" +
                        Escaped(packet.Data) + "]");
    }
  }
  return packet.Status;
}

}  // namespace quillet::p2p
