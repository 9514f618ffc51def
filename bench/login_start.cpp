// Start-up to a visible login panel: a fresh process constructs QApplication (offscreen),
// the default skin, the language, the login control and the panel in its 420 x 600 skinned
// form, shows it and waits for the form's first paint. Each start is its own process, as a
// user's is; the figure is the median wall time of the starts.
//
// Anchor in the same run: the same start-up showing a bare 420 x 600 QWidget instead (the
// toolkit's own start); the panel's cost is the gap to it.
//
//   login_start [--starts N]
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/loginpanel.h"
#include "app/ui/login_panel.h"
#include "bench_util.h"
#include "look/ui/baseform.h"
#include "platform/simpleeventloop.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

// Answers nothing: the start-up never connects.
struct IdleCore : app::ILoginCore {
  void SetAccount(const std::string&, const std::string&, const std::string&) override {}
  void Connect() override {}
  void Disconnect() override {}
  bool Authenticated() const override { return false; }
  bool LoggedIn() const override { return false; }
  void Log(const std::string&) override {}
  void SetPhaseHandler(std::function<void(int)>) override {}
};

// Notes the first paint of the watched widget.
class PaintWatch : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return QObject::eventFilter(o, e);
  }
};

// One start in this process; prints its milliseconds.
int Start(bool anchor, const std::filesystem::path& home) {
  const auto t0 = Clock::now();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int argc = 1;
  char name[] = "login_start";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  PaintWatch watch;
  std::unique_ptr<QWidget> shown;
  // Declared before the form, which must go first.
  std::unique_ptr<app::TSettings> settings;
  std::unique_ptr<look::TLangManager> lang;
  platform::SimpleEventLoop loop;
  IdleCore core;
  std::unique_ptr<app::TLoginControl> control;
  look::TSkinManager skins;
  if (anchor) {
    shown = std::make_unique<QWidget>();
    shown->resize(420, 600);
  } else {
    settings = std::make_unique<app::TSettings>(app::TPaths::Under(home));
    lang = std::make_unique<look::TLangManager>(settings->Paths().LanguageDir());
    lang->SetLanguage("English");
    skins.ApplySkinColor(0);
    control = std::make_unique<app::TLoginControl>(loop, *settings, *lang, core);
    auto form = std::make_unique<look::TBaseForm>(skins);
    form->Sizable = false;
    auto* layout = new QVBoxLayout(form.get());
    layout->setContentsMargins(0, 31, 0, 0);
    layout->addWidget(new app::Tfmlogin(*control, *lang, skins, form.get()));
    form->resize(420, 600);
    shown = std::move(form);
  }
  shown->installEventFilter(&watch);
  shown->show();
  while (!watch.painted) qapp.processEvents(QEventLoop::WaitForMoreEvents);
  const double ms = bench::Seconds(Clock::now() - t0) * 1000;
  std::printf("%.3f\n", ms);
  return 0;
}

// Runs this program once more for one start and reads its figure.
double Child(const char* self, bool anchor) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(self, self, anchor ? "--anchor-once" : "--once", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
    std::fprintf(stderr, "login_start: a start failed\n");
    std::exit(1);
  }
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (!std::strcmp(argv[1], "--once") || !std::strcmp(argv[1], "--anchor-once"))) {
    char templ[] = "/tmp/login_start_XXXXXX";
    const char* dir = ::mkdtemp(templ);
    if (!dir) return 1;
    const int rc = Start(!std::strcmp(argv[1], "--anchor-once"), dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
  }
  int starts = 15;
  if (argc > 2 && !std::strcmp(argv[1], "--starts")) starts = std::max(1, std::atoi(argv[2]));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> panel, bare;
  for (int i = 0; i < starts; ++i) {
    panel.push_back(Child(self.c_str(), false));
    bare.push_back(Child(self.c_str(), true));
  }
  const double p = bench::Median(panel), b = bench::Median(bare);
  std::printf("login panel visible: %.1f ms median of %d starts (goal < 500 ms)\n", p, starts);
  std::printf("anchor, bare window visible: %.1f ms; ratio %.2f\n", b, p / b);
  return 0;
}
