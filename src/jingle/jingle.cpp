/*
 * Carries call and file-share sessions over an XMPP connection in the Google session protocol: it
 * builds outgoing session iqs, parses incoming ones and keeps the live sessions together with the
 * share transfer records. InitiateCall and OfferFile store a parsed copy of the session element,
 * with "from" set to the peer, and then send. Incoming sets reach HandleSession through the paths
 * DoLoggedIn registers, and are dispatched by their type. Requests that wait for an answer go
 * through pending_, with the handler picked by Wait. A session and its file record are paired by
 * sid, and removing a session also drops its record.
 */
#include "jingle/jingle.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "platform/threadcheck.h"
#include "xml/parser.h"
#include "xml/registry.h"

namespace quillet::jingle {

namespace fs = std::filesystem;
using filetransfer::OptionBit;
using filetransfer::PTransferRecord;
using filetransfer::TFileStream;
using filetransfer::TTransferRecord;
using xml::EscapeXML;
using xml::TXMLHandler;
using xml::TXMLObject;
using xmpp::SameJid;
using xmpp::TXMPP;

namespace {

// Peers send the session element either with its namespace as the default or under the ses prefix.
// Both paths lead to HandleSession, so an offer is seen in either form.
const char kSessionPath[] = "/iq[@type=\"set\"]/session[@xmlns=\"http://www.google.com/session\"]";
const char kPrefixedSessionPath[] =
    "/iq[@type=\"set\"]/ses:session[@xmlns:ses=\"http://www.google.com/session\"]";
// Matched only by the fixed id that SendRelayInfoQuery uses, not by sender; HandleRelayInfo
// therefore checks "from" itself.
const char kRelayInfoPath[] = "/iq[@id=\"getjingleinfo\"]";
// Registered only by InstallShareAnswers, together with kExtraReplyPath and ahead of the session
// paths.
const char kTransportAcceptPath[] = "iq[@type=\"set\"]/session[@type=\"transport-accept\"]/";
const char kExtraReplyPath[] = "iq[@type=\"set\"]/";
// Only a transport-info carries its candidates under this element; a "candidates" session carries
// them directly.
const char kP2PTransportPath[] = "transport[@xmlns=\"http://www.google.com/transport/p2p\"]/";
// Lets DoBuildPresence see whether the presence already has a caps element, so it never adds a
// second one.
const char kCapsPath[] = "c[@node=\"http://www.google.com/xmpp/client/caps\"]";

// The one codec ever offered: Speex narrowband at 8000 Hz, 11000 bit/s.
const char kSpeexPayload[] =
    "<payload-type id=\"98\" name=\"speex\" clockrate=\"8000\" bitrate=\"11000\"/>";
// An empty p2p transport element, appended to every initiate and transport-accept this code sends.
const char kTransport[] = "<transport xmlns=\"http://www.google.com/transport/p2p\"/>";
// The share offer's source and preview paths; the offering side never checks what the
// receiver asks for, so they are the same for every offer.
const char kSourcePath[] = "/temporary/4f1c9e27b86d05a3c2e8b7916d4a0f53/";
const char kPreviewPath[] = "/temporary/a09d3b6e5c17f284e6b0c3d9715a8e2f/";


// A stored (parsed) attribute value, safe between double quotes.
std::string Out(const TXMLObject& e, std::string_view name) {
  // Ids and JIDs taken from a received element are echoed into outgoing attributes;
  // AttributeForSending turns the parsed value back into text fit for double quotes.
  return xml::AttributeForSending(e.GetAttribute(name));
}

// The whole text must be one decimal int. "3478" gives 3478, while "3478x", "" and out-of-range
// values all give 0, so a bad candidate field becomes 0 instead of an error.
int ParseInt(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The session element's start tag without its closing '>': type, id, initiator, xmlns.
std::string SessionOpen(std::string_view type, const std::string& sid,
                        const std::string& initiator) {
  // The caller passes sid and initiator already escaped. With no closing '>', the caller finishes
  // the tag with ">" plus children or with "/>", as in SessionOpen("terminate", s) + "/></iq>".
  std::string s = "<session type=\"";
  s += type;
  s += "\" id=\"" + sid + "\" initiator=\"" + initiator + "\" xmlns=\"";
  s += kSessionNs;
  s += '"';
  return s;
}

// Reads id and initiator from the stored node and escapes them through Out.
std::string SessionOpen(std::string_view type, const TSessionObj& s) {
  return SessionOpen(type, Out(*s.SessionNode, "id"), Out(*s.SessionNode, "initiator"));
}

// Rewrites the received iq's type to "result". Going by this code's own notes, that hides the iq
// from later handlers matching type "set" and keeps the engine from sending its error answer.
void MarkHandled(TXMLObject& iq) {
  iq.SetAttribute("type", "result");
}

// The cast keeps bytes of 0x80 and above from counting as control bytes where char is signed; only
// 0x00 to 0x1f and 0x7f count.
bool HasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

// ---- free helpers ----

std::string FormatPreference(double preference) {
  // NaN and infinities go out as "0". With general format and 15 significant digits, 0.9 gives
  // "0.9" and 1 gives "1"; 64 bytes hold any such result.
  if (!std::isfinite(preference)) return "0";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, preference, std::chars_format::general, 15);
  return std::string(buffer, result.ptr);
}

// The inverse of FormatPreference: "0.9" gives 0.9, while "nan", "1e999" (out of range), "0.9x"
// and "" give 0.
double ParsePreference(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// ---- TSessionObj ----

TSessionObj::~TSessionObj() {
  // The transport is stopped before it is released, while the session that owns it still exists.
  if (Transport) Transport->Stop();
  Transport.reset();
}

// Each accessor gives an empty string for a session without a node.
std::string TSessionObj::Id() const {
  return SessionNode ? SessionNode->Attr("id") : std::string();
}

// "from" holds the peer: InitiateCall and OfferFile set it to the callee's JID, and HandleInitiate
// sets it to the sender of the iq.
std::string TSessionObj::Peer() const {
  return SessionNode ? SessionNode->Attr("from") : std::string();
}

std::string TSessionObj::Initiator() const {
  return SessionNode ? SessionNode->Attr("initiator") : std::string();
}

std::string TSessionObj::DescriptionNs() const {
  const TXMLObject* d = SessionNode ? SessionNode->FindChild("description") : nullptr;
  return d ? d->Attr("xmlns") : std::string();
}

// ---- TXMPPJingle ----

TXMPPJingle::TXMPPJingle() : rng_(std::random_device{}()) {}

// Order: the stall timer stops first, then the engine is detached, then every session and record
// is freed.
TXMPPJingle::~TXMPPJingle() {
  if (stall_timer_ != platform::kNoTimer) stall_loop_->StopTimer(stall_timer_);
  SetXMPP(nullptr);
  RemoveAll();
}

// The component lives on its engine's loop thread; without an engine there is none yet.
void TXMPPJingle::CheckThread() const {
  // Before an engine is set, no check is made.
  if (xmpp::TXMPP* x = XMPP()) QUILLET_ASSERT_LOOP_THREAD(x->Loop());
}

void TXMPPJingle::SetSavePath(std::string path) {
  CheckThread();
  // "/tmp/in" becomes "/tmp/in/", so a file name can be appended directly. An empty path stays
  // empty, and ReceiveShareOffer then saves to ".".
  if (!path.empty() && path.back() != '/') path += '/';
  save_path_ = std::move(path);
}

void TXMPPJingle::Debug(const std::string& text, bool exception) const {
  // Silent when there is no engine or no OnDebug handler.
  if (TXMPP* x = XMPP(); x && x->OnDebug) x->OnDebug(text, exception);
}

TXMPP& TXMPPJingle::Connected() const {
  TXMPP* x = XMPP();
  // The calls that must also work offline (RejectCall, TerminateSession, OfferFile) check Active
  // themselves instead of calling this, because this throws.
  if (!x || !x->Active()) throw xmpp::EXMPPException("Not connected");
  return *x;
}

void TXMPPJingle::SendGenericResult(const TXMLObject& iq) {
  // Builds an empty result from the received iq's id and "from"; it is used only by inbound
  // handlers, which run while an engine is set.
  XMPP()->SendXML("<iq type=\"result\" id=\"" + Out(iq, "id") + "\" to=\"" + Out(iq, "from") +
                  "\"/>");
}

// ---- the session list ----

TSessionObj* TXMPPJingle::FindSession(const std::string& sid) const {
  // Sessions without a node are skipped, and the first match wins. HandleInitiate refuses ids
  // already present, so incoming offers never add a second match.
  for (const auto& s : sessions_) {
    if (s->SessionNode && s->Id() == sid) return s.get();
  }
  return nullptr;
}

// IqId is set by AcceptFile and ShareFinished, so that the answer to their request can be mapped
// back to its session.
TSessionObj* TXMPPJingle::FindSessionByIq(const std::string& iq_id) const {
  for (const auto& s : sessions_) {
    if (s->IqId == iq_id) return s.get();
  }
  return nullptr;
}

// Index 0 is the oldest remaining session; an index past the end gives null.
TSessionObj* TXMPPJingle::Sessions(size_t index) const {
  return index < sessions_.size() ? sessions_[index].get() : nullptr;
}

bool TXMPPJingle::Contains(const TSessionObj* session) const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [session](const auto& s) { return s.get() == session; });
}

// Inbound terminate, info, accept and candidates go through this, so an event for a known sid from
// any other JID leaves the session alone.
TSessionObj* TXMPPJingle::PeerSession(const std::string& sid, const std::string& from) const {
  TSessionObj* s = FindSession(sid);
  return s && SameJid(s->Peer(), from) ? s : nullptr;
}

// The session leaves the list but stays alive in the returned pointer, so callers can raise events
// with it. A null or unknown pointer gives null and leaves the list unchanged.
std::unique_ptr<TSessionObj> TXMPPJingle::TakeSession(TSessionObj* session) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [session](const auto& s) { return s.get() == session; });
  if (it == sessions_.end()) return nullptr;
  std::unique_ptr<TSessionObj> taken = std::move(*it);
  sessions_.erase(it);
  return taken;
}

