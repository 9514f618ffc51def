/*
 * Keeps contacts' profile cards and avatars in step with their presences. HandlePresence records
 * each sender's announced photo hash in presence_hashes_, serves a known picture from the on-disk
 * cache through FireAvatar, and otherwise queues a "v"-prefixed JID. The repeating timer's Tick
 * then sends at most one card request per tick, to the bare JID. HandleCard fills a TVcardRec
 * owned by cards_ and indexed by by_jid_, writes a new picture to the cache under its SHA-1 name
 * and re-sends presence, into which DoBuildPresence puts own_hash_. The handlers exist only after
 * DoLoggedIn registers them on the engine.
 */
#include "xmpp/vcard.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/crypto.h"
#include "xml/parser.h"
#include "xml/registry.h"

namespace quillet::xmpp {

using xml::EscapeXML;
using xml::FindXML;
using xml::TXMLHandler;
using xml::TXMLObject;

namespace {

const char kPresencePath[] = "/presence/";
const char kCardPath[] = "/iq[@type=\"result\"]/vCard[@xmlns=\"vcard-temp\"]";
const char kUpdateNs[] = "vcard-temp:x:update";

// A hash from a peer names a file in the cache: only the 40-digit form may do that.
bool IsSha1Hex(std::string_view h) {
  // Either letter case passes. A name of any other length or with any other character is refused
  // before it can touch the file system.
  if (h.size() != 40) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    // Only A–F need lowering because ReadCached calls this after IsSha1Hex has limited the input
    // to hex digits, so "ABC1…" and "abc1…" name the same cache file.
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  }
  return s;
}

std::string TextAt(const TXMLObject& e, std::string_view path) {
  // Gives empty text both when the path is missing and when the element has no text, so callers
  // cannot tell the two apart.
  const TXMLObject* f = FindXML(&e, path);
  return f ? f->Text : std::string();
}

// A TEL or ADR child of the card whose marker children include both names.
const TXMLObject* Marked(const TXMLObject& card, std::string_view name, std::string_view a,
                         std::string_view b = {}) {
  // Returns the first matching child in document order, and a later one with the same markers is
  // ignored. With b empty only marker a is needed, as the ADR lookups use.
  for (const auto& c : card.Children()) {
    if (c->Name == name && c->FindChild(a) && (b.empty() || c->FindChild(b))) return c.get();
  }
  return nullptr;
}

std::string ChildText(const TXMLObject* e, std::string_view name) {
  // A null parent, such as a card without N or ORG, yields empty text, so HandleCard can chain
  // lookups without checks.
  if (!e) return {};
  const TXMLObject* c = e->FindChild(name);
  return c ? c->Text : std::string();
}

void Element(std::string& out, std::string_view name, const std::string& value) {
  // An empty value produces no element at all, so an unset field is left out of a published card.
  if (value.empty()) return;
  out += '<';
  out += name;
  out += '>';
  out += EscapeXML(value);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

void TVcardRec::ClearFields() {
  // Both kept values are moved out before the whole record, PhotoData included, is reset to a
  // default one, then moved back.
  std::string jid = std::move(Jid), hash = std::move(AvatarHash);
  *this = TVcardRec{};
  Jid = std::move(jid);
  AvatarHash = std::move(hash);
}

TXMPPVCard::~TXMPPVCard() {
  // Done here rather than left to the base destructor: by then SetXMPP's call to DoXMPPChanged
  // would no longer reach this class's override, which clears ProfileNick.
  StopTimer();
  SetXMPP(nullptr);
}

void TXMPPVCard::DoXMPPChanged(TXMPP* previous) {
  if (previous) {
    // The old engine must stop calling into this object through its nickname lookup, and a timer
    // on its loop is stopped too.
    previous->ProfileNick = nullptr;
    StopTimer();
  }
  if (TXMPP* x = XMPP()) {
    // Answers from received cards only, for exactly the JID given, and does not start the request
    // timer.
    x->ProfileNick = [this](const std::string& jid) {
      PVcardRec card = FindCard(jid);
      return card ? card->Nickname : std::string();
    };
  }
}

void TXMPPVCard::SetAvatarDir(std::string dir) {
  // Cleared first so a failed creation leaves AvatarDir empty, which turns caching off in
  // ReadCached and HandleCard. Example: "/tmp/av" is stored as "/tmp/av/".
  avatar_dir_.clear();
  if (dir.empty()) return;
  if (dir.back() != '/') dir += '/';
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) return;
  avatar_dir_ = std::move(dir);
  // The index is rebuilt from the folder's file names, and an iteration error ends the scan
  // quietly with what was read so far.
  cached_.clear();
  for (std::filesystem::directory_iterator it(avatar_dir_, ec), end; !ec && it != end;
       it.increment(ec)) {
    cached_.insert(it->path().filename().string());
  }
}

std::string TXMPPVCard::PresenceHash(const std::string& jid) const {
  auto it = presence_hashes_.find(jid);
  return it == presence_hashes_.end() ? std::string() : it->second;
}

// ---- cards ----

PVcardRec TXMPPVCard::FindCard(const std::string& jid, bool start_timer) {
  // Each call restarts the full interval, which keeps request pacing going from HandleCard's
  // lookup.
  if (start_timer) StartTimer();
  auto it = by_jid_.find(jid);
  return it == by_jid_.end() ? nullptr : it->second;
}

PVcardRec TXMPPVCard::AddCard(const std::string& jid) {
  // Records are owned through unique_ptr in cards_ and only ever added, so the raw pointers in
  // by_jid_ and those handed to OnVcard stay valid while this object lives.
  cards_.push_back(std::make_unique<TVcardRec>());
  PVcardRec card = cards_.back().get();
  card->Jid = jid;
  // A presence may have arrived before the card, so its last hash is copied in.
  card->AvatarHash = PresenceHash(jid);
  by_jid_.emplace(jid, card);
  return card;
}

std::vector<std::string> TXMPPVCard::PendingRequests() const {
  std::vector<std::string> out;
  for (const auto& q : queue_) out.push_back(q.substr(1));
  return out;
}

void TXMPPVCard::RequestVCard(const std::string& jid) {
  TXMPP* x = XMPP();
  if (!x) return;
  // Sent at once, bypassing queue and timer. The answer reaches HandleCard through the kCardPath
  // registration made at login, not through its id.
  x->SendXML("<iq to=\"" + EscapeXML(jid) + "\" type=\"get\" id=\"" + x->NextId() +
             "\"><vCard xmlns=\"vcard-temp\"/></iq>");
}

bool TXMPPVCard::ReadCached(const std::string& hash, std::string& data) const {
  // The hash comes from a peer's presence, so it must pass IsSha1Hex before it names a file.
  if (avatar_dir_.empty() || !IsSha1Hex(hash)) return false;
  const std::string name = Lower(hash);
  if (!cached_.count(name)) return false;
  std::ifstream f(avatar_dir_ + name, std::ios::binary);
  if (!f) return false;
  // One byte more than the limit is read so an oversized file shows: with a limit of 100000, a
  // 150000-byte file yields 100001 bytes and is refused, while exactly 100000 passes.
  data.assign(kMaxCachedPicture + 1, '\0');
  f.read(data.data(), std::streamsize(data.size()));
  data.resize(size_t(f.gcount()));
  if (data.size() > kMaxCachedPicture) return false;
  // A damaged file would show the wrong picture for good; fetch the card again instead.
  return platform::Sha1Hex(data) == name;
}

void TXMPPVCard::FireAvatar(const std::string& jid, const std::string& hash,
                            std::string_view data) {
  // An exception from the application's handler goes only to the engine's debug callback, so
  // presence and card handling carry on.
  if (!OnAvatar) return;
  try {
    OnAvatar(jid, hash, data);
  } catch (const std::exception&) {
    if (TXMPP* x = XMPP(); x && x->OnDebug)
      x->OnDebug("onavatar exception jid=\"" + jid + "\"", true);
  }
}

// ---- hooks ----

void TXMPPVCard::DoLoggedIn() {
  TXMPP* x = XMPP();
  // Registered at each login because Ended clears every path registration when a connection ends.
  x->RegisterXML(kPresencePath, TXMLHandler::Of<&TXMPPVCard::HandlePresence>(this));
  x->RegisterXML(kCardPath, TXMLHandler::Of<&TXMPPVCard::HandleCard>(this));
}

void TXMPPVCard::DoDisconnected() {
  // Queued requests belong to the lost connection. Presence hashes and cards stay.
  StopTimer();
  queue_.clear();
}

void TXMPPVCard::DoBuildPresence(TXMLObject& presence) {
  // Every outgoing presence gets the update element, even when it has neither a photo nor a
  // nickname to carry.
  TXMLObject* update = presence.AddChild("x");
  update->SetAttribute("xmlns", kUpdateNs);
  if (!own_hash_.empty()) update->AddChild("photo")->Text = own_hash_;
  if (TXMPP* x = XMPP(); x && !x->Nick().empty()) {
    update->AddChild("nickname")->Text = EscapeXML(x->Nick());
  }
}

// ---- inbound ----

void TXMPPVCard::HandlePresence(TXMLObject& presence) {
  if (presence.GetAttribute("type") == "error") return;
  // The `from` value is the key as written, so each resource of a contact has its own entry.
  const std::string from = presence.Attr("from");
  std::string hash = TextAt(presence, "/x[@xmlns=\"vcard-temp:x:update\"]/photo");
  // Restarting on every presence is what pushes the next request back while presences flood in.
  StartTimer();
  auto [seen, is_new] = presence_hashes_.try_emplace(from);
  // An unchanged hash from a known sender stops here, costing no cache read and no request. A
  // first presence without a photo goes on and reports "no picture".
  if (!is_new && seen->second == hash) return;
  seen->second = hash;
  // Only a card stored under exactly this JID is updated.
  if (PVcardRec card = FindCard(from)) card->AvatarHash = hash;
  if (hash.empty()) {
    FireAvatar(from, {}, {});
    return;
  }
  std::string data;
  if (ReadCached(hash, data)) {
    FireAvatar(from, hash, data);
  } else {
    // Tick fetches the card later, after looking in the cache once more.
    queue_.push_back("v" + from);
  }
}

void TXMPPVCard::HandleCard(TXMLObject& vcard) {
  TXMPP* x = XMPP();
  // The registered path matches the vCard element, so the iq is its parent, and a vCard without
  // one is ignored.
  TXMLObject* iq = vcard.Parent();
  if (!x || !iq) return;
  std::string from = iq->Attr("from");
  // An answer without `from` comes from the own account.
  if (from.empty()) from = x->UserName();
  const bool own = from == x->UserName();
  // Cleared before parsing so an own card without a picture stops the old hash from going out in
  // the presence sent at the end.
  if (own) own_hash_.clear();

  PVcardRec card = FindCard(from, true);
  if (card) {
    // A repeated card for the same JID refills the existing record in place, so pointers already
    // handed out stay valid.
    card->ClearFields();
  } else {
    card = AddCard(from);
  }
  card->FN = ChildText(&vcard, "FN");
  const TXMLObject* n = vcard.FindChild("N");
  card->Family = ChildText(n, "FAMILY");
  card->Given = ChildText(n, "GIVEN");
  card->Middle = ChildText(n, "MIDDLE");
  card->Nickname = ChildText(&vcard, "NICKNAME");
  card->URL = ChildText(&vcard, "URL");
  card->BDay = ChildText(&vcard, "BDAY");
  const TXMLObject* org = vcard.FindChild("ORG");
  card->OrgName = ChildText(org, "ORGNAME");
  card->OrgUnit = ChildText(org, "ORGUNIT");
  card->Title = ChildText(&vcard, "TITLE");
  card->Role = ChildText(&vcard, "ROLE");
  card->WorkVoice = ChildText(Marked(vcard, "TEL", "WORK", "VOICE"), "NUMBER");
  card->WorkFax = ChildText(Marked(vcard, "TEL", "WORK", "FAX"), "NUMBER");
  card->HomeVoice = ChildText(Marked(vcard, "TEL", "HOME", "VOICE"), "NUMBER");
  card->HomeFax = ChildText(Marked(vcard, "TEL", "HOME", "FAX"), "NUMBER");
  struct Address {
    const char* marker;
    std::string *street, *locality, *region, *pcode, *ctry;
  };
  // Each entry points at one set of address fields, so the same five lookups fill HOME and WORK. A
  // missing ADR leaves all five empty through ChildText's null check.
  for (const Address& a : {Address{"HOME", &card->HomeStreet, &card->HomeLocality,
                                   &card->HomeRegion, &card->HomePCode, &card->HomeCtry},
                           Address{"WORK", &card->WorkStreet, &card->WorkLocality,
                                   &card->WorkRegion, &card->WorkPCode, &card->WorkCtry}}) {
    const TXMLObject* adr = Marked(vcard, "ADR", a.marker);
    *a.street = ChildText(adr, "STREET");
    *a.locality = ChildText(adr, "LOCALITY");
    *a.region = ChildText(adr, "REGION");
    *a.pcode = ChildText(adr, "PCODE");
    *a.ctry = ChildText(adr, "CTRY");
  }
  // Only the first EMAIL child is read.
  card->Email = ChildText(vcard.FindChild("EMAIL"), "USERID");
  if (OnVcard) {
    try {
      // OnVcard sees the record before the picture is handled, and any exception it throws is
      // dropped.
      OnVcard(card);
    } catch (const std::exception&) {
    }
  }

  std::optional<std::string> photo;
  // A decoding failure gives no value and, like an empty picture, leads to the "no picture" report
  // below.
  if (const TXMLObject* bin = FindXML(&vcard, "/PHOTO/BINVAL"); bin && !bin->Text.empty()) {
    photo = platform::Base64Decode(bin->Text);
  }
  if (photo && !photo->empty()) {
    // The name is computed from the decoded bytes, so the cached file always matches the content
    // ReadCached verifies.
    const std::string hash = platform::Sha1Hex(*photo);
    if (own) own_hash_ = hash;
    if (!avatar_dir_.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_directory(avatar_dir_, ec)) return;
      const std::string path = avatar_dir_ + hash;
      std::string cached;
      // A good existing file is kept, and a missing or damaged one is written anew.
      if (!ReadCached(hash, cached)) {
        // Written beside and renamed, so no half-written picture ever carries the hash's name.
        const std::string tmp = path + ".part" + std::to_string(::getpid());
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(photo->data(), std::streamsize(photo->size()));
        out.close();
        if (out) std::filesystem::rename(tmp, path, ec);
        if (!out || ec) {
          std::filesystem::remove(tmp, ec);
        } else {
          // The index learns the file only after a successful rename. A failed write or rename
          // removes the temporary file.
          cached_.insert(hash);
        }
      }
    }
    // OnAvatar gets the fetched bytes whether or not caching was possible.
    FireAvatar(from, hash, *photo);
  } else {
    FireAvatar(from, {}, {});
  }
  // Re-sending presence makes DoBuildPresence announce the own hash just set or cleared.
  x->SendPresence();
}

