// Notifications through the desktop's service: a private session bus (dbus-daemon) with a
// small notification service of the test's own, which records what it gets and invokes the
// default action as a user's click would.
#include "services/ui/desktop_notify.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QTest>
#include <filesystem>
#include <optional>

#include "fixtures/process.h"
#include "qt_app.h"

namespace quillet::services {
namespace {

// Exported on the private bus under the notifications interface. It records every Notify call and
// answers with id 100 plus the number of calls so far: 101 for the first, 102 for the second.
class FakeNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    QString app, icon, summary, body;
    uint replaces = 0;
    QStringList actions;
    std::optional<TImageData> image;
    int timeout = 0;
  };
  std::vector<Call> calls;

 public Q_SLOTS:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int timeout) {
    Call c{app, icon, summary, body, replaces, actions, std::nullopt, timeout};
    if (hints.contains("image-data")) {
      TImageData image;
      // Demarshals the image-data hint through TImageData's D-Bus type, which must already be
      // registered.
      qvariant_cast<QDBusArgument>(hints["image-data"]) >> image;
      c.image = image;
    }
    calls.push_back(c);
    return uint(100 + calls.size());
  }
};

// Process options that set only a log file.
fixtures::ProcessOptions LogTo(const std::filesystem::path& file) {
  fixtures::ProcessOptions options;
  options.log_file = file;
  return options;
}

// Builds a signal on the notify path and interface, as the real service would send it.
QDBusMessage Signal(const char* name) {
  return QDBusMessage::createSignal(kNotifyPath, kNotifyInterface, name);
}

TEST(DesktopNotifications, NotifyAndDefaultActionOverAPrivateBus) {
  testing::QtApp();
  std::filesystem::path daemon;
  // The test is skipped rather than failed where dbus-daemon cannot be found.
  try {
    daemon = fixtures::FindProgram("dbus-daemon");
  } catch (const fixtures::FixtureError&) {
    GTEST_SKIP() << "dbus-daemon is not installed";
  }
  // Registered before any call arrives, so the fake can read image-data hints.
  qDBusRegisterMetaType<TImageData>();
  fixtures::TempDir dir("notify_bus");
  const std::string socket = (dir / "bus").string();
  const QString address = QString::fromStdString("unix:path=" + socket);
  // A session-configured daemon in the foreground, listening on a socket in the temporary folder.
  fixtures::Process bus(
      {daemon.string(), "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
      LogTo(dir / "bus.log"));
  // Waits up to 10 seconds for the socket file and prints the end of the daemon's log if it never
  // appears.
  ASSERT_TRUE(fixtures::WaitUntil([&] { return std::filesystem::exists(socket); },
                                  std::chrono::seconds(10)))
      << fixtures::TailOfFile(dir / "bus.log");
  {
    // Two named connections make service and client separate peers on the bus.
    QDBusConnection service = QDBusConnection::connectToBus(address, "notify-test-service");
    QDBusConnection client = QDBusConnection::connectToBus(address, "notify-test-client");
    ASSERT_TRUE(service.isConnected() && client.isConnected());
    FakeNotificationService fake;
    ASSERT_TRUE(service.registerService(kNotifyService));
    ASSERT_TRUE(service.registerObject(kNotifyPath, &fake, QDBusConnection::ExportAllSlots));

    look::TSkinManager skins;
    skins.ApplySkinColor(2);
    TDesktopNotifications desktop(client, skins);
    TNotifier notifier(desktop);
    std::vector<std::string> opened;
    notifier.OnClick = [&](const std::string& jid, const std::string& name) {
      opened.push_back(jid + " " + name);
    };
    // Arguments are avatar (empty), JID, name, body and title; the title carries formatting codes
    // and the body carries markup characters.
    ASSERT_TRUE(notifier.ShowNotification("", "romeo@example.org", "Romeo", "Wrote <a> message",
                                          "[b]Romeo[/b] & co"));
    // QTRY waits until the call has reached the fake and the desktop side holds the returned id.
    QTRY_COMPARE(fake.calls.size(), size_t(1));
    QTRY_COMPARE(desktop.Pending(), size_t(1));
    const auto& c = fake.calls[0];
    EXPECT_EQ(c.app, "Quillet");
    // Zero asks for a new notification rather than replacing one.
    EXPECT_EQ(c.replaces, 0u);
    EXPECT_EQ(c.summary, "Romeo & co") << "formatting codes stripped";
    EXPECT_EQ(c.body, "Wrote &lt;a&gt; message") << "the body is text, never markup";
    // Actions come as id/label pairs: "default" labelled with the stripped title.
    EXPECT_EQ(c.actions, (QStringList{"default", "Romeo & co"}));
    EXPECT_EQ(c.timeout, -1);
    // An image is sent even with an empty avatar: 48x48, four channels with alpha, and data of
    // exactly stride times height.
    ASSERT_TRUE(c.image.has_value());
    EXPECT_EQ(c.image->Width, 48);
    EXPECT_EQ(c.image->Height, 48);
    EXPECT_EQ(c.image->Channels, 4);
    EXPECT_TRUE(c.image->Alpha);
    EXPECT_EQ(c.image->Data.size(), qsizetype(c.image->Stride) * c.image->Height);

    // Another action or another notification's id opens nothing; the default one does.
    service.send(Signal("ActionInvoked") << uint(101) << QString("reply"));
    service.send(Signal("ActionInvoked") << uint(999) << QString("default"));
    service.send(Signal("ActionInvoked") << uint(101) << QString("default"));
    QTRY_COMPARE(opened.size(), size_t(1));
    EXPECT_EQ(opened[0], "romeo@example.org Romeo");
    EXPECT_EQ(desktop.Pending(), 0u);

    // A closed notification forgets its activation; the one after it still opens (signals
    // arrive in order, so the first cannot have opened anything once the second has).
    ASSERT_TRUE(notifier.ShowNotification("", "juliet@example.org", "Juliet", "Signed in", "J"));
    ASSERT_TRUE(notifier.ShowNotification("", "nurse@example.org", "Nurse", "Signed in", "N"));
    QTRY_COMPARE(desktop.Pending(), size_t(2));
    // Closing 102 removes its activation, so the default action that follows for 102 opens
    // nothing.
    service.send(Signal("NotificationClosed") << uint(102) << uint(2));
    service.send(Signal("ActionInvoked") << uint(102) << QString("default"));
    service.send(Signal("ActionInvoked") << uint(103) << QString("default"));
    QTRY_COMPARE(opened.size(), size_t(2));
    EXPECT_EQ(opened[1], "nurse@example.org Nurse");
    EXPECT_EQ(desktop.Pending(), 0u);

    // A service that never reports closing cannot grow the table.
    for (size_t i = 0; i < TDesktopNotifications::kMaxPending + 6; ++i) {
      notifier.ShowNotification("", "x@example.org", "X", "Signed in", "X");
    }
    QTRY_COMPARE(fake.calls.size(), TDesktopNotifications::kMaxPending + 9);
    QTRY_COMPARE(desktop.Pending(), TDesktopNotifications::kMaxPending);
  }
  // Releases the two named connections after the objects that used them are gone.
  QDBusConnection::disconnectFromBus("notify-test-service");
  QDBusConnection::disconnectFromBus("notify-test-client");
}

}  // namespace
}  // namespace quillet::services

#include "desktop_notify_test.moc"
