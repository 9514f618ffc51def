// The conversation view on the offscreen platform with the default skin. Figures: the cost
// of appending a message (templates filled, text services run, lines kept), and the reload
// of a long conversation: the document joined, parsed and laid out, and one viewport painted.
//
// Anchors in the same run: filling the body template alone for the same text, and Qt's own
// HTML engine (QTextDocument) parsing and laying out the very same document at the same width.
//
//   conversation_view [--messages N]

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "chat/conversation.h"
#include "chat/ui/htmlrenderer.h"
#include "look/qlskin.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 420, kHeight = 500;

std::string Text(int i) {
  return "Message " + std::to_string(i) + ": see www.example.org/page" + std::to_string(i) +
         " and tell me :) what you think of it, line one\nline two";
}

double Us(Clock::duration d, int n) {
  return bench::Seconds(d) * 1e6 / n;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--messages")) messages = std::atoi(argv[i + 1]);
  }
  if (messages <= 0) {
    std::fprintf(stderr, "conversation_view: --messages must be positive\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication qt(argc, argv);
  const look::Tqlskin skin;
  chat::TEmoticonTable table;
  chat::TConversation conv(skin, table, [] { return 46369.5; });
  int changes = 0;
  conv.OnChanged = [&](chat::TConversation::TRefresh) { ++changes; };

  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < messages; ++i) conv.AddMessage(i % 3 == 0, "Anna", Text(i));
  const double add_us = Us(Clock::now() - t0, messages);
  t0 = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < messages; ++i) sink += skin.FormatMessage(false, false, 1, Text(i)).size();
  const double fill_us = Us(Clock::now() - t0, messages);

  QImage frame(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
  chat::THtmlRenderer renderer;
  t0 = Clock::now();
  const std::string doc = conv.Document();
  renderer.Load(doc, kWidth);
  {
    QPainter p(&frame);
    const int top = std::max(0, renderer.Height() - kHeight);
    renderer.Paint(p, 0, -top, QRect(0, top, kWidth, kHeight));
  }
  const double reload_ms = bench::Seconds(Clock::now() - t0) * 1e3;

  t0 = Clock::now();
  QTextDocument anchor;
  anchor.setTextWidth(kWidth);
  anchor.setHtml(QString::fromStdString(doc));
  sink += size_t(anchor.size().height());
  const double anchor_ms = bench::Seconds(Clock::now() - t0) * 1e3;

  std::printf("messages: %d (%zu document bytes, %d px high, %d change signals)\n", messages,
              doc.size(), renderer.Height(), changes);
  std::printf("append a message: %.1f us (body template alone: %.2f us, ratio %.1f)\n", add_us,
              fill_us, add_us / fill_us);
  std::printf(
      "reload (parse, layout, one viewport painted): %.1f ms (QTextDocument parse and "
      "layout: %.1f ms, ratio %.2f)\n",
      reload_ms, anchor_ms, reload_ms / anchor_ms);
  return sink == 0;
}
