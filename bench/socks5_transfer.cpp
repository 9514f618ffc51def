// A file between two engines over SOCKS5 bytestreams through the private Prosody's proxy on
// loopback: the sender offers it (OfferFile), the receiver accepts it at once (AcceptFile);
// the clock runs from the offer to the receiver's OnFileReceived (the whole file on disk
// under its final name). The receiver runs on its own thread and loop, as it would in its
// own process.
//
// Anchor in the same run, through the same proxy: two plain sockets doing the same SOCKS5
// greeting and connect request, the activation sent by the sending engine, then one thread
// copying the file into the initiator's socket and another copying the target's socket
// into a file, both in 64 KiB pieces. The clock runs from the activation request to the
// last byte written. That is the proxy's ceiling; the engines' figure is set against it.
//
// Memory: the peak resident size of this process during each engine round (both engines,
// their workers), reset before the round; it must not grow with the file.
//
//   socks5_transfer [--rounds N] [--size MB] [--scale F]
//
// --rounds: measured rounds of each (3), after one warm-up round of each; --size: 500;
// --scale shrinks the number of rounds.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "filetransfer/socks5.h"
#include "filetransfer/xmppfile.h"
#include "fixtures/prosody.h"
#include "platform/crypto.h"
#include "platform/simpleeventloop.h"
#include "xml/registry.h"
#include "xmpp/xmpp.h"

using quillet::bench::Median;
using quillet::bench::Seconds;
using quillet::bench::ThreadId;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillet::fixtures::ProsodyOptions;
using quillet::fixtures::ProsodyServer;
using quillet::platform::SimpleEventLoop;
using quillet::xmpp::TXMPP;
namespace ft = quillet::filetransfer;

// Both accounts are created on the server with this password, and both engines log in with it
// through Configure.
constexpr const char* kPassword = "r0m30";
// Bounds each engine's wait for AfterAuthenticate. If the time runs out, the login result stays
// empty and the engine counts as not logged in.
constexpr auto kLoginTimeout = std::chrono::seconds(15);
// The block size for writing the source file and for both copy loops of the anchor.
constexpr size_t kPiece = 64 * 1024;

// Covers setup and protocol failures, which end the process with status 1. A round that completes
// with a bad code or a short copy is collected in failures instead.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "socks5_transfer: %s\n", why.c_str());
  std::exit(1);
}

// kB from /proc/self/status.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Only a line that begins with field counts. atol then skips the blanks after the field name
    // and stops at the unit, so "VmRSS:   1234 kB" gives 1234. An absent field gives -1.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}
void ResetPeakRss() {
  // A VmHWM read after this covers only the time since the reset, so each round's peak is its own.
  std::ofstream("/proc/self/clear_refs") << "5";
}

void WriteRandomFile(const fs::path& path, int64_t size) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(kPiece / 8);
  // The last piece may be short: for 500,000,000 bytes, 7,629 full pieces make 499,974,144 bytes,
  // and a final write of 25,856 bytes follows.
  for (int64_t left = size; left > 0;) {
    for (auto& v : block) v = rng();
    const int64_t n = std::min<int64_t>(left, int64_t(kPiece));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  // The stream's failure state is sticky, so this one check also catches any failed write above.
  if (!out.flush()) Die("cannot write " + path.string());
}

// The user name becomes user@domain of the fixture. The CA file comes from the same server, so the
// engine's certificate check is made against the private server's own authority.
void Configure(TXMPP& xmpp, const ProsodyServer& server, const std::string& user,
               const std::string& resource) {
  xmpp.SetServer(server.host());
  xmpp.SetPort(server.port());
  xmpp.SetUserName(user + "@" + server.domain());
  xmpp.SetPassword(kPassword);
  xmpp.SetResourcename(resource);
  xmpp.SetCAFile(server.ca_file().string());
}

// ---- the receiving engine, on its own thread ----

