/*
 * Shared behaviour of the small dialogs: TDialogForm makes the window fixed, hides minimize and
 * maximize, follows the language manager while registered, and Finish either accepts or warns
 * through Warn. The free helpers build buttons and put them in a right-aligned row.
 */
#include "look/ui/dialogparts.h"

#include <QBoxLayout>
#include <QMessageBox>
#include <QPushButton>

#include "look/ui/translate.h"

namespace quillet::look {

TDialogForm::TDialogForm(TSkinManager& skins, TLangManager& lang, QWidget* parent)
    : TBaseForm(skins, parent), lang_(lang) {
  Sizable = false;
  _sysbtnmin->hide();
  _sysbtnmax->hide();
  Warn = [this](const std::string& key) {
    QMessageBox::warning(this, Text(lang_, "warning"), Text(lang_, key));
  };
  // Registered last so the manager only reaches a fully built form; the destructor unregisters so
  // no language change reaches a destroyed form.
  lang_.AddClient(this);
}

TDialogForm::~TDialogForm() {
  lang_.RemoveClient(this);
}

void TDialogForm::ApplyLanguage() {
  TranslateForm(*this, lang_);
}

void TDialogForm::ShowWithFocus(QWidget& field) {
  show();
  raise();
  activateWindow();
  field.setFocus();
}

// An empty warning accepts the dialog; Warn may have been cleared, and then only the focus goes
// back.
void TDialogForm::Finish(const std::string& warning, QWidget& field) {
  if (warning.empty()) {
    TBaseForm::accept();
    return;
  }
  if (Warn) Warn(warning);
  field.setFocus();
}

QPushButton* DialogButton(const char* name, bool is_default) {
  // Made without a parent; the caller must place it, as AddButtonRow does.
  auto* button = new QPushButton;
  button->setObjectName(name);
  button->setMinimumWidth(86);
  button->setAutoDefault(false);  // Enter always means the default button
  button->setDefault(is_default);
  return button;
}

void AddButtonRow(QBoxLayout& layout, std::initializer_list<QPushButton*> buttons) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  for (QPushButton* b : buttons) row->addWidget(b);
  layout.addLayout(row);
}

QString Text(const TLangManager& lang, const std::string& key) {
  return QString::fromStdString(lang.GetText(key));
}

}  // namespace quillet::look
