/*
 * Keeps three bounded lists for the developer console: log lines, stanzas and event rows. After
 * each change it tells the optional view. Traffic text has the stream header and close cut off, is
 * parsed into elements, and each element is stored as re-serialised text. A parsed tree is kept
 * only when re-serialising would rewrite an attribute value. Node rebuilds a tree on request and
 * marks it against the current search text. Stanzas are capped both by count and by total text
 * bytes.
 */
#include "app/console.h"

#include "xml/parser.h"
#include "xml/xmlobject.h"

namespace quillet::app {

namespace {

// Marks the nodes whose caption holds `text`, and their ancestors; true when any is.
bool Mark(TConsoleNode& node, const std::string& text) {
  bool below = false;
  // `|=` still calls Mark on every child, so every node is revisited and marks left from an
  // earlier search are cleared.
  for (TConsoleNode& c : node.children) below |= Mark(c, text);
  // With empty text the result is false at every level, which is how an empty search clears all
  // marks.
  node.marked = !text.empty() && (below || node.caption.find(text) != std::string::npos);
  return node.marked;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

TConsoleNode ConsoleNode(const xml::TXMLObject& e) {
  TConsoleNode node;
  node.caption = e.Name;
  // An element iq with type=get gets the caption "iq [type=get]".
  for (const auto& [name, value] : e.Attributes()) node.caption += " [" + name + "=" + value + "]";
  if (!e.Text.empty()) {
    std::string text = e.Text;
    // Text of 300 characters keeps its first 255 and ends in "...", 258 characters in all.
    if (text.size() > TConsole::kMaxText) text = text.substr(0, TConsole::kMaxText) + "...";
    // The text node always comes first, before the element children, and is stored unmarked.
    node.children.push_back(TConsoleNode{"<" + text + ">", false, {}});
  }
  for (const auto& c : e.Children()) node.children.push_back(ConsoleNode(*c));
  return node;
}

void TConsole::Log(std::string text, uint32_t color, bool exception) {
  log_.push_back(TLogEntry{std::move(text), color, exception});
  // The oldest entry is dropped before the view is told, so back() is always the entry just added.
  if (log_.size() > kMaxLogEntries) log_.pop_front();
  if (view_) view_->LogAdded(log_.back());
}

void TConsole::AddTraffic(std::string_view xml, TDirection direction) {
  // The stream's own header and end are not stanzas.
  if (size_t header = xml.find("<stream:stream"); header != std::string_view::npos) {
    size_t end = xml.find('>', header);
    // With no '>' in this chunk, the header is not closed here, so the whole chunk is dropped.
    xml = end == std::string_view::npos ? std::string_view() : xml.substr(end + 1);
  }
  if (size_t close = xml.find("</stream:stream>"); close != std::string_view::npos) {
    // Anything after the close tag is dropped as well.
    xml = xml.substr(0, close);
  }
  // A chunk that was only a header, or only whitespace, records nothing.
  if (xml.find_first_not_of(" \t\r\n") == std::string_view::npos) return;
  std::vector<std::unique_ptr<xml::TXMLObject>> elements;
  try {
    elements = xml::ParseFragment(xml);
  } catch (const std::exception&) {
    // The whole chunk is logged, with its direction, in red as an exception. No stanza is added
    // for it.
    Log(std::string(direction == TDirection::Received ? "incoming" : "outgoing") +
            " xml tree build exception at " + std::string(xml),
        0xFF0000, true);
    return;
  }
  for (const auto& e : elements) {
    TConsoleStanza s;
    s.direction = direction;
    bool as_sent = true;
    e->ForEachNode([&as_sent](const xml::TXMLObject& n, size_t) {
      // Checks stop at the first attribute that AttributeForSending would write differently; the
      // nodes after it see as_sent false and skip their loops.
      for (size_t i = 0; i < n.AttributeCount() && as_sent; ++i)
        as_sent = xml::AttributeForSending(n.AttributeValue(i)) == n.AttributeValue(i);
    });
    // The tree is made here, before EncodeParsedTree changes the element.
    if (!as_sent) s.tree = std::make_shared<const TConsoleNode>(ConsoleNode(*e));
    xml::EncodeParsedTree(*e);  // shown decoded, copied as XML again
    s.xml = e->GetXML();
    s.xml.shrink_to_fit();  // written by appending: up to twice its length otherwise
    stanza_bytes_ += s.xml.size();
    stanzas_.push_back(std::move(s));
    // The newest stanza always stays, even when it alone passes the byte limit: a single 300 KiB
    // stanza is kept as the only entry.
    while (stanzas_.size() > kMaxStanzas ||
           (stanza_bytes_ > kMaxStanzaBytes && stanzas_.size() > 1)) {
      // Keeps stanza_bytes_ equal to the total text size of what remains.
      stanza_bytes_ -= stanzas_.front().xml.size();
      stanzas_.pop_front();
    }
    if (view_) view_->StanzaAdded(stanzas_.back());
  }
}

TConsoleNode TConsole::Node(const TConsoleStanza& stanza) const {
  TConsoleNode node;
  if (stanza.tree) {
    // The stored tree is shared, so marking works on a copy and marks never stay on it.
    node = *stanza.tree;
    Mark(node, search_);
    return node;
  }
  try {
    // Parsing the text again gives back the decoded tree it was written from.
    const auto elements = xml::ParseFragment(stanza.xml);
    // Only the first parsed element becomes the node.
    if (!elements.empty()) node = ConsoleNode(*elements.front());
  } catch (const std::exception&) {
    // Text that no longer parses becomes a single node with the raw text as its caption.
    node.caption = stanza.xml;
  }
  Mark(node, search_);
  return node;
}

void TConsole::SetSearchText(std::string text) {
  search_ = std::move(text);
  // Nothing is marked here; Node marks each tree when the view asks for it again.
  if (view_) view_->MarksChanged();
}

std::string TConsole::CopyAllText() const {
  std::string out;
  for (const TConsoleStanza& s : stanzas_) out += s.xml + "\n";
  return out;
}

std::string TConsole::CopyAllHtml() const {
  std::string out = "<html><body>";
  for (const TConsoleStanza& s : stanzas_) {
    out +=
        s.direction == TDirection::Sent ? "<font color=\"#0000FF\">" : "<font color=\"#FF0000\">";
    // Escapes <, > and & so the stanza text shows literally inside the font element.
    AppendHtmlEscaped(out, s.xml);
    out += "</font><br>";
  }
  return out + "</body></html>";
}

void TConsole::Clear() {
  log_.clear();
  stanzas_.clear();
  // Resets the byte count to match the now empty stanza list.
  stanza_bytes_ = 0;
  if (view_) view_->Cleared();
}

void TConsole::AddEvent(TEventKind kind, std::string sender, std::string detail) {
  events_.push_back(TEventRow{kind, std::move(sender), std::move(detail)});
  if (events_.size() > kMaxEvents) events_.pop_front();
  if (view_) view_->EventAdded(events_.back());
}

}  // namespace quillet::app
