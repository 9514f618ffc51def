// The SOCKS5 client side of a bytestream (RFC 1928 as XEP-0065 uses it): the two requests
// the worker writes and the parsers of the two replies it reads. Pure functions: every
// length a reply announces is checked against what has arrived before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::filetransfer {

// Version 5, one method, "no authentication".
std::string Socks5Greeting();
// CONNECT to the domain-name address `destination` (the 40-digit stream hash), port 0:
// 47 bytes for a 40-character destination. Raises std::invalid_argument above 255 bytes.
std::string Socks5ConnectRequest(std::string_view destination);

enum class TSocksParse {
  kNeedMore,  // a prefix of a valid reply: read more
  kComplete,  // `Length` bytes form the reply; what follows is the stream's data
  kInvalid,   // not a SOCKS5 reply
};

// The server's choice of method: version 5 and the method byte (0xFF: none acceptable).
struct TSocksMethodReply {
  uint8_t Method = 0xFF;
  static constexpr size_t kLength = 2;
};
TSocksParse ParseMethodReply(std::string_view in, TSocksMethodReply& out);

// The reply to CONNECT: version, reply code, reserved byte, address type, the bound
// address in the form the type gives, two port bytes.
struct TSocksConnectReply {
  uint8_t Code = 0xFF;      // 0 is success
  uint8_t AddressType = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string Address;      // raw bytes: 4, 16, or the name
  uint16_t Port = 0;
  size_t Length = 0;  // bytes of the whole reply
};
TSocksParse ParseConnectReply(std::string_view in, TSocksConnectReply& out);

// The message for a reply code: 1 "General SOCKS server failure." ... 8, else
// "Unknown socks error.".
std::string SocksErrorText(uint8_t code);

}  // namespace quillet::filetransfer
