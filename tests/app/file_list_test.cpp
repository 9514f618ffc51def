// The transfer grid over a table, on the offscreen platform: the rows as text, changes in
// place without moving the current row, and the keyboard.
#include "app/ui/file_list.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "qt_app.h"

namespace quillet::app {
namespace {

// Reads the model's default-role data for the cell, which is the text the grid shows.
QString Cell(const TfmFileList& w, int row, int column) {
  QAbstractItemModel* m = w.Grid()->model();
  return m->data(m->index(row, column)).toString();
}

struct FileListFixture : ::testing::Test {
  FileListFixture() {
    quillet::testing::QtApp();
    list.AddFile("s1", kTransferSocks5, "/home/juliet/letter.txt", "romeo@v.test/laptop", 2000,
                 true);
    list.AddFile("s2", kTransferJingle, "rose.png", "nurse@v.test/quillet1", 400, false);
    list.AddFile("s3", 7, "odd", "tybalt@v.test/x", 1, false);
  }
  // The table has no callbacks; rows here change only through AddFile and FileStatus.
  TCoreFile list{nullptr, nullptr};
};

// The status changes come after the grid is built, so they must reach the model. For s1, 500 of
// 2000 bytes gives "25 %". The waiting row's percent of -1 shows as an empty cell.
TEST_F(FileListFixture, ShowsEveryFieldAsText) {
  TfmFileList w(list);
  list.FileStatus("s1", 500);
  list.FileStatus("s2", kFileSuccess);
  ASSERT_EQ(w.Grid()->model()->rowCount(), 3);
  using M = TFileListModel;
  struct Case {
    int row, column;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, M::kId, "1"},
           {0, M::kSid, "s1"},
           {0, M::kTyp, "SOCKS5"},
           {0, M::kSize, "2000"},
           {0, M::kCount, "500"},
           {0, M::kDirection, "send"},
           {0, M::kFilename, "/home/juliet/letter.txt"},
           {0, M::kJid, "romeo@v.test/laptop"},
           {0, M::kPercent, "25 %"},
           {1, M::kTyp, "Jingle"},
           {1, M::kCount, "success"},
           {1, M::kDirection, "receive"},
           {1, M::kPercent, "100 %"},
           {2, M::kTyp, "???"},
           {2, M::kCount, "waiting"},
           {2, M::kPercent, ""},
       }) {
    EXPECT_EQ(Cell(w, c.row, c.column), c.text) << c.row << "," << c.column;
  }
  EXPECT_EQ(w.Grid()->model()->headerData(M::kCount, Qt::Horizontal).toString(), "count");
  // Three rows in all: s1 at 500 bytes is running, s2 has succeeded and s3 is still waiting, so
  // one is running.
  EXPECT_EQ(w.Summary()->text(), "3 transfers, 1 running");
}

// Setting s3 to 1 byte makes it running. s4 is appended as row 3 while the current row stays at 1.
// Canceling s3 brings the running count back to 0.
TEST_F(FileListFixture, ChangesShowInPlaceAndTheCurrentRowStays) {
  TfmFileList w(list);
  w.show();
  w.Grid()->setCurrentIndex(w.Grid()->model()->index(1, 0));
  list.FileStatus("s3", 1);
  EXPECT_EQ(Cell(w, 2, TFileListModel::kCount), "1");
  list.AddFile("s4", kTransferSocks5, "new.txt", "romeo@v.test/laptop", 9, true);
  EXPECT_EQ(w.Grid()->model()->rowCount(), 4);
  EXPECT_EQ(Cell(w, 3, TFileListModel::kSid), "s4");
  EXPECT_EQ(w.Grid()->currentIndex().row(), 1);
  EXPECT_EQ(w.Summary()->text(), "4 transfers, 1 running");
  list.FileStatus("s3", kFileCanceled);
  EXPECT_EQ(Cell(w, 2, TFileListModel::kCount), "canceled");
  EXPECT_EQ(w.Summary()->text(), "4 transfers, 0 running");
}

// Each key gets a fresh grid. Tab from the grid lands on the close button "_btnclose", and either
// key then hides the window.
TEST_F(FileListFixture, KeyboardMovesToCloseAndEscapeOrEnterClose) {
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    TfmFileList w(list);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    w.Grid()->setFocus();
    QTest::keyClick(w.Grid(), Qt::Key_Tab);
    auto* close = w.findChild<QPushButton*>("_btnclose");
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(close->hasFocus());
    // Escape is sent to the grid and Return to the focused close button.
    QTest::keyClick(key == Qt::Key_Escape ? static_cast<QWidget*>(w.Grid()) : close, key);
    EXPECT_FALSE(w.isVisible()) << key;
  }
}

// A second call for the same table returns the window it already made; another table gets a grid
// of its own.
TEST_F(FileListFixture, ShowFileListKeepsOneGridPerTable) {
  TfmFileList* first = ShowFileList(list);
  EXPECT_EQ(ShowFileList(list), first);
  EXPECT_TRUE(first->isVisible());
  TCoreFile other{nullptr, nullptr};
  TfmFileList* second = ShowFileList(other);
  EXPECT_EQ(&second->List(), &other);
  EXPECT_EQ(second->Grid()->model()->rowCount(), 0);
  delete second;
}

}  // namespace
}  // namespace quillet::app
