// The roster view on the offscreen platform: keys, the in-place editor, the wheel, clicks,
// animation ticks and what a paint leaves in the pixels.
#include "roster/ui/rosterwidget.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chat/formatting.h"
#include "platform/crypto.h"
#include "qt_app.h"

namespace quillet::roster {
namespace {

// Bases are built before members, so deriving the fixture from this makes testing::QtApp() run
// before its skin manager and view are constructed.
struct AppFirst {
  AppFirst() { testing::QtApp(); }
};

// Builds the QColor from the three channel getters so that skin colours can be compared with
// rendered pixels.
QColor Color(look::TColor c) {
  return QColor(look::GetRValue(c), look::GetGValue(c), look::GetBValue(c));
}

// Gives each test a shown, focused 240x200 view over two expanded groups: Ann and Bob under
// Friends, Cid under Work. Its clock is the fixture's `now`.
class RosterViewTest : public ::testing::Test, AppFirst {
 protected:
  RosterViewTest() {
    skins.ApplySkinColor(1);
    // The clock lambda reads `now` on every call, so a test moves time by changing it:
    // AnimationsTickOnTheTimerUntilDone adds 250 twice.
    view = std::make_unique<TRosterView>(skins, nullptr, [this] { return now; });
    view->resize(240, 200);
    TRoster& r = view->Roster();
    // Both groups start expanded, so the keys walk five rows in the order Friends, Ann, Bob, Work,
    // Cid.
    for (const char* name : {"Friends", "Work"})
      r.AddGroup(name, name, false).SetExpanded(true, false);
    Add("Friends", "ann@x", "Ann", 1);
    Add("Friends", "bob@x", "Bob", 4);
    Add("Work", "cid@x", "Cid", 3);
    view->show();
    view->activateWindow();
    view->setFocus();
  }
  // Sorts again after every insertion, so the order of the rows matches the sorted roster while
  // the fixture builds it.
  TRosterItem& Add(const char* group, const char* jid, const char* name, int status) {
    TRosterItem& item = view->Roster().AddItem(group, jid, name, name);
    item.SetStatus(status);
    view->Roster().Sort();
    return item;
  }
  // Dereferences the lookup without a check, so it is only for JIDs that the fixture has added.
  TRosterItem& Item(const char* jid) { return *view->Roster().FindItemByJid(jid, false); }
  // Renders at device pixel ratio 2 into an image twice the view's size, so widget point (x, y)
  // lands on pixel (2x, 2y); that is why the tests below double their coordinates.
  QImage Shot() {
    QImage image(view->size() * 2, QImage::Format_RGB32);
    image.setDevicePixelRatio(2);
    view->render(&image);
    return image;
  }

