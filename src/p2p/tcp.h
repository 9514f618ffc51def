// The TCP port: a listener with its own acceptor thread, client streams opened on the
// first send to a remote TCP candidate, and every message framed with a two-byte length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/port.h"

namespace quillet::p2p {

// Cuts a byte stream into messages, each a two-byte big-endian length and that many bytes.
class tFrameReader {
 public:
  static constexpr std::size_t kMaxFrame = 0xFFFF;

  void Feed(std::string_view bytes) { RawBuffer.append(bytes); }
  // One complete message; two messages in one read come out on two calls.
  bool Next(std::string& out);
  std::size_t Buffered() const { return RawBuffer.size() + FrameBuffer.size() - Taken; }

  std::string RawBuffer;
  std::string FrameBuffer;
  std::size_t Taken = 0;  // bytes at the front of FrameBuffer already handed out
  std::uint8_t InFrame = 0;
};

// The frame of one message; empty when it is longer than a frame can say.
std::string FrameMessage(std::string_view data);

// Stream states.
inline constexpr std::uint8_t STREAM_NEW = 0;
inline constexpr std::uint8_t STREAM_POLLED = 1;
inline constexpr std::uint8_t STREAM_CLOSED = 3;  // 2 and 3 both count as finished

// One TCP stream, accepted or opened by us. Never blocks: output the kernel does not take
// yet waits in Outbox and goes with the next poll.
class tTCPSock : public tSock {
 public:
  // Reading stops while this much is buffered, so a flooding peer is held back by TCP.
  static constexpr std::size_t kMaxBuffered = 2 * (tFrameReader::kMaxFrame + 2);
  // Output beyond this is refused: the peer does not read.
  static constexpr std::size_t kMaxOutbox = 1 << 20;
  static constexpr int kReadSize = 65500;

  // handle -1: Open connects to host:port.
  tTCPSock(int handle, std::string host, int port);

  int Open() override;
  // One framed message (its length), or 0.
  int Receive(std::string& data, int flags, tSocketAddress& from) override;
  // Writes one frame; bytes taken, or a negated errno value.
  int Send(std::string_view data, int flags, const tSocketAddress& to) override;
  // Unframed bytes (the pseudo-TLS greeting).
  int SendRaw(std::string_view bytes);
  // Reads what is waiting into Reader.RawBuffer: bytes read, 0 for nothing, -1 on error.
  int Fill();
  void Close(std::string_view why);

  std::atomic<std::uint8_t> State{STREAM_NEW};
  std::string RemoteHost;
  int RemotePort = 0;
  std::uint8_t Opened = 1;
  tFrameReader Reader;
  std::string Outbox;

 private:
  int Flush();
};

class tTCPPort;

// Accepts for one TCP port on a worker thread of its own.
class tAcceptObj : private tThreadHolder, public tBaseObj {
 public:
  explicit tAcceptObj(tTCPPort* port);
  ~tAcceptObj() override;

  void Start() override;
  void Stop() override;

  tTCPPort* Port;

 private:
  bool posted_ = false;
};

// The streams of a TCP port: added by the acceptor and by first sends, polled and removed
// on the channel's thread.
class tSocketList : public tBaseObj {
 public:
  explicit tSocketList(tBaseList* owner) : tBaseObj(owner, "tSocketList") {}

  // nullptr when the stream cannot be opened.
  tTCPSock* AddSocket(int handle, const std::string& host, int port);
  void Delete(int index);
  // Removes the finished streams.
  void PurgeClosed();
  bool Contains(const tTCPSock* sock) const { return Sockets.IndexOf(sock) >= 0; }
  // A live stream to host:port, or nullptr.
  tTCPSock* FindOpen(const std::string& host, int port) const;

  tLockList<tTCPSock, true> Sockets;
  std::string Label;
};

class tTCPPort : public tPort {
 public:
  // Peers taken per pass; more waiting bring the next pass at once.
  static constexpr int kAcceptsPerPass = 16;
  static constexpr int kBacklog = 50;
  // Streams accepted beyond this are closed at once.
  static constexpr int kMaxStreams = 64;
  // Buffer fills of one stream per pass, so one busy stream cannot hold up the others.
  static constexpr int kFillsPerPass = 4;

  explicit tTCPPort(tBaseList* owner);
  ~tTCPPort() override;

  void Start() override;
  void Stop() override;

  int OpenSocket() override;
  std::uint8_t InitCmd(tCmdQueItem& item) override;
  std::uint8_t GatherCmd(tCmdQueItem& item) override;
  // The starting step has no stream: it ends at once.
  std::uint8_t PollCmd(tCmdQueItem&) override { return CMD_FAILED; }
  // Polls one stream; posted once per stream.
  std::uint8_t PollStream(tCmdQueItem& item, tTCPSock* sock);
  std::uint8_t SendPacket(tPacket& packet) override;
  std::uint8_t SendDirectPacket(tPacket& packet) override;

  // On the acceptor's thread: takes the peers waiting now.
  void AcceptPending();
  // One peer, if one is waiting; false when none is (or the listener is gone).
  bool AcceptOne();
  int StreamCount() const { return Sockets->Sockets.Count(); }

  std::unique_ptr<tAcceptObj> Acceptor;
  std::unique_ptr<tSocketList> Sockets;

 private:
  void PostPoll(tTCPSock* sock);
};

}  // namespace quillet::p2p
