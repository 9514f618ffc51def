// The language manager: lookups, switching, language files, and the built-in texts.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "fixtures/process.h"
#include "look/langmanager.h"

namespace quillet::look {
namespace {

namespace fs = std::filesystem;

// Counts ApplyLanguage calls, so the tests see exactly which SetLanguage calls notify registered
// clients.
struct Counter : TLanguageClient {
  void ApplyLanguage() override { ++applied; }
  int applied = 0;
};

// Lines of a language text split into (key or heading, text).
std::vector<std::pair<std::string, std::string>> Lines(std::string_view text) {
  // A heading, a blank line or a line without '=' is kept whole as the first member with an empty
  // text. Every line therefore keeps its position, and line i of each language can be compared
  // with line i of English.
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line(text.substr(start, end - start));
    // A last line without a newline sets start to the end and stops the loop. A trailing newline
    // also stops it, so it adds no empty entry.
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Only the first '=' splits, so a text may itself contain '='.
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '[' || eq == std::string::npos) {
      out.emplace_back(line, "");
    } else {
      out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return out;
}

std::multiset<std::string> Placeholders(const std::string& text) {
  // Matches %d, lowercase %word% markers, and the two characters backslash and n. A multiset is
  // used, so a text that drops one of two equal placeholders still differs.
  static const std::regex kPlaceholder(R"(%d|%[a-z]+%|\\n)");
  std::multiset<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) {
    found.insert(it->str());
  }
  return found;
}

// Every built-in language must mirror English line by line. Keys and headings must sit at the same
// positions, no text may be empty, and each text must carry the same placeholders. The only
// exceptions are langid and langname, which name the language itself.
TEST(BuiltinLanguages, SameKeysInTheSameOrderWithTheirPlaceholders) {
  const auto& languages = BuiltinLanguages();
  ASSERT_EQ(languages.size(), 4u);
  const auto english = Lines(languages[0].text);
  std::set<std::string> keys;
  for (const auto& [key, text] : english) {
    if (key.empty() || key[0] == '[') continue;
    // Keys are compared through LowerKey, so two keys that differ only in case count as a
    // duplicate.
    EXPECT_TRUE(keys.insert(LowerKey(key)).second) << "twice: " << key;
    EXPECT_FALSE(text.empty()) << key;
  }
  // More than 400 distinct keys guards against a cut-short English text.
  EXPECT_GT(keys.size(), 400u);
  for (const auto& lang : languages) {
    const auto lines = Lines(lang.text);
    ASSERT_EQ(lines.size(), english.size()) << lang.component;
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].first, english[i].first) << lang.component << " line " << i + 1;
      const std::string& key = lines[i].first;
      if (key.empty() || key[0] == '[') continue;
      EXPECT_FALSE(lines[i].second.empty()) << lang.component << " " << key;
      if (key == "langid" || key == "langname") continue;
      EXPECT_EQ(Placeholders(lines[i].second), Placeholders(english[i].second))
          << lang.component << " " << key << ": " << lines[i].second;
    }
  }
}

TEST(LangManager, LookupsSwitchesAndFallbacks) {
  fixtures::TempDir dir("lang");
  TLangManager m(dir.path());
  // Before any SetLanguage the name is "unknown", and each lookup returns "?" followed by the key
  // as it was asked.
  EXPECT_EQ(m.CurrentName(), "unknown");
  EXPECT_EQ(m.GetText("reconnect"), "?reconnect");  // nothing loaded yet
  Counter window;
  m.AddClient(&window);

  m.SetLanguage("hungarian");  // the core's first call: no such language, so English
  EXPECT_EQ(window.applied, 1);
  EXPECT_EQ(m.GetText("reconnect"), "Reconnect in %d seconds");
  // Key lookup ignores case.
  EXPECT_EQ(m.GetText("SWAVAILABLE"), m.GetText("swAvailable"));
  EXPECT_EQ(m.GetText("No.Such.Key"), "?No.Such.Key");
  EXPECT_EQ(m.GetText("antivir.msgerror"), "The check unsuccessful\nEven so save it?");
  EXPECT_EQ(m.StatusName(0, true), m.GetText("swHidden"));
  EXPECT_EQ(m.StatusName(0, false), m.GetText("swUnavailable"));
  EXPECT_EQ(m.StatusName(3, false), m.GetText("swDND"));
  // A status number with no name gives "unknown". 0 is split by the second argument into hidden
  // and unavailable.
  EXPECT_EQ(m.StatusName(9, false), "unknown");
  // The names are listed alphabetically, each followed by a newline, including the last.
  EXPECT_EQ(m.LanguageNames(), "Deutsch\nEnglish\nFrancais\nMagyar\n");

  m.SetLanguage("Magyar");
  EXPECT_EQ(window.applied, 2);
  EXPECT_EQ(m.GetText("langid"), "hu");
  m.SetLanguage("Magyar");  // the same name again: nothing happens
  EXPECT_EQ(window.applied, 2);
  m.SetLanguage("deutsch");  // built-in names match without regard to case
  EXPECT_EQ(m.GetText("langid"), "de");
  m.RemoveClient(&window);
  m.SetLanguage("English");
  // The count of 3 comes from the switch to deutsch. The switch to English comes after
  // RemoveClient and reaches no client.
  EXPECT_EQ(window.applied, 3);
}

TEST(LangManager, LanguageFiles) {
  fixtures::TempDir dir("lang");
  // CR LF endings and a [strings] heading are accepted. Key and key are the same key, so the later
  // line wins.
  std::ofstream(dir / "pirate.lng") << "langid=xp\r\nlangname=Pirate\r\n[strings]\r\n"
                                       "reconnect=Back aboard in %d\r\nKey=first\r\nkey=second\r\n";
  std::ofstream(dir / "magyar2.lng") << "langid=hu\nlangname=Magyar\nreconnect=own words\n";
  std::ofstream(dir / "nameless.lng") << "langid=zz\nreconnect=never\n";
  std::ofstream(dir / "notes.txt") << "langname=Notes\n";
  fs::create_directory(dir / "folder.lng");
  TLangManager m(dir.path());
  // Only pirate.lng adds a name. magyar2.lng shares the built-in name Magyar, nameless.lng has no
  // langname, notes.txt lacks the .lng ending, and folder.lng is a directory.
  EXPECT_EQ(m.LanguageNames(), "Deutsch\nEnglish\nFrancais\nMagyar\nPirate\n");

  m.SetLanguage("pirate");
  EXPECT_EQ(m.GetText("Reconnect"), "Back aboard in %d");
  EXPECT_EQ(m.GetText("KEY"), "second");      // a later line replaces an earlier one
  EXPECT_EQ(m.GetText("swAway"), "?swAway");  // a file holds only its own texts
  m.SetLanguage("Magyar");  // a file of a built-in name replaces the built-in texts
  EXPECT_EQ(m.GetText("reconnect"), "own words");

  // A file that went away: the error is raised, the name stays and no text is left.
  fs::remove(dir / "pirate.lng");
  EXPECT_THROW(m.SetLanguage("Pirate"), ELangError);
  EXPECT_EQ(m.CurrentName(), "Pirate");
  EXPECT_EQ(m.GetText("reconnect"), "?reconnect");
}

}  // namespace
}  // namespace quillet::look
