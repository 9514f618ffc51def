// Conversation windows on the offscreen platform with the default skin, made of the parts the
// program makes them of: the document, the widget and its logic, the recent conversation read
// back from its compressed file.
//
// Figures:
//   - opening a window on a contact with a recent conversation (the file read and inflated,
//     its lines put before the new talk, the window shown and its first frame painted),
//     median and max over the runs;
//   - resident memory of 20 open conversations, each with its recent conversation and 50
//     messages shown: RSS (/proc/self/statm) after malloc_trim with the windows open and
//     painted, minus before they were made; per window and in all.
// Anchor in the same run: a plain QTextBrowser window showing the same 20 documents, so the
// figure can be read against what Qt's own rich text costs.
//
//   chat_windows [--runs N] [--messages N]

#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QTextBrowser>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "chat/chatlog.h"
#include "chat/chatwindow.h"
#include "chat/conversation.h"
#include "chat/ui/chat_form.h"
#include "chat/ui/conversationview.h"
#include "chat/ui/qtpictures.h"
#include "look/skin.h"
#include "platform/qt/qteventloop.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr chat::TDateTime kNow = 46369.75;

struct NoEngine : chat::IChatEngine {
  void SendChatMessage(const std::string&, const std::string&, const xmpp::TFontSpec&) override {}
  void SendChatState(const std::string&, xmpp::TChatStates) override {}
  void SendNudge(const std::string&, const std::string&) override {}
};

// Bytes the heap has handed out and not taken back.
long HeapInUseKiB() {
  return long(mallinfo2().uordblks / 1024);
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string Text(int i) {
  return "Message " + std::to_string(i) + ": see www.example.org/page" + std::to_string(i) +
         " and tell me :) what you think";
}

struct Window {
  Window(look::TSkinManager& skins, look::TLangManager& lang, const chat::TEmoticonTable& table,
         platform::EventLoop& loop, NoEngine& engine, const std::filesystem::path& recent_file,
         int index)
      : conversation(*skins.Skin(), table, [] { return kNow; }),
        form(skins, lang, conversation),
        window("contact" + std::to_string(index) + "@example.org", "", conversation, form, engine,
               lang, loop, platform::SteadyClock::Instance()) {
    form.SetWindow(&window);
    form.View()->SetResolver(chat::ConversationImages(skins, table));
    chat::TRecent recent = chat::LoadRecent(recent_file, {});
    conversation.AddViewLines(chat::RecentViewLines(
        recent.Lines, skins.Skin()->FindTemplate("historyline0").value_or(""), "Show history"));
    conversation.SetRecentLines(std::move(recent.Lines));
    window.SetContactInfo("Contact " + std::to_string(index), "at work", xmpp::xswAvailable);
  }
  chat::TConversation conversation;
  chat::TChatForm form;
  chat::TChatWindow window;
};

void Show(Window& w) {
  w.form.resize(600, 450);
  w.form.show();
  w.form.View()->RefreshView();
  w.form.grab();  // the first frame, as the screen would get it
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 40, messages = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--messages")) messages = std::atoi(argv[i + 1]);
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  platform::QtEventLoop loop;
  look::TSkinManager skins;
  skins.ApplySkinColor(0);
  look::TLangManager lang("/nonexistent-quillet-languages");
  lang.SetLanguage("English");
  chat::TEmoticonTable table;
  chat::FillStandardEmoticons(table, *skins.Skin());
  NoEngine engine;

  // A recent conversation as a closed window leaves it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quillet-bench-chat-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path recent_file = dir / "recent.dat";
  {
    chat::TConversation c(*skins.Skin(), table, [] { return kNow; });
    for (int i = 0; i < 12; ++i) c.AddMessage(i % 3 == 0, i % 3 ? "Anna" : "Béla", Text(i));
    chat::SaveRecent(recent_file, c.RecentLines(), {});
  }

  std::vector<double> open_ms;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    auto w = std::make_unique<Window>(skins, lang, table, loop, engine, recent_file, r);
    Show(*w);
    open_ms.push_back(bench::Seconds(Clock::now() - t0) * 1e3);
    w.reset();
    QApplication::processEvents();
  }
  std::sort(open_ms.begin(), open_ms.end());
  std::printf("open a window with a recent conversation: median %.2f ms, max %.2f ms (%d runs)\n",
              bench::Median(open_ms), open_ms.back(), runs);

  QApplication::processEvents();
  malloc_trim(0);
  const long before = ResidentKiB(), heap_before = HeapInUseKiB();
  std::vector<std::unique_ptr<Window>> open;
  for (int i = 0; i < 20; ++i) {
    open.push_back(std::make_unique<Window>(skins, lang, table, loop, engine, recent_file, i));
    for (int m = 0; m < messages; ++m) open.back()->conversation.AddMessage(m % 2, "Anna", Text(m));
    Show(*open.back());
  }
  // Blocks beyond the first screens are laid out in slices from a timer: measured once settled.
  auto settling = [&] {
    for (const auto& w : open)
      if (w->form.View()->Renderer().Unsettled() > 0) return true;
    return false;
  };
  while (settling()) QApplication::processEvents();
  QApplication::processEvents();
  malloc_trim(0);
  const long windows = ResidentKiB() - before, heap = HeapInUseKiB() - heap_before;
  std::printf(
      "20 open conversations (%d messages each): %ld KiB resident, %.0f KiB a window;"
      " heap in use %ld KiB, %.0f KiB a window\n",
      messages, windows, windows / 20.0, heap, heap / 20.0);

  std::vector<std::string> documents;
  for (const auto& w : open) documents.push_back(w->conversation.Document());
  open.clear();
  QApplication::processEvents();
  malloc_trim(0);
  const long before_anchor = ResidentKiB();
  std::vector<std::unique_ptr<QTextBrowser>> browsers;
  for (const std::string& d : documents) {
    browsers.push_back(std::make_unique<QTextBrowser>());
    browsers.back()->resize(600, 450);
    browsers.back()->setHtml(QString::fromStdString(d));
    browsers.back()->show();
    browsers.back()->grab();
  }
  QApplication::processEvents();
  malloc_trim(0);
  const long anchor = ResidentKiB() - before_anchor;
  std::printf(
      "anchor: 20 QTextBrowser windows with the same documents: %ld KiB, %.0f KiB a window\n",
      anchor, anchor / 20.0);
  std::filesystem::remove_all(dir);
  return 0;
}
