/*
 * Builds the add-contact dialog and, when OK is pressed, hands the typed address and chosen group
 * to TContactAdder. The adder's returned warning is empty on success, and it decides whether the
 * address is cleared before Finish gets it.
 */
#include "roster/ui/addbuddy_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet::roster {

Tfmaddbuddy::Tfmaddbuddy(look::TSkinManager& skins, look::TLangManager& lang, TContactAdder& adder,
                         QWidget* parent)
    : look::TDialogForm(skins, lang, parent), adder_(adder) {
  setFixedSize(kWidth, kHeight);
  auto* header = new QLabel;
  header->setObjectName("lbheader");
  auto* email_label = new QLabel;
  email_label->setObjectName("lbemail");
  auto* group_label = new QLabel;
  group_label->setObjectName("lbgroup");
  email_ = new QLineEdit;
  email_->setObjectName("edemail");
  email_->setPlaceholderText("user@example.org");
  email_label->setBuddy(email_);
  group_ = new QComboBox;
  group_->setObjectName("cbgroup");
  group_->setEditable(true);  // a new group's name may be typed in
  // Typed text is not added to the list, yet currentText() still returns it, which is how accept()
  // reads a new group's name.
  group_->setInsertPolicy(QComboBox::NoInsert);
  group_label->setBuddy(group_);
  ok_ = look::DialogButton("btnok", true);
  cancel_ = look::DialogButton("btcancel");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(look::kEdge, look::kCaptionSpace, look::kEdge, 12);
  layout->setSpacing(10);
  layout->addWidget(header);
  auto* form = new QFormLayout;
  form->setHorizontalSpacing(8);
  form->setVerticalSpacing(8);
  form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(email_label, email_);
  form->addRow(group_label, group_);
  layout->addLayout(form);
  layout->addStretch(1);
  look::AddButtonRow(*layout, {ok_, cancel_});
  setTabOrder(email_, group_);
  setTabOrder(group_, ok_);
  setTabOrder(ok_, cancel_);

  connect(ok_, &QPushButton::clicked, this, &Tfmaddbuddy::accept);
  connect(cancel_, &QPushButton::clicked, this, &Tfmaddbuddy::reject);
  ApplyLanguage();
}

void Tfmaddbuddy::ShowDialog(const std::vector<std::string>& groups) {
  group_->clear();
  const std::string other = lang_.GetText("othergroup");
  for (const std::string& g : TContactAdder::GroupEntries(groups, other)) {
    group_->addItem(QString::fromStdString(g));
  }
  // Chooses the last entry as the default group.
  group_->setCurrentIndex(group_->count() - 1);
  email_->clear();
  ShowWithFocus(*email_);
}

void Tfmaddbuddy::accept() {
  const std::string warning =
      adder_.Add(email_->text().toStdString(), group_->currentText().toStdString(),
                 lang_.GetText("othergroup"));
  // A refused address stays in the box so the user can correct it; only an accepted one is cleared
  // for the next entry.
  if (warning.empty()) email_->clear();
  Finish(warning, *email_);
}

}  // namespace quillet::roster
