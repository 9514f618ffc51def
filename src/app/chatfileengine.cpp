#include "app/chatfileengine.h"

#include <vector>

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

namespace {

// A bare JID stands for every resource of the contact: a window bound to no resource sends
// to the one online (ContactResource).
bool SamePeer(const std::string& row_jid, const std::string& jid) {
  if (jid.find('/') != std::string::npos) return row_jid == jid;
  return row_jid == jid ||
         (row_jid.size() > jid.size() && row_jid.starts_with(jid) && row_jid[jid.size()] == '/');
}

}  // namespace

int TCoreFileEngine::ActiveTransfers(const std::string& full_jid) {
  int count = 0;
  for (const TFileRow& row : core_.Transfers().Rows())
    if (row.count > 0 && SamePeer(row.jid, full_jid)) ++count;
  return count;
}

void TCoreFileEngine::BreakTransfers(const std::string& full_jid) {
  std::vector<std::string> jids;
  for (const TFileRow& row : core_.Transfers().Rows())
    if (row.count > 0 && SamePeer(row.jid, full_jid)) jids.push_back(row.jid);
  for (const std::string& jid : jids) core_.Transfers().BreakAllFileTransfer(jid);
}

std::string TCoreFileEngine::ReceivedPath(const std::string& sid) {
  // The row names the stored file once the transfer has completed.
  const TFileRow* row = core_.Transfers().Find(sid);
  return row && !row->direction ? row->filename : std::string();
}

}  // namespace quillet::app