  // The value the view's clock returns; it only changes when a test changes it.
  int64_t now = 0;
  look::TSkinManager skins;
  std::unique_ptr<TRosterView> view;
};

// Home goes to the first group header, Down and Up step through group headers as well as contacts,
// and End reaches Cid on the last row; Return on Cid then fires OnItemDblClick.
TEST_F(RosterViewTest, KeysMoveTheSelection) {
  TRoster& r = view->Roster();
  struct Step {
    Qt::Key key;
    const char* expect;  // a JID, or a group name
  } steps[] = {{Qt::Key_Home, "Friends"}, {Qt::Key_Down, "ann@x"}, {Qt::Key_Down, "bob@x"},
               {Qt::Key_Down, "Work"},    {Qt::Key_Up, "bob@x"},   {Qt::Key_End, "cid@x"}};
  for (const Step& s : steps) {
    QTest::keyClick(view.get(), s.key);
    TRosterComponent* sel = r.Selected();
    ASSERT_NE(sel, nullptr);
    // The expectation holds a group name for headers and a JID for contacts, so the two kinds are
    // compared by different fields.
    const std::string got =
        sel->IsGroup() ? static_cast<TGroup*>(sel)->Name() : static_cast<TRosterItem*>(sel)->Jid();
    EXPECT_EQ(got, s.expect);
  }
  std::string opened;
  r.OnItemDblClick = [&](TRosterItem& i) { opened = i.Jid(); };
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_EQ(opened, "cid@x");
}

// Home then Down selects Ann, the row that F2 edits.
TEST_F(RosterViewTest, F2EditsInPlaceEnterConfirmsEscapeCancels) {
  QTest::keyClick(view.get(), Qt::Key_Home);
  QTest::keyClick(view.get(), Qt::Key_Down);
  QTest::keyClick(view.get(), Qt::Key_F2);
  QLineEdit& editor = view->Editor();
  ASSERT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.text(), "Ann");
  // The editor starts at x 43 on Ann's row and spans the rest of the 240 width (197 pixels), 20
  // high.
  EXPECT_EQ(editor.geometry(), QRect(43, Item("ann@x").Top(), 240 - 43, 20));
  // Typing replaces the shown text rather than appending to it: the result is Annie, not AnnAnnie.
  QTest::keyClicks(&editor, "Annie");
  QTest::keyClick(&editor, Qt::Key_Return);
  EXPECT_FALSE(editor.isVisible());
  // Return stores the edited text in Rename and hides the editor.
  EXPECT_EQ(Item("ann@x").Rename, "Annie");
  QTest::keyClick(view.get(), Qt::Key_F2);
  ASSERT_TRUE(editor.isVisible());
  EXPECT_EQ(editor.text(), "Annie");
  // The second edit starts from Annie; Escape drops the added zzz and leaves Rename as it was.
  QTest::keyClicks(&editor, "zzz");
  QTest::keyClick(&editor, Qt::Key_Escape);
  EXPECT_FALSE(editor.isVisible());
  EXPECT_EQ(Item("ann@x").Rename, "Annie");
  // Keys go to the list again.
  QTest::keyClick(view.get(), Qt::Key_Down);
  // Down moves from Ann to Bob, so Ann stayed selected through both edits and the view has its
  // keys back.
  EXPECT_EQ(view->Roster().Selected(), &Item("bob@x"));
}

// One notch down (-120) moves the selection one row down and +120 moves it up. The event is
// accepted, and the scroll position stays 0.
TEST_F(RosterViewTest, WheelSelectsRatherThanScrolls) {
  QTest::keyClick(view.get(), Qt::Key_Home);
  const auto wheel = [&](int delta) {
    // The pixel delta is empty and the angle delta carries the notch on the vertical axis only.
    QWheelEvent event(QPointF(50, 50), view->mapToGlobal(QPointF(50, 50)), QPoint(),
                      QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.get(), &event);
    EXPECT_TRUE(event.isAccepted());
  };
  wheel(-120);
  EXPECT_EQ(view->Roster().Selected(), &Item("ann@x"));
  wheel(-120);
  EXPECT_EQ(view->Roster().Selected(), &Item("bob@x"));
  wheel(120);
  EXPECT_EQ(view->Roster().Selected(), &Item("ann@x"));
  EXPECT_EQ(view->Roster().ScrollPos(), 0);
}

// A click selects the row under it and reports it; the double click then opens it. The log must
// hold exactly one click followed by one open.
TEST_F(RosterViewTest, ClicksReachTheItemUnderTheMouse) {
  std::vector<std::string> events;
  TRoster& r = view->Roster();
  r.OnItemClick = [&](TRosterItem& i) { events.push_back("click " + i.Jid()); };
  r.OnItemDblClick = [&](TRosterItem& i) { events.push_back("open " + i.Jid()); };
  // A point 10 pixels below Bob's top, at x 120, inside his row.
  const QPoint bob(120, Item("bob@x").Top() + 10);
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, bob);
  EXPECT_EQ(r.Selected(), &Item("bob@x"));
  QTest::mouseDClick(view.get(), Qt::LeftButton, {}, bob);
  EXPECT_EQ(events, (std::vector<std::string>{"click bob@x", "open bob@x"}));
}

// After the two clicks on Work's header the group is collapsed, and the collapse is animated by
// the view's timer.
TEST_F(RosterViewTest, AnimationsTickOnTheTimerUntilDone) {
  TGroup& work = *view->Roster().FindGroup("Work");
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(100, work.Top() + 5));
  QTest::mouseClick(view.get(), Qt::LeftButton, {}, QPoint(100, work.Top() + 5));
  EXPECT_FALSE(work.Expanded());
  EXPECT_TRUE(view->AnimationTimerActive());
  now += 250;
  // At 250 of the clock the fraction is halfway from 1 to 0, which is half of the 500 that the
  // collapse takes in this test.
  QTRY_COMPARE(work.ExpandFraction(), 0.5);
  now += 250;
  // At 500 the animation is done and the timer has stopped itself.
  QTRY_VERIFY(!view->AnimationTimerActive());
  EXPECT_EQ(work.ExpandFraction(), 0);
  // Rows are 24 high here: two headers plus Ann and Bob give 48 + 48, and Cid no longer counts.
  EXPECT_EQ(view->Roster().ContentHeight(), 24 * 2 + 24 * 2);
}