void TXMPPJingle::RemoveSession(TSessionObj* session) {
  // The file record with the same sid goes with the session, and with it any offer timer and
  // unfinished partial file.
  auto taken = TakeSession(session);
  if (taken) DropFileRecord(taken->Id());
}

// Sessions go first, then records that have no session left. Each pass removes the last element,
// so both loops end.
void TXMPPJingle::RemoveAll() {
  while (!sessions_.empty()) RemoveSession(sessions_.back().get());
  while (!file_records_.empty()) DropFileRecord(file_records_.back()->Sid);
}

// The record stays owned by file_records_; the result is only valid until DropFileRecord removes
// it.
PTransferRecord TXMPPJingle::FindFileRecord(const std::string& sid) const {
  for (const auto& r : file_records_) {
    if (r->Sid == sid) return r.get();
  }
  return nullptr;
}

// The timer is one-shot, so its entry is erased first and the later StopOfferTimer finds nothing
// to stop. Only a received offer (FromJid set) that was never accepted is declined; such an offer
// is terminated and reported with code 408.
void TXMPPJingle::ExpireShareOffer(const std::string& sid) {
  offer_timers_.erase(sid);  // a one-shot timer: it is finished
  PTransferRecord r = FindFileRecord(sid);
  if (!r || r->FromJid.empty() || r->Accepted) return;
  Debug("share offer " + sid + " from " + r->FromJid + " not answered in time: declined");
  TerminateSession(sid);
  int result = 0;
  // result is not read afterwards.
  if (OnStreamError) Raise("onstreamerror", [&] { OnStreamError(sid, 408, result); });
}

