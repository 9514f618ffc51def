// A file share's bytes: the receiving side asks with one GET request over the share's
// reliable stream, the offering side answers with a short header and the file, paced by
// the stream's acknowledgement reports. Both sides run on the main thread.
#include <algorithm>
#include <cstring>

#include "voice/jingle.h"

namespace quillet::voice {

using filetransfer::TTransferRecord;

namespace {

// Request and answer lines end in CRLF, and a blank line closes the header.
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string_view Bytes(p2p::pReceiveData data) {
  // Null data, a null buffer or a non-positive length gives an empty view, which no prefix check
  // matches.
  if (!data || !data->Buffer || data->Length <= 0) return {};
  return {data->Buffer, static_cast<size_t>(data->Length)};
}

}  // namespace

std::unique_ptr<p2p::tFileTransport> TXMPPJingle::NewShareTransport() {
  // Both directions share the status and close handling; each caller sets its own receive handler.
  auto t = std::make_unique<p2p::tFileTransport>(XMPP()->Loop(), TransportOptions);
  t->OnStatus = [this](p2p::tFileTransport& sender, const std::string& kind, int64_t count) {
    ShareStatus(sender, kind, count);
  };
  // Ending the share frees the sender: nothing of it is used after.
  t->OnClose = [this](p2p::tFileTransport& sender, int error) {
    // A close after the session has ended does nothing, since ShareFailed ignores unknown
    // sessions.
    ShareFailed(sender.Name, kShareStreamFailed,
                "the share's stream closed (" + std::to_string(error) + ")");
  };
  return t;
}

void TXMPPJingle::OpenReceivingShare(TSessionObj& session) {
  TTransferRecord* r = FindFileRecord(session.Id());
  if (!r) return;
  auto t = NewShareTransport();
  t->OnReceiveData = [this](p2p::tP2P& sender, p2p::pReceiveData data) {
    ShareDataReceived(sender, data);
  };
  // The reference stays valid after the unique_ptr moves into the session.
  p2p::tFileTransport& transport = *t;
  // Set before the stall check starts, so a new share does not count as stalled.
  session.LastProgress = std::chrono::steady_clock::now();
  AdoptShareTransport(session, std::move(t));
  // The name goes as offered: the offering side answers with its file whatever is asked.
  std::string request = "GET " + r->UrlPath + r->FileName + " HTTP/1.1";
  request += kCrLf;
  request += "Connection: Keep-Alive";
  request += kCrLf;
  request += "Content-Length: 0";
  request += kCrLf;
  request += "Host:" + r->FromJid;
  request += kCrLf;
  request += "User-Agent: Quillet";
  request += kCrLf;
  request += kCrLf;
  transport.StartRequest(std::move(request));
  StartStallCheck();
}

void TXMPPJingle::OpenOfferingShare(TSessionObj& session) {
  // A session that already has a transport is not offered again.
  if (!FindFileRecord(session.Id()) || session.Transport) return;
  auto t = NewShareTransport();
  t->OnReceiveData = [this](p2p::tP2P& sender, p2p::pReceiveData data) {
    ShareRequestReceived(sender, data);
  };
  p2p::tFileTransport& transport = *t;
  session.LastProgress = std::chrono::steady_clock::now();
  AdoptShareTransport(session, std::move(t));
  transport.StartOffer();
  StartStallCheck();
}

void TXMPPJingle::SendSharePieces(TSessionObj& session, TTransferRecord& r, int64_t below,
                                  int64_t limit) {
  char piece[kSharePiece];
  int64_t sent = 0;
  // -1 leaves below or limit unbounded. Both are checked before each read, so the last piece can
  // pass them by up to kSharePiece - 1 bytes.
  while (r.Stream && r.Position < r.Size && (below < 0 || r.Position < below) &&
         (limit < 0 || sent < limit)) {
    size_t got = 0;
    try {
      got = r.Stream->ReadAt(piece, sizeof piece, r.Position);
    } catch (const std::exception& e) {
      Debug(std::string("share read: ") + e.what(), true);
      // A read error stops this round without failing the share.
      return;
    }
    // Nothing read ends this round; a later status report tries again.
    if (got == 0) return;
    r.Position += static_cast<int64_t>(got);
    sent += static_cast<int64_t>(got);
    session.LastProgress = std::chrono::steady_clock::now();
    SendData(session.Id(), piece, got);
  }
}

void TXMPPJingle::ShareRequestReceived(p2p::tP2P& sender, p2p::pReceiveData data) {
  (void)sender;
  const std::string_view bytes = Bytes(data);
  // Anything not starting with GET, including later data, is ignored.
  if (!bytes.starts_with("GET")) return;
  // The channel name serves as the session id in both lookups.
  TTransferRecord* r = FindFileRecord(data->ChannelName);
  TSessionObj* s = FindSession(data->ChannelName);
  if (!r || !s) return;
  std::string header = "HTTP/1.1 200";
  header += kCrLf;
  header += "Connection: Keep-Alive";
  header += kCrLf;
  header += "Content-Length: " + std::to_string(r->Size);
  header += kCrLf;
  header += kCrLf;
  // The whole file from its first byte, whatever path was asked for.
  r->Position = 0;
  s->LastProgress = std::chrono::steady_clock::now();
  SendData(s->Id(), header);
  // The first answer reads up to position kShareFirstAnswer; the rest is paced by ShareStatus.
  SendSharePieces(*s, *r, kShareFirstAnswer, -1);
}

void TXMPPJingle::ShareStatus(p2p::tFileTransport& sender, const std::string& kind, int64_t count) {
  if (kind != "status") return;
  const std::string sid = sender.Name;
  // Raised for every status report, including a count of 0 and on the receiving side.
  if (OnStreamStatus) Raise("onstreamstatus", [&] { OnStreamStatus(sid, count); });
  if (count <= 0) return;
  TTransferRecord* r = FindFileRecord(sid);
  TSessionObj* s = FindSession(sid);
  if (!r || !s) return;
  s->LastProgress = std::chrono::steady_clock::now();
  // Only a little of what was read may be unacknowledged: the file is read about as fast
  // as the peer takes it.
  if (r->Position - count < kShareUnacknowledged) {
    SendSharePieces(*s, *r, -1, kShareUnacknowledged);
  }
}

void TXMPPJingle::ShareDataReceived(p2p::tP2P& sender, p2p::pReceiveData data) {
  (void)sender;
  if (!data) return;
  const std::string sid = data->ChannelName;
  TTransferRecord* r = FindFileRecord(sid);
  TSessionObj* s = FindSession(sid);
  if (!r || !s || !r->Stream) return;
  std::string_view bytes = Bytes(data);
  // Data before the header, or a first packet without the whole header, is dropped entirely.
  if (!s->HeaderSeen) {
    if (!bytes.starts_with("HTTP")) return;
    const size_t end = bytes.find(kHeaderEnd);
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + kHeaderEnd.size());
    s->HeaderSeen = true;
  }
  // Never more than the offer announced.
  bytes = bytes.substr(0, static_cast<size_t>(std::max<int64_t>(0, r->Size - r->Position)));
  s->LastProgress = std::chrono::steady_clock::now();
  if (!bytes.empty()) {
    try {
      r->Stream->WriteAt(bytes.data(), bytes.size(), r->Position);
    } catch (const std::exception& e) {
      return ShareFailed(sid, kShareFileFailed, e.what());
    }
    r->Position += static_cast<int64_t>(bytes.size());
    const int64_t position = r->Position;
    if (OnStreamStatus) Raise("onstreamstatus", [&] { OnStreamStatus(sid, position); });
    // The handler may have ended the share.
    r = FindFileRecord(sid);
    if (!r) return;
  }
  // An empty file completes as soon as its header arrives.
  if (r->Position >= r->Size) ShareCompleted(r->FromJid, sid);
}

