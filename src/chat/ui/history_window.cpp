/*
 * Builds the History page: a search box over a stacked widget that shows either the list of events
 * passing filter_ or the skin's empty page. ShowRows is the single rebuild path. It asks
 * TEventList for the filtered events and keeps them in shown_, so a row index maps to its event,
 * then remakes the list items that TEventDelegate paints from their data roles. Search text,
 * filter menu toggles, skin and language changes and new events all end in ShowRows. A key filter
 * moves focus between the search box and the rows, and a click on a file row's lower line opens
 * its folder.
 */
#include "chat/ui/history_window.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "look/ui/skinbrowser.h"

namespace quillet::chat {
namespace {

// Row geometry shared by the delegate and FileAt. A 38 px row holds two text lines, and its half,
// 19 px, is where the message line begins.
constexpr int kRowHeight = 38;
constexpr int kPicture = 16;
constexpr int kPad = 6;
// Item data roles holding the picture index, message text, time text and event id that the
// delegate and ShowRows read back.
constexpr int kRoleImage = Qt::UserRole + 1;
constexpr int kRoleMessage = Qt::UserRole + 2;
constexpr int kRoleTime = Qt::UserRole + 3;
constexpr int kRoleId = Qt::UserRole + 4;

// A row in two lines: the kind's picture, the name in bold with the time at the right, the
// message below in grey; a line of the skin's colour between rows.
class TEventDelegate : public QStyledItemDelegate {
 public:
  explicit TEventDelegate(look::TSkinManager& skins, QObject* parent)
      : QStyledItemDelegate(parent), skins_(skins) {}

  // Every row gets the same size, which matches setUniformItemSizes in the constructor.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return {200, kRowHeight};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    p->save();
    const QRect r = option.rect;
    // A selected row is filled with the skin's selection colour, and the focused one also gets an
    // outline at darker(130).
    const bool selected = option.state & QStyle::State_Selected;
    if (selected) {
      QColor fill = look::ToQColor(skins_.SelectionColor());
      p->fillRect(r, fill);
      if (option.state & QStyle::State_HasFocus) {
        p->setPen(fill.darker(130));
        p->drawRect(r.adjusted(0, 0, -1, -1));
      }
    } else if (option.state & QStyle::State_MouseOver) {
      // Hover is a faint black wash at alpha 10. It depends on the list's mouse tracking.
      p->fillRect(r, QColor(0, 0, 0, 10));
    }
    p->setPen(look::ToQColor(skins_.LineColor()));
    p->drawLine(r.left() + kPad, r.bottom(), r.right() - kPad, r.bottom());

    // The picture is an index into the skin's menuimages list. With no skin, or with a negative or
    // too large index, no picture is drawn.
    const int image = index.data(kRoleImage).toInt();
    const std::vector<QImage>* images =
        skins_.Skin() ? skins_.Skin()->FindImageList("menuimages") : nullptr;
    if (images && image >= 0 && size_t(image) < images->size()) {
      p->drawImage(QRect(r.left() + kPad, r.top() + 4, kPicture, kPicture), (*images)[image]);
    }
    // Text starts after the picture, at 6 + 16 + 6 = 28 px from the row's left. The first line is
    // at top + 3 and 17 px high, with the time right-aligned. The second line is at top + 19 and
    // 16 px high.
    const int left = r.left() + kPad + kPicture + kPad;
    QFont bold = option.font;
    bold.setBold(true);
    const QFontMetrics small(option.font);
    const QString time = index.data(kRoleTime).toString();
    const int time_width = small.horizontalAdvance(time);
    const QRect first(left, r.top() + 3, r.right() - kPad - left, 17);
    // Grey texts darken on the selection to stay readable on every scheme's colour.
    const QColor soft = selected ? QColor(0x3C, 0x3C, 0x46) : QColor(0x6E, 0x6E, 0x78);
    p->setPen(soft);
    p->setFont(option.font);
    p->drawText(first, Qt::AlignRight | Qt::AlignVCenter, time);
    p->setFont(bold);
    p->setPen(QColor(0x30, 0x30, 0x3C));
    const QFontMetrics bm(bold);
    // The name is elided into the space left of the time. Example: a 300 px line with a 60 px time
    // leaves 300 − 60 − 6 = 234 px for the name.
    p->drawText(first.adjusted(0, 0, -time_width - kPad, 0), Qt::AlignLeft | Qt::AlignVCenter,
                bm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                              first.width() - time_width - kPad));
    p->setFont(option.font);
    p->setPen(soft);
    const QRect second(left, r.top() + 19, first.width(), 16);
    p->drawText(
        second, Qt::AlignLeft | Qt::AlignVCenter,
        small.elidedText(index.data(kRoleMessage).toString(), Qt::ElideRight, second.width()));
    p->restore();
  }

