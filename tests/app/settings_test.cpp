// The settings file, the stored password and the program's folders.
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/password.h"
#include "fixtures/process.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;

// Tests the settings layer: the ini reader and writer, TSettings defaults and per-account values,
// the stored password's encoding, and how the program's folders are found. Each test works in its
// own temporary folder. TSettings is built over TPaths::Under(dir), so its settings file and
// folders land there, and a second TIniFile or TSettings on the same path shows what reached the
// disk. ReadFile returns a file's raw bytes so tests can check the exact text written.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(IniFile, RoundTripsCaseRulesAndHandEditedFiles) {
  fixtures::TempDir dir("ini");
  const fs::path file = dir / "messenger.ini";
  // A file edited by hand: a comment line, blanks around a name and a value, a port that is not a
  // number, and a second server entry written in another case.
  std::ofstream(file) << "; written by hand\n"
                         "[Messenger]\n"
                         "  Server = chat.example \n"
                         "port=abc\n"
                         "usessl=7\n"
                         "server=second wins not\n"
                         "\n"
                         "[juliet@quillet.test]\n"
                         "fontcolour=$FF00\n"
                         "LOGGED IN=1\n";
  TIniFile ini(file);
  // Section and key names match ignoring case, and the value is trimmed.
  EXPECT_EQ(ini.ReadString("MESSENGER", "SERVER"), "chat.example");  // first one wins
  EXPECT_EQ(ini.ReadInteger("messenger", "port", 5222), 5222);       // unreadable: the default
  // A value starting with $ reads as hexadecimal: $FF00 is 65280.
  EXPECT_EQ(ini.ReadInteger("Juliet@Quillet.Test", "fontcolour", 0), 0xFF00);
  EXPECT_TRUE(ini.ReadBool("juliet@quillet.test", "logged in", false));
  EXPECT_FALSE(ini.ReadBool("juliet@quillet.test", "AUTOLOGIN", false));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Messenger", "juliet@quillet.test"}));
  // The duplicate server key is listed once, in the case of its first line.
  EXPECT_EQ(ini.ReadSection("messenger"), (std::vector<std::string>{"Server", "port", "usessl"}));

  // Writes keep the case a name was first written with and go to the file at once.
  ini.WriteString("MESSENGER", "SERVER", "other.example");
  ini.WriteInteger("new section", "n", -42);
  // Each line-break character becomes one space, so \r\n gives the two spaces seen in the
  // read-back text.
  ini.WriteString("new section", "status", "two\nlines\r\nhere");
  TIniFile again(file);
  EXPECT_EQ(again.ReadString("messenger", "server"), "other.example");
  EXPECT_EQ(again.ReadInteger("New Section", "N", 0), -42);
  EXPECT_EQ(again.ReadString("new section", "status"), "two lines  here");
  EXPECT_NE(ReadFile(file).find("[Messenger]\nServer=other.example\n"), std::string::npos);
  again.DeleteKey("new section", "N");
  // ini did not make this delete, yet sees it straight away.
  EXPECT_FALSE(ini.ValueExists("new section", "n"));  // the other object sees it at once
  ini.EraseSection("NEW SECTION");
  EXPECT_FALSE(again.SectionExists("new section"));
}

TEST(IniFile, WritesReplaceTheFileWholeAndPrivately) {
  fixtures::TempDir dir("ini");
  const fs::path file = dir / "messenger.ini";
  TIniFile ini(file);
  EXPECT_FALSE(ini.Exists());
  ini.WriteString("messenger", "language", "Deutsch");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader that has the old file open keeps reading the old, whole text.
  std::ifstream old_reader(file);
  // The old reader still sees the whole old text, so a write puts a new file in place of the old
  // one instead of rewriting it.
  ini.WriteString("messenger", "language", "Magyar");
  std::string old_text((std::istreambuf_iterator<char>(old_reader)), {});
  EXPECT_EQ(old_text, "[messenger]\nlanguage=Deutsch\n");
  EXPECT_EQ(ReadFile(file), "[messenger]\nlanguage=Magyar\n");

  // A write that cannot finish leaves the file as it was and says why.
  fs::create_directory(file.string() + ".tmp" + std::to_string(::getpid()));
  EXPECT_THROW(ini.WriteString("messenger", "language", "Francais"), EIniError);
  EXPECT_EQ(ReadFile(file), "[messenger]\nlanguage=Magyar\n");
  // A fresh object reads the old value too, so nothing partial reached the file.
  EXPECT_EQ(TIniFile(file).ReadString("messenger", "language"), "Magyar");
}

