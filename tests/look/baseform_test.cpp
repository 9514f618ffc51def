// The skinned window base on the offscreen platform: sizing zones and cursors, the rounded
// region, caption buttons and their press animation, the glow, keyboard use, skin swaps.
#include "look/ui/baseform.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>

#include "look/qlskin.h"
#include "qt_app.h"

namespace quillet::look {
namespace {

// The application comes before anything that draws.
struct AppFirst {
  AppFirst() { testing::QtApp(); }
};

// Bases are constructed in the order listed and before members, so AppFirst runs after
// testing::Test but ahead of the skins member, and the application already exists when
// TSkinManager is built.
class BaseFormTest : public ::testing::Test, AppFirst {
 protected:
  // Each test starts by applying scheme index 0, which makes a fresh skin before any form exists,
  // so forms made in the test body adopt it straight away.
  void SetUp() override { skins.ApplySkinColor(0); }
  TSkinManager skins;
};

// The cases pin the zone geometry of a 200 x 100 window. The left and top bands end before 5
// pixels, while the right band reaches in to x=193. Corner zones run further along each side than
// the edge bands: (190, 90), (8, 8) and (9, 91) are corners, yet (5, 50) touches no edge. Right at
// the top-left, (2, 2) counts as the left edge, and near the top-right, (195, 2) counts as the
// right edge, so the side bands win over corners there.
TEST(BaseFormZones, Table) {
  const QSize size(200, 100);
  struct Case {
    QPoint pos;
    int zone;
  };
  const Case cases[] = {
      {{197, 97}, hzBottomRight},  // 3 pixels inside the corner
      {{190, 90}, hzBottomRight}, {{189, 97}, hzBottom}, {{2, 50}, hzLeft},
      {{5, 50}, hzNone},          {{193, 50}, hzRight},  {{192, 50}, hzNone},
      {{100, 2}, hzTop},          {{100, 5}, hzNone},    {{2, 2}, hzLeft},
      {{8, 2}, hzTopLeft},        {{8, 8}, hzTopLeft},   {{195, 2}, hzRight},
      {{191, 8}, hzTopRight},     {{100, 97}, hzBottom}, {{2, 97}, hzBottomLeft},
      {{9, 91}, hzBottomLeft},    {{100, 50}, hzNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HitZoneAt(size, c.pos), c.zone) << c.pos.x() << "," << c.pos.y();
  }
}

// Each of the nine zones maps to a cursor and to the set of edges it moves. The diagonal cursors
// pair top-left with bottom-right (FDiag) and top-right with bottom-left (BDiag), and hzNone gives
// the arrow with no edges.
TEST(BaseFormZones, CursorsAndEdges) {
  struct Case {
    int zone;
    Qt::CursorShape cursor;
    Qt::Edges edges;
  };
  const Case cases[] = {
      {hzNone, Qt::ArrowCursor, {}},
      {hzLeft, Qt::SizeHorCursor, Qt::LeftEdge},
      {hzRight, Qt::SizeHorCursor, Qt::RightEdge},
      {hzTop, Qt::SizeVerCursor, Qt::TopEdge},
      {hzBottom, Qt::SizeVerCursor, Qt::BottomEdge},
      {hzTopLeft, Qt::SizeFDiagCursor, Qt::TopEdge | Qt::LeftEdge},
      {hzBottomRight, Qt::SizeFDiagCursor, Qt::BottomEdge | Qt::RightEdge},
      {hzTopRight, Qt::SizeBDiagCursor, Qt::TopEdge | Qt::RightEdge},
      {hzBottomLeft, Qt::SizeBDiagCursor, Qt::BottomEdge | Qt::LeftEdge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZoneCursor(c.zone), c.cursor) << c.zone;
    EXPECT_EQ(ZoneEdges(c.zone), c.edges) << c.zone;
  }
}

// Each pass uses a fresh form. A form that is not sizable must report no zone and keep the arrow
// even at (197, 97), which the table above puts in the bottom-right zone.
TEST_F(BaseFormTest, ZoneAndCursorFollowTheMouseOnlyWhenSizable) {
  for (bool sizable : {true, false}) {
    TBaseForm form(skins);
    form.Sizable = sizable;
    form.resize(200, 100);
    form.show();
    QTest::mouseMove(&form, QPoint(197, 97));
    EXPECT_EQ(form.HitZone(), sizable ? hzBottomRight : hzNone);
    EXPECT_EQ(form.cursor().shape(), sizable ? Qt::SizeFDiagCursor : Qt::ArrowCursor);
    // Moving back to the middle must reset both the zone and the cursor, so they are cleared on
    // leaving a band and not only set on entering one.
    QTest::mouseMove(&form, QPoint(100, 50));
    EXPECT_EQ(form.HitZone(), hzNone);
    EXPECT_EQ(form.cursor().shape(), Qt::ArrowCursor);
  }
}

// The four outermost pixels fall outside the mask, while (7, 0), (0, 7) and (192, 99) are inside.
// So the rounding cuts fewer than 7 pixels along each side of a corner.
TEST_F(BaseFormTest, RoundedRegionOnlyInTheNormalState) {
  TBaseForm form(skins);
  form.resize(200, 100);
  form.show();
  const QRegion region = form.mask();
  for (QPoint corner : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 99), QPoint(199, 99)}) {
    EXPECT_FALSE(region.contains(corner)) << corner.x() << "," << corner.y();
  }
  for (QPoint inside : {QPoint(7, 0), QPoint(0, 7), QPoint(100, 50), QPoint(192, 99)}) {
    EXPECT_TRUE(region.contains(inside)) << inside.x() << "," << inside.y();
  }
  // With both flags set, the top-left corner becomes square while the top-right stays rounded. The
  // flags are checked after a resize to width 201, so the top-right pixel examined is x=200.
  form.Tabbed = form.SquareTabCorner = true;
  form.resize(201, 100);
  EXPECT_TRUE(form.mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(form.mask().contains(QPoint(200, 0)));
  // Maximized, the form has no mask at all, and a point that would be the left edge in the normal
  // state is not a sizing zone.
  form.showMaximized();
  EXPECT_TRUE(form.mask().isEmpty());
  QTest::mouseMove(&form, QPoint(2, 2));
  EXPECT_EQ(form.HitZone(), hzNone);  // no sizing zones when maximized
}

// The buttons are placed without showing the form. At width 300 the three 19-pixel buttons start
// 18 apart, so neighbours overlap by one pixel. The close button's last column is x=290, leaving 9
// pixels to the right edge. The caption label starts 5 pixels after the icon, and setWindowTitle
// alone updates its text.
TEST_F(BaseFormTest, CaptionButtonsSitTopRight) {
  TBaseForm form(skins);
  form.resize(300, 120);
  form.setWindowTitle("Add a contact");
  EXPECT_EQ(form._sysbtnmin->geometry(), QRect(236, 5, 19, 19));
  EXPECT_EQ(form._sysbtnmax->geometry(), QRect(254, 5, 19, 19));
  EXPECT_EQ(form._sysbtnclose->geometry(), QRect(272, 5, 19, 19));
  EXPECT_EQ(form._syscaption->text(), "Add a contact");
  EXPECT_EQ(form._syscaption->x(), form._sysicon->x() + form._sysicon->width() + 5);
  EXPECT_EQ(form._sysicon->pos(), QPoint(8, 8));
}

TEST_F(BaseFormTest, DoubleClickOnCaptionMaximizesOnlyWithAMaximizeButton) {
  // The hidden case runs first. A double click on the caption row at y=15 must leave the form
  // normal when the maximize button is hidden, and must maximize it otherwise.
  for (bool hidden : {true, false}) {
    TBaseForm form(skins);
    form.resize(300, 120);
    form._sysbtnmax->setHidden(hidden);
    form.show();
    QTest::mouseMove(&form, QPoint(120, 15));
    QTest::mouseDClick(&form, Qt::LeftButton, {}, QPoint(120, 15));
    EXPECT_EQ(form.isMaximized(), !hidden);
    if (!hidden) {
      // ImageIndex tracks the window state: 1 while maximized, and back to 0 once the button's
      // OnClick restores the form.
      EXPECT_EQ(form._sysbtnmax->ImageIndex(), 1);
      form._sysbtnmax->OnClick();
      EXPECT_FALSE(form.isMaximized());
      EXPECT_EQ(form._sysbtnmax->ImageIndex(), 0);
    }
  }
}

// A press starts a three-step sink in which each Tick lowers the face by one pixel. The release
// reverses the motion with PressStep -1, giving offsets 2, 1, 0. The click counts only on a
// release inside the button.
TEST_F(BaseFormTest, PressedButtonSinksByThreeAndRises) {
  TGButton button;
  button.resize(19, 19);
  int clicks = 0;
  button.OnClick = [&] { ++clicks; };
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(9, 9));
  EXPECT_TRUE(button.Pressed());
  std::vector<int> offsets;
  // The cap of 10 ticks turns an animation that never stops into a failed expectation instead of
  // an endless loop.
  while (button.Animating() && offsets.size() < 10) {
    button.Tick();
    offsets.push_back(button.PressOffset());
  }
  EXPECT_EQ(offsets, (std::vector<int>{1, 2, 3}));
  // PressStep 0 after the sink means the animation is idle while the button is still held down.
  EXPECT_EQ(button.PressStep(), 0);
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(9, 9));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(button.PressStep(), -1);
  offsets.clear();
  while (button.Animating() && offsets.size() < 10) {
    button.Tick();
    offsets.push_back(button.PressOffset());
  }
  EXPECT_EQ(offsets, (std::vector<int>{2, 1, 0}));
  // A release outside the button is no click.
  QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(9, 9));
  QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(40, 9));
  EXPECT_EQ(clicks, 1);
}

