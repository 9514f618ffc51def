// The contact list's logic on a roster view without pixels: roster, presence and picture
// events, groups at connect, the list options and the search box.
#include "roster/contactlist.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <map>

#include "fixtures/process.h"
#include "platform/simpleeventloop.h"

namespace quillet::roster {
namespace {

using namespace xmpp;

// An in-memory IContactStore: sections map keys to strings, and integers are stored as decimal
// text. A missing or empty value reads as the default. Keys come back sorted, because they come
// from std::map.
class MapStore : public IContactStore {
 public:
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string ReadString(std::string_view s, std::string_view k,
                         std::string_view def) const override {
    auto sec = sections.find(std::string(s));
    if (sec == sections.end()) return std::string(def);
    auto v = sec->second.find(std::string(k));
    return v == sec->second.end() ? std::string(def) : v->second;
  }
  int64_t ReadInteger(std::string_view s, std::string_view k, int64_t def) const override {
    const std::string v = ReadString(s, k, "");
    // std::stoll throws on text that is not a number; the tests only store numbers here.
    return v.empty() ? def : std::stoll(v);
  }
  void WriteString(std::string_view s, std::string_view k, std::string_view v) override {
    sections[std::string(s)][std::string(k)] = std::string(v);
  }
  void WriteInteger(std::string_view s, std::string_view k, int64_t v) override {
    WriteString(s, k, std::to_string(v));
  }
  void DeleteKey(std::string_view s, std::string_view k) override {
    // operator[] creates an empty section when the key's section is missing.
    sections[std::string(s)].erase(std::string(k));
  }
  std::vector<std::string> Keys(std::string_view s) const override {
    std::vector<std::string> keys;
    auto sec = sections.find(std::string(s));
    if (sec != sections.end()) {
      for (const auto& [k, v] : sec->second) keys.push_back(k);
    }
    return keys;
  }
};

// Keeps what MakePicture was handed, so tests can read the detected kind back through
// dynamic_cast.
struct Picture : TRosterPicture {
  std::string kind, data;
  Picture(std::string_view k, std::string_view d) : kind(k), data(d) {}
};

// The account's own section in the store, where list options and group states live.
constexpr char kAccount[] = "juliet@quillet.test";

// Wires a roster, an XMPP object and a MapStore into a TContactList. The height function gives 24
// for groups, 49 for detailed items and 24 for compact ones. Only the key "othergroup" has a
// caption.
struct ListFixture {
  platform::SimpleEventLoop loop;
  TXMPP xmpp{loop};
  // The roster's clock, fixed at 0.
  int64_t now = 0;
  TRoster roster{[this] { return now; }};
  MapStore store;
  TContactList list{roster, xmpp, store,
                    [](bool detailed, bool group) { return group      ? 24
                                                           : detailed ? 49
                                                                      : 24; },
                    [](std::string_view key) {
                      return key == "othergroup" ? std::string("Other contacts") : std::string();
                    }};
  std::vector<bool> shown;
  // Counts MakePicture calls, so tests can show that a cached picture skipped decoding.
  int decoded = 0;  // MakePicture calls

