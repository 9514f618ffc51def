// Addresses handed to the program from outside: what opens a conversation, what is refused.
#include "app/xmppuri.h"

#include <gtest/gtest.h>

#include "app/startup.h"

namespace quillet::app {
namespace {

using namespace std::string_literals;

// Tests ParseXmppUri, which turns an xmpp: address into a TXmppUri of target and message body, or
// refuses it with nullopt. It also tests FormatXmppUri, which writes the canonical form back.
// Every accepted case must survive formatting and parsing again, and its canonical text must hold
// only printable ASCII. The refused list covers schemes, empty or bad parts, bad escapes, control
// characters, bad UTF-8 and length limits. The last test checks how ParseStartOptions uses the
// parser.
TEST(XmppUri, Accepted) {
  struct Case {
    std::string text;
    TXmppUri want;
  };
  // A node exactly kMaxJidPart bytes long is accepted; the refused list uses one byte more.
  const std::string long_node(kMaxJidPart, 'n');
  // Only the body of a ?message query is kept, the first one when repeated. Escaped ; and = stay
  // in the body and + stays a plus. Other queries and a fragment are dropped.
  for (const Case& c : std::initializer_list<Case>{
           {"xmpp:romeo@example.org", {"romeo@example.org", ""}},
           {"XMPP:romeo@example.org", {"romeo@example.org", ""}},
           {"xmpp:example.org", {"example.org", ""}},
           {"xmpp:romeo@example.org/orchard%20balcony", {"romeo@example.org/orchard balcony", ""}},
           {"xmpp:juliet@example.com/a/b@c", {"juliet@example.com/a/b@c", ""}},
           {"xmpp:romeo@example.org?message;body=hi%20there", {"romeo@example.org", "hi there"}},
           {"xmpp:romeo@example.org?message;subject=x;body=a%3Bb%3Dc+d;thread=t",
            {"romeo@example.org", "a;b=c+d"}},
           {"xmpp:romeo@example.org?message;body=line%0Aline", {"romeo@example.org", "line\nline"}},
           {"xmpp:romeo@example.org?message;body=%C3%A9t%C3%A9", {"romeo@example.org", "été"}},
           {"xmpp:romeo@example.org?message;body=one;body=two", {"romeo@example.org", "one"}},
           {"xmpp:%C3%A9lodie@b%C3%BCcher.example", {"élodie@bücher.example", ""}},
           {"xmpp:élodie@bücher.example", {"élodie@bücher.example", ""}},
           {"xmpp:room@conference.example.org?join", {"room@conference.example.org", ""}},
           {"xmpp:romeo@example.org?subscribe;body=ignored", {"romeo@example.org", ""}},
           {"xmpp:romeo@example.org?", {"romeo@example.org", ""}},
           {"xmpp:romeo@example.org?message", {"romeo@example.org", ""}},
           {"xmpp:romeo@example.org#fragment", {"romeo@example.org", ""}},
           {"xmpp:admin@[2001:db8::1]", {"admin@[2001:db8::1]", ""}},
           {"xmpp:admin@127.0.0.1", {"admin@127.0.0.1", ""}},
           {"xmpp:" + long_node + "@example.org", {long_node + "@example.org", ""}},
       }) {
    EXPECT_EQ(ParseXmppUri(c.text), std::optional<TXmppUri>(c.want)) << c.text;
    // The canonical form (what a running instance is handed) reads back the same.
    const std::string canonical = FormatXmppUri(c.want);
    EXPECT_EQ(ParseXmppUri(canonical), std::optional<TXmppUri>(c.want)) << canonical;
    // Spaces, control bytes and non-ASCII characters must all be escaped in the canonical form.
    for (char ch : canonical) {
      EXPECT_TRUE(ch > ' ' && ch < 0x7F) << canonical;
    }
  }
}

TEST(XmppUri, Refused) {
  // kMaxXmppUri bytes of node, plus the scheme and domain, go past the address limit.
  const std::string many(kMaxXmppUri, 'a');
  std::string accents;  // short enough as given, too long once every byte is escaped
  while (accents.size() < kMaxXmppUri * 2 / 3) accents += "é";
  for (const std::string& text : std::initializer_list<std::string>{
           "",
           "xmpp:",
           "xmpp",
           "mailto:romeo@example.org",
           "xmppp:romeo@example.org",
           "xmpp:romeo@",                                 // no domain
           "xmpp:@example.org",                           // empty node
           "xmpp:romeo@example.org/",                     // empty resource
           "xmpp:romeo@@example.org",                     // '@' in the domain
           "xmpp:ro%22meo@example.org",                   // a character no node may carry
           "xmpp:romeo@exa_mple.org",                     // not a host name
           "xmpp:romeo@example..org",                     // empty label
           "xmpp:romeo@-example.org",                     //
           "xmpp:romeo@[zz::1]",                          // not an IP literal
           "xmpp://guest@example.com/romeo@example.org",  // a sending account chosen by a link
           "xmpp:romeo@example.org%",                     // bad escapes
           "xmpp:romeo@example.org%4",                    //
           "xmpp:romeo%G1@example.org",                   //
           "xmpp:romeo@example.org?message;body=%ZZ",
           "xmpp:romeo@example.org?message;body=%",
           "xmpp:romeo@exa%00mple.org",      // NUL, encoded and raw
           "xmpp:romeo@example.org\0evil"s,  //
           "xmpp:romeo@example.org?message;body=a%00b",
           "xmpp:romeo@example.org?message;body=bell%07",
           "xmpp:romeo@example.org/res%0Aline",  // control character in the resource
           "xmpp:romeo @example.org",            // raw space
           "xmpp:romeo@example.org?message;body=a\nb",
           "xmpp:%FF@example.org",        // not UTF-8
           "xmpp:%C0%AF@example.org",     // overlong form
           "xmpp:%ED%A0%80@example.org",  // surrogate
           "xmpp:romeo@example.org?message;body=%C3",
           "xmpp:" + many + "@example.org",  // overlong address
           "xmpp:" + std::string(kMaxJidPart + 1, 'n') + "@example.org",
           "xmpp:romeo@example.org?message;body=" + accents,
       }) {
    // Only the first 80 characters are printed, as some inputs are very long.
    EXPECT_EQ(ParseXmppUri(text), std::nullopt) << text.substr(0, 80);
  }
}

TEST(XmppUri, OneOnTheCommandLine) {
  TStartOptions o;
  ASSERT_EQ(
      ParseStartOptions({"--home", "/h", "xmpp:romeo@example.org?message;body=hi%20there"}, o),
      std::nullopt);
  // A bare address on the command line fills open with its target and body.
  EXPECT_EQ(o.open, std::optional<TXmppUri>({"romeo@example.org", "hi there"}));
  TStartOptions none;
  ASSERT_EQ(ParseStartOptions({"--home", "/h"}, none), std::nullopt);
  // Without an address, open stays empty.
  EXPECT_EQ(none.open, std::nullopt);

  struct Bad {
    std::vector<std::string> args;
    const char* reason;
  };
  for (const Bad& b : std::initializer_list<Bad>{
           {{"xmpp:a@b", "xmpp:c@d"}, "only one xmpp: address at a time"},
           {{"xmpp:a@"}, "not an xmpp: address that can be opened"},
           {{"XMPP://a@b/c@d"}, "not an xmpp: address that can be opened"},
       }) {
    TStartOptions x;
    EXPECT_EQ(ParseStartOptions(b.args, x), std::optional<std::string>(b.reason));
  }
}

}  // namespace
}  // namespace quillet::app
