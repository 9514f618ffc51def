// Gateways: an engine with TXMPPGateway against a real Prosody and an external component
// that plays a gateway to a legacy network.
#include "xmpp/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures/gateway_component.h"
#include "fixtures/prosody.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using fixtures::GatewayComponent;

const std::string kGw = "gw.quillet.test";
const std::string kAlice = "alice%legacy.net@gw.quillet.test";
const std::string kBob = "bob%legacy.net@gw.quillet.test";
const std::string kNurse = "nurse@quillet.test";

// An account with the gateway component attached, recording its events.
struct User : TestClient {
  User(const fixtures::ProsodyServer& p, const std::string& name)
      : TestClient(p.host(), p.port(), name + "@quillet.test", "pw") {
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename("desk");
    xmpp.BeforeParsing = [this](const std::string& x) { received += x; };
    gateway.SetXMPP(&xmpp);
    gateway.OnGateway = [this](PGatewayrec g) {
      found.push_back(g->Jid + "|" + g->Name + "|" + g->Kind);
    };
    gateway.OnGatewayRegInfo = [this](const std::string& jid, const std::string& user,
                                      const std::string& password) {
      reginfo.push_back(jid + "|" + user + "|" + password);
    };
    gateway.OnGatewayRegistered = [this](PGatewayrec g) {
      answers.push_back(g->Jid + "|" + (g->Registered ? "registered" : "not registered") + "|" +
                        g->Error + (g->Busy ? "|busy" : ""));
    };
  }
  // Logged in, and every disco#info answer of the server's items is in.
  bool LogInAndDiscover() {
    const size_t before = found.size();
    return LogIn() && RunUntil([&] {
             return found.size() > before && xmpp.ServiceInfo().size() == xmpp.ServiceJids().size();
           });
  }
  std::string FullJid() const { return xmpp.FullJid(); }
  bool InRoster(const std::string& jid) const { return xmpp.FindRosterEntry(jid) != nullptr; }
  bool Register(const std::string& username = "juliet-icq") {
    const size_t before = answers.size();
    gateway.RegisterGateway(kGw, username, "secret");
    return RunUntil([&] { return answers.size() > before; }) &&
           gateway.FindGateway(kGw)->Registered;
  }
  // Two legacy contacts, the gateway itself and one ordinary contact.
  bool FillRoster() {
    for (const auto& jid : {kAlice, kBob, kGw, kNurse}) xmpp.SetContactGroup(jid, "");
    return RunUntil(
        [&] { return InRoster(kAlice) && InRoster(kBob) && InRoster(kGw) && InRoster(kNurse); });
  }

  TXMPPGateway gateway;
  std::vector<std::string> found, reginfo, answers;
  std::string received;
};

class GatewayProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures::ProsodyOptions o;
    o.proxy65 = false;  // the MUC stays: a component that is no gateway
    o.components = {{kGw, "s3cret"}};
    server_ = std::make_unique<fixtures::ProsodyServer>(o);
    server_->Start();
    fixtures::GatewayOptions g;
    g.jid = kGw;
    g.secret = "s3cret";
    g.name = "ICQ & <Legacy> Transport";
    gw_ = std::make_unique<GatewayComponent>(server_->component_port(), g);
  }
  static void TearDownTestSuite() {
    gw_.reset();
    server_.reset();
  }
  void SetUp() override {
    gw_->SetPrefilledUsername("");
    gw_->SetRegisteredChild(false);
    gw_->SetRefuseRegistration("");
    gw_->SetRefuseRemoval("");
    gw_->SetHoldRegistrations(false);
  }
  // A fresh account (one per test: the server keeps rosters and the gateway registrations).
  static std::unique_ptr<User> NewUser(const std::string& name) {
    server_->AddUser(name, "pw");
    return std::make_unique<User>(*server_, name);
  }

  static std::unique_ptr<fixtures::ProsodyServer> server_;
  static std::unique_ptr<GatewayComponent> gw_;
};
std::unique_ptr<fixtures::ProsodyServer> GatewayProsody::server_;
std::unique_ptr<GatewayComponent> GatewayProsody::gw_;

