// Two cores signed in to one private Prosody with its bytestreams proxy, each in a home of
// its own: Juliet on this program's own resource (quillet1, so files to her take the peer
// channel) and Romeo on "laptop" (files to him take stream initiation).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/core.h"
#include "core_setup.h"
#include "fixtures/process.h"
#include "fixtures/prosody.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {

// A core with the account set; its windows are the deriving side's.
struct CoreSide {
  CoreSide(platform::EventLoop& loop, const fixtures::ProsodyServer& server,
           const std::filesystem::path& home, const std::string& user, const std::string& resource)
      : settings(TPaths::Under(home)), lang(settings.Paths().LanguageDir()) {
    PointAtServer(settings, server);
    core = std::make_unique<TCore>(loop, settings, lang);
    core->SetRunOptions([resource, ca = server.ca_file().string()](xmpp::TXMPP& x) {
      x.SetResourcename(resource);
      x.SetCAFile(ca);
    });
    core->Jingle().TransportOptions.Addresses = [] {
      return std::vector<std::string>{"127.0.0.1"};
    };
    core->SetAccount(user + "@quillet.test", "pw");
  }
  virtual ~CoreSide() = default;
  // The end of a test.
  virtual void Leave() { core->Disconnect(); }

  TSettings settings;
  look::TLangManager lang;
  std::unique_ptr<TCore> core;
};

template <class TSide>
class CorePair : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures::ProsodyOptions o;
    o.muc = false;  // the bytestreams proxy stays on
    server_ = new fixtures::ProsodyServer(o);
    server_->AddUser("juliet", "pw");
    server_->AddUser("romeo", "pw");
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    juliet = std::make_unique<TSide>(loop, *server_, home / "juliet", "juliet", "quillet1");
    romeo = std::make_unique<TSide>(loop, *server_, home / "romeo", "romeo", "laptop");
    juliet->core->Connect();
    romeo->core->Connect();
    ASSERT_TRUE(loop.RunUntil(
        [&] {
          return juliet->core->Authenticated() && romeo->core->Authenticated() &&
                 !juliet->core->File().Proxies().empty() && !romeo->core->File().Proxies().empty();
        },
        std::chrono::seconds(20)));
    // Presence, so each one's server routes the other's offers to the resource.
    juliet->core->XMPP().SendPresence();
    romeo->core->XMPP().SendPresence();
  }
  void TearDown() override {
    for (CoreSide* side :
         {static_cast<CoreSide*>(juliet.get()), static_cast<CoreSide*>(romeo.get())})
      if (side) side->Leave();
  }

  static inline fixtures::ProsodyServer* server_ = nullptr;
  fixtures::TempDir home{"core-pair"};
  platform::SimpleEventLoop loop;
  std::unique_ptr<TSide> juliet, romeo;
};

}  // namespace quillet::app
