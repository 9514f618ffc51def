// TXMPPJingle: call signalling over the XMPP stream with the session protocol of the
// "http://www.google.com/session" family. Places, answers and ends voice calls and file
// shares, keeps one record per session with its peer-to-peer session object (tP2P), passes
// candidates both ways, asks for a relay token and reports progress as events. It moves
// no audio itself: packets handed to SendData go out on the session's channel, packets
// from the channel come back as OnReceiveData.
//
// A share's bytes travel as one HTTP-style request and response over the reliable stream
// of its session object (filetransfer::tFileTransport); see filetransfer/share.h.
//
// Safety rules:
// - Anything a session's peer may send about a session (terminate, accept, info,
//   candidates, answers to our requests) counts only from that peer; from anyone else it is
//   treated as if the session did not exist. An initiate whose initiator is not its sender,
//   or whose session id is in use, is refused (the engine's error answer).
// - An initiate that is neither a call nor a share is refused without a record or a
//   transport: nobody would ever end it, and its transport would publish our addresses.
//   A channel info opens a share transport for share sessions only.
// - What an application event handler throws is logged and the exchange carries on; a
//   session that ends is out of the list before its event is raised, so it is never left
//   half-removed (an operation rethrows after its own work is done).
// - Ending a session while offline ends it here; the peer cannot be told.
// - The relay token is taken only from our own account's answer.
// - A received share's partial file is deleted when the share ends before it was complete,
//   and renamed to its final name (never replacing a file) when it is.
// - A share whose stream closes, whose file cannot be written, or that makes no progress
//   for ShareStallTimeout fails: OnStreamError with 408 (stream) or 500 (file) and a
//   terminate to the peer. A share of 0 bytes completes once the response has come.
// - Bytes beyond the announced size are not written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filetransfer/filetransport.h"
#include "filetransfer/share.h"
#include "filetransfer/transfer.h"
#include "p2p/channel.h"
#include "platform/clock.h"
#include "platform/eventloop.h"
#include "xml/xmlobject.h"
#include "xmpp/iqtracker.h"
#include "xmpp/xmpp.h"

namespace quillet::filetransfer {
class TXMPPFile;
}

namespace quillet::jingle {

inline constexpr std::string_view kSessionNs = "http://www.google.com/session";
inline constexpr std::string_view kPhoneNs = "http://www.google.com/session/phone";
inline constexpr std::string_view kShareNs = "http://www.google.com/session/share";
inline constexpr std::string_view kP2PTransportNs = "http://www.google.com/transport/p2p";
inline constexpr std::string_view kJingleInfoNs = "google:jingleinfo";
inline constexpr std::string_view kCapsNode = "http://www.google.com/xmpp/client/caps";

// OfferFile's answer when the file cannot be offered.
inline constexpr std::string_view kShareOfferFailed = "2";
// OnStreamError codes of a share: complete, its stream failed or stalled, its file failed.
inline constexpr int kShareComplete = 200;
inline constexpr int kShareStreamFailed = 408;
inline constexpr int kShareFileFailed = 500;

class EXMPPJingleException : public xmpp::EXMPPException {
 public:
  using xmpp::EXMPPException::EXMPPException;
};

// One call or share session.
struct TSessionObj {
  TSessionObj() = default;
  // Stops the transport, then frees it.
  ~TSessionObj();
  TSessionObj(const TSessionObj&) = delete;
  TSessionObj& operator=(const TSessionObj&) = delete;

  // The last iq of ours for this session whose answer we wait for (shares only).
  std::string IqId;
  // "rtp" for calls; for shares the name announced in the share's channel info.
  std::string ChannelName;
  // A copy of the initiate's session element with `from` added: the peer's full JID.
  // Attribute values are kept as the parser keeps them (entities not decoded).
  std::unique_ptr<xml::TXMLObject> SessionNode;
  std::unique_ptr<p2p::tP2P> Transport;
  // Shares: the request and response of its bytes, made when first needed.
  std::unique_ptr<filetransfer::TShareExchange> Share;

  // Decoded values of the stored element; empty without one.
  std::string Id() const;
  std::string Peer() const;
  std::string Initiator() const;
  // The `xmlns` of the offer's `description`.
  std::string DescriptionNs() const;
  bool IsCall() const { return DescriptionNs() == kPhoneNs; }
  bool IsShare() const { return DescriptionNs() == kShareNs; }
};

// Candidate preferences on the wire: the shortest general form with up to 15 significant
// digits and a full stop, whatever the locale ("1", "0.5"); unreadable text reads as 0.
std::string FormatPreference(double preference);
double ParsePreference(std::string_view text);

class TXMPPJingle : public xmpp::TXMPPExtension {
 public:
  TXMPPJingle();
  ~TXMPPJingle() override;