TEST_F(GatewayProsody, FoundAmongTheServicesAndItsFormRead) {
  auto u = NewUser("juliet");
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  // The conference service was asked too, and answered, but is no gateway.
  const auto& services = u->xmpp.ServiceJids();
  ASSERT_NE(std::find(services.begin(), services.end(), "conference.quillet.test"), services.end());
  EXPECT_EQ(u->xmpp.ServiceInfo().size(), services.size());
  EXPECT_EQ(u->found, std::vector<std::string>{kGw + "|ICQ & <Legacy> Transport|icq"});
  ASSERT_EQ(u->gateway.GatewayCount(), 1u);
  EXPECT_EQ(u->gateway.FindGateway("conference.quillet.test"), nullptr);
  PGatewayrec g = u->gateway.FindGateway(kGw);
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->Registered || g->Busy || g->Online);

  struct FormCase {
    const char* prefilled;
    bool registered_child;
    bool shown_registered;
  };
  const FormCase cases[] = {
      {"", false, false},
      {"juliet-icq", false, true},
      {"", true, true},
  };
  for (const auto& k : cases) {
    gw_->SetPrefilledUsername(k.prefilled);
    gw_->SetRegisteredChild(k.registered_child);
    g->Registered = false;
    u->reginfo.clear();
    u->gateway.RequestRegistration(kGw);
    ASSERT_TRUE(u->RunUntil([&] { return !u->reginfo.empty(); })) << k.prefilled;
    EXPECT_EQ(u->reginfo[0], kGw + "|" + k.prefilled + "|");
    EXPECT_EQ(g->Registered, k.shown_registered) << k.prefilled << k.registered_child;
  }
  EXPECT_NE(u->sent.find("<iq type=\"get\" id=\""), std::string::npos);
  EXPECT_NE(u->sent.find("\" to=\"gw.quillet.test\"><query xmlns=\"jabber:iq:register\" "
                         "xml:lang=\"en\"/></iq>"),
            std::string::npos)
      << u->sent;

  // Nothing is sent for a JID that is not a gateway.
  u->sent.clear();
  u->gateway.RequestRegistration("conference.quillet.test");
  u->gateway.RegisterGateway("conference.quillet.test", "a", "b");
  u->gateway.UnregisterGateway("conference.quillet.test");
  EXPECT_EQ(u->sent, "");

  // The display name of a contact behind the gateway is its legacy address.
  EXPECT_EQ(u->xmpp.GatewayDisplayJid(kAlice), "alice@legacy.net");
  EXPECT_EQ(u->xmpp.GetDisplayName(kAlice, ""), "alice@legacy.net");
  EXPECT_EQ(u->xmpp.GetDisplayName(kAlice, "icq"), "alice@legacy.net/icq");
  EXPECT_EQ(u->xmpp.GatewayDisplayJid("tybalt%x.net@quillet.test"), "tybalt%x.net@quillet.test");

  // After a reconnect the same gateway is found and reported again, as a new record.
  u->xmpp.Disconnect();
  ASSERT_TRUE(u->Disconnected());
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  EXPECT_EQ(u->found.size(), 2u);
  EXPECT_EQ(u->found[1], u->found[0]);
  EXPECT_EQ(u->gateway.GatewayCount(), 2u);
  EXPECT_EQ(u->gateway.FindGateway(kGw), g);  // the first one answers for the JID
}

