// A server's stanza over the nesting or element limits ends the connection with a clear
// cause; one within them is handled, down to the automatic error answer that echoes it.
#include <gtest/gtest.h>

#include "scripted_login.h"
#include "scripted_server.h"
#include "test_client.h"
#include "xml/parser.h"

namespace quillet::xmpp {
namespace {

using testing::ScriptedServer;
using namespace scripted;

std::string DeepIq(size_t depth) {
  std::string out = "<iq type='get' id='deep1' from='romeo@quillet.test/x'>";
  for (size_t i = 1; i < depth; ++i) out += "<q>";
  for (size_t i = 1; i < depth; ++i) out += "</q>";
  return out + "</iq>";
}

std::string WideIq(size_t elements) {
  std::string out = "<iq type='get' id='deep1' from='romeo@quillet.test/x'>";
  for (size_t i = 1; i < elements; ++i) out += "<q/>";
  return out + "</iq>";
}

struct LimitRow {
  const char* name;
  std::string stanza;
  const char* reason;  // empty: the stanza is within the limits and gets its error answer
};

TEST(StanzaLimits, OverTheLimitsEndsTheConnection) {
  const LimitRow rows[] = {
      {"at the depth limit", DeepIq(size_t(xml::kMaxElementDepth)), ""},
      {"one level deeper", DeepIq(size_t(xml::kMaxElementDepth) + 1), "nested deeper than 256"},
      {"300,000 deep", DeepIq(300000), "nested deeper than 256"},
      {"at the element limit", WideIq(xml::kMaxStanzaElements), ""},
      {"one element too many", WideIq(xml::kMaxStanzaElements + 1), "more than 100000 elements"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer s;
    ScriptPlainLogin(s);
    s.Send(row.stanza);
    const bool accepted = *row.reason == '\0';
    if (accepted) s.Expect("service-unavailable");
    s.Start();
    TestClient c("127.0.0.1", s.port());
    c.xmpp.SetSSLMode(xmpp::smNone);  // the scripted server has no TLS
    ASSERT_TRUE(c.LogIn()) << c.debug << s.error();
    if (accepted) {
      c.RunUntil([&] { return s.received().find("service-unavailable") != std::string::npos; });
      EXPECT_TRUE(s.Finish()) << s.error() << c.debug.substr(0, 3000);
      const std::string sent = s.received();
      EXPECT_NE(sent.find("type=\"error\""), std::string::npos);
      // The request is echoed in the answer.
      EXPECT_NE(sent.find(row.stanza.substr(row.stanza.find('>') + 1, 40)), std::string::npos);
      EXPECT_TRUE(c.xmpp.Active());
      c.xmpp.Disconnect();
      c.Disconnected();
      continue;
    }
    ASSERT_TRUE(c.Disconnected()) << c.debug;
    ASSERT_FALSE(c.failures.empty());
    EXPECT_EQ(FailureName(c.failures.back().Kind), FailureName(TXMPPFailureKind::MalformedStream));
    EXPECT_NE(c.failures.back().Text.find(row.reason), std::string::npos)
        << c.failures.back().Text;
    EXPECT_NE(c.debug.find(row.reason), std::string::npos);
  }
}

}  // namespace
}  // namespace quillet::xmpp
