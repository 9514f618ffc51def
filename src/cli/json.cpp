/*
 * Turns text and XML element trees into JSON and holds the small output helpers the command-line
 * tool uses. AppendJsonString escapes quotes, backslashes and control bytes, checks each byte
 * sequence with Utf8Length and replaces invalid ones. AppendElementFields writes an element's name
 * and attributes and, when asked, its text and nested children by walking the tree with an
 * explicit stack. AppendElementJson and StanzaLine wrap those fields in braces. The rest print
 * flushed lines to stdout, report failures on stderr and map enum values to their names.
 */
#include "cli/json.h"

#include <cstdio>
#include <vector>

namespace quillet::cli {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  // Reads a byte as unsigned so the range tests below work where char is signed.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are never accepted as lead bytes, because they could only start an overlong
  // encoding of an ASCII value; bytes from 0xF5 up and stray continuation bytes (0x80 to 0xBF)
  // take the final branch and yield 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so a truncated "\xE2\x82" becomes two
  // replacement characters, one per byte.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Builds the code point six bits at a time. For "\xE2\x82\xAC": 0x02, then 0x82, then (0x82 <<
    // 6) | 0x2C = 0x20AC, length 3.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, surrogates (for example "\xED\xA0\x80" decodes to
  // 0xD800) and values above 0x10FFFF.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      }
      ++i;
    } else if (size_t len = Utf8Length(text, i)) {
      out.append(text, i, len);
      i += len;
    } else {
      // Only the one offending byte is replaced. Scanning resumes at the next byte, which may
      // start a valid sequence.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void AppendElementJson(std::string& out, const xml::TXMLObject& e) {
  out += '{';
  AppendElementFields(out, e, true);
  out += '}';
}

namespace {

void AppendNameAndAttributes(std::string& out, const xml::TXMLObject& e) {
  out += "\"name\":";
  AppendJsonString(out, e.Name);
  out += ",\"attributes\":{";
  bool first = true;
  for (const auto& [name, value] : e.Attributes()) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, name);
    out += ':';
    // Attribute values are passed through xml::DecodedAttribute before escaping.
    AppendJsonString(out, xml::DecodedAttribute(value));
  }
  out += '}';
}

// Leaves the children array open. The caller must close it with ']' and then close the object with
// '}'.
void OpenContent(std::string& out, const xml::TXMLObject& e) {
  out += ",\"text\":";
  AppendJsonString(out, e.Text);
  out += ",\"children\":[";
}

}  // namespace

void AppendElementFields(std::string& out, const xml::TXMLObject& e, bool content) {
  AppendNameAndAttributes(out, e);
  if (!content) return;
  // An explicit stack rather than recursion: a tree built in code may be of any depth.
  struct Frame {
    const xml::TXMLObject* node;
    size_t next;
  };
  OpenContent(out, e);
  std::vector<Frame> stack{{&e, 0}};
  while (!stack.empty()) {
    // top is a reference into the vector, so it must not be used after the push_back below, which
    // may reallocate.
    Frame& top = stack.back();
    auto children = top.node->Children();
    // All children of this node are written. For an element with one childless child, the output
    // ends with ,"children":[{…,"children":[]}] and only the outermost ']' is left without a '}'.
    if (top.next == children.size()) {
      out += ']';
      stack.pop_back();
      if (!stack.empty()) out += '}';  // the caller closes the outermost object
      continue;
    }
    // A comma separates siblings. next counts the children already written at this level.
    if (top.next > 0) out += ',';
    const xml::TXMLObject& child = *children[top.next++];
    out += '{';
    AppendNameAndAttributes(out, child);
    OpenContent(out, child);
    stack.push_back({&child, 0});
  }
}

void PrintLine(const std::string& line) {
  // Flushes each line so a reader on a pipe gets every event as soon as it is printed.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Fail(const std::string& reason) {
  std::fprintf(stderr, "quillet-cli: %s\n", reason.c_str());
  // The return value is meant to be the process exit status.
  return 1;
}

std::string Json(const std::string& text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string StanzaLine(const xml::TXMLObject& e, bool content, const char* event) {
  std::string line = std::string("{\"event\":\"") + event + "\",";
  AppendElementFields(line, e, content);
  return line + "}";
}

std::string FullJid(const std::string& jid, const std::string& resource) {
  // An empty resource yields the bare JID. Otherwise the result is jid/resource.
  return resource.empty() ? jid : jid + "/" + resource;
}

const char* SubscriptionName(xmpp::TXMPPSubscription s) {
  static const char* const names[] = {"none", "to", "from", "both", "remove", "unknown"};
  // Indexed directly by the enum value, so the array order must follow TXMPPSubscription.
  return names[s];
}

const char* ShowName(xmpp::TXMPPShowType show) {
  static const char* const names[] = {"unavailable", "available", "chat",  "dnd",
                                      "away",        "xa",        "error", "unknown"};
  // Indexed directly by the TXMPPShowType value.
  return names[show];
}

}  // namespace quillet::cli
