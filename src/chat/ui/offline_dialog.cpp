/*
 * Builds the offline-message notice as a fixed-width form with a wrapping text label, a
 * do-not-show-again box and a single OK button that accepts. Ask runs it modally and reports the
 * box's state once the dialog closes.
 */
#include "chat/ui/offline_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillet::chat {

Tfmdofflinemsg::Tfmdofflinemsg(look::TSkinManager& skins, look::TLangManager& lang, QWidget* parent)
    : TDialogForm(skins, lang, parent) {
  setFixedWidth(360);
  auto* text = new QLabel;
  text->setObjectName("lboffline");
  text->setWordWrap(true);
  // The box's own text is its label, so clicking the words toggles it too.
  not_again_ = new QCheckBox;
  not_again_->setObjectName("lbnotagain");
  QPushButton* ok = look::DialogButton("btnok", true);
  connect(ok, &QPushButton::clicked, this, &Tfmdofflinemsg::accept);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(look::kEdge, look::kCaptionSpace, look::kEdge, 12);
  layout->setSpacing(12);
  layout->addWidget(text);
  layout->addWidget(not_again_);
  look::AddButtonRow(*layout, {ok});
  setTabOrder(not_again_, ok);
  ApplyLanguage();
  adjustSize();
}

bool Tfmdofflinemsg::Ask() {
  // The box is cleared before each showing, so an earlier tick never carries over into the next
  // answer.
  not_again_->setChecked(false);
  exec();
  return not_again_->isChecked();
}

}  // namespace quillet::chat
