// TSubscriptionRequests: the subscription dialog's logic. It collects the requests of
// other users to see the user's presence and answers them one by one or together; its
// window (ISubscriptionView) only shows what it holds and passes the user's clicks on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "roster/contacts.h"

namespace quillet::roster {

// The subscription dialog window.
class ISubscriptionView {
 public:
  virtual ~ISubscriptionView() = default;
  // Shows the dialog as the requests now are (layout, texts, check states).
  virtual void ShowRequests() = 0;
  virtual void HideRequests() = 0;
};

class TSubscriptionRequests : public ISubscriptionDialog {
 public:
  using TSend = std::function<void(const std::string& xml)>;
  // A JID as the list shows it (the engine's display address).
  using TDisplay = std::function<std::string(const std::string& jid)>;

  // With one request the dialog is small; with several it has room for the check list.
  static constexpr int kSingleHeight = 120;
  static constexpr int kSeveralHeight = 208;
  // Requests past this many wait on the server: it repeats unanswered ones at every login,
  // and a peer with many addresses cannot grow the list without end.
  static constexpr size_t kMaxPending = 200;

  TSubscriptionRequests(TSend send, TDisplay display);

  void SetView(ISubscriptionView* view) { view_ = view; }

  // ISubscriptionDialog
  void AddRequest(const std::string& jid) override { AddSubscriptionRequest(jid); }
  void ResetSubscriptions() override;

  void AddSubscriptionRequest(const std::string& jid);

  const std::vector<std::string>& Pending() const { return pending_; }
  bool Several() const { return pending_.size() > 1; }
  int Height() const { return Several() ? kSeveralHeight : kSingleHeight; }
  // The language key of the info text.
  const char* InfoKey() const { return Several() ? "fmsubscribelbinfos" : "fmsubscribe.lbinfo"; }
  // The check list: entry 0 selects all (its text is the language's "allselect"), entry
  // i + 1 shows pending JID i. Empty while nothing is pending.
  size_t EntryCount() const { return checked_.size(); }
  std::string EntryText(size_t entry) const;
  bool Checked(size_t entry) const { return entry < checked_.size() && checked_[entry]; }
  // The user clicked an entry's check box, which now shows `on`.
  void ClickEntry(size_t entry, bool on);

  // The dialog's buttons: approve and ask back, refuse, and forget everything.
  void Accept();
  void Reject();
  void DecideLater();
  // Escape and closing: hidden, the requests are kept.
  void Hide();

 private:
  // Answers the selected requests from the last to the first and drops them.
  void Answer(const char* stanzas);

  TSend send_;
  TDisplay display_;
  ISubscriptionView* view_ = nullptr;
  std::vector<std::string> pending_;
  std::vector<bool> checked_;
};

}  // namespace quillet::roster
