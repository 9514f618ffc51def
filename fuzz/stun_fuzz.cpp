// Any datagram through the STUN parser: no read past the data, and whatever parses
// encodes back into bytes that parse the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "p2p/stun.h"

using namespace quillet::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tSTUNMsg msg;
  int type = msg.Parse(bytes);
  if (tSTUNMsg::IsStun(bytes) != type) std::abort();
  if (type <= 0) return 0;
  if (size < kStunHeaderSize) std::abort();

  std::string wire = msg.Encode();
  if (wire.empty()) return 0;  // padded user names can outgrow the length field
  tSTUNMsg again;
  if (again.Parse(wire) != type) {
    std::fprintf(stderr, "re-encoded message does not parse as type %d\n", type);
    std::abort();
  }
  if (again.TransactionId != msg.TransactionId ||
      again.Attributes.size() != msg.Attributes.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < msg.Attributes.size(); ++i) {
    const auto& a = msg.Attributes[i];
    const auto& b = again.Attributes[i];
    if (a.AttrType != b.AttrType || a.Raw != b.Raw || a.IntValue != b.IntValue ||
        a.AttrPort != b.AttrPort || a.Text != b.Text) {
      std::abort();
    }
  }
  return 0;
}
