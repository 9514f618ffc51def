// Tfmsubscribe: the subscription requests dialog. A thin window over TSubscriptionRequests,
// which it owns: with one request it names the person, with several it shows the check
// list whose first entry selects all. Escape and closing hide it and keep the requests.
#pragma once

#include "look/ui/dialogparts.h"
#include "roster/subscriptions.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace quillet::roster {

class Tfmsubscribe : public look::TDialogForm, public ISubscriptionView {
  Q_OBJECT

 public:
  static constexpr int kWidth = 360;

  Tfmsubscribe(look::TSkinManager& skins, look::TLangManager& lang,
               TSubscriptionRequests::TSend send, TSubscriptionRequests::TDisplay display,
               QWidget* parent = nullptr);

  // The logic, which is the core's subscription dialog role.
  TSubscriptionRequests& Requests() { return requests_; }

  QLabel* Info() const { return info_; }
  QLabel* User() const { return user_; }
  QListWidget* CheckList() const { return list_; }
  QPushButton* AcceptButton() const { return accept_; }
  QPushButton* RejectButton() const { return reject_; }
  QPushButton* LaterButton() const { return later_; }

  // ISubscriptionView
  void ShowRequests() override;
  void HideRequests() override;

  // TLanguageClient
  void ApplyLanguage() override;

  // Escape.
  void reject() override;

 private:
  // Shows the logic's layout, texts and check states.
  void Refresh();
  void ItemChanged(QListWidgetItem* item);

  TSubscriptionRequests requests_;
  QLabel* info_;
  QLabel* user_;
  QListWidget* list_;
  QPushButton* accept_;
  QPushButton* reject_;
  QPushButton* later_;
  bool refreshing_ = false;
};

}  // namespace quillet::roster
