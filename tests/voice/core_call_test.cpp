// The core's calls: the call component sits after group chat, an offered call rings in the
// call window role, a second offer is declined while one rings, accepting starts the sound
// devices, and the caller's hang-up ends it on both sides. Real Prosody, real sound server.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core.h"
#include "core_setup.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "fixtures/pulse.h"
#include "platform/simpleeventloop.h"
#include "voice/jingle.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;

// Records each call-window callback as one text line, so the test can wait for a specific offer,
// start or end by exact string.
struct CallWindows : ICallWindows {
  void CallOffered(const std::string& from, const std::string& sid) override {
    events.push_back("offered " + from + " " + sid);
  }
  void CallStarted(const std::string& sid) override { events.push_back("started " + sid); }
  void CallEnded(const std::string& from, const std::string& sid) override {
    events.push_back("ended " + from + " " + sid);
  }
  // Searches every recorded event; the order in which they arrived is not checked.
  bool Has(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::vector<std::string> events;
};

TEST(CoreCalls, RingAcceptAndHangUp) {
  std::string why;
  // Skips instead of failing when no sound server can run, since accepting the call opens real
  // capture and playback devices.
  if (!fixtures::PulseServer::Available(&why)) GTEST_SKIP() << why;
  fixtures::PulseServer pulse;
  pulse.Start();
  fixtures::ProsodyOptions o;
  // The call needs neither the group chat nor the proxy65 component of the server.
  o.muc = o.proxy65 = false;
  fixtures::ProsodyServer server(o);
  server.AddUser("juliet", "pw");
  server.AddUser("romeo", "pw");
  server.Start();

  fixtures::TempDir home("core-calls");
  TSettings settings(TPaths::Under(home.path()));
  PointAtServer(settings, server);
  ui::TLangManager lang(settings.Paths().LanguageDir());
  platform::SimpleEventLoop loop;
  TCore core(loop, settings, lang);
  CallWindows windows;
  core.SetWindows({.calls = &windows});
  // Both sides offer only the loopback address as a transport candidate, so the media path stays
  // on this host.
  const auto loopback = [] { return std::vector<std::string>{"127.0.0.1"}; };
  core.Jingle().TransportOptions.Addresses = loopback;

  const auto& ext = core.XMPP().Extensions();
  // The call component must come right after the group chat component in the engine's extension
  // list; the two assertions guard the read of muc[1].
  const auto muc = std::find(ext.begin(), ext.end(), &core.Muc());
  ASSERT_NE(muc, ext.end());
  ASSERT_NE(muc + 1, ext.end());
  EXPECT_EQ(muc[1], &core.Jingle());

  core.SetAccount("romeo@quillet.test", "pw");
  core.XMPP().SetCAFile(server.ca_file().string());
  core.Connect();

  // The caller: a bare engine with the call component on the same loop.
  xmpp::TXMPP caller(loop);
  caller.SetServer(server.host());
  caller.SetPort(server.port());
  caller.SetUserName("juliet@quillet.test");
  caller.SetPassword("pw");
  caller.SetCAFile(server.ca_file().string());
  voice::TXMPPJingle jingle;
  jingle.SetXMPP(&caller);
  jingle.TransportOptions.Addresses = loopback;
  std::vector<std::string> heard;
  jingle.OnStreamAccepted = [&](const std::string& sid) { heard.push_back("accepted " + sid); };
  jingle.OnCallEnded = [&](const std::string&, const std::string& sid) {
    heard.push_back("ended " + sid);
  };
  bool ready = false;
  caller.AfterAuthenticate = [&](bool ok) { ready = ok; };
  caller.Connect();
  // Both clients share one loop, so RunUntil drives the core and the caller together, waiting up
  // to 15 s for both to authenticate.
  ASSERT_TRUE(loop.RunUntil([&] { return ready && core.Authenticated(); }, 15s));

  const std::string romeo = core.XMPP().FullJid();
  const std::string juliet = caller.FullJid();
  const std::string first = jingle.InitiateCall(romeo);
  ASSERT_TRUE(loop.RunUntil([&] { return windows.Has("offered " + juliet + " " + first); }, 15s));
  // While ringing, the voice engine holds the offered session id as its current call.
  EXPECT_EQ(core.Voice().CallSessionId, first);
  const auto& log = core.Console().LogEntries();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& e) {
    return e.text == "Incoming call from " + juliet + " session id=\"" + first + "\"";
  }));

  // Busy: a second offer is declined at once; the first keeps ringing.
  const std::string second = jingle.InitiateCall(romeo);
  // The declined second session leaves the caller's session list; the caller hears exactly one end
  // for it, and its offer never reaches the windows.
  ASSERT_TRUE(loop.RunUntil([&] { return jingle.FindSession(second) == nullptr; }, 15s));
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "ended " + second), 1);
  EXPECT_EQ(core.Voice().CallSessionId, first);
  EXPECT_FALSE(windows.Has("offered " + juliet + " " + second));

  // Accepting starts the call and opens capture (dei) and playback (deo); these are checked only
  // after the caller has heard the accept.
  core.Calls().Accept(first);
  ASSERT_TRUE(
      loop.RunUntil([&] { return !heard.empty() && heard.back() == "accepted " + first; }, 15s));
  EXPECT_TRUE(windows.Has("started " + first));
  EXPECT_TRUE(core.Voice().dei.Active());
  EXPECT_TRUE(core.Voice().deo.Active());

  // The caller's hang-up ends the call on the core: the session id is cleared, capture stops,
  // playback stays open and no sessions remain.
  jingle.RejectCall(first);
  ASSERT_TRUE(loop.RunUntil([&] { return windows.Has("ended " + juliet + " " + first); }, 15s));
  EXPECT_TRUE(core.Voice().CallSessionId.empty());
  EXPECT_FALSE(core.Voice().dei.Active());
  EXPECT_TRUE(core.Voice().deo.Active()) << "playback stays open for the next call";
  EXPECT_EQ(core.Jingle().SessionCount(), 0u);

  // Detaches the caller's call component from its engine before the core disconnects.
  jingle.SetXMPP(nullptr);
  core.Disconnect();
}

}  // namespace
}  // namespace quillet::app
