// A big roster at login: a scripted server inside this program logs the engine in on a
// plain loopback connection (PLAIN offered, no STARTTLS) and answers the roster request
// with 5,000 contacts, followed at once by one presence per contact, each with a status
// and a vcard-temp:x:update photo hash. The clock runs from the engine sending its roster
// request (OnSendXML) to the last OnPresence.
//
// Every login runs in a fresh process (fork), so the resident memory it adds is its own:
// one small login first, to warm up code and allocator, then the measured one, with
// /proc/self/statm read before it and after the last presence.
//
// Anchors in the same run, on the same bytes:
//   transport   the same engine and connection thread, stopped before its session is
//               established, so neither the roster nor the presence handling is
//               registered and no profile component is attached; counting handlers on
//               the same paths take the stanzas. The server sends the same answer when
//               the session request comes. What the engine's own roster and presence
//               handling and the profile component (TXMPPVCard) cost is the gap to this.
//   parse       StreamReader + TXMLRegistry::DispatchXML of the same bytes on one thread,
//               no socket: the floor.
//
//   big_roster [--rounds N] [--contacts N] [--scale F] [--profile engine|transport|parse]
//
// --rounds: measured rounds (5), after one warm-up round; --contacts: 5000; --scale shrinks
// the rounds (not the contacts, which the goals are about). --profile runs one login of one
// kind in this process, without forking, for perf or valgrind.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/simpleeventloop.h"
#include "xml/parser.h"
#include "xml/registry.h"
#include "xmpp/vcard.h"
#include "xmpp/xmpp.h"

using quillet::bench::Median;
using quillet::bench::Seconds;
using quillet::bench::ThreadId;

namespace {

using Clock = std::chrono::steady_clock;
using quillet::xml::TXMLHandler;
using quillet::xml::TXMLObject;
using quillet::xmpp::TXMPP;

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr size_t kWrite = 256 * 1024;  // the server's write size
constexpr size_t kAnchorRead = 16384;  // the connection thread's recv() size
constexpr double kGoalSeconds = 0.5;
constexpr double kGoalBytesPerContact = 2048;

const std::string kServerHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='roster_1' from='quillet.test' "
    "version='1.0'>";
const std::string kRosterPath = "/iq/query[@xmlns=\"jabber:iq:roster\"]";

std::string g_temp_dir;  // removed by the parent on the way out
pid_t g_parent = 0;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "big_roster: %s\n", why.c_str());
  if (::getpid() == g_parent && !g_temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_temp_dir, ec);
  }
  // A child leaves through _exit: the parent's atexit work is not its own.
  if (::getpid() != g_parent) ::_exit(1);
  std::exit(1);
}

// ---- the bytes: a roster answer and one presence per contact ----

struct TBytes {
  size_t contacts = 0;
  std::string items;      // the <item/>s of the roster answer
  std::string presences;  // after </query></iq>
};

std::string ContactJid(size_t i) {
  char jid[64];
  std::snprintf(jid, sizeof jid, "contact%05zu@quillet.test", i);
  return jid;
}

TBytes MakeBytes(size_t contacts, std::string_view prefix) {
  TBytes b;
  b.contacts = contacts;
  b.items.reserve(contacts * 110);
  b.presences.reserve(contacts * 260);
  std::mt19937_64 rng(42);
  static const char* const kShow[] = {"", "away", "", "dnd", "", "xa", "", "chat"};
  for (size_t i = 1; i <= contacts; ++i) {
    const std::string jid = prefix.empty() ? ContactJid(i) : std::string(prefix) + "@quillet.test";
    const std::string n = std::to_string(i);
    b.items += "<item jid='" + jid + "' name='Contact " + n +
               "' subscription='both'><group>Group " + std::to_string(i % 20) + "</group></item>";
    char hash[41];
    for (int w = 0; w < 40; w += 16) {
      std::snprintf(hash + w, sizeof hash - size_t(w), "%016llx",
                    static_cast<unsigned long long>(rng()));
    }
    hash[40] = '\0';
    b.presences += "<presence from='" + jid + "/home' to='juliet@quillet.test/quillet1'>";
    if (const char* show = kShow[i % 8]; *show) {
      b.presences += std::string("<show>") + show + "</show>";
    }
    b.presences += "<status>Status text of contact " + n + "</status><priority>5</priority>" +
                   "<x xmlns='vcard-temp:x:update'><photo>" + hash + "</photo></x></presence>";
  }
  return b;
}

