// TXMPPEmoticon: custom emoticons between contacts. A message may announce the sender's
// custom emoticons (code and picture hash); a client missing a picture asks the sender for
// it by hash, and answers such requests from its own pictures and its cache.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/htmltext.h"
#include "xmpp/xmpp.h"

namespace quillet::chat {

inline constexpr std::string_view kEmoticonNs = "http://quillet-messenger.net/protocol/emoticon";

class TXMPPEmoticon : public xmpp::TXMPPExtension {
 public:
  // A cached picture above this size counts as missing; a received one is dropped.
  static constexpr size_t kMaxPicture = 100000;
  // Lines kept of one message's emoticon list; codes longer than this are dropped.
  static constexpr size_t kMaxListLines = 64;
  static constexpr size_t kMaxCodeLength = 32;
  // Pictures one request is answered with, and pictures awaited at once.
  static constexpr size_t kMaxAnswered = 16;
  static constexpr size_t kMaxPending = 256;

  TXMPPEmoticon() = default;
  ~TXMPPEmoticon() override;

  // Folders; set, they end in '/' and exist (created with their parents), else are empty.
  const std::string& EmoDir() const { return emo_dir_; }
  void SetEmoDir(std::string dir);
  const std::string& CacheDir() const { return cache_dir_; }
  void SetCacheDir(std::string dir);
  const std::string& XMLNS() const { return xmlns_; }

  // The picture with this hash from CacheDir, then EmoDir; none when missing, larger than
  // kMaxPicture, unreadable or not matching its hash.
  std::optional<std::string> CacheLoad(std::string_view hash) const;
  // `hashes` is 40-character hashes one after the other; raises EXMPPException
  // "getemoticon:hashlist length must be n*40char" otherwise. Cached pictures are reported
  // at once, the others asked of `jid` in one message.
  void RequestEmoticons(const std::string& jid, std::string_view hashes);

  // A message announced custom emoticons.
  std::function<void(const std::string& jid, const TEmoList& list)> OnEmoticonList;
  // A picture is available (from the cache, or received and checked against its hash).
  std::function<void(const std::string& jid, const std::string& hash, std::string_view data)>
      OnEmoticonReceived;

  void DoDisconnected() override;
  void DoLoggedIn() override;
  void DoGetFeatures(std::vector<std::string>& features) override;

 protected:
  void DoXMPPChanged(xmpp::TXMPP* previous) override;

 private:
  struct Pending {
    std::string jid, hash;
  };
  void HandleMessage(uint8_t kind, void* data, xml::TXMLObject* stanza);
  void HandlePictures(xml::TXMLObject& query);
  void AnswerRequest(const xml::TXMLObject& message, const xml::TXMLObject& query);
  void ReadList(const xml::TXMLObject& message, const xml::TXMLObject& emoticons,
                xmpp::TXMPPMessageRec& rec);
  // Takes the request for (jid, hash) off the awaited list; false when none was made.
  bool TakePending(std::string_view from, std::string_view hash);
  void Debug(const std::string& text) const;

  std::string emo_dir_, cache_dir_;
  std::string xmlns_{kEmoticonNs};
  std::deque<Pending> pending_;
  bool registered_ = false;
};

}  // namespace quillet::chat
