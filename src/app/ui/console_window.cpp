/*
 * Mirrors the console's log, stanza tree and event rows into a tabbed window without redrawing per
 * addition. Each view callback only counts the new entry and starts a single-shot timer. When the
 * timer fires, Flush copies each part's newest counted entries into its widget and drops shown
 * rows whose entries the console no longer holds. Methods that match widget rows to console
 * entries by index flush first, so both sides line up. The toolbar buttons call the core and log
 * any exception thrown in red.
 */
#include "app/ui/console_window.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/core.h"

namespace quillet::app {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// Indexed by an event row's kind as an int, both for its label and for the checkbox at the same
// position, so kinds run from 0 to 2.
const char* const kKindNames[] = {"paint", "formcreate", "other"};

// A part's shown rows end where its `held` entries end, less the `added` since the last
// batch: drops the rows of entries the console dropped and tells how many are fresh.
size_t TakeFresh(size_t& added, size_t held, QAbstractItemModel& rows) {
  // Example: 10 rows are shown, and the console dropped 3 old entries and added 3, so added is 3
  // and held is 10. Then fresh is 3 and stale is 10 - 7 = 3, so the first 3 rows go and the caller
  // appends 3. Capping by held keeps fresh in range when more were added than the console still
  // keeps.
  const size_t fresh = std::min(std::exchange(added, 0), held);
  const int stale = rows.rowCount() - int(held - fresh);
  // Rows are removed only when a batch arrives, so a part with nothing fresh keeps its rows as
  // they are.
  if (fresh > 0 && stale > 0) rows.removeRows(0, stale);
  return fresh;
}

}  // namespace

TfmConsole::TfmConsole(TCore& core, QWidget* parent) : QWidget(parent), core_(core) {
  // A developer's tool: its controls carry no language keys ("_" names are left alone).
  setWindowTitle(Q(TCore::kCaption));
  resize(900, 640);
  auto* layout = new QVBoxLayout(this);

  auto* bar = new QHBoxLayout;
  auto* connect_button = new QPushButton("Connect", this);
  connect_button->setObjectName("_btnconnect");
  disconnect_ = new QPushButton("Disconnect", this);
  disconnect_->setObjectName("_btndisconnect");
  auto* copy = new QPushButton("Copy all to clipboard", this);
  copy->setObjectName("_btncopy");
  auto* send = new QPushButton("Send XML", this);
  send->setObjectName("_btnsend");
  search_ = new QLineEdit(this);
  search_->setObjectName("_edsearch");
  search_->setPlaceholderText("Search the stanza tree");
  for (QWidget* w : {static_cast<QWidget*>(connect_button), static_cast<QWidget*>(disconnect_),
                     static_cast<QWidget*>(copy), static_cast<QWidget*>(send)}) {
    bar->addWidget(w);
  }
  bar->addWidget(search_, 1);
  layout->addLayout(bar);

  auto* tabs = tabs_ = new QTabWidget(this);
  log_ = new QPlainTextEdit(this);
  log_->setObjectName("_debuglog");
  log_->setReadOnly(true);
  log_->setUndoRedoEnabled(false);  // a read-only log needs no history of its inserts
  log_->document()->setMaximumBlockCount(int(TConsole::kMaxLogEntries));  // one per entry
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("_xmltree");
  tree_->setHeaderHidden(true);
  auto* events_page = new QWidget(this);
  auto* events_layout = new QVBoxLayout(events_page);
  auto* filter = new QHBoxLayout;
  for (int k = 0; k < 3; ++k) {
    kinds_[k] = new QCheckBox(kKindNames[k], events_page);
    kinds_[k]->setObjectName(QString("_cbkind%1").arg(k));
    kinds_[k]->setChecked(true);
    filter->addWidget(kinds_[k]);
    // Toggling any kind refilters every shown row, not just rows of that kind.
    QObject::connect(kinds_[k], &QCheckBox::toggled, this, [this] { FilterEvents(); });
  }
  filter->addStretch();
  events_ = new QTableWidget(0, 3, events_page);
  events_->setObjectName("_events");
  events_->setHorizontalHeaderLabels({"event", "sender", "detail"});
  events_->horizontalHeader()->setStretchLastSection(true);
  events_layout->addLayout(filter);
  events_layout->addWidget(events_);
  tabs->addTab(log_, "Debug log");
  tabs->addTab(tree_, "XML tree");
  tabs->addTab(events_page, "Events");
  layout->addWidget(tabs, 1);

  QObject::connect(connect_button, &QPushButton::clicked, this, [this] {
    // A failure is logged to the console instead of leaving the click handler, and the button
    // state is refreshed either way.
    try {
      core_.Connect();
    } catch (const std::exception& e) {
      core_.Console().Log(e.what(), kLogRed, true);
    }
    UpdateConnectionState();
  });
  QObject::connect(disconnect_, &QPushButton::clicked, this, [this] {
    try {
      core_.Disconnect();
    } catch (const std::exception& e) {
      core_.Console().Log(e.what(), kLogRed, true);
    }
    UpdateConnectionState();
  });
  QObject::connect(copy, &QPushButton::clicked, this, [this] { CopyAll(); });
  QObject::connect(send, &QPushButton::clicked, this, [this] {
    bool ok = false;
    QString text = QInputDialog::getMultiLineText(
        this, "Send command to server:", "XML Text to send:", {}, &ok);
    if (ok) SendXML(text);
  });
  QObject::connect(search_, &QLineEdit::textChanged, this,
                   [this](const QString& t) { core_.Console().SetSearchText(t.toStdString()); });

  // Single-shot: Schedule starts it once per batch, so additions within the interval share one
  // Flush.
  flush_ = new QTimer(this);
  flush_->setSingleShot(true);
  flush_->setInterval(kBatchMs);
  QObject::connect(flush_, &QTimer::timeout, this, [this] { Flush(); });

  // Show what the console holds already, then follow it.
  new_log_ = core_.Console().LogEntries().size();
  new_stanzas_ = core_.Console().Stanzas().size();
  new_events_ = core_.Console().Events().size();
  // Registered after the counts are taken: the first Flush below shows the backlog, and entries
  // added from here on are counted by the callbacks.
  core_.Console().SetView(this);
  Flush();
}