// ---- the scripted server: one connection, one login ----

enum class TScript {
  kLogin,      // a whole login; the roster request gets the big answer
  kTransport,  // bind, and then the big answer instead of the session result
};

class TRosterServer {
 public:
  TRosterServer(TScript script, const TBytes& bytes) : script_(script), bytes_(bytes) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Die(std::string("server: ") + std::strerror(errno));
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TRosterServer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  TRosterServer(const TRosterServer&) = delete;
  TRosterServer& operator=(const TRosterServer&) = delete;

  uint16_t port() const { return port_; }
  pid_t tid() const { return tid_.load(); }
  std::string error() const { return failed_ ? error_ : std::string(); }

 private:
  void Fail(std::string why) {
    error_ = std::move(why);
    failed_ = true;
  }

  std::optional<std::string> Await(std::string_view marker) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      size_t at = in_.find(marker, seen_);
      if (at != std::string::npos) {
        std::string got = in_.substr(seen_, at + marker.size() - seen_);
        seen_ = at + marker.size();
        return got;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, size_t(n));
    }
  }

  bool Send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), std::min(text.size(), kWrite), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(size_t(n));
    }
    return true;
  }

  // The id of the last iq in `text` (the engine writes id="..." first).
  static std::string IdOf(const std::string& text) {
    size_t at = text.rfind("<iq id=\"");
    if (at == std::string::npos) return {};
    at += 8;
    return text.substr(at, text.find('"', at) - at);
  }

  bool Answer(std::string_view marker, const std::string& inner) {
    auto got = Await(marker);
    if (!got) return false;
    return Send("<iq type='result' id='" + IdOf(*got) + "'>" + inner + "</iq>");
  }

  bool SendRoster(const std::string& id) {
    return Send("<iq type='result' id='" + id + "'><query xmlns='jabber:iq:roster'>") &&
           Send(bytes_.items) && Send("</query></iq>") && Send(bytes_.presences);
  }

  bool Script() {
    const std::string features_plain =
        "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
    const std::string features_bind =
        "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
        "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"
        "</stream:features>";
    if (!(Await("version=\"1.0\">") && Send(kServerHeader + features_plain) && Await("</auth>") &&
          Send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>") &&
          Await("version=\"1.0\">") && Send(kServerHeader + features_bind) &&
          Answer("</bind></iq>",
                 "<bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                 "<jid>juliet@quillet.test/quillet1</jid></bind>"))) {
      return false;
    }
    if (script_ == TScript::kTransport) {
      // Not the session's id: the engine stays where it is, short of logged in.
      return Await("xmpp-session\"/></iq>") && SendRoster("transport_1");
    }
    if (!Answer("xmpp-session\"/></iq>", "")) return false;
    auto request = Await("<query xmlns=\"jabber:iq:roster\"/></iq>");
    return request && SendRoster(IdOf(*request));
  }

  void Run() {
    tid_ = ThreadId();
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return Fail("no client connected");
    fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return Fail("accept failed");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!Script()) {
      ::close(fd_);
      return Fail("login script failed; received:\n" + in_);
    }
    // Card requests and the closing tag are read and dropped until the client goes.
    char buf[4096];
    while (!stop_) {
      pollfd q{fd_, POLLIN, 0};
      if (::poll(&q, 1, 100) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(fd_);
  }

  TScript script_;
  const TBytes& bytes_;
  int listen_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> stop_{false}, failed_{false};
  std::thread thread_;
  std::string in_, error_;
  size_t seen_ = 0;
};

// ---- what a process costs ----

size_t RssBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// The peak resident set (VmHWM) so far.
size_t PeakRssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return size_t(std::atol(line.c_str() + 6)) * 1024;
  }
  return 0;
}

size_t HeapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU of this process's threads other than the ones named (schedstat, in ns).
double OtherThreadsCpuSeconds(std::initializer_list<pid_t> skip) {
  double sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    pid_t tid = pid_t(std::atol(task.path().filename().c_str()));
    if (std::find(skip.begin(), skip.end(), tid) != skip.end()) continue;
    std::ifstream sched(task.path() / "schedstat");
    double run = 0;
    if (sched >> run) sum += run / 1e9;
  }
  return sum;
}

// ---- one measured login, in a child process ----

enum class TJob : int { kEngine, kTransport, kParse };

