// TCoreFile: the core's table of file transfers, one row per stream, both directions and
// both transports. The core adds a row when a transfer is offered (by either side) and
// moves its `count` along the transfer events; chat windows ask how many transfers with a
// contact are running and have them broken off when they close. A developer grid shows
// the rows (app/ui/file_list.h).
//
// Strings are kept whole: the stream id is the key and the peer's JID is compared exactly,
// so cutting them to a column width would lose later updates and miscount a contact's
// transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chat/filestates.h"

namespace quillet::app {

// Transports (`typ`).
inline constexpr int kTransferSocks5 = 0;  // stream initiation over SOCKS5 bytestreams
inline constexpr int kTransferJingle = 1;  // a share over the call component's peer channel

// `count` above zero is the bytes moved so far; zero and below is a state (shared with the
// chat windows, which show them).
using chat::FileFinished;
using chat::kFileCanceled;
using chat::kFileConnecting;
using chat::kFileDroped;
using chat::kFileFailed;
using chat::kFileInfected;
using chat::kFileSaved;
using chat::kFileSuccess;
using chat::kFileWaiting;

struct TFileRow {
  int id = 0;
  std::string sid;
  int typ = kTransferSocks5;
  int64_t size = 0;
  int64_t count = kFileWaiting;
  bool direction = false;  // true: we send
  std::string filename;
  std::string jid;  // the peer's full JID
  int percent = -1;
};

// The texts the grid shows.
std::string TransportText(int typ);
std::string CountText(int64_t count);
inline std::string DirectionText(bool direction) {
  return direction ? "send" : "receive";
}

// A full JID's bare JID and resource (empty without one), as chat windows are keyed.
std::pair<std::string, std::string> SplitFullJid(const std::string& jid);

class TCoreFile {
 public:
  // Breaks off the stream of a row (through the component of its transport).
  using TCancel = std::function<void(const TFileRow& row)>;
  // Tells the chat window with (bare JID, resource), if one is open, a row's new value.
  using TNotify = std::function<void(const std::string& jid, const std::string& resource,
                                     const std::string& sid, int64_t value)>;

  TCoreFile(TCancel cancel, TNotify notify);

  // Appends a row, waiting; a stream id that has a row already keeps it.
  void AddFile(const std::string& sid, int typ, const std::string& filename, const std::string& jid,
               int64_t size, bool direction);
  // Sets `count` unless the row is finished; the chat window hears it either way. Nothing
  // for a stream id without a row.
  void FileStatus(const std::string& sid, int64_t value);
  // A received file was stored at `path`: the row names it from now on.
  void FileReceived(const std::string& sid, const std::string& path);
  // Running rows (count > 0) with that full JID exactly, or all for an empty one.
  int GetActiveTransferCount(const std::string& jid = {}) const;
  // Breaks off the running rows of that peer (or all); how many.
  int BreakAllFileTransfer(const std::string& jid = {});

  const std::vector<TFileRow>& Rows() const { return rows_; }
  const TFileRow* Find(const std::string& sid) const;

  // The grid's: a row was appended or changed (its index).
  std::function<void(size_t index)> OnRowAdded;
  std::function<void(size_t index)> OnRowChanged;

 private:
  TFileRow* FindRow(const std::string& sid);

  TCancel cancel_;
  TNotify notify_;
  std::vector<TFileRow> rows_;
  int next_id_ = 1;
};

}  // namespace quillet::app
