// Tfmaddgroup: creates a local contact group. TGroupCreator decides; a refused name shows
// its warning and the edit box keeps the focus.
#pragma once

#include "look/ui/dialogparts.h"
#include "roster/contactdialogs.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillet::roster {

class Tfmaddgroup : public look::TDialogForm {
  Q_OBJECT

 public:
  static constexpr int kWidth = 340, kHeight = 136;

  // `creator` outlives the dialog.
  Tfmaddgroup(look::TSkinManager& skins, look::TLangManager& lang, TGroupCreator& creator,
              QWidget* parent = nullptr);

  // Clears the edit box and gives it the focus.
  void ShowDialog();

  QLineEdit* NameEdit() const { return name_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  // Enter.
  void accept() override;

 private:
  TGroupCreator& creator_;
  QLineEdit* name_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace quillet::roster
