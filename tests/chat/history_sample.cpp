// Shows the History page (with events, or empty) or the history browser in each colour
// scheme and writes a screenshot of the screen around them: run under a virtual X display
// (xvfb-run), QT_SCALE_FACTOR=2 for the @2x one.
//   chat_history_sample page|empty|browser OUT.png
#include <QApplication>
#include <QListWidget>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chat/chatlog.h"
#include "chat/ui/chatlog_window.h"
#include "chat/ui/history_window.h"
#include "sample_shot.h"

namespace quillet::chat {
namespace {

// kGap is the margin in pixels between the windows and around the edge of the desk; kPageW and
// kPageH size the framed History page, while the browser is resized to 640 by 440 on its own.
constexpr int kGap = 16;
constexpr int kPageW = 300, kPageH = 400;

// Builds the date number that the event list and browser take, with seconds fixed at zero; for
// example, At(2026, 12, 13, 9, 41) is 09:41 on 13 December 2026.
double At(int y, int mo, int d, int h, int mi) {
  return DateTimeNumber({y, mo, d, h, mi, 0});
}

// Adds seven events covering the kinds the page draws: chat, file sent and received, call and
// room. One file row has an empty name. Only the "page" kind fills them, so "empty" shows the
// skin's empty page.
void FillEvents(TEventList& events) {
  events.AddEvent(etChat, "anna.berg@example.org", "Are we still on for Friday?", "Anna Berg",
                  At(2026, 12, 13, 9, 41));
  events.AddEvent(etFileSent, "tomas@example.org", "/home/me/Documents/budget-2027.ods", "Tomas",
                  At(2026, 12, 12, 17, 5));
  events.AddEvent(etCall, "anna.berg@example.org", "Outgoing call", "Anna Berg",
                  At(2026, 12, 12, 11, 20));
  events.AddEvent(etRoom, "team@conference.example.org", "Release notes are up", "team",
                  At(2026, 12, 10, 15, 2));
  events.AddEvent(etFileReceived, "li.wei@example.org", "/home/me/Downloads/photos.zip", "",
                  At(2026, 12, 8, 20, 47));
  events.AddEvent(etChat, "li.wei@example.org", "Thanks, got them all!", "Li Wei",
                  At(2026, 12, 8, 20, 49));
  events.AddEvent(etCall, "tomas@example.org", "Incoming call", "Tomas", At(2026, 11, 30, 8, 15));
}

// Writes history logs under user_dir using the scheme's own skin formatting, so the browser's
// folders, files and days show that scheme's colours. Two talks share one JID in December, so that
// month's file holds two days.
void WriteLogs(const std::filesystem::path& user_dir, const look::TSkinManager& skins,
               const look::TLangManager& lang) {
  const TLogTexts texts = TLogTexts::From(skins.GetTemplate("logheader"), lang);
  struct Talk {
    const char* jid;
    TLocalTime day;
    std::vector<std::string> blocks;
  };
  const std::vector<Talk> talks = {
      {"anna.berg@example.org",
       {2026, 12, 1, 18, 2, 11},
       {skins.Skin()->FormatMessageHeader(false, false, 0, "Anna Berg", "18:02"),
        skins.Skin()->FormatMessage(false, true, 0, "Did you see the new plans?"),
        skins.Skin()->FormatMessageHeader(true, false, 1, "Me", "18:04"),
        skins.Skin()->FormatMessage(true, true, 1, "Yes, they look great.")}},
      {"anna.berg@example.org",
       {2026, 12, 13, 9, 40, 5},
       {skins.Skin()->FormatMessageHeader(true, false, 1, "Me", "09:41"),
        skins.Skin()->FormatMessage(true, true, 1, "Are we still on for Friday?"),
        skins.Skin()->FormatMessageHeader(false, false, 0, "Anna Berg", "09:43"),
        skins.Skin()->FormatMessage(false, true, 0, "Sure, see you at seven."),
        skins.Skin()->FormatMessage(false, false, 0, "I'll bring the maps.")}},
      {"tomas@example.org",
       {2026, 12, 12, 17, 0, 0},
       {skins.Skin()->FormatMessage(true, true, 1, "Here is the budget.")}},
      {"li.wei@example.org", {2026, 11, 28, 10, 0, 0}, {"<p>Hello!</p>"}},
      {"team@conference.example.org", {2026, 10, 2, 10, 0, 0}, {"<p>Meeting</p>"}},
  };
  // Each talk gets a fresh THistoryLog opened on its own JID and day, and its blocks are appended
  // in order after the header built from texts.
  for (const Talk& t : talks) {
    THistoryLog log;
    log.OpenHistoryLog(user_dir, t.jid, t.day, texts);
    for (const std::string& b : t.blocks) log.Append(b);
  }
}

// Holds what one colour scheme's window is built from until the shot is taken. Each Scheme lives
// on the heap, so the skins and events handed to its widgets keep their addresses while the
// schemes vector grows.
struct Scheme {
  look::TSkinManager skins;
  TEventList events;
  std::unique_ptr<QWidget> frame;
  std::unique_ptr<TfmChatLog> browser;
};

}  // namespace
}  // namespace quillet::chat

