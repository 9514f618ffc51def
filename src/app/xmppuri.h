// Addresses of the form xmpp:JID[?message;body=TEXT] handed to the program from outside
// (a link in a browser or another program), checked before anything acts on them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::app {

// A conversation to open, with the text to put into it when the address carried one.
struct TXmppUri {
  std::string jid;   // bare or full, as given (decoded)
  std::string body;  // empty when there is none

  bool operator==(const TXmppUri&) const = default;
};

// Longer addresses are refused outright: a link is no way to carry a document.
inline constexpr std::size_t kMaxXmppUri = 4096;
// A JID part (node, domain, resource) has at most this many bytes.
inline constexpr std::size_t kMaxJidPart = 1023;

// Parses "xmpp:" (any case) followed by a JID and an optional query; percent escapes are
// decoded. The authority form "xmpp://account@host/..." names the sending account, which
// this program does not let a link choose, so it is refused. Unknown query types and keys
// are ignored; a "message" query's "body" becomes `body`. Anything malformed, overlong,
// not UTF-8, carrying control characters or an implausible JID gives nullopt.
std::optional<TXmppUri> ParseXmppUri(std::string_view text);

// The address in canonical form: everything outside the unreserved characters and the
// JID's own separators percent-encoded, so it is one line of ASCII.
std::string FormatXmppUri(const TXmppUri& uri);

// A plausible bare or full JID: node@domain/resource with node and resource optional,
// within the length limits, UTF-8, no control characters, no characters a node may not
// carry, and a domain of host name labels or an IP literal.
bool IsPlausibleJid(std::string_view jid);

}  // namespace quillet::app
