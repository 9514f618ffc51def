// The core with fake windows, against a private Prosody: where each kind of event lands.
#include "app/core.h"

#include <gtest/gtest.h>

#include "app/chatfileengine.h"
#include "core_setup.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "test_client.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
using namespace xmpp;

// Records each window call as one text line in `calls`, in arrival order, so the test can check
// both that an event arrived and the order of events.
struct FakeWindows : roster::IContactList,
                     chat::IChatWindows,
                     chat::IHeadlineWindow,
                     roster::ISubscriptionDialog,
                     ILoginWindow,
                     IMainWindow,
                     IAppWindowFactory,
                     roster::IRosterWindowFactory,
                     chat::IChatWindowFactory {
  ILoginWindow* LoginWindow() override { return this; }
  IMainWindow* MainWindow() override { return this; }
  roster::IContactList* ContactList() override { return this; }
  roster::ISubscriptionDialog* SubscriptionDialog() override { return this; }
  chat::IChatWindows* ChatWindows() override { return this; }
  chat::IHeadlineWindow* HeadlineWindow() override { return this; }

  std::vector<std::string> calls;
  void Add(std::string s) { calls.push_back(std::move(s)); }
  bool Has(const std::string& s) const {
    return std::find(calls.begin(), calls.end(), s) != calls.end();
  }
  void RosterChanged(const std::string& jid, const std::string&, const std::string&,
                     TXMPPSubscription sub) override {
    // The subscription is recorded as its number.
    Add("roster " + jid + " " + std::to_string(sub));
  }
  void PresenceChanged(const TXMPPPresenceRec& p) override {
    Add("presence " + p.Jid + "/" + p.Resource + " " + std::to_string(p.Show));
  }
  void ContactPicture(const std::string& jid, const std::string&, std::string_view) override {
    Add("picture " + jid);
  }
  void Offline() override { Add("offline"); }
  void ChatMessage(const TXMPPMessageRec& m) override {
    Add("chat " + m.Jid + "/" + m.Resource + " " + m.Body);
  }
  void Nudge(const std::string& jid, const std::string&) override { Add("nudge " + jid); }
  void ChatState(const std::string& jid, const std::string&, TChatStates st) override {
    Add("state " + jid + " " + std::to_string(st));
  }
  void Headline(const std::string& sender, const std::string& title, const std::string& text,
                double) override {
    Add("headline " + sender + " [" + title + "] " + text);
  }
  void ClearHeadlines() override { Add("headlines cleared"); }
  void AddRequest(const std::string& jid) override { Add("subscribe " + jid); }
  void ResetSubscriptions() override { Add("requests reset"); }
  void Start() override { Add("start"); }
  void Connected() override { Add("connected"); }
  void Disconnected(bool user, const TXMPPFailure&) override {
    Add(user ? "disconnected by user" : "connection lost");
  }
  void AuthenticationFailed(const TXMPPFailure&) override { Add("auth failed"); }
  // show() is read when the call happens, so the record shows the session's presence at the moment
  // the main window turns connected.
  void SetConnected(bool connected) override {
    // The session's settings are in place when the main window turns to the contact list.
    Add(connected ? "main connected show " + std::to_string(show()) : "main offline");
  }
  // Returns -1 until the test points it at the core's session.
  std::function<int()> show = [] { return -1; };
};

