// Custom emoticons between two clients through a real Prosody: the list announced with a
// message, the picture fetched by hash from the sender, then served from the cache; and
// what a peer may not push into the cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/xmppemoticon.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "pictures_fixture.h"
#include "platform/crypto.h"
#include "test_client.h"

namespace quillet::chat {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Friend : xmpp::TestClient {
  Friend(const fixtures::ProsodyServer& p, const std::string& user, const std::string& resource,
         const fs::path& home)
      : TestClient(p.host(), p.port(), user + "@quillet.test", "pw") {
    xmpp.SetCAFile(p.ca_file().string());
    xmpp.SetResourcename(resource);
    emo.SetXMPP(&xmpp);
    emo.SetEmoDir((home / "customicons").string());
    emo.SetCacheDir((home / "cachedir").string());
    // The component's listener runs only while messages are taken.
    xmpp.OnMessage = [this](xmpp::PXMPPMessageRec m) { extras.push_back(m->Extra); };
    emo.OnEmoticonList = [this](const std::string& jid, const TEmoList& list) {
      lists.push_back({jid, list});
    };
    emo.OnEmoticonReceived = [this](const std::string& jid, const std::string& hash,
                                    std::string_view data) {
      received.push_back({jid, hash, std::string(data)});
    };
  }
  std::string Full() const { return xmpp.FullJid(); }
  size_t Count(std::string_view what) const {
    size_t n = 0;
    for (size_t at = sent.find(what); at != std::string::npos; at = sent.find(what, at + 1)) ++n;
    return n;
  }
  struct Received {
    std::string jid, hash, data;
  };
  TXMPPEmoticon emo;
  std::vector<std::vector<std::pair<std::string, std::string>>> extras;
  std::vector<std::pair<std::string, TEmoList>> lists;
  std::vector<Received> received;
};

struct EmoticonProsody : ::testing::Test {
  EmoticonProsody() {
    fixtures::ProsodyOptions o;
    o.muc = o.proxy65 = false;
    server = std::make_unique<fixtures::ProsodyServer>(o);
    for (const char* user : {"juliet", "romeo"}) server->AddUser(user, "pw");
    server->Start();
    juliet = std::make_unique<Friend>(*server, "juliet", "balcony", dir / "juliet");
    romeo = std::make_unique<Friend>(*server, "romeo", "garden", dir / "romeo");
  }
  void SetUp() override {
    ASSERT_TRUE(juliet->LogIn()) << juliet->debug;
    ASSERT_TRUE(romeo->LogIn()) << romeo->debug;
  }
  bool Until(const std::function<bool()>& cond, int rounds = 2000) {
    for (int i = 0; i < rounds && !cond(); ++i) {
      juliet->loop.RunFor(5ms);
      romeo->loop.RunFor(5ms);
    }
    return cond();
  }
  // Juliet pushes a picture answer of her own making (attributes in another order than the
  // component's own answers, to tell them apart in what she sent).
  void PushPicture(const std::string& hash, std::string_view data) {
    juliet->xmpp.SendXML("<message to=\"" + romeo->Full() + "\" type=\"set\"><query xmlns=\"" +
                         std::string(kEmoticonNs) + "\"><emoticon><hash>" + hash + "</hash><data>" +
                         platform::Base64Encode(data, 76) + "</data></emoticon></query></message>");
  }

