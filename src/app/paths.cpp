/*
 * Works out where the program keeps its files. An explicit home folder or QUILLET_HOME puts
 * everything in that one folder and marks the install portable; otherwise the XDG variables are
 * used, falling back to HOME and then /tmp. The file also turns account names into folder names,
 * creates an account's folder, and writes or removes the XDG autostart entry through a temporary
 * file and a rename.
 */
#include "app/paths.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/inifile.h"

namespace quillet::app {

namespace fs = std::filesystem;

namespace {

fs::path EnvPath(const char* name) {
  // An unset, empty or relative variable yields an empty path, which callers treat as "not set".
  const char* v = std::getenv(name);
  // The XDG rules ignore relative values.
  if (!v || !*v || v[0] != '/') return {};
  return v;
}

// Exec= quoting of the desktop entry format.
std::string DesktopQuote(const std::string& s) {
  // For example, /opt/q "x" becomes "/opt/q \"x\"": the four characters the format treats
  // specially are escaped with a backslash.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TPaths TPaths::Under(const fs::path& home) {
  TPaths p;
  p.ConfigDir = home;
  p.DataDir = home;
  // A portable install does not register itself with the desktop it happens to run on.
  p.AutostartDir = home / "autostart";
  p.Portable = true;
  return p;
}

TPaths TPaths::Resolve(std::string_view home) {
  // The order of precedence is the argument, then QUILLET_HOME, then the XDG locations.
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
  TPaths p;
  p.ConfigDir = config / "quillet";
  p.DataDir = data / "quillet";
  p.AutostartDir = config / "autostart";
  return p;
}

std::string AccountFolderName(std::string_view account) {
  std::string out;
  for (char c : account) {
    // '/' and control characters become '_', so a name cannot reach another folder or carry
    // invisible bytes.
    out += (c == '/' || (unsigned char)c < 0x20 || c == 0x7F) ? '_' : c;
  }
  // "" becomes "_" and ".." becomes "_..", so the result never names the users folder or its
  // parent.
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

fs::path OpenUserDir(const TPaths& paths, std::string_view account) {
  fs::path dir = paths.UsersDir() / AccountFolderName(account);
  // This overload throws std::filesystem::filesystem_error when the folders cannot be created.
  fs::create_directories(dir / "lasttalk");
  return dir;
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