// Sent from the child to the parent through a pipe.
struct TResult {
  double seconds = 0;         // roster request (or session request) to the last presence
  double roster_seconds = 0;  // to the roster answer handled
  double main_cpu = 0;        // main loop thread, Connect() to the last presence
  double conn_cpu = 0;        // connection thread, its whole life up to then
  double rss_added = 0;       // bytes
  double rss_peak = 0;        // the peak during the login, over the start
  double rss_trimmed = 0;     // after malloc_trim(0), over the (untrimmed) start
  double heap_added = 0;      // bytes
  double minor_faults = 0;
  size_t roster_items = 0, presences = 0, cards = 0, queued = 0;
};

// What the transport anchor registers in place of the engine's handlers.
struct TCounter {
  size_t roster_items = 0, presences = 0, target = 0;
  Clock::time_point roster_done, last;
  void OnRoster(TXMLObject& query) {
    for (const auto& c : query.Children()) {
      if (c->Name == "item") ++roster_items;
    }
    roster_done = Clock::now();
  }
  void OnPresence(TXMLObject&) {
    if (++presences == target) last = Clock::now();
  }
};

class TClient {
 public:
  TClient(bool engine, const std::string& avatar_dir) : engine_(engine) {
    // The profile component, attached as the product attaches it and with an empty avatar
    // folder, so what it does with the photo hashes is in the figure.
    if (engine) {
      card_ = std::make_unique<quillet::xmpp::TXMPPVCard>();
      card_->SetXMPP(&xmpp_);
      card_->SetAvatarDir(avatar_dir);
      if (card_->AvatarDir().empty()) Die("cannot use " + avatar_dir + " as the avatar folder");
    }
    xmpp_.SetServer("127.0.0.1");
    xmpp_.SetUserName("juliet@quillet.test");
    xmpp_.SetPassword("r0m30");
    xmpp_.SetSSLMode(quillet::xmpp::smNone);  // the scripted server offers PLAIN and no TLS
    xmpp_.AfterAuthenticate = [this](bool ok, const auto&) {
      login_ = ok;
      roster_done_ = Clock::now();
    };
    xmpp_.OnDisconnected = [this](const auto&) { disconnected_ = true; };
    xmpp_.OnDebug = [this](const std::string& t, bool) { debug_ += t + "\n"; };
    // The request that starts the clock: the roster request, or for the anchor the session
    // request that the server answers with the same bytes.
    const std::string marker =
        engine ? "<query xmlns=\"jabber:iq:roster\"/>" : "<session xmlns=\"urn:ietf";
    xmpp_.OnSendXML = [this, marker](const std::string& xml) {
      if (!request_ && xml.find(marker) != std::string::npos) request_ = Clock::now();
    };
    xmpp_.OnRosterChange = [this](const std::string&, const std::string&, const std::string&,
                                  quillet::xmpp::TXMPPSubscription) { ++roster_items_; };
    xmpp_.OnPresence = [this](quillet::xmpp::PXMPPPresenceRec) {
      if (++presences_ == target_) last_ = Clock::now();
    };
  }
  ~TClient() {
    if (xmpp_.Active()) xmpp_.Disconnect();
    loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(5));
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  // One login against a fresh server; `r`, when given, gets its figures.
  void Login(const TBytes& bytes, TResult* r) {
    TRosterServer server(engine_ ? TScript::kLogin : TScript::kTransport, bytes);
    xmpp_.SetPort(server.port());
    request_.reset();
    login_.reset();
    disconnected_ = false;
    roster_items_ = presences_ = 0;
    target_ = bytes.contacts;
    counter_ = TCounter{};
    counter_.target = bytes.contacts;

    const size_t rss0 = RssBytes(), heap0 = HeapInUse();
    rusage ru0{};
    ::getrusage(RUSAGE_THREAD, &ru0);
    const double cpu0 = ThreadCpuSeconds();
    xmpp_.Connect();
    if (!engine_) {
      xmpp_.RegisterXML(kRosterPath, TXMLHandler::Of<&TCounter::OnRoster>(&counter_));
      xmpp_.RegisterXML("/presence/", TXMLHandler::Of<&TCounter::OnPresence>(&counter_));
    }
    auto done = [&] {
      return disconnected_ || (engine_ ? presences_ : counter_.presences) >= bytes.contacts;
    };
    if (!loop_.RunUntil(done, kTimeout) || disconnected_) {
      Die("login with " + std::to_string(bytes.contacts) +
          " contacts did not finish: " + std::to_string(engine_ ? presences_ : counter_.presences) +
          " presences\n" + debug_ + server.error());
    }
    if (r) {
      r->main_cpu = ThreadCpuSeconds() - cpu0;
      r->conn_cpu = OtherThreadsCpuSeconds({::getpid(), server.tid()});
      rusage ru1{};
      ::getrusage(RUSAGE_THREAD, &ru1);
      r->minor_faults = double(ru1.ru_minflt - ru0.ru_minflt);
      r->rss_added = double(RssBytes()) - double(rss0);
      r->heap_added = double(HeapInUse()) - double(heap0);
      r->rss_peak = double(PeakRssBytes()) - double(rss0);
      // What of it is freed memory the allocator keeps: a diagnosis, not the figure.
      ::malloc_trim(0);
      r->rss_trimmed = double(RssBytes()) - double(rss0);
      if (!request_) Die("the request that starts the clock was not seen");
      if (engine_) {
        if (!login_ || !*login_) Die("no AfterAuthenticate(true)\n" + debug_);
        r->seconds = Seconds(last_ - *request_);
        r->roster_seconds = Seconds(roster_done_ - *request_);
        r->roster_items = roster_items_;
        r->presences = presences_;
      } else {
        r->seconds = Seconds(counter_.last - *request_);
        r->roster_seconds = Seconds(counter_.roster_done - *request_);
        r->roster_items = counter_.roster_items;
        r->presences = counter_.presences;
      }
      if (card_) {
        r->cards = card_->CardCount();
        r->queued = card_->PendingRequests().size();
      }
    }
    xmpp_.Disconnect();
    if (!loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(10))) {
      Die("no OnDisconnected after Disconnect()");
    }
  }

 private:
  bool engine_;
  quillet::platform::SimpleEventLoop loop_;
  TXMPP xmpp_{loop_};
  std::unique_ptr<quillet::xmpp::TXMPPVCard> card_;  // detaches itself before the engine goes
  TCounter counter_;
  std::optional<Clock::time_point> request_;
  std::optional<bool> login_;
  bool disconnected_ = false;
  size_t roster_items_ = 0, presences_ = 0, target_ = 0;
  Clock::time_point roster_done_, last_;
  std::string debug_;
};

