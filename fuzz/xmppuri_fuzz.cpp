// An xmpp: address from outside: whatever is accepted is a plausible JID and reads back
// the same from its canonical form, which fits the limit and is one line of ASCII.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/xmppuri.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace quillet::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto uri = ParseXmppUri(text);
  if (!uri) return 0;
  const std::string canonical = FormatXmppUri(*uri);
  bool ascii = true;
  for (char c : canonical) ascii = ascii && c > ' ' && c < 0x7F;
  if (!IsPlausibleJid(uri->jid) || canonical.size() > kMaxXmppUri || !ascii ||
      ParseXmppUri(canonical) != uri) {
    std::fprintf(stderr, "accepted, but its canonical form is %s\n", canonical.c_str());
    std::abort();
  }
  return 0;
}
