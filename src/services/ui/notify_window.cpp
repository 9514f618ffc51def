/*
 * Builds each notification pop-up. Compose paints the skin's background, the avatar, the title and
 * the body into one picture when the window is made. Outline turns that picture's opaque pixels
 * into the window mask, and paintEvent only copies the picture. TQtNotifyWindows::MakePopup wraps
 * each new window in a TQtNotifyPopup, which reports the full size and places the window on the
 * primary screen's available area through Tfmnotify::Place. When the TQtNotifyPopup is destroyed,
 * it hides the window and defers its deletion.
 */
#include "services/ui/notify_window.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTextLayout>

#include "chat/emoticons.h"
#include "chat/formatting.h"
#include "chat/ui/qtcanvas.h"

namespace quillet::services {
namespace {

// Converts with the explicit length, so embedded zero bytes are kept.
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Pixel sizes keep the text matched to the picture's fixed rectangles, whatever the screen's DPI.
QFont SkinFont(const look::TSkinManager& skins, int pixels, bool bold) {
  QFont font(Q(std::string(skins.FontName())));
  font.setPixelSize(pixels);
  font.setBold(bold);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

// Returns a null picture when there is no skin or the skin has no "notifybck" picture; the window
// then keeps its default size and gets no mask.
QImage Compose(const look::TSkinManager& skins, const chat::TEmoticonTable* table,
               const TNotification& n) {
  const look::TSkinData* skin = skins.Skin();
  const QImage* back = skin ? skin->FindPicture("notifybck") : nullptr;
  if (!back) return {};
  QImage picture = back->convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Keeping the background's pixel ratio lets the fixed logical rectangles kAvatar, kTitle and
  // kBody land at the same spot on a high-density skin.
  picture.setDevicePixelRatio(back->devicePixelRatio());
  QPainter p(&picture);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  QImage avatar;
  // An empty or undecodable avatar falls back to the skin's "imganonym" picture; fromData detects
  // the image format from the bytes themselves.
  if (!n.Avatar.empty()) {
    avatar = QImage::fromData(reinterpret_cast<const uchar*>(n.Avatar.data()),
                              static_cast<int>(n.Avatar.size()));
  }
  if (avatar.isNull()) avatar = skins.GetPicture("imganonym");
  p.drawImage(QRectF(Tfmnotify::kAvatar), avatar);

  p.setFont(SkinFont(skins, 13, true));
  p.setPen(Qt::black);
  const QRect t = Tfmnotify::kTitle;
  // With an emoticon table, the title's formatting codes and emoticons are painted through the
  // chat canvas; without one, the codes are stripped and the plain text is cut with an ellipsis to
  // the title's width.
  if (table) {
    chat::TQtFormattedCanvas canvas(p);
    chat::PaintFormattedText("notify", canvas, false, n.Title,
                             {t.left(), t.top(), t.width(), t.height()}, *table);
  } else {
    const QString title = Q(chat::StripFormatting(n.Title));
    p.drawText(t, Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(title, Qt::ElideRight, t.width()));
  }

  p.setFont(SkinFont(skins, 11, false));
  p.drawText(Tfmnotify::kBody, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, Q(n.Body));
  return picture;
}

// The picture's outline: the pixels it does not leave transparent.
QRegion Outline(const QImage& picture) {
  // The mask is in widget coordinates, so a high-density picture is first scaled to its logical
  // size: a 320 x 120 picture at ratio 2 becomes a 160 x 60 mask.
  const QSize size = picture.deviceIndependentSize().toSize();
  QImage alpha = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  return QRegion(QBitmap::fromImage(alpha.createAlphaMask(Qt::ThresholdAlphaDither)));
}

class TQtNotifyPopup : public INotifyPopup {
 public:
  // The QPointer turns null if the window is destroyed elsewhere, so every method checks it and
  // reports 0 sizes.
  explicit TQtNotifyPopup(Tfmnotify* window) : window_(window) {}
  ~TQtNotifyPopup() override {
    // A click closes the pop-up from inside the window's own mouse event.
    if (window_) {
      window_->hide();
      window_->deleteLater();
    }
  }
  int FullWidth() const override { return window_ ? window_->FullSize().width() : 0; }
  int FullHeight() const override { return window_ ? window_->FullSize().height() : 0; }
  void Place(int slot, int height) override {
    if (!window_) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen, Place gets an empty work area.
    window_->Place(screen ? screen->availableGeometry() : QRect(), slot, height);
  }

 private:
  QPointer<Tfmnotify> window_;
};

}  // namespace

Tfmnotify::Tfmnotify(const look::TSkinManager& skins, const chat::TEmoticonTable* table,
                     const TNotification& n, std::function<void(int x, int y)> click)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      picture_(Compose(skins, table, n)),
      click_(std::move(click)) {
  setObjectName("_notify");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  // With no picture, the window is neither resized nor masked.
  if (!picture_.isNull()) {
    resize(FullSize());
    setMask(Outline(picture_));
  }
}

void Tfmnotify::Place(const QRect& work_area, int slot, int height) {
  // A height of 0 or less hides the window but keeps it, so a later Place can show it again.
  if (height <= 0) {
    hide();
    return;
  }
  const QSize full = FullSize();
  const TRect r =
      PopupRect({work_area.left(), work_area.top(), work_area.width(), work_area.height()},
                full.width(), full.height(), slot, height);
  setGeometry(r.Left, r.Top, r.Width, r.Height);
  // show() is called only while hidden; update() repaints the picture at the new geometry.
  if (!isVisible()) show();
  update();
}

void Tfmnotify::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(QPointF(0, 0), picture_);
}

void Tfmnotify::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left-button release inside the window counts, so a press dragged outside and released
  // there does nothing.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  if (click_) click_(event->position().toPoint().x(), event->position().toPoint().y());
}

std::unique_ptr<INotifyPopup> TQtNotifyWindows::MakePopup(const TNotification& n,
                                                          std::function<void(int x, int y)> click) {
  // The window has no parent; the returned popup alone decides when it goes away.
  return std::make_unique<TQtNotifyPopup>(new Tfmnotify(skins_, table_, n, std::move(click)));
}

bool CanPlacePopups() {
  // Any platform other than Wayland, such as xcb, counts as able to place its own windows.
  return QGuiApplication::platformName() != "wayland";
}

}  // namespace quillet::services
