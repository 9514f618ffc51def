// The conversation view on the offscreen platform with the default skin, as Google Benchmark
// cases. Each reports its figure and, measured in the same run, its anchor and the ratio:
//
//  Append/10000  one message added to a conversation of 10,000 blocks in an open view: the
//                refresh (the new block parsed and laid out) and the viewport painted.
//                Anchor: the same message parsed, laid out and painted alone. Also the heap the
//                10,000 blocks hold, per block, next to 1,000 messages laid out as one document,
//                and a width change: the resize with its frame (the blocks in sight laid out),
//                the longest turn of the event loop until the others are laid out in slices,
//                and the time until all settled.
//  Burst/1000    1,000 messages arriving as separate events into an open view holding 100:
//                time from the first arrival until a frame shows the last one and until every
//                block is laid out, the refreshes made, the frames painted meanwhile (median
//                and longest) and the longest turn of the event loop. Anchor: Qt's own HTML engine
//                (QTextDocument) parsing and laying out the same 1,000 messages as one document.
//  OpenRecent    a chat window's view opened on a recent conversation: the recent file read,
//                its view lines made, the view shown, laid out and painted. Anchor:
//                QTextDocument parsing, laying out and painting the same document.
//
//   conversation_view [--benchmark_filter=REGEX] [other Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "chat/chatlog.h"
#include "chat/ui/conversationview.h"
#include "look/qlskin.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 420, kHeight = 500;
constexpr chat::TDateTime kNow = 46369.5;

std::string Text(int i) {
  return "Message " + std::to_string(i) + ": see www.example.org/page" + std::to_string(i) +
         " and tell me :) what you think of it, line one\nline two";
}

double Ms(Clock::duration d) {
  return bench::Seconds(d) * 1e3;
}

// A view that times its frames.
class TTimedView : public chat::TConversationView {
 public:
  std::vector<double> frames;  // ms
  size_t shown_blocks = 0;     // blocks laid out when the last frame was painted

 protected:
  void paintEvent(QPaintEvent* event) override {
    const Clock::time_point t0 = Clock::now();
    chat::TConversationView::paintEvent(event);
    frames.push_back(Ms(Clock::now() - t0));
    shown_blocks = Renderer().Blocks();
  }
};

struct TSetup {
  const look::Tqlskin skin;
  chat::TEmoticonTable table;
  chat::TConversation conv{skin, table, [] { return kNow; }};
  TTimedView view;
  explicit TSetup(int messages) {
    view.resize(kWidth, kHeight);
    view.show();
    view.Attach(&conv);
    for (int i = 0; i < messages; ++i) conv.AddMessage(i % 3 == 0, "Anna", Text(i));
    view.RefreshView();
    while (view.Settling()) view.SettleSlice();
    view.viewport()->repaint();
  }
  ~TSetup() { view.Attach(nullptr); }
};

// Runs the event loop until `done`, returning the longest turn in ms.
template <typename F>
double RunUntil(F done) {
  double longest = 0;
  while (!done()) {
    const Clock::time_point t0 = Clock::now();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, Ms(Clock::now() - t0));
  }
  return longest;
}