class TParseSink : public quillet::xml::StreamReader::Sink {
 public:
  explicit TParseSink(quillet::xml::TXMLRegistry& r) : registry_(r) {}
  bool OnHeader(const TXMLObject&) override { return true; }
  void OnStanza(std::unique_ptr<TXMLObject> stanza) override { registry_.DispatchXML(*stanza); }

 private:
  quillet::xml::TXMLRegistry& registry_;
};

// The same bytes, parsed and dispatched to the counters on this thread.
TResult Parse(const TBytes& bytes) {
  const std::string text = "<iq type='result' id='parse_1'><query xmlns='jabber:iq:roster'>" +
                           bytes.items + "</query></iq>" + bytes.presences;
  TCounter counter;
  counter.target = bytes.contacts;
  quillet::xml::TXMLRegistry registry;
  registry.RegisterXML(kRosterPath, TXMLHandler::Of<&TCounter::OnRoster>(&counter));
  registry.RegisterXML("/presence/", TXMLHandler::Of<&TCounter::OnPresence>(&counter));
  TParseSink sink(registry);
  quillet::xml::StreamReader reader;
  reader.Feed(kServerHeader, sink);
  const double cpu0 = ThreadCpuSeconds();
  const auto start = Clock::now();
  std::string_view rest(text);
  for (size_t at = 0; at < rest.size(); at += kAnchorRead) {
    if (reader.Feed(rest.substr(at, kAnchorRead), sink) != quillet::xml::StreamReader::Status::Open)
      Die("parse anchor: " + reader.error());
  }
  TResult r;
  r.seconds = Seconds(counter.last - start);
  r.roster_seconds = Seconds(counter.roster_done - start);
  r.main_cpu = ThreadCpuSeconds() - cpu0;
  r.roster_items = counter.roster_items;
  r.presences = counter.presences;
  return r;
}

TResult RunJob(TJob job, const TBytes& big, const TBytes& small, const std::string& avatar_dir) {
  if (job == TJob::kParse) {
    Parse(small);
    return Parse(big);
  }
  TClient client(job == TJob::kEngine, avatar_dir);
  client.Login(small, nullptr);
  TResult r;
  client.Login(big, &r);
  return r;
}

