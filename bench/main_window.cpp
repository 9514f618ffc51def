// The program's windows over the real core with a big account, on the offscreen platform:
// TProgramWindows over TCore signs in through the login panel's FillAndLogin, as the user
// does, to a scripted server on loopback (PLAIN, no TLS). The server answers the roster
// request with 5,000 contacts in 50 groups, then sends 5,000 presences, each with a status
// text and a vcard-temp:x:update photo hash.
//
// Pictures: the card fetch is paced at one card per TXMPPVCard::kRequestInterval, which
// would take hours for 5,000 contacts, so the 5,000 distinct 34 x 34 pictures (PNG and JPEG
// in turn) are in the avatar cache before the run, named by their hash, as a previous
// session would have left them. Each presence's hash then comes out of TXMPPVCard::OnAvatar
// with the picture's bytes, the engine's own picture event, and the contact list decodes
// and stores it (the account's settings learn each contact's picture).
//
// Figures:
//   - from the last presence bytes reaching the program's main thread (the last raw text
//     before the last presence) to the main window grabbed into an image with the list
//     sorted and laid out, and to the same once the contacts' growing animation is over
//     and the list is at rest; also from the server's last send() and the last OnPresence;
//   - frame time (median, max) of scrolling the list by a page and of each frame of a
//     group's expand animation (AnimationStep, then the view rendered);
//   - resident memory per contact: RSS (/proc/self/statm) with the list at rest minus
//     before the login (after malloc_trim), over the contact count. Threads share one heap,
//     as in the program (platform::UseOneHeap); the same once idle, 2.5 s without traffic,
//     when the program has handed the burst's freed memory back. The benchmark's own grab
//     of the window is let go before either is read.
// Anchors in the same run: a plain QListWidget of the same size with the same 5,000 names,
// status texts and decoded pictures (filled, sorted, grabbed; a page scrolled and grabbed;
// its RSS added per row).
//
// The account's settings name each contact's picture, as the last session left them; with
// --new-pictures they are empty, so every picture is stored in them as it comes.
//
//   main_window [--contacts N] [--new-pictures]

#include "app/ui/main_window.h"

#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QListWidget>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/core.h"
#include "app/ui/login_panel.h"
#include "app/ui/program.h"
#include "bench_util.h"
#include "platform/crypto.h"
#include "platform/memory.h"
#include "platform/qt/qteventloop.h"
#include "roster/ui/contactlist_window.h"
#include "roster/ui/rosterpainter.h"
#include "roster/ui/rosterwidget.h"
#include "scripted_login.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 50;
constexpr double kGoalReadyMs = 500, kGoalFrameMs = 16, kGoalBytesPerContact = 3 * 1024;
const char kAccount[] = "juliet@quillet.test";

std::filesystem::path g_home;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "main_window: %s\n", why.c_str());
  std::error_code ec;
  if (!g_home.empty()) std::filesystem::remove_all(g_home, ec);
  std::exit(1);
}

double Ms(Clock::duration d) {
  return bench::Seconds(d) * 1e3;
}

size_t HeapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t RssBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

std::string Jid(int i) {
  char jid[64];
  std::snprintf(jid, sizeof jid, "contact%05d@quillet.test", i);
  return jid;
}

// Names that do not sort like their JIDs, some starting in lower case or beyond ASCII.
std::string Name(int i) {
  static const char* first[] = {"Anna", "béla", "Clara", "dan", "Éva", "Frank", "grace", "Ivy"};
  return std::string(first[(i * 7) % 8]) + " " + std::to_string((i * 7919) % 10007);
}

std::string Status(int i) {
  return "Status text of contact " + std::to_string(i);
}

// A contact's own picture: a disc on a tint of its own, PNG and JPEG in turn.
QByteArray Picture(int i) {
  QImage image(34, 34, QImage::Format_RGB32);
  image.fill(QColor::fromHsv((i * 37) % 360, 90 + i % 120, 230));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromHsv((i * 53) % 360, 200, 120 + i % 100));
  p.drawEllipse(QRectF(7, 5, 20, 20));
  p.drawEllipse(QRectF(3, 24, 28, 20));
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, i % 2 ? "JPG" : "PNG", 85);
  return bytes;
}

struct TAccountBytes {
  std::string items, presences;
  std::vector<QByteArray> pictures;
};