  // Folder for received shares; always ends in '/' when set. Created at the first offer.
  const std::string& SavePath() const { return save_path_; }
  void SetSavePath(std::string path);
  // How long an incoming offer waits for the user before it is declined (for offers that
  // arrive from now on).
  void SetUndecidedTimeout(std::chrono::milliseconds t) { undecided_timeout_ = t; }
  // The stream-initiation file component, held for reference only.
  filetransfer::TXMPPFile* XMPPFile = nullptr;
  // The relay-information query is sent only when the own user name contains this domain
  // (the public service whose servers answer it); empty: never.
  std::string RelayInfoDomain = "gmail.com";
  // Given to every session object made (clock, local addresses). The STUN server and the
  // relay-information service are the engine-wide p2p settings (p2p::SetP2PSettings).
  p2p::tP2POptions TransportOptions;
  // A share with a transport whose bytes stop moving for this long fails.
  std::chrono::milliseconds ShareStallTimeout{60000};
  // Times a share's progress for that check; set before the share's transport is made.
  platform::Clock* ShareClock = &platform::SteadyClock::Instance();

  // ---- operations (main thread) ----
  // Offers a voice call to a full JID; returns the session id. Raises "Not connected".
  std::string InitiateCall(const std::string& jid);
  // Accepts an offered call with the payload type of that id (an empty description when
  // the offer has none). Raises "acceptcall:session not found".
  void AcceptCall(const std::string& sid, const std::string& payload_id);
  // Declines an offered call or hangs up a running one; raises OnCallEnded. Nothing for an
  // unknown session; "session type error" for a share.
  void RejectCall(const std::string& sid);
  // Ends any session without an event (declining or cancelling a share).
  void TerminateSession(const std::string& sid);
  // One packet on the session's channel; nothing without the session or its transport.
  void SendData(const std::string& sid, const void* data, size_t length);
  void SendData(const std::string& sid, std::string_view data) {
    SendData(sid, data.data(), data.size());
  }
  // Offers a file share: bytes `start` .. `start` + `length` (0: to the end). Returns the
  // session id, or kShareOfferFailed.
  std::string OfferFile(const std::string& jid, const std::string& path, int64_t length = 0,
                        int64_t start = 0);
  // Accepts an offered share and announces its channel. Raises "acceptfile:session not found".
  void AcceptFile(const std::string& sid);
  // The receiving side's end of a share, once the application has checked the file:
  // completion when `result` is 0, failure otherwise. The session goes when the peer
  // confirms. Nothing for an unknown session.
  void ShareFinished(const std::string& sid, int result);

  TSessionObj* FindSession(const std::string& sid) const;
  TSessionObj* FindSessionByIq(const std::string& iq_id) const;
  size_t SessionCount() const { return sessions_.size(); }
  // Null when out of range.
  TSessionObj* Sessions(size_t index) const;
  filetransfer::PTransferRecord FindFileRecord(const std::string& sid) const;
  size_t FileRecordCount() const { return file_records_.size(); }

  // ---- events ----
  // codecs: the offer's description element, valid during the call.
  std::function<void(const std::string& from, const std::string& sessionid,
                     const xml::TXMLObject& codecs)>
      OnIncomingCall;
  std::function<void(const std::string& from, const std::string& sessionid)> OnCallEnded;
  // A packet on a call's channel; sender is the session object.
  std::function<void(p2p::tP2P& sender, p2p::pReceiveData data)> OnReceiveData;
  std::function<void(const std::string& jid, const std::string& streamid,
                     const std::string& filename, int64_t filesize, const std::string& description,
                     int64_t startposition, int64_t length,
                     filetransfer::TTransferOptions transferoptions)>
      OnIncomingFile;
  std::function<void(const std::string& streamid)> OnStreamAccepted;
  // The peer ended our share offer before it began; `reason` is the name of its reason
  // element ("decline", "busy", ...), else the session action.
  std::function<void(const std::string& streamid, const std::string& reason)> OnStreamRejected;
  // A share offer refused on arrival (unusable name, nowhere to store it).
  std::function<void(const std::string& jid, const std::string& streamid,
                     const std::string& reason)>
      OnOfferRefused;
  std::function<void(const std::string& streamid, int64_t transfercount)> OnStreamStatus;
  // End of a share; 200 is complete. On the receiving side `result` starts at 0; another
  // value turns the completion into a failure for the peer.
  std::function<void(const std::string& streamid, int errorcode, int& result)> OnStreamError;
  // Receiving side: the whole file is there under its final name (before OnStreamError).
  std::function<void(const std::string& streamid, const std::string& path)> OnFileReceived;

  // ---- hooks ----
  void DoLoggedIn() override;
  void DoDisconnected() override;
  void DoBuildPresence(xml::TXMLObject& presence) override;

 protected:
  void DoXMPPChanged(xmpp::TXMPP* previous) override;