int main(int argc, char** argv) {
  using namespace quillet;
  using namespace quillet::chat;
  // Both the kind and the output path are required; exit status 2 marks a usage error.
  if (argc < 3) {
    std::fprintf(stderr, "usage: chat_history_sample page|empty|browser OUT.png\n");
    return 2;
  }
  const std::string kind = argv[1];
  QApplication app(argc, argv);
  QTemporaryDir dir;
  // The language manager is given a folder path under the temporary directory, and English is then
  // selected.
  look::TLangManager lang(std::filesystem::temp_directory_path() / "quillet-no-languages");
  lang.SetLanguage("English");
  const auto desk = testing::SampleDesk(0, 0);  // sized below, once the windows are made
  std::vector<std::unique_ptr<Scheme>> schemes;
  QSize size;
  // One window is made for each colour scheme, 0 to 3, in the order they later appear on the desk.
  for (int scheme = 0; scheme < 4; ++scheme) {
    auto s = std::make_unique<Scheme>();
    // The skin takes the app's device pixel ratio before colours are applied; QT_SCALE_FACTOR=2
    // raises that ratio for the @2x shot.
    s->skins.SetRatio(app.devicePixelRatio());
    s->skins.ApplySkinColor(scheme);
    QWidget* shown = nullptr;
    if (kind == "browser") {
      // Each scheme gets its own user folder in the temporary dir, named by its number, so the
      // four browsers read separate logs.
      const std::filesystem::path user =
          std::filesystem::path(dir.path().toStdString()) / std::to_string(scheme);
      WriteLogs(user, s->skins, lang);
      s->browser = std::make_unique<TfmChatLog>(s->skins, lang, user);
      s->browser->OpenOn("anna.berg@example.org", At(2026, 12, 13, 9, 41));
      s->browser->resize(640, 440);
      shown = s->browser.get();
    } else {
      if (kind == "page") FillEvents(s->events);
      // The objectName selector limits the white background to the frame itself rather than its
      // children. The 8-pixel margins leave a white border around the page.
      s->frame = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
      s->frame->setStyleSheet("QWidget#frame { background: white; }");
      s->frame->setObjectName("frame");
      s->frame->setAutoFillBackground(true);
      auto* layout = new QVBoxLayout(s->frame.get());
      layout->setContentsMargins(8, 8, 8, 8);
      auto* page = new TfmHistory(s->skins, lang, s->events);
      layout->addWidget(page);
      // Scheme 0 leaves the current row untouched, and schemes 1 to 3 select rows 1 to 3, so the
      // selected look appears at different places.
      if (kind == "page" && scheme > 0) page->Rows()->setCurrentRow(scheme);
      s->frame->resize(kPageW, kPageH);
      shown = s->frame.get();
    }
    // size keeps the last window's size for the desk; every window of one kind is resized to the
    // same value.
    size = shown->size();
    // Places the windows in a 2 by 2 grid, with the column from scheme % 2 and the row from scheme
    // / 2. For example, scheme 3 with a 640 by 440 browser lands at (16 + 656, 16 + 456) = (672,
    // 472).
    shown->move(kGap + (scheme % 2) * (size.width() + kGap),
                kGap + (scheme / 2) * (size.height() + kGap));
    if (kind != "browser") {
      // The page and empty kinds lay the four frames in one row instead; scheme 2 at width 300
      // goes to x = 16 + 2 * 316 = 648.
      shown->move(kGap + scheme * (size.width() + kGap), kGap);
    }
    shown->show();
    schemes.push_back(std::move(s));
  }
  if (kind == "browser") {
    // The desk fits the grid with kGap on every side: 2 * 640 + 48 = 1328 by 2 * 440 + 48 = 928.
    desk->setGeometry(0, 0, 2 * size.width() + 3 * kGap, 2 * size.height() + 3 * kGap);
  } else {
    // A single row: 4 * 300 + 80 = 1280 by 400 + 32 = 432.
    desk->setGeometry(0, 0, 4 * size.width() + 5 * kGap, size.height() + 2 * kGap);
  }
  // Each window is raised once the desk has its final geometry, before the shot is taken.
  for (auto& s : schemes)
    (s->browser ? static_cast<QWidget*>(s->browser.get()) : s->frame.get())->raise();
  // The result of saving the shot becomes main's exit status.
  return testing::SaveSampleShot(*desk, argv[2], "chat_history_sample");
}
