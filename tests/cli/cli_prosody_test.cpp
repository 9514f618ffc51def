// quillet-cli against a private Prosody: login, register, raw, and how failures look.
#include <openssl/evp.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cli_run.h"
#include "cli_server.h"
#include "fixtures/dns.h"
#include "fixtures/gateway_component.h"
#include "fixtures/prosody.h"

namespace quillet::cli {
namespace {

using fixtures::ProsodyOptions;
using fixtures::ProsodyServer;

class CliProsody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ProsodyOptions o;
    o.allow_registration = true;
    o.muc = o.proxy65 = false;
    // Allocated once for the whole suite and freed in TearDownTestSuite; accounts added by any
    // test stay until then.
    server_ = new ProsodyServer(o);
    server_->AddUser("juliet", "r0m30");
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string Account(const std::string& jid = "juliet@quillet.test",
                             const std::string& password = "r0m30") {
    // Jid, password and CA path are single-quoted so values with spaces, like 'queen mab', reach
    // the program as one argument.
    return "--jid '" + jid + "' --password '" + password + "' --server 127.0.0.1 --port " +
           std::to_string(server_->port()) + " --ca-file '" + server_->ca_file().string() + "'";
  }
  // Owned by the suite: set in SetUpTestSuite, deleted and nulled in TearDownTestSuite.
  static ProsodyServer* server_;
};
ProsodyServer* CliProsody::server_ = nullptr;

TEST_F(CliProsody, LoginPrintsTheBoundJid) {
  CliResult r = Cli(Account() + " --resource desk login");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         "{\"event\":\"logged-in\",\"jid\":\"juliet@quillet.test/desk\"}"});
}

TEST_F(CliProsody, FailuresExitWithTheReason) {
  CliResult wrong = Cli(Account("juliet@quillet.test", "nope") + " login");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.out.empty());
  EXPECT_EQ(wrong.err, "quillet-cli: Authentication failed: not-authorized\n");

  // No --ca-file, so the server's certificate cannot be verified and login fails.
  CliResult untrusted =
      Cli("--jid juliet@quillet.test --password r0m30 --server 127.0.0.1 --port " +
          std::to_string(server_->port()) + " login");
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(untrusted.err.find("Certificate not trusted"), std::string::npos) << untrusted.err;

  // Pinning the server's certificate fingerprint replaces the CA file and lets the same login
  // succeed.
  CliResult trusted = Cli("--jid juliet@quillet.test --password r0m30 --server 127.0.0.1 --port " +
                          std::to_string(server_->port()) + " --trust-fingerprint " +
                          server_->cert_fingerprint() + " login");
  EXPECT_EQ(trusted.status, 0) << trusted.err;

  // The server here insists on TLS, so turning it off on the client side fails.
  CliResult tls_off = Cli(Account() + " --tls none login");
  EXPECT_EQ(tls_off.status, 1);
  EXPECT_NE(tls_off.err.find("Server requires TLS"), std::string::npos) << tls_off.err;

  // Incomplete or out-of-range options fail with status 1 before any working login.
  EXPECT_EQ(Cli("--jid nobody login").status, 1);
  EXPECT_EQ(Cli(Account() + " --port 0 login").status, 1);
  EXPECT_EQ(Cli(Account() + " --tls sometimes login").status, 1);
}

TEST_F(CliProsody, RegisterThenLogin) {
  CliResult r = Cli(Account("mercutio@quillet.test", "queen mab") + " register");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         "{\"event\":\"registered\",\"jid\":\"mercutio@quillet.test\"}"});
  EXPECT_EQ(Cli(Account("mercutio@quillet.test", "queen mab") + " login").status, 0);
  // mercutio already exists from the first register, so a second registration, even with another
  // password, is refused as a conflict.
  CliResult again = Cli(Account("mercutio@quillet.test", "other") + " register");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Registration refused: conflict"), std::string::npos) << again.err;
}

