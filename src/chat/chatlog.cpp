#include "chat/chatlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <tuple>

#include "look/langmanager.h"
#include "platform/crypto.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace quillet::chat {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A UTF-8 mark ahead of the first line, so a browser opening the file shows it as UTF-8.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kCrLf = "\r\n";
// File names stay well below the usual 255-byte limit, with room for the extension.
constexpr size_t kMaxFileName = 200;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long DaysFromCivil(long y, long m, long d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = int(yoe + era * 400 + (m <= 2));
}

// 30 December 1899, the date-time numbers' day 0, in days from 1970.
constexpr long kDay0 = -25569;

std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string Four(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

// The text cut to at most `bytes` without splitting a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
  return s.substr(0, bytes);
}

// Lines split at CR LF, lone LF or lone CR; LF found with memchr, as months are long.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const void* p = std::memchr(text.data() + start, '\n', text.size() - start);
    const size_t nl = p ? size_t(static_cast<const char*>(p) - text.data()) : text.size();
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    std::string_view seg = text.substr(start, end - start);
    for (size_t cr; (cr = seg.find('\r')) != std::string_view::npos;) {
      lines.push_back(seg.substr(0, cr));
      seg.remove_prefix(cr + 1);
    }
    if (nl < text.size() || !seg.empty()) lines.push_back(seg);
    start = nl + 1;
  }
  return lines;
}

