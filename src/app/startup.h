// What the program was started with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet::app {

struct TStartOptions {
  // Any parameter "debug" (in any case): no single-instance or update check, and the
  // developer console at hand.
  bool debug = false;
  std::string home;  // --home DIR: every file under one folder
  // An account to sign in with at once (until the login window exists, the way to log in):
  // --jid, --password / --password-file, and the connection's --server, --port, --tls
  // none|auto|required, --ca-file, --trust-fingerprint.
  std::string jid, password, server, tls, ca_file, fingerprint;
  std::optional<int> port;
  bool console = false;           // --console: open the developer console
  std::string screenshot;         // --screenshot FILE: the console as PNG before quitting
  std::optional<int> quit_after;  // --quit-after SECONDS
};

// Parses the command line (without the program name); returns the reason when it is wrong.
std::optional<std::string> ParseStartOptions(const std::vector<std::string>& args,
                                             TStartOptions& out);

}  // namespace quillet::app
