/*
 * Builds the two client requests of a SOCKS5 exchange and parses the two server replies. The
 * parsers take whatever bytes have arrived so far. They reject a wrong version byte as soon as the
 * first byte is present, and report kNeedMore until every field is there, so callers can re-run
 * them on a growing buffer. Output structs are written only on kComplete.
 */
#include "filetransfer/socks5.h"

#include <stdexcept>

namespace quillet::filetransfer {

namespace {

constexpr uint8_t kVersion = 5;

uint8_t Byte(std::string_view in, size_t at) {
  return static_cast<uint8_t>(in[at]);
}

}  // namespace

std::string Socks5Greeting() {
  // Version 5, one method offered, method 0.
  return std::string("\x05\x01\x00", 3);
}

std::string Socks5ConnectRequest(std::string_view destination) {
  if (destination.size() > 255) throw std::invalid_argument("socks destination too long");
  // Version 5, command 1 (CONNECT), reserved 0, address type 3 (domain name). The name's length
  // byte follows, so a 40-character destination gives 4 + 1 + 40 + 2 = 47 bytes.
  std::string out("\x05\x01\x00\x03", 4);
  out += static_cast<char>(destination.size());
  out += destination;
  // Port 0, as two bytes.
  out.append(2, '\0');
  return out;
}

TSocksParse ParseMethodReply(std::string_view in, TSocksMethodReply& out) {
  if (!in.empty() && Byte(in, 0) != kVersion) return TSocksParse::kInvalid;
  if (in.size() < TSocksMethodReply::kLength) return TSocksParse::kNeedMore;
  out.Method = Byte(in, 1);
  return TSocksParse::kComplete;
}

TSocksParse ParseConnectReply(std::string_view in, TSocksConnectReply& out) {
  // VER REP RSV ATYP, then the address; each field is looked at only once it is there.
  if (!in.empty() && Byte(in, 0) != kVersion) return TSocksParse::kInvalid;
  if (in.size() < 4) return TSocksParse::kNeedMore;
  const uint8_t type = Byte(in, 3);
  size_t address_at = 4, address_length = 0;
  switch (type) {
    case 1:
      address_length = 4;
      break;
    case 4:
      address_length = 16;
      break;
    case 3:
      if (in.size() < 5) return TSocksParse::kNeedMore;
      address_at = 5;
      address_length = Byte(in, 4);
      break;
    default:
      return TSocksParse::kInvalid;
  }
  // For example, an IPv4 reply is 4 + 4 + 2 = 10 bytes, and a 9-byte domain name gives 5 + 9 + 2 =
  // 16.
  const size_t total = address_at + address_length + 2;
  if (in.size() < total) return TSocksParse::kNeedMore;
  out.Code = Byte(in, 1);
  out.AddressType = type;
  out.Address.assign(in.substr(address_at, address_length));
  // The port is big-endian: the high byte comes first.
  out.Port = static_cast<uint16_t>(Byte(in, total - 2) << 8 | Byte(in, total - 1));
  out.Length = total;
  return TSocksParse::kComplete;
}

std::string SocksErrorText(uint8_t code) {
  switch (code) {
    case 1:
      return "General SOCKS server failure.";
    case 2:
      return "Connection not allowed by ruleset.";
    case 3:
      return "Network unreachable.";
    case 4:
      return "Host unreachable.";
    case 5:
      return "Connection refused.";
    case 6:
      return "TTL expired.";
    case 7:
      return "Command not supported.";
    case 8:
      return "Address type not supported.";
    // Covers 0 and every code above 8.
    default:
      return "Unknown socks error.";
  }
}

}  // namespace quillet::filetransfer
