/*
 * Shows the rows of a TCoreFile as a read-only table of nine columns and keeps it current through
 * the list's OnRowAdded and OnRowChanged callbacks, which the model sets on construction and
 * clears on destruction. Each callback also emits TableChanged. TfmFileList puts the model in a
 * grid with single-row selection, adds a summary line and a Close button, and recounts the summary
 * on every TableChanged. ShowFileList keeps at most one such window, in a static guarded pointer,
 * and replaces it when it is asked for a different list.
 */
#include "app/ui/file_list.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>

namespace quillet::app {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// Finished states stand out from the running ones at a glance.
QColor StateColor(int64_t count) {
  // Success and saved get one colour, any other finished count a second, and running states an
  // invalid QColor; data() turns an invalid colour into no foreground value, so the view's default
  // colour applies.
  if (count == kFileSuccess || count == kFileSaved) return QColor(0x1E, 0x7B, 0x34);
  if (FileFinished(count)) return QColor(0xB0, 0x2A, 0x1E);
  return {};
}

}  // namespace

TFileListModel::TFileListModel(TCoreFile& list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
  list_.OnRowAdded = [this](size_t i) {
    // The begin/end pair carries no work between its calls: it only announces row i, and rowCount
    // and data read list_ directly.
    beginInsertRows({}, int(i), int(i));
    endInsertRows();
    emit TableChanged();
  };
  // In place: a reset would move the current row.
  list_.OnRowChanged = [this](size_t i) {
    // Spans every column of row i, from 0 to kColumns - 1.
    emit dataChanged(index(int(i), 0), index(int(i), kColumns - 1));
    emit TableChanged();
  };
}

TFileListModel::~TFileListModel() {
  // Clearing the callbacks means rows the list adds or changes after the model is gone reach no
  // freed object.
  list_.OnRowAdded = nullptr;
  list_.OnRowChanged = nullptr;
}

int TFileListModel::rowCount(const QModelIndex& parent) const {
  // A flat table: a valid parent has no children.
  return parent.isValid() ? 0 : int(list_.Rows().size());
}

int TFileListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant TFileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= list_.Rows().size()) return {};
  const TFileRow& r = list_.Rows()[size_t(index.row())];
  const int column = index.column();
  if (role == Qt::TextAlignmentRole) {
    // Id, size, count and percent are numbers and align right. Count aligns right only when it is
    // positive; zero and negative counts align left.
    const bool number = column == kId || column == kSize || column == kCount || column == kPercent;
    return number && (column != kCount || r.count > 0) ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                                                       : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (role == Qt::ForegroundRole && column == kCount) {
    const QColor c = StateColor(r.count);
    return c.isValid() ? QVariant(QBrush(c)) : QVariant();
  }
  // Filename and jid are elided in the middle (setTextElideMode below), so their tooltip carries
  // the full text.
  if (role == Qt::ToolTipRole && (column == kFilename || column == kJid)) {
    return Q(column == kFilename ? r.filename : r.jid);
  }
  if (role != Qt::DisplayRole) return {};
  switch (column) {
    case kId:
      return r.id;
    case kSid:
      return Q(r.sid);
    case kTyp:
      return Q(TransportText(r.typ));
    case kSize:
      return QVariant::fromValue<qlonglong>(r.size);
    case kCount:
      return Q(CountText(r.count));
    case kDirection:
      return Q(DirectionText(r.direction));
    case kFilename:
      return Q(r.filename);
    case kJid:
      return Q(r.jid);
    case kPercent:
      // A negative percent leaves the cell empty; 42 shows as "42 %".
      return r.percent < 0 ? QString() : QString::number(r.percent) + " %";
    default:
      return {};
  }
}

QVariant TFileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  // The names follow the Column enum's order, one per column.
  static const char* const kNames[] = {"id",        "sid",      "typ", "size",   "count",
                                       "direction", "filename", "jid", "percent"};
  // A section outside 0..kColumns-1 gets no name.
  return section >= 0 && section < kColumns ? QString(kNames[section]) : QVariant();
}

TfmFileList::TfmFileList(TCoreFile& list, QWidget* parent) : QWidget(parent), list_(list) {
  // A developer's tool: its controls carry no language keys ("_" names are left alone).
  setWindowTitle("File transfers");
  resize(1000, 300);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(8);

  model_ = new TFileListModel(list_, this);
  grid_ = new QTableView(this);
  grid_->setObjectName("_grid");
  grid_->setModel(model_);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setAlternatingRowColors(true);
  grid_->setWordWrap(false);
  grid_->setTabKeyNavigation(false);  // arrows move within the grid, Tab leaves it
  grid_->setTextElideMode(Qt::ElideMiddle);
  grid_->verticalHeader()->hide();
  // Row height is the font's line height plus 8 pixels of room.
  grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 8);
  QHeaderView* header = grid_->horizontalHeader();
  header->setHighlightSections(false);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setSectionResizeMode(QHeaderView::Interactive);
  const int em = grid_->fontMetrics().horizontalAdvance('m');
  // Widths in units of the letter m's advance, in Column order; with an em of 8 pixels the jid
  // column starts 168 wide.
  const int widths[] = {3, 8, 5, 6, 7, 6, 14, 21, 5};
  for (int c = 0; c < TFileListModel::kColumns; ++c) grid_->setColumnWidth(c, widths[c] * em);
  // Set after the loop, so the filename column stretches to take the grid's spare width while the
  // rest stay interactive.
  header->setSectionResizeMode(TFileListModel::kFilename, QHeaderView::Stretch);
  layout->addWidget(grid_, 1);

  auto* bar = new QHBoxLayout;
  summary_ = new QLabel(this);
  summary_->setObjectName("_summary");
  close_ = new QPushButton("Close", this);
  close_->setObjectName("_btnclose");
  close_->setDefault(true);
  close_->setAutoDefault(true);
  bar->addWidget(summary_, 1);
  bar->addWidget(close_);
  layout->addLayout(bar);
  setTabOrder(grid_, close_);

  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  // TableChanged comes with every added or changed row, so the running count stays current.
  connect(model_, &TFileListModel::TableChanged, this, &TfmFileList::UpdateSummary);
  UpdateSummary();
  grid_->setFocus();
}

void TfmFileList::UpdateSummary() {
  const size_t rows = list_.Rows().size();
  // One row with none running reads "1 transfer, 0 running"; zero rows reads "0 transfers, 0
  // running".
  summary_->setText(QString("%1 %2, %3 running")
                        .arg(rows)
                        .arg(rows == 1 ? "transfer" : "transfers")
                        .arg(list_.GetActiveTransferCount()));
}

TfmFileList* ShowFileList(TCoreFile& list) {
  // QPointer becomes null once WA_DeleteOnClose deletes a closed window, so the next call builds a
  // fresh one.
  static QPointer<TfmFileList> shown;
  // Deleting clears the pointer, so the branch below builds a window for the new list.
  if (shown && &shown->List() != &list) delete shown;  // a table of another core
  if (!shown) {
    // Built without a parent, it is a top-level window of its own.
    shown = new TfmFileList(list);
    shown->setAttribute(Qt::WA_DeleteOnClose);
  }
  shown->show();
  shown->raise();
  shown->activateWindow();
  return shown;
}

}  // namespace quillet::app