TEST_F(CliProsody, RawPrintsTheAnswer) {
  // The answer is printed as JSON, with each child element as an object of name, attributes and
  // text.
  CliResult r = Cli(Account() +
                    " raw \"<iq type='get' to='quillet.test' id='v1'><query "
                    "xmlns='jabber:iq:version'/></iq>\" --seconds 2");
  EXPECT_EQ(r.status, 0) << r.err;
  bool answered = false;
  // Any one line holding id, result type and the server name at once counts as the answer.
  for (const auto& l : r.lines) {
    answered |=
        l.find("\"id\":\"v1\"") != std::string::npos &&
        l.find("\"type\":\"result\"") != std::string::npos &&
        l.find("{\"name\":\"name\",\"attributes\":{},\"text\":\"Prosody\"") != std::string::npos;
  }
  EXPECT_TRUE(answered) << r.out;
}

TEST_F(CliProsody, FindsTheServerBySrv) {
  fixtures::DnsServer dns;
  // The SRV record points at a host name that only this DNS server resolves, so login succeeds
  // only if both lookups go through it.
  dns.AddSrv("_xmpp-client._tcp.quillet.test", "xmpp.quillet.test", server_->port(), 0, 0);
  dns.AddHost("xmpp.quillet.test", "127.0.0.1");
  dns.Start();
  CliResult r = Cli("--jid juliet@quillet.test --password r0m30 --srv --dns-server " +
                    dns.server() + " --ca-file '" + server_->ca_file().string() + "' login");
  EXPECT_EQ(r.status, 0) << r.err;
}

