#include "filetransfer/socks5thread.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "filetransfer/socks5.h"
#include "platform/dns.h"

namespace quillet::filetransfer {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

class SocksError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string SysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

// A non-blocking TCP connection whose every wait also ends when the worker's wake-up
// descriptor is signalled, so stopping the worker never waits for the network.
class tsocks5thread::Connection {
 public:
  enum class Wait { kReady, kWoken, kTimeout };

  explicit Connection(platform::WakeFd& wake) : wake_(wake) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Connect(const std::string& host, uint16_t port, milliseconds timeout,
               const std::stop_token& stop) {
    Close();
    if (host.empty() || port == 0) throw SocksError("streamhost without host or port");
    // A streamhost's name goes to the DNS servers the user named, if any.
    platform::HostLookup found = platform::ResolveHost(host);
    if (found.status != platform::HostLookup::Status::kOk) throw SocksError(found.error);
    const std::string service = std::to_string(port);
    const auto deadline = Clock::now() + timeout;
    std::string last = "no address for " + host;
    for (const std::string& address : found.addresses) {
      sockaddr_storage sa;
      socklen_t sa_len = 0;
      if (!platform::SocketAddress(address, port, sa, sa_len)) continue;
      int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = SysError("socket");
        continue;
      }
      fd_ = fd;
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sa_len);
      if (rc < 0 && errno == EINPROGRESS) {
        for (;;) {
          Wait w = WaitFor(POLLOUT, milliseconds(RemainingMs(deadline)));
          if (w == Wait::kReady) break;
          if (stop.stop_requested()) throw SocksError("cancelled");
          if (w == Wait::kTimeout)
            throw SocksError("connection to " + host + ":" + service + " timed out");
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err ? -1 : 0;
        errno = err;
      }
      if (rc == 0) return;
      last = "cannot connect to " + host + ":" + service + ": " + std::strerror(errno);
      Close();
    }
    throw SocksError(last);
  }

  // Waits for `events` on the socket; an error or hang-up counts as ready (the next call
  // on the socket tells which).
  Wait WaitFor(short events, milliseconds timeout) {
    pollfd p[2] = {{fd_, events, 0}, {wake_.fd(), POLLIN, 0}};
    revents_ = 0;
    for (;;) {
      int n = ::poll(p, 2, int(timeout.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SocksError(SysError("poll"));
      if (n == 0) return Wait::kTimeout;
      revents_ = p[0].revents;
      if (revents_) return Wait::kReady;
      wake_.Clear();
      return Wait::kWoken;
    }
  }

  void ShutdownWrite() {
    if (::shutdown(fd_, SHUT_WR) != 0) throw SocksError(SysError("shutdown"));
  }

  // Up to `n` bytes: the count, 0 at the end of the stream, -1 when nothing is there yet.
  ssize_t Read(char* buffer, size_t n) {
    for (;;) {
      ssize_t got = ::recv(fd_, buffer, n, 0);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      throw SocksError(SysError("read"));
    }
  }

  // Everything, or an exception: the other side closed, nothing could be written for
  // `idle`, or the worker is stopping (then it returns early; the caller checks `stop`).
  void WriteAll(const char* data, size_t n, const std::stop_token& stop, milliseconds idle) {
    auto deadline = Clock::now() + idle;
    while (n > 0) {
      ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (sent > 0) {
        data += sent;
        n -= size_t(sent);
        deadline = Clock::now() + idle;
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == EPIPE || errno == ECONNRESET) {
          throw SocksError("connection closed by the other side");
        }
        throw SocksError(SysError("write"));
      }
      Wait w = WaitFor(POLLOUT | POLLIN, milliseconds(RemainingMs(deadline)));
      if (stop.stop_requested()) return;
      if (w == Wait::kTimeout) throw SocksError("nothing could be written for a long time");
      if (w == Wait::kReady && (revents_ & (POLLIN | POLLHUP | POLLERR))) DrainInbound();
    }
  }

  // The other side sends nothing on a stream it receives; bytes are dropped, its end of
  // the stream is an error.
  void DrainInbound() {
    char sink[512];
    for (;;) {
      ssize_t got = Read(sink, sizeof sink);
      if (got < 0) return;
      if (got == 0) throw SocksError("connection closed by the other side");
    }
  }

  // Reads until `parse` sees a whole reply in `in`; returns its length (what follows stays
  // in `in`).
  template <class Parse>
  size_t ReadReply(std::string& in, Parse parse, const std::stop_token& stop) {
    const auto deadline = Clock::now() + kReadTimeout;
    for (;;) {
      size_t length = 0;
      switch (parse(in, length)) {
        case TSocksParse::kComplete:
          return length;
        case TSocksParse::kInvalid:
          throw SocksError("Invalid socks reply.");
        case TSocksParse::kNeedMore:
          break;
      }
      Wait w = WaitFor(POLLIN, milliseconds(RemainingMs(deadline)));
      if (stop.stop_requested()) throw SocksError("cancelled");
      if (w == Wait::kTimeout) throw SocksError("the streamhost did not answer in time");
      if (w == Wait::kWoken) continue;
      char buffer[512];
      ssize_t got = Read(buffer, sizeof buffer);
      if (got == 0) throw SocksError("the streamhost closed the connection");
      if (got > 0) in.append(buffer, size_t(got));
    }
  }

 private:
  platform::WakeFd& wake_;
  int fd_ = -1;
  short revents_ = 0;  // of the socket, at the last WaitFor
};

tsocks5thread::tsocks5thread(platform::MessageTarget::Poster window, uint64_t serial)
    : window_(std::move(window)), serial_(serial) {}

tsocks5thread::~tsocks5thread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.Signal();
    thread_.join();
  }
}

