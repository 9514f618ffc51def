// What the event list and the history browser show, apart from their widgets: the filter
// menu's items, the row texts, the empty page, and where an event's conversation was logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chatlog.h"
#include "chat/events.h"

namespace quillet::chat {

// The filter menu of the event list: one checkable item per kind, all on at start.
struct THistoryFilterItem {
  const char* Key;  // language key of the item
  bool TEventFilter::*Flag;
};
const std::vector<THistoryFilterItem>& HistoryFilterItems();
// Turns the item of `key` on or off; false for an unknown key.
bool SetFilterItem(TEventFilter& filter, std::string_view key, bool on);

// Pictures of the skin's "menuimages" list that mark a row's kind.
enum TEventImage : int {
  eiChat = 1,      // the "free for chat" bubble
  eiHistory = 9,   // rooms: the conversation log
  eiInfo = 10,     // calls
  eiSendFile = 11  // files sent and received
};
int EventImageIndex(int type);

// The time column: "YYYY/MM/DD hh:mm".
std::string EventTimeText(double date);
// The message column: file rows say "Sent file: path" / "Received file: path" with the
// language's `sentfile` / `recvdfile`, which the search finds too.
std::string EventMessageText(const TEvent& e, const TEventFilter& texts);

// Where the browser opens for an event: the month folder and the file of the JID in it,
// and the day's key "YYYY-MM-DD".
struct THistoryTarget {
  std::string Folder;
  std::string FileName;  // without extension
  std::string DayKey;
  bool operator==(const THistoryTarget&) const = default;
};
THistoryTarget HistoryTarget(std::string_view jid, double date);
// The file of a folder's list that belongs to the JID: exactly its log name, ".htm" or
// ".html" (a prefix would take "ann@host" for "an@host"); nullopt when there is none.
std::optional<size_t> FindLogFile(const std::vector<std::string>& files, std::string_view jid);
// The day of a month read back with `key`; nullopt when the month has no such day.
std::optional<size_t> FindDay(const THistoryMonth& month, std::string_view key);

// The month's document for the view, with an anchor named DayAnchor(key) at the start of every
// day section: the view scrolls to anchors, and the sections' ids are not anchors to it.
std::string DayAnchor(std::string_view key);
std::string AnchorDays(std::string text);

// The empty event list's page: the skin's `noeventhtml` with the language's texts and
// links "#set", "#hlp" and "#cht". `text` gives the language's texts.
std::string EmptyEventsPage(std::string tmpl, uint32_t line_color,
                            const std::function<std::string(std::string_view)>& text);
// What an empty page link asks for.
enum class TEventLink { None, Settings, Help, Chat };
TEventLink ParseEventLink(std::string_view href);

}  // namespace quillet::chat
