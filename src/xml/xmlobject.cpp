/*
 * Keeps an XML element tree in which each TXMLObject owns its children through unique_ptr and
 * points back to its parent. AddChild gives each child a level one above its parent's. Attributes
 * sit in an ordered list that is searched without regard to ASCII case; AddAttribute and
 * SetAttribute never store an empty value, and values are written back exactly as stored.
 * Serializing, destroying and cloning use explicit stacks instead of recursion, so a deep tree
 * cannot exhaust the call stack. The free functions convert between raw and entity-encoded text,
 * decode numeric references to UTF-8 and prepare parsed trees for sending.
 */
#include "xml/xmlobject.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillet::xml {

namespace {

// Static, so GetAttribute can return a reference to it for a missing name.
const std::string kEmpty;

// Folds only ASCII A to Z; every other byte, including those of UTF-8 sequences, compares exactly.
inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The returned pointer is owned by children_ and stays valid as the vector grows, since only the
// unique_ptr moves, until the child is erased or released.
TXMLObject* TXMLObject::AddChild(std::string name) {
  auto child = std::make_unique<TXMLObject>(std::move(name));
  child->parent_ = this;
  child->level_ = level_ + 1;
  children_.push_back(std::move(child));
  return children_.back().get();
}

TXMLObject* TXMLObject::GetChild(std::ptrdiff_t index) const {
  // Negative or past-the-end indexes give nullptr rather than throwing.
  if (index < 0 || size_t(index) >= children_.size()) return nullptr;
  return children_[size_t(index)].get();
}

TXMLObject* TXMLObject::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    // Exact, case-sensitive match; the first of several equal names wins.
    if (c->Name == name) return c.get();
  }
  return nullptr;
}

// Erasing the owner frees the child's whole subtree; a pointer that is not a direct child raises
// EXMLError.
void TXMLObject::DeleteChild(TXMLObject* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const auto& c) { return c.get() == child; });
  if (it == children_.end()) throw EXMLError("parent node index not found");
  children_.erase(it);
}

std::unique_ptr<TXMLObject> TXMLObject::Detach() {
  // A node without a parent returns nullptr and stays where it is; otherwise ownership moves to
  // the caller and the back-pointer is cleared.
  if (!parent_) return nullptr;
  auto& list = parent_->children_;
  auto it =
      std::find_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; });
  if (it == list.end()) throw EXMLError("parent node index not found");
  std::unique_ptr<TXMLObject> self = std::move(*it);
  list.erase(it);
  parent_ = nullptr;
  return self;
}

std::vector<std::unique_ptr<TXMLObject>> TXMLObject::ReleaseChildren() {
  // Each child's back-pointer is cleared before the list is handed over, so none points at this
  // node once it is freed; children_ is left empty.
  for (auto& c : children_) c->parent_ = nullptr;
  return std::exchange(children_, {});
}

const std::string& TXMLObject::GetAttribute(std::string_view name) const {
  for (const auto& a : attributes_) {
    // The first case-insensitive match wins. A missing name yields the empty string, which cannot
    // be mistaken for a value set through AddAttribute or SetAttribute.
    if (EqualsIgnoreCase(a.first, name)) return a.second;
  }
  return kEmpty;
}

std::string TXMLObject::Attr(std::string_view name) const {
  return DecodedAttribute(GetAttribute(name));
}

void TXMLObject::SetAttribute(std::string_view name, std::string_view value) {
  auto it = std::find_if(attributes_.begin(), attributes_.end(),
                         [name](const Attribute& a) { return EqualsIgnoreCase(a.first, name); });
  // An empty value removes the first match. A match keeps its stored name spelling and takes the
  // new value; otherwise the pair is appended.
  if (value.empty()) {
    if (it != attributes_.end()) attributes_.erase(it);
  } else if (it != attributes_.end()) {
    it->second.assign(value);
  } else {
    attributes_.emplace_back(std::string(name), std::string(value));
  }
}

void TXMLObject::AddAttribute(std::string_view name, std::string_view value) {
  // Appends even when the name already exists, so duplicates keep document order and GetAttribute
  // sees only the first.
  if (value.empty()) return;
  attributes_.emplace_back(std::string(name), std::string(value));
}

std::string TXMLObject::GetXML(bool children_only) const {
  std::string out;
  AppendXML(out, children_only);
  return out;
}

