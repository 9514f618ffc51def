/*
 * Plays a fixed script of expectations and sends against a single loopback TCP client on a
 * background thread. The builder calls only append Step records, so the whole script must exist
 * before Start, because Run reads steps_ without the lock. Run accepts one connection, walks the
 * steps in order and appends everything the client sends to received_ under mutex_. It reports
 * back through done_, error_ and client_closed_, which it sets under the lock and signals on cv_,
 * and which Finish and WaitForClientClose wait on.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quillet::testing {

using Clock = std::chrono::steady_clock;

namespace {
// Limit on how long one Expect waits for its text, and on each idle read once the script has
// ended.
constexpr auto kStepTimeout = std::chrono::seconds(10);
}

ScriptedServer::ScriptedServer() {
  // If socket() fails, -1 stays here, bind then fails, and the constructor throws.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left at 0 so the kernel picks a free port, which getsockname reads back below.
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // errno still holds the code from whichever of the three calls failed first.
    throw std::runtime_error(std::string("scripted server: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
}

// Shutting down both sockets first wakes Run from a blocked poll or recv, so the join does not sit
// out a step timeout. client_fd_ is read under the lock because Run writes it.
ScriptedServer::~ScriptedServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  // The client descriptor is closed only after the join, once Run can no longer use it.
  if (client_fd_ >= 0) ::close(client_fd_);
  ::close(listen_fd_);
}

// The fixed reply is wrapped in a Reply that ignores what was received. An empty reply sends
// nothing.
ScriptedServer& ScriptedServer::Expect(std::string text, std::string reply) {
  std::string r = std::move(reply);
  return ExpectThen(std::move(text), [r](const std::string&) { return r; });
}

ScriptedServer& ScriptedServer::ExpectThen(std::string text, Reply reply) {
  steps_.push_back({Step::kExpect, std::move(text), std::move(reply)});
  return *this;
}

// A piece of 0 sends the whole text in one call.
ScriptedServer& ScriptedServer::Send(std::string text, size_t piece) {
  steps_.push_back({Step::kSend, std::move(text), {}, piece});
  return *this;
}

ScriptedServer& ScriptedServer::Close() {
  steps_.push_back({Step::kClose, {}, {}});
  return *this;
}

ScriptedServer& ScriptedServer::ExpectStillOpen(std::chrono::milliseconds period) {
  steps_.push_back({Step::kStillOpen, {}, {}, 0, period});
  return *this;
}

// Run reads steps_ unlocked, so no step may be added after this.
void ScriptedServer::Start() {
  thread_ = std::thread([this] { Run(); });
}

// Waits until the deadline for one recv of at most 4096 bytes and appends it. Returns false on
// timeout, poll error, end of stream or recv error. Only the last two set client_closed_.
bool ScriptedServer::ReadMore(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The remaining time is truncated to milliseconds, so 0.6 ms left counts as 0 and returns false
  // without polling.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(left.count())) <= 0) return false;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    std::lock_guard lock(mutex_);
    client_closed_ = true;
    cv_.notify_all();
    return false;
  }
  std::lock_guard lock(mutex_);
  received_.append(buf, size_t(n));
  return true;
}

void ScriptedServer::Run() {
  // Records why the script stopped and marks it done so Finish returns. Each caller returns right
  // after it, so client_closed_ is not set on this path.
  auto fail = [this](std::string why) {
    std::lock_guard lock(mutex_);
    error_ = std::move(why);
    done_ = true;
    cv_.notify_all();
  };
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return fail("no client connected");
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail("accept failed");
  {
    std::lock_guard lock(mutex_);
    client_fd_ = fd;
  }
  // Offset just past the last matched text. Each Expect searches only from here, so no text
  // matches twice and earlier bytes are skipped.
  size_t matched_to = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    Step& s = steps_[i];
    if (s.kind == Step::kExpect) {
      const auto deadline = Clock::now() + kStepTimeout;
      size_t at;
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          // The whole buffer from matched_to is searched on each pass, so text split across
          // several reads still matches.
          at = received_.find(s.text, matched_to);
        }
        if (at != std::string::npos) break;
        // A timeout or a close fails the step, and the error shows what arrived after the last
        // match.
        if (!ReadMore(fd, deadline)) {
          std::string got;
          {
            std::lock_guard lock(mutex_);  // fail() takes the lock itself
            got = received_.substr(matched_to);
          }
          return fail("step " + std::to_string(i) + ": never received " + s.text + "\nreceived:\n" +
                      got);
        }
      }
      std::string since;
      {
        std::lock_guard lock(mutex_);
        // Takes the span from matched_to to the end of the match. For example, matched_to 10, at
        // 25 and a 5-byte text give substr(10, 20), bytes 10 to 29. Bytes after the match stay for
        // the next Expect.
        since = received_.substr(matched_to, at + s.text.size() - matched_to);
      }
      matched_to = at + s.text.size();
      std::string reply = s.reply ? s.reply(since) : std::string();
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
      if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
        return fail("send failed");
      }
    } else if (s.kind == Step::kSend) {
      // Sends in chunks of piece bytes. For example, a 10-byte text with piece 4 goes out as 4, 4,
      // then 2 bytes.
      size_t piece = s.piece ? s.piece : s.text.size();
      for (size_t off = 0; off < s.text.size(); off += piece) {
        size_t n = std::min(piece, s.text.size() - off);
        if (::send(fd, s.text.data() + off, n, MSG_NOSIGNAL) < 0) return fail("send failed");
      }
    } else if (s.kind == Step::kStillOpen) {
      // Keeps reading, so data is still collected, until the period ends. Only a client close
      // within it fails the step, and a read timeout just loops until the clock passes `until`.
      const auto until = Clock::now() + s.period;
      while (Clock::now() < until) {
        if (ReadMore(fd, until)) continue;
        std::lock_guard lock(mutex_);
        if (client_closed_) {
          error_ = "step " + std::to_string(i) + ": the client closed without waiting";
          done_ = true;
          cv_.notify_all();
          return;
        }
      }
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  {
    // done_ is set once every step has passed, so Finish succeeds while the client may still be
    // connected.
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  // Keep collecting until the client goes away.
  while (ReadMore(fd, Clock::now() + kStepTimeout)) {
  }
  // Reached on a client close or after kStepTimeout with nothing read. Both set client_closed_, so
  // WaitForClientClose also returns true after an idle timeout.
  std::lock_guard lock(mutex_);
  client_closed_ = true;
  cv_.notify_all();
}

// On timeout it stores its own error_ so error() explains the failure. Otherwise it returns true
// only if Run recorded no error.
bool ScriptedServer::Finish(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
    error_ = "script did not finish";
    return false;
  }
  return error_.empty();
}

// Unlike Finish, a timeout here records no error.
bool ScriptedServer::WaitForClientClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return client_closed_; });
}

std::string ScriptedServer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string ScriptedServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace quillet::testing