// SetImageIndex clamps into the range 0 to 1, so 5 is stored as 1 and -2 as 0. In-range values are
// kept as given.
TEST_F(BaseFormTest, ImageIndexIsClamped) {
  TGButton button;
  for (auto [set, expected] : {std::pair{1, 1}, {5, 1}, {-2, 0}, {0, 0}}) {
    button.SetImageIndex(set);
    EXPECT_EQ(button.ImageIndex(), expected) << set;
  }
}

TEST(BaseFormGlow, FadesInOverTenPixels) {
  // This test has no fixture, so it makes the application itself before rendering.
  testing::QtApp();
  const QImage glow = THiLightForm::RenderGlow(QSize(40, 39));
  struct Case {
    QPoint at;
    int alpha;
  };
  // Row 0, the last column (39) and the last row (38) are fully transparent. Inward from the edge,
  // alpha rises by 255 x d / 10, truncated, for d from 1 to 9: 25 at d=1, 127 at d=5, 229 at d=9.
  // From 10 pixels in, alpha is a flat 128. Column 1 at (1, 19) shows the same ramp from the left.
  const Case cases[] = {
      {{0, 0}, 0},     {{20, 0}, 0},    {{20, 1}, 25}, {{20, 5}, 127}, {{20, 9}, 229},
      {{20, 10}, 128}, {{20, 20}, 128}, {{39, 19}, 0}, {{30, 38}, 0},  {{1, 19}, 25},
  };
  for (const Case& c : cases) {
    const QRgb px = glow.pixel(c.at);
    EXPECT_EQ(qAlpha(px), c.alpha) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(qRed(px), qAlpha(px));  // white light, premultiplied
  }
}

