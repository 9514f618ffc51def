// What the window samples share: a light desk behind the windows, so rounded corners show,
// and the screenshot of the screen around it once everything is mapped and painted.
#pragma once

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <string>

namespace quillet::testing {

inline std::unique_ptr<QWidget> SampleDesk(int width, int height) {
  auto desk = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
  desk->setStyleSheet("background: #ECEEF1;");
  desk->setGeometry(0, 0, width, height);
  desk->show();
  return desk;
}

// Exit status of the sample: 0 when `out` was written. `wait_ms` lets the window manager-less
// server map and paint everything (and animations end).
inline int SaveSampleShot(const QWidget& desk, const char* out, const char* program,
                          int wait_ms = 600) {
  QTest::qWait(wait_ms);
  const QPixmap shot =
      QApplication::primaryScreen()->grabWindow(0, 0, 0, desk.width(), desk.height());
  if (!shot.save(QString::fromLocal8Bit(out))) {
    std::fprintf(stderr, "%s: cannot write %s\n", program, out);
    return 1;
  }
  return 0;
}

// A picture as the bytes of a PNG file.
inline std::string PngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), size_t(bytes.size()));
}

// The one argument, OUT.png; null (usage printed) without it.
inline const char* ShotPath(int argc, char** argv, const char* tool) {
  if (argc >= 2) return argv[1];
  std::fprintf(stderr, "usage: %s OUT.png\n", tool);
  return nullptr;
}

}  // namespace quillet::testing
