// The conversation events of an account (conversations started, files sent and received,
// calls): the rows of the main window's History page, kept as a zlib stream in events.log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chat/eventfile.h"
#include "chat/zstore.h"

namespace quillet::chat {

// The name column: the JID when the event has no name.
std::string_view EventDisplayName(const TEvent& e);

// The four filter menu items (all on at start) and the search box.
struct TEventFilter {
  bool Talk = true, File = true, Video = true, Audio = true;
  std::string Search;
  // The language texts `sentfile` and `recvdfile`, searched for file rows too.
  std::string SentFile, RecvdFile;
};
bool EventPasses(const TEvent& e, const TEventFilter& filter);

// The file below an account's folder.
std::filesystem::path EventsFile(const std::filesystem::path& user_dir);

class TEventList {
 public:
  explicit TEventList(TLogFn log = {});

  // Reads `file` (events.log below the account's folder; a missing one gives no rows). Rows whose
  // age at `now` is `retention_days` or more are dropped. A damaged file gives no rows, a note to
  // the log, and is kept aside as events.log.bad so the next save does not destroy what may still
  // be read from it.
  void LoadEvents(const std::filesystem::path& file, double now, int retention_days);
  // Writes all rows when their number changed since the load or the last save. False when
  // that write failed.
  bool SaveEvents(const std::filesystem::path& file);
  // Appends a row and keeps the list newest first; the row is valid until the next change.
  // Texts of chat and room rows are message HTML: their tags are removed and entities
  // decoded. File paths and call texts are kept as they are.
  const TEvent& AddEvent(int type, std::string_view jid, std::string_view message,
                         std::string_view nick, double time);

  const std::vector<TEvent>& Events() const { return events_; }
  std::vector<const TEvent*> Filtered(const TEventFilter& filter) const;

 private:
  void Sort();
  TLogFn log_;
  std::vector<TEvent> events_;
  size_t saved_count_ = 0;
  int next_id_ = 1;
};

}  // namespace quillet::chat