TEST(Settings, DefaultsAndFallbacks) {
  fixtures::TempDir dir("settings");
  TSettings s(TPaths::Under(dir.path()));
  // An empty folder is a first run, and building TSettings already creates the avatars folder.
  EXPECT_TRUE(s.FirstRun());
  EXPECT_TRUE(fs::is_directory(dir / "avatars"));
  EXPECT_EQ(s.Server(), kDefaultServer);
  EXPECT_EQ(s.Port(), 5222);
  EXPECT_EQ(s.UseSSL(), xmpp::smRequired);
  EXPECT_TRUE(s.DnsSrv());
  EXPECT_EQ(s.Language(), "");
  // With no chat window stored, 600x450 is centred on 1920x1080: (1920-600)/2 = 660 and
  // (1080-450)/2 = 315.
  EXPECT_EQ(s.ChatGeometry(1920, 1080), (TRect{660, 315, 600, 450}));
  const std::string a = "juliet@quillet.test";
  // Account values fall back to defaults when not stored, and key names ignore case.
  EXPECT_EQ(s.AccountInteger(a, "lastshow"), 1);
  EXPECT_EQ(s.AccountInteger(a, "IDLEDETECT"), 5);
  EXPECT_EQ(s.AccountString(a, "fontname"), "Arial");
  EXPECT_EQ(s.AccountString(a, "snd_nudge"), "sounds/snd_nudge.wav");
  EXPECT_TRUE(s.AccountBool(a, "historyenable"));
  EXPECT_FALSE(s.AccountBool(a, "AUTOLOGIN"));
  EXPECT_EQ(s.AccountInteger(a, "peercolor"), 1);
  EXPECT_EQ(s.AccountName(a), a);
  // With no filedir stored, the given default is returned.
  EXPECT_EQ(s.FileDir(a, "/received"), "/received");

  struct Case {
    const char* key;
    const char* value;
  };
  // Unusable stored values: text for the port, usessl 3, a width of 5000, a negative height, and a
  // position off the 1280x1024 screen.
  for (const Case& c : std::initializer_list<Case>{{"port", "fivethousand"},
                                                   {"usessl", "3"},
                                                   {"chatwidth", "5000"},
                                                   {"chatheight", "-1"},
                                                   {"chatleft", "-20"},
                                                   {"chattop", "4000"}}) {
    s.Ini().WriteString(kMessengerSection, c.key, c.value);
  }
  // A port that is not a number reads as 0 here, and usessl 3 reads as smNone.
  EXPECT_EQ(s.Port(), 0);
  EXPECT_EQ(s.UseSSL(), xmpp::smNone);
  // The bad size falls back to 600x450, and the position to 0, 0 rather than the centre of this
  // screen.
  EXPECT_EQ(s.ChatGeometry(1280, 1024), (TRect{0, 0, 600, 450}));
  s.Ini().WriteString(kMessengerSection, "usessl", "2");
  EXPECT_EQ(s.UseSSL(), xmpp::smRequired);
  s.Ini().WriteString(a, "filedir", dir.path().string());
  // A stored filedir replaces the default.
  EXPECT_EQ(s.FileDir(a, "/received"), dir.path());
  // After the writes above, a new TSettings over the same folder is not a first run.
  EXPECT_FALSE(TSettings(TPaths::Under(dir.path())).FirstRun());
}