// The timer is stopped on the loop it was started on, whose pointer is stored beside its id; an
// unknown sid does nothing.
void TXMPPJingle::StopOfferTimer(const std::string& sid) {
  auto it = offer_timers_.find(sid);
  if (it == offer_timers_.end()) return;
  it->second.first->StopTimer(it->second.second);
  offer_timers_.erase(it);
}

// The stream is released before the remove, so the file is closed first. Only a received,
// unfinished transfer whose partial file exists loses it, and a failing remove is ignored through
// the error code.
void TXMPPJingle::DropFileRecord(const std::string& sid) {
  StopOfferTimer(sid);
  auto it = std::find_if(file_records_.begin(), file_records_.end(),
                         [&](const auto& r) { return r->Sid == sid; });
  if (it == file_records_.end()) return;
  std::unique_ptr<TTransferRecord> r = std::move(*it);
  file_records_.erase(it);
  const bool partial = !r->FromJid.empty() && !r->Completed && r->PartialCreated;
  r->Stream.reset();
  if (partial) {
    std::error_code ec;
    fs::remove(r->PartialPath(), ec);
  }
}

// ---- transports ----

void TXMPPJingle::AttachTransport(TSessionObj& session, std::unique_ptr<p2p::tP2P> transport) {
  // The transport's channel is named after the session id, and every local candidate it finds is
  // sent to the peer by LocalCandidate.
  transport->AddChannel(session.Id());
  transport->OnCandidate = [this](p2p::tP2P& sender, const p2p::TJingleCandidate& c) {
    LocalCandidate(sender, c);
  };
  session.Transport = std::move(transport);
}

void TXMPPJingle::CreateCallTransport(TSessionObj& session, bool ringing) {
  // Called with one argument by InitiateCall, for an outgoing call that is not held;
  // HandleInitiate passes true for a ringing offer.
  auto t = std::make_unique<p2p::tP2P>(XMPP()->Loop(), TransportOptions);
  // Until the user answers, the caller's candidates are kept but nothing pings them.
  if (ringing) t->HoldConnections(true);
  t->OnReceiveData = [this](p2p::tP2P& sender, p2p::pReceiveData data) {
    // The handler may end the call, and so free the sender: nothing touches it after.
    if (OnReceiveData) Raise("onreceivedata", [&] { OnReceiveData(sender, data); });
  };
  AttachTransport(session, std::move(t));
}

void TXMPPJingle::AdoptShareTransport(TSessionObj& session, std::unique_ptr<p2p::tP2P> transport) {
  AttachTransport(session, std::move(transport));
  // A share transport also asks for relay information, which HandleRelayInfo hands to the first
  // session's transport.
  SendRelayInfoQuery();
}

// The candidate's SessionId finds its session. A session with no channel name yet sends its
// candidates under "rtp"; shares set their own channel name in AcceptFile or on an info channel.
void TXMPPJingle::LocalCandidate(p2p::tP2P& /*sender*/, const p2p::TJingleCandidate& c) {
  Debug("sending candidate info");
  try {
    TSessionObj* s = FindSession(c.SessionId);
    if (!s || !s->SessionNode) throw EXMPPJingleException("sendCandidateate:session not found");
    if (s->ChannelName.empty()) s->ChannelName = "rtp";
    TXMPP& x = Connected();
    x.SendXML("<iq to=\"" + Out(*s->SessionNode, "from") + "\" type=\"set\" id=\"" +
              EscapeXML(x.NextId()) + "\">" + SessionOpen("candidates", *s) +
              "><candidate name=\"" + EscapeXML(s->ChannelName) + "\" address=\"" +
              EscapeXML(c.Address) + "\" port=\"" + std::to_string(c.Port) + "\" preference=\"" +
              FormatPreference(c.Preference) + "\" username=\"" + EscapeXML(c.Username) +
              "\" protocol=\"" + EscapeXML(c.Protocol) + "\" generation=\"" +
              std::to_string(c.Generation) + "\" password=\"" + EscapeXML(c.Password) +
              "\" type=\"" + EscapeXML(c.CandidateType) + "\" network=\"" +
              std::to_string(c.Network) + "\"/></session></iq>");
  } catch (const std::exception& e) {
    // Raised on the session object's delivery: nobody above us could take it.
    Debug(e.what(), true);
  }
}

bool TXMPPJingle::RelayInfoEnabled() const {
  TXMPP* x = XMPP();
  return x && !RelayInfoDomain.empty() && x->UserName().find(RelayInfoDomain) != std::string::npos;
}

// Sent to the account's own user name with a fixed id, so only one query's answer can be told
// apart at a time.
void TXMPPJingle::SendRelayInfoQuery() {
  if (!RelayInfoEnabled()) return;
  TXMPP& x = Connected();
  x.SendXML("<iq type=\"get\" to=\"" + EscapeXML(x.UserName()) +
            "\" id=\"getjingleinfo\"> <query xmlns=\"google:jingleinfo\"/></iq>");
}

// The token is found by position: the first child of the query's second child. It goes only to the
// first session's transport, and an empty, missing or control-byte token, or a first session
// without a transport, is ignored.
void TXMPPJingle::HandleRelayInfo(TXMLObject& iq) {
  try {
    // Only our own account answers this; a token from anyone else is not taken.
    const std::string from = iq.Attr("from");
    if (iq.GetAttribute("type") != "result") return;
    // An empty "from" is accepted alongside the account's own JID.
    if (!from.empty() && !SameJid(XMPP()->UserName(), from)) return;
    const TXMLObject* query = iq.GetChild(0);
    const TXMLObject* relay = query ? query->GetChild(1) : nullptr;
    const TXMLObject* token = relay ? relay->GetChild(0) : nullptr;
    TSessionObj* first = Sessions(0);
    if (!token || token->Text.empty() || HasControlBytes(token->Text) || !first ||
        !first->Transport) {
      return;
    }
    first->Transport->RequestRelayInfo(token->Text);
  } catch (const std::exception& e) {
    Debug(std::string("relay information: ") + e.what());
  }
}

