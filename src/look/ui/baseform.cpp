/*
 * Frameless, skinned windows and their parts. Free helpers turn a mouse position into a resize
 * zone, cursor and edge set, build the rounded window mask, place the corners of the zoom
 * animation, and apply the scroll bar sheet and label fonts. A proxy style hands every menu item
 * to the active skin to measure and paint. TBaseForm draws its own caption from a label, an icon
 * and three TGButtons, registers with the skin manager (which calls ApplySkin on swaps), and moves
 * a glow layer over caption buttons the mouse enters. The zoom window animates a snapshot of the
 * form and shows the form itself only when it finishes.
 */
#include "look/ui/baseform.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOptionMenuItem>
#include <QWindow>
#include <cmath>

#include "look/qlskin.h"

namespace quillet::look {

// ---- zones ----

int HitZoneAt(QSize size, QPoint pos) {
  const int w = size.width(), h = size.height();
  const auto in = [&](int left, int top, int right, int bottom) {
    return pos.x() >= left && pos.x() < right && pos.y() >= top && pos.y() < bottom;
  };
  // In this order, the last match winning: corners beat the edges they lie on.
  int zone = hzNone;
  // Zones are half-open rectangles, and the right edge is 7 pixels wide against 5 for the others.
  // For a 200x100 window at (3,98): hzLeft (x<5), then hzBottom (y>=95), then hzBottomLeft, which
  // is the result.
  if (in(0, 0, w, 5)) zone = hzTop;
  if (in(0, 0, 10, 10)) zone = hzTopLeft;
  if (in(w - 10, 0, w, 10)) zone = hzTopRight;
  if (in(0, 0, 5, h)) zone = hzLeft;
  if (in(w - 7, 0, w, h)) zone = hzRight;
  if (in(0, h - 5, w, h)) zone = hzBottom;
  if (in(w - 10, h - 10, w, h)) zone = hzBottomRight;
  if (in(0, h - 10, 10, h)) zone = hzBottomLeft;
  return zone;
}

// Edges get a straight arrow and corners a diagonal one; hzNone and any unknown value get the
// plain arrow.
Qt::CursorShape ZoneCursor(int zone) {
  switch (zone) {
    case hzTop:
    case hzBottom:
      return Qt::SizeVerCursor;
    case hzLeft:
    case hzRight:
      return Qt::SizeHorCursor;
    case hzTopLeft:
    case hzBottomRight:
      return Qt::SizeFDiagCursor;
    case hzTopRight:
    case hzBottomLeft:
      return Qt::SizeBDiagCursor;
    default:
      return Qt::ArrowCursor;
  }
}

// The edge set passed to the platform's resize; an empty set for hzNone.
Qt::Edges ZoneEdges(int zone) {
  switch (zone) {
    case hzLeft:
      return Qt::LeftEdge;
    case hzRight:
      return Qt::RightEdge;
    case hzTop:
      return Qt::TopEdge;
    case hzTopLeft:
      return Qt::TopEdge | Qt::LeftEdge;
    case hzTopRight:
      return Qt::TopEdge | Qt::RightEdge;
    case hzBottom:
      return Qt::BottomEdge;
    case hzBottomLeft:
      return Qt::BottomEdge | Qt::LeftEdge;
    case hzBottomRight:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return {};
  }
}

// The pixels left at color1 become the region. The extra 20x20 square fills in the rounded
// top-left corner so it stays square.
QRegion RoundedRegion(QSize size, bool square_top_left) {
  // Drawn without antialiasing, so the region is exactly the pixels a window keeps.
  QBitmap bits(size);
  bits.fill(Qt::color0);
  {
    QPainter p(&bits);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::color1);
    p.drawRoundedRect(QRect(QPoint(0, 0), size), 7.5, 7.5);
    if (square_top_left) p.drawRect(0, 0, 20, 20);
  }
  return QRegion(bits);
}

// t is clamped to 0..kZoomMs. At t 0, s is 0, so all three corners sit on the centre and the
// picture starts as a point. At t kZoomMs, theta is 90 and s is 1.3, so corner(225) works at 315
// degrees and lands near (cx - 0.46 bw, cy - 0.46 bh). The three results are where the picture's
// top-left, top-right and bottom-left corners go. theta is computed in integers, so it moves in
// whole degrees.
std::array<QPointF, 3> ZoomCorners(QSize form, int t) {
  t = std::clamp(t, 0, kZoomMs);
  // The zoom window has a 20-pixel margin around the form; the picture is drawn through a
  // work area 20 pixels wider than it.
  const QSize zoom = form + QSize(40, 40);
  const double bw = zoom.width() + 20, bh = zoom.height();
  const double cx = zoom.width() / 2, cy = zoom.height() / 2;
  const double theta = t * 90 / kZoomMs;
  const double s = 1.3 * t / kZoomMs;
  const auto corner = [&](double a) {
    const double rad = (theta + a) * M_PI / 180;
    return QPointF(cx - bw * std::cos(rad) * s / 2, cy + bh * std::sin(rad) * s / 2);
  };
  return {corner(225), corner(135), corner(315)};
}