class TReceiver {
 public:
  // The constructor blocks until Run has an outcome for the login. On failure it joins the thread
  // before reading debug_, so the whole log is there when it dies.
  TReceiver(const ProsodyServer& server, fs::path dir)
      : dir_(std::move(dir)), thread_([this, &server] { Run(server); }) {
    std::unique_lock lock(mutex_);
    // The predicate also covers the case where Run notified before this wait began.
    cv_.wait(lock, [&] { return state_ != kStarting; });
    if (state_ != kReady) {
      lock.unlock();
      thread_.join();
      Die("receiving engine did not log in:\n" + debug_);
    }
  }
  // Setting stop_ alone is checked by the predicate of Run's main wait. Quit is called under the
  // mutex, and loop_ is non-null only between a successful login and the end of that wait, so Quit
  // never reaches a loop that is gone.
  ~TReceiver() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (loop_) loop_->Quit();
    }
    thread_.join();
  }
  // The id is read without the lock. It is written before the constructor's wait ends, and nothing
  // changes it afterwards.
  const std::string& Jid() const { return jid_; }
  // Before an offer: who to wake when the file is complete (or the transfer failed).
  void Expect(SimpleEventLoop* wake) {
    // This must come before the offer. It clears the last round's code and path, so an old 200
    // cannot end the next round's wait at once.
    std::lock_guard lock(mutex_);
    wake_ = wake;
    path_.clear();
    code_.reset();
  }
  // These getters copy under the lock, because the receiver thread writes the fields from its
  // callbacks.
  std::optional<int> Code() {
    std::lock_guard lock(mutex_);
    return code_;
  }
  std::string Path() {
    std::lock_guard lock(mutex_);
    return path_;
  }
  Clock::time_point Done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  // state_ stays kStarting until Run knows the login's outcome. The constructor waits on that
  // change.
  enum State { kStarting, kReady, kFailed };

  // The loop, the engine and the file handler live on this thread's stack. They are built, driven
  // and destroyed on this thread only.
  void Run(const ProsodyServer& server) {
    SimpleEventLoop loop;
    TXMPP xmpp(loop);
    ft::TXMPPFile files;
    files.SetXMPP(&xmpp);
    files.SetSavePath(dir_.string());
    Configure(xmpp, server, "romeo", "garden");
    std::optional<bool> login;
    bool disconnected = false;
    xmpp.AfterAuthenticate = [&](bool ok, const auto&) { login = ok; };
    xmpp.OnDisconnected = [&](const auto&) { disconnected = true; };
    xmpp.OnDebug = [&](const std::string& t, bool) { debug_ += t + "\n"; };
    // Every offer is accepted at once over SOCKS5, so the measured time holds no wait for a
    // decision.
    files.OnIncomingFile = [&](const std::string&, const std::string& sid, const std::string&,
                               int64_t, const std::string&, int64_t, int64_t,
                               ft::TTransferOptions) { files.AcceptFile(sid, ft::toSOCKS5); };
    // Completion only records the time and the path; it does not wake the sender. The round ends
    // on the code reported through OnStreamError, where 200 counts as success.
    files.OnFileReceived = [&](const std::string&, const std::string& path) {
      std::lock_guard lock(mutex_);
      done_ = Clock::now();
      path_ = path;
    };
    files.OnStreamError = [&](const std::string&, int code, int&) {
      std::lock_guard lock(mutex_);
      code_ = code;
      // An empty task is posted to the loop given in Expect, so the main thread's RunUntil wakes
      // and reads Code() again.
      if (wake_) wake_->Post([] {});
    };
    xmpp.Connect();
    loop.RunUntil([&] { return login.has_value() || disconnected; }, kLoginTimeout);
    {
      std::lock_guard lock(mutex_);
      // After a timeout, login is still empty, and value_or(false) turns that into kFailed.
      state_ = login.value_or(false) ? kReady : kFailed;
      if (state_ == kReady) {
        loop_ = &loop;
        jid_ = xmpp.FullJid();
      }
    }
    cv_.notify_all();
    // Only this thread writes state_, so reading it here without the lock gives the value set just
    // above.
    if (state_ != kReady) return;
    // The 24-hour bound is only a backstop. The wait ends when the destructor sets stop_ or when
    // the connection drops.
    loop.RunUntil(
        [&] {
          std::lock_guard lock(mutex_);
          return stop_ || disconnected;
        },
        std::chrono::hours(24));
    {
      std::lock_guard lock(mutex_);
      // Cleared under the lock before the loop is destroyed, so the destructor's Quit cannot reach
      // it afterwards.
      loop_ = nullptr;
    }
    // The file handler is detached first. The loop then runs up to 5 s more, so the disconnect can
    // finish before the loop, xmpp and files are destroyed.
    files.SetXMPP(nullptr);
    if (xmpp.Active()) xmpp.Disconnect();
    loop.RunUntil([&] { return disconnected; }, std::chrono::seconds(5));
  }

  const fs::path dir_;
  // It guards state_, stop_, loop_, jid_, path_, code_, wake_ and done_, which are shared between
  // the two threads.
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = kStarting;
  bool stop_ = false;
  SimpleEventLoop* loop_ = nullptr;
  std::string debug_, jid_, path_;
  std::optional<int> code_;
  // This is the loop of the thread waiting for a round. It is set by Expect and is not owned.
  SimpleEventLoop* wake_ = nullptr;
  Clock::time_point done_;
  std::thread thread_;  // last: starts once everything above is there
};

