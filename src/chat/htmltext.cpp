/*
 * Text services built on ForEachRun. The tag callback copies, rewrites or drops each tag; the run
 * callback decodes entities, scans the plain text and writes it back escaped. Emoticon conversion
 * fills a TEmoticonMatcher trie, sender list first, and replaces matches with img elements. Link
 * detection wraps addresses in "#url" anchors. SanitizeXhtml rebuilds allowed elements with
 * filtered styles and keeps its own stack of open elements. OpenElements and HtmlToPlainText use
 * the same scan to count elements or gather text.
 */
#include "chat/htmltext.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <unordered_set>

#include "xml/xmlobject.h"

namespace quillet::chat {

using xml::AppendEscapedXML;
using xml::EscapeXML;

namespace {

// Longest entity we try to decode ("&#x10FFFF;" and the named ones fit).
constexpr size_t kMaxEntity = 12;

// The size test comes first, so substr never starts past the end; pos must not exceed the text's
// size.
bool StartsWithIgnoreCase(std::string_view text, size_t pos, std::string_view prefix) {
  return text.size() - pos >= prefix.size() &&
         xml::EqualsIgnoreCase(text.substr(pos, prefix.size()), prefix);
}

// The byte count is taken from the lead byte, clipped to the bytes left. Continuation and invalid
// bytes count as one, so scanning always advances. Example: 0xC3 gives 2.
size_t Utf8Length(std::string_view text, size_t pos) {
  const uint8_t c = uint8_t(text[pos]);
  const size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - pos);
}

// The link characters: ASCII ones, and the accented vowels of the Hungarian code page.
bool IsLinkChar(std::string_view ch) {
  if (ch.size() == 1) {
    const char c = ch[0];
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::string_view("#%&()+-./:=?_").find(c) != std::string_view::npos;
  }
  // A multi-byte character is looked up by its UTF-8 bytes.
  static const std::unordered_set<std::string_view> accented = {
      "Á", "É", "Í", "Ó", "Ő", "Ö", "Ű", "Ü", "á", "é", "í", "ó", "ő", "ö", "ű", "ü"};
  return accented.count(ch) != 0;
}

void AppendImg(std::string& out, std::string_view source, std::string_view name,
               std::string_view code, const TEmoticon* sized) {
  out += "<img src=\"";
  out += source;
  AppendEscapedXML(out, name);
  out += "\" Alt=\"";
  AppendEscapedXML(out, code);
  if (sized) {
    int w, h;
    DisplaySize(sized->Width, sized->Height, w, h);
    out += "\" Width=\"" + std::to_string(w) + "\" Height=\"" + std::to_string(h);
  }
  // Closes whichever attribute was written last, Alt or Height.
  out += "\" align=\"absmiddle\">";
}

}  // namespace

void TEmoticonMatcher::Add(const Candidate& c) {
  if (c.code.empty()) return;
  int32_t node = 0;
  for (char ch : c.code) {
    // Edge key: the parent node's index shifted left by 8, OR'd with the byte. A new child takes
    // the next index, and best_ grows with it; entry 0 is the root.
    const uint64_t key = uint64_t(node) << 8 | uint8_t(ch);
    auto [it, added] = edges_.try_emplace(key, int32_t(best_.size()));
    if (added) best_.push_back(-1);
    node = it->second;
  }
  // Only the earliest candidate ending at a node is recorded. A later duplicate code is still
  // stored but is never returned by Match.
  if (best_[size_t(node)] < 0) best_[size_t(node)] = int32_t(candidates_.size());
  candidates_.push_back(c);
}

const TEmoticonMatcher::Candidate* TEmoticonMatcher::Match(std::string_view text,
                                                           size_t pos) const {
  int32_t node = 0, best = -1;
  // Follows the trie as far as the text allows and keeps the lowest candidate index seen, not the
  // longest code. Example: with ":" added before ":)", the text ":)" matches ":".
  for (size_t i = pos; i < text.size(); ++i) {
    auto it = edges_.find(uint64_t(node) << 8 | uint8_t(text[i]));
    if (it == edges_.end()) break;
    node = it->second;
    const int32_t here = best_[size_t(node)];
    if (here >= 0 && (best < 0 || here < best)) best = here;
  }
  // Points into candidates_, so a later Add may reallocate the vector and invalidate it.
  return best < 0 ? nullptr : &candidates_[size_t(best)];
}

