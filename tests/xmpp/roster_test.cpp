// Roster and presence between two engines through a real Prosody.
#include <gtest/gtest.h>

#include "fixtures/prosody.h"
#include "test_client.h"
#include "xml/xmlobject.h"

namespace quillet::xmpp {
namespace {

// A TestClient for one account and resource whose callbacks turn each event into a string in its
// own vector, so tests check arrival with Has. Every account uses the password pw that TwoEngines
// registers.
struct Person : TestClient {
  Person(const fixtures::ProsodyServer& p, const std::string& user, const std::string& resource)
      : TestClient(p.host(), p.port(), user + "@quillet.test", "pw") {
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename(resource);
    xmpp.OnRosterChange = [this](const std::string& jid, const std::string& name,
                                 const std::string& group, TXMPPSubscription sub) {
      // A single roster push feeds both vectors: changes carries the subscription as a number,
      // named carries the display name.
      changes.push_back(jid + "|" + group + "|" + std::to_string(sub));
      named.push_back(jid + "|" + name + "|" + group);
    };
    xmpp.OnSubscribe = [this](const std::string& jid, bool request) {
      // A request is marked with ? and any other subscription notice with !.
      subscribes.push_back(jid + (request ? "?" : "!"));
    };
    xmpp.OnMessage = [this](PXMPPMessageRec m) {
      messages.push_back(m->Jid + "|" + m->Body + "|" + m->XHTML);
      // senders keeps the resource, so a test can check that a reply went to the resource that
      // wrote.
      senders.push_back(m->Jid + "/" + m->Resource + "|" + m->Body);
      // A live message has stamp 0; an offline one carries the time it was sent.
      stamps.push_back(m->Stamp);
    };
    xmpp.OnChatState = [this](const std::string& jid, const std::string&, TChatStates st) {
      states.push_back(jid + "|" + std::to_string(st));
    };
    xmpp.OnNudge = [this](const std::string& jid, const std::string&) { nudges.push_back(jid); };
    xmpp.OnPresence = [this](PXMPPPresenceRec r) {
      presences.push_back(r->Jid + "/" + r->Resource + "|" + std::to_string(r->Show) + "|" +
                          r->Status);
    };
  }
  std::vector<std::string> changes, named, subscribes, presences, messages, senders, states,
      nudges;
  std::vector<double> stamps;
};

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A private server with two accounts, both logged in and available.
class TwoEngines : public ::testing::Test {
 protected:
  // The offline module stores messages for an account with no session, which the Messages test
  // depends on. Both accounts exist before Start. A fatal ASSERT here makes gtest skip the test
  // body. The initial presence makes each resource available, so the server routes presence to it.
  void SetUp() override {
    fixtures::ProsodyOptions o;
    o.muc = o.proxy65 = false;
    o.extra_modules = {"offline"};
    server = std::make_unique<fixtures::ProsodyServer>(o);
    server->AddUser("juliet", "pw");
    server->AddUser("romeo", "pw");
    server->Start();
    juliet = std::make_unique<Person>(*server, "juliet", "balcony");
    romeo = std::make_unique<Person>(*server, "romeo", "garden");
    ASSERT_TRUE(juliet->LogIn()) << juliet->debug;
    ASSERT_TRUE(romeo->LogIn()) << romeo->debug;
    juliet->xmpp.SendPresence();
    romeo->xmpp.SendPresence();
  }
  // Both engines run on this thread: step them in turn.
  bool Until(const std::function<bool()>& cond) {
    // At most 400 rounds of 5 ms per engine, about 4 seconds of loop time. cond is checked once
    // more after the loop so a condition met in the last round still counts.
    for (int i = 0; i < 400 && !cond(); ++i) {
      juliet->loop.RunFor(std::chrono::milliseconds(5));
      romeo->loop.RunFor(std::chrono::milliseconds(5));
    }
    return cond();
  }
  std::unique_ptr<fixtures::ProsodyServer> server;
  std::unique_ptr<Person> juliet, romeo;
};

TEST_F(TwoEngines, SubscriptionHandshakeAndPresence) {
  Person& juliet = *this->juliet;
  Person& romeo = *this->romeo;
  auto until = [this](const std::function<bool()>& cond) { return Until(cond); };
  const std::string r = "romeo@quillet.test", j = "juliet@quillet.test";

  // One call both creates the roster item, seen by Juliet as subscription none in group Montagues,
  // and sends a subscription request, which reaches Romeo as j?.
  juliet.xmpp.AddContact(r, "Montagues");
  ASSERT_TRUE(until([&] {
    return Has(romeo.subscribes, j + "?") &&
           Has(juliet.changes, r + "|Montagues|" + std::to_string(xsNone));
  })) << romeo.debug;
  ASSERT_NE(juliet.xmpp.FindRosterEntry(r), nullptr);
  EXPECT_EQ(juliet.xmpp.FindRosterEntry(r)->Group, "Montagues");

  // Romeo approves with raw XML rather than an engine call; the approval turns Juliet's
  // subscription into to.
  romeo.xmpp.SendXML("<presence to=\"" + j + "\" type=\"subscribed\"/>");
  ASSERT_TRUE(until([&] { return Has(juliet.subscribes, r + "!"); })) << juliet.debug;
  ASSERT_TRUE(until([&] { return juliet.xmpp.FindRosterEntry(r)->Subscription == xsTo; }));

  // Romeo asks back: Juliet already asked for his, so her engine approves on its own.
  romeo.xmpp.AddContact(j, "");
  ASSERT_TRUE(until([&] { return Has(romeo.subscribes, j + "!"); })) << romeo.debug;
  // Juliet never sees a request from Romeo, since her engine answered it itself.
  EXPECT_FALSE(Has(juliet.subscribes, r + "?"));
  ASSERT_TRUE(until([&] { return juliet.xmpp.FindRosterEntry(r)->Subscription == xsBoth; }));

  // Presence, and a second resource of the same account.
  romeo.xmpp.SetShow(xswAway);
  // The status holds markup characters and must reach Juliet decoded, exactly as typed.
  romeo.xmpp.SetStatusMessage("under <the> window & waiting");
  ASSERT_TRUE(until([&] {
    return Has(juliet.presences,
               r + "/garden|" + std::to_string(xswAway) + "|under <the> window & waiting");
  })) << juliet.debug;
  // Until does not drive romeo2's loop, so the condition lambda steps it too.
  Person romeo2(*server, "romeo", "orchard");
  ASSERT_TRUE(romeo2.LogIn());
  romeo2.xmpp.SetShow(xswDnD);
  ASSERT_TRUE(until([&] {
    romeo2.loop.RunFor(std::chrono::milliseconds(1));
    return Has(juliet.presences, r + "/orchard|" + std::to_string(xswDnD) + "|");
  }));
  romeo2.xmpp.Disconnect();
  // After the orchard resource leaves, Juliet's record for it stays and is marked unavailable.
  ASSERT_TRUE(until([&] {
    return Has(juliet.presences, r + "/orchard|" + std::to_string(xswUnavailable) + "|");
  }));
  // Counts only Romeo's two resources among all records: exactly two means each resource keeps one
  // record updated in place, and PrevShow holds the show from before the latest update.
  size_t records = 0;
  for (size_t i = 0; i < juliet.xmpp.PresenceCount(); ++i) {
    PXMPPPresenceRec p = juliet.xmpp.GetPresence(i);
    if (p->Jid != r || (p->Resource != "garden" && p->Resource != "orchard")) continue;
    ++records;  // one record per resource
    if (p->Resource == "orchard") {
      EXPECT_EQ(p->Show, xswUnavailable);
      EXPECT_EQ(p->PrevShow, xswDnD);
    }
  }
  EXPECT_EQ(records, 2u);

  // The same status again sends nothing.
  std::string sent;
  // Captures whatever the engine writes from here on, so a repeated status shows up as an empty
  // string.
  romeo.xmpp.OnSendXML = [&](const std::string& x) { sent += x; };
  romeo.xmpp.SetStatusMessage("under <the> window & waiting");
  EXPECT_EQ(sent, "");

  // Group change, then removal.
  juliet.xmpp.SetContactGroup(r, "Exiles");
  ASSERT_TRUE(until([&] { return juliet.xmpp.FindRosterEntry(r)->Group == "Exiles"; }));
  juliet.xmpp.RemoveContact(r);
  // A removal arrives as a change with an empty group and xsRemove.
  ASSERT_TRUE(until([&] { return Has(juliet.changes, r + "||" + std::to_string(xsRemove)); }));
  EXPECT_EQ(juliet.xmpp.FindRosterEntry(r), nullptr);
  // With no roster entry left, the display name falls back to the bare JID plus resource.
  EXPECT_EQ(juliet.xmpp.GetDisplayName(r, "garden"), "romeo@quillet.test/garden");
}

TEST_F(TwoEngines, Messages) {
  Person& juliet = *this->juliet;
  Person& romeo = *this->romeo;
  auto until = [this](const std::function<bool()>& cond) { return Until(cond); };
  const std::string r = "romeo@quillet.test/garden";

  // Only the first message carries formatting; the checks below find it as an XHTML span in the
  // third field of the record.
  TFontSpec font;
  font.Bold = true;
  juliet.xmpp.SendChatMessage(r, "Wherefore art thou <Romeo>?", font);
  juliet.xmpp.SendChatMessage(r, "plain & simple", TFontSpec{});
  juliet.xmpp.SendChatState(r, csComposing);
  juliet.xmpp.SendNudge(r, "!");
  ASSERT_TRUE(until([&] { return romeo.nudges.size() == 1 && romeo.messages.size() == 2; }))
      << romeo.debug;
  EXPECT_EQ(romeo.messages[0].substr(0, romeo.messages[0].find('|', 30)),
            "juliet@quillet.test|Wherefore art thou <Romeo>?");
  EXPECT_NE(romeo.messages[0].find("|<span style='font-weight: bold;"), std::string::npos)
      << romeo.messages[0];  // the server writes attributes with single quotes
  // The body field holds the decoded text, while inside the XHTML markup the same text stays
  // escaped.
  EXPECT_NE(romeo.messages[0].find("Wherefore art thou &lt;Romeo&gt;?</span>"), std::string::npos);
  EXPECT_TRUE(romeo.messages[1].starts_with("juliet@quillet.test|plain & simple|"));
  EXPECT_EQ(romeo.states,
            std::vector<std::string>{"juliet@quillet.test|" + std::to_string(csComposing)});
  EXPECT_EQ(romeo.stamps[0], 0);

  // Version and disco#info, engine to engine.
  romeo.xmpp.OnVersion = [](std::string& name, std::string&, std::string&) { name = "Romeo's"; };
  std::string answers;
  // BeforeParsing sees the raw incoming text, so the answers are searched as the server delivered
  // them.
  juliet.xmpp.BeforeParsing = [&](const std::string& x) { answers += x; };
  // Version, disco#info and ping requests go out together; the ping is last and is the one waited
  // on.
  juliet.xmpp.SendXML("<iq type=\"get\" to=\"" + r +
                      "\" id=\"v1\"><query xmlns=\"jabber:iq:version\"/></iq>"
                      "<iq type=\"get\" to=\"" +
                      r +
                      "\" id=\"i1\"><query xmlns=\"http://jabber.org/protocol/disco#info\"/></iq>"
                      "<iq type=\"get\" to=\"" +
                      r + "\" id=\"p1\"><ping xmlns=\"urn:xmpp:ping\"/></iq>");
  ASSERT_TRUE(until([&] {
    // Either quote style is accepted for the id, since the server may rewrite attribute quoting.
    return answers.find("id='p1'") != std::string::npos ||
           answers.find("id=\"p1\"") != std::string::npos;
  })) << answers;
  // The apostrophe set by OnVersion comes back as &apos;.
  EXPECT_NE(answers.find("<name>Romeo&apos;s</name>"), std::string::npos) << answers;
  EXPECT_NE(answers.find("jabber:iq:version"), std::string::npos);
  // disco#info must list the nudge namespace, and service-unavailable must appear among the
  // answers.
  EXPECT_NE(answers.find(std::string(kNudgeNs)), std::string::npos);
  EXPECT_NE(answers.find("service-unavailable"), std::string::npos);

  // An offline message arrives at the next login with its original time.
  romeo.xmpp.Disconnect();
  ASSERT_TRUE(until([&] { return romeo.disconnects > 0; }));
  // Stamps count days with a fraction: 25569 plus Unix seconds over 86400. before is one minute
  // earlier than now, so a stamp taken at sending time passes.
  const double before = 25569.0 + double(time(nullptr) - 60) / 86400;
  juliet.xmpp.SendChatMessage("romeo@quillet.test", "while you were out", TFontSpec{});
  // Only Juliet's loop runs here, long enough for the message to leave while Romeo is offline.
  juliet.loop.RunFor(std::chrono::milliseconds(300));
  // Clearing both vectors keeps messages[0] and stamps[0] paired to the stored message.
  romeo.messages.clear();
  romeo.stamps.clear();
  ASSERT_TRUE(romeo.LogIn());
  romeo.xmpp.SendPresence();  // offline messages come with the first available presence
  ASSERT_TRUE(until([&] { return !romeo.messages.empty(); })) << romeo.debug;
  EXPECT_TRUE(romeo.messages[0].starts_with("juliet@quillet.test|while you were out|"));
  EXPECT_GT(romeo.stamps[0], before);
  // Upper bound: one day after now.
  EXPECT_LT(romeo.stamps[0], 25569.0 + double(time(nullptr) + 86400) / 86400);
}

// Names holding markup characters and non-ASCII reach records decoded and leave escaped exactly
// once: a reply reaches the resource it answers, and a roster name survives a group change.
TEST_F(TwoEngines, OddNamesRoundTrip) {
  const std::string r = "romeo@quillet.test";
  // A third session of Juliet's account; the until wrapper below drives its loop as well.
  Person desk(*server, "juliet", "desk");  // another client of Juliet's, speaking raw XML
  ASSERT_TRUE(desk.LogIn()) << desk.debug;
  auto until = [&](const std::function<bool()>& cond) {
    return Until([&] {
      desk.loop.RunFor(std::chrono::milliseconds(1));
      return cond();
    });
  };
  // Markup characters and quotes, non-ASCII text, and a string that already looks like an entity,
  // which must not be decoded a second time.
  const char* const kNames[] = {"Tom's & co", "<b>\"quoted\"</b>", "Zo\u00eb \u2665 \u65e5\u672c",
                                "a&amp;b"};
  for (const std::string name : kNames) {
    SCOPED_TRACE(name);
    // Each name becomes a resource of Romeo's account for one round.
    Person odd(*server, "romeo", name);
    ASSERT_TRUE(odd.LogIn()) << odd.debug;
    juliet->senders.clear();
    odd.xmpp.SendChatMessage("juliet@quillet.test/balcony", "hello", TFontSpec{});
    ASSERT_TRUE(until([&] {
      odd.loop.RunFor(std::chrono::milliseconds(1));
      return !juliet->senders.empty();
    }));
    // The resource reaches Juliet's record decoded, identical to the name.
    EXPECT_EQ(juliet->senders.back(), r + "/" + name + "|hello");
    // Replying to that decoded full JID must reach the same resource.
    juliet->xmpp.SendChatMessage(r + "/" + name, "back", TFontSpec{});
    EXPECT_TRUE(until([&] {
      odd.loop.RunFor(std::chrono::milliseconds(1));
      return !odd.senders.empty();
    })) << odd.debug;
    EXPECT_EQ(odd.senders, std::vector<std::string>{"juliet@quillet.test/balcony|back"});
    odd.xmpp.Disconnect();

    // desk writes the roster item itself, with the name escaped once in both the name attribute
    // and the group.
    desk.xmpp.SendXML("<iq type=\"set\" id=\"n1\"><query xmlns=\"jabber:iq:roster\"><item jid=\"" +
                      r + "\" name=\"" + xml::EscapeXML(name) + "\"><group>" +
                      xml::EscapeXML(name) + "</group></item></query></iq>");
    // Juliet's record must show the name decoded in both fields.
    ASSERT_TRUE(until([&] { return Has(juliet->named, r + "|" + name + "|" + name); }))
        << juliet->debug;
    juliet->xmpp.SetContactGroup(r, "moved");
    // The group change makes Juliet's engine send the item back; desk must see the name unchanged,
    // so the engine escapes it once.
    EXPECT_TRUE(until([&] { return Has(desk.named, r + "|" + name + "|moved"); })) << desk.debug;
  }
  // A login reads the stored item as it was given.
  Person later(*server, "juliet", "later");
  ASSERT_TRUE(later.LogIn());
  ASSERT_TRUE(later.RunUntil([&] { return later.xmpp.FindRosterEntry(r) != nullptr; }));
  EXPECT_EQ(later.xmpp.FindRosterEntry(r)->Name, "a&amp;b");
}

}  // namespace
}  // namespace quillet::xmpp
