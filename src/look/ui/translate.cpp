/*
 * Derives a window's key prefix from its class name, then sets the window title and the text of
 * each named child from the language. One call covers every label, button, group box and menu
 * action the window owns.
 */
#include "look/ui/translate.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QWidget>

namespace quillet::look {

std::string FormName(const QWidget& form) {
  std::string name = form.metaObject()->className();
  // Example: "ns::TAbout" drops everything up to the last "::", giving "TAbout", then its first
  // letter, giving "About".
  if (size_t colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  // The empty check keeps substr(1) from throwing std::out_of_range.
  return name.empty() ? name : name.substr(1);
}

void TranslateForm(QWidget& form, const TLangManager& lang) {
  const std::string prefix = FormName(form);
  if (auto caption = lang.FindText(prefix + ".caption")) {
    form.setWindowTitle(QString::fromStdString(*caption));
  }
  // Every object the window owns, in the order they were made (its "components").
  const QList<QObject*> owned = form.findChildren<QObject*>();
  for (QObject* o : owned) {
    const std::string name = o->objectName().toStdString();
    // Unnamed objects and names starting with '_' keep their texts; no key is looked up for them.
    if (name.empty() || name.front() == '_') continue;
    const QString text = QString::fromStdString(lang.GetText(prefix + "." + name));
    if (auto* label = qobject_cast<QLabel*>(o)) {
      label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(o)) {
      button->setText(text);  // push buttons, check boxes, radio buttons
    } else if (auto* group = qobject_cast<QGroupBox*>(o)) {
      group->setTitle(text);
    } else if (auto* action = qobject_cast<QAction*>(o)) {
      action->setText(text);  // menu items
    }
  }
}

}  // namespace quillet::look
