// The emoticon component without a connection: its folders and its cache.
#include "chat/xmppemoticon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/process.h"
#include "pictures_fixture.h"
#include "platform/crypto.h"
#include "platform/simpleeventloop.h"
#include "xml/parser.h"

namespace quillet::chat {
namespace {

namespace fs = std::filesystem;

void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// SetEmoDir creates the missing nested folders and stores the path with a trailing '/'. A cache
// folder under a regular file cannot be created, and CacheDir() is then empty.
TEST(XMPPEmoticon, FoldersAreCreatedOrLeftEmpty) {
  fixtures::TempDir dir("emo");
  TXMPPEmoticon emo;
  emo.SetEmoDir((dir / "a" / "b").string());
  EXPECT_EQ(emo.EmoDir(), (dir / "a" / "b").string() + "/");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  WriteAll(dir / "file", "x");
  emo.SetCacheDir((dir / "file" / "c").string());
  EXPECT_EQ(emo.CacheDir(), "");
  EXPECT_EQ(emo.XMLNS(), "http://quillet-messenger.net/protocol/emoticon");
}

// Pictures are looked up by SHA-1 hex in both the cache folder and the emoticon folder.
TEST(XMPPEmoticon, CacheLoadFindsOnlyGoodPicturesByHash) {
  fixtures::TempDir dir("emo");
  TXMPPEmoticon emo;
  emo.SetCacheDir((dir / "cache").string());
  emo.SetEmoDir((dir / "own").string());
  const std::string cached = testing::Png(10, 10, 1), own = testing::Png(10, 10, 2);
  // Still a PNG header, but longer than kMaxPicture.
  const std::string big = testing::Png(10, 10) + std::string(TXMPPEmoticon::kMaxPicture, 'x');
  // A hash name whose file's content does not hash to it.
  const std::string damaged = platform::Sha1Hex("what the name promises");
  WriteAll(dir / "cache" / platform::Sha1Hex(cached), cached);
  WriteAll(dir / "own" / platform::Sha1Hex(own), own);
  WriteAll(dir / "cache" / platform::Sha1Hex(big), big);
  WriteAll(dir / "cache" / damaged, "something else");
  WriteAll(dir / "secret", "not for peers");
  EXPECT_EQ(emo.CacheLoad(platform::Sha1Hex(cached)), cached);
  EXPECT_EQ(emo.CacheLoad(platform::Sha1Hex(own)), own);
  // Refused: the oversize picture, the mismatched content, an unknown hash, a path leading out of
  // the folder, forty dots and an empty name.
  for (const std::string& missing :
       {platform::Sha1Hex(big), damaged, platform::Sha1Hex("nothing"), std::string("../secret"),
        std::string(40, '.'), std::string("")})
    EXPECT_FALSE(emo.CacheLoad(missing)) << missing;
}

TEST(XMPPEmoticon, HashListMustBeWholeHashes) {
  TXMPPEmoticon emo;
  try {
    // 41 characters is not a multiple of 40.
    emo.RequestEmoticons("a@b/c", std::string(41, 'a'));
    ADD_FAILURE() << "no exception";
  } catch (const xmpp::EXMPPException& e) {
    EXPECT_STREQ(e.what(), "getemoticon:hashlist length must be n*40char");
  }
}

// What a message's list becomes. The component that hears it replaced one that left the
// engine while it ran: the engine keeps one listener per method, so the old one's must go.
TEST(XMPPEmoticon, AnnouncedListIsCheckedAndHeardByTheAttachedComponent) {
  platform::SimpleEventLoop loop;
  xmpp::TXMPP engine(loop);
  std::vector<std::pair<std::string, TEmoList>> heard;
  auto attach = [&](TXMPPEmoticon& e) {
    e.SetXMPP(&engine);
    e.DoLoggedIn();
    e.OnEmoticonList = [&heard](const std::string& jid, const TEmoList& list) {
      heard.push_back({jid, list});
    };
  };
  // This component registers with the engine and is then destroyed. Only `stays` may hear the
  // message below.
  auto gone = std::make_unique<TXMPPEmoticon>();
  attach(*gone);
  gone.reset();
  TXMPPEmoticon stays;
  attach(stays);
  const std::string a(40, 'a'), b(40, 'b');
  std::string icons = "<icon text=':)' hash='" + a +
                      "'/><icon text='long-code-of-more-than-32-bytes!!' hash='" + a +
                      "'/><icon text='x&#10;y' hash='" + a + "'/><icon text=';)' hash='" +
                      std::string(40, 'B') + "'/><icon text=':)' hash='" + b +
                      "'/><icon text='' hash='" + a + "'/><icon text='&lt;3'/>";
  // A hundred more entries take the list past kMaxListLines, so it is cut there.
  for (int i = 0; i < 100; ++i)
    icons += "<icon text='c" + std::to_string(i) + "' hash='" + a + "'/>";
  auto stanza = xml::ParseFragment(
      "<message from='juliet@quillet.test/balcony' type='chat'>"
      "<body>hi</body><emoticons>" +
      icons + "</emoticons></message>");
  xmpp::TXMPPMessageRec rec;
  engine.NotifyListeners(xmpp::kListenMessage, &rec, stanza.at(0).get());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, "juliet@quillet.test/balcony");
  const TEmoList& list = heard[0].second;
  // The over-long code, the code with a newline, the empty code and the icon with no hash are all
  // dropped. ";)" has its upper-case hash brought to lower case.
  ASSERT_EQ(list.size(), TXMPPEmoticon::kMaxListLines);
  // A repeated code keeps its place and takes the last hash; hashes come in lower case.
  EXPECT_EQ(list[0], (TEmoListLine{":)", b}));
  EXPECT_EQ(list[1], (TEmoListLine{";)", b}));
  EXPECT_EQ(list[2].Code, "c0");
  // The message record gets a single "emolist" extra whose text parses back into the same list.
  ASSERT_EQ(rec.Extra.size(), 1u);
  EXPECT_EQ(rec.Extra[0].first, "emolist");
  EXPECT_EQ(ParseEmoList(rec.Extra[0].second), list);
}

}  // namespace
}  // namespace quillet::chat
