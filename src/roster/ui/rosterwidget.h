// TRosterView: the roster on screen. It paints the roster's entries over the (tiled)
// background, passes mouse, wheel and keys to it, ticks its animations on a timer and hosts
// the in-place editor. By default the skin's painters draw the entries and answer the
// roster's hot-track and edit-area questions; the contact list window may take them over.
#pragma once

#include <QImage>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "look/skin.h"
#include "roster/rosterview.h"
#include "roster/ui/rosterpainter.h"

namespace quillet::roster {

class TRosterView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTickMs = 16;

  // `clock` gives milliseconds for the animations; a monotonic clock when empty.
  explicit TRosterView(const look::TSkinManager& skins, QWidget* parent = nullptr,
                       TRoster::TClock clock = {});
  ~TRosterView() override;

  TRoster& Roster() { return roster_; }
  TRosterPainter& Painter() { return painter_; }
  QLineEdit& Editor() { return *editor_; }
  bool AnimationTimerActive() const { return timer_.isActive(); }

  // Compact or detailed lines: the painter's layout and the roster's heights.
  void SetDetailed(bool detailed);
  // The picture tiled behind the list, scaled to the control's height.
  void SetBackBitmap(QImage picture);

  // Paint one entry at (0, 0) in its own coordinates; the painter's by default.
  std::function<void(QPainter&, const TRosterItem&, bool selected)> OnItemPaint;
  std::function<void(QPainter&, const TGroup&, bool selected)> OnGroupPaint;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Tick();
  QRect EntryRect(const TRosterComponent& entry);
  const QImage& Tile();

  const look::TSkinManager& skins_;
  TRoster roster_;
  TRosterPainter painter_;
  QLineEdit* editor_;
  QTimer timer_;
  QImage back_;
  QImage tile_;  // back_ scaled to the control's height
  bool double_clicked_ = false;
  bool flushing_ = false;
};

}  // namespace quillet::roster
