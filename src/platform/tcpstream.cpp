/*
 * Implements a TCP client connection on a non-blocking socket with an optional OpenSSL client
 * layer, plus an eventfd that another thread can signal. Connect resolves a host and tries each
 * address through ConnectAddress under one shared deadline. StartTls then wraps the open
 * descriptor in an SSL object and reports the certificate checks without closing the connection
 * when they fail. After that the owner loops on Wait, which returns on readable data, a wake-up or
 * a timeout, and drains input with ReadAvailable, while Write blocks in poll until every byte is
 * sent. Both connect methods call Close first, so one stream can be reused.
 */
#include "platform/tcpstream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crypto.h"
#include "platform/dns.h"

namespace quillet::platform {

using Clock = std::chrono::steady_clock;

namespace {

// Builds the message from errno, so it must run before any other call can change errno.
std::string SysError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Drains OpenSSL's whole per-thread error queue into one text joined by "; ", which also leaves
// the queue empty; when nothing was queued it yields a generic text.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Clamped at 0, so an expired deadline makes poll return at once; a negative poll timeout would
// mean waiting forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : int(left.count());
}

// Waits for `events` on fd (and for the wake-up descriptor). Returns false on timeout.
bool PollFor(int fd, short events, int wake_fd, int timeout_ms, bool* woken = nullptr) {
  // The wake descriptor goes second and is left out of the poll set when wake_fd is negative.
  pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
    // A signal restarts poll with the full timeout_ms again, not the time left.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw NetError(SysError("poll"));
    // woken reports only the wake slot; a true return can mean fd is ready, the wake descriptor
    // is, or both.
    if (woken) *woken = wake_fd >= 0 && (p[1].revents & POLLIN);
    // Error and hang-up flags in revents also count as ready, which leaves the caller's next
    // socket call to see them.
    return n > 0;
  }
}

std::string TimeText(const ASN1_TIME* t) {
  // The text is copied out before BIO_free, because the pointer from BIO_get_mem_data belongs to
  // the BIO.
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, t);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(len));
  BIO_free(bio);
  return out;
}

