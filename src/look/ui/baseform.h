// TBaseForm, the skinned window base: frameless, painted by the skin, with its own caption
// strip and buttons, rounded corners, sizing zones along the edges, and moving by dragging
// any free spot. The window system moves and sizes it (startSystemMove/Resize), which also
// works on Wayland. TGButton is the picture button of the caption strip; THiLightForm
// renders the glow that lights up the caption button under the mouse.
#pragma once

#include <QDialog>
#include <QImage>
#include <QTimer>
#include <array>
#include <cstdint>
#include <functional>

#include "look/skin.h"

class QLabel;

namespace quillet::look {

// Sizing zones, numbered as window hit-test codes.
enum THitZone : int {
  hzNone = 0,
  hzLeft = 10,
  hzRight = 11,
  hzTop = 12,
  hzTopLeft = 13,
  hzTopRight = 14,
  hzBottom = 15,
  hzBottomLeft = 16,
  hzBottomRight = 17,
};
// The zone under a point of a sizable window in the normal state.
int HitZoneAt(QSize size, QPoint pos);
Qt::CursorShape ZoneCursor(int zone);
Qt::Edges ZoneEdges(int zone);
// A rounded rectangle with 15 x 15 corner ellipses; the top-left corner square when asked
// (a conversation window next to the tab strip).
QRegion RoundedRegion(QSize size, bool square_top_left);

// Where the zoom effect's picture lies after `t` ms (0..300): its upper-left, upper-right
// and lower-left corners in the zoom window of a form of that size. It grows from the
// centre while turning a quarter turn.
std::array<QPointF, 3> ZoomCorners(QSize form, int t);
inline constexpr int kZoomMs = 300;

// Every label of the window in the skin's font, antialiased; with `clear_type` the
// platform may use subpixel antialiasing too.
void SetLabelFonts(QWidget& form, const TSkinManager& skins, bool clear_type);

// The style sheet of a thin vertical scroll bar in the skin's colours, without arrows.
QString ScrollBarSheet(const TSkinData& skin);

// Every menu of the window drawn by the skin (on), or by the application's style again.
void HookMenus(QWidget& form, TSkinManager& skins, bool on);

// The property that marks caption controls: 1 takes the glow; any other value above 0
// takes clicks in the caption strip without glow.
inline constexpr const char* kTagProperty = "tag";

class TGButton : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxPressOffset = 3;
  static constexpr int kTickMs = 40;

  explicit TGButton(QWidget* parent = nullptr);

  void SetImage(QImage image);
  void SetImage2(QImage image);
  const QImage& Image() const { return image_; }
  int ImageIndex() const { return image_index_; }
  // Clamped to 0..1; repaints on a change.
  void SetImageIndex(int index);

  bool Hovered() const { return hovered_; }
  bool Pressed() const { return pressed_; }
  int PressOffset() const { return press_offset_; }
  int PressStep() const { return press_step_; }
  bool Animating() const { return timer_.isActive(); }
  // One step of the press animation (the 40 ms timer calls it).
  void Tick();

  std::function<void()> OnClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Step(int step);

  QImage image_, image2_;
  int image_index_ = 0;
  bool hovered_ = false;
  bool pressed_ = false;
  int press_offset_ = 0;
  int press_step_ = 0;
  QTimer timer_;
};

class TBaseForm;
class TZoomWindow;

// The glow: a white light fading in over 10 pixels around a control and half-transparent
// over it. One instance serves one window at a time.
class THiLightForm {
 public:
  static constexpr int kGlowMargin = 10;
  static THiLightForm& Instance();
  // The glow picture for a control rectangle grown by 10 pixels on every side.
  static QImage RenderGlow(QSize size);

  TBaseForm* ServedForm() const { return served_; }
  void Serve(TBaseForm* form) { served_ = form; }
  void Release(TBaseForm* form) {
    if (served_ == form) served_ = nullptr;
  }

 private:
  TBaseForm* served_ = nullptr;
};

class TBaseForm : public QDialog, public TSkinClient {
  Q_OBJECT

 public:
  explicit TBaseForm(TSkinManager& skins, QWidget* parent = nullptr);
  ~TBaseForm() override;

  // Dialogs turn this off in their constructor.
  bool Sizable = true;
  // Set by the tab container while the window shares the tab strip.
  bool Tabbed = false;
  // With Tabbed, the corner next to the tab strip stays square.
  bool SquareTabCorner = false;

  int HitZone() const { return hit_zone_; }
  QWidget* Highlighted() const { return highlighted_; }
  bool FirstShow() const { return first_show_; }
  TSkinManager& Skins() const { return skins_; }

  void ApplySkin(TSkinData& skin, bool on) override;
  void InvalidateSkin() override;
  // The skin's window icon and the caption label beside it.
  virtual void ApplySkinIcon();

  // Shows the window with the zoom effect; `clock` gives milliseconds (a steady clock when
  // empty). The effect runs on the event loop; the window shows when it ends.
  void ShowZoomed(std::function<int64_t()> clock = {});
  // The zoom window while the effect runs, and one step of it (its timer calls it).
  QWidget* ZoomWindow() const;
  void ZoomTick();

  // Called by caption controls when the mouse enters or leaves them.
  void SetHighlighted(QWidget* control);

  QLabel* _sysicon;
  TGButton* _sysbtnmin;
  TGButton* _sysbtnmax;
  TGButton* _sysbtnclose;
  QLabel* _syscaption;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void UpdateRegion();
  void PlaceCaptionButtons();
  void ToggleMaximized();

  TSkinManager& skins_;
  int hit_zone_ = hzNone;
  bool first_show_ = true;
  QWidget* highlighted_ = nullptr;
  // Lies over the caption controls and paints the glow.
  QWidget* glow_;
  TZoomWindow* zoom_ = nullptr;
  friend class TZoomWindow;
};

}  // namespace quillet::look
