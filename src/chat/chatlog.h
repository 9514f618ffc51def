// Conversation logs below an account's folder: the monthly HTML history per contact or room
// with a header per day, and the short compressed recent conversation per contact.
//
// History files are appended to, one block per write: each write puts the block and the
// closing tags over the old closing tags, so the file is a whole HTML document after every
// message, and a crash of the program loses nothing that was shown. New files appear whole
// (written beside and renamed).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/zstore.h"

namespace quillet::look {
class TLangManager;
}  // namespace quillet::look

namespace quillet::chat {

// A local calendar time, handed in by the caller (the window's opening time).
struct TLocalTime {
  int Year = 1899, Month = 12, Day = 30, Hour = 0, Minute = 0, Second = 0;
  bool operator==(const TLocalTime&) const = default;
};
// The time in the local time zone.
TLocalTime ToLocalTime(std::chrono::system_clock::time_point t);
// A date-time number: days since 30 December 1899, the time of day as the fraction.
double DateTimeNumber(const TLocalTime& t);
// Back, to the second; out-of-range numbers give the limits of years 1..9999.
TLocalTime FromDateTimeNumber(double number);

// "Jan 2026": the English month abbreviation and the four-digit year.
std::string MonthFolderName(int year, int month);
// Year and month of a month folder name; nullopt for any other name.
std::optional<std::pair<int, int>> ParseMonthFolderName(std::string_view name);

// A contact or room name as one file name (without extension): '/', '\' and control
// characters become '_', "." and ".." are never used as they are, and names too long for the
// file system keep a prefix and get a digest of the whole name, so they stay distinct.
std::string LogFileName(std::string_view name);

// The folders below an account's folder.
std::filesystem::path HistoryRoot(const std::filesystem::path& user_dir);
// history/<month folder>/<name>.htm
std::filesystem::path HistoryFile(const std::filesystem::path& user_dir, std::string_view name,
                                  int year, int month);
// lasttalk/<bare JID>.dat
std::filesystem::path RecentFile(const std::filesystem::path& user_dir, std::string_view jid);

// The texts of a day header, from the skin and the language.
struct TLogTexts {
  std::string Template;                // the skin's `logheader`
  std::string LogFile;                 // `qllog`
  std::string TalkStart;               // `qllogtalkstart`
  std::array<std::string, 12> Months;  // `mon1` .. `mon12`
  // `logheader` is the skin's template (the skin lives with the windows).
  static TLogTexts From(std::string_view logheader, const look::TLangManager& lang);
};

// The first line of a history file (carrying its one bare CR) and its last line.
extern const std::string_view kHistoryFirstLine;
extern const std::string_view kHistoryLastLine;
// The start of every day section line, up to and including "Session_".
extern const std::string_view kSessionStart;
// `<div class="mplsession" id="Session_YYYY-MM-DDThh-mm-ss">`
std::string SessionLine(const TLocalTime& t);
// The section line up to and including the day: what finds a day already in the file.
std::string DayPrefix(const TLocalTime& t);
// The header line below the section line, ending with "</div>".
std::string DayHeaderLine(const TLogTexts& texts, const TLocalTime& t);

// One window's history file. Open() fixes the file for the month the window opened in;
// nothing is written until the first block, so a window that says nothing leaves the file
// as it was, and the day section is added once per file and day.
class THistoryLog {
 public:
  explicit THistoryLog(TLogFn log = {});

  // Prepares history/<month>/<name>.htm below `user_dir` and creates the folders. False
  // (and no history for this window) when that fails.
  bool OpenHistoryLog(const std::filesystem::path& user_dir, std::string_view name,
                      const TLocalTime& opened, const TLogTexts& texts);
  bool IsOpen() const { return open_; }
  const std::filesystem::path& File() const { return file_; }

  // Adds one block (line breaks inside become spaces: a block is one line). False when the
  // write failed; the log is noted and later blocks try again.
  bool Append(std::string_view block);

 private:
  bool WriteFirst(std::string_view block);
  bool AppendLines(std::string_view lines);
  TLogFn log_;
  bool open_ = false;
  bool day_written_ = false;
  std::filesystem::path file_;
  std::string day_prefix_, section_, header_;
};

// A day section read back: its date key "YYYY-MM-DD", the entry text "YYYY/MM/DD hh:mm:ss",
// and its blocks (the header line first, as written).
struct THistoryDay {
  std::string Key, Label;
  std::vector<std::string> Blocks;
};
struct THistoryMonth {
  std::string Text;  // the document, for the view
  std::vector<THistoryDay> Days;
};
// A history file read back; nullopt when it cannot be read. Lines before the first day
// section other than the document's opening are kept in a day with an empty key.
std::optional<THistoryMonth> ReadHistoryMonth(const std::filesystem::path& file);
// The same from a document's text.
THistoryMonth ParseHistoryMonth(std::string text);

// A month of a contact's history.
struct TMonthFile {
  int Year = 0, Month = 0;
  std::filesystem::path File;
};
// The months that hold a history file for `name`, oldest first.
std::vector<TMonthFile> ListHistoryMonths(const std::filesystem::path& user_dir,
                                          std::string_view name);
// The browser's tree: the folders of the history folder (month folders oldest first, then
// any others by name) with their .htm/.html files by name.
struct THistoryFolder {
  std::string Name;
  std::vector<std::string> Files;
};
std::vector<THistoryFolder> ListHistoryFolders(const std::filesystem::path& user_dir);

// The recent conversation: at most kRecentLines lines, each prefixed "S"/"R" (own / peer
// header), "s"/"r" (own / peer body) or nothing (a notice).
constexpr size_t kRecentLines = 10;
// Largest inflated recent file accepted; pictures inside blocks make lines long.
constexpr size_t kRecentFileLimit = 4 << 20;

struct TRecent {
  std::vector<std::string> Lines;
  std::optional<std::filesystem::file_time_type> Modified;  // when the file exists
};
// The file's lines, trimmed to the limit; a missing file gives nothing, a damaged one nothing
// and a note to `log`.
TRecent LoadRecent(const std::filesystem::path& file, const TLogFn& log);
// Replaces the file with the lines (nothing is written for no lines). False on failure,
// noted to `log`.
bool SaveRecent(const std::filesystem::path& file, const std::vector<std::string>& lines,
                const TLogFn& log);
// Drops the oldest lines down to kRecentLines, keeping the header of the oldest remaining
// bodies and never leaving a header without bodies at the top.
void TrimRecent(std::vector<std::string>& lines);
// The view lines of a newly opened window: the recent lines without their letter between the
// "show history" link (`historyline0` with %message% = `text`) and separators; nothing when
// there is no recent line.
std::vector<std::string> RecentViewLines(const std::vector<std::string>& recent,
                                         std::string_view historyline0, std::string_view text);
extern const std::string_view kRecentSeparator;

}  // namespace quillet::chat