// The handle takes the line colour made darker by factor 115, and the selection colour on hover.
// The arrow buttons are collapsed to zero height.
QString ScrollBarSheet(const TSkinData& skin) {
  return QString(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 0; }"
             "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px;"
             " margin: 0 2px; }"
             "QScrollBar::handle:vertical:hover { background: %2; }"
             "QScrollBar::add-line, QScrollBar::sub-line { height: 0; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
      .arg(ToQColor(skin.LineColor()).darker(115).name(), ToQColor(skin.SelectionColor()).name());
}

// findChildren is recursive, so labels at any depth take the manager's family. Size and weight are
// kept. Without clear_type, subpixel antialiasing is turned off but grayscale antialiasing stays.
void SetLabelFonts(QWidget& form, const TSkinManager& skins, bool clear_type) {
  const QString family =
      QString::fromUtf8(skins.FontName().data(), static_cast<qsizetype>(skins.FontName().size()));
  for (QLabel* label : form.findChildren<QLabel*>()) {
    QFont font = label->font();
    font.setFamily(family);
    font.setStyleStrategy(
        clear_type ? QFont::PreferAntialias
                   : QFont::StyleStrategy(QFont::PreferAntialias | QFont::NoSubpixelAntialias));
    label->setFont(font);
  }
}

// ---- menus ----

namespace {

// Hands menu items to the active skin to measure and draw.
class TSkinMenuStyle : public QProxyStyle {
 public:
  // Parented to the form so it is deleted with it; HookMenus finds it again by object name.
  TSkinMenuStyle(TSkinManager& skins, QObject* owner) : skins_(skins) { setParent(owner); }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* menu = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // Only menu items, and only while a skin is active; everything else goes to the base style.
    if (element == CE_MenuItem && menu && skins_.Skin()) {
      skins_.Skin()->PaintMenuItem(*painter, menu->rect, Item(*menu));
      return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // A 1-pixel frame; the rect is shrunk by one on the right and bottom so the line falls inside
    // it.
    if (element == PE_FrameMenu && skins_.Skin()) {
      const TColor c = skins_.Skin()->SelectionColor();
      painter->setPen(QColor(GetRValue(c), GetGValue(c), GetBValue(c)).darker(115));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option,
                  const QWidget* widget) const override {
    // One pixel of panel width, matching the frame drawn in drawPrimitive.
    if (metric == PM_MenuPanelWidth) return 1;  // room for the frame
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    const auto* menu = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // The skin measures with the menu's own font, so its sizes match what PaintMenuItem draws.
    if (type == CT_MenuItem && menu && skins_.Skin()) {
      return skins_.Skin()->MeasureMenuItem(Item(*menu), QFontMetrics(menu->font));
    }
    return QProxyStyle::sizeFromContents(type, option, size, widget);
  }

 private:
  // Text after a tab is the shortcut. With no tab, indexOf gives -1 and left(-1) returns the whole
  // text. Icons are taken at 16x16, and only checkable items can report checked.
  static TSkinData::TMenuItem Item(const QStyleOptionMenuItem& option) {
    TSkinData::TMenuItem item;
    item.separator = option.menuItemType == QStyleOptionMenuItem::Separator;
    const qsizetype tab = option.text.indexOf('\t');
    item.text = option.text.left(tab);
    if (tab >= 0) item.shortcut = option.text.mid(tab + 1);
    if (!option.icon.isNull()) item.icon = option.icon.pixmap(16, 16).toImage();
    item.selected = option.state & QStyle::State_Selected;
    item.enabled = option.state & QStyle::State_Enabled;
    item.checked = option.checkType != QStyleOptionMenuItem::NotCheckable && option.checked;
    return item;
  }

  TSkinManager& skins_;
};

}  // namespace

// One style per form, created on the first "on" and reused afterwards. Turning it off gives each
// menu back the application style, while the style object stays as a child. Only menus that exist
// at the call are reached, which is why showEvent calls this again.
void HookMenus(QWidget& form, TSkinManager& skins, bool on) {
  constexpr const char* kStyleName = "_skinmenustyle";
  auto* style = form.findChild<TSkinMenuStyle*>(kStyleName, Qt::FindDirectChildrenOnly);
  if (on && !style) {
    style = new TSkinMenuStyle(skins, &form);
    style->setObjectName(kStyleName);
  }
  for (QMenu* menu : form.findChildren<QMenu*>()) {
    menu->setStyle(on ? static_cast<QStyle*>(style) : nullptr);
  }
}

// ---- TGButton ----

TGButton::TGButton(QWidget* parent) : QWidget(parent) {
  // Each tick moves the press offset one step.
  timer_.setInterval(kTickMs);
  connect(&timer_, &QTimer::timeout, this, &TGButton::Tick);
  setAttribute(Qt::WA_Hover);
}

namespace {

// Pure magenta is the pictures' fixed transparent colour.
QImage KeyMagenta(QImage image) {
  // Every pixel whose RGB is 0xFF00FF becomes fully transparent, whatever its alpha. The device
  // pixel ratio is read before the conversion and set again afterwards.
  if (image.isNull()) return image;
  const double ratio = image.devicePixelRatio();
  image = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if ((line[x] & 0xFFFFFF) == 0xFF00FF) line[x] = 0;
    }
  }
  image.setDevicePixelRatio(ratio);
  return image;
}

}  // namespace

