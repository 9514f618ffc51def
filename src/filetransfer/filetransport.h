// The reliable byte stream a file share runs over a peer-to-peer channel: segments with a
// 24-byte header carried in the channel's datagrams, a connect handshake by control
// segments, cumulative acknowledgements, retransmission on an adaptive time-out, slow
// start and congestion avoidance, fast retransmit, a loss answered by what the path
// delivers rather than by halving, delayed acknowledgements, flow control by a 61440-byte
// window and reassembly of segments that arrive out of order.
//
// tFileStream is the protocol alone: a clock in, datagrams and received bytes out, so
// tests drive two ends directly. tFileTransportChanel runs one on its worker thread over
// its best connection; tFileTransport is the file-share session object.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/base.h"
#include "p2p/channel.h"

namespace quillet::filetransfer {

// Window messages and session commands of a file share, next to 1125 and 1126.
inline constexpr int WM_P2P_STATUS = 1024 + 103;  // bytes acknowledged by the peer so far
inline constexpr int WM_P2P_CLOSED = 1024 + 104;  // the stream closed on an error

// Socket-style error numbers of the stream.
inline constexpr int kErrWouldBlock = 10035;    // nothing to read, or no room to write
inline constexpr int kErrConnAborted = 10053;   // retransmission limit or window-probe abort
inline constexpr int kErrConnReset = 10054;     // the peer sent a reset
inline constexpr int kErrNotConnected = 10057;  // Send before the stream is established

// A segment as received. Data points into the datagram it was read from.
struct tSegment {
  std::uint32_t Conv = 0;
  std::uint32_t Seq = 0;  // stream offset of the first data byte
  std::uint32_t Ack = 0;  // RcvNxt of the sender
  std::uint8_t Flags = 0;
  std::uint16_t Window = 0;
  std::string_view Data;
  std::uint32_t Len = 0;
  std::uint32_t TsVal = 0;  // the sender's clock
  std::uint32_t TsEcr = 0;  // our clock, echoed

  static constexpr std::size_t kHeaderSize = 24;
  // False (and `out` untouched) for a datagram shorter than the header.
  static bool Decode(std::string_view datagram, tSegment& out);
  // Header (big-endian) followed by the data.
  static std::string Encode(std::uint32_t conv, std::uint32_t seq, std::uint32_t ack,
                            std::uint8_t flags, std::uint16_t window, std::uint32_t ts_val,
                            std::uint32_t ts_ecr, std::string_view data);
};

// One piece of the send buffer; the receive side keeps Seq and Len of each piece it holds
// out of order.
struct tSSegment {
  std::uint32_t Seq = 0;
  std::uint32_t Len = 0;
  std::uint32_t Xmit = 0;  // times sent
  std::uint8_t Ctrl = 0;   // control data
};

class tFileStream {
 public:
  static constexpr std::uint32_t kBufferSize = 61440;  // send and receive buffer, first window
  static constexpr std::uint32_t kHeaderSize = 24;
  static constexpr std::uint32_t kPacketOverhead = 116;  // path size minus this is Mss
  static constexpr std::uint32_t kPacketSizes[] = {65535, 32000, 17914, 8166, 4352, 2002,
                                                   1492,  1006,  508,   296,  0};
  static constexpr std::uint32_t kMinRto = 250;
  static constexpr std::uint32_t kDefRto = 3000;  // also the ceiling until established
  static constexpr std::uint32_t kMaxRto = 60000;
  static constexpr std::uint32_t kAckDelay = 100;
  static constexpr std::uint32_t kProbeAbort = 15000;  // no reception while the window is shut
  static constexpr std::uint32_t kXmitEstablished = 15;
  static constexpr std::uint32_t kXmitConnecting = 30;
  static constexpr std::uint8_t kCtlConnect = 0x00;
  static constexpr std::uint8_t FLAG_CTL = 0x02;
  static constexpr std::uint8_t FLAG_RST = 0x04;
  static constexpr std::size_t kRecvPacket = 5000;    // largest piece handed to the caller
  static constexpr std::uint32_t kStatusStep = 5000;  // acknowledged bytes between reports
  static constexpr std::uint32_t kClockStep = 500;
  static constexpr std::uint32_t kRateSampleMin = 20;  // ms, shortest delivery sample

  enum : std::uint8_t {
    MODE_IDLE = 0,
    MODE_OFFER = 1,    // opens actively
    MODE_REQUEST = 2,  // listens, then sends PendingRequest
  };
  enum : std::uint8_t {
    STATE_LISTEN = 0,
    STATE_CONNECT_SENT = 1,
    STATE_CONNECT_RECEIVED = 2,
    STATE_ESTABLISHED = 3,
    STATE_CLOSED = 4,
  };
  enum tAckMode { ACK_NONE, ACK_DELAYED, ACK_IMMEDIATE };

