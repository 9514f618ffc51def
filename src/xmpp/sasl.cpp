/*
 * Client side of SASL login: SASLprep on credentials, choosing a mechanism from what the server
 * offers, the PLAIN and DIGEST-MD5 messages, and a SCRAM client. ChooseAuthMode picks the
 * strongest offered mode from kPreference, and MechanismOf names it. A DIGEST-MD5 challenge is
 * split by ParseDigestDirectives, read with DigestDirective and answered by DigestMD5Response. A
 * ScramClient keeps its client nonce and bare first message: ClientFirst is sent, ClientFinal
 * answers the server-first message and stores the expected server signature, and VerifyServerFinal
 * checks the server's last message against it, so these calls must come in that order.
 */
#include "xmpp/sasl.h"

#include <stringprep.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "xml/xmlobject.h"

namespace quillet::xmpp {

using platform::Base64Decode;
using platform::Base64Encode;
using platform::Digest;
using platform::Hash;
using platform::Hmac;
using platform::ToHex;

// Non-ASCII text goes through the stringprep library's SASLprep profile; a failure or an embedded
// NUL gives no value.
std::optional<std::string> SaslPrep(std::string_view text) {
  // Fast path: printable ASCII is left alone by every step of the profile.
  bool ascii = true;
  // Control characters such as tab also leave the fast path.
  for (char c : text) ascii = ascii && c >= 0x20 && c < 0x7f;
  if (ascii) return std::string(text);
  char* out = nullptr;
  std::string in(text);  // NUL-terminated for the C library; an embedded NUL is refused
  if (in.find('\0') != std::string::npos) return std::nullopt;
  if (stringprep_profile(in.c_str(), &out, "SASLprep", Stringprep_profile_flags(0)) !=
      STRINGPREP_OK) {
    std::free(out);
    return std::nullopt;
  }
  // Takes ownership so the library's buffer is freed after the copy below.
  std::unique_ptr<char, decltype(&std::free)> owned(out, std::free);
  return std::string(out);
}

namespace {

// Strongest first.
constexpr TXMPPAuthModes kPreference[] = {amScramSha256Plus, amScramSha1Plus, amScramSha256,
                                          amScramSha1,       amDigestMD5,     amPlain,
                                          amNonSasl};

}  // namespace

// Returns the first offered mode in kPreference: with SCRAM-SHA-1-PLUS and PLAIN offered and no
// TLS, the result is amPlain; with nothing usable, amNone.
TXMPPAuthModes ChooseAuthMode(TXMPPAuthModeSet offered, bool tls) {
  for (TXMPPAuthModes m : kPreference) {
    if (IsScramPlus(m) && !tls) continue;  // nothing to bind to
    if (offered & ModeBit(m)) return m;
  }
  return amNone;
}

// amNone and amNonSasl have no mechanism name and give an empty view.
std::string_view MechanismOf(TXMPPAuthModes mode) {
  switch (mode) {
    case amPlain: return "PLAIN";
    case amDigestMD5: return "DIGEST-MD5";
    case amScramSha1: return "SCRAM-SHA-1";
    case amScramSha256: return "SCRAM-SHA-256";
    case amScramSha1Plus: return "SCRAM-SHA-1-PLUS";
    case amScramSha256Plus: return "SCRAM-SHA-256-PLUS";
    case amNone:
    case amNonSasl: break;
  }
  return {};
}

std::string PlainCredentials(std::string_view user, std::string_view domain,
                             std::string_view password) {
  std::string raw;
  raw.append(user).append("@").append(domain);
  raw += '\0';
  raw.append(user);
  raw += '\0';
  raw.append(password);
  return Base64Encode(raw);
}

// Splits a challenge into ordered pairs: realm="a\"b",nonce=xyz,stale gives (realm, a"b), (nonce,
// xyz), (stale, ""). Names and unquoted values lose leading and trailing bytes below 33; quoted
// values keep them.
std::vector<std::pair<std::string, std::string>> ParseDigestDirectives(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) < 33) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) < 33) s.remove_suffix(1);
    return std::string(s);
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = i;
    while (eq < text.size() && text[eq] != '=' && text[eq] != ',') ++eq;
    std::string name = trim(text.substr(i, eq - i));
    // A name without '=' is kept with an empty value; an empty name between commas is skipped.
    if (eq >= text.size() || text[eq] == ',') {
      if (!name.empty()) out.emplace_back(std::move(name), std::string());
      i = eq + 1;
      continue;
    }
    size_t v = eq + 1;
    while (v < text.size() && text[v] == ' ') ++v;
    std::string value;
    if (v < text.size() && text[v] == '"') {
      // Quoted: up to the closing quote; a backslash escapes the next character.
      size_t k = v + 1;
      for (; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\' && k + 1 < text.size()) ++k;
        value += text[k];
      }
      // Text between the closing quote and the next comma is dropped; an unclosed quote takes the
      // rest of the challenge.
      i = k + 1;
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      size_t k = v;
      while (k < text.size() && text[k] != ',') ++k;
      value = trim(text.substr(v, k - v));
      i = k;
    }
    ++i;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The first directive whose name matches case-insensitively; a missing directive and an empty one
