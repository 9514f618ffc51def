// The subscription dialog's logic answering a real request through a private Prosody.
#include <gtest/gtest.h>

#include "fixtures/prosody.h"
#include "roster/contacts.h"
#include "roster/subscriptions.h"
#include "test_client.h"

namespace quillet::roster {
namespace {

using namespace std::chrono_literals;

// Hands the controller the test's own dialog object whenever it asks for the subscription dialog.
struct DialogFactory : IRosterWindowFactory {
  explicit DialogFactory(ISubscriptionDialog& d) : dialog(d) {}
  ISubscriptionDialog* SubscriptionDialog() override { return &dialog; }
  ISubscriptionDialog& dialog;
};

TEST(SubscriptionDialog, AcceptingARealRequestSubscribesBothWays) {
  fixtures::ProsodyOptions o;
  // Switches off the group chat and file proxy components; the test needs only roster and
  // presence.
  o.muc = o.proxy65 = false;
  fixtures::ProsodyServer server(o);
  for (const char* user : {"juliet", "romeo"}) server.AddUser(user, "pw");
  server.Start();
  const std::string j = "juliet@quillet.test", r = "romeo@quillet.test";
  xmpp::TestClient juliet(server.host(), server.port(), j, "pw");
  xmpp::TestClient romeo(server.host(), server.port(), r, "pw");
  for (xmpp::TestClient* c : {&juliet, &romeo}) {
    c->xmpp.SetCAFile(server.ca_file().string());
    ASSERT_TRUE(c->LogIn()) << c->debug;
    // Each sends presence after logging in, which lets Juliet see Romeo online at the end.
    c->xmpp.SendPresence();
  }

  // Juliet's side as the program assembles it: engine -> controller -> dialog -> engine.
  TSubscriptionRequests dialog(
      [&](const std::string& xml) { juliet.xmpp.SendXML(xml); },
      [&](const std::string& jid) { return juliet.xmpp.GatewayDisplayJid(jid); });
  DialogFactory factory(dialog);
  // The first callback ignores whatever it gets, and the second reports Juliet's JID as the own
  // one.
  TRosterController controller([](const std::string&) {}, [&] { return j; });
  controller.SetFactory(&factory);
  // Only requests reach the controller, which shows them through the factory's dialog.
  juliet.xmpp.OnSubscribe = [&](const std::string& jid, bool request) {
    if (request) controller.SubscriptionRequest(jid);
  };

  // Pumps both clients' loops 5 ms each for up to 600 rounds, stopping early once cond holds, then
  // reports cond once more.
  const auto both = [&](const std::function<bool()>& cond) {
    for (int i = 0; i < 600 && !cond(); ++i) {
      juliet.loop.RunFor(5ms);
      romeo.loop.RunFor(5ms);
    }
    return cond();
  };
  const auto sub = [](const xmpp::TestClient& c, const std::string& jid) {
    const xmpp::RosterEntry* e = c.xmpp.FindRosterEntry(jid);
    // A contact missing from the roster reads as xsUnknown.
    return e ? e->Subscription : xmpp::xsUnknown;
  };

  // Romeo adds Juliet, which reaches her as a request that the dialog should list as its one
  // pending entry, with Romeo's JID.
  romeo.xmpp.AddContact(j, "");
  ASSERT_TRUE(both([&] { return dialog.Pending().size() == 1; })) << juliet.debug;
  EXPECT_EQ(dialog.EntryText(1), r);
  // Accepting answers the request through Juliet's SendXML and clears the pending list.
  dialog.Accept();
  EXPECT_TRUE(dialog.Pending().empty());
  // Romeo's engine approves her request back, as he asked first.
  ASSERT_TRUE(both([&] { return sub(romeo, j) == xmpp::xsBoth && sub(juliet, r) == xmpp::xsBoth; }))
      << "romeo sees " << sub(romeo, j) << ", juliet sees " << sub(juliet, r) << "\n"
      << juliet.sent;
  // And she now sees him online.
  EXPECT_TRUE(both([&] {
    for (size_t i = 0; i < juliet.xmpp.PresenceCount(); ++i) {
      if (juliet.xmpp.GetPresence(i)->Jid == r) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace quillet::roster
