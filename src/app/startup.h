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
  // --screenshot FILE: the main window (or the console) as PNG before quitting, and the
  // conversation window in front, if any, as FILE with "-chat" before its extension.
  std::string screenshot;
  std::optional<int> quit_after;  // --quit-after SECONDS
  std::optional<TXmppUri> open;   // xmpp:JID[?message;body=TEXT]: the conversation to open
  // --say TEXT: once signed in, TEXT is typed into that conversation and sent (demos).
  std::string say;
};

// Parses the command line (without the program name); returns the reason when it is wrong.
std::optional<std::string> ParseStartOptions(const std::vector<std::string>& args,
                                             TStartOptions& out);

}  // namespace quillet::app
