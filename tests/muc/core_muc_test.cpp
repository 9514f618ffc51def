// The core's group-chat component: where it sits among the extensions, and its events in
// the console while there are no conference windows.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core.h"
#include "core_setup.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;

TEST(CoreMuc, AttachedAfterTheGatewaysAndLoggedToTheConsole) {
  fixtures::ProsodyOptions o;
  o.proxy65 = false;
  fixtures::ProsodyServer server(o);
  server.AddUser("juliet", "pw");
  server.Start();

  fixtures::TempDir home("core-muc");
  TSettings settings(TPaths::Under(home.path()));
  PointAtServer(settings, server);
  look::TLangManager lang(settings.Paths().LanguageDir());
  platform::SimpleEventLoop loop;
  TCore core(loop, settings, lang);

  // The group-chat component must sit right after the gateway in the XMPP extension list; both
  // asserts keep gateway[1] from reading past the end.
  const auto& ext = core.XMPP().Extensions();
  const auto gateway = std::find(ext.begin(), ext.end(), &core.Gateway());
  ASSERT_NE(gateway, ext.end());
  ASSERT_NE(gateway + 1, ext.end());
  EXPECT_EQ(gateway[1], &core.Muc());

  core.SetAccount("juliet@quillet.test", "pw");
  core.XMPP().SetCAFile(server.ca_file().string());
  core.Connect();
  // Room traffic waits for discovery to name a conference service, so the join starts only once
  // exactly one is known.
  ASSERT_TRUE(loop.RunUntil([&] { return core.Muc().ServiceCount() == 1; }, 15s));
  auto logged = [&](const std::string& text) {
    for (const auto& e : core.Console().LogEntries()) {
      if (e.text == text) return true;
    }
    return false;
  };
  const std::string room = "balcony@" + server.muc_domain();
  // Created as owner with a configuration, so the creator's presence comes back with the moderator
  // role.
  core.Muc().JoinRoom(true, true, room, "Balcony", "jules", "");
  core.Muc().SendRoomMessage(room, "wherefore", xmpp::TFontSpec{});
  // Console lines carry the room address with the nick, and the real full JID in brackets.
  const std::string presence =
      "room presence: " + room + "/jules (" + core.XMPP().FullJid() + ") available, moderator";
  const std::string message = "room message in " + room + " from jules: wherefore";
  // On timeout the newest console line is printed to show how far the exchange got.
  ASSERT_TRUE(loop.RunUntil([&] { return logged(presence) && logged(message); }, 15s))
      << core.Console().LogEntries().back().text;
}

}  // namespace
}  // namespace quillet::app
