/*
 * Binds a TRoster to a Qt widget. The constructor wires the roster's callbacks for invalidation,
 * animation, focus, hot-track and edit-area queries, and editor show, move and hide to this
 * widget, the painter and a child QLineEdit. Qt's mouse, wheel and key events then become the
 * roster's own calls. Painting first flushes any pending order or layout, then draws the
 * background tile and each shown entry through OnItemPaint or OnGroupPaint, moved to the entry's
 * origin. A timer drives AnimationStep until it reports nothing left, and the event filter turns
 * the editor's Enter, Escape and focus loss into ConfirmEdit or CancelEdit.
 */
#include "roster/ui/rosterwidget.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>
#include <chrono>

namespace quillet::roster {

namespace {

// Milliseconds on the steady clock, the roster's clock when the caller passes none, so animations
// do not jump when the wall clock is set.
int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Any button other than right or middle, extra side buttons included, counts as left.
TMouseButton Button(Qt::MouseButton b) {
  if (b == Qt::RightButton) return TMouseButton::mbRight;
  if (b == Qt::MiddleButton) return TMouseButton::mbMiddle;
  return TMouseButton::mbLeft;
}

// TRect's Right and Bottom are treated as exclusive while QRect(QPoint, QPoint) takes inclusive
// corners, hence the minus one: Left 10 and Right 30 give a QRect 20 wide.
QRect ToQRect(const TRect& r) {
  return QRect(QPoint(r.Left, r.Top), QPoint(r.Right - 1, r.Bottom - 1));
}

}  // namespace

TRosterView::TRosterView(const look::TSkinManager& skins, QWidget* parent, TRoster::TClock clock)
    : QWidget(parent),
      skins_(skins),
      roster_(clock ? std::move(clock) : TRoster::TClock(MonotonicMs)),
      painter_(skins),
      editor_(new QLineEdit(this)) {
  // Strong focus lets the list take keyboard focus, so keyPressEvent gets the navigation keys.
  setFocusPolicy(Qt::StrongFocus);
  // Tracking delivers moves with no button held, which the roster needs for hot tracking.
  setMouseTracking(true);
  // paintEvent covers every exposed pixel with white or the tile, so Qt need not clear the area
  // first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  editor_->setFrame(false);
  editor_->setStyleSheet("QLineEdit { background: white; border: none; }");
  editor_->hide();
  // The filter sees the editor's keys and focus loss before the line edit does.
  editor_->installEventFilter(this);

  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });

  OnItemPaint = [this](QPainter& p, const TRosterItem& item, bool selected) {
    painter_.PaintItem(p, item, selected);
  };
  OnGroupPaint = [this](QPainter& p, const TGroup& group, bool selected) {
    painter_.PaintGroup(p, group, selected);
  };
  roster_.OnInvalidate = [this](const TRosterComponent* entry) {
    if (flushing_) return;  // the paint under way shows it
    // While order or layout are pending, positions are not known yet: repaint it all.
    if (!entry || roster_.Pending())
      update();
    else
      update(EntryRect(*entry));
  };
  // Starts the timer only if it is idle; Tick stops it once the roster has nothing left to
  // animate.
  roster_.OnAnimationWanted = [this] {
    if (!timer_.isActive()) timer_.start();
  };
  roster_.OnFocusWanted = [this] { setFocus(Qt::OtherFocusReason); };
  roster_.OnItemHotTrackQuery = [this](TRosterItem&, int x, int y, int& ht) {
    ht = painter_.HotArea(x, y);
  };
  roster_.OnItemEditQuery = [this](TRosterItem& item, TRect& area) {
    area = painter_.EditArea(item);
  };
  roster_.OnEditorShow = [this](const TRect& area, const std::string& text) {
    editor_->setGeometry(ToQRect(area));
    editor_->setText(QString::fromStdString(text));
    editor_->selectAll();
    editor_->show();
    editor_->setFocus(Qt::OtherFocusReason);
  };
  roster_.OnEditorMove = [this](const TRect& area) { editor_->setGeometry(ToQRect(area)); };
  roster_.OnEditorHide = [this] { editor_->hide(); };
  // Gives the roster the compact layout's heights before the first paint.
  SetDetailed(false);
}

// roster_ is destroyed before the QWidget base deletes the child editor, and these lambdas capture
// this. Clearing them keeps roster_'s teardown from reaching a half-destroyed widget.
TRosterView::~TRosterView() {
  editor_->removeEventFilter(this);
  roster_.OnEditorHide = nullptr;
  roster_.OnInvalidate = nullptr;
}

void TRosterView::SetDetailed(bool detailed) {
  painter_.Detailed = detailed;
  roster_.SetHeights(painter_.GroupHeight(), painter_.ItemHeight());
}

// Dropping the scaled tile makes Tile rebuild it from the new picture at the next paint.
void TRosterView::SetBackBitmap(QImage picture) {
  back_ = std::move(picture);
  tile_ = QImage();
  update();
}