// Entering the close button makes it the highlighted widget and has the shared THiLightForm serve
// this form. A child named _glow then shows, reaching 10 pixels past the button on every side.
// Leaving the button clears all three.
TEST_F(BaseFormTest, GlowFollowsCaptionButtonsWithTagOne) {
  TBaseForm form(skins);
  form.resize(300, 120);
  form.show();
  QWidget other(&form);
  // Tag 2 marks a widget that takes clicks but gets no glow, so SetHighlighted leaves nothing
  // highlighted for it.
  other.setProperty(kTagProperty, 2);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(form._sysbtnclose, &enter);
  EXPECT_EQ(form.Highlighted(), form._sysbtnclose);
  EXPECT_EQ(THiLightForm::Instance().ServedForm(), &form);
  const QWidget* layer = form.findChild<QWidget*>("_glow");
  ASSERT_NE(layer, nullptr);
  EXPECT_TRUE(layer->isVisible());
  EXPECT_EQ(layer->geometry(), form._sysbtnclose->geometry().adjusted(-10, -10, 10, 10));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(form._sysbtnclose, &leave);
  EXPECT_EQ(form.Highlighted(), nullptr);
  EXPECT_EQ(THiLightForm::Instance().ServedForm(), nullptr);
  EXPECT_FALSE(layer->isVisible());
  form.SetHighlighted(&other);  // tag 2: clicks, no glow
  EXPECT_EQ(form.Highlighted(), nullptr);
  form.SetHighlighted(form._sysbtnmin);
  // A leave event sent to the form itself also drops a highlight that a caption button holds.
  QApplication::sendEvent(&form, &leave);  // leaving the window
  EXPECT_EQ(form.Highlighted(), nullptr);
}

