// Anything a relay server could send to an entry: no read past the data, and what is
// handed on is either the bytes as they came or the DATA of a data indication.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/relay.h"

using namespace quillet::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillet::platform::ManualClock clock{quillet::platform::Clock::FromMs(1'000'000)};
  static tBaseThread thread(nullptr, &clock);
  static tPortList ports(&thread);
  static auto* relay = static_cast<tRelayPort*>(ports.AddPort("Relay", "udp", PORT_RELAY));
  static tEntry entry(&thread, relay);
  static tTurnRequest turn(&thread, &entry, relay);

  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto packet = std::make_unique<tPacket>();
  packet->Data = bytes;
  packet->RemoteIP = "9.9.9.9";
  packet->RemotePort = 9;
  auto out = turn.TurnReceive(std::move(packet));
  if (!out) return 0;
  tSTUNMsg msg;
  int type = msg.Parse(bytes);
  if (type == STUN_DATA_INDICATION) {
    const tSTUNAttribute* d = msg.Find(STUN_ATTR_DATA);
    if (!d || out->Data != d->Raw) std::abort();
  } else if (out->Data != bytes) {
    std::abort();
  }
  return 0;
}