// No STUN server unless one is stored: nothing public is ever asked by default.
TEST(Settings, TheStunServerRoundTripsAndNeedsAHost) {
  fixtures::TempDir dir("settings");
  TSettings s(TPaths::Under(dir.path()));
  // Nothing stored reads as an empty TP2PServer.
  EXPECT_EQ(s.StunServer(), TP2PServer{});
  EXPECT_TRUE(s.StunServer().host.empty());
  struct Row {
    const char* name;
    TP2PServer stored;
    TP2PServer read;
  } rows[] = {
      {"a name and port", {"stun.quillet.test", 3479}, {"stun.quillet.test", 3479}},
      {"an address", {"127.0.0.1", 3478}, {"127.0.0.1", 3478}},
      {"none removes the key", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    s.SetStunServer(row.stored);
    EXPECT_EQ(s.StunServer(), row.read);
    // A second TSettings reads the value back from the file.
    EXPECT_EQ(TSettings(TPaths::Under(dir.path())).StunServer(), row.read) << "from the file";
  }
  // Storing an empty server last left no stunserver key.
  EXPECT_FALSE(s.Ini().ValueExists(kMessengerSection, "stunserver"));
  struct Text {
    const char* value;
    TP2PServer read;
  } texts[] = {
      {"stun.quillet.test", {"stun.quillet.test", 3478}},
      {"stun.quillet.test:70000", {}},
      {":3478", {}},
      {"", {}},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.value);
    // Raw stored text: a bare host takes port 3478, while port 70000, a missing host or an empty
    // value all read as no server.
    s.Ini().WriteString(kMessengerSection, "stunserver", t.value);
    EXPECT_EQ(s.StunServer(), t.read);
  }
}

TEST(Settings, TwoAccountsKeepTheirOwnValues) {
  fixtures::TempDir dir("settings");
  TSettings s(TPaths::Under(dir.path()));
  const std::string a = "juliet@quillet.test", b = "Romeo@Quillet.Test";
  s.Ini().WriteInteger(a, "lastshow", 4);
  s.Ini().WriteBool(a, "AUTOLOGIN", true);
  s.StorePassword(a, "balcony & stars");
  s.Ini().WriteInteger(b, "lastshow", 3);
  s.StorePassword(b, "poison");
  EXPECT_EQ(s.AccountInteger(a, "lastshow"), 4);
  EXPECT_EQ(s.AccountInteger(b, "lastshow"), 3);
  EXPECT_TRUE(s.AccountBool(a, "AUTOLOGIN"));
  EXPECT_FALSE(s.AccountBool(b, "AUTOLOGIN"));
  EXPECT_EQ(s.StoredPassword(a), "balcony & stars");
  EXPECT_EQ(s.StoredPassword("romeo@quillet.test"), "poison");  // sections ignore case
  s.ForgetPassword(a);
  // Only a's password key goes, and b's password stays readable.
  EXPECT_FALSE(s.Ini().ValueExists(a, "PASSWORD"));
  EXPECT_EQ(s.StoredPassword(b), "poison");
  // The password never stands in the file as typed.
  EXPECT_EQ(ReadFile(dir / "messenger.ini").find("poison"), std::string::npos);

  // Opening an account makes users/<account> with a lasttalk folder inside and stores the shared
  // history folder as historydir.
  const fs::path home = s.OpenUserDir(a);
  EXPECT_EQ(home, dir / "users" / a);
  EXPECT_TRUE(fs::is_directory(home / "lasttalk"));
  EXPECT_EQ(s.Ini().ReadString(a, "historydir"), (dir / "history").string());
  // Folder names: each slash becomes an underscore, a bare .. gets a leading underscore, and an
  // empty name becomes a single underscore.
  EXPECT_EQ(AccountFolderName("../../etc"), ".._.._etc");
  EXPECT_EQ(AccountFolderName(".."), "_..");
  EXPECT_EQ(AccountFolderName(""), "_");
}

