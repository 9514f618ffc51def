/*
 * Builds and runs the dialog that adds a custom emoticon or edits one. It has a picture button
 * that opens a file chooser and shows a preview, a code field that is filtered as the user types,
 * and Ok and Cancel. ShowAdd or ShowEdit sets editing_, picture_ and picture_changed_ before
 * showing; LoadPictureFile replaces the picture bytes and marks them changed. accept hands the
 * bytes and code to the table through AddCustom, EditPicture or EditCode, chosen by those two
 * fields. A refused entry warns through Warn and keeps the dialog open; an accepted one calls
 * OnChanged and closes.
 */
#include "chat/ui/iconi_dialog.h"

#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "look/ui/translate.h"

namespace quillet::chat {
namespace {

QString Text(const look::TLangManager& lang, std::string_view key) {
  return QString::fromStdString(lang.GetText(key));
}

QPushButton* DialogButton(const char* name, bool is_default) {
  auto* button = new QPushButton;
  button->setObjectName(name);
  button->setMinimumWidth(86);
  button->setAutoDefault(false);  // Enter always means Ok
  button->setDefault(is_default);
  return button;
}

}  // namespace

// Only the name in front is translated; the extension list is the same in every language.
QString PictureFilter(const look::TLangManager& lang) {
  return Text(lang, "allpictures") + " (*.gif *.jpg *.jpeg *.png *.bmp)";
}

Tfmiconi::Tfmiconi(look::TSkinManager& skins, look::TLangManager& lang, TEmoticonTable& table,
                   IPictureCodec& codec, QWidget* parent)
    : TBaseForm(skins, parent), lang_(lang), table_(table), codec_(codec) {
  // A fixed-size window with no resizing and no minimize or maximize buttons.
  Sizable = false;
  _sysbtnmin->hide();
  _sysbtnmax->hide();
  setFixedSize(kWidth, kHeight);

  image_label_ = new QLabel;
  image_label_->setObjectName("lbimg");
  picture_button_ = new QToolButton;
  picture_button_->setObjectName("_btnpicture");  // shows the picture, no text of its own
  picture_button_->setFixedSize(kPreviewSide + 8, kPreviewSide + 8);
  picture_button_->setIconSize(QSize(kPreviewSide, kPreviewSide));
  picture_button_->setFocusPolicy(Qt::StrongFocus);
  // The buddy lets the label's shortcut move focus to the picture button.
  image_label_->setBuddy(picture_button_);
  code_label_ = new QLabel;
  code_label_->setObjectName("lbcharcode");
  code_ = new QLineEdit;
  code_->setObjectName("edcode");
  code_->setFixedWidth(150);
  code_label_->setBuddy(code_);
  ok_ = DialogButton("btnok", true);
  cancel_ = DialogButton("btncancel", false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 38, 16, 12);
  layout->setSpacing(10);
  // Each label above its field: the code's label is long in every language.
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(18);
  grid->setVerticalSpacing(6);
  grid->addWidget(image_label_, 0, 0);
  grid->addWidget(picture_button_, 1, 0, Qt::AlignLeft | Qt::AlignTop);
  grid->addWidget(code_label_, 0, 1);
  grid->addWidget(code_, 1, 1, Qt::AlignLeft | Qt::AlignTop);
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);
  layout->addStretch(1);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  row->addWidget(ok_);
  row->addWidget(cancel_);
  layout->addLayout(row);
  setTabOrder(picture_button_, code_);
  setTabOrder(code_, ok_);
  setTabOrder(ok_, cancel_);

  // Defaults for two public members that can be replaced after construction; every call site
  // checks them for empty before calling.
  Warn = [this](const std::string& key) {
    QMessageBox::warning(this, Text(lang_, "warning"), Text(lang_, key));
  };
  ChoosePicture = [this] {
    return QFileDialog::getOpenFileName(this, QString(), QString(), PictureFilter(lang_));
  };
  connect(picture_button_, &QToolButton::clicked, this, &Tfmiconi::Choose);
  connect(code_, &QLineEdit::textEdited, this, &Tfmiconi::FilterCode);
  connect(ok_, &QPushButton::clicked, this, &Tfmiconi::accept);
  connect(cancel_, &QPushButton::clicked, this, &Tfmiconi::reject);
  // Stays registered for language changes until the destructor removes it; ApplyLanguage runs once
  // now so the texts are set before the first show.
  lang_.AddClient(this);
  ApplyLanguage();
  // picture_ is still empty here, so the button starts with the "..." placeholder.
  ShowPreview();
}

