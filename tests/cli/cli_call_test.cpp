// Two quillet-cli programs call each other through a private Prosody, on a private sound
// server: a tone played into the caller's microphone is heard at the callee's speaker.
#include <thread>

#include "../voice/tone.h"
#include "cli_run.h"
#include "cli_server.h"
#include "fixtures/prosody.h"
#include "fixtures/pulse.h"

namespace quillet::cli {
namespace {

using namespace std::chrono_literals;
using fixtures::ProsodyOptions;

class CliCall : public CliServerSuite<CliCall> {
 protected:
  // The suite shares one server with calls only; the conference service and the bytestreams proxy
  // are switched off because no test here needs them.
  static void SetUpTestSuite() {
    ProsodyOptions o;
    o.muc = o.proxy65 = false;
    StartServer(o);
  }
  void SetUp() override {
    std::string why;
    // Without a usable sound server the test is skipped, not failed, and the reason from Available
    // is shown.
    if (!fixtures::PulseServer::Available(&why)) GTEST_SKIP() << why;
    pulse_.Start();  // the programs started from here use it
  }
  // Candidates on loopback only; no STUN server.
  static std::string Account(const std::string& user, const std::string& audio) {
    return CliServerSuite::Account(user) + " --p2p-address 127.0.0.1 " + audio;
  }
  // Substring match over every line, so a key like "\"call-ended\"" counts wherever it appears in
  // a JSON line.
  static bool Has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Reads the integer after "key": in a JSON line; the +3 skips the two quotes and the colon. With
  // key "sent" and line {"sent":75}, at points to "sent": and atoi starts at 75. Returns -1 when
  // the key is absent.
  static int Count(const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 3);
  }

  // Each sink has a ".monitor" source: the caller speaks into mic and plays to line, and the
  // callee listens on line.monitor and plays to spk, which is recorded.
  fixtures::PulseServer pulse_{{"spk", "mic", "line"}};
};

TEST_F(CliCall, ACallCarriesSoundAndEndsOnBothSides) {
  Background callee(Account("romeo", "--audio-in line.monitor --audio-out spk") +
                    " --resource phone answer --seconds 40");
  // The callee must be waiting before the call is placed, or the offer would have nobody to reach.
  ASSERT_TRUE(callee.WaitFor("\"waiting-for-call\""));

  // Recording starts before the call so the whole call lands in the window, which runs longer than
  // the caller's 5 seconds.
  auto heard = pulse_.StartRecording("spk.monitor", 8000, 9s);
  std::thread voice(
      [&] { pulse_.Play("mic", voice::tone::Sine(523, 11025, 11025 * 7, 8000), 11025); });
  CliResult caller = Cli(Account("juliet", "--audio-in mic.monitor --audio-out line") +
                         " call romeo@quillet.test/phone --seconds 5");
  // The tone must finish before the recording is taken, so the caller's sound covers the whole
  // call.
  voice.join();
  const auto samples = heard.Take();

  EXPECT_EQ(caller.status, 0) << caller.err;
  ASSERT_GE(caller.lines.size(), 3u) << caller.out;
  EXPECT_NE(caller.lines[0].find("{\"event\":\"calling\",\"to\":\"romeo@quillet.test/phone\""),
            std::string::npos);
  EXPECT_NE(caller.lines[1].find("\"call-started\""), std::string::npos) << caller.out;
  EXPECT_TRUE(Has(caller.lines, "\"call-ended\"")) << caller.out;
  // The last caller line carries the counters; more than 60 shows sound really flowed, not just a
  // started call.
  const int sent = Count(caller.lines.back(), "sent");
  EXPECT_GT(sent, 60) << caller.lines.back();

  // The callee hears the hang-up and ends too.
  ASSERT_TRUE(callee.WaitFor("\"call-stats\"")) << testing::PrintToString(callee.lines);
  // The caller gave no --resource, so it shows up as quillet1.
  EXPECT_TRUE(Has(callee.lines, "\"call-offered\",\"from\":\"juliet@quillet.test/quillet1\""));
  EXPECT_TRUE(Has(callee.lines, "\"call-started\""));
  EXPECT_TRUE(Has(callee.lines, "\"call-ended\""));
  const int received = Count(callee.lines.back(), "received");
  // Some loss is tolerated, but at least half of what was sent must arrive, and nothing may be
  // skipped.
  EXPECT_GT(received, sent / 2) << callee.lines.back();
  EXPECT_EQ(Count(callee.lines.back(), "skipped"), 0);
  callee.Stop();

  // The energy at an unrelated frequency is a control: the tone must be loud and clearly above the
  // background.
  const double tone = voice::tone::Strongest(samples, 523, 8000, 1600);
  const double off = voice::tone::Strongest(samples, 1500, 8000, 1600);
  EXPECT_GT(tone, 1000) << "the caller's tone did not reach the callee's speaker";
  EXPECT_GT(tone, 8 * off);
}

// A caller whose microphone cannot be opened still has its call, without sound, and is
// told why.
TEST_F(CliCall, ACallWithoutAMicrophoneGoesOnSilently) {
  Background callee(Account("romeo", "--audio-in line.monitor --audio-out spk") +
                    " --resource phone2 answer --seconds 30");
  ASSERT_TRUE(callee.WaitFor("\"waiting-for-call\""));
  CliResult caller = Cli(Account("juliet", "--audio-in no-such-source --audio-out line") +
                         " call romeo@quillet.test/phone2 --seconds 1");
  EXPECT_EQ(caller.status, 0) << caller.err;
  EXPECT_NE(caller.err.find("has no sound: Error opening audio device for input.\nBad device ID."),
            std::string::npos)
      << caller.err;
  EXPECT_TRUE(Has(caller.lines, "\"call-started\"")) << caller.out;
  // With no source open, nothing is sent, yet the call still starts and exits with status 0.
  EXPECT_EQ(Count(caller.lines.back(), "sent"), 0) << caller.lines.back();
  ASSERT_TRUE(callee.WaitFor("\"call-stats\""));
  callee.Stop();
}

TEST_F(CliCall, Failures) {
  // Nobody answers at that address: the offer gets an error, the call is never answered.
  CliResult none = Cli(Account("juliet", "") + " --timeout 3 call romeo@quillet.test/nobody");
  // Status 1 with a one-line reason on stderr is the failure shape every case below also checks.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "quillet-cli: the call was not answered\n");

  CliResult idle = Cli(Account("romeo", "") + " answer --seconds 1");
  EXPECT_EQ(idle.status, 1);
  EXPECT_EQ(idle.err, "quillet-cli: no call came\n");

  // Argument errors are each rejected before any call with status 1 and the given reason.
  struct Case {
    std::string args, reason;
  } cases[] = {
      {"call", "call takes FULLJID, and optionally --seconds N"},
      {"answer x", "answer takes only --seconds N"},
      {"--p2p-address ::1 answer", "bad IPv4 address: ::1"},
      {"--stun :99 answer", "bad STUN server: :99"},
  };
  for (const auto& c : cases) {
    CliResult r = Cli(Account("juliet", "") + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, "quillet-cli: " + c.reason + "\n") << c.args;
  }
}

}  // namespace
}  // namespace quillet::cli
