// TfmConsole: the developer console. The debug log, the stanza tree of the traffic (nodes
// holding the search text carry a marker, and so do their ancestors), "Copy all to
// clipboard", "Send XML" and the event table with its kind filter. What the console adds is
// shown once per event-loop turn, in one batch per part, and each part shows only the
// console's newest entries: laying the log out again per line made a big roster's sign-in
// cost minutes.
#pragma once

#include <QWidget>

#include "app/console.h"

class QCheckBox;
class QTimer;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QPlainTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace quillet::app {

class TCore;

class TfmConsole : public QWidget, public IConsoleView {
  Q_OBJECT

 public:
  explicit TfmConsole(TCore& core, QWidget* parent = nullptr);
  ~TfmConsole() override;

  QPlainTextEdit* LogView() const { return log_; }
  QTreeWidget* Tree() const { return tree_; }
  QTableWidget* EventTable() const { return events_; }
  QLineEdit* SearchBox() const { return search_; }
  // Copies every stanza (HTML: sent blue, received red; and as plain text).
  void CopyAll();
  // Sends the text as it is.
  void SendXML(const QString& text);
  // Brings the stanza tree to the front, every node open.
  void ShowTree();
  // Follows the engine: the disconnect button is enabled while connected.
  void UpdateConnectionState();
  // Shows what the console added since the last batch (the event loop does this by itself,
  // a batch interval after the first addition: each batch costs a repaint).
  void Flush();
  static constexpr int kBatchMs = 50;
  void SetBatchInterval(int ms);

  // IConsoleView
  void LogAdded(const TLogEntry& entry) override;
  void StanzaAdded(const TConsoleStanza& stanza) override;
  void MarksChanged() override;
  void Cleared() override;
  void EventAdded(const TEventRow& row) override;

 private:
  QTreeWidgetItem* MakeItem(const TConsoleNode& node, TDirection direction);
  void Remark(QTreeWidgetItem* item, const TConsoleNode& node);
  void FilterEvents();
  void Schedule();
  void FlushLog();
  void FlushTree();
  void FlushEvents();

  TCore& core_;
  QTabWidget* tabs_;
  QPlainTextEdit* log_;
  QTreeWidget* tree_;
  QTableWidget* events_;
  QLineEdit* search_;
  QPushButton* disconnect_;
  QCheckBox* kinds_[3];
  QTimer* flush_;
  // Entries the console added since the last batch; the newest of them are its last ones.
  size_t new_log_ = 0, new_stanzas_ = 0, new_events_ = 0;
};

}  // namespace quillet::app
