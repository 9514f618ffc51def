// The roles of the settings windows that the core talks to. A factory makes them (Qt's in
// the program, fakes in tests); without them the core applies the session defaults itself.
#pragma once

#include <string>

#include "xmpp/gateway.h"

namespace quillet::settings {

// The gateway settings page.
class IGatewayPage {
 public:
  virtual ~IGatewayPage() = default;
  virtual void GatewayFound(const xmpp::TGatewayRec& gateway) = 0;
  virtual void RegistrationFields(const std::string& jid, const std::string& username,
                                  const std::string& password) = 0;
  virtual void RegistrationResult(const xmpp::TGatewayRec& gateway) = 0;
};

class ISessionSettings {
 public:
  virtual ~ISessionSettings() = default;
  // After a login: the user's presence, status texts and the like go to the session.
  virtual void ApplyToSession() = 0;
};

// Makes (or returns) the windows and keeps them; null means "no such window".
class ISettingsWindowFactory {
 public:
  virtual ~ISettingsWindowFactory() = default;
  virtual IGatewayPage* GatewayPage() { return nullptr; }
  virtual ISessionSettings* SessionSettings() { return nullptr; }
};

}  // namespace quillet::settings
