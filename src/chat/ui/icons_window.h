// TfmIcons: the emoticon picker. Two grids, the skin's standard set and the user's custom
// set, under a button of a conversation window; a click (or Enter) inserts the emoticon's
// first code at the caret of that window's edit field. The custom set is added to, edited
// and cleared through Tfmiconi; the table keeps the rules and the files.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/emoticons.h"
#include "look/langmanager.h"
#include "look/ui/baseform.h"

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QTextEdit;

namespace quillet::chat {

class Tfmiconi;

// Inserts text at the caret of an edit field (replacing its selection).
using TInsertText = std::function<void(const std::string& text)>;
// Targets that do nothing once the field is gone.
TInsertText InsertInto(QLineEdit& edit);
TInsertText InsertInto(QTextEdit& edit);

// Where a window of `size` goes for a button at `button` (global coordinates): below it,
// left edges aligned; above it when there is no room below; always inside `screen`.
QPoint PickerPosition(const QRect& button, const QSize& size, const QRect& screen);

// One grid of emoticons: cells of a fixed size in rows of kColumns, a current cell for the
// keyboard, and the frames of animated pictures.
class TEmoticonGrid : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCell = 28, kColumns = 9;
  // Larger pictures are shown scaled down to this side.
  static constexpr int kPictureSide = 24;

  struct TItem {
    size_t Index = 0;            // in the table
    std::vector<QImage> Frames;  // one unless animated
    std::vector<int> Delays;     // ms per frame
    QString Tip;
    size_t Frame = 0;
    int Elapsed = 0;
  };

  explicit TEmoticonGrid(QWidget* parent = nullptr);

  void SetItems(std::vector<TItem> items);
  int Count() const { return int(items_.size()); }
  const TItem& Item(int cell) const { return items_[size_t(cell)]; }
  int Rows() const { return (Count() + kColumns - 1) / kColumns; }
  QRect CellRect(int cell) const;
  int CellAt(QPoint pos) const;
  int Current() const { return current_; }
  void SetCurrent(int cell);
  // Advances the animated pictures by `ms`.
  void Animate(int ms);

  QSize sizeHint() const override;

  std::function<void(int cell)> OnPick;
  std::function<void(int cell, QPoint global)> OnMenu;
  // An arrow key leaving the grid: -1 up from the first row, +1 down from the last; the
  // column it left from.
  std::function<void(int direction, int column)> OnLeave;
  std::function<void(int cell)> OnCurrent;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  std::vector<TItem> items_;
  int current_ = -1;
  int hovered_ = -1;
  int pressed_ = -1;
};

class TfmIcons : public look::TBaseForm, public look::TLanguageClient {
  Q_OBJECT

 public:
  static constexpr int kMaxHeight = 326;
  static constexpr int kAnimationMs = 50;

  // One picker for the program. `table` and `codec` outlive it; the table's standard set is
  // filled from the skin when it has none.
  TfmIcons(look::TSkinManager& skins, look::TLangManager& lang, TEmoticonTable& table,
           IPictureCodec& codec, QWidget* parent = nullptr);
  ~TfmIcons() override;

  // Shows the picker under `button`; a chosen emoticon goes to `target`.
  void ShowFor(QWidget& button, TInsertText target);
  // Rebuilds both grids from the table (after a change made elsewhere).
  void Refresh();

  void ApplyLanguage() override;
  void ApplySkin(look::TSkinData& skin, bool on) override;

  TEmoticonGrid* StandardGrid() const { return standard_; }
  TEmoticonGrid* CustomGrid() const { return custom_; }
  QPushButton* AddButton() const { return add_; }
  QMenu* CustomMenu() const { return menu_; }
  Tfmiconi& IconDialog() const { return *dialog_; }
  // One step of the animation timer.
  void Animate() { Animate(kAnimationMs); }
  void Animate(int ms);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Pick(size_t index);
  void Layout();
  void MenuAction(int action);

  look::TLangManager& lang_;
  TEmoticonTable& table_;
  TInsertText target_;
  QLabel* standard_label_ = nullptr;
  QLabel* custom_label_;
  TEmoticonGrid* standard_;
  TEmoticonGrid* custom_;
  QPushButton* add_;
  QScrollArea* scroll_;
  QWidget* content_;
  QMenu* menu_;
  int menu_cell_ = -1;
  bool was_active_ = false;
  QTimer animation_;
  std::unique_ptr<Tfmiconi> dialog_;
};

}  // namespace quillet::chat