  // The hooks and the gateway rule are set before Connected, so they apply from the first event.
  // Only domains starting with "icq." count as gateways.
  ListFixture() {
    roster.SetClientSize(300, 400);
    list.MakePicture = [this](std::string_view kind, std::string_view data) {
      ++decoded;
      return std::make_shared<Picture>(kind, data);
    };
    list.OnShowList = [this](bool has) { shown.push_back(has); };
    xmpp.IsGateway = [](const std::string& domain) { return domain.starts_with("icq."); };
    list.Connected(kAccount);
  }
  void Presence(const std::string& jid, const std::string& resource, TXMPPShowType show,
                const std::string& status = "") {
    TXMPPPresenceRec p;
    p.Jid = jid;
    p.Resource = resource;
    p.Show = show;
    p.Status = status;
    list.PresenceChanged(p);
  }
  // The first group with that caption, or null.
  TGroup* Group(const std::string& caption) {
    for (const auto& g : roster.Groups()) {
      if (g->Caption() == caption) return g.get();
    }
    return nullptr;
  }
  std::vector<std::string> Captions() {
    std::vector<std::string> c;
    for (const auto& g : roster.Groups()) c.push_back(g->Caption());
    return c;
  }
};

// A contact with no group lands in "Other contacts", whose Name is empty. A contact at a gateway
// domain lands in a gateway group named after the domain, with a caption from GatewayCaption.
// Display names keep their markup raw.
TEST(ContactList, RosterChangesPlaceContactsInTheirGroups) {
  ListFixture f;
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "Friends", xsBoth);
  f.list.RosterChanged("tybalt@quillet.test", "[b]Tybalt[/b]", "Friends", xsTo);
  f.list.RosterChanged("nurse@quillet.test", "", "", xsBoth);
  f.list.RosterChanged("42@icq.quillet.test", "Bob", "Friends", xsBoth);
  f.list.RosterChanged("icq.quillet.test", "", "", xsBoth);  // no '@': not a contact
  EXPECT_EQ(f.Captions(), (std::vector<std::string>{"Friends", "Icq", "Other contacts"}));
  TGroup* gateway = f.Group("Icq");
  ASSERT_NE(gateway, nullptr);
  EXPECT_TRUE(gateway->IsGateway);
  EXPECT_EQ(gateway->Name(), "icq.quillet.test");
  EXPECT_TRUE(gateway->Items().front()->InGatewayGroup);
  EXPECT_EQ(f.Group("Other contacts")->Name(), "");
  TRosterItem* tybalt = f.roster.FindItemByJid("tybalt@quillet.test", false);
  ASSERT_NE(tybalt, nullptr);
  EXPECT_EQ(tybalt->RawName(), "[b]Tybalt[/b]");
  EXPECT_EQ(tybalt->Subscription, xsTo);
  EXPECT_EQ(tybalt->Height(), 49);  // detailed by default
  // OnShowList reports true while the list has contacts and false once it is empty.
  EXPECT_TRUE(f.shown.back());

  // Removing one of two keeps the group; removing the last removes it.
  f.list.RosterChanged("tybalt@quillet.test", "", "", xsRemove);
  EXPECT_NE(f.Group("Friends"), nullptr);
  f.list.RosterChanged("romeo@quillet.test", "", "", xsRemove);
  EXPECT_EQ(f.Group("Friends"), nullptr);
  f.list.RosterChanged("nurse@quillet.test", "", "", xsRemove);
  f.list.RosterChanged("42@icq.quillet.test", "", "", xsRemove);
  EXPECT_TRUE(f.roster.Groups().empty());
  EXPECT_FALSE(f.shown.back());  // the empty-list page
}

// Both of Romeo's resource items move to Family, and their status and status text survive the
// move.
TEST(ContactList, AContactMovedToAnotherGroupKeepsItsStateAndResources) {
  ListFixture f;
  // Written before the contacts arrive; SetShowOffline(false) below is where hiding empty groups
  // takes effect.
  f.store.WriteInteger(kAccount, "showemptygroups", 0);
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "Friends", xsBoth);
  f.list.RosterChanged("mercutio@quillet.test", "Mercutio", "Friends", xsBoth);
  f.Presence("romeo@quillet.test", "garden", xswAway, "under the balcony");
  f.Presence("romeo@quillet.test", "church", xswAvailable);
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "Family", xsBoth);
  std::vector<TRosterItem*> items;
  ASSERT_EQ(f.roster.FindItemsByJid("romeo@quillet.test", items), 2);
  for (TRosterItem* i : items) {
    EXPECT_EQ(i->Group().Caption(), "Family");
    EXPECT_EQ(i->GroupName, "Family");
    EXPECT_GT(i->Height(), 0);
  }
  TRosterItem* garden = f.roster.FindItemExact("romeo@quillet.test", "garden");
  ASSERT_NE(garden, nullptr);
  EXPECT_EQ(garden->Status(), xswAway);
  EXPECT_EQ(garden->StatusText, "under the balcony");

  // With empty groups hidden, a group whose last visible contact left takes no space.
  f.list.SetShowOffline(false);
  EXPECT_EQ(f.Group("Friends")->Height(), 0);  // only the offline Mercutio is left
  EXPECT_EQ(f.Group("Family")->Height(), 24);
}

