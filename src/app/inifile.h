// TIniFile: one INI-style settings file, read and written at the moment a value is needed.
// Section and key names compare without regard to ASCII case and keep the case they were
// first written with. Every write replaces the whole file atomically (a temporary file in
// the same folder, flushed, then renamed over it), created with mode 0600, so a crash or a
// full disk never leaves half a settings file behind.
//
// That costs a rewrite and an fsync of the whole file per value, which a burst of thousands
// of values (the contacts' pictures at a first login) cannot afford: a write made with
// TSave::Later only changes the values this object shows and waits for Flush(), which
// replaces the file once for all of them. Any immediate write saves the waiting values with
// it. When the file changes on disk meanwhile (another TIniFile, another process), it is read
// again and the waiting writes are applied on top, so both sides' values survive; for the
// same key the waiting value wins. Deciding when to flush is the caller's (TIniContactStore);
// the destructor flushes what is left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillet::app {

class EIniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  explicit TIniFile(std::filesystem::path file);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  enum class TSave { Now, Later };

  const std::filesystem::path& FileName() const { return file_; }
  bool Exists() const;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def = {}) const;
  // Decimal (or $hex / 0x hex); a missing or unreadable value gives `def`.
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
  // Read as an integer: any non-zero value is true.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Line breaks in a value would cut the file's lines: they are written as blanks.
  void WriteString(std::string_view section, std::string_view key, std::string_view value,
                   TSave save = TSave::Now);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value,
                    TSave save = TSave::Now);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Keys of one section, in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::vector<std::string> ReadSections() const;
  bool SectionExists(std::string_view section) const;
  void DeleteKey(std::string_view section, std::string_view key, TSave save = TSave::Now);
  void EraseSection(std::string_view section);
  // Saves the writes made with TSave::Later, if any.
  void Flush();
  bool HasUnsaved() const { return !unsaved_.empty(); }

 private:
  struct Entry {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  // A write not yet in the file; no value means the key is deleted.
  struct Unsaved {
    std::string section, key;
    std::optional<std::string> value;
  };
  // Reads the file again when it changed on disk since the last look.
  void Refresh() const;
  void Save();
  // Change the cached sections only; true when something changed.
  bool Put(std::string_view section, std::string_view key, std::string value) const;
  bool Remove(std::string_view section, std::string_view key) const;
  void ApplyUnsaved() const;
  const Section* Find(std::string_view section) const;
  Section* Find(std::string_view section);
  Section& AddSection(std::string name) const;
  void Reindex() const;

  std::filesystem::path file_;
  mutable std::vector<Section> sections_;
  // Position in sections_ by ASCII-lower-cased name: an account has a section per contact,
  // and a scan per look-up made every read and every reload quadratic in the contacts.
  mutable std::unordered_map<std::string, size_t> index_;
  // What the cached sections were read from.
  mutable bool loaded_ = false;
  mutable ino_t inode_ = 0;
  mutable off_t size_ = -1;
  mutable timespec mtime_{};
  // In write order, applied again whenever the file is read again.
  std::vector<Unsaved> unsaved_;
};

bool SameName(std::string_view a, std::string_view b);

}  // namespace quillet::app
