// Answers to the engine's own requests count only from whom they went to: an answer with
// the right id from another JID changes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_login.h"
#include "scripted_server.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using testing::ScriptedServer;
using namespace scripted;

struct SpoofCase {
  const char* name;
  const char* step;   // the request that gets a forged answer ahead of the server's own
  std::string forged;  // inside the forged <iq>
  const char* type = "error";
};

const std::string kRefused =
    "<error type='cancel'><not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";

TEST(AnswerFrom, AForgedAnswerFromAnotherJidIsIgnored) {
  const SpoofCase cases[] = {
      {"bind refused by a stranger", "</bind></iq>", kRefused},
      {"bind answered by a stranger", "</bind></iq>",
       "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>juliet@quillet.test/evil</jid></bind>",
       "result"},
      {"session refused by a stranger", "xmpp-session\"/></iq>", kRefused},
      {"service list from a stranger", "disco#items\"/></iq>",
       "<query xmlns='http://jabber.org/protocol/disco#items'><item jid='evil.test'/></query>",
       "result"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The server's answer, preceded at the chosen step by the forged one with the same id.
    const auto answer = [&k](const char* step, ScriptedServer::Reply real) {
      return [&k, step, real](const std::string& got) {
        std::string out;
        if (std::string_view(step) == k.step) {
          out = std::string("<iq type='") + k.type + "' id='" + IdOf(got) +
                "' from='mallory@evil.test/x'>" + k.forged + "</iq>";
        }
        return out + real(got);
      };
    };
    ScriptedServer s;
    s.Expect("version=\"1.0\">", kHeader + Features(Mechanisms({"PLAIN"})))
        .Expect("</auth>", "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
        .Expect("<stream:stream", kHeader + kBindFeatures)
        .ExpectThen("</bind></iq>",
                    answer("</bind></iq>",
                           Result("<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>"
                                  "juliet@quillet.test/home</jid></bind>")))
        .ExpectThen("xmpp-session\"/></iq>", answer("xmpp-session\"/></iq>", Result()))
        .ExpectThen("disco#items\"/></iq>",
                    answer("disco#items\"/></iq>",
                           [](const std::string& got) {
                             return "<iq type='result' from='quillet.test' id='" + IdOf(got) +
                                    "'><query xmlns='http://jabber.org/protocol/disco#items'/>"
                                    "</iq>";
                           }))
        .ExpectThen("<query xmlns=\"jabber:iq:roster\"/></iq>",
                    Result("<query xmlns='jabber:iq:roster'/>"));
    s.Start();
    TestClient c("127.0.0.1", s.port());
    c.xmpp.SetSSLMode(smNone);  // the scripted server has no TLS
    ASSERT_TRUE(c.LogIn()) << c.debug << s.error();
    EXPECT_TRUE(s.Finish()) << s.error();
    EXPECT_EQ(c.xmpp.FullJid(), "juliet@quillet.test/home");
    EXPECT_TRUE(c.RunUntil([&] { return c.xmpp.LoggedIn(); }, std::chrono::seconds(1)));
    const auto& services = c.xmpp.ServiceJids();
    EXPECT_EQ(std::find(services.begin(), services.end(), "evil.test"), services.end());
  }
}

}  // namespace
}  // namespace quillet::xmpp
