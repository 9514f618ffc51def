/*
 * Checks the SASL helpers without a network: PLAIN credentials, DIGEST-MD5 directive parsing and
 * response, SCRAM client messages against fixed vectors, channel-binding variants, SASLprep, and
 * the choice among offered mechanisms. Each test builds its inputs in place and compares the exact
 * strings the helpers return, so any change in formatting fails a test. A ScramClient is driven in
 * order: ClientFirst, then ClientFinal with the server-first message, then VerifyServerFinal. The
 * bad-challenge cases also check that a refused ClientFinal leaves nothing that VerifyServerFinal
 * will accept.
 */
#include "xmpp/sasl.h"

#include <gtest/gtest.h>

namespace quillet::xmpp {
namespace {

using platform::Base64Decode;
using platform::Hash;

TEST(Sasl, PlainCredentials) {
  // The decoded bytes are compared with explicit lengths because the expected strings hold zero
  // bytes: user@domain, then user, then password.
  EXPECT_EQ(*Base64Decode(PlainCredentials("juliet", "example.com", "r0m30")),
            std::string("juliet@example.com\0juliet\0r0m30", 31));
  // An empty password leaves the zero byte after the user part last.
  EXPECT_EQ(*Base64Decode(PlainCredentials("u", "d", "")), std::string("u@d\0u\0", 6));
}

TEST(Sasl, DigestDirectives) {
  auto d = ParseDigestDirectives(
      "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
      "charset=utf-8");
  // Lookup ignores case: REALM finds realm.
  EXPECT_EQ(DigestDirective(d, "REALM"), "elwood.innosoft.com");
  EXPECT_EQ(DigestDirective(d, "algorithm"), "md5-sess");
  EXPECT_EQ(DigestDirective(d, "charset"), "utf-8");
  // The last directive counts too, quoted commas stay in the value.
  auto last = ParseDigestDirectives(" realm=\"a,b\" , nonce=\"xyz\"");
  EXPECT_EQ(DigestDirective(last, "realm"), "a,b");
  EXPECT_EQ(DigestDirective(last, "nonce"), "xyz");
  // An unquoted value is taken as it stands.
  EXPECT_EQ(DigestDirective(ParseDigestDirectives("nonce=abc"), "nonce"), "abc");
}

TEST(Sasl, DigestMD5Rfc2831Example) {
  // Fixed inputs whose known response value is checked below; the password appears only inside
  // that value.
  DigestMD5Params p{
      "chris",    "elwood.innosoft.com",     "secret", "OA6MG9tEQGm2hh", "OA6MHXh6VqTrRk",
      "00000001", "imap/elwood.innosoft.com"};
  EXPECT_EQ(DigestMD5ResponseValue(p), "d388dad90d4bbd760a152321f2143af7");
  EXPECT_EQ(DigestMD5Response(p),
            "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
            "cnonce=\"OA6MHXh6VqTrRk\",nc=\"00000001\",qop=\"auth\",digest-uri=\"imap/"
            "elwood.innosoft.com\",charset=\"utf-8\",response=d388dad90d4bbd760a152321f2143af7");
  // The cnonce is 32 uppercase hex characters, and two calls give different values.
  std::string c = DigestMD5Cnonce();
  EXPECT_EQ(c.size(), 32u);
  EXPECT_EQ(c.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(c, DigestMD5Cnonce());
}

struct ScramVector {
  Hash hash;
  const char* cnonce;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

TEST(Sasl, ScramRfcVectors) {
  const ScramVector vectors[] = {
      {Hash::kSHA1, "fyko+d2lbbFgONRv9qkxdawL",
       "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      {Hash::kSHA256, "rOprNGfwEbeRWgbNEkqO",
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
  };
  for (const auto& v : vectors) {
    // The fixed cnonce makes every message deterministic, so the exact strings can be compared.
    ScramClient c(v.hash, "user", "pencil", v.cnonce);
    EXPECT_EQ(c.ClientFirst(), std::string("n,,n=user,r=") + v.cnonce);
    std::string error;
    auto final_msg = c.ClientFinal(v.server_first, &error);
    ASSERT_TRUE(final_msg) << error;
    EXPECT_EQ(*final_msg, v.client_final);
    EXPECT_TRUE(c.VerifyServerFinal(v.server_final, &error)) << error;
    // A well-formed but wrong signature fails, and an e= reply fails with the server's error text
    // in error.
    EXPECT_FALSE(c.VerifyServerFinal("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA=", &error));
    EXPECT_FALSE(c.VerifyServerFinal("e=invalid-proof", &error));
    EXPECT_EQ(error, "server reports invalid-proof");
  }
}

TEST(Sasl, ScramRefusesBadChallenges) {
  // Every server-first here is paired with the client nonce abc; each must be refused, including
  // i=0 and i=99999999 and an m= attribute.
  const char* bad[] = {
      "r=othernonce123,s=QSXCR+Q6sek8bf92,i=4096",  // does not extend our nonce
      "r=abc,s=QSXCR+Q6sek8bf92,i=4096",            // only our nonce
      "r=abcdef,s=QSXCR+Q6sek8bf92",                // no iteration count
      "r=abcdef,s=!!!,i=4096",                      // salt not base64
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=0",
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=99999999",
      "m=ext,r=abcdef,s=QSXCR+Q6sek8bf92,i=4096",
  };
  for (const char* sf : bad) {
    ScramClient c(Hash::kSHA1, "user", "pencil", "abc");
    std::string error;
    EXPECT_FALSE(c.ClientFinal(sf, &error)) << sf;
    EXPECT_FALSE(error.empty());
    // After a refused challenge, verification also fails, even with the signature that passes in
    // the vector test.
    EXPECT_FALSE(c.VerifyServerFinal("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", &error));
  }
  // Names with ',' and '=' are escaped.
  EXPECT_EQ(ScramClient(Hash::kSHA1, "a,b=c", "p", "n").ClientFirst(), "n,,n=a=2Cb=3Dc,r=n");
}

// The RFC 5802 SHA-1 exchange again, bound: c= carries the gs2 header and the binding
// data, which changes the proof and the server's signature. Expected values computed
// independently (Python hashlib) from the RFC's inputs.
TEST(Sasl, ScramWithChannelBinding) {
  // Twelve bytes of binding data, given with an explicit length since they begin with a zero byte.
  ScramBinding bound{ScramBinding::kBound, {"tls-unique", std::string("\0\1\2\3\4\5\6\7\10\11\12\13", 12)}};
  ScramClient c(Hash::kSHA1, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL", bound);
  EXPECT_EQ(c.ClientFirst(), "p=tls-unique,,n=user,r=fyko+d2lbbFgONRv9qkxdawL");
  std::string error;
  auto final_msg =
      c.ClientFinal("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096", &error);
  ASSERT_TRUE(final_msg) << error;
  EXPECT_EQ(*final_msg,
            "c=cD10bHMtdW5pcXVlLCwAAQIDBAUGBwgJCgs=,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
            "p=ResgVA2w6fEFiwzXkrPSGTt/RSg=");
  // The bound exchange has its own server signature.
  EXPECT_TRUE(c.VerifyServerFinal("v=HKBeWjn99U5AvtgAjz6m1d81mhk=", &error)) << error;
  // The unbound signature does not pass for the bound exchange.
  EXPECT_FALSE(c.VerifyServerFinal("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", &error));

  // "y": able to bind, none offered; c= is base64 of the header alone.
  ScramClient y(Hash::kSHA1, "user", "pencil", "abc", {ScramBinding::kClientOnly, {}});
  EXPECT_EQ(y.ClientFirst(), "y,,n=user,r=abc");
  EXPECT_TRUE(y.ClientFinal("r=abcdef,s=QSXCR+Q6sek8bf92,i=4096", &error)->starts_with("c=eSws,"));
  // The true flag selects the bound name, which adds -PLUS.
  EXPECT_STREQ(ScramClient::MechanismName(Hash::kSHA256, true), "SCRAM-SHA-256-PLUS");
}

struct PrepCase {
  const char* in;
  const char* out;  // nullptr: refused
};

TEST(Sasl, SaslPrep) {
  // A null out means SaslPrep returns no value. A right-to-left letter followed by a digit is
  // refused, while two right-to-left letters pass; invalid UTF-8 is refused too.
  const PrepCase cases[] = {
      // RFC 4013 section 3
      {"I\u00adX", "IX"},
      {"user", "user"},
      {"USER", "USER"},
      {"\u00aa", "a"},
      {"\u2168", "IX"},
      {"\u0007", nullptr},
      {"\u0627\u0031", nullptr},
      // non-ASCII spaces map to a space, B.1 (here a zero-width joiner) to nothing
      {"a\u00a0b\u3000c", "a b c"},
      {"zero\u200dwidth", "zerowidth"},
      {"p\u00e4ssw\u00f6rd", "p\u00e4ssw\u00f6rd"},
      {"pa\u0308ss", "p\u00e4ss"},  // NFKC composes
      {"", ""},
      {"with\ttab", nullptr},          // ASCII control
      {"private\ue000use", nullptr},   // C.3
      {"\u0627\u0628", "\u0627\u0628"},  // right-to-left throughout is fine
      {"bad\xff utf-8", nullptr},
  };
  for (const auto& k : cases) {
    auto got = SaslPrep(k.in);
    if (k.out) {
      EXPECT_EQ(got, std::optional<std::string>(k.out)) << k.in;
    } else {
      EXPECT_FALSE(got) << k.in << " -> " << got.value_or("");
    }
  }
}

struct ChoiceCase {
  std::vector<TXMPPAuthModes> offered;
  bool tls;
  TXMPPAuthModes chosen;
};

TEST(Sasl, MechanismChoice) {
  const std::vector<TXMPPAuthModes> all = {amNonSasl,     amPlain,         amDigestMD5,
                                           amScramSha1,   amScramSha256,   amScramSha1Plus,
                                           amScramSha256Plus};
  // From the rows: -PLUS wins only with TLS, SHA-256 outranks SHA-1, DIGEST-MD5 outranks PLAIN,
  // non-SASL only when nothing else is offered, and a -PLUS-only offer without TLS gives amNone,
  // as does an empty offer.
  const ChoiceCase cases[] = {
      {all, true, amScramSha256Plus},
      {all, false, amScramSha256},  // nothing to bind to without TLS
      {{amScramSha1Plus, amScramSha256, amScramSha1}, true, amScramSha1Plus},
      {{amScramSha1Plus, amScramSha256, amScramSha1}, false, amScramSha256},
      {{amScramSha1, amScramSha256}, true, amScramSha256},
      {{amScramSha1, amDigestMD5, amPlain}, true, amScramSha1},
      {{amDigestMD5, amPlain, amNonSasl}, true, amDigestMD5},
      {{amDigestMD5, amPlain, amNonSasl}, false, amDigestMD5},
      {{amPlain, amNonSasl}, false, amPlain},
      {{amNonSasl}, true, amNonSasl},
      {{amScramSha1Plus}, false, amNone},
      {{}, true, amNone},
  };
  for (const auto& k : cases) {
    TXMPPAuthModeSet set = 0;
    // The offered list is folded into a bitmask with ModeBit, the form ChooseAuthMode takes.
    for (auto m : k.offered) set |= ModeBit(m);
    EXPECT_EQ(ChooseAuthMode(set, k.tls), k.chosen) << "offered " << set << " tls " << k.tls;
  }
}

}  // namespace
}  // namespace quillet::xmpp
