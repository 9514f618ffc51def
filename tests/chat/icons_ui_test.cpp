// The emoticon picker and its add/edit dialog on Qt's offscreen platform, driven by real
// mouse and key events, over a real table in a temporary folder.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QContextMenuEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chat/ui/iconi_dialog.h"
#include "chat/ui/icons_window.h"
#include "chat/ui/qtpictures.h"
#include "fixtures/process.h"
#include "qt_app.h"
#include "sample_shot.h"

namespace quillet::chat {
namespace {

// A solid-colour picture of w x h pixels, 20 x 20 by default, encoded as PNG by testing::PngBytes.
std::string PngOf(QColor color, int w = 20, int h = 20) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(color);
  return testing::PngBytes(image);
}

// A 1 x 1 GIF of two frames (white, then black), 100 ms each.
std::string TwoFrameGif() {
  std::string s("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00", 19);
  for (const char data : {'\x44', '\x4C'}) {
    s += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
    s += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02", 12);
    s += data;
    s += std::string("\x01\x00", 2);
  }
  return s + ';';
}

// Reads the whole file as raw bytes.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Members are built in the order they are declared. `dir` comes before `lang`, which takes its
// path, and `setup` comes before `picker`, so the picker is built once the skin, language and
// custom folder are ready.
struct IconsTest : ::testing::Test {
  IconsTest() {
    // Dialog warnings are not shown; their keys go into `warnings`, where the tests compare them.
    picker.IconDialog().Warn = [this](const std::string& key) { warnings.push_back(key); };
    edit.setText("Hello world");
    // The caret sits after "Hello" (position 5), so an inserted code lands between "Hello" and "
    // world".
    edit.setCursorPosition(5);
    edit.show();
    button.show();
  }
  // A failed ASSERT here returns only from Add. The code is printed with the failure.
  void Add(const std::string& picture, const std::string& code) {
    ASSERT_EQ(table.AddCustom(picture, code, codec), TEmoticonError::None) << code;
  }
  void Open() {
    picker.ShowFor(button, InsertInto(edit));
    ASSERT_TRUE(picker.isVisible());
  }
  // The table writes its custom list to icondef.xml in the custom folder, which this reads back.
  std::string IconDef() const { return ReadFile(dir / "icondef.xml"); }
  // A picture file for the open dialog.
  QString PictureFile(const std::string& name, const std::string& bytes) const {
    // The bytes go into the test's temporary folder under `name`, and the full path comes back for
    // ChoosePicture.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return QString::fromStdString((dir / name).string());
  }