// Scales back_ to the widget's height, keeps its aspect ratio for the width, and caches the result
// until the height changes. For example, a 100 x 200 logical picture in a 300-high widget gives a
// 150 x 300 tile, stored as 300 x 600 pixels at ratio 2. A null back_ returns the null tile_, and
// paintEvent then fills with white.
const QImage& TRosterView::Tile() {
  if (back_.isNull() || back_.height() == 0) return tile_;
  const int h = height();
  if (tile_.isNull() || tile_.deviceIndependentSize().toSize().height() != h) {
    const qreal ratio = devicePixelRatioF();
    const QSizeF size = back_.deviceIndependentSize();
    // The lower bound of 1 keeps a very tall, narrow picture from scaling to zero width.
    const int w = std::max(1, static_cast<int>(size.width() * h / size.height()));
    tile_ = back_.scaled(QSize(w, h) * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    tile_.setDevicePixelRatio(ratio);
  }
  return tile_;
}

// While an animation uncovers an item, its FullHeight can exceed Height. The larger of the two is
// used, so the repaint covers the whole item.
QRect TRosterView::EntryRect(const TRosterComponent& entry) {
  int h = entry.Height();
  if (!entry.IsGroup()) h = std::max(h, static_cast<const TRosterItem&>(entry).FullHeight());
  return QRect(entry.Left, entry.Top(), entry.Width, h);
}

void TRosterView::paintEvent(QPaintEvent* event) {
  const QRect exposed = event->rect();
  // flushing_ stays set during the flush, so invalidations raised by it queue no repaints of their
  // own.
  if (roster_.Pending()) {
    flushing_ = true;
    roster_.Flush();
    flushing_ = false;
    // The new layout may have moved entries outside the part being painted.
    if (exposed != rect()) update();
  }
  QPainter p(this);
  const QImage& tile = Tile();
  if (tile.isNull()) {
    p.fillRect(exposed, Qt::white);
  } else {
    const QSize t = tile.deviceIndependentSize().toSize();
    // Rows start at y 0, and columns start at the tile boundary at or left of the exposed area.
    // With tiles 150 wide and an exposed left edge of 320, drawing starts at x 300.
    for (int y = 0; y < height(); y += t.height())
      for (int x = (exposed.left() / t.width()) * t.width(); x <= exposed.right(); x += t.width())
        p.drawImage(QPoint(x, y), tile);
  }
  TRosterComponent* selected = roster_.Selected();
  // QRect's bottom is inclusive, so one is added to pass an exclusive end to ForEachShown.
  roster_.ForEachShown(exposed.top(), exposed.bottom() + 1, [&](TRosterComponent& entry) {
    p.save();
    p.translate(entry.Left, entry.Top());
    // An item drawn at its full height shows only as much as its animation has uncovered.
    p.setClipRect(QRect(0, 0, entry.Width, entry.Height()));
    if (entry.IsGroup()) {
      if (OnGroupPaint) OnGroupPaint(p, static_cast<TGroup&>(entry), &entry == selected);
    } else if (OnItemPaint) {
      OnItemPaint(p, static_cast<TRosterItem&>(entry), &entry == selected);
    }
    p.restore();
  });
}

void TRosterView::resizeEvent(QResizeEvent*) {
  roster_.SetClientSize(width(), height());
  roster_.UpdateWidths();
  // A new height calls for a rescaled tile.
  tile_ = QImage();
  // Three screens of detailed rows keep their decoded pictures: the one in sight and what
  // a page up or down brings.
  const int rows = height() / TRosterPainter::kDetailedItemHeight + 2;
  painter_.Pictures().SetCapacity(3 * static_cast<size_t>(rows));
}

void TRosterView::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  // Every press clears the double-click mark, so only the release that ends a double click skips
  // Click.
  double_clicked_ = false;
  roster_.MouseDown(Button(event->button()), pos.x(), pos.y());
}

void TRosterView::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  roster_.MouseUp(Button(event->button()), pos.x(), pos.y());
  // The release that ends a double click is not a second click.
  if (!double_clicked_ && rect().contains(pos)) roster_.Click();
}

void TRosterView::mouseDoubleClickEvent(QMouseEvent* event) {
  // Any button's double click marks it, but only the left button reaches DblClick.
  double_clicked_ = true;
  if (event->button() == Qt::LeftButton) roster_.DblClick();
}

void TRosterView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  roster_.MouseMove(pos.x(), pos.y());
}

void TRosterView::leaveEvent(QEvent*) {
  roster_.MouseLeave();
}

void TRosterView::wheelEvent(QWheelEvent* event) {
  // The raw vertical angle is passed on, in eighths of a degree: 120 per notch on a common wheel.
  roster_.Wheel(event->angleDelta().y());
  event->accept();
}

void TRosterView::keyPressEvent(QKeyEvent* event) {
  static constexpr std::pair<int, TRosterKey> kKeys[] = {
      {Qt::Key_Return, TRosterKey::Enter},  {Qt::Key_Enter, TRosterKey::Enter},
      {Qt::Key_PageUp, TRosterKey::PageUp}, {Qt::Key_PageDown, TRosterKey::PageDown},
      {Qt::Key_Home, TRosterKey::Home},     {Qt::Key_End, TRosterKey::End},
      {Qt::Key_Left, TRosterKey::Left},     {Qt::Key_Right, TRosterKey::Right},
      {Qt::Key_Up, TRosterKey::Up},         {Qt::Key_Down, TRosterKey::Down},
      {Qt::Key_F2, TRosterKey::F2},
  };
  for (const auto& [qt_key, key] : kKeys) {
    // A key counts as handled only when the roster takes it; any other key goes to QWidget, which
    // passes it to the parent.
    if (event->key() == qt_key && roster_.KeyDown(key)) {
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

bool TRosterView::eventFilter(QObject* watched, QEvent* event) {
  if (watched != editor_) return QWidget::eventFilter(watched, event);
  // Returning true swallows Enter and Escape, so the line edit does not act on them as well.
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      roster_.ConfirmEdit(editor_->text().toStdString());
      return true;
    }
    if (key == Qt::Key_Escape) {
      roster_.CancelEdit();
      return true;
    }
  } else if (event->type() == QEvent::FocusOut && editor_->isVisible()) {
    roster_.CancelEdit();
  }
  return false;
}

void TRosterView::Tick() {
  // AnimationStep returns false once nothing moves, and the idle timer then waits for
  // OnAnimationWanted.
  if (!roster_.AnimationStep()) timer_.stop();
}

}  // namespace quillet::roster
