// Chat messages between two engines through a private Prosody on loopback: both log in with
// STARTTLS (the certificate checked against the fixture's CA) and send their presence; one
// sends 10,000 chat messages (SendChatMessage, plain body and formatted copy) to the
// other's full JID. The clock runs from the first send to the 10,000th OnMessage. The
// receiver runs on its own thread and loop, as it would in its own process.
//
// Anchor in the same run, against the same server: the same 10,000 stanzas, byte for byte
// but for the address, written by a raw TLS client (RawXmppClient, one write of all of
// them) to a raw TLS client that only looks for the bodies. What the engines cost on top
// of the server is the gap.
//
// Every message is counted and its body checked for round and sequence number; a round
// that loses, repeats or reorders messages says so.
//
//   message_rate [--rounds N] [--messages N] [--scale F]
//
// --rounds: measured rounds (5), after one warm-up round of each; --messages: 10000;
// --scale shrinks the number of rounds (not the messages, which the figure is about).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fixtures/prosody.h"
#include "fixtures/raw_client.h"
#include "platform/simpleeventloop.h"
#include "xmpp/xmpp.h"

using quillet::bench::Median;
using quillet::bench::Seconds;
using quillet::bench::ThreadId;

namespace {

using Clock = std::chrono::steady_clock;
using quillet::fixtures::FixtureError;
using quillet::fixtures::ProsodyOptions;
using quillet::fixtures::ProsodyServer;
using quillet::fixtures::RawXmppClient;
using quillet::platform::SimpleEventLoop;
using quillet::xmpp::TXMPP;

constexpr std::string_view kPassword = "r0m30";
constexpr auto kLoginTimeout = std::chrono::seconds(15);
// A round whose receiver sees nothing new for this long has lost messages.
constexpr auto kStall = std::chrono::seconds(10);
constexpr size_t kBatch = 100;  // the raw receiver reads up to every 100th body

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "message_rate: %s\n", why.c_str());
  std::exit(1);
}

std::string Body(int round, size_t k) {
  return "round " + std::to_string(round) + " message " + std::to_string(k);
}

// CPU seconds of this process (all threads) and of another one.
double OwnCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ProcessCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  // utime and stime are the 14th and 15th fields; the name before them may hold spaces.
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int f = 3; f <= 13; ++f) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// What one round saw at the receiving end.
struct TTally {
  size_t received = 0;    // bodies of this round
  size_t lost = 0;        // sequence numbers skipped
  size_t disordered = 0;  // repeated or earlier than the last one
  size_t stray = 0;       // bodies of another round
  Clock::time_point last;
  bool complete = false;  // the last message came

  // One body; `expected` is the next sequence number.
  void See(std::string_view body, int round, size_t& expected) {
    const std::string head = "round " + std::to_string(round) + " message ";
    if (!body.starts_with(head)) {
      ++stray;
      return;
    }
    size_t k = 0;
    body.remove_prefix(head.size());
    std::from_chars(body.data(), body.data() + body.size(), k);
    ++received;
    if (k < expected) {
      ++disordered;
      return;
    }
    lost += k - expected;
    expected = k + 1;
  }
  bool clean(size_t n) const {
    return complete && received == n && lost == 0 && disordered == 0 && stray == 0;
  }
  std::string Describe(size_t n) const {
    return std::to_string(received) + " of " + std::to_string(n) + " received, " +
           std::to_string(lost) + " lost, " + std::to_string(disordered) +
           " repeated or out of order, " + std::to_string(stray) + " from other rounds" +
           (complete ? "" : ", the last one never came");
  }
};

// ---- the engines ----

void Configure(TXMPP& xmpp, const ProsodyServer& server, const std::string& user,
               const std::string& resource) {
  xmpp.SetServer(server.host());
  xmpp.SetPort(server.port());
  xmpp.SetUserName(user + "@" + server.domain());
  xmpp.SetPassword(std::string(kPassword));
  xmpp.SetResourcename(resource);
  xmpp.SetCAFile(server.ca_file().string());
}

