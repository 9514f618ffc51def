/*
 * Keeps an account's conversation events in memory, newest first, and decides which of them the
 * History page shows. LoadEvents reads, inflates and parses the file, drops rows that are too old,
 * numbers the rest and sorts them; AddEvent numbers and inserts one new row. SaveEvents writes
 * everything back only when the row count differs from the one last loaded or saved. Filtered
 * applies EventPasses, which checks the row's kind against the filter switches and then the search
 * text.
 */
#include "chat/events.h"

#include <algorithm>
#include <system_error>

#include "chat/htmltext.h"

namespace fs = std::filesystem;

namespace quillet::chat {

namespace {

// ASCII-only upper-casing: other bytes, including UTF-8 sequences, stay as they are, so the search
// ignores case only for a to z.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

fs::path EventsFile(const fs::path& user_dir) {
  return user_dir / "events.log";
}

std::string_view EventDisplayName(const TEvent& e) {
  return e.UsrName.empty() ? e.JabberId : e.UsrName;
}

bool EventPasses(const TEvent& e, const TEventFilter& filter) {
  bool on = false;
  // Each kind maps to one switch; 3 to 5 fall to the video range check in default, and any other
  // number is never shown.
  switch (e.Typ) {
    case etChat:
    case etRoom:
      on = filter.Talk;
      break;
    case etFileSent:
    case etFileReceived:
      on = filter.File;
      break;
    case etCall:
      on = filter.Audio;
      break;
    default:
      on = e.Typ >= etVideoFirst && e.Typ <= etVideoLast && filter.Video;
  }
  // The kind decides first; a search only narrows rows that already pass.
  if (!on || filter.Search.empty()) return on;
  const std::string key = Upper(filter.Search);
  auto has = [&](std::string_view field) { return Upper(field).find(key) != std::string::npos; };
  if (has(e.JabberId) || has(e.UsrName) || has(e.Message)) return true;
  // File rows also match on the language text of their direction: a search found in SentFile shows
  // every sent-file row.
  return (e.Typ == etFileSent && has(filter.SentFile)) ||
         (e.Typ == etFileReceived && has(filter.RecvdFile));
}

TEventList::TEventList(TLogFn log) : log_(std::move(log)) {}

void TEventList::LoadEvents(const fs::path& file, double now, int retention_days) {
  // Cleared first, so every early return leaves an empty list with a baseline of 0.
  events_.clear();
  saved_count_ = 0;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  const std::optional<std::string> packed = ReadWholeFile(file);
  const std::optional<std::string> text = packed ? Inflate(*packed, kEventFileLimit) : std::nullopt;
  std::vector<TEvent> rows;
  if (!text || !ParseEvents(*text, rows)) {
    fs::path aside = file;
    aside += ".bad";
    fs::rename(file, aside, ec);
    if (log_) log_("Event list damaged, ignored (kept as " + aside.string() + ")");
    return;
  }
  // Date is in days, so now - Date is the age in days: with retention_days 30 a row 30.0 days old
  // is dropped and one 29.9 days old kept. Rows dated after now have a negative age and stay.
  std::erase_if(rows, [&](const TEvent& e) { return now - e.Date >= retention_days; });
  // next_id_ is not reset, so ids keep growing across loads and adds and are never reused.
  for (TEvent& e : rows) e.Id = next_id_++;
  events_ = std::move(rows);
  Sort();
  // The loaded count becomes the baseline: a save right after loading writes nothing.
  saved_count_ = events_.size();
}

bool TEventList::SaveEvents(const fs::path& file) {
  // Only the number of rows is compared with the baseline.
  if (events_.size() == saved_count_) return true;
  if (!ReplaceFile(file, Deflate(SerializeEvents(events_), 1))) {
    if (log_) log_("Event list not written: " + file.string());
    return false;
  }
  saved_count_ = events_.size();
  return true;
}

const TEvent& TEventList::AddEvent(int type, std::string_view jid, std::string_view message,
                                   std::string_view nick, double time) {
  TEvent e;
  e.Id = next_id_++;
  e.Date = time;
  e.Typ = type;
  e.JabberId = EventJid(jid);
  e.UsrName = CutChars(nick, kEventNameChars);
  // Only chat and room texts go through HtmlToPlainText; cutting happens after that, so the width
  // counts visible characters.
  const bool html = type == etChat || type == etRoom;
  e.Message = CutChars(html ? HtmlToPlainText(message) : std::string(message), kEventMessageChars);
  const int id = e.Id;
  events_.push_back(std::move(e));
  Sort();
  // Sort may move the new row, so it is found again by its id; the stable sort leaves it after
  // older rows with the same date.
  return *std::find_if(events_.begin(), events_.end(), [&](const TEvent& x) { return x.Id == id; });
}

// The pointers point into events_ and stay valid only until the list changes.
std::vector<const TEvent*> TEventList::Filtered(const TEventFilter& filter) const {
  std::vector<const TEvent*> rows;
  for (const TEvent& e : events_) {
    if (EventPasses(e, filter)) rows.push_back(&e);
  }
  return rows;
}

void TEventList::Sort() {
  // Newest first by date; stable, so equal dates keep their insertion order.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const TEvent& a, const TEvent& b) { return a.Date > b.Date; });
}

}  // namespace quillet::chat
