/*
 * Maps each TXMPPFailureKind to an identifier and a short English reason through one table indexed
 * by the enumeration's value. The table must list the kinds in enumeration order, and its size is
 * taken from ClosedByUser + 1, so ClosedByUser has to stay the last kind. FailureName and
 * FailureReason both check the index against the table size, so a value outside the enumeration
 * gives "unknown" or "unknown failure" instead of reading past the table.
 */
#include "xmpp/failure.h"

#include <array>

namespace quillet::xmpp {

namespace {

struct KindText {
  std::string_view name;
  std::string_view reason;  // when the engine logged none
};

// In the order of the enumeration.
constexpr std::array<KindText, size_t(TXMPPFailureKind::ClosedByUser) + 1> kKinds{{
    {"None", ""},
    {"DnsNotFound", "server not found"},
    {"ServiceNotOffered", "the domain offers no XMPP service"},
    {"ConnectionRefused", "connection refused"},
    {"TimedOut", "connection timed out"},
    {"NetworkError", "network error"},
    {"TlsNotOffered", "Server offers no TLS, but TLS is required"},
    {"TlsRequiredByServer", "Server requires TLS, but TLS is turned off"},
    {"TlsFailed", "TLS handshake failed"},
    {"NoEncryption", "the server offers no encryption"},
    {"CertificateNotTrusted", "Certificate not trusted"},
    {"CertificateWrongHost", "Certificate does not match host"},
    {"CertificateExpired", "Certificate expired or not valid yet"},
    {"NoMechanism", "No usable authentication mechanism"},
    {"NotAuthorized", "Authentication failed"},
    {"ServerProofFailed", "Authentication failed: the server's proof is wrong"},
    {"ChannelBindingFailed", "Authentication failed: no channel binding to the TLS connection"},
    {"InvalidCredentials", "User name or password contains characters that are not allowed"},
    {"RegistrationNotOffered", "Server offers no in-band registration"},
    {"RegistrationRefused", "Registration refused"},
    {"StreamError", "Stream error"},
    {"BindRefused", "Resource binding refused"},
    {"SessionRefused", "Session refused"},
    {"NotXmpp", "not an XMPP server"},
    {"MalformedStream", "malformed stream"},
    {"ClosedByServer", "server closed the connection"},
    {"ClosedByUser", "disconnected by the user"},
}};

}  // namespace

std::string_view FailureName(TXMPPFailureKind kind) {
  return size_t(kind) < kKinds.size() ? kKinds[size_t(kind)].name : "unknown";
}

// The engine's logged Text wins over the table and is returned without the condition. Otherwise
// the condition is appended: NotAuthorized with Condition "not-authorized" gives "Authentication
// failed: not-authorized". ServerText is not used, and None with no condition gives an empty
// string.
std::string FailureReason(const TXMPPFailure& failure) {
  if (!failure.Text.empty()) return failure.Text;
  if (size_t(failure.Kind) >= kKinds.size()) return "unknown failure";
  std::string reason(kKinds[size_t(failure.Kind)].reason);
  if (!failure.Condition.empty()) reason += ": " + failure.Condition;
  return reason;
}

}  // namespace quillet::xmpp
