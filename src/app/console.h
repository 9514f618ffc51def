// TConsole: what the developer console shows, kept apart from its window: the debug log,
// the stanza tree of the traffic in both directions with its search marker, and the event
// table. The window (TfmConsole) draws it and is told of changes through IConsoleView.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::xml {
class TXMLObject;
}

namespace quillet::app {

enum class TDirection : int32_t { Received = 0, Sent = 1 };

// One node of the stanza tree: an element (name and [attribute=value] pairs), or the text
// of one between '<' and '>'.
struct TConsoleNode {
  std::string caption;
  bool marked = false;  // the caption, or one below it, holds the search text
  std::vector<TConsoleNode> children;
};

// One top-level stanza as it went by. Its tree is made from the text when a view asks:
// the trees of a big account's presences took several times the room of their text.
struct TConsoleStanza {
  TDirection direction = TDirection::Received;
  std::string xml;  // serialised again from the parsed tree
  // Only for a stanza whose attribute values the text writes otherwise than they came
  // (character references, quotes): the tree as it came, since the text would change it.
  std::shared_ptr<const TConsoleNode> tree;
};

struct TLogEntry {
  std::string text;
  uint32_t color = 0;  // 0xRRGGBB
  bool exception = false;
};

enum class TEventKind : int { Paint = 0, FormCreate = 1, Other = 2 };
struct TEventRow {
  TEventKind kind;
  std::string sender, detail;
};

// Told of each entry as it is added (the oldest having been dropped already if the part
// was full), so a view may show the newest entries of each part later, in one batch.
class IConsoleView {
 public:
  virtual ~IConsoleView() = default;
  virtual void LogAdded(const TLogEntry& entry) = 0;
  virtual void StanzaAdded(const TConsoleStanza& stanza) = 0;
  virtual void MarksChanged() = 0;
  virtual void Cleared() = 0;
  virtual void EventAdded(const TEventRow& row) = 0;
};

class TConsole {
 public:
  // A long session would otherwise keep every stanza it ever saw.
  static constexpr size_t kMaxStanzas = 5000;
  // ... and their text no more than this: a big account's login alone is 5,000 presences
  // and a roster of as many items.
  static constexpr size_t kMaxStanzaBytes = 256 << 10;
  static constexpr size_t kMaxLogEntries = 5000;
  static constexpr size_t kMaxEvents = 5000;
  // Element text longer than this is cut and ends in "...".
  static constexpr size_t kMaxText = 255;

  void SetView(IConsoleView* view) { view_ = view; }

  void Log(std::string text, uint32_t color = 0, bool exception = false);
  const std::deque<TLogEntry>& LogEntries() const { return log_; }

  // Parses traffic into tree nodes; text that does not parse is logged as an exception.
  void AddTraffic(std::string_view xml, TDirection direction);
  const std::deque<TConsoleStanza>& Stanzas() const { return stanzas_; }

  // The stanza's tree, its nodes marked for the search text.
  TConsoleNode Node(const TConsoleStanza& stanza) const;

  // Marks every node whose caption contains `text` (and its ancestors); empty clears.
  void SetSearchText(std::string text);
  const std::string& SearchText() const { return search_; }

  // Every stanza serialised, one per line, and as HTML with sent ones blue and received
  // ones red.
  std::string CopyAllText() const;
  std::string CopyAllHtml() const;

  // The log and the stanza tree (the event table stays).
  void Clear();

  void AddEvent(TEventKind kind, std::string sender, std::string detail);
  const std::deque<TEventRow>& Events() const { return events_; }

 private:
  IConsoleView* view_ = nullptr;
  std::deque<TLogEntry> log_;
  std::deque<TConsoleStanza> stanzas_;
  size_t stanza_bytes_ = 0;  // of the stanzas' text
  std::deque<TEventRow> events_;
  std::string search_;
};

// The tree node of one element, as the console shows it.
TConsoleNode ConsoleNode(const xml::TXMLObject& e);

}  // namespace quillet::app
