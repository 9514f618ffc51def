/*
 * Implements TSettings on one TIniFile opened on the settings file. Each getter reads its key at
 * the moment of the call and replaces a missing or unusable value with a fixed fallback; each
 * setter writes through the ini object. Account keys live in a section named after the account and
 * take their defaults from kAccountDefaults, so the account readers all go through AccountDefault.
 * Passwords pass through the encoding of password.h on the way in and out, and the XDG autostart
 * entry is written here as well.
 */
#include "app/settings.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "app/password.h"

namespace quillet::app {

namespace fs = std::filesystem;

namespace {

// Exec= quoting of the desktop entry format.
std::string DesktopQuote(const std::string& s) {
  // For example, a"b becomes "a\"b": the four characters the format treats specially are escaped
  // with a backslash.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One row of the account defaults table: a key and its default as text.
struct KeyDefault {
  std::string_view key, value;
};

// Account keys and their defaults; keys not listed default to empty.
constexpr KeyDefault kAccountDefaults[] = {
    {"LOGGED IN", "0"},
    {"AUTOLOGIN", "0"},
    {"lastshow", "1"},
    {"showofflinecontacts", "1"},
    {"showemptygroups", "1"},
    {"fullscreendetect", "1"},
    {"statusadvert", "1"},
    {"idledetect", "5"},
    {"idlestate", "2"},
    {"ROSTER_DETAIL", "1"},
    {"ROSTER_SORT", "1"},
    {"offlinemsgwarning", "1"},
    {"showchatavatar", "1"},
    {"avatartopsize", "0"},
    {"avatarbottomsize", "0"},
    {"alert_login", "1"},
    {"alert_message", "1"},
    {"alert_mail", "1"},
    {"headline", "1"},
    {"snd_login", "sounds/snd_login.wav"},
    {"snd_msgin", "sounds/snd_msgin.wav"},
    {"snd_msgout", "sounds/snd_msgout.wav"},
    {"snd_nudge", "sounds/snd_nudge.wav"},
    {"snd_call_ring", "sounds/snd_call_ring.wav"},
    {"as_login", "1"},
    {"as_msgin", "1"},
    {"as_msgout", "1"},
    {"as_nudge", "1"},
    {"as_call_ring", "1"},
    {"smileyenable", "1"},
    {"customsmileyenable", "1"},
    {"timestampenable", "1"},
    {"nudgeenable", "1"},
    {"soundclipenable", "1"},
    {"msginonewindow", "1"},
    {"historyenable", "1"},
    {"fontname", "Arial"},
    {"fontsize", "9"},
    {"fontcolour", "0"},
    {"fontstyle", "0"},
    {"mycolor", "0"},
    {"peercolor", "1"},
    {"historydays", "30"},
};

int64_t ToInteger(const std::string& s, int64_t def) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must parse. An empty string, "12x" or an out-of-range value all return `def`,
  // while "5222" returns 5222.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() ? v : def;
}

}  // namespace

TSettings::TSettings(TPaths paths) : paths_(std::move(paths)), ini_(paths_.SettingsFile()) {
  // This is checked before anything can write the file, so it records whether the file existed
  // before this run.
  first_run_ = !ini_.Exists();
  std::error_code ec;
  // A failure to create the avatars folder is ignored here.
  fs::create_directories(paths_.AvatarsDir(), ec);
}

std::string TSettings::Server() const {
  return ini_.ReadString(kMessengerSection, "server", kDefaultServer);
}

uint16_t TSettings::Port() const {
  // Only a missing key gets the standard port 5222. A present value that is empty, not a number or
  // outside 1..65535, such as "70000", reads as 0.
  if (!ini_.ValueExists(kMessengerSection, "port")) return 5222;
  int64_t v = ToInteger(ini_.ReadString(kMessengerSection, "port"), 0);
  return v > 0 && v <= 65535 ? uint16_t(v) : 0;
}

xmpp::TSSLMode TSettings::UseSSL() const {
  // New accounts require TLS: "when possible" would still log in where STARTTLS is stripped.
  int64_t v = ini_.ReadInteger(kMessengerSection, "usessl", 2);
  return v >= 0 && v <= 2 ? xmpp::TSSLMode(v) : xmpp::smNone;
}

bool TSettings::DnsSrv() const {
  return ini_.ReadBool(kMessengerSection, "dnssrv", true);
}

TP2PServer TSettings::StunServer() const {
  // An unparsable value reads as a default-constructed TP2PServer, whose host is empty like that
  // of a missing key.
  return ParseP2PServer(ini_.ReadString(kMessengerSection, "stunserver")).value_or(TP2PServer{});
}

void TSettings::SetStunServer(const TP2PServer& stun) {
  if (stun.host.empty()) {
    ini_.DeleteKey(kMessengerSection, "stunserver");
  } else {
    // The port is always written, so the stored value has the form host:port.
    ini_.WriteString(kMessengerSection, "stunserver", stun.host + ":" + std::to_string(stun.port));
  }
}

std::string TSettings::Language() const {
  return ini_.ReadString(kMessengerSection, "language");
}

// For example, with a 1920 x 1080 area and no stored keys the result is 600 x 450 at left (1920 -
// 600) / 2 = 660 and top (1080 - 450) / 2 = 315. The default position uses the size after that
// size has been checked.
TRect TSettings::ChatGeometry(int screen_width, int screen_height) const {
  TRect r;
  r.Width = int(ini_.ReadInteger(kMessengerSection, "chatwidth", 600));
  r.Height = int(ini_.ReadInteger(kMessengerSection, "chatheight", 450));
  if (r.Width < 0 || r.Width > screen_width) r.Width = 600;
  if (r.Height < 0 || r.Height > screen_height) r.Height = 450;
  r.Left = int(ini_.ReadInteger(kMessengerSection, "chatleft", (screen_width - r.Width) / 2));
  r.Top = int(ini_.ReadInteger(kMessengerSection, "chattop", (screen_height - r.Height) / 2));
  // A position equal to the screen size is already off screen, so it is reset as well.
  if (r.Left < 0 || r.Left >= screen_width) r.Left = 0;
  if (r.Top < 0 || r.Top >= screen_height) r.Top = 0;
  return r;
}

bool TSettings::IconMode() const {
  return ini_.ReadBool(kMessengerSection, "iconmode", false);
}

std::string TSettings::AccountDefault(std::string_view key) {
  // Linear scan of the table; the first matching key's default is returned.
  for (const KeyDefault& d : kAccountDefaults) {
    if (SameName(d.key, key)) return std::string(d.value);
  }
  return {};
}

std::vector<std::string> TSettings::AccountKeys() {
  std::vector<std::string> keys;
  for (const KeyDefault& d : kAccountDefaults) keys.emplace_back(d.key);
  return keys;
}

std::string TSettings::AccountString(std::string_view account, std::string_view key) const {
  return ini_.ReadString(account, key, AccountDefault(key));
}

int64_t TSettings::AccountInteger(std::string_view account, std::string_view key) const {
  // The text default is parsed too: "idledetect" falls back to 5, and a non-numeric default such
  // as "Arial" to 0.
  return ini_.ReadInteger(account, key, ToInteger(AccountDefault(key), 0));
}

bool TSettings::AccountBool(std::string_view account, std::string_view key) const {
  return AccountInteger(account, key) != 0;
}

std::string_view TSettings::PersonalMessageKey(int show) {
  // Indices 0 and 1 share one key, so hidden and the next show value use the same stored message.
  static constexpr std::string_view kKeys[] = {"personal message",      "personal message",
                                               "personal message chat", "personal message dnd",
                                               "personal message away", "personal message Xa"};
  // -1 and 6, for example, return an empty view.
  return show >= 0 && show < int(std::size(kKeys)) ? kKeys[show] : std::string_view();
}

std::string TSettings::AccountName(std::string_view account) const {
  return ini_.ReadString(account, "name", account);
}

fs::path TSettings::FileDir(std::string_view account, const fs::path& default_dir) const {
  std::string dir = ini_.ReadString(account, "filedir");
  std::error_code ec;
  // A stored folder that no longer exists, or that cannot be checked, falls back to `default_dir`.
  if (!dir.empty() && fs::is_directory(dir, ec)) return dir;
  return default_dir;
}

void TSettings::StorePassword(std::string_view account, std::string_view password) {
  // Each store writes a newly randomised encoding, even for the same password.
  ini_.WriteString(account, "PASSWORD", EncodePassword(password));
}

void TSettings::ForgetPassword(std::string_view account) {
  ini_.DeleteKey(account, "PASSWORD");
}

std::string TSettings::StoredPassword(std::string_view account) const {
  std::string stored = ini_.ReadString(account, "PASSWORD");
  // A missing key returns empty without decoding; a malformed value also ends up empty through
  // DecodePassword.
  return stored.empty() ? std::string() : DecodePassword(stored);
}

fs::path TSettings::OpenUserDir(std::string_view account) {
  // `historydir` is written before the folders are created, so it is in the file even if creating
  // them throws.
  ini_.WriteString(account, "historydir", paths_.HistoryDir().string());
  return platform::OpenUserDir(paths_, account);
}

void SetAutostart(const TPaths& paths, bool on, const fs::path& program) {
  std::error_code ec;
  if (!on) {
    // Removing a missing entry is not an error; the error code is ignored.
    fs::remove(paths.AutostartFile(), ec);
    return;
  }
  fs::create_directories(paths.AutostartDir);
  // The entry is written next to the final file and then renamed over it, so the desktop never
  // reads a half-written entry.
  const fs::path tmp = paths.AutostartFile().string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillet Messenger\n"
           "Exec="
        << DesktopQuote(program.string())
        << "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    if (!out.flush()) throw EIniError("cannot write " + tmp.string());
  }
  fs::rename(tmp, paths.AutostartFile());
}

bool AutostartEnabled(const TPaths& paths) {
  std::error_code ec;
  // Any error while checking reads as disabled.
  return fs::is_regular_file(paths.AutostartFile(), ec);
}

}  // namespace quillet::app
