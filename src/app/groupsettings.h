// TAccountGroupSettings: the signed-in account's group keys ("group" + name, flags) and its
// show-empty-groups option in the settings file, as the create-group dialog changes them.
#pragma once

#include <functional>
#include <string>

#include "app/settings.h"
#include "roster/contactdialogs.h"

namespace quillet::app {

class TAccountGroupSettings : public roster::IGroupSettings {
 public:
  // `account` gives the signed-in bare JID: the section the keys live in.
  TAccountGroupSettings(TSettings& settings, std::function<std::string()> account);

  void SetShowEmptyGroups(bool on) override;
  int64_t GroupFlags(const std::string& name) const override;
  void SetGroupFlags(const std::string& name, int64_t flags) override;

 private:
  TSettings& settings_;
  std::function<std::string()> account_;
};

}  // namespace quillet::app