TEST(Password, EncodesWithFreshKeysAndDecodesBack) {
  // A fixed seed keeps the drawn keys the same on every run.
  std::mt19937 rng(7);
  std::set<std::string> texts;
  for (std::string pw : std::initializer_list<std::string>{
           "", "a", "r0m30", "with spaces & <xml>", "\xC3\xA9kezet\xC5\x91", std::string(300, 'z'),
           std::string("\x00\xff\x01", 3)}) {
    for (int round = 0; round < 20; ++round) {
      std::string stored = EncodePassword(pw, rng);
      // The length bound is 16 + 1 + 2 * (size + 16); for "a" that is 16 + 1 + 34 = 51.
      ASSERT_GE(stored.size(), 16u + 1 + 2 * (pw.size() + 16));
      const std::string key = stored.substr(0, 16);
      EXPECT_EQ(std::set<char>(key.begin(), key.end()).size(), 16u) << key;
      for (char c : stored) EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos);
      EXPECT_EQ(DecodePassword(stored), pw);
      // DecodePasswordText gives the password followed by the 16-character key.
      EXPECT_EQ(DecodePasswordText(stored), pw + key);
      texts.insert(stored);
    }
  }
  // Seven passwords times twenty rounds gives 140 stored texts, all different.
  EXPECT_EQ(texts.size(), 7u * 20u);  // never the same text twice

  // A damaged value decodes to the single character 1, which leaves no password.
  std::string stored = EncodePassword("secret", rng);
  std::string repeated_key = stored;
  repeated_key[1] = repeated_key[0];
  std::string foreign_key = stored;
  foreign_key[2] = '!';
  std::string odd = stored;
  // Drops the first key character found after the key, so the text after the key is one character
  // shorter.
  odd.erase(odd.find_first_of(stored.substr(0, 16), 16), 1);  // one key character less
  for (const std::string& bad : {repeated_key, foreign_key, odd}) {
    EXPECT_EQ(DecodePasswordText(bad), "\x01") << bad;
    // DecodePassword turns that \x01 result into an empty password.
    EXPECT_EQ(DecodePassword(bad), "");
  }
  EXPECT_EQ(DecodePassword("short"), "");
}

TEST(Paths, XdgFoldersHomeAndAutostart) {
  // setenv changes the whole process's environment. QUILLET_HOME is cleared so it cannot decide
  // the first Resolve.
  fixtures::TempDir dir("paths");
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("QUILLET_HOME");
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  TPaths p = TPaths::Resolve();
  EXPECT_EQ(p.SettingsFile(), dir / "cfg" / "quillet" / "messenger.ini");
  EXPECT_EQ(p.CacheDir(), dir / ".local" / "share" / "quillet" / "cachedir");
  EXPECT_EQ(p.AutostartFile(), dir / "cfg" / "autostart" / "quillet.desktop");
  EXPECT_FALSE(p.Portable);

  ::setenv("QUILLET_HOME", (dir / "portable").c_str(), 1);
  // With QUILLET_HOME set, the settings file sits directly in that folder.
  EXPECT_EQ(TPaths::Resolve().SettingsFile(), dir / "portable" / "messenger.ini");
  EXPECT_EQ(TPaths::Resolve((dir / "given").string()).UsersDir(), dir / "given" / "users");
  ::unsetenv("QUILLET_HOME");

  TPaths home = TPaths::Under(dir / "h");
  // The program path holds a space and quotes: Exec quotes the whole path and escapes each inner
  // quote with a backslash.
  SetAutostart(home, true, "/opt/my \"q\"/quillet");
  ASSERT_TRUE(AutostartEnabled(home));
  EXPECT_NE(ReadFile(home.AutostartFile()).find("Exec=\"/opt/my \\\"q\\\"/quillet\"\n"),
            std::string::npos);
  SetAutostart(home, false, {});
  EXPECT_FALSE(AutostartEnabled(home));
}

}  // namespace
}  // namespace quillet::app
