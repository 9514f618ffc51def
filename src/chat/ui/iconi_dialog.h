// Tfmiconi: adds a custom emoticon (a picture and its code) or edits one. The table decides;
// a refused entry shows its warning and the dialog stays open.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "chat/emoticons.h"
#include "look/langmanager.h"
#include "look/ui/baseform.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quillet::chat {

class Tfmiconi : public look::TBaseForm, public look::TLanguageClient {
  Q_OBJECT

 public:
  static constexpr int kWidth = 380, kHeight = 186;
  static constexpr int kPreviewSide = 64;

  // `table` and `codec` outlive the dialog.
  Tfmiconi(look::TSkinManager& skins, look::TLangManager& lang, TEmoticonTable& table,
           IPictureCodec& codec, QWidget* parent = nullptr);
  ~Tfmiconi() override;

  // Empty fields, for a new entry.
  void ShowAdd();
  // The custom entry at `index` of the table: its code and picture; a new picture replaces it.
  void ShowEdit(size_t index);
  // Reads a picture file into the dialog; false (and no change) when it cannot be read.
  bool LoadPictureFile(const QString& path);

  void ApplyLanguage() override;
  // Ok and Enter.
  void accept() override;

  std::optional<size_t> Editing() const { return editing_; }
  const std::string& Picture() const { return picture_; }
  QLineEdit* CodeEdit() const { return code_; }
  QToolButton* PictureButton() const { return picture_button_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  // The warning box (title "warning"); tests put their own in place.
  std::function<void(const std::string& key)> Warn;
  // The open dialog for a picture file; an empty text when nothing was chosen.
  std::function<QString()> ChoosePicture;
  // After the table took an entry.
  std::function<void()> OnChanged;

 private:
  void Choose();
  void ShowPreview();
  void FilterCode();
  void ShowWithFocus();

  look::TLangManager& lang_;
  TEmoticonTable& table_;
  IPictureCodec& codec_;
  std::optional<size_t> editing_;
  std::string picture_;
  bool picture_changed_ = false;
  QLabel* image_label_;
  QLabel* code_label_;
  QToolButton* picture_button_;
  QLineEdit* code_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

// The filter of the open dialog: every picture type the table takes.
QString PictureFilter(const look::TLangManager& lang);

}  // namespace quillet::chat