TEST_F(BaseFormTest, WorksWithoutAMouse) {
  TBaseForm form(skins);
  auto* layout = new QVBoxLayout(&form);
  // The 40-pixel top margin keeps the fields below the caption row, whose buttons span y 5 to 23.
  layout->setContentsMargins(12, 40, 12, 12);
  auto* first = new QLineEdit(&form);
  auto* second = new QLineEdit(&form);
  auto* ok = new QPushButton("Ok", &form);
  ok->setDefault(true);
  layout->addWidget(first);
  layout->addWidget(second);
  layout->addWidget(ok);
  int pressed = 0;
  QObject::connect(ok, &QPushButton::clicked, [&] { ++pressed; });
  form.show();
  // hasFocus is true only for the focus widget of the active window, so the form is activated
  // before focusing the first field.
  QApplication::setActiveWindow(&form);
  first->setFocus();
  ASSERT_TRUE(first->hasFocus());
  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_TRUE(second->hasFocus());  // caption buttons take no focus
  // Return in a line edit reaches the default button, and Escape hides the whole form while an
  // edit has focus.
  QTest::keyClick(second, Qt::Key_Return);
  EXPECT_EQ(pressed, 1);
  QTest::keyClick(second, Qt::Key_Escape);
  EXPECT_FALSE(form.isVisible());
}

// The caption buttons must follow a scheme change. After ApplySkinColor(2), their images equal the
// pictures of the new skin, not those adopted at construction.
TEST_F(BaseFormTest, SwappingTheSkinRepaintsTheCaptionButtons) {
  TBaseForm form(skins);
  EXPECT_EQ(form._sysbtnclose->Image(), *skins.Skin()->FindPicture("btnclose"));
  skins.ApplySkinColor(2);
  EXPECT_EQ(form._sysbtnclose->Image(), *skins.Skin()->FindPicture("btnclose"));
  EXPECT_EQ(form._sysbtnmax->Image(), *skins.Skin()->FindPicture("btnmax"));
}

TEST(BaseFormZoom, CornersGrowAndTurnAQuarter) {
  // A 40 x 20 form: zoom window 80 x 60 (centre 40, 30), work area 100 x 60.
  struct Case {
    int t;
    QPointF ul, ur, ll;
  };
  // d and e are the final half-extents: the 100 x 60 work area scaled by 1.3, halved, then
  // multiplied by the square root of one half, about 45.96 and 27.58.
  const double d = 100 * std::sqrt(0.5) * 1.3 / 2, e = 60 * std::sqrt(0.5) * 1.3 / 2;
  // At t=150 the three corners lie on the axes through the centre, a diamond. The top one is 19.5
  // = 60 x 1.3 / 4 above the centre, and the side ones are 32.5 = 100 x 1.3 / 4 to either side.
  // From t=300 on the picture is upright, and later times give the same corners.
  const Case cases[] = {
      {0, {40, 30}, {40, 30}, {40, 30}},                            // a point at the centre
      {150, {40, 30 - 19.5}, {40 + 32.5, 30}, {40 - 32.5, 30}},     // half size, on its corner
      {300, {40 - d, 30 - e}, {40 + d, 30 - e}, {40 - d, 30 + e}},  // upright, 1.3 x
      {450, {40 - d, 30 - e}, {40 + d, 30 - e}, {40 - d, 30 + e}},  // held at the end
  };
  for (const Case& c : cases) {
    const auto corners = ZoomCorners(QSize(40, 20), c.t);
    const QPointF expected[] = {c.ul, c.ur, c.ll};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(corners[i].x(), expected[i].x(), 1e-9) << "t " << c.t << " corner " << i;
      EXPECT_NEAR(corners[i].y(), expected[i].y(), 1e-9) << "t " << c.t << " corner " << i;
    }
  }
}

