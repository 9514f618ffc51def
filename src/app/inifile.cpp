/*
 * Caches the parsed file as sections with a lower-cased name index and parses it again only when
 * stat shows a new inode, size or modification time. Writes change the cache through Put or
 * Remove. They then either save at once, through a temporary file that is fsynced and renamed over
 * the file, or queue an Unsaved record. ApplyUnsaved replays those records after every new parse
 * until Flush or any saving write clears them. Each public read and write calls Refresh first, so
 * the changes land on the disk's current contents.
 */
#include "app/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <utility>

namespace quillet::app {

namespace {

// Dropping a trailing '\r' lets files with CRLF line ends parse like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Only ASCII letters fold; other bytes, such as UTF-8 ones, must match exactly.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// write may move fewer bytes than asked, so it loops until everything is written, and a call
// interrupted by a signal is retried.
void WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EIniError("cannot write " + path + ": " + std::strerror(errno));
    done += size_t(n);
  }
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

TIniFile::TIniFile(std::filesystem::path file) : file_(std::move(file)) {}

TIniFile::~TIniFile() {
  try {
    Flush();
  } catch (const EIniError&) {
    // Nobody is left to tell; the file keeps its last whole state.
  }
}

bool TIniFile::Exists() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(file_, ec);
}

// A missing file is marked by size_ == -1, and its cache is then just the queued writes.
void TIniFile::Refresh() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    // Still missing: the cache is the unsaved writes, and applying them again per read would
    // make a burst quadratic.
    if (loaded_ && size_ == -1 && !unsaved_.empty()) return;
    sections_.clear();
    index_.clear();
    ApplyUnsaved();
    loaded_ = true;
    size_ = -1;
    return;
  }
  // Unchanged identity and stamp: the cache still matches the disk.
  if (loaded_ && st.st_ino == inode_ && st.st_size == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
      st.st_mtim.tv_nsec == mtime_.tv_nsec) {
    return;
  }
  sections_.clear();
  index_.clear();
  std::ifstream in(file_, std::ios::binary);
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == ';') continue;
    // "[ Foo ]" names the section "Foo"; a header without ']' takes the rest of the line.
    if (l.front() == '[') {
      size_t close = l.find(']');
      std::string name(
          Trim(l.substr(1, close == std::string_view::npos ? l.size() - 1 : close - 1)));
      // A repeated header adds its keys to the section of the first one.
      current = const_cast<Section*>(Find(name));
      if (!current) current = &AddSection(std::move(name));
      continue;
    }
    size_t eq = l.find('=');
    // Lines before any header or without '=' are skipped; "a=b=c" gives key "a" and value "b=c".
    if (!current || eq == std::string_view::npos) continue;
    std::string key(Trim(l.substr(0, eq)));
    std::string value(Trim(l.substr(eq + 1)));
    bool replaced = false;
    for (Entry& e : current->entries) {
      if (SameName(e.key, key)) {
        // The first occurrence wins, as the platform's reader would have it.
        replaced = true;
        break;
      }
    }
    if (!replaced) current->entries.push_back({std::move(key), std::move(value)});
  }
  // The queued writes go on top, so for the same key the value this object wrote wins over the
  // disk's.
  ApplyUnsaved();
  loaded_ = true;
  inode_ = st.st_ino;
  size_ = st.st_size;
  mtime_ = st.st_mtim;
}