std::string DecodeText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t start = 0;
  for (size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
    // Looks for ';' only within kMaxEntity bytes of '&'; a longer sequence stays as text.
    const size_t length = raw.substr(amp, kMaxEntity).find(';');
    if (length == std::string_view::npos) continue;
    const size_t semi = amp + length;
    try {
      // The pending text is appended only after decoding succeeds. Setting amp to semi makes the
      // next search start after the ';'.
      std::string decoded = xml::UnescapeXML(raw.substr(amp, semi + 1 - amp));
      out.append(raw, start, amp - start);
      out += decoded;
      start = semi + 1;
      amp = semi;
    } catch (const xml::EConvertError&) {
      // not an entity we know: its characters are text
    }
  }
  out.append(raw, start);
  return out;
}

std::string EmoListText(const TEmoList& list) {
  std::string out;
  for (const auto& l : list) out += l.Code + "=" + l.Hash + "\n";
  return out;
}

TEmoList ParseEmoList(std::string_view text) {
  TEmoList list;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // rfind splits at the last '=', so a code may contain '='. Example: "a=b=HASH" gives code
    // "a=b". An empty code (eq == 0) or an invalid hash drops the line.
    const size_t eq = line.rfind('=');
    if (eq == 0 || eq == std::string_view::npos || !IsPictureHash(line.substr(eq + 1))) continue;
    list.push_back({std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
  }
  return list;
}

TConvertedText ConvertEmoticons(std::string_view html, const TEmoticonTable& table,
                                const TEmoticonOptions& options, bool standard_only,
                                const TEmoList* sender) {
  TEmoticonMatcher matcher;
  if (sender && options.Custom) {
    // Sender lines are added first, so at equal positions they beat table codes. Candidates view
    // strings owned by the list and the table, which outlive the matcher within this call.
    for (const auto& line : *sender) matcher.Add({line.Code, nullptr, &line, false});
  }
  const auto& entries = table.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool standard = i < table.StandardCount();
    // The first StandardCount entries are standard. They are skipped when Standard is off; custom
    // entries are skipped when Custom is off or standard_only is set.
    if (standard ? !options.Standard : (!options.Custom || standard_only)) continue;
    for (const auto& code : entries[i].Codes) matcher.Add({code, &entries[i], nullptr, standard});
  }
  TConvertedText result;
  std::string& out = result.Html;
  out.reserve(html.size());
  std::unordered_set<std::string_view> listed;
  auto tag = [&](std::string_view t) { out += t; };
  auto run = [&](std::string_view raw) {
    const std::string text = DecodeText(raw);
    size_t plain = 0, pos = 0;
    while (pos < text.size()) {
      const TEmoticonMatcher::Candidate* c = matcher.Match(text, pos);
      if (!c) {
        // No code starts here; the byte stays in the pending plain text.
        ++pos;
        continue;
      }
      AppendEscapedXML(out, std::string_view(text).substr(plain, pos - plain));
      if (c->line) {
        AppendImg(out, "*emoticon", c->line->Hash, c->code, nullptr);
      } else if (c->standard) {
        // Standard pictures are named by the code itself.
        AppendImg(out, "*emoint", c->code, c->code, c->entry);
      } else {
        AppendImg(out, "*emoticon", c->entry->Hash, c->code, c->entry);
        // Each custom code is listed at most once per conversion, however often it appears.
        if (listed.insert(c->code).second) {
          result.EmoticonList += "<icon text=\"" + EscapeXML(c->code) + "\" hash=\"" +
                                 c->entry->Hash + "\" width=\"" + std::to_string(c->entry->Width) +
                                 "\" height=\"" + std::to_string(c->entry->Height) + "\"/>";
        }
      }
      pos += c->code.size();
      plain = pos;
    }
    AppendEscapedXML(out, std::string_view(text).substr(plain));
  };
  // Tags pass through unchanged; only text runs are rewritten.
  ForEachRun(html, tag, run);
  return result;
}