// ---- requests ----

void TXMPPVCard::StartTimer() {
  TXMPP* x = XMPP();
  if (!x) return;
  // Stopping first means each call restarts the interval instead of adding a second timer.
  StopTimer();
  // The loop is remembered so StopTimer can reach it after the engine is detached or replaced.
  timer_loop_ = &x->Loop();
  timer_ = timer_loop_->StartTimer(interval_, true, [this] { Tick(); });
}

void TXMPPVCard::StopTimer() {
  // With no timer running this only resets the two fields.
  if (timer_loop_ && timer_ != platform::kNoTimer) timer_loop_->StopTimer(timer_);
  timer_ = platform::kNoTimer;
  timer_loop_ = nullptr;
}

void TXMPPVCard::Tick() {
  TXMPP* x = XMPP();
  // While the engine is inactive the queue is left as it is and the timer keeps running.
  if (!x || !x->Active()) return;
  while (!queue_.empty()) {
    std::string entry = std::move(queue_.front());
    queue_.pop_front();
    if (entry.empty() || entry[0] != 'v') continue;
    const std::string jid = entry.substr(1);
    // Another resource's card may have brought this picture meanwhile.
    std::string data;
    // PresenceHash gives the newest hash, so a contact that changed pictures again is looked up by
    // the latest one.
    if (const std::string hash = PresenceHash(jid); ReadCached(hash, data)) {
      FireAvatar(jid, hash, data);
      continue;
    }
    // Cards belong to the account: a request to a full JID would reach the contact's
    // client, which does not serve cards.
    RequestVCard(jid.substr(0, jid.find('/')));
    // One request per tick. The rest wait for the next interval.
    break;
  }
  // The timer runs only while work is queued, and the next presence restarts it.
  if (queue_.empty()) StopTimer();
}

