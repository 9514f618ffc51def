// The contact list's logic without windows: where roster, presence, subscription and
// profile events go. Its windows implement the roles below; a factory makes them (Qt's in
// the program, fakes in tests). What no window takes becomes a line in the log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "xmpp/vcard.h"
#include "xmpp/xmpp.h"

namespace quillet::roster {

class IContactList {
 public:
  virtual ~IContactList() = default;
  virtual void RosterChanged(const std::string& jid, const std::string& name,
                             const std::string& group, xmpp::TXMPPSubscription sub) = 0;
  virtual void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) = 0;
  virtual void ContactPicture(const std::string& jid, const std::string& hash,
                              std::string_view data) = 0;
  virtual void Offline() = 0;
};

class ISubscriptionDialog {
 public:
  virtual ~ISubscriptionDialog() = default;
  virtual void AddRequest(const std::string& jid) = 0;
  // On disconnect: the requests of the old session are gone and the dialog hides.
  virtual void ResetSubscriptions() = 0;
};

// The own profile card editor and the contact profile cards.
class IProfileWindows {
 public:
  virtual ~IProfileWindows() = default;
  virtual void OwnPicture(const std::string& hash, std::string_view data) = 0;
  virtual void OwnCard(const xmpp::TVcardRec& card) = 0;
  virtual void ContactCard(const xmpp::TVcardRec& card) = 0;
};

// Makes (or returns) the windows and keeps them; null means "no such window".
class IRosterWindowFactory {
 public:
  virtual ~IRosterWindowFactory() = default;
  virtual IContactList* ContactList() { return nullptr; }
  virtual ISubscriptionDialog* SubscriptionDialog() { return nullptr; }
  virtual IProfileWindows* ProfileWindows() { return nullptr; }
};

class TRosterController {
 public:
  using TLog = std::function<void(const std::string& text)>;

  // `own_account` gives the signed-in bare JID: its own picture and card go elsewhere.
  TRosterController(TLog log, std::function<std::string()> own_account);

  void SetFactory(IRosterWindowFactory* factory) { factory_ = factory; }

  void RosterChanged(const std::string& jid, const std::string& name, const std::string& group,
                     xmpp::TXMPPSubscription sub);
  void PresenceChanged(const xmpp::TXMPPPresenceRec& presence);
  void Avatar(const std::string& jid, const std::string& hash, std::string_view data);
  void Card(const xmpp::TVcardRec& card);
  void SubscriptionRequest(const std::string& jid);
  void Offline();

 private:
  IContactList* Contacts() const { return factory_ ? factory_->ContactList() : nullptr; }

  TLog log_;
  std::function<std::string()> own_account_;
  IRosterWindowFactory* factory_ = nullptr;
};

}  // namespace quillet::roster