void TGButton::SetImage(QImage image) {
  image_ = KeyMagenta(std::move(image));
  update();
}

void TGButton::SetImage2(QImage image) {
  image2_ = KeyMagenta(std::move(image));
  update();
}

// Only 0 (image_) and 1 (image2_, the restore picture while maximized) exist; a repeat index does
// nothing.
void TGButton::SetImageIndex(int index) {
  index = std::clamp(index, 0, 1);
  if (index == image_index_) return;
  image_index_ = index;
  update();
}

// Sets the direction; Tick does the moving.
void TGButton::Step(int step) {
  press_step_ = step;
  timer_.start();
}

// With step +1 and offset 0, each tick adds 1 until kMaxPressOffset, then the step drops to 0 and
// the timer stops. A step of -1 runs back down to 0 the same way.
void TGButton::Tick() {
  if (press_step_ != 0) {
    press_offset_ = std::clamp(press_offset_ + press_step_, 0, kMaxPressOffset);
    if (press_offset_ == kMaxPressOffset || press_offset_ == 0) press_step_ = 0;
  }
  if (press_step_ == 0) timer_.stop();
  update();
}

// The picture is inset by the offset from the top-left and shrunk by it. At offset 1 on a 19x19
// button it fills (1,1,18,18), which gives the pressed look.
void TGButton::paintEvent(QPaintEvent*) {
  const QImage& image = image_index_ == 0 ? image_ : image2_;
  if (image.isNull()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(
      QRect(press_offset_, press_offset_, width() - press_offset_, height() - press_offset_),
      image);
}

void TGButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  hovered_ = pressed_ = true;
  Step(+1);
}

void TGButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Only a release inside the button after a press counts as a click. The release animation is
  // started before OnClick runs.
  const bool click = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  timer_.stop();
  if (press_offset_ > 0) {
    Step(-1);
  } else {
    update();
  }
  if (click && OnClick) OnClick();
}

// Re-entering while still pressed resumes the press, then the window's glow moves to this button.
void TGButton::enterEvent(QEnterEvent*) {
  if (!isEnabled() || hovered_) return;
  hovered_ = true;
  if (pressed_ && press_offset_ < kMaxPressOffset) {
    Step(+1);
  } else {
    update();
  }
  if (auto* form = qobject_cast<TBaseForm*>(window())) form->SetHighlighted(this);
}

// Leaving while pressed lets the button rise again.
void TGButton::leaveEvent(QEvent*) {
  if (hovered_ && isEnabled()) {
    hovered_ = false;
    if (press_offset_ > 0) {
      Step(-1);
    } else {
      update();
    }
  }
  // Leaving a caption button takes the glow away.
  if (auto* form = qobject_cast<TBaseForm*>(window())) form->SetHighlighted(nullptr);
}

// ---- THiLightForm ----

THiLightForm& THiLightForm::Instance() {
  // A single function-local instance shared by every form; forms Serve and Release it as the glow
  // comes and goes.
  static THiLightForm glow;
  return glow;
}

