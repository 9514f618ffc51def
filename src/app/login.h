// The roles of the core's own windows: the login window with its connection control, the
// main window, and the account-creation wizard. A factory makes them (Qt's in the program, fakes in
// tests).
#pragma once

#include "xmpp/failure.h"

namespace quillet::app {

class ILoginWindow {
 public:
  virtual ~ILoginWindow() = default;
  // The core's start message: the window decides about logging in automatically.
  virtual void Start() = 0;
  virtual void Connected() = 0;
  // `user_disconnect`: the user asked for it, so no reconnecting. `why` tells the cause.
  virtual void Disconnected(bool user_disconnect, const xmpp::TXMPPFailure& why) = 0;
  virtual void AuthenticationFailed(const xmpp::TXMPPFailure& why) = 0;
};

// The main window: the login panel while signed out, the contact list while signed in.
class IMainWindow {
 public:
  virtual ~IMainWindow() = default;
  // Signed in (after the session settings were applied), or signed out.
  virtual void SetConnected(bool connected) = 0;
};

class IAccountWizard {
 public:
  virtual ~IAccountWizard() = default;
  virtual void Registered(bool success, const xmpp::TXMPPFailure& why) = 0;
};

// Makes (or returns) the windows and keeps them; null means "no such window".
class IAppWindowFactory {
 public:
  virtual ~IAppWindowFactory() = default;
  virtual ILoginWindow* LoginWindow() { return nullptr; }
  virtual IAccountWizard* AccountWizard() { return nullptr; }
  virtual IMainWindow* MainWindow() { return nullptr; }
};

}  // namespace quillet::app
