/*
 * Exchanges custom emoticons over XMPP. ReadList takes the icon list out of an incoming message.
 * RequestEmoticons serves hashes from the cache, asks the sender for the rest, and records each
 * request in pending_. HandlePictures accepts only pictures that match a pending request from that
 * sender and their own hash, writes them to the cache folder and reports them; AnswerRequest
 * serves other clients' requests from the cache and emoticon folders. DoLoggedIn hooks the message
 * listener and the pictures path onto the connection, while DoXMPPChanged and DoDisconnected undo
 * that and clear pending_.
 */
#include "chat/xmppemoticon.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chat/pictures.h"
#include "platform/crypto.h"
#include "xml/registry.h"

namespace quillet::chat {

using xml::EscapeXML;
using xml::TXMLHandler;
using xml::TXMLObject;
using xmpp::TXMPP;
using xmpp::TXMPPListener;

namespace {

// Base64 of kMaxPicture bytes with a line break every 76 characters, and some slack.
constexpr size_t kMaxPictureText = (TXMPPEmoticon::kMaxPicture + 2) / 3 * 4 * 78 / 76 + 64;

// This is the registry path for answers: a set message whose query carries this namespace.
std::string PicturesPath(const std::string& xmlns) {
  return "/message[@type=\"set\"]/query[@xmlns=\"" + xmlns + "\"]";
}

// A set folder gets a trailing '/' and is created along with its parents. If it still is not a
// directory, the property becomes empty, which switches the folder off.
std::string FolderProperty(std::string dir) {
  if (dir.empty()) return dir;
  if (dir.back() != '/') dir += '/';
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) return {};
  return dir;
}

std::optional<std::string> ReadPicture(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  // At most kMaxPicture + 1 bytes are read; getting the extra byte shows the file is too large
  // without reading all of it.
  std::string data(TXMPPEmoticon::kMaxPicture + 1, '\0');
  f.read(data.data(), std::streamsize(data.size()));
  // gcount is what was actually read. A short file sets eof and fail but not bad, so it is still
  // accepted.
  data.resize(size_t(f.gcount()));
  if (f.bad() || data.size() > TXMPPEmoticon::kMaxPicture) return std::nullopt;
  return data;
}

// Lower-cased: hashes are written in lower case, but a peer's upper-case one means the same.
std::string NormalHash(std::string_view text) {
  std::string h(text);
  for (char& c : h) c = char(std::tolower(uint8_t(c)));
  return h;
}

// A code needs 1 to kMaxCodeLength bytes and no control characters below 0x20.
bool PlainCode(std::string_view code) {
  return !code.empty() && code.size() <= TXMPPEmoticon::kMaxCodeLength &&
         std::none_of(code.begin(), code.end(), [](char c) { return uint8_t(c) < 0x20; });
}

}  // namespace

TXMPPEmoticon::~TXMPPEmoticon() {
  SetXMPP(nullptr);
}

void TXMPPEmoticon::SetEmoDir(std::string dir) {
  emo_dir_ = FolderProperty(std::move(dir));
}

void TXMPPEmoticon::SetCacheDir(std::string dir) {
  cache_dir_ = FolderProperty(std::move(dir));
}

void TXMPPEmoticon::Debug(const std::string& text) const {
  if (TXMPP* x = XMPP(); x && x->OnDebug) x->OnDebug(text, false);
}

// ---- hooks ----

void TXMPPEmoticon::DoXMPPChanged(TXMPP* previous) {
  // There is nothing to undo without a previous connection, or when it is the current one.
  if (!previous || previous == XMPP()) return;
  previous->RemoveListener(xmpp::kListenMessage,
                           TXMPPListener::Of<&TXMPPEmoticon::HandleMessage>(this));
  // The pictures path is registered only on login, so it is unregistered only when that happened.
  if (registered_) {
    try {
      previous->UnregisterXML(PicturesPath(xmlns_),
                              TXMLHandler::Of<&TXMPPEmoticon::HandlePictures>(this));
    } catch (const xml::EXMLError&) {
      // gone with the connection already
    }
  }
  // Awaited requests belong to the old connection and are dropped with it.
  DoDisconnected();
}

