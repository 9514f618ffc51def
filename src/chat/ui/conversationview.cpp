/*
 * Shows one conversation as HTML blocks laid out by a renderer, and resolves the image names used
 * in that HTML. ConversationImages returns a resolver that maps names to transfer-progress
 * pictures, skin pictures or emoticon images. TConversationView attaches to a TConversation and
 * refreshes when the conversation reports a change, either at once or after a timer. Each refresh
 * takes a refresh plan, updates the renderer, keeps or drops the selection, and restores the
 * scroll position. Blocks that are not yet laid out are settled in slices on a zero-interval
 * timer, anchored so that what is in sight does not move. Documents far from sight are released to
 * save memory.
 */
#include "chat/ui/conversationview.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "look/skin.h"

namespace quillet::chat {

namespace {

// Data that does not decode gives a null image.
QImage Decode(std::string_view bytes) {
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
  return image;
}

}  // namespace

THtmlImageResolver ConversationImages(const look::TSkinManager& skins,
                                      const TEmoticonTable& emoticons, TTransferProgress progress) {
  // skins and emoticons are captured by reference and must outlive the resolver; progress is
  // copied into it.
  return [&skins, &emoticons, progress](std::string_view source) -> std::optional<QImage> {
    // Names typed with a typographic apostrophe mean the plain one.
    std::string name;
    constexpr std::string_view kApostrophe = "\u2019";
    // Each three-byte UTF-8 right single quote becomes ASCII ', so "don’t" resolves like "don't".
    for (size_t i = 0; i < source.size(); ++i) {
      if (source.substr(i, kApostrophe.size()) == kApostrophe) {
        name += '\'';
        i += kApostrophe.size() - 1;
      } else {
        name += source[i];
      }
    }
    const std::string_view src(name);
    // The sound-clip marker is resolved as the skin picture "sndclip", by a resolver built without
    // a progress callback.
    if (src == "*soundclip") return ConversationImages(skins, emoticons)("*skinsndclip");
    if (src.starts_with("*transfer")) {
      // The part after "*transfer" names the transfer; with no callback, or no percentage for that
      // transfer, there is no picture.
      const std::optional<int> percent = progress ? progress(src.substr(9)) : std::nullopt;
      if (!percent) return std::nullopt;
      QImage image = skins.ProgressPicture(*percent);
      image.setDevicePixelRatio(skins.PictureRatio());
      return image;
    }
    // A skin picture keeps its transparency; the BMP the skin serves is flattened on white.
    if (src.starts_with("*skin") && skins.Skin()) {
      // The part after "*skin" is the skin's picture name.
      if (const QImage* picture = skins.Skin()->FindPicture(src.substr(5))) {
        QImage image = *picture;
        image.setDevicePixelRatio(skins.PictureRatio());
        return image;
      }
    }
    // Names the skin does not know have no picture (the skin would serve its "?").
    const bool registered =
        skins.Skin() && src.starts_with("*skin") && skins.Skin()->FindRegistered(src.substr(5));
    // An unregistered "*skin" name has no picture; any other unregistered name falls through to
    // the emoticon lookup.
    if (!registered) {
      if (src.starts_with("*skin")) return std::nullopt;
    } else if (std::optional<std::string> bmp = skins.SkinImageRequest(src)) {
      QImage image = Decode(*bmp);
      image.setDevicePixelRatio(skins.PictureRatio());
      return image;
    }
    const TEmoticon* entry = nullptr;
    if (src.starts_with("*emoint")) {
      entry = emoticons.StandardImage(src.substr(7));
      // The skin draws its own emoticons at the screen's ratio: crisp where the table's
      // copy would be scaled.
      if (entry && skins.Skin()) {
        for (const look::TSmiley& smiley : skins.Skin()->SmileyList()) {
          const QImage* picture = skins.Skin()->FindPicture(smiley.name);
          // A skin smiley matches when its first code equals the table entry's first code; smileys
          // with no codes or no picture are skipped, and the first match wins.
          if (!picture || smiley.codes.empty() || smiley.codes.front() != entry->Codes.front()) {
            continue;
          }
          QImage image = *picture;
          image.setDevicePixelRatio(skins.PictureRatio());
          return image;
        }
      }
    }
    // The part after "*emoticon" is looked up as a hash; a matched "*emoint" entry without a skin
    // picture is decoded from the table below.
    if (src.starts_with("*emoticon")) entry = emoticons.FindHash(src.substr(9));
    if (!entry) return std::nullopt;
    return Decode(entry->Image);
  };
}

TConversationView::TConversationView(QWidget* parent) : QAbstractScrollArea(parent) {
  setFocusPolicy(Qt::StrongFocus);
  // Lines wrap to the viewport width, so there is never a horizontal scroll.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  viewport()->setMouseTracking(true);
  // paintEvent fills the whole viewport itself.
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(20);
  timer_.setSingleShot(true);
  timer_.setInterval(kRefreshMs);
  // Single-shot timer: one delayed refresh collects the changes made up to its end.
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { RefreshView(); });
  // Settling runs between other events: input and painting go on meanwhile.
  settle_timer_.setInterval(0);
  QObject::connect(&settle_timer_, &QTimer::timeout, this, [this] { SettleSlice(); });
  // A repeating timer: CheckHint runs every kHintMs while the pointer moves over the view.
  hint_timer_.setInterval(kHintMs);
  QObject::connect(&hint_timer_, &QTimer::timeout, this, [this] { CheckHint(); });
  renderer_.OnLink = [this](const std::string& href) {
    if (OnLink) OnLink(href);
  };
}

