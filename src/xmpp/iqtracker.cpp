#include "xmpp/iqtracker.h"

namespace quillet::xmpp {

bool IqAnswerFrom(std::string_view to, std::string_view from, std::string_view own_jid) {
  const std::string_view own_bare = own_jid.substr(0, own_jid.find('/'));
  const size_t at = own_bare.find('@');
  const std::string_view own_domain =
      at == std::string_view::npos ? own_bare : own_bare.substr(at + 1);
  const auto is = [](std::string_view jid, std::string_view bare) {
    return jid.find('/') == std::string_view::npos && SameJid(bare, jid);
  };
  // The server answers for the bare account, from it or from nobody; never another
  // resource of ours. A request to nobody goes to the server, which may sign as itself.
  if (to.empty()) return from.empty() || is(from, own_bare) || is(from, own_domain);
  if (is(to, own_bare)) return from.empty() || is(from, own_bare);
  if (is(to, own_domain) && from.empty()) return true;
  return !from.empty() && SameJid(to, from);
}

}  // namespace quillet::xmpp
