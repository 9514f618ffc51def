// Runs Qt's event loop (engines on the Qt loop included) until a condition holds.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <chrono>
#include <functional>

namespace quillet::testing {

// False when `limit` passed first.
inline bool QtUntil(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QTimer tick;  // wakes the wait below when nothing else arrives
  tick.start(10);
  const QDeadlineTimer deadline(limit);
  while (!cond()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace quillet::testing