// The receiving engine, on its own thread and loop.
class TReceiver {
 public:
  explicit TReceiver(const ProsodyServer& server) : thread_([this, &server] { Run(server); }) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return state_ != kStarting; });
    if (state_ != kReady) {
      lock.unlock();
      thread_.join();
      Die("receiving engine did not log in:\n" + debug_);
    }
  }
  ~TReceiver() {
    {
      // Under the lock: the loop is not released while Quit() reaches it.
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (loop_) loop_->Quit();
    }
    thread_.join();
  }
  TReceiver(const TReceiver&) = delete;
  TReceiver& operator=(const TReceiver&) = delete;

  // Before the round's first send. `wake` is posted to when the last message has come.
  void Expect(int round, size_t n, SimpleEventLoop* wake) {
    std::lock_guard lock(mutex_);
    round_ = round;
    target_ = n;
    expected_ = 1;
    tally_ = TTally{};
    wake_ = wake;
    progress_ = Clock::now();
  }
  // After the round: late messages of a lost round no longer wake anyone.
  TTally Release() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    return tally_;
  }
  Clock::time_point progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  bool complete() {
    std::lock_guard lock(mutex_);
    return tally_.complete;
  }

 private:
  enum State { kStarting, kReady, kFailed };

  void OnMessage(quillet::xmpp::PXMPPMessageRec m) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    progress_ = now;
    tally_.See(m->Body, round_, expected_);
    if (!tally_.complete && expected_ > target_) {
      tally_.complete = true;
      tally_.last = now;
      if (wake_) wake_->Post([] {});
    }
  }

  void Run(const ProsodyServer& server) {
    SimpleEventLoop loop;
    TXMPP xmpp(loop);
    Configure(xmpp, server, "romeo", "garden");
    std::optional<bool> login;
    bool disconnected = false;
    xmpp.AfterAuthenticate = [&](bool ok, const auto&) { login = ok; };
    xmpp.OnDisconnected = [&](const auto&) { disconnected = true; };
    xmpp.OnDebug = [&](const std::string& t, bool) {
      if (!login) debug_ += t + "\n";
    };
    xmpp.OnMessage = [this](quillet::xmpp::PXMPPMessageRec m) { OnMessage(m); };
    xmpp.Connect();
    loop.RunUntil([&] { return login.has_value() || disconnected; }, kLoginTimeout);
    {
      std::lock_guard lock(mutex_);
      state_ = login.value_or(false) ? kReady : kFailed;
      if (state_ == kReady) loop_ = &loop;
    }
    cv_.notify_all();
    if (state_ != kReady) return;
    xmpp.SendPresence();
    loop.RunUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return stop_ || disconnected;
        },
        std::chrono::hours(24));
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    if (xmpp.Active()) xmpp.Disconnect();
    loop.RunUntil([&] { return disconnected; }, std::chrono::seconds(5));
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = kStarting;
  bool stop_ = false;
  SimpleEventLoop* loop_ = nullptr;
  std::string debug_;
  int round_ = -1;
  size_t target_ = 0, expected_ = 1;
  TTally tally_;
  SimpleEventLoop* wake_ = nullptr;
  Clock::time_point progress_;
  std::thread thread_;  // last: starts once everything above is there
};

// The sending engine, on this thread.
class TSender {
 public:
  explicit TSender(const ProsodyServer& server) {
    Configure(xmpp_, server, "juliet", "balcony");
    xmpp_.AfterAuthenticate = [this](bool ok, const auto&) { login_ = ok; };
    xmpp_.OnDisconnected = [this](const auto&) { disconnected_ = true; };
    xmpp_.OnDebug = [this](const std::string& t, bool) { debug_ += t + "\n"; };
    xmpp_.Connect();
    loop_.RunUntil([&] { return login_.has_value() || disconnected_; }, kLoginTimeout);
    if (!login_.value_or(false)) Die("sending engine did not log in:\n" + debug_);
    xmpp_.SendPresence();
  }
  ~TSender() {
    if (xmpp_.Active()) xmpp_.Disconnect();
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(5));
  }
  TSender(const TSender&) = delete;
  TSender& operator=(const TSender&) = delete;

  // Returns the tally; the time runs from the first send to the last OnMessage.
  TTally Round(TReceiver& receiver, const std::string& to, int round,
               const std::vector<std::string>& texts, Clock::time_point* start,
               Clock::time_point* sent) {
    const quillet::xmpp::TFontSpec font;
    receiver.Expect(round, texts.size(), &loop_);
    *start = Clock::now();
    for (const std::string& text : texts) xmpp_.SendChatMessage(to, text, font);
    *sent = Clock::now();
    // Woken by the receiver at its last message; otherwise looks for a stall now and then.
    while (!receiver.complete() && !disconnected_) {
      loop_.RunUntil([&] { return receiver.complete(); }, std::chrono::milliseconds(200));
      if (Clock::now() - receiver.progress() > kStall) break;
    }
    if (disconnected_) Die("sending engine disconnected:\n" + debug_);
    return receiver.Release();
  }

 private:
  SimpleEventLoop loop_;
  TXMPP xmpp_{loop_};
  std::optional<bool> login_;
  bool disconnected_ = false;
  std::string debug_;
};

