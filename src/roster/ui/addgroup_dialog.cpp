/*
 * Builds the new-group dialog, a name box with OK and Cancel. On OK the typed name goes to
 * TGroupCreator, and the returned warning (empty on success) is passed to Finish along with the
 * box to refocus.
 */
#include "roster/ui/addgroup_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet::roster {

Tfmaddgroup::Tfmaddgroup(look::TSkinManager& skins, look::TLangManager& lang,
                         TGroupCreator& creator, QWidget* parent)
    : look::TDialogForm(skins, lang, parent), creator_(creator) {
  setFixedSize(kWidth, kHeight);
  auto* header = new QLabel;
  header->setObjectName("lbheader");
  auto* label = new QLabel;
  label->setObjectName("lbgrpname");
  name_ = new QLineEdit;
  name_->setObjectName("edgrpname");
  label->setBuddy(name_);
  ok_ = look::DialogButton("btnok", true);
  cancel_ = look::DialogButton("btncancel");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(look::kEdge, look::kCaptionSpace, look::kEdge, 12);
  layout->setSpacing(10);
  layout->addWidget(header);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addWidget(label);
  row->addWidget(name_, 1);
  layout->addLayout(row);
  layout->addStretch(1);
  look::AddButtonRow(*layout, {ok_, cancel_});
  setTabOrder(name_, ok_);
  setTabOrder(ok_, cancel_);

  // OK goes through the overridden accept(), so the name reaches the creator before Finish decides
  // what happens next.
  connect(ok_, &QPushButton::clicked, this, &Tfmaddgroup::accept);
  connect(cancel_, &QPushButton::clicked, this, &Tfmaddgroup::reject);
  ApplyLanguage();
}

void Tfmaddgroup::ShowDialog() {
  name_->clear();
  ShowWithFocus(*name_);
}

void Tfmaddgroup::accept() {
  // No trimming or emptiness check happens here; the creator gets the text exactly as typed.
  const std::string warning = creator_.Create(name_->text().toStdString());
  Finish(warning, *name_);
}

}  // namespace quillet::roster
