// The SOCKS5 replies a bytestream worker reads from a streamhost: the method choice and the
// reply to CONNECT with its bound address of each type. Whatever the bytes, nothing is read
// past them, and a reply is complete exactly when all its announced bytes are there.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "filetransfer/socks5.h"

namespace {

using quillet::filetransfer::ParseConnectReply;
using quillet::filetransfer::ParseMethodReply;
using quillet::filetransfer::TSocksConnectReply;
using quillet::filetransfer::TSocksMethodReply;
using quillet::filetransfer::TSocksParse;

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

// The address a reply of this type carries, as the bytes say.
size_t AddressLength(std::string_view in, uint8_t type) {
  switch (type) {
    case 1:
      return 4;
    case 4:
      return 16;
    case 3:
      return static_cast<uint8_t>(in[4]);
    default:
      Fail("complete reply with an unknown address type");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  TSocksMethodReply method;
  const TSocksParse m = ParseMethodReply(in, method);
  if (m == TSocksParse::kComplete &&
      (size < TSocksMethodReply::kLength || method.Method != data[1])) {
    Fail("method reply read past its bytes");
  }

  TSocksConnectReply reply;
  const TSocksParse c = ParseConnectReply(in, reply);
  if (c == TSocksParse::kComplete) {
    if (reply.Length > size || reply.Length < 7) Fail("connect reply length out of range");
    if (reply.Code != data[1] || reply.AddressType != data[3]) Fail("connect reply fields misread");
    if (reply.Address.size() != AddressLength(in, reply.AddressType)) Fail("address length");
    if (reply.Length != (reply.AddressType == 3 ? 5u : 4u) + reply.Address.size() + 2) {
      Fail("reply length does not add up");
    }
    // Cut anywhere before its end, the same reply waits for more.
    for (size_t n = 0; n < reply.Length; ++n) {
      TSocksConnectReply part;
      if (ParseConnectReply(in.substr(0, n), part) != TSocksParse::kNeedMore) {
        Fail("a prefix of a reply did not wait for the rest");
      }
    }
    // What follows the reply is the stream's data and changes nothing.
    TSocksConnectReply alone;
    if (ParseConnectReply(in.substr(0, reply.Length), alone) != TSocksParse::kComplete ||
        alone.Length != reply.Length || alone.Address != reply.Address ||
        alone.Port != reply.Port) {
      Fail("the reply depends on the bytes after it");
    }
  } else if (c == TSocksParse::kNeedMore && size > 5 + 255 + 2) {
    Fail("waiting for more than the longest reply");
  }
  return 0;
}