// --dns-server is where every name is looked up, with --srv or without.
TEST_F(CliProsody, NamesResolveAtTheDnsServerGiven) {
  fixtures::DnsServer dns;
  dns.AddHost("chat.quillet.test", "127.0.0.1");
  // Without SRV records, --srv falls back to the address of the jid's domain.
  dns.AddHost("quillet.test", "127.0.0.1");  // and no SRV records
  dns.Start();
  struct Case {
    const char* name;
    std::string where;
    int status;
  };
  const std::string port = " --port " + std::to_string(server_->port());
  const Case cases[] = {
      {"a server name, no SRV", "--server chat.quillet.test" + port, 0},
      {"SRV without records: the domain's address", "--srv" + port, 0},
      // The system's resolver knows localhost; it is not asked behind the user's back.
      {"a name only the system knows", "--server localhost" + port, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = Cli("--jid juliet@quillet.test --password r0m30 " + c.where + " --dns-server " +
                      dns.server() + " --ca-file '" + server_->ca_file().string() + "' login");
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// A running quillet-cli whose lines are read as they come.
TEST_F(CliProsody, EchoAnswersAndListenShowsIt) {
  server_->AddUser("romeo", "pw");
  // Background runs the program while the test goes on; WaitFor blocks until a line with the text
  // arrives.
  Background echo(Account("romeo@quillet.test", "pw") + " echo --seconds 8");
  ASSERT_TRUE(echo.WaitFor("\"listening\""));
  Background listen(Account() + " --resource ear listen --seconds 8");
  ASSERT_TRUE(listen.WaitFor("\"listening\""));

  // The echo answers the sending resource.
  CliResult asked = Cli(Account() +
                        " --resource mouth raw \"<message to='romeo@quillet.test' type='chat'>"
                        "<body>but soft &amp; quiet</body></message>\" --seconds 3");
  EXPECT_EQ(asked.status, 0) << asked.err;
  ASSERT_TRUE(echo.WaitFor("\"event\":\"message\""));
  EXPECT_NE(echo.lines.back().find("\"from\":\"juliet@quillet.test/mouth\",\"type\":\"chat\","
                                   "\"body\":\"but soft & quiet\""),
            std::string::npos)
      << echo.lines.back();
  bool echoed = false;
  // The reply is looked for in the raw command's own output, which it collects for --seconds 3.
  for (const auto& l : asked.lines) {
    echoed |= l.find("\"from\":\"romeo@quillet.test/quillet1\"") != std::string::npos &&
              l.find("\"text\":\"but soft & quiet\"") != std::string::npos;
  }
  EXPECT_TRUE(echoed) << asked.out;
  CliResult chat = Cli(Account() +
                       " --resource lips send romeo@quillet.test 'parting is <such> sweet' "
                       "--wait-reply 5");
  EXPECT_EQ(chat.status, 0) << chat.err;
  // With --wait-reply the last line is the reply from the echo, which answers with its default
  // resource quillet1.
  EXPECT_EQ(chat.lines.back(),
            "{\"event\":\"message\",\"from\":\"romeo@quillet.test/quillet1\",\"type\":\"chat\","
            "\"body\":\"parting is <such> sweet\"}");

  // `send` from the other account reaches the listener.
  CliResult sent = Cli(Account("romeo@quillet.test", "pw") +
                       " --resource pen send juliet@quillet.test/ear '<wherefore>'");
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(listen.WaitFor("\"event\":\"message\""));
  EXPECT_NE(listen.lines.back().find("\"from\":\"romeo@quillet.test/pen\",\"type\":\"chat\","
                                     "\"body\":\"<wherefore>\""),
            std::string::npos)
      << listen.lines.back();

  // Only the exit status is checked here; the roster contents are tested in ContactsAndVersion.
  CliResult roster = Cli(Account() + " roster");
  EXPECT_EQ(roster.status, 0) << roster.err;
}

TEST_F(CliProsody, ContactsAndVersion) {
  CliResult added = Cli(Account() + " add tybalt@quillet.test Capulets");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.lines, std::vector<std::string>{
                             "{\"event\":\"roster\",\"jid\":\"tybalt@quillet.test\",\"group\":"
                             "\"Capulets\",\"subscription\":\"none\"}"});
  CliResult moved = Cli(Account() + " group tybalt@quillet.test Dead");
  EXPECT_EQ(moved.status, 0) << moved.err;
  CliResult roster = Cli(Account() + " roster");
  ASSERT_EQ(roster.status, 0) << roster.err;
  bool listed = false;
  for (const auto& l : roster.lines) {
    listed |= l.find("\"jid\":\"tybalt@quillet.test\",\"name\":\"\",\"group\":\"Dead\"") !=
              std::string::npos;
  }
  EXPECT_TRUE(listed) << roster.out;
  CliResult removed = Cli(Account() + " remove tybalt@quillet.test");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("\"subscription\":\"remove\""), std::string::npos);
  // tybalt is gone after the first remove, so removing again fails.
  EXPECT_EQ(Cli(Account() + " remove tybalt@quillet.test").status, 1);

  CliResult version = Cli(Account() + " version quillet.test");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_NE(version.out.find("\"name\":\"Prosody\""), std::string::npos) << version.out;
  // add without a jid is an argument error.
  EXPECT_EQ(Cli(Account() + " add").status, 1);
}

TEST_F(CliProsody, PresenceAndProfileCard) {
  server_->AddUser("benvolio", "pw");
  const std::string ben = Account("benvolio@quillet.test", "pw");
  // A second resource of the same account, listening for 3 seconds, to see the presence change.
  Background listen(ben + " --resource ear listen --seconds 3");
  ASSERT_TRUE(listen.WaitFor("\"listening\""));
  CliResult away = Cli(ben + " --resource voice presence away 'at the square & waiting'");
  EXPECT_EQ(away.status, 0) << away.err;
  EXPECT_EQ(away.lines, std::vector<std::string>{
                            "{\"event\":\"presence-set\",\"jid\":\"benvolio@quillet.test/voice\","
                            "\"show\":\"away\",\"status\":\"at the square & waiting\"}"});
  // Another resource of the same account sees it.
  ASSERT_TRUE(listen.WaitFor("\"show\":\"away\""));
  EXPECT_NE(listen.lines.back().find("\"from\":\"benvolio@quillet.test/voice\""),
            std::string::npos);
  // "sleepy" is not an accepted show value, so the command fails.
  EXPECT_EQ(Cli(ben + " presence sleepy").status, 1);

  const std::string photo = ::testing::TempDir() + "ben.png";
  // 3000 bytes of 0x89 plus "PNG" make 3003 bytes, the photo_size expected in the card below.
  std::ofstream(photo, std::ios::binary) << std::string(3000, '\x89') << "PNG";
  CliResult set =
      Cli(ben + " vcard-set --name 'Benvolio <Montague>' --nick Ben --email b@v --photo " + photo);
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_EQ(set.lines.size(), 1u);
  const size_t at = set.lines[0].find("\"photo_hash\":\"");
  ASSERT_NE(at, std::string::npos) << set.lines[0];
  // 14 is the length of "photo_hash":" and the next 40 characters are kept as the hash to compare.
  const std::string hash = set.lines[0].substr(at + 14, 40);

  // Read from another account to show the card was stored on the server, not only echoed back.
  CliResult got = Cli(Account() + " vcard-get benvolio@quillet.test");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.lines, std::vector<std::string>{
                           "{\"event\":\"vcard\",\"jid\":\"benvolio@quillet.test\",\"name\":"
                           "\"Benvolio <Montague>\",\"nick\":\"Ben\",\"email\":\"b@v\","
                           "\"photo_hash\":\"" +
                           hash + "\",\"photo_size\":3003}"});

  // The default open mode truncates, so the file now holds 100001 bytes, one past the limit in the
  // expected message.
  std::ofstream(photo, std::ios::binary) << std::string(100001, 'x');
  CliResult big = Cli(ben + " vcard-set --photo " + photo);
  EXPECT_EQ(big.status, 1);
  EXPECT_NE(big.err.find("larger than 100000 bytes"), std::string::npos) << big.err;
  // The photo goes in the shared test temp dir, so it is removed by hand.
  std::remove(photo.c_str());
}

