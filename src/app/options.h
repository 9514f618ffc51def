// The account and connection options both programs take, with one parser, and how they
// reach the engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns.h"
#include "xmpp/xmpp.h"

namespace quillet::app {

struct TAccountOptions {
  std::string home;  // --home DIR: every file under one folder
  std::string jid, password, server, ca_file, fingerprint, resource;
  std::string tls;  // none, auto or required; empty: not given
  std::optional<int> port;
  bool srv = false;                      // --srv: find the server by DNS SRV
  std::vector<platform::DnsServer> dns;  // --dns-server, repeatable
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

// A number in [lo, hi], the whole text.
std::optional<int> ParseNumber(const std::string& s, int lo, int hi);

}  // namespace quillet::app
