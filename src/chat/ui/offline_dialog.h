// Tfmdofflinemsg: the notice that a message to an offline contact waits on the server, with
// a box that stops it for the account.
#pragma once

#include "look/ui/dialogparts.h"

class QCheckBox;

namespace quillet::chat {

class Tfmdofflinemsg : public look::TDialogForm {
  Q_OBJECT

 public:
  Tfmdofflinemsg(look::TSkinManager& skins, look::TLangManager& lang, QWidget* parent = nullptr);

  // Shows the notice modally; true when the do-not-show-again box was ticked.
  bool Ask();
  QCheckBox* NotAgain() const { return not_again_; }

 private:
  QCheckBox* not_again_;
};

}  // namespace quillet::chat
