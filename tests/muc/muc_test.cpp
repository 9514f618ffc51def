// Group chat: engines with TXMPPMuc in rooms of a real Prosody's MUC component.
#include "muc/muc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>

#include "fixtures/prosody.h"
#include "test_client.h"
#include "xml/registry.h"

namespace quillet::muc {
namespace {

using namespace std::chrono_literals;
using xml::TXMLObject;

const std::string kService = "conference.quillet.test";
const char kMucUserNs[] = "http://jabber.org/protocol/muc#user";

struct User;
// Every live user's loop runs while a test waits, so all of them see their traffic.
std::vector<User*> g_users;

struct User : xmpp::TestClient {
  User(const fixtures::ProsodyServer& p, const std::string& name)
      : TestClient(p.host(), p.port(), name + "@quillet.test", "pw"), name(name) {
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename("desk");
    xmpp.OnSendXML = [this](const std::string& x) { sent += x; };
    xmpp.BeforeParsing = [this](const std::string& x) { received += x; };
    muc = std::make_unique<TXMPPMuc>();
    muc->SetXMPP(&xmpp);
    muc->OnPresence = [this](const std::string& roomjid, const std::string& rosterjid,
                             bool available, bool moderator) {
      events.push_back("presence " + roomjid + " " + rosterjid +
                       (available ? " available" : " gone") + (moderator ? " moderator" : ""));
    };
    muc->OnMessage = [this](PXMPPMucMessageRec m) {
      messages.push_back(*m);
      events.push_back("message " + m->Room + "/" + m->Nick + ": " + m->Body);
    };
    muc->OnRoomList = [this](const std::string& service, const TRoomList& rooms) {
      lists.emplace_back(service, rooms);
      events.push_back("rooms " + service);
    };
    muc->OnInvite = [this](const std::string& room, const std::string& invitor,
                           const std::string& password) {
      events.push_back("invite " + room + " " + invitor + " " + password);
    };
    muc->OnMucNudge = [this](const std::string& room, const std::string& nick) {
      events.push_back("nudge " + room + "/" + nick);
    };
    g_users.push_back(this);
  }
  ~User() { std::erase(g_users, this); }

  std::string Jid() const { return name + "@quillet.test/desk"; }
  bool Has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // Logged in, and every disco#info answer of the server's items is in.
  bool LogInAndDiscover() {
    const size_t before = muc->ServiceCount();
    return LogIn() && RunUntil([&] {
             return muc->ServiceCount() > before &&
                    xmpp.ServiceInfo().size() == xmpp.ServiceJids().size();
           });
  }

  std::string name;
  std::unique_ptr<TXMPPMuc> muc;
  std::vector<std::string> events;
  std::vector<TXMPPMucMessageRec> messages;
  std::vector<std::pair<std::string, TRoomList>> lists;
  std::string sent, received;
};

bool Until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    for (User* u : std::vector(g_users)) u->loop.RunFor(2ms);
  }
  return cond();
}

// The answer to one iq get, caught by a handler on its id.
struct Reply {
  std::unique_ptr<TXMLObject> iq;
  void Got(TXMLObject& e) { iq = e.Clone(); }
};
std::unique_ptr<TXMLObject> Ask(User& u, const std::string& to, const std::string& query) {
  Reply r;
  const std::string id = u.xmpp.NextId(), path = "/iq[@id=\"" + id + "\"]/";
  const auto handler = xml::TXMLHandler::Of<&Reply::Got>(&r);
  u.xmpp.RegisterXML(path, handler);
  u.xmpp.SendXML("<iq type=\"get\" id=\"" + id + "\" to=\"" + xml::EscapeXML(to) + "\">" + query +
                 "</iq>");
  Until([&] { return r.iq != nullptr; });
  if (r.iq) u.xmpp.UnregisterXML(path, handler);
  return std::move(r.iq);
}
const char kDiscoInfo[] = "<query xmlns=\"http://jabber.org/protocol/disco#info\"/>";