// Ring i has brightness i*255/10 (0, 25, 51, ...) and corner radius (20-2i)/2, so 10 at the edge
// and 7 at i 3. Each ring is drawn twice, the second one a pixel narrower, then the rectangle
// shrinks by one on each side.
QImage THiLightForm::RenderGlow(QSize size) {
  // Rings of rising brightness from the outside in, then a half-bright inside; the
  // brightness is also the opacity, so the glow is white light that fades out.
  QImage mask(size, QImage::Format_Grayscale8);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setBrush(Qt::NoBrush);
    QRect r(QPoint(0, 0), size);
    for (int i = 0; i < kGlowMargin; ++i) {
      const int v = std::clamp(i * 255 / 10, 0, 255);
      const double radius = (20 - 2 * i) / 2.0;
      p.setPen(QColor(v, v, v));
      p.drawRoundedRect(r.adjusted(0, 0, -1, -1), radius, radius);
      p.drawRoundedRect(r.adjusted(1, 0, -2, -1), radius, radius);
      r.adjust(1, 1, -1, -1);
    }
    p.fillRect(r, QColor(128, 128, 128));
  }
  QImage glow(size, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < size.height(); ++y) {
    const uchar* in = mask.constScanLine(y);
    auto* out = reinterpret_cast<QRgb*>(glow.scanLine(y));
    // Each grey level goes into all four channels: white light at that opacity, a valid
    // premultiplied value since RGB never exceeds alpha. Every pixel is written, so the unfilled
    // image needs no clearing.
    for (int x = 0; x < size.width(); ++x) out[x] = qRgba(in[x], in[x], in[x], in[x]);
  }
  return glow;
}

// ---- the zoom effect ----

// A frameless window around the form that shows the form's picture growing and turning.
// Its mask is the picture's outline, so no compositor is needed.
class TZoomWindow : public QWidget {
 public:
  // The snapshot is grabbed once, at construction. The window covers the form plus 20 pixels on
  // each side, the margin ZoomCorners assumes. start_ is the clock's first reading, and the frames
  // are timed from it.
  TZoomWindow(TBaseForm& form, std::function<int64_t()> clock)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        form_(form),
        clock_(std::move(clock)),
        start_(clock_()),
        snapshot_(form.grab().toImage()) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setObjectName("_zoom");
    setGeometry(form.geometry().adjusted(-20, -20, 20, 20));
    timer_.setInterval(15);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
  }

  void Start() {
    // Frame 0 is set up before showing, so the first paint already has its transform and mask.
    Frame(0);
    show();
    timer_.start();
  }

  void Tick() {
    // Elapsed time is capped at kZoomMs, so the last frame is drawn at full size before Finish.
    const int t = static_cast<int>(std::min<int64_t>(clock_() - start_, kZoomMs));
    Frame(t);
    if (t >= kZoomMs) Finish();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setTransform(transform_);
    p.drawImage(QRectF(QPointF(0, 0), snapshot_.deviceIndependentSize()), snapshot_);
  }

 private:
  // QTransform(m11, m12, m21, m22, dx, dy) sends (x,y) to (m11 x + m21 y + dx, m12 x + m22 y +
  // dy). So (0,0) goes to corners[0], (w,0) to corners[1] and (0,h) to corners[2].
  void Frame(int t) {
    const auto corners = ZoomCorners(form_.size(), t);
    const QSizeF size = snapshot_.deviceIndependentSize();
    // The affine map taking the picture's corners to the three given ones.
    transform_ = QTransform((corners[1].x() - corners[0].x()) / size.width(),
                            (corners[1].y() - corners[0].y()) / size.width(),
                            (corners[2].x() - corners[0].x()) / size.height(),
                            (corners[2].y() - corners[0].y()) / size.height(), corners[0].x(),
                            corners[0].y());
    const QPolygon outline = transform_.map(QPolygonF(QRectF(QPointF(0, 0), size))).toPolygon();
    // At t 0 the outline collapses to a point, and a single pixel is used as the mask instead.
    setMask(outline.boundingRect().isEmpty() ? QRegion(0, 0, 1, 1) : QRegion(outline));
    update();
  }

  // The form's pointer is cleared before the form is shown, so ShowZoomed can run again.
  // deleteLater defers the deletion until this Tick has returned to the event loop.
  void Finish() {
    timer_.stop();
    hide();
    form_.zoom_ = nullptr;
    form_.show();
    deleteLater();
  }

  TBaseForm& form_;
  std::function<int64_t()> clock_;
  int64_t start_;
  QImage snapshot_;
  QTransform transform_;
  QTimer timer_;
};

