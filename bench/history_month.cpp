// A month of history with 10,000 blocks: reading it back for the history browser (the
// document and its days), and appending one block to it as a conversation window does.
//
// Anchors in the same run: reading the same file's bytes alone, and appending the same
// bytes with a plain open/write/close at the file's end; the log's cost is read next to them.
//
//   history_month [--blocks N] [--runs N]

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "chat/chatlog.h"
#include "chat/zstore.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A message block about the size the skin's templates make (a header with the sender's
// name and time, a body of a sentence).
std::string Block(int i) {
  return "<div style=\"font-family: Tahoma; font-size: 12px; padding-left: 6px\"><table "
         "width=\"100%\" cellpadding=\"0\"><tr><td><b>Anna</b> <font color=\"#828282\">10:" +
         std::to_string(10 + i % 50) + ":00</font></td></tr><tr><td>Message number " +
         std::to_string(i) +
         ", a sentence of ordinary length with a <a href=\"https://quillet.test/\">link</a> "
         "in it.</td></tr></table></div>";
}

chat::TLogTexts Texts() {
  chat::TLogTexts t;
  t.Template =
      "<div style=\"padding-top:30px\"><table><tr><td><b>%logfile%</b>%talk%</td></tr>"
      "</table></div>";
  t.LogFile = "Quillet log file";
  t.TalkStart = "Talk started";
  for (size_t m = 0; m < 12; ++m) t.Months[m] = "Month" + std::to_string(m + 1);
  return t;
}

// The anchor: the file's bytes into one buffer of its size.
size_t PlainRead(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  std::string data(size_t(st.st_size), '\0');
  size_t done = 0;
  for (ssize_t n;
       done < data.size() && (n = ::read(fd, data.data() + done, data.size() - done)) > 0;)
    done += size_t(n);
  ::close(fd);
  return done;
}

double Us(Clock::duration d) {
  return bench::Seconds(d) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = 10000, runs = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--blocks")) blocks = v;
    if (!std::strcmp(argv[i], "--runs")) runs = v;
  }
  if (blocks <= 0 || runs <= 0) {
    std::fprintf(stderr, "history_month: --blocks and --runs must be positive\n");
    return 1;
  }
  char tmpl[] = "/tmp/history_month-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("history_month: mkdtemp");
    return 1;
  }
  const fs::path user = fs::path(tmpl) / "users" / "me@quillet.test";
  const std::string contact = "anna@quillet.test";

  // The month: one window a day, each saying its share of the blocks.
  const int days = 28;
  for (int d = 0; d < days; ++d) {
    chat::THistoryLog log;
    log.OpenHistoryLog(user, contact, {2026, 2, d + 1, 9, 0, 0}, Texts());
    for (int i = d; i < blocks; i += days) log.Append(Block(i));
  }
  const fs::path file = chat::HistoryFile(user, contact, 2026, 2);
  const double mb = double(fs::file_size(file)) / 1e6;

  std::vector<double> read, raw;
  size_t seen = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    const auto month = chat::ReadHistoryMonth(file);
    auto t1 = Clock::now();
    const size_t bytes = PlainRead(file);
    auto t2 = Clock::now();
    for (const auto& day : month->Days) seen += day.Blocks.size();
    if (bytes != month->Text.size()) return 1;
    read.push_back(Us(t1 - t0));
    raw.push_back(Us(t2 - t1));
  }

  // Appends on an open window (the day is written), then the first block of new windows,
  // which looks the day up in the whole file.
  const std::string block = Block(blocks);
  chat::THistoryLog window;
  window.OpenHistoryLog(user, contact, {2026, 2, 28, 18, 0, 0}, Texts());
  window.Append(block);
  std::vector<double> append, plain, first;
  for (int r = 0; r < runs * 10; ++r) {
    auto t0 = Clock::now();
    window.Append(block);
    auto t1 = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    const std::string line = block + "\r\n";
    const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    if (fd >= 0) ::close(fd);
    auto t2 = Clock::now();
    if (!ok) return 1;
    append.push_back(Us(t1 - t0));
    plain.push_back(Us(t2 - t1));
    // Put the closing tags back for the next append to find.
    window.Append("<p></p>");
  }
  for (int r = 0; r < runs; ++r) {
    chat::THistoryLog other;
    other.OpenHistoryLog(user, contact, {2026, 2, 28, 19, 0, 0}, Texts());
    auto t0 = Clock::now();
    other.Append(block);
    first.push_back(Us(Clock::now() - t0));
  }
  const bool whole = chat::ReadWholeFile(file)->ends_with("</body></html>\r\n");

  const double read_us = bench::Median(read), raw_us = bench::Median(raw);
  const double append_us = bench::Median(append), plain_us = bench::Median(plain);
  std::printf(
      "history month of %d blocks in %d days, %.1f MB, %d runs (%zu blocks and day headers seen)\n",
      blocks, days, mb, runs, seen / size_t(runs));
  std::printf("%-36s %10.0f us median, %.0f MB/s (bytes alone: %.0f us, ratio %.1f)\n",
              "reading the month back", read_us, mb / read_us * 1e6, raw_us, read_us / raw_us);
  std::printf("%-36s %10.1f us median (plain append: %.1f us, ratio %.1f)\n", "appending a block",
              append_us, plain_us, append_us / plain_us);
  std::printf("%-36s %10.0f us median (looks the day up in the file)\n", "first block of a window",
              bench::Median(first));
  std::printf("%-36s %10s\n", "document whole after the run", whole ? "yes" : "NO");
  fs::remove_all(tmpl);
  return whole ? 0 : 1;
}