void TXMLObject::AppendStartTag(std::string& out) const {
  // Writes '<', the name and the attributes, but not the closing '>' or "/>", which AppendXML
  // chooses. Values go out as stored between double quotes, with no escaping here.
  out += '<';
  out += Name;
  for (const auto& [name, value] : attributes_) {
    out += ' ';
    out += name;
    out += "=\"";
    out += value;
    out += '"';
  }
}

void TXMLObject::AppendXML(std::string& out, bool children_only) const {
  // An explicit stack of open elements: each frame's node has had its start tag written
  // and `next` of its children.
  struct Frame {
    const TXMLObject* node;
    size_t next;
  };
  std::vector<Frame> stack;
  // Text is written right after the start tag, before any child, and without escaping. Element a
  // with Text "hi" and an empty child b gives "<a>hi<b/></a>"; with children_only the output is
  // just "<b/>". A node with neither children nor text becomes "<x/>" and is never pushed.
  auto open = [&](const TXMLObject& e) {
    e.AppendStartTag(out);
    if (e.children_.empty() && e.Text.empty()) {
      out += "/>";
      return;
    }
    out += '>';
    out += e.Text;
    stack.push_back({&e, 0});
  };
  auto close = [&](const TXMLObject& e) {
    out += "</";
    out += e.Name;
    out += '>';
  };
  if (children_only) {
    // The root frame is pushed without a start tag, and its end tag is skipped when it is popped.
    stack.push_back({this, 0});
  } else {
    open(*this);
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->children_.size()) {
      // next is incremented while the argument is built, before open may push and reallocate the
      // stack; top is not used after the call.
      open(*top.node->children_[top.next++]);
      continue;
    }
    const TXMLObject* done = top.node;
    stack.pop_back();
    if (done != this || !children_only) close(*done);
  }
}

TXMLObject::~TXMLObject() {
  // Children are taken apart level by level from an explicit list, so freeing a deep
  // tree never nests destructor calls.
  std::vector<std::unique_ptr<TXMLObject>> pending = std::move(children_);
  // Each popped node hands its children to pending before it is destroyed, so it dies childless
  // and its unique_ptr destructor never recurses.
  while (!pending.empty()) {
    std::unique_ptr<TXMLObject> node = std::move(pending.back());
    pending.pop_back();
    for (auto& c : node->children_) pending.push_back(std::move(c));
    node->children_.clear();
  }
}

void TXMLObject::CopyFields(TXMLObject& copy) const {
  // Copies name, attributes and text only; parent, level and children are left to the caller.
  copy.Name = Name;
  copy.attributes_ = attributes_;
  copy.Text = Text;
}

std::unique_ptr<TXMLObject> TXMLObject::Clone() const {
  auto copy = std::make_unique<TXMLObject>();
  CopyFields(*copy);
  // Pairs of (original, copy) whose children are still to be copied.
  std::vector<std::pair<const TXMLObject*, TXMLObject*>> todo{{this, copy.get()}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    for (const auto& c : from->children_) {
      TXMLObject* child = to->AddChild();
      c->CopyFields(*child);
      todo.emplace_back(c.get(), child);
    }
  }
  return copy;
}

TXMLObject* TXMLObject::CloneInto(TXMLObject& new_parent) const {
  new_parent.children_.push_back(Clone());
  TXMLObject* copy = new_parent.children_.back().get();
  copy->parent_ = &new_parent;
  // Levels follow the new place in the tree.
  const int32_t shift = new_parent.level_ + 1 - copy->level_;
  copy->ForEachNode([shift](TXMLObject& n, size_t) { n.level_ += shift; });
  return copy;
}

void AppendEscapedXML(std::string& out, std::string_view text) {
  size_t start = 0;
  // Runs between special characters are appended in one piece; "a<b" becomes "a&lt;b". All five of
  // & < > " ' are replaced, so the result fits text and either kind of quoted attribute value.
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      default:
        continue;
    }
    out.append(text, start, i - start);
    out += entity;
    start = i + 1;
  }
  out.append(text, start);
}

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  AppendEscapedXML(out, text);
  return out;
}

