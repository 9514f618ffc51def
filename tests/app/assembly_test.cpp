// The one assembly both programs run, and the account options both take.
#include "app/assembly.h"

#include <gtest/gtest.h>

#include "app/options.h"
#include "fixtures/process.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {
namespace {

TEST(Assembly, ComponentsAttachInTheirOrderWithTheirSettings) {
  fixtures::TempDir home("assembly");
  const platform::TPaths paths = platform::TPaths::Under(home.path());
  platform::SimpleEventLoop loop;
  TAssembly a(loop, paths);
  const std::vector<xmpp::TXMPPExtension*> expected = {&a.File(),    &a.VCard(), &a.Emoticon(),
                                                       &a.Gateway(), &a.Muc(),   &a.Jingle()};
  EXPECT_EQ(a.XMPP().Extensions(), expected);
  EXPECT_EQ(a.File().TransferModes(), filetransfer::OptionBit(xmpp::toSOCKS5));
  EXPECT_EQ(a.Jingle().XMPPFile, &a.File());
  EXPECT_EQ(a.Emoticon().EmoDir(), paths.CustomIconsDir().string() + "/");
  EXPECT_EQ(a.Emoticon().CacheDir(), paths.CacheDir().string() + "/");
  a.SetSavePath((home / "inbox").string());
  EXPECT_EQ(a.File().SavePath(), (home / "inbox").string() + "/");
  EXPECT_EQ(a.Jingle().SavePath(), a.File().SavePath());
}

// What the call component's sessions are made with; a name is looked up (at the named DNS
// servers) before it gets there, an address is itself.
TEST(AccountOptions, TheStunServerReachesTheCallComponent) {
  fixtures::TempDir home("assembly");
  platform::SimpleEventLoop loop;
  TAssembly a(loop, platform::TPaths::Under(home.path()));
  // Plain literals in the table: with std::string members GCC 12 warns (maybe-uninitialized)
  // about the array's strings in Release builds.
  struct Row {
    const char* name;
    const char* given_host;
    int given_port;
    const char* host;
    int port;
  } rows[] = {
      {"an address", "127.0.0.2", 3479, "127.0.0.2", 3479},
      {"none", "", TP2PServer{}.port, "", 3478},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TP2PServer given{row.given_host, row.given_port};
    EXPECT_EQ(ApplyStunServer(a.Jingle(), given), std::nullopt);
    EXPECT_EQ(a.Jingle().TransportOptions.StunHost, row.host);
    EXPECT_EQ(a.Jingle().TransportOptions.StunPort, row.port);
  }
}

TEST(AccountOptions, OneParserAndWhatReachesTheEngine) {
  const std::vector<std::string> args = {
      "--jid", "a@b.test",  "--server",     "127.0.0.1",      "--port",         "5300",
      "--tls", "none",      "--dns-server", "127.0.0.1:5353", "--srv",          "--resource",
      "desk",  "--ca-file", "/ca.pem",      "--stun",         "127.0.0.2:3479", "--other"};
  TAccountOptions o;
  size_t i = 0;
  std::vector<std::string> left;
  for (; i < args.size(); ++i) {
    bool taken = false;
    ASSERT_EQ(TakeAccountOption(args, i, o, taken), std::nullopt) << args[i];
    if (!taken) left.push_back(args[i]);
  }
  EXPECT_EQ(left, std::vector<std::string>{"--other"});
  ASSERT_EQ(o.dns.size(), 1u);
  EXPECT_EQ(o.dns[0].port, 5353);
  EXPECT_EQ(o.stun, (TP2PServer{"127.0.0.2", 3479}));

  platform::SimpleEventLoop loop;
  xmpp::TXMPP x(loop);
  x.SetUserName(o.jid);
  ApplyAccountOptions(x, o);
  EXPECT_EQ(x.Server(), "127.0.0.1");
  EXPECT_EQ(x.Port(), 5300);
  EXPECT_EQ(x.SSLMode(), xmpp::smNone);
  EXPECT_TRUE(x.UseDNSSrv());
  EXPECT_EQ(x.Resourcename(), "desk");
  // The DNS servers given are the program's for every look-up, not the engine's alone.
  ASSERT_EQ(platform::NamedDnsServers().size(), 1u);
  EXPECT_EQ(platform::NamedDnsServers()[0].port, 5353);
  platform::SetNamedDnsServers({});

  // What was not given keeps the engine's value.
  xmpp::TXMPP y(loop);
  y.SetSSLMode(xmpp::smRequired);
  y.SetUseDNSSrv(true);
  ApplyAccountOptions(y, TAccountOptions{});
  EXPECT_EQ(y.SSLMode(), xmpp::smRequired);
  EXPECT_TRUE(y.UseDNSSrv());

  struct Bad {
    std::vector<std::string> args;
    const char* reason;
  };
  for (const Bad& b : std::initializer_list<Bad>{
           {{"--dns-server", "not-an-ip"}, "bad DNS server: not-an-ip"},
           {{"--port", "70000"}, "bad port: 70000"},
           {{"--resource"}, "--resource needs a value"},
           {{"--stun", "stun.quillet.test:0"}, "bad STUN server: stun.quillet.test:0"},
           {{"--stun", ":3478"}, "bad STUN server: :3478"},
       }) {
    TAccountOptions x2;
    size_t at = 0;
    bool taken = false;
    EXPECT_EQ(TakeAccountOption(b.args, at, x2, taken), std::optional<std::string>(b.reason));
  }
}

}  // namespace
}  // namespace quillet::app
