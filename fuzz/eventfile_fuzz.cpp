// The event list's reader on any bytes, as the stored zlib stream and as its inflated text:
// it never reads past its input, and the rows it accepts are written and read back equal.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat/eventfile.h"
#include "chat/zstore.h"

namespace {

void CheckText(std::string_view text) {
  using namespace quillet::chat;
  std::vector<TEvent> rows;
  if (!ParseEvents(text, rows)) return;
  std::vector<TEvent> back;
  if (!ParseEvents(SerializeEvents(rows), back) || back.size() != rows.size()) {
    std::fprintf(stderr, "accepted rows do not read back\n");
    std::abort();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const TEvent &a = rows[i], &b = back[i];
    const bool same_date =
        a.Date == b.Date || std::fabs(a.Date - b.Date) <= 1e-12 * std::fabs(a.Date);
    if (!same_date || a.Typ != b.Typ || a.JabberId != b.JabberId || a.UsrName != b.UsrName ||
        a.Message != b.Message) {
      std::fprintf(stderr, "row %zu changed on the way back\n", i);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckText(bytes);
  if (const auto text = quillet::chat::Inflate(bytes, 1 << 20)) CheckText(*text);
  return 0;
}