// Serialises the whole cache, queued values included, with a blank line between sections.
void TIniFile::Save() {
  std::string text;
  for (const Section& s : sections_) {
    if (!text.empty()) text += '\n';
    text += '[' + s.name + "]\n";
    for (const Entry& e : s.entries) text += e.key + '=' + e.value + '\n';
  }
  std::error_code ec;
  // A failure here is not reported itself; the open below then fails and throws.
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  // The process id in the name keeps two processes that save the same file from writing into one
  // temporary file.
  const std::string tmp = file_.string() + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw EIniError("cannot write " + tmp + ": " + std::strerror(errno));
  try {
    WriteAll(fd, text, tmp);
    if (::fsync(fd) != 0) throw EIniError("cannot write " + tmp + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    // The cache and the queued writes are kept, so a later save can try again.
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw EIniError("cannot replace " + file_.string() + ": " + std::strerror(err));
  }
  loaded_ = false;  // stat again next time: the rename gave the file a new identity
  unsaved_.clear();
}

void TIniFile::Flush() {
  if (unsaved_.empty()) return;
  Refresh();  // takes in what others wrote meanwhile
  Save();
}

// Returns false when the value is already there, which lets the writers skip both the queue and
// the disk.
bool TIniFile::Put(std::string_view section, std::string_view key, std::string value) const {
  Section* s = const_cast<Section*>(Find(section));
  if (!s) s = &AddSection(std::string(Trim(section)));
  for (Entry& e : s->entries) {
    if (SameName(e.key, key)) {
      if (e.value == value) return false;
      e.value = std::move(value);
      return true;
    }
  }
  s->entries.push_back({std::string(Trim(key)), std::move(value)});
  return true;
}

// The records are replayed in write order, so the last write or delete of a key decides.
void TIniFile::ApplyUnsaved() const {
  for (const Unsaved& u : unsaved_) {
    if (u.value) {
      Put(u.section, u.key, *u.value);
    } else {
      Remove(u.section, u.key);
    }
  }
}

bool TIniFile::Remove(std::string_view section, std::string_view key) const {
  Section* s = const_cast<Section*>(Find(section));
  if (!s) return false;
  // Removes every key with that name, whatever its case.
  return std::erase_if(s->entries, [&](const Entry& e) { return SameName(e.key, key); }) != 0;
}

const TIniFile::Section* TIniFile::Find(std::string_view section) const {
  auto it = index_.find(Folded(section));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

TIniFile::Section* TIniFile::Find(std::string_view section) {
  return const_cast<Section*>(std::as_const(*this).Find(section));
}

// The index holds positions, not pointers, so it stays right when push_back moves the sections.
TIniFile::Section& TIniFile::AddSection(std::string name) const {
  index_.emplace(Folded(name), sections_.size());
  sections_.push_back({std::move(name), {}});
  return sections_.back();
}

// Needed after sections are erased, because the later ones shift to lower positions.
void TIniFile::Reindex() const {
  index_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) index_.emplace(Folded(sections_[i].name), i);
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  Refresh();
  if (const Section* s = Find(section)) {
    for (const Entry& e : s->entries) {
      if (SameName(e.key, key)) return e.value;
    }
  }
  return std::string(def);
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  Refresh();
  if (const Section* s = Find(section)) {
    for (const Entry& e : s->entries) {
      if (SameName(e.key, key)) return true;
    }
  }
  return false;
}

// "$1F" and "0x1F" give 31, "-0x10" gives -16, and "12ab", a lone "+" or an out-of-range number
// give `def`.
int64_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int64_t def) const {
  const std::string text = ReadString(section, key);
  std::string_view v = Trim(text);
  if (v.empty()) return def;
  bool negative = false;
  if (v.front() == '-' || v.front() == '+') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.starts_with("$")) {
    base = 16;
    v.remove_prefix(1);
  } else if (v.starts_with("0x") || v.starts_with("0X")) {
    base = 16;
    v.remove_prefix(2);
  }
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return def;
  return negative ? -out : out;
}

// A missing or unreadable value gives `def`; any other non-zero number is true.
bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value,
                           TSave save) {
  Refresh();
  std::string v = OneLine(value);
  // An unchanged value also saves nothing, not even the values queued before it.
  if (!Put(section, key, v)) return;  // nothing to write
  if (save == TSave::Later) {
    unsaved_.push_back({std::string(section), std::string(key), std::move(v)});
  } else {
    // Save writes the cache, queued values included, and clears the queue.
    Save();
  }
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value,
                            TSave save) {
  WriteString(section, key, std::to_string(value), save);
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  // Always saved at once.
  WriteString(section, key, value ? "1" : "0");
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  Refresh();
  std::vector<std::string> keys;
  if (const Section* s = Find(section)) {
    for (const Entry& e : s->entries) keys.push_back(e.key);
  }
  return keys;
}

std::vector<std::string> TIniFile::ReadSections() const {
  Refresh();
  std::vector<std::string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

bool TIniFile::SectionExists(std::string_view section) const {
  Refresh();
  return Find(section) != nullptr;
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key, TSave save) {
  Refresh();
  // An absent key neither queues a record nor saves.
  if (!Remove(section, key)) return;
  if (save == TSave::Later) {
    unsaved_.push_back({std::string(section), std::string(key), std::nullopt});
  } else {
    Save();
  }
}

// Always saved at once, with no queued form.
void TIniFile::EraseSection(std::string_view section) {
  Refresh();
  auto before = sections_.size();
  std::erase_if(sections_, [&](const Section& s) { return SameName(s.name, section); });
  if (sections_.size() == before) return;
  Reindex();
  Save();
}

}  // namespace quillet::app