TEST_F(RosterViewTest, PaintShowsSelectionAndTextInTheirRows) {
  // Home then Down selects Ann, so Ann's row is painted as selected and Bob's is not.
  QTest::keyClick(view.get(), Qt::Key_Home);
  QTest::keyClick(view.get(), Qt::Key_Down);
  TRosterItem& ann = Item("ann@x");
  TRosterItem& bob = Item("bob@x");
  const QImage shot = Shot();
  const QColor line = Color(skins.LineColor());
  // The selection's fade starts in the line colour four pixels above the row's end.
  const auto at = [&](int x, int y) { return shot.pixelColor(2 * x, 2 * y); };
  // A row is 24 high, so Top + 20 is the line four pixels above its end.
  EXPECT_EQ(at(150, ann.Top() + 24 - 4), line);
  EXPECT_NE(at(150, bob.Top() + 24 - 4), line);
  // Some dark text where each name is written, none right of the short names.
  const auto dark = [&](const TRosterItem& item, int x0, int x1) {
    int n = 0;
    for (int y = 2 * item.Top(); y < 2 * (item.Top() + 22); ++y)
      for (int x = 2 * x0; x < 2 * x1; ++x) n += qGray(shot.pixel(x, y)) < 128;
    return n;
  };
  EXPECT_GT(dark(ann, 40, 70), 20);
  EXPECT_GT(dark(bob, 40, 70), 20);
  // Bob's name is short, so nothing dark may show between x 120 and 220.
  EXPECT_EQ(dark(bob, 120, 220), 0);
  // The status icons: green for online, something else for away.
  EXPECT_GT(at(29, ann.Top() + 11).green(), at(29, ann.Top() + 11).red());
  // Detailed lines are taller and show the placeholder avatar inside its frame.
  view->SetDetailed(true);
  // Detailed rows are 49 high: two 24-high headers plus three contacts give 48 + 147.
  EXPECT_EQ(view->Roster().ContentHeight(), 24 * 2 + 49 * 3);
  const QImage detailed = Shot();
  // The placeholder avatar's grey at (26, Top + 20) of Bob's detailed row.
  EXPECT_EQ(detailed.pixelColor(2 * 26, 2 * (bob.Top() + 20)), QColor(0xCD, 0xCD, 0xCD));
  // Something darker than near-white at (31, Top + 10), which lies inside the avatar's frame.
  EXPECT_LT(detailed.pixelColor(2 * 31, 2 * (bob.Top() + 10)).red(), 250);
}

