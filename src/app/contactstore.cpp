#include "app/contactstore.h"

namespace quillet::app {

TIniContactStore::~TIniContactStore() {
  loop_.StopTimer(timer_);
  try {
    ini_.Flush();
  } catch (const EIniError&) {
    // The settings file's own destructor tries once more.
  }
}

void TIniContactStore::WriteString(std::string_view section, std::string_view key,
                                   std::string_view value) {
  ini_.WriteString(section, key, value, TIniFile::TSave::Later);
  Written();
}

void TIniContactStore::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  ini_.WriteInteger(section, key, value, TIniFile::TSave::Later);
  Written();
}

void TIniContactStore::DeleteKey(std::string_view section, std::string_view key) {
  ini_.DeleteKey(section, key, TIniFile::TSave::Later);
  Written();
}

void TIniContactStore::Flush() {
  loop_.StopTimer(timer_);
  timer_ = platform::kNoTimer;
  busy_ = false;
  waits_ = 0;
  ini_.Flush();
}

void TIniContactStore::Written() {
  if (!ini_.HasUnsaved()) return;  // an unchanged value, or saved with another write
  if (timer_ != platform::kNoTimer) {
    busy_ = true;  // one timer for the burst: restarting it per write costs more than a look
    return;
  }
  Start();
}

void TIniContactStore::Start() {
  timer_ = loop_.StartTimer(kQuiet, false, [this] {
    timer_ = platform::kNoTimer;
    Quiet();
  });
}

void TIniContactStore::Quiet() {
  if (busy_ && ++waits_ < kMaxWaits) {
    busy_ = false;
    Start();
    return;
  }
  try {
    Flush();
  } catch (const EIniError&) {
    // The writes stay waiting: the next write or the end of the store tries again.
  }
}

}  // namespace quillet::app
