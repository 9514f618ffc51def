/*
 * Sends notifications to the desktop's notification service over D-Bus and routes the user's
 * activation back. Notify decodes the avatar, or takes the skin's placeholder, builds the Notify
 * call with the picture as an image-data hint, and sends the call asynchronously. When the reply
 * brings the service's id, Remember keeps the activation callback under it and drops the oldest
 * once more than kMaxPending are held. The service's ActionInvoked signal runs the stored callback
 * for the default action, and NotificationClosed forgets it.
 */
#include "services/ui/desktop_notify.h"

#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <algorithm>

#include "chat/formatting.h"

namespace quillet::services {
namespace {

constexpr int kAvatarSide = 48;

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

// The fields go in the order of the image-data structure; the reader mirrors it, as registration
// with qDBusRegisterMetaType requires.
QDBusArgument& operator<<(QDBusArgument& arg, const TImageData& image) {
  arg.beginStructure();
  arg << image.Width << image.Height << image.Stride << image.Alpha << image.Bits << image.Channels
      << image.Data;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, TImageData& image) {
  arg.beginStructure();
  arg >> image.Width >> image.Height >> image.Stride >> image.Alpha >> image.Bits >>
      image.Channels >> image.Data;
  arg.endStructure();
  return arg;
}

TImageData ImageData(const QImage& picture) {
  QImage image = picture;
  image.setDevicePixelRatio(1);
  // Pictures are only scaled down, keeping their aspect ratio: 96 x 64 becomes 48 x 32, and 30 x
  // 30 stays as it is.
  if (image.width() > kAvatarSide || image.height() > kAvatarSide) {
    image = image.scaled(kAvatarSide, kAvatarSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  // RGBA8888 stores the bytes as R, G, B, A in memory. Stride carries the row length with any
  // padding, so the service can step through the rows.
  image = image.convertToFormat(QImage::Format_RGBA8888);
  TImageData data;
  data.Width = image.width();
  data.Height = image.height();
  data.Stride = static_cast<int>(image.bytesPerLine());
  data.Data = QByteArray(reinterpret_cast<const char*>(image.constBits()),
                         static_cast<qsizetype>(image.sizeInBytes()));
  return data;
}

QDBusMessage NotifyMessage(const TNotification& n, const QImage& avatar) {
  qDBusRegisterMetaType<TImageData>();
  QDBusMessage m =
      QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyInterface, "Notify");
  // Services may read the body as markup: what it holds is shown as text.
  const QString summary = Q(chat::StripFormatting(n.Title));
  // The title loses its chat formatting; the body keeps its text with markup characters escaped.
  const QString body = Q(n.Body).toHtmlEscaped();
  QVariantMap hints;
  if (!avatar.isNull()) hints["image-data"] = QVariant::fromValue(ImageData(avatar));
  // The arguments are the application name, 0 to ask for a new notification rather than a
  // replacement, no icon name, summary, body, the action pair whose "default" key ActionInvoked
  // checks for, the hints, and -1 to leave the timeout to the service.
  m << QString("Quillet") << uint(0) << QString() << summary << body
    << QStringList{"default", summary} << hints << int(-1);
  return m;
}

TDesktopNotifications::TDesktopNotifications(QDBusConnection bus, const look::TSkinManager& skins)
    : bus_(std::move(bus)), skins_(skins) {
  // These signals reach every client of the service; ids that Remember never stored are ignored
  // below.
  bus_.connect(kNotifyService, kNotifyPath, kNotifyInterface, "ActionInvoked", this,
               SLOT(ActionInvoked(uint, QString)));
  bus_.connect(kNotifyService, kNotifyPath, kNotifyInterface, "NotificationClosed", this,
               SLOT(NotificationClosed(uint, uint)));
}

TDesktopNotifications::~TDesktopNotifications() {
  bus_.disconnect(kNotifyService, kNotifyPath, kNotifyInterface, "ActionInvoked", this,
                  SLOT(ActionInvoked(uint, QString)));
  bus_.disconnect(kNotifyService, kNotifyPath, kNotifyInterface, "NotificationClosed", this,
                  SLOT(NotificationClosed(uint, uint)));
}

void TDesktopNotifications::Notify(const TNotification& n, std::function<void()> activated) {
  QImage avatar;
  if (!n.Avatar.empty()) {
    avatar = QImage::fromData(reinterpret_cast<const uchar*>(n.Avatar.data()),
                              static_cast<int>(n.Avatar.size()));
  }
  if (avatar.isNull()) avatar = skins_.GetPicture("imganonym");
  // Asynchronous: the service may be slow or absent, and the main loop must not wait.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(NotifyMessage(n, avatar)), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, activated = std::move(activated)](QDBusPendingCallWatcher* w) mutable {
            const QDBusPendingReply<uint> reply = *w;
            // With an error or no service, nothing is stored, and the click callback is dropped.
            if (reply.isValid()) Remember(reply.value(), std::move(activated));
            // The watcher is inside its own finished signal, so deletion waits for the event loop.
            w->deleteLater();
          });
}

void TDesktopNotifications::Remember(uint id, std::function<void()> activated) {
  // A repeated id replaces its callback without adding a second place in order_, so the two
  // containers hold the same ids.
  if (!activations_.contains(id)) order_.push_back(id);
  activations_[id] = std::move(activated);
  while (activations_.size() > kMaxPending) {
    activations_.erase(order_.front());
    order_.pop_front();
  }
}

void TDesktopNotifications::ActionInvoked(uint id, const QString& action) {
  if (action != "default") return;
  const auto it = activations_.find(id);
  if (it == activations_.end()) return;
  // Moves the callback out before NotificationClosed erases its entry, then runs it last.
  const std::function<void()> activated = std::move(it->second);
  NotificationClosed(id, 0);
  if (activated) activated();
}

void TDesktopNotifications::NotificationClosed(uint id, uint) {
  // Only ids that Remember stored are in order_, so a known id is always found here.
  if (activations_.erase(id) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), id));
}

}  // namespace quillet::services