namespace {

// Shows '&', the byte after it when there is one, and the '&' offset: "&z" at offset 3 gives
// "Invalid HTML encoded character (&z) at position 3".
[[noreturn]] void BadEntity(std::string_view text, size_t pos) {
  std::string shown(1, '&');
  if (pos + 1 < text.size()) shown += text[pos + 1];
  char buf[64];
  std::snprintf(buf, sizeof buf, ") at position %zu", pos);
  throw EConvertError("Invalid HTML encoded character (" + shown + buf);
}

// Callers pass at most 0x10FFFF. 0xE9 becomes two bytes, 0xC3 0xA9; 0x20AC becomes three, 0xE2
// 0x82 0xAC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Reads a numeric character reference starting at the '&' at `amp`; returns the position
// after its ';'.
size_t DecodeNumeric(std::string& out, std::string_view text, size_t amp) {
  // Hex is chosen by 'x', 'X', '$' or "0x" after "&#", otherwise decimal; "&#x41;", "&#$41;",
  // "&#0x41;" and "&#65;" all give 'A'.
  size_t i = amp + 2;  // after "&#"
  int base = 10;
  if (i < text.size() && (text[i] == 'x' || text[i] == 'X' || text[i] == '$')) {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  uint32_t cp = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] != ';'; ++i, ++digits) {
    char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = uint32_t(c - '0');
    } else if (base == 16 && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f') {
      d = uint32_t(LowerAscii(c) - 'a' + 10);
    } else {
      BadEntity(text, amp);
    }
    cp = cp * uint32_t(base) + d;
    // Checking after every digit keeps cp at most 0x10FFFF before the next step, so cp * 16 + 15
    // stays well within uint32_t.
    if (cp > 0x10FFFF) BadEntity(text, amp);
  }
  // A reference must end in ';' and name a character XML allows.
  if (i >= text.size() || digits == 0 || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) ||
      cp == 0xFFFE || cp == 0xFFFF) {
    BadEntity(text, amp);
  }
  AppendUtf8(out, cp);
  return i + 1;
}

}  // namespace

// Only the five named entities, matched case-sensitively, and numeric references are known; any
// other '&' raises EConvertError through BadEntity. "a &amp; b&#33;" becomes "a & b!".
void AppendUnescapedXML(std::string& out, std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) break;
    out.append(text, start, amp - start);
    std::string_view rest = text.substr(amp);
    if (rest.starts_with("&amp;")) {
      out += '&';
      start = amp + 5;
    } else if (rest.starts_with("&lt;")) {
      out += '<';
      start = amp + 4;
    } else if (rest.starts_with("&gt;")) {
      out += '>';
      start = amp + 4;
    } else if (rest.starts_with("&quot;")) {
      out += '"';
      start = amp + 6;
    } else if (rest.starts_with("&apos;")) {
      out += '\'';
      start = amp + 6;
    } else if (rest.starts_with("&#")) {
      start = DecodeNumeric(out, text, amp);
    } else {
      BadEntity(text, amp);
    }
  }
  out.append(text, start);
}

std::string UnescapeXML(std::string_view text) {
  std::string out;
  // Every reference is longer than the UTF-8 it decodes to ("&#65;" is five bytes to one,
  // "&#x10000;" nine to four), so the input size is enough.
  out.reserve(text.size());
  AppendUnescapedXML(out, text);
  return out;
}

std::string AttributeForSending(std::string_view raw) {
  // Decoding before escaping keeps an encoded value from being escaped twice. "a&amp;b" stays
  // "a&amp;b" and "x<y" becomes "x&lt;y"; "a&b", whose '&' starts no known entity, becomes
  // "a&amp;b".
  if (raw.find_first_of("&<\"'>") == std::string_view::npos) return std::string(raw);
  try {
    return EscapeXML(UnescapeXML(raw));
  } catch (const EConvertError&) {
    return EscapeXML(raw);  // an unknown entity: keep it as text
  }
}

std::string DecodedAttribute(std::string_view raw) {
  // Without '&' the value is copied as it is; a bad entity returns the raw text instead of
  // throwing.
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  try {
    return UnescapeXML(raw);
  } catch (const EConvertError&) {
    return std::string(raw);
  }
}

namespace {

void EncodeParsedNode(TXMLObject& e) {
  // A non-empty value makes SetAttribute replace in place, so indexes stay valid during the loop;
  // values that come back unchanged are left alone.
  for (size_t i = 0; i < e.AttributeCount(); ++i) {
    std::string v = AttributeForSending(e.AttributeValue(i));
    if (v != e.AttributeValue(i)) e.SetAttribute(e.AttributeName(i), v);
  }
  if (!e.Text.empty()) e.Text = EscapeXML(e.Text);
}

}  // namespace

void EncodeParsedTree(TXMLObject& e) {
  // Applies EncodeParsedNode to each node ForEachNode visits.
  e.ForEachNode([](TXMLObject& n, size_t) { EncodeParsedNode(n); });
}

}  // namespace quillet::xml
