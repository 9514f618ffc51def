// Messages that open no conversation reach the headline list with their title and text.
#include "chat/chats.h"

#include <gtest/gtest.h>

#include "chat/headlines.h"
#include "fixtures/process.h"

namespace quillet::chat {
namespace {

// Gives the controller a headline list whose clock always returns the same date-time number, so
// the rows are built the same way in every case.
struct HeadlineFactory : IChatWindowFactory {
  IHeadlineWindow* HeadlineWindow() override { return &list; }
  THeadlines list{[] { return 46369.5; }};
};

// Headline, normal, untyped and error messages become headline rows, while groupchat and chat
// messages do not. Error rows always get the title "Error", even when the message has a subject.
// The body is used when it is present. Without a body, the XHTML is reduced to text: tags are
// dropped and `&amp;` becomes `&`.
TEST(ChatController, HeadlineTitlesAndTexts) {
  fixtures::TempDir dir("chats");
  look::TLangManager lang(dir.path());
  lang.SetLanguage("English");
  const struct {
    const char *type, *subject, *body, *xhtml;
    bool listed;
    const char *title, *text;
  } cases[] = {
      {"headline", "News", "read me", "", true, "News", "read me"},
      {"normal", "", "plain", "<p><b>formatted</b></p>", true, "", "plain"},
      {"", "S", "", "<p>only <b>formatted</b> &amp; more</p>", true, "S", "only formatted & more"},
      {"error", "", "bounced", "", true, "Error", "bounced"},
      {"error", "Subject", "bounced", "", true, "Error", "bounced"},
      {"groupchat", "Room", "hi", "", false, "", ""},
      {"chat", "", "hello", "", false, "", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new factory and controller, so a row from an earlier case cannot satisfy
    // the count check.
    HeadlineFactory factory;
    std::vector<std::string> log;
    TChatController chats([&](const std::string& s) { log.push_back(s); }, lang);
    chats.SetFactory(&factory);
    xmpp::TXMPPMessageRec m;
    m.Jid = "news@example.org";
    m.MsgType = c.type;
    m.Subject = c.subject;
    m.Body = c.body;
    m.XHTML = c.xhtml;
    chats.Message(m);
    ASSERT_EQ(factory.list.Rows().size(), c.listed ? 1u : 0u) << c.type;
    if (!c.listed) continue;
    EXPECT_EQ(factory.list.Rows()[0].Sender, "news@example.org");
    EXPECT_EQ(factory.list.Rows()[0].Subject, c.title) << c.type;
    EXPECT_EQ(factory.list.Rows()[0].Text, c.text) << c.type;
    // Going online empties the headline list.
    chats.Connected();
    EXPECT_TRUE(factory.list.Rows().empty()) << "cleared when the session is up";
  }
}

}  // namespace
}  // namespace quillet::chat
