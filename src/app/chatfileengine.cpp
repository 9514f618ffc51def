#include "app/chatfileengine.h"

#include "app/core.h"

namespace quillet::app {

std::string TCoreFileEngine::SendFile(const std::string& full_jid, const std::string& path) {
  // Files go to a client, never to a bare address.
  if (full_jid.find('/') == std::string::npos && ContactResource) {
    const std::string resource = ContactResource(full_jid);
    if (!resource.empty()) return core_.SendFile(full_jid + "/" + resource, path);
  }
  return core_.SendFile(full_jid, path);
}

bool TCoreFileEngine::AcceptFile(const std::string& sid) {
  return core_.AcceptFile(sid);
}

bool TCoreFileEngine::CancelTransfer(const std::string& sid) {
  return core_.CancelTransfer(sid);
}

int TCoreFileEngine::ActiveTransfers(const std::string& full_jid) {
  return core_.Transfers().GetActiveTransferCount(full_jid);
}

void TCoreFileEngine::BreakTransfers(const std::string& full_jid) {
  core_.Transfers().BreakAllFileTransfer(full_jid);
}

std::string TCoreFileEngine::ReceivedPath(const std::string& sid) {
  // The row names the stored file once the transfer has completed.
  const TFileRow* row = core_.Transfers().Find(sid);
  return row && !row->direction ? row->filename : std::string();
}

}  // namespace quillet::app