// Drops colons and spaces and lower-cases A to F, so "AB:CD 01" becomes "abcd01", the form
// StartTls compares with result.fingerprint.
std::string NormalizeFingerprint(std::string_view f) {
  std::string out;
  for (char c : f) {
    if (c == ':' || c == ' ') continue;
    out += (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

// TLS writes go through write(), which raises SIGPIPE on a connection the peer has closed;
// the error code is all we want. The stream is used by one thread, which blocks it.
void BlockSigPipe() {
  // The signal mask is per thread, so each thread that connects blocks SIGPIPE once.
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

ChannelBinding ChannelBindingOf(SSL* ssl) {
  ChannelBinding cb;
  if (SSL_version(ssl) >= TLS1_3_VERSION) {
    static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
    static constexpr unsigned char kEmptyContext[] = "";
    unsigned char out[32];
    // 32 bytes from the exporter; the final 1 passes a zero-length context rather than no context.
    // On failure the binding stays empty.
    if (SSL_export_keying_material(ssl, out, sizeof out, kLabel, sizeof kLabel - 1,
                                   kEmptyContext, 0, 1) == 1) {
      cb.type = "tls-exporter";
      cb.data.assign(reinterpret_cast<char*>(out), sizeof out);
    }
  } else {
    // The first Finished of the handshake: ours, unless the server's came first (a
    // resumed session).
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t n = SSL_session_reused(ssl) ? SSL_get_peer_finished(ssl, out, sizeof out)
                                       : SSL_get_finished(ssl, out, sizeof out);
    // A length above the buffer means the Finished did not fit, so no binding is given.
    if (n > 0 && n <= sizeof out) {
      cb.type = "tls-unique";
      cb.data.assign(reinterpret_cast<char*>(out), n);
    }
  }
  return cb;
}

}  // namespace

// ---- WakeFd ----

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // Non-blocking, so Clear on an unsignalled descriptor returns at once instead of hanging.
  if (fd_ < 0) throw NetError(SysError("eventfd"));
}
WakeFd::~WakeFd() {
  ::close(fd_);
}
void WakeFd::Signal() {
  uint64_t one = 1;
  // Adds 1 to the counter; a failed write is ignored because the descriptor is readable either
  // way.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}
// Only waits: nothing is read, so the descriptor stays signalled until Clear.
void WakeFd::Wait(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, int(timeout.count())) < 0 && errno == EINTR) {
  }
}
void WakeFd::Clear() {
  uint64_t v;
  // One read resets the counter to zero however many Signals came before it.
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

// ---- TcpStream ----

struct TcpStream::Tls {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Tls() {
    // The SSL is freed before the context it was made from.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

TcpStream::TcpStream() = default;
TcpStream::~TcpStream() {
  Close();
}

bool TcpStream::IsTls() const {
  return tls_ && tls_->ssl;
}

void TcpStream::Close() {
  if (tls_ && tls_->ssl && fd_ >= 0) SSL_shutdown(tls_->ssl);  // best effort close_notify
  // tls_ goes before the descriptor is closed, since the SSL refers to fd_.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TcpStream::Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                        WakeFd* wake, const std::function<bool()>& cancelled) {
  Close();
  if (host.empty()) throw NetError("no host to connect to");
  // A lookup failure other than "not found" is reported as kOther.
  HostLookup found = ResolveHost(host);
  if (found.status != HostLookup::Status::kOk) {
    throw NetError(found.error, found.status == HostLookup::Status::kNotFound
                                    ? NetErrorKind::kHostNotFound
                                    : NetErrorKind::kOther);
  }
  // One deadline for all addresses: each try gets only what is left, so a slow first address
  // shortens the ones after it.
  const auto deadline = Clock::now() + timeout;
  // Thrown only when the lookup gives no addresses; otherwise each failure replaces it and the
  // last one is reported.
  NetError last("no address for " + host, NetErrorKind::kHostNotFound);
  for (const auto& address : found.addresses) {
    try {
      ConnectAddress(address, port, std::chrono::milliseconds(RemainingMs(deadline)), wake,
                     cancelled);
      return;
    } catch (const NetError& e) {
      // A timeout ends the whole attempt because the shared time is spent, and a cancel ends it as
      // asked; refusals and other errors move on to the next address.
      if (e.kind() == NetErrorKind::kTimedOut || e.kind() == NetErrorKind::kCancelled) throw;
      last = e;
    }
  }
  throw last;
}

void TcpStream::ConnectAddress(const std::string& address, uint16_t port,
                               std::chrono::milliseconds timeout, WakeFd* wake,
                               const std::function<bool()>& cancelled) {
  Close();
  // For TLS writes, which go through write() without MSG_NOSIGNAL.
  BlockSigPipe();
  sockaddr_storage sa;
  socklen_t sa_len = 0;
  if (!SocketAddress(address, port, sa, sa_len)) throw NetError("not an address: " + address);
  // IPv6 literals are bracketed in messages, so "::1" on port 5222 reads "[::1]:5222".
  const std::string where =
      (sa.ss_family == AF_INET6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  const auto deadline = Clock::now() + timeout;
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw NetError(SysError("socket"));
  // Non-blocking connect usually gives EINPROGRESS and completes under poll; an immediate success
  // or failure skips the loop.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sa_len);
  if (rc < 0 && errno == EINPROGRESS) {
    for (;;) {
      bool woken = false;
      // The poll timeout is what is left of the deadline, so repeated wake-ups cannot stretch the
      // attempt.
      if (!PollFor(fd, POLLOUT, wake ? wake->fd() : -1, RemainingMs(deadline), &woken)) {
        ::close(fd);
        throw NetError("connection to " + where + " timed out", NetErrorKind::kTimedOut);
      }
      // A wake-up alone does not abort: the eventfd is cleared and cancelled is asked, and with no
      // callback or a false answer polling resumes.
      if (!woken) break;
      wake->Clear();
      if (cancelled && cancelled()) {
        ::close(fd);
        throw NetError("connection attempt cancelled", NetErrorKind::kCancelled);
      }
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // errno takes the SO_ERROR value, so the failure path below reports it like a direct connect
    // error.
    rc = err ? -1 : 0;
    errno = err;
  }
  if (rc < 0) {
    // Saved before close can overwrite errno.
    const int err = errno;
    ::close(fd);
    throw NetError("cannot connect to " + where + ": " + std::strerror(err),
                   err == ECONNREFUSED ? NetErrorKind::kRefused
                   : err == ETIMEDOUT  ? NetErrorKind::kTimedOut
                                       : NetErrorKind::kOther);
  }
  // Nagle is turned off so small writes go out at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // fd_ is set only on success, so IsOpen stays false after any throw.
  fd_ = fd;
}

TcpStream::WaitResult TcpStream::Wait(const WakeFd& wake, std::chrono::milliseconds timeout) {
  // Bytes already decrypted inside OpenSSL do not show on the socket, so they count as readable
  // without polling.
  if (IsTls() && SSL_pending(tls_->ssl) > 0) return WaitResult::kReadable;
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, int(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw NetError(SysError("poll"));
    if (n == 0) return WaitResult::kTimeout;
    // Data first: a wake-up is looked at on the next turn anyway.
    if (p[0].revents) return WaitResult::kReadable;
    // The wake descriptor is not cleared here; it stays signalled until WakeFd::Clear.
    return WaitResult::kWoken;
  }
}

// Bounded, so a burst from the server is parsed and handed on in pieces instead of being
// held whole (a big roster and its presences can be megabytes).
constexpr size_t kMaxRead = 64 * 1024;

// Relies on the non-blocking socket, so a read with nothing waiting returns at once.
bool TcpStream::ReadAvailable(std::string& out) {
  if (fd_ < 0) return false;
  // The stop at kMaxRead counts out's whole size, including what it held on entry, and can
  // overshoot it by up to one chunk.
  char buf[16384];
  if (IsTls()) {
    // Acknowledge at once: after a TLS 1.3 handshake a server that holds its answer until
    // our delayed ACK of its session tickets costs every login some 40 ms.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  for (;;) {
    if (IsTls()) {
      // Stale errors are cleared so SSL_get_error and ERR_peek_error judge only this read.
      ERR_clear_error();
      int n = SSL_read(tls_->ssl, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
        // Stop only where nothing is left inside OpenSSL, which poll() could not see.
        if (out.size() >= kMaxRead && SSL_pending(tls_->ssl) == 0) return true;
        continue;
      }
      int err = SSL_get_error(tls_->ssl, n);
      // Nothing more can be read now; what was appended is kept and the caller waits again.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
      // A clean close_notify gives false, although out may already hold data read during this
      // call.
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return false;  // closed without notify
      throw NetError("TLS read failed: " + SslErrors());
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, size_t(n));
      // A short plain read means the kernel buffer is empty, so no extra recv is spent reaching
      // EAGAIN.
      if (size_t(n) < sizeof buf || out.size() >= kMaxRead) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    // A reset counts as a close, not an error.
    if (errno == ECONNRESET) return false;
    throw NetError(SysError("read"));
  }
}

// Blocks the calling thread until everything is sent. Each wait for the socket allows 30 s, and a
// stall that long throws.
void TcpStream::Write(std::string_view data) {
  if (fd_ < 0) throw NetError("not connected");
  constexpr int kWriteTimeoutMs = 30000;
  while (!data.empty()) {
    if (IsTls()) {
      ERR_clear_error();
      // Each SSL_write is capped at 1 MiB, because it takes an int length.
      int n = SSL_write(tls_->ssl, data.data(), int(std::min<size_t>(data.size(), 1 << 20)));
      if (n > 0) {
        data.remove_prefix(size_t(n));
        continue;
      }
      int err = SSL_get_error(tls_->ssl, n);
      // TLS may need to read before it can write, so poll waits for whichever direction OpenSSL
      // asked for.
      short events = err == SSL_ERROR_WANT_READ    ? POLLIN
                     : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
      if (!events) throw NetError("TLS write failed: " + SslErrors());
      // These polls ignore any wake descriptor, so a signal cannot cut a write short.
      if (!PollFor(fd_, events, -1, kWriteTimeoutMs)) throw NetError("write timed out");
      continue;
    }
    // MSG_NOSIGNAL spares plain writes the SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!PollFor(fd_, POLLOUT, -1, kWriteTimeoutMs)) throw NetError("write timed out");
      continue;
    }
    throw NetError(SysError("write"));
  }
}

// On any throw the local Tls is destroyed and tls_ stays as it was, so IsTls does not turn true.
TlsResult TcpStream::StartTls(const TlsOptions& options, std::chrono::milliseconds timeout) {
  if (fd_ < 0) throw NetError("not connected");
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) throw NetError("TLS: " + SslErrors(), NetErrorKind::kTls);
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  // A peer that goes away without close_notify has simply closed the connection.
  SSL_CTX_set_options(tls->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // tls-unique names the first handshake's Finished; a renegotiation would change it.
  SSL_CTX_set_options(tls->ctx, SSL_OP_NO_RENEGOTIATION);
  if (!options.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(tls->ctx, options.ca_file.c_str(), nullptr) != 1) {
      throw NetError("cannot read CA file " + options.ca_file + ": " + SslErrors(),
                     NetErrorKind::kTls);
    }
  } else {
    SSL_CTX_set_default_verify_paths(tls->ctx);
  }
  // Verified after the handshake, so the reason can be reported and a trusted
  // fingerprint can still accept the certificate.
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_NONE, nullptr);
  tls->ssl = SSL_new(tls->ctx);
  // The SSL drives the non-blocking fd_, so SSL_connect returns WANT_READ or WANT_WRITE instead of
  // blocking.
  SSL_set_fd(tls->ssl, fd_);
  if (!options.host.empty()) SSL_set_tlsext_host_name(tls->ssl, options.host.c_str());

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(tls->ssl);
    if (rc == 1) break;
    int err = SSL_get_error(tls->ssl, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) throw NetError("TLS handshake failed: " + SslErrors(), NetErrorKind::kTls);
    // Only the deadline ends the handshake; no wake descriptor is polled here.
    if (!PollFor(fd_, events, -1, RemainingMs(deadline))) {
      throw NetError("TLS handshake timed out", NetErrorKind::kTimedOut);
    }
  }

  TlsResult result;
  result.protocol = SSL_get_version(tls->ssl);
  result.channel_binding = ChannelBindingOf(tls->ssl);
  // get1 takes a reference, which X509_free releases below.
  X509* cert = SSL_get1_peer_certificate(tls->ssl);
  if (!cert) {
    result.message = "Server sent no certificate";
    result.problem = CertProblem::kNoCertificate;
  } else {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // SHA-256 over the DER certificate, compared below with the trusted fingerprint.
    X509_digest(cert, EVP_sha256(), md, &md_len);
    result.fingerprint = ToHex(std::string_view(reinterpret_cast<char*>(md), md_len));
    char subject[512];
    // A subject longer than 512 bytes is cut to fit the buffer.
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    result.subject = subject;
    // With SSL_VERIFY_NONE the handshake goes on anyway, but the chain verdict is still recorded
    // and read here.
    long vr = SSL_get_verify_result(tls->ssl);
    bool host_ok =
        X509_check_host(cert, options.host.c_str(), options.host.size(), 0, nullptr) == 1;
    // Ranked checks: host mismatch first, then not yet valid, expired and any other chain error;
    // only the first problem found is kept.
    if (!host_ok) {
      result.message = "Certificate does not match host: " + result.subject;
      result.problem = CertProblem::kWrongHost;
    } else if (vr == X509_V_ERR_CERT_NOT_YET_VALID) {
      result.message = "Certificate not valid until " + TimeText(X509_get0_notBefore(cert));
      result.problem = CertProblem::kNotYetValid;
    } else if (vr == X509_V_ERR_CERT_HAS_EXPIRED) {
      result.message = "Certificate expired on " + TimeText(X509_get0_notAfter(cert));
      result.problem = CertProblem::kExpired;
    } else if (vr != X509_V_OK) {
      result.message = std::string("Certificate not trusted: ") + X509_verify_cert_error_string(vr);
      result.problem = CertProblem::kNotTrusted;
    }
    // verified is true only when no check wrote a message.
    result.verified = result.message.empty();
    X509_free(cert);
  }
  // A trusted fingerprint rescues only a certificate whose digest was taken; an empty
  // result.fingerprint never matches.
  result.accepted =
      result.verified || (!result.fingerprint.empty() &&
                          NormalizeFingerprint(options.trusted_fingerprint) == result.fingerprint);
  // tls_ is set only after a finished handshake, so IsTls is false while it runs.
  tls_ = std::move(tls);
  return result;
}

}  // namespace quillet::platform