// ---- requests and their answers ----

TXMLHandler TXMPPJingle::HandlerFor(Wait wait, TXMPPJingle* self) {
  // Request and Answered build the handler through this same mapping, so pending_ can match an
  // answer to its request; kCompletion, and any value not listed, falls through to the completion
  // handler.
  switch (wait) {
    case Wait::kCallOffer:
      return TXMLHandler::Of<&TXMPPJingle::HandleCallOfferReply>(self);
    case Wait::kChannel:
      return TXMLHandler::Of<&TXMPPJingle::HandleChannelReply>(self);
    case Wait::kCompletion:
      break;
  }
  return TXMLHandler::Of<&TXMPPJingle::HandleCompletionReply>(self);
}

void TXMPPJingle::Request(const std::string& id, Pending pending, const std::string& xml) {
  // The peer is copied before pending is moved into the call.
  const std::string to = pending.peer;
  const TXMLHandler handler = HandlerFor(pending.wait, this);
  pending_.Send(Connected(), id, to, handler, std::move(pending), xml);
}

// Empty when the iq answers no request tracked for this handler; the reply handlers then do
// nothing.
std::optional<TXMPPJingle::Pending> TXMPPJingle::Answered(TXMLObject& iq, Wait wait) {
  return pending_.Answered(*XMPP(), iq, HandlerFor(wait, this));
}

void TXMPPJingle::HandleCallOfferReply(TXMLObject& iq) {
  if (!Answered(iq, Wait::kCallOffer)) return;
  // An error answer changes nothing: the session stays until it is terminated.
  if (iq.GetAttribute("type") == "result") SendRelayInfoQuery();
}

void TXMPPJingle::HandleChannelReply(TXMLObject& iq) {
  if (!Answered(iq, Wait::kChannel)) return;
  // The answer's id is the info iq's id that AcceptFile stored in IqId. When the session has a
  // file record, the receiving side of the share opens.
  TSessionObj* s = FindSessionByIq(iq.GetAttribute("id"));
  if (!s) {
    Debug("reg_channelset:session not found", true);
    throw EXMPPJingleException("reg_channelset:session not found");
  }
  if (FindFileRecord(s->Id())) OpenReceivingShare(*s);
}

void TXMPPJingle::HandleCompletionReply(TXMLObject& iq) {
  auto p = Answered(iq, Wait::kCompletion);
  // An error answer leaves the session in place; only a result removes it.
  if (!p || iq.GetAttribute("type") != "result") return;
  RemoveSession(FindSession(p->sid));
}

// ---- hooks ----

void TXMPPJingle::DoXMPPChanged(TXMPP* previous) {
  // Setting the same engine again changes nothing. Otherwise every session and record is freed,
  // even when there was no previous engine.
  if (previous == XMPP()) return;
  if (previous) DropHandlers(previous);
  // Session objects deliver on the loop of the engine they were made for.
  RemoveAll();
}

// Only the paths that the two flags say are registered get unregistered, and an engine that
// already dropped them is ignored. Pending requests for this engine are then forgotten and both
// flags reset.
void TXMPPJingle::DropHandlers(TXMPP* engine) {
  auto drop = [engine](const char* path, TXMLHandler h) {
    try {
      engine->UnregisterXML(path, h);
    } catch (const xml::EXMLError&) {
      // gone with the connection already
    }
  };
  const TXMLHandler session = TXMLHandler::Of<&TXMPPJingle::HandleSession>(this);
  if (handlers_registered_) {
    drop(kSessionPath, session);
    drop(kPrefixedSessionPath, session);
    drop(kRelayInfoPath, TXMLHandler::Of<&TXMPPJingle::HandleRelayInfo>(this));
  }
  if (share_answers_) {
    drop(kExtraReplyPath, TXMLHandler::Of<&TXMPPJingle::HandleExtraReply>(this));
    drop(kTransportAcceptPath, session);
  }
  pending_.Forget(engine);
  DoDisconnected();
}

void TXMPPJingle::DoLoggedIn() {
  // Any earlier sharing registrations are gone with the last connection, so the share paths are
  // added again later by InstallShareAnswers if needed.
  pending_.Forget();  // the engine dropped their handlers with the last connection
  share_answers_ = false;
  TXMPP* x = XMPP();
  const TXMLHandler session = TXMLHandler::Of<&TXMPPJingle::HandleSession>(this);
  x->RegisterXML(kSessionPath, session);
  x->RegisterXML(kPrefixedSessionPath, session);
  x->RegisterXML(kRelayInfoPath, TXMLHandler::Of<&TXMPPJingle::HandleRelayInfo>(this));
  handlers_registered_ = true;
}

void TXMPPJingle::DoDisconnected() {
  // Every registration went with the connection.
  pending_.Forget();
  handlers_registered_ = false;
  share_answers_ = false;
}

// Adds the caps element only when the presence has none yet.
void TXMPPJingle::DoBuildPresence(TXMLObject& presence) {
  if (xml::FindXML(&presence, kCapsPath)) return;
  TXMLObject* c = presence.AddChild("c");
  c->SetAttribute("node", kCapsNode);
  c->SetAttribute("ver", "1.0.0.100");
  c->SetAttribute("ext", "camera-v1 video-v1 share-v1 voice-v1");
  c->SetAttribute("xmlns", "http://jabber.org/protocol/caps");
}