// A handler for one answer, by id.
struct TAnswer {
  // The type stays empty until the answer arrives, and the anchor's RunUntil waits for it to be
  // non-empty.
  std::string type;
  void Got(quillet::xml::TXMLObject& iq) { type = iq.GetAttribute("type"); }
};

// ---- the anchor's plain sockets ----

class TPlainSocket {
 public:
  // The constructor does the whole SOCKS5 handshake before it returns: a greeting whose 2-byte
  // reply must pick method 0, then a connect request for the destination. Any refusal ends the
  // process.
  TPlainSocket(uint16_t port, const std::string& destination) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      Die("cannot reach the proxy");
    Write(ft::Socks5Greeting());
    std::string in = Read(2);
    ft::TSocksMethodReply m;
    if (ft::ParseMethodReply(in, m) != ft::TSocksParse::kComplete || m.Method != 0) {
      Die("proxy refused the greeting");
    }
    Write(ft::Socks5ConnectRequest(destination));
    in.clear();
    ft::TSocksConnectReply r;
    while (ft::ParseConnectReply(in, r) == ft::TSocksParse::kNeedMore) in += Read(1);
    if (r.Code != 0) Die("proxy refused the connect request");
  }
  ~TPlainSocket() { ::close(fd_); }
  int fd() const { return fd_; }
  // This loops over partial sends. With MSG_NOSIGNAL, a closed peer gives an error return and no
  // SIGPIPE. A failure here ends the whole process, even when called from the writer thread.
  void Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) Die("write to the proxy failed");
      data.remove_prefix(size_t(n));
    }
  }
  // This reads exactly n bytes, and end of stream or an error before then ends the process.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) Die("the proxy closed the connection");
      got += size_t(r);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// One kept round's duration and memory readings, in kB as read from /proc.
