/*
 * Keeps the subscription requests as a list of JIDs with a parallel check vector whose slot 0 is
 * the select-all box, so slot i + 1 belongs to JID i. Accept and Reject fill a stanza template
 * with each chosen JID, send it through the send callback and drop those requests. After each
 * change the view is told to show or hide.
 */
#include "roster/subscriptions.h"

#include <algorithm>
#include <utility>

#include "xml/xmlobject.h"

namespace quillet::roster {
namespace {

// "{jid}" in the answer stanzas stands for the escaped JID.
constexpr const char* kApprove =
    "<presence type=\"subscribed\" to=\"{jid}\"/><presence type=\"subscribe\" to=\"{jid}\"/>";
constexpr const char* kRefuse = "<presence type=\"unsubscribed\" to=\"{jid}\"/>";

std::string Fill(std::string stanzas, const std::string& jid) {
  const std::string escaped = xml::EscapeXML(jid);  // the JID is the requester's own text
  const std::string mark = "{jid}";
  // The search resumes after the inserted text, so an escaped JID that itself contains the mark is
  // not replaced again. The approve template has two marks and yields two filled stanzas.
  for (size_t at = stanzas.find(mark); at != std::string::npos;
       at = stanzas.find(mark, at + escaped.size())) {
    stanzas.replace(at, mark.size(), escaped);
  }
  return stanzas;
}

}  // namespace

TSubscriptionRequests::TSubscriptionRequests(TSend send, TDisplay display)
    : send_(std::move(send)), display_(std::move(display)) {}

void TSubscriptionRequests::AddSubscriptionRequest(const std::string& jid) {
  // A repeated request (servers resend pending ones at every login) is one entry.
  if (pending_.size() < kMaxPending &&
      std::find(pending_.begin(), pending_.end(), jid) == pending_.end()) {
    pending_.push_back(jid);
    // The first request also creates the select-all slot, so checked_ stays one longer than
    // pending_.
    if (checked_.empty()) checked_.push_back(true);
    checked_.push_back(true);
  }
  if (view_) view_->ShowRequests();
}

void TSubscriptionRequests::ResetSubscriptions() {
  pending_.clear();
  checked_.clear();
  if (view_) view_->HideRequests();
}

std::string TSubscriptionRequests::EntryText(size_t entry) const {
  if (entry == 0 || entry > pending_.size()) return {};
  const std::string& jid = pending_[entry - 1];
  return display_ ? display_(jid) : jid;
}

void TSubscriptionRequests::ClickEntry(size_t entry, bool on) {
  if (entry >= checked_.size()) return;
  if (entry == 0) {
    std::fill(checked_.begin(), checked_.end(), on);
  } else {
    checked_[entry] = on;
    checked_[0] = false;
  }
}

void TSubscriptionRequests::Answer(const char* stanzas) {
  const bool one = pending_.size() == 1;
  // Walks backwards so that erasing entry i leaves the indices of the entries still to visit
  // unchanged. A lone request is answered whatever its check shows.
  for (size_t i = pending_.size(); i-- > 0;) {
    if (!one && !checked_[i + 1]) continue;
    send_(Fill(stanzas, pending_[i]));
    pending_.erase(pending_.begin() + std::ptrdiff_t(i));
    checked_.erase(checked_.begin() + std::ptrdiff_t(i + 1));
  }
  if (pending_.empty()) {
    checked_.clear();
    if (view_) view_->HideRequests();
    return;
  }
  std::fill(checked_.begin(), checked_.end(), true);
  if (view_) view_->ShowRequests();
}

void TSubscriptionRequests::Accept() {
  Answer(kApprove);
}

void TSubscriptionRequests::Reject() {
  Answer(kRefuse);
}

void TSubscriptionRequests::DecideLater() {
  ResetSubscriptions();
}

void TSubscriptionRequests::Hide() {
  if (view_) view_->HideRequests();
}

}  // namespace quillet::roster
