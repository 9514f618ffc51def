// Shows the emoticon picker (with a few custom emoticons) or the add dialog in each colour
// scheme and writes a screenshot of the screen around them: run under a virtual X display
// (xvfb-run), QT_SCALE_FACTOR=2 for the @2x one.
//   chat_icons_sample picker|dialog OUT.png
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chat/ui/iconi_dialog.h"
#include "chat/ui/icons_window.h"
#include "chat/ui/qtpictures.h"
#include "sample_shot.h"

namespace quillet::chat {
namespace {

// Spacing in pixels around and between the four windows: the desk is 2 * width + 3 * kGap wide,
// one gap at the left, one in the middle and one at the right.
constexpr int kGap = 16;

// Runs `paint` on a w x h transparent ARGB image and returns the image as PNG bytes in a
// std::string, the form AddCustom takes. The inner block ends the QPainter before the image is
// saved, so all painting is on the image by then.
std::string Draw(int w, int h, const std::function<void(QPainter&)>& paint) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);  // the table stores it on white; the preview shows it as chosen
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), size_t(bytes.size()));
}

// A coloured rounded square with white bold text. Text of more than two characters gets a 13 px
// font so "lol" fits in the 40 px square, while "+1" and "!" get 17 px.
std::string Badge(QColor color, const QString& text) {
  return Draw(40, 40, [&](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(2, 2, 36, 36), 9, 9);
    QFont font("DejaVu Sans");
    font.setPixelSize(text.size() > 2 ? 13 : 17);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 40, 40), Qt::AlignCenter, text);
  });
}

// A five-pointed star centred at (20, 21).
std::string Star() {
  return Draw(40, 40, [](QPainter& p) {
    QPainterPath star;
    // The ten vertices alternate between radius 19 (even i, the tips) and radius 8 (odd i), 36
    // degrees apart, starting straight up. For i = 0, a = pi/2 gives the point (20, 2), the top
    // tip. The sine is subtracted because image y grows downward.
    for (int i = 0; i < 10; ++i) {
      const double r = i % 2 ? 8 : 19, a = M_PI / 2 + i * M_PI / 5;
      const QPointF pt(20 + r * std::cos(a), 21 - r * std::sin(a));
      // The first vertex starts the path and each later one extends it.
      i ? star.lineTo(pt) : star.moveTo(pt);
    }
    star.closeSubpath();
    p.setPen(QPen(QColor(196, 132, 0), 1.5));
    p.setBrush(QColor(255, 196, 40));
    p.drawPath(star);
  });
}

// A green disc with a white round-capped tick drawn as a three-point polyline.
std::string Check() {
  return Draw(40, 40, [](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(46, 160, 67));
    p.drawEllipse(QRectF(2, 2, 36, 36));
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(11, 21), QPointF(18, 28), QPointF(29, 13)}));
  });
}

// The add dialog gets its picture from a file, as a person chooses it.
QString PictureFile(const QTemporaryDir& dir, const std::string& bytes) {
  const QString path = dir.filePath("chosen.png");
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes.data(), qint64(bytes.size()));
  return path;
}

// One colour scheme's own skin manager, table and form. Each Scheme lives on the heap, so its
// members keep their addresses when `schemes` grows, for any form that refers to them.
struct Scheme {
  look::TSkinManager skins;
  TEmoticonTable table;
  std::unique_ptr<look::TBaseForm> form;
};

}  // namespace
}  // namespace quillet::chat

int main(int argc, char** argv) {
  using namespace quillet;
  using namespace quillet::chat;
  // Both the kind and the output path are needed; a shorter command line exits with 2.
  if (argc < 3) {
    std::fprintf(stderr, "usage: chat_icons_sample picker|dialog OUT.png\n");
    return 2;
  }
  // Read before QApplication is made, since QApplication may take its own options out of argv.
  const std::string kind = argv[1];
  QApplication app(argc, argv);
  QTemporaryDir dir;
  look::TLangManager lang(std::filesystem::temp_directory_path() / "quillet-no-languages");
  lang.SetLanguage("English");
  TQtPictureCodec codec;
  const auto desk = testing::SampleDesk(0, 0);  // sized below, once the windows are made
  // The dialog run takes custom[scheme] for schemes 0 to 3, so this list needs at least four
  // entries.
  const std::vector<std::pair<std::string, std::string>> custom = {
      {Star(), "(star)"},
      {Check(), "(ok)"},
      {Badge(QColor(52, 120, 246), "+1"), "+1"},
      {Badge(QColor(142, 68, 173), "lol"), "(lol)"},
      {Badge(QColor(230, 80, 60), "!"), "(!)"}};
  std::vector<std::unique_ptr<Scheme>> schemes;
  QSize size;
  // Four schemes laid out two by two: scheme % 2 picks the column and scheme / 2 picks the row.
  for (int scheme = 0; scheme < 4; ++scheme) {
    auto s = std::make_unique<Scheme>();
    s->skins.SetRatio(app.devicePixelRatio());
    s->skins.ApplySkinColor(scheme);
    // Each scheme has its own numbered subfolder, so the four tables keep separate custom files.
    const QString folder = dir.filePath(QString::number(scheme));
    QDir().mkpath(folder);
    s->table.LoadCustom(folder.toStdString());
    for (const auto& [picture, code] : custom) s->table.AddCustom(picture, code, codec);
    if (kind == "dialog") {
      auto form = std::make_unique<Tfmiconi>(s->skins, lang, s->table, codec);
      form->ShowAdd();
      // Scheme n previews the n-th custom picture, loaded from a file just as a chosen one would
      // be.
      form->LoadPictureFile(PictureFile(dir, custom[size_t(scheme)].first));
      form->CodeEdit()->setText(scheme % 2 ? "(yay)" : "(hi)");
      s->form = std::move(form);
    } else {
      auto form = std::make_unique<TfmIcons>(s->skins, lang, s->table, codec);
      form->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);  // four at once
      form->Refresh();
      s->form = std::move(form);
    }
    // Every form sets `size`, and the desk is sized from the value the last form leaves.
    size = s->form->size();
    // Example: with forms of 300 x 200, scheme 3 goes to x = 16 + 316 = 332 and y = 16 + 216 =
    // 232.
    s->form->move(kGap + (scheme % 2) * (size.width() + kGap),
                  kGap + (scheme / 2) * (size.height() + kGap));
    s->form->show();
    schemes.push_back(std::move(s));
  }
  // The desk can be sized only now, after the loop has measured the forms. Its 3 * kGap leaves a
  // gap on both outer sides and one between the columns or rows.
  desk->setGeometry(0, 0, 2 * size.width() + 3 * kGap, 2 * size.height() + 3 * kGap);
  // Raised after the desk is resized, so the forms show above it in the shot.
  for (auto& s : schemes) s->form->raise();
  if (kind == "picker") {
    // The keyboard's cell, as after two arrow presses.
    auto& first = static_cast<TfmIcons&>(*schemes.front()->form);
    // The window is made active first, so the focus that follows reaches the grid.
    first.activateWindow();
    first.StandardGrid()->setFocus();
    first.StandardGrid()->SetCurrent(2);
  }
  // The result of SaveSampleShot becomes the process exit code.
  return testing::SaveSampleShot(*desk, argv[2], "chat_icons_sample");
}
