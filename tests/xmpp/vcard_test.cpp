// Profile cards and avatars against a scripted server: the cache, the pacing of card
// requests, the card fields and the published card on the wire.
#include "xmpp/vcard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/process.h"
#include "platform/crypto.h"
#include "scripted_login.h"
#include "test_client.h"

namespace quillet::xmpp {
namespace {

using namespace std::chrono_literals;
using namespace scripted;
using Clock = std::chrono::steady_clock;

// Builds the presence update element. The value is inserted as is, which lets a path-like value
// such as "../secret" be sent.
std::string Photo(std::string_view x) {
  return "<x xmlns='vcard-temp:x:update'><photo>" + std::string(x) + "</photo></x>";
}

void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Records each avatar report as "jid|hash|data", and each card request with the time it was sent.
struct CardClient : TestClient {
  explicit CardClient(uint16_t port) : TestClient("127.0.0.1", port) {
    xmpp.SetSSLMode(smNone);  // the scripted server has no TLS
    card.SetXMPP(&xmpp);
    card.OnAvatar = [this](const std::string& jid, const std::string& hash, std::string_view d) {
      avatars.push_back(jid + "|" + hash + "|" + std::string(d));
    };
    card.OnVcard = [this](PVcardRec c) { cards.push_back(*c); };
    xmpp.OnSendXML = [this](const std::string& x) {
      if (x.find("<vCard xmlns=\"vcard-temp\"/>") != std::string::npos) {
        requests.emplace_back(Clock::now(), x);
      }
    };
  }
  TXMPPVCard card;
  std::vector<std::string> avatars;
  std::vector<TVcardRec> cards;
  std::vector<std::pair<Clock::time_point, std::string>> requests;
};

TEST(VCard, AvatarsComeFromTheCacheOrOnePacedRequestEach) {
  fixtures::TempDir dir("vcard");
  // `known` is already cached under its hash and `fetched` is not. The file named for `damaged`
  // holds other bytes, so it does not match its hash.
  const std::string known = "a picture we have", fetched = "a picture we lack";
  const std::string damaged = "the picture this file should hold";
  const std::string h_known = platform::Sha1Hex(known), h_fetched = platform::Sha1Hex(fetched);
  const std::string h_damaged = platform::Sha1Hex(damaged);
  WriteFile(dir / h_known, known);
  WriteFile(dir / h_damaged, "truncat");
  // A file outside the hash naming. The c@x presence that points at "../secret" is expected to end
  // with no picture, from a card without a photo.
  WriteFile(dir / "secret", "not a picture");

  ScriptedServer s;
  ScriptPlainLogin(s);
  // Makes a Reply that answers a card request with the request's own id, taken from the matched
  // text.
  auto card_answer = [](std::string from, std::string inner) {
    return [from, inner](const std::string& got) {
      return "<iq type='result' from='" + from + "' id='" + IdOf(got) +
             "'><vCard xmlns='vcard-temp'>" + inner + "</vCard></iq>";
    };
  };
  // Answers the trigger with seven presences in one write. `a` appears twice with one hash, `b`
  // has an uncached hash, `c` a path-like one, `d` the damaged file, `e` has no update element,
  // and `f` is an error presence. The script then expects card requests to b, c and d in that
  // order, each to the bare account.
  s.Expect("<iq type='get' id='go'/>", "<presence from='a@x/r'>" + Photo(h_known) +
                                           "</presence>"
                                           "<presence from='a@x/r'><status>same picture</status>" +
                                           Photo(h_known) +
                                           "</presence>"
                                           "<presence from='b@x/r'>" +
                                           Photo(h_fetched) +
                                           "</presence>"
                                           "<presence from='c@x/r'>" +
                                           Photo("../secret") +
                                           "</presence>"
                                           "<presence from='d@x/r'>" +
                                           Photo(h_damaged) +
                                           "</presence>"
                                           "<presence from='e@x/r'/>"
                                           "<presence from='f@x/r' type='error'>" +
                                           Photo(h_known) + "</presence>")
      .ExpectThen("to=\"b@x\" type=\"get\"",
                  card_answer("b@x",
                              "<FN>Bee &amp; Co</FN><N><FAMILY>Bee</FAMILY><GIVEN>B</GIVEN></N>"
                              "<NICKNAME>bz</NICKNAME><ORG><ORGNAME>Hive</ORGNAME></ORG>"
                              "<TEL><HOME/><VOICE/><NUMBER>1</NUMBER></TEL>"
                              "<TEL><WORK/><FAX/><NUMBER>2</NUMBER></TEL>"
                              "<ADR><WORK/><LOCALITY>Field</LOCALITY></ADR>"
                              "<ADR><HOME/><CTRY>HU</CTRY></ADR>"
                              "<EMAIL><INTERNET/><USERID>b@mail</USERID></EMAIL>"
                              "<PHOTO><TYPE>image/png</TYPE><BINVAL>" +
                                  platform::Base64Encode(fetched, 8) + "</BINVAL></PHOTO>"))
      .ExpectThen("to=\"c@x\" type=\"get\"", card_answer("c@x", "<FN>Sea</FN>"))
      .ExpectThen("to=\"d@x\" type=\"get\"",
                  card_answer("d@x", "<PHOTO><BINVAL>" + platform::Base64Encode(damaged) +
                                         "</BINVAL></PHOTO>"));
  s.Start();
  CardClient c(s.port());
  c.card.SetAvatarDir(dir.path().string());
  // At 100 ms the pacing is checked below with a 90 ms lower bound, which leaves 10 ms of slack.
  c.card.SetRequestInterval(100ms);
  ASSERT_TRUE(c.LogIn()) << c.debug << s.error();
  // The script's first step waits for this stanza before sending the presences.
  c.xmpp.SendXML("<iq type='get' id='go'/>");
  // Five reports are expected, for a, e, b, c and d.
  ASSERT_TRUE(c.RunUntil([&] { return c.avatars.size() >= 5; }, 10s)) << c.debug << s.error();
  // Runs a further 150 ms, more than one interval, so an extra request would appear in `requests`
  // before the count check.
  c.loop.RunFor(150ms);
  ASSERT_TRUE(s.Finish()) << s.error();

  // An empty hash and empty data after the jid.
  const std::string none = "||";
  EXPECT_EQ(c.avatars, (std::vector<std::string>{
                           "a@x/r|" + h_known + "|" + known,  // once, from the cache
                           "e@x/r" + none,                    // no picture at all
                           "b@x|" + h_fetched + "|" + fetched,
                           "c@x" + none,  // a card without a photo
                           "d@x|" + h_damaged + "|" + damaged,
                       }));
  // One request per tick, in the order the presences came, each to the account.
  ASSERT_EQ(c.requests.size(), 3u);
  for (size_t i = 1; i < c.requests.size(); ++i) {
    EXPECT_GE(c.requests[i].first - c.requests[i - 1].first, 90ms);
  }
  // The error presence carries a cached hash, yet no card is created for its sender.
  EXPECT_EQ(c.card.FindCard("f@x/r"), nullptr);  // an error presence is not looked at
  EXPECT_TRUE(c.card.PendingRequests().empty());

  // The fetched picture joined the cache, the damaged one was replaced.
  EXPECT_EQ(ReadFile(dir / h_fetched), fetched);
  // The mismatching file was overwritten with the card's picture, whose hash matches its name.
  EXPECT_EQ(ReadFile(dir / h_damaged), damaged);

  // Cards arrive in request order: b, c, d.
  ASSERT_EQ(c.cards.size(), 3u);
  const TVcardRec& b = c.cards[0];
  EXPECT_EQ(b.Jid, "b@x");
  EXPECT_EQ(b.FN, "Bee & Co");
  EXPECT_EQ(b.Family, "Bee");
  EXPECT_EQ(b.Given, "B");
  EXPECT_EQ(b.Nickname, "bz");
  EXPECT_EQ(b.OrgName, "Hive");
  EXPECT_EQ(b.HomeVoice, "1");
  EXPECT_EQ(b.WorkFax, "2");
  // The only work number in b's card is a fax, so WorkVoice stays empty.
  EXPECT_EQ(b.WorkVoice, "");
  EXPECT_EQ(b.WorkLocality, "Field");
  EXPECT_EQ(b.HomeCtry, "HU");
  EXPECT_EQ(b.Email, "b@mail");
  EXPECT_EQ(c.xmpp.GetDisplayName("b@x", ""), "bz");  // the card's nickname
  // c's card has no nickname, so the display name falls back to the jid.
  EXPECT_EQ(c.xmpp.GetDisplayName("c@x", ""), "c@x");
}

TEST(VCard, PublishedCardAndOwnPictureInPresence) {
  ScriptedServer s;
  ScriptPlainLogin(s);
  // 100 bytes encode to 136 base64 characters, which the card splits after 76 with CRLF, as the
  // expected text shows.
  const std::string picture(100, 'p');  // two lines of base64
  const std::string hash = platform::Sha1Hex(picture);
  // The script sees the published card iq, the presence announcing it, the own-card request, and
  // the presence sent after the answer.
  s.Expect("</vCard></iq>")
      .Expect("</presence>")
      .ExpectThen("<iq to=\"juliet@quillet.test\" type=\"get\"",
                  [](const std::string& got) {
                    return "<iq type='result' id='" + IdOf(got) +
                           "'><vCard xmlns='vcard-temp'><FN>Juliet</FN></vCard></iq>";
                  })
      .Expect("</presence>");
  s.Start();
  CardClient c(s.port());
  std::string sent;
  // Replaces CardClient's recorder, so `requests` is not filled here, and collects everything
  // written.
  c.xmpp.OnSendXML = [&](const std::string& x) { sent += x; };
  ASSERT_TRUE(c.LogIn()) << c.debug << s.error();
  // The nick is sent, escaped, in the presence update element next to the photo hash.
  c.xmpp.SetNick("Jules & co");

  TVcardRec mine;
  mine.FN = "Capulet & daughter";
  mine.HomeVoice = "<1>";
  mine.Email = "j@v";
  mine.PhotoData = picture;
  c.card.PublishVCard(mine);
  EXPECT_EQ(c.card.OwnAvatarHash(), hash);
  const std::string b64 = platform::Base64Encode(picture);
  // Empty fields still produce their N, ORG and ADR wrappers, the characters &, < and > are
  // escaped, and the base64 breaks with CRLF after 76 characters.
  EXPECT_NE(
      sent.find("<vCard xmlns=\"vcard-temp\"><FN>Capulet &amp; daughter</FN><N></N><ORG></ORG>"
                "<ADR><WORK/></ADR><TEL><HOME/><VOICE/><NUMBER>&lt;1&gt;</NUMBER></TEL>"
                "<ADR><HOME/></ADR><EMAIL><INTERNET/><PREF/><USERID>j@v</USERID></EMAIL>"
                "<PHOTO><BINVAL>" +
                b64.substr(0, 76) + "\r\n" + b64.substr(76) + "</BINVAL></PHOTO></vCard></iq>"),
      std::string::npos)
      << sent;
  EXPECT_NE(sent.find("<x xmlns=\"vcard-temp:x:update\"><photo>" + hash +
                      "</photo><nickname>Jules &amp; co</nickname></x></presence>"),
            std::string::npos)
      << sent;

  // The own card comes back without a picture (an answer without `from` is the account's):
  // the presence stops announcing one.
  sent.clear();
  // The script answers with no `from` attribute and no photo, and the answer is taken as the
  // account's own card.
  c.card.RequestVCard(c.xmpp.UserName());
  ASSERT_TRUE(c.RunUntil([&] { return sent.find("</presence>") != std::string::npos; }, 5s))
      << c.debug << s.error();
  // With no picture in the own card, the own hash is cleared and the next presence carries only
  // the nickname.
  EXPECT_EQ(c.card.OwnAvatarHash(), "");
  EXPECT_NE(sent.find("<x xmlns=\"vcard-temp:x:update\"><nickname>"), std::string::npos) << sent;
  EXPECT_TRUE(s.Finish()) << s.error();
}

}  // namespace
}  // namespace quillet::xmpp