  struct tOptions {
    // Received bytes handed over per tick, in pieces of kRecvPacket; 0: all that is
    // buffered, so the window reopens at once.
    std::size_t RecvPerTick = 0;
    // Look at the timers on every tick rather than every kClockStep while segments are
    // unacknowledged: a delayed acknowledgement then leaves after 100 ms and a
    // retransmission at its time-out, instead of waiting for the sender's retransmission.
    bool ClockEveryTick = true;
  };

  // `clock` is the engine's monotonic millisecond clock; `tag` names the log lines.
  explicit tFileStream(platform::Clock& clock, std::string tag = "tFileTransportChanel");

  // What the stream does to the world; all may be empty.
  std::function<void(std::string_view datagram)> Output;
  std::function<void(std::string_view bytes)> OnData;  // in stream order, ≤ kRecvPacket
  std::function<void(std::int64_t acked_total)> OnAcked;
  std::function<void(int error)> OnClosed;  // 10053 or 10054, once

  // The channel's tick, once a connection exists: connect, timers, the pending request
  // and handing received bytes over.
  void Tick();
  // A datagram from the peer: Parse, then NotifyClock.
  void ReceiveDatagram(std::string_view datagram);
  // Hands received bytes to OnData (RecvPerTick of them at most).
  void HandOver();
  // When a timer (retransmission, window probe, delayed acknowledgement) next falls due,
  // in ms of the clock; all ones when none runs.
  std::uint64_t NextTimer() const;
  // One pass of send command `id` over its (remaining) bytes: CMD_FINISHED when done or
  // dropped, CMD_WORKED when part is left for a later pass, CMD_IDLE while another
  // command is being fed.
  std::uint8_t SendCmd(std::uint64_t id, std::string& data);

  bool Connect();
  std::uint32_t Queue(std::string_view data, bool ctrl);
  void Packet(std::uint32_t seq, std::uint8_t flags, std::string_view data);
  bool Transmit(std::list<tSSegment>::iterator seg);
  void AttemptSend(tAckMode mode);
  void Parse(std::string_view datagram);
  void Process(tSegment seg);
  void NotifyClock();
  // Up to `n` bytes appended to `out`: the count, or -1 with LastError 10035.
  int Recv(std::string& out, std::size_t n);
  // The count queued, or -1 with LastError 10057 or 10035.
  int Send(std::string_view data);
  void AdjustMtu();
  void Close(int error);

  std::uint64_t Now() const;
  std::uint32_t InFlight() const { return SndNxt - SndUna; }
  // The slow-start threshold after a loss: the path's best recent delivery rate times its
  // smallest round trip, within [half of what is in flight (at least 2 x Mss), the window];
  // unchanged before the first delivery sample.
  std::uint32_t LossThreshold() const;

  tOptions Options;
  int LastError = 0;

  std::uint8_t Mode = MODE_IDLE;
  std::string PendingRequest;
  std::uint8_t State = STATE_LISTEN;
  std::uint32_t Conv = 0;
  std::uint32_t RcvWnd = kBufferSize;
  std::uint32_t TsRecent = 0;
  std::uint32_t TsLastAck = 0;
  std::uint64_t TAck = 0;  // 0: no delayed acknowledgement armed
  std::uint64_t LastSend = 0, LastTraffic = 0, LastRecv = 0;
  std::uint32_t MssLevel = 7;
  std::uint32_t MtuAdvise = 1500;
  std::uint32_t Mss = 180;
  std::uint32_t SndLen = 0;
  std::uint32_t RcvLen = 0;
  std::uint32_t SndUna = 0;
  std::uint32_t SndWnd = 1;
  std::uint32_t SsThresh = kBufferSize;
  std::uint32_t Cwnd = 360;
  std::uint64_t RtoBase = 0;  // 0: retransmission timer stopped
  std::uint32_t Recover = 0;
  bool AfterTimeout = false;  // segments below Recover go again as acknowledgements come
  std::uint32_t SndNxt = 0;
  std::uint32_t Largest = 0;
  std::uint32_t RxSrtt = 0;
  std::uint32_t RxRttVar = 0;
  std::uint32_t RxRto = kDefRto;
  std::uint32_t DupAcks = 0;
  // What the path delivers, for the answer to a loss: the smallest round trip seen (ms; 0:
  // none yet) and the bytes acknowledged a ms over the last round trips.
  std::uint32_t RttMin = 0;
  static constexpr std::size_t kRateSamples = 8;
  std::array<double, kRateSamples> Rates{};
  std::size_t RateNext = 0;
  std::uint64_t RateStart = 0;  // 0: no sample being counted
  std::uint32_t RateBytes = 0;
  bool RateAppLimited = false;  // the sample saw the window open with nothing to send
  std::uint32_t RcvNxt = 0;
  std::uint8_t Outgoing = 0;
  std::uint8_t Shutdown = 0;
  std::string SendBuffer;  // SndLen bytes from SndUna on
  std::string RecvBuffer;  // kBufferSize bytes: RcvLen in order, then held pieces
  std::list<tSSegment> SendList;
  std::list<tSSegment> RecvList;  // held pieces, in order of Seq, never overlapping
  std::int64_t AckedTotal = 0;
  std::int64_t AckedPending = 0;
  std::int64_t ReceivedTotal = 0;
  std::uint64_t LastClock = 0;    // 0: never (Now() is never 0), so the first pass looks
  std::uint64_t CurrentSend = 0;  // id of the send command being fed; 0: none

