// The notification pop-up window on Qt's offscreen platform: its picture, its place in the
// work area, and a click through the notifier on Qt's loop.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include "platform/qt/qteventloop.h"
#include "qt_app.h"
#include "sample_shot.h"
#include "services/ui/notify_window.h"

namespace quillet::services {
namespace {

// Checks the notification pop-up on Qt's offscreen platform. The first test builds a Tfmnotify
// directly and checks its picture: the avatar, the body text drawn as ink, and the fallback avatar
// when none is given. It also checks where Place puts the window in a work area, that the window
// takes no focus, and that only a left click reaches the callback. The second test runs TNotifier
// over a QtEventLoop with TQtNotifyWindows, finds the form by its object name, and waits for it to
// appear in the work area's corner. After a click the form calls OnClick and is deleted. Png turns
// a solid 40x40 image into the PNG bytes used as an avatar.
std::string Png(QColor color) {
  QImage image(40, 40, QImage::Format_ARGB32);
  image.fill(color);
  return testing::PngBytes(image);
}

struct NotifyWindowTest : ::testing::Test {
  // Starts the Qt application and applies skin colour 0 before any form is built, since the forms
  // take their pictures from this skin manager.
  NotifyWindowTest() {
    testing::QtApp();
    skins.ApplySkinColor(0);
  }
  // Picks out the pop-up among all top-level widgets by its object name "_notify" and returns
  // nullptr when there is none, which the caller's ASSERT_TRUE catches.
  Tfmnotify* Find() const {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "_notify") return static_cast<Tfmnotify*>(w);
    }
    return nullptr;
  }
  look::TSkinManager skins;
};

TEST_F(NotifyWindowTest, PictureAvatarAndPlace) {
  std::vector<QPoint> clicks;
  const TNotification n{Png(Qt::red), "romeo@example.org", "Romeo", "Wrote a message", "Romeo"};
  Tfmnotify form(skins, nullptr, n, [&](int x, int y) { clicks.emplace_back(x, y); });
  EXPECT_EQ(form.FullSize(), QSize(186, 92)) << "the background picture's size";
  EXPECT_EQ(form.Picture().pixelColor(30, 30), QColor(Qt::red)) << "the avatar in its square";
  // The background picture's own pixel serves as the reference brightness for telling text from
  // background.
  const QColor back = skins.Skin()->FindPicture("notifybck")->pixelColor(100, 45);
  bool ink = false;  // the body's text is drawn over the background
  // Scans row 33 across the body rectangle and stops at the first pixel more than 80 lightness
  // units darker than the background.
  for (int x = Tfmnotify::kBody.left(); x < Tfmnotify::kBody.right() && !ink; ++x) {
    ink = form.Picture().pixelColor(x, 33).lightness() < back.lightness() - 80;
  }
  EXPECT_TRUE(ink);
  // An empty avatar string gives the skin's "imganonym" picture, scaled to the 34x34 avatar
  // square, so canvas point (30,30) matches that picture's centre (17,17).
  Tfmnotify anonymous(skins, nullptr, {"", "j@x", "J", "b", "t"}, {});
  EXPECT_NE(anonymous.Picture().pixelColor(30, 30), QColor(Qt::red));
  EXPECT_EQ(anonymous.Picture().pixelColor(30, 30),
            skins.GetPicture("imganonym").scaled(34, 34).pixelColor(17, 17));

  const QRect work(0, 0, 1024, 740);
  // With 1 as the second argument, the bottom edge stays at 740 - 92 = 648 and the third argument
  // is the visible height, so 46 gives y = 602 and 92 gives y = 556, both flush with the right
  // edge at 1024 - 186.
  form.Place(work, 1, 46);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.geometry(), QRect(1024 - 186, 740 - 92 - 46, 186, 46));
  form.Place(work, 1, 92);
  EXPECT_EQ(form.geometry(), QRect(1024 - 186, 740 - 184, 186, 92));
  EXPECT_TRUE(form.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(form.windowFlags() & Qt::WindowDoesNotAcceptFocus);
  // Only the left click is recorded, together with its point inside the window; the right click at
  // (40,40) is dropped.
  QTest::mouseClick(&form, Qt::LeftButton, {}, QPoint(167, 20));
  QTest::mouseClick(&form, Qt::RightButton, {}, QPoint(40, 40));
  EXPECT_EQ(clicks, std::vector<QPoint>{QPoint(167, 20)});
  // A visible height of 0 hides the window.
  form.Place(work, 1, 0);
  EXPECT_FALSE(form.isVisible());

  // Without the skin's background there is no pop-up.
  look::TSkinManager bare;
  Tfmnotify none(bare, nullptr, n, {});
  EXPECT_TRUE(none.FullSize().isEmpty());
}

TEST_F(NotifyWindowTest, ClickOnThePopupOpensTheConversationAndCloses) {
  platform::QtEventLoop loop;
  TQtNotifyWindows windows(skins);
  TNotifier notifier(loop, windows);
  std::vector<std::string> opened;
  notifier.OnClick = [&](const std::string& jid, const std::string& name) {
    opened.push_back(jid + " " + name);
  };
  // The empty first argument means no avatar picture; the call reports success before anything is
  // on screen.
  ASSERT_TRUE(notifier.ShowNotification("", "juliet@example.org", "Juliet", "Signed in", "Juliet"));
  QPointer<Tfmnotify> form = Find();
  ASSERT_TRUE(form);
  // The form already exists but stays hidden until the loop runs its first step, which QTRY_VERIFY
  // then waits for.
  EXPECT_FALSE(form->isVisible()) << "nothing shows before the first step";
  QTRY_VERIFY(form->isVisible());
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  // A single pop-up sits flush with the bottom-right corner of the primary screen's available
  // area.
  EXPECT_EQ(form->geometry().right(), work.right());
  EXPECT_EQ(form->geometry().bottom(), work.bottom());
  QTest::mouseClick(form, Qt::LeftButton, {}, QPoint(20, 2));
  EXPECT_EQ(opened, std::vector<std::string>{"juliet@example.org Juliet"});
  // The notifier stops counting the pop-up as soon as the click is handled, while the widget
  // itself still exists.
  EXPECT_EQ(notifier.PopupCount(), 0);
  // The QPointer becomes null only when the deferred deletion runs on a later pass of the event
  // loop.
  QTRY_VERIFY(!form);  // deleted once its own event is over
}

}  // namespace
}  // namespace quillet::services
