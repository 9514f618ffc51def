// One QApplication for a test program, on the offscreen platform: no display needed.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace quillet::testing {

inline QApplication& QtApp() {
  static int argc = 1;
  static char name[] = "quillet-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QApplication(argc, argv);  // lives as long as the program
  }();
  return *app;
}

}  // namespace quillet::testing