TfmConsole::~TfmConsole() {
  // Unregisters so the console stops calling into a destroyed view.
  core_.Console().SetView(nullptr);
}

void TfmConsole::ShowTree() {
  // Flushing first means the expansion also covers stanzas still waiting in the batch.
  Flush();
  tabs_->setCurrentWidget(tree_);
  tree_->expandAll();
}

void TfmConsole::UpdateConnectionState() {
  disconnect_->setEnabled(core_.XMPP().Active());
}

void TfmConsole::Schedule() {
  // A running timer is left alone, so a batch fires one interval after its first addition, not its
  // last.
  if (!flush_->isActive()) flush_->start();
}

void TfmConsole::SetBatchInterval(int ms) {
  flush_->setInterval(ms);
}

void TfmConsole::Flush() {
  // Stopping the timer lets a direct call take the pending batch, so the timer does not flush a
  // second time with nothing to do.
  flush_->stop();
  FlushLog();
  FlushTree();
  FlushEvents();
  UpdateConnectionState();
}

void TfmConsole::LogAdded(const TLogEntry&) {
  ++new_log_;
  Schedule();
}

void TfmConsole::FlushLog() {
  const auto& entries = core_.Console().LogEntries();
  // The log skips TakeFresh: the document's block limit drops the oldest lines by itself as new
  // ones are inserted.
  const size_t fresh = std::min(std::exchange(new_log_, 0), entries.size());
  if (fresh == 0) return;
  QTextDocument* doc = log_->document();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // One edit block: the document is laid out (and cut to its bound) once per batch.
  cursor.beginEditBlock();
  // An empty document still has one empty block. The first entry takes it over instead of
  // inserting a block, so the log does not start with a blank line.
  bool first = doc->isEmpty();
  // The fresh entries are the last ones, so the loop starts fresh places before the end; this
  // needs a random-access container.
  for (auto it = entries.end() - std::ptrdiff_t(fresh); it != entries.end(); ++it) {
    QTextCharFormat format;
    format.setFontWeight(QFont::Bold);
    format.setForeground(QColor(QRgb(it->color)));
    if (it->exception) format.setBackground(QColor(0xFF, 0xFF, 0x80));
    if (first) {
      cursor.setBlockCharFormat(format);
      first = false;
    } else {
      cursor.insertBlock(QTextBlockFormat(), format);
    }
    cursor.insertText(Q(it->text), format);
  }
  cursor.endEditBlock();
  log_->moveCursor(QTextCursor::End);  // follows the newest entry
}

QTreeWidgetItem* TfmConsole::MakeItem(const TConsoleNode& node, TDirection direction) {
  auto* item = new QTreeWidgetItem({Q(node.caption)});
  // Every node, not only the top one, carries the stanza's direction under UserRole.
  item->setData(0, Qt::UserRole, int(direction));
  if (node.marked) item->setIcon(0, style()->standardIcon(QStyle::SP_ArrowRight));
  // The recursion builds the whole subtree, so child i of the item matches child i of the node,
  // which Remark relies on.
  for (const auto& c : node.children) item->addChild(MakeItem(c, direction));
  return item;
}

