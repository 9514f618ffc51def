/*
 * Carries a share's file over an HTTP-style exchange. The receiving side builds a GET with
 * Request, then DataReceived strips the response header and writes the body into the record's
 * stream. The offering side answers RequestReceived with a header and a first run of pieces, and
 * sends more from Acknowledged. SendPieces is the only place file bytes are read and handed to
 * Send, and it advances the record's Position. Each step that moves bytes calls Progressed, so
 * Stalled measures the time since the last movement.
 */
#include "filetransfer/share.h"

#include <algorithm>

namespace quillet::filetransfer {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

}  // namespace

TShareExchange::TShareExchange(platform::Clock& clock) : clock_(clock) {
  // Starting the clock here makes the stall check count from the transport's start, not from the
  // first byte.
  Progressed();
}

std::string TShareExchange::Request(const TTransferRecord& r) {
  std::string request = "GET " + r.UrlPath + r.FileName + " HTTP/1.1";
  request += kCrLf;
  request += "Connection: Keep-Alive";
  request += kCrLf;
  request += "Content-Length: 0";
  request += kCrLf;
  request += "Host:" + r.FromJid;
  request += kCrLf;
  request += "User-Agent: Quillet";
  request += kCrLf;
  request += kCrLf;
  return request;
}

void TShareExchange::SendPieces(TTransferRecord& r, int64_t below, int64_t limit) {
  char piece[kSharePiece];
  int64_t sent = 0;
  // A negative `below` or `limit` means no bound. For example, the first answer (below 20000)
  // sends four 5000-byte pieces, from Position 0 up to 20000.
  while (r.Stream && r.Position < r.Size && (below < 0 || r.Position < below) &&
         (limit < 0 || sent < limit)) {
    size_t got = 0;
    try {
      got = r.Stream->ReadAt(piece, sizeof piece, r.Position);
    } catch (const std::exception& e) {
      if (OnReadError) OnReadError(e.what());
      return;
    }
    // A zero-byte read stops quietly; sending resumes only at a later Acknowledged.
    if (got == 0) return;
    r.Position += static_cast<int64_t>(got);
    sent += static_cast<int64_t>(got);
    Progressed();
    if (Send) Send(std::string_view(piece, got));
  }
}

void TShareExchange::RequestReceived(TTransferRecord& r, std::string_view bytes) {
  if (!bytes.starts_with("GET")) return;
  std::string header = "HTTP/1.1 200";
  header += kCrLf;
  header += "Connection: Keep-Alive";
  header += kCrLf;
  header += "Content-Length: " + std::to_string(r.Size);
  header += kCrLf;
  header += kCrLf;
  // The whole file from its first byte, whatever path was asked for.
  r.Position = 0;
  Progressed();
  if (Send) Send(header);
  SendPieces(r, kShareFirstAnswer, -1);
}

void TShareExchange::Acknowledged(TTransferRecord& r, int64_t count) {
  if (count <= 0) return;
  Progressed();
  // Only a little of what was read may be unacknowledged: the file is read about as fast
  // as the peer takes it.
  if (r.Position - count < kShareUnacknowledged) SendPieces(r, -1, kShareUnacknowledged);
}

std::optional<size_t> TShareExchange::DataReceived(TTransferRecord& r, std::string_view bytes) {
  if (!header_seen_) {
    if (!bytes.starts_with("HTTP")) return std::nullopt;
    const size_t end = bytes.find(kHeaderEnd);
    // Until a whole header arrives, the exchange returns nullopt and `header_seen_` stays false.
    if (end == std::string_view::npos) return std::nullopt;
    bytes.remove_prefix(end + kHeaderEnd.size());
    header_seen_ = true;
  }
  // Never more than the offer announced.
  bytes = bytes.substr(0, static_cast<size_t>(std::max<int64_t>(0, r.Size - r.Position)));
  Progressed();
  // Zero, unlike nullopt, means the header was seen but nothing was left to write.
  if (bytes.empty()) return 0;
  r.Stream->WriteAt(bytes.data(), bytes.size(), r.Position);
  r.Position += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

}  // namespace quillet::filetransfer
