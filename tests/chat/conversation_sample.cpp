// A conversation in each colour scheme (headers, continuation lines, a notice, an emoticon,
// a link, a delayed message, a file being received and one being sent) and a screenshot of
// the screen around them: run under a virtual X display (xvfb-run), QT_SCALE_FACTOR=2 for
// the @2x one.
//   conversation_sample OUT.png
#include <QApplication>
#include <QBuffer>
#include <cstdio>
#include <memory>
#include <vector>

#include "chat/ui/conversationview.h"
#include "look/qlskin.h"
#include "sample_shot.h"

namespace quillet::chat {
namespace {

constexpr int kW = 380, kH = 470, kGap = 16;
// 2026-12-13 21:05:07, and a message left at 08:12 that morning.
constexpr TDateTime kNow = 46369 + (21 * 3600 + 5 * 60 + 7) / 86400.0;
constexpr TDateTime kMorning = 46369 + (8 * 60 + 12) / 1440.0;

// The skin's standard emoticons, as the program hands them to the table.
std::vector<TStandardEmoticon> SkinEmoticons(const look::TSkinData& skin) {
  std::vector<TStandardEmoticon> list;
  for (const look::TSmiley& smiley : skin.SmileyList()) {
    const QImage* picture = skin.FindPicture(smiley.name);
    if (!picture) continue;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture->save(&buffer, "PNG");
    list.push_back({smiley.name, smiley.codes, bytes.toStdString()});
  }
  return list;
}

void Fill(TConversation& c, const look::TSkinData& skin) {
  c.Settings.MyColor = 2;
  c.Settings.PeerColor = 1;
  c.Settings.Font = {"DejaVu Sans", 9, false, false, 0x1F2A44};  // an input box font
  c.AddMessage(false, "Anna Kovács", "Hi! Are you coming to the lake on Sunday?");
  c.AddMessage(false, "Anna Kovács", "The forecast says sun all day :)");
  c.AddMessage(true, "Béla", "Sounds great, count me in.\nShall I bring the map?");
  c.AddSystemMessage(0, "Anna Kovács is away: At the lake until Sunday");
  c.AddMessage(false, "Anna Kovács", "Here it is: www.example.org/lake-map", nullptr, kMorning);
  c.AddViewLines(skin.FormatFileBlock(true, "s1", "\"lake-map.pdf\" (842 kb)<br/>Receiving",
                                      {"Accept", "Reject"}));
  c.AddViewLines(
      skin.FormatFileBlock(false, "s2", "\"tent.jpg\" (2310 kb)<br/>Sending", {"cancel"}));
  c.AddMessage(true, "Béla", "Got it, thanks!");
  // The offer accepted: its links give way to the progress bar.
  c.ReplaceElement("#as1", skin.FormatProgressBlock("s1", "cancel"), true);
}

}  // namespace
}  // namespace quillet::chat

int main(int argc, char** argv) {
  using namespace quillet;
  using chat::kGap, chat::kW, chat::kH;
  if (argc < 2) {
    std::fprintf(stderr, "usage: conversation_sample OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  const auto desk = testing::SampleDesk(4 * kW + 5 * kGap, kH + 2 * kGap);
  std::vector<std::unique_ptr<look::TSkinManager>> managers;
  std::vector<std::unique_ptr<chat::TEmoticonTable>> tables;
  std::vector<std::unique_ptr<chat::TConversation>> conversations;
  std::vector<std::unique_ptr<chat::TConversationView>> views;
  for (int scheme = 0; scheme < 4; ++scheme) {
    managers.push_back(std::make_unique<look::TSkinManager>());
    look::TSkinManager& skins = *managers.back();
    skins.SetRatio(app.devicePixelRatio());
    skins.ApplySkinColor(scheme);
    tables.push_back(std::make_unique<chat::TEmoticonTable>());
    // The table keeps the pictures' sizes as shown; the view draws them at the screen's ratio.
    tables.back()->SetStandard(chat::SkinEmoticons(look::Tqlskin(look::TColorScheme(scheme + 1))));
    conversations.push_back(std::make_unique<chat::TConversation>(*skins.Skin(), *tables.back(),
                                                                  [] { return chat::kNow; }));
    views.push_back(std::make_unique<chat::TConversationView>());
    chat::TConversationView& view = *views.back();
    view.setWindowFlag(Qt::FramelessWindowHint);
    view.SetResolver(chat::ConversationImages(
        skins, *tables.back(), [](std::string_view) -> std::optional<int> { return 124; }));
    view.setGeometry(kGap + scheme * (kW + kGap), kGap, kW, kH);
    view.show();
    view.Attach(conversations.back().get());
    chat::Fill(*conversations.back(), *skins.Skin());
    view.RefreshView();
  }
  return testing::SaveSampleShot(*desk, argv[1], "conversation_sample");
}
