// Writes a contact sheet of the default skin's pictures in all four colour schemes:
//   skin_sheet OUT.png [RATIO]
// Runs on the offscreen platform; the sheet is for people to look at.
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "look/artwork.h"
#include "look/qlskin.h"

namespace quillet::look {
namespace {

// The grid has 14 columns of 80 x 88 cells, each with a 64-pixel-high picture box. The full width
// is 16 x 2 + 14 x 80 = 1152 logical pixels.
constexpr int kColumns = 14;
constexpr int kCellW = 80;
constexpr int kCellH = 88;
constexpr int kBox = 64;
constexpr int kMargin = 16;
constexpr int kWidth = kMargin * 2 + kColumns * kCellW;

const char* const kSchemeNames[] = {"orange", "blue", "green", "silver"};

QFont LabelFont(int px, bool bold = false) {
  QFont font("DejaVu Sans");
  font.setPixelSize(px);
  font.setBold(bold);
  return font;
}

// The picture at its own size, or shrunk to fit the box, centred.
void DrawFitted(QPainter& p, const QImage& image, QRectF box) {
  // Sizes are taken in logical pixels, so a picture rendered at ratio 2 is measured like one at
  // ratio 1. The cap of 1.0 keeps small pictures at their own size. For example, a 128 x 40
  // picture in a 70 x 64 box scales by 70 / 128, about 0.547, to 70 x 21.9.
  const QSizeF size = image.deviceIndependentSize();
  const double scale = std::min({1.0, box.width() / size.width(), box.height() / size.height()});
  const QSizeF shown = size * scale;
  const QRectF target(box.center().x() - shown.width() / 2, box.center().y() - shown.height() / 2,
                      shown.width(), shown.height());
  p.drawImage(target, image);
}

void Checker(QPainter& p, QRectF r) {
  p.fillRect(r, QColor(250, 250, 250));
  p.setPen(QPen(QColor(226, 226, 226), 1));
  p.setBrush(Qt::NoBrush);
  // The half-pixel inset puts the 1-pixel pen on pixel centres, so the border lies inside r.
  p.drawRect(r.adjusted(0.5, 0.5, -0.5, -0.5));
}

void Title(QPainter& p, double& y, const QString& text) {
  p.setPen(QColor(60, 60, 60));
  p.setFont(LabelFont(15, true));
  p.drawText(QRectF(kMargin, y, kWidth - 2 * kMargin, 24), Qt::AlignLeft | Qt::AlignVCenter, text);
  // A title takes a 24-pixel band plus a 4-pixel gap, and the 28 here is the same 28 that
  // SchemeHeight and SharedHeight count.
  y += 28;
}

int Rows(size_t items) {
  // Rounds up: 30 items make (30 + 13) / 14 = 3 rows.
  return static_cast<int>((items + kColumns - 1) / kColumns);
}

double SchemeHeight() {
  const size_t items = Artworks().size();
  // This must add up exactly what DrawScheme advances y by, because main sizes the image from it
  // before drawing. The parts are the 28 of the title, the grid rows of 88, three list strips of
  // 30, and 40 + 16 for the bar row.
  return 28 + Rows(items) * kCellH + 3 * 30 + 40 + 16;
}

void DrawScheme(QPainter& p, double& y, const Tqlskin& skin, const char* name) {
  Title(p, y, QString("Scheme: %1").arg(name));
  int i = 0;
  for (const TArtwork& art : Artworks()) {
    // Each cell is 6 pixels narrower and shorter than the grid pitch, which leaves gaps between
    // cells.
    const QRectF cell(kMargin + (i % kColumns) * kCellW, y + (i / kColumns) * kCellH, kCellW - 6,
                      kCellH - 6);
    Checker(p, QRectF(cell.left(), cell.top(), cell.width(), kBox + 4));
    DrawFitted(p, *skin.FindPicture(art.name),
               QRectF(cell.left() + 2, cell.top() + 2, cell.width() - 4, kBox));
    p.setPen(QColor(90, 90, 90));
    p.setFont(LabelFont(10));
    p.drawText(QRectF(cell.left(), cell.top() + kBox + 5, cell.width(), 14), Qt::AlignHCenter,
               art.name);
    ++i;
  }
  y += Rows(Artworks().size()) * kCellH;
  // Image lists, one strip each.
  for (const char* list : {"icons", "menuimages", "arrows"}) {
    p.setPen(QColor(90, 90, 90));
    p.setFont(LabelFont(11));
    p.drawText(QRectF(kMargin, y, 110, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8(list));
    double x = kMargin + 110;
    for (const QImage& image : *skin.FindImageList(list)) {
      Checker(p, QRectF(x, y, 26, 26));
      DrawFitted(p, image, QRectF(x + 1, y + 1, 24, 24));
      x += 30;
    }
    y += 30;
  }
  // The progress bar at a few shares, and the list colours.
  double x = kMargin;
  // Shares are out of 200, as ProgressPicture counts them, so 100 is half and 200 is full.
  for (int share : {0, 30, 100, 170, 200}) {
    const QImage bar = skin.ProgressPicture(share);
    p.drawImage(QPointF(x, y + 4), bar);
    x += bar.deviceIndependentSize().width() + 14;
  }
  for (TColor c : {skin.LineColor(), skin.SelectionColor(), skin.Colors().accents[0]}) {
    p.fillRect(QRectF(x, y, 30, 22), QColor(GetRValue(c), GetGValue(c), GetBValue(c)));
    x += 36;
  }
  y += 40 + 16;
}

double SharedHeight() {
  // Mirrors DrawShared: the title, 11 message-colour rows of 26, a 16-pixel gap, the second title,
  // and emoticon rows of 56. The 11 must match the number of entries in BgColors.
  return 28 + 11 * 26 + 16 + 28 + Rows(EmoticonArts().size()) * 56;
}

// Scheme-independent pictures: message colours and emoticons.
void DrawShared(QPainter& p, double& y, const Tqlskin& skin) {
  Title(p, y, "Message colours");
  for (const TBgColor& entry : skin.BgColors()) {
    const QImage* header = skin.FindPicture(entry.name);
    p.drawImage(QPointF(kMargin, y), *header);
    p.setPen(QColor(40, 40, 40));
    p.setFont(LabelFont(12, true));
    p.drawText(QRectF(kMargin + 15, y, 280, 22), Qt::AlignVCenter,
               QString::fromStdString(entry.display + "  #" + entry.hex));
    y += 26;
  }
  y += 16;
  Title(p, y, "Standard emoticons");
  int i = 0;
  for (const TEmoticonArt& art : EmoticonArts()) {
    const QRectF cell(kMargin + (i % kColumns) * kCellW, y + (i / kColumns) * 56, kCellW - 6, 50);
    DrawFitted(p, *skin.FindPicture(art.name), QRectF(cell.left(), cell.top(), cell.width(), 30));
    p.setPen(QColor(90, 90, 90));
    p.setFont(LabelFont(10));
    p.drawText(QRectF(cell.left(), cell.top() + 32, cell.width(), 14), Qt::AlignHCenter,
               QString::fromUtf8(art.codes));
    ++i;
  }
  y += Rows(EmoticonArts().size()) * 56;
}

}  // namespace
}  // namespace quillet::look

int main(int argc, char** argv) {
  using namespace quillet::look;
  if (argc < 2) {
    std::fprintf(stderr, "usage: skin_sheet OUT.png [RATIO]\n");
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  const double ratio = argc > 2 ? std::atof(argv[2]) : 1.0;
  const double height = kMargin * 2 + 4 * SchemeHeight() + SharedHeight();
  // The pixel size is the logical size times RATIO, rounded. The device pixel ratio set below lets
  // all drawing stay in the logical units of the layout constants.
  QImage sheet(static_cast<int>(std::lround(kWidth * ratio)),
               static_cast<int>(std::lround(height * ratio)), QImage::Format_ARGB32_Premultiplied);
  sheet.setDevicePixelRatio(ratio);
  sheet.fill(Qt::white);
  QPainter p(&sheet);
  p.setRenderHint(QPainter::Antialiasing);
  double y = kMargin;
  for (int scheme = csOrange; scheme <= csSilver; ++scheme) {
    const Tqlskin skin(static_cast<TColorScheme>(scheme), ratio);
    // scheme - 1 indexes kSchemeNames, so the four names follow the enum order starting at
    // csOrange.
    DrawScheme(p, y, skin, kSchemeNames[scheme - 1]);
  }
  // Message colours and emoticons do not depend on the scheme, so one orange skin supplies them.
  DrawShared(p, y, Tqlskin(csOrange, ratio));
  p.end();
  if (!sheet.save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "skin_sheet: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
