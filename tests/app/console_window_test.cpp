// The developer console window over the core's console model, on the offscreen platform.
#include "app/ui/console_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTreeWidget>
#include <algorithm>
#include <string>

#include "app/core.h"
#include "fixtures/process.h"
#include "platform/simpleeventloop.h"
#include "qt_app.h"

namespace quillet::app {
namespace {

// Each test gets its own temporary home with settings, a language manager, an event loop and a
// core built from them; members are built in the order declared, so `core` comes last and can take
// the three before it.
struct ConsoleFixture : ::testing::Test {
  ConsoleFixture()
      : home("console"),
        settings(TPaths::Under(home.path())),
        lang(settings.Paths().LanguageDir()),
        core(loop, settings, lang) {
    // Runs after the members are built and before any test body makes a window.
    quillet::testing::QtApp();
  }
  fixtures::TempDir home;
  TSettings settings;
  look::TLangManager lang;
  platform::SimpleEventLoop loop;
  TCore core;
};

TEST_F(ConsoleFixture, StanzaTreeSearchAndCopy) {
  core.Console().AddTraffic(
      "<message from='a@b/c' type='chat'><body>hello &amp; welcome</body>"
      "</message>",
      TDirection::Received);
  // The message added above must already be in the window's tree, log and copy below, though the
  // window did not exist when it arrived.
  TfmConsole window(core);     // shows what came before it
  // With a zero interval, traffic added after this shows up only once the event loop turns, so
  // `processEvents` is needed before the checks.
  window.SetBatchInterval(0);  // the next turn of the event loop
  core.Console().AddTraffic("<presence><show>away</show></presence>", TDirection::Sent);
  core.Console().AddTraffic("<oops", TDirection::Received);
  QCoreApplication::processEvents();

  QTreeWidget* tree = window.Tree();
  // Only two items: the unfinished `<oops` builds no tree, and the log gets a line about it
  // instead.
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QTreeWidgetItem* message = tree->topLevelItem(0);
  EXPECT_EQ(message->text(0), "message [from=a@b/c] [type=chat]");
  ASSERT_EQ(message->childCount(), 1);
  EXPECT_EQ(message->child(0)->text(0), "body");
  // The text node's caption is the decoded text in angle brackets, so `&amp;` shows as `&`.
  EXPECT_EQ(message->child(0)->child(0)->text(0), "<hello & welcome>");
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "presence");
  EXPECT_TRUE(
      window.LogView()->toPlainText().contains("incoming xml tree build exception at <oops"));

  // The search marks the node holding the text and every node above it, nothing else.
  window.SearchBox()->setText("welcome");
  // A marked node carries an icon, so a non-null icon means marked: the text node, `body` and
  // `message` are, and `presence` is not.
  EXPECT_FALSE(message->child(0)->child(0)->icon(0).isNull());
  EXPECT_FALSE(message->child(0)->icon(0).isNull());
  EXPECT_FALSE(message->icon(0).isNull());
  EXPECT_TRUE(tree->topLevelItem(1)->icon(0).isNull());
  window.SearchBox()->setText("");
  EXPECT_TRUE(message->icon(0).isNull());

  // The copy holds HTML and plain text. Received stanzas are red and sent ones blue. The XML is
  // written out again with double quotes, and in the HTML it is escaped once more, so `&amp;`
  // becomes `&amp;amp;`.
  window.CopyAll();
  const QMimeData* copied = QApplication::clipboard()->mimeData();
  ASSERT_NE(copied, nullptr);
  const QString html = copied->html();
  EXPECT_TRUE(
      html.contains("<font color=\"#FF0000\">&lt;message from=\"a@b/c\" type=\"chat\"&gt;"
                    "&lt;body&gt;hello &amp;amp; welcome&lt;/body&gt;&lt;/message&gt;</font>"))
      << html.toStdString();
  EXPECT_TRUE(html.contains("<font color=\"#0000FF\">&lt;presence&gt;")) << html.toStdString();
  EXPECT_TRUE(copied->text().startsWith(
      "<message from=\"a@b/c\" type=\"chat\"><body>hello &amp; welcome</body></message>\n"));

  // A screenshot's tree holds what came within the batch interval too.
  window.SetBatchInterval(TfmConsole::kBatchMs);
  core.Console().AddTraffic("<iq type='get'/>", TDirection::Sent);
  EXPECT_EQ(tree->topLevelItemCount(), 2);
  window.ShowTree();
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  EXPECT_EQ(tree->topLevelItem(2)->text(0), "iq [type=get]");

