// SASL mechanisms of the login: PLAIN, DIGEST-MD5 and SCRAM-SHA-1/-256 (with -PLUS), the
// choice among those a server offers, and SASLprep.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/tcpstream.h"
#include "xmpp/types.h"

namespace quillet::xmpp {

// SASLprep (RFC 4013) of a user name or password, by libidn's stringprep: non-ASCII
// spaces become spaces, soft hyphens and the like vanish, NFKC; none when the result holds
// prohibited characters or breaks the bidi rules. Unassigned code points are let through,
// as for queries (RFC 3454 section 7).
std::optional<std::string> SaslPrep(std::string_view text);

// The strongest mode in `offered`: SCRAM-SHA-256-PLUS > SCRAM-SHA-1-PLUS > SCRAM-SHA-256 >
// SCRAM-SHA-1 > DIGEST-MD5 > PLAIN > query-based; -PLUS only over TLS. amNone if none.
TXMPPAuthModes ChooseAuthMode(TXMPPAuthModeSet offered, bool tls);
// The SASL name of a mode, e.g. "SCRAM-SHA-1-PLUS"; empty for amNone and amNonSasl.
std::string_view MechanismOf(TXMPPAuthModes mode);
inline bool IsScram(TXMPPAuthModes m) {
  return m == amScramSha1 || m == amScramSha256 || m == amScramSha1Plus || m == amScramSha256Plus;
}
inline bool IsScramPlus(TXMPPAuthModes m) {
  return m == amScramSha1Plus || m == amScramSha256Plus;
}

// Base64 of authzid (user@domain), NUL, user, NUL, password.
std::string PlainCredentials(std::string_view user, std::string_view domain,
                             std::string_view password);

// Directives of a DIGEST-MD5 challenge, in order: name=value or name="value", comma separated.
std::vector<std::pair<std::string, std::string>> ParseDigestDirectives(std::string_view text);
// Value of the first directive whose name matches without regard to case.
std::string DigestDirective(const std::vector<std::pair<std::string, std::string>>& directives,
                            std::string_view name);

struct DigestMD5Params {
  std::string user, realm, password, nonce, cnonce, nc, digest_uri;
};
// The response directive's value: lower-case hex, RFC 2831 with qop=auth and no authzid.
std::string DigestMD5ResponseValue(const DigestMD5Params& p);
// The whole response text sent (base64-encoded) to the server.
std::string DigestMD5Response(const DigestMD5Params& p);
// 32 upper-case hex digits: MD5 of the base64 form of 64 random bytes.
std::string DigestMD5Cnonce();

// The gs2 channel-binding flag of a SCRAM exchange (RFC 5802 section 6).
struct ScramBinding {
  enum Flag {
    kNone,        // "n": the client cannot bind (no TLS)
    kClientOnly,  // "y": the client could bind, but the server offered no -PLUS
    kBound,       // "p=<type>": -PLUS, bound to `tls`
  };
  Flag flag = kNone;
  platform::ChannelBinding tls;  // with kBound
};

// One SCRAM exchange (RFC 5802, RFC 7677). The server's signature is checked, so a server
// that does not know the password cannot pretend the login succeeded. User and password
// are taken as given: SASLprep them first.
class ScramClient {
 public:
  // An empty cnonce draws a random one.
  ScramClient(platform::Hash hash, std::string user, std::string password, std::string cnonce = {},
              ScramBinding binding = {});

  static const char* MechanismName(platform::Hash hash, bool plus = false);

  // "n,,", "y,," or "p=tls-exporter,,"
  std::string Gs2Header() const;
  // The gs2 header, then "n=user,r=cnonce"
  std::string ClientFirst() const;
  // The client-final message for the server-first message; none with `error` set when the
  // server's message is malformed or its nonce does not extend ours.
  std::optional<std::string> ClientFinal(std::string_view server_first, std::string* error);
  // Whether the server-final message carries the signature we expect.
  bool VerifyServerFinal(std::string_view server_final, std::string* error) const;

 private:
  platform::Hash hash_;
  std::string user_, password_, cnonce_;
  ScramBinding binding_;
  std::string client_first_bare_;
  std::string server_signature_;
};

}  // namespace quillet::xmpp