TEST(Core, EventsReachTheirWindows) {
  fixtures::ProsodyOptions o;
  // Neither group chat nor the bytestreams proxy is needed here.
  o.muc = o.proxy65 = false;
  fixtures::ProsodyServer server(o);
  server.AddUser("juliet", "pw");
  server.AddUser("romeo", "pw");
  server.Start();

  fixtures::TempDir home("core");
  TSettings settings(TPaths::Under(home.path()));
  PointAtServer(settings, server);
  settings.Ini().WriteInteger(kMessengerSection, "usessl", 2);
  settings.Ini().WriteString(kMessengerSection, "language", "Deutsch");
  settings.Ini().WriteString("juliet@quillet.test", "personal message away", "at the window");
  settings.Ini().WriteInteger("juliet@quillet.test", "lastshow", xswAway);
  look::TLangManager lang(settings.Paths().LanguageDir());

  platform::SimpleEventLoop loop;
  TCore core(loop, settings, lang);
  EXPECT_EQ(lang.CurrentName(), "Deutsch");
  FakeWindows w;
  w.show = [&] { return int(core.XMPP().Show()); };
  // One fake serves as the app, roster and chat factory.
  core.SetWindowFactories({.app = &w, .roster = &w, .chat = &w});
  core.Start();
  core.SetAccount("juliet@quillet.test", "pw");
  core.XMPP().SetCAFile(server.ca_file().string());
  core.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return core.XMPP().LoggedIn(); }, 15s))
      << core.Console().LogEntries().back().text;
  EXPECT_TRUE(core.Authenticated());
  EXPECT_EQ(core.UserDir(), home / "users" / "juliet@quillet.test");
  EXPECT_TRUE(std::filesystem::is_directory(core.UserDir() / "lasttalk"));
  EXPECT_FALSE(TCore::FileVersion().empty());

  // A separate test client with its own event loop, so both loops must be pumped.
  xmpp::TestClient romeo(server.host(), server.port(), "romeo@quillet.test", "pw");
  romeo.xmpp.SetCAFile(server.ca_file().string());
  romeo.xmpp.SetResourcename("garden");
  ASSERT_TRUE(romeo.LogIn()) << romeo.debug;
  romeo.xmpp.SendPresence();
  const std::string j = core.XMPP().FullJid();
  // Four messages in one send: chat, normal with a subject, groupchat and error. They should land
  // as a chat message, a headline titled by the subject, nothing at all, and a headline titled in
  // the language.
  romeo.xmpp.SendXML("<message to='" + j +
                     "' type='chat'><body>hi there</body></message>"
                     "<message to='" +
                     j +
                     "' type='normal'><subject>News</subject>"
                     "<body>read me</body></message>"
                     "<message to='" +
                     j +
                     "' type='groupchat'><body>room talk</body></message>"
                     "<message to='" +
                     j + "' type='error'><body>bounced</body></message>");
  romeo.xmpp.SendNudge(j, "");
  // Romeo asks to subscribe to Juliet, which should reach the subscription dialog.
  romeo.xmpp.AddContact("juliet@quillet.test", "");
  // Alternates 5 ms on each loop for up to 600 rounds, about 6 s in all, and returns the
  // condition's final value.
  auto both = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 600 && !cond(); ++i) {
      loop.RunFor(5ms);
      romeo.loop.RunFor(5ms);
    }
    return cond();
  };
  ASSERT_TRUE(both([&] { return w.Has("subscribe romeo@quillet.test"); }));
  ASSERT_TRUE(both([&] { return w.Has("nudge romeo@quillet.test"); }));
  EXPECT_TRUE(w.Has("start"));
  EXPECT_TRUE(w.Has("connected"));
  EXPECT_TRUE(w.Has("main connected show " + std::to_string(xswAway)));
  EXPECT_FALSE(w.Has("main offline"));
  EXPECT_TRUE(w.Has("chat romeo@quillet.test/garden hi there"));
  EXPECT_TRUE(w.Has("headline romeo@quillet.test [News] read me"));
  // The headline list starts again when the main window turns connected, before any arrives.
  const auto at = [&](const std::string& s) {
    return std::find(w.calls.begin(), w.calls.end(), s);
  };
  // Positions in `calls` give the order: the main window turns connected, then the headline list
  // is cleared, then the headline arrives.
  EXPECT_LT(at("main connected show " + std::to_string(xswAway)), at("headlines cleared"));
  EXPECT_LT(at("headlines cleared"), at("headline romeo@quillet.test [News] read me"));
  // An error's title is the language's word for it (German here).
  EXPECT_TRUE(w.Has("headline romeo@quillet.test [" + lang.GetText("error") + "] bounced"));
  // Confirms the German word differs from the English one, so the check above could not pass by
  // falling back to English.
  EXPECT_NE(lang.GetText("error"), "Error");
  // No recorded call carries the group chat text.
  for (const auto& c : w.calls) EXPECT_EQ(c.find("room talk"), std::string::npos) << c;

  // The session took the stored presence.
  EXPECT_EQ(core.XMPP().Show(), xswAway);
  EXPECT_EQ(core.XMPP().StatusMessage(), "at the window");

  // The console saw the traffic both ways and logged the login.
  bool sent = false, received = false;
  // Each stanza's caption comes from the console's node for it; one sent presence and one received
  // normal-type message are enough.
  for (const auto& s : core.Console().Stanzas()) {
    const std::string caption = core.Console().Node(s).caption;
    sent |= s.direction == TDirection::Sent && caption.starts_with("presence");
    received |=
        s.direction == TDirection::Received && caption.find("[type=normal]") != std::string::npos;
  }
  EXPECT_TRUE(sent && received);
  bool logged = false;
  for (const auto& e : core.Console().LogEntries()) logged |= e.text == "after authenticate";
  EXPECT_TRUE(logged);

  core.Disconnect();
  // A disconnect the user asked for also takes the contact list offline, the main window offline
  // and the pending requests away.
  ASSERT_TRUE(loop.RunUntil([&] { return w.Has("disconnected by user"); }, 10s));
  EXPECT_TRUE(w.Has("offline"));
  EXPECT_TRUE(w.Has("main offline"));
  EXPECT_TRUE(w.Has("requests reset"));

  // A lost connection is not the user's.
  core.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return core.XMPP().LoggedIn(); }, 15s));
  // After a fresh connect, the user-disconnect flag from before is no longer set.
  EXPECT_FALSE(core.UserDisconnect());
  // Killing the server ends the session without a user disconnect, so the window must hear
  // "connection lost".
  server.Kill();
  ASSERT_TRUE(loop.RunUntil([&] { return w.Has("connection lost"); }, 15s));
}