 private:
  void Log(std::uint32_t mask, std::string_view message) const;
  bool Logging(std::uint32_t mask) const;
  std::uint32_t Now32() const { return static_cast<std::uint32_t>(Now()); }
  // Bytes at RcvNxt became part of the stream: whatever is held right behind them too.
  void TakeHeld(tAckMode& mode);
  void Report(bool drained);
  // Counts `acked` bytes into the delivery sample; a sample ends after a round trip.
  void SampleDelivery(std::uint32_t acked, std::uint64_t now);

  platform::Clock& clock_;
  std::string tag_;
};

class tFileTransport;

// A channel that runs the stream over its best connection.
class tFileTransportChanel : public p2p::tP2PTransportChannel {
 public:
  tFileTransportChanel(tFileTransport* session, platform::Clock* clock,
                       p2p::tNetworkInfo::AddressSource addresses);
  ~tFileTransportChanel() override;

  void Tick() override;
  std::uint64_t NextDue() const override;

  // Any thread: each becomes a command on the channel's thread.
  void StartOffer();
  void StartRequest(std::string text);

  // Channel thread: datagrams go to the stream, send commands feed it.
  void ReceivePacket(p2p::tConnection& connection, std::unique_ptr<p2p::tPacket> packet) override;
  std::uint8_t SendCmd(p2p::tCmdQueItem& item) override;

  std::unique_ptr<tFileStream> Stream;
  // Received bytes not yet posted to the session: less than kRecvPacket, sent by the end
  // of the pass that follows.
  std::string Delivered;

 private:
  void Output(std::string_view datagram);
  void Deliver(std::string_view bytes);
  void PostDelivered(std::size_t n);
};

// What a file-share channel tells its session object (an item's owned object on the way).
class tStreamReport : public p2p::tBaseObj {
 public:
  tStreamReport(std::string channel, std::int64_t count, int error)
      : p2p::tBaseObj(nullptr, "tStreamReport"),
        Channel(std::move(channel)),
        Count(count),
        Error(error) {}
  std::string Channel;
  std::int64_t Count;
  int Error;
};

// The file-share session object: a p2p::tP2P whose channels carry a reliable stream.
class tFileTransport : public p2p::tP2P {
 public:
  explicit tFileTransport(platform::EventLoop& loop, p2p::tP2POptions options = {});
  ~tFileTransport() override;

  std::uint8_t HandleCommand(p2p::tCmdQueItem& item) override;
  void WndProc(std::uint32_t code, platform::Payload payload) override;

  // On the first channel: open actively, or wait for the peer and then send `text`.
  void StartOffer();
  void StartRequest(std::string text);

  // Main thread. kind is always "status"; count: bytes the peer acknowledged so far.
  std::function<void(tFileTransport& sender, const std::string& kind, std::int64_t count)> OnStatus;
  // Main thread: the stream closed on a reset (10054), the retransmission limit or the
  // window-probe abort (10053).
  std::function<void(tFileTransport& sender, int error)> OnClose;

  // Applied to channels added afterwards.
  tFileStream::tOptions StreamOptions;

 private:
  tFileTransportChanel* First() const;

  std::unique_ptr<p2p::tP2PTransportChannel> MakeChannel() override;

  p2p::tP2POptions options_;
  platform::MessageTarget::Poster poster_;
};

}  // namespace quillet::filetransfer
