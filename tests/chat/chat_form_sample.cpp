// The conversation window in each colour scheme: two conversations as tabs (the other one
// unread), a talk with emoticons, a link, a notice, a file offer and a file being sent, the
// contact typing, and both pictures; a screenshot of the screen around them. Run under a
// virtual X display (xvfb-run), QT_SCALE_FACTOR=2 for the @2x one.
//   chat_form_sample OUT.png [offline]   (offline: the offline-message notice instead)
#include <QApplication>
#include <QPainter>
#include <memory>
#include <string>
#include <vector>

#include "chat/ui/chat_form.h"
#include "chat/ui/conversationview.h"
#include "chat/ui/offline_dialog.h"
#include "chat/ui/qtpictures.h"
#include "platform/qt/qteventloop.h"
#include "sample_shot.h"

namespace quillet::chat {
namespace {

// One form is kW by kH, and the normal shot lays out four of them 2 by 2 with kGap around each, so
// the desk is 2*560+3*16 = 1168 wide and 2*540+3*16 = 1128 high.
constexpr int kW = 560, kH = 540, kGap = 16;
// A whole day number plus 21 h 5 min 7 s as a fraction of the 86400 seconds in a day (about
// 0.8786); each conversation is given this as its fixed current time.
constexpr TDateTime kNow = 46369 + (21 * 3600 + 5 * 60 + 7) / 86400.0;

// A 96 by 96 square in the given colour with the letter centred in bold white, used for the
// contact's and the own picture in Fill.
QImage Portrait(QColor color, QChar letter) {
  QImage image(96, 96, QImage::Format_RGB32);
  image.fill(color);
  QPainter p(&image);
  p.setPen(Qt::white);
  QFont f("DejaVu Sans", 40, QFont::Bold);
  p.setFont(f);
  p.drawText(image.rect(), Qt::AlignCenter, letter);
  return image;
}

// Discards every message, state and nudge, because the sample only draws.
struct NoEngine : IChatEngine {
  void SendChatMessage(const std::string&, const std::string&, const xmpp::TFontSpec&) override {}
  void SendChatState(const std::string&, xmpp::TChatStates) override {}
  void SendNudge(const std::string&, const std::string&) override {}
};

// Declaration order matters: skins, table and engine are built before the constructor body runs,
// and the three unique_ptrs are destroyed before them.
struct Sample {
  Sample(int scheme, look::TLangManager& lang, platform::EventLoop& loop, double ratio) {
    // Ratio and colour scheme are set first, before anything takes *skins.Skin().
    skins.SetRatio(ratio);
    skins.ApplySkinColor(scheme);
    conversation = std::make_unique<TConversation>(*skins.Skin(), table, [] { return kNow; });
    form = std::make_unique<TChatForm>(skins, lang, *conversation);
    window = std::make_unique<TChatWindow>("anna@example.org", "", *conversation, *form, engine,
                                           lang, loop, platform::SteadyClock::Instance());
    // The window is built with the form as its view, so the form can only be told about the window
    // afterwards.
    form->SetWindow(window.get());
    // The resolver's lookup answers 124 for any name it is asked about.
    form->View()->SetResolver(ConversationImages(
        skins, table, [](std::string_view) -> std::optional<int> { return 124; }));
    FillStandardEmoticons(table, *skins.Skin());
  }
  look::TSkinManager skins;
  TEmoticonTable table;
  NoEngine engine;
  std::unique_ptr<TConversation> conversation;
  std::unique_ptr<TChatForm> form;
  std::unique_ptr<TChatWindow> window;
};

void Fill(Sample& s) {
  const look::TSkinData& skin = *s.skins.Skin();
  TConversation& c = *s.conversation;
  c.Settings.MyColor = 2;
  c.Settings.PeerColor = 1;
  c.Settings.Font = {"DejaVu Sans", 9, false, false, 0x1F2A44};
  c.AddMessage(false, "Anna Kovács", "Hi! Are you coming to the lake on Sunday?");
  c.AddMessage(false, "Anna Kovács", "The forecast says sun all day :)");
  c.AddMessage(true, "Béla", "Sounds great (y) Shall I bring the map?");
  c.AddMessage(false, "Anna Kovács", "Here it is: www.example.org/lake-map");
  // An incoming offer for stream s1; the element addressed "#as1" in it is then swapped for a
  // progress block, so this file shows as under way.
  c.AddViewLines(skin.FormatFileBlock(true, "s1", "\"lake-map.pdf\" (842 kb)<br/>Receiving",
                                      {"Accept", "Reject"}));
  c.ReplaceElement("#as1", skin.FormatProgressBlock("s1", "cancel"), true);
  // An outgoing file, s2, whose only link is cancel.
  c.AddViewLines(
      skin.FormatFileBlock(false, "s2", "\"tent.jpg\" (2310 kb)<br/>Sending", {"cancel"}));
  c.AddSystemMessage(0, "Nudge received!");
  TChatWindow& w = *s.window;
  w.SetContactInfo("Anna Kovács", "At the lake until Sunday", xmpp::xswAvailable);
  s.form->SetContactStatus(xmpp::xswAvailable, "At the lake until Sunday");
  s.form->SetContactPicture(Portrait(QColor(0x8E, 0x44, 0xAD), 'A'));
  s.form->SetOwnPicture(Portrait(QColor(0x2E, 0x86, 0xC1), 'B'));
  // The first character of each label is a flag and is not shown; in the form test, "1" marks the
  // tab drawn in another colour as unread.
  s.form->SetTabs({"0Anna Kovács", "1Csaba"}, 0);
  s.form->Input()->setPlainText("See you at nine");
  // Per the form test, composing puts the typing text on the state line and in the caption.
  w.SetPeerChatState(xmpp::csComposing);
}

}  // namespace
}  // namespace quillet::chat

