/*
 * Checks and converts xmpp: addresses. ParseXmppUri checks the scheme and the raw characters,
 * percent-decodes the JID and tests it with IsPlausibleJid, and takes the first body of a message
 * query. It then requires the re-encoded form from FormatXmppUri to fit the length limit. The
 * helpers decode and encode percent escapes, check UTF-8 and test the shapes of node and domain.
 */
#include "app/xmppuri.h"

#include <algorithm>
#include <cstdint>

namespace quillet::app {
namespace {

// Value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a '%' that is not followed by two hex digits.
bool PercentDecode(std::string_view s, std::string& out) {
  // Decoding replaces out rather than appending: "a%41b" gives "aAb".
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': a "%4" at the end of the text fails.
    if (i + 2 >= s.size()) return false;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool ValidUtf8(std::string_view s) {
  // Bytes below 0x80 stand alone; a lead byte sets how many continuation bytes follow and gives
  // its payload bits, and C0, C1 and F5 to FF can never lead.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // For C3 A9 the code point is (3 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Three- and four-byte forms must need their length; two-byte overlong forms were already
    // ruled out by the C2 lower bound.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool PlausibleNode(std::string_view node) {
  // An empty or overlong node fails, as does one carrying a space or any of the listed characters.
  if (node.empty() || node.size() > kMaxJidPart) return false;
  for (char c : node) {
    if (c == ' ' || std::string_view("\"&'/:<>@").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Host name labels (non-ASCII bytes allowed for internationalised names) or an IP literal.
bool PlausibleDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxJidPart) return false;
  // An IP literal such as [::1] needs something between the brackets, made only of hex digits,
  // colons and dots.
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']') return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      if (HexValue(c) < 0 && c != ':' && c != '.') return false;
    }
    return true;
  }
  size_t start = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    // When no dot is left, dot - start exceeds the rest and substr takes everything after start.
    const std::string_view label = domain.substr(start, dot - start);
    // An empty label rejects leading, trailing and doubled dots: "example.com." fails on its last
    // label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      // Bytes 0x80 and above pass here; the JID as a whole is tested as UTF-8.
      if (!IsAsciiAlnum(c) && c != '-' && static_cast<unsigned char>(c) < 0x80) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Text a message may carry: UTF-8 without control characters other than tab and line ends.
bool PlausibleBody(std::string_view body) {
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return ValidUtf8(body);
}

// Appends to out. Letters, digits, -._~ and the keep characters pass unchanged; every other byte
// becomes %XX in capitals, so a space gives %20 and each byte of a multibyte character is escaped
// on its own.
void PercentEncode(std::string_view s, std::string_view keep, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (IsAsciiAlnum(c) || std::string_view("-._~").find(c) != std::string_view::npos ||
        keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

}  // namespace

bool IsPlausibleJid(std::string_view jid) {
  if (jid.empty() || !ValidUtf8(jid)) return false;
  for (char c : jid) {
    if (IsControl(static_cast<unsigned char>(c))) return false;
  }
  std::string_view bare = jid;
  // The first slash starts the resource, which may itself hold slashes: "a@b/c/d" has resource
  // "c/d".
  if (const size_t slash = jid.find('/'); slash != std::string_view::npos) {
    const std::string_view resource = jid.substr(slash + 1);
    if (resource.empty() || resource.size() > kMaxJidPart) return false;
    bare = jid.substr(0, slash);
  }
  // The first '@' of the bare part ends the node.
  if (const size_t at = bare.find('@'); at != std::string_view::npos) {
    if (!PlausibleNode(bare.substr(0, at))) return false;
    bare = bare.substr(at + 1);
  }
  return PlausibleDomain(bare);
}

std::optional<TXmppUri> ParseXmppUri(std::string_view text) {
  // Five characters is "xmpp:" alone, which then fails the JID check.
  if (text.size() > kMaxXmppUri || text.size() < 5) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    // OR-ing with 0x20 folds upper-case letters to lower case, so "XMPP:" matches.
    if ((text[i] | 0x20) != "xmpp"[i]) return std::nullopt;
  }
  if (text[4] != ':') return std::nullopt;
  // Raw spaces and control characters (NUL among them) are never part of an address.
  for (char c : text) {
    if (c == ' ' || IsControl(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view rest = text.substr(5);
  if (rest.starts_with("//")) return std::nullopt;
  // The fragment is dropped before the query is looked for.
  rest = rest.substr(0, rest.find('#'));
  const size_t question = rest.find('?');
  TXmppUri uri;
  // The JID is decoded before it is tested, so escaped characters are checked too.
  if (!PercentDecode(rest.substr(0, question), uri.jid) || !IsPlausibleJid(uri.jid)) {
    return std::nullopt;
  }
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    std::string scratch;
    // The whole query is decoded once only to reject a bad escape anywhere in it; the result is
    // thrown away.
    if (!PercentDecode(query, scratch)) return std::nullopt;
    const size_t semi = query.find(';');
    bool have_body = false;
    // Only a message query with at least one pair is read. Pairs split at ';', the first body=
    // wins and other keys are skipped: "message;subject=x;body=hi%20there" gives body "hi there".
    if (query.substr(0, semi) == "message" && semi != std::string_view::npos) {
      // start may equal the size, so a trailing empty pair is visited and skipped.
      for (size_t start = semi + 1; start <= query.size();) {
        const size_t end = std::min(query.find(';', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        if (!have_body && pair.starts_with("body=")) {
          // This decode cannot fail, since the whole query passed above.
          PercentDecode(pair.substr(5), uri.body);
          if (!PlausibleBody(uri.body)) return std::nullopt;
          have_body = true;
        }
        start = end + 1;
      }
    }
  }
  // Its canonical form must fit too: that is what travels to a running instance.
  if (FormatXmppUri(uri).size() > kMaxXmppUri) return std::nullopt;
  return uri;
}

std::string FormatXmppUri(const TXmppUri& uri) {
  // The JID keeps its '@' and '/' unescaped; the body keeps none.
  std::string out = "xmpp:";
  PercentEncode(uri.jid, "@/", out);
  if (!uri.body.empty()) {
    out += "?message;body=";
    PercentEncode(uri.body, "", out);
  }
  return out;
}

}  // namespace quillet::app
