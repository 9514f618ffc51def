/*
 * Keeps the transfer table as a vector of rows keyed by stream id: AddFile appends a waiting row,
 * FileStatus moves its `count` and `percent` until a finished state and forwards every value to
 * the notify callback, and FileReceived renames the row to the stored path. The grid hears of each
 * appended or changed row by its index through OnRowAdded and OnRowChanged. The count and
 * break-off helpers look only at running rows, those with a count above zero.
 */
#include "app/corefile.h"

#include <algorithm>
#include <utility>

namespace quillet::app {

std::string TransportText(int typ) {
  switch (typ) {
    case kTransferSocks5:
      return "SOCKS5";
    case kTransferJingle:
      return "Jingle";
    default:
      return "???";
  }
}

// Zero and below are states named by their negation: 0 gives "connecting" and -2 gives "success",
// while a state past the table, such as -9, is shown as the number "-9".
std::string CountText(int64_t count) {
  if (count > 0) return std::to_string(count);
  static const char* const kStates[] = {"connecting", "waiting",  "success", "failed",
                                        "canceled",   "infected", "saved",   "droped"};
  const int64_t state = -count;
  return state < int64_t(std::size(kStates)) ? kStates[state] : std::to_string(count);
}

// For "a@b/c" this gives ("a@b", "c"); without a slash the whole text is the bare JID and the
// resource is empty.
std::pair<std::string, std::string> SplitFullJid(const std::string& jid) {
  const size_t slash = jid.find('/');
  return {jid.substr(0, slash), slash == std::string::npos ? std::string() : jid.substr(slash + 1)};
}

TCoreFile::TCoreFile(TCancel cancel, TNotify notify)
    : cancel_(std::move(cancel)), notify_(std::move(notify)) {}

// A linear search; the pointer stays valid only until the next AddFile, whose push_back may move
// the rows.
TFileRow* TCoreFile::FindRow(const std::string& sid) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.sid == sid; });
  return it == rows_.end() ? nullptr : &*it;
}

const TFileRow* TCoreFile::Find(const std::string& sid) const {
  return const_cast<TCoreFile*>(this)->FindRow(sid);
}

void TCoreFile::AddFile(const std::string& sid, int typ, const std::string& filename,
                        const std::string& jid, int64_t size, bool direction) {
  // The stream id is the key: a second row would never be updated.
  if (FindRow(sid)) return;
  // Ids grow only for new rows, so a duplicate stream id uses none.
  rows_.push_back({.id = next_id_++,
                   .sid = sid,
                   .typ = typ,
                   .size = size,
                   .count = kFileWaiting,
                   .direction = direction,
                   .filename = filename,
                   .jid = jid,
                   .percent = -1});
  if (OnRowAdded) OnRowAdded(rows_.size() - 1);
}

void TCoreFile::FileStatus(const std::string& sid, int64_t value) {
  TFileRow* row = FindRow(sid);
  if (!row) return;
  // Every finished state is final, the scanner's too: a late "failed" from the stream must
  // not turn a file the user chose to keep into a failure.
  if (!FileFinished(row->count)) {
    row->count = value;
    // For example, 512 bytes of 2048 give 25; more bytes than the size still give 100, and an
    // unknown size of 0 leaves percent as it was.
    if (value > 0 && row->size > 0) {
      row->percent = int(std::min<int64_t>(100, value * 100 / row->size));
    } else if (value == kFileSuccess || value == kFileSaved) {
      row->percent = 100;
    }
    if (OnRowChanged) OnRowChanged(size_t(row - rows_.data()));
  }
  // Runs for finished rows too, so the chat window still hears a late value that the row ignored.
  if (!notify_) return;
  const auto [jid, resource] = SplitFullJid(row->jid);
  notify_(jid, resource, sid, value);
}

void TCoreFile::FileReceived(const std::string& sid, const std::string& path) {
  TFileRow* row = FindRow(sid);
  if (!row) return;
  row->filename = path;
  if (OnRowChanged) OnRowChanged(size_t(row - rows_.data()));
}

int TCoreFile::GetActiveTransferCount(const std::string& jid) const {
  return int(std::count_if(rows_.begin(), rows_.end(), [&](const TFileRow& r) {
    return r.count > 0 && (jid.empty() || r.jid == jid);
  }));
}

int TCoreFile::BreakAllFileTransfer(const std::string& jid) {
  // Copies: cancelling updates the rows it walks.
  std::vector<TFileRow> running;
  for (const TFileRow& r : rows_) {
    if (r.count > 0 && (jid.empty() || r.jid == jid)) running.push_back(r);
  }
  if (cancel_) {
    for (const TFileRow& r : running) cancel_(r);
  }
  // The number of running rows found, whether or not a cancel callback was set.
  return int(running.size());
}

}  // namespace quillet::app
