/*
 * Backs the engine's shared helpers: a boot-time millisecond tick, a settings copy, random and
 * text helpers, the masked log file and loopback diagnostic datagrams. Each piece of shared state
 * has its own guard: settings_mutex for the settings, log_mutex for the log directory and current
 * file, an atomic for the mask and debug_mutex for the single diagnostic socket. WriteLog escapes
 * a line, resolves the directory, then under log_mutex picks or makes the file and appends to it.
 */
#include "p2p/util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <ios>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/paths.h"

namespace quillet::p2p {

namespace fs = std::filesystem;

std::uint64_t TickCount64() {
  // Boot time counts suspended time too, like the tick the engine was designed around,
  // and is 64 bits wide: it never wraps.
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

namespace {

std::mutex settings_mutex;
tP2PSettings settings;

}  // namespace

tP2PSettings GetP2PSettings() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

void SetP2PSettings(const tP2PSettings& s) {
  std::lock_guard lock(settings_mutex);
  settings = s;
}

std::string RandomString(int length) {
  thread_local std::mt19937 gen{std::random_device{}()};
  // Draws from '0' (48) to 'z' (122) and discards the punctuation between digits and letters, so
  // each kept character is one of the 62 with equal chance; a length of 0 or below returns an
  // empty string.
  std::uniform_int_distribution<int> code(48, 122);
  std::string out;
  while (static_cast<int>(out.size()) < length) {
    int c = code(gen);
    bool digit = c <= '9';
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a';
    if (digit || upper || lower) out += static_cast<char>(c);
  }
  return out;
}

std::string HexString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string LogEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Only bytes below 0x20 are escaped; 0x7F and bytes of 0x80 and above pass through unchanged.
    // A tab (0x09) becomes \x09.
    if (c >= ' ') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HexString(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return out;
}

std::string ValueOf(std::string_view text, std::string_view key) {
  // The key is searched anywhere, not only at a line start, and the '=' used is the first one
  // after where the key begins: text "a=1\nport=5\n" with key "port" gives "5".
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at);
  std::size_t lf = rest.find('\n');
  // A line without its line feed is not complete: no value.
  if (lf == std::string_view::npos) return {};
  rest = rest.substr(0, lf);
  std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return {};
  return std::string(rest.substr(eq + 1));
}

int IntValueOf(std::string_view text, std::string_view key) {
  std::string v = ValueOf(text, key);
  int value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // Any value that is not entirely a decimal int gives 0, including a missing, empty or
  // out-of-range one: "12x" and "" both return 0.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return value;
}

// ---- diagnostic log ----

namespace {

std::atomic<std::uint32_t> log_mask{0};
std::mutex log_mutex;
fs::path log_dir_override;
fs::path log_file;

std::string LocalTime(const char* format, bool millis) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  std::string out(buf, n);
  if (millis) {
    char ms[24];
    std::snprintf(ms, sizeof ms, ".%03ld", ts.tv_nsec / 1'000'000);
    out += ms;
  }
  return out;
}

}  // namespace

void SetLogMask(std::uint32_t mask) {
  log_mask = mask;
}

std::uint32_t LogMask() {
  return log_mask;
}

void SetLogDirectory(const fs::path& dir) {
  std::lock_guard lock(log_mutex);
  log_dir_override = dir;
  // Clearing the file makes the next WriteLog start a new file in the new directory instead of
  // appending to the old one.
  log_file.clear();
}

fs::path LogDirectory() {
  {
    std::lock_guard lock(log_mutex);
    if (!log_dir_override.empty()) return log_dir_override;
  }
  return platform::TPaths::Resolve().LogDir();
}

fs::path LogFile() {
  std::lock_guard lock(log_mutex);
  return log_file;
}

void WriteLog(std::uint32_t mask, std::string_view tag, std::string_view message) {
  if ((mask & log_mask.load()) == 0) return;
  std::string line = LocalTime("%H:%M:%S", true);
  line += ' ';
  line += tag;
  line += " : ";
  line += message;
  // Escaped after assembly so control bytes in the tag or message are caught; the line feed is
  // added afterwards and so stays a real line break.
  line = LogEscape(line);
  line += '\n';

  // Fetched before taking log_mutex: LogDirectory locks the same non-recursive mutex and would
  // deadlock if called while it is held.
  fs::path dir = LogDirectory();
  std::lock_guard lock(log_mutex);
  std::error_code ec;
  std::ios_base::openmode mode = std::ios::binary | std::ios::app;
  // A new file is made when none was chosen yet or the chosen one was deleted; it is opened with
  // truncation, later lines are appended, and the file is reopened and closed for each line.
  if (log_file.empty() || !fs::exists(log_file, ec)) {
    fs::create_directories(dir, ec);
    log_file = dir / (LocalTime("%y%m%d%H%M%S", false) + ".log");
    mode = std::ios::binary | std::ios::trunc;
  }
  std::ofstream out(log_file, mode);
  if (!out) {
    throw std::ios_base::failure("cannot write " + log_file.string(),
                                 std::error_code(errno, std::generic_category()));
  }
  out << line;
  out.close();
  if (!out) throw std::ios_base::failure("cannot write " + log_file.string());
}

// ---- diagnostic datagrams ----

namespace {

std::mutex debug_mutex;
int debug_socket = -1;

}  // namespace

void DebugSend(std::string_view tag, std::string_view message) {
  if (!GetP2PSettings().DebugDatagrams) return;
  std::string text;
  text.reserve(tag.size() + message.size() + 3);
  text.append("[").append(tag).append("] ").append(message);
  std::lock_guard lock(debug_mutex);
  if (debug_socket < 0) {
    // Made on first use; tried again next time when it fails.
    debug_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (debug_socket < 0) return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDebugPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never anywhere else
  ::sendto(debug_socket, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
}

}  // namespace quillet::p2p
