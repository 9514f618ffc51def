// The desktop program itself: one instance per user, unless started with "debug".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/process.h"

namespace {

struct Ran {
  int status = -1;
  std::string err;
};

Ran Quillet(const std::string& args) {
  static int serial = 0;
  const std::string err_file = ::testing::TempDir() + "quillet_err_" + std::to_string(::getpid()) +
                               "_" + std::to_string(++serial);
  const std::string cmd = "QT_QPA_PLATFORM=offscreen " + std::string(QUILLET_BIN) + " " + args +
                          " >/dev/null 2>" + err_file;
  Ran r;
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream f(err_file);
  std::stringstream s;
  s << f.rdbuf();
  r.err = s.str();
  std::remove(err_file.c_str());
  return r;
}

TEST(Program, OneInstancePerUserUnlessDebug) {
  quillet::fixtures::TempDir home("instance");
  const std::string h = "--home '" + home.path().string() + "'";
  FILE* first = popen(("QT_QPA_PLATFORM=offscreen " + std::string(QUILLET_BIN) + " " + h +
                       " --quit-after 4 >/dev/null 2>&1")
                          .c_str(),
                      "r");
  ASSERT_NE(first, nullptr);
  const auto lock = home / "quillet1_unique_id.lock";
  for (int i = 0; i < 200 && !std::filesystem::exists(lock); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(lock));

  Ran second = Quillet(h + " --quit-after 0");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("startup failure: Another instance of Quillet messenger is already "
                            "running!"),
            std::string::npos)
      << second.err;
  Ran debug = Quillet("DEBUG " + h + " --quit-after 0");
  EXPECT_EQ(debug.status, 0) << debug.err;

  EXPECT_EQ(pclose(first), 0);
  // Once the first has ended, a new one starts.
  EXPECT_EQ(Quillet(h + " --quit-after 0").status, 0);
  EXPECT_EQ(Quillet(h + " --no-such-option").status, 2);
}

}  // namespace