Tfmiconi::~Tfmiconi() {
  lang_.RemoveClient(this);
}

void Tfmiconi::ApplyLanguage() {
  look::TranslateForm(*this, lang_);
}

void Tfmiconi::ShowAdd() {
  editing_.reset();
  picture_.clear();
  picture_changed_ = false;
  code_->clear();
  ShowPreview();
  ShowWithFocus();
}

void Tfmiconi::ShowEdit(size_t index) {
  // Standard entries (below StandardCount) and indexes past the table are ignored, and the dialog
  // is not shown. With 40 standard entries, index 40 is the first one that can be edited.
  if (index < table_.StandardCount() || index >= table_.Entries().size()) return;
  const TEmoticon& entry = table_.Entries()[index];
  editing_ = index;
  picture_ = entry.Image;
  picture_changed_ = false;
  // Only the first code is shown, and the entry must have at least one.
  code_->setText(QString::fromStdString(entry.Codes.front()));
  ShowPreview();
  ShowWithFocus();
}

void Tfmiconi::ShowWithFocus() {
  show();
  raise();
  activateWindow();
  // A new entry starts with its picture; an edited one most often changes its code.
  if (editing_) {
    code_->setFocus();
    code_->selectAll();
  } else {
    picture_button_->setFocus();
  }
}

bool Tfmiconi::LoadPictureFile(const QString& path) {
  QFile file(path);
  // A file that cannot be opened or is larger than kMaxPictureFile bytes leaves picture_ and
  // picture_changed_ as they were.
  if (!file.open(QIODevice::ReadOnly) || file.size() > qint64(TEmoticonTable::kMaxPictureFile))
    return false;
  const QByteArray bytes = file.readAll();
  // The bytes are kept undecoded; ShowPreview decodes them only for display.
  picture_.assign(bytes.constData(), size_t(bytes.size()));
  picture_changed_ = true;
  ShowPreview();
  return true;
}

void Tfmiconi::Choose() {
  if (!ChoosePicture) return;
  const QString path = ChoosePicture();
  if (!path.isEmpty()) LoadPictureFile(path);
  // Focus moves to the code field whether or not a file was chosen.
  code_->setFocus();
}

void Tfmiconi::ShowPreview() {
  QImage image;
  if (!picture_.empty()) {
    image.loadFromData(reinterpret_cast<const uchar*>(picture_.data()), int(picture_.size()));
  }
  // Empty bytes and bytes that do not decode both give a null image and the "..." text.
  if (image.isNull()) {
    picture_button_->setIcon(QIcon());
    picture_button_->setText("...");
    return;
  }
  // Only larger pictures are scaled: 128x64 becomes 64x32, while 32x32 stays as it is. The icon
  // size follows the image.
  if (image.width() > kPreviewSide || image.height() > kPreviewSide) {
    image = image.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  picture_button_->setText(QString());
  picture_button_->setIconSize(image.size());
  picture_button_->setIcon(QIcon(QPixmap::fromImage(image)));
}

// Connected to textEdited, so the setText below does not run it again. The caret is kept and
// clamped to the new length: a caret at 5 in six characters that filter down to four goes to 4.
void Tfmiconi::FilterCode() {
  const std::string typed = code_->text().toStdString();
  const std::string kept = FilterCodeInput(typed);
  if (kept == typed) return;
  const int cursor = code_->cursorPosition();
  code_->setText(QString::fromStdString(kept));
  code_->setCursorPosition(std::min(cursor, int(code_->text().size())));
}

void Tfmiconi::accept() {
  const std::string code = code_->text().toStdString();
  TEmoticonError error;
  // A new entry uses AddCustom. An edit with a new picture uses EditPicture, which also takes the
  // code. An edit that keeps the old picture changes only the code.
  if (!editing_) {
    error = table_.AddCustom(picture_, code, codec_);
  } else if (picture_changed_) {
    error = table_.EditPicture(*editing_, picture_, code, codec_);
  } else {
    error = table_.EditCode(*editing_, code);
  }
  if (error != TEmoticonError::None) {
    // NoPicture sends focus to the picture button and every other error to the code field; the
    // return keeps the dialog open.
    if (Warn) Warn(std::string(ErrorKey(error)));
    (error == TEmoticonError::NoPicture ? static_cast<QWidget*>(picture_button_) : code_)
        ->setFocus();
    return;
  }
  // Cleared before OnChanged, so the callback sees no entry being edited.
  editing_.reset();
  if (OnChanged) OnChanged();
  TBaseForm::accept();
}

}  // namespace quillet::chat
