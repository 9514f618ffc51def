// quillet: the desktop program. One instance per user (unless started with "debug"), the
// core with the engine and its components, and the windows on Qt's event loop.
#include <QApplication>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "app/core.h"
#include "app/startup.h"
#include "app/ui/console_window.h"
#include "app/ui/login_panel.h"
#include "app/ui/main_window.h"
#include "app/ui/program.h"
#include "platform/qt/qteventloop.h"

namespace {

using namespace quillet;

const char kStartupTitle[] = "startup failure:";
const char kAlreadyRunning[] = "Another instance of Quillet messenger is already running!";

// The per-user lock: beside a portable home's files, else in the session's runtime folder.
QString LockPath(const platform::TPaths& paths) {
  QString dir = QString::fromStdString(paths.ConfigDir.string());
  if (!paths.Portable) {
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty()) dir = runtime;
  }
  std::filesystem::create_directories(dir.toStdString());
  return dir + "/quillet1_unique_id.lock";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  app::TStartOptions o;
  if (auto bad = app::ParseStartOptions(args, o)) {
    std::fprintf(stderr, "quillet: %s\n", bad->c_str());
    return 2;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName("Loading...");
  const platform::TPaths paths = platform::TPaths::Resolve(o.home);

  std::unique_ptr<QLockFile> instance;
  if (!o.debug) {
    instance = std::make_unique<QLockFile>(LockPath(paths));
    instance->setStaleLockTime(0);  // stale only when its process is gone
    if (!instance->tryLock(0)) {
      std::fprintf(stderr, "%s %s\n", kStartupTitle, kAlreadyRunning);
      // Nobody would see a box on the offscreen platform, and it would never be closed.
      if (QGuiApplication::platformName() != "offscreen") {
        QMessageBox::critical(nullptr, kStartupTitle, kAlreadyRunning);
      }
      return 1;
    }
  }

  platform::QtEventLoop loop;
  app::TSettings settings(paths);
  look::TLangManager lang(paths.LanguageDir());
  app::TCore core(loop, settings, lang);
  core.SetDebugMode(o.debug);
  core.SetStunServer(o.stun);
  QApplication::setApplicationDisplayName(QString::fromStdString(app::TCore::kCaption));

  app::TProgramWindows windows(core, loop, application.devicePixelRatio());
  if (!core.Settings().IconMode() || !QSystemTrayIcon::isSystemTrayAvailable()) {
    windows.Main().show();
  }
  if (o.console) windows.Console().show();

  if (!o.jid.empty()) {
    // As the user would: the account and password in the login panel, then login. The
    // connection options of the command line win over the settings file for this run.
    core.SetRunOptions([o](xmpp::TXMPP& x) { app::ApplyAccountOptions(x, o); });
    windows.LoginPanel().FillAndLogin(o.jid, o.password);
  } else {
    core.Start();
  }

  if (o.quit_after) {
    QTimer::singleShot(*o.quit_after * 1000, &application, [&] {
      if (!o.screenshot.empty()) {
        // The console when it was asked for, else the main window.
        QWidget* shown = &windows.Main();
        if (o.console) {
          windows.Console().ShowTree();
          shown = &windows.Console();
        }
        if (!shown->grab().save(QString::fromStdString(o.screenshot))) {
          std::fprintf(stderr, "quillet: cannot save %s\n", o.screenshot.c_str());
        }
      }
      QApplication::quit();
    });
  }
  const int status = QApplication::exec();
  core.SetTerminating();
  return status;
}