// ---- publishing ----

std::string TXMPPVCard::PublishVCard(const TVcardRec& c) {
  TXMPP* x = XMPP();
  // While inactive nothing is built or changed, own_hash_ included.
  if (!x || !x->Active()) return {};
  const std::string id = x->NextId();
  std::string s = "<iq type=\"set\" id=\"" + id + "\"><vCard xmlns=\"vcard-temp\">";
  Element(s, "FN", c.FN);
  // N and ORG are always written, even when all their children are empty.
  s += "<N>";
  Element(s, "FAMILY", c.Family);
  Element(s, "GIVEN", c.Given);
  Element(s, "MIDDLE", c.Middle);
  s += "</N>";
  Element(s, "NICKNAME", c.Nickname);
  Element(s, "URL", c.URL);
  Element(s, "BDAY", c.BDay);
  s += "<ORG>";
  Element(s, "ORGNAME", c.OrgName);
  Element(s, "ORGUNIT", c.OrgUnit);
  s += "</ORG>";
  Element(s, "TITLE", c.Title);
  Element(s, "ROLE", c.Role);
  // A TEL is written only with a number, while each ADR is always written with its marker, even
  // with every part empty.
  auto tel = [&](const char* where, const char* kind, const std::string& number) {
    if (number.empty()) return;
    s += std::string("<TEL><") + where + "/><" + kind + "/><NUMBER>" + EscapeXML(number) +
         "</NUMBER></TEL>";
  };
  auto adr = [&](const char* where, const std::string& street, const std::string& locality,
                 const std::string& region, const std::string& pcode, const std::string& ctry) {
    s += std::string("<ADR><") + where + "/>";
    Element(s, "STREET", street);
    Element(s, "LOCALITY", locality);
    Element(s, "REGION", region);
    Element(s, "PCODE", pcode);
    Element(s, "CTRY", ctry);
    s += "</ADR>";
  };
  tel("WORK", "VOICE", c.WorkVoice);
  tel("WORK", "FAX", c.WorkFax);
  adr("WORK", c.WorkStreet, c.WorkLocality, c.WorkRegion, c.WorkPCode, c.WorkCtry);
  tel("HOME", "VOICE", c.HomeVoice);
  tel("HOME", "FAX", c.HomeFax);
  adr("HOME", c.HomeStreet, c.HomeLocality, c.HomeRegion, c.HomePCode, c.HomeCtry);
  if (!c.Email.empty()) {
    s += "<EMAIL><INTERNET/><PREF/><USERID>" + EscapeXML(c.Email) + "</USERID></EMAIL>";
  }
  // A card without a picture stops announcing the old one.
  own_hash_.clear();
  if (!c.PhotoData.empty()) {
    // Set before the presence below, so that presence already announces the new picture.
    own_hash_ = platform::Sha1Hex(c.PhotoData);
    // The Base64 text is wrapped at 76 characters per line.
    s += "<PHOTO><BINVAL>" + platform::Base64Encode(c.PhotoData, 76) + "</BINVAL></PHOTO>";
  }
  s += "</vCard></iq>";
  x->SendXML(s);
  x->SendPresence();
  return id;
}

}  // namespace quillet::xmpp
