// Text services over message HTML: emoticon codes to pictures, web addresses to links, HTML
// to plain text. Each works on the text runs between tags; a run is decoded, scanned and
// written escaped again, so what a peer typed reaches the view as text, never as markup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/emoticons.h"

namespace quillet::chat {

// Entities decoded where they are known (the five XML ones and numeric references); an
// unknown or broken one stays as its characters, so a peer's "&nbsp" is shown, not fatal.
std::string DecodeText(std::string_view raw);

// Calls tag(text) for every tag, "<" to the first ">" outside a quoted attribute value, and
// run(text) for the raw text between them. A "<" that opens no complete tag (another "<"
// or the end comes first, or no name follows) is text.
template <typename Tag, typename Run>
void ForEachRun(std::string_view html, Tag&& tag, Run&& run);

// One line of a sender's emoticon list: a code and the hash of its picture.
struct TEmoListLine {
  std::string Code, Hash;
  bool operator==(const TEmoListLine&) const = default;
};
using TEmoList = std::vector<TEmoListLine>;
// The list as the text lines "code=hash" kept under "emolist" in a message record, and back
// (lines that are no code and hash are dropped).
std::string EmoListText(const TEmoList& list);
TEmoList ParseEmoList(std::string_view text);

// Codes that may match in one conversion, tried by walking a trie from each position: the
// winner is the one added first among those matching there, found in time bounded by the
// longest code, whatever the size of the table or the text.
class TEmoticonMatcher {
 public:
  struct Candidate {
    std::string_view code;
    const TEmoticon* entry;    // none for a sender's list line
    const TEmoListLine* line;  // none for a table entry
    bool standard;
  };
  // Empty codes are never added: they would match everywhere.
  void Add(const Candidate& c);
  // The first added candidate whose code starts at text[pos] and ends within the text.
  const Candidate* Match(std::string_view text, size_t pos) const;

 private:
  std::unordered_map<uint64_t, int32_t> edges_;  // node << 8 | byte -> node
  std::vector<int32_t> best_{-1};                // per node: the earliest candidate ending there
  std::vector<Candidate> candidates_;
};

// The message options "Smiley" and "Custom smiley".
struct TEmoticonOptions {
  bool Standard = true;
  bool Custom = true;
};

struct TConvertedText {
  std::string Html;
  // The custom emoticons used, as <icon …/> elements for an outgoing <emoticons> element;
  // each code once.
  std::string EmoticonList;
};

// Emoticon codes in the text runs of `html` to <img> elements. The sender's list (when
// given and custom emoticons are on) is tried first, then the table in its order; the first
// code that matches at a position wins. `standard_only` leaves the custom entries out (names
// and captions).
TConvertedText ConvertEmoticons(std::string_view html, const TEmoticonTable& table,
                                const TEmoticonOptions& options, bool standard_only = false,
                                const TEmoList* sender = nullptr);

// Web addresses ("http://", "https://", "www.") in the text runs to <a href="#url…"> links.
std::string DetectLinks(std::string_view html);

// A peer's formatted body (XHTML-IM) made fit for the view: only simple text elements
// stay (br, p, span, b, i, u, s, em, strong, strike), each written anew with at most a style
// of colour, weight, slant, decoration, size and family; closing tags close only what the
// body opened, and what it leaves open is closed at its end. Everything else, links and
// pictures included, is dropped with its text kept. Text runs come out escaped.
std::string SanitizeXhtml(std::string_view xhtml);

// Tags dropped, text runs decoded and joined.
std::string HtmlToPlainText(std::string_view html);

// How many more elements the HTML opens than it closes: a skin block spread over several
// view lines (a file offer) opens its elements on its first line and closes them on its last.
// Empty elements (br, img, …), "/>" and comments open none.
int OpenElements(std::string_view html);

// ---- implementation ----

template <typename Tag, typename Run>
void ForEachRun(std::string_view html, Tag&& tag, Run&& run) {
  // Each byte is looked at once: a "<" that opens no tag is text up to where the scan
  // stopped, and scanning goes on from there.
  size_t start = 0, i = 0;
  while (i < html.size()) {
    // As in HTML, "<" opens a tag only before a letter, "/", "!" or "?".
    const char next = i + 1 < html.size() ? html[i + 1] : ' ';
    if (html[i] != '<' || !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                            next == '/' || next == '!' || next == '?')) {
      ++i;
      continue;
    }
    char quote = 0;
    size_t end = i + 1;
    for (; end < html.size(); ++end) {
      const char c = html[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' || c == '<') {
        break;
      }
    }
    if (end >= html.size() || html[end] == '<') {
      i = end;
      continue;
    }
    if (i > start) run(html.substr(start, i - start));
    tag(html.substr(i, end + 1 - i));
    start = i = end + 1;
  }
  if (start < html.size()) run(html.substr(start));
}

}  // namespace quillet::chat