// The clock is a lambda over now, so the test advances time by hand and each ZoomTick reads it.
// The zoom window is the form's rectangle grown by 20 on every side, (100, 100, 200, 120) becoming
// (80, 80, 240, 160). The form appears only once 300 units have passed, at which point the zoom
// window is hidden and ZoomWindow returns null.
TEST_F(BaseFormTest, ShowZoomedRunsOnTheClockThenShowsTheWindow) {
  TBaseForm form(skins);
  form.setGeometry(100, 100, 200, 120);
  int64_t now = 5000;
  form.ShowZoomed([&] { return now; });
  QWidget* zoom = form.ZoomWindow();
  ASSERT_NE(zoom, nullptr);
  EXPECT_TRUE(zoom->isVisible());
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(zoom->geometry(), QRect(80, 80, 240, 160));
  now += 150;
  form.ZoomTick();
  EXPECT_FALSE(form.isVisible());
  // Half way: the picture is a diamond around the centre, not the whole window.
  EXPECT_TRUE(zoom->mask().contains(QPoint(120, 80)));
  EXPECT_FALSE(zoom->mask().contains(QPoint(5, 5)));
  now += 150;
  form.ZoomTick();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.ZoomWindow(), nullptr);
  EXPECT_FALSE(zoom->isVisible());
}

// On first show, a label keeps its own point size and weight but takes the family Verdana and the
// PreferAntialias strategy.
TEST_F(BaseFormTest, LabelsTakeTheSkinFontOnFirstShow) {
  TBaseForm form(skins);
  auto* label = new QLabel("Name:", &form);
  QFont big = label->font();
  big.setPointSize(14);
  big.setBold(true);
  label->setFont(big);
  form.show();
  EXPECT_EQ(label->font().family(), "Verdana");
  EXPECT_EQ(label->font().pointSize(), 14);
  EXPECT_TRUE(label->font().bold());
  EXPECT_EQ(label->font().styleStrategy(), QFont::PreferAntialias);
  // Calling SetLabelFonts again with false adds NoSubpixelAntialias to the strategy. The caption
  // keeps a 12-pixel font.
  SetLabelFonts(form, skins, false);
  EXPECT_EQ(label->font().styleStrategy(), QFont::PreferAntialias | QFont::NoSubpixelAntialias);
  EXPECT_EQ(form._syscaption->font().pixelSize(), 12);
}

// The menu is created after the form's constructor, yet it still gets the skin's style once the
// form is shown. Separators are 7 pixels high and items kMenuItemHeight.
TEST_F(BaseFormTest, MenusAreMeasuredAndDrawnByTheSkin) {
  TBaseForm form(skins);
  auto* menu = new QMenu(&form);  // made after the form was adopted
  QImage dot(16, 16, QImage::Format_ARGB32);
  dot.fill(Qt::red);
  QAction* online = menu->addAction(QIcon(QPixmap::fromImage(dot)), "Online");
  QAction* separator = menu->addSeparator();
  QAction* detailed = menu->addAction("Detailed");
  detailed->setCheckable(true);
  detailed->setChecked(true);
  form.show();
  EXPECT_NE(menu->style(), QApplication::style());
  menu->popup(QPoint(0, 0));
  EXPECT_EQ(menu->actionGeometry(separator).height(), 7);
  EXPECT_EQ(menu->actionGeometry(online).height(), TSkinData::kMenuItemHeight);
  // The expected gutter colour is the skin's line colour made 4 percent lighter through
  // QColor::lighter(104).
  const auto gutter = [&](TColor line) {
    return QColor(GetRValue(line), GetGValue(line), GetBValue(line)).lighter(104).rgb();
  };
  const QRect sep = menu->actionGeometry(separator);
  QImage shot = menu->grab().toImage();
  // On a separator row, the pixel 10 in from the left shows the gutter colour.
  EXPECT_EQ(shot.pixel(sep.left() + 10, sep.center().y()), gutter(skins.LineColor()));
  // The icon is drawn in the gutter.
  const QRect first = menu->actionGeometry(online);
  EXPECT_EQ(shot.pixelColor(first.left() + 12, first.center().y()), QColor(Qt::red));
  // A new skin draws the menus in its colours.
  skins.ApplySkinColor(1);
  shot = menu->grab().toImage();
  EXPECT_EQ(shot.pixel(sep.left() + 10, sep.center().y()), gutter(skins.LineColor()));
  // HookMenus with false gives the menu back the application style.
  HookMenus(form, skins, false);
  EXPECT_EQ(menu->style(), QApplication::style());
  menu->hide();
}

}  // namespace
}  // namespace quillet::look
