// tsocks5thread: moves the bytes of one stream-initiation transfer over a SOCKS5
// bytestream. Always a SOCKS5 client of a streamhost (a bytestreams proxy): it asks for the
// stream named by the destination hash, then sends a range of the file (initiator) or
// writes what arrives into the partial file (target). It runs on its own thread and talks
// to the file component only through messages posted to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filetransfer/transfer.h"
#include "platform/messagetarget.h"
#include "platform/tcpstream.h"

namespace quillet::filetransfer {

// Worker messages, numbered as the file component's window messages were.
constexpr uint32_t WM_SOCKS_CONNECTED = 1024;  // Jid: the streamhost used
constexpr uint32_t WM_SOCKS_FINISHED = 1025;   // the worker is done
constexpr uint32_t WM_SOCKS_RESULT = 1026;     // Value: 200 complete, 404 or 408 failed
constexpr uint32_t WM_SOCKS_PROGRESS = 1027;   // Value: bytes moved so far

// Payload of every worker message.
struct TSocksMessage {
  uint64_t Worker = 0;  // which worker: a stream id alone may come back in a later transfer
  std::string Sid;
  std::string Text;  // CONNECTED: the streamhost's JID; RESULT: why it failed
  int64_t Value = 0;
};

struct TStreamhost {
  std::string Jid, Host;
  uint16_t Port = 0;  // 0 when the peer gave none we could read: never reachable
  bool operator==(const TStreamhost&) const = default;
};

class tsocks5thread {
 public:
  // Connect and handshake time-outs, per streamhost.
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};
  static constexpr std::chrono::milliseconds kReadTimeout{5000};
  // The receiver's poll while nothing arrives.
  static constexpr std::chrono::milliseconds kPollInterval{100};
  // Progress is posted at most this often (and once more at the end): a message per piece
  // would wake the main thread thousands of times a second for nothing anyone can see.
  static constexpr std::chrono::milliseconds kProgressInterval{50};
  // A transfer in which nothing moves for this long is dead (a proxy that never
  // activates, a peer that stopped reading or writing): 408.
  static constexpr std::chrono::milliseconds kIdleTimeout{60000};
  // Bytes per write (initiator) and at most per read (target). Pieces of 4 KiB, as the
  // first version wrote them, left a quarter of the proxy's throughput unused.
  static constexpr size_t kSendChunk = 64 * 1024;
  static constexpr size_t kReceiveChunk = 64 * 1024;

  // `window` receives the messages; `serial` is carried in them.
  tsocks5thread(platform::MessageTarget::Poster window, uint64_t serial);
  // Stops the thread (within one poll, connect or write step) and waits for it; frees the
  // connection and whichever stream it holds.
  ~tsocks5thread();
  tsocks5thread(const tsocks5thread&) = delete;
  tsocks5thread& operator=(const tsocks5thread&) = delete;

  // ---- filled in by the component before Resume(); the worker's own afterwards ----
  std::vector<TStreamhost> Streamhosts;  // tried in order
  std::string Destination;               // the 40-digit SHA-1 stream hash
  std::string Sid;
  int64_t Start = 0;
  int64_t Length = 0;
  std::unique_ptr<TFileStream> SendStream;     // initiator
  std::unique_ptr<TFileStream> ReceiveStream;  // target
  // Initiator: after the last byte (and closing its end), how long the other end has to
  // close too. Tests shorten it.
  std::chrono::milliseconds CloseWait{30000};

  uint64_t Serial() const { return serial_; }
  void Resume();
  // Main thread: the proxy confirmed the activation; the initiator starts sending.
  void SetActivated();
  // Bytes moved so far (also readable while it runs).
  int64_t Transferred() const { return transferred_.load(); }
  // Main thread, when it has handled a progress message: the next one may be posted.
  void ProgressTaken() { progress_posted_.store(false); }

 private:
  class Connection;
  void Execute(std::stop_token stop);
  bool ConnectAny(const std::stop_token& stop, Connection& c, std::string& used_jid,
                  std::string& early_data, std::string& why);
  void Send(const std::stop_token& stop, Connection& c);
  void Receive(const std::stop_token& stop, Connection& c, const std::string& early_data);
  void Progress(const std::stop_token& stop, int64_t count, bool always = false);
  void Post(const std::stop_token& stop, uint32_t code, int64_t value, std::string text = {});

  platform::MessageTarget::Poster window_;
  const uint64_t serial_;
  platform::WakeFd wake_;
  std::atomic<bool> activated_{false};
  std::atomic<int64_t> transferred_{0};
  std::atomic<bool> progress_posted_{false};
  std::chrono::steady_clock::time_point last_progress_{};  // the worker's own
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace quillet::filetransfer