// Share peers expect an answer from our full JID as well, and the accept is reported with
// it. These run before the session handler: once that marks an iq answered, a handler on
// type "set" no longer sees it.
void TXMPPJingle::InstallShareAnswers() {
  // Runs once per login, and only after DoLoggedIn has registered the session paths. Removing the
  // two session paths and adding them back after the new ones is what puts the new ones first.
  if (share_answers_ || !handlers_registered_) return;
  TXMPP& x = *XMPP();
  const TXMLHandler session = TXMLHandler::Of<&TXMPPJingle::HandleSession>(this);
  x.UnregisterXML(kSessionPath, session);
  x.UnregisterXML(kPrefixedSessionPath, session);
  x.RegisterXML(kExtraReplyPath, TXMLHandler::Of<&TXMPPJingle::HandleExtraReply>(this));
  x.RegisterXML(kTransportAcceptPath, session);
  x.RegisterXML(kSessionPath, session);
  x.RegisterXML(kPrefixedSessionPath, session);
  share_answers_ = true;
}

// ---- calls ----

std::string TXMPPJingle::InitiateCall(const std::string& jid) {
  // Calls the offered session needs to be made on the engine's loop thread and throws when not
  // connected.
  CheckThread();
  TXMPP& x = Connected();
  std::uniform_int_distribution<int> draw(0, 99999);
  // Example: NextId "12" and a draw of 4711 give "phone124711"; the random part keeps ids apart
  // across connections that restart NextId.
  const std::string sid = "phone" + x.NextId() + std::to_string(draw(rng_));
  const std::string session = SessionOpen("initiate", EscapeXML(sid), EscapeXML(x.FullJid())) +
                              "><description xml:lang=\"en\" xmlns=\"" + std::string(kPhoneNs) +
                              "\">" + kSpeexPayload + "</description>" + kTransport + "</session>";
  auto record = std::make_unique<TSessionObj>();
  // The stored node is parsed from the very text that is sent, so its id, initiator and
  // description match the offer.
  record->SessionNode = std::move(xml::ParseFragment(session).front());
  record->SessionNode->SetAttribute("from", EscapeXML(jid));
  TSessionObj* s = record.get();
  sessions_.push_back(std::move(record));
  // On any failure the session just added is removed again and the exception goes to the caller.
  try {
    CreateCallTransport(*s);
    const std::string iq = x.NextId();
    Request(iq, Pending{Wait::kCallOffer, sid, jid},
            "<iq type=\"set\" id=\"" + EscapeXML(iq) + "\" to=\"" + EscapeXML(jid) + "\">" +
                session + "</iq>");
  } catch (...) {
    RemoveSession(s);
    throw;
  }
  return sid;
}

// Throws when the sid is unknown or the session has no node, and when not connected.
void TXMPPJingle::AcceptCall(const std::string& sid, const std::string& payload_id) {
  CheckThread();
  TSessionObj* s = FindSession(sid);
  if (!s || !s->SessionNode) throw EXMPPJingleException("acceptcall:session not found");
  TXMPP& x = Connected();
  // The offered payload-type with the chosen id is echoed back. If none matches, the description
  // goes out empty.
  const TXMLObject* description = s->SessionNode->FindChild("description");
  std::string payload;
  if (description) {
    for (const auto& c : description->Children()) {
      if (c->Name != "payload-type" || c->Attr("id") != payload_id) continue;
      auto copy = c->Clone();
      xml::EncodeParsedTree(*copy);  // the peer's text must not become our markup
      payload = copy->GetXML();
      break;
    }
  }
  x.SendXML("<iq type=\"set\" to=\"" + Out(*s->SessionNode, "from") + "\" id=\"" +
            EscapeXML(x.NextId()) + "\">" + SessionOpen("accept", *s) + "><description xmlns=\"" +
            (description ? Out(*description, "xmlns") : std::string()) + "\">" + payload +
            "</description></session></iq>");
  // Releases the hold set while ringing, so the transport starts to check the caller's candidates.
  if (s->Transport) s->Transport->HoldConnections(false);
  SendRelayInfoQuery();
}

// An unknown sid does nothing, but a session without a node or one that is not a call throws.
// Unlike TerminateSession, this reports OnCallEnded.
void TXMPPJingle::RejectCall(const std::string& sid) {
  CheckThread();
  TSessionObj* s = FindSession(sid);
  if (!s) return;
  if (!s->SessionNode) throw EXMPPJingleException("rejectcall:session not found");
  if (!s->IsCall()) throw EXMPPJingleException("session type error");
  // Offline nobody can be told; the call still ends here.
  if (TXMPP* x = XMPP(); x && x->Active()) {
    x->SendXML("<iq type=\"set\" to=\"" + Out(*s->SessionNode, "from") + "\" id=\"" +
               EscapeXML(x->NextId()) + "\">" + SessionOpen("terminate", *s) + "/></iq>");
  }
  const std::string peer = s->Peer();
  auto taken = TakeSession(s);
  DropFileRecord(sid);
  // Already out of the list: what the handler throws reaches the caller, the session is
  // freed on the way.
  if (OnCallEnded) OnCallEnded(peer, sid);
}

// Works for calls and shares alike and raises no event; offline, only the local session is
// removed.
void TXMPPJingle::TerminateSession(const std::string& sid) {
  CheckThread();
  TSessionObj* s = FindSession(sid);
  if (!s) return;
  if (TXMPP* x = XMPP(); x && x->Active()) {
    x->SendXML("<iq to=\"" + Out(*s->SessionNode, "from") + "\" type=\"set\" id=\"" +
               EscapeXML(x->NextId()) + "\">" + SessionOpen("terminate", *s) + "/></iq>");
  }
  RemoveSession(s);
}

// The data goes on the channel named after the sid; an unknown session or one without a transport
// drops it silently.
void TXMPPJingle::SendData(const std::string& sid, const void* data, size_t length) {
  CheckThread();
  TSessionObj* s = FindSession(sid);
  if (!s || !s->Transport) return;
  s->Transport->SendData(sid, std::string_view(static_cast<const char*>(data), length));
}