// The value of the attribute as Prosody wrote it, entities decoded.
std::string Attr(const TXMLObject* e, const char* name) {
  return e ? xml::UnescapeXML(e->GetAttribute(name)) : "(missing)";
}

std::vector<std::string> Features(const TXMLObject& info) {
  std::vector<std::string> out;
  if (const TXMLObject* q = info.FindChild("query")) {
    for (const auto& c : q->Children()) {
      if (c->Name == "feature") out.push_back(c->GetAttribute("var"));
    }
  }
  return out;
}

// The id of the last request of this kind in what a user sent.
std::string LastId(const std::string& sent, const std::string& start) {
  const size_t at = sent.rfind(start);
  if (at == std::string::npos) return {};
  const size_t from = at + start.size();
  return sent.substr(from, sent.find('"', from) - from);
}
bool Answered(const User& u, const std::string& id) {
  return !id.empty() && (u.received.find("id='" + id + "'") != std::string::npos ||
                         u.received.find("id=\"" + id + "\"") != std::string::npos);
}

// Joins from inside the login, before the server's items have been asked about: the room's
// answer reaches the engine before any disco#info answer does.
struct EarlyJoin : xmpp::TXMPPExtension {
  EarlyJoin(muc::TXMPPMuc& muc, std::string room, std::string nick)
      : muc(muc), room(std::move(room)), nick(std::move(nick)) {}
  ~EarlyJoin() override { SetXMPP(nullptr); }
  void DoLoggedIn() override { muc.JoinRoom(false, false, room, "", nick, ""); }
  muc::TXMPPMuc& muc;
  std::string room, nick;
};

class MucProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures::ProsodyOptions o;
    o.proxy65 = false;
    // Prosody 0.12 hides new rooms unless told otherwise; the room list wants public ones.
    // Every other test makes its rooms non-public, so the list sees only its own.
    o.extra_global_config = "muc_room_default_public = true";
    server_ = std::make_unique<fixtures::ProsodyServer>(o);
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<User> NewUser(const std::string& name) {
    server_->AddUser(name, "pw");
    return std::make_unique<User>(*server_, name);
  }
  // Creates a non-public room and waits until the owner is in it.
  static void Create(User& owner, const std::string& room, const std::string& name,
                     const std::string& nick, const std::string& password = {}) {
    owner.muc->JoinRoom(true, true, room, name, nick, password);
    ASSERT_TRUE(Until([&] {
      return owner.Has("presence " + room + "/" + nick + " " + owner.Jid() +
                       " available moderator");
    })) << owner.received;
  }
  static std::unique_ptr<fixtures::ProsodyServer> server_;
};
std::unique_ptr<fixtures::ProsodyServer> MucProsody::server_;