// ---- the anchor: raw TLS clients ----

std::unique_ptr<RawXmppClient> RawLogin(const ProsodyServer& server, const std::string& user,
                                        const std::string& resource) {
  auto c = std::make_unique<RawXmppClient>(server.port(), kStall);
  c->OpenStream(server.domain());
  if (long v = c->StartTls(server.ca_file(), server.domain()); v != 0) {
    Die("raw client: certificate not verified (" + std::to_string(v) + ")");
  }
  c->Login(server.domain(), user, kPassword, resource);
  return c;
}

// Reads up to every 100th body and checks every body on the way.
TTally RawReceive(RawXmppClient& c, int round, size_t n) {
  TTally t;
  size_t expected = 1;
  try {
    for (size_t k = std::min(kBatch, n);; k = std::min(k + kBatch, n)) {
      std::string marker = Body(round, k);
      marker.append("</body>");
      const std::string chunk = c.ReadUntil(marker);
      for (size_t at = chunk.find("<body>"); at != std::string::npos;
           at = chunk.find("<body>", at)) {
        at += 6;
        size_t end = chunk.find("</body>", at);
        t.See(std::string_view(chunk).substr(at, end - at), round, expected);
      }
      if (k == n) break;
    }
    t.last = Clock::now();
    t.complete = true;
  } catch (const FixtureError&) {
    // Timed out: what came is in the tally, the round says what is missing.
  }
  return t;
}

// The stanza the engine sends for `text` in the default font.
std::string Stanza(const std::string& to, const std::string& text) {
  return "<message to=\"" + to + "\" type=\"chat\"><body>" + text + "</body>" +
         quillet::xmpp::FontToXHTML(quillet::xmpp::TFontSpec{}, text) + "</message>";
}

struct TRound {
  double seconds = 0;
  double own_cpu = 0, server_cpu = 0;
  double send_seconds = 0;  // the sender's calls alone
};

