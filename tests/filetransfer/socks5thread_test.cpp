// The SOCKS5 worker against scripted streamhosts: what no real proxy does on request
// (refusing methods, failing replies, replies with other address types, a reply and data in
// one piece, a peer that goes quiet) is written here from the wire format.
#include "filetransfer/socks5thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "filetransfer/socks5.h"
#include "fixtures/process.h"
#include "platform/crypto.h"
#include "platform/simpleeventloop.h"

namespace quillet::filetransfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One GiB, so 4 * kGiB + 3 is an offset just past what 32 bits can hold.
constexpr int64_t kGiB = int64_t(1) << 30;
// Expected destination name that the worker sends in its CONNECT request, built from the sid and
// the two JIDs; Handshake assumes it is 40 characters long.
const std::string kHash = platform::Sha1Hex(
    "s1"
    "juliet@quillet.test/a"
    "romeo@quillet.test/b");

// ---- a streamhost that follows a script ----

bool WriteAll(int fd, std::string_view data) {
  // send may write only part of the buffer, so the loop goes on from where it stopped;
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
  // process.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // The scripts ignore the false result; a peer that has gone away just ends the write.
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Exactly `n` bytes, or what came before the end of the stream or the time-out.
std::string ReadBytes(int fd, size_t n, std::chrono::milliseconds timeout = 5s) {
  std::string out;
  const auto end = Clock::now() + timeout;
  // The 50 ms poll slices let the deadline be checked even when nothing arrives.
  while (out.size() < n && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    // Asks only for the missing count, so bytes past `n` stay in the socket for the script's next
    // read.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // A close or error returns the short string; callers compare it or its length.
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// True when the other side closed within the time-out.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    // Data that arrives is read and dropped; only a zero or failed recv counts as a close, so a
    // peer that keeps sending is reported as not closed.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Loopback listener on a port the kernel picks, since the zeroed address asks for port 0. It
// accepts a single connection on its own thread and runs the script on it.
class ScriptedStreamhost {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedStreamhost(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // getsockname reads back the port the kernel chose for the bind.
    port_ = ntohs(a.sin_port);
    // The thread starts only once listening and port_ are set up, and the backlog holds any
    // connection made before accept runs.
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedStreamhost() {
    // Blocks until the script ends, or until the 10 s accept wait runs out if nobody connected; it
    // joins before closing the listener the thread still polls.
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    pollfd p{listener_, POLLIN, 0};
    // No connection within 10 s means the script never runs.
    if (::poll(&p, 1, 10000) <= 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // After the script returns, Run closes the socket; that close is the end of stream the worker
    // sees.
    script_(fd);
    ::close(fd);
  }
  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// ---- the worker's messages, on a loop of the test ----

struct Seen {
  uint32_t code;
  TSocksMessage message;
};

// Runs a tsocks5thread, with worker id 7, that posts to a private event loop; each message is kept
// in `seen` in the order it arrived.
class Worker {
 public:
  Worker(std::vector<TStreamhost> hosts, int64_t start, int64_t length) {
    w = std::make_unique<tsocks5thread>(target_.GetPoster(), 7);
    w->Streamhosts = std::move(hosts);
    w->Destination = kHash;
    w->Sid = "s1";
    w->Start = start;
    w->Length = length;
  }
  // Members would be destroyed as target_, loop_, then w, so w is freed by hand first.
  ~Worker() { w.reset(); }  // before the loop it posts to
  // Runs until the worker has posted `code` (and returns that message).
  std::optional<TSocksMessage> Await(uint32_t code, std::chrono::milliseconds timeout = 15s) {
    // Dispatches posted messages until one with `code` is seen or the time-out passes; nullopt
    // means it never came.
    loop_.RunUntil([&] { return Find(code) != nullptr; }, timeout);
    const Seen* s = Find(code);
    return s ? std::optional(s->message) : std::nullopt;
  }
  // Returns the earliest message with that code, or null.
  const Seen* Find(uint32_t code) const {
    for (const auto& s : seen) {
      if (s.code == code) return &s;
    }
    return nullptr;
  }
  // Value of the latest progress message, or -1 when none was posted.
  int64_t LastProgress() const {
    int64_t v = -1;
    for (const auto& s : seen) {
      if (s.code == WM_SOCKS_PROGRESS) v = s.message.Value;
    }
    return v;
  }
  void RunFor(std::chrono::milliseconds d) { loop_.RunFor(d); }

  std::vector<Seen> seen;
  std::unique_ptr<tsocks5thread> w;

 private:
  platform::SimpleEventLoop loop_;
  platform::MessageTarget target_{loop_, [this](uint32_t code, platform::Payload p) {
                                    auto m = p.Take<TSocksMessage>();
                                    // Each progress message is answered with ProgressTaken,
                                    // skipped once a test has reset w while messages are still
                                    // being dispatched.
                                    if (code == WM_SOCKS_PROGRESS && w) w->ProgressTaken();
                                    seen.push_back({code, *m});
                                  }};
};

// What the worker sent before the script took over.
struct Opening {
  // Bytes as read, shorter than expected if the worker sent less before the time-out.
  std::string greeting, request;
};

// The usual start: method 0 accepted, the stream hash echoed in the reply (and
// `reply_tail` in the same write).
Opening Handshake(int fd, const std::string& reply_tail = {}) {
  // Reads the 3-byte greeting and answers version 5 with method 0. It then reads the 47-byte
  // request (5 header bytes, the 40-byte name, 2 port bytes) and answers success, echoing the name
  // and two zero port bytes. A short request gets no reply, leaving the worker waiting.
  Opening o;
  o.greeting = ReadBytes(fd, 3);
  WriteAll(fd, std::string("\x05\x00", 2));
  o.request = ReadBytes(fd, 47);
  if (o.request.size() == 47) {
    WriteAll(fd, std::string("\x05\x00\x00\x03\x28", 5) + o.request.substr(5, 40) +
                     std::string("\0\0", 2) + reply_tail);
  }
  return o;
}

TStreamhost Host(const std::string& jid, uint16_t port) {
  return TStreamhost{jid, "127.0.0.1", port};
}

std::string FileText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // Whole file as bytes; empty when it cannot be opened.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::unique_ptr<TFileStream> NewFile(const fs::path& p) {
  auto f = TFileStream::CreateNew(p);
  // Throws instead of giving the worker a null stream.
  if (!f) throw std::runtime_error("exists: " + p.string());
  return f;
}

// ---- connecting ----

TEST(Socks5Worker, SkipsStreamhostsThatFailAndNamesTheOneUsed) {
  fixtures::TempDir dir("ft_worker");
  Opening seen;
  ScriptedStreamhost no_method([](int fd) {
    ReadBytes(fd, 3);
    WriteAll(fd, std::string("\x05\xff", 2));  // no acceptable method
  });
  ScriptedStreamhost good([&](int fd) {
    seen = Handshake(fd);
    WriteAll(fd, "0123456789");
  });
  // The first host has nothing listening, so the connect fails. The second rejects every method.
  // Only the third completes, so CONNECTED must name it.
  Worker t({Host("refusing.test", fixtures::FreePort()), Host("picky.test", no_method.port()),
            Host("proxy.test", good.port())},
           0, 10);
  t.w->ReceiveStream = NewFile(dir / "f.part");
  t.w->Resume();
  auto connected = t.Await(WM_SOCKS_CONNECTED);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Text, "proxy.test");
  EXPECT_EQ(connected->Sid, "s1");
  EXPECT_EQ(connected->Worker, 7u);
  auto result = t.Await(WM_SOCKS_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Value, 200) << result->Text;
  ASSERT_TRUE(t.Await(WM_SOCKS_FINISHED));
  // Progress ends at Length, 10, matching the ten bytes written.
  EXPECT_EQ(t.LastProgress(), 10);
  EXPECT_EQ(FileText(dir / "f.part"), "0123456789");
  EXPECT_EQ(seen.greeting, Socks5Greeting());
  EXPECT_EQ(seen.request, Socks5ConnectRequest(kHash));
  // The result comes after the last progress, the end after the result.
  ASSERT_GE(t.seen.size(), 3u);
  EXPECT_EQ(t.seen[t.seen.size() - 3].code, WM_SOCKS_PROGRESS);
  EXPECT_EQ(t.seen[t.seen.size() - 2].code, WM_SOCKS_RESULT);
  EXPECT_EQ(t.seen.back().code, WM_SOCKS_FINISHED);
}

TEST(Socks5Worker, EveryFailingReplyCodeIsReportedWhenNoStreamhostIsLeft) {
  fixtures::TempDir dir("ft_worker");
  // Reply codes 1 to 9. The expected text in the result comes from SocksErrorText for that code.
  for (int code = 1; code <= 9; ++code) {
    ScriptedStreamhost failing([code](int fd) {
      ReadBytes(fd, 3);
      WriteAll(fd, std::string("\x05\x00", 2));
      ReadBytes(fd, 47);
      // A 10-byte reply, with the failing code in the second byte.
      WriteAll(fd, std::string("\x05", 1) + char(code) + std::string("\x00\x01\0\0\0\0\0\0", 8));
    });
    // A target answers its peer with item-not-found; an initiator just fails.
    const bool target = code % 2 == 1;
    Worker t({Host("proxy.test", failing.port())}, 0, 5);
    if (target) {
      t.w->ReceiveStream = NewFile(dir / ("c" + std::to_string(code)));
    } else {
      std::ofstream(dir / "src", std::ios::binary) << "hello";
      t.w->SendStream = TFileStream::OpenRead(dir / "src");
    }
    t.w->Resume();
    auto result = t.Await(WM_SOCKS_RESULT);
    ASSERT_TRUE(result) << code;
    EXPECT_EQ(result->Value, target ? 404 : 408) << code;
    EXPECT_NE(result->Text.find(SocksErrorText(uint8_t(code))), std::string::npos) << result->Text;
    // The only host failed, so CONNECTED must never be posted.
    EXPECT_FALSE(t.Find(WM_SOCKS_CONNECTED));
    EXPECT_TRUE(t.Await(WM_SOCKS_FINISHED));
  }
}

TEST(Socks5Worker, NoStreamhostsAtAll) {
  fixtures::TempDir dir("ft_worker");
  // With an empty list, a receiver fails with 404 as when every host failed.
  Worker t({}, 0, 5);
  t.w->ReceiveStream = NewFile(dir / "f.part");
  t.w->Resume();
  auto result = t.Await(WM_SOCKS_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Value, 404);
}

TEST(Socks5Worker, RepliesWithEveryAddressTypeAndDataInTheSameWrite) {
  fixtures::TempDir dir("ft_worker");
  const std::string v4("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10);
  const std::string v6 =
      std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x04\x38", 2);
  const std::string empty_name("\x05\x00\x00\x03\x00\x00\x00", 7);
  // The replies are 10, 22 and 7 bytes long with different address types. Data follows in the same
  // write, so whatever comes after the reply must go to the file.
  for (const std::string& reply : {v4, v6, empty_name}) {
    ScriptedStreamhost host([&](int fd) {
      ReadBytes(fd, 3);
      WriteAll(fd, std::string("\x05\x00", 2));
      ReadBytes(fd, 47);
      // The reply, the first bytes of the stream and the rest in one write.
      WriteAll(fd, reply + "early bytes, then the rest");
      // Holds the connection open, so the transfer must end by reaching the 26-byte Length rather
      // than by the peer's close.
      ClosedByPeer(fd, 5s);
    });
    Worker t({Host("proxy.test", host.port())}, 0, 26);
    t.w->ReceiveStream = NewFile(dir / "f.part");
    t.w->Resume();
    auto result = t.Await(WM_SOCKS_RESULT);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Value, 200) << result->Text;
    // Frees the worker, and the file stream it was given, before the file is read back.
    t.w.reset();
    EXPECT_EQ(FileText(dir / "f.part"), "early bytes, then the rest");
    // Without this, NewFile would throw on the next reply.
    fs::remove(dir / "f.part");
  }
}

// ---- sending ----

TEST(Socks5Worker, SendsTheRangeOnlyAfterActivation) {
  fixtures::TempDir dir("ft_worker");
  std::string file;
  // 200 bytes cycling A to Z, so any misplaced offset shows in the content.
  for (int i = 0; i < 200; ++i) file += char('A' + i % 26);
  std::ofstream(dir / "src", std::ios::binary) << file;
  std::string before, got, after;
  bool sender_closed = false;
  ScriptedStreamhost host([&](int fd) {
    Handshake(fd);
    before = ReadBytes(fd, 1, 300ms);  // nothing flows before the activation
    got = before + ReadBytes(fd, 50 - before.size());
    after = ReadBytes(fd, 1, 200ms);  // and nothing past the range
    sender_closed = ClosedByPeer(fd, 1s);
  });
  // Range is bytes 100 to 149.
  Worker t({Host("proxy.test", host.port())}, 100, 50);
  t.w->SendStream = TFileStream::OpenRead(dir / "src");
  t.w->Resume();
  ASSERT_TRUE(t.Await(WM_SOCKS_CONNECTED));
  // Connected but not activated: 400 ms with no progress shows nothing was sent.
  t.RunFor(400ms);
  EXPECT_FALSE(t.Find(WM_SOCKS_PROGRESS));
  t.w->SetActivated();
  auto result = t.Await(WM_SOCKS_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Value, 200) << result->Text;
  EXPECT_EQ(before, "");
  EXPECT_EQ(got, file.substr(100, 50));
  EXPECT_EQ(after, "");
  EXPECT_TRUE(sender_closed);
  EXPECT_EQ(t.LastProgress(), 50);
}

TEST(Socks5Worker, RangesPastFourGiBOfASparseFile) {
  fixtures::TempDir dir("ft_worker");
  {
    auto f = NewFile(dir / "sparse");
    // Only 8 bytes are written, at 4 GiB + 3; nothing is written below that offset.
    f->WriteAt("far away", 8, 4 * kGiB + 3);
  }
  std::string got;
  ScriptedStreamhost host([&](int fd) {
    Handshake(fd);
    got = ReadBytes(fd, 8);
  });
  Worker t({Host("proxy.test", host.port())}, 4 * kGiB + 3, 8);
  t.w->SendStream = TFileStream::OpenRead(dir / "sparse");
  t.w->Resume();
  ASSERT_TRUE(t.Await(WM_SOCKS_CONNECTED));
  t.w->SetActivated();
  auto result = t.Await(WM_SOCKS_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Value, 200) << result->Text;
  EXPECT_EQ(got, "far away");
  EXPECT_EQ(t.LastProgress(), 8);
}

TEST(Socks5Worker, SendingFailures) {
  fixtures::TempDir dir("ft_worker");
  struct Case {
    const char* what;
    int64_t file_size;     // the file is shorter than the range when below 64 KiB
    bool receiver_closes;  // at once after reading everything
    const char* reason;
  };
  // The first file is 1000 bytes against a 64 KiB range. The second is exactly the range, but the
  // receiver waits 1500 ms before closing, longer than the 500 ms CloseWait.
  const Case cases[] = {
      {"the file shrank", 1000, true, "the file ended before the range did"},
      {"the stream is not closed after the last byte", 64 * 1024, false,
       "the stream was not closed after the last byte"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "src", std::ios::binary | std::ios::trunc)
        << std::string(size_t(c.file_size), 'x');
    ScriptedStreamhost host([&](int fd) {
      Handshake(fd);
      // Reads up to the full range within 3 s, whatever the file held.
      ReadBytes(fd, 64 * 1024, 3s);
      if (!c.receiver_closes) std::this_thread::sleep_for(1500ms);
    });
    Worker t({Host("proxy.test", host.port())}, 0, 64 * 1024);
    t.w->SendStream = TFileStream::OpenRead(dir / "src");
    // The 500 ms is below the 1500 ms sleep, so the second case times out waiting for the close.
    t.w->CloseWait = 500ms;
    t.w->Resume();
    ASSERT_TRUE(t.Await(WM_SOCKS_CONNECTED)) << c.what;
    t.w->SetActivated();
    auto result = t.Await(WM_SOCKS_RESULT);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->Value, 408) << c.what;
    EXPECT_EQ(result->Text, c.reason) << c.what;
    t.w.reset();  // closes the connection, which ends the script
  }
}

// ---- receiving ----

TEST(Socks5Worker, ATargetWhosePeerClosesEarlyFails) {
  fixtures::TempDir dir("ft_worker");
  ScriptedStreamhost host([](int fd) {
    Handshake(fd);
    // Nine bytes of a 1000-byte range, then the script ends and Run closes, so progress stops at
    // 9.
    WriteAll(fd, "only part");
  });
  Worker t({Host("proxy.test", host.port())}, 0, 1000);
  t.w->ReceiveStream = NewFile(dir / "f.part");
  t.w->Resume();
  auto result = t.Await(WM_SOCKS_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Value, 408);
  EXPECT_EQ(result->Text, "the stream ended before the whole file arrived");
  EXPECT_EQ(t.LastProgress(), 9);
}

TEST(Socks5Worker, AnEmptyRangeEndsWithTheSendersClose) {
  fixtures::TempDir dir("ft_worker");
  bool closed_first = false;
  ScriptedStreamhost host([&](int fd) {
    Handshake(fd);
    // The target must still be there for the initiator to join.
    closed_first = ClosedByPeer(fd, 300ms);
  });
  Worker t({Host("proxy.test", host.port())}, 0, 0);
  t.w->ReceiveStream = NewFile(dir / "f.part");
  t.w->Resume();
  auto result = t.Await(WM_SOCKS_RESULT);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Value, 200) << result->Text;
  EXPECT_FALSE(closed_first);
}

// ---- stopping ----

TEST(Socks5Worker, FreeingItStopsEveryWaitAtOnceAndSilently) {
  fixtures::TempDir dir("ft_worker");
  std::ofstream(dir / "src", std::ios::binary) << "data";
  // Runs once as receiver, once as sender.
  for (bool sender : {false, true}) {
    ScriptedStreamhost host([](int fd) {
      Handshake(fd);
      // The host stays connected for up to 10 s and sends nothing, so the worker is stuck waiting
      // when it is freed.
      ClosedByPeer(fd, 10s);  // then nothing: no data, no activation
    });
    Worker t({Host("proxy.test", host.port())}, 0, 4);
    if (sender) {
      t.w->SendStream = TFileStream::OpenRead(dir / "src");
    } else {
      t.w->ReceiveStream = NewFile(dir / "f.part");
    }
    t.w->Resume();
    ASSERT_TRUE(t.Await(WM_SOCKS_CONNECTED));
    t.RunFor(250ms);
    const auto before = Clock::now();
    t.w.reset();
    // Freeing must return well within 500 ms, not wait out the host.
    EXPECT_LT(Clock::now() - before, 500ms) << (sender ? "sender" : "receiver");
    // Gives any late posts time to arrive; neither a result nor an end may be posted.
    t.RunFor(100ms);
    EXPECT_FALSE(t.Find(WM_SOCKS_RESULT));
    EXPECT_FALSE(t.Find(WM_SOCKS_FINISHED));
    // Lets NewFile create it again in the next round.
    fs::remove(dir / "f.part");
  }
}

}  // namespace
}  // namespace quillet::filetransfer
