// The screenshot programs' light desk behind their windows (so rounded corners show), and
// the shot of it once the virtual display has painted everything.
#pragma once

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace quillet::testing {

class TSampleDesk : public QWidget {
 public:
  TSampleDesk(int width, int height) : QWidget(nullptr, Qt::FramelessWindowHint) {
    setStyleSheet("background: #ECEEF1;");
    setGeometry(0, 0, width, height);
    show();
  }
  // False (with a message naming `program`) when the file cannot be written.
  bool Shoot(const char* path, const char* program, int wait_ms = 600) {
    QTest::qWait(wait_ms);  // a server without window manager maps and paints meanwhile
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, width(), height());
    if (shot.save(QString::fromLocal8Bit(path))) return true;
    std::fprintf(stderr, "%s: cannot write %s\n", program, path);
    return false;
  }
};

}  // namespace quillet::testing