void TXMPPEmoticon::DoLoggedIn() {
  TXMPP* x = XMPP();
  x->AddListener(xmpp::kListenMessage, TXMPPListener::Of<&TXMPPEmoticon::HandleMessage>(this));
  x->RegisterXML(PicturesPath(xmlns_), TXMLHandler::Of<&TXMPPEmoticon::HandlePictures>(this));
  registered_ = true;
}

void TXMPPEmoticon::DoDisconnected() {
  pending_.clear();
  registered_ = false;
}

void TXMPPEmoticon::DoGetFeatures(std::vector<std::string>& features) {
  features.push_back(xmlns_);
}

// ---- pictures ----

std::optional<std::string> TXMPPEmoticon::CacheLoad(std::string_view hash) const {
  // The hash becomes a file name: nothing but 40 hexadecimal digits may.
  if (!IsPictureHash(hash)) return std::nullopt;
  // The cache is tried before the emoticon folder. A file whose content hash differs is passed
  // over rather than returned.
  for (const std::string* dir : {&cache_dir_, &emo_dir_}) {
    if (dir->empty()) continue;
    auto data = ReadPicture(*dir + std::string(hash));
    if (data && platform::Sha1Hex(*data) == hash) return data;
  }
  return std::nullopt;
}

void TXMPPEmoticon::RequestEmoticons(const std::string& jid, std::string_view hashes) {
  // For example, 80 characters are two hashes, while 41 raise.
  if (hashes.size() % 40 != 0)
    throw xmpp::EXMPPException("getemoticon:hashlist length must be n*40char");
  std::vector<std::string> missing;
  for (size_t i = 0; i < hashes.size(); i += 40) {
    const std::string hash = NormalHash(hashes.substr(i, 40));
    // Malformed pieces are skipped silently.
    if (!IsPictureHash(hash)) continue;
    if (auto data = CacheLoad(hash)) {
      if (OnEmoticonReceived) OnEmoticonReceived(jid, hash, *data);
    } else if (std::find(missing.begin(), missing.end(), hash) == missing.end()) {
      missing.push_back(hash);
    }
  }
  TXMPP* x = XMPP();
  // Cached pictures have already been reported. Without a logged-in connection, the rest are not
  // asked for.
  if (missing.empty() || !x || !x->LoggedIn()) return;
  std::string out =
      "<message type=\"get\" to=\"" + EscapeXML(jid) + "\"><query xmlns=\"" + xmlns_ + "\">";
  for (const auto& hash : missing) {
    out += "<hash>" + hash + "</hash>";
    const bool known = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.jid == jid && p.hash == hash;
    });
    // The same (jid, hash) pair is recorded only once; after the loop, the oldest entries are
    // dropped beyond kMaxPending.
    if (!known) pending_.push_back({jid, hash});
  }
  while (pending_.size() > kMaxPending) pending_.pop_front();
  out += "</query></message>";
  x->SendXML(out);
}

bool TXMPPEmoticon::TakePending(std::string_view from, std::string_view hash) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    // JIDs are compared with SameJid rather than plain string equality, unlike the hash.
    return p.hash == hash && xmpp::SameJid(p.jid, from);
  });
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

void TXMPPEmoticon::HandlePictures(TXMLObject& query) {
  // Without a receiver there is no one to report to, and without an enclosing stanza there is no
  // sender.
  if (!OnEmoticonReceived || !query.Parent()) return;
  const std::string from = query.Parent()->Attr("from");
  size_t looked_at = 0;
  for (const auto& child : query.Children()) {
    // No more than an answer of ours carries.
    if (child->Name != "emoticon" || ++looked_at > kMaxAnswered) continue;
    const TXMLObject* h = child->FindChild("hash");
    const TXMLObject* d = child->FindChild("data");
    if (!h || !d || h->Text.empty() || d->Text.empty()) continue;
    const std::string hash = NormalHash(h->Text);
    // Only what was asked of this sender: nobody else may fill the cache.
    const bool asked = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
      return p.hash == hash && xmpp::SameJid(p.jid, from);
    });
    // The base64 text is size-checked before decoding, so an oversized payload is never decoded.
    if (!asked || d->Text.size() > kMaxPictureText) continue;
    std::optional<std::string> data = platform::Base64Decode(d->Text);
    // The decoded bytes must fit kMaxPicture and hash to the announced value.
    if (!data || data->size() > kMaxPicture || platform::Sha1Hex(*data) != hash) continue;
    // Bytes that pass the hash check must still parse as a picture.
    if (!ReadPictureInfo(*data)) {
      Debug("emoticon dropped: no picture hash=" + hash);
      continue;
    }
    // The request is taken off before storing, so a second copy from the same sender is no longer
    // accepted.
    TakePending(from, hash);
    if (!cache_dir_.empty()) {
      std::error_code ec;
      // A cache folder that no longer exists ends handling of this whole answer, and the remaining
      // emoticons are not reported.
      if (!std::filesystem::is_directory(cache_dir_, ec)) return;
      const std::filesystem::path file = cache_dir_ + hash;
      // An existing file is kept. A new picture is written to a .part file and renamed into place
      // only if the write succeeded; otherwise the part file is removed.
      if (!std::filesystem::exists(file, ec)) {
        std::filesystem::path tmp = file;
        tmp += ".part";
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data->data(), std::streamsize(data->size()));
        out.close();
        if (out) std::filesystem::rename(tmp, file, ec);
        if (!out || ec) std::filesystem::remove(tmp, ec);
      }
    }
    // The picture is reported whether or not it could be written to the cache.
    OnEmoticonReceived(from, hash, *data);
  }
}

