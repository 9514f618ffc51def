// The emoticon component without a connection: its folders and its cache.
#include "chat/xmppemoticon.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/process.h"
#include "pictures_fixture.h"
#include "platform/crypto.h"

namespace quillet::chat {
namespace {

namespace fs = std::filesystem;

void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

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

TEST(XMPPEmoticon, CacheLoadFindsOnlyGoodPicturesByHash) {
  fixtures::TempDir dir("emo");
  TXMPPEmoticon emo;
  emo.SetCacheDir((dir / "cache").string());
  emo.SetEmoDir((dir / "own").string());
  const std::string cached = testing::Png(10, 10, 1), own = testing::Png(10, 10, 2);
  const std::string big = testing::Png(10, 10) + std::string(TXMPPEmoticon::kMaxPicture, 'x');
  const std::string damaged = platform::Sha1Hex("what the name promises");
  WriteAll(dir / "cache" / platform::Sha1Hex(cached), cached);
  WriteAll(dir / "own" / platform::Sha1Hex(own), own);
  WriteAll(dir / "cache" / platform::Sha1Hex(big), big);
  WriteAll(dir / "cache" / damaged, "something else");
  WriteAll(dir / "secret", "not for peers");
  EXPECT_EQ(emo.CacheLoad(platform::Sha1Hex(cached)), cached);
  EXPECT_EQ(emo.CacheLoad(platform::Sha1Hex(own)), own);
  for (const std::string& missing :
       {platform::Sha1Hex(big), damaged, platform::Sha1Hex("nothing"), std::string("../secret"),
        std::string(40, '.'), std::string("")})
    EXPECT_FALSE(emo.CacheLoad(missing)) << missing;
}

TEST(XMPPEmoticon, HashListMustBeWholeHashes) {
  TXMPPEmoticon emo;
  try {
    emo.RequestEmoticons("a@b/c", std::string(41, 'a'));
    ADD_FAILURE() << "no exception";
  } catch (const xmpp::EXMPPException& e) {
    EXPECT_STREQ(e.what(), "getemoticon:hashlist length must be n*40char");
  }
}

}  // namespace
}  // namespace quillet::chat