std::string OneLine(std::string_view block) {
  std::string out(block);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Offset where the closing tags start when the file ends with them (and only blanks after).
std::optional<size_t> TailOffset(std::string_view end_of_file, size_t file_size) {
  const size_t at = end_of_file.rfind(kHistoryLastLine);
  if (at == std::string_view::npos) return std::nullopt;
  for (char c : end_of_file.substr(at + kHistoryLastLine.size())) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') return std::nullopt;
  }
  return file_size - end_of_file.size() + at;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// A placeholder replaced without regard to ASCII case: the first occurrence, or all.
std::string ReplaceCi(std::string_view text, std::string_view key, std::string_view value,
                      bool all) {
  std::string out;
  size_t i = 0;
  bool done = false;
  while (i < text.size()) {
    const bool hit = !done && !key.empty() && text.size() - i >= key.size() &&
                     std::equal(key.begin(), key.end(), text.begin() + long(i),
                                [](char a, char b) { return Lower(a) == Lower(b); });
    if (hit) {
      out += value;
      i += key.size();
      done = !all;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool PWriteAll(int fd, std::string_view data, off_t at) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

const std::string_view kHistoryFirstLine =
    "<!-- Quillet auto generated file,do not edit!!! -->\r"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head></head><body>";
const std::string_view kHistoryLastLine = "</body></html>";
const std::string_view kSessionStart = "<div class=\"mplsession\" id=\"Session_";
const std::string_view kRecentSeparator =
    "<hr align=\"left\" width=\"80\" height=\"1\" color=\"#B0B0B0\"/>";

TLocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

double DateTimeNumber(const TLocalTime& t) {
  const long days = DaysFromCivil(t.Year, t.Month, t.Day) - kDay0;
  return double(days) + (t.Hour * 3600 + t.Minute * 60 + t.Second) / 86400.0;
}

TLocalTime FromDateTimeNumber(double number) {
  const double lo = double(DaysFromCivil(1, 1, 1) - kDay0);
  const double hi = double(DaysFromCivil(9999, 12, 31) - kDay0) + 86399.0 / 86400;
  if (!(number >= lo)) number = lo;  // NaN too
  if (number > hi) number = hi;
  const double day = std::floor(number);
  long secs = std::lround((number - day) * 86400.0);
  long days = long(day) + kDay0;
  if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
  TLocalTime t;
  CivilFromDays(days, t.Year, t.Month, t.Day);
  t.Hour = int(secs / 3600);
  t.Minute = int(secs / 60 % 60);
  t.Second = int(secs % 60);
  return t;
}

std::string MonthFolderName(int year, int month) {
  return std::string(kMonthNames[size_t(std::clamp(month, 1, 12) - 1)]) + " " + Four(year);
}

std::optional<std::pair<int, int>> ParseMonthFolderName(std::string_view name) {
  if (name.size() != 8 || name[3] != ' ') return std::nullopt;
  const auto it = std::find(kMonthNames.begin(), kMonthNames.end(), name.substr(0, 3));
  if (it == kMonthNames.end()) return std::nullopt;
  int year = 0;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  return std::pair{year, int(it - kMonthNames.begin()) + 1};
}

std::string LogFileName(std::string_view name) {
  std::string out = platform::AccountFolderName(name);
  std::replace(out.begin(), out.end(), '\\', '_');
  if (out.size() > kMaxFileName) {
    const std::string digest = platform::Sha1Hex(name).substr(0, 16);
    out = std::string(Utf8Prefix(out, kMaxFileName - digest.size() - 1)) + "~" + digest;
  }
  return out;
}

fs::path HistoryRoot(const fs::path& user_dir) {
  return user_dir / "history";
}

fs::path HistoryFile(const fs::path& user_dir, std::string_view name, int year, int month) {
  return HistoryRoot(user_dir) / MonthFolderName(year, month) / (LogFileName(name) + ".htm");
}

fs::path RecentFile(const fs::path& user_dir, std::string_view jid) {
  const std::string_view bare = jid.substr(0, jid.find('/'));
  return user_dir / "lasttalk" / (LogFileName(bare) + ".dat");
}

TLogTexts TLogTexts::From(std::string_view logheader, const look::TLangManager& lang) {
  TLogTexts t;
  t.Template = logheader;
  t.LogFile = lang.GetText("qllog");
  t.TalkStart = lang.GetText("qllogtalkstart");
  for (size_t i = 0; i < t.Months.size(); ++i)
    t.Months[i] = lang.GetText("mon" + std::to_string(i + 1));
  return t;
}

std::string DayPrefix(const TLocalTime& t) {
  return std::string(kSessionStart) + Four(t.Year) + "-" + Two(t.Month) + "-" + Two(t.Day);
}

std::string SessionLine(const TLocalTime& t) {
  return DayPrefix(t) + "T" + Two(t.Hour) + "-" + Two(t.Minute) + "-" + Two(t.Second) + "\">";
}

std::string DayHeaderLine(const TLogTexts& texts, const TLocalTime& t) {
  const std::string talk = " - " + texts.TalkStart + ": " + std::to_string(t.Year) + ". " +
                           texts.Months[size_t(std::clamp(t.Month, 1, 12) - 1)] + " " +
                           std::to_string(t.Day) + ".";
  const std::string line = ReplaceCi(ReplaceCi(texts.Template, "%logfile%", texts.LogFile, false),
                                     "%talk%", talk, false);
  return OneLine(line) + "</div>";
}

THistoryLog::THistoryLog(TLogFn log) : log_(std::move(log)) {}

bool THistoryLog::OpenHistoryLog(const fs::path& user_dir, std::string_view name,
                                 const TLocalTime& opened, const TLogTexts& texts) {
  open_ = false;
  day_written_ = false;
  file_ = HistoryFile(user_dir, name, opened.Year, opened.Month);
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) {
    if (log_) log_("History off for " + std::string(name) + ": " + ec.message());
    return false;
  }
  day_prefix_ = DayPrefix(opened);
  section_ = SessionLine(opened);
  header_ = DayHeaderLine(texts, opened);
  open_ = true;
  return true;
}

bool THistoryLog::Append(std::string_view block) {
  if (!open_) return false;
  if (!day_written_) return WriteFirst(block);
  // A file removed meanwhile (or unwritable) fails here; the next block starts it again.
  day_written_ = AppendLines(OneLine(block));
  return day_written_;
}

// Puts `lines` and the closing tags where the closing tags were.
bool THistoryLog::AppendLines(std::string_view lines) {
  const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  bool ok = false;
  const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
  if (size >= 0) {
    char buf[64];
    const size_t want = std::min<size_t>(sizeof buf, size_t(size));
    const ssize_t got = ::pread(fd, buf, want, size - off_t(want));
    if (got == ssize_t(want)) {
      const std::optional<size_t> tail = TailOffset({buf, want}, size_t(size));
      std::string data;
      off_t at = size;
      if (tail) {
        at = off_t(*tail);
      } else if (want > 0 && buf[want - 1] != '\n') {
        data += kCrLf;  // a file cut short elsewhere: start a fresh line
      }
      data += lines;
      data += kCrLf;
      data += kHistoryLastLine;
      data += kCrLf;
      ok = PWriteAll(fd, data, at) && ::ftruncate(fd, at + off_t(data.size())) == 0;
    }
  }
  if (fd >= 0) ::close(fd);
  if (!ok && log_) log_("History not written to " + file_.string());
  return ok;
}

// The first block of this window: another window may have written the file since this one
// opened, so the day is looked up in it now.
bool THistoryLog::WriteFirst(std::string_view block) {
  std::error_code ec;
  const bool exists = fs::exists(file_, ec);
  std::optional<std::string> text = exists ? ReadWholeFile(file_) : std::string();
  if (!text) {
    if (log_) log_("History not readable: " + file_.string());
    return false;
  }
  const std::string day = section_ + std::string(kCrLf) + header_ + std::string(kCrLf);
  if (text->empty()) {
    const std::string data = std::string(kUtf8Mark) + std::string(kHistoryFirstLine) +
                             std::string(kCrLf) + day + OneLine(block) + std::string(kCrLf) +
                             std::string(kHistoryLastLine) + std::string(kCrLf);
    day_written_ = ReplaceFile(file_, data);
    if (!day_written_ && log_) log_("History not written to " + file_.string());
    return day_written_;
  }
  // A day section is a line of its own: the prefix at the start of a line.
  bool has_day = false;
  for (size_t at = text->find(day_prefix_); at != std::string::npos && !has_day;
       at = text->find(day_prefix_, at + 1)) {
    has_day = at > 0 && ((*text)[at - 1] == '\n' || (*text)[at - 1] == '\r');
  }
  day_written_ = AppendLines(has_day ? OneLine(block) : day + OneLine(block));
  return day_written_;
}

THistoryMonth ParseHistoryMonth(std::string text) {
  THistoryMonth month;
  month.Text = std::move(text);
  std::string_view body = month.Text;
  if (body.starts_with(kUtf8Mark)) body.remove_prefix(kUtf8Mark.size());
  bool in_preamble = true;
  for (std::string_view line : SplitLines(body)) {
    if (line.starts_with(kSessionStart)) {
      in_preamble = false;
      std::string_view id = line.substr(kSessionStart.size());
      id = id.substr(0, id.find('"'));
      const size_t t = id.find('T');
      std::string date(id.substr(0, t)), time(t == std::string_view::npos ? "" : id.substr(t + 1));
      THistoryDay day;
      day.Key = date;
      std::replace(date.begin(), date.end(), '-', '/');
      std::replace(time.begin(), time.end(), '-', ':');
      day.Label = time.empty() ? date : date + " " + time;
      month.Days.push_back(std::move(day));
      continue;
    }
    if (line == kHistoryLastLine || line.empty()) continue;
    if (in_preamble && (line.starts_with("<!--") || line.starts_with("<html"))) continue;
    if (month.Days.empty()) month.Days.emplace_back();
    month.Days.back().Blocks.emplace_back(line);
  }
  return month;
}

std::optional<THistoryMonth> ReadHistoryMonth(const fs::path& file) {
  std::optional<std::string> text = ReadWholeFile(file);
  if (!text) return std::nullopt;
  return ParseHistoryMonth(std::move(*text));
}

std::vector<TMonthFile> ListHistoryMonths(const fs::path& user_dir, std::string_view name) {
  std::vector<TMonthFile> months;
  const std::string file = LogFileName(name) + ".htm";
  std::error_code ec;
  for (fs::directory_iterator it(HistoryRoot(user_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto ym = ParseMonthFolderName(it->path().filename().string());
    if (!ym || !fs::is_regular_file(it->path() / file, ec)) continue;
    months.push_back({ym->first, ym->second, it->path() / file});
  }
  std::sort(months.begin(), months.end(), [](const TMonthFile& a, const TMonthFile& b) {
    return std::pair{a.Year, a.Month} < std::pair{b.Year, b.Month};
  });
  return months;
}

std::vector<THistoryFolder> ListHistoryFolders(const fs::path& user_dir) {
  std::vector<THistoryFolder> folders;
  std::error_code ec;
  for (fs::directory_iterator it(HistoryRoot(user_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    THistoryFolder folder{it->path().filename().string(), {}};
    std::error_code fec;
    for (fs::directory_iterator f(it->path(), fec), fend; !fec && f != fend; f.increment(fec)) {
      const std::string ext = f->path().extension().string();
      if (f->is_regular_file(fec) && (ext == ".htm" || ext == ".html")) {
        folder.Files.push_back(f->path().filename().string());
      }
    }
    std::sort(folder.Files.begin(), folder.Files.end());
    folders.push_back(std::move(folder));
  }
  auto order = [](const THistoryFolder& f) {
    const auto ym = ParseMonthFolderName(f.Name);
    return std::tuple{!ym, ym ? ym->first : 0, ym ? ym->second : 0, f.Name};
  };
  std::sort(folders.begin(), folders.end(),
            [&](const THistoryFolder& a, const THistoryFolder& b) { return order(a) < order(b); });
  return folders;
}

TRecent LoadRecent(const fs::path& file, const TLogFn& log) {
  TRecent recent;
  std::error_code ec;
  if (!fs::exists(file, ec)) return recent;
  recent.Modified = fs::last_write_time(file, ec);
  if (ec) recent.Modified.reset();
  const std::optional<std::string> packed = ReadWholeFile(file);
  const std::optional<std::string> text =
      packed ? Inflate(*packed, kRecentFileLimit) : std::nullopt;
  if (!text) {
    if (log) log("Recent conversation damaged, ignored: " + file.string());
    return recent;
  }
  for (std::string_view line : SplitLines(*text)) recent.Lines.emplace_back(line);
  TrimRecent(recent.Lines);
  return recent;
}

bool SaveRecent(const fs::path& file, const std::vector<std::string>& lines, const TLogFn& log) {
  if (lines.empty()) return true;
  std::string text;
  for (const std::string& line : lines) {
    text += OneLine(line);
    text += kCrLf;
  }
  if (ReplaceFile(file, Deflate(text, 6))) return true;
  if (log) log("Recent conversation not written: " + file.string());
  return false;
}

void TrimRecent(std::vector<std::string>& lines) {
  auto body = [](const std::string& s) { return s.starts_with('s') || s.starts_with('r'); };
  auto header = [](const std::string& s) { return s.starts_with('S') || s.starts_with('R'); };
  while (lines.size() > kRecentLines) {
    // The oldest body goes; its header stays for the bodies after it.
    if (header(lines[0]) && body(lines[1])) {
      lines.erase(lines.begin() + 1);
    } else {
      lines.erase(lines.begin());
    }
  }
  if (!lines.empty() && header(lines[0]) && (lines.size() == 1 || !body(lines[1]))) {
    lines.erase(lines.begin());
  }
}

std::vector<std::string> RecentViewLines(const std::vector<std::string>& recent,
                                         std::string_view historyline0, std::string_view text) {
  std::vector<std::string> view;
  for (const std::string& line : recent) {
    if (line.empty()) continue;
    const bool lettered = line[0] == 'R' || line[0] == 'S' || line[0] == 'r' || line[0] == 's';
    view.push_back(lettered ? line.substr(1) : line);
  }
  if (view.empty()) return view;
  view.insert(view.begin(),
              {ReplaceCi(historyline0, "%message%", text, true), std::string(kRecentSeparator)});
  view.emplace_back(kRecentSeparator);
  return view;
}

}  // namespace quillet::chat
