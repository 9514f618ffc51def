// Shows the headline window with a few messages in each colour scheme and writes a
// screenshot of the screen around them: run under a virtual X display (xvfb-run),
// QT_SCALE_FACTOR=2 for the @2x one.
//   chat_headline_sample OUT.png
#include <QApplication>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <cstdio>
#include <memory>
#include <vector>

#include "chat/ui/headline_window.h"
#include "sample_shot.h"

// Builds four headline windows, one per skin colour index 0 to 3, each with its own skin, language
// and list objects. It lays them out two by two on a sample desk and saves a screenshot to the
// path in argv[1]. Without a path it prints usage and returns 2.
int main(int argc, char** argv) {
  using namespace quillet;
  if (argc < 2) {
    std::fprintf(stderr, "usage: chat_headline_sample OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  QTemporaryDir dir;
  constexpr int kW = 470, kH = 300, kGap = 16;
  const auto desk = testing::SampleDesk(2 * kW + 3 * kGap, 2 * kH + 3 * kGap);
  // form is declared last, so it is destroyed first, before the list, language and skin objects it
  // was built from.
  struct Scheme {
    std::unique_ptr<look::TSkinManager> skins;
    std::unique_ptr<look::TLangManager> lang;
    std::unique_ptr<chat::THeadlines> list;
    std::unique_ptr<chat::Tfmheadline> form;
  };
  std::vector<Scheme> schemes(4);
  // Every list's clock reads this shared value. Raising it between headlines gives each later
  // message a later time.
  double now = 46369 + 9.25 / 24;
  for (int i = 0; i < 4; ++i) {
    Scheme& s = schemes[size_t(i)];
    s.skins = std::make_unique<look::TSkinManager>();
    s.skins->SetRatio(app.devicePixelRatio());
    s.skins->ApplySkinColor(i);
    s.lang = std::make_unique<look::TLangManager>(dir.path().toStdString());
    s.lang->SetLanguage("English");
    s.list = std::make_unique<chat::THeadlines>([&now] { return now; });
    s.form = std::make_unique<chat::Tfmheadline>(*s.skins, *s.lang, *s.list);
    s.list->Headline("news.example.org", "Morning briefing", "Markets open higher.", 0);
    now += 0.02;
    s.list->Headline("pubsub.example.org", "Build 1.4 released",
                     "Quillet 1.4 is out: faster start-up, the headline window and "
                     "notification pop-ups.\n\nRelease notes: <see the web page>",
                     0);
    now += 0.01;
    s.list->Headline("admin@example.org", s.lang->GetText("error"), "The recipient is unavailable.",
                     0);
    // Selecting row 1 puts the second message's text in the window.
    s.list->Select(1);
    s.form->setGeometry(kGap + (i % 2) * (kW + kGap), kGap + (i / 2) * (kH + kGap), kW, kH);
    s.form->show();
    // Only the first window takes keyboard focus and is activated before the shot.
    if (i == 0) s.form->Grid()->setFocus();
  }
  schemes[0].form->activateWindow();
  return testing::SaveSampleShot(*desk, argv[1], "chat_headline_sample");
}
