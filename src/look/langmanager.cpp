/*
 * Loads language texts, either built into the program or read from *.lng files in a folder, and
 * answers key lookups in the current language. The constructor scans the folder once and maps each
 * file's langname entry to its file name. SetLanguage then clears the table, refills it through
 * Load from the matching file or built-in text, and calls ApplyLanguage on every registered
 * client. Both kinds of text are parsed by ForEachEntry, and every key passes through LowerKey, so
 * lookups ignore ASCII case.
 */
#include "look/langmanager.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quillet::look {

namespace fs = std::filesystem;

// Embedded from src/ui/lang at build time.
extern const std::string_view kEnglishLng, kDeutschLng, kFrancaisLng, kMagyarLng;

namespace {

// Calls `fn(key, text)` for every entry line of a language text.
template <class Fn>
void ForEachEntry(std::string_view text, Fn fn) {
  // Lines end at LF, and a trailing CR is dropped. Empty lines and lines starting with '[' are
  // skipped. A line without '=' yields itself as the key with an empty text; otherwise the split
  // is at the first '=', so "a=b=c" gives key "a" and text "b=c". Neither part is trimmed.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      fn(line, std::string_view());
    } else {
      fn(line.substr(0, eq), line.substr(eq + 1));
    }
  }
}

// Takes the first non-empty "langname" entry, with the key's case ignored, or "" when there is
// none. The constructor then skips that file.
std::string LangName(std::string_view text) {
  std::string name;
  ForEachEntry(text, [&](std::string_view k, std::string_view v) {
    if (name.empty() && LowerKey(k) == "langname") name = std::string(v);
  });
  return name;
}

// The file is read in binary. Returns nullopt when the file can't be opened or a read fails.
std::optional<std::string> ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return LowerKey(a) < LowerKey(b);
}

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

const std::vector<TBuiltinLanguage>& BuiltinLanguages() {
  static const std::vector<TBuiltinLanguage> kLanguages = {{"English", kEnglishLng},
                                                           {"Deutsch", kDeutschLng},
                                                           {"Francais", kFrancaisLng},
                                                           {"Magyar", kMagyarLng}};
  return kLanguages;
}

TLangManager::TLangManager(fs::path language_dir) : dir_(std::move(language_dir)) {
  std::error_code ec;
  // With the error_code overloads, the first filesystem error ends the scan quietly instead of
  // throwing, leaving whatever was found so far.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // The ".lng" test is case-sensitive. When two files carry the same langname, the later one in
    // directory order overwrites the earlier, and that order is unspecified.
    if (it->is_directory(ec) || it->path().extension() != ".lng") continue;
    auto text = ReadWhole(it->path());
    if (!text) continue;
    std::string name = LangName(*text);
    if (!name.empty()) files_[name] = it->path().filename().string();
  }
}

void TLangManager::Load(std::string_view text) {
  ForEachEntry(
      text, [&](std::string_view k, std::string_view v) { texts_[LowerKey(k)] = std::string(v); });
}

void TLangManager::SetLanguage(const std::string& name) {
  if (name == current_) return;
  current_ = name;
  texts_.clear();
  const std::string wanted = LowerKey(name);
  // The file lookup ignores case. Among case variants of one name, the first in the map's sorted
  // order is used.
  auto file = std::find_if(files_.begin(), files_.end(),
                           [&](const auto& f) { return LowerKey(f.first) == wanted; });
  if (file != files_.end()) {
    auto text = ReadWhole(dir_ / file->second);
    if (!text) throw ELangError("cannot read " + (dir_ / file->second).string());
    Load(*text);
  } else {
    // English (the front entry) is the default. Built-ins are matched by the langname inside their
    // text, not by component, and the loop keeps the last match.
    std::string_view chosen = BuiltinLanguages().front().text;
    for (const TBuiltinLanguage& b : BuiltinLanguages()) {
      if (LowerKey(LangName(b.text)) == wanted) chosen = b.text;
    }
    Load(chosen);
  }
  // The loop runs over a copy, so a client that adds or removes clients inside ApplyLanguage
  // cannot invalidate the iteration.
  for (TLanguageClient* c : std::vector(clients_)) c->ApplyLanguage();
}

std::optional<std::string> TLangManager::FindText(std::string_view key) const {
  auto it = texts_.find(LowerKey(key));
  if (it == texts_.end()) return std::nullopt;
  // The texts write a line break as backslash and "n". Built by appending: GCC 12 warns
  // (-Wrestrict) on an in-place replace with a literal in Release builds.
  const std::string& raw = it->second;
  std::string text;
  text.reserve(raw.size());
  // Each backslash-n pair becomes a line break. For the raw text "A\nB" (literally backslash and
  // n), at=1: "A" is appended, then '\n', then from=3 appends "B", giving two lines.
  for (size_t from = 0;;) {
    const size_t at = raw.find("\\n", from);
    text.append(raw, from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    text += '\n';
    from = at + 2;
  }
  return text;
}

std::string TLangManager::GetText(std::string_view key) const {
  if (auto text = FindText(key)) return *text;
  // The key is shown as the caller gave it, not lower-cased: a missing "swAway" gives "?swAway".
  std::string missing(1, '?');
  missing.append(key);
  return missing;
}

std::string TLangManager::StatusName(uint8_t show, bool hidden) const {
  switch (show) {
    case 0:
      return GetText(hidden ? "swHidden" : "swUnavailable");
    case 1:
      return GetText("swavailable");
    case 2:
      return GetText("swChat");
    case 3:
      return GetText("swDND");
    case 4:
      return GetText("swAway");
    case 5:
      return GetText("swXa");
    // Ordinals above 5 get the untranslated "unknown".
    default:
      return "unknown";
  }
}

std::vector<std::string> TLangManager::LanguageList() const {
  std::vector<std::string> names;
  // Empty names and case-insensitive duplicates are dropped, and the first spelling is kept.
  // Built-ins are added first, so their spelling wins over a file's.
  auto add = [&](const std::string& n) {
    if (n.empty()) return;
    for (const auto& have : names) {
      if (LowerKey(have) == LowerKey(n)) return;
    }
    names.push_back(n);
  };
  for (const TBuiltinLanguage& b : BuiltinLanguages()) add(LangName(b.text));
  for (const auto& [name, file] : files_) add(name);
  std::stable_sort(names.begin(), names.end(), LessIgnoringCase);
  return names;
}

std::string TLangManager::LanguageNames() const {
  std::string out;
  // A newline follows each name, the last one included.
  for (const auto& n : LanguageList()) out += n + "\n";
  return out;
}

void TLangManager::AddClient(TLanguageClient* client) {
  // Adding the same client twice keeps one entry; RemoveClient erases every occurrence.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) {
    clients_.push_back(client);
  }
}

void TLangManager::RemoveClient(TLanguageClient* client) {
  std::erase(clients_, client);
}

}  // namespace quillet::look
