// Tfmnotify: one notification pop-up, shaped as the skin's "notifybck" picture, with the
// avatar, the title (formatting codes and emoticons painted) and the body composed once. It
// never takes the focus; it shows the top `height` rows of its picture, so growing from its
// slot's line looks like sliding up. TQtNotifyWindows makes them for TNotifier.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>

#include "look/skin.h"
#include "services/notify.h"

namespace quillet::chat {
class TEmoticonTable;
}

namespace quillet::services {

class Tfmnotify : public QWidget {
  Q_OBJECT

 public:
  // The avatar's square and the text rectangles on the picture.
  static constexpr QRect kAvatar{13, 13, 34, 34};
  static constexpr QRect kTitle{56, 10, 94, 14};
  static constexpr QRect kBody{60, 27, 90, 30};

  // `table` (optional) gives the title's emoticon pictures; it outlives the window.
  Tfmnotify(const look::TSkinManager& skins, const chat::TEmoticonTable* table,
            const TNotification& n, std::function<void(int x, int y)> click);

  // The composed picture at the skin's pixel ratio; null without the skin's background.
  const QImage& Picture() const { return picture_; }
  QSize FullSize() const {
    return picture_.isNull() ? QSize() : picture_.deviceIndependentSize().toSize();
  }
  // The slot's place in `work_area` with `height` rows showing; hidden at 0.
  void Place(const QRect& work_area, int slot, int height);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
  std::function<void(int x, int y)> click_;
};

class TQtNotifyWindows : public INotifyWindows {
 public:
  TQtNotifyWindows(const look::TSkinManager& skins, const chat::TEmoticonTable* table = nullptr)
      : skins_(skins), table_(table) {}
  std::unique_ptr<INotifyPopup> MakePopup(const TNotification& n,
                                          std::function<void(int x, int y)> click) override;

 private:
  const look::TSkinManager& skins_;
  const chat::TEmoticonTable* table_;
};

// Whether this window system lets a program place its own windows (X11 does, Wayland not):
// pop-ups there, the desktop's notification service otherwise.
bool CanPlacePopups();

}  // namespace quillet::services
