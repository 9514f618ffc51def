#include "app/startup.h"

#include <charconv>
#include <fstream>

#include "app/inifile.h"

namespace quillet::app {

namespace {

std::optional<int> Number(const std::string& s, int lo, int hi) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> ParseStartOptions(const std::vector<std::string>& args,
                                             TStartOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (SameName(a, "debug")) {
      o.debug = true;
      continue;
    }
    if (a == "--console") {
      o.console = true;
      continue;
    }
    if (!a.starts_with("--")) return "unknown argument " + a;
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
      if (!f || !std::getline(f, o.password)) return "cannot read password file " + v;
    } else if (a == "--server") {
      o.server = v;
    } else if (a == "--port") {
      o.port = Number(v, 1, 65535);
      if (!o.port) return "bad port: " + v;
    } else if (a == "--tls") {
      if (v != "none" && v != "auto" && v != "required")
        return "--tls takes none, auto or required";
      o.tls = v;
    } else if (a == "--ca-file") {
      o.ca_file = v;
    } else if (a == "--trust-fingerprint") {
      o.fingerprint = v;
    } else if (a == "--screenshot") {
      o.screenshot = v;
    } else if (a == "--quit-after") {
      o.quit_after = Number(v, 0, 86400);
      if (!o.quit_after) return "bad --quit-after: " + v;
    } else {
      return "unknown option " + a;
    }
  }
  if (!o.jid.empty() && o.jid.find('@') == std::string::npos) return "--jid must be USER@DOMAIN";
  return std::nullopt;
}

}  // namespace quillet::app