  // Connecting clears the log and the tree.
  core.Console().Clear();
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  EXPECT_TRUE(window.LogView()->toPlainText().isEmpty());
}

TEST_F(ConsoleFixture, EventTableFiltersByKind) {
  core.Console().AddEvent(TEventKind::Other, "fmMain", "shown");
  TfmConsole window(core);
  window.SetBatchInterval(0);
  core.Console().AddEvent(TEventKind::Paint, "fmMain", "painted");
  QCoreApplication::processEvents();
  QTableWidget* table = window.EventTable();
  // The core's own creation event comes before the two added here, so the new rows are 1 and 2.
  ASSERT_EQ(table->rowCount(), 3);  // the core's own creation first
  EXPECT_EQ(table->item(0, 0)->text(), "formcreate");
  EXPECT_EQ(table->item(0, 1)->text(), "Core");
  // This box is the Paint filter: unchecking it hides only row 2, the "painted" event.
  auto* paint = window.findChild<QCheckBox*>("_cbkind0");
  ASSERT_NE(paint, nullptr);
  paint->setChecked(false);
  EXPECT_TRUE(table->isRowHidden(2));
  EXPECT_FALSE(table->isRowHidden(1));
  paint->setChecked(true);
  EXPECT_FALSE(table->isRowHidden(2));
}

// A flood reaches the window in batches (here one per turn of the event loop), and each part
// keeps only the console's newest entries, in order.
TEST_F(ConsoleFixture, FloodsAreBatchedAndBounded) {
  struct Case {
    size_t total, per_turn;
  };
  // For 12 lines at 5 a turn, the loop turns after i = 4 and i = 9, and the last two lines wait
  // for the turn after the loop.
  for (const Case c : {Case{100000, 100000}, Case{100000, 7919}, Case{12, 5}}) {
    SCOPED_TRACE(std::to_string(c.total) + " lines, " + std::to_string(c.per_turn) + " a turn");
    core.Console().Clear();
    // Made after `Clear`, so the window starts from an empty console.
    TfmConsole window(core);
    window.SetBatchInterval(0);
    QTextDocument* doc = window.LogView()->document();
    for (size_t i = 0; i < c.total; ++i) {
      core.Console().Log("line " + std::to_string(i));
      if (i == 0) {
        // Even with a zero interval, a line is not shown at once: it waits for the event loop.
        EXPECT_TRUE(doc->isEmpty()) << "shown before the event loop ran";
      }
      if ((i + 1) % c.per_turn == 0) QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    // When `total` is above the bound, the oldest lines are dropped, and the first block must be
    // line `total - kMaxLogEntries`.
    const size_t shown = std::min(c.total, TConsole::kMaxLogEntries);
    ASSERT_EQ(size_t(doc->blockCount()), shown);
    size_t n = c.total - shown;
    // Checks every block, so a batch that drops old lines and the batches after it must join
    // without gaps or repeats.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
      ASSERT_EQ(b.text().toStdString(), "line " + std::to_string(n++));
    }
  }

  // The stanza tree and the event table, flooded between two turns and then again.
  core.Console().Clear();
  TfmConsole window(core);
  window.SetBatchInterval(0);
  // Each part gets 1234 more entries than it keeps, so every round drops its oldest.
  const size_t stanzas = TConsole::kMaxStanzas + 1234;
  const size_t events = TConsole::kMaxEvents + 1234;
  auto* paint = window.findChild<QCheckBox*>("_cbkind0");
  ASSERT_NE(paint, nullptr);
  // The filter is off before the flood, so rows that arrive later must be hidden as they come.
  paint->setChecked(false);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < stanzas; ++i) {
      core.Console().AddTraffic("<iq id='" + std::to_string(i) + "'/>", TDirection::Received);
    }
    for (size_t i = 0; i < events; ++i) {
      // Odd numbers are Paint events and even ones Other, so the hidden rows alternate.
      core.Console().AddEvent(i % 2 ? TEventKind::Paint : TEventKind::Other, "fm",
                              std::to_string(i));
    }
    QCoreApplication::processEvents();
    QTreeWidget* tree = window.Tree();
    // The second round sends the same ids again, so after either round the first item is `stanzas
    // - kMaxStanzas` and the last is `stanzas - 1`.
    ASSERT_EQ(size_t(tree->topLevelItemCount()), TConsole::kMaxStanzas);
    EXPECT_EQ(tree->topLevelItem(0)->text(0),
              QString("iq [id=%1]").arg(stanzas - TConsole::kMaxStanzas));
    EXPECT_EQ(tree->topLevelItem(tree->topLevelItemCount() - 1)->text(0),
              QString("iq [id=%1]").arg(stanzas - 1));
    QTableWidget* table = window.EventTable();
    ASSERT_EQ(size_t(table->rowCount()), TConsole::kMaxEvents);
    EXPECT_EQ(table->item(0, 2)->text(), QString::number(events - TConsole::kMaxEvents));
    EXPECT_EQ(table->item(table->rowCount() - 1, 2)->text(), QString::number(events - 1));
    // A row is hidden exactly when its kind column reads "paint".
    for (int r : {0, 1, table->rowCount() - 1}) {
      EXPECT_EQ(table->isRowHidden(r), table->item(r, 0)->text() == "paint") << r;
    }
  }
  // Marks and the filter still meet the right items after the drops.
  window.SearchBox()->setText("id=6000");
  QTreeWidget* tree = window.Tree();
  // Every item is checked: it is marked exactly when its caption holds the search text, after all
  // the drops.
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    ASSERT_EQ(tree->topLevelItem(i)->icon(0).isNull(),
              !tree->topLevelItem(i)->text(0).contains("id=6000"));
  }
  // With the filter back on, row 0 is shown whatever its kind.
  paint->setChecked(true);
  EXPECT_FALSE(window.EventTable()->isRowHidden(0));
}

}  // namespace
}  // namespace quillet::app
