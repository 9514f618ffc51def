// The account and connection options both programs take, with one parser, and how they
// reach the engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns.h"
#include "xmpp/xmpp.h"

namespace quillet::jingle {
class TXMPPJingle;
}

namespace quillet::app {

// A server of calls and shares: host name or address, and UDP port. Empty host: none.
struct TP2PServer {
  std::string host;
  int port = 3478;
  bool operator==(const TP2PServer&) const = default;
};

// "HOST[:PORT]"; nothing when the host is empty or the port is not 1..65535.
std::optional<TP2PServer> ParseP2PServer(const std::string& text);

struct TAccountOptions {
  std::string home;  // --home DIR: every file under one folder
  std::string jid, password, server, ca_file, fingerprint, resource;
  std::string tls;  // none, auto or required; empty: not given
  std::optional<int> port;
  bool srv = false;                      // --srv: find the server by DNS SRV
  std::vector<platform::DnsServer> dns;  // --dns-server, repeatable
  TP2PServer stun;                       // --stun HOST[:PORT]; empty host: none
};

// When args[i] is an account or connection option, takes it and its value (moving `i`
// past them) and sets `taken`; returns the reason when the value is wrong.
std::optional<std::string> TakeAccountOption(const std::vector<std::string>& args, size_t& i,
                                             TAccountOptions& o, bool& taken);

// The --tls word as a mode; `fallback` when it is empty.
xmpp::TSSLMode TlsMode(const std::string& tls, xmpp::TSSLMode fallback);

// What was given goes to the engine; what was not keeps the engine's value. A server given
// without --srv turns DNS SRV off: the user named where to go. DNS servers given become the
// program's for every look-up (platform::SetNamedDnsServers).
void ApplyAccountOptions(xmpp::TXMPP& x, const TAccountOptions& o);

// The STUN server of every call and share the component makes (its transport options). The
// peer-to-peer layer takes addresses only: a name is looked up here, at the named DNS
// servers when there are any. An empty host, or a name not found, sets none; the reason
// for the latter is returned.
std::optional<std::string> ApplyStunServer(jingle::TXMPPJingle& jingle, const TP2PServer& stun);

// A number in [lo, hi], the whole text.
std::optional<int> ParseNumber(const std::string& s, int lo, int hi);

}  // namespace quillet::app