TConversationView::~TConversationView() {
  // Detaching clears the conversation's OnChanged, so the conversation cannot call into a
  // destroyed view.
  Attach(nullptr);
}

void TConversationView::Attach(TConversation* conversation) {
  // The previous conversation stops notifying this view.
  if (conversation_) conversation_->OnChanged = nullptr;
  conversation_ = conversation;
  if (!conversation_) return;
  conversation_->OnChanged = [this](TConversation::TRefresh how) {
    if (how == TConversation::TRefresh::Immediate) {
      RefreshView();
    } else if (!timer_.isActive()) {
      // Not restarted by later changes: a burst makes one refresh, and a steady stream of
      // messages still shows up every period.
      timer_.start();
    }
  };
  // The first refresh after attaching lays out everything, because it zeroes First and Kept.
  rebuild_ = true;
  RefreshView();
}

void TConversationView::RefreshView() {
  timer_.stop();
  if (!conversation_) return;
  // The plan is told whether a selection exists, and says whether it may stay.
  TRefreshPlan plan = conversation_->TakeRefresh(HasSelection());
  if (std::exchange(rebuild_, false)) plan.First = plan.Kept = 0;
  const int scroll = verticalScrollBar()->value();
  // Many new lines: those near the view are laid out below, the rest in slices.
  const std::vector<std::string>& lines = conversation_->ViewLines();
  // For example, with First+Kept at 100, more than 100+kEagerBlocks lines means the lines beyond
  // the eager ones are laid out later.
  const bool defer = lines.size() > plan.First + plan.Kept + kEagerBlocks;
  renderer_.Update(lines, plan.First, plan.Kept, viewport()->width(), defer);
  // A selection moves with its blocks; one in a rewritten block goes.
  sel_start_ = renderer_.Moved(sel_start_);
  sel_end_ = renderer_.Moved(sel_end_);
  if (!plan.KeepSelection || sel_start_.Block < 0 || sel_end_.Block < 0) ClearSelection();
  UpdateScrollRange();
  if (plan.FollowEnd) {
    ScrollToEnd();
  } else {
    verticalScrollBar()->setValue(scroll);
  }
  SettleInSight(plan.FollowEnd);
  ReleaseFar();
  viewport()->update();
}

// Example: scroll value 1000 with block 7 at 950 gives {7, 50}; if block 7 later starts at 1200,
// Restore scrolls to 1250.
TConversationView::TAnchor TConversationView::Anchor() const {
  const int y = verticalScrollBar()->value();
  const size_t block = renderer_.BlockNear(y);
  return {block, y - renderer_.BlockTop(block)};
}

void TConversationView::Restore(TAnchor anchor) {
  verticalScrollBar()->setValue(renderer_.BlockTop(anchor.block) + anchor.offset);
}

void TConversationView::SettleInSight(bool follow) {
  // Nothing left to settle, so slicing stops.
  if (renderer_.Blocks() == 0 || renderer_.Unsettled() == 0) {
    settle_timer_.stop();
    return;
  }
  const int h = viewport()->height();
  if (follow) {
    renderer_.Settle(renderer_.Blocks() - 1, 2 * h, 0);
    UpdateScrollRange();
    ScrollToEnd();
  } else {
    const TAnchor anchor = Anchor();
    // Settling may change the heights above the view; restoring the anchor keeps the visible text
    // in place, and any remaining work continues in slices.
    renderer_.Settle(anchor.block, h, anchor.offset + 2 * h);
    UpdateScrollRange();
    Restore(anchor);
  }
  if (renderer_.Unsettled() > 0) settle_timer_.start();
}