// both give an empty string.
std::string DigestDirective(const std::vector<std::pair<std::string, std::string>>& directives,
                            std::string_view name) {
  for (const auto& [n, v] : directives) {
    if (xml::EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

// A1 is the raw MD5 of user:realm:password followed by :nonce:cnonce. HA2 covers only AUTHENTICATE
// and the digest URI, because qop is fixed at auth. The result is the hex MD5 of
// HA1:nonce:nc:cnonce:auth:HA2.
std::string DigestMD5ResponseValue(const DigestMD5Params& p) {
  std::string a1 = Digest(Hash::kMD5, p.user + ":" + p.realm + ":" + p.password);
  a1 += ":" + p.nonce + ":" + p.cnonce;
  std::string ha1 = ToHex(Digest(Hash::kMD5, a1));
  std::string ha2 = ToHex(Digest(Hash::kMD5, "AUTHENTICATE:" + p.digest_uri));
  return ToHex(
      Digest(Hash::kMD5, ha1 + ":" + p.nonce + ":" + p.nc + ":" + p.cnonce + ":auth:" + ha2));
}

// Field values are joined as given, and the response value goes unquoted.
std::string DigestMD5Response(const DigestMD5Params& p) {
  return "username=\"" + p.user + "\",realm=\"" + p.realm + "\",nonce=\"" + p.nonce +
         "\",cnonce=\"" + p.cnonce + "\",nc=\"" + p.nc + "\",qop=\"auth\",digest-uri=\"" +
         p.digest_uri + "\",charset=\"utf-8\",response=" + DigestMD5ResponseValue(p);
}

// New on every call: a hex MD5 over the Base64 of 64 random bytes.
std::string DigestMD5Cnonce() {
  return ToHex(Digest(Hash::kMD5, Base64Encode(platform::RandomBytes(64))), true);
}

// ---- SCRAM ----

namespace {

// Attribute `key` of a SCRAM message ("r=...,s=...,i=...").
std::optional<std::string_view> ScramAttribute(std::string_view msg, char key) {
  // Value of the first part with this key: "r=abc,s=xyz" with 'r' gives "abc"; absent keys give
  // nothing.
  size_t i = 0;
  while (i < msg.size()) {
    size_t end = msg.find(',', i);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view part = msg.substr(i, end - i);
    if (part.size() >= 2 && part[0] == key && part[1] == '=') return part.substr(2);
    i = end + 1;
  }
  return std::nullopt;
}

// Escapes '=' and ',' so a username cannot break the attribute list: "a,b" becomes "a=2Cb".
std::string SaslName(std::string_view user) {
  std::string out;
  for (char c : user) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// Above this the server is asking for an unreasonable amount of work from us.
constexpr uint32_t kMaxIterations = 1'000'000;

}  // namespace

// An empty cnonce becomes 18 random bytes in hex. The bare first message is kept because
// ClientFinal repeats it in the auth message.
ScramClient::ScramClient(Hash hash, std::string user, std::string password, std::string cnonce,
                         ScramBinding binding)
    : hash_(hash),
      user_(std::move(user)),
      password_(std::move(password)),
      cnonce_(std::move(cnonce)),
      binding_(std::move(binding)) {
  if (cnonce_.empty()) cnonce_ = ToHex(platform::RandomBytes(18));
  client_first_bare_ = "n=" + SaslName(user_) + ",r=" + cnonce_;
}

// Any hash other than SHA-256 gets a SHA-1 name.
const char* ScramClient::MechanismName(Hash hash, bool plus) {
  if (hash == Hash::kSHA256) return plus ? "SCRAM-SHA-256-PLUS" : "SCRAM-SHA-256";
  return plus ? "SCRAM-SHA-1-PLUS" : "SCRAM-SHA-1";
}

// "p=" names the TLS binding type when bound; "y" means the client could bind but no PLUS
// mechanism is in use; "n" means no binding.
std::string ScramClient::Gs2Header() const {
  switch (binding_.flag) {
    case ScramBinding::kBound: return "p=" + binding_.tls.type + ",,";
    case ScramBinding::kClientOnly: return "y,,";
    case ScramBinding::kNone: break;
  }
  return "n,,";
}

std::string ScramClient::ClientFirst() const {
  return Gs2Header() + client_first_bare_;
}

std::optional<std::string> ScramClient::ClientFinal(std::string_view server_first,
                                                    std::string* error) {
  auto fail = [&](const char* why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  // An m attribute asks for a mandatory extension, so the exchange stops.
  if (ScramAttribute(server_first, 'm')) return fail("server asks for an unknown SCRAM extension");
  auto nonce = ScramAttribute(server_first, 'r');
  auto salt64 = ScramAttribute(server_first, 's');
  auto iter = ScramAttribute(server_first, 'i');
  if (!nonce || !salt64 || !iter) return fail("malformed SCRAM challenge");
  // The server nonce must start with ours and add to it; an exact copy is refused.
  if (!nonce->starts_with(cnonce_) || nonce->size() == cnonce_.size()) {
    return fail("SCRAM nonce does not extend ours");
  }
  auto salt = Base64Decode(*salt64);
  uint32_t iterations = 0;
  // The whole i value must be digits: "4096x", 0 and counts above kMaxIterations are refused.
  auto [end, ec] = std::from_chars(iter->data(), iter->data() + iter->size(), iterations);
  if (!salt || ec != std::errc() || end != iter->data() + iter->size() || iterations == 0 ||
      iterations > kMaxIterations) {
    return fail("malformed SCRAM challenge");
  }

  // c= repeats the gs2 header, followed by the binding data when bound.
  std::string cbind_input = Gs2Header();
  // With no binding, c= is the Base64 of "n,," alone, which is "biws".
  if (binding_.flag == ScramBinding::kBound) cbind_input += binding_.tls.data;
  std::string without_proof = "c=" + Base64Encode(cbind_input) + ",r=" + std::string(*nonce);
  // The auth message joins the bare client-first, the server-first and the final message without
  // its proof, comma-separated.
  std::string auth_message =
      client_first_bare_ + "," + std::string(server_first) + "," + without_proof;
  std::string salted = platform::Pbkdf2(hash_, password_, *salt, iterations);
  std::string client_key = Hmac(hash_, salted, "Client Key");
  std::string stored_key = Digest(hash_, client_key);
  std::string signature = Hmac(hash_, stored_key, auth_message);
  std::string proof = client_key;
  // ClientKey and the signature are both one hash output long, so the XOR pairs them byte for
  // byte.
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = char(proof[i] ^ signature[i]);
  // Kept for VerifyServerFinal, which compares the server's v attribute with it.
  server_signature_ = Hmac(hash_, Hmac(hash_, salted, "Server Key"), auth_message);
  return without_proof + ",p=" + Base64Encode(proof);
}

bool ScramClient::VerifyServerFinal(std::string_view server_final, std::string* error) const {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // An e attribute is the server's own failure report and becomes the error.
  if (auto e = ScramAttribute(server_final, 'e')) return fail("server reports " + std::string(*e));
  auto v = ScramAttribute(server_final, 'v');
  if (!v) return fail("server sent no signature");
  auto sig = Base64Decode(*v);
  // Empty when ClientFinal never ran or failed, so verification then fails.
  if (server_signature_.empty() || !sig || *sig != server_signature_) {
    return fail("server signature does not match: the server does not know the password");
  }
  return true;
}

}  // namespace quillet::xmpp