 private:
  look::TSkinManager& skins_;
};

// Down in the search box goes to the rows; Enter in the rows opens one.
class TKeys : public QObject {
 public:
  explicit TKeys(TfmHistory& page) : QObject(&page), page_(page) {}
  // Returning true consumes the key; every other event goes on to the watched widget.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Down from the search box moves into the rows and makes the first row current when none is.
    // With no rows, the key stays with the search box.
    if (watched == page_.Search() && key == Qt::Key_Down && page_.Rows()->count() > 0) {
      page_.Rows()->setFocus(Qt::TabFocusReason);
      if (page_.Rows()->currentRow() < 0) page_.Rows()->setCurrentRow(0);
      return true;
    }
    if (watched == page_.Rows() && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
      page_.OpenRow(page_.Rows()->currentRow());
      return true;
    }
    // Up on the first row returns focus to the search box.
    if (watched == page_.Rows() && key == Qt::Key_Up && page_.Rows()->currentRow() == 0) {
      page_.Search()->setFocus(Qt::BacktabFocusReason);
      return true;
    }
    return false;
  }

 private:
  TfmHistory& page_;
};

}  // namespace

TfmHistory::TfmHistory(look::TSkinManager& skins, look::TLangManager& lang, TEventList& events,
                       QWidget* parent)
    : QWidget(parent), skins_(skins), lang_(lang), events_(events) {
  setObjectName("fmHistory");
  search_ = new QLineEdit;
  search_->setObjectName("edhsearch");
  search_->setClearButtonEnabled(true);
  rows_ = new QListWidget;
  rows_->setObjectName("_rows");
  rows_->setFrameShape(QFrame::NoFrame);
  // Mouse tracking feeds both the delegate's hover wash and the file-row cursor in eventFilter.
  rows_->setMouseTracking(true);
  rows_->setUniformItemSizes(true);
  rows_->setItemDelegate(new TEventDelegate(skins_, rows_));
  empty_page_ = new look::TSkinBrowser(skins_);
  empty_page_->setObjectName("_empty");
  pages_ = new QStackedWidget;
  pages_->addWidget(rows_);
  pages_->addWidget(empty_page_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(search_);
  layout->addWidget(pages_, 1);
  setTabOrder(search_, rows_);

  // TKeys is parented to the page, so one filter object serves both widgets and is deleted with
  // the page.
  auto* keys = new TKeys(*this);
  search_->installEventFilter(keys);
  rows_->installEventFilter(keys);
  // Each change of the search text refilters and rebuilds the rows.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    filter_.Search = text.toStdString();
    ShowRows();
  });
  // Mouse events arrive at the viewport, not the list, so the viewport is what this page's
  // eventFilter watches.
  rows_->viewport()->installEventFilter(this);
  // The default opens the folder holding the path, not the file itself.
  OpenFolder = [](const std::string& path) {
    const QFileInfo file(QString::fromStdString(path));
    QDesktopServices::openUrl(QUrl::fromLocalFile(file.absolutePath()));
  };
  connect(rows_, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { OpenRow(rows_->row(item)); });
  // Only links that ParseEventLink recognizes reach OnLink.
  connect(empty_page_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    const TEventLink link = ParseEventLink(url.toString().toStdString());
    if (link != TEventLink::None && OnLink) OnLink(link);
  });

  // Registered for skin and language callbacks; the destructor removes both.
  skins_.AddForm(this);
  lang_.AddClient(this);
  // ApplyLanguage ends in ShowRows, so this also fills the first rows.
  ApplyLanguage();
}

TfmHistory::~TfmHistory() {
  lang_.RemoveClient(this);
  skins_.RemoveForm(this);
}

// Adds the event to the shared list and then rebuilds every row. Whether the new event shows
// depends on filter_.
void TfmHistory::AddEvent(int type, std::string_view jid, std::string_view message,
                          std::string_view nick, double time) {
  events_.AddEvent(type, jid, message, nick, time);
  Refresh();
}

void TfmHistory::Refresh() {
  ShowRows();
}

bool TfmHistory::ListShown() const {
  return pages_->currentWidget() == rows_;
}

