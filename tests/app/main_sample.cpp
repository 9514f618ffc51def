// The main window signed in, with a populated contact list, in each colour scheme; writes a
// screenshot of the screen around them. Run under a virtual X display (xvfb-run), with
// QT_SCALE_FACTOR=2 for the @2x one.
//   main_sample OUT.png
#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/core.h"
#include "app/ui/main_window.h"
#include "app/ui/program.h"
#include "fixtures/process.h"
#include "platform/simpleeventloop.h"
#include "roster/ui/contactlist_window.h"
#include "sample_shot.h"

namespace quillet::app {
namespace {

// Four windows of 300 by 600 with 16-pixel gaps make a desk of 4*300 + 5*16 = 1280 by 600 + 2*16 =
// 632.
constexpr int kW = 300, kH = 600, kGap = 16;
// This account's ini section receives the display name and a group entry before the windows are
// built.
constexpr char kAccount[] = "juliet@quillet.test";

// A contact's picture: a coloured tile with an initial, as PNG bytes.
std::string Avatar(QColor color, QChar initial) {
  // The tile is a 96-pixel square in the given colour, with the initial drawn centred in white
  // bold type 52 pixels high.
  QImage image(96, 96, QImage::Format_ARGB32);
  image.fill(color);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::white);
  QFont f("DejaVu Sans");
  f.setPixelSize(52);
  f.setBold(true);
  p.setFont(f);
  p.drawText(image.rect(), Qt::AlignCenter, QString(initial));
  // Painting is ended before the image is saved, so the saved PNG holds the finished drawing.
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // The std::string holds the raw PNG bytes, including any zero bytes.
  return bytes.toStdString();
}

// The default member initializers run in declaration order before the constructor body, so
// settings lies under home, lang reads settings' language directory, and core is built on loop,
// settings and lang. windows is made last, in the body.
struct TSample {
  fixtures::TempDir home{"main-sample"};
  TSettings settings{TPaths::Under(home.path())};
  look::TLangManager lang{settings.Paths().LanguageDir()};
  platform::SimpleEventLoop loop;
  TCore core{loop, settings, lang};
  std::unique_ptr<TProgramWindows> windows;

  TSample(int scheme, double ratio) {
    // The skin colour and the account's entries are written before TProgramWindows is created.
    settings.Ini().WriteInteger(kMessengerSection, "skincolor", scheme);
    settings.Ini().WriteString(kAccount, "name", "Juliet Capulet");
    settings.Ini().WriteInteger(kAccount, "groupChess club", 1);
    core.XMPP().SetUserName(kAccount);
    core.XMPP().SetStatusMessage("Reading on the balcony");
    windows = std::make_unique<TProgramWindows>(core, loop, ratio);
  }

  void Populate() {
    roster::TContactList& list = windows->Roster().List();
    struct TContact {
      const char* jid;
      const char* name;
      const char* group;
      int show;  // -1 offline
      const char* status;
      QColor color;
    } contacts[] = {
        {"romeo@verona.example", "Romeo Montague", "Friends", 2, "Under the balcony", "#C0392B"},
        {"mercutio@verona.example", "Mercutio", "Friends", 1, "", "#2E86C1"},
        {"benvolio@verona.example", "Benvolio", "Friends", 4, "Back at noon", "#27AE60"},
        {"tybalt@verona.example", "Tybalt", "Friends", 3, "Do not disturb", QColor()},
        {"rosaline@verona.example", "Rosaline", "Friends", -1, "", QColor()},
        {"nurse@verona.example", "Nurse", "Family", 5, "Gone to the market", "#8E44AD"},
        {"capulet@verona.example", "Lord Capulet", "Family", 1, "", "#D68910"},
        {"laurence@verona.example", "", "Family", -1, "", QColor()},
    };
    // All eight contacts are added with a mutual subscription before any presence arrives, so each
    // presence names a contact that is already listed.
    for (const TContact& c : contacts) list.RosterChanged(c.jid, c.name, c.group, xmpp::xsBoth);
    for (const TContact& c : contacts) {
      // Contacts with a negative show get no presence. This also skips the nameless entry before
      // c.name[0] could be read for it.
      if (c.show < 0) continue;
      xmpp::TXMPPPresenceRec p;
      p.Jid = c.jid;
      p.Resource = "home";
      p.Show = static_cast<xmpp::TXMPPShowType>(c.show);
      p.Status = c.status;
      list.PresenceChanged(p);
      if (c.color.isValid()) {
        list.ContactPicture(c.jid, std::string("h") + c.jid, Avatar(c.color, c.name[0]));
      }
    }
    windows->OwnPicture("own", Avatar("#E67E22", 'J'));
  }
};

}  // namespace
}  // namespace quillet::app

int main(int argc, char** argv) {
  using namespace quillet::app;
  // A missing output path exits with 2.
  if (argc < 2) {
    std::fprintf(stderr, "usage: main_sample OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  const auto desk = quillet::testing::SampleDesk(4 * kW + 5 * kGap, kH + 2 * kGap);
  std::vector<std::unique_ptr<TSample>> samples;
  for (int scheme = 0; scheme < 4; ++scheme) {
    samples.push_back(std::make_unique<TSample>(scheme, app.devicePixelRatio()));
    TSample& s = *samples.back();
    TfmMain& main = s.windows->Main();
    main.show();
    main.SetConnected(true);
    s.Populate();
    // Window scheme i is placed at x = 16 + scheme*316, which gives 16, 332, 648 and 964.
    main.setGeometry(kGap + scheme * (kW + kGap), kGap, kW, kH);
    quillet::roster::TRoster& roster = s.windows->Roster().Roster();
    // The selection is stepped from the top of the shown list, so adding or reordering entries
    // above Romeo changes which contact ends up selected.
    roster.SelectFirst();
    roster.SelectNext();
    roster.SelectNext();  // Romeo
  }
  // SaveSampleShot's result becomes the exit code.
  return quillet::testing::SaveSampleShot(*desk, argv[1], "main_sample", 800);
}