// A server without TLS: quillet-cli logs in there only when told to go without it.
class CliNoTls : public CliServerSuite<CliNoTls> {
 protected:
  static void SetUpTestSuite() {
    ProsodyOptions o;
    o.tls = fixtures::TlsMode::Off;
    o.muc = o.proxy65 = false;
    StartServer(o);
  }
};

TEST_F(CliNoTls, TlsIsRequiredUnlessTurnedOff) {
  CliResult by_default = Cli(Account("juliet") + " login");
  EXPECT_EQ(by_default.status, 1);
  EXPECT_EQ(by_default.err, "quillet-cli: Server offers no TLS, but TLS is required\n");

  // SCRAM reveals no password, so "auto" may log in; "none" logs in by choice.
  EXPECT_EQ(Cli(Account("juliet") + " --tls auto login").status, 0);
  CliResult none = Cli(Account("juliet") + " --tls none login");
  EXPECT_EQ(none.status, 0) << none.err;
}

// A server with a gateway component (and its conference service, which is no gateway).
class CliGateway : public CliServerSuite<CliGateway> {
 protected:
  static void SetUpTestSuite() {
    ProsodyOptions o;
    o.proxy65 = false;
    // The component and the component fixture below must use the same secret to connect.
    o.components = {{"gw.quillet.test", "s3cret"}};
    StartServer(o);
    fixtures::GatewayOptions g;
    g.secret = "s3cret";
    // The name holds & and angle brackets to check they come out unescaped in the JSON line.
    g.name = "ICQ & <Legacy> Transport";
    // The component connects to the running server, so it is made after StartServer.
    gw_ = std::make_unique<fixtures::GatewayComponent>(server_->component_port(), g);
  }
  static void TearDownTestSuite() {
    // The component is dropped before the base suite tears the server down.
    gw_.reset();
    CliServerSuite::TearDownTestSuite();
  }
  // Builds the exact line gateways prints for gw.quillet.test, differing only in registered.
  static std::string Listed(bool registered) {
    return std::string("{\"event\":\"gateway\",\"jid\":\"gw.quillet.test\",\"name\":") +
           "\"ICQ & <Legacy> Transport\",\"kind\":\"icq\",\"registered\":" +
           (registered ? "true" : "false") + "}";
  }
  static inline std::unique_ptr<fixtures::GatewayComponent> gw_;
};