void TXMPPJingle::ShareCompleted(const std::string& peer, const std::string& sid) {
  (void)peer;
  TTransferRecord* r = FindFileRecord(sid);
  if (!r) return;
  std::string path, error;
  try {
    // The stream is closed and released before the partial file is completed.
    r->Stream->Close();
    r->Stream.reset();
    path = filetransfer::CompletePartialFile(*r, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // An empty path is a failure, with the error from CompletePartialFile or the exception.
  if (path.empty()) return ShareFailed(sid, kShareFileFailed, error);
  DropFileRecord(sid);  // completed: the file stays
  if (OnFileReceived) Raise("onfilereceived", [&] { OnFileReceived(sid, path); });
  int result = 0;
  // result goes to the handler by reference and then to ShareFinished.
  if (OnStreamError) Raise("onstreamerror", [&] { OnStreamError(sid, kShareComplete, result); });
  // The handler may have ended the session.
  if (!FindSession(sid)) return;
  try {
    ShareFinished(sid, result);
  } catch (const std::exception& e) {
    Debug(std::string("share completion: ") + e.what(), true);
  }
}

void TXMPPJingle::ShareFailed(std::string sid, int code, const std::string& why) {
  // A share already ended is not failed twice.
  if (!FindSession(sid)) return;
  Debug("share " + sid + " failed: " + why, true);
  // The record goes first: its partial file is not a received file.
  DropFileRecord(sid);
  TerminateSession(sid);
  int result = 0;
  if (OnStreamError) Raise("onstreamerror", [&] { OnStreamError(sid, code, result); });
}

void TXMPPJingle::StartStallCheck() {
  // One timer checks all shares.
  if (stall_timer_ != platform::kNoTimer) return;
  stall_loop_ = &XMPP()->Loop();
  // A quarter of the timeout, clamped to 10 ms to 1 s: 30 s gives 1 s and 20 ms gives 10 ms.
  const auto every = std::clamp(ShareStallTimeout / 4, std::chrono::milliseconds(10),
                                std::chrono::milliseconds(1000));
  stall_timer_ = stall_loop_->StartTimer(every, true, [this] { CheckStalls(); });
}

void TXMPPJingle::CheckStalls() {
  const auto now = std::chrono::steady_clock::now();
  // Ids are collected first, so sessions_ is not being iterated while ShareFailed terminates
  // sessions.
  std::vector<std::string> stalled;
  bool shares = false;
  for (const auto& s : sessions_) {
    if (!s->IsShare() || !s->Transport) continue;
    shares = true;
    if (now - s->LastProgress >= ShareStallTimeout) stalled.push_back(s->Id());
  }
  for (const auto& sid : stalled) {
    ShareFailed(sid, kShareStreamFailed, "nothing moved for a long time");
  }
  // With no share transport left the timer stops, and the next StartStallCheck starts it again.
  if (!shares && stall_loop_) {
    stall_loop_->StopTimer(stall_timer_);
    stall_timer_ = platform::kNoTimer;
  }
}

}  // namespace quillet::voice
