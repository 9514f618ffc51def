// What the small dialogs share: a fixed skinned window without minimize and
// maximize buttons, their button row, and the warning box for a refused entry.
#pragma once

#include <QString>
#include <functional>
#include <initializer_list>
#include <string>

#include "look/langmanager.h"
#include "look/ui/baseform.h"

class QBoxLayout;
class QPushButton;

namespace quillet::look {

// Shows the language text of a warning key; tests put their own in place of the box.
using TWarn = std::function<void(const std::string& key)>;

// A fixed skinned dialog (no minimize, maximize or sizing zones) taking its texts from the
// language manager. Subclasses call ApplyLanguage once their controls exist.
class TDialogForm : public TBaseForm, public TLanguageClient {
 public:
  TDialogForm(TSkinManager& skins, TLangManager& lang, QWidget* parent);
  ~TDialogForm() override;

  void ApplyLanguage() override;

  // The warning box; tests replace it.
  TWarn Warn;

 protected:
  void ShowWithFocus(QWidget& field);
  // After OK: closes on success, else warns and gives the focus back to `field`.
  void Finish(const std::string& warning, QWidget& field);

  TLangManager& lang_;
};

// Space under the caption strip and along the edges.
inline constexpr int kCaptionSpace = 38;
inline constexpr int kEdge = 16;

// A push button named for its language key; the first of the row is the default (Enter).
QPushButton* DialogButton(const char* name, bool is_default = false);
// The buttons at the right of a new row of the layout.
void AddButtonRow(QBoxLayout& layout, std::initializer_list<QPushButton*> buttons);

QString Text(const TLangManager& lang, const std::string& key);

}  // namespace quillet::look