std::string DetectLinks(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  auto tag = [&](std::string_view t) { out += t; };
  auto run = [&](std::string_view raw) {
    const std::string text = DecodeText(raw);
    const std::string_view t = text;
    size_t plain = 0, pos = 0;
    while (pos + 1 < t.size()) {
      if (!StartsWithIgnoreCase(t, pos, "http://") && !StartsWithIgnoreCase(t, pos, "https://") &&
          !StartsWithIgnoreCase(t, pos, "www.")) {
        // Steps over whole UTF-8 characters, so an address never starts inside one.
        pos += Utf8Length(t, pos);
        continue;
      }
      size_t end = pos;
      while (end < t.size()) {
        const size_t n = Utf8Length(t, end);
        if (!IsLinkChar(t.substr(end, n))) break;
        end += n;
      }
      const std::string_view link = t.substr(pos, end - pos);
      // A candidate without a '.', with "..", or ending in '.' is not linked; scanning then moves
      // one character on.
      if (link.find('.') == std::string_view::npos || link.find("..") != std::string_view::npos ||
          link.ends_with('.')) {
        pos += Utf8Length(t, pos);
        continue;
      }
      AppendEscapedXML(out, t.substr(plain, pos - plain));
      // Escaped in the attribute too: the view decodes it back to the address.
      out += "<a href=\"#url";
      AppendEscapedXML(out, link);
      out += "\">";
      AppendEscapedXML(out, link);
      out += "</a>";
      // Scanning resumes after the linked address.
      pos = plain = end;
    }
    AppendEscapedXML(out, t.substr(plain));
  };
  ForEachRun(html, tag, run);
  return out;
}

namespace {

constexpr std::string_view kKeptElements[] = {"br", "p", "span",   "b",  "i",
                                              "u",  "s", "strong", "em", "strike"};
constexpr std::string_view kKeptStyles[] = {"color",           "font-weight", "font-style",
                                            "font-size",       "font-family", "text-decoration",
                                            "background-color"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}

// The value of attribute `name` in a tag's text, decoded; empty when absent.
std::string TagAttribute(std::string_view tag, std::string_view name) {
  // Attribute parsing starts after the element name.
  size_t i = tag.find_first_of(" \t\r\n/>");
  while (i < tag.size()) {
    while (i < tag.size() && (std::isspace(uint8_t(tag[i])) || tag[i] == '/')) ++i;
    const size_t n = i;
    while (i < tag.size() && tag[i] != '=' && tag[i] != '>' && !std::isspace(uint8_t(tag[i]))) ++i;
    const std::string attr = Lower(tag.substr(n, i - n));
    // An empty name (the '>' or the end) stops the scan.
    if (attr.empty()) break;
    // An attribute without '=' has no value and is skipped.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    std::string_view value;
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      const size_t close = tag.find(tag[i], i + 1);
      // An unclosed quote ends the scan.
      if (close == std::string_view::npos) break;
      value = tag.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      const size_t end = tag.find_first_of(" \t\r\n>", i);
      value = tag.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      // When no delimiter follows, end is npos, which ends the loop.
      i = end;
    }
    // Names are compared lowercased, so callers pass name in lowercase; the first match wins.
    if (attr == name) return DecodeText(value);
  }
  return {};
}

