// The contact list's settings live in the settings file: the account's section and one
// section per contact.
#pragma once

#include "app/inifile.h"
#include "roster/contactlist.h"

namespace quillet::app {

class TIniContactStore : public roster::IContactStore {
 public:
  explicit TIniContactStore(TIniFile& ini) : ini_(ini) {}
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const override {
    return ini_.ReadString(section, key, def);
  }
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const override {
    return ini_.ReadInteger(section, key, def);
  }
  void WriteString(std::string_view section, std::string_view key,
                   std::string_view value) override {
    ini_.WriteString(section, key, value);
  }
  void WriteInteger(std::string_view section, std::string_view key, int64_t value) override {
    ini_.WriteInteger(section, key, value);
  }
  void DeleteKey(std::string_view section, std::string_view key) override {
    ini_.DeleteKey(section, key);
  }
  std::vector<std::string> Keys(std::string_view section) const override {
    return ini_.ReadSection(section);
  }

 private:
  TIniFile& ini_;
};

}  // namespace quillet::app
