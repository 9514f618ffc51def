/*
 * Builds the subscription dialog's widgets and keeps them in step with TSubscriptionRequests,
 * which it owns and which calls back through ShowRequests and HideRequests. Each change (a
 * language switch, a check-box click, a failed send, a show or a hide) ends in Refresh. Refresh
 * rebuilds the texts, which widgets show, the check list's rows and the window height from the
 * logic's state. With several requests, list row i is the logic's entry i and row 0 is select-all.
 * The refreshing_ flag keeps Refresh's own check-state changes from counting as user clicks.
 */
#include "roster/ui/subscribe_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "look/ui/dialogparts.h"

namespace quillet::roster {

Tfmsubscribe::Tfmsubscribe(look::TSkinManager& skins, look::TLangManager& lang,
                           TSubscriptionRequests::TSend send,
                           TSubscriptionRequests::TDisplay display, QWidget* parent)
    : look::TDialogForm(skins, lang, parent), requests_(std::move(send), std::move(display)) {
  info_ = new QLabel;
  info_->setObjectName("_lbinfo");  // its key depends on how many are asking
  user_ = new QLabel;
  user_->setObjectName("_lbuser");
  QFont bold = user_->font();
  bold.setBold(true);
  user_->setFont(bold);
  user_->setTextFormat(Qt::PlainText);  // a peer's address, never markup
  list_ = new QListWidget;
  list_->setObjectName("_checklist");
  list_->setFocusPolicy(Qt::StrongFocus);
  list_->setSelectionMode(QAbstractItemView::NoSelection);  // the check boxes are the choice
  list_->setSpacing(1);
  accept_ = look::DialogButton("btnok", true);
  reject_ = look::DialogButton("btdrop");
  later_ = look::DialogButton("btnskip");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(look::kEdge, look::kCaptionSpace, look::kEdge, 12);
  layout->setSpacing(6);
  layout->addWidget(info_);
  layout->addWidget(user_);
  layout->addWidget(list_, 1);
  layout->addStretch(0);
  look::AddButtonRow(*layout, {accept_, reject_, later_});
  setTabOrder(list_, accept_);
  setTabOrder(accept_, reject_);
  setTabOrder(reject_, later_);

  // A failed send (the connection just went) leaves the requests as they are.
  const auto guarded = [this](void (TSubscriptionRequests::*answer)()) {
    // The wrapper keeps an exception from the send out of Qt's signal dispatch and redraws from
    // the logic's state instead.
    return [this, answer] {
      try {
        (requests_.*answer)();
      } catch (const std::exception&) {
        Refresh();
      }
    };
  };
  connect(accept_, &QPushButton::clicked, this, guarded(&TSubscriptionRequests::Accept));
  connect(reject_, &QPushButton::clicked, this, guarded(&TSubscriptionRequests::Reject));
  // Deferring sends nothing, so it needs no guard.
  connect(later_, &QPushButton::clicked, this, [this] { requests_.DecideLater(); });
  connect(list_, &QListWidget::itemChanged, this, &Tfmsubscribe::ItemChanged);

  // SetView comes after every widget exists, because a call back into ShowRequests or HideRequests
  // runs Refresh on them.
  requests_.SetView(this);
  ApplyLanguage();
}

void Tfmsubscribe::ApplyLanguage() {
  look::TDialogForm::ApplyLanguage();
  Refresh();
}

void Tfmsubscribe::Refresh() {
  refreshing_ = true;
  const bool several = requests_.Several();
  info_->setText(look::Text(lang_, requests_.InfoKey()));
  // Entry 0 is select-all, so entry 1 is the first person. The label shows only for a single
  // request.
  user_->setText(QString::fromStdString(requests_.EntryText(1)));
  user_->setVisible(!several);
  list_->setVisible(several);
  const int entries = int(requests_.EntryCount());
  while (list_->count() > entries) delete list_->takeItem(list_->count() - 1);
  while (list_->count() < entries) {
    // Flags without ItemIsSelectable match the list's no-selection mode; only the check box
    // answers.
    auto* item = new QListWidgetItem(list_);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    // A count of 1 means row 0, select-all, was just created.
    if (list_->count() == 1) {
      QFont bold = item->font();
      bold.setBold(true);
      item->setFont(bold);  // select-all stands apart from the people
    }
  }
  for (int i = 0; i < entries; ++i) {
    QListWidgetItem* item = list_->item(i);
    item->setText(i == 0 ? look::Text(lang_, "allselect")
                         : QString::fromStdString(requests_.EntryText(size_t(i))));
    // Setting the state emits itemChanged, which refreshing_ makes ItemChanged ignore.
    item->setCheckState(requests_.Checked(size_t(i)) ? Qt::Checked : Qt::Unchecked);
  }
  // Only the height follows the logic, which knows how many rows its layout needs.
  setFixedSize(kWidth, requests_.Height());
  refreshing_ = false;
}

void Tfmsubscribe::ItemChanged(QListWidgetItem* item) {
  if (refreshing_) return;
  // Passes the row and its new state, then redraws every row from the logic, whose states may now
  // differ from the one click.
  requests_.ClickEntry(size_t(list_->row(item)), item->checkState() == Qt::Checked);
  Refresh();
}

void Tfmsubscribe::ShowRequests() {
  Refresh();
  // Gives the keyboard a current row in the list when it has none.
  if (requests_.Several() && list_->currentRow() < 0) list_->setCurrentRow(0);
  show();
  raise();
  accept_->setFocus();
}

void Tfmsubscribe::HideRequests() {
  Refresh();
  hide();
}

// Escape goes to the logic's Hide rather than closing the dialog directly, so the pending requests
// stay.
void Tfmsubscribe::reject() {
  requests_.Hide();
}

}  // namespace quillet::roster