struct TRound {
  double seconds = 0;
  long rss_before_kb = 0;  // resident at the start of the round
  long peak_rss_kb = 0;    // the most during it
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int64_t megabytes = 500;
  double scale = 1.0;
  // An unknown option, or an option given without a value, falls through to the usage message.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--size" && i + 1 < argc) {
      megabytes = std::atol(argv[++i]);
      if (megabytes < 1) Die("--size wants a positive number of MB");
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
      if (!(scale > 0 && scale <= 1)) Die("--scale wants a number in (0, 1]");
    } else {
      Die("usage: socks5_transfer [--rounds N] [--size MB] [--scale F]");
    }
  }
  // Scaling comes after parsing: 3 rounds at 0.5 give int(1.5) = 1, and 0.1 gives 0, which is
  // raised to 1.
  rounds = std::max(1, int(rounds * scale));
  // Sizes are decimal, so 500 MB is 500,000,000 bytes.
  const int64_t size = megabytes * 1000 * 1000;

  try {
    quillet::fixtures::TempDir temp("socks5_bench");
    const fs::path source = temp / "source.bin";
    const fs::path inbox = temp / "inbox";
    fs::create_directories(inbox);
    WriteRandomFile(source, size);
    // The source is hashed once, before any round, and the first received copy is compared with
    // this hash.
    const std::string source_sha = ft::FileSha256(source);

    ProsodyOptions options;
    options.muc = false;
    options.log_level = "info";  // the debug log would cost both figures alike
    ProsodyServer server(options);
    for (const char* user : {"juliet", "romeo"}) server.AddUser(user, kPassword);
    server.Start();

    // The receiver logs in first, on its own thread, and the constructor returns only once it is
    // ready. Its JID is therefore known before any offer.
    TReceiver receiver(server, inbox);
    SimpleEventLoop loop;
    TXMPP sender(loop);
    ft::TXMPPFile files;
    files.SetXMPP(&sender);
    Configure(sender, server, "juliet", "balcony");
    std::optional<bool> login;
    std::optional<int> sent_code;
    std::string debug;
    sender.AfterAuthenticate = [&](bool ok, const auto&) { login = ok; };
    sender.OnDebug = [&](const std::string& t, bool) { debug += t + "\n"; };
    // The sender's own report of the stream's code. It is set on this thread, from inside this
    // loop.
    files.OnStreamError = [&](const std::string&, int code, int&) { sent_code = code; };
    sender.Connect();
    loop.RunUntil([&] { return login.has_value(); }, kLoginTimeout);
    if (!login.value_or(false)) Die("sending engine did not log in:\n" + debug);
    // Offers need a proxy, and the server's proxy is found after login, so the wait here lasts up
    // to 5 s.
    loop.RunUntil([&] { return !files.Proxies().empty(); }, std::chrono::seconds(5));
    if (files.Proxies().empty()) Die("the server's proxy was not found");

    std::vector<TRound> engine, anchor;
    std::vector<std::string> failures;
    bool verified = false;

    // keep is false for the warm-up round, so it runs fully but its figures are dropped.
    auto engine_round = [&](bool keep) {
      receiver.Expect(&loop);
      sent_code.reset();
      // The reset comes before the RSS reading, so the start value and the later VmHWM both belong
      // to this round.
      ResetPeakRss();
      const long rss_before = StatusKb("VmRSS:");
      const auto start = Clock::now();
      const std::string sid = files.OfferFile(receiver.Jid(), source.string());
      if (sid == ft::kOfferFailed) Die("offer failed:\n" + debug);
      // The wait ends only when both sides have reported a code, or after ten minutes.
      loop.RunUntil([&] { return receiver.Code().has_value() && sent_code.has_value(); },
                    std::chrono::minutes(10));
      const auto rcode = receiver.Code();
      // A missing code shows as -1. Such a round is recorded as a failure and adds no figures.
      if (rcode != 200 || sent_code != 200) {
        failures.push_back("engine round: sender " + std::to_string(sent_code.value_or(-1)) +
                           ", receiver " + std::to_string(rcode.value_or(-1)));
        return;
      }
      // The clock stops at done_, which the receiver thread set in OnFileReceived, not when the
      // sender's wait ended.
      TRound r{Seconds(receiver.Done() - start), rss_before, StatusKb("VmHWM:")};
      const std::string path = receiver.Path();
      // Only the first complete round is hashed; later rounds are only timed.
      if (!verified) {
        if (ft::FileSha256(path) != source_sha) failures.push_back("received file differs");
        verified = true;
      }
      // The received copy is removed, so each round saves into an empty inbox.
      fs::remove(path);
      if (keep) engine.push_back(r);
    };

    int anchor_serial = 0;
    auto anchor_round = [&](bool keep) {
      // The serial gives each anchor round its own sid, and so its own destination hash.
      const std::string sid = "anchor" + std::to_string(++anchor_serial);
      const std::string target_jid = receiver.Jid();
      // The proxy pairs two connections that present the same hash of sid, initiator JID and
      // target JID. The target connects first, then the initiator.
      const std::string hash = quillet::platform::Sha1Hex(sid + sender.FullJid() + target_jid);
      TPlainSocket target(server.proxy65_port(), hash);
      TPlainSocket initiator(server.proxy65_port(), hash);
      const fs::path out_path = temp / "anchor.bin";
      // The handshakes are done before the reset and the clock, so the anchor's time starts at the
      // activation request.
      ResetPeakRss();
      const long rss_before = StatusKb("VmRSS:");
      const auto start = Clock::now();
      TAnswer answer;
      const std::string id = sender.NextId();
      const std::string path = "/iq[@id=\"" + id + "\"]/";
      // The handler is registered under the request's id before the request is sent, so the answer
      // cannot arrive unhandled.
      sender.RegisterXML(path, quillet::xml::TXMLHandler::Of<&TAnswer::Got>(&answer));
      sender.SendXML("<iq type=\"set\" id=\"" + id + "\" to=\"" + server.proxy_domain() +
                     "\"><query xmlns=\"http://jabber.org/protocol/bytestreams\" sid=\"" + sid +
                     "\"><activate>" + target_jid + "</activate></query></iq>");
      loop.RunUntil([&] { return !answer.type.empty(); }, std::chrono::seconds(10));
      // answer is a local, so its handler must be unregistered before the lambda returns.
      sender.UnregisterXML(path, quillet::xml::TXMLHandler::Of<&TAnswer::Got>(&answer));
      if (answer.type != "result") Die("the proxy did not activate the anchor's stream");
      // This copies the source into the initiator by offset. It then closes the write side, so the
      // proxy passes end of stream to the target.
      std::thread writer([&] {
        auto in = ft::TFileStream::OpenRead(source);
        std::vector<char> buf(kPiece);
        for (int64_t pos = 0; pos < size;) {
          const size_t n = in->ReadAt(buf.data(), buf.size(), pos);
          initiator.Write(std::string_view(buf.data(), n));
          pos += int64_t(n);
        }
        ::shutdown(initiator.fd(), SHUT_WR);
      });
      int64_t got = 0;
      {
        auto out = ft::TFileStream::CreateNew(out_path);
        std::vector<char> buf(kPiece);
        // This thread fills the output at the running offset. It stops at the full size, or early
        // on end of stream or an error, and a short count is reported below.
        while (got < size) {
          ssize_t n = ::recv(target.fd(), buf.data(), buf.size(), 0);
          if (n <= 0) break;
          out->WriteAt(buf.data(), size_t(n), got);
          got += n;
        }
        out->Close();
      }
      // The time is taken when the last byte is written and the file is closed, before the writer
      // thread is joined.
      const auto end = Clock::now();
      writer.join();
      fs::remove(out_path);
      if (got != size) {
        failures.push_back("anchor round: " + std::to_string(got) + " of " + std::to_string(size));
        return;
      }
      if (keep) anchor.push_back({Seconds(end - start), rss_before, StatusKb("VmHWM:")});
    };

    // There are rounds + 1 iterations, and round 0 is the warm-up. The order alternates so neither
    // kind always runs second: with 3 rounds it is E A, A E, E A, A E.
    for (int round = 0; round <= rounds; ++round) {
      if (round % 2 == 0) {
        engine_round(round > 0);
        anchor_round(round > 0);
      } else {
        anchor_round(round > 0);
        engine_round(round > 0);
      }
    }

    const double mb = double(size) / 1e6;
    std::printf(
        "socks5_transfer: a %.0f MB file from one engine to another over SOCKS5 bytestreams "
        "through a private Prosody's proxy (127.0.0.1:%u; offer, acceptance, streamhost, "
        "activation, data, the file renamed into place); median of %d rounds after one "
        "warm-up round each\n\n",
        mb, unsigned(server.proxy65_port()), rounds);
    std::printf("%-52s %8s %9s %8s %6s %11s %10s\n", "", "MB/s", "median s", "min s", "ratio",
                "RSS at start", "peak RSS");
    auto column = [](const std::vector<TRound>& v) {
      std::vector<double> s;
      for (const auto& r : v) s.push_back(r.seconds);
      return s;
    };
    // The ceiling is the anchor's median rate. Without a clean anchor round it is 0, and every
    // ratio prints as 0.
    const double ceiling = anchor.empty() ? 0 : mb / Median(column(anchor));
    // The RSS columns take the largest value over the kept rounds, both at the start and at the
    // peak, converted from kB to MB.
    auto row = [&](const char* name, const std::vector<TRound>& v) {
      if (v.empty()) {
        std::printf("%-52s %9s\n", name, "no clean round");
        return;
      }
      const auto s = column(v);
      long peak = 0, start = 0;
      for (const auto& r : v) {
        peak = std::max(peak, r.peak_rss_kb);
        start = std::max(start, r.rss_before_kb);
      }
      const double rate = mb / Median(s);
      std::printf("%-52s %8.1f %9.2f %8.2f %6.2f %8.1f MB %7.1f MB\n", name, rate, Median(s),
                  *std::min_element(s.begin(), s.end()), ceiling > 0 ? rate / ceiling : 0.0,
                  double(start) / 1024, double(peak) / 1024);
    };
    row("engine -> engine (OfferFile .. OnFileReceived)", engine);
    row("anchor: plain sockets, same handshake, 64 KiB copy", anchor);
    std::printf(
        "(ratio: rate over the anchor's rate; RSS: the whole process with both engines, the "
        "largest of the rounds; the peak is reset before each round)\n\n");
    // The match line is printed only if a copy was hashed and no round failed. Each failure is
    // printed on its own line.
    if (verified && failures.empty()) {
      std::printf("the received file's SHA-256 matched the source; every round complete\n");
    }
    for (const auto& f : failures) std::printf("FAILED: %s\n", f.c_str());
    files.SetXMPP(nullptr);
    if (sender.Active()) sender.Disconnect();
    return 0;
  } catch (const std::exception& e) {
    Die(e.what());
  }
}
