// Runs the real quillet-cli binary and collects what it prints.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillet::cli {

struct CliResult {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines;  // stdout, one per line
};

// `args` are passed through the shell (tests quote them); `input`, when given, is stdin.
inline CliResult Cli(const std::string& args, const std::string& input = {}) {
  static int serial = 0;
  std::string base =
      ::testing::TempDir() + "cli_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  std::string cmd = std::string(QUILLET_CLI) + " " + args + " 2>" + base + ".err";
  if (!input.empty()) {
    std::ofstream(base + ".in", std::ios::binary) << input;
    cmd += " < " + base + ".in";
  }
  CliResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream err(base + ".err");
  std::stringstream ss;
  ss << err.rdbuf();
  r.err = ss.str();
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    r.lines.push_back(r.out.substr(start, nl - start));
  }
  std::remove((base + ".err").c_str());
  std::remove((base + ".in").c_str());
  return r;
}

// quillet-cli running on its own while the test goes on; its stdout read line by line.
struct Background {
  explicit Background(const std::string& args) {
    // The shell tells its pid and becomes quillet-cli, so Stop() can end it by that pid.
    pipe = popen(
        ("echo $$; exec " + std::string(QUILLET_CLI) + " " + args + " 2>/dev/null").c_str(), "r");
    char buf[32];
    if (pipe && fgets(buf, sizeof buf, pipe)) pid = std::atoi(buf);
  }
  ~Background() {
    if (pipe) pclose(pipe);
  }
  // Ends it before its time is up.
  void Stop() {
    if (pid > 0) kill(pid, SIGTERM);
    if (pipe) pclose(pipe);
    pipe = nullptr;
  }
  // Reads lines until one contains `text`; false at the end of the output.
  bool WaitFor(const std::string& text) {
    char buf[8192];
    while (pipe && fgets(buf, sizeof buf, pipe)) {
      lines.emplace_back(buf);
      if (lines.back().find(text) != std::string::npos) return true;
    }
    return false;
  }
  FILE* pipe = nullptr;
  pid_t pid = -1;
  std::vector<std::string> lines;
};

}  // namespace quillet::cli
