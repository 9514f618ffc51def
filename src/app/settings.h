// TSettings: messenger.ini and the program's folders. Every value is read from and written
// to the file at the moment it is needed; the typed readers below apply the defaults and
// fallbacks each key has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/inifile.h"
#include "app/options.h"
#include "platform/paths.h"
#include "xmpp/types.h"

namespace quillet::app {

// The folder rules are the platform's; the app layer names them as its own.
using platform::AccountFolderName;
using platform::TPaths;

// Section names.
inline constexpr std::string_view kMessengerSection = "messenger";
inline constexpr std::string_view kRosterWindowSection = "rosterwindow";
inline constexpr std::string_view kLastLoginSection = "Quillet";
inline constexpr std::string_view kAntivirSection = "antivir";

// There is no public server of ours: with DNS SRV (on by default) the account's own domain
// is found; without it this is where a connection goes.
inline constexpr std::string_view kDefaultServer = "localhost";

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const TRect&) const = default;
};

class TSettings {
 public:
  // Creates the avatars folder when missing and notes whether the file existed.
  explicit TSettings(TPaths paths);

  const TPaths& Paths() const { return paths_; }
  TIniFile& Ini() { return ini_; }
  const TIniFile& Ini() const { return ini_; }
  // The file was absent when the program started.
  bool FirstRun() const { return first_run_; }

  // ---- section "messenger" ----
  std::string Server() const;
  // An unreadable value is 0.
  uint16_t Port() const;
  // A value outside 0..2 reads as smNone.
  xmpp::TSSLMode UseSSL() const;
  bool DnsSrv() const;
  std::string Language() const;
  // `stunserver` ("HOST[:PORT]"): the STUN server of calls and shares. There is no public
  // default: absent or unreadable, no STUN server is asked.
  TP2PServer StunServer() const;
  // An empty host removes the key.
  void SetStunServer(const TP2PServer& stun);
  // Size falls back to 600 x 450 when larger than the screen or negative; the position is
  // centred by default, and a negative or off-screen one becomes 0.
  TRect ChatGeometry(int screen_width, int screen_height) const;
  bool IconMode() const;

  // ---- account sections ----
  // The documented default of an account key ("" for keys without one).
  static std::string AccountDefault(std::string_view key);
  // The keys with a documented default, which a new account's section starts with.
  static std::vector<std::string> AccountKeys();
  std::string AccountString(std::string_view account, std::string_view key) const;
  int64_t AccountInteger(std::string_view account, std::string_view key) const;
  bool AccountBool(std::string_view account, std::string_view key) const;
  // The account key of the personal status message for a show value (0 hidden .. 5 away);
  // empty for other values.
  static std::string_view PersonalMessageKey(int show);
  // The account's nickname: `name`, else the account as typed.
  std::string AccountName(std::string_view account) const;
  // Where received files go: `filedir` when that folder exists, else `default_dir`.
  std::filesystem::path FileDir(std::string_view account,
                                const std::filesystem::path& default_dir) const;
  void StorePassword(std::string_view account, std::string_view password);
  void ForgetPassword(std::string_view account);
  // Empty when none is stored (or it cannot be decoded).
  std::string StoredPassword(std::string_view account) const;

  // Prepares an account for a login: its folder (with lasttalk) and `historydir`.
  std::filesystem::path OpenUserDir(std::string_view account);

 private:
  TPaths paths_;
  TIniFile ini_;
  bool first_run_ = false;
};

// Start with the system: an XDG autostart entry running `program` (absolute path).
void SetAutostart(const TPaths& paths, bool on, const std::filesystem::path& program);
bool AutostartEnabled(const TPaths& paths);

}  // namespace quillet::app
