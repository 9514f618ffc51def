/*
 * Turns event rows into the text of the events file and back. SerializeEvents writes one
 * self-closing `event` tag per row, escaping values through Attr. ParseEvents walks the text with
 * a small hand-written tag scanner, keeps only `event` tags and builds a fresh row list that
 * replaces the caller's only when the whole text was read. Both directions share CutChars,
 * EventJid and the date-number pair, so values read back obey the same column widths.
 */
#include "chat/eventfile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "xml/xmlobject.h"

namespace quillet::chat {

namespace {

// Attribute values go out escaped, line breaks too, so any text reads back as it was.
std::string Attr(std::string_view value) {
  // EscapeXML runs first, so the character references added here for CR, LF and tab are not
  // escaped a second time.
  std::string out;
  for (char c : xml::EscapeXML(value)) {
    if (c == '\r') {
      out += "&#13;";
    } else if (c == '\n') {
      out += "&#10;";
    } else if (c == '\t') {
      out += "&#9;";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// Only ASCII letters, digits and `_-:.`; any byte above 0x7F ends a name.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == ':' || c == '.';
}

// Trailing text and out-of-range numbers both give false: "7x" and "99999999999" are refused, and
// from_chars leaves `value` unchanged on those errors.
bool ParseInt(std::string_view text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Counts characters by lead bytes: after each byte it also skips the continuation bytes
// (10xxxxxx), so a multibyte sequence is never split. "éx" (C3 A9 78) with chars 1 gives the two
// bytes of "é"; chars 0 gives an empty string.
std::string CutChars(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// With no slash, find gives npos and substr keeps the whole JID; "a@b/phone" becomes "a@b".
std::string EventJid(std::string_view jid) {
  return CutChars(jid.substr(0, jid.find('/')), kEventJidChars);
}

// %.15g keeps up to 15 significant digits and drops trailing zeros: 45000.5 gives "45000,5", 45000
// gives "45000".
std::string FormatDateNumber(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  std::string out = buf;
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

// from_chars reads only the point form, so commas become points first; "45000,5" and "45000.5"
// both give 45000.5. Text such as "inf" parses but fails the isfinite check.
bool ParseDateNumber(std::string_view text, double& value) {
  std::string s(text);
  std::replace(s.begin(), s.end(), ',', '.');
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(value);
}

std::string SerializeEvents(const std::vector<TEvent>& events) {
  std::string out;
  for (const TEvent& e : events) {
    // Attributes are separated by carriage returns, which the parser's IsSpace accepts. Id is not
    // written; LoadEvents numbers rows anew. message and nick are left out when empty, and read
    // back as empty strings.
    out += "<event\rdate=\"" + FormatDateNumber(e.Date) + "\"\rtype=\"" + std::to_string(e.Typ) +
           "\"\rjabberid=\"" + Attr(e.JabberId) + "\"\r";
    if (!e.Message.empty()) out += "message=\"" + Attr(e.Message) + "\"\r";
    if (!e.UsrName.empty()) out += "nick=\"" + Attr(e.UsrName) + "\"\r";
    out += "/>\r";
  }
  return out;
}

// Rows collect in a local vector, so `events` is untouched whenever false is returned.
bool ParseEvents(std::string_view text, std::vector<TEvent>& events) {
  std::vector<TEvent> rows;
  size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < text.size() && IsNameChar(text[j])) ++j;
    const std::string_view name = text.substr(i + 1, j - i - 1);
    if (name.empty()) {  // end tags, comments, declarations
      i = text.find('>', j);
      // An end tag or declaration with no later '>' makes the text damaged.
      if (i == std::string_view::npos) return false;
      continue;
    }
    TEvent e;
    bool has_date = false, has_type = false;
    // Attributes of every tag are checked, so a malformed attribute in a tag other than `event`
    // also fails the whole text.
    for (;;) {
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (j >= text.size()) return false;
      if (text[j] == '>') {
        ++j;
        break;
      }
      if (text.substr(j).starts_with("/>")) {
        j += 2;
        break;
      }
      const size_t a = j;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      const std::string_view attr = text.substr(a, j - a);
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (attr.empty() || j >= text.size() || text[j] != '=') return false;
      ++j;
      while (j < text.size() && IsSpace(text[j])) ++j;
      if (j >= text.size() || (text[j] != '"' && text[j] != '\'')) return false;
      // The value ends at the next copy of its opening quote, so it may contain the other quote
      // kind.
      const size_t close = text.find(text[j], j + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view raw = text.substr(j + 1, close - j - 1);
      j = close + 1;
      if (name != "event") continue;
      // Unknown attributes are ignored; a repeated one overwrites the earlier value.
      if (attr == "date") {
        if (!ParseDateNumber(raw, e.Date)) return false;
        has_date = true;
      } else if (attr == "type") {
        if (!ParseInt(raw, e.Typ)) return false;
        has_type = true;
      } else if (attr == "jabberid") {
        e.JabberId = EventJid(xml::DecodedAttribute(raw));
      } else if (attr == "nick") {
        e.UsrName = CutChars(xml::DecodedAttribute(raw), kEventNameChars);
      } else if (attr == "message") {
        e.Message = CutChars(xml::DecodedAttribute(raw), kEventMessageChars);
      }
    }
    i = j;
    if (name != "event") continue;
    // An event lacking date or type counts as damage, not as a row to skip.
    if (!has_date || !has_type) return false;
    rows.push_back(std::move(e));
  }
  events = std::move(rows);
  return true;
}

}  // namespace quillet::chat
