// Shows two stacked notification pop-ups in each colour scheme, the way they stand above the
// bottom right corner of the work area, and writes a screenshot: run under a virtual X
// display (xvfb-run), QT_SCALE_FACTOR=2 for the @2x one.
//   services_notify_sample OUT.png
#include <QApplication>
#include <QPainter>
#include <cstdio>
#include <memory>
#include <vector>

#include "chat/emoticons.h"
#include "chat/ui/qtpictures.h"
#include "sample_shot.h"
#include "services/ui/notify_window.h"

namespace {

// A round portrait: initials on a colour, as a contact's own picture.
std::string Portrait(QColor color, const QString& initials) {
  QImage image(96, 96, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(0, 0, 96, 96), 14, 14);
    QFont font("DejaVu Sans");
    font.setPixelSize(40);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 96, 96), Qt::AlignCenter, initials);
  }
  return quillet::testing::PngBytes(image);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillet;
  if (argc < 2) {
    std::fprintf(stderr, "usage: services_notify_sample OUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  constexpr int kW = 186, kH = 92, kGap = 16;
  const auto desk = testing::SampleDesk(4 * (kW + kGap) + kGap, 2 * kH + 2 * kGap);
  std::vector<std::unique_ptr<look::TSkinManager>> skins;
  std::vector<std::unique_ptr<chat::TEmoticonTable>> tables;
  std::vector<std::unique_ptr<services::Tfmnotify>> popups;
  const std::string romeo = Portrait(QColor(44, 110, 214), "R");
  for (int i = 0; i < 4; ++i) {
    skins.push_back(std::make_unique<look::TSkinManager>());
    skins.back()->SetRatio(app.devicePixelRatio());
    skins.back()->ApplySkinColor(i);
    tables.push_back(std::make_unique<chat::TEmoticonTable>());
    chat::FillStandardEmoticons(*tables.back(), *skins.back()->Skin());
    // The work area of this column ends where the next one starts.
    const QRect work(kGap + i * (kW + kGap), 0, kW, kH * 2 + kGap);
    popups.push_back(std::make_unique<services::Tfmnotify>(
        *skins.back(), tables.back().get(),
        services::TNotification{romeo, "romeo@example.org", "Romeo", "Wrote a message",
                                "[b]Romeo[/b] :)"},
        nullptr));
    popups.back()->Place(work, 0, kH);
    popups.push_back(std::make_unique<services::Tfmnotify>(
        *skins.back(), tables.back().get(),
        services::TNotification{"", "juliet@example.org", "Juliet", "wants to send you a file",
                                "Juliet"},
        nullptr));
    popups.back()->Place(work, 1, kH);
  }
  return testing::SaveSampleShot(*desk, argv[1], "services_notify_sample");
}
