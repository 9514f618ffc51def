// The pure rules of file transfers: offered names, ranges and sizes past 2 GiB, the files
// read and written at 64-bit positions, the SOCKS5 replies, the features announced.
#include "filetransfer/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "filetransfer/socks5.h"
#include "filetransfer/xmppfile.h"
#include "platform/crypto.h"

namespace quillet::filetransfer {
namespace {

namespace fs = std::filesystem;

// One GiB as a 64-bit value, so products such as 4 * kGiB + 10 = 4294967306 exceed both 2^31 and
// 2^32 and would show any 32-bit truncation in the code under test.
constexpr int64_t kGiB = int64_t(1) << 30;

// A folder of this test's own, removed afterwards.
struct Folder {
  // The folder name carries the process id, so test processes running at once get separate
  // folders; the remove_all first clears anything left under that name by an earlier run.
  Folder() : path(fs::path(::testing::TempDir()) / ("ft_unit_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload is used so that a failed removal is ignored instead of throwing out
    // of a destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Only the last path component is kept, whether it follows '/' or '\\'. A name is refused if it is
// empty, ends in a separator, is "." or "..", holds a C0 control, DEL or the UTF-8 C1 control
// U+0085, or is longer than 200 bytes. Non-ASCII UTF-8 and markup characters pass through
// unchanged.
TEST(FileNames, OnlyASafeBaseNameIsTaken) {
  struct Case {
    std::string offered;
    std::optional<std::string> taken;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../x", "x"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"C:\\Users\\r\\song.ogg", "song.ogg"},
      {"a/b/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"evil\nname.txt", std::nullopt},
      {"tab\there", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
      {"bell\x07", std::nullopt},
      {"del\x7f", std::nullopt},
      {"next\xc2\x85line", std::nullopt},  // U+0085, a C1 control
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"<b> & \"quotes\".txt", "<b> & \"quotes\".txt"},
      {".hidden", ".hidden"},
      {std::string(200, 'n'), std::string(200, 'n')},
      {std::string(201, 'n'), std::nullopt},
  };
  // The offered name is streamed into the failure message so a failing row can be told apart.
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.offered), c.taken) << c.offered;
}

// "(n)" goes before the last dot, as in "archive.tar.gz" to "archive.tar(3).gz". A name whose only
// dot is the leading one gets it at the end, as ".bashrc" does.
TEST(FileNames, NumberedVariants) {
  struct Case {
    const char* name;
    int n;
    const char* numbered;
  };
  const Case cases[] = {
      {"a.txt", 1, "a(1).txt"},
      {"a.txt", 2, "a(2).txt"},
      {"archive.tar.gz", 3, "archive.tar(3).gz"},
      {"README", 1, "README(1)"},
      {".bashrc", 1, ".bashrc(1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberedName(c.name, c.n), c.numbered);
}

// A length of 0 means up to the end, so size 1000 with offset 100 gives {100, 900}. An empty file
// still gives {0, 0}. A negative value, an offset past the size, or an end past the size is
// refused, and so is a sum that would overflow int64.
TEST(Ranges, SixtyFourBitArithmetic) {
  struct Case {
    int64_t size, offset, length;
    std::optional<std::pair<int64_t, int64_t>> range;
  };
  const Case cases[] = {
      {1000, 0, 0, std::pair<int64_t, int64_t>{0, 1000}},
      {1000, 100, 50, std::pair<int64_t, int64_t>{100, 50}},
      {1000, 100, 0, std::pair<int64_t, int64_t>{100, 900}},
      {0, 0, 0, std::pair<int64_t, int64_t>{0, 0}},
      {5 * kGiB, 4 * kGiB, 0, std::pair<int64_t, int64_t>{4 * kGiB, kGiB}},
      {3 * kGiB + 1, 0, 0, std::pair<int64_t, int64_t>{0, 3 * kGiB + 1}},
      {INT64_MAX, INT64_MAX - 1, 1, std::pair<int64_t, int64_t>{INT64_MAX - 1, 1}},
      {1000, 1001, 0, std::nullopt},
      {1000, 900, 101, std::nullopt},
      {1000, -1, 10, std::nullopt},
      {1000, 0, -5, std::nullopt},
      {INT64_MAX, 1, INT64_MAX, std::nullopt},  // would wrap past the end
  };
  for (const Case& c : cases) {
    auto r = TransferRange(c.size, c.offset, c.length);
    // ASSERT stops this test here, so a range that should be missing is never dereferenced below.
    ASSERT_EQ(r.has_value(), c.range.has_value()) << c.size << " " << c.offset << " " << c.length;
    if (r) {
      EXPECT_EQ(r->Start, c.range->first);
      EXPECT_EQ(r->Length, c.range->second);
    }
  }
}

// Only plain decimal digits that fit in int64 are read. A sign, a leading space, trailing letters,
// an empty string or 2^63 all give 0, the same value a real "0" gives.
TEST(Ranges, SizesAsPeersWriteThem) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"3221225473", 3 * kGiB + 1},  // past 2^31 and 2^32 alike
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},  // past 64 bits: not a size
      {"-1", 0},
      {"12abc", 0},
      {"", 0},
      {" 12", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFileSize(c.text), c.value) << c.text;
}

// A single write at 4 GiB + 10 leaves a file 4 GiB + 14 bytes long, with everything before the
// write unwritten.
TEST(Files, PositionsPastFourGiBInASparseFile) {
  Folder dir;
  const fs::path path = dir.path / "sparse.bin";
  {
    auto out = TFileStream::CreateNew(path);
    ASSERT_TRUE(out);
    out->WriteAt("tail", 4, 4 * kGiB + 10);
    // The writer is closed here and goes out of scope before the same path is created again and
    // then read.
    out->Close();
  }
  EXPECT_EQ(TFileStream::CreateNew(path), nullptr) << "an existing file is never replaced";
  auto in = TFileStream::OpenRead(path);
  EXPECT_EQ(in->Size(), 4 * kGiB + 14);
  char buffer[8] = {};
  // An 8-byte read from 4 GiB + 8 would end at 4 GiB + 16, but the file ends at 4 GiB + 14. That
  // leaves 6 bytes: two zero bytes from the hole, then "tail".
  EXPECT_EQ(in->ReadAt(buffer, 8, 4 * kGiB + 8), 6u);  // fewer only at the end
  EXPECT_EQ(std::string(buffer, 6), std::string("\0\0tail", 6));
  // A read that starts past the end returns 0 and does not fail.
  EXPECT_EQ(in->ReadAt(buffer, 8, 5 * kGiB), 0u);
}

// A FIFO, a directory and a path that does not exist must each throw EXMPPFileException from
// OpenRead.
TEST(Files, OnlyRegularFilesAreOffered) {
  Folder dir;
  const fs::path fifo = dir.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer; it is refused at once instead.
  EXPECT_THROW(TFileStream::OpenRead(fifo), EXMPPFileException);
  EXPECT_THROW(TFileStream::OpenRead(dir.path), EXMPPFileException);
  EXPECT_THROW(TFileStream::OpenRead(dir.path / "missing"), EXMPPFileException);
}

TEST(Files, Sha256ReadInPieces) {
  Folder dir;
  const fs::path path = dir.path / "data.bin";
  std::string data;
  // 3 MiB + 17 = 3145745 bytes of a varying pattern. Whatever power-of-two piece size is used, the
  // file ends in a partial piece.
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) data += char(i * 7);
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // it is hashed.
  std::ofstream(path, std::ios::binary) << data;
  // The streamed file hash must match the hex digest of the same bytes hashed in memory.
  EXPECT_EQ(FileSha256(path), platform::ToHex(platform::Digest(platform::Hash::kSHA256, data)));
}

// Undecided offers: a peer's resources count together, accepted ones and our own offers do not,
// and the total stops many peers each under their own limit.
TEST(Offers, UndecidedCaps) {
  std::vector<std::unique_ptr<TTransferRecord>> records;
  // Each record needs only a sender and the Accepted flag. An empty sender marks an offer this
  // side made.
  auto add = [&](const std::string& from, bool accepted) {
    auto r = std::make_unique<TTransferRecord>();
    r->FromJid = from;
    r->Accepted = accepted ? 1 : 0;
    records.push_back(std::move(r));
  };
  // Each record has a different resource of eve@x, so eve reaching the cap with a new resource
  // shows that offers are counted per bare JID. Bob, with no records, stays under the cap.
  for (size_t i = 0; i < kMaxUndecidedPerPeer; ++i) add("eve@x/r" + std::to_string(i), false);
  EXPECT_TRUE(OverUndecidedCap(records, "eve@x/new"));
  EXPECT_FALSE(OverUndecidedCap(records, "bob@x/a"));
  // After one of eve's records is accepted and an own offer is added, eve is back under the cap.
  // Neither an accepted record nor an own offer is counted.
  records.back()->Accepted = 1;
  add("", false);  // our own offer
  EXPECT_FALSE(OverUndecidedCap(records, "eve@x/new"));

  records.clear();
  // Appended: GCC 12 warns (-Wrestrict) on "p" + std::string in Release builds.
  for (size_t i = 0; i < kMaxUndecided; ++i)
    add(std::string("p").append(std::to_string(i)).append("@x/r"), false);
  EXPECT_TRUE(OverUndecidedCap(records, "someone@else/r"));
  records.front()->Accepted = 1;
  EXPECT_FALSE(OverUndecidedCap(records, "someone@else/r"));
}

TEST(Methods, NamespacesAndFeatures) {
  // Only the three stream namespaces map to methods; the out-of-band iq namespace gives nullopt.
  EXPECT_EQ(MethodFromNamespace("http://jabber.org/protocol/bytestreams"), toSOCKS5);
  EXPECT_EQ(MethodFromNamespace("http://jabber.org/protocol/ibb"), toIBB);
  EXPECT_EQ(MethodFromNamespace("http://jabber.org/protocol/obb"), toOBB);
  EXPECT_EQ(MethodFromNamespace("jabber:iq:oob"), std::nullopt);
  EXPECT_EQ(OptionBit(toSOCKS5), 4);

  TXMPPFile file;
  // By default only SOCKS5 is enabled, and only its namespace follows the two SI features.
  EXPECT_EQ(file.TransferModes(), OptionBit(toSOCKS5));
  std::vector<std::string> features;
  file.DoGetFeatures(features);
  EXPECT_EQ(features,
            (std::vector<std::string>{"http://jabber.org/protocol/si",
                                      "http://jabber.org/protocol/si/profile/file-transfer",
                                      "http://jabber.org/protocol/bytestreams"}));
  file.SetTransferModes(OptionBit(toSOCKS5) | OptionBit(toOBB) | OptionBit(toIBB));
  features.clear();
  file.DoGetFeatures(features);
  // With all three methods on, the namespaces come out as ibb, obb, bytestreams, which is not the
  // order the bits were combined in.
  EXPECT_EQ(features, (std::vector<std::string>{
                          "http://jabber.org/protocol/si",
                          "http://jabber.org/protocol/si/profile/file-transfer",
                          "http://jabber.org/protocol/ibb", "http://jabber.org/protocol/obb",
                          "http://jabber.org/protocol/bytestreams"}));
  file.SetSavePath("/tmp/x");
  // A trailing '/' is added to the save path.
  EXPECT_EQ(file.SavePath(), "/tmp/x/");
}

// ---- SOCKS5 ----

TEST(Socks5, Requests) {
  // SOCKS5 version 5, one method offered, and that method is 0, no authentication.
  EXPECT_EQ(Socks5Greeting(), std::string("\x05\x01\x00", 3));
  // The adjacent literals join into a single string, "sida@b/cd@e/f", whose SHA-1 hex is 40
  // characters.
  const std::string hash = platform::Sha1Hex(
      "sid"
      "a@b/c"
      "d@e/f");
  const std::string request = Socks5ConnectRequest(hash);
  // The request is 47 bytes: version 5, CONNECT, reserved, address type 3 (domain name) and length
  // 0x28 = 40, then the 40-character hash, then port 0.
  ASSERT_EQ(request.size(), 47u);
  EXPECT_EQ(request.substr(0, 5), std::string("\x05\x01\x00\x03\x28", 5));
  EXPECT_EQ(request.substr(5, 40), hash);
  EXPECT_EQ(request.substr(45), std::string("\0\0", 2));
}

// The reply needs two bytes whose first is 5, and bytes after those two are ignored. Method reads
// 0xFF whenever the parse is not complete.
TEST(Socks5, MethodReplies) {
  struct Case {
    std::string in;
    TSocksParse status;
    uint8_t method;
  };
  const Case cases[] = {
      {"", TSocksParse::kNeedMore, 0xFF},
      {std::string("\x05", 1), TSocksParse::kNeedMore, 0xFF},
      {std::string("\x05\x00", 2), TSocksParse::kComplete, 0x00},
      {std::string("\x05\xff", 2), TSocksParse::kComplete, 0xFF},
      {std::string("\x05\x02trailing", 10), TSocksParse::kComplete, 0x02},
      {std::string("\x04\x00", 2), TSocksParse::kInvalid, 0xFF},
      {"HTTP/1.1 400", TSocksParse::kInvalid, 0xFF},
  };
  for (const Case& c : cases) {
    TSocksMethodReply r;
    EXPECT_EQ(ParseMethodReply(c.in, r), c.status) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.Method, c.method) << ::testing::PrintToString(c.in);
  }
}

TEST(Socks5, ConnectRepliesOfEveryAddressType) {
  const std::string hash(40, 'a');
  struct Case {
    std::string in;
    TSocksParse status;
    uint8_t code;
    size_t length;
    uint16_t port;
  };
  // IPv4 form: 4 header bytes, 4 address bytes and port 0x1f90 = 8080, 10 bytes in all. The IPv6
  // form is 4 + 16 + 2 = 22 bytes with port 0x0050 = 80.
  const std::string v4("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
  const std::string v6 =
      std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + std::string("\x00\x50", 2);
  // Domain-name form: 5 header bytes, 40 name bytes and 2 port bytes, 47 in all. A zero-length
  // name gives 4 + 1 + 2 = 7 bytes.
  const std::string name = std::string("\x05\x00\x00\x03\x28", 5) + hash + std::string("\0\0", 2);
  const Case cases[] = {
      {v4, TSocksParse::kComplete, 0, 10, 8080},
      {v6, TSocksParse::kComplete, 0, 22, 80},
      {name, TSocksParse::kComplete, 0, 47, 0},
      {name + "first data", TSocksParse::kComplete, 0, 47, 0},
      {std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10), TSocksParse::kComplete, 5, 10, 0},
      {std::string("\x05\x00\x00\x03\x00\x00\x01", 7), TSocksParse::kComplete, 0, 7, 1},
      // Every prefix of a reply waits for the rest; the name's length byte is believed
      // only up to what has arrived.
      {v4.substr(0, 9), TSocksParse::kNeedMore, 0xFF, 0, 0},
      {v6.substr(0, 21), TSocksParse::kNeedMore, 0xFF, 0, 0},
      {name.substr(0, 4), TSocksParse::kNeedMore, 0xFF, 0, 0},
      {name.substr(0, 46), TSocksParse::kNeedMore, 0xFF, 0, 0},
      {std::string("\x05\x00\x00\x03\xff", 5) + "short", TSocksParse::kNeedMore, 0xFF, 0, 0},
      {std::string("\x05\x00\x00\x02\0\0", 6), TSocksParse::kInvalid, 0xFF, 0, 0},
      {std::string("\x05\x00\x00\x00", 4), TSocksParse::kInvalid, 0xFF, 0, 0},
      {std::string("\x06\x00\x00\x01", 4), TSocksParse::kInvalid, 0xFF, 0, 0},
  };
  // Length counts only the reply itself, so data following it, such as "first data", starts at
  // Length. A failure code such as 5 still gives a complete parse. Incomplete or invalid input
  // leaves Code 0xFF, Length 0 and Port 0.
  for (const Case& c : cases) {
    TSocksConnectReply r;
    EXPECT_EQ(ParseConnectReply(c.in, r), c.status) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.Code, c.code) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.Length, c.length) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.Port, c.port) << ::testing::PrintToString(c.in);
  }
  TSocksConnectReply r;
  // A complete domain-name reply must also give back address type 3 and the name itself.
  ASSERT_EQ(ParseConnectReply(name, r), TSocksParse::kComplete);
  EXPECT_EQ(r.AddressType, 3);
  EXPECT_EQ(r.Address, hash);
}

TEST(Socks5, ErrorTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "General SOCKS server failure."}, {2, "Connection not allowed by ruleset."},
      {3, "Network unreachable."},          {4, "Host unreachable."},
      {5, "Connection refused."},           {6, "TTL expired."},
      {7, "Command not supported."},        {8, "Address type not supported."},
      {9, "Unknown socks error."},          {255, "Unknown socks error."},
  };
  // Codes 1 to 8 have their own texts; any other code, such as 9 or 255, gets the generic one.
  for (const auto& [code, text] : cases) EXPECT_EQ(SocksErrorText(uint8_t(code)), text);
}

}  // namespace
}  // namespace quillet::filetransfer