TEST_F(CliGateway, GatewaysAndRegistration) {
  // The counter is cumulative for the suite, so the test compares against a baseline, not an
  // absolute.
  const int forms = gw_->Count("register-get");
  CliResult before = Cli(Account("juliet") + " gateways");
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.lines, std::vector<std::string>{Listed(false)});
  EXPECT_EQ(gw_->Count("register-get"), forms + 1);  // the form was asked for

  CliResult r =
      Cli(Account("juliet") +
          " gateway-register gw.quillet.test username=jules 'password=p&<\">' nick=Jules");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.lines, std::vector<std::string>{"{\"event\":\"gateway-registered\",\"jid\":"
                                              "\"gw.quillet.test\",\"registered\":true}"});
  auto stored = gw_->RegistrationOf("juliet@quillet.test");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->username, "jules");
  EXPECT_EQ(stored->password, "p&<\">");
  EXPECT_EQ(stored->fields["nick"], "Jules");

  CliResult after = Cli(Account("juliet") + " gateways");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.lines, std::vector<std::string>{Listed(true)});
}

TEST_F(CliGateway, GatewayRegisterFailures) {
  struct Case {
    const char* args;
    // An empty string leaves the gateway accepting; only the first case has it refuse.
    const char* refuse;  // the gateway's answer
    const char* reason;
    const char* line;  // printed before failing, if any
  };
  const Case cases[] = {
      {"gw.quillet.test username=romeo password=x", "not-acceptable",
       "gw.quillet.test refused the registration (not-acceptable)",
       "{\"event\":\"gateway-registered\",\"jid\":\"gw.quillet.test\",\"registered\":false}"},
      {"conference.quillet.test username=romeo password=x", "",
       "conference.quillet.test is not a known gateway", nullptr},
      {"gw.quillet.test username=romeo", "",
       "gateway-register needs username= and password=", nullptr},
      {"gw.quillet.test username=romeo password=x '<b>=1'", "", "invalid registration field: <b>",
       nullptr},
  };
  for (const auto& k : cases) {
    // Set before every case, so a refusal from one case cannot carry into the next.
    gw_->SetRefuseRegistration(k.refuse);
    CliResult r = Cli(Account("romeo") + " gateway-register " + k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    EXPECT_EQ(r.err, std::string("quillet-cli: ") + k.reason + "\n") << k.args;
    // Only the case that reached the gateway prints a line, with registered false, before failing.
    EXPECT_EQ(r.lines, k.line ? std::vector<std::string>{k.line} : std::vector<std::string>{})
        << k.args;
  }
  // Restores accepting registrations for later tests, and romeo must still have none stored.
  gw_->SetRefuseRegistration("");
  EXPECT_FALSE(gw_->RegistrationOf("romeo@quillet.test"));
}

// A server with its conference service; new rooms are public, so the room list shows them.
class CliMuc : public CliServerSuite<CliMuc> {
 protected:
  static void SetUpTestSuite() {
    ProsodyOptions o;
    o.proxy65 = false;
    o.extra_global_config = "muc_room_default_public = true";
    StartServer(o);
  }
};

TEST_F(CliMuc, RoomsJoinSayInvite) {
  const std::string room = "garden@conference.quillet.test";
  CliResult none = Cli(Account("romeo") + " rooms");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(none.lines.empty()) << none.out;

  // Lines from Background keep their trailing newline, unlike lines from Cli, which is why the
  // expected strings below end in \n.
  Background jules(Account("juliet") + " --resource window join " + room + " 'Jules & co'" +
                   " --seconds 60");
  ASSERT_TRUE(jules.WaitFor("\"joined\""));
  // The joiner's own presence comes first, then the joined event; as the room's first occupant it
  // is moderator.
  EXPECT_EQ(jules.lines.back(),
            "{\"event\":\"joined\",\"room\":\"" + room + "\",\"nick\":\"Jules & co\"}\n");
  EXPECT_EQ(jules.lines.front(), "{\"event\":\"room-presence\",\"from\":\"" + room +
                                     "/Jules & co\",\"jid\":\"juliet@quillet.test/window\","
                                     "\"available\":true,\"moderator\":true}\n");

  // The room has no name: the list shows its address.
  const std::string listed =
      "{\"event\":\"room\",\"service\":\"conference.quillet.test\","
      "\"jid\":\"" +
      room + "\",\"name\":\"" + room + "\"}";
  // Listing with the service given or found by discovery must give the same single line.
  for (const char* args : {" rooms", " rooms conference.quillet.test"}) {
    CliResult r = Cli(Account("romeo") + args);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(r.lines, std::vector<std::string>{listed}) << args;
  }

  CliResult said = Cli(Account("romeo") + " say " + room + " 'but soft, what <light> & window'");
  EXPECT_EQ(said.status, 0) << said.err;
  EXPECT_EQ(said.lines, std::vector<std::string>{"{\"event\":\"said\",\"room\":\"" + room +
                                                 "\",\"nick\":\"romeo\",\"body\":\"but soft, "
                                                 "what <light> & window\"}"});
  // Only the start is compared, since the line goes on with an xhtml part whose contents are not
  // checked.
  ASSERT_TRUE(jules.WaitFor("\"event\":\"room-message\""));
  EXPECT_EQ(jules.lines.back().find("{\"event\":\"room-message\",\"room\":\"" + room +
                                    "\",\"nick\":\"romeo\",\"type\":\"groupchat\",\"body\":"
                                    "\"but soft, what <light> & window\",\"xhtml\":"),
            0u)
      << jules.lines.back();
  // The say command leaves the room after speaking, so jules sees romeo's presence turn
  // unavailable.
  ASSERT_TRUE(jules.WaitFor("\"available\":false"));
  EXPECT_EQ(jules.lines.back(), "{\"event\":\"room-presence\",\"from\":\"" + room +
                                    "/romeo\",\"jid\":\"romeo@quillet.test/quillet1\","
                                    "\"available\":false,\"moderator\":false}\n");

  CliResult invited = Cli(Account("romeo") + " invite " + room + " juliet@quillet.test");
  EXPECT_EQ(invited.status, 0) << invited.err;
  EXPECT_EQ(invited.lines, std::vector<std::string>{"{\"event\":\"invited\",\"room\":\"" + room +
                                                    "\",\"jid\":\"juliet@quillet.test\"}"});
  ASSERT_TRUE(jules.WaitFor("\"event\":\"invite\""));
  EXPECT_EQ(jules.lines.back(), "{\"event\":\"invite\",\"room\":\"" + room +
                                    "\",\"from\":\"romeo@quillet.test/quillet1\","
                                    "\"password\":\"\"}\n");

  struct Case {
    std::string args, reason;
  };
  const Case failures[] = {
      {" join " + room + " 'Jules & co'", room + " refused the join (conflict)"},
      {" join garden@quillet.test romeo",
       "garden@quillet.test is not a room of a known "
       "conference service"},
      {" rooms quillet.test", "quillet.test is not a known conference service"},
      {" invite " + room + " 'not a jid@'", room + " refused the invitation (jid-malformed)"},
      {" say " + room, "say takes ROOM and TEXT"},
  };
  // Each failure exits 1 with the reason on stderr, as the call tests check too.
  for (const auto& k : failures) {
    CliResult r = Cli(Account("romeo") + k.args);
    EXPECT_EQ(r.status, 1) << k.args;
    EXPECT_EQ(r.err, "quillet-cli: " + k.reason + "\n") << k.args;
  }
  // jules was given 60 seconds; stopping it here ends the test without waiting.
  jules.Stop();
}

// A server with its bytestreams proxy, for files.
class CliFiles : public CliServerSuite<CliFiles> {
 protected:
  static void SetUpTestSuite() {
    ProsodyOptions o;
    // The bytestreams proxy stays on, since send-file goes through it.
    o.muc = false;
    StartServer(o);
  }
  static std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Fills md with the digest and n with its length; each byte becomes two hex digits, high
    // nibble first.
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }
  static std::string Contents(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Reads the whole file in binary, so bytes like \r or \0 are compared as written.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(CliFiles, SendFileToReceiveFiles) {
  fixtures::TempDir dir("cli_files");
  std::string data;
  // 300000 bytes from a simple pattern, large enough to cause several progress lines.
  for (int i = 0; i < 300000; ++i) data += char((i * 31) ^ (i >> 8));
  // The name has angle brackets, & and spaces to check it arrives and is printed intact.
  const std::string name = "song <1> & 2.ogg";
  std::ofstream(dir / name, std::ios::binary) << data;
  Background inbox(Account("romeo") + " --resource inbox receive-files '" + (dir / "in").string() +
                   "' --seconds 20");
  ASSERT_TRUE(inbox.WaitFor("\"receiving\""));

  CliResult sent = Cli(Account("juliet") + " send-file romeo@quillet.test/inbox '" +
                       (dir / name).string() + "'");
  EXPECT_EQ(sent.status, 0) << sent.err;
  // At least offered, accepted, one progress line and sent.
  ASSERT_GE(sent.lines.size(), 4u) << sent.out;
  EXPECT_NE(sent.lines[0].find("{\"event\":\"file-offered\","), std::string::npos) << sent.out;
  EXPECT_NE(sent.lines[0].find("\"to\":\"romeo@quillet.test/inbox\",\"name\":\"song <1> & "
                               "2.ogg\",\"size\":300000}"),
            std::string::npos)
      << sent.lines[0];
  EXPECT_NE(sent.lines[1].find("{\"event\":\"file-accepted\","), std::string::npos) << sent.out;
  // The last progress line, just before file-sent, must report all bytes done.
  EXPECT_NE(sent.lines[sent.lines.size() - 2].find("\"bytes\":300000,\"size\":300000}"),
            std::string::npos)
      << sent.out;
  EXPECT_NE(sent.lines.back().find("{\"event\":\"file-sent\","), std::string::npos) << sent.out;
  // Every line between accepted and sent must be progress.
  for (size_t i = 2; i + 1 < sent.lines.size(); ++i) {
    EXPECT_NE(sent.lines[i].find("{\"event\":\"file-progress\","), std::string::npos);
  }

  ASSERT_TRUE(inbox.WaitFor("\"file-received\""));
  const std::string& got = inbox.lines.back();
  const std::string expected = "\"path\":\"" + (dir / "in" / name).string() +
                               "\",\"size\":300000,\"sha256\":\"" + Sha256Hex(data) + "\"}";
  EXPECT_NE(got.find(expected), std::string::npos) << got;
  // The receiver prints the offer just before the received event.
  EXPECT_NE(inbox.lines[inbox.lines.size() - 2].find("\"event\":\"file-offer\""),
            std::string::npos);
  EXPECT_EQ(Contents(dir / "in" / name), data);

  // An offer it cannot take is reported with the reason the peer is told.
  CliResult raw = Cli(
      Account("juliet") +
      " raw \"<iq type='set' to='romeo@quillet.test/inbox' id='bad1'><si "
      "xmlns='http://jabber.org/protocol/si' id='badsid' "
      "profile='http://jabber.org/protocol/si/profile/file-transfer'><file "
      "xmlns='http://jabber.org/protocol/si/profile/file-transfer' name='..' size='3'/><feature "
      "xmlns='http://jabber.org/protocol/feature-neg'><x xmlns='jabber:x:data' type='form'><field "
      "var='stream-method' type='list-single'><option><value>http://jabber.org/protocol/"
      "bytestreams</value></option></field></x></feature></si></iq>\" --seconds 2");
  EXPECT_EQ(raw.status, 0) << raw.err;
  ASSERT_TRUE(inbox.WaitFor("\"file-refused\""));
  // The reason printed is the one sent back to the offering peer.
  EXPECT_EQ(inbox.lines.back(),
            "{\"event\":\"file-refused\",\"from\":\"juliet@quillet.test/quillet1\",\"sid\":"
            "\"badsid\",\"reason\":\"Bad file name\"}\n");
  inbox.Stop();
}

// The same over the peer-to-peer channel: a share, candidates on loopback only.
TEST_F(CliFiles, ShareToReceiveFiles) {
  fixtures::TempDir dir("cli_share");
  std::string data;
  for (int i = 0; i < 300000; ++i) data += char((i * 7) ^ (i >> 9));
  std::ofstream(dir / "notes.txt", std::ios::binary) << data;
  const std::string p2p = " --p2p-address 127.0.0.1";
  // Both sides use loopback candidates only, as in the call tests.
  Background inbox(Account("romeo") + p2p + " --resource desk receive-files '" +
                   (dir / "in").string() + "' --seconds 30");
  ASSERT_TRUE(inbox.WaitFor("\"receiving\""));

  CliResult sent = Cli(Account("juliet") + p2p + " share romeo@quillet.test/desk '" +
                       (dir / "notes.txt").string() + "'");
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_GE(sent.lines.size(), 3u) << sent.out;
  EXPECT_NE(sent.lines[0].find("\"to\":\"romeo@quillet.test/desk\",\"name\":\"notes.txt\","
                               "\"size\":300000}"),
            std::string::npos)
      << sent.lines[0];
  EXPECT_NE(sent.lines[1].find("{\"event\":\"file-accepted\","), std::string::npos) << sent.out;
  // No per-step checks between accepted and sent here, only the ends and the received file.
  EXPECT_NE(sent.lines.back().find("{\"event\":\"file-sent\","), std::string::npos) << sent.out;

  ASSERT_TRUE(inbox.WaitFor("\"file-received\""));
  EXPECT_NE(inbox.lines.back().find("\"path\":\"" + (dir / "in" / "notes.txt").string() +
                                    "\",\"size\":300000,\"sha256\":\"" + Sha256Hex(data) + "\"}"),
            std::string::npos)
      << inbox.lines.back();
  EXPECT_EQ(Contents(dir / "in" / "notes.txt"), data);
  inbox.Stop();
}

TEST_F(CliFiles, SendFileFailures) {
  fixtures::TempDir dir("cli_files");
  std::ofstream(dir / "a.txt") << "a";
  struct Case {
    std::string args;
    std::string reason;
  };
  const Case cases[] = {
      {"send-file romeo@quillet.test/nobody '" + (dir / "a.txt").string() + "'",
       "romeo@quillet.test/nobody is not online (service-unavailable)"},
      {"send-file romeo@quillet.test/x '" + (dir / "missing").string() + "'",
       "cannot open " + (dir / "missing").string() + ": No such file or directory"},
      {"send-file romeo@quillet.test/x '" + dir.path().string() + "'",
       dir.path().string() + " is not a regular file"},
      {"send-file romeo@quillet.test/x", "send-file takes FULLJID and PATH"},
      {"share romeo@quillet.test/x", "share takes FULLJID and PATH"},
      {"share romeo@quillet.test/x '" + (dir / "missing").string() + "'",
       "cannot open " + (dir / "missing").string() + ": No such file or directory"},
      {"receive-files", "receive-files takes DIR, and optionally --seconds N"},
      {"receive-files '" + (dir / "a.txt").string() + "'",
       (dir / "a.txt").string() + " is not a directory"},
      {"receive-files '" + (dir / "a.txt" / "in").string() + "'",
       "cannot create " + (dir / "a.txt" / "in").string() + ": Not a directory"},
  };
  for (const Case& c : cases) {
    CliResult r = Cli(Account("juliet") + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, "quillet-cli: " + c.reason + "\n") << c.args;
  }
}

TEST_F(CliFiles, TheEchoTakesFilesIntoItsHome) {
  fixtures::TempDir home("cli_echo_home"), dir("cli_files");
  std::ofstream(dir / "hello.txt") << "for the echo";
  // --home sets where the echo keeps files; received files go under its received directory.
  Background echo(Account("romeo") + " --home '" + home.path().string() + "' echo --seconds 15");
  ASSERT_TRUE(echo.WaitFor("\"listening\""));
  // The echo runs with the default resource, so the file goes to quillet1.
  CliResult sent = Cli(Account("juliet") + " send-file romeo@quillet.test/quillet1 '" +
                       (dir / "hello.txt").string() + "'");
  EXPECT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(echo.WaitFor("\"file-received\""));
  EXPECT_NE(echo.lines.back().find("\"sha256\":\"" + Sha256Hex("for the echo") + "\""),
            std::string::npos)
      << echo.lines.back();
  EXPECT_EQ(Contents(home / "received" / "hello.txt"), "for the echo");
  echo.Stop();
}

}  // namespace
}  // namespace quillet::cli
