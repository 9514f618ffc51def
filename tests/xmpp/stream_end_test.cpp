// The end of a stream: what was read before it is all handed over, in order, and the
// client closes its stream and waits for the server's before closing the socket.
#include <gtest/gtest.h>

#include "scripted_login.h"
#include "scripted_server.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedServer;
using namespace scripted;

std::string Chat(const std::string& body) {
  return "<message from='romeo@quillet.test/x' type='chat'><body>" + body + "</body></message>";
}

// Records messages and the end in one list, so their order shows.
struct EndClient : TestClient {
  explicit EndClient(uint16_t port) : TestClient("127.0.0.1", port) {
    xmpp.SetSSLMode(smNone);  // the scripted server has no TLS
    xmpp.OnMessage = [this](PXMPPMessageRec m) { events.push_back(m->Body); };
    xmpp.OnDisconnected = [this](const TXMPPFailure& f) {
      ++disconnects;
      failures.push_back(f);
      events.push_back("end:" + std::string(FailureName(f.Kind)));
    };
  }
  std::vector<std::string> events;
};

struct EndCase {
  const char* name;
  std::string sent;  // after the login, in one write
  size_t messages;
  TXMPPFailureKind kind;
};

TEST(StreamEnd, EveryStanzaReadArrivesBeforeTheEnd) {
  std::string fifty;
  // Appended rather than "m" + ...: GCC 12 warns (-Wrestrict) on that in Release builds.
  for (int i = 0; i < 50; ++i) fifty += Chat(std::string("m").append(std::to_string(i)));
  const EndCase cases[] = {
      {"fifty messages, then the server closes", fifty + "</stream:stream>", 50,
       TXMPPFailureKind::ClosedByServer},
      {"fifty messages, then the socket closes", fifty, 50, TXMPPFailureKind::ClosedByServer},
      {"a message, then an undefined entity", Chat("m0") + Chat("&bogus;"), 1,
       TXMPPFailureKind::MalformedStream},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    ScriptPlainLogin(s);
    s.Send(k.sent).Close();
    s.Start();
    EndClient c(s.port());
    c.xmpp.Connect();
    ASSERT_TRUE(c.Disconnected()) << c.debug << s.error();
    std::vector<std::string> expected;
    for (size_t i = 0; i < k.messages; ++i)
      expected.push_back(std::string("m").append(std::to_string(i)));
    expected.push_back(std::string("end:").append(FailureName(k.kind)));
    EXPECT_EQ(c.events, expected) << c.debug;
  }
}

TEST(StreamEnd, DisconnectWaitsForTheServersClose) {
  ScriptedServer s;
  ScriptPlainLogin(s);
  // The client's close comes first; it keeps the socket open until ours.
  s.Expect("</stream:stream>").ExpectStillOpen(300ms).Send("</stream:stream>");
  s.Start();
  EndClient c(s.port());
  ASSERT_TRUE(c.LogIn()) << c.debug << s.error();
  c.xmpp.Disconnect();
  EXPECT_TRUE(s.Finish()) << s.error();
  EXPECT_TRUE(s.WaitForClientClose());
  EXPECT_TRUE(c.Disconnected());
  EXPECT_EQ(c.events, std::vector<std::string>{"end:ClosedByUser"});
  const std::string sent = s.received();
  EXPECT_TRUE(sent.ends_with("</stream:stream>")) << sent;
  EXPECT_EQ(sent.find("</stream:stream>"), sent.rfind("</stream:stream>"));
}

}  // namespace
}  // namespace quillet::xmpp