int main(int argc, char** argv) {
  using namespace quillet;
  using chat::kGap, chat::kW, chat::kH;
  // A null path ends the run with 2 before any Qt object is made.
  const char* out = testing::ShotPath(argc, argv, "chat_form_sample");
  if (!out) return 2;
  QApplication app(argc, argv);
  platform::QtEventLoop loop;
  // No such folder exists, so after SetLanguage the built-in English texts are used.
  look::TLangManager lang("/nonexistent-quillet-languages");
  lang.SetLanguage("English");
  // With "offline" as the second argument, the shot shows four offline-message dialogs, one per
  // scheme, in a row instead of the chat forms.
  if (argc > 2 && std::string(argv[2]) == "offline") {
    constexpr int kDialogW = 380, kDialogH = 190;
    // Four 380-wide dialogs with five gaps give 4*380+5*16 = 1600 by 190+2*16 = 222.
    const auto desk = testing::SampleDesk(4 * kDialogW + 5 * kGap, kDialogH + 2 * kGap);
    // Both vectors keep every skin manager and dialog alive until the shot is saved.
    std::vector<std::unique_ptr<look::TSkinManager>> skins;
    std::vector<std::unique_ptr<chat::Tfmdofflinemsg>> dialogs;
    for (int scheme = 0; scheme < 4; ++scheme) {
      skins.push_back(std::make_unique<look::TSkinManager>());
      skins.back()->SetRatio(app.devicePixelRatio());
      skins.back()->ApplySkinColor(scheme);
      dialogs.push_back(std::make_unique<chat::Tfmdofflinemsg>(*skins.back(), lang));
      // Dialog n sits at x = 16 + n*396; for example, scheme 3 sits at 1204.
      dialogs.back()->move(kGap + scheme * (kDialogW + kGap), kGap);
      dialogs.back()->show();
    }
    return testing::SaveSampleShot(*desk, out, "chat_form_sample");
  }
  const auto desk = testing::SampleDesk(2 * kW + 3 * kGap, 2 * kH + 3 * kGap);
  std::vector<std::unique_ptr<chat::Sample>> samples;
  for (int scheme = 0; scheme < 4; ++scheme) {
    samples.push_back(std::make_unique<chat::Sample>(scheme, lang, loop, app.devicePixelRatio()));
    chat::Sample& s = *samples.back();
    chat::Fill(s);
    // scheme%2 picks the column and scheme/2 the row, so scheme 3 lands at (16+576, 16+556) =
    // (592, 572).
    s.form->setGeometry(kGap + (scheme % 2) * (kW + kGap), kGap + (scheme / 2) * (kH + kGap), kW,
                        kH);
    s.form->show();
    s.form->View()->RefreshView();
  }
  return testing::SaveSampleShot(*desk, out, "chat_form_sample");
}