// Declarations of the kept properties whose values hold no function, escape or markup.
std::string SafeStyle(std::string_view style) {
  std::string out;
  while (!style.empty()) {
    const size_t semi = style.find(';');
    std::string_view decl = style.substr(0, semi);
    style = semi == std::string_view::npos ? std::string_view() : style.substr(semi + 1);
    const size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    auto trim = [](std::string_view v) {
      while (!v.empty() && std::isspace(uint8_t(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(uint8_t(v.back()))) v.remove_suffix(1);
      return v;
    };
    const std::string property = Lower(trim(decl.substr(0, colon)));
    const std::string_view value = trim(decl.substr(colon + 1));
    // Values may hold only letters, digits, space and " #%,.-_'", so parentheses, colons,
    // semicolons and angle brackets drop the declaration. Example: "color: red; background-color:
    // url(x)" gives "color: red; ".
    if (std::find(std::begin(kKeptStyles), std::end(kKeptStyles), property) ==
            std::end(kKeptStyles) ||
        value.empty() || value.size() > 64 || !std::all_of(value.begin(), value.end(), [](char c) {
          return std::isalnum(uint8_t(c)) ||
                 std::string_view(" #%,.-_'").find(c) != std::string_view::npos;
        }))
      continue;
    out += property + ": " + std::string(value) + "; ";
  }
  return out;
}

}  // namespace

std::string SanitizeXhtml(std::string_view xhtml) {
  std::string out;
  std::vector<std::string> open;
  auto tag = [&](std::string_view t) {
    const bool closing = t.size() > 1 && t[1] == '/';
    const size_t start = closing ? 2 : 1;
    const size_t end = t.find_first_of(" \t\r\n/>", start);
    const std::string name = Lower(t.substr(start, end - start));
    // Unlisted elements lose their tag, but their text still comes through the run callback.
    if (std::find(std::begin(kKeptElements), std::end(kKeptElements), name) ==
        std::end(kKeptElements))
      return;
    if (name == "br") {
      // br is written self-closed; a "</br>" is dropped.
      if (!closing) out += "<br/>";
      return;
    }
    if (closing) {
      // Closes the most recent open element of that name, along with every element opened after
      // it. Example: with [b, i] open, "</b>" writes "</i></b>" and leaves none open.
      const auto it = std::find(open.rbegin(), open.rend(), name);
      // A closing tag with no matching open element is dropped.
      if (it == open.rend()) return;
      for (auto i = open.rbegin(); i != it + 1; ++i) out += "</" + *i + ">";
      open.resize(size_t(open.rend() - it) - 1);
      return;
    }
    const std::string style = SafeStyle(TagAttribute(t, "style"));
    out += "<" + name + (style.empty() ? "" : " style=\"" + EscapeXML(style) + "\"") + ">";
    // A self-closing tag such as "<b/>" becomes an empty pair and is not pushed.
    if (t.size() > 2 && t[t.size() - 2] == '/') {
      out += "</" + name + ">";
    } else {
      open.push_back(name);
    }
  };
  ForEachRun(xhtml, tag, [&](std::string_view raw) { AppendEscapedXML(out, DecodeText(raw)); });
  // Whatever is still open is closed innermost first, so the result is balanced.
  for (auto i = open.rbegin(); i != open.rend(); ++i) out += "</" + *i + ">";
  return out;
}

int OpenElements(std::string_view html) {
  static constexpr std::string_view kEmpty[] = {"area",  "base",   "br",    "col",  "embed",
                                                "hr",    "img",    "input", "link", "meta",
                                                "param", "source", "wbr"};
  int open = 0;
  auto tag = [&](std::string_view t) {
    // Tags from ForEachRun are at least two bytes, so t[1] exists. Declarations, processing
    // instructions and "/>" tags are not counted.
    if (t[1] == '!' || t[1] == '?' || t.ends_with("/>")) return;
    const bool closing = t[1] == '/';
    const size_t start = closing ? 2 : 1;
    const std::string name = Lower(t.substr(start, t.find_first_of(" \t\r\n/>", start) - start));
    if (std::find(std::begin(kEmpty), std::end(kEmpty), name) != std::end(kEmpty)) return;
    // Every closing tag counts down, matched or not, so the result can be negative.
    open += closing ? -1 : 1;
  };
  // Comments first: tags inside them are none.
  for (size_t at = 0; at < html.size();) {
    // Each stretch between comments is scanned separately. An unterminated comment runs to the end
    // of the text.
    const size_t from = html.find("<!--", at);
    ForEachRun(html.substr(at, from == std::string_view::npos ? from : from - at), tag,
               [](std::string_view) {});
    if (from == std::string_view::npos) break;
    const size_t to = html.find("-->", from + 4);
    at = to == std::string_view::npos ? html.size() : to + 3;
  }
  return open;
}

std::string HtmlToPlainText(std::string_view html) {
  std::string out;
  ForEachRun(
      html, [](std::string_view) {}, [&](std::string_view raw) { out += DecodeText(raw); });
  return out;
}

}  // namespace quillet::chat