// For each row the test sets up Ann, renders, and counts pixels within 60 (the sum of the channel
// differences) of a colour. The count covers columns x0..226 and lines y0..y1 from Ann's top:
// `want` must show more than 20 times and `absent` never.
TEST_F(RosterViewTest, NamesAndStatusTextsAreDrawnWithTheirFormatting) {
  // Which colour a row must show inside a band of the line (item coordinates), and which
  // must not appear there.
  struct Row {
    bool detailed;
    const char* rename;
    const char* raw;
    const char* status;
    QColor want;
    int x0, y0, y1;
    QColor absent;
  };
  const QColor red(0xFF, 0, 0), green(0, 0xA0, 0), blue(0, 0, 0xFF);
  // The cases give: a Rename's colours replace those of the raw name; a status text's colour shows
  // on a plain line; and on a detailed line the name sits in band 0..17 and the status in band
  // 30..47, from x 70.
  const Row rows[] = {
      {false, "", "[c=4]Red[/c]", "", red, 40, 0, 22, green},
      {false, "[c=#00A000]Mine[/c]", "[c=4]Red[/c]", "", green, 40, 0, 22, red},
      {false, "", "Ann", "[c=#0000FF]blue[/c]", blue, 40, 0, 22, red},
      {true, "", "[c=4]Red[/c]", "[c=#0000FF]blue[/c]", red, 70, 0, 17, blue},
      {true, "", "[c=4]Red[/c]", "[c=#0000FF]blue[/c]", blue, 70, 30, 47, red},
      {true, "[c=#00A000]Mine[/c]", "[c=4]Red[/c]", "", green, 70, 0, 17, red},
  };
  TRosterItem& ann = Item("ann@x");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rename) + " / " + row.raw + " / " + row.status);
    view->SetDetailed(row.detailed);
    // The first argument is the name with codes stripped; the second is the raw formatted one.
    ann.SetNames(chat::StripFormatting(row.raw), row.raw);
    ann.Rename = row.rename;
    ann.StatusText = row.status;
    const QImage shot = Shot();
    const auto count = [&](QColor c, int x0, int x1) {
      int n = 0;
      for (int y = 2 * (ann.Top() + row.y0); y < 2 * (ann.Top() + row.y1); ++y)
        for (int x = 2 * x0; x < 2 * x1; ++x) {
          const QColor p = shot.pixelColor(x, y);
          // The tolerance absorbs antialiasing at glyph edges while keeping the three colours
          // apart.
          n += std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) +
                   std::abs(p.blue() - c.blue()) <
               60;
        }
      return n;
    };
    EXPECT_GT(count(row.want, row.x0, 226), 20);
    EXPECT_EQ(count(row.absent, row.x0, 226), 0);
  }
  // The codes themselves are not written: a short name leaves the rest of its line empty.
  view->SetDetailed(false);
  ann.SetNames("Red", "[c=4]Red[/c]");
  ann.Rename.clear();
  ann.StatusText.clear();
  const QImage shot = Shot();
  int ink = 0;
  // Counts anything darker than gray 200, a looser threshold than before, from x 90 to 226; "Red"
  // ends well before 90, so any ink there would be written codes.
  for (int y = 2 * ann.Top(); y < 2 * (ann.Top() + 22); ++y)
    for (int x = 2 * 90; x < 2 * 226; ++x) ink += qGray(shot.pixel(x, y)) < 200;
  EXPECT_EQ(ink, 0);
}

TEST_F(RosterViewTest, BackgroundPictureIsTiledBehindTheEntries) {
  // A solid 8x40 picture is much smaller than the view, so it must repeat to reach the bottom
  // lines checked below.
  QImage back(8, 40, QImage::Format_RGB32);
  back.fill(QColor(200, 0, 0));
  view->SetBackBitmap(back);
  const QImage shot = Shot();
  EXPECT_EQ(shot.pixelColor(2 * 5, 2 * 190), QColor(200, 0, 0));  // below the last line
  // Right of an unselected group's white tint.
  const int work = view->Roster().FindGroup("Work")->Top();
  EXPECT_EQ(shot.pixelColor(2 * 235, 2 * (work + 10)), QColor(200, 0, 0));
  // At x 5 the group's tint covers the background, so the pure background colour must not show
  // there.
  EXPECT_NE(shot.pixelColor(2 * 5, 2 * (work + 10)), QColor(200, 0, 0));
}