struct TSeries {
  std::vector<TRound> rounds;
  std::vector<std::string> failures;
  double Rate(size_t n) const {
    std::vector<double> s;
    for (const auto& r : rounds) s.push_back(r.seconds);
    return s.empty() ? 0 : double(n) / Median(s);
  }
  std::vector<double> Column(double TRound::*f) const {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*f);
    return v;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  long messages = 10000;
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
      if (!(scale > 0 && scale <= 1)) Die("--scale wants a number in (0, 1]");
    } else if (a == "--messages" && i + 1 < argc) {
      messages = std::atol(argv[++i]);
      if (messages < 1) Die("--messages wants a positive number");
    } else {
      Die("usage: message_rate [--rounds N] [--messages N] [--scale F]");
    }
  }
  rounds = std::max(1, int(rounds * scale));
  const size_t n = size_t(messages);

  try {
    ProsodyOptions options;
    options.muc = options.proxy65 = false;  // not needed here; starts faster
    // Prosody's debug log writes every stanza to disk: that would be in both figures.
    options.log_level = "info";
    ProsodyServer server(options);
    for (const char* user : {"juliet", "romeo", "alice", "bob"}) server.AddUser(user, kPassword);
    server.Start();
    const pid_t prosody = server.pid();

    TReceiver receiver(server);
    TSender sender(server);
    const std::string engine_to = "romeo@" + server.domain() + "/garden";
    const std::string raw_to = "bob@" + server.domain() + "/raw";
    auto raw_sender = RawLogin(server, "alice", "raw");
    auto raw_receiver = RawLogin(server, "bob", "raw");

    TSeries engine, anchor;
    size_t stanza_bytes = 0;
    auto engine_round = [&](int round, bool keep) {
      std::vector<std::string> texts;
      texts.reserve(n);
      for (size_t k = 1; k <= n; ++k) texts.push_back(Body(round, k));
      const double own0 = OwnCpu(), server0 = ProcessCpu(prosody);
      Clock::time_point start, sent;
      const TTally t = sender.Round(receiver, engine_to, round, texts, &start, &sent);
      TRound r{Seconds(t.last - start), OwnCpu() - own0, ProcessCpu(prosody) - server0,
               Seconds(sent - start)};
      if (!t.clean(n)) {
        engine.failures.push_back("round " + std::to_string(round) + ": " + t.Describe(n));
      } else if (keep) {
        engine.rounds.push_back(r);
      }
    };
    auto anchor_round = [&](int round, bool keep) {
      std::string all;
      for (size_t k = 1; k <= n; ++k) all += Stanza(raw_to, Body(round, k));
      stanza_bytes = all.size();
      const double own0 = OwnCpu(), server0 = ProcessCpu(prosody);
      TTally t;
      std::thread reader([&] { t = RawReceive(*raw_receiver, round, n); });
      const auto start = Clock::now();
      raw_sender->Send(all);
      const auto sent = Clock::now();
      reader.join();
      TRound r{Seconds(t.last - start), OwnCpu() - own0, ProcessCpu(prosody) - server0,
               Seconds(sent - start)};
      if (!t.clean(n)) {
        anchor.failures.push_back("round " + std::to_string(round) + ": " + t.Describe(n));
        // Whatever is still on its way belongs to the lost round.
        raw_receiver = RawLogin(server, "bob", "raw");
      } else if (keep) {
        anchor.rounds.push_back(r);
      }
    };
    // Alternating which goes first, so neither always follows the other.
    for (int round = 0; round <= rounds; ++round) {
      if (round % 2 == 0) {
        engine_round(2 * round, round > 0);
        anchor_round(2 * round + 1, round > 0);
      } else {
        anchor_round(2 * round + 1, round > 0);
        engine_round(2 * round, round > 0);
      }
    }

    std::printf(
        "message_rate: %zu chat messages (plain body and formatted copy, %.0f B each as sent) "
        "from one client to another's full JID through a private Prosody (127.0.0.1:%u, "
        "STARTTLS, certificate checked against its CA, log level info); first send to the "
        "last message received; median of %d rounds after one warm-up round each\n\n",
        n, double(stanza_bytes) / double(n), unsigned(server.port()), rounds);
    const double a = anchor.Rate(n);
    std::printf("%-46s %10s %9s %9s %9s %7s\n", "", "msgs/s", "median ms", "min ms", "max ms",
                "ratio");
    auto row = [&](const char* name, const TSeries& s) {
      if (s.rounds.empty()) {
        std::printf("%-46s %10s\n", name, "no clean round");
        return;
      }
      auto v = s.Column(&TRound::seconds);
      std::printf("%-46s %10.0f %9.1f %9.1f %9.1f %7.2f\n", name, s.Rate(n), Median(v) * 1e3,
                  *std::min_element(v.begin(), v.end()) * 1e3,
                  *std::max_element(v.begin(), v.end()) * 1e3, a > 0 ? s.Rate(n) / a : 0.0);
    };
    row("engine -> engine (SendChatMessage, OnMessage)", engine);
    row("anchor: raw TLS client -> raw TLS client", anchor);
    std::printf("(ratio: rate over the anchor's rate)\n\n");
    std::printf(
        "per message, us (median round; CPU: getrusage of this process, /proc/PID/stat of "
        "Prosody; sending: until the sender's calls, or its one write, had returned)\n");
    std::printf("  %-44s %14s %12s %10s\n", "", "CPU: this proc", "CPU: Prosody", "sending");
    for (auto [name, s] : {std::pair{"engines (both, with their threads)", &engine},
                           std::pair{"anchor: raw clients", &anchor}}) {
      if (s->rounds.empty()) continue;
      std::printf("  %-44s %14.1f %12.1f %10.2f\n", name,
                  Median(s->Column(&TRound::own_cpu)) * 1e6 / double(n),
                  Median(s->Column(&TRound::server_cpu)) * 1e6 / double(n),
                  Median(s->Column(&TRound::send_seconds)) * 1e6 / double(n));
    }
    std::printf("\n");
    bool lost = false;
    for (auto [name, s] : {std::pair{"engine", &engine}, std::pair{"anchor", &anchor}}) {
      for (const auto& f : s->failures) {
        std::printf("LOST MESSAGES, %s %s\n", name, f.c_str());
        lost = true;
      }
    }
    if (!lost) {
      std::printf(
          "every message of every round received once and in order (%d rounds of %zu each, "
          "warm-ups included)\n",
          2 * (rounds + 1), n);
    }
    // Read, not enforced: scripts/bench goes on to the next program either way.
    return 0;
  } catch (const std::exception& e) {
    Die(e.what());
  }
}
