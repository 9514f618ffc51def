// TfmFileList: the developer's grid of the file transfer table, one line per row of
// TCoreFile, kept up to date as rows are added and change. A row that changes is redrawn
// in place: the current row and the selection stay where they are.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include "app/corefile.h"

class QLabel;
class QPushButton;
class QTableView;

namespace quillet::app {

class TFileListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kId, kSid, kTyp, kSize, kCount, kDirection, kFilename, kJid, kPercent, kColumns };

  explicit TFileListModel(TCoreFile& list, QObject* parent = nullptr);
  ~TFileListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 signals:
  void TableChanged();

 private:
  TCoreFile& list_;
};

class TfmFileList : public QWidget {
  Q_OBJECT

 public:
  explicit TfmFileList(TCoreFile& list, QWidget* parent = nullptr);

  TCoreFile& List() const { return list_; }
  QTableView* Grid() const { return grid_; }
  QLabel* Summary() const { return summary_; }

 private:
  void UpdateSummary();

  TCoreFile& list_;
  TFileListModel* model_;
  QTableView* grid_;
  QLabel* summary_;
  QPushButton* close_;
};

// Shows the one grid of this table (made on first use, freed when closed) and brings it
// to the front: the debug menu's "File transfers".
TfmFileList* ShowFileList(TCoreFile& list);

}  // namespace quillet::app
