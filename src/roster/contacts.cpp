/*
 * Routes the engine's roster, presence, avatar, vCard and subscription events to whichever window
 * the factory returns at the moment of each call. The factory is looked up per event, so
 * SetFactory may come before or after events start; without a factory every window counts as
 * absent. Roster changes and subscription requests that no window takes become log lines; the
 * other events are then dropped. The own account's picture and card go to the profile windows,
 * everyone else's to the contact list or contact cards.
 */
#include "roster/contacts.h"

#include <utility>

namespace quillet::roster {

TRosterController::TRosterController(TLog log, std::function<std::string()> own_account)
    : log_(std::move(log)), own_account_(std::move(own_account)) {}

void TRosterController::RosterChanged(const std::string& jid, const std::string& name,
                                      const std::string& group, xmpp::TXMPPSubscription sub) {
  if (IContactList* w = Contacts()) {
    w->RosterChanged(jid, name, group, sub);
  } else {
    log_("roster: " + jid + " [" + group + "]");
  }
}

void TRosterController::PresenceChanged(const xmpp::TXMPPPresenceRec& presence) {
  if (IContactList* w = Contacts()) w->PresenceChanged(presence);
}

void TRosterController::Avatar(const std::string& jid, const std::string& hash,
                               std::string_view data) {
  log_("avatar received for:" + jid + " hash=" + hash);
  // The resource after "/" is cut off before comparing with the own bare JID; a JID without "/"
  // compares whole, as find gives npos. The own picture is passed on even with an empty hash,
  // while a contact's picture with an empty hash is dropped.
  if (jid.substr(0, jid.find('/')) == own_account_()) {
    if (IProfileWindows* w = factory_ ? factory_->ProfileWindows() : nullptr) {
      w->OwnPicture(hash, data);
    }
  } else if (!hash.empty()) {
    if (IContactList* w = Contacts()) w->ContactPicture(jid, hash, data);
  }
}

void TRosterController::Card(const xmpp::TVcardRec& card) {
  log_("vcard received for:" + card.Jid);
  IProfileWindows* w = factory_ ? factory_->ProfileWindows() : nullptr;
  if (!w) return;
  // The card's JID is compared whole, with no resource cut off.
  if (card.Jid == own_account_()) {
    w->OwnCard(card);
  } else {
    w->ContactCard(card);
  }
}

void TRosterController::SubscriptionRequest(const std::string& jid) {
  if (ISubscriptionDialog* w = factory_ ? factory_->SubscriptionDialog() : nullptr) {
    w->AddRequest(jid);
  } else {
    log_("subscription request from " + jid);
  }
}

void TRosterController::Offline() {
  if (IContactList* w = Contacts()) w->Offline();
  if (ISubscriptionDialog* w = factory_ ? factory_->SubscriptionDialog() : nullptr) {
    w->ResetSubscriptions();
  }
}

}  // namespace quillet::roster
