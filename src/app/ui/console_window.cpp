#include "app/ui/console_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/core.h"

namespace quillet::app {

namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

const char* const kKindNames[] = {"paint", "formcreate", "other"};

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
  log_ = new QTextEdit(this);
  log_->setObjectName("_debuglog");
  log_->setReadOnly(true);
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

  // Show what the console holds already, then follow it.
  for (const auto& e : core_.Console().LogEntries()) LogAdded(e);
  for (const auto& s : core_.Console().Stanzas()) StanzaAdded(s);
  for (const auto& r : core_.Console().Events()) EventAdded(r);
  core_.Console().SetView(this);
  UpdateConnectionState();
}

TfmConsole::~TfmConsole() {
  core_.Console().SetView(nullptr);
}

void TfmConsole::ShowTree() {
  tabs_->setCurrentWidget(tree_);
  tree_->expandAll();
}

void TfmConsole::UpdateConnectionState() {
  disconnect_->setEnabled(core_.XMPP().Active());
}

void TfmConsole::LogAdded(const TLogEntry& entry) {
  QString html = QString("<b><font color=\"#%1\">%2</font></b><br><br>")
                     .arg(entry.color, 6, 16, QChar('0'))
                     .arg(Q(entry.text).toHtmlEscaped());
  if (entry.exception) html = "<span style=\"background:#FFFF80\">" + html + "</span>";
  log_->moveCursor(QTextCursor::End);
  log_->insertHtml(html);
  UpdateConnectionState();
}

QTreeWidgetItem* TfmConsole::MakeItem(const TConsoleNode& node, TDirection direction) {
  auto* item = new QTreeWidgetItem({Q(node.caption)});
  item->setData(0, Qt::UserRole, int(direction));
  if (node.marked) item->setIcon(0, style()->standardIcon(QStyle::SP_ArrowRight));
  for (const auto& c : node.children) item->addChild(MakeItem(c, direction));
  return item;
}

void TfmConsole::StanzaAdded(const TConsoleStanza& stanza) {
  QTreeWidgetItem* item = MakeItem(stanza.node, stanza.direction);
  item->setForeground(0, stanza.direction == TDirection::Sent ? Qt::blue : Qt::darkRed);
  tree_->addTopLevelItem(item);
}

void TfmConsole::StanzasDropped(size_t count) {
  for (size_t i = 0; i < count && tree_->topLevelItemCount() > 0; ++i) {
    delete tree_->takeTopLevelItem(0);
  }
}

void TfmConsole::Remark(QTreeWidgetItem* item, const TConsoleNode& node) {
  item->setIcon(0, node.marked ? style()->standardIcon(QStyle::SP_ArrowRight) : QIcon());
  for (int i = 0; i < item->childCount() && size_t(i) < node.children.size(); ++i) {
    Remark(item->child(i), node.children[size_t(i)]);
  }
}

void TfmConsole::MarksChanged() {
  const auto& stanzas = core_.Console().Stanzas();
  for (int i = 0; i < tree_->topLevelItemCount() && size_t(i) < stanzas.size(); ++i) {
    Remark(tree_->topLevelItem(i), stanzas[size_t(i)].node);
  }
}

void TfmConsole::Cleared() {
  log_->clear();
  tree_->clear();
}

void TfmConsole::EventAdded(const TEventRow& row) {
  const int r = events_->rowCount();
  events_->insertRow(r);
  events_->setItem(r, 0, new QTableWidgetItem(kKindNames[int(row.kind)]));
  events_->setItem(r, 1, new QTableWidgetItem(Q(row.sender)));
  events_->setItem(r, 2, new QTableWidgetItem(Q(row.detail)));
  events_->setRowHidden(r, !kinds_[int(row.kind)]->isChecked());
}

void TfmConsole::FilterEvents() {
  const auto& rows = core_.Console().Events();
  for (int r = 0; r < events_->rowCount() && size_t(r) < rows.size(); ++r) {
    events_->setRowHidden(r, !kinds_[int(rows[size_t(r)].kind)]->isChecked());
  }
}

void TfmConsole::CopyAll() {
  auto* mime = new QMimeData;
  mime->setHtml(Q(core_.Console().CopyAllHtml()));
  mime->setText(Q(core_.Console().CopyAllText()));
  QApplication::clipboard()->setMimeData(mime);
}

void TfmConsole::SendXML(const QString& text) {
  try {
    core_.XMPP().SendXML(text.toStdString());
  } catch (const std::exception& e) {
    core_.Console().Log(std::string("Send XML: ") + e.what(), kLogRed, true);
  }
}

}  // namespace quillet::app