// The roster answer's items and the presences; each picture goes into the avatar cache.
TAccountBytes MakeAccount(int contacts, const std::filesystem::path& cache) {
  static const char* const kShow[] = {"", "away", "", "dnd", "", "xa", "", "chat"};
  TAccountBytes b;
  std::filesystem::create_directories(cache);
  for (int i = 0; i < contacts; ++i) {
    b.items += "<item jid='" + Jid(i) + "' name='" + Name(i) +
               "' subscription='both'><group>Group " + std::to_string(i % kGroups) +
               "</group></item>";
    QByteArray picture = Picture(i);
    const std::string hash = platform::Sha1Hex(std::string_view(picture.data(), picture.size()));
    std::ofstream(cache / hash, std::ios::binary).write(picture.data(), picture.size());
    b.pictures.push_back(std::move(picture));
    b.presences += "<presence from='" + Jid(i) + "/home' to='juliet@quillet.test/home'>";
    if (const char* show = kShow[i % 8]; *show)
      b.presences += std::string("<show>") + show + "</show>";
    b.presences += "<status>" + Status(i) + "</status><priority>5</priority>" +
                   "<x xmlns='vcard-temp:x:update'><photo>" + hash + "</photo></x></presence>";
  }
  return b;
}

// Runs Qt's event loop until `done` holds; false on the timeout.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Wall time per frame, with this thread's CPU time beside it: on a busy machine a long wall
// time with a short CPU time is the scheduler's, not the frame's.
struct TFrames {
  std::vector<double> ms, cpu_ms;
  double Median() const { return bench::Median(ms); }
  size_t MaxAt() const { return size_t(std::max_element(ms.begin(), ms.end()) - ms.begin()); }
  double Max() const { return ms.empty() ? 0 : ms[MaxAt()]; }
  double MaxCpu() const {
    return cpu_ms.empty() ? 0 : *std::max_element(cpu_ms.begin(), cpu_ms.end());
  }
  template <typename F>
  void Time(F frame) {
    const double cpu = ThreadCpuMs();
    const auto t = Clock::now();
    frame();
    ms.push_back(Ms(Clock::now() - t));
    cpu_ms.push_back(ThreadCpuMs() - cpu);
  }
};

// The anchor: a plain list widget with the same rows, filled, sorted and grabbed.
struct TPlainList {
  double ready_ms = 0, rss_per_row = 0;
  TFrames scroll;
};

