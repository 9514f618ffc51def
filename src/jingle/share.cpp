// The call component's side of a file share: it opens the share's reliable stream, feeds
// the share's exchange (filetransfer/share.h) what the stream reports, ends the share when
// it completes, fails or stalls, and tells the application.
#include <algorithm>

#include "jingle/jingle.h"

namespace quillet::jingle {

using filetransfer::TTransferRecord;

namespace {

// Gives a received packet's payload as a view. A null packet, a null buffer or a length of zero or
// less yields an empty view, so the callers below need no checks of their own.
std::string_view Bytes(p2p::pReceiveData data) {
  if (!data || !data->Buffer || data->Length <= 0) return {};
  return {data->Buffer, static_cast<size_t>(data->Length)};
}

}  // namespace

// The transport runs on the engine's loop, so XMPP() must be set when a share opens. A close is
// reported under the transport's Name, which ShareFailed looks up as the session id. Calling
// Progressed here starts the stall clock as the transport is made, so a share that never moves a
// byte still fails after ShareStallTimeout.
std::unique_ptr<filetransfer::tFileTransport> TXMPPJingle::NewShareTransport(TSessionObj& session) {
  auto t = std::make_unique<filetransfer::tFileTransport>(XMPP()->Loop(), TransportOptions);
  t->OnStatus = [this](filetransfer::tFileTransport& sender, const std::string& kind,
                       int64_t count) { ShareStatus(sender, kind, count); };
  // Ending the share frees the sender: nothing of it is used after.
  t->OnClose = [this](filetransfer::tFileTransport& sender, int error) {
    ShareFailed(sender.Name, kShareStreamFailed,
                "the share's stream closed (" + std::to_string(error) + ")");
  };
  ShareExchange(session).Progressed();
  return t;
}

// The lambdas capture the session id by value, not the session. A Send after the session has gone
// reaches SendData, which does nothing without the session.
filetransfer::TShareExchange& TXMPPJingle::ShareExchange(TSessionObj& session) {
  if (!session.Share) {
    session.Share = std::make_unique<filetransfer::TShareExchange>(*ShareClock);
    const std::string sid = session.Id();
    session.Share->Send = [this, sid](std::string_view bytes) { SendData(sid, bytes); };
    session.Share->OnReadError = [this](const std::string& why) {
      Debug("share read: " + why, true);
    };
  }
  return *session.Share;
}

// Without a file record there is nothing to write to, so no transport is opened. The reference is
// taken before ownership moves into the session, so the request can be started after
// AdoptShareTransport has wired the channel.
void TXMPPJingle::OpenReceivingShare(TSessionObj& session) {
  TTransferRecord* r = FindFileRecord(session.Id());
  if (!r) return;
  auto t = NewShareTransport(session);
  t->OnReceiveData = [this](p2p::tP2P& sender, p2p::pReceiveData data) {
    ShareDataReceived(sender, data);
  };
  filetransfer::tFileTransport& transport = *t;
  AdoptShareTransport(session, std::move(t));
  transport.StartRequest(filetransfer::TShareExchange::Request(*r));
  StartStallCheck();
}

// A second channel announcement for a session that already has a transport is ignored, so one
// share never opens two streams.
void TXMPPJingle::OpenOfferingShare(TSessionObj& session) {
  if (!FindFileRecord(session.Id()) || session.Transport) return;
  auto t = NewShareTransport(session);
  t->OnReceiveData = [this](p2p::tP2P& sender, p2p::pReceiveData data) {
    ShareRequestReceived(sender, data);
  };
  filetransfer::tFileTransport& transport = *t;
  AdoptShareTransport(session, std::move(t));
  transport.StartOffer();
  StartStallCheck();
}

void TXMPPJingle::ShareRequestReceived(p2p::tP2P& sender, p2p::pReceiveData data) {
  (void)sender;
  if (!data) return;
  // A packet's channel name is the session id. The request counts only while both the record and
  // the session still exist.
  TTransferRecord* r = FindFileRecord(data->ChannelName);
  TSessionObj* s = FindSession(data->ChannelName);
  if (!r || !s) return;
  ShareExchange(*s).RequestReceived(*r, Bytes(data));
}

void TXMPPJingle::ShareStatus(filetransfer::tFileTransport& sender, const std::string& kind,
                              int64_t count) {
  // Only "status" reports are used. The id is copied first: the application's handler may end the
  // share and free `sender`, which is why the record and session are looked up only afterwards.
  if (kind != "status") return;
  const std::string sid = sender.Name;
  if (OnStreamStatus) Raise("onstreamstatus", [&] { OnStreamStatus(sid, count); });
  TTransferRecord* r = FindFileRecord(sid);
  TSessionObj* s = FindSession(sid);
  if (!r || !s) return;
  ShareExchange(*s).Acknowledged(*r, count);
}

void TXMPPJingle::ShareDataReceived(p2p::tP2P& sender, p2p::pReceiveData data) {
  (void)sender;
  if (!data) return;
  const std::string sid = data->ChannelName;
  TTransferRecord* r = FindFileRecord(sid);
  TSessionObj* s = FindSession(sid);
  // After completion the record's Stream is reset, so packets that arrive later for the same id
  // stop here.
  if (!r || !s || !r->Stream) return;
  std::optional<size_t> written;
  try {
    // A throw from the exchange means the file could not be written. That fails the share with
    // 500.
    written = ShareExchange(*s).DataReceived(*r, Bytes(data));
  } catch (const std::exception& e) {
    return ShareFailed(sid, kShareFileFailed, e.what());
  }
  if (!written) return;
  if (*written > 0) {
    const int64_t position = r->Position;
    if (OnStreamStatus) Raise("onstreamstatus", [&] { OnStreamStatus(sid, position); });
    // The handler may have ended the share.
    r = FindFileRecord(sid);
    if (!r) return;
  }
  // With Size 0 this holds as soon as the response is handled. With Size 1000 it holds once
  // Position reaches 1000.
  if (r->Position >= r->Size) ShareCompleted(r->FromJid, sid);
}

void TXMPPJingle::ShareCompleted(const std::string& peer, const std::string& sid) {
  (void)peer;
  TTransferRecord* r = FindFileRecord(sid);
  if (!r) return;
  std::string path, error;
  try {
    // The stream is closed and released before the partial file is completed. An empty path then
    // means failure, with `error` saying why.
    r->Stream->Close();
    r->Stream.reset();
    path = filetransfer::CompletePartialFile(*r, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (path.empty()) return ShareFailed(sid, kShareFileFailed, error);
  DropFileRecord(sid);  // completed: the file stays
  if (OnFileReceived) Raise("onfilereceived", [&] { OnFileReceived(sid, path); });
  int result = 0;
  if (OnStreamError) Raise("onstreamerror", [&] { OnStreamError(sid, kShareComplete, result); });
  // The handlers above may have ended the session, and then there is no one left to confirm to.
  if (!FindSession(sid)) return;
  try {
    ShareFinished(sid, result);
  } catch (const std::exception& e) {
    Debug(std::string("share completion: ") + e.what(), true);
  }
}

// The id is taken by value because callers may pass a transport's Name, and TerminateSession frees
// that transport. A session that is already gone makes a second failure do nothing.
void TXMPPJingle::ShareFailed(std::string sid, int code, const std::string& why) {
  if (!FindSession(sid)) return;
  Debug("share " + sid + " failed: " + why, true);
  // The record goes first: its partial file is not a received file.
  DropFileRecord(sid);
  TerminateSession(sid);
  int result = 0;
  if (OnStreamError) Raise("onstreamerror", [&] { OnStreamError(sid, code, result); });
}

void TXMPPJingle::StartStallCheck() {
  if (stall_timer_ != platform::kNoTimer) return;
  stall_loop_ = &XMPP()->Loop();
  // One timer serves every share. It ticks at a quarter of the timeout, kept within 10 ms to 1 s:
  // 60000 ms gives 15000 ms, clamped to 1000 ms, and 20 ms gives 5 ms, raised to 10 ms.
  const auto every = std::clamp(ShareStallTimeout / 4, std::chrono::milliseconds(10),
                                std::chrono::milliseconds(1000));
  stall_timer_ = stall_loop_->StartTimer(every, true, [this] { CheckStalls(); });
}

void TXMPPJingle::CheckStalls() {
  // The ids are gathered first because ShareFailed removes sessions from sessions_, which would
  // upset this loop.
  std::vector<std::string> stalled;
  bool shares = false;
  for (const auto& s : sessions_) {
    if (!s->IsShare() || !s->Transport || !s->Share) continue;
    shares = true;
    if (s->Share->Stalled(ShareStallTimeout)) stalled.push_back(s->Id());
  }
  for (const auto& sid : stalled) {
    ShareFailed(sid, kShareStreamFailed, "nothing moved for a long time");
  }
  // The timer stops once no share with both a transport and an exchange remains. stall_loop_ is
  // kept because the engine may be gone by then.
  if (!shares && stall_loop_) {
    stall_loop_->StopTimer(stall_timer_);
    stall_timer_ = platform::kNoTimer;
  }
}

}  // namespace quillet::jingle
