// TIniFile: one INI-style settings file, read and written at the moment a value is needed.
// Section and key names compare without regard to ASCII case and keep the case they were
// first written with. Every write replaces the whole file atomically (a temporary file in
// the same folder, flushed, then renamed over it), created with mode 0600, so a crash or a
// full disk never leaves half a settings file behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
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

  const std::filesystem::path& FileName() const { return file_; }
  bool Exists() const;

  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def = {}) const;
  // Decimal (or $hex / 0x hex); a missing or unreadable value gives `def`.
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
  // Read as an integer: any non-zero value is true.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Line breaks in a value would cut the file's lines: they are written as blanks.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Keys of one section, in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;
  std::vector<std::string> ReadSections() const;
  bool SectionExists(std::string_view section) const;
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

 private:
  struct Entry {
    std::string key, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };
  // Reads the file again when it changed on disk since the last look.
  void Refresh() const;
  void Save();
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
};

bool SameName(std::string_view a, std::string_view b);

}  // namespace quillet::app
