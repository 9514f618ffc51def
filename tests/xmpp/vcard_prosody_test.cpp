// Profile cards between two engines through a real Prosody: publish with a picture, the
// hash in presence, one fetch, then the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "platform/crypto.h"
#include "test_client.h"
#include "xmpp/vcard.h"

namespace quillet::xmpp {
namespace {

using namespace std::chrono_literals;

// A client with a vCard module whose avatars are cached in its own directory, logging in to the
// Prosody fixture over TLS with the fixture's CA file.
struct Friend : TestClient {
  Friend(const fixtures::ProsodyServer& p, const std::string& user, const std::string& resource,
         const std::filesystem::path& avatars)
      : TestClient(p.host(), p.port(), user + "@quillet.test", "pw") {
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename(resource);
    card.SetXMPP(&xmpp);
    card.SetAvatarDir(avatars.string());
    // Card requests are paced at this interval, which is kept short so the test stays quick.
    card.SetRequestInterval(200ms);
    card.OnAvatar = [this](const std::string& jid, const std::string& hash, std::string_view d) {
      avatars_seen.push_back({jid, hash, std::string(d)});
    };
    card.OnVcard = [this](PVcardRec c) { cards.push_back(*c); };
    // Replaces TestClient's recorder, so `sent` stays empty. It counts only empty vCard gets, that
    // is, card requests.
    xmpp.OnSendXML = [this](const std::string& x) {
      if (x.find("<vCard xmlns=\"vcard-temp\"/>") != std::string::npos) ++card_requests;
    };
    // Approving every subscription request lets the mutual subscription below complete.
    xmpp.OnSubscribe = [this](const std::string& jid, bool request) {
      if (request) xmpp.SendXML("<presence to=\"" + jid + "\" type=\"subscribed\"/>");
    };
  }
  struct Seen {
    std::string jid, hash, data;
  };
  TXMPPVCard card;
  std::vector<Seen> avatars_seen;
  std::vector<TVcardRec> cards;
  int card_requests = 0;
};

TEST(VCardProsody, PublishedPictureIsFetchedOnceThenServedFromTheCache) {
  fixtures::ProsodyOptions o;
  o.muc = o.proxy65 = false;
  fixtures::ProsodyServer server(o);
  server.AddUser("juliet", "pw");
  server.AddUser("romeo", "pw");
  server.Start();
  fixtures::TempDir dir("avatars");
  Friend juliet(server, "juliet", "balcony", dir / "juliet");
  Friend romeo(server, "romeo", "garden", dir / "romeo");
  ASSERT_TRUE(juliet.LogIn()) << juliet.debug;
  ASSERT_TRUE(romeo.LogIn()) << romeo.debug;
  // Alternates 5 ms runs of both engines' loops, up to `rounds` times, since each loop advances
  // only when it is driven.
  auto until = [&](const std::function<bool()>& cond, int rounds = 1000) {
    for (int i = 0; i < rounds && !cond(); ++i) {
      juliet.loop.RunFor(5ms);
      romeo.loop.RunFor(5ms);
    }
    return cond();
  };

  // Mutual subscription: each approves the other's request.
  const std::string j = "juliet@quillet.test", r = "romeo@quillet.test";
  juliet.xmpp.SendPresence();
  romeo.xmpp.SendPresence();
  juliet.xmpp.AddContact(r, "");
  romeo.xmpp.AddContact(j, "");
  ASSERT_TRUE(until([&] {
    const RosterEntry* a = juliet.xmpp.FindRosterEntry(r);
    const RosterEntry* b = romeo.xmpp.FindRosterEntry(j);
    return a && b && a->Subscription == xsBoth && b->Subscription == xsBoth;
  }));

  // The SHA-1 hex of these bytes is the hash that presence announces and that names the cache
  // file.
  std::string picture = platform::RandomBytes(5000);
  const std::string hash = platform::Sha1Hex(picture);
  TVcardRec mine;
  mine.FN = "Juliet & the Nurse";
  mine.Nickname = "Jules";
  mine.PhotoData = picture;
  juliet.card.PublishVCard(mine);
  EXPECT_EQ(juliet.card.OwnAvatarHash(), hash);

  auto has_picture = [&](const Friend& f, const std::string& from) {
    for (const auto& a : f.avatars_seen) {
      if (a.jid == from && a.hash == hash && a.data == picture) return true;
    }
    return false;
  };
  // The card answer comes from the account, the cache hit from the resource.
  ASSERT_TRUE(until([&] { return has_picture(romeo, j); })) << romeo.debug;
  ASSERT_FALSE(romeo.cards.empty());
  EXPECT_EQ(romeo.cards.back().FN, "Juliet & the Nurse");
  EXPECT_EQ(romeo.xmpp.GetDisplayName(j, ""), "Jules");
  // The fetched picture is stored under its hash in romeo's directory.
  EXPECT_TRUE(std::filesystem::exists(dir / "romeo" / hash));
  // More presences with the same hash bring no more requests.
  juliet.xmpp.SetStatusMessage("on the balcony");
  // 100 rounds of two 5 ms runs is about one second.
  until([] { return false; }, 100);  // a second: five request intervals
  EXPECT_EQ(romeo.card_requests, 1);

  // A second resource with the same cache takes the picture from it.
  Friend romeo2(server, "romeo", "orchard", dir / "romeo");
  ASSERT_TRUE(romeo2.LogIn()) << romeo2.debug;
  romeo2.xmpp.SendPresence();
  ASSERT_TRUE(until([&] {
    // `until` drives only juliet and romeo, so romeo2's loop is run here.
    romeo2.loop.RunFor(1ms);
    return has_picture(romeo2, j + "/balcony");
  })) << romeo2.debug;
  // The picture came from the shared cache, so no card was requested.
  EXPECT_EQ(romeo2.card_requests, 0);
}

}  // namespace
}  // namespace quillet::xmpp
