// A TCP client connection with optional TLS, for one connection thread. Reads never block:
// the owner waits with Wait(), which also returns when its wake-up descriptor is signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet::platform {

// What went wrong, for callers that report the cause rather than the text.
enum class NetErrorKind {
  kOther,         // any other socket or system failure
  kHostNotFound,  // the name has no address
  kRefused,       // nothing listens at the address and port
  kTimedOut,      // connect or TLS handshake did not finish in time
  kTls,           // the TLS handshake failed, or its set-up (CA file)
  kCancelled,     // the owner asked the attempt to stop
};

class NetError : public std::runtime_error {
 public:
  explicit NetError(const std::string& what, NetErrorKind kind = NetErrorKind::kOther)
      : std::runtime_error(what), kind_(kind) {}
  NetErrorKind kind() const { return kind_; }

 private:
  NetErrorKind kind_;
};

struct TlsOptions {
  // Name the certificate must be issued for (the XMPP domain); also sent as SNI.
  std::string host;
  // PEM file of trusted CAs; empty: the system trust store.
  std::string ca_file;
  // SHA-256 fingerprint (hex, case and colons ignored) of a certificate the user trusts
  // although it does not verify.
  std::string trusted_fingerprint;
};

// Which certificate check failed; the first one in this order.
enum class CertProblem { kNone, kNoCertificate, kWrongHost, kNotYetValid, kExpired, kNotTrusted };

// What ties a SASL exchange to this TLS connection (RFC 5056), taken at the handshake:
// "tls-exporter" (RFC 9266) on TLS 1.3, "tls-unique" (RFC 5929) on TLS 1.2, where the
// exporter is unsafe without the extended master secret.
struct ChannelBinding {
  std::string type;  // empty: none could be had
  std::string data;
  explicit operator bool() const { return !type.empty() && !data.empty(); }
};

struct TlsResult {
  bool verified = false;    // chain and host check passed
  CertProblem problem = CertProblem::kNone;
  bool accepted = false;    // verified, or its fingerprint is trusted
  std::string message;      // why the check failed; empty when it passed
  std::string fingerprint;  // SHA-256 of the server certificate, lower-case hex
  std::string subject;
  std::string protocol;  // e.g. "TLSv1.3"
  ChannelBinding channel_binding;
};

// An eventfd that another thread signals to cut a Wait() short.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  void Signal();
  void Clear();
  // Waits until signalled or the timeout passes.
  void Wait(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  int fd_;
};

class TcpStream {
 public:
  TcpStream();
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves `host` (a name or a literal address; names at the DNS servers the user named,
  // see ResolveHost) and connects to its addresses in turn, all within `timeout`. When `wake`
  // is signalled the attempt is given up if `cancelled` says so. Raises NetError.
  void Connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               WakeFd* wake = nullptr, const std::function<bool()>& cancelled = {});
  // Connects to one literal IPv4 or IPv6 address within `timeout`; no look-up at all.
  void ConnectAddress(const std::string& address, uint16_t port, std::chrono::milliseconds timeout,
                      WakeFd* wake = nullptr, const std::function<bool()>& cancelled = {});
  bool IsOpen() const { return fd_ >= 0; }

  enum class WaitResult { kReadable, kWoken, kTimeout };
  // Waits until data can be read, the wake-up descriptor is signalled or the timeout passes.
  WaitResult Wait(const WakeFd& wake, std::chrono::milliseconds timeout);

  // Appends what can be read now to `out`, about 64 KiB at most per call. Returns false when
  // the peer has closed the connection; raises NetError on failure.
  bool ReadAvailable(std::string& out);
  // Writes all of `data` (waiting while the socket is full). Raises NetError on failure.
  void Write(std::string_view data);

  // TLS client handshake on the open connection. The certificate is checked but the
  // connection stays up either way; the caller decides by the result. Raises NetError when
  // the handshake itself fails.
  TlsResult StartTls(const TlsOptions& options, std::chrono::milliseconds timeout);
  bool IsTls() const;

  void Close();

 private:
  struct Tls;
  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
};

}  // namespace quillet::platform
