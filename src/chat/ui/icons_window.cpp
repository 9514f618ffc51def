/*
 * Implements the emoticon picker. TEmoticonGrid draws fixed cells, tracks hover, press and a
 * keyboard current cell, and steps multi-frame pictures. It reports picks, menu requests, changes
 * of the current cell and arrow exits through callbacks. TfmIcons splits the table into two grids
 * in Refresh. Standard entries use the skin's picture when it has one; all others decode the
 * stored bytes. The popup then sizes itself up to kMaxHeight. Grid callbacks move focus between
 * the grids, scroll the current cell into view, insert a picked code through target_ and open the
 * custom menu. A timer animates only while the popup is shown.
 */
#include "chat/ui/icons_window.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

#include "chat/ui/iconi_dialog.h"
#include "chat/ui/qtpictures.h"
#include "look/ui/translate.h"

namespace quillet::chat {
namespace {

// Frames of a picture; GIF delays of 0 or less mean the usual 100 ms.
constexpr int kDefaultDelay = 100;
// A long animation is cut off after 200 frames.
constexpr int kMaxFrames = 200;
// Popup margins: kEdge on the sides and bottom, and kCaptionSpace above for the caption.
constexpr int kEdge = 10;
constexpr int kCaptionSpace = 38;

void Decode(const std::string& bytes, TEmoticonGrid::TItem& item) {
  // fromRawData wraps the string's bytes without copying; the buffer and reader only live during
  // this call.
  QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Stops when a read fails, the format is not animated, nothing more can be read, or kMaxFrames
  // is reached. Bytes that decode to nothing leave Frames empty, and the cell is drawn blank.
  while (int(item.Frames.size()) < kMaxFrames) {
    QImage frame = reader.read();
    if (frame.isNull()) break;
    const int delay = reader.nextImageDelay();
    item.Frames.push_back(std::move(frame));
    // Delays stay one to one with Frames, because Animate indexes both with the same Frame.
    item.Delays.push_back(delay > 0 ? delay : kDefaultDelay);
    if (!reader.supportsAnimation() || !reader.canRead()) break;
  }
}

// The tooltip lists all of the entry's codes, separated by spaces.
QString Tip(const TEmoticon& entry) {
  QStringList codes;
  for (const std::string& code : entry.Codes) codes << QString::fromStdString(code);
  return codes.join(' ');
}

}  // namespace

TInsertText InsertInto(QLineEdit& edit) {
  // The QPointer turns null when the field is destroyed, so a target kept after its window closed
  // does nothing.
  return [field = QPointer<QLineEdit>(&edit)](const std::string& text) {
    if (field) field->insert(QString::fromStdString(text));
  };
}

TInsertText InsertInto(QTextEdit& edit) {
  return [field = QPointer<QTextEdit>(&edit)](const std::string& text) {
    if (field) field->insertPlainText(QString::fromStdString(text));
  };
}

// The popup goes below the button, or above it when the bottom would pass the screen, and is then
// clamped. Example: a screen 1080 high, a button with bottom 1000 and a window 300 high. 1001 +
// 300 > 1080, so y becomes top - 300. The max() keeps the upper bound at or above the lower one,
// so a window larger than the screen is pinned to its top-left corner.
QPoint PickerPosition(const QRect& button, const QSize& size, const QRect& screen) {
  int x = button.left();
  int y = button.bottom() + 1;
  if (y + size.height() > screen.bottom() + 1) y = button.top() - size.height();
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
  return {x, y};
}

// --- TEmoticonGrid ---

TEmoticonGrid::TEmoticonGrid(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TEmoticonGrid::SetItems(std::vector<TItem> items) {
  items_ = std::move(items);
  // Keeps the current cell inside the new items. With no items, Count() - 1 is -1, so current_
  // becomes -1. Hover and press pointed at old cells and are dropped.
  current_ = std::min(current_, Count() - 1);
  hovered_ = pressed_ = -1;
  // The size comes from the row count, so the content and the scroll range grow with the items.
  setFixedSize(sizeHint());
  update();
}

QSize TEmoticonGrid::sizeHint() const {
  // The extra pixel holds the closing right and bottom lines of the lattice: 9 * 28 + 1 = 253
  // wide.
  return {kColumns * kCell + 1, Rows() * kCell + 1};
}

QRect TEmoticonGrid::CellRect(int cell) const {
  // Cells run row by row, so cell 10 is column 1, row 1, at (28, 28). The rect is one pixel larger
  // to take in the shared border line.
  return {(cell % kColumns) * kCell, (cell / kColumns) * kCell, kCell + 1, kCell + 1};
}

int TEmoticonGrid::CellAt(QPoint pos) const {
  // Points right of the last column, or on no filled cell (including below the last row), give -1
  // through the Count check.
  if (pos.x() < 0 || pos.y() < 0 || pos.x() >= kColumns * kCell) return -1;
  const int cell = (pos.y() / kCell) * kColumns + pos.x() / kCell;
  return cell < Count() ? cell : -1;
}

void TEmoticonGrid::SetCurrent(int cell) {
  // -1 clears the current cell. OnCurrent fires only for a real cell, and only when it changes.
  cell = std::clamp(cell, -1, Count() - 1);
  if (cell == current_) return;
  current_ = cell;
  update();
  if (cell >= 0 && OnCurrent) OnCurrent(cell);
}

void TEmoticonGrid::Animate(int ms) {
  bool changed = false;
  for (TItem& item : items_) {
    // Single pictures never advance. The loop catches up over several frames. With 100 ms delays,
    // 90 elapsed plus 50 gives 140: one step, and 40 is left. Every delay is positive, so the loop
    // ends.
    if (item.Frames.size() < 2) continue;
    item.Elapsed += ms;
    while (item.Elapsed >= item.Delays[item.Frame]) {
      item.Elapsed -= item.Delays[item.Frame];
      item.Frame = (item.Frame + 1) % item.Frames.size();
      changed = true;
    }
  }
  if (changed) update();
}

void TEmoticonGrid::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QColor line(0, 0, 0, 28);
  const QColor accent = palette().color(QPalette::Highlight);
  p.fillRect(rect(), QColor(255, 255, 255, 235));
  for (int i = 0; i < Count(); ++i) {
    const QRect cell = CellRect(i).adjusted(0, 0, -1, -1);
    // The current cell shows only while the grid has focus; hover uses a lighter fill.
    const bool current = i == current_ && hasFocus();
    if (current || i == hovered_) {
      QColor fill = accent;
      fill.setAlpha(current ? 70 : 36);
      p.fillRect(cell.adjusted(1, 1, 0, 0), fill);
    }
    const TItem& item = items_[size_t(i)];
    if (!item.Frames.empty()) {
      const QImage& image = item.Frames[item.Frame];
      // deviceIndependentSize divides by the image's device pixel ratio, so a high-density picture
      // is drawn at its logical size.
      QSizeF size = image.deviceIndependentSize();
      if (size.width() > kPictureSide || size.height() > kPictureSide)
        size.scale(kPictureSide, kPictureSide, Qt::KeepAspectRatio);
      // Centred in the kCell square: a 24x24 picture starts (28 - 24) / 2 + 0.5 = 2.5 pixels in
      // from the cell's corner.
      const QRectF target(cell.left() + (kCell - size.width()) / 2.0 + 0.5,
                          cell.top() + (kCell - size.height()) / 2.0 + 0.5, size.width(),
                          size.height());
      p.drawImage(target, image);
    }
  }
  // The lattice over the whole rows, so a short last row keeps the grid's outline.
  p.setPen(line);
  const int rows = Rows();
  for (int r = 0; r <= rows; ++r) p.drawLine(0, r * kCell, kColumns * kCell, r * kCell);
  for (int c = 0; c <= kColumns; ++c) p.drawLine(c * kCell, 0, c * kCell, rows * kCell);
  if (current_ >= 0 && hasFocus()) {
    p.setPen(QPen(accent, 1));
    p.drawRect(CellRect(current_).adjusted(0, 0, -1, -1));
  }
}

void TEmoticonGrid::mouseMoveEvent(QMouseEvent* event) {
  // The tooltip is shown only on entering a new cell; its cell rect makes Qt hide it once the
  // mouse leaves that cell.
  const int cell = CellAt(event->position().toPoint());
  if (cell != hovered_) {
    hovered_ = cell;
    update();
    if (cell >= 0) {
      QToolTip::showText(event->globalPosition().toPoint(), items_[size_t(cell)].Tip, this,
                         CellRect(cell));
    }
  }
}

void TEmoticonGrid::mousePressEvent(QMouseEvent* event) {
  // Only a left press on a cell is remembered; any other press resets pressed_.
  pressed_ = event->button() == Qt::LeftButton ? CellAt(event->position().toPoint()) : -1;
  if (pressed_ >= 0) SetCurrent(pressed_);
}

void TEmoticonGrid::mouseReleaseEvent(QMouseEvent* event) {
  const int cell = CellAt(event->position().toPoint());
  // A pick needs the press and the release on the same cell, so dragging off a cell cancels it.
  const bool pick = event->button() == Qt::LeftButton && cell >= 0 && cell == pressed_;
  pressed_ = -1;
  if (pick && OnPick) OnPick(cell);
}

void TEmoticonGrid::leaveEvent(QEvent*) {
  hovered_ = -1;
  update();
}

void TEmoticonGrid::keyPressEvent(QKeyEvent* event) {
  if (Count() == 0) {
    QWidget::keyPressEvent(event);
    return;
  }
  // With no current cell, the keys start from cell 0.
  const int cell = std::max(current_, 0);
  const int column = cell % kColumns;
  switch (event->key()) {
    case Qt::Key_Left:
      SetCurrent(std::max(cell - 1, 0));
      break;
    case Qt::Key_Right:
      SetCurrent(std::min(cell + 1, Count() - 1));
      break;
    case Qt::Key_Up:
      // Up from the first row, or Down from the last, leaves through OnLeave. Otherwise Down stops
      // at the last item of a short last row. With 20 items, Down from cell 12 gives min(21, 19) =
      // 19.
      if (cell < kColumns) {
        if (OnLeave) OnLeave(-1, column);
      } else {
        SetCurrent(cell - kColumns);
      }
      break;
    case Qt::Key_Down:
      if (cell / kColumns == Rows() - 1) {
        if (OnLeave) OnLeave(+1, column);
      } else {
        SetCurrent(std::min(cell + kColumns, Count() - 1));
      }
      break;
    case Qt::Key_Home:
      SetCurrent(0);
      break;
    case Qt::Key_End:
      SetCurrent(Count() - 1);
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (current_ >= 0 && OnPick) OnPick(current_);
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

void TEmoticonGrid::contextMenuEvent(QContextMenuEvent* event) {
  int cell = CellAt(event->pos());
  QPoint global = event->globalPos();
  // The menu key opens the menu at the current cell's centre instead of the mouse position.
  if (event->reason() == QContextMenuEvent::Keyboard) {
    cell = current_;
    if (cell >= 0) global = mapToGlobal(CellRect(cell).center());
  }
  if (cell < 0 || !OnMenu) return;
  SetCurrent(cell);
  OnMenu(cell, global);
}

void TEmoticonGrid::focusInEvent(QFocusEvent* event) {
  // Focus arriving with no current cell selects the first one.
  if (current_ < 0 && Count() > 0) SetCurrent(0);
  QWidget::focusInEvent(event);
  update();
}

void TEmoticonGrid::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

// --- TfmIcons ---

TfmIcons::TfmIcons(look::TSkinManager& skins, look::TLangManager& lang, TEmoticonTable& table,
                   IPictureCodec& codec, QWidget* parent)
    : TBaseForm(skins, parent), lang_(lang), table_(table) {
  // A frameless popup that grabs the mouse while shown; mousePressEvent closes it on a press
  // outside.
  setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  Sizable = false;
  _sysbtnmin->hide();
  _sysbtnmax->hide();

  standard_label_ = new QLabel;
  standard_label_->setObjectName("lbstandard");
  custom_label_ = new QLabel;
  custom_label_->setObjectName("lbcustom");
  standard_ = new TEmoticonGrid;
  standard_->setObjectName("_gridstandard");
  custom_ = new TEmoticonGrid;
  custom_->setObjectName("_gridcustom");
  add_ = new QPushButton("+");
  add_->setObjectName("_btnadd");  // its "+" is the same in every language
  add_->setAutoDefault(false);
  add_->setFixedSize(24, 20);

  content_ = new QWidget;
  content_->setObjectName("_content");
  content_->setAutoFillBackground(false);
  auto* inner = new QVBoxLayout(content_);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(4);
  inner->addWidget(standard_label_);
  inner->addWidget(standard_);
  inner->addSpacing(6);
  auto* custom_row = new QHBoxLayout;
  custom_row->setContentsMargins(0, 0, 0, 0);
  custom_row->addWidget(custom_label_, 1);
  custom_row->addWidget(add_);
  inner->addLayout(custom_row);
  inner->addWidget(custom_);
  inner->addStretch(1);

  scroll_ = new QScrollArea;
  scroll_->setObjectName("_scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  // The width never scrolls; Layout sizes the form to the grid instead. The transparent area and
  // viewport let the form's background show through.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setStyleSheet(
      "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  scroll_->setWidget(content_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kEdge, kCaptionSpace, kEdge, kEdge);
  layout->addWidget(scroll_);
  setTabOrder(standard_, custom_);
  setTabOrder(custom_, add_);

  menu_ = new QMenu(this);
  // The order matters: MenuAction reads 0 as insert, 1 as edit and anything else as delete.
  const char* const actions[] = {"mnToChat", "mnEdit", "mnDelete"};
  for (int i = 0; i < 3; ++i) {
    QAction* action = menu_->addAction(QString());
    action->setObjectName(actions[i]);
    connect(action, &QAction::triggered, this, [this, i] { MenuAction(i); });
  }

  // The dialog is owned by the unique_ptr and has no parent widget. Its OnChanged rebuilds the
  // grids after the table changes.
  dialog_ = std::make_unique<Tfmiconi>(skins, lang, table, codec);
  dialog_->OnChanged = [this] { Refresh(); };

  const auto pick = [this](TEmoticonGrid* grid) {
    // A cell maps back to its table index through Item(cell).Index, because the grids split the
    // table in two.
    return [this, grid](int cell) { Pick(grid->Item(cell).Index); };
  };
  standard_->OnPick = pick(standard_);
  custom_->OnPick = pick(custom_);
  custom_->OnMenu = [this](int cell, QPoint global) {
    menu_cell_ = cell;
    menu_->popup(global);
  };
  // Moves focus into the other grid at the same column, in its first or last row, clamped to its
  // last item. An empty grid leaves focus where it is. Standard passes on only downward exits, and
  // custom only upward ones.
  const auto cross = [](TEmoticonGrid* to, bool first_row) {
    return [to, first_row](int, int column) {
      if (to->Count() == 0) return;
      const int row = first_row ? 0 : to->Rows() - 1;
      to->SetCurrent(std::min(row * TEmoticonGrid::kColumns + column, to->Count() - 1));
      to->setFocus(Qt::OtherFocusReason);
    };
  };
  standard_->OnLeave = [this, cross](int direction, int column) {
    if (direction > 0) cross(custom_, true)(direction, column);
  };
  custom_->OnLeave = [this, cross](int direction, int column) {
    if (direction < 0) cross(standard_, false)(direction, column);
  };
  for (TEmoticonGrid* grid : {standard_, custom_}) {
    grid->OnCurrent = [this, grid](int cell) {
      // Scrolls so the new current cell's centre, mapped into content coordinates, is visible with
      // a margin of one cell height.
      const QPoint at = grid->mapTo(content_, grid->CellRect(cell).center());
      scroll_->ensureVisible(at.x(), at.y(), 0, TEmoticonGrid::kCell);
    };
  }
  connect(add_, &QPushButton::clicked, this, [this] {
    // The popup closes before the dialog appears.
    close();
    dialog_->ShowAdd();
  });
  animation_.setInterval(kAnimationMs);
  connect(&animation_, &QTimer::timeout, this, [this] { Animate(); });

  lang_.AddClient(this);
  // Without a skin, the table's standard set is left as it is.
  if (skins.Skin() != nullptr) FillStandardEmoticons(table_, *skins.Skin());
  ApplyLanguage();
  Refresh();
}

TfmIcons::~TfmIcons() {
  lang_.RemoveClient(this);
}

void TfmIcons::ApplyLanguage() {
  look::TranslateForm(*this, lang_);
  setWindowTitle(QString());  // the grids' titles say it all
}

void TfmIcons::ApplySkin(look::TSkinData& skin, bool on) {
  TBaseForm::ApplySkin(skin, on);
  // Constructing: the grids do not exist yet.
  if (on && standard_label_ != nullptr) Refresh();
}

void TfmIcons::Refresh() {
  std::vector<TEmoticonGrid::TItem> standard, custom;
  const look::TSkinData* skin = Skins().Skin();
  const auto& entries = table_.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TEmoticon& entry = entries[i];
    TEmoticonGrid::TItem item;
    item.Index = i;
    item.Tip = Tip(entry);
    const bool is_standard = i < table_.StandardCount();
    // Skin pictures are looked up only for standard entries. A missing or null one falls back to
    // decoding the stored bytes, as custom entries always do.
    const QImage* drawn = is_standard && skin ? skin->FindPicture(entry.FileName) : nullptr;
    if (drawn != nullptr && !drawn->isNull()) {
      item.Frames.push_back(*drawn);  // the skin's own, crisp at its ratio
      item.Delays.push_back(kDefaultDelay);
    } else {
      Decode(entry.Image, item);
    }
    (is_standard ? standard : custom).push_back(std::move(item));
  }
  standard_->SetItems(std::move(standard));
  custom_->SetItems(std::move(custom));
  // An empty custom grid is hidden; its label and the + button stay.
  custom_->setVisible(custom_->Count() > 0);
  Layout();
}

void TfmIcons::Layout() {
  content_->adjustSize();
  // Height comes from the layout's hint. Above kMaxHeight the popup is capped and the scrollbar's
  // width plus 4 is added. Content 400 high gives full = 448, a height of 326, and a width of 20 +
  // 253 + bar.
  const int content_height = content_->layout()->sizeHint().height();
  const int full = kCaptionSpace + content_height + kEdge;
  const int height = std::min(full, kMaxHeight);
  const int bar = full > kMaxHeight ? scroll_->verticalScrollBar()->sizeHint().width() + 4 : 0;
  setFixedSize(2 * kEdge + standard_->width() + bar, height);
}

void TfmIcons::ShowFor(QWidget& button, TInsertText target) {
  target_ = std::move(target);
  Refresh();
  const QRect at(button.mapToGlobal(QPoint(0, 0)), button.size());
  const QScreen* screen = button.screen();
  // With no screen, the area is the popup's own size at the button's corner, which pins the popup
  // to the button's top-left.
  const QRect area = screen ? screen->availableGeometry() : QRect(at.topLeft(), size());
  move(PickerPosition(at, size(), area));
  show();
  raise();
  activateWindow();
  standard_->setFocus(Qt::PopupFocusReason);
}

void TfmIcons::Pick(size_t index) {
  if (index >= table_.Entries().size()) return;
  // The first code is copied out before close() and inserted after it.
  const std::string code = table_.Entries()[index].Codes.front();
  close();
  if (target_) target_(code);
}

void TfmIcons::MenuAction(int action) {
  // A cell beyond a grid that has shrunk is ignored; clearing menu_cell_ makes a repeated action
  // do nothing.
  if (menu_cell_ < 0 || menu_cell_ >= custom_->Count()) return;
  const size_t index = custom_->Item(menu_cell_).Index;
  menu_cell_ = -1;
  switch (action) {
    case 0:
      Pick(index);
      break;
    case 1:
      close();
      dialog_->ShowEdit(index);
      break;
    default:
      // A failed delete warns with the "writeerror" text through the dialog's Warn; the grids are
      // rebuilt either way.
      if (!table_.Delete(index) && dialog_->Warn) dialog_->Warn("writeerror");
      Refresh();
      break;
  }
}

void TfmIcons::Animate(int ms) {
  standard_->Animate(ms);
  custom_->Animate(ms);
}

void TfmIcons::showEvent(QShowEvent* event) {
  TBaseForm::showEvent(event);
  // Reset on each show, so a deactivation before the popup was ever active does not close it.
  was_active_ = false;
  animation_.start();
}

void TfmIcons::hideEvent(QHideEvent* event) {
  animation_.stop();
  TBaseForm::hideEvent(event);
}

void TfmIcons::mousePressEvent(QMouseEvent* event) {
  // A popup sees the press that lands elsewhere; the window base would start a move.
  if (!rect().contains(event->position().toPoint())) {
    close();
    return;
  }
  TBaseForm::mousePressEvent(event);
}

bool TfmIcons::event(QEvent* event) {
  // Gone with the focus, but not for its own menu.
  if (event->type() == QEvent::WindowActivate) was_active_ = true;
  // Closes only after the popup has been active, and not while its own context menu holds
  // activation.
  if (event->type() == QEvent::WindowDeactivate && was_active_ && isVisible() &&
      !menu_->isVisible()) {
    close();
  }
  return TBaseForm::event(event);
}

}  // namespace quillet::chat
