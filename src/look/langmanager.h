// TLangManager: every text the user sees, looked up by key in the current language. Four
// languages are built in; *.lng files in the language folder add more (or replace a
// built-in one of the same name). Windows register as clients to take new texts at once
// when the language changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillet::look {

class ELangError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A window (or anything else) that shows language texts.
class TLanguageClient {
 public:
  virtual ~TLanguageClient() = default;
  virtual void ApplyLanguage() = 0;
};

struct TBuiltinLanguage {
  std::string_view component;  // English, Deutsch, Francais, Magyar
  std::string_view text;       // the language text, as in its .lng resource
};
// The four built-in languages, English first.
const std::vector<TBuiltinLanguage>& BuiltinLanguages();

class TLangManager {
 public:
  // Scans `language_dir` for *.lng files once; no language is loaded yet.
  explicit TLangManager(std::filesystem::path language_dir);

  // The current language's text, or "?" + key when it has none. A backslash-"n" pair in a
  // text is a line break.
  std::string GetText(std::string_view key) const;
  // The text when the language has one.
  std::optional<std::string> FindText(std::string_view key) const;
  // Display name of a presence status (TXMPPShowType ordinals 0-5).
  std::string StatusName(uint8_t show, bool hidden) const;
  // Makes the language of that langname current (a file first, then a built-in one, else
  // English) and tells every client. The same name again changes nothing. A file that can
  // no longer be read raises ELangError; the name then stays current with no texts.
  void SetLanguage(const std::string& name);
  const std::string& CurrentName() const { return current_; }
  // Display names of all languages, sorted without regard to case, one per line.
  std::string LanguageNames() const;
  std::vector<std::string> LanguageList() const;
  const std::filesystem::path& LanguageDir() const { return dir_; }

  void AddClient(TLanguageClient* client);
  void RemoveClient(TLanguageClient* client);

 private:
  void Load(std::string_view text);

  std::filesystem::path dir_;
  std::string current_ = "unknown";
  std::unordered_map<std::string, std::string> texts_;  // lower-cased key
  std::map<std::string, std::string> files_;            // langname -> file name
  std::vector<TLanguageClient*> clients_;
};

// Lower-cases ASCII letters.
std::string LowerKey(std::string_view key);

}  // namespace quillet::look