TEST_F(GatewayProsody, RegisterRefusedAcceptedAndRemoved) {
  auto u = NewUser("romeo");
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  PGatewayrec g = u->gateway.FindGateway(kGw);

  const int removals = gw_->Count("remove");
  gw_->SetRefuseRegistration("not-acceptable");
  u->gateway.RegisterGateway(kGw, "romeo", "x");
  EXPECT_TRUE(g->Busy);
  ASSERT_TRUE(u->RunUntil([&] { return !u->answers.empty(); }));
  EXPECT_EQ(u->answers, std::vector<std::string>{kGw + "|not registered|not-acceptable"});
  EXPECT_FALSE(gw_->RegistrationOf("romeo@quillet.test"));
  EXPECT_EQ(gw_->Count("remove"), removals);  // never registered: nothing to remove

  // Values with XML characters are escaped on the wire and arrive intact; so do fields
  // beyond the two the gateway asked for.
  gw_->SetRefuseRegistration("");
  const std::string name = "romeo <montague> & \"co\"", password = "p&ss<'>";
  u->answers.clear();
  u->sent.clear();
  u->gateway.RegisterGateway(kGw, name, password, {{"nick", "R & J"}});
  EXPECT_TRUE(g->Busy);
  ASSERT_TRUE(u->RunUntil([&] { return !u->answers.empty(); }));
  EXPECT_EQ(u->answers, std::vector<std::string>{kGw + "|registered|"});
  EXPECT_FALSE(g->Busy);
  auto stored = gw_->RegistrationOf("romeo@quillet.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, name);
  EXPECT_EQ(stored->password, password);
  EXPECT_EQ(stored->fields["nick"], "R & J");
  EXPECT_NE(u->sent.find("<username>romeo &lt;montague&gt; &amp; &quot;co&quot;</username>"
                         "<password>p&amp;ss&lt;&apos;&gt;</password><nick>R &amp; J</nick>"),
            std::string::npos)
      << u->sent;
  // A field name that would be markup is refused before anything goes out.
  u->sent.clear();
  EXPECT_THROW(u->gateway.RegisterGateway(kGw, "a", "b", {{"x><evil", "1"}}), EXMPPException);
  EXPECT_EQ(u->sent, "");

  // The gateway now shows the stored registration.
  u->reginfo.clear();
  g->Registered = false;
  u->gateway.RequestRegistration(kGw);
  ASSERT_TRUE(u->RunUntil([&] { return !u->reginfo.empty(); }));
  EXPECT_EQ(u->reginfo[0], kGw + "|" + name + "|");
  EXPECT_TRUE(g->Registered);

  // A refused removal leaves the registration; an accepted one ends it.
  gw_->SetRefuseRemoval("not-allowed");
  u->answers.clear();
  u->gateway.UnregisterGateway(kGw);
  EXPECT_TRUE(g->Busy);
  ASSERT_TRUE(u->RunUntil([&] { return !u->answers.empty(); }));
  EXPECT_EQ(u->answers[0], kGw + "|registered|not-allowed");
  gw_->SetRefuseRemoval("");
  u->answers.clear();
  u->gateway.UnregisterGateway(kGw);
  ASSERT_TRUE(u->RunUntil([&] { return !u->answers.empty(); }));
  EXPECT_EQ(u->answers[0], kGw + "|not registered|");
  EXPECT_FALSE(gw_->RegistrationOf("romeo@quillet.test"));
}

// What makes the client give up its registration and clean the roster, and what does not.
TEST_F(GatewayProsody, FailuresFromTheGatewayEndTheRegistration) {
  auto u = NewUser("mercutio");
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  PGatewayrec g = u->gateway.FindGateway(kGw);
  const std::string me = u->FullJid();
  struct Trigger {
    const char* name;
    bool registered;  // before the trigger
    std::function<void()> fire;
    bool ends;  // removal asked (when registered) and the roster cleaned
  };
  const Trigger triggers[] = {
      {"error message", true, [&] { gw_->SendMessage(me, "error", "Unable to connect"); }, true},
      {"body with Failed", true, [&] { gw_->SendMessage(me, "", "Login Failed: bad password"); },
       true},
      {"iq error", true,
       [&] {
         gw_->SendRaw("<iq type='error' from='" + kGw + "' to='" + me +
                      "' id='gw1'><error type='cancel'><item-not-found "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
       },
       true},
      {"never registered, removed by the user", false, [&] { u->gateway.UnregisterGateway(kGw); },
       true},
      {"ordinary message", true, [&] { gw_->SendMessage(me, "chat", "Welcome"); }, false},
      {"error from a legacy contact", true,
       [&] {
         gw_->SendRaw("<message from='" + kAlice + "' to='" + me +
                      "' type='error'><body>Failed</body></message>");
       },
       false},
  };
  for (const auto& t : triggers) {
    ASSERT_TRUE(u->FillRoster()) << t.name;
    if (t.registered) {
      ASSERT_TRUE(u->Register()) << t.name;
    }
    ASSERT_EQ(g->Registered, t.registered) << t.name;
    const int removals = gw_->Count("remove");
    u->received.clear();
    t.fire();
    if (t.ends) {
      EXPECT_TRUE(u->RunUntil([&] {
        return !u->InRoster(kAlice) && !u->InRoster(kBob) && !u->InRoster(kGw) && !g->Busy;
      })) << t.name;
      EXPECT_TRUE(u->InRoster(kNurse)) << t.name;
      EXPECT_FALSE(g->Registered) << t.name;
      EXPECT_EQ(gw_->Count("remove"), removals + (t.registered ? 1 : 0)) << t.name;
      EXPECT_EQ(gw_->RegistrationOf("mercutio@quillet.test").has_value(), false) << t.name;
    } else {
      // The stanza has come and gone; nothing changed.
      ASSERT_TRUE(u->RunUntil([&] { return u->received.find("</message>") != std::string::npos; }))
          << t.name;
      u->loop.RunFor(std::chrono::milliseconds(200));
      EXPECT_TRUE(u->InRoster(kAlice) && u->InRoster(kGw)) << t.name;
      EXPECT_TRUE(g->Registered) << t.name;
      EXPECT_EQ(gw_->Count("remove"), removals) << t.name;
      u->gateway.UnregisterGateway(kGw);  // clean for the next row
      ASSERT_TRUE(u->RunUntil([&] { return !g->Registered && !u->InRoster(kAlice); }));
    }
  }
}

TEST_F(GatewayProsody, ARefusedRemovalIsNotAskedAgainAndAgain) {
  auto u = NewUser("benvolio");
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  PGatewayrec g = u->gateway.FindGateway(kGw);
  ASSERT_TRUE(u->Register());
  gw_->SetRefuseRemoval("not-allowed");
  const int removals = gw_->Count("remove");
  u->answers.clear();
  gw_->SendMessage(u->FullJid(), "error", "gone");
  ASSERT_TRUE(u->RunUntil([&] { return !u->answers.empty(); }));
  // Each error answer comes back to the error handler: it must not start another removal.
  u->loop.RunFor(std::chrono::milliseconds(700));
  EXPECT_EQ(gw_->Count("remove"), removals + 1);
  EXPECT_EQ(u->answers, std::vector<std::string>{kGw + "|registered|not-allowed"});
  EXPECT_TRUE(g->Registered);
  EXPECT_FALSE(g->Busy);
}

TEST_F(GatewayProsody, OnlineFollowsTheGatewaysPresence) {
  auto u = NewUser("tybalt");
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  PGatewayrec g = u->gateway.FindGateway(kGw);
  struct Step {
    const char* type;
    bool online;
  };
  const Step steps[] = {
      {"", true}, {"unavailable", false}, {"", true}, {"error", false}, {"", true}};
  for (const auto& s : steps) {
    gw_->SendPresence(u->FullJid(), s.type);
    EXPECT_TRUE(u->RunUntil([&] { return g->Online == s.online; })) << s.type;
  }

  // Detached, the component leaves neither handlers nor its lookup behind on the engine.
  const size_t handlers = u->xmpp.Registry().size();
  u->gateway.SetXMPP(nullptr);
  EXPECT_EQ(u->xmpp.Registry().size(), handlers - 3);
  EXPECT_FALSE(u->xmpp.IsGateway);
  EXPECT_EQ(u->xmpp.GatewayDisplayJid(kAlice), kAlice);
}

// An answer with the request's id from someone else does not end the wait.
TEST_F(GatewayProsody, OnlyTheGatewayAnswersItsRequests) {
  auto u = NewUser("paris");
  auto other = NewUser("sampson");
  ASSERT_TRUE(u->LogInAndDiscover()) << u->debug;
  ASSERT_TRUE(other->LogIn()) << other->debug;
  PGatewayrec g = u->gateway.FindGateway(kGw);
  gw_->SetHoldRegistrations(true);
  const int asked = gw_->Count("register-set");
  u->gateway.RegisterGateway(kGw, "paris", "pw");
  ASSERT_TRUE(u->Poll([&] { return gw_->Count("register-set") > asked; }));
  const std::string marker = "to=\"gw.quillet.test\" id=\"";
  const size_t at = u->sent.rfind(marker) + marker.size();
  const std::string id = u->sent.substr(at, u->sent.find('"', at) - at);
  other->xmpp.SendXML("<iq type=\"result\" to=\"" + u->FullJid() + "\" id=\"" + id + "\"/>");
  ASSERT_TRUE(u->RunUntil([&] {
    return u->received.find("sampson@quillet.test") != std::string::npos;
  })) << u->received;
  u->loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(u->answers.empty());
  EXPECT_TRUE(g->Busy);
  gw_->ReleaseHeld();
  ASSERT_TRUE(u->RunUntil([&] { return !u->answers.empty(); }));
  EXPECT_EQ(u->answers, std::vector<std::string>{kGw + "|registered|"});

  // A request the connection took with it is no longer under way.
  u->gateway.RegisterGateway(kGw, "paris", "pw");
  ASSERT_TRUE(g->Busy);
  u->xmpp.Disconnect();
  ASSERT_TRUE(u->Disconnected());
  EXPECT_FALSE(g->Busy);
  gw_->ReleaseHeld();
}

}  // namespace
}  // namespace quillet::xmpp