// Each resource's presence gets its own item. An unavailable resource loses its item until only
// one is left, which then stays as an offline item with status 0 and the last status text.
TEST(ContactList, PresencesBindResourcesAndGatewaysComeOnline) {
  ListFixture f;
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "Friends", xsBoth);
  f.Presence("stranger@quillet.test", "x", xswAvailable);  // not listed: ignored
  EXPECT_EQ(f.roster.FindItemByJid("stranger@quillet.test", false), nullptr);

  f.Presence("romeo@quillet.test", "garden", xswChat, "hello");
  f.Presence("romeo@quillet.test", "church", xswDnD);
  std::vector<TRosterItem*> items;
  EXPECT_EQ(f.roster.FindItemsByJid("romeo@quillet.test", items), 2);
  f.Presence("romeo@quillet.test", "church", xswUnavailable);
  items.clear();
  ASSERT_EQ(f.roster.FindItemsByJid("romeo@quillet.test", items), 1);
  EXPECT_EQ(items[0]->Resource(), "garden");
  f.Presence("romeo@quillet.test", "garden", xswUnavailable, "gone");
  TRosterItem* left = f.roster.FindItemByJid("romeo@quillet.test", true);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Status(), 0);
  EXPECT_EQ(left->StatusText, "gone");

  // A contact without any name keeps an empty name: the address is shown once, not twice.
  f.list.RosterChanged("nameless@quillet.test", "", "Friends", xsBoth);
  f.Presence("nameless@quillet.test", "laptop", xswAvailable);
  TRosterItem* nameless = f.roster.FindItemByJid("nameless@quillet.test", false);
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->RawName(), "");
  EXPECT_EQ(f.roster.FindItemByJid("romeo@quillet.test", false)->RawName(), "Romeo");

  // A presence from the gateway domain itself creates its group here, since no ICQ contact was
  // added in this test.
  f.Presence("icq.quillet.test", "", xswAvailable);
  TGroup* gateway = f.Group("Icq");
  ASSERT_NE(gateway, nullptr);
  EXPECT_TRUE(gateway->GatewayOnline);
  f.Presence("icq.quillet.test", "", xswUnavailable);
  EXPECT_FALSE(gateway->GatewayOnline);
  f.Presence("conference.quillet.test", "", xswAvailable);  // not a gateway
  // So the conference presence added no group.
  EXPECT_EQ(f.roster.Groups().size(), 2u);                  // Friends and the gateway's
}

// A picture for a bare address reaches each of its resource items, and its hash is stored under
// PICTURE in the contact's section. A full address with a resource touches only that item.
TEST(ContactList, PicturesReachEveryItemOfTheContactAndComeBackFromTheCache) {
  fixtures::TempDir home("contactlist");
  const std::filesystem::path avatars = home / "avatars";
  std::filesystem::create_directories(avatars);
  ListFixture f;
  f.list.AvatarDir = avatars;
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "", xsBoth);
  f.Presence("romeo@quillet.test", "garden", xswAvailable);
  f.Presence("romeo@quillet.test", "church", xswAvailable);
  f.list.ContactPicture("romeo@quillet.test", "abc123", "\x89PNG....");
  std::vector<TRosterItem*> items;
  f.roster.FindItemsByJid("romeo@quillet.test", items);
  ASSERT_EQ(items.size(), 2u);
  for (TRosterItem* i : items) {
    auto* p = dynamic_cast<Picture*>(i->Avatar.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, "png");
  }
  EXPECT_EQ(f.store.ReadString("romeo@quillet.test", "PICTURE", ""), "abc123");
  // The same hash again (the next presence) keeps the pictures without decoding.
  const int decoded = f.decoded;
  const TRosterPicture* shown = items[0]->Avatar.get();
  f.list.ContactPicture("romeo@quillet.test", "abc123", "\x89PNG....");
  EXPECT_EQ(f.decoded, decoded);
  EXPECT_EQ(items[0]->Avatar.get(), shown);
  // Data with no recognised kind clears that one resource's picture and leaves the other
  // resource's in place.
  f.list.ContactPicture("romeo@quillet.test/church", "def", "not a picture");
  EXPECT_EQ(f.roster.FindItemExact("romeo@quillet.test", "church")->Avatar, nullptr);
  EXPECT_NE(f.roster.FindItemExact("romeo@quillet.test", "garden")->Avatar, nullptr);

  // Each case stores a hash under PICTURE before the contact arrives, so the picture must come
  // from the file named by the hash in AvatarDir. Its kind is read from the file's leading bytes.
  struct Case {
    const char* hash;
    const char* file_data;
    const char* kind;  // nullptr: no picture
  } cases[] = {
      {"gif1", "GIF89a...", "gif"},  {"jpg1", "\xFF\xD8\xFF\xE0..", "jpeg"},
      {"bmp1", "BM......", "bmp"},   {"txt1", "hello", nullptr},
      {"missing", nullptr, nullptr}, {"../outside", nullptr, nullptr},
  };
  // The file "../outside" would reach. Its picture data must not be used, so a hash leading out of
  // AvatarDir gives no picture.
  std::ofstream(home / "outside") << "GIF89a";
  int n = 0;
  for (const Case& c : cases) {
    const std::string jid = "c" + std::to_string(n++) + "@quillet.test";
    if (c.file_data) std::ofstream(avatars / c.hash, std::ios::binary) << c.file_data;
    f.store.WriteString(jid, "PICTURE", c.hash);
    f.list.RosterChanged(jid, "", "", xsBoth);
    TRosterItem* item = f.roster.FindItemByJid(jid, false);
    ASSERT_NE(item, nullptr);
    auto* p = dynamic_cast<Picture*>(item->Avatar.get());
    if (c.kind) {
      ASSERT_NE(p, nullptr) << c.hash;
      EXPECT_EQ(p->kind, c.kind);
      // The presence's picture event for the same hash keeps the cached one, undecoded.
      const int decoded = f.decoded;
      f.list.ContactPicture(jid, c.hash, c.file_data);
      EXPECT_EQ(f.decoded, decoded) << c.hash;
      EXPECT_EQ(item->Avatar.get(), p) << c.hash;
    } else {
      EXPECT_EQ(p, nullptr) << c.hash;
    }
  }
}

