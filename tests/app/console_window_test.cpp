// The developer console window over the core's console model, on the offscreen platform.
#include "app/ui/console_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>

#include "app/core.h"
#include "fixtures/process.h"
#include "platform/simpleeventloop.h"
#include "qt_app.h"

namespace quillet::app {
namespace {

struct ConsoleFixture : ::testing::Test {
  ConsoleFixture()
      : home("console"),
        settings(TPaths::Under(home.path())),
        lang(settings.Paths().LanguageDir()),
        core(loop, settings, lang) {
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
  TfmConsole window(core);  // shows what came before it
  core.Console().AddTraffic("<presence><show>away</show></presence>", TDirection::Sent);
  core.Console().AddTraffic("<oops", TDirection::Received);

  QTreeWidget* tree = window.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  QTreeWidgetItem* message = tree->topLevelItem(0);
  EXPECT_EQ(message->text(0), "message [from=a@b/c] [type=chat]");
  ASSERT_EQ(message->childCount(), 1);
  EXPECT_EQ(message->child(0)->text(0), "body");
  EXPECT_EQ(message->child(0)->child(0)->text(0), "<hello & welcome>");
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "presence");
  EXPECT_TRUE(
      window.LogView()->toPlainText().contains("incoming xml tree build exception at <oops"));

  // The search marks the node holding the text and every node above it, nothing else.
  window.SearchBox()->setText("welcome");
  EXPECT_FALSE(message->child(0)->child(0)->icon(0).isNull());
  EXPECT_FALSE(message->child(0)->icon(0).isNull());
  EXPECT_FALSE(message->icon(0).isNull());
  EXPECT_TRUE(tree->topLevelItem(1)->icon(0).isNull());
  window.SearchBox()->setText("");
  EXPECT_TRUE(message->icon(0).isNull());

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

  // Connecting clears the log and the tree.
  core.Console().Clear();
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  EXPECT_TRUE(window.LogView()->toPlainText().isEmpty());
}

TEST_F(ConsoleFixture, EventTableFiltersByKind) {
  core.Console().AddEvent(TEventKind::Other, "fmMain", "shown");
  TfmConsole window(core);
  core.Console().AddEvent(TEventKind::Paint, "fmMain", "painted");
  QTableWidget* table = window.EventTable();
  ASSERT_EQ(table->rowCount(), 3);  // the core's own creation first
  EXPECT_EQ(table->item(0, 0)->text(), "formcreate");
  EXPECT_EQ(table->item(0, 1)->text(), "Core");
  auto* paint = window.findChild<QCheckBox*>("_cbkind0");
  ASSERT_NE(paint, nullptr);
  paint->setChecked(false);
  EXPECT_TRUE(table->isRowHidden(2));
  EXPECT_FALSE(table->isRowHidden(1));
  paint->setChecked(true);
  EXPECT_FALSE(table->isRowHidden(2));
}

}  // namespace
}  // namespace quillet::app
