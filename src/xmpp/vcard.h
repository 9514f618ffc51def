// TXMPPVCard: profile cards (vcard-temp) and avatars. Announces the own picture's hash in
// every presence, watches the hashes in contacts' presences, serves known pictures from
// the avatar cache and fetches the others' cards, one every few seconds.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/eventloop.h"
#include "xmpp/xmpp.h"

namespace quillet::xmpp {

// One profile card, for a JID as written in the `from` it came with.
struct TVcardRec {
  std::string Jid;
  std::string AvatarHash;  // the last photo hash seen in the contact's presence
  std::string PhotoData;   // picture bytes to publish; never filled from received cards
  std::string FN, Family, Given, Middle, Nickname, URL, BDay;
  std::string OrgName, OrgUnit, Title, Role;
  std::string WorkVoice, WorkFax, HomeVoice, HomeFax;
  std::string HomeStreet, HomeLocality, HomeRegion, HomePCode, HomeCtry;
  std::string WorkStreet, WorkLocality, WorkRegion, WorkPCode, WorkCtry;
  std::string Email;
  size_t PhotoSize() const { return PhotoData.size(); }
  // Every field but Jid and AvatarHash back to empty.
  void ClearFields();
};
using PVcardRec = TVcardRec*;

class TXMPPVCard : public TXMPPExtension {
 public:
  // Between two card requests; presences arriving meanwhile push the next one back.
  static constexpr std::chrono::milliseconds kRequestInterval{5000};
  // A cached picture above this size is not used.
  static constexpr size_t kMaxCachedPicture = 100000;

  TXMPPVCard() = default;
  ~TXMPPVCard() override;

  // Folder of cached pictures, each named by its hash. Created when set; the value is kept
  // only when that worked (empty otherwise). Always ends in '/'.
  const std::string& AvatarDir() const { return avatar_dir_; }
  void SetAvatarDir(std::string dir);
  // Tests shorten the pacing; the product keeps kRequestInterval.
  void SetRequestInterval(std::chrono::milliseconds v) { interval_ = v; }

  // 40 lower-case hexadecimal digits, or empty.
  const std::string& OwnAvatarHash() const { return own_hash_; }

  // Asks for a card at once.
  void RequestVCard(const std::string& jid);
  // The card for exactly this JID, or null; `start_timer` (re)starts the request timer.
  // Only JIDs whose card has arrived have one: a presence alone is remembered by its hash.
  PVcardRec FindCard(const std::string& jid, bool start_timer = false);
  size_t CardCount() const { return cards_.size(); }
  // The last photo hash a JID's presence carried.
  std::string PresenceHash(const std::string& jid) const;
  // Queued card requests, oldest first (JIDs without the internal prefix).
  std::vector<std::string> PendingRequests() const;
  // Publishes the own card (with its picture, when it has one), then the own presence.
  // Returns the request's id, empty while the engine is not active.
  std::string PublishVCard(const TVcardRec& card);

  std::function<void(PVcardRec card)> OnVcard;
  // `data` is the picture, valid during the call; empty with an empty hash when the
  // contact has no picture.
  std::function<void(const std::string& jid, const std::string& hash, std::string_view data)>
      OnAvatar;

  void DoDisconnected() override;
  void DoLoggedIn() override;
  void DoBuildPresence(xml::TXMLObject& presence) override;

 protected:
  void DoXMPPChanged(TXMPP* previous) override;

 private:
  void HandlePresence(xml::TXMLObject& presence);
  void HandleCard(xml::TXMLObject& vcard);
  void Tick();
  void StartTimer();
  void StopTimer();
  PVcardRec AddCard(const std::string& jid);
  // The cached picture for this hash, if there is a good one.
  bool ReadCached(const std::string& hash, std::string& data) const;
  void FireAvatar(const std::string& jid, const std::string& hash, std::string_view data);

  std::string avatar_dir_;
  // Pictures in the cache folder, so an unknown hash costs no file system lookup.
  std::unordered_set<std::string> cached_;
  std::string own_hash_;
  std::chrono::milliseconds interval_ = kRequestInterval;
  std::vector<std::unique_ptr<TVcardRec>> cards_;
  std::unordered_map<std::string, TVcardRec*> by_jid_;
  // Every JID seen in a presence with its last hash; a full card record per contact
  // resource would cost a kilobyte each on a big roster.
  std::unordered_map<std::string, std::string> presence_hashes_;
  std::deque<std::string> queue_;  // "v" + JID
  platform::EventLoop* timer_loop_ = nullptr;
  platform::TimerId timer_ = platform::kNoTimer;
};

}  // namespace quillet::xmpp
