// Pictures by their bytes, and the emoticon table with its icondef.xml and editing rules.
#include "chat/emoticons.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/process.h"
#include "pictures_fixture.h"
#include "platform/crypto.h"

namespace quillet::chat {
namespace {

namespace fs = std::filesystem;

using fixtures::ReadFile;

void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

TEST(Pictures, TypeAndSizeFromTheHeader) {
  const struct {
    std::string bytes;
    TPictureType type;
    int w, h;
    bool animated;
  } cases[] = {
      {testing::Png(120, 30), TPictureType::Png, 120, 30, false},
      {testing::Jpeg(33, 44), TPictureType::Jpg, 33, 44, false},
      {testing::Gif(16, 16, 1), TPictureType::Gif, 16, 16, false},
      {testing::Gif(16, 17, 3), TPictureType::Gif, 16, 17, true},
      {testing::Bmp(7, 9), TPictureType::Bmp, 7, 9, false},  // stored top-down
  };
  for (const auto& c : cases) {
    const auto info = ReadPictureInfo(c.bytes);
    ASSERT_TRUE(info) << int(c.type);
    EXPECT_EQ(info->Type, c.type);
    EXPECT_EQ(info->Width, c.w);
    EXPECT_EQ(info->Height, c.h);
    EXPECT_EQ(info->Animated, c.animated);
  }
}

TEST(Pictures, WhatIsNoPicture) {
  const std::string exif("\xFF\xD8\xFF\xE1", 4);  // only the JFIF marker names a JPEG
  const std::string refused[] = {
      "",
      "hello",
      exif + testing::Jpeg(10, 10).substr(4),
      testing::Png(10, 10).substr(0, 20),    // cut short
      testing::Png(0, 10),                   // no pixels
      testing::Png(kMaxPictureSide + 1, 1),  // a huge canvas in a few bytes
      testing::Gif(1, kMaxPictureSide + 1, 1),
      testing::Jpeg(10, 10).substr(0, 24),  // no frame header
  };
  for (const auto& r : refused) EXPECT_FALSE(ReadPictureInfo(r)) << r.size();
  EXPECT_EQ(PictureTypeOf(exif), TPictureType::None);
}

TEST(Pictures, DisplaySizeKeepsLargePicturesWithin60) {
  const struct {
    int w, h, sw, sh;
  } cases[] = {{120, 30, 60, 15}, {30, 120, 15, 60}, {40, 40, 40, 40},
               {61, 61, 60, 60},  {90, 61, 60, 41},  {60, 60, 60, 60}};
  for (const auto& c : cases) {
    int w, h;
    DisplaySize(c.w, c.h, w, h);
    EXPECT_EQ(std::pair(w, h), std::pair(c.sw, c.sh)) << c.w << "x" << c.h;
  }
}

TEST(Pictures, HashesAreFortyLowerCaseHexDigits) {
  EXPECT_TRUE(IsPictureHash(std::string(40, 'a')));
  for (std::string bad :
       {std::string(39, 'a'), std::string(40, 'A'), std::string(41, '0'),
        std::string("../../../../../../../../../../etc/passwd"), std::string(40, 'g')})
    EXPECT_FALSE(IsPictureHash(bad)) << bad;
}

// Decodes nothing: answers a JPEG header of the scaled size, and counts its calls.
struct FakeCodec : IPictureCodec {
  std::optional<std::string> ToJpeg(std::string_view picture, int max_side) override {
    ++calls;
    auto info = ReadPictureInfo(picture);
    if (!info || fail) return std::nullopt;
    int w, h;
    DisplaySize(info->Width, info->Height, w, h);
    EXPECT_EQ(max_side, 60);
    return testing::Jpeg(w, h, picture.back());
  }
  int calls = 0;
  bool fail = false;
};

struct TableFixture : ::testing::Test {
  TableFixture() {
    table.SetStandard({{"smile", {":)", ":-)"}, testing::Png(16, 16)},
                       {"broken", {":("}, "not a picture"},
                       {"nocode", {}, testing::Png(16, 16)},
                       {"wink", {";)"}, testing::Gif(18, 18, 2)}});
    table.LoadCustom(emo());
  }
  std::string emo() const { return (dir.path() / "").string(); }
  std::vector<std::string> FirstCodes(const TEmoticonTable& t) const {
    std::vector<std::string> codes;
    for (const auto& e : t.Entries()) codes.push_back(e.Codes.front());
    return codes;
  }
  fixtures::TempDir dir{"customicons"};
  FakeCodec codec;
  TEmoticonTable table;
};

TEST_F(TableFixture, StandardEntriesKeepTheListOrder) {
  EXPECT_EQ(table.StandardCount(), 2u);
  EXPECT_EQ(FirstCodes(table), (std::vector<std::string>{":)", ";)"}));
  const TEmoticon* wink = table.StandardImage(";)");
  ASSERT_TRUE(wink);
  EXPECT_TRUE(wink->Animated);
  EXPECT_EQ(wink->Hash, platform::Sha1Hex(testing::Gif(18, 18, 2)));
  EXPECT_EQ(table.StandardImage(":-)"), nullptr) << "only the first code names a picture";
}

TEST_F(TableFixture, AddingStoresScaledJpegNamedByItsHash) {
  ASSERT_EQ(table.AddCustom(testing::Png(120, 30), "(cat)", codec), TEmoticonError::None);
  const TEmoticon& cat = table.Entries().back();
  EXPECT_EQ(cat.Type, TPictureType::Jpg);
  EXPECT_EQ(std::pair(cat.Width, cat.Height), std::pair(60, 15));
  EXPECT_EQ(cat.FileName, cat.Hash);
  EXPECT_EQ(platform::Sha1Hex(ReadFile(dir / cat.FileName)), cat.Hash);
  // An animated GIF is kept as it is, at its own size.
  const std::string gif = testing::Gif(90, 80, 2);
  ASSERT_EQ(table.AddCustom(gif, "(dog)", codec), TEmoticonError::None);
  EXPECT_EQ(codec.calls, 1);
  EXPECT_EQ(table.Entries().back().Image, gif);
  EXPECT_EQ(table.Entries().back().Width, 90);
  EXPECT_EQ(table.CustomCount(), 2u);
}

TEST_F(TableFixture, TheFirstAddMakesTheFolder) {
  TEmoticonTable fresh;
  fresh.LoadCustom((dir / "new" / "customicons").string());
  ASSERT_EQ(fresh.AddCustom(testing::Png(10, 10), "(a)", codec), TEmoticonError::None);
  EXPECT_TRUE(std::filesystem::exists(dir / "new" / "customicons" / "icondef.xml"));
}

TEST_F(TableFixture, RefusalsLeaveTheTableUnchanged) {
  ASSERT_EQ(table.AddCustom(testing::Png(10, 10, 1), "(a)", codec), TEmoticonError::None);
  const struct {
    std::string picture, code;
    TEmoticonError error;
  } cases[] = {
      {"", "(b)", TEmoticonError::NoPicture},
      {"text file", "(b)", TEmoticonError::NoPicture},
      {testing::Png(10, 10, 2), "", TEmoticonError::EmptyCode},
      {testing::Png(10, 10, 2), "<x>", TEmoticonError::EmptyCode},
      {testing::Png(10, 10, 2), "a b", TEmoticonError::EmptyCode},
      {testing::Png(10, 10, 2), "a\tb", TEmoticonError::EmptyCode},
      {testing::Png(10, 10, 2), "12345678", TEmoticonError::EmptyCode},
      {testing::Png(10, 10, 2), ":-)", TEmoticonError::CodeInUse},  // a standard code
      {testing::Png(10, 10, 2), "(a)", TEmoticonError::CodeInUse},
      {testing::Png(10, 10, 1), "(b)", TEmoticonError::PictureInUse},
      {testing::Gif(10, 10, 2) + std::string(TEmoticonTable::kMaxKeptPicture, 'x'), "(b)",
       TEmoticonError::NoPicture},
  };
  const std::string icondef = ReadFile(dir / "icondef.xml");
  for (const auto& c : cases) {
    EXPECT_EQ(table.AddCustom(c.picture, c.code, codec), c.error) << c.code;
    EXPECT_EQ(table.CustomCount(), 1u);
  }
  codec.fail = true;
  EXPECT_EQ(table.AddCustom(testing::Png(10, 10, 3), "(c)", codec), TEmoticonError::NoPicture);
  EXPECT_EQ(table.CustomCount(), 1u);
  EXPECT_EQ(ReadFile(dir / "icondef.xml"), icondef);
  EXPECT_EQ(ErrorKey(TEmoticonError::EmptyCode), "emptycombination");
  EXPECT_EQ(ErrorKey(TEmoticonError::CodeInUse), "combinationexists");
}

TEST_F(TableFixture, IconDefIsWrittenLineByLineAndReadBack) {
  ASSERT_EQ(table.AddCustom(testing::Png(10, 10, 1), "<&>", codec), TEmoticonError::EmptyCode);
  ASSERT_EQ(table.AddCustom(testing::Png(10, 10, 1), "a&b", codec), TEmoticonError::None);
  ASSERT_EQ(table.AddCustom(testing::Gif(10, 10, 2), "(g)", codec), TEmoticonError::None);
  const std::string h1 = table.Entries()[2].Hash, h2 = table.Entries()[3].Hash;
  EXPECT_EQ(ReadFile(dir / "icondef.xml"),
            "<icondef>\n<meta>\n<name>Autogenerated file,do not edit</name>\n</meta>\n"
            "<icon>\n<text>a&amp;b</text>\n<object mime=\"image/jpg\">" +
                h1 +
                "</object>\n</icon>\n"
                "<icon>\n<text>(g)</text>\n<object mime=\"image/gif\">" +
                h2 + "</object>\n</icon>\n</icondef>\n");
  TEmoticonTable again;
  again.LoadCustom(emo());
  ASSERT_EQ(again.CustomCount(), 2u);
  EXPECT_EQ(again.Entries()[0].Codes, std::vector<std::string>{"a&b"});
  EXPECT_EQ(again.Entries()[1].Hash, h2);
  EXPECT_TRUE(again.Entries()[1].Animated);
}

TEST_F(TableFixture, ReadingIsTolerantAndStaysInsideTheFolder) {
  WriteAll(dir / "pic.png", testing::Png(8, 8));
  fs::create_directories(dir / "sub");
  WriteAll(dir / "sub" / "x.png", testing::Png(8, 8, 1));
  WriteAll(dir.path().parent_path() / "outside.png", testing::Png(8, 8, 2));
  WriteAll(
      dir / "icondef.xml",
      "<?xml version='1.0'?><ICONDEF><meta><name>x</name></meta>"
      "<Icon><text>one</text><TEXT>uno</TEXT><object mime=\"image/png\">pic.png</object></Icon>"
      "<icon><text>gone</text><object>missing.png</object></icon>"
      "<icon><text>up</text><object>../outside.png</object></icon>"
      "<icon><text>sub</text><object>sub/x.png</object></icon>"
      "<icon><text>notpic</text><object>icondef.xml</object></icon>"
      "<icon><object>pic.png</object></icon>"
      "<icon><text>cut");
  table.LoadCustom(emo());
  ASSERT_EQ(table.CustomCount(), 1u);
  EXPECT_EQ(table.Entries()[2].Codes, (std::vector<std::string>{"one", "uno"}));
  EXPECT_EQ(table.Entries()[2].FileName, "pic.png");
  // The dropped entries are gone after the next save.
  ASSERT_TRUE(table.SaveCustom());
  EXPECT_EQ(ReadFile(dir / "icondef.xml").find("missing"), std::string::npos);
  fs::remove(dir.path().parent_path() / "outside.png");
}

TEST_F(TableFixture, EditAndDelete) {
  ASSERT_EQ(table.AddCustom(testing::Png(10, 10, 1), "(a)", codec), TEmoticonError::None);
  ASSERT_EQ(table.AddCustom(testing::Png(10, 10, 2), "(b)", codec), TEmoticonError::None);
  const size_t a = 2, b = 3;
  EXPECT_EQ(table.EditCode(a, "(b)"), TEmoticonError::CodeInUse);
  EXPECT_EQ(table.EditCode(a, "(a)"), TEmoticonError::None) << "its own code is no conflict";
  EXPECT_EQ(table.EditCode(a, "(A)"), TEmoticonError::None);
  EXPECT_EQ(table.EditCode(0, "(x)"), TEmoticonError::NoPicture) << "standard entries stay";
  const std::string old_file = table.Entries()[a].FileName;
  ASSERT_EQ(table.EditPicture(a, testing::Png(10, 10, 3), "(c)", codec), TEmoticonError::None);
  EXPECT_EQ(FirstCodes(table), (std::vector<std::string>{":)", ";)", "(b)", "(c)"}));
  EXPECT_TRUE(fs::exists(dir / old_file));
  EXPECT_EQ(table.EditPicture(b - 1, "junk", "(d)", codec), TEmoticonError::NoPicture);
  EXPECT_EQ(FirstCodes(table), (std::vector<std::string>{":)", ";)", "(b)", "(c)"}));
  const std::string b_file = table.Entries()[2].FileName;
  ASSERT_TRUE(table.Delete(2));
  EXPECT_FALSE(table.Delete(0));
  EXPECT_TRUE(fs::exists(dir / b_file)) << "the picture file stays";
  TEmoticonTable again;
  again.LoadCustom(emo());
  EXPECT_EQ(FirstCodes(again), std::vector<std::string>{"(c)"});
}

TEST(PickerAndDialog, CodeFieldAndInsertion) {
  const struct {
    std::string typed, kept;
  } fields[] = {{"(cat)", "(cat)"},
                {"a b\tc<d>", "abcd"},
                {"123456789", "1234567"},
                {"ééééééééé", "ééééééé"}};
  for (const auto& f : fields) EXPECT_EQ(FilterCodeInput(f.typed), f.kept) << f.typed;
  const struct {
    std::string text;
    size_t caret;
    std::string out;
    size_t after;
  } inserts[] = {{"ab", 1, "a:)b", 3}, {"ab", 99, "ab:)", 4}, {"", 0, ":)", 2}, {"é", 1, ":)é", 2}};
  for (const auto& c : inserts) {
    std::string text = c.text;
    size_t caret = c.caret;
    InsertCode(text, caret, ":)");
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(caret, c.after);
  }
}

}  // namespace
}  // namespace quillet::chat
