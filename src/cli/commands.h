// quillet-cli's commands: each has a name and a function that checks its words (the name
// first, then its arguments) and runs it on a session.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/session.h"

namespace quillet::cli {

struct TCommand {
  const char* name;
  int (*run)(Session& session, const std::vector<std::string>& words);
};

std::span<const TCommand> AccountCommands();
std::span<const TCommand> RoomCommands();
std::span<const TCommand> FileCommands();
std::span<const TCommand> CallCommands();

// parse FILE: a captured inbound stream as JSON lines, without signing in.
int Parse(const std::string& file);

}  // namespace quillet::cli
