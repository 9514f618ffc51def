/*
 * Implements TXMPPFile, the stream-initiation file-transfer component on an XMPP engine. Offers
 * leave through OfferFile and arrive at HandleOffer through handlers registered at login; each
 * transfer is a TTransferRecord in transfers_, found by stream id, and each request we send is
 * kept in pending_ with a Wait kind that chooses the handler for its answer. A SOCKS5 transfer
 * hands its file stream to a tsocks5thread worker, whose messages come back on the engine's loop
 * through window_ to OnWorkerMessage. Records leave transfers_ through RemoveTransfer, which also
 * cancels their requests and timer and deletes an unfinished partial file.
 */
#include "filetransfer/xmppfile.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/crypto.h"
#include "xml/registry.h"
#include "xmpp/stanzaerror.h"

namespace quillet::filetransfer {

namespace fs = std::filesystem;
using xml::EscapeXML;
using xml::FindXML;
using xml::TXMLHandler;
using xml::TXMLObject;
using xmpp::TXMPP;

using xmpp::SameJid;

namespace {

// HandleOffer is given the file element and reaches si and iq through Parent().
const char kOfferPath[] =
    "/iq[@type=\"set\"]/si[@xmlns=\"http://jabber.org/protocol/si\"]"
    "[@profile=\"http://jabber.org/protocol/si/profile/file-transfer\"]"
    "/file[@xmlns=\"http://jabber.org/protocol/si/profile/file-transfer\"]/";
// HandleStreamhosts is given the query element and takes the iq from its parent.
const char kStreamhostsPath[] =
    "/iq[@type=\"set\"]/query[@xmlns=\"http://jabber.org/protocol/bytestreams\"]/";
// Searched from the answering iq in HandleOfferReply to the stream method the peer chose.
const char kMethodPath[] =
    "si/feature[@xmlns=\"http://jabber.org/protocol/feature-neg\"]/x/field[@var=\"stream-method\"]"
    "/value";
const char kStanzasNs[] = "urn:ietf:params:xml:ns:xmpp-stanzas";


// 404 for a streamhost that could not be reached, else the generic error answer.
int ErrorCode(const TXMLObject& iq) {
  // Either the numeric code attribute or the item-not-found condition gives 404; no error child,
  // or any other condition, gives 0.
  const TXMLObject* error = iq.FindChild("error");
  if (!error) return 0;
  if (error->GetAttribute("code") == "404" ||
      xmpp::StanzaErrorCondition(*error) == "item-not-found") {
    return 404;
  }
  return 0;
}

template <class F>
void Swallowed(F&& f) {
  try {
    f();
  } catch (...) {
    // what the application's handler raises is not ours to report
  }
}

}  // namespace

TXMPPFile::~TXMPPFile() {
  // Set first, so worker messages still delivered during teardown are ignored by OnWorkerMessage.
  destroying_ = true;
  SetXMPP(nullptr);
  // Records are destroyed, stopping their workers, before window_ goes, so no worker posts to a
  // freed target.
  RemoveAll();
  window_.reset();
}

void TXMPPFile::SetSavePath(std::string path) {
  // An empty path stays empty; HandleOffer then saves in the current folder.
  if (!path.empty() && path.back() != '/') path += '/';
  save_path_ = std::move(path);
}

void TXMPPFile::Debug(const std::string& text, bool exception) const {
  if (TXMPP* x = XMPP(); x && x->OnDebug) x->OnDebug(text, exception);
}

PTransferRecord TXMPPFile::FindTransfer(const std::string& sid) const {
  for (const auto& r : transfers_) {
    // First match; HandleOffer refuses a duplicate stream id, so a received id is unique.
    if (r->Sid == sid) return r.get();
  }
  return nullptr;
}

PTransferRecord TXMPPFile::FindByIqId(const std::string& id) const {
  for (const auto& r : transfers_) {
    // IqId is replaced at each request of a transfer, so only its current request is found.
    if (r->IqId == id) return r.get();
  }
  return nullptr;
}

// ---- hooks ----

void TXMPPFile::DoXMPPChanged(TXMPP* previous) {
  // Unchanged engine: running transfers are kept.
  if (previous == XMPP()) return;
  if (previous) DropHandlers(previous);
  // Workers report to the loop of the engine they were started for.
  RemoveAll();
  window_.reset();
  if (TXMPP* x = XMPP()) {
    window_ = std::make_unique<platform::MessageTarget>(
        x->Loop(),
        [this](uint32_t code, platform::Payload p) { OnWorkerMessage(code, std::move(p)); });
  }
}

TXMLHandler TXMPPFile::HandlerFor(Wait wait, TXMPPFile* self) {
  // The same handler value is used to register and to unregister, so each Wait must always map to
  // the same member.
  switch (wait) {
    case Wait::kOfferReply:
      return TXMLHandler::Of<&TXMPPFile::HandleOfferReply>(self);
    case Wait::kStreamhostReply:
      return TXMLHandler::Of<&TXMPPFile::HandleStreamhostReply>(self);
    case Wait::kActivation:
      return TXMLHandler::Of<&TXMPPFile::HandleActivation>(self);
    case Wait::kProxyAddress:
      // Falls to the final return, which also covers values outside the enum.
      break;
  }
  return TXMLHandler::Of<&TXMPPFile::HandleProxyAddress>(self);
}

void TXMPPFile::DropHandlers(TXMPP* engine) {
  auto drop = [engine](const std::string& path, TXMLHandler h) {
    try {
      engine->UnregisterXML(path, h);
    } catch (const xml::EXMLError&) {
      // gone with the connection already
    }
  };
  // Only what DoLoggedIn registered is unregistered, so nothing is unregistered twice.
  if (handlers_registered_) {
    drop(kOfferPath, TXMLHandler::Of<&TXMPPFile::HandleOffer>(this));
    drop(kStreamhostsPath, TXMLHandler::Of<&TXMPPFile::HandleStreamhosts>(this));
  }
  pending_.Forget(engine);
  handlers_registered_ = false;
}

void TXMPPFile::DoLoggedIn() {
  // A new session starts empty; proxies_ is filled again from DoServiceInfo answers. Assumes an
  // engine is attached.
  RemoveAll();
  proxies_.clear();
  pending_.Forget();  // the engine dropped their handlers with the last connection
  TXMPP* x = XMPP();
  x->RegisterXML(kOfferPath, TXMLHandler::Of<&TXMPPFile::HandleOffer>(this));
  x->RegisterXML(kStreamhostsPath, TXMLHandler::Of<&TXMPPFile::HandleStreamhosts>(this));
  handlers_registered_ = true;
}

void TXMPPFile::DoDisconnected() {
  // Every registration went with the connection; running bytestreams go on without it.
  pending_.Forget();
  // Transfers stay: workers keep their own SOCKS5 connections, though no answers reach the
  // handlers any more.
  handlers_registered_ = false;
}

void TXMPPFile::DoGetFeatures(std::vector<std::string>& features) {
  features.emplace_back(kSiNs);
  features.emplace_back(kFileTransferNs);
  // toJingle is never advertised here.
  for (TTransferOption o : {toIBB, toOBB, toSOCKS5}) {
    if (HasOption(transfer_modes_, o)) features.emplace_back(MethodNamespace(o));
  }
}

void TXMPPFile::DoServiceInfo(TXMLObject& info) {
  const TXMLObject* query = info.FindChild("query");
  if (!query) return;
  bool proxy = false;
  // One proxy/bytestreams identity among the children is enough.
  for (const auto& c : query->Children()) {
    proxy |= c->Name == "identity" && c->Attr("category") == "proxy" &&
             c->Attr("type") == "bytestreams";
  }
  const std::string from = info.Attr("from");
  TXMPP* x = XMPP();
  if (!proxy || from.empty() || !x) return;
  // The proxy's own answer names the address its streamhost listens on.
  const std::string id = x->NextId();
  try {
    Request(id, Pending{Wait::kProxyAddress, {}, from},
            "<iq id=\"" + id + "\" to=\"" + EscapeXML(from) + "\" type=\"get\"><query xmlns=\"" +
                std::string(kBytestreamsNs) + "\"/></iq>");
  } catch (const std::exception& e) {
    Debug("bytestreams proxy " + from + ": " + e.what(), true);
  }
}

// ---- requests and their answers ----

void TXMPPFile::Request(const std::string& id, Pending pending, const std::string& xml) {
  TXMPP* x = XMPP();
  if (!x) throw xmpp::EXMPPException("Not connected");
  // Copied before pending is moved into Send.
  const std::string to = pending.from;
  const TXMLHandler handler = HandlerFor(pending.wait, this);
  pending_.Send(*x, id, to, handler, std::move(pending), xml);
}

std::optional<TXMPPFile::Pending> TXMPPFile::Answered(TXMLObject& iq, Wait wait) {
  // Must pass the handler Request used for this Wait, since pending_ is given both.
  return pending_.Answered(*XMPP(), iq, HandlerFor(wait, this));
}

void TXMPPFile::DropPending(const std::string& sid) {
  // Proxy address requests carry no sid and are kept, so dropping a transfer never cancels proxy
  // discovery.
  pending_.DropIf(XMPP(),
                  [&](const Pending& p) { return p.sid == sid && p.wait != Wait::kProxyAddress; });
}

void TXMPPFile::HandleProxyAddress(TXMLObject& iq) {
  if (!Answered(iq, Wait::kProxyAddress)) return;
  if (iq.GetAttribute("type") != "result") return;
  const TXMLObject* query = iq.FindChild("query");
  if (!query) return;
  for (const auto& c : query->Children()) {
    // Streamhosts without a jid cannot be named in streamhost-used, so they are skipped.
    if (c->Name != "streamhost" || c->GetAttribute("jid").empty()) continue;
    auto copy = c->Clone();
    // Sent on to peers as it is: the proxy's text must not become our markup.
    xml::EncodeParsedTree(*copy);
    const std::string text = copy->GetXML();
    // Deduplicated by the serialized text: the same jid with another host is kept as a second
    // entry.
    const bool known = std::any_of(proxies_.begin(), proxies_.end(),
                                   [&](const auto& p) { return p->GetXML() == text; });
    if (!known) proxies_.push_back(std::move(copy));
  }
}

// ---- offering ----

std::string TXMPPFile::OfferFile(const std::string& jid, const std::string& filename,
                                 int64_t length, int64_t start, const std::string& description) {
  TXMPP* x = XMPP();
  // Failures give kOfferFailed instead of an exception.
  if (!x) return std::string(kOfferFailed);
  auto record = std::make_unique<TTransferRecord>();
  TTransferRecord& r = *record;
  try {
    r.Stream = TFileStream::OpenRead(filename);
    r.IqId = x->NextId();
    // Built from the iq id, so ids differ as long as the engine's ids do.
    r.Sid = "file" + r.IqId;
    r.FileName = fs::path(filename).filename().string();
    r.ToJid = jid;
    r.Methods = transfer_modes_;
    // SOCKS5 is offered only with a known proxy, because the streamhost list we send holds proxies
    // only.
    if (proxies_.empty()) r.Methods &= TTransferOptions(~OptionBit(toSOCKS5));
    r.Size = r.Stream->Size();
    // On a 100-byte file, start 10 with length 0 gives offset 10, length 90 and a range element;
    // start 0 with length 0 gives the whole file and none.
    const auto range = TransferRange(r.Size, start, length);
    if (!range) throw EXMPPFileException("the range leaves the file");
    r.Start = range->Start;
    r.Length = range->Length;
  } catch (const std::exception& e) {
    Debug("file offer of " + filename + " failed: " + e.what(), true);
    return std::string(kOfferFailed);
  }

  // size is always the whole file size, not the range length.
  std::string xml = "<iq type=\"set\" id=\"" + EscapeXML(r.IqId) + "\" to=\"" + EscapeXML(jid) +
                    "\"><si xmlns=\"" + std::string(kSiNs) + "\" id=\"" + EscapeXML(r.Sid) +
                    "\" mime-type=\"text/plain\" profile=\"" + std::string(kFileTransferNs) +
                    "\"><file xmlns=\"" + std::string(kFileTransferNs) + "\" name=\"" +
                    EscapeXML(r.FileName) + "\" size=\"" + std::to_string(r.Size) + "\">";
  if (!description.empty()) xml += "<desc>" + EscapeXML(description) + "</desc>";
  // Only part of the file: the receiver must know which bytes come.
  if (r.Start != 0 || r.Length != r.Size - r.Start) {
    xml += "<range offset=\"" + std::to_string(r.Start) + "\" length=\"" +
           std::to_string(r.Length) + "\"/>";
  }
  xml += "</file><feature xmlns=\"" + std::string(kFeatureNegNs) +
         "\"><x xmlns=\"jabber:x:data\" type=\"form\"><field var=\"stream-method\" "
         "type=\"list-single\">";
  for (TTransferOption o : {toIBB, toOBB, toSOCKS5}) {
    if (HasOption(r.Methods, o)) {
      xml += "<option><value>" + std::string(MethodNamespace(o)) + "</value></option>";
    }
  }
  xml += "</field></x></feature></si></iq>";

  const std::string sid = r.Sid;
  // Pushed before sending, so an answer can already find the record.
  transfers_.push_back(std::move(record));
  try {
    Request(r.IqId, Pending{Wait::kOfferReply, sid, jid}, xml);
  } catch (const std::exception& e) {
    Debug("file offer to " + jid + " failed: " + e.what(), true);
    RemoveTransfer(FindTransfer(sid));
    return std::string(kOfferFailed);
  }
  return sid;
}

PTransferRecord TXMPPFile::AnsweredTransfer(TXMLObject& iq, Wait wait) {
  auto p = Answered(iq, wait);
  if (!p) return nullptr;
  PTransferRecord r = FindTransfer(p->sid);
  // IqId changes at each step, so an answer to an earlier request of the same transfer is dropped
  // here.
  if (!r || r->IqId != iq.GetAttribute("id")) {
    Debug("file transfer record not found", true);
    return nullptr;
  }
  return r;
}

void TXMPPFile::HandleOfferReply(TXMLObject& iq) {
  PTransferRecord r = AnsweredTransfer(iq, Wait::kOfferReply);
  if (!r) return;
  const std::string sid = r->Sid;
  const std::string& type = iq.GetAttribute("type");
  if (type == "error") {
    // Removed before the callback, so the application sees the transfer already gone.
    RemoveTransfer(r);
    const std::string condition = xmpp::StanzaErrorCondition(iq, "forbidden");
    if (OnStreamRejected) Swallowed([&] { OnStreamRejected(sid, condition); });
    return;
  }
  // Any other type leaves the record as it is.
  if (type != "result") return;
  if (OnStreamAccepted) Swallowed([&] { OnStreamAccepted(sid); });
  // The callback may have removed the record and freed r.
  r = FindTransfer(sid);  // the application may have dropped it
  if (!r) return;
  try {
    const TXMLObject* value = FindXML(&iq, kMethodPath);
    if (!value) throw EXMPPFileException("expected xml tag not found");
    const auto method = MethodFromNamespace(value->Text);
    // The chosen method must be one of the three, enabled now, and among those we offered.
    if (!method || !HasOption(transfer_modes_, *method) || !HasOption(r->Methods, *method)) {
      throw EXMPPFileException("transfermode not supported");
    }
    r->Accepted = 1;
    // In-band and out-of-band streams carry no data in this program.
    if (*method != toSOCKS5) return;
    // A fresh id, so AnsweredTransfer matches the streamhost reply and nothing older.
    r->IqId = XMPP()->NextId();
    std::string xml = "<iq type=\"set\" to=\"" + EscapeXML(r->ToJid) + "\" id=\"" +
                      EscapeXML(r->IqId) + "\"><query xmlns=\"" + std::string(kBytestreamsNs) +
                      "\" sid=\"" + EscapeXML(sid) + "\" mode=\"tcp\">";
    // Proxies go out in discovery order, already encoded by HandleProxyAddress.
    for (const auto& proxy : proxies_) proxy->AppendXML(xml);
    xml += "</query></iq>";
    Request(r->IqId, Pending{Wait::kStreamhostReply, sid, r->ToJid}, xml);
  } catch (const std::exception& e) {
    Debug(std::string("file offer ") + sid + ": " + e.what(), true);
  }
}

void TXMPPFile::HandleStreamhostReply(TXMLObject& iq) {
  PTransferRecord r = AnsweredTransfer(iq, Wait::kStreamhostReply);
  if (!r) return;
  const std::string sid = r->Sid;
  const std::string& type = iq.GetAttribute("type");
  // Removed with OnStreamRejected called with "cancel".
  if (type == "cancel") {
    RemoveTransfer(r);
    if (OnStreamRejected) Swallowed([&] { OnStreamRejected(sid, "cancel"); });
    return;
  }
  if (type == "error") {
    RemoveTransfer(r);
    RaiseStreamError(sid, ErrorCode(iq));
    return;
  }
  const TXMLObject* used = FindXML(&iq, "query/streamhost-used");
  const std::string jid = used ? used->Attr("jid") : std::string();
  const TXMLObject* proxy = nullptr;
  for (const auto& c : proxies_) {
    if (!jid.empty() && c->Attr("jid") == jid) {
      proxy = c.get();
      break;
    }
  }
  // A missing or unknown streamhost-used jid removes the transfer with no callback.
  if (type != "result" || !proxy) {
    RemoveTransfer(r);
    return;
  }
  TStreamhost host{jid, proxy->Attr("host"), uint16_t(0)};
  const int64_t port = ParseFileSize(proxy->Attr("port"));
  // An unreadable or out-of-range port leaves 0, which the worker can never reach.
  if (port > 0 && port <= 65535) host.Port = uint16_t(port);
  std::string to = iq.Attr("to");
  if (to.empty()) to = XMPP()->FullJid();
  // The hash is SHA-1 of sid, initiator JID and target JID; here we are the initiator ("to", or
  // our own full JID) and the peer the target. HandleStreamhosts puts the same three in the same
  // order from the other side, so both ends name one stream.
  StartWorker(r, {host}, platform::Sha1Hex(sid + to + iq.Attr("from")));
}

void TXMPPFile::HandleActivation(TXMLObject& iq) {
  PTransferRecord r = AnsweredTransfer(iq, Wait::kActivation);
  if (!r) return;
  if (!r->Worker) {
    Debug("file transfer record not found", true);
    return;
  }
  // Only a result activates; any other answer removes the transfer and reports code 0.
  if (iq.GetAttribute("type") == "result") {
    r->Worker->SetActivated();
    return;
  }
  // The proxy would not join the two connections: nothing can flow.
  const std::string sid = r->Sid;
  RemoveTransfer(r);
  RaiseStreamError(sid, 0);
}

// ---- receiving ----

void TXMPPFile::RefuseOffer(const TXMLObject& iq, const std::string& error) {
  const std::string from = iq.Attr("from");
  Debug("file offer from " + from + " refused: " + error);
  ReportRefused(from, iq, error);
  if (TXMPP* x = XMPP()) {
    // Answers with bad-request (400, modify) and the reason; OnOfferRefused gets the same reason
    // first.
    x->SendXML("<iq type=\"error\" to=\"" + xml::AttributeForSending(iq.GetAttribute("from")) +
               "\" id=\"" + xml::AttributeForSending(iq.GetAttribute("id")) +
               "\"><error code=\"400\" type=\"modify\"><bad-request xmlns=\"" + kStanzasNs +
               "\"/><text xmlns=\"" + kStanzasNs + "\">" + EscapeXML(error) +
               "</text></error></iq>");
  }
}

void TXMPPFile::HandleOffer(TXMLObject& file) {
  TXMLObject* si = file.Parent();
  TXMLObject* iq = si ? si->Parent() : nullptr;
  if (!iq) return;
  auto record = std::make_unique<TTransferRecord>();
  TTransferRecord& r = *record;
  r.Size = ParseFileSize(file.Attr("size"));
  int64_t offset = 0, length = 0;
  if (const TXMLObject* range = file.FindChild("range")) {
    offset = ParseFileSize(range->Attr("offset"));
    length = ParseFileSize(range->Attr("length"));
  }
  std::string description;
  if (const TXMLObject* desc = file.FindChild("desc")) description = desc->Text;
  if (const TXMLObject* field = FindXML(si, "feature/x/field[@var=\"stream-method\"]")) {
    for (const auto& option : field->Children()) {
      if (option->Name != "option") continue;
      const TXMLObject* value = option->FindChild("value");
      if (!value) continue;
      // Only ibb and bytestreams are recorded; an obb option is ignored.
      if (value->Text == kIbbNs) r.Methods |= OptionBit(toIBB);
      if (value->Text == kBytestreamsNs) r.Methods |= OptionBit(toSOCKS5);
    }
  }
  // Ours to answer, whatever the answer is.
  iq->SetAttribute("type", "result");
  r.IqId = iq->Attr("id");
  r.FromJid = iq->Attr("from");
  r.Sid = si->Attr("id");
  r.FileName = file.Attr("name");

  // A missing or bad size gives 0: with no range the offer passes as {0, 0}, with offset 5 it is
  // refused as "Bad range".
  const auto range = TransferRange(r.Size, offset, length);
  if (!range) return RefuseOffer(*iq, "Bad range");
  r.Start = range->Start;
  r.Length = range->Length;
  if (r.Sid.empty() || FindTransfer(r.Sid)) return RefuseOffer(*iq, "Bad stream id");
  const auto name = SafeFileName(r.FileName);
  if (!name) return RefuseOffer(*iq, "Bad file name");
  // Too many undecided offers are declined with 403 instead of the 400 refusal.
  if (OverOfferCap(r.FromJid)) {
    Debug("file offer from " + r.FromJid + " declined: too many undecided offers");
    ReportRefused(r.FromJid, *iq, "Too many undecided offers");
    return SendDecline(r.FromJid, r.IqId, "Too many undecided offers");
  }

  // The partial file is made only when the user accepts; until then the name is the one
  // free now.
  r.SaveDir = save_path_.empty() ? fs::path(".") : fs::path(save_path_);
  // Only free at this moment; CreatePartialFile chooses again on acceptance.
  r.LocalName = FreeLocalName(r.SaveDir, *name);
  if (r.LocalName.empty()) return RefuseOffer(*iq, "Cannot store the file");

  const std::string sid = r.Sid, from = r.FromJid, local = r.LocalName;
  const int64_t size = r.Size;
  const TTransferOptions methods = r.Methods;
  transfers_.push_back(std::move(record));
  platform::EventLoop& loop = XMPP()->Loop();
  // One-shot timer; the loop is kept with its id so StopOfferTimer cancels it on the loop that
  // started it.
  offer_timers_[sid] = {&loop, loop.StartTimer(undecided_timeout_, false,
                                               [this, sid] { ExpireOffer(sid); })};
  if (OnIncomingFile) {
    try {
      OnIncomingFile(from, sid, local, size, description, 0, size, methods);
    } catch (const std::exception& e) {
      Debug(std::string("onincomingfile: ") + e.what(), true);
    }
  }
}

void TXMPPFile::AcceptFile(const std::string& sid, TTransferOption method) {
  PTransferRecord r = FindTransfer(sid);
  if (!r || r->FromJid.empty() || r->Accepted) throw EXMPPFileException("streamid not found");
  // An offer the peer cannot serve, or a disabled method, is declined and removed before the
  // throw.
  if (!HasOption(r->Methods, method)) {
    RejectFile(sid);
    throw EXMPPFileException("transfermode not supported");
  }
  if (!HasOption(transfer_modes_, method)) {
    RejectFile(sid);
    throw EXMPPFileException("transfermode disabled");
  }
  TXMPP* x = XMPP();
  if (!x) throw xmpp::EXMPPException("Not connected");
  try {
    // The name is derived again from the offer, falling back to LocalName.
    CreatePartialFile(*r, SafeFileName(r->FileName).value_or(r->LocalName));
  } catch (const std::exception& e) {
    const std::string why = std::string("cannot store the file: ") + e.what();
    Debug("file offer " + sid + ": " + why, true);
    RejectFile(sid);
    throw EXMPPFileException(why);
  }
  // The timer stops only once the file exists; a failed accept has already removed the record.
  StopOfferTimer(sid);
  x->SendXML("<iq type=\"result\" to=\"" + EscapeXML(r->FromJid) + "\" id=\"" + EscapeXML(r->IqId) +
             "\"><si xmlns=\"" + std::string(kSiNs) + "\"><feature xmlns=\"" +
             std::string(kFeatureNegNs) +
             "\"><x xmlns=\"jabber:x:data\" type=\"submit\"><field var=\"stream-method\"><value>" +
             std::string(MethodNamespace(method)) + "</value></field></x></feature></si></iq>");
  // From now on HandleStreamhosts accepts streamhosts, and the offer no longer counts against the
  // cap.
  r->Accepted = 1;
}

void TXMPPFile::RejectFile(const std::string& sid) {
  PTransferRecord r = FindTransfer(sid);
  if (!r) throw EXMPPFileException("streamid not found");
  // A decline goes only to an undecided received offer; any other record is just removed.
  if (!r->FromJid.empty() && !r->Accepted) SendDecline(r->FromJid, r->IqId, "Offer Declined");
  RemoveTransfer(r);
}

void TXMPPFile::ReportRefused(const std::string& from, const TXMLObject& iq,
                              const std::string& reason) {
  const TXMLObject* si = iq.FindChild("si");
  const std::string sid = si ? si->Attr("id") : std::string();
  if (OnOfferRefused) Swallowed([&] { OnOfferRefused(from, sid, reason); });
}

void TXMPPFile::SendDecline(const std::string& to, const std::string& id,
                            const std::string& text) {
  TXMPP* x = XMPP();
  // Skipped when no engine is attached or it is not active.
  if (!x || !x->Active()) return;
  x->SendXML("<iq to=\"" + EscapeXML(to) + "\" type=\"error\" id=\"" + EscapeXML(id) +
             "\"><error code=\"403\" type=\"cancel\"><forbidden xmlns=\"" + kStanzasNs +
             "\"/><text xmlns=\"" + kStanzasNs + "\">" + EscapeXML(text) + "</text></error></iq>");
}

bool TXMPPFile::OverOfferCap(const std::string& from) const {
  return filetransfer::OverUndecidedCap(transfers_, from);
}

void TXMPPFile::ExpireOffer(const std::string& sid) {
  // Erased first, so RemoveTransfer's StopOfferTimer does not stop a timer that has already fired.
  offer_timers_.erase(sid);  // a one-shot timer: it is finished
  PTransferRecord r = FindTransfer(sid);
  if (!r || r->FromJid.empty() || r->Accepted) return;
  Debug("file offer " + sid + " from " + r->FromJid + " not answered in time: declined");
  SendDecline(r->FromJid, r->IqId, "Offer Declined");
  RemoveTransfer(r);
  // Reported after removal, so the application sees the offer already gone.
  RaiseStreamError(sid, 408);
}

void TXMPPFile::StopOfferTimer(const std::string& sid) {
  auto it = offer_timers_.find(sid);
  if (it == offer_timers_.end()) return;
  it->second.first->StopTimer(it->second.second);
  offer_timers_.erase(it);
}

void TXMPPFile::HandleStreamhosts(TXMLObject& query) {
  if (!HasOption(transfer_modes_, toSOCKS5)) return;
  TXMLObject* iq = query.Parent();
  if (!iq) return;
  PTransferRecord r = FindTransfer(query.Attr("sid"));
  const std::string from = iq->Attr("from");
  // Only the peer that offered, only once the user has accepted, and only once: anything
  // else gets the engine's service-unavailable.
  if (!r || r->FromJid.empty() || r->FromJid != from || !r->Accepted || r->Worker || !r->Stream) {
    return;
  }
  iq->SetAttribute("type", "result");
  // Replaced, so WorkerConnected and WorkerResult answer this request.
  r->IqId = iq->Attr("id");
  std::vector<TStreamhost> hosts;
  for (const auto& c : query.Children()) {
    if (c->Name != "streamhost") continue;
    // Every streamhost is kept in order, ones without a usable port included; the worker tries
    // them in turn.
    TStreamhost h{c->Attr("jid"), c->Attr("host"), uint16_t(0)};
    const int64_t port = ParseFileSize(c->Attr("port"));
    if (port > 0 && port <= 65535) h.Port = uint16_t(port);
    hosts.push_back(std::move(h));
  }
  std::string to = iq->Attr("to");
  if (to.empty()) to = XMPP()->FullJid();
  StartWorker(r, std::move(hosts), platform::Sha1Hex(r->Sid + from + to));
}

// ---- the worker ----

void TXMPPFile::StartWorker(PTransferRecord r, std::vector<TStreamhost> hosts,
                            const std::string& destination) {
  // Needs window_, so an engine must be attached; each worker gets a new serial so messages from
  // an earlier one are recognised.
  auto w = std::make_unique<tsocks5thread>(window_->GetPoster(), ++next_worker_);
  w->Streamhosts = std::move(hosts);
  w->Destination = destination;
  w->Sid = r->Sid;
  w->Start = r->Start;
  w->Length = r->Length;
  // An empty ToJid means we receive.
  if (r->ToJid.empty()) {
    w->ReceiveStream = std::move(r->Stream);
  } else {
    w->SendStream = std::move(r->Stream);
  }
  r->Worker = std::move(w);
  // Started only after every field is set, since the fields then belong to the worker.
  r->Worker->Resume();
}

void TXMPPFile::OnWorkerMessage(uint32_t code, platform::Payload payload) {
  if (destroying_) return;
  auto m = payload.Take<TSocksMessage>();
  if (!m) return;
  PTransferRecord r = FindTransfer(m->Sid);
  // From a worker that is gone: its transfer was dropped.
  if (!r || !r->Worker || r->Worker->Serial() != m->Worker) return;
  try {
    switch (code) {
      case WM_SOCKS_CONNECTED:
        WorkerConnected(r, m->Text);
        break;
      case WM_SOCKS_FINISHED:
        RemoveTransfer(r);
        break;
      case WM_SOCKS_RESULT:
        WorkerResult(r, int(m->Value), m->Text);
        break;
      case WM_SOCKS_PROGRESS: {
        // Cleared before reading, so the worker may post the next message; the count read can be
        // newer than the message's own value.
        r->Worker->ProgressTaken();
        const int64_t count = r->Worker->Transferred();
        if (OnStreamStatus) OnStreamStatus(m->Sid, count);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    Debug("file transfer " + m->Sid + ": " + e.what(), true);
  }
}

void TXMPPFile::WorkerConnected(PTransferRecord r, const std::string& streamhost) {
  TXMPP* x = XMPP();
  if (!x) return;
  // As receiver, answers the initiator's streamhost request naming the streamhost used.
  if (r->ToJid.empty()) {
    x->SendXML("<iq type=\"result\" to=\"" + EscapeXML(r->FromJid) + "\" id=\"" +
               EscapeXML(r->IqId) + "\"><query xmlns=\"" + std::string(kBytestreamsNs) +
               "\"><streamhost-used jid=\"" + EscapeXML(streamhost) + "\"/></query></iq>");
    return;
  }
  // As initiator, asks the streamhost to join our connection to the target's; HandleActivation
  // then calls SetActivated.
  r->IqId = x->NextId();
  Request(r->IqId, Pending{Wait::kActivation, r->Sid, streamhost},
          "<iq type=\"set\" to=\"" + EscapeXML(streamhost) + "\" id=\"" + EscapeXML(r->IqId) +
              "\"><query xmlns=\"" + std::string(kBytestreamsNs) + "\" sid=\"" + EscapeXML(r->Sid) +
              "\"><activate>" + EscapeXML(r->ToJid) + "</activate></query></iq>");
}

void TXMPPFile::WorkerResult(PTransferRecord r, int code, const std::string& why) {
  const std::string sid = r->Sid;
  // As receiver, an unreachable streamhost answers the initiator's request with item-not-found.
  if (code == 404 && !r->FromJid.empty()) {
    if (TXMPP* x = XMPP(); x && x->Active()) {
      x->SendXML("<iq type=\"error\" to=\"" + EscapeXML(r->FromJid) + "\" id=\"" +
                 EscapeXML(r->IqId) +
                 "\"><error code=\"404\" type=\"cancel\"><item-not-found "
                 "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
    }
  }
  std::string received;
  if (code == 200 && r->ToJid.empty()) {
    // Must run before RemoveTransfer: it sets Completed, without which the renamed file's partial
    // path would be deleted. A failed rename turns success into 408.
    received = Complete(r);
    if (received.empty()) code = 408;
  }
  if (!why.empty()) Debug("file transfer " + sid + " failed: " + why);
  RemoveTransfer(r);
  if (!received.empty() && OnFileReceived) {
    try {
      OnFileReceived(sid, received);
    } catch (const std::exception& e) {
      Debug(std::string("onfilereceived: ") + e.what(), true);
    }
  }
  // Also called with 200 on success.
  RaiseStreamError(sid, code);
}

std::string TXMPPFile::Complete(PTransferRecord r) {
  std::string error;
  std::string path = CompletePartialFile(*r, error);
  if (path.empty()) Debug(error, true);
  return path;
}

void TXMPPFile::RaiseStreamError(const std::string& sid, int code) {
  if (!OnStreamError) return;
  // The callback's result is not read.
  int result = 0;
  try {
    OnStreamError(sid, code, result);
  } catch (const std::exception& e) {
    Debug(std::string("onstreamerror: ") + e.what(), true);
  }
}

void TXMPPFile::RemoveTransfer(PTransferRecord r) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(),
                         [r](const auto& p) { return p.get() == r; });
  if (it == transfers_.end()) return;
  // Taken out of transfers_ first, so callbacks reached from here no longer find it.
  std::unique_ptr<TTransferRecord> record = std::move(*it);
  transfers_.erase(it);
  DropPending(record->Sid);
  StopOfferTimer(record->Sid);
  const bool partial = record->ToJid.empty() && record->PartialCreated && !record->Completed;
  // Taken before the reset, since the record is gone afterwards.
  const fs::path path = record->PartialPath();
  // The worker stops before the file is deleted, so nothing writes to it afterwards.
  record.reset();  // stops the worker and closes the file
  // Never left behind looking like a file that arrived.
  if (partial) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

void TXMPPFile::RemoveAll() {
  while (!transfers_.empty()) RemoveTransfer(transfers_.back().get());
}

}  // namespace quillet::filetransfer