void TConversationView::SettleSlice() {
  // Heights settle above and below the view; what is in sight stays where it is.
  // Blocks in sight were laid out when painted: the scroll bar moves, the picture does not.
  const bool follow = AtEnd();
  const TAnchor anchor = Anchor();
  // kSliceBytes limits the work done per timer tick; the result is false once nothing is left to
  // settle.
  const bool more = renderer_.SettleSome(anchor.block, kSliceBytes);
  // quiet_ makes scrollContentsBy skip the repaint while only the scroll range moves.
  quiet_ = true;
  UpdateScrollRange();
  if (follow) {
    ScrollToEnd();
  } else {
    Restore(anchor);
  }
  quiet_ = false;
  if (!more) {
    settle_timer_.stop();
    ReleaseFar();
  }
}

void TConversationView::ReleaseFar() {
  // Documents far from sight are given up: twenty open conversations keep a few screens each.
  const int y = verticalScrollBar()->value(), h = viewport()->height();
  // Example: value 1000 and height 400 keep the documents between 600 and 1800.
  renderer_.ReleaseOutside(y - h, y + 2 * h);
}

// Replaces all content with this HTML and shows its end.
void TConversationView::SetHtml(std::string_view html) {
  ClearSelection();
  renderer_.Load(html, viewport()->width());
  UpdateScrollRange();
  ScrollToEnd();
  viewport()->update();
}

std::string TConversationView::SelectedText() {
  if (!HasSelection()) return {};
  // A selection can run backward, so the block range is ordered first.
  const auto [from, to] = std::minmax(sel_start_.Block, sel_end_.Block);
  if (renderer_.Unsettled() > 0) {
    const TAnchor anchor = Anchor();
    // Blocks not yet laid out have no text, so the selected ones are settled before reading, with
    // the view anchored.
    renderer_.SettleBlocks(size_t(from), size_t(to));
    UpdateScrollRange();
    Restore(anchor);
  }
  return renderer_.Text(sel_start_, sel_end_);
}

void TConversationView::SelectAll() {
  // From the first block to the last, whether laid out yet or not.
  if (renderer_.Blocks() == 0) return;
  sel_start_ = {0, 0, 0};
  // INT_MAX places the end past the last character of the last block.
  sel_end_ = {int(renderer_.Blocks()) - 1, INT_MAX, INT_MAX};
  viewport()->update();
}

void TConversationView::ClearSelection() {
  sel_start_ = sel_end_ = THtmlPoint();
  viewport()->update();
}

void TConversationView::Copy() {
  if (!HasSelection()) return;
  auto data = std::make_unique<QMimeData>();
  data->setText(QString::fromStdString(SelectedText()));
  data->setHtml(QString::fromStdString(renderer_.Html(sel_start_, sel_end_)));
  // setMimeData takes ownership, so the pointer is released to it.
  QApplication::clipboard()->setMimeData(data.release());  // the clipboard owns it
}

bool TConversationView::AtEnd() const {
  return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

QPoint TConversationView::ToDocument(QPoint p) const {
  return p + QPoint(0, verticalScrollBar()->value());
}

void TConversationView::UpdateScrollRange() {
  const int page = viewport()->height();
  verticalScrollBar()->setPageStep(page);
  // Example: content 3000 high in a 400 viewport gives a maximum of 2600; shorter content gives 0.
  verticalScrollBar()->setRange(0, std::max(0, renderer_.Height() - page));
}

void TConversationView::ScrollToEnd() {
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TConversationView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), Qt::white);
  const int top = verticalScrollBar()->value();
  // The clip is in document coordinates; painting shifts by -top to place it in the viewport.
  const QRect clip(0, top, viewport()->width(), viewport()->height());
  renderer_.Paint(p, 0, -top, clip);
  if (!HasSelection()) return;
  // The selection over the text, translucent so the text stays readable.
  QColor highlight = palette().color(QPalette::Highlight);
  highlight.setAlpha(90);
  for (const QRect& part : renderer_.SelectionRects(sel_start_, sel_end_, clip)) {
    p.fillRect(part.translated(0, -top), highlight);
  }
}