// Ignored while a zoom runs. Without a clock, a shared QElapsedTimer counts milliseconds from this
// call. ZoomTick lets a caller with its own clock advance frames by hand.
void TBaseForm::ShowZoomed(std::function<int64_t()> clock) {
  if (zoom_) return;
  if (!clock) {
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    clock = [elapsed] { return elapsed->elapsed(); };
  }
  zoom_ = new TZoomWindow(*this, std::move(clock));
  zoom_->Start();
}

QWidget* TBaseForm::ZoomWindow() const {
  return zoom_;
}

void TBaseForm::ZoomTick() {
  if (zoom_) zoom_->Tick();
}

// ---- TBaseForm ----

namespace {

// The glow is painted inside the window, over the control: a separate glow window needs a
// compositor, and Wayland does not let a program place one.
class TGlowLayer : public QWidget {
 public:
  // Clicks pass through to the control under the glow.
  explicit TGlowLayer(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName("_glow");
    hide();
  }
  void Show(QRect around) {
    setGeometry(around);
    // Rendered at the new size each time, and raised above its sibling widgets.
    glow_ = THiLightForm::RenderGlow(around.size());
    raise();
    show();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(0, 0, glow_);
  }

 private:
  QImage glow_;
};

TGButton* CaptionButton(QWidget* parent, const char* name) {
  auto* button = new TGButton(parent);
  button->setObjectName(name);
  button->resize(19, 19);
  // Tag 1 marks the glow targets; SetHighlighted ignores all other controls.
  button->setProperty(kTagProperty, 1);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

TBaseForm::TBaseForm(TSkinManager& skins, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint), skins_(skins) {
  // Mouse tracking delivers moves without a button held, so the resize cursor follows the pointer.
  setMouseTracking(true);
  _sysicon = new QLabel(this);
  _sysicon->setObjectName("_sysicon");
  _sysicon->move(8, 8);
  _sysicon->setAttribute(Qt::WA_TransparentForMouseEvents);
  _sysbtnmin = CaptionButton(this, "_sysbtnmin");
  _sysbtnmax = CaptionButton(this, "_sysbtnmax");
  _sysbtnclose = CaptionButton(this, "_sysbtnclose");
  _syscaption = new QLabel(this);
  _syscaption->setObjectName("_syscaption");
  _syscaption->setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont font(QString::fromUtf8(skins_.FontName().data(), skins_.FontName().size()));
  font.setPixelSize(12);
  font.setBold(true);
  _syscaption->setFont(font);
  glow_ = new TGlowLayer(this);
  _sysbtnmin->OnClick = [this] { showMinimized(); };
  _sysbtnmax->OnClick = [this] { ToggleMaximized(); };
  _sysbtnclose->OnClick = [this] { close(); };
  // The caption buttons must exist before ApplyToForm, since ApplySkin sets their pictures.
  skins_.AddForm(this);
  skins_.ApplyToForm(*this, true);
  ApplySkinIcon();
  PlaceCaptionButtons();
}

TBaseForm::~TBaseForm() {
  // The zoom window has no parent, so the form deletes it itself. Unregistering keeps later skin
  // swaps from reaching this form.
  delete zoom_;
  THiLightForm::Instance().Release(this);
  skins_.RemoveForm(this);
}

void TBaseForm::ApplySkin(TSkinData& skin, bool on) {
  HookMenus(*this, skins_, on);
  // Switching off only unhooks the menus; the buttons keep their pictures. A picture the skin
  // lacks leaves that button's current image.
  if (!on) return;
  const auto set = [&](TGButton* button, const char* name) {
    if (const QImage* picture = skin.FindPicture(name)) button->SetImage(*picture);
  };
  set(_sysbtnmin, "btnmin");
  set(_sysbtnmax, "btnmax");
  set(_sysbtnclose, "btnclose");
  if (const QImage* restore = skin.FindPicture("btnrestore")) _sysbtnmax->SetImage2(*restore);
  ApplySkinIcon();
}

void TBaseForm::InvalidateSkin() {
  update();
}

// The first entry of "icons" becomes the window icon. The caption is placed 5 pixels right of the
// icon label even when there is no icon.
void TBaseForm::ApplySkinIcon() {
  const TSkinData* skin = skins_.Skin();
  const std::vector<QImage>* icons = skin ? skin->FindImageList("icons") : nullptr;
  if (icons && !icons->empty()) {
    _sysicon->setPixmap(QPixmap::fromImage(icons->front()));
    _sysicon->adjustSize();
  }
  _syscaption->move(_sysicon->x() + _sysicon->width() + 5, 10);
}

void TBaseForm::PlaceCaptionButtons() {
  // Anchored to the right edge, so this runs again on every resize and title change.
  _sysbtnmin->move(width() - 64, 5);
  _sysbtnmax->move(width() - 46, 5);
  _sysbtnclose->move(width() - 28, 5);
  _syscaption->setText(windowTitle());
  _syscaption->adjustSize();
}

void TBaseForm::SetHighlighted(QWidget* control) {
  // Anything without tag 1 counts as no control, and the same control twice does nothing.
  if (control && control->property(kTagProperty).toInt() != 1) control = nullptr;
  if (control == highlighted_) return;
  highlighted_ = control;
  if (control) {
    const int m = THiLightForm::kGlowMargin;
    static_cast<TGlowLayer*>(glow_)->Show(control->geometry().adjusted(-m, -m, m, m));
    THiLightForm::Instance().Serve(this);
  } else {
    glow_->hide();
    THiLightForm::Instance().Release(this);
  }
}

void TBaseForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The skin paints the whole window; with no skin the window is plain white.
  if (const TSkinData* skin = skins_.Skin()) {
    skin->PaintForm(p, size());
  } else {
    p.fillRect(rect(), Qt::white);
  }
}

// Maximized and minimized windows have no mask. Otherwise the window takes the rounded region,
// square at the top-left when Tabbed and SquareTabCorner.
void TBaseForm::UpdateRegion() {
  if (isMaximized() || isMinimized()) {
    clearMask();
  } else {
    setMask(RoundedRegion(size(), Tabbed && SquareTabCorner));
  }
  update();
}

void TBaseForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  PlaceCaptionButtons();
  UpdateRegion();
}

void TBaseForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only on the first show. Menus and labels created after construction were missed by the
  // constructor's ApplyToForm.
  if (first_show_) {
    first_show_ = false;
    SetLabelFonts(*this, skins_, true);
    HookMenus(*this, skins_, skins_.Skin() != nullptr);  // menus made after adoption
    UpdateRegion();
  }
}

void TBaseForm::closeEvent(QCloseEvent* event) {
  SetHighlighted(nullptr);
  QDialog::closeEvent(event);
}

void TBaseForm::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::WindowTitleChange) PlaceCaptionButtons();
  // The maximize button shows the restore picture while maximized, and the mask follows the state.
  if (event->type() == QEvent::WindowStateChange) {
    _sysbtnmax->SetImageIndex(isMaximized() ? 1 : 0);
    UpdateRegion();
  }
}

// Zones apply only to a sizable window in the normal state. For a 200x100 window at (197,50), the
// result is hzRight and a horizontal cursor. The zone is kept for the next press.
void TBaseForm::mouseMoveEvent(QMouseEvent* event) {
  hit_zone_ = hzNone;
  if (Sizable && windowState() == Qt::WindowNoState) {
    hit_zone_ = HitZoneAt(size(), event->position().toPoint());
  }
  const Qt::CursorShape shape = ZoneCursor(hit_zone_);
  if (cursor().shape() != shape) setCursor(shape);
  QDialog::mouseMoveEvent(event);
}

void TBaseForm::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
  QWindow* handle = windowHandle();
  if (!handle) return;
  if (hit_zone_ != hzNone) {
    // The platform runs the resize or move, using the zone from the last mouse move. A maximized
    // window is not moved.
    handle->startSystemResize(ZoneEdges(hit_zone_));
  } else if (!isMaximized()) {
    handle->startSystemMove();
  }
}

void TBaseForm::mouseDoubleClickEvent(QMouseEvent* event) {
  // The caption strip maximizes and restores, when the window has a maximize button.
  if (event->button() == Qt::LeftButton && event->position().y() < 30 && hit_zone_ == hzNone &&
      !_sysbtnmax->isHidden()) {
    ToggleMaximized();
  }
}

// Restoring works even with the maximize button hidden; maximizing needs it visible.
void TBaseForm::ToggleMaximized() {
  if (isMaximized()) {
    showNormal();
  } else if (!_sysbtnmax->isHidden()) {
    showMaximized();
  }
}

// Leaving the window removes any glow.
void TBaseForm::leaveEvent(QEvent* event) {
  SetHighlighted(nullptr);
  QDialog::leaveEvent(event);
}

}  // namespace quillet::look