// Forks; the child runs the job and writes its result to a pipe.
TResult InChild(TJob job, const TBytes& big, const TBytes& small, const std::string& avatar_dir) {
  int fds[2];
  if (::pipe(fds) != 0) Die(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    TResult r = RunJob(job, big, small, avatar_dir);
    ssize_t n = ::write(fds[1], &r, sizeof r);
    ::_exit(n == ssize_t(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  TResult r;
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof r || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("a measuring process failed");
  }
  return r;
}

std::vector<double> Column(const std::vector<TResult>& rs, double TResult::*field,
                           double scale = 1) {
  std::vector<double> v;
  for (const auto& r : rs) v.push_back(r.*field * scale);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  long contacts = 5000;
  double scale = 1.0;
  std::optional<TJob> profile;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--profile" && i + 1 < argc) {
      std::string_view job = argv[++i];
      if (job == "engine") profile = TJob::kEngine;
      if (job == "transport") profile = TJob::kTransport;
      if (job == "parse") profile = TJob::kParse;
      if (!profile) Die("--profile wants engine, transport or parse");
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
      if (!(scale > 0 && scale <= 1)) Die("--scale wants a number in (0, 1]");
    } else if (a == "--contacts" && i + 1 < argc) {
      contacts = std::atol(argv[++i]);
      if (contacts < 1) Die("--contacts wants a positive number");
    } else {
      Die("usage: big_roster [--rounds N] [--contacts N] [--scale F] "
          "[--profile engine|transport|parse]");
    }
  }
  rounds = std::max(1, int(rounds * scale));
  g_parent = ::getpid();
  // No thread may exist here: every measurement forks from this one.
  const TBytes big = MakeBytes(size_t(contacts), "");
  const TBytes small = MakeBytes(1, "warmup");
  char dir_template[] = "/tmp/big_roster.XXXXXX";
  if (!::mkdtemp(dir_template)) Die(std::string("mkdtemp: ") + std::strerror(errno));
  g_temp_dir = dir_template;

  if (profile) {
    const TResult r = RunJob(*profile, big, small, g_temp_dir + "/avatars");
    std::error_code ec;
    std::filesystem::remove_all(g_temp_dir, ec);
    std::printf(
        "one login, in this process: %.1f ms to the last presence (roster %.1f ms); main loop "
        "CPU %.1f ms, connection thread %.1f ms; RSS added %.0f B, heap %.0f B per contact\n",
        r.seconds * 1e3, r.roster_seconds * 1e3, r.main_cpu * 1e3, r.conn_cpu * 1e3,
        r.rss_added / double(big.contacts), r.heap_added / double(big.contacts));
    return 0;
  }

  std::vector<TResult> engine, transport, parse;
  for (int round = 0; round <= rounds; ++round) {
    const std::string avatars = g_temp_dir + "/avatars-" + std::to_string(round);
    TResult e = InChild(TJob::kEngine, big, small, avatars);
    TResult t = InChild(TJob::kTransport, big, small, avatars);
    TResult p = InChild(TJob::kParse, big, small, avatars);
    for (const TResult* r : {&e, &t, &p}) {
      if (r->roster_items != big.contacts || r->presences != big.contacts) {
        Die("a round saw " + std::to_string(r->roster_items) + " roster items and " +
            std::to_string(r->presences) + " presences of " + std::to_string(big.contacts));
      }
    }
    if (round == 0) continue;  // warm-up
    engine.push_back(e);
    transport.push_back(t);
    parse.push_back(p);
  }
  std::error_code ec;
  std::filesystem::remove_all(g_temp_dir, ec);

  const double n = double(big.contacts);
  const double roster_kb = double(big.items.size()) / 1e3;
  const double presence_kb = double(big.presences.size()) / 1e3;
  std::printf(
      "big_roster: %zu contacts, roster answer %.0f kB + %zu presences %.0f kB (%.0f B each: "
      "status, show on some, priority, vcard-temp:x:update photo hash), from a scripted server "
      "on loopback TCP, PLAIN login without TLS, %zu KiB writes; every login in a fresh "
      "process after one small warm-up login; median of %d rounds after one warm-up round\n",
      big.contacts, roster_kb, big.contacts, presence_kb, double(big.presences.size()) / n,
      kWrite / 1024, rounds);
  std::printf(
      "engine with the profile component TXMPPVCard attached, avatar folder empty: %zu cards, "
      "%zu card requests queued after the last presence\n\n",
      engine.back().cards, engine.back().queued);

  const double anchor = Median(Column(transport, &TResult::seconds));
  std::printf("%-50s %9s %9s %9s %10s %7s\n", "", "median ms", "min ms", "max ms", "us/contact",
              "ratio");
  auto row = [&](const char* name, const std::vector<TResult>& rs, double TResult::*field) {
    auto v = Column(rs, field, 1e3);
    const double m = Median(v);
    std::printf("%-50s %9.1f %9.1f %9.1f %10.2f %7.2f\n", name, m,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                m * 1e3 / n, m / 1e3 / anchor);
  };
  row("engine: roster request -> last OnPresence", engine, &TResult::seconds);
  row("  of it: roster request -> roster handled", engine, &TResult::roster_seconds);
  row("anchor: transport, counting handlers only", transport, &TResult::seconds);
  row("  of it: session request -> roster counted", transport, &TResult::roster_seconds);
  row("anchor: StreamReader + DispatchXML in-process", parse, &TResult::seconds);
  std::printf("(ratio: over the transport anchor's median; us/contact: median / %zu)\n\n",
              big.contacts);

  std::printf("CPU per contact, us (clock_gettime thread CPU; /proc/self/task/*/schedstat)\n");
  std::printf("  %-44s %10s %12s %14s\n", "", "main loop", "connection", "minor faults");
  auto cpu = [&](const char* name, const std::vector<TResult>& rs, bool conn) {
    std::printf("  %-44s %10.2f", name, Median(Column(rs, &TResult::main_cpu)) * 1e6 / n);
    if (conn) {
      std::printf(" %12.2f %14.2f\n", Median(Column(rs, &TResult::conn_cpu)) * 1e6 / n,
                  Median(Column(rs, &TResult::minor_faults)) / n);
    } else {
      std::printf("\n");
    }
  };
  cpu("engine", engine, true);
  cpu("anchor: transport", transport, true);
  cpu("anchor: in-process parse", parse, false);
  std::printf(
      "  engine's own handling (engine - transport anchor), main loop: %.2f us/contact\n\n",
      (Median(Column(engine, &TResult::main_cpu)) - Median(Column(transport, &TResult::main_cpu))) *
          1e6 / n);

  const double rss_e = Median(Column(engine, &TResult::rss_added)) / n;
  const double rss_t = Median(Column(transport, &TResult::rss_added)) / n;
  const double heap_e = Median(Column(engine, &TResult::heap_added)) / n;
  const double heap_t = Median(Column(transport, &TResult::heap_added)) / n;
  const double peak_e = Median(Column(engine, &TResult::rss_peak)) / n;
  const double peak_t = Median(Column(transport, &TResult::rss_peak)) / n;
  const double trim_e = Median(Column(engine, &TResult::rss_trimmed)) / n;
  const double trim_t = Median(Column(transport, &TResult::rss_trimmed)) / n;
  std::printf(
      "memory added per contact, bytes (after the last presence minus before the login, / %zu)\n",
      big.contacts);
  std::printf("  %-44s %10s %14s %10s %14s %7s\n", "", "RSS", "heap in use", "peak RSS",
              "RSS, trimmed", "ratio");
  std::printf("  %-44s %10.0f %14.0f %10.0f %14.0f %7.2f\n", "engine", rss_e, heap_e, peak_e,
              trim_e, rss_t > 0 ? rss_e / rss_t : 0.0);
  std::printf("  %-44s %10.0f %14.0f %10.0f %14.0f %7.2f\n", "anchor: transport", rss_t, heap_t,
              peak_t, trim_t, 1.0);
  std::printf(
      "  (RSS: /proc/self/statm; heap in use: mallinfo2 uordblks + hblkhd; peak: VmHWM; "
      "trimmed: RSS after malloc_trim(0) at the end, which returns the freed pages the "
      "allocator kept; ratio: RSS over the anchor's)\n\n");

  const double total = Median(Column(engine, &TResult::seconds));
  std::printf("goal: roster request to last presence under %.1f s on loopback: %s (%.0f ms)\n",
              kGoalSeconds, total < kGoalSeconds ? "met" : "MISSED", total * 1e3);
  std::printf("goal: under %.0f KiB resident per contact: %s (%.0f B)\n",
              kGoalBytesPerContact / 1024, rss_e < kGoalBytesPerContact ? "met" : "MISSED", rss_e);
  return 0;
}
