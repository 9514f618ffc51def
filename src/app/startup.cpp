/*
 * Walks the command line once, filling TStartOptions and returning the first problem as text;
 * std::nullopt means every argument was accepted. Plain flags are matched first, then an xmpp:
 * address, then the account options, and only then the options that take the next argument. Checks
 * that tie options together run after the loop, so their order on the line does not matter.
 */
#include "app/startup.h"

#include "app/inifile.h"

namespace quillet::app {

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
    // substr keeps arguments shorter than five characters safe; they are compared as they are.
    if (SameName(std::string_view(a).substr(0, 5), "xmpp:")) {
      if (o.open) return "only one xmpp: address at a time";
      // Not echoed: it comes from a link and may carry anything.
      o.open = ParseXmppUri(a);
      if (!o.open) return "not an xmpp: address that can be opened";
      continue;
    }
    if (!a.starts_with("--")) return "unknown argument " + a;
    bool taken = false;
    // TakeAccountOption reports whether it handled the argument through `taken`, and an error text
    // from it ends the parse.
    if (auto bad = TakeAccountOption(args, i, o, taken)) return bad;
    if (taken) continue;
    if (i + 1 >= args.size()) return a + " needs a value";
    const std::string& v = args[++i];
    if (a == "--screenshot") {
      o.screenshot = v;
    } else if (a == "--say") {
      o.say = v;
    } else if (a == "--quit-after") {
      // An empty result from ParseNumber is reported as a bad value.
      o.quit_after = ParseNumber(v, 0, 86400);
      if (!o.quit_after) return "bad --quit-after: " + v;
    } else {
      return "unknown option " + a;
    }
  }
  if (!o.jid.empty() && o.jid.find('@') == std::string::npos) return "--jid must be USER@DOMAIN";
  if (!o.say.empty() && !o.open) return "--say needs an xmpp: address to say it to";
  return std::nullopt;
}

}  // namespace quillet::app
