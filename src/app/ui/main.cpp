// quillet: the desktop program. One instance per user (unless started with "debug"), to
// which later starts hand their request; the core with the engine and its components, and
// the windows on Qt's event loop.
#include <QApplication>
#include <QLockFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/core.h"
#include "app/startup.h"
#include "app/ui/chat_windows.h"
#include "app/ui/console_window.h"
#include "app/ui/instance_channel.h"
#include "app/ui/login_panel.h"
#include "app/ui/main_window.h"
#include "app/ui/program.h"
#include "chat/ui/chat_form.h"
#include "platform/memory.h"
#include "platform/qt/qteventloop.h"

namespace {

using namespace quillet;

const char kStartupTitle[] = "startup failure:";
const char kAlreadyRunning[] = "Another instance of Quillet messenger is already running!";
// The running instance listens a moment after it takes the lock, and answers once its event
// loop runs, which may be a while when it is still starting up.
constexpr std::chrono::seconds kReachInstance(2);
constexpr std::chrono::seconds kInstanceAnswer(20);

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
  platform::UseOneHeap();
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
  std::unique_ptr<app::TInstanceServer> channel;
  if (!o.debug) {
    const QString lock = LockPath(paths);
    instance = std::make_unique<QLockFile>(lock);
    instance->setStaleLockTime(0);  // stale only when its process is gone
    if (!instance->tryLock(0)) {
      // The running instance opens the conversation or comes to the front instead.
      if (app::SendToInstance(app::InstanceChannelName(lock), o.open, kReachInstance,
                              kInstanceAnswer)) {
        if (!o.jid.empty()) std::fprintf(stderr, "quillet: already running, --jid is not used\n");
        return 0;
      }
      std::fprintf(stderr, "%s %s\n", kStartupTitle, kAlreadyRunning);
      // Nobody would see a box on the offscreen platform, and it would never be closed.
      if (QGuiApplication::platformName() != "offscreen") {
        QMessageBox::critical(nullptr, kStartupTitle, kAlreadyRunning);
      }
      return 1;
    }
    channel = std::make_unique<app::TInstanceServer>(app::InstanceChannelName(lock));
    if (!channel->Listen()) {
      std::fprintf(stderr, "quillet: later starts cannot reach this one: %s\n",
                   channel->ErrorString().toLocal8Bit().constData());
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

  // Requests from later starts (and this start's own xmpp: address): the conversation opens
  // in front with its input box focused, holding the address's text. The line on standard
  // output lets scripts and tests follow.
  auto open_conversation = [&windows](const app::TXmppUri& uri) {
    const auto slash = uri.jid.find('/');
    windows.OpenConversation(uri.jid.substr(0, slash),
                             slash == std::string::npos ? std::string() : uri.jid.substr(slash + 1),
                             uri.body);
    std::printf("open conversation: %s body=%s\n", uri.jid.c_str(), uri.body.c_str());
    std::fflush(stdout);
  };
  auto show_main_window = [&windows] {
    QWidget& main = windows.Main();
    if (main.isMinimized()) main.showNormal();
    main.show();
    main.raise();
    main.activateWindow();
    std::printf("show main window\n");
    std::fflush(stdout);
  };
  if (channel) {
    channel->OnOpenConversation = open_conversation;
    channel->OnShowMainWindow = show_main_window;
  }
  if (o.open) open_conversation(*o.open);

  if (!o.jid.empty()) {
    // As the user would: the account and password in the login panel, then login. The
    // connection options of the command line win over the settings file for this run.
    core.SetRunOptions([o](xmpp::TXMPP& x) { app::ApplyAccountOptions(x, o); });
    windows.LoginPanel().FillAndLogin(o.jid, o.password);
  } else {
    core.Start();
  }

  QTimer say_timer;
  if (!o.say.empty()) {
    // As the user would: once signed in, the text in the conversation's input box and Enter.
    say_timer.setInterval(200);
    QObject::connect(&say_timer, &QTimer::timeout, [&] {
      const std::string jid = o.open->jid.substr(0, o.open->jid.find('/'));
      chat::TChatForm* form = windows.Chats().FindForm(jid, {});
      if (!core.Authenticated() || !form || !form->Window() || !form->Window()->Connected()) return;
      say_timer.stop();
      form->Input()->setPlainText(QString::fromStdString(o.say));
      form->Window()->Send();
    });
    say_timer.start();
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
        auto save = [](QWidget& window, const QString& file) {
          if (!window.grab().save(file))
            std::fprintf(stderr, "quillet: cannot save %s\n", file.toLocal8Bit().constData());
        };
        const QString file = QString::fromStdString(o.screenshot);
        save(*shown, file);
        if (QWidget* chat = windows.Chats().FrontForm()) {
          const qsizetype dot = file.lastIndexOf('.');
          save(*chat, dot > file.lastIndexOf('/') ? file.left(dot) + "-chat" + file.mid(dot)
                                                  : file + "-chat");
        }
      }
      QApplication::quit();
    });
  }
  const int status = QApplication::exec();
  core.SetTerminating();
  return status;
}