void TfmConsole::StanzaAdded(const TConsoleStanza&) {
  ++new_stanzas_;
  Schedule();
}

void TfmConsole::FlushTree() {
  const auto& stanzas = core_.Console().Stanzas();
  const size_t fresh = TakeFresh(new_stanzas_, stanzas.size(), *tree_->model());
  if (fresh == 0) return;
  QList<QTreeWidgetItem*> items;
  items.reserve(qsizetype(fresh));
  for (auto it = stanzas.end() - std::ptrdiff_t(fresh); it != stanzas.end(); ++it) {
    QTreeWidgetItem* item = MakeItem(core_.Console().Node(*it), it->direction);
    // The colour goes on the top-level item only; child items keep the default.
    item->setForeground(0, it->direction == TDirection::Sent ? Qt::blue : Qt::darkRed);
    items.append(item);
  }
  tree_->addTopLevelItems(items);
}

void TfmConsole::Remark(QTreeWidgetItem* item, const TConsoleNode& node) {
  item->setIcon(0, node.marked ? style()->standardIcon(QStyle::SP_ArrowRight) : QIcon());
  // Walks the item's children in step with the node's, stopping at the shorter of the two lists.
  for (int i = 0; i < item->childCount() && size_t(i) < node.children.size(); ++i) {
    Remark(item->child(i), node.children[size_t(i)]);
  }
}

void TfmConsole::MarksChanged() {
  Flush();  // the tree's items then match the console's stanzas one to one
  const auto& stanzas = core_.Console().Stanzas();
  // Bounded by both counts, so neither the tree nor the stanza list is indexed past its end.
  for (int i = 0; i < tree_->topLevelItemCount() && size_t(i) < stanzas.size(); ++i) {
    Remark(tree_->topLevelItem(i), core_.Console().Node(stanzas[size_t(i)]));
  }
}

void TfmConsole::Cleared() {
  // Only the log and tree counters reset, matching the two widgets emptied below.
  new_log_ = new_stanzas_ = 0;
  log_->clear();
  tree_->clear();
}

void TfmConsole::EventAdded(const TEventRow&) {
  ++new_events_;
  Schedule();
}

void TfmConsole::FlushEvents() {
  const auto& rows = core_.Console().Events();
  const size_t fresh = TakeFresh(new_events_, rows.size(), *events_->model());
  if (fresh == 0) return;
  // New rows go after the existing ones, and r advances together with the iterator.
  int r = events_->rowCount();
  events_->setRowCount(r + int(fresh));
  for (auto it = rows.end() - std::ptrdiff_t(fresh); it != rows.end(); ++it, ++r) {
    events_->setItem(r, 0, new QTableWidgetItem(kKindNames[int(it->kind)]));
    events_->setItem(r, 1, new QTableWidgetItem(Q(it->sender)));
    events_->setItem(r, 2, new QTableWidgetItem(Q(it->detail)));
    // A row whose kind is unticked is added hidden, so the filter holds for fresh rows without
    // refiltering the table.
    if (!kinds_[int(it->kind)]->isChecked()) events_->setRowHidden(r, true);
  }
}

void TfmConsole::FilterEvents() {
  Flush();
  const auto& rows = core_.Console().Events();
  // Because of the Flush above, row r is the console's event r, so each row is shown or hidden by
  // its own kind.
  for (int r = 0; r < events_->rowCount() && size_t(r) < rows.size(); ++r) {
    events_->setRowHidden(r, !kinds_[int(rows[size_t(r)].kind)]->isChecked());
  }
}

void TfmConsole::CopyAll() {
  // The clipboard takes ownership of the mime data. Setting both HTML and plain text lets the
  // paste target choose.
  auto* mime = new QMimeData;
  mime->setHtml(Q(core_.Console().CopyAllHtml()));
  mime->setText(Q(core_.Console().CopyAllText()));
  QApplication::clipboard()->setMimeData(mime);
}

void TfmConsole::SendXML(const QString& text) {
  try {
    core_.XMPP().SendXML(text.toStdString());
  } catch (const std::exception& e) {
    // A failure is logged with a prefix instead of leaving the caller.
    core_.Console().Log(std::string("Send XML: ") + e.what(), kLogRed, true);
  }
}

}  // namespace quillet::app