// ---- shares ----

std::string TXMPPJingle::OfferFile(const std::string& jid, const std::string& path, int64_t length,
                                   int64_t start) {
  // Failures come back as kShareOfferFailed instead of an exception; the range is checked against
  // the file's real size before anything is sent.
  CheckThread();
  TXMPP* x = XMPP();
  if (!x || !x->Active()) return std::string(kShareOfferFailed);
  auto record = std::make_unique<TTransferRecord>();
  TTransferRecord& r = *record;
  try {
    r.Stream = TFileStream::OpenRead(path);
    r.Size = r.Stream->Size();
    const auto range = filetransfer::TransferRange(r.Size, start, length);
    if (!range) throw filetransfer::EXMPPFileException("the range leaves the file");
    r.Start = range->Start;
    r.Length = range->Length;
  } catch (const std::exception& e) {
    Debug("share offer of " + path + " failed: " + e.what(), true);
    return std::string(kShareOfferFailed);
  }
  r.IqId = x->NextId();
  // Example: IqId "31" gives sid "file31".
  r.Sid = "file" + r.IqId;
  r.FileName = fs::path(path).filename().string();
  r.ToJid = jid;
  r.Methods = OptionBit(filetransfer::toJingle);
  const std::string sid = r.Sid, own = EscapeXML(x->FullJid());
  const std::string open = SessionOpen("initiate", EscapeXML(sid), own) + ">";

  // The node kept for the session is not the description sent below; later code reads only its
  // attributes and namespace through TSessionObj.
  auto session = std::make_unique<TSessionObj>();
  session->SessionNode = std::move(
      xml::ParseFragment(open + "<description xml:lang=\"en\" xmlns=\"" + std::string(kShareNs) +
                         "\">" + kSpeexPayload + "</description>" + kTransport + "</session>")
          .front());
  session->SessionNode->SetAttribute("from", EscapeXML(jid));
  TSessionObj* s = session.get();
  // r and s stay valid after the moves, because the lists own the objects through unique_ptr.
  sessions_.push_back(std::move(session));
  file_records_.push_back(std::move(record));

  try {
    InstallShareAnswers();
    x->SendXML("<iq to=\"" + EscapeXML(jid) + "\" type=\"set\" id=\"" + EscapeXML(r.IqId) +
               "\" from=\"" + own + "\">" + open + "<description xmlns=\"" + std::string(kShareNs) +
               "\"><manifest><file size=\"" + std::to_string(r.Size) + "\"><name>" +
               EscapeXML(r.FileName) + "</name></file></manifest><protocol><http>" +
               "<url name=\"source-path\">" + kSourcePath + "</url><url name=\"preview-path\">" +
               kPreviewPath + "</url></http></protocol></description>" + kTransport +
               "</session></iq>");
  } catch (const std::exception& e) {
    Debug("share offer to " + jid + " failed: " + e.what(), true);
    // Drops the session and its record together, so a failed offer leaves nothing behind.
    RemoveSession(s);
    return std::string(kShareOfferFailed);
  }
  return sid;
}

// Throws when the session is unknown or not connected. For a received offer not yet decided, the
// partial file is created first; if that fails, the session is terminated and the caller gets the
// reason.
void TXMPPJingle::AcceptFile(const std::string& sid) {
  CheckThread();
  TSessionObj* s = FindSession(sid);
  if (!s || !s->SessionNode) throw EXMPPJingleException("acceptfile:session not found");
  TXMPP& x = Connected();
  if (PTransferRecord r = FindFileRecord(sid); r && !r->FromJid.empty() && !r->Accepted) {
    try {
      filetransfer::CreatePartialFile(*r, filetransfer::SafeFileName(r->FileName).value_or(r->LocalName));
    } catch (const std::exception& e) {
      const std::string why = std::string("cannot store the file: ") + e.what();
      Debug("share offer " + sid + ": " + why, true);
      TerminateSession(sid);
      throw EXMPPJingleException(why);
    }
    r->Accepted = 1;
    // The offer is decided, so ExpireShareOffer can no longer decline it.
    StopOfferTimer(sid);
  }
  s->IqId = x.NextId();
  // The request waits on the info iq, whose id is stored in IqId, not on the accept.
  s->ChannelName = "quillet-" + x.NextId();
  const std::string to = Out(*s->SessionNode, "from");
  // One write: the peer learns the channel together with the accept.
  Request(s->IqId, Pending{Wait::kChannel, sid, s->Peer()},
          "<iq type=\"set\" to=\"" + to + "\" id=\"" + EscapeXML(x.NextId()) + "\">" +
              SessionOpen("accept", *s) + "><description xmlns=\"" + std::string(kShareNs) +
              "\"><manifest/><protocol><http/></protocol></description></session></iq>" +
              "<iq type=\"set\" to=\"" + to + "\" id=\"" + EscapeXML(s->IqId) + "\">" +
              SessionOpen("info", *s) + "><channel name=\"" + EscapeXML(s->ChannelName) +
              "\" xmlns=\"" + std::string(kShareNs) + "\"/></session></iq>");
}

// A result of 0 reports completion; any other value terminates the share. In both cases the
// offerer is named as initiator, and an answer of type result to either removes the session in
// HandleCompletionReply.
void TXMPPJingle::ShareFinished(const std::string& sid, int result) {
  CheckThread();
  TSessionObj* s = FindSession(sid);
  if (!s) return;
  TXMPP& x = Connected();
  s->IqId = x.NextId();
  const std::string offerer = Out(*s->SessionNode, "from");
  const std::string sid_out = Out(*s->SessionNode, "id");
  std::string text = "<iq to=\"" + offerer + "\" type=\"set\" id=\"" + EscapeXML(s->IqId) + "\">";
  if (result == 0) {
    text = text + " " + SessionOpen("info", sid_out, offerer) + "><complete xmlns=\"" +
           std::string(kShareNs) + "\"/></session></iq>";
  } else {
    text += SessionOpen("terminate", sid_out, offerer) + "/></iq>";
  }
  Request(s->IqId, Pending{Wait::kCompletion, sid, s->Peer()}, text);
}