TPlainList PlainList(const TAccountBytes& b, int contacts, QSize size) {
  TPlainList r;
  ::malloc_trim(0);
  const size_t rss0 = RssBytes();
  QListWidget list;
  list.resize(size);
  list.setIconSize(QSize(34, 34));
  list.show();
  QCoreApplication::processEvents();
  const auto start = Clock::now();
  for (int i = 0; i < contacts; ++i) {
    QImage picture = QImage::fromData(b.pictures[size_t(i)]);
    auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(picture)),
                                     QString::fromStdString(Name(i) + "\n" + Status(i)));
    list.addItem(item);
  }
  list.sortItems();
  QImage shot = list.grab().toImage();
  r.ready_ms = Ms(Clock::now() - start);
  r.rss_per_row = (double(RssBytes()) - double(rss0)) / contacts;
  QScrollBar* bar = list.verticalScrollBar();
  for (int k = 0; k < 60; ++k) {
    r.scroll.Time([&] {
      const int next = bar->value() + bar->pageStep();
      bar->setValue(next >= bar->maximum() ? 0 : next);
      shot = list.viewport()->grab().toImage();
    });
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int contacts = 5000;
  bool new_pictures = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--contacts") && i + 1 < argc) {
      contacts = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--new-pictures")) {
      new_pictures = true;
    } else {
      Die("usage: main_window [--contacts N] [--new-pictures]");
    }
  }
  if (contacts < kGroups) Die("--contacts wants at least one contact per group");
  platform::UseOneHeap();  // as the program's main() does
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);

  char home[] = "/tmp/main_window.XXXXXX";
  if (!::mkdtemp(home)) Die(std::string("mkdtemp: ") + std::strerror(errno));
  g_home = home;
  const platform::TPaths paths = platform::TPaths::Under(g_home);
  const auto made = Clock::now();
  const TAccountBytes bytes = MakeAccount(contacts, paths.CacheDir());
  const double make_ms = Ms(Clock::now() - made);

  platform::QtEventLoop loop;
  app::TSettings settings(paths);
  if (!new_pictures) {
    // A returning user's settings: each contact's picture is known from the last session.
    std::string ini;
    for (int i = 0; i < contacts; ++i) {
      const QByteArray& p = bytes.pictures[size_t(i)];
      ini.append("[").append(Jid(i)).append("]\nPICTURE=");
      ini.append(platform::Sha1Hex(std::string_view(p.data(), p.size()))).append("\n\n");
    }
    std::filesystem::create_directories(settings.Ini().FileName().parent_path());
    std::ofstream(settings.Ini().FileName(), std::ios::binary) << ini;
  }
  look::TLangManager lang(paths.LanguageDir());
  lang.SetLanguage("English");
  app::TCore core(loop, settings, lang);
  app::TProgramWindows windows(core, loop, 1.0);
  app::TfmMain& main_window = windows.Main();
  main_window.show();
  QCoreApplication::processEvents();

  testing::ScriptedServer server;
  xmpp::scripted::ScriptPlainLogin(server, bytes.items);
  Clock::time_point sent;
  // An empty expectation matches at once: it notes when the last presence byte went out.
  server.Send(bytes.presences).ExpectThen("", [&sent](const std::string&) {
    sent = Clock::now();
    return std::string();
  });
  server.Start();
  const uint16_t port = server.port();
  core.SetRunOptions([port](xmpp::TXMPP& x) {
    x.SetServer("127.0.0.1");
    x.SetUseDNSSrv(false);
    x.SetPort(port);
    x.SetSSLMode(xmpp::smNone);
  });

  // The core's handlers stay; these count behind them.
  xmpp::TXMPP& x = core.XMPP();
  int presences = 0, pictures = 0;
  Clock::time_point last_raw, last_presence, last_picture;
  auto raw = x.BeforeParsing;
  x.BeforeParsing = [&, raw](const std::string& text) {
    raw(text);
    if (presences < contacts) last_raw = Clock::now();
  };
  auto presence = x.OnPresence;
  x.OnPresence = [&, presence](xmpp::PXMPPPresenceRec p) {
    presence(p);
    if (++presences == contacts) last_presence = Clock::now();
  };
  auto avatar = core.VCard().OnAvatar;
  core.VCard().OnAvatar = [&, avatar](const std::string& jid, const std::string& hash,
                                      std::string_view data) {
    avatar(jid, hash, data);
    if (!hash.empty() && ++pictures == contacts) last_picture = Clock::now();
  };

  ::malloc_trim(0);
  const size_t rss0 = RssBytes(), heap0 = HeapInUse();
  windows.LoginPanel().FillAndLogin(kAccount, "r0m30");
  if (!RunUntil([&] { return presences >= contacts && pictures >= contacts; },
                std::chrono::seconds(900))) {
    Die("the login did not bring every presence and picture: " + std::to_string(presences) +
        " presences, " + std::to_string(pictures) + " pictures\n" + server.error());
  }
  // What is left after the last event: the turn of the event loop that repaints, the list's
  // pending order and layout, and the whole window painted.
  roster::TfmRoster& list = windows.Roster();
  roster::TRoster& r = list.Roster();
  QCoreApplication::processEvents();
  r.Flush();
  QImage shot = main_window.grab().toImage();
  const auto ready = Clock::now();
  // Contacts that came online grow into their lines: the list at rest, every line at its full
  // height, once their animation has run out on the view's timer.
  RunUntil([&] { return !r.Animating(); }, std::chrono::seconds(10));
  r.Flush();
  shot = main_window.grab().toImage();
  const auto at_rest = Clock::now();
  // The grab is the benchmark's, not the program's: about 200 bytes a contact at 5,000.
  if (getenv("MAIN_WINDOW_SHOT")) shot.save(getenv("MAIN_WINDOW_SHOT"));
  shot = QImage();
  const size_t rss1 = RssBytes(), heap1 = HeapInUse();
  // The program hands the login burst's freed memory back once the traffic has been quiet a
  // second (TCore::kTrimQuiet); its timer looks every second, so 2.5 s covers it.
  const auto quiet = Clock::now() + std::chrono::milliseconds(2500);
  RunUntil([&] { return Clock::now() > quiet; }, std::chrono::seconds(5));
  const size_t rss_quiet = RssBytes();
  ::malloc_trim(0);
  const size_t rss_trimmed = RssBytes();
  if (!server.Finish(std::chrono::seconds(1))) Die("server: " + server.error());
  if (!list.ListShown() || r.ItemCount() != contacts) {
    Die("the list shows " + std::to_string(r.ItemCount()) + " contacts");
  }
  for (int i : {0, contacts / 2, contacts - 1}) {
    const roster::TRosterItem* item = r.FindItemByJid(Jid(i), false);
    if (!item || !item->Avatar || item->StatusText != Status(i) ||
        item->Status() == roster::TRoster::kOfflineStatus) {
      Die(Jid(i) + " is not shown online with its status text and picture");
    }
  }
  // The decoded pictures: those of the rows painted last, in the list's cache.
  const double picture_bytes = double(list.View().Painter().Pictures().ImageBytes());

  // Scrolling by a page, the view rendered each time.
  roster::TRosterView& view = list.View();
  QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
  const int page = r.ClientHeight();
  TFrames scroll;
  for (int k = 0; k < 60; ++k) {
    scroll.Time([&] {
      r.ScrollDown(page);
      view.render(&frame);
    });
  }
  // A group of contacts/50 opening, a frame per animation step at the view's own clock.
  r.ScrollTo(0);
  roster::TGroup& group = *r.Groups()[1];
  group.SetExpanded(false, false);
  r.Flush();
  view.render(&frame);
  TFrames expand;
  group.SetExpanded(true, true);
  for (bool more = true; more;) {
    expand.Time([&] {
      more = r.AnimationStep();
      view.render(&frame);
    });
  }

  const TPlainList plain = PlainList(bytes, contacts, view.size());

  x.Disconnect();
  RunUntil([&] { return !x.Active(); }, std::chrono::seconds(5));

  const double ready_ms = Ms(ready - last_raw);
  const double per_contact = (double(rss1) - double(rss0)) / contacts;
  std::printf(
      "%d contacts in %d groups, roster %zu kB + presences %zu kB (status text, photo hash) from "
      "a scripted server on loopback, PLAIN without TLS; %d distinct 34x34 pictures (PNG/JPEG, "
      "%.0f B average) in the avatar cache before the login, %s; main window %dx%d, list %dx%d; "
      "fixture made in %.0f ms\n\n",
      contacts, kGroups, bytes.items.size() / 1000, bytes.presences.size() / 1000, contacts,
      [&] {
        double sum = 0;
        for (const QByteArray& p : bytes.pictures) sum += double(p.size());
        return sum / contacts;
      }(),
      new_pictures ? "the settings without them" : "the settings naming them", main_window.width(),
      main_window.height(), view.width(), view.height(), make_ms);
  std::printf("%-52s %10.1f ms (plain QListWidget filled, sorted, grabbed: %.1f ms, ratio %.1f)\n",
              "last presence bytes in -> sorted, painted window", ready_ms, plain.ready_ms,
              ready_ms / plain.ready_ms);
  std::printf("%-52s %10.1f ms (the contacts' %d ms growing animation done)\n",
              "  the same to the list at rest, painted", Ms(at_rest - last_raw),
              roster::TRoster::kItemAnimationMs);
  std::printf("%-52s %10.1f ms\n", "  from the server's last send()", Ms(ready - sent));
  std::printf("%-52s %10.1f ms\n", "  from the last OnPresence", Ms(ready - last_presence));
  std::printf("%-52s %10.1f ms\n", "  from the last picture", Ms(ready - last_picture));
  std::printf(
      "%-52s %10.2f ms median, %.2f ms max at frame %zu, CPU max %.2f ms (QListWidget page: %.2f "
      "ms, ratio %.1f)\n",
      "scroll by a page, frame", scroll.Median(), scroll.Max(), scroll.MaxAt(), scroll.MaxCpu(),
      plain.scroll.Median(), scroll.Median() / plain.scroll.Median());
  std::printf("%-52s %10.2f ms median, %.2f ms max at frame %zu, CPU max %.2f ms; %zu frames\n",
              "group expand animation, frame", expand.Median(), expand.Max(), expand.MaxAt(),
              expand.MaxCpu(), expand.ms.size());
  std::printf("%-52s %10.0f bytes (QListWidget row with its icon: %.0f, ratio %.1f)\n",
              "RSS per contact, windows included", per_contact, plain.rss_per_row,
              per_contact / plain.rss_per_row);
  std::printf("%-52s %10.0f bytes heap in use, %.0f bytes RSS after malloc_trim\n", "  of it",
              (double(heap1) - double(heap0)) / contacts,
              (double(rss_trimmed) - double(rss0)) / contacts);
  std::printf("%-52s %10.0f bytes\n", "  of the heap: the decoded pictures in the cache",
              picture_bytes / contacts);
  const double idle_per_contact = (double(rss_quiet) - double(rss0)) / contacts;
  std::printf("%-52s %10.0f bytes\n", "RSS per contact once idle (2.5 s without traffic)",
              idle_per_contact);
  std::printf("\ngoal: last presence to painted list under %.0f ms: %s\n", kGoalReadyMs,
              ready_ms < kGoalReadyMs ? "met" : "MISSED");
  std::printf("goal: every frame under %.0f ms: %s\n", kGoalFrameMs,
              std::max(scroll.Max(), expand.Max()) < kGoalFrameMs ? "met" : "MISSED");
  std::printf("goal: under %.0f KiB resident per contact: at rest %s, once idle %s\n",
              kGoalBytesPerContact / 1024, per_contact < kGoalBytesPerContact ? "met" : "MISSED",
              idle_per_contact < kGoalBytesPerContact ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  return 0;
}