// Only rows in and near sight keep decoded pictures. A row scrolled into sight shows its own
// picture again, read from the avatar folder (even rows) or from the bytes the picture kept
// (odd rows); a file that no longer holds its picture shows the placeholder instead.
TEST_F(RosterViewTest, PicturesStayDecodedNearSightAndComeBackOnScroll) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // A separate, taller detailed list that shares the fixture's skins and clock; each detailed row
  // is 49 high, so about six rows fit fully in its 300 pixels.
  TRosterView list(skins, nullptr, [this] { return now; });
  list.SetDetailed(true);
  list.resize(240, 300);
  list.show();
  // Points the painter's picture cache at the temporary folder before any picture is made.
  TRosterPictureCache& cache = list.Painter().Pictures();
  cache.Folder = folder.path().toStdString();
  TRoster& r = list.Roster();
  r.AddGroup("All", "All", false).SetExpanded(true, false);
  // Far more contacts than fit in sight, so scrolling has to drop and reload pictures.
  constexpr int kContacts = 200;
  std::vector<QColor> colors;
  std::vector<std::string> files;
  for (int i = 0; i < kContacts; ++i) {
    QImage image(34, 34, QImage::Format_RGB32);
    // The hue 7i mod 360 differs for every i below 200, so the colour at a row's avatar tells
    // which contact's picture is shown.
    image.fill(colors.emplace_back(QColor::fromHsv(i * 7 % 360, 200, 100 + i % 150)));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const std::string_view bytes(png.constData(), size_t(png.size()));
    // Files are named by the SHA-1 hex of the PNG bytes inside the cache's folder.
    const std::string file = cache.Folder / platform::Sha1Hex(bytes);
    // Only even contacts get a file; the check below expects that Make keeps no bytes exactly for
    // those.
    if (i % 2 == 0) std::ofstream(file, std::ios::binary) << bytes;
    files.push_back(file);
    char jid[32];
    std::snprintf(jid, sizeof jid, "c%03d@x", i);
    TRosterItem& item = r.AddItem("All", jid, jid, jid);
    item.SetStatus(1);
    auto picture = cache.Make(bytes);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->Bytes().empty(), i % 2 == 0) << i;
    item.Avatar = picture;
  }
  // After 200 pictures the cache is full, at its capacity.
  EXPECT_EQ(cache.Count(), cache.Capacity());
  r.Sort();
  // Renders the list, then for each fully visible contact checks the colour at (46, Top + 25)
  // inside the avatar and that the cache holds that contact's picture. It returns how many rows it
  // checked. With first_damaged set, contact 0 must show neither its own colour nor contact 2's,
  // and must not be held.
  const auto pictures_in_sight = [&](bool first_damaged) {
    QImage shot(list.size() * 2, QImage::Format_RGB32);
    shot.setDevicePixelRatio(2);
    list.render(&shot);
    int rows = 0;
    r.ForEachShown(0, list.height(), [&](TRosterComponent& entry) {
      if (entry.IsGroup()) return;
      auto& item = static_cast<TRosterItem&>(entry);
      // Rows cut by the top or bottom edge are skipped.
      if (item.Top() < 0 || item.Top() + item.FullHeight() > list.height()) return;
      // JIDs look like c007@x: skipping the 'c', atoi reads the index and stops at '@'.
      const int i = std::atoi(item.Jid().c_str() + 1);
      const auto& picture = static_cast<const TQtRosterPicture&>(*item.Avatar);
      const QColor shown = shot.pixelColor(2 * 46, 2 * (item.Top() + 25));
      SCOPED_TRACE(item.Jid());
      if (i == 0 && first_damaged) {
        EXPECT_FALSE(cache.Holds(picture));
        EXPECT_NE(shown.rgb(), colors[2].rgb());
        EXPECT_NE(shown.rgb(), colors[0].rgb());
      } else {
        EXPECT_TRUE(cache.Holds(picture));
        EXPECT_EQ(shown.rgb(), colors[size_t(i)].rgb());
      }
      ++rows;
    });
    // Painting must never leave the cache above its capacity.
    EXPECT_LE(cache.Count(), cache.Capacity());
    return rows;
  };
  EXPECT_GE(pictures_in_sight(false), 5);
  // Contact 0's file now holds contact 2's picture; its decoded one stays while in sight.
  std::filesystem::copy_file(files[2], files[0], std::filesystem::copy_options::overwrite_existing);
  const TRosterPicture& first = *r.FindItemByJid("c000@x", false)->Avatar;
  // Scrolls one page of 300 at a time through the whole content, and each page must show at least
  // five correct pictures.
  for (int pos = 0; pos < r.ContentHeight(); pos += list.height()) {
    r.ScrollTo(pos);
    EXPECT_GE(pictures_in_sight(false), 5) << pos;
  }
  // Far from the top, contact 0's decoded picture has been dropped.
  EXPECT_FALSE(cache.Holds(static_cast<const TQtRosterPicture&>(first)));
  r.ScrollTo(0);
  // Back at the top, contact 0 must decode again from a file whose bytes no longer match its name.
  EXPECT_GE(pictures_in_sight(true), 5);
}

TEST_F(RosterViewTest, TabLeavesTheList) {
  // The window owns both children, so neither raw pointer is deleted by the test.
  QWidget window;
  auto* list = new TRosterView(skins, &window, [this] { return now; });
  auto* next = new QLineEdit(&window);
  // The line edit sits below the 200-high list, as the next widget in the tab order.
  next->move(0, 210);
  list->resize(240, 200);
  window.show();
  QApplication::setActiveWindow(&window);
  list->setFocus();
  // The window must be active before the key is sent, or the focus change cannot be observed.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(list, Qt::Key_Tab);
  EXPECT_TRUE(next->hasFocus());
}

}  // namespace
}  // namespace quillet::roster