TEST_F(MucProsody, ServicesComeFromDiscoveryAndRoomTrafficWaitsForThem) {
  auto amy = NewUser("amelia");
  // Nothing is known yet: no operation tries to send (the engine would refuse: inactive).
  EXPECT_NO_THROW(amy->muc->JoinRoom(true, true, "", "x", "amelia", ""));
  EXPECT_NO_THROW(amy->muc->RequestRoomList());
  EXPECT_NO_THROW(amy->muc->SendRoomMessage("r@" + kService, "x", xmpp::TFontSpec{}));
  EXPECT_NO_THROW(amy->muc->SendRoomNudge("r@" + kService, "x"));

  ASSERT_TRUE(amy->LogInAndDiscover()) << amy->debug;
  ASSERT_EQ(amy->muc->ServiceCount(), 1u);
  EXPECT_EQ(amy->muc->Services(0)->Jid, kService);
  EXPECT_EQ(amy->muc->Services(0)->Name, "Prosody Chatrooms");
  EXPECT_EQ(amy->muc->Services(1), nullptr);
  struct AddressCase {
    const char* jid;
    bool room;
  };
  for (const auto& c :
       {AddressCase{"tea@conference.quillet.test/nick", true},
        AddressCase{"tea@conference.quillet.test", true},
        AddressCase{"conference.quillet.test", true},
        AddressCase{"amelia@quillet.test/desk", false},
        AddressCase{"tea@conference.quillet.test.evil/x", false}, AddressCase{"", false}}) {
    EXPECT_EQ(amy->muc->IsRoomAddress(c.jid), c.room) << c.jid;
  }

  const std::string room = "early@" + kService;
  ASSERT_NO_FATAL_FAILURE(Create(*amy, room, "Early birds", "amy"));
  amy->muc->SendRoomMessage(room, "history line", xmpp::TFontSpec{});
  ASSERT_TRUE(Until([&] { return amy->Has("message " + room + "/amy: history line"); }));

  // Bertram's join goes out with his login; the occupants' presences and the history come
  // back before his discovery knows the service: a room he joined is a room all the same.
  auto bert = NewUser("bertram");
  EarlyJoin early(*bert->muc, room, "bert");
  early.SetXMPP(&bert->xmpp);
  ASSERT_TRUE(bert->LogInAndDiscover()) << bert->debug;
  ASSERT_TRUE(Until([&] { return bert->Has("message " + room + "/amy: history line"); }))
      << bert->received;
  EXPECT_TRUE(std::any_of(bert->events.begin(), bert->events.end(), [&](const std::string& e) {
    return e.starts_with("presence " + room + "/amy ");
  })) << testing::PrintToString(bert->events);
  // A room on a service discovery never named (another server's) is one too once joined.
  const std::string elsewhere = "tea@conference.elsewhere.test";
  EXPECT_FALSE(bert->muc->IsRoomAddress(elsewhere + "/x"));
  bert->muc->JoinRoom(false, false, elsewhere, "", "bert", "");
  EXPECT_TRUE(bert->muc->IsRoomAddress(elsewhere + "/x"));
  EXPECT_TRUE(bert->muc->IsRoomAddress("TEA@Conference.Elsewhere.test"));
  amy->muc->SendRoomMessage(room, "now you hear me", xmpp::TFontSpec{});
  ASSERT_TRUE(Until([&] { return bert->Has("message " + room + "/amy: now you hear me"); }));

  // Every login discovers again, and the list keeps each answer.
  amy->xmpp.Disconnect();
  ASSERT_TRUE(amy->Disconnected());
  EXPECT_THROW(amy->muc->JoinRoom(false, false, room, "", "amy", ""), xmpp::EXMPPException);
  ASSERT_TRUE(amy->LogInAndDiscover()) << amy->debug;
  ASSERT_EQ(amy->muc->ServiceCount(), 2u);
  EXPECT_EQ(amy->muc->Services(1)->Jid, kService);
}

TEST_F(MucProsody, RoomListOfAService) {
  auto lee = NewUser("leonato");
  ASSERT_TRUE(lee->LogInAndDiscover()) << lee->debug;

  // No public room yet: the service answers with no items, and nothing is raised.
  lee->muc->RequestRoomList();
  const std::string empty_id = LastId(lee->sent, "<iq id=\"");
  ASSERT_TRUE(Until([&] { return Answered(*lee, empty_id); })) << lee->sent;
  ASSERT_NE(Ask(*lee, kService, kDiscoInfo), nullptr);  // everything before it is handled
  EXPECT_TRUE(lee->lists.empty());

  // A service that is not known is not asked.
  lee->sent.clear();
  lee->muc->RequestRoomList("quillet.test");
  lee->muc->RequestRoomList("rooms.elsewhere.test");
  EXPECT_EQ(lee->sent, "");

  // Public rooms are listed by name (their address when they have none); hidden ones not.
  const std::string tea = "tea@" + kService, plain = "plain@" + kService,
                    hidden = "hidden@" + kService;
  lee->muc->JoinRoom(true, false, tea, "Tea & <Cakes>", "lee", "");
  lee->muc->JoinRoom(true, false, plain, "", "lee", "");
  lee->muc->JoinRoom(true, true, hidden, "Secret", "lee", "");
  ASSERT_TRUE(Until([&] {
    return lee->Has("presence " + tea + "/lee " + lee->Jid() + " available moderator") &&
           lee->Has("presence " + plain + "/lee " + lee->Jid() + " available moderator") &&
           lee->Has("presence " + hidden + "/lee " + lee->Jid() + " available moderator");
  }));
  for (const std::string service : {"", "conference.quillet.test"}) {
    lee->lists.clear();
    lee->muc->RequestRoomList(service);
    ASSERT_TRUE(Until([&] { return !lee->lists.empty(); })) << service;
    EXPECT_EQ(lee->lists[0].first, kService);
    TRoomList rooms = lee->lists[0].second;
    std::sort(rooms.begin(), rooms.end());
    EXPECT_EQ(rooms, (TRoomList{{plain, plain}, {tea, "Tea & <Cakes>"}})) << service;
  }
  EXPECT_NE(lee->sent.find("<value>Tea &amp; &lt;Cakes&gt;</value>"), std::string::npos);

  // A component that goes while its request is out leaves nothing behind to be called.
  lee->muc->RequestRoomList();
  const std::string gone_id = LastId(lee->sent, "<iq id=\"");
  const size_t registered = lee->xmpp.Registry().size();
  lee->muc.reset();
  EXPECT_EQ(lee->xmpp.Registry().size(), registered - 3);  // presence, message, the request
  ASSERT_TRUE(Until([&] { return Answered(*lee, gone_id); }));
  ASSERT_NE(Ask(*lee, kService, kDiscoInfo), nullptr);
  EXPECT_TRUE(lee->xmpp.Active());
}

