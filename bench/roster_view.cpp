// The roster view with a big contact list, on the offscreen platform with the default skin:
// 5,000 contacts in 50 groups are added (a quarter with formatted names), then 5,000
// presences arrive, each with a status text and a 34 x 34 picture, each followed by a sort, a
// few per turn of the event loop. Figures: time from the last presence to a sorted list painted
// into an image; frame time (median, max) of scrolling by a page and of each frame of a group's
// expand animation; heap bytes per contact.
//
// Anchor in the same run: a frame of plain text rows (the names of the same page drawn with
// QPainter::drawText in the same font, on the same image), and sorting the 5,000 names once
// with std::sort; the view's cost is read next to them.
//
//   roster_view [--contacts N] [--per-turn N]

#include <malloc.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "look/skin.h"
#include "roster/ui/rosterwidget.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGroups = 50, kWidth = 260, kHeight = 600;

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

std::string Jid(int i) {
  return "contact" + std::to_string(i) + "@quillet.test";
}

std::string Name(int i) {
  static const char* first[] = {"Anna", "béla", "Clara", "dan", "Éva", "Frank", "grace", "Ivy"};
  return std::string(first[(i * 7) % 8]) + " " + std::to_string((i * 7919) % 10007);
}

// The name as received: every fourth carries formatting codes, one in eight a colour run
// that steps per character (the dearest kind to paint).
std::string RawName(int i) {
  switch (i % 8) {
    case 0:
      return "[b]" + Name(i) + "[/b]";
    case 4:
      return "[c=#C00000]" + Name(i) + "[/c=#0000C0]";
    default:
      return Name(i);
  }
}

std::string StatusText(int i) {
  std::string text = "status line " + std::to_string(i);
  return i % 8 == 2 ? "[i]" + text + "[/i]" : text;
}

double Ms(Clock::duration d) {
  return bench::Seconds(d) * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int contacts = 5000, per_turn = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--contacts")) contacts = v;
    if (!std::strcmp(argv[i], "--per-turn")) per_turn = v;
  }
  if (contacts <= 0 || per_turn <= 0) {
    std::fprintf(stderr, "roster_view: --contacts and --per-turn must be positive\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  look::TSkinManager skins;
  skins.ApplySkinColor(0);
  int64_t now = 0;
  roster::TRosterView view(skins, nullptr, [&now] { return now; });
  view.resize(kWidth, kHeight);
  view.SetDetailed(true);
  view.show();
  QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
  const auto paint = [&] { view.render(&frame); };
  roster::TRoster& r = view.Roster();

  // Each contact's own picture, encoded as it comes from the network.
  std::vector<QByteArray> pictures;
  for (int i = 0; i < contacts; ++i) {
    QImage avatar(34, 34, QImage::Format_ARGB32_Premultiplied);
    avatar.fill(QColor::fromHsv(i % 360, 80 + i / 360 % 170, 220));
    QBuffer buffer(&pictures.emplace_back());
    buffer.open(QIODevice::WriteOnly);
    avatar.save(&buffer, "PNG");
  }
  const size_t heap0 = HeapInUse();
  const auto added = Clock::now();
  for (int g = 0; g < kGroups; ++g) {
    const std::string name = "Group " + std::to_string(g);
    r.AddGroup(name, name, false).SetExpanded(true, false);
  }
  for (int i = 0; i < contacts; ++i) {
    r.AddItem("Group " + std::to_string(i % kGroups), Jid(i), Name(i), RawName(i));
    if ((i + 1) % per_turn == 0) QCoreApplication::processEvents();
  }
  const auto presences = Clock::now();
  for (int i = 0; i < contacts; ++i) {
    roster::TRosterItem* item = r.SetItemResource(Jid(i), "home", Name(i), RawName(i));
    item->StatusText = StatusText(i);
    const QByteArray& png = pictures[size_t(i)];
    item->Avatar = view.Painter().Pictures().Make(std::string_view(png.data(), size_t(png.size())));
    item->SetStatus(1 + i % 5);
    r.Sort();
    if (i + 1 < contacts && (i + 1) % per_turn == 0) QCoreApplication::processEvents();
  }
  // From the last presence: the event loop's turn (which repaints what is shown), and the
  // list rendered into an image.
  const auto last = Clock::now();
  QCoreApplication::processEvents();
  r.Flush();
  paint();
  const auto ready = Clock::now();
  const size_t heap1 = HeapInUse();

  // Scrolling by a page, painted each time.
  std::vector<double> scroll;
  for (int k = 0; k < 60; ++k) {
    const auto t = Clock::now();
    r.ScrollDown(kHeight);
    paint();
    scroll.push_back(Ms(Clock::now() - t));
  }
  // A group of 100 contacts expanding, one frame every 16 ms of the injected clock.
  r.ScrollTo(0);
  roster::TGroup& group = *r.Groups()[1];
  group.SetExpanded(false, false);
  paint();
  std::vector<double> expand;
  group.SetExpanded(true, true);
  for (bool more = true; more;) {
    now += roster::TRosterView::kTickMs;
    const auto t = Clock::now();
    more = r.AnimationStep();
    paint();
    expand.push_back(Ms(Clock::now() - t));
  }

  // Anchors: a page of plain text rows, and one sort of the names.
  std::vector<double> plain;
  QFont font(QString::fromStdString(skins.FontName()));
  font.setPixelSize(13);
  for (int k = 0; k < 60; ++k) {
    const auto t = Clock::now();
    QPainter p(&frame);
    p.fillRect(frame.rect(), Qt::white);
    p.setFont(font);
    for (int y = 0; y < kHeight; y += 49)
      p.drawText(70, y + 16, QString::fromStdString(Name(k * 13 + y)));
    p.end();
    plain.push_back(Ms(Clock::now() - t));
  }
  std::vector<std::string> names;
  for (int i = 0; i < contacts; ++i) names.push_back(Name(i));
  const auto sort_start = Clock::now();
  std::sort(names.begin(), names.end());
  const double sort_ms = Ms(Clock::now() - sort_start);

  const double plain_ms = bench::Median(plain);
  std::printf("%d contacts in %d groups, detailed lines, %dx%d view, %d operations per turn\n",
              contacts, kGroups, kWidth, kHeight, per_turn);
  std::printf("%-44s %10.1f ms\n", "adding the contacts (each with a sort)", Ms(presences - added));
  std::printf("%-44s %10.1f ms (%.1f us each)\n", "presences (each with a sort)",
              Ms(last - presences), Ms(last - presences) * 1e3 / contacts);
  std::printf("%-44s %10.1f ms (std::sort of the names: %.2f ms, ratio %.1f)\n",
              "last presence -> sorted and painted", Ms(ready - last), sort_ms,
              Ms(ready - last) / sort_ms);
  std::printf("%-44s %10.2f ms median, %.2f ms max (plain text page: %.2f ms, ratio %.1f)\n",
              "scroll by a page, frame", bench::Median(scroll),
              *std::max_element(scroll.begin(), scroll.end()), plain_ms,
              bench::Median(scroll) / plain_ms);
  std::printf("%-44s %10.2f ms median, %.2f ms max over %zu frames (ratio %.1f)\n",
              "group expand animation, frame", bench::Median(expand),
              *std::max_element(expand.begin(), expand.end()), expand.size(),
              bench::Median(expand) / plain_ms);
  std::printf("%-44s %10.0f bytes (of which decoded pictures: %.0f)\n", "heap per contact",
              double(heap1 - heap0) / contacts,
              double(view.Painter().Pictures().ImageBytes()) / contacts);
  return 0;
}
