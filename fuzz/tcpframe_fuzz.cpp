// A byte stream cut into reads at places the input chooses: the frame reader yields
// exactly the complete frames, in order, however the stream was cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/tcp.h"

using namespace quillet::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::size_t step = data[0] % 17 + 1;  // read size
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  // What the stream holds, read the plain way. A frame needs three bytes buffered to be
  // looked at, so an empty frame at the very end waits for more.
  std::vector<std::string> want;
  std::size_t at = 0;
  while (stream.size() - at >= 3) {
    std::size_t length =
        (static_cast<unsigned char>(stream[at]) << 8) | static_cast<unsigned char>(stream[at + 1]);
    if (stream.size() - at < length + 2) break;
    want.push_back(stream.substr(at + 2, length));
    at += length + 2;
  }

  tFrameReader reader;
  std::vector<std::string> got;
  std::string message;
  for (std::size_t i = 0; i < stream.size(); i += step) {
    reader.Feed(std::string_view(stream).substr(i, step));
    while (reader.Next(message)) got.push_back(message);
  }
  while (reader.Next(message)) got.push_back(message);
  if (got != want) std::abort();
  if (reader.Buffered() != stream.size() - at) std::abort();
  return 0;
}
