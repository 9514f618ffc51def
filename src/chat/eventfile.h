// The events file's format: a zlib stream of `event` records with their attributes. Apart
// from the list so the reader can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::chat {

// Event kinds as stored in the file's `type`.
enum TEventType : int {
  etChat = 0,          // first own message of a chat window
  etFileSent = 1,      // a file was sent
  etFileReceived = 2,  // a file was received
  etVideoFirst = 3,    // 3 to 5: video calls, shown under their filter; nothing records them
  etVideoLast = 5,
  etCall = 6,  // a voice call placed or offered
  etRoom = 7,  // first own message of a group chat window
};

// Column widths of a row, in characters; longer values are cut.
constexpr size_t kEventJidChars = 64;
constexpr size_t kEventNameChars = 64;
constexpr size_t kEventMessageChars = 92;
// Largest inflated events file accepted.
constexpr size_t kEventFileLimit = 64 << 20;

struct TEvent {
  int Id = 0;
  double Date = 0;  // date-time number (days since 30 December 1899)
  int Typ = etChat;
  std::string JabberId, UsrName, Message;
  bool operator==(const TEvent&) const = default;
};

// The first `chars` characters (UTF-8 sequences) of the text.
std::string CutChars(std::string_view s, size_t chars);
// The JID column: without resource, cut to its width.
std::string EventJid(std::string_view jid);

// A date-time number as the file writes it (comma as decimal separator) and back (comma or
// point); a malformed or non-finite number gives false.
std::string FormatDateNumber(double value);
bool ParseDateNumber(std::string_view text, double& value);

// The records of the rows (values escaped, line breaks too), and rows from records: every
// `event` tag, other tags skipped; false for a damaged text (a tag cut short, an attribute
// without a quoted value, an event without a valid date and type). Values are cut to the
// column widths and a JID loses its resource.
std::string SerializeEvents(const std::vector<TEvent>& events);
bool ParseEvents(std::string_view text, std::vector<TEvent>& events);

}  // namespace quillet::chat
