// `cmake --install` of this build into a temporary prefix: both programs, the launcher
// entry (valid) and the application icon, scalable and in every fixed size.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "fixtures/process.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Installs once per suite and shares the result. Each test then inspects files under the temporary
// prefix, which lives until TearDownTestSuite.
class Installed : public ::testing::Test {
 protected:
  // Runs cmake --install on the build directory with prefix <temp>/usr, logs its output to
  // install.log and allows two minutes. Only the wait status is kept here; SetUp judges it.
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<fixtures::TempDir>("install");
    fixtures::ProcessOptions o;
    o.log_file = log();
    status_ = fixtures::Process::Run(
        {QUILLET_CMAKE, "--install", QUILLET_BUILD_DIR, "--prefix", (*prefix_ / "usr").string()}, o,
        std::chrono::minutes(2));
  }
  static void TearDownTestSuite() { prefix_.reset(); }
  static fs::path log() { return *prefix_ / "install.log"; }
  // Every test stops here with the status description and the whole install log when the install
  // did not exit 0. This keeps test bodies to file checks only.
  void SetUp() override {
    ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)
        << fixtures::DescribeStatus(status_) << "\n"
        << fixtures::ReadFile(log());
  }
  // Turns a path relative to the installed usr tree into an absolute one.
  static fs::path Usr(const std::string& path) { return *prefix_ / "usr" / path; }

  static inline std::unique_ptr<fixtures::TempDir> prefix_;
  static inline int status_ = -1;
};

TEST_F(Installed, BothPrograms) {
  for (const char* program : {"bin/quillet", "bin/quillet-cli"}) {
    const fs::path file = Usr(program);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    // The owner's execute bit must be set on each program.
    EXPECT_NE(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none) << file;
  }
}

TEST_F(Installed, LauncherEntry) {
  const fs::path file = Usr("share/applications/quillet.desktop");
  std::istringstream text(fixtures::ReadFile(file));
  std::map<std::string, std::string> keys;
  std::string line, group;
  // A minimal desktop-file reader. A line starting with '[' switches the current group, and only
  // key=value lines inside [Desktop Entry] are kept. The value is everything after the first '=',
  // and a repeated key keeps its last value.
  while (std::getline(text, line)) {
    if (line.starts_with("[")) {
      group = line;
    } else if (size_t eq = line.find('='); group == "[Desktop Entry]" && eq != line.npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  const std::pair<const char*, const char*> expect[] = {
      {"Type", "Application"},
      {"Name", "Quillet Messenger"},
      {"Exec", "quillet %u"},
      {"Icon", "quillet"},
      {"Terminal", "false"},
      {"Categories", "Network;InstantMessaging;Chat;"},
      // xmpp: links open a conversation (handed to the running instance).
      {"MimeType", "x-scheme-handler/xmpp;"},
  };
  // keys[key] inserts an empty string for a missing key, so an absent key shows up as a mismatch
  // instead of an exception.
  for (const auto& [key, value] : expect) EXPECT_EQ(keys[key], value) << key;

  const fs::path validate = QUILLET_DESKTOP_VALIDATE;
  // The validator path comes from the build. When it is absent the test is skipped, but only after
  // the key checks above have already run.
  if (!fs::is_regular_file(validate)) {
    GTEST_SKIP() << "desktop-file-validate is missing: scripts/setup installs desktop-file-utils";
  }
  fixtures::ProcessOptions o;
  o.log_file = *prefix_ / "validate.log";
  const int status =
      fixtures::Process::Run({validate.string(), file.string()}, o, std::chrono::seconds(30));
  const std::string said = fixtures::ReadFile(o.log_file);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  // Hints are advice; errors and warnings are faults.
  EXPECT_EQ(said.find("error:"), std::string::npos) << said;
  // Passing needs exit status 0 and neither marker anywhere in the validator's log.
  EXPECT_EQ(said.find("warning:"), std::string::npos) << said;
}

TEST_F(Installed, IconScalableAndInEverySize) {
  const std::string svg = fixtures::ReadFile(Usr("share/icons/hicolor/scalable/apps/quillet.svg"));
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  // A build-time switch: when false, only the SVG check above runs.
  if (!QUILLET_ICON_PNGS) {
    GTEST_SKIP() << "QtSvg is missing, no PNG sizes built: scripts/setup installs qt6-svg-dev";
  }
  // QUILLET_ICON_SIZES expands to a comma-separated list of pixel sizes. Each PNG must load, be
  // square at that size, have an alpha channel, a fully clear corner pixel and a fully opaque
  // centre.
  for (int size : {QUILLET_ICON_SIZES}) {
    const std::string n = std::to_string(size);
    const fs::path file = Usr("share/icons/hicolor/" + n + "x" + n + "/apps/quillet.png");
    QImage image;
    ASSERT_TRUE(image.load(QString::fromStdString(file.string()), "PNG")) << file;
    EXPECT_EQ(image.size(), QSize(size, size)) << file;
    ASSERT_TRUE(image.hasAlphaChannel()) << file;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << file;  // round corners on a clear ground
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << file;
  }
}

}  // namespace
}  // namespace quillet
