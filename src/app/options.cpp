/*
 * Handles the command-line account and connection options: a caller steps through its arguments
 * calling TakeAccountOption, which fills a TAccountOptions using ParseNumber and ParseP2PServer.
 * ApplyAccountOptions then gives the engine the values that were set, and ApplyStunServer gives
 * the peer-to-peer transport its STUN server, looking a name up first.
 */
#include "app/options.h"

#include <charconv>
#include <fstream>

#include "jingle/jingle.h"

namespace quillet::app {

std::optional<int> ParseNumber(const std::string& s, int lo, int hi) {
  int v = 0;
  // from_chars skips no blanks and takes no leading '+', and an out-of-range value sets an error,
  // so " 5", "+5", "80x" and "" all fail.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<TP2PServer> ParseP2PServer(const std::string& text) {
  // The last colon separates the port: "host:3479" gives port 3479, "host" keeps 3478, and ":3479"
  // fails on the empty host.
  const size_t colon = text.rfind(':');
  TP2PServer s;
  s.host = text.substr(0, colon);
  if (colon != std::string::npos) {
    auto n = ParseNumber(text.substr(colon + 1), 1, 65535);
    if (!n) return std::nullopt;
    s.port = *n;
  }
  if (s.host.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> ApplyStunServer(jingle::TXMPPJingle& jingle, const TP2PServer& stun) {
  p2p::tP2POptions& o = jingle.TransportOptions;
  o.StunHost = stun.host;
  o.StunPort = stun.port;
  // An empty host or a literal address is used as it stands, with no look-up.
  if (stun.host.empty() || platform::IsAddress(stun.host)) return std::nullopt;
  platform::HostLookup found = platform::ResolveHost(stun.host);
  if (found.addresses.empty()) {
    // A name that is not found leaves no STUN server rather than an unresolved name.
    o.StunHost.clear();
    return stun.host + ": " + found.error;
  }
  o.StunHost = found.addresses.front();
  return std::nullopt;
}

std::optional<std::string> TakeAccountOption(const std::vector<std::string>& args, size_t& i,
                                             TAccountOptions& o, bool& taken) {
  const std::string& a = args[i];
  // Set first, so every return below except the unknown option reports the argument as taken.
  taken = true;
  if (a == "--srv") {
    o.srv = true;
    return std::nullopt;
  }
  static const char* const kWithValue[] = {
      "--home", "--jid",     "--password",          "--password-file", "--server",     "--port",
      "--tls",  "--ca-file", "--trust-fingerprint", "--resource",      "--dns-server", "--stun"};
  bool known = false;
  for (const char* name : kWithValue) known |= a == name;
  if (!known) {
    taken = false;
    return std::nullopt;
  }
  // A missing value is reported with `i` left on the option.
  if (i + 1 >= args.size()) return a + " needs a value";
  const std::string& v = args[++i];
  if (a == "--home") {
    o.home = v;
  } else if (a == "--jid") {
    o.jid = v;
  } else if (a == "--password") {
    o.password = v;
  } else if (a == "--password-file") {
    std::ifstream f(v);
    // Only the first line of the file is the password.
    if (!f || !std::getline(f, o.password)) return "cannot read password file " + v;
  } else if (a == "--server") {
    o.server = v;
  } else if (a == "--port") {
    // Kept even when out of range, but the nullopt reports the error at once.
    o.port = ParseNumber(v, 1, 65535);
    if (!o.port) return "bad port: " + v;
  } else if (a == "--tls") {
    if (v != "none" && v != "auto" && v != "required") return "--tls takes none, auto or required";
    o.tls = v;
  } else if (a == "--ca-file") {
    o.ca_file = v;
  } else if (a == "--trust-fingerprint") {
    o.fingerprint = v;
  } else if (a == "--resource") {
    o.resource = v;
  } else if (a == "--stun") {
    auto s = ParseP2PServer(v);
    if (!s) return "bad STUN server: " + v;
    o.stun = *s;
  } else {  // --dns-server
    auto s = platform::ParseDnsServer(v);
    if (!s) return "bad DNS server: " + v;
    // Each --dns-server adds one more server.
    o.dns.push_back(*s);
  }
  return std::nullopt;
}

xmpp::TSSLMode TlsMode(const std::string& tls, xmpp::TSSLMode fallback) {
  if (tls == "none") return xmpp::smNone;
  if (tls == "auto") return xmpp::smWhenPossible;
  if (tls == "required") return xmpp::smRequired;
  // Any other word, including an empty one, keeps the mode given as the fallback.
  return fallback;
}

void ApplyAccountOptions(xmpp::TXMPP& x, const TAccountOptions& o) {
  if (!o.server.empty()) {
    x.SetServer(o.server);
    // With a server given, SRV follows --srv exactly, so leaving it out turns SRV off.
    x.SetUseDNSSrv(o.srv);
  } else if (o.srv) {
    x.SetUseDNSSrv(true);
  }
  if (o.port) x.SetPort(uint16_t(*o.port));
  // Without --tls the engine's current mode stays.
  x.SetSSLMode(TlsMode(o.tls, x.SSLMode()));
  if (!o.ca_file.empty()) x.SetCAFile(o.ca_file);
  if (!o.fingerprint.empty()) x.SetTrustedFingerprint(o.fingerprint);
  if (!o.dns.empty()) {
    x.SetDNSServers(o.dns);
    // Every other look-up of the program (proxies, relay service, STUN) goes there too.
    platform::SetNamedDnsServers(o.dns);
  }
  if (!o.resource.empty()) x.SetResourcename(o.resource);
}

}  // namespace quillet::app