TEST_F(MucProsody, NewRoomTakesItsConfiguration) {
  auto owner = NewUser("olivia");
  auto guest = NewUser("gregory");
  ASSERT_TRUE(owner->LogInAndDiscover()) << owner->debug;
  ASSERT_TRUE(guest->LogInAndDiscover()) << guest->debug;

  // No address given: a fresh one on the first service. Every value is escaped.
  const std::string name = "Tea & <Cakes> \"for two\"", nick = "olivia & co",
                    password = "s3cr&t<'>";
  owner->muc->JoinRoom(true, true, "", name, nick, password);
  ASSERT_TRUE(Until([&] { return !owner->events.empty(); })) << owner->received;
  const std::string& own = owner->events[0];
  const size_t at = own.find('@');
  ASSERT_NE(at, std::string::npos) << own;
  const std::string room = own.substr(9, own.find('/') - 9);
  EXPECT_EQ(own, "presence " + room + "/" + nick + " " + owner->Jid() + " available moderator");
  EXPECT_EQ(room.substr(room.find('@')), "@" + kService);
  EXPECT_NE(owner->sent.find("<presence to=\"" + room +
                             "/olivia &amp; co\"><x xmlns=\"http://jabber.org/protocol/muc\">"
                             "<password>s3cr&amp;t&lt;&apos;&gt;</password></x></presence>"
                             "<iq type=\"set\" id=\""),
            std::string::npos)
      << owner->sent;
  for (const char* field :
       {"<field var=\"muc#roomconfig_whois\"><value>anyone</value></field>"
        "<field var=\"muc#roomconfig_roomname\"><value>Tea &amp; &lt;Cakes&gt; &quot;for "
        "two&quot;</value></field>"
        "<field var=\"muc#roomconfig_publicroom\"><value>0</value></field>"
        "<field var=\"muc#roomconfig_passwordprotectedroom\"><value>1</value></field>"
        "<field var=\"muc#roomconfig_roomsecret\"><value>s3cr&amp;t&lt;&apos;&gt;</value>"
        "</field></x></query></iq>"}) {
    EXPECT_NE(owner->sent.find(field), std::string::npos) << owner->sent;
  }

  // The room says what it was configured as.
  auto info = Ask(*owner, room, kDiscoInfo);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->GetAttribute("type"), "result") << info->GetXML();
  EXPECT_EQ(Attr(xml::FindXML(info.get(), "/query/identity"), "name"), name);
  const auto features = Features(*info);
  for (const char* f : {"muc_hidden", "muc_passwordprotected", "muc_nonanonymous"}) {
    EXPECT_NE(std::find(features.begin(), features.end(), f), features.end()) << f;
  }

  // Without the password the guest is refused, and a refusal is no occupant arriving;
  // with it he is in, and both see each other's real address.
  guest->muc->JoinRoom(false, false, room, "", "gregory", "");
  ASSERT_TRUE(Until([&] { return guest->received.find("not-authorized") != std::string::npos; }));
  guest->muc->JoinRoom(false, false, room, "", "gregory", "wrong");
  ASSERT_TRUE(Until([&] {
    return guest->received.find("not-authorized") != guest->received.rfind("not-authorized");
  }));
  EXPECT_TRUE(guest->events.empty()) << guest->events.front();
  guest->muc->JoinRoom(false, false, room, "", "gregory", password);
  ASSERT_TRUE(Until(
      [&] { return owner->Has("presence " + room + "/gregory " + guest->Jid() + " available"); }));
  ASSERT_TRUE(Until([&] {
    return guest->Has("presence " + room + "/" + nick + " " + owner->Jid() +
                      " available moderator");
  }));
}