// Stored group keys are read at Connected. The stored Family matches the roster's "family" without
// regard to case, and keeps the roster's spelling; Work has no contacts but still appears; its 0
// leaves it collapsed.
TEST(ContactList, GroupsAtConnectAndTheListOptions) {
  ListFixture f;
  f.store.WriteInteger(kAccount, "groupFamily", 1);
  f.store.WriteInteger(kAccount, "groupWork", 0);
  f.store.WriteInteger(kAccount, "groupOther contacts", 129);
  // 0 selects compact items, so the item's full height is the compact 24.
  f.store.WriteInteger(kAccount, "ROSTER_DETAIL", 0);
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "family", xsBoth);  // another case
  f.list.Connected(kAccount);
  EXPECT_EQ(f.Captions(), (std::vector<std::string>{"family", "Other contacts", "Work"}));
  EXPECT_TRUE(f.Group("family")->Expanded());
  EXPECT_FALSE(f.Group("Work")->Expanded());
  EXPECT_EQ(f.Group("Other contacts")->Name(), "");
  EXPECT_FALSE(f.list.Detailed());
  EXPECT_EQ(f.roster.FindItemByJid("romeo@quillet.test", false)->FullHeight(), 24);

  // Captions for the add-contact dialog, in both modes.
  EXPECT_EQ(f.list.GroupCaptions(), f.Captions());
  // Ungrouped mode is stored as ROSTER_SORT 0, and GroupCaptions then lists the groups in another
  // order.
  f.list.SetGrouped(false);
  EXPECT_EQ(f.store.ReadInteger(kAccount, "ROSTER_SORT", 1), 0);
  EXPECT_EQ(f.list.GroupCaptions(), (std::vector<std::string>{"Work", "Other contacts", "family"}));
  // The show-offline button does nothing in online/offline mode.
  f.list.SetShowOffline(false);
  EXPECT_EQ(f.store.ReadString(kAccount, "showofflinecontacts", "unset"), "unset");
  EXPECT_EQ(f.roster.ShowOffline(), 1);
  f.list.SetGrouped(true);
  f.list.SetShowOffline(false);
  EXPECT_EQ(f.roster.ShowOffline(), 0);
  EXPECT_FALSE(f.list.ShowOfflineOption());

  // A group holding a contact can't be deleted. An empty one can, and its stored group key goes
  // with it.
  EXPECT_FALSE(f.list.DeleteGroup(*f.Group("family")));  // it has a contact
  f.list.CreateGroup("Poets");
  ASSERT_NE(f.Group("Poets"), nullptr);
  EXPECT_TRUE(f.Group("Poets")->Expanded());
  f.store.WriteInteger(kAccount, "groupPoets", 1);
  ASSERT_TRUE(f.list.DeleteGroup(*f.Group("Poets")));
  EXPECT_EQ(f.Group("Poets"), nullptr);
  EXPECT_EQ(f.store.ReadString(kAccount, "groupPoets", "gone"), "gone");
}

