// quillet-cli's options: the account and connection options the desktop program takes
// too, and the ones of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/options.h"

namespace quillet::cli {

struct TCliOptions : app::TAccountOptions {
  std::string audio_in, audio_out;         // sound devices; empty: the defaults
  std::vector<std::string> p2p_addresses;  // local addresses for calls; empty: the interfaces'
  bool debug = false;
  int timeout_s = 30;
  std::vector<std::string> command;  // the command and its arguments
};

extern const char kUsage[];

// Parses the options; returns a reason when they are wrong.
std::optional<std::string> ParseCliOptions(const std::vector<std::string>& args, TCliOptions& o);

}  // namespace quillet::cli