  // The receiving side's share transport, once its channel announcement is answered: the
  // request goes out when the stream is up.
  virtual void OpenReceivingShare(TSessionObj& session);
  // The offering side's share transport, once the peer named its channel: it opens the
  // stream and answers the request.
  virtual void OpenOfferingShare(TSessionObj& session);
  // The share's data events.
  void ShareRequestReceived(p2p::tP2P& sender, p2p::pReceiveData data);
  void ShareStatus(filetransfer::tFileTransport& sender, const std::string& kind, int64_t count);
  void ShareDataReceived(p2p::tP2P& sender, p2p::pReceiveData data);
  // Receiving side: every byte is written.
  void ShareCompleted(const std::string& peer, const std::string& sid);
  // Either side: the share cannot go on; the peer is told with a terminate.
  void ShareFailed(std::string sid, int code, const std::string& why);
  // Hands a share's new session object to the session: channel named by the session id,
  // local candidates signalled, relay token asked for. The caller sets its data events.
  void AdoptShareTransport(TSessionObj& session, std::unique_ptr<p2p::tP2P> transport);
  // The offering side's end of a share: the peer has the whole file.
  void ShareDelivered(const std::string& sid);
  // Drops a share's file record (closing its file). A receiving side's partial file goes
  // too unless the record is marked Completed (the data path marks it once every byte is
  // written, before it lets the application check the file).
  void DropFileRecord(const std::string& sid);
  // An incoming share nobody decided on in time is declined.
  void ExpireShareOffer(const std::string& sid);
  void StopOfferTimer(const std::string& sid);
  // The local-candidate handler of every session object.
  void LocalCandidate(p2p::tP2P& sender, const p2p::TJingleCandidate& candidate);
  void SendRelayInfoQuery();
  bool RelayInfoEnabled() const;

 private:
  enum class Wait { kCallOffer, kChannel, kCompletion };
  // A request of ours whose answer a one-shot handler waits for.
  struct Pending {
    Wait wait;
    std::string sid;
    std::string peer;  // who must answer
  };

  // inbound
  void HandleSession(xml::TXMLObject& session);
  void HandleInitiate(xml::TXMLObject& iq, xml::TXMLObject& session);
  void ReceiveShareOffer(xml::TXMLObject& iq, TSessionObj* session);
  void HandleCandidates(xml::TXMLObject& iq, xml::TXMLObject& session, xml::TXMLObject* holder);
  void HandleExtraReply(xml::TXMLObject& iq);
  void HandleRelayInfo(xml::TXMLObject& iq);
  void HandleCallOfferReply(xml::TXMLObject& iq);
  void HandleChannelReply(xml::TXMLObject& iq);
  void HandleCompletionReply(xml::TXMLObject& iq);

  // The session of this id when `from` is its peer.
  TSessionObj* PeerSession(const std::string& sid, const std::string& from) const;
  // ringing: an incoming call not answered yet.
  void CreateCallTransport(TSessionObj& session, bool ringing = false);
  // Session object made, channel added, candidates wired; stored in the session.
  void AttachTransport(TSessionObj& session, std::unique_ptr<p2p::tP2P> transport);
  // Takes the session out of the list; freeing it stops its transport.
  std::unique_ptr<TSessionObj> TakeSession(TSessionObj* session);
  bool Contains(const TSessionObj* session) const;
  // Takes it out, drops its file record, frees it.
  void RemoveSession(TSessionObj* session);
  void RemoveAll();

  void Request(const std::string& id, Pending pending, const std::string& xml);
  std::optional<Pending> Answered(xml::TXMLObject& iq, Wait wait);
  static xml::TXMLHandler HandlerFor(Wait wait, TXMPPJingle* self);
  void InstallShareAnswers();
  void DropHandlers(xmpp::TXMPP* engine);

  // Debug builds: the caller is on the engine's loop thread.
  void CheckThread() const;
  // "Not connected" unless the engine is there and active.
  xmpp::TXMPP& Connected() const;
  void SendGenericResult(const xml::TXMLObject& iq);
  void Debug(const std::string& text, bool exception = false) const;
  // Runs an application event; what it throws is logged, not passed on.
  template <class F>
  void Raise(const char* event, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      Debug(std::string(event) + ": " + e.what(), true);
    } catch (...) {
      Debug(std::string(event) + ": unknown exception", true);
    }
  }

  std::string save_path_;
  std::vector<std::unique_ptr<TSessionObj>> sessions_;
  std::vector<std::unique_ptr<filetransfer::TTransferRecord>> file_records_;
  xmpp::TIqTracker<Pending> pending_;
  // A share's transport; its exchange's progress starts now.
  std::unique_ptr<filetransfer::tFileTransport> NewShareTransport(TSessionObj& session);
  // The session's exchange, made at its first use.
  filetransfer::TShareExchange& ShareExchange(TSessionObj& session);
  void StartStallCheck();
  void CheckStalls();

  platform::TimerId stall_timer_ = platform::kNoTimer;
  // Undecided incoming shares, with the loop their timer runs on (the engine may be gone
  // when one is stopped).
  std::map<std::string, std::pair<platform::EventLoop*, platform::TimerId>> offer_timers_;
  std::chrono::milliseconds undecided_timeout_ = filetransfer::kUndecidedTimeout;
  platform::EventLoop* stall_loop_ = nullptr;
  bool handlers_registered_ = false;
  bool share_answers_ = false;  // the extra share handlers are installed
  std::mt19937 rng_;
};

}  // namespace quillet::jingle