void Append(benchmark::State& state) {
  const size_t heap0 = mallinfo2().uordblks;
  TSetup s(int(state.range(0)));
  const double heap_per_block = double(mallinfo2().uordblks - heap0) / double(state.range(0));
  const size_t parsed0 = s.view.Renderer().Stats().Parsed;
  double total = 0;
  int i = int(state.range(0));
  for (auto _ : state) {
    s.conv.AddMessage(i % 3 == 0, "Anna", Text(i));
    ++i;
    const Clock::time_point t0 = Clock::now();
    s.view.RefreshView();
    s.view.viewport()->repaint();
    const Clock::duration d = Clock::now() - t0;
    state.SetIterationTime(bench::Seconds(d));
    total += Ms(d);
  }
  const double per = total / double(state.iterations());
  const double parsed_per_append =
      double(s.view.Renderer().Stats().Parsed - parsed0) / double(state.iterations());
  // A width change: the resize and its frame make one turn, the slices the others.
  Clock::time_point t0 = Clock::now();
  s.view.resize(kWidth - 60, kHeight);
  s.view.viewport()->repaint();
  const double resize_ms = Ms(Clock::now() - t0);
  const double resize_turn_ms = std::max(resize_ms, RunUntil([&] { return !s.view.Settling(); }));
  const double resize_settled_ms = Ms(Clock::now() - t0);

  // The anchor: that message alone.
  chat::TConversation one(s.skin, s.table, [] { return kNow; });
  one.AddMessage(false, "Anna", Text(1));
  QImage frame(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> alone;
  chat::THtmlRenderer r;
  for (int k = 0; k < 50; ++k) {
    const Clock::time_point t0 = Clock::now();
    r.Update(one.ViewLines(), 0, 0, kWidth);
    QPainter p(&frame);
    r.Paint(p, 0, 0, QRect(0, 0, kWidth, kHeight));
    alone.push_back(Ms(Clock::now() - t0));
  }
  // The heap of 1,000 of its messages as one document, next to theirs as blocks.
  size_t whole_heap = 0;
  {
    chat::TConversation part(s.skin, s.table, [] { return kNow; });
    for (int k = 0; k < 1000; ++k) part.AddMessage(k % 3 == 0, "Anna", Text(k));
    const size_t heap1 = mallinfo2().uordblks;
    chat::THtmlRenderer whole;
    whole.Load(part.Document(), kWidth);
    whole_heap = mallinfo2().uordblks - heap1;
  }
  const double anchor = bench::Median(alone);
  state.counters["ms"] = per;
  state.counters["anchor_ms"] = anchor;
  state.counters["ratio"] = per / anchor;
  state.counters["parsed_per_append"] = parsed_per_append;
  state.counters["resize_frame_ms"] = resize_ms;
  state.counters["resize_turn_ms"] = resize_turn_ms;
  state.counters["resize_settled_ms"] = resize_settled_ms;
  state.counters["heap_KiB_per_block"] = heap_per_block / 1024;
  state.counters["heap_KiB_per_message_whole"] = double(whole_heap) / 1000 / 1024;
}

void Burst(benchmark::State& state) {
  const int burst = int(state.range(0));
  std::vector<double> shown, settled, frames, turns, refreshes;
  for (auto _ : state) {
    TSetup s(100);
    s.view.frames.clear();
    const size_t updates0 = s.view.Renderer().Stats().Updates;
    const Clock::time_point t0 = Clock::now();
    // One event a message, as the engine delivers them.
    for (int i = 0; i < burst; ++i) {
      QMetaObject::invokeMethod(
          &s.view, [&s, i] { s.conv.AddMessage(false, "Anna", Text(1000 + i)); },
          Qt::QueuedConnection);
    }
    const size_t total = 100 + size_t(burst);
    turns.push_back(RunUntil([&] { return s.view.shown_blocks == total && s.view.AtEnd(); }));
    const Clock::duration d = Clock::now() - t0;
    state.SetIterationTime(bench::Seconds(d));
    shown.push_back(Ms(d));
    turns.back() = std::max(turns.back(), RunUntil([&] { return !s.view.Settling(); }));
    settled.push_back(Ms(Clock::now() - t0));
    refreshes.push_back(double(s.view.Renderer().Stats().Updates - updates0));
    frames.insert(frames.end(), s.view.frames.begin(), s.view.frames.end());
  }

  std::vector<double> anchors;
  {
    const look::Tqlskin skin;
    chat::TEmoticonTable table;
    chat::TConversation conv(skin, table, [] { return kNow; });
    for (int i = 0; i < burst; ++i) conv.AddMessage(false, "Anna", Text(1000 + i));
    const QString doc = QString::fromStdString(conv.Document());
    for (int k = 0; k < 3; ++k) {
      const Clock::time_point t0 = Clock::now();
      QTextDocument anchor;
      anchor.setTextWidth(kWidth);
      anchor.setHtml(doc);
      benchmark::DoNotOptimize(anchor.size().height());
      anchors.push_back(Ms(Clock::now() - t0));
    }
  }
  const double anchor = bench::Median(anchors);
  state.counters["shown_ms"] = bench::Median(shown);
  state.counters["settled_ms"] = bench::Median(settled);
  state.counters["anchor_ms"] = anchor;
  state.counters["ratio"] = bench::Median(shown) / anchor;
  state.counters["refreshes"] = bench::Median(refreshes);
  state.counters["frames"] = double(frames.size()) / double(state.iterations());
  state.counters["frame_median_ms"] = frames.empty() ? 0 : bench::Median(frames);
  state.counters["frame_max_ms"] =
      frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
  state.counters["longest_turn_ms"] = bench::Median(turns);
}

void OpenRecent(benchmark::State& state) {
  const look::Tqlskin skin;
  chat::TEmoticonTable table;
  // A conversation's recent lines in the file, as the window left them.
  chat::TConversation before(skin, table, [] { return kNow; });
  for (int i = 0; i < 30; ++i) before.AddMessage(i % 3 == 0, "Anna", Text(i));
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("conversation_view_" + std::to_string(::getpid()));
  chat::SaveRecent(file, before.RecentLines(), {});
  const std::string history = skin.GetTemplate("historyline0");
  std::string doc;
  std::vector<double> opened;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const std::vector<std::string> lines = chat::RecentViewLines(
        chat::LoadRecent(file, {}).Lines, history, "Show the whole conversation");
    chat::TConversation conv(skin, table, [] { return kNow; });
    conv.AddViewLines(lines);
    TTimedView view;
    view.resize(kWidth, kHeight);
    view.show();
    view.Attach(&conv);
    view.viewport()->repaint();
    const Clock::duration d = Clock::now() - t0;
    state.SetIterationTime(bench::Seconds(d));
    opened.push_back(Ms(d));
    if (doc.empty()) doc = conv.Document();
    view.Attach(nullptr);
  }
  std::filesystem::remove(file);

  std::vector<double> anchors;
  QImage frame(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  for (int k = 0; k < 20; ++k) {
    const Clock::time_point t0 = Clock::now();
    QTextDocument anchor;
    anchor.setTextWidth(kWidth);
    anchor.setHtml(QString::fromStdString(doc));
    QPainter p(&frame);
    anchor.drawContents(&p, QRectF(0, 0, kWidth, kHeight));
    anchors.push_back(Ms(Clock::now() - t0));
  }
  const double anchor = bench::Median(anchors);
  state.counters["ms"] = bench::Median(opened);
  state.counters["anchor_ms"] = anchor;
  state.counters["ratio"] = bench::Median(opened) / anchor;
}

}  // namespace

BENCHMARK(Append)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(Burst)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OpenRecent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