  fixtures::TempDir dir{"emoticons"};
  std::unique_ptr<fixtures::ProsodyServer> server;
  std::unique_ptr<Friend> juliet, romeo;
};

TEST_F(EmoticonProsody, AnnouncedPictureIsFetchedFromTheSenderThenFromTheCache) {
  const std::string cat = testing::Png(10, 10, 'c');
  const std::string hash = platform::Sha1Hex(cat), missing = platform::Sha1Hex("none");
  std::ofstream(dir / "juliet" / "customicons" / hash, std::ios::binary) << cat;

  juliet->xmpp.SendChatMessage(romeo->Full(), "look (cat)", xmpp::TFontSpec{},
                               "<emoticons><icon text=\"(cat)\" hash=\"" + hash +
                                   "\" width=\"10\" height=\"10\"/><icon text=\"&lt;3\" hash=\"" +
                                   std::string(40, 'Z') + "\"/></emoticons>");
  ASSERT_TRUE(Until([&] { return !romeo->lists.empty(); }));
  EXPECT_EQ(romeo->lists[0].first, juliet->Full());
  EXPECT_EQ(romeo->lists[0].second, (TEmoList{{"(cat)", hash}})) << "a hash of no hex is dropped";
  ASSERT_EQ(romeo->extras.size(), 1u);
  EXPECT_EQ(
      romeo->extras[0],
      (std::vector<std::pair<std::string, std::string>>{{"emolist", "(cat)=" + hash + "\n"}}));

  // Two hashes: exactly the two 40-character pieces are asked for, in one message.
  romeo->emo.RequestEmoticons(juliet->Full(), hash + missing);
  EXPECT_EQ(romeo->Count("<hash>" + hash + "</hash><hash>" + missing + "</hash>"), 1u);
  ASSERT_TRUE(Until([&] { return !romeo->received.empty(); }));
  ASSERT_EQ(romeo->received.size(), 1u) << "only what the sender has comes back";
  EXPECT_EQ(romeo->received[0].jid, juliet->Full());
  EXPECT_EQ(romeo->received[0].hash, hash);
  EXPECT_EQ(romeo->received[0].data, cat);
  EXPECT_EQ(juliet->Count("<emoticon>"), 1u);
  std::ifstream cached(dir / "romeo" / "cachedir" / hash, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), cat);

  // The second time it comes from the cache at once, without asking.
  const size_t asked = romeo->Count("type=\"get\"");
  romeo->emo.RequestEmoticons(juliet->Full(), hash);
  ASSERT_EQ(romeo->received.size(), 2u);
  EXPECT_EQ(romeo->received[1].data, cat);
  EXPECT_EQ(romeo->Count("type=\"get\""), asked);
}

TEST_F(EmoticonProsody, OnlyRequestedPicturesWithTheirOwnHashAreTaken) {
  const std::string wanted = testing::Png(12, 12, 'w'), other = testing::Png(12, 12, 'o');
  const std::string text = "just text, no picture";
  const std::string wanted_hash = platform::Sha1Hex(wanted), text_hash = platform::Sha1Hex(text);
  romeo->emo.RequestEmoticons(juliet->Full(), wanted_hash + text_hash);
  // Juliet has neither: a request naming only missing pictures gets no answer.
  PushPicture(platform::Sha1Hex(other), other);  // never asked for
  PushPicture(wanted_hash, other);               // hash does not match
  PushPicture(text_hash, text);                  // matches, but is no picture
  PushPicture(wanted_hash, wanted);
  ASSERT_TRUE(Until([&] { return !romeo->received.empty(); }));
  // Messages from one sender arrive in order: the earlier pushes were all handled.
  ASSERT_EQ(romeo->received.size(), 1u)
      << romeo->received.back().hash << " " << wanted_hash << " " << text_hash << romeo->debug;
  EXPECT_EQ(romeo->received[0].hash, wanted_hash);
  std::vector<std::string> files;
  for (const auto& f : fs::directory_iterator(dir / "romeo" / "cachedir"))
    files.push_back(f.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{wanted_hash});
  // Juliet has neither picture: a request naming only missing ones gets no answer.
  EXPECT_EQ(juliet->Count("<message type=\"set\""), 0u);
  // Taken once: the same answer again is not asked for any more. A message announcing a
  // list, sent after it, tells when it has been handled.
  PushPicture(wanted_hash, wanted);
  juliet->xmpp.SendChatMessage(
      romeo->Full(), "x", xmpp::TFontSpec{},
      "<emoticons><icon text=\"x\" hash=\"" + wanted_hash + "\"/></emoticons>");
  ASSERT_TRUE(Until([&] { return !romeo->lists.empty(); }));
  EXPECT_EQ(romeo->received.size(), 1u);
}

}  // namespace
}  // namespace quillet::chat
