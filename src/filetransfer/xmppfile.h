// TXMPPFile: file offers with stream initiation (XEP-0096) and feature negotiation of the
// stream method, with SOCKS5 bytestreams (XEP-0065) through a bytestreams proxy as the one
// method that carries data. One record per transfer; one SOCKS5 worker per data phase,
// whose messages come back to the main thread and leave the component as events.
//
// Received files: the offered name is reduced to its base name (names that leave nothing
// usable are declined with bad-request), a name that exists is never reused, the bytes go
// to "<name>.part", made only when the user accepts, which becomes "<name>" only when the
// whole range has arrived; a transfer that fails, is declined or is dropped deletes its
// partial file. Undecided offers are capped per peer and in all, and time out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "filetransfer/socks5thread.h"
#include "filetransfer/transfer.h"
#include "platform/messagetarget.h"
#include "xml/xmlobject.h"
#include "xmpp/iqtracker.h"
#include "xmpp/xmpp.h"

namespace quillet::filetransfer {

inline constexpr std::string_view kSiNs = "http://jabber.org/protocol/si";
inline constexpr std::string_view kFileTransferNs =
    "http://jabber.org/protocol/si/profile/file-transfer";
inline constexpr std::string_view kFeatureNegNs = "http://jabber.org/protocol/feature-neg";

// OfferFile's answer when the offer could not be prepared (the file cannot be read, the
// range leaves it, the engine is not connected).
inline constexpr std::string_view kOfferFailed = "2";

class TXMPPFile : public xmpp::TXMPPExtension {
 public:
  // Offers nobody has answered yet are kept; anyone may send them, so they are capped
  // (further ones are declined at once) and dropped, declined, after a time-out.
  static constexpr size_t kMaxUndecidedPerPeer = filetransfer::kMaxUndecidedPerPeer;
  static constexpr size_t kMaxUndecided = filetransfer::kMaxUndecided;
  static constexpr std::chrono::milliseconds kUndecidedTimeout = filetransfer::kUndecidedTimeout;

  TXMPPFile() = default;
  ~TXMPPFile() override;

  // Methods offered and accepted; [toSOCKS5] unless changed.
  TTransferOptions TransferModes() const { return transfer_modes_; }
  void SetTransferModes(TTransferOptions v) { transfer_modes_ = v; }
  // Folder for received files; always ends in '/'. Created when the first offer comes.
  const std::string& SavePath() const { return save_path_; }
  void SetSavePath(std::string path);
  // How long an incoming offer waits for the user before it is declined (for offers that
  // arrive from now on).
  void SetUndecidedTimeout(std::chrono::milliseconds t) { undecided_timeout_ = t; }

  // Offers `filename` (a path) to a full JID: bytes `start` .. `start` + `length` (0: to
  // the end). Returns the stream id, or kOfferFailed.
  std::string OfferFile(const std::string& jid, const std::string& filename, int64_t length = 0,
                        int64_t start = 0, const std::string& description = {});
  // Accepts an offer with one of the methods it listed and creates its partial file.
  // Raises EXMPPFileException ("streamid not found", "transfermode not supported",
  // "transfermode disabled", "cannot store the file: ..."); all but the first decline the
  // offer first.
  void AcceptFile(const std::string& sid, TTransferOption method);
  // Declines an offer (403 to the peer while it is not accepted) or drops a transfer at
  // any stage: its worker stops and closes the bytestream, which the peer sees as a
  // failure (408). Raises "streamid not found".
  void RejectFile(const std::string& sid);
  PTransferRecord FindTransfer(const std::string& sid) const;
  size_t TransferCount() const { return transfers_.size(); }
  // Copies of the `streamhost` elements of the server's bytestreams proxies, learnt from
  // service discovery; a file is offered over bytestreams only when there is one.
  const std::vector<std::unique_ptr<xml::TXMLObject>>& Proxies() const { return proxies_; }

