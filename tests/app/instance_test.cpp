// The desktop program itself: one instance per user, unless started with "debug"; later
// starts hand their request (an xmpp: address, or just coming to the front) to it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QLockFile>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixtures/process.h"

namespace {

namespace fs = std::filesystem;
namespace fixtures = quillet::fixtures;
using namespace std::chrono_literals;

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

TEST(Program, LaterStartsHandTheirRequestToTheFirst) {
  fixtures::TempDir home("instance");
  const std::string h = "--home '" + home.path().string() + "'";
  fixtures::ProcessOptions options;
  options.log_file = home / "first.log";
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  // It is ended below; the time only bounds a run whose test died.
  fixtures::Process first({QUILLET_BIN, "--home", home.path().string(), "--quit-after", "300"},
                          options);
  const auto socket = home / "quillet1_unique_id.socket";
  ASSERT_TRUE(fixtures::WaitUntil([&] { return fs::is_socket(socket); }, 60s))
      << fixtures::TailOfFile(options.log_file);
  auto said = [&] { return fixtures::ReadFile(options.log_file); };

  // The first has acted (and said so) before the later start ends.
  Ran link = Quillet(h + " 'xmpp:romeo@example.org?message;body=hi%20there'");
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_NE(said().find("open conversation: romeo@example.org body=hi there\n"), std::string::npos)
      << said();
  EXPECT_EQ(said().find("show main window"), std::string::npos) << said();
  Ran plain = Quillet(h + " --quit-after 0");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(said().find("show main window\n"), std::string::npos) << said();
  // A login asked of a later start is not handed over, and it says so.
  Ran login = Quillet(h + " --jid romeo@example.org --password secret");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_NE(login.err.find("quillet: already running, --jid is not used"), std::string::npos)
      << login.err;
  // A broken address is refused before anything is handed over.
  Ran broken = Quillet(h + " xmpp:romeo@");
  EXPECT_EQ(broken.status, 2);
  EXPECT_NE(broken.err.find("not an xmpp: address that can be opened"), std::string::npos)
      << broken.err;
  EXPECT_EQ(said().find("open conversation: romeo@\n"), std::string::npos) << said();

  Ran debug = Quillet("DEBUG " + h + " --quit-after 0");
  EXPECT_EQ(debug.status, 0) << debug.err;

  ASSERT_TRUE(first.Running()) << said();
  first.Kill();
  // A new one starts after a crash, takes over the stale lock and socket, and opens the
  // conversation of its own address.
  fixtures::ProcessOptions next = options;
  next.log_file = home / "next.log";
  const int status = fixtures::Process::Run(
      {QUILLET_BIN, "--home", home.path().string(), "--quit-after", "0", "xmpp:juliet@example.com"},
      next, 60s);
  EXPECT_EQ(fixtures::DescribeStatus(status), "exit 0");
  EXPECT_NE(fixtures::ReadFile(next.log_file).find("open conversation: juliet@example.com body=\n"),
            std::string::npos)
      << fixtures::ReadFile(next.log_file);
  EXPECT_EQ(Quillet(h + " --no-such-option").status, 2);
}

TEST(Program, TheOldMessageWhenTheFirstCannotBeReached) {
  fixtures::TempDir home("instance");
  // Held by this test, which does not listen.
  QLockFile lock(QString::fromStdString((home / "quillet1_unique_id.lock").string()));
  ASSERT_TRUE(lock.tryLock(0));
  Ran second = Quillet("--home '" + home.path().string() + "' xmpp:romeo@example.org");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("startup failure: Another instance of Quillet messenger is already "
                            "running!"),
            std::string::npos)
      << second.err;
}

}  // namespace
