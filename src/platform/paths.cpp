/*
 * Works out the program's folders from --home, QUILLET_HOME, or the XDG variables with $HOME
 * fallbacks. Under gives the portable layout, where settings and data share one folder; Resolve
 * otherwise gives the XDG layout. Account and download folders are derived from the result.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <fstream>

namespace quillet::platform {

namespace fs = std::filesystem;

namespace {

// Empty for unset, empty or relative values, so every caller falls back to its default.
fs::path EnvPath(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules ignore relative values.
  if (!v || !*v || v[0] != '/') return {};
  return v;
}

}  // namespace

TPaths TPaths::Under(const fs::path& home) {
  TPaths p;
  p.ConfigDir = home;
  p.DataDir = home;
  p.StateDir = home / "log";
  // A portable install does not register itself with the desktop it happens to run on.
  p.AutostartDir = home / "autostart";
  p.Portable = true;
  return p;
}

TPaths TPaths::Resolve(std::string_view home) {
  if (!home.empty()) return Under(fs::absolute(fs::path(home)));
  if (const char* env = std::getenv("QUILLET_HOME"); env && *env) {
    return Under(fs::absolute(fs::path(env)));
  }
  fs::path user_home = EnvPath("HOME");
  if (user_home.empty()) user_home = "/tmp";
  fs::path config = EnvPath("XDG_CONFIG_HOME");
  if (config.empty()) config = user_home / ".config";
  fs::path data = EnvPath("XDG_DATA_HOME");
  if (data.empty()) data = user_home / ".local" / "share";
  fs::path state = EnvPath("XDG_STATE_HOME");
  // Without XDG_STATE_HOME, XDG_CACHE_HOME is tried before ~/.local/state.
  if (state.empty()) state = EnvPath("XDG_CACHE_HOME");
  if (state.empty()) state = user_home / ".local" / "state";
  TPaths p;
  p.ConfigDir = config / "quillet";
  p.DataDir = data / "quillet";
  p.StateDir = state / "quillet";
  p.AutostartDir = config / "autostart";
  return p;
}

std::string AccountFolderName(std::string_view account) {
  std::string out;
  for (char c : account) {
    // For example, "a/b\n" becomes "a_b_".
    out += (c == '/' || (unsigned char)c < 0x20 || c == 0x7F) ? '_' : c;
  }
  // A leading '_' turns "" into "_", "." into "_." and ".." into "_..".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

fs::path OpenUserDir(const TPaths& paths, std::string_view account) {
  fs::path dir = paths.UsersDir() / AccountFolderName(account);
  // Creates users/ and the account folder as parents too; throws std::filesystem::filesystem_error
  // on failure.
  fs::create_directories(dir / "lasttalk");
  return dir;
}

fs::path TPaths::DownloadDir() const {
  if (Portable) return DataDir / "downloads";
  if (fs::path dir = EnvPath("XDG_DOWNLOAD_DIR"); !dir.empty()) return dir;
  fs::path home = EnvPath("HOME");
  if (home.empty()) home = fs::current_path();
  // The desktop's own choice: XDG_DOWNLOAD_DIR="$HOME/..." in user-dirs.dirs.
  fs::path config = EnvPath("XDG_CONFIG_HOME");
  if (config.empty()) config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // relative_path drops the leading '/', so "$HOME/Dl" gives home / "Dl".
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    if (value.starts_with("/")) return value;
  }
  // Reached when the file is missing or no line is usable.
  return home / "Downloads";
}

}  // namespace quillet::platform
