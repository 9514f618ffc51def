// The developer console under a flood: 100,000 debug-log lines (the kind a big roster's
// sign-in writes) and 100,000 presence stanzas, arriving a few per turn of the event loop
// as they would from socket reads, into the console window on the offscreen platform.
// The figure is the main thread's CPU time from the first line to the last one shown,
// with the window's batch interval (one batch per kBatchMs) and with a batch every turn.
//
// Anchor in the same run: the same lines and stanzas into the console with no window
// (formatting, parsing and the console's bounded keeping), the same turns of the loop.
// The window's own cost is the gap to it.
//
//   console_flood [--rounds N] [--lines N] [--per-turn N]

#include <time.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/ui/console_window.h"
#include "bench_util.h"
#include "platform/simpleeventloop.h"

using namespace quillet;

namespace {

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string Line(size_t i) {
  char jid[64];
  std::snprintf(jid, sizeof jid, "contact%05zu@quillet.test", i % 5000);
  return std::string("PRESENCE user not found from ") + jid;
}

std::string Presence(size_t i) {
  char xml[256];
  std::snprintf(xml, sizeof xml,
                "<presence from='contact%05zu@quillet.test/home'><show>away</show>"
                "<status>line %zu</status></presence>",
                i % 5000, i);
  return xml;
}

// CPU seconds of `count` additions, `per_turn` of them per turn of the event loop, until
// the window (if any) shows the last one.
double Flood(app::TCore& core, app::TfmConsole* window, size_t count, size_t per_turn,
             const std::function<void(app::TConsole&, size_t)>& add) {
  core.Console().Clear();
  QCoreApplication::processEvents();
  const double start = ThreadCpuSeconds();
  for (size_t i = 0; i < count; ++i) {
    add(core.Console(), i);
    if ((i + 1) % per_turn == 0) QCoreApplication::processEvents();
  }
  if (window) window->Flush();  // the batch interval may not have passed yet
  QCoreApplication::processEvents();
  return ThreadCpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 3, lines = 100000, per_turn = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = v;
    if (!std::strcmp(argv[i], "--lines")) lines = v;
    if (!std::strcmp(argv[i], "--per-turn")) per_turn = v;
  }
  if (rounds == 0 || lines == 0 || per_turn == 0) {
    std::fprintf(stderr, "console_flood: --rounds, --lines and --per-turn must be positive\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);

  char home_template[] = "/tmp/console_flood.XXXXXX";
  if (!::mkdtemp(home_template)) {
    std::perror("console_flood: mkdtemp");
    return 1;
  }
  const std::filesystem::path home = home_template;
  {
    app::TSettings settings(app::TPaths::Under(home));
    look::TLangManager lang(settings.Paths().LanguageDir());
    platform::SimpleEventLoop loop;
    app::TCore core(loop, settings, lang);

    struct Row {
      const char* name;
      std::function<void(app::TConsole&, size_t)> add;
      std::vector<double> alone, every_turn, window;
    };
    Row rows[] = {
        {"debug log lines", [](app::TConsole& c, size_t i) { c.Log(Line(i)); }, {}, {}, {}},
        {"presence stanzas",
         [](app::TConsole& c, size_t i) { c.AddTraffic(Presence(i), app::TDirection::Received); },
         {},
         {},
         {}},
    };
    for (Row& row : rows) {
      for (size_t r = 0; r <= rounds; ++r) {  // round 0 warms up
        const double alone = Flood(core, nullptr, lines, per_turn, row.add);
        app::TfmConsole window(core);
        window.show();
        const double shown = Flood(core, &window, lines, per_turn, row.add);
        window.SetBatchInterval(0);
        const double every_turn = Flood(core, &window, lines, per_turn, row.add);
        if (r > 0) {
          row.alone.push_back(alone);
          row.window.push_back(shown);
          row.every_turn.push_back(every_turn);
        }
      }
    }
    std::printf(
        "%zu additions, %zu per turn of the event loop, median of %zu rounds "
        "(main thread CPU)\n",
        lines, per_turn, rounds);
    std::printf("%-18s %12s %12s %12s %7s %14s %7s\n", "", "no window ms", "window ms",
                "us/addition", "ratio", "every turn ms", "ratio");
    for (const Row& row : rows) {
      const double alone = bench::Median(row.alone), shown = bench::Median(row.window),
                   every_turn = bench::Median(row.every_turn);
      std::printf("%-18s %12.1f %12.1f %12.2f %7.2f %14.1f %7.2f\n", row.name, alone * 1e3,
                  shown * 1e3, shown * 1e6 / double(lines), shown / alone, every_turn * 1e3,
                  every_turn / alone);
    }
    std::printf(
        "(window: batches every %d ms; every turn: a batch, and so a repaint, per "
        "turn of the loop; ratio: over the anchor, the console alone)\n",
        app::TfmConsole::kBatchMs);
  }
  std::filesystem::remove_all(home);
  return 0;
}
