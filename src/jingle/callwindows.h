// The role of the call item of a conversation window, which shows what the call rules
// report. A factory makes it (Qt's in the program, fakes in tests).
#pragma once

#include <string>

namespace quillet::jingle {

class ICallWindows {
 public:
  virtual ~ICallWindows() = default;
  // An offered call rings in the caller's window.
  virtual void CallOffered(const std::string& from, const std::string& sid) = 0;
  virtual void CallStarted(const std::string& sid) = 0;
  virtual void CallEnded(const std::string& from, const std::string& sid) = 0;
};

// Makes (or returns) the windows and keeps them; null means "no such window".
class ICallWindowFactory {
 public:
  virtual ~ICallWindowFactory() = default;
  virtual ICallWindows* CallWindows() { return nullptr; }
};

}  // namespace quillet::jingle
