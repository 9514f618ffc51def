// What every screenshot sample does around its windows: take the output path from the
// command line and write the screen under a desk widget to it.
#pragma once

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <cstdio>

namespace quillet::testing {

// The one argument, OUT.png; null (usage printed) without it.
inline const char* ShotPath(int argc, char** argv, const char* tool) {
  if (argc >= 2) return argv[1];
  std::fprintf(stderr, "usage: %s OUT.png\n", tool);
  return nullptr;
}

// A light, frameless desk behind the windows, so their edges show.
inline void MakeDesk(QWidget& desk, int width, int height) {
  desk.setWindowFlags(Qt::FramelessWindowHint);
  desk.setStyleSheet("background: #ECEEF1;");
  desk.setGeometry(0, 0, width, height);
  desk.show();
}

// Writes what the screen shows over the desk; the program's exit status.
inline int SaveShot(const QWidget& desk, const char* path, const char* tool) {
  const QPixmap shot =
      QApplication::primaryScreen()->grabWindow(0, 0, 0, desk.width(), desk.height());
  if (shot.save(QString::fromLocal8Bit(path))) return 0;
  std::fprintf(stderr, "%s: cannot write %s\n", tool, path);
  return 1;
}

}  // namespace quillet::testing
