// The desktop program's command line.
#include "app/startup.h"

#include <gtest/gtest.h>

namespace quillet::app {
namespace {

// Tests ParseStartOptions, which fills a TStartOptions from the argument list. It returns nullopt
// when every argument is used, or the text of the error otherwise. The first list shows that debug
// matches in any case and that each value option takes the next argument. A bare xmpp: address
// becomes open, and --say is accepted together with one.
TEST(StartOptions, DebugInAnyCaseAndTheAccountOptions) {
  TStartOptions o;
  ASSERT_EQ(ParseStartOptions(
                {"DeBuG", "--home", "/h", "--jid", "a@b", "--password", "p w", "--port", "5223",
                 "--tls", "required", "--console", "--quit-after", "3", "--screenshot", "s.png"},
                o),
            std::nullopt);
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.console);
  EXPECT_EQ(o.home, "/h");
  EXPECT_EQ(o.jid, "a@b");
  EXPECT_EQ(o.password, "p w");
  EXPECT_EQ(o.port, 5223);
  EXPECT_EQ(o.tls, "required");
  EXPECT_EQ(o.quit_after, 3);
  EXPECT_EQ(o.screenshot, "s.png");
  TStartOptions said;
  ASSERT_EQ(ParseStartOptions({"--say", "hi there", "xmpp:romeo@example.org"}, said), std::nullopt);
  EXPECT_EQ(said.say, "hi there");
  ASSERT_TRUE(said.open);
  EXPECT_EQ(said.open->jid, "romeo@example.org");

  struct Bad {
    std::vector<std::string> args;
    const char* reason;
  };
  // Each bad list is parsed into a fresh TStartOptions and must give exactly this message.
  for (const Bad& b : std::initializer_list<Bad>{
           {{"--port", "0"}, "bad port: 0"},
           {{"--tls", "maybe"}, "--tls takes none, auto or required"},
           {{"--jid", "nodomain"}, "--jid must be USER@DOMAIN"},
           {{"--home"}, "--home needs a value"},
           {{"debugging"}, "unknown argument debugging"},
           {{"--password-file", "/nonexistent/pw"}, "cannot read password file /nonexistent/pw"},
           {{"--say", "hello"}, "--say needs an xmpp: address to say it to"},
       }) {
    TStartOptions x;
    EXPECT_EQ(ParseStartOptions(b.args, x), std::optional<std::string>(b.reason));
  }
}

}  // namespace
}  // namespace quillet::app
