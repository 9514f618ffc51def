/*
 * Implements the text checks behind the create-group and add-contact dialogs: a small UTF-8 case
 * fold, blank trimming and an address shape test, and two classes that apply them. TGroupCreator
 * refuses a blank, duplicate or gateway name; otherwise it turns on empty groups, creates the
 * group and stores it as expanded. TContactAdder refuses a malformed or already listed address and
 * passes the rest to its add callback. Both return an empty string on success and a language key
 * otherwise.
 */
#include "roster/contactdialogs.h"

#include <algorithm>
#include <utility>

namespace quillet::roster {
namespace {

// The next code point of UTF-8 text; a malformed byte stands for itself.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4, anything else
  // 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte or a sequence running past the end advances one byte and returns
  // that byte, so scanning always moves on.
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  // 0x7F >> len keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, then (3 << 6) |
  // 0x29 gives 0xE9.
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return c;
}

char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  // Latin-1 capitals 0xC0 to 0xDE move up 32, e.g. 0xC9 to 0xE9, except 0xD7, the multiplication
  // sign.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
  // Latin Extended-A: pairs of capital and small letter, shifted by one at the gaps.
  if ((c >= 0x100 && c <= 0x137 && c != 0x130) || (c >= 0x14A && c <= 0x177)) return c | 1;
  // Here capitals are odd and move up one, e.g. 0x139 to 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // 0x400 to 0x40F fold 80 up, to 0x450 to 0x45F.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each folded code point is encoded again as UTF-8; a malformed byte returned as itself comes
  // out as a two-byte sequence.
  for (size_t i = 0; i < text.size();) {
    const char32_t c = Fold(NextCodePoint(text, i));
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Compared code point by code point; both texts must end together, so a mere prefix is not
    // equal.
    if (Fold(NextCodePoint(a, i)) != Fold(NextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && Blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && Blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool ValidContactAddress(std::string_view address) {
  const size_t at = address.find('@');
  // Exactly one "@", and not the first character.
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != address.npos) {
    return false;
  }
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7F' || c == '/') return false;
  }
  const std::string_view domain = address.substr(at + 1);
  // An empty domain, as in "a@", fails at the find before front() is read.
  if (domain.find('.') == domain.npos || domain.front() == '.' || domain.back() == '.') {
    return false;
  }
  return domain.find("..") == domain.npos;
}

TGroupCreator::TGroupCreator(IGroupTarget& list, IGroupSettings& settings, TIsGateway is_gateway)
    : list_(list), settings_(settings), is_gateway_(std::move(is_gateway)) {}

std::string TGroupCreator::Create(std::string_view text) {
  // A name of blanks would make a group nobody can tell from the nameless one.
  const std::string name = TrimBlanks(text);
  if (name.empty()) return "nogroupname";
  for (const std::string& caption : list_.GroupCaptions()) {
    // Duplicates are found case-folded, so "Work" and "work" clash.
    if (SameTextNoCase(caption, name)) return "groupexists";
  }
  if (is_gateway_ && is_gateway_(name)) return "nogatewaygroup";
  // The new group is empty, so showing empty groups is turned on first.
  settings_.SetShowEmptyGroups(true);
  list_.CreateGroup(name);
  // The expanded bit is OR-ed into the stored flags, keeping any others such as kGroupNoName.
  settings_.SetGroupFlags(name, settings_.GroupFlags(name) | kGroupExpanded);
  return {};
}

TContactAdder::TContactAdder(TInList in_list, TAdd add)
    : in_list_(std::move(in_list)), add_(std::move(add)) {}

std::string TContactAdder::Add(std::string_view text, std::string_view group,
                               std::string_view other_group) {
  const std::string address = TrimBlanks(text);
  if (!ValidContactAddress(address)) return "emailerror";
  if (in_list_) {
    // Bare addresses do not tell letter case apart; the list holds them as the server does.
    std::string lower = address;
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
    // Both the typed form and its ASCII-lowered form are looked up.
    if (in_list_(address) || in_list_(lower)) return "buddyexists";
  }
  const std::string chosen = TrimBlanks(group);
  // The group is trimmed before it is compared, so picking the other-group entry adds the contact
  // with no group.
  add_(address, chosen == other_group ? std::string() : chosen);
  return {};
}

std::vector<std::string> TContactAdder::GroupEntries(std::vector<std::string> groups,
                                                     const std::string& other_group) {
  // Dropping the other-group text here keeps it from appearing twice once it is appended at the
  // end.
  std::erase_if(groups, [&](const std::string& g) { return g.empty() || g == other_group; });
  // Stable, with ASCII case ignored, so names equal but for case keep their input order.
  std::stable_sort(groups.begin(), groups.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return LowerAscii(x) < LowerAscii(y);
    });
  });
  // unique removes only exact adjacent duplicates; names that differ in case stay separate
  // entries.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  groups.push_back(other_group);
  return groups;
}

}  // namespace quillet::roster