void TfmHistory::ShowRows() {
  // Rows point into the list, which may have changed since: keep the current row by its id.
  const QListWidgetItem* at = rows_->currentItem();
  // With no current item, current_id is 0.
  const int current_id = at ? at->data(kRoleId).toInt() : 0;
  // shown_ is replaced before the items are made, because OpenRow and FileAt index it by row.
  shown_ = events_.Filtered(filter_);
  rows_->clear();
  int select = -1;
  for (const TEvent* e : shown_) {
    auto* item = new QListWidgetItem(QString::fromStdString(std::string(EventDisplayName(*e))));
    item->setData(kRoleImage, EventImageIndex(e->Typ));
    item->setData(kRoleMessage, QString::fromStdString(EventMessageText(*e, filter_)));
    item->setData(kRoleTime, QString::fromStdString(EventTimeText(e->Date)));
    item->setData(kRoleId, e->Id);
    item->setToolTip(QString::fromStdString(e->JabberId));
    rows_->addItem(item);
    // Example: if event 7 was current and now lands third, row 2 is made current again. If event 7
    // no longer passes the filter, no row is made current.
    if (e->Id == current_id) select = rows_->count() - 1;
  }
  if (select >= 0) rows_->setCurrentRow(select);
  // The empty page only when there is no event at all: a search that finds nothing keeps
  // the (empty) rows so the user sees the search is what hides them.
  const bool empty = events_.Events().empty();
  pages_->setCurrentWidget(empty ? static_cast<QWidget*>(empty_page_) : rows_);
  if (empty) {
    // The fallback template used when the skin has none. Either template goes to EmptyEventsPage
    // together with the skin's line colour and a lookup into the language texts.
    std::string tmpl = "<p>%noevent%</p><p>%line1%</p><p>%line2%</p>";
    try {
      tmpl = skins_.GetTemplate("noeventhtml");
    } catch (const look::ESkinError&) {
      // A skin without the page still says why the list is empty.
    }
    const std::string html =
        EmptyEventsPage(std::move(tmpl), static_cast<uint32_t>(skins_.LineColor()),
                        [this](std::string_view key) { return lang_.GetText(key); });
    empty_page_->setHtml(QString::fromStdString(html));
  }
}

void TfmHistory::OpenRow(int row) {
  // Does nothing for a row outside shown_ or when no handler is set.
  if (row < 0 || size_t(row) >= shown_.size() || !OnShowHistory) return;
  const TEvent& e = *shown_[size_t(row)];
  OnShowHistory(e.JabberId, e.Date);
}

const TEvent* TfmHistory::FileAt(QPoint pos) const {
  QListWidgetItem* item = rows_->itemAt(pos);
  if (item == nullptr) return nullptr;
  const int row = rows_->row(item);
  if (row < 0 || size_t(row) >= shown_.size()) return nullptr;
  const TEvent* e = shown_[size_t(row)];
  // Only sent and received file events qualify, and their Message is what OpenFolder receives as
  // the path.
  if (e->Typ != etFileSent && e->Typ != etFileReceived) return nullptr;
  // Only the message line, so a row is still selected and opened by its name.
  const QRect r = rows_->visualItemRect(item);
  // Only the lower half counts. With 38 px rows, a point 19 px or more below the row's top is on
  // the message line.
  return pos.y() >= r.top() + kRowHeight / 2 ? e : nullptr;
}

bool TfmHistory::eventFilter(QObject* watched, QEvent* event) {
  // Only the rows' viewport is handled. Every event still continues to the list, so clicks still
  // select and double clicks still open.
  if (watched != rows_->viewport()) return false;
  if (event->type() == QEvent::MouseMove) {
    const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
    // The hand cursor shows only over a file row's message line.
    rows_->viewport()->setCursor(FileAt(pos) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  } else if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      if (const TEvent* e = FileAt(mouse->position().toPoint()); e && OpenFolder) {
        OpenFolder(e->Message);
      }
    }
  }
  return false;
}

void TfmHistory::FillFilterMenu(QMenu& menu) {
  // One checkable action per filter item, checked from the filter_ member that item.Flag points
  // to. The action's object name is the part of the key after its first dot.
  for (const THistoryFilterItem& item : HistoryFilterItems()) {
    QAction* a = menu.addAction(QString::fromStdString(lang_.GetText(item.Key)));
    a->setObjectName(QString::fromLatin1(item.Key).section('.', 1));
    a->setCheckable(true);
    a->setChecked(filter_.*item.Flag);
    // A toggle sets that key's flag in filter_ and rebuilds the rows.
    connect(a, &QAction::toggled, this, [this, key = std::string(item.Key)](bool on) {
      SetFilterItem(filter_, key, on);
      ShowRows();
    });
  }
}

// Both arguments are ignored. A rebuild picks up the skin's empty-page template and line colour,
// and the delegate reads the skin's colours each time it paints.
void TfmHistory::ApplySkin(look::TSkinData&, bool) {
  ShowRows();
}

void TfmHistory::ApplyLanguage() {
  search_->setPlaceholderText(QString::fromStdString(lang_.GetText("fmHistory.edhsearch")));
  // The localized file texts are kept in filter_, which ShowRows passes to Filtered and
  // EventMessageText.
  filter_.SentFile = lang_.GetText("sentfile");
  filter_.RecvdFile = lang_.GetText("recvdfile");
  ShowRows();
}

}  // namespace quillet::chat
