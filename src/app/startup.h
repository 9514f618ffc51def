// What the program was started with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/xmppuri.h"

namespace quillet::app {

// The account options (--jid and the connection's) sign in at once, through the login
// window when there is one.
struct TStartOptions : TAccountOptions {
  // Any parameter "debug" (in any case): no single-instance or update check, and the
  // developer console at hand.
  bool debug = false;
  bool console = false;           // --console: open the developer console
  std::string screenshot;         // --screenshot FILE: the console as PNG before quitting
  std::optional<int> quit_after;  // --quit-after SECONDS
  std::optional<TXmppUri> open;   // xmpp:JID[?message;body=TEXT]: the conversation to open
};

// Parses the command line (without the program name); returns the reason when it is wrong.
std::optional<std::string> ParseStartOptions(const std::vector<std::string>& args,
                                             TStartOptions& out);

}  // namespace quillet::app
