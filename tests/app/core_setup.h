// Settings that point a core at a private Prosody, as the tests with a real server need.
#pragma once

#include "app/settings.h"
#include "fixtures/prosody.h"

namespace quillet::app {

inline void PointAtServer(TSettings& settings, const fixtures::ProsodyServer& server) {
  settings.Ini().WriteString(kMessengerSection, "server", server.host());
  settings.Ini().WriteInteger(kMessengerSection, "port", server.port());
  settings.Ini().WriteBool(kMessengerSection, "dnssrv", false);
}

}  // namespace quillet::app
