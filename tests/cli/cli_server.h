// A private Prosody for one suite of quillet-cli tests, with the accounts juliet and romeo
// (password "r0m30"), and the options that sign in to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/prosody.h"

namespace quillet::cli {

// Each suite derives as `class S : public CliServerSuite<S>` and starts the server in its
// SetUpTestSuite with the options it needs.
template <class Suite>
class CliServerSuite : public ::testing::Test {
 protected:
  static void StartServer(const fixtures::ProsodyOptions& options) {
    server_ = std::make_unique<fixtures::ProsodyServer>(options);
    server_->AddUser("juliet", "r0m30");
    server_->AddUser("romeo", "r0m30");
    server_->Start();
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string Account(const std::string& user) {
    return "--jid " + user + "@quillet.test --password r0m30 --server 127.0.0.1 --port " +
           std::to_string(server_->port()) + " --ca-file '" + server_->ca_file().string() + "'";
  }

  static inline std::unique_ptr<fixtures::ProsodyServer> server_;
};

}  // namespace quillet::cli
