// The core behind a chat window's file transfers.
#pragma once

#include "chat/chatfiles.h"

namespace quillet::app {

class TCore;

class TCoreFileEngine final : public chat::IFileEngine {
 public:
  explicit TCoreFileEngine(TCore& core) : core_(core) {}

  std::string SendFile(const std::string& full_jid, const std::string& path) override;
  bool AcceptFile(const std::string& sid) override;
  bool CancelTransfer(const std::string& sid) override;
  int ActiveTransfers(const std::string& full_jid) override;
  void BreakTransfers(const std::string& full_jid) override;
  std::string ReceivedPath(const std::string& sid) override;

 private:
  TCore& core_;
};

}  // namespace quillet::app
