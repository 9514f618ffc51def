// The core behind a chat window's file transfers.
#pragma once

#include <functional>

#include "chat/chatfiles.h"

namespace quillet::app {

class TCore;

class TCoreFileEngine final : public chat::IFileEngine {
 public:
  explicit TCoreFileEngine(TCore& core) : core_(core) {}

  // The resource a file for a bare JID goes to (a window bound to no resource): the
  // contact's online one, as the contact list knows it; empty when none.
  std::function<std::string(const std::string& bare_jid)> ContactResource;

  std::string SendFile(const std::string& full_jid, const std::string& path) override;
  bool AcceptFile(const std::string& sid) override;
  bool CancelTransfer(const std::string& sid) override;
  // A bare JID counts (and breaks) the transfers with every resource of the contact.
  int ActiveTransfers(const std::string& full_jid) override;
  void BreakTransfers(const std::string& full_jid) override;
  std::string ReceivedPath(const std::string& sid) override;

 private:
  TCore& core_;
};

}  // namespace quillet::app
