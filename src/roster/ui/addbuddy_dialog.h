// Tfmaddbuddy: adds a contact, with the group it goes into. TContactAdder checks the
// address and the list; a refused address shows its warning and takes the focus back.
#pragma once

#include <string>
#include <vector>

#include "look/ui/dialogparts.h"
#include "roster/contactdialogs.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace quillet::roster {

class Tfmaddbuddy : public look::TDialogForm {
  Q_OBJECT

 public:
  static constexpr int kWidth = 360, kHeight = 164;

  // `adder` outlives the dialog.
  Tfmaddbuddy(look::TSkinManager& skins, look::TLangManager& lang, TContactAdder& adder,
              QWidget* parent = nullptr);

  // Fills the group combo with these groups and "othergroup" (chosen), clears the address
  // and gives it the focus.
  void ShowDialog(const std::vector<std::string>& groups);

  QLineEdit* AddressEdit() const { return email_; }
  QComboBox* GroupCombo() const { return group_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  void accept() override;

 private:
  TContactAdder& adder_;
  QLineEdit* email_;
  QComboBox* group_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace quillet::roster