  // jid, stream id, local file name, size, description, start, length, the peer's methods.
  std::function<void(const std::string& jid, const std::string& sid, const std::string& filename,
                     int64_t filesize, const std::string& description, int64_t start,
                     int64_t length, TTransferOptions options)>
      OnIncomingFile;
  std::function<void(const std::string& sid)> OnStreamAccepted;
  // Our offer was not taken: `condition` is the answer's error condition ("forbidden" when the
  // peer declined, "service-unavailable" and the like when nobody was there, see
  // xmpp::NobodyThere).
  std::function<void(const std::string& sid, const std::string& condition)> OnStreamRejected;
  // An offer refused without asking anyone (unusable name or range, too many undecided
  // offers, nowhere to store it), with the reason told to the peer.
  std::function<void(const std::string& jid, const std::string& sid, const std::string& reason)>
      OnOfferRefused;
  // The transfer ended: 200 complete (a sender: every byte written and the bytestream
  // closed in order by both ends; a receiver: the whole range is in the file under its
  // final name), 408 failed, 404 no streamhost reachable, 0 an error answer.
  std::function<void(const std::string& sid, int errorcode, int& result)> OnStreamError;
  // Bytes moved so far.
  std::function<void(const std::string& sid, int64_t count)> OnStreamStatus;
  // A received file is complete under its final name (just before OnStreamError's 200).
  std::function<void(const std::string& sid, const std::string& path)> OnFileReceived;

  void DoLoggedIn() override;
  void DoDisconnected() override;
  void DoGetFeatures(std::vector<std::string>& features) override;
  void DoServiceInfo(xml::TXMLObject& info) override;

 protected:
  void DoXMPPChanged(xmpp::TXMPP* previous) override;

 private:
  enum class Wait { kOfferReply, kStreamhostReply, kActivation, kProxyAddress };
  // A request of ours whose answer a one-shot handler waits for.
  struct Pending {
    Wait wait;
    std::string sid;
    std::string from;  // who must answer: someone else guessing the id is ignored
  };

  void HandleOffer(xml::TXMLObject& file);
  void HandleStreamhosts(xml::TXMLObject& query);
  void HandleOfferReply(xml::TXMLObject& iq);
  void HandleStreamhostReply(xml::TXMLObject& iq);
  void HandleActivation(xml::TXMLObject& iq);
  void HandleProxyAddress(xml::TXMLObject& iq);

  void OnWorkerMessage(uint32_t code, platform::Payload payload);
  void WorkerConnected(PTransferRecord r, const std::string& streamhost);
  void WorkerResult(PTransferRecord r, int code, const std::string& why);

  // Sends `xml` with a one-shot handler for the answer to `id` registered first.
  void Request(const std::string& id, Pending pending, const std::string& xml);
  // The request this answer belongs to (and its handler gone), or null when `iq` is not
  // from whom it was sent to.
  std::optional<Pending> Answered(xml::TXMLObject& iq, Wait wait);
  // The transfer an answer belongs to, or null (logged) when it is gone or the answer is
  // not for its pending request.
  PTransferRecord AnsweredTransfer(xml::TXMLObject& iq, Wait wait);
  void DropPending(const std::string& sid);
  void DropHandlers(xmpp::TXMPP* engine);
  static xml::TXMLHandler HandlerFor(Wait wait, TXMPPFile* self);

  PTransferRecord FindByIqId(const std::string& id) const;
  void RemoveTransfer(PTransferRecord r);
  void RemoveAll();
  // Moves the record's stream to a new worker for these streamhosts and starts it.
  void StartWorker(PTransferRecord r, std::vector<TStreamhost> hosts,
                   const std::string& destination);
  // The partial file renamed to a name nothing has; its full path, or empty on failure.
  std::string Complete(PTransferRecord r);
  // Refuses an offer we cannot take (its `iq` as received).
  void RefuseOffer(const xml::TXMLObject& iq, const std::string& error);
  void ReportRefused(const std::string& from, const xml::TXMLObject& iq, const std::string& reason);
  // The decline answer (403) to an offer of `to` with request id `id`.
  void SendDecline(const std::string& to, const std::string& id, const std::string& text);
  // Whether one more undecided offer from `from` would go over a cap.
  bool OverOfferCap(const std::string& from) const;
  void ExpireOffer(const std::string& sid);
  void StopOfferTimer(const std::string& sid);

  void RaiseStreamError(const std::string& sid, int code);
  void Debug(const std::string& text, bool exception = false) const;

  TTransferOptions transfer_modes_ = OptionBit(toSOCKS5);
  std::string save_path_;
  std::unique_ptr<platform::MessageTarget> window_;
  std::vector<std::unique_ptr<TTransferRecord>> transfers_;
  std::vector<std::unique_ptr<xml::TXMLObject>> proxies_;
  xmpp::TIqTracker<Pending> pending_;
  // Time-outs of undecided offers, by stream id, with the loop that runs them.
  std::unordered_map<std::string, std::pair<platform::EventLoop*, platform::TimerId>>
      offer_timers_;
  std::chrono::milliseconds undecided_timeout_ = kUndecidedTimeout;
  bool handlers_registered_ = false;
  bool destroying_ = false;
  uint64_t next_worker_ = 0;
};

}  // namespace quillet::filetransfer