void TConversationView::resizeEvent(QResizeEvent* event) {
  // Both are taken before the base resize changes the viewport.
  const bool follow = AtEnd();
  const TAnchor anchor = Anchor();
  QAbstractScrollArea::resizeEvent(event);
  // Only what is in sight is laid out again now; the old heights stand in for the rest.
  renderer_.Resize(viewport()->width());
  UpdateScrollRange();
  if (follow) {
    ScrollToEnd();
  } else {
    Restore(anchor);
  }
  SettleInSight(follow);
  ReleaseFar();
}

void TConversationView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Positions are in document coordinates so that a drag survives scrolling.
  press_ = ToDocument(event->position().toPoint());
  pressed_ = true;
  dragging_ = false;
  renderer_.MouseDown(press_.x(), press_.y());
}

void TConversationView::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = ToDocument(event->position().toPoint());
  // A drag starts only after the pointer moves the platform's drag distance; after that the
  // selection follows every move.
  if (pressed_ &&
      (dragging_ || (at - press_).manhattanLength() >= QApplication::startDragDistance())) {
    dragging_ = true;
    sel_start_ = renderer_.PointAt(press_.x(), press_.y());
    sel_end_ = renderer_.PointAt(at.x(), at.y());
    viewport()->update();
    return;
  }
  // The renderer reports whether the pointer is over a link, which shows the pointing hand.
  viewport()->setCursor(renderer_.MouseMove(at.x(), at.y()) ? Qt::PointingHandCursor
                                                            : Qt::ArrowCursor);
  pointer_ = event->position().toPoint();
  if (!hint_timer_.isActive()) hint_timer_.start();
}

void TConversationView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  const QPoint at = ToDocument(event->position().toPoint());
  // Ending a drag keeps its selection; a plain click clears the selection and lets the renderer
  // handle it, for example to follow a link.
  if (dragging_) {
    dragging_ = false;
    return;
  }
  ClearSelection();
  renderer_.MouseUp(at.x(), at.y());
}

void TConversationView::leaveEvent(QEvent* event) {
  renderer_.MouseLeave();
  HideHint();
  QAbstractScrollArea::leaveEvent(event);
}

void TConversationView::hideEvent(QHideEvent* event) {
  HideHint();
  QAbstractScrollArea::hideEvent(event);
}

// The pointer is checked on each tick. A new title only records the first look; from the second
// tick on the same picture the hint shows, and after kHintLooks ticks it hides.
void TConversationView::CheckHint() {
  const QPoint at = ToDocument(pointer_);
  const std::string title = renderer_.ImageTitleAt(at.x(), at.y());
  if (title.empty() || title != hint_title_) {
    // A new picture (or none): its hint waits for the next look.
    if (hint_) hint_->hide();
    hint_title_ = title;
    hint_looks_ = title.empty() ? 0 : 1;
    return;
  }
  // Shown from the second look at the same picture, gone after the last.
  if (++hint_looks_ > kHintLooks) {
    if (hint_) hint_->hide();
    return;
  }
  if (!hint_) {
    // A tooltip-style label owned by the view; plain text keeps a title from being read as markup.
    hint_ = std::make_unique<QLabel>(this, Qt::ToolTip);
    hint_->setTextFormat(Qt::PlainText);
    hint_->setWordWrap(true);
    hint_->setMaximumWidth(kHintWidth);
    hint_->setMargin(3);
    hint_->setFrameShape(QFrame::Box);
    hint_->setForegroundRole(QPalette::ToolTipText);
    hint_->setBackgroundRole(QPalette::ToolTipBase);
    hint_->setAutoFillBackground(true);
  }
  hint_->setText(QString::fromStdString(title));
  hint_->adjustSize();
  hint_->move(viewport()->mapToGlobal(pointer_) + QPoint(0, kHintBelow));
  hint_->show();
}

void TConversationView::HideHint() {
  hint_timer_.stop();
  hint_title_.clear();
  hint_looks_ = 0;
  if (hint_) hint_->hide();
}

void TConversationView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    Copy();
  } else if (event->matches(QKeySequence::SelectAll)) {
    SelectAll();
  } else if (event->key() == Qt::Key_Home) {
    verticalScrollBar()->setValue(0);
  } else if (event->key() == Qt::Key_End) {
    ScrollToEnd();
  } else if (event->key() == Qt::Key_Escape && HasSelection()) {
    ClearSelection();
  } else {
    QAbstractScrollArea::keyPressEvent(event);
  }
}

// The whole viewport is repainted rather than shifted, because painting works from the scroll
// value; quiet_ suppresses this during settling.
void TConversationView::scrollContentsBy(int, int) {
  if (!quiet_) viewport()->update();
}

}  // namespace quillet::chat
