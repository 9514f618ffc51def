// A file share's bytes: the receiving side asks with one HTTP-style GET request over the
// share's reliable stream (tFileTransport), the offering side answers with a short header
// and the file, paced by the stream's acknowledgement reports. The call component owns one
// exchange per share session and feeds it what the stream reports; the file itself is the
// session's transfer record, looked up afresh for every call since the share may end in
// between. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "filetransfer/transfer.h"
#include "platform/clock.h"

namespace quillet::filetransfer {

// Pieces of a share's file and the pacing of the offering side: the first answer runs
// ahead this far, later only this much may be read and unacknowledged.
inline constexpr size_t kSharePiece = 5000;
inline constexpr int64_t kShareFirstAnswer = 20000;
inline constexpr int64_t kShareUnacknowledged = 10000;

class TShareExchange {
 public:
  // `clock` times the progress the stall check looks at.
  explicit TShareExchange(platform::Clock& clock);

  // Receiving side: the request for the offered file (its name as offered: the offering
  // side answers with its file whatever is asked).
  static std::string Request(const TTransferRecord& r);

  // Offering side: the peer's request. A GET is answered with the header and the file
  // from its first byte; anything else is ignored.
  void RequestReceived(TTransferRecord& r, std::string_view bytes);
  // Offering side: the peer has acknowledged `count` bytes so far (header included).
  void Acknowledged(TTransferRecord& r, int64_t count);

  // Receiving side: bytes of the response. The header is taken off the first packet;
  // never more than the offer announced is written. Returns the bytes written, nothing
  // while the response header has not come; a file that cannot be written throws.
  std::optional<size_t> DataReceived(TTransferRecord& r, std::string_view bytes);

  // Progress is now (the transport started, or bytes moved).
  void Progressed() { last_progress_ = clock_.Now(); }
  bool Stalled(std::chrono::milliseconds timeout) const {
    return clock_.Now() - last_progress_ >= timeout;
  }

  // One piece on the share's channel.
  std::function<void(std::string_view bytes)> Send;
  // A read of the offered file failed; the share waits for the stall check.
  std::function<void(const std::string& why)> OnReadError;

 private:
  // Reads and sends pieces of the offered file from its position: up to `limit` bytes,
  // or while the position stays below `below` (whichever is given).
  void SendPieces(TTransferRecord& r, int64_t below, int64_t limit);

  platform::Clock& clock_;
  platform::Clock::TimePoint last_progress_;
  bool header_seen_ = false;
};

}  // namespace quillet::filetransfer