// Runs on the offering side when the peer reports completion. Code 200 goes through OnStreamError
// as the success report, and the record is dropped only after the event.
void TXMPPJingle::ShareDelivered(const std::string& sid) {
  auto taken = TakeSession(FindSession(sid));
  if (!taken) return;
  int result = 0;  // not used: the peer has the file either way
  if (OnStreamError) Raise("onstreamerror", [&] { OnStreamError(sid, 200, result); });
  DropFileRecord(sid);
}

// description is not null here: HandleInitiate only calls this after matching its namespace. A
// missing manifest, file or url leaves the field empty or zero.
void TXMPPJingle::ReceiveShareOffer(TXMLObject& iq, TSessionObj* s) {
  const std::string from = iq.Attr("from"), sid = s->Id();
  const TXMLObject* description = s->SessionNode->FindChild("description");
  const TXMLObject* manifest = description->FindChild("manifest");
  const TXMLObject* file = manifest ? manifest->FindChild("file") : nullptr;
  const TXMLObject* name = file ? file->FindChild("name") : nullptr;
  const TXMLObject* protocol = description->FindChild("protocol");
  const TXMLObject* http = protocol ? protocol->FindChild("http") : nullptr;
  const TXMLObject* url = http ? http->FindChild("url") : nullptr;

  auto record = std::make_unique<TTransferRecord>();
  TTransferRecord& r = *record;
  r.IqId = iq.Attr("id");
  r.FromJid = from;
  r.Sid = sid;
  r.FileName = name ? name->Text : std::string();
  r.UrlPath = url ? url->Text : std::string();
  r.Size = file ? filetransfer::ParseFileSize(file->Attr("size")) : 0;
  r.Length = r.Size;
  r.Methods = OptionBit(filetransfer::toJingle);

  // Only the offered name's base is used. The partial file is made when the user accepts;
  // until then the name is the one free now.
  const auto safe = filetransfer::SafeFileName(r.FileName);
  // The refusal checks run in order: an unusable name, then the per-sender cap on undecided
  // offers, then a free local name in SaveDir.
  r.SaveDir = save_path_.empty() ? fs::path(".") : fs::path(save_path_);
  std::string refused;
  if (!safe) {
    refused = "unusable file name";
  } else if (filetransfer::OverUndecidedCap(file_records_, from)) {
    refused = "too many undecided offers";
  } else if (r.LocalName = filetransfer::FreeLocalName(r.SaveDir, *safe); r.LocalName.empty()) {
    refused = "cannot store the file";
  }
  if (!refused.empty()) {
    // Left unanswered: the engine's error tells the peer.
    Debug("share offer from " + from + " refused: " + refused, true);
    if (OnOfferRefused) Raise("onofferrefused", [&] { OnOfferRefused(from, sid, refused); });
    RemoveSession(s);
    return;
  }
  const std::string local = r.LocalName;
  const int64_t size = r.Size;
  file_records_.push_back(std::move(record));
  platform::EventLoop& loop = XMPP()->Loop();
  // The loop pointer is stored with the timer id, so StopOfferTimer stops it on the loop that
  // started it.
  offer_timers_[sid] = {&loop, loop.StartTimer(undecided_timeout_, false,
                                               [this, sid] { ExpireShareOffer(sid); })};

  // Marked before the event; the empty result follows only after the handler has run.
  MarkHandled(iq);
  const std::string text = description->Text;
  if (OnIncomingFile) {
    Raise("onincomingfile", [&] {
      OnIncomingFile(from, sid, local, size, text, 0, size, OptionBit(filetransfer::toJingle));
    });
  }
  SendGenericResult(iq);
  if (!Contains(s)) return;  // declined from the event
  TXMPP& x = *XMPP();
  x.SendXML("<iq to=\"" + Out(iq, "from") + "\" type=\"set\" id=\"" + EscapeXML(x.NextId()) +
            "\">" + SessionOpen("transport-accept", *s) + ">" + kTransport + "</session></iq>");
}

// ---- inbound ----

void TXMPPJingle::HandleSession(TXMLObject& session) {
  // Only a session element inside an iq is handled. Jingle errors are logged and then rethrown to
  // the engine.
  TXMLObject* iq = session.Parent();
  if (!iq) return;
  try {
    const std::string type = session.GetAttribute("type");
    const std::string from = iq->Attr("from"), sid = session.Attr("id");
    if (type == "initiate") {
      HandleInitiate(*iq, session);
    } else if (type == "terminate" || type == "reject") {
      MarkHandled(*iq);
      // Only the session's own peer can end it. The session is taken first, so handlers see it out
      // of the list.
      if (auto taken = TakeSession(PeerSession(sid, from))) {
        DropFileRecord(sid);
        if (taken->IsCall()) {
          if (OnCallEnded) Raise("oncallended", [&] { OnCallEnded(taken->Peer(), sid); });
        } else if (taken->IsShare()) {
          const TXMLObject* why = session.FindChild("reason");
          const TXMLObject* what = why && why->ChildCount() ? why->GetChild(0) : nullptr;
          // A share reports the first child of its reason element by name, else the session type
          // itself, "terminate" or "reject".
          const std::string reason = what ? what->Name : type;
          if (OnStreamRejected) Raise("onstreamrejected", [&] { OnStreamRejected(sid, reason); });
        }
      }
      SendGenericResult(*iq);
    } else if (type == "transport-accept") {
      MarkHandled(*iq);
      SendGenericResult(*iq);
    } else if (type == "info") {
      MarkHandled(*iq);
      // A "complete" finishes an offered share; a "channel" names the channel and opens its
      // transport. A transport error is logged, and the result is still sent.
      TSessionObj* s = PeerSession(sid, from);
      if (s && s->IsShare()) {
        if (session.FindChild("complete")) {
          ShareDelivered(sid);
        } else if (const TXMLObject* channel = session.FindChild("channel")) {
          s->ChannelName = channel->Attr("name");
          try {
            OpenOfferingShare(*s);
          } catch (const std::exception& e) {
            Debug(std::string("share transport: ") + e.what(), true);
          }
        }
      }
      SendGenericResult(*iq);
    } else if (type == "accept") {
      MarkHandled(*iq);
      // The result goes out before the event is raised.
      SendGenericResult(*iq);
      if (PeerSession(sid, from) && OnStreamAccepted) {
        Raise("onstreamaccepted", [&] { OnStreamAccepted(sid); });
      }
    } else if (type == "candidates") {
      HandleCandidates(*iq, session, &session);
    } else if (type == "transport-info") {
      // Without a p2p transport element, holder is null and the iq is only answered.
      HandleCandidates(*iq, session, xml::FindXML(&session, kP2PTransportPath));
    }
    // any other type stays unanswered: the engine's error
  } catch (const EXMPPJingleException& e) {
    Debug(e.what(), true);
    throw;
  }
}

