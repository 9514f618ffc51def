// The Qt side of the text services on the offscreen platform: real decoding and re-encoding
// of added pictures, and formatted names painted with QPainter.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>

#include "chat/ui/qtcanvas.h"
#include "chat/ui/qtpictures.h"

namespace quillet::chat {
namespace {

// Makes one QGuiApplication for every test. The platform is set before it is made, because Qt
// reads QT_QPA_PLATFORM when the application starts. argc and argv are static because Qt requires
// them to stay valid while the application lives.
QGuiApplication& App() {
  static int argc = 1;
  static char name[] = "quillet-test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QGuiApplication(argc, argv);  // lives as long as the program
  }();
  return *app;
}

std::string Encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return std::string(bytes.constData(), size_t(bytes.size()));
}

QImage Decode(const std::string& bytes) {
  return QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
}

TEST(QtPictureCodec, ScalesToSixtyAndStoresJpeg) {
  App();
  TQtPictureCodec codec;
  const struct {
    int w, h, sw, sh;
    const char* format;
  } cases[] = {{120, 30, 60, 15, "PNG"}, {40, 50, 40, 50, "BMP"}, {61, 300, 12, 60, "JPG"}};
  for (const auto& c : cases) {
    QImage source(c.w, c.h, QImage::Format_ARGB32);
    source.fill(QColor(255, 0, 0));
    const auto jpeg = codec.ToJpeg(Encode(source, c.format), 60);
    ASSERT_TRUE(jpeg) << c.format;
    const auto info = ReadPictureInfo(*jpeg);
    ASSERT_TRUE(info) << "the table reads what the codec writes";
    EXPECT_EQ(info->Type, TPictureType::Jpg);
    EXPECT_EQ(std::pair(info->Width, info->Height), std::pair(c.sw, c.sh)) << c.format;
    // JPEG is lossy, so the middle pixel is checked against thresholds rather than for exact red.
    const QColor middle = Decode(*jpeg).pixelColor(c.sw / 2, c.sh / 2);
    EXPECT_GT(middle.red(), 200);
    EXPECT_LT(middle.green(), 60);
  }
  // A GIF header with nothing after it cannot be decoded, so no JPEG comes back.
  EXPECT_FALSE(codec.ToJpeg("GIF89a but nothing else", 60));
}

// Pixels of a colour close to `rgb` in the image.
int Count(const QImage& image, QColor rgb) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - rgb.red()) < 40 && std::abs(c.green() - rgb.green()) < 40 &&
          std::abs(c.blue() - rgb.blue()) < 40)
        ++n;
    }
  }
  return n;
}

TEST(QtFormattedCanvas, PaintsColoursAndRestoresTheFont) {
  App();
  TEmoticonTable table;
  QImage image(300, 24, QImage::Format_RGB32);
  // The canvas lives in an inner block, so its destructor has run before the font and pen are
  // compared with what they were. The lambda returns PaintFormattedText's result.
  const auto paint = [&](std::string_view text, bool measure, int width = 300) {
    image.fill(Qt::white);
    QPainter p(&image);
    QFont base("DejaVu Sans", 12);
    p.setFont(base);
    p.setPen(Qt::black);
    int used;
    {
      TQtFormattedCanvas canvas(p);
      used = PaintFormattedText("name", canvas, measure, text, TRect{0, 0, width, 24}, table);
    }
    EXPECT_EQ(p.font(), base);
    EXPECT_EQ(p.pen().color(), QColor(Qt::black));
    return used;
  };
  paint("[c=4]Red[/c] [a=9]green[/a]", false);
  EXPECT_GT(Count(image, QColor(255, 0, 0)), 10);
  EXPECT_GT(Count(image, QColor(0, 0xFC, 0)), 100) << "the background run";
  // The same tag in upper case paints no red.
  paint("[C=4]Red[/C]", false);
  EXPECT_EQ(Count(image, QColor(255, 0, 0)), 0);
  // In measuring mode, bold text measures wider than the same text in the plain font.
  EXPECT_GT(paint("[b]Bold name[/b]", true), paint("Bold name", true));
  // Too wide for its rectangle: cut, and no wider than it (and the 3 pixels after the end).
  const int full = paint("A long display name", true);
  EXPECT_LE(paint("A long display name", false, full / 2), full / 2 + 3);
}

}  // namespace
}  // namespace quillet::chat
