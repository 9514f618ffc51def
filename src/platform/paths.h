// Where the program keeps its files: the one place for folder rules, used by the settings,
// the peer-to-peer log, received files and both programs. Normally the XDG folders:
// messenger.ini in $XDG_CONFIG_HOME/quillet/, everything else in $XDG_DATA_HOME/quillet/,
// logs in $XDG_STATE_HOME/quillet/. A home folder (--home DIR or QUILLET_HOME) puts all of
// it under that one folder: portable use, and every test keeps its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::platform {

struct TPaths {
  std::filesystem::path ConfigDir;  // messenger.ini
  std::filesystem::path DataDir;    // avatars, cachedir, customicons, sounds, history, users
  std::filesystem::path StateDir;   // diagnostic logs
  std::filesystem::path AutostartDir;
  bool Portable = false;

  // From --home (when not empty), else QUILLET_HOME, else the XDG variables and $HOME.
  static TPaths Resolve(std::string_view home = {});
  static TPaths Under(const std::filesystem::path& home);

  std::filesystem::path SettingsFile() const { return ConfigDir / "messenger.ini"; }
  std::filesystem::path AvatarsDir() const { return DataDir / "avatars"; }
  std::filesystem::path CacheDir() const { return DataDir / "cachedir"; }
  std::filesystem::path CustomIconsDir() const { return DataDir / "customicons"; }
  std::filesystem::path SoundsDir() const { return DataDir / "sounds"; }
  std::filesystem::path HistoryDir() const { return DataDir / "history"; }
  std::filesystem::path LanguageDir() const { return DataDir / "language"; }
  std::filesystem::path UsersDir() const { return DataDir / "users"; }
  std::filesystem::path LogDir() const { return StateDir; }
  std::filesystem::path AutostartFile() const { return AutostartDir / "quillet.desktop"; }
  // Where received files go when the settings name no folder: "downloads" in a portable
  // home, else the desktop's download folder (XDG_DOWNLOAD_DIR, then user-dirs.dirs).
  std::filesystem::path DownloadDir() const;
};

// An account name as a single folder name: '/' and control characters become '_', and
// "." or ".." (or nothing) is never used as it is.
std::string AccountFolderName(std::string_view account);

// Creates users/<account>/ and its lasttalk/ folder; returns the account folder.
std::filesystem::path OpenUserDir(const TPaths& paths, std::string_view account);

}  // namespace quillet::platform
