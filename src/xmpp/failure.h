// Why a connection or a login ended, as a cause a window can act on rather than debug text.
#pragma once

#include <string>
#include <string_view>

namespace quillet::xmpp {

enum class TXMPPFailureKind {
  None,                   // no failure: logged in, or the connection has not ended
  DnsNotFound,            // the server's name has no address (system resolver or SRV servers)
  ServiceNotOffered,      // the domain's SRV record has the target ".": no XMPP service there
  ConnectionRefused,      // nothing listens at the server's address and port
  TimedOut,               // the TCP connect or the TLS handshake did not finish in time
  NetworkError,           // any other socket failure: unreachable, reset, read or write error
  TlsNotOffered,          // TLS is required, but the server offers no STARTTLS
  TlsRequiredByServer,    // TLS is turned off, but the server insists on it
  TlsFailed,              // the TLS handshake failed (or the CA file could not be read)
  NoEncryption,           // "when possible" found no STARTTLS: no password goes out in clear
  CertificateNotTrusted,  // the certificate's chain does not verify, or none was sent
  CertificateWrongHost,   // the certificate is not issued for the account's domain
  CertificateExpired,     // the certificate has expired or is not valid yet
  NoMechanism,            // no authentication mechanism both sides can use
  NotAuthorized,          // the server refused the credentials; Condition says how
  ServerProofFailed,      // SCRAM: the server's challenge or signature did not check out
  ChannelBindingFailed,   // -PLUS offered over TLS, but no binding both sides know could be made
  InvalidCredentials,     // user name or password holds what SASLprep (RFC 4013) prohibits
  RegistrationNotOffered, // account creation asked for, the server offers no registration
  RegistrationRefused,    // the server refused the new account; Condition says why
  StreamError,            // the server sent a stream error; Condition and ServerText say why
  BindRefused,            // the server refused to bind our resource; Condition says why
  SessionRefused,         // the server refused the session; Condition says why
  NotXmpp,                // the server's stream header is not that of an XMPP client stream
  MalformedStream,        // the server sent malformed XML or a stanza over our limits
  ClosedByServer,         // the server closed the stream or the socket without a stream error
  ClosedByUser,           // Disconnect was called
};

struct TXMPPFailure {
  TXMPPFailureKind Kind = TXMPPFailureKind::None;
  std::string Condition;   // the server's condition element (SASL, stanza or stream error)
  std::string ServerText;  // the server's <text>, when it sent one
  std::string Text;        // the debug line that reported the cause
  // A certificate failure: the server certificate's SHA-256, which the user may trust.
  std::string Fingerprint;

  explicit operator bool() const { return Kind != TXMPPFailureKind::None; }
};

// The identifier of a kind, e.g. "NotAuthorized", for logs and tests.
std::string_view FailureName(TXMPPFailureKind kind);
// A short English reason for a person: the text the engine logged, else one by kind.
std::string FailureReason(const TXMPPFailure& failure);

}  // namespace quillet::xmpp
