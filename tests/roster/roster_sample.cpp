// A populated roster view in each colour scheme, compact above and detailed below, and a
// screenshot of the screen around them: run under a virtual X display (xvfb-run),
// QT_SCALE_FACTOR=2 for the @2x one.
//   roster_sample OUT.png
#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <memory>
#include <vector>

#include "chat/formatting.h"
#include "look/qlskin.h"
#include "roster/ui/rosterwidget.h"
#include "sample_shot.h"

namespace quillet::roster {
namespace {

constexpr int kW = 250, kGap = 16;

// A stand-in contact picture: a coloured tile with an initial.
std::shared_ptr<TRosterPicture> Avatar(TRosterView& view, QColor color, QChar initial,
                                       double ratio) {
  QImage image(QSize(34, 34) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(color);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::white);
  QFont font("DejaVu Sans");
  font.setPixelSize(20);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(0, 0, 34, 34), Qt::AlignCenter, QString(initial));
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return view.Painter().Pictures().Make(std::string_view(png.constData(), size_t(png.size())));
}

struct Contact {
  const char* group;
  const char* jid;
  const char* name;  // as received, with formatting codes
  int status;
  const char* text;
  QColor avatar;
};

void Fill(TRosterView& view, double ratio) {
  TRoster& r = view.Roster();
  r.AddGroup("Friends", "Friends", false).SetExpanded(true, false);
  r.AddGroup("Work", "Work", false).SetExpanded(true, false);
  r.AddGroup("Chess club", "Chess club", false).SetExpanded(true, false);
  TGroup& gw = r.AddGroup("msn.example.org", "MSN contacts", true);
  gw.GatewayOnline = true;
  gw.SetExpanded(true, false);
  const Contact contacts[] = {
      {"Friends",
       "anna@example.org",
       "Anna Kovács",
       1,
       "At the lake until Sunday",
       {0x4A, 0x90, 0xD9}},
      {"Friends",
       "bela@example.org",
       "[b][c=#C0392B]Béla[/c=#2E6FD0][/b]",
       2,
       "",
       {0xE0, 0x8A, 0x3C}},
      {"Friends", "clara@example.org", "Clara", 3, "In a [b]meeting[/b]", {}},
      {"Friends", "dan@example.org", "", 0, "", {}},
      {"Friends", "eve@example.org", "Eve", 5, "[i]Back on Monday[/i]", {0x7B, 0x5E, 0xA7}},
      {"Work", "frank@corp.example", "Frank Miller", 4, "", {0x3C, 0xA0, 0x6E}},
      {"Work", "grace@corp.example", "Grace", 6, "", {}},
      {"Work", "henry@corp.example", "Henry", 7, "", {}},
      {"Work", "ivy@corp.example", "Ivy [c=3]Chen[/c]", 1, "Release day!", {0xC0, 0x4B, 0x6A}},
      {"msn.example.org", "jo%hotmail.com@msn.example.org", "Jo", 1, "", {}},
      {"msn.example.org", "kim%hotmail.com@msn.example.org", "Kim", 0, "", {}},
  };
  for (const Contact& c : contacts) {
    // Names arrive with their formatting codes; the list is ordered by their plain form.
    const std::string plain = chat::StripFormatting(c.name);
    TRosterItem& item = r.AddItem(c.group, c.jid, plain, c.name);
    item.StatusText = c.text;
    item.InGatewayGroup = std::string(c.group) == "msn.example.org";
    if (c.avatar.isValid()) item.Avatar = Avatar(view, c.avatar, QChar(plain[0]), ratio);
    item.SetStatus(c.status);
    r.Sort();
  }
  r.SetShowOffline(1);
  while (r.AnimationStep()) {
  }
  r.FindItemByJid("frank@corp.example", false)->HotArea = 1;
  r.SelectFirst();
  r.SelectNext();
  r.SelectNext();  // Anna, below the empty group and the Friends header
  view.resize(kW, r.ContentHeight());
}

}  // namespace
}  // namespace quillet::roster

int main(int argc, char** argv) {
  using namespace quillet;
  using roster::kGap;
  if (argc < 2) {
    std::fprintf(stderr, "usage: roster_sample OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  const auto desk = testing::SampleDesk(0, 0);  // sized below, once the windows are made
  std::vector<std::unique_ptr<look::TSkinManager>> managers;
  std::vector<std::unique_ptr<roster::TRosterView>> views;
  int width = 0, height = 0;
  for (int detailed = 0; detailed < 2; ++detailed) {
    int row_height = 0;
    for (int scheme = 0; scheme < 4; ++scheme) {
      managers.push_back(std::make_unique<look::TSkinManager>());
      managers.back()->SetRatio(app.devicePixelRatio());
      managers.back()->ApplySkinColor(scheme);
      // Every reading a second later: animations finish in one step; the sample shows end
      // states only.
      views.push_back(std::make_unique<roster::TRosterView>(
          *managers.back(), nullptr, [t = int64_t{0}]() mutable { return t += 1000; }));
      roster::TRosterView& view = *views.back();
      view.setWindowFlag(Qt::FramelessWindowHint);
      view.Painter().StatusIconInDetailed = scheme == 3;
      view.SetDetailed(detailed == 1);
      roster::Fill(view, app.devicePixelRatio());
      const int x = kGap + scheme * (roster::kW + kGap);
      view.move(x, kGap + height);
      view.show();
      row_height = std::max(row_height, view.height());
      width = std::max(width, x + roster::kW + kGap);
    }
    height += row_height + kGap;
  }
  desk->setGeometry(0, 0, width, height + kGap);
  return testing::SaveSampleShot(*desk, argv[1], "roster_sample");
}