void TXMPPJingle::HandleInitiate(TXMLObject& iq, TXMLObject& session) {
  const std::string from = iq.Attr("from"), sid = session.Attr("id");
  // A session that is somebody else's, or one we have, is not taken (the engine's error
  // answers it): the first match of an id would otherwise be the wrong one.
  if (sid.empty() || FindSession(sid) || !SameJid(session.Attr("initiator"), from)) {
    Debug("initiate refused: session \"" + sid + "\" from " + from, true);
    return;
  }
  // Only call and share namespaces are taken; anything else is left to the engine's error answer.
  const TXMLObject* description = session.FindChild("description");
  const std::string ns = description ? description->Attr("xmlns") : std::string();
  if (ns != kPhoneNs && ns != kShareNs) {
    Debug("initiate refused: no call or share from " + from, true);
    return;
  }
  auto record = std::make_unique<TSessionObj>();
  record->SessionNode = session.Clone();
  // The clone keeps the sender's JID as "from", so PeerSession and the replies address the peer.
  record->SessionNode->SetAttribute("from", iq.GetAttribute("from"));
  TSessionObj* s = record.get();
  sessions_.push_back(std::move(record));
  // A share offer takes its own path from here, and the call code below does not run for it.
  if (ns == kShareNs) return ReceiveShareOffer(iq, s);

  MarkHandled(iq);
  if (OnIncomingCall) {
    // The handler may end the session: the codecs it reads are its own copy.
    const auto codecs = s->SessionNode->FindChild("description")->Clone();
    const std::string initiator = s->Initiator();
    Raise("onincomingcall", [&] { OnIncomingCall(initiator, sid, *codecs); });
  }
  SendGenericResult(iq);
  // A handler that ended the session leaves it out of the list, and then no transport is made;
  // otherwise the transport is held until the user answers.
  if (Contains(s)) CreateCallTransport(*s, true);
}

// Candidates match with or without the ses prefix. With none, the iq is only acknowledged and no
// session is looked up.
void TXMPPJingle::HandleCandidates(TXMLObject& iq, TXMLObject& session, TXMLObject* holder) {
  std::vector<const TXMLObject*> candidates;
  if (holder) {
    for (const auto& c : holder->Children()) {
      if (c->Name == "candidate" || c->Name == "ses:candidate") candidates.push_back(c.get());
    }
  }
  const std::string sid = session.Attr("id");
  if (!candidates.empty()) {
    TSessionObj* s = PeerSession(sid, iq.Attr("from"));
    if (!s) {
      // No answer at all, not even the engine's error.
      MarkHandled(iq);
      throw EXMPPJingleException("setcandidate:session not found");
    }
    for (const TXMLObject* e : candidates) {
      p2p::TJingleCandidate c;
      c.SessionId = sid;
      c.Name = e->Attr("name");
      c.Address = e->Attr("address");
      // Unparsable numbers become 0, so port "abc" gives port 0 instead of an error.
      c.Port = ParseInt(e->Attr("port"));
      c.Preference = ParsePreference(e->Attr("preference"));
      c.Username = e->Attr("username");
      c.Password = e->Attr("password");
      c.Protocol = e->Attr("protocol");
      c.Generation = ParseInt(e->Attr("generation"));
      c.CandidateType = e->Attr("type");
      c.Network = ParseInt(e->Attr("network"));
      Debug("sending candidate to component");
      // A session without a transport acknowledges its candidates but uses none of them.
      if (s->Transport) s->Transport->AddRemoteCandidate(sid, c);
    }
  }
  MarkHandled(iq);
  SendGenericResult(iq);
}

// Answers accept, info and transport-accept from the account's full JID with the iq's own id. An
// accept from the session's peer is also reported here, and HandleSession still handles the iq
// afterwards.
void TXMPPJingle::HandleExtraReply(TXMLObject& iq) {
  const TXMLObject* session = iq.FindChild("session");
  if (!session) return;
  const std::string& type = session->GetAttribute("type");
  if (type != "transport-accept" && type != "accept" && type != "info") return;
  TXMPP& x = *XMPP();
  x.SendXML("<iq to=\"" + Out(iq, "from") + "\" id=\"" + Out(iq, "id") +
            "\" type=\"result\" from=\"" + EscapeXML(x.FullJid()) + "\"/>");
  const std::string sid = session->Attr("id");
  if (type == "accept" && PeerSession(sid, iq.Attr("from")) && OnStreamAccepted) {
    Raise("onstreamaccepted", [&] { OnStreamAccepted(sid); });
  }
}

}  // namespace quillet::jingle