void tsocks5thread::Resume() {
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void tsocks5thread::SetActivated() {
  activated_.store(true);
  wake_.Signal();
}

void tsocks5thread::Post(const std::stop_token& stop, uint32_t code, int64_t value,
                         std::string text) {
  // A worker being freed reports nothing more.
  if (stop.stop_requested()) return;
  auto m = std::make_unique<TSocksMessage>();
  m->Worker = serial_;
  m->Sid = Sid;
  m->Text = std::move(text);
  m->Value = value;
  window_.Post(code, platform::Payload(std::move(m)));
}

void tsocks5thread::Progress(const std::stop_token& stop, int64_t count, bool always) {
  transferred_.store(count);
  // One progress message in flight at a time, and not too often: the main thread reads the
  // latest count when it handles it.
  const auto now = Clock::now();
  if (!always) {
    if (now - last_progress_ < kProgressInterval || progress_posted_.exchange(true)) return;
  }
  progress_posted_.store(true);
  last_progress_ = now;
  Post(stop, WM_SOCKS_PROGRESS, count);
}

bool tsocks5thread::ConnectAny(const std::stop_token& stop, Connection& c, std::string& used_jid,
                               std::string& early_data, std::string& why) {
  why = "no streamhost to try";
  for (const TStreamhost& host : Streamhosts) {
    if (stop.stop_requested()) return false;
    try {
      c.Connect(host.Host, host.Port, kConnectTimeout, stop);
      std::string in;
      const std::string greeting = Socks5Greeting();
      c.WriteAll(greeting.data(), greeting.size(), stop, kReadTimeout);
      TSocksMethodReply method;
      size_t used = c.ReadReply(
          in,
          [&](std::string_view data, size_t& length) {
            length = TSocksMethodReply::kLength;
            return ParseMethodReply(data, method);
          },
          stop);
      if (method.Method != 0) throw SocksError("Invalid socks authentication method.");
      in.erase(0, used);
      const std::string request = Socks5ConnectRequest(Destination);
      c.WriteAll(request.data(), request.size(), stop, kReadTimeout);
      TSocksConnectReply reply;
      used = c.ReadReply(
          in,
          [&](std::string_view data, size_t& length) {
            TSocksParse p = ParseConnectReply(data, reply);
            length = reply.Length;
            return p;
          },
          stop);
      if (reply.Code != 0) throw SocksError(SocksErrorText(reply.Code));
      used_jid = host.Jid;
      early_data = in.substr(used);
      return true;
    } catch (const std::exception& e) {
      // This streamhost failed; the next one may do.
      why = host.Jid + " (" + host.Host + ":" + std::to_string(host.Port) + "): " + e.what();
      c.Close();
    }
  }
  return false;
}

void tsocks5thread::Send(const std::stop_token& stop, Connection& c) {
  const auto deadline = Clock::now() + kIdleTimeout;
  for (;;) {
    wake_.Clear();  // before looking at the flag, so a later signal is not lost
    if (stop.stop_requested()) return;
    if (activated_.load()) break;
    if (Clock::now() > deadline) throw SocksError("the stream was never activated");
    wake_.Wait(kPollInterval);
  }
  std::vector<char> buffer(kSendChunk);
  const int64_t end = Start + Length;
  for (int64_t position = Start; position < end;) {
    if (stop.stop_requested()) return;
    const size_t want = size_t(std::min<int64_t>(int64_t(buffer.size()), end - position));
    const size_t got = SendStream->ReadAt(buffer.data(), want, position);
    if (got == 0) throw EXMPPFileException("the file ended before the range did");
    c.WriteAll(buffer.data(), got, stop, kIdleTimeout);
    position += int64_t(got);
    Progress(stop, position - Start);
  }
  if (stop.stop_requested()) return;
  // Our end of the stream tells the streamhost the last byte has gone: a proxy may hold
  // it until it sees that. The stream is done when the other side has closed too.
  c.ShutdownWrite();
  const auto close_deadline = Clock::now() + CloseWait;
  for (;;) {
    Connection::Wait w = c.WaitFor(POLLIN, milliseconds(RemainingMs(close_deadline)));
    if (stop.stop_requested()) return;
    if (w == Connection::Wait::kTimeout) {
      throw SocksError("the stream was not closed after the last byte");
    }
    if (w == Connection::Wait::kWoken) continue;
    char sink[512];
    ssize_t got = c.Read(sink, sizeof sink);
    if (got == 0) return;
  }
}

void tsocks5thread::Receive(const std::stop_token& stop, Connection& c,
                            const std::string& early_data) {
  int64_t remaining = Length;
  int64_t position = Start;
  auto take = [&](const char* data, size_t n) {
    ReceiveStream->WriteAt(data, n, position);
    position += int64_t(n);
    remaining -= int64_t(n);
    Progress(stop, Length - remaining);
  };
  if (!early_data.empty()) {
    take(early_data.data(), size_t(std::min<int64_t>(int64_t(early_data.size()), remaining)));
  }
  std::vector<char> buffer(kReceiveChunk);
  auto idle_deadline = Clock::now() + kIdleTimeout;
  while (remaining > 0) {
    if (stop.stop_requested()) return;
    // Read first and wait only when nothing is there: a busy stream costs no poll per piece.
    const size_t want = size_t(std::min<int64_t>(int64_t(buffer.size()), remaining));
    const ssize_t got = c.Read(buffer.data(), want);
    if (got == 0) throw SocksError("the stream ended before the whole file arrived");
    if (got > 0) {
      take(buffer.data(), size_t(got));
      idle_deadline = Clock::now() + kIdleTimeout;
      continue;
    }
    Progress(stop, Length - remaining);
    c.WaitFor(POLLIN, kPollInterval);
    if (Clock::now() > idle_deadline) throw SocksError("nothing arrived for a long time");
  }
  if (Length > 0) return;
  // An empty range: closing now would end the proxy's session before the initiator has
  // even joined it. The initiator's close ends it.
  for (;;) {
    Connection::Wait w = c.WaitFor(POLLIN, milliseconds(RemainingMs(idle_deadline)));
    if (stop.stop_requested()) return;
    if (w == Connection::Wait::kTimeout) throw SocksError("the sender never closed the stream");
    if (w == Connection::Wait::kWoken) continue;
    char sink[512];
    if (c.Read(sink, sizeof sink) == 0) return;
  }
}

void tsocks5thread::Execute(std::stop_token stop) {
  Connection c(wake_);
  std::string used, early, why;
  const bool target = ReceiveStream != nullptr;
  if (!ConnectAny(stop, c, used, early, why)) {
    // A target answers its peer with item-not-found (404); an initiator has only the
    // streamhost its peer chose, and no one to answer.
    Post(stop, WM_SOCKS_RESULT, target ? 404 : 408, why);
    Post(stop, WM_SOCKS_FINISHED, 0);
    return;
  }
  Post(stop, WM_SOCKS_CONNECTED, 0, used);
  bool ok = true;
  try {
    if (SendStream) {
      Send(stop, c);
    } else if (ReceiveStream) {
      Receive(stop, c, early);
    }
  } catch (const std::exception& e) {
    ok = false;
    why = e.what();
  }
  c.Close();
  try {
    // Closed before the result, so a write the system could not finish counts.
    if (ReceiveStream) ReceiveStream->Close();
  } catch (const std::exception& e) {
    if (ok) why = e.what();
    ok = false;
  }
  SendStream.reset();
  ReceiveStream.reset();
  if (stop.stop_requested()) return;
  // The last count goes out even on failure: a throttled one may still be pending.
  Progress(stop, ok ? Length : transferred_.load(), true);
  Post(stop, WM_SOCKS_RESULT, ok ? 200 : 408, ok ? std::string() : why);
  Post(stop, WM_SOCKS_FINISHED, 0);
}

}  // namespace quillet::filetransfer