// ---- inbound messages (listener) ----

void TXMPPEmoticon::HandleMessage(uint8_t /*kind*/, void* data, TXMLObject* stanza) {
  if (!stanza) return;
  // A get message carrying this namespace's query is a request for pictures.
  if (stanza->GetAttribute("type") == "get") {
    if (const TXMLObject* q = xml::FindXML(stanza, "query[@xmlns=\"" + xmlns_ + "\"]"))
      AnswerRequest(*stanza, *q);
  }
  // An emoticon list is read only when the listener passed a message record to attach it to.
  if (const TXMLObject* e = stanza->FindChild("emoticons"); e && data)
    ReadList(*stanza, *e, *static_cast<xmpp::TXMPPMessageRec*>(data));
}

void TXMPPEmoticon::AnswerRequest(const TXMLObject& message, const TXMLObject& query) {
  const std::string from = message.Attr("from");
  // With no sender there is no address to answer.
  if (from.empty()) return;
  std::vector<std::string> seen;
  std::string found;
  for (const auto& child : query.Children()) {
    if (child->Name != "hash") continue;
    const std::string hash = NormalHash(child->Text);
    // Duplicates are skipped before the limit check, so repeated hashes do not use up the
    // kMaxAnswered slots.
    if (std::find(seen.begin(), seen.end(), hash) != seen.end()) continue;
    // Checking before push_back means at most kMaxAnswered distinct hashes are looked up.
    if (seen.size() == kMaxAnswered) break;
    seen.push_back(hash);
    if (auto picture = CacheLoad(hash)) {
      // The data is base64 with a break every 76 characters, the form kMaxPictureText allows for.
      found += "<emoticon><hash>" + hash + "</hash><data>" + platform::Base64Encode(*picture, 76) +
               "</data></emoticon>";
    }
  }
  // If nothing is found, nothing is sent and the requester gets no reply.
  if (found.empty()) return;
  XMPP()->SendXML("<message type=\"set\" to=\"" + EscapeXML(from) + "\"><query xmlns=\"" + xmlns_ +
                  "\">" + found + "</query></message>");
}

void TXMPPEmoticon::ReadList(const TXMLObject& message, const TXMLObject& emoticons,
                             xmpp::TXMPPMessageRec& rec) {
  TEmoList list;
  for (const auto& icon : emoticons.Children()) {
    if (icon->Name != "icon") continue;
    std::string code = icon->Attr("text");
    const std::string hash = NormalHash(icon->Attr("hash"));
    if (!PlainCode(code) || !IsPictureHash(hash)) continue;
    // A repeated code keeps its place and takes the last hash.
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const TEmoListLine& l) { return l.Code == code; });
    if (same != list.end()) {
      same->Hash = hash;
    } else if (list.size() < kMaxListLines) {
      list.push_back({std::move(code), hash});
    }
  }
  if (list.empty()) return;
  // The list is attached to the message record under "emolist", then reported.
  rec.Extra.emplace_back("emolist", EmoListText(list));
  if (OnEmoticonList) OnEmoticonList(message.Attr("from"), list);
}

}  // namespace quillet::chat
