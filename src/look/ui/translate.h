// TranslateForm: the language's captions for one window and its controls. The form name is
// the window's class name without its namespace and first letter (TfmChatLog: fmChatLog);
// a control's key is form name + "." + its object name.
#pragma once

#include <string>

#include "look/langmanager.h"

class QWidget;

namespace quillet::look {

// The key prefix of a window: its class name without namespace and first letter.
std::string FormName(const QWidget& form);

// Sets the window title from "<form>.caption" when the language has it, and the text of
// every label, check box, button, group box and menu item whose object name does not start
// with "_" ("?" + key when the language has none). Other controls keep their texts.
void TranslateForm(QWidget& form, const TLangManager& lang);

}  // namespace quillet::look