TEST(Core, FilesToThisProgramGoOverThePeerChannel) {
  struct Case {
    const char* jid;
    TFileRoute route;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"romeo@quillet.test/quillet1", TFileRoute::PeerChannel},
           {"romeo@gmail.com/Talk.v104", TFileRoute::PeerChannel},
           {"romeo@quillet.test/laptop", TFileRoute::StreamInitiation},
           {"romeo@quillet.test/talk", TFileRoute::StreamInitiation},  // the case counts
       }) {
    // "Talk.v104" takes the peer channel while "talk" does not, so resource matching depends on
    // case.
    EXPECT_EQ(FileRouteFor(c.jid), c.route) << c.jid;
  }
}

// A core over settings in a fresh home, with no server and no windows.
struct Offline {
  // Members are built in declaration order, so settings, language, loop and core each find what
  // they need already built.
  explicit Offline(const char* name) : home(name) {}
  fixtures::TempDir home;
  TSettings settings{TPaths::Under(home.path())};
  look::TLangManager lang{settings.Paths().LanguageDir()};
  platform::SimpleEventLoop loop;
  TCore core{loop, settings, lang};
};

TEST(Core, FileComponentComesFirstAndSavesWhereTheSettingsSay) {
  Offline o("core_files");
  const fixtures::TempDir& home = o.home;
  TSettings& settings = o.settings;
  TCore& core = o.core;
  ASSERT_FALSE(core.XMPP().Extensions().empty());
  // The file component is the session's first extension, and its only transfer mode is SOCKS5.
  EXPECT_EQ(core.XMPP().Extensions().front(), &core.File());
  EXPECT_EQ(core.File().TransferModes(), filetransfer::OptionBit(toSOCKS5));

  // No folder in the settings (or one that does not exist): the portable default.
  settings.Ini().WriteString("juliet@quillet.test", "filedir", (home / "nowhere").string());
  // SetAccount reads the folder setting; a folder that does not exist falls back to "downloads" in
  // the home, with a trailing slash.
  core.SetAccount("juliet@quillet.test", "pw");
  EXPECT_EQ(core.File().SavePath(), (home / "downloads").string() + "/");
  std::filesystem::create_directories(home / "inbox");
  settings.Ini().WriteString("juliet@quillet.test", "filedir", (home / "inbox").string());
  // Setting the account again picks up the changed folder, now that it exists.
  core.SetAccount("juliet@quillet.test", "pw");
  EXPECT_EQ(core.File().SavePath(), (home / "inbox").string() + "/");
  // The Jingle component gets the same save path.
  EXPECT_EQ(core.Jingle().SavePath(), (home / "inbox").string() + "/");

  // The route decides; a file that cannot be offered is reported with "2" either way.
  auto logged = [&](const std::string& text) {
    for (const auto& e : core.Console().LogEntries()) {
      if (e.text.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // A folder is not a file that can be offered; on the peer channel route the result is "2" and
  // the log names the target.
  EXPECT_EQ(core.SendFile("romeo@quillet.test/quillet1", (home / "inbox").string()), "2");
  EXPECT_TRUE(logged("cannot be offered to romeo@quillet.test/quillet1"));
  // A missing file on the stream initiation route gives the same "2".
  EXPECT_EQ(core.SendFile("romeo@quillet.test/laptop", (home / "missing.txt").string()), "2");
  EXPECT_TRUE(logged("cannot be offered to romeo@quillet.test/laptop"));
}

TEST(Core, AChatWindowsFileEngineTakesABareJidForEveryResource) {
  Offline o("core_file_engine");
  TCore& core = o.core;
  TCoreFileEngine engine(core);
  TCoreFile& rows = core.Transfers();
  rows.AddFile("s1", kTransferSocks5, "a.txt", "romeo@quillet.test/laptop", 10, true);
  rows.AddFile("s2", kTransferJingle, "b.txt", "romeo@quillet.test/quillet1", 10, false);
  rows.AddFile("s3", kTransferSocks5, "c.txt", "romeo@quillet.testing/laptop", 10, true);
  rows.AddFile("s4", kTransferSocks5, "d.txt", "romeo@quillet.test/phone", 10, true);
  // s1, s2 and s3 get status 5 and count as running; s4 is never given a status, stays waiting and
  // is never counted.
  for (const char* sid : {"s1", "s2", "s3"}) rows.FileStatus(sid, 5);  // moving; s4 waits
  struct Case {
    const char* jid;
    int running;
  } cases[] = {{"romeo@quillet.test", 2},
               {"romeo@quillet.test/laptop", 1},
               {"romeo@quillet.test/phone", 0},
               {"romeo@quillet.testing", 1},
               {"juliet@quillet.test", 0}};
  for (const Case& c : cases) EXPECT_EQ(engine.ActiveTransfers(c.jid), c.running) << c.jid;
  // A resource the list names takes a file meant for the bare JID.
  engine.ContactResource = [](const std::string&) { return std::string("laptop"); };
  // The missing file still gives "2", and the log names the full JID the hook completed.
  EXPECT_EQ(engine.SendFile("romeo@quillet.test", (o.home.path() / "missing.txt").string()), "2");
  bool named = false;
  for (const auto& e : core.Console().LogEntries())
    named =
        named || e.text.find("cannot be offered to romeo@quillet.test/laptop") != std::string::npos;
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace quillet::app