TEST_F(MucProsody, TalkInARoom) {
  auto ros = NewUser("rosalind"), orl = NewUser("orlando"), cel = NewUser("celia");
  for (User* u : {ros.get(), orl.get(), cel.get()}) {
    ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  }
  const std::string room = "arden@" + kService;
  ASSERT_NO_FATAL_FAILURE(Create(*ros, room, "Forest of Arden", "ros"));

  // Orlando joins the existing room; the creator is its moderator, he a participant.
  orl->muc->JoinRoom(false, false, room, "", "orlando", "");
  const std::string ros_in = "presence " + room + "/ros " + ros->Jid() + " available moderator";
  const std::string orl_in = "presence " + room + "/orlando " + orl->Jid() + " available";
  ASSERT_TRUE(Until([&] { return ros->Has(orl_in) && orl->Has(orl_in); }));
  EXPECT_TRUE(orl->Has(ros_in));

  // A formatted message with extra markup reaches every occupant, the sender too.
  xmpp::TFontSpec font;
  font.Bold = true;
  font.Color = 0x0000FF;  // red
  font.Size = 12;
  ros->muc->SendRoomMessage(room, "All the <world> & a stage", font, "<thread>arden-1</thread>");
  const std::string said = "message " + room + "/ros: All the <world> & a stage";
  ASSERT_TRUE(Until([&] { return ros->Has(said) && orl->Has(said); }));
  const TXMPPMucMessageRec& m = orl->messages.back();
  EXPECT_EQ(m.Room, room);
  EXPECT_EQ(m.Nick, "ros");
  EXPECT_EQ(m.MsgType, "groupchat");
  EXPECT_EQ(m.Subject, "");
  EXPECT_EQ(m.Stamp, 0);
  for (const char* part : {"font-weight: bold;", "font-size: 12pt;", "color: #FF0000;",
                           "All the &lt;world&gt; &amp; a stage</span>"}) {
    EXPECT_NE(m.HtmlBody.find(part), std::string::npos) << m.HtmlBody;
  }
  EXPECT_NE(orl->received.find("arden-1"), std::string::npos);

  // A nudge is only a nudge; a subject alone is nothing. The next message (from the same
  // sender, so in order) shows that nothing else was raised in between.
  const size_t ros_mark = ros->events.size(), orl_mark = orl->events.size();
  ros->muc->SendRoomNudge(room, "Nudge (( :S ))");
  ros->xmpp.SendXML("<message to=\"" + room +
                    "\" type=\"groupchat\"><subject>Love &amp; wit</subject></message>");
  ros->muc->SendRoomMessage(room, "after", xmpp::TFontSpec{});
  const std::vector<std::string> expected = {"nudge " + room + "/ros",
                                             "message " + room + "/ros: after"};
  ASSERT_TRUE(Until([&] { return orl->events.size() >= orl_mark + 2; }));
  EXPECT_EQ(std::vector(orl->events.begin() + orl_mark, orl->events.end()), expected);
  ASSERT_TRUE(Until([&] { return ros->events.size() >= ros_mark + 2; }));
  EXPECT_EQ(std::vector(ros->events.begin() + ros_mark, ros->events.end()), expected);
  EXPECT_NE(orl->received.find("Love &amp; wit"), std::string::npos);

  // A taken nick: the room answers with an error presence, which raises nothing.
  cel->muc->JoinRoom(false, false, room, "", "orlando", "");
  ASSERT_TRUE(Until([&] { return cel->received.find("conflict") != std::string::npos; }));
  EXPECT_NE(cel->received.find("type='error'"), std::string::npos) << cel->received;
  EXPECT_TRUE(cel->events.empty()) << cel->events.front();

  // Under her own nick she is in and gets the history, stamped by the room.
  cel->muc->JoinRoom(false, false, room, "", "celia", "");
  ASSERT_TRUE(Until([&] { return cel->Has("message " + room + "/ros: after"); }));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const double local_now = 25569.0 + double(now + local.tm_gmtoff) / 86400.0;
  ASSERT_FALSE(cel->messages.empty());
  for (const auto& h : cel->messages) {
    EXPECT_NEAR(h.Stamp, local_now, 1.0 / 24) << h.Body;
  }
  EXPECT_TRUE(cel->Has("presence " + room + "/ros " + ros->Jid() + " available moderator"));

  // Leaving reaches the others.
  orl->muc->LeaveRoom(room, "orlando");
  const std::string orl_out = "presence " + room + "/orlando " + orl->Jid() + " gone";
  ASSERT_TRUE(Until([&] { return ros->Has(orl_out) && cel->Has(orl_out); }));
  EXPECT_NE(orl->sent.find("<presence to=\"" + room + "/orlando\" type=\"unavailable\"/>"),
            std::string::npos);
}

