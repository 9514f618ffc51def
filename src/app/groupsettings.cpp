/*
 * Keeps the create-group dialog's options in the settings file under the section of whichever
 * account `account_` names at the moment of each call. Each write goes to disk at once.
 */
#include "app/groupsettings.h"

#include <utility>

namespace quillet::app {

TAccountGroupSettings::TAccountGroupSettings(TSettings& settings,
                                             std::function<std::string()> account)
    : settings_(settings), account_(std::move(account)) {}

void TAccountGroupSettings::SetShowEmptyGroups(bool on) {
  settings_.Ini().WriteBool(account_(), "showemptygroups", on);
}

// A group without a key reads as flags 0.
int64_t TAccountGroupSettings::GroupFlags(const std::string& name) const {
  return settings_.Ini().ReadInteger(account_(), "group" + name, 0);
}

void TAccountGroupSettings::SetGroupFlags(const std::string& name, int64_t flags) {
  settings_.Ini().WriteInteger(account_(), "group" + name, flags);
}

}  // namespace quillet::app
