// The headline window on Qt's offscreen platform, driven by key events.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPlainTextEdit>
#include <QTest>
#include <QTreeWidget>

#include "chat/ui/headline_window.h"
#include "fixtures/process.h"
#include "qt_app.h"

namespace quillet::chat {
namespace {

// Members are built in declaration order. Setup runs after skins and lang but before list and
// form, so the Qt application exists, skin colour 1 is applied and English is selected before the
// window is made. The list's clock is fixed.
struct HeadlineWindowTest : ::testing::Test {
  struct Setup {
    Setup(look::TSkinManager& skins, look::TLangManager& lang) {
      testing::QtApp();
      skins.ApplySkinColor(1);
      lang.SetLanguage("English");
    }
  };
  fixtures::TempDir dir{"chat_headline"};
  look::TSkinManager skins;
  look::TLangManager lang{dir.path()};
  Setup setup{skins, lang};
  THeadlines list{[] { return 46369.5; }};
  Tfmheadline form{skins, lang, list};

  QString Cell(int row, int column) const { return form.Grid()->topLevelItem(row)->text(column); }
};

// With no headlines the grid shows one blank row, and the first headline fills that row instead of
// adding one. The date column shows the fixed clock.
TEST_F(HeadlineWindowTest, GridTextAndLanguage) {
  EXPECT_EQ(form.windowTitle(), "Server events");
  const QTreeWidgetItem* header = form.Grid()->headerItem();
  EXPECT_EQ(header->text(0), "Sender");
  EXPECT_EQ(header->text(1), "Subject");
  EXPECT_EQ(header->text(2), "Date");
  EXPECT_EQ(form.Grid()->columnWidth(0), Tfmheadline::kSenderWidth);
  EXPECT_EQ(form.Grid()->columnWidth(1), Tfmheadline::kSubjectWidth);
  EXPECT_EQ(form.Grid()->topLevelItemCount(), 1) << "one empty row";
  EXPECT_EQ(Cell(0, 0), "");

  list.Headline("news@example.org", "Weather", "<b>Rain</b> & wind", 0);
  ASSERT_EQ(form.Grid()->topLevelItemCount(), 1);
  EXPECT_EQ(Cell(0, 0), "news@example.org");
  EXPECT_EQ(Cell(0, 1), "Weather");
  EXPECT_EQ(Cell(0, 2), "2026-12-13 12:00:00");
  // Markup from a peer is shown as the characters it is made of.
  EXPECT_EQ(form.TextView()->toPlainText(), "<b>Rain</b> & wind");
  // The document's raw text starts with "<b>", which shows the markup went in as characters and
  // was not interpreted.
  EXPECT_EQ(form.TextView()->document()->toRawText().left(3), "<b>");

  // Switching language on the live manager retitles the grid header without rebuilding the form.
  lang.SetLanguage("Deutsch");
  EXPECT_NE(form.Grid()->headerItem()->text(0), "Sender");
  EXPECT_EQ(form.Grid()->headerItem()->text(0).toStdString(), lang.GetText("sender"));
}

// Because ShowOnArrival returns true, Headline shows the window. The newest row is selected, so
// the view starts on the third text. Up moves to row 1 and Home to row 0, each loading that row's
// text.
TEST_F(HeadlineWindowTest, KeyboardWalksTheRowsTabAndEscape) {
  list.ShowOnArrival = [] { return true; };
  list.Headline("a@x", "one", "first text", 0);
  list.Headline("b@x", "two", "second text", 0);
  list.Headline("c@x", "three", "third text", 0);
  ASSERT_TRUE(form.isVisible()) << "the option shows the window";
  // The window is activated and awaited so that focus checks and key clicks refer to the form.
  QApplication::setActiveWindow(&form);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.Grid()->setFocus();
  EXPECT_EQ(form.TextView()->toPlainText(), "third text");
  QTest::keyClick(form.Grid(), Qt::Key_Up);
  EXPECT_EQ(list.Selected(), 1);
  EXPECT_EQ(form.TextView()->toPlainText(), "second text");
  QTest::keyClick(form.Grid(), Qt::Key_Home);
  EXPECT_EQ(form.TextView()->toPlainText(), "first text");
  // Tab moves focus from the grid to the text view and back again.
  QTest::keyClick(form.Grid(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), form.TextView());
  QTest::keyClick(form.TextView(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), form.Grid()) << "Tab goes round the two";
  QTest::keyClick(form.Grid(), Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible()) << "Escape hides the window";

  // Clearing returns the grid to one blank row with an empty view, and the next headline fills
  // that row.
  list.ClearHeadlines();
  EXPECT_EQ(form.Grid()->topLevelItemCount(), 1);
  EXPECT_EQ(Cell(0, 0), "");
  EXPECT_EQ(form.TextView()->toPlainText(), "");
  list.Headline("d@x", "four", "after clear", 0);
  EXPECT_EQ(form.Grid()->topLevelItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "four");
}

}  // namespace
}  // namespace quillet::chat
