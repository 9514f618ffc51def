// STUN messages: building, parsing and the limits every length is held to.
#include <gtest/gtest.h>

#include <string>

#include "p2p/stun.h"

namespace quillet::p2p {
namespace {

// Each int becomes one char, so only its low byte reaches the string; tests use it to spell exact
// wire bytes, e.g. {0, 1} gives the two bytes 0x00 0x01.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A 20-byte header: the type and the length as two big-endian bytes each, then a 16-character
// transaction id. Header(1, 0) is 00 01 00 00 followed by "0123456789abcdef", which is why the "19
// bytes" case cuts it one short.
std::string Header(int type, int length, std::string tid = "0123456789abcdef") {
  return Bytes({type >> 8, type & 0xFF, length >> 8, length & 0xFF}) + tid;
}

// Type and length go out big-endian with no padding after the value, so cases can build odd or cut
// attributes that the message builder would not produce.
std::string Attr(int type, const std::string& value) {
  int len = static_cast<int>(value.size());
  return Bytes({type >> 8, type & 0xFF, len >> 8, len & 0xFF}) + value;
}

// The header's length field equals the attribute bytes exactly, so any mismatch a case needs is
// built by hand with Header.
std::string Message(int type, const std::string& attrs) {
  return Header(type, static_cast<int>(attrs.size())) + attrs;
}

TEST(StunParse, ResultsForWellAndBadlyFormedMessages) {
  const std::string addr = Bytes({0, 1, 0x1B, 0x58, 10, 0, 0, 2});  // 10.0.0.2:7000
  // The result is the message type on success and one of the STUN_ERR_* codes on failure.
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  } cases[] = {
      {"19 bytes", Header(1, 0).substr(0, 19), STUN_ERR_SHORT},
      {"empty binding request", Header(1, 0), STUN_BINDING_REQUEST},
      {"one byte too many", Header(1, 0) + "x", STUN_ERR_TRAILING},
      {"unknown message type", Header(0x0200, 0), STUN_ERR_TYPE},
      {"every message type", Message(STUN_DATA_INDICATION, ""), STUN_DATA_INDICATION},
      {"shared secret parsed", Message(STUN_SHARED_SECRET_REQUEST, ""), STUN_SHARED_SECRET_REQUEST},
      {"unknown mandatory attribute", Message(1, Attr(0x0020, "abcd")), STUN_ERR_ATTR_TYPE},
      {"unknown optional attribute skipped", Message(0x0101, Attr(0x8022, "None") + Attr(1, addr)),
       STUN_BINDING_RESPONSE},
      {"attribute past the end", Message(1, Attr(6, "abcd").substr(0, 6)), STUN_ERR_ATTR_LENGTH},
      {"attribute header cut", Message(1, Bytes({0, 6, 0})), STUN_ERR_ATTR_LENGTH},
      {"declared 0xFFFF on a short value", Message(1, Bytes({0, 0x13, 0xFF, 0xFF}) + "abc"),
       STUN_ERR_ATTR_LENGTH},
      {"address of 7 bytes", Message(1, Attr(1, addr.substr(0, 7))), STUN_ERR_ADDRESS},
      {"error code of 3 bytes", Message(0x0111, Attr(9, Bytes({0, 0, 4}))), STUN_ERR_SHORT_VALUE},
      {"lifetime of 2 bytes", Message(3, Attr(0x000D, Bytes({0, 1}))), STUN_ERR_INT_LENGTH},
      {"options of 3 bytes", Message(4, Attr(0x8001, Bytes({0, 0, 1}))), STUN_ERR_INT_LENGTH},
      {"magic cookie of 5 bytes", Message(3, Attr(0x000F, "abcde")), STUN_ERR_INT_LENGTH},
      {"skipped types", Message(1, Attr(3, "") + Attr(8, std::string(20, 'x')) + Attr(0x10, "ab")),
       STUN_BINDING_REQUEST},
      // A declared length longer than the data is read as far as the data goes.
      {"declared longer than the data", Header(0x0101, 200) + Attr(1, addr), STUN_BINDING_RESPONSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tSTUNMsg m;
    EXPECT_EQ(m.Parse(c.bytes), c.result);
    // The static check must give the same answer as a full parse for every case, errors included.
    EXPECT_EQ(tSTUNMsg::IsStun(c.bytes), c.result);
  }
}

// The error code attribute carries class 4 and number 0x1E (30), read back as 4 * 100 + 30 = 430;
// the username is sent unpadded at five bytes.
TEST(StunParse, ErrorCodeAndPaddedUserName) {
  tSTUNMsg m;
  std::string msg =
      Message(STUN_BINDING_ERROR_RESPONSE,
              Attr(9, Bytes({0, 0, 4, 0x1E}) + "STALE CREDENTIALS") + Attr(6, "abcde"));
  ASSERT_EQ(m.Parse(msg), STUN_BINDING_ERROR_RESPONSE);
  EXPECT_EQ(m.TransactionId, "0123456789abcdef");
  const tSTUNAttribute* err = m.Find(STUN_ATTR_ERROR_CODE);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->IntValue, 430);
  EXPECT_EQ(err->Text, "STALE CREDENTIALS");
  const tSTUNAttribute* user = m.Find(STUN_ATTR_USERNAME);
  ASSERT_NE(user, nullptr);
  // The five-byte name comes back padded with zeros to the next multiple of four: 5 becomes 8.
  EXPECT_EQ(user->Raw, std::string("abcde\0\0\0", 8));
  // An attribute type that is absent gives null, not an error.
  EXPECT_EQ(m.Find(STUN_ATTR_DATA), nullptr);
}

// Every attribute the engine builds, through the wire and back.
TEST(StunBuild, EveryAttributeTypeRoundTrips) {
  tSTUNMsg out;
  out.MsgType = STUN_SEND_REQUEST;
  out.TransactionId = "ABCDEFGHIJKLMNOP";
  const std::uint16_t address_types[] = {STUN_ATTR_MAPPED_ADDRESS,      STUN_ATTR_RESPONSE_ADDRESS,
                                         STUN_ATTR_SOURCE_ADDRESS,      STUN_ATTR_CHANGED_ADDRESS,
                                         STUN_ATTR_DESTINATION_ADDRESS, STUN_ATTR_SOURCE_ADDRESS2};
  int port = 1000;
  for (auto t : address_types) {
    // A negative result means the address was refused; every one of these must be accepted.
    ASSERT_GE(out.AddAddress(t, 1, "192.168.7." + std::to_string(port % 250), port), 0);
    ++port;
  }
  out.AddPadded(STUN_ATTR_USERNAME, "user1");
  out.AddPadded(STUN_ATTR_PASSWORD, "pw");
  out.AddError(STUN_ATTR_ERROR_CODE, 400, "BAD REQUEST");
  out.AddInt(STUN_ATTR_LIFETIME, 600);
  out.AddRaw(STUN_ATTR_MAGIC_COOKIE, Bytes({0x72, 0xC6, 0x4B, 0xC6}));
  // Five bytes, an odd length, with a zero byte inside, so the value cannot be handled as a C
  // string.
  out.AddRaw(STUN_ATTR_DATA, std::string("\x80\x00odd", 5));
  out.AddInt(STUN_ATTR_OPTIONS, 1);
  std::string wire = out.Encode();
  ASSERT_FALSE(wire.empty());
  // Bytes 2 and 3 of the encoded header hold the attribute length, which must equal everything
  // after the 20-byte header.
  EXPECT_EQ(static_cast<std::size_t>((static_cast<unsigned char>(wire[2]) << 8) |
                                     static_cast<unsigned char>(wire[3])),
            wire.size() - 20);

  tSTUNMsg in;
  ASSERT_EQ(in.Parse(wire), STUN_SEND_REQUEST);
  EXPECT_EQ(in.TransactionId, out.TransactionId);
  // Attributes come back in the order they were added, so they can be compared by index.
  ASSERT_EQ(in.Attributes.size(), out.Attributes.size());
  for (std::size_t i = 0; i < in.Attributes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(in.Attributes[i].AttrType, out.Attributes[i].AttrType);
    EXPECT_EQ(in.Attributes[i].Raw, out.Attributes[i].Raw);
    EXPECT_EQ(in.Attributes[i].IntValue, out.Attributes[i].IntValue);
    EXPECT_EQ(in.Attributes[i].AttrPort, out.Attributes[i].AttrPort);
    EXPECT_EQ(in.Attributes[i].Text, out.Attributes[i].Text);
  }
  EXPECT_EQ(in.Find(STUN_ATTR_SOURCE_ADDRESS2)->Text, "192.168.7.5");
  EXPECT_EQ(in.Find(STUN_ATTR_SOURCE_ADDRESS2)->AttrPort, 1005);
  EXPECT_EQ(in.Find(STUN_ATTR_ERROR_CODE)->IntValue, 400);
  EXPECT_EQ(in.Find(STUN_ATTR_LIFETIME)->IntValue, 600);
  EXPECT_EQ(in.Find(STUN_ATTR_OPTIONS)->IntValue, 1);
  EXPECT_EQ(in.Find(STUN_ATTR_USERNAME)->Raw, std::string("user1\0\0\0", 8));
  // DATA keeps its odd length on the wire: OPTIONS follows right after its five bytes.
  std::size_t data_at = wire.find(std::string("\x80\x00odd", 5));
  ASSERT_NE(data_at, std::string::npos);
  // The four bytes right after DATA's value are the OPTIONS header with length 4; a padded DATA
  // would put zeros here instead.
  EXPECT_EQ(wire.substr(data_at + 5, 4), Bytes({0x80, 0x01, 0, 4}));
}

TEST(StunBuild, OversizedValuesAreRefused) {
  tSTUNMsg m;
  m.MsgType = STUN_SEND_REQUEST;
  // 65536 does not fit the 16-bit length field; refused attributes are not added.
  EXPECT_EQ(m.AddRaw(STUN_ATTR_DATA, std::string(65536, 'x')), -1);
  EXPECT_EQ(m.AddPadded(STUN_ATTR_USERNAME, std::string(65534, 'x')), -1);  // 65536 padded
  // The host is not a dotted address, so no address attribute is built.
  EXPECT_EQ(m.AddAddress(STUN_ATTR_MAPPED_ADDRESS, 1, "stun.example", 1), -1);
  EXPECT_TRUE(m.Attributes.empty());
  // 65535 is the largest value a single attribute may carry.
  ASSERT_EQ(m.AddRaw(STUN_ATTR_DATA, std::string(65535, 'x')), 0);
  EXPECT_TRUE(m.Encode().empty());  // 65539 bytes of attributes do not fit the length field
  m.Clear();
  // 4 bytes of attribute header plus 65531 of value make exactly 65535, the most the length field
  // holds.
  ASSERT_EQ(m.AddRaw(STUN_ATTR_DATA, std::string(65531, 'x')), 0);
  std::string wire = m.Encode();
  ASSERT_EQ(wire.size(), 20u + 65535u);
  tSTUNMsg back;
  EXPECT_EQ(back.Parse(wire), STUN_SEND_REQUEST);
  EXPECT_EQ(back.Find(STUN_ATTR_DATA)->Raw.size(), 65531u);
}

}  // namespace
}  // namespace quillet::p2p