TEST(ContactList, TheSearchBoxMatchesAddressesAndNamesInAnyCase) {
  // A UTF-8 locale is set before any contact is added, so case folding covers É as well as ASCII.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ListFixture f;
  f.list.RosterChanged("romeo@verona.test", "Romeo", "", xsBoth);
  f.list.RosterChanged("emile@paris.test", "\xC3\x89mile", "", xsBoth);  // Émile
  // A stored rename, written before the contact arrives, is searched as well as the roster name.
  f.store.WriteString("nurse@verona.test", "rename", "Angelica");
  f.list.RosterChanged("nurse@verona.test", "Nurse", "", xsBoth);
  f.list.RosterChanged("x@verona.test", "", "", xsBoth);
  // Rename with markup: "bold one" still matches, so the markup is not part of the searched text.
  f.roster.FindItemByJid("x@verona.test", false)->Rename = "[b]Bold[/b] one";
  struct Case {
    const char* search;
    std::vector<std::string> accepted;
  } cases[] = {
      {"", {"emile@paris.test", "nurse@verona.test", "romeo@verona.test", "x@verona.test"}},
      {"VERONA", {"nurse@verona.test", "romeo@verona.test", "x@verona.test"}},
      {"\xC3\xA9mi", {"emile@paris.test"}},  // émi finds Émile
      {"angel", {"nurse@verona.test"}},
      {"bold one", {"x@verona.test"}},
      {"nobody", {}},
  };
  // Collects the addresses marked Accepted after each filter; an empty search accepts every
  // contact.
  for (const Case& c : cases) {
    f.list.Filter(c.search);
    std::vector<std::string> accepted;
    for (const auto& g : f.roster.Groups()) {
      for (const auto& i : g->Items()) {
        if (i->Accepted) accepted.push_back(i->Jid());
      }
    }
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(accepted, c.accepted) << c.search;
  }
}

// Renamed stores the new name under "rename". An empty name deletes that key, and ShownName falls
// back to the roster name. A gateway contact with no name is shown as GatewayDisplayJid gives it.
TEST(ContactList, RenamesAreStoredAndAnEmptyNameFallsBack) {
  ListFixture f;
  f.list.RosterChanged("romeo@quillet.test", "Romeo", "", xsBoth);
  TRosterItem& item = *f.roster.FindItemByJid("romeo@quillet.test", false);
  f.list.Renamed(item, "My Romeo");
  EXPECT_EQ(f.store.ReadString("romeo@quillet.test", "rename", ""), "My Romeo");
  EXPECT_EQ(f.list.ShownName(item), "My Romeo");
  f.list.Renamed(item, "");
  EXPECT_EQ(f.store.ReadString("romeo@quillet.test", "rename", "none"), "none");
  EXPECT_EQ(f.list.ShownName(item), "Romeo");
  f.list.RosterChanged("42@icq.quillet.test", "", "", xsBoth);
  EXPECT_EQ(f.list.ShownName(*f.roster.FindItemByJid("42@icq.quillet.test", false)),
            f.xmpp.GatewayDisplayJid("42@icq.quillet.test"));
}

TEST(ContactList, HelpersReadPicturesAndGatewayNames) {
  // The domain's first label, capitalised. A name with no dot is capitalised whole, and one
  // starting with a dot comes back unchanged.
  EXPECT_EQ(GatewayCaption("icq.example.org"), "Icq");
  EXPECT_EQ(GatewayCaption("msn"), "Msn");
  EXPECT_EQ(GatewayCaption(".odd"), ".odd");
  EXPECT_EQ(PictureKind("GIF87a"), "gif");
  EXPECT_EQ(PictureKind("BM"), "bmp");
  // PictureKind gives an empty kind for no bytes and for a prefix shorter than the full PNG
  // header.
  EXPECT_EQ(PictureKind(""), "");
  EXPECT_EQ(PictureKind("\x89PN"), "");
}

}  // namespace
}  // namespace quillet::roster
