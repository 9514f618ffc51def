// The contact list's settings live in the settings file: the account's section and one
// section per contact.
//
// The list writes in bursts (every contact's picture name at a first login), so writes stay
// in the TIniFile, where every reader in this process sees them, and the file is replaced
// once the writes have been quiet for kQuiet to 2 x kQuiet; a steady trickle still reaches
// the file after at most about kMaxWaits x kQuiet. Destruction saves what is left. Other
// settings keep their immediate writes: a second process or quillet-cli may read them.
#pragma once

#include <chrono>

#include "app/inifile.h"
#include "platform/eventloop.h"
#include "roster/contactlist.h"

namespace quillet::app {

class TIniContactStore : public roster::IContactStore {
 public:
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr int kMaxWaits = 10;

  // `loop` must outlive the store.
  TIniContactStore(TIniFile& ini, platform::EventLoop& loop) : ini_(ini), loop_(loop) {}
  ~TIniContactStore() override;
  TIniContactStore(const TIniContactStore&) = delete;
  TIniContactStore& operator=(const TIniContactStore&) = delete;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const override {
    return ini_.ReadString(section, key, def);
  }
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const override {
    return ini_.ReadInteger(section, key, def);
  }
  void WriteString(std::string_view section, std::string_view key, std::string_view value) override;
  void WriteInteger(std::string_view section, std::string_view key, int64_t value) override;
  void DeleteKey(std::string_view section, std::string_view key) override;
  std::vector<std::string> Keys(std::string_view section) const override {
    return ini_.ReadSection(section);
  }

  // Saves the waiting writes now.
  void Flush();

 private:
  void Written();
  void Start();
  void Quiet();

  TIniFile& ini_;
  platform::EventLoop& loop_;
  platform::TimerId timer_ = platform::kNoTimer;
  // Writes since the timer was started, and how often it was started again for them.
  bool busy_ = false;
  int waits_ = 0;
};

}  // namespace quillet::app
