// TDesktopNotifications: notifications through the desktop's service
// (org.freedesktop.Notifications on the session bus), for window systems where a program
// cannot place its own pop-ups. Each one carries the avatar as "image-data" and a "default"
// action; the service's ActionInvoked for it runs its activation.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QImage>
#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "look/skin.h"
#include "services/notify.h"

namespace quillet::services {

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, RGBA.
struct TImageData {
  int Width = 0, Height = 0, Stride = 0;
  bool Alpha = true;
  int Bits = 8, Channels = 4;
  QByteArray Data;
};
QDBusArgument& operator<<(QDBusArgument& arg, const TImageData& image);
const QDBusArgument& operator>>(const QDBusArgument& arg, TImageData& image);
TImageData ImageData(const QImage& picture);

inline constexpr const char* kNotifyService = "org.freedesktop.Notifications";
inline constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
inline constexpr const char* kNotifyInterface = "org.freedesktop.Notifications";

// The Notify call for `n` with `avatar` (48 x 48 at most).
QDBusMessage NotifyMessage(const TNotification& n, const QImage& avatar);

class TDesktopNotifications : public QObject, public IDesktopNotifications {
  Q_OBJECT

 public:
  // Notifications sent and not yet closed keep their activation; past this many, the
  // oldest is forgotten, so a service that never reports closing cannot grow the table.
  static constexpr size_t kMaxPending = 64;

  // `skins` gives the placeholder picture for contacts without an avatar.
  TDesktopNotifications(QDBusConnection bus, const look::TSkinManager& skins);
  ~TDesktopNotifications() override;

  void Notify(const TNotification& n, std::function<void()> activated) override;
  size_t Pending() const { return activations_.size(); }

 private Q_SLOTS:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  void Remember(uint id, std::function<void()> activated);

  QDBusConnection bus_;
  const look::TSkinManager& skins_;
  std::map<uint, std::function<void()>> activations_;
  std::deque<uint> order_;
};

}  // namespace quillet::services

Q_DECLARE_METATYPE(quillet::services::TImageData)