TEST_F(MucProsody, InvitationThroughTheRoom) {
  auto viola = NewUser("viola"), seb = NewUser("sebastian");
  ASSERT_TRUE(viola->LogInAndDiscover()) << viola->debug;
  ASSERT_TRUE(seb->LogInAndDiscover()) << seb->debug;
  const std::string room = "illyria@" + kService;
  ASSERT_NO_FATAL_FAILURE(Create(*viola, room, "Illyria", "viola", "12345"));
  // Messages to the bare address need an available resource.
  seb->xmpp.SendPresence();
  ASSERT_TRUE(Until([&] {
    for (size_t i = 0; i < seb->xmpp.PresenceCount(); ++i) {
      if (seb->xmpp.GetPresence(i)->Jid == "sebastian@quillet.test") return true;
    }
    return false;
  }));

  // The invitation as the conference window builds it.
  viola->xmpp.SendXML("<message to=\"" + xml::EscapeXML(room) + "\"><x xmlns=\"" + kMucUserNs +
                      "\"><invite to=\"" + xml::EscapeXML("sebastian@quillet.test") +
                      "\"/></x></message>");
  const std::string invite = "invite " + room + " " + viola->Jid() + " 12345";
  ASSERT_TRUE(Until([&] { return seb->Has(invite); })) << seb->received;
  // The room adds a body for clients without invitations: that is a room message too.
  ASSERT_EQ(seb->messages.size(), 1u);
  EXPECT_EQ(seb->messages[0].Room, room);
  EXPECT_EQ(seb->messages[0].Nick, "");
  EXPECT_NE(seb->messages[0].Body.find("invited you"), std::string::npos);

  // Accepted as the window does: join with a configuration, which a guest may not give.
  seb->muc->JoinRoom(true, true, room, "sebastian", "sebastian", "12345");
  ASSERT_TRUE(Until(
      [&] { return viola->Has("presence " + room + "/sebastian " + seb->Jid() + " available"); }));
  const std::string config_id = LastId(seb->sent, "<iq type=\"set\" id=\"");
  ASSERT_TRUE(Until([&] { return Answered(*seb, config_id); }));
  auto info = Ask(*seb, room, kDiscoInfo);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Attr(xml::FindXML(info.get(), "/query/identity"), "name"), "Illyria");
}

}  // namespace
}  // namespace quillet::muc