  // The picker is made with everything it reads in place.
  struct Setup {
    Setup(look::TSkinManager& skins, look::TLangManager& lang, TEmoticonTable& table,
          const std::filesystem::path& dir) {
      // The Qt application has to exist before any widget, so Setup makes it first.
      testing::QtApp();
      skins.ApplySkinColor(0);
      lang.SetLanguage("English");
      table.LoadCustom(dir.string());
    }
  };
  fixtures::TempDir dir{"chat_icons"};
  look::TSkinManager skins;
  look::TLangManager lang{dir.path()};
  TEmoticonTable table;
  Setup setup{skins, lang, table, dir.path()};
  TQtPictureCodec codec;
  TfmIcons picker{skins, lang, table, codec};
  QLineEdit edit;
  QPushButton button{"smileys"};
  std::vector<std::string> warnings;
};

TEST_F(IconsTest, StandardSetComesFromTheSkinOnce) {
  const auto& smileys = skins.Skin()->SmileyList();
  ASSERT_EQ(table.StandardCount(), smileys.size());
  EXPECT_EQ(table.Entries()[0].Codes, smileys[0].codes);
  EXPECT_EQ(table.Entries().back().Codes, smileys.back().codes);
  EXPECT_EQ(table.Entries()[0].Width, 19) << "stored at its size in pixels";
  EXPECT_FALSE(FillStandardEmoticons(table, *skins.Skin())) << "a filled table stays";
  EXPECT_EQ(picker.StandardGrid()->Count(), int(smileys.size()));
  // The grid is its rows of kCell pixels plus one more pixel.
  EXPECT_EQ(picker.StandardGrid()->height(),
            picker.StandardGrid()->Rows() * TEmoticonGrid::kCell + 1);
  EXPECT_EQ(picker.windowTitle(), "");
  EXPECT_EQ(picker.findChild<QLabel*>("lbstandard")->text(), "Standard smiley set");
  EXPECT_EQ(picker.findChild<QLabel*>("lbcustom")->text(), "Custom smiley set");
}

TEST_F(IconsTest, ClickInsertsTheFirstCodeAtTheCaretAndCloses) {
  Add(PngOf(Qt::red), "red");
  picker.Refresh();
  struct Case {
    TEmoticonGrid* grid;
    int cell;
    const char* expect;
  } cases[] = {{picker.StandardGrid(), 0, "Hello:) world"},  // first of ":)" and ":-)"
               {picker.StandardGrid(), 4, "Hello:( world"},
               {picker.CustomGrid(), 0, "Hellored world"}};
  for (const Case& c : cases) {
    // The text and caret are reset for each case, because every click has changed them.
    edit.setText("Hello world");
    edit.setCursorPosition(5);
    Open();
    QTest::mouseClick(c.grid, Qt::LeftButton, {}, c.grid->CellRect(c.cell).center());
    EXPECT_EQ(edit.text().toStdString(), c.expect);
    // The caret ends just after the inserted code. Example: "Hello:) world" is 13 characters, 2
    // more than "Hello world", so the caret is at 5 + 2 = 7.
    EXPECT_EQ(edit.cursorPosition(), 5 + int(std::string(c.expect).size() - 11));
    EXPECT_FALSE(picker.isVisible());
  }
}

TEST_F(IconsTest, ArrowKeysMoveEnterInsertsEscapeCloses) {
  Add(PngOf(Qt::blue), "blue");
  Add(PngOf(Qt::green), "green");
  Open();
  TEmoticonGrid& standard = *picker.StandardGrid();
  ASSERT_TRUE(standard.hasFocus());
  EXPECT_EQ(standard.Current(), 0);
  // Right, Right reaches cell 2, Down moves to 2 + kColumns, and Left ends on kColumns + 1.
  QTest::keyClick(&standard, Qt::Key_Right);
  QTest::keyClick(&standard, Qt::Key_Right);
  QTest::keyClick(&standard, Qt::Key_Down);
  QTest::keyClick(&standard, Qt::Key_Left);
  const int cell = TEmoticonGrid::kColumns + 1;
  EXPECT_EQ(standard.Current(), cell);
  QTest::keyClick(&standard, Qt::Key_Return);
  EXPECT_FALSE(picker.isVisible());
  // The standard grid's cells match the table's first entries, so the cell number indexes
  // Entries() directly.
  EXPECT_EQ(edit.text().toStdString(),
            "Hello" + table.Entries()[size_t(cell)].Codes.front() + " world");

  // Down from the last standard row reaches the custom grid; Escape leaves the text alone.
  edit.setText("x");
  Open();
  // Rows() - 1 presses reach the last standard row and one more moves into the custom grid.
  // focusWidget is used because the focus moves between grids partway through the loop.
  for (int i = 0; i < standard.Rows() + 1; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  }
  EXPECT_TRUE(picker.CustomGrid()->hasFocus());
  // Right makes cell 1 ("green") current. Escape then closes the picker without inserting it.
  QTest::keyClick(picker.CustomGrid(), Qt::Key_Right);
  QTest::keyClick(picker.CustomGrid(), Qt::Key_Escape);
  EXPECT_FALSE(picker.isVisible());
  EXPECT_EQ(edit.text(), "x");
  Open();
  // Tab moves the focus to the custom grid. Its current cell is still 1 from before, so Enter
  // appends "green" after "x", where setText left the caret.
  QTest::keyClick(picker.StandardGrid(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
  EXPECT_EQ(edit.text(), "xgreen") << "the custom grid kept its current cell";
}

TEST_F(IconsTest, DialogRefusesWithTheTablesWarnings) {
  Add(PngOf(Qt::red), "red");
  Tfmiconi& dialog = picker.IconDialog();
  const QString picture = PictureFile("new.png", PngOf(Qt::yellow));
  const QString same = PictureFile("same.png", PngOf(Qt::red));
  const QString broken = PictureFile("broken.png", "\x89PNG but no more");
  struct Case {
    QString file;  // empty: no picture chosen
    const char* typed;
    const char* warning;
  } cases[] = {{"", "ab", "nopic"},
               {broken, "ab", "nopic"},
               {picture, "", "emptycombination"},
               {picture, " <>", "emptycombination"},
               {picture, ":)", "combinationexists"},
               {picture, "red", "combinationexists"},
               {same, "other", "smileyexists"}};
  // Every case is refused: the dialog stays open and the table keeps only "red".
  for (const Case& c : cases) {
    warnings.clear();
    dialog.ShowAdd();
    // A click on the picture button takes its file from this callback. It captures `c`, which is
    // valid for this iteration only.
    dialog.ChoosePicture = [&] { return c.file; };
    QTest::mouseClick(dialog.PictureButton(), Qt::LeftButton);
    // " <>" loses all of its characters to the field's filter (see the next test), so it counts as
    // empty. "same.png" has the same bytes as "red", which gives "smileyexists".
    QTest::keyClicks(dialog.CodeEdit(), c.typed);
    QTest::keyClick(dialog.CodeEdit(), Qt::Key_Return);
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.typed;
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(table.CustomCount(), 1u);
  }
  dialog.close();
}

TEST_F(IconsTest, CodeFieldKeepsSevenAllowedCharacters) {
  Tfmiconi& dialog = picker.IconDialog();
  dialog.ShowAdd();
  EXPECT_EQ(dialog.windowTitle(), "Add custom emoticon");
  EXPECT_EQ(dialog.findChild<QLabel*>("lbimg")->text(), "Image:");
  EXPECT_EQ(dialog.findChild<QLabel*>("lbcharcode")->text(), "Character code: (max 7 character)");
  const struct {
    const char* typed;
    const char* kept;
  } cases[] = {{"a b<c>d", "abcd"}, {"123456789", "1234567"}, {"(yes)", "(yes)"}};
  for (const auto& c : cases) {
    dialog.CodeEdit()->clear();
    QTest::keyClicks(dialog.CodeEdit(), c.typed);
    EXPECT_EQ(dialog.CodeEdit()->text().toStdString(), c.kept) << c.typed;
  }
  EXPECT_EQ(PictureFilter(lang), "Every picture (*.gif *.jpg *.jpeg *.png *.bmp)");
  // Tab goes picture, code, Ok, Cancel; Escape cancels.
  dialog.PictureButton()->setFocus();
  for (QWidget* next : std::initializer_list<QWidget*>{dialog.CodeEdit(), dialog.OkButton(),
                                                       dialog.CancelButton()}) {
    QTest::keyClick(dialog.focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(dialog.focusWidget(), next);
  }
  // Escape cancels, so the table still has no custom entries.
  QTest::keyClick(dialog.CodeEdit(), Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(table.CustomCount(), 0u);
}

TEST_F(IconsTest, AddingThroughTheDialogWritesIconDefAndShowsInTheGrid) {
  Open();
  // The Add button hides the picker and opens the dialog.
  QTest::mouseClick(picker.AddButton(), Qt::LeftButton);
  EXPECT_FALSE(picker.isVisible());
  Tfmiconi& dialog = picker.IconDialog();
  ASSERT_TRUE(dialog.isVisible());
  const QString file = PictureFile("big.png", PngOf(Qt::magenta, 120, 30));
  dialog.ChoosePicture = [&] { return file; };
  // Space on the focused button presses it just as a click does.
  QTest::keyClick(dialog.PictureButton(), Qt::Key_Space);
  EXPECT_FALSE(dialog.PictureButton()->icon().isNull()) << "the preview";
  QTest::keyClicks(dialog.CodeEdit(), "mag");
  QTest::keyClick(dialog.CodeEdit(), Qt::Key_Return);
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(dialog.isVisible());

  ASSERT_EQ(table.CustomCount(), 1u);
  const TEmoticon& added = table.Entries().back();
  // 120 x 30 becomes 60 x 15: the longer side is scaled down to 60 and the ratio is kept, as the
  // codec test checks.
  EXPECT_EQ(std::pair(added.Width, added.Height), std::pair(60, 15));
  EXPECT_NE(IconDef().find("mag"), std::string::npos);
  // The picture file is stored in the custom folder under its hash.
  EXPECT_TRUE(std::filesystem::exists(dir / added.Hash));
  ASSERT_EQ(picker.CustomGrid()->Count(), 1);
  Open();
  QTest::mouseClick(picker.CustomGrid(), Qt::LeftButton, {},
                    picker.CustomGrid()->CellRect(0).center());
  EXPECT_EQ(edit.text(), "Hellomag world");
}

// Opens the picker, sends a context-menu event to the centre of a custom cell, and clicks the
// named action in the menu that appears.
struct MenuTest : IconsTest {
  void Choose(int cell, const char* action) {
    Open();
    TEmoticonGrid& grid = *picker.CustomGrid();
    const QPoint at = grid.CellRect(cell).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, grid.mapToGlobal(at));
    QApplication::sendEvent(&grid, &event);
    QMenu& menu = *picker.CustomMenu();
    ASSERT_TRUE(menu.isVisible());
    QAction* chosen = menu.findChild<QAction*>(action);
    ASSERT_NE(chosen, nullptr);
    QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(chosen).center());
  }
};

TEST_F(MenuTest, MenuTextsAndDelete) {
  Add(PngOf(Qt::red), "red");
  Add(PngOf(Qt::blue), "blue");
  // Custom entries follow the standard ones in the table, so the first custom entry is at
  // StandardCount().
  const std::string red_hash = table.Entries()[table.StandardCount()].Hash;
  std::vector<std::string> texts;
  for (QAction* a : picker.CustomMenu()->actions()) texts.push_back(a->text().toStdString());
  EXPECT_EQ(texts, (std::vector<std::string>{"Paste to chat", "Edit", "Delete"}));
  Choose(0, "mnDelete");
  ASSERT_EQ(picker.CustomGrid()->Count(), 1);
  // A grid item's Index is its position in the table, not in the grid.
  EXPECT_EQ(table.Entries()[picker.CustomGrid()->Item(0).Index].Codes.front(), "blue");
  EXPECT_EQ(IconDef().find("red"), std::string::npos);
  EXPECT_NE(IconDef().find("blue"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / red_hash)) << "the picture file stays";
  Choose(0, "mnToChat");
  EXPECT_EQ(edit.text(), "Helloblue world");
  EXPECT_FALSE(picker.isVisible());
}

TEST_F(MenuTest, EditChangesTheCodeOrThePicture) {
  Add(PngOf(Qt::red), "red");
  Add(PngOf(Qt::blue), "blue");
  Choose(0, "mnEdit");
  Tfmiconi& dialog = picker.IconDialog();
  ASSERT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.CodeEdit()->text(), "red");
  QTest::keyClicks(dialog.CodeEdit(), "dy");  // the code starts selected
  QTest::keyClick(dialog.CodeEdit(), Qt::Key_Return);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(table.Entries()[table.StandardCount()].Codes.front(), "dy");
  EXPECT_NE(IconDef().find("dy"), std::string::npos);

  // A new picture: the entry moves to the end with the new picture.
  Choose(0, "mnEdit");
  const QString file = PictureFile("green.png", PngOf(Qt::green));
  dialog.ChoosePicture = [&] { return file; };
  // Return without retyping keeps the code "dy" with the new picture.
  QTest::mouseClick(dialog.PictureButton(), Qt::LeftButton);
  QTest::keyClick(dialog.CodeEdit(), Qt::Key_Return);
  ASSERT_EQ(picker.CustomGrid()->Count(), 2);
  const TEmoticon& last = table.Entries().back();
  EXPECT_EQ(last.Codes.front(), "dy");
  EXPECT_NE(last.Hash, table.Entries()[table.StandardCount()].Hash);
  // "blue" moves up to the first custom place once the edited entry goes to the end.
  EXPECT_EQ(table.Entries()[table.StandardCount()].Codes.front(), "blue");
}

TEST_F(IconsTest, AnimatedPicturesStepWithTheTimer) {
  Add(TwoFrameGif(), "gif");
  picker.Refresh();
  const TEmoticonGrid& grid = *picker.CustomGrid();
  ASSERT_EQ(grid.Item(0).Frames.size(), 2u);
  EXPECT_EQ(grid.Item(0).Frames[1].pixelColor(0, 0), QColor(Qt::black));
  const struct {
    int ms;
    size_t frame;
  } steps[] = {{50, 0}, {50, 1}, {90, 1}, {10, 0}, {250, 0}};
  for (const auto& s : steps) {
    picker.Animate(s.ms);
    EXPECT_EQ(grid.Item(0).Frame, s.frame) << s.ms;
  }
}

TEST_F(IconsTest, AtMost326HighWithManyCustomEmoticons) {
  // 40 entries with distinct colours, so no picture repeats, and distinct codes c0 to c39.
  for (int i = 0; i < 40; ++i) Add(PngOf(QColor(i * 6, 100, 200)), "c" + std::to_string(i));
  picker.Refresh();
  EXPECT_EQ(picker.CustomGrid()->height(), 5 * TEmoticonGrid::kCell + 1);
  // With five custom rows, the picker stops growing at kMaxHeight.
  EXPECT_EQ(picker.height(), TfmIcons::kMaxHeight);
  Open();
  // End and Down carry the focus into the custom grid, and End there makes cell 39 current. The
  // scroll area must then bring that cell into view.
  QTest::keyClick(picker.StandardGrid(), Qt::Key_End);
  QTest::keyClick(picker.StandardGrid(), Qt::Key_Down);
  QTest::keyClick(picker.CustomGrid(), Qt::Key_End);
  const QRect cell = picker.CustomGrid()->CellRect(39);
  const QPoint seen = picker.CustomGrid()->mapTo(&picker, cell.bottomLeft());
  EXPECT_LE(seen.y(), picker.height()) << "the scroll follows the keyboard";
  picker.close();
}

TEST_F(IconsTest, ClosesOnAClickElsewhere) {
  Open();
  EXPECT_EQ(picker.pos(), PickerPosition(QRect(button.mapToGlobal(QPoint(0, 0)), button.size()),
                                         picker.size(), button.screen()->availableGeometry()));
  // The point lies to the left of the picker and below it, so it is outside. Nothing is inserted.
  QTest::mouseClick(&picker, Qt::LeftButton, {}, QPoint(-10, picker.height() + 10));
  EXPECT_FALSE(picker.isVisible());
  EXPECT_EQ(edit.text(), "Hello world");

  // Losing the focus to another window closes it as well.
  Open();
  // Activated first, so the deactivation that follows is the loss of focus that closes the picker.
  QEvent activate(QEvent::WindowActivate), deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(&picker, &activate);
  QApplication::sendEvent(&picker, &deactivate);
  EXPECT_FALSE(picker.isVisible());
}

TEST(PickerPosition, BelowTheButtonAndOnTheScreen) {
  const QRect screen(0, 0, 1000, 800);
  const QSize size(270, 300);
  const struct {
    QRect button;
    QPoint at;
  } cases[] = {{{100, 100, 30, 20}, {100, 120}},  // below, left edges aligned
               {{100, 600, 30, 20}, {100, 300}},  // no room below: above
               {{900, 100, 30, 20}, {730, 120}},  // kept inside at the right
               {{-50, 100, 30, 20}, {0, 120}}};
  for (const auto& c : cases) EXPECT_EQ(PickerPosition(c.button, size, screen), c.at);
}

}  // namespace
}  // namespace quillet::chat
