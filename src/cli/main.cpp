// quillet-cli: the engine from the command line. One JSON object per line on stdout,
// human messages on stderr, exit status 0 on success and 1 with a one-line reason.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/session.h"

int main(int argc, char** argv) {
  using namespace quillet::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  TCliOptions o;
  if (auto bad = ParseCliOptions(args, o)) return Fail(*bad);
  if (o.command.empty()) return Fail("no command given (see --help)");
  const std::string& name = o.command[0];
  if (name == "parse") {
    if (o.command.size() != 2) return Fail("parse takes one FILE");
    return Parse(o.command[1]);
  }
  const TCommand* command = nullptr;
  for (auto group : {AccountCommands(), RoomCommands(), FileCommands(), CallCommands()}) {
    for (const TCommand& c : group) {
      if (name == c.name) command = &c;
    }
  }
  if (!command) return Fail("unknown command: " + name);
  if (o.jid.empty()) return Fail("--jid is required");
  if (o.jid.find('@') == std::string::npos) return Fail("--jid must be USER@DOMAIN");
  Session session(o);
  return command->run(session, o.command);
}
