#include "filetransfer/filetransport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillet::filetransfer {

// The stream is built on the transport engine's channels and workers.
using namespace p2p;

namespace {

constexpr std::string_view kFileRcvTag = "filercv";
constexpr char kConnectByte[1] = {static_cast<char>(tFileStream::kCtlConnect)};

// Stream offsets and header timestamps are 32-bit and wrap: compare them by difference.
std::int32_t SeqDiff(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

void Put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

template <class... Args>
std::string Format(const char* format, Args... args) {
  char buffer[256];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n < 0) return {};
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

int D(std::uint32_t v) {
  return static_cast<int>(v);
}

}  // namespace

// ---- tSegment ----

bool tSegment::Decode(std::string_view datagram, tSegment& out) {
  if (datagram.size() < kHeaderSize) return false;
  const char* p = datagram.data();
  out.Conv = Get32(p);
  out.Seq = Get32(p + 4);
  out.Ack = Get32(p + 8);
  out.Flags = static_cast<std::uint8_t>(p[13]);
  out.Window = static_cast<std::uint16_t>((static_cast<unsigned char>(p[14]) << 8) |
                                          static_cast<unsigned char>(p[15]));
  out.TsVal = Get32(p + 16);
  out.TsEcr = Get32(p + 20);
  out.Data = datagram.substr(kHeaderSize);
  out.Len = static_cast<std::uint32_t>(out.Data.size());
  return true;
}

std::string tSegment::Encode(std::uint32_t conv, std::uint32_t seq, std::uint32_t ack,
                             std::uint8_t flags, std::uint16_t window, std::uint32_t ts_val,
                             std::uint32_t ts_ecr, std::string_view data) {
  std::string out;
  out.reserve(kHeaderSize + data.size());
  Put32(out, conv);
  Put32(out, seq);
  Put32(out, ack);
  out.push_back('\0');
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(window >> 8));
  out.push_back(static_cast<char>(window));
  Put32(out, ts_val);
  Put32(out, ts_ecr);
  out.append(data);
  return out;
}

// ---- tFileStream ----

tFileStream::tFileStream(platform::Clock& clock, std::string tag)
    : clock_(clock), tag_(std::move(tag)) {
  LastSend = LastTraffic = LastRecv = Now();
  RecvBuffer.assign(kBufferSize, '\0');
}

std::uint64_t tFileStream::Now() const {
  // 0 marks a stopped timer.
  return std::max<std::uint64_t>(clock_.NowMs(), 1);
}

bool tFileStream::Logging(std::uint32_t mask) const {
  return (LogMask() & mask) != 0;
}

void tFileStream::Log(std::uint32_t mask, std::string_view message) const {
  if (Logging(mask)) WriteLog(mask, tag_, message);
}

void tFileStream::Tick() {
  if (Mode == MODE_IDLE) return;
  const std::uint64_t now = Now();
  if (State == STATE_LISTEN && Mode == MODE_OFFER) Connect();
  if (State != STATE_LISTEN) {
    if (Options.ClockEveryTick ||
        (!SendList.empty() &&
         (LastClock == 0 || static_cast<std::int64_t>(now - LastClock) > kClockStep))) {
      LastClock = now;
      NotifyClock();
    }
  }
  if (Mode == MODE_REQUEST && !PendingRequest.empty()) {
    if (State == STATE_CONNECT_RECEIVED) {
      Queue({kConnectByte, 1}, true);
    } else if (State == STATE_ESTABLISHED) {
      int n = Send(PendingRequest);
      if (n > 0) PendingRequest.erase(0, static_cast<std::size_t>(n));
    }
  }
  HandOver();
}

void tFileStream::HandOver() {
  std::string got;
  const std::size_t limit = Options.RecvPerTick ? Options.RecvPerTick : kBufferSize;
  if (Recv(got, limit) <= 0) return;
  ReceivedTotal += static_cast<std::int64_t>(got.size());
  if (Logging(LOG_OBJECT)) Log(LOG_OBJECT, "recbytecount :" + std::to_string(ReceivedTotal));
  for (std::size_t at = 0; at < got.size(); at += kRecvPacket) {
    if (OnData) OnData(std::string_view(got).substr(at, kRecvPacket));
  }
}

std::uint64_t tFileStream::NextTimer() const {
  // The same conditions as Tick and NotifyClock: a timer that Tick would not act on must
  // not bring passes that do nothing.
  std::uint64_t due = ~std::uint64_t{0};
  if (State == STATE_CLOSED || State == STATE_LISTEN || Mode == MODE_IDLE) return due;
  if (RtoBase != 0 && !SendList.empty()) due = std::min(due, RtoBase + RxRto);
  if (SndWnd == 0) due = std::min(due, LastSend + RxRto);
  if (TAck != 0) due = std::min(due, TAck + kAckDelay);
  if (!Options.ClockEveryTick) {
    if (SendList.empty()) return ~std::uint64_t{0};
    if (LastClock != 0) due = std::max(due, LastClock + kClockStep + 1);
  }
  return due;
}

void tFileStream::ReceiveDatagram(std::string_view datagram) {
  Parse(datagram);
  NotifyClock();
}

std::uint8_t tFileStream::SendCmd(std::uint64_t id, std::string& data) {
  if (CurrentSend != 0 && CurrentSend != id) return CMD_IDLE;  // one command at a time
  const bool first = CurrentSend != id;
  CurrentSend = id;
  // Before the offering side connects there is nobody to send to; a closed stream takes
  // nothing either.
  if (State == STATE_CLOSED || (first && State == STATE_LISTEN && PendingRequest.empty())) {
    CurrentSend = 0;
    return CMD_FINISHED;
  }
  std::uint32_t taken = Queue(data, false);
  AttemptSend(ACK_NONE);
  if (taken >= data.size()) {
    CurrentSend = 0;
    return CMD_FINISHED;
  }
  data.erase(0, taken);
  return CMD_WORKED;
}

bool tFileStream::Connect() {
  if (State != STATE_LISTEN) return false;
  State = STATE_CONNECT_SENT;
  Queue({kConnectByte, 1}, true);
  Log(LOG_TCP, "Send Connect");
  AttemptSend(ACK_NONE);
  NotifyClock();
  return true;
}

std::uint32_t tFileStream::Queue(std::string_view data, bool ctrl) {
  const std::uint32_t room = kBufferSize - std::min(SndLen, kBufferSize);
  if (ctrl && data.size() > room) return 0;
  const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), room));
  if (len == 0) return 0;
  const std::uint8_t flag = ctrl ? 1 : 0;
  if (!SendList.empty() && SendList.back().Xmit == 0 && SendList.back().Ctrl == flag) {
    SendList.back().Len += len;
  } else {
    SendList.push_back({SndUna + SndLen, len, 0, flag});
  }
  SendBuffer.append(data.substr(0, len));
  SndLen += len;
  return len;
}

void tFileStream::Packet(std::uint32_t seq, std::uint8_t flags, std::string_view data) {
  const std::uint64_t now = Now();
  const std::uint32_t ts = static_cast<std::uint32_t>(now);
  const auto window = static_cast<std::uint16_t>(std::min<std::uint32_t>(RcvWnd, 0xFFFF));
  std::string datagram = tSegment::Encode(Conv, seq, RcvNxt, flags, window, ts, TsRecent, data);
  if (Logging(LOG_TCP)) {
    Log(LOG_TCP,
        Format("Send file data4 [%d,%d,%d,%d,%d,%d,%d,%s]", D(Conv), D(seq), D(RcvNxt), D(flags),
               D(window), D(ts), D(TsRecent), LogEscape(data.substr(0, 30)).c_str()));
  }
  if (Output) Output(datagram);
  TsLastAck = RcvNxt;
  TAck = 0;
  if (!data.empty()) LastSend = now;
  LastTraffic = now;
  Outgoing = 1;
}

bool tFileStream::Transmit(std::list<tSSegment>::iterator seg) {
  const std::uint32_t limit = State == STATE_ESTABLISHED ? kXmitEstablished : kXmitConnecting;
  if (seg->Xmit >= limit) {
    Log(LOG_TCP, "ackerrorcnt>" + std::to_string(limit));
    return false;
  }
  if (seg->Len > Mss) {
    // The rest goes as the next segment, sent as often as this one was.
    SendList.insert(std::next(seg), {seg->Seq + Mss, seg->Len - Mss, seg->Xmit, seg->Ctrl});
    seg->Len = Mss;
  }
  const std::uint32_t offset = seg->Seq - SndUna;
  if (offset > SendBuffer.size() || seg->Len > SendBuffer.size() - offset) return false;
  Packet(seg->Seq, seg->Ctrl ? FLAG_CTL : 0, std::string_view(SendBuffer).substr(offset, seg->Len));
  if (seg->Xmit == 0) SndNxt += seg->Len;
  ++seg->Xmit;
  if (Logging(LOG_TCP)) {
    Log(LOG_TCP, "Send xmit " + std::to_string(seg->Xmit) + "," + std::to_string(seg->Seq));
  }
  if (RtoBase == 0) RtoBase = Now();
  return true;
}

void tFileStream::AttemptSend(tAckMode mode) {
  const std::uint64_t now = Now();
  if (static_cast<std::int64_t>(now - LastSend) > static_cast<std::int64_t>(RxRto)) Cwnd = Mss;
  while (true) {
    std::uint32_t cwnd = Cwnd;
    if (DupAcks == 1 || DupAcks == 2) cwnd += DupAcks * Mss;
    const std::uint32_t window = std::min(SndWnd, cwnd);
    const std::uint32_t in_flight = InFlight();
    const std::uint32_t usable = in_flight < window ? window - in_flight : 0;
    const std::uint32_t unsent = SndLen > in_flight ? SndLen - in_flight : 0;
    // Nothing to fill an open window with: this round trip measures the caller, not the path.
    if (unsent == 0 && usable >= Mss) RateAppLimited = true;
    std::uint32_t available = std::min(unsent, Mss);
    if (available > usable) {
      // Wait for a quarter of the window rather than dribble out small segments.
      available = static_cast<std::uint64_t>(usable) * 4 < window ? 0 : usable;
    }
    if (available == 0) {
      if (mode == ACK_NONE) return;
      if (mode == ACK_IMMEDIATE || TAck != 0) {
        Packet(SndNxt, 0, {});
      } else {
        TAck = now;
      }
      return;
    }
    // No segment smaller than Mss while others are unacknowledged.
    if (in_flight > 0 && available < Mss) return;
    auto seg = std::find_if(SendList.begin(), SendList.end(),
                            [](const tSSegment& s) { return s.Xmit == 0; });
    if (seg == SendList.end()) return;
    if (seg->Len > available) {
      SendList.insert(std::next(seg), {seg->Seq + available, seg->Len - available, 0, seg->Ctrl});
      seg->Len = available;
    }
    if (Logging(LOG_TCP)) {
      Log(LOG_TCP, Format("transmit3 %d,%d,%d,%d,%d", D(seg->Seq), D(available), D(in_flight),
                          D(window), D(Cwnd)));
    }
    if (!Transmit(seg)) return;
    mode = ACK_NONE;
  }
}

void tFileStream::Parse(std::string_view datagram) {
  tSegment seg;
  if (!tSegment::Decode(datagram, seg)) return;
  if (Logging(LOG_TCP)) {
    Log(LOG_TCP, Format("Receive file data [[%d,%d,%d,%d,%d,%d,%d]", D(seg.Conv), D(seg.Seq),
                        D(seg.Ack), D(seg.Flags), D(seg.Window), D(seg.TsVal), D(seg.Len)));
  }
  Process(seg);
}

void tFileStream::Process(tSegment seg) {
  if (seg.Conv != Conv) return;
  const std::uint64_t now = Now();
  LastTraffic = LastRecv = now;
  Outgoing = 0;
  if (State == STATE_CLOSED) return;

  if (seg.Flags & FLAG_RST) {
    Close(kErrConnReset);
    return;
  }
  if ((seg.Flags & FLAG_CTL) && seg.Len > 0 &&
      static_cast<std::uint8_t>(seg.Data[0]) == kCtlConnect) {
    if (State == STATE_LISTEN) {
      Log(LOG_TCP, "Connect Ok");
      State = STATE_CONNECT_RECEIVED;
      Queue({kConnectByte, 1}, true);
    } else if (State == STATE_CONNECT_SENT) {
      State = STATE_ESTABLISHED;
      Log(LOG_TCP, "Connected");
      AdjustMtu();
    }
  }

  // The peer's clock is echoed only for segments that carry what we last acknowledged.
  if (SeqDiff(seg.Seq, TsLastAck) <= 0 && SeqDiff(TsLastAck, seg.Seq + seg.Len) < 0) {
    TsRecent = seg.TsVal;
  }

  if (SeqDiff(seg.Ack, SndUna) > 0 && SeqDiff(seg.Ack, SndNxt) <= 0) {
    if (seg.TsEcr != 0) {
      // Our own clock came back: the difference of the low 32 bits is right across a wrap.
      const std::int32_t rtt = static_cast<std::int32_t>(Now32() - seg.TsEcr);
      if (rtt < 0) return;
      const auto r = static_cast<std::uint32_t>(rtt);
      if (RxSrtt == 0) {
        RxSrtt = r;
        RxRttVar = r / 2;
      } else {
        const std::uint32_t delta = r > RxSrtt ? r - RxSrtt : RxSrtt - r;
        RxRttVar = static_cast<std::uint32_t>((std::uint64_t{delta} + 3ull * RxRttVar) / 4);
        RxSrtt = static_cast<std::uint32_t>((7ull * RxSrtt + r) / 8);
      }
      const std::uint64_t rto = std::uint64_t{RxSrtt} + std::max<std::uint64_t>(1, 4ull * RxRttVar);
      RxRto = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, kMinRto, kMaxRto));
      if (RttMin == 0 || r < RttMin) RttMin = std::max(r, 1u);
    }
    SndWnd = seg.Window;
    const std::uint32_t acked = seg.Ack - SndUna;
    SampleDelivery(acked, now);
    SndUna = seg.Ack;
    RtoBase = SndUna == SndNxt ? 0 : now;
    const std::uint32_t gone = std::min(acked, SndLen);
    SendBuffer.erase(0, gone);
    SndLen -= gone;
    std::uint32_t data_acked = 0;
    for (std::uint32_t left = acked; left > 0 && !SendList.empty();) {
      tSSegment& front = SendList.front();
      if (left < front.Len) {
        // Acknowledged in the middle: the rest starts further on.
        front.Seq += left;
        front.Len -= left;
        if (!front.Ctrl) data_acked += left;
        left = 0;
      } else {
        Largest = std::max(Largest, front.Len);
        if (!front.Ctrl) data_acked += front.Len;
        left -= front.Len;
        SendList.pop_front();
      }
    }
    AckedPending += data_acked;
    Report(SndUna == SndNxt && SndLen == 0);

    if (DupAcks >= 3) {
      if (SeqDiff(SndUna, Recover) >= 0) {
        Cwnd = SsThresh;
        DupAcks = 0;
      } else {
        if (Logging(LOG_TCP)) {
          Log(LOG_TCP, Format("transmit1 %d,%d,%d", D(SndUna), D(Recover), D(Cwnd)));
        }
        if (SendList.empty() || !Transmit(SendList.begin())) {
          Close(kErrConnAborted);
          return;
        }
        Cwnd = Cwnd + Mss - std::min(acked, Cwnd);
      }
    } else {
      DupAcks = 0;
      if (AfterTimeout && SeqDiff(SndUna, Recover) < 0 && !SendList.empty()) {
        // The time-out sent only the first segment again; what was lost behind it goes as
        // each acknowledgement comes, not a backed-off time-out each.
        if (!Transmit(SendList.begin())) {
          Close(kErrConnAborted);
          return;
        }
      } else {
        AfterTimeout = false;
      }
      if (Cwnd < SsThresh) {
        Cwnd += Mss;
      } else {
        Cwnd += static_cast<std::uint32_t>(
            std::max<std::uint64_t>(1, std::uint64_t{Mss} * Mss / std::max(Cwnd, 1u)));
      }
    }
    if (State == STATE_CONNECT_RECEIVED) {
      State = STATE_ESTABLISHED;
      Log(LOG_TCP, "Connected");
      AdjustMtu();
    }
  } else if (seg.Ack == SndUna) {
    SndWnd = seg.Window;
    if (seg.Len == 0) {
      if (SndUna == SndNxt) {
        DupAcks = 0;
      } else if (++DupAcks == 3) {
        if (Logging(LOG_TCP)) {
          Log(LOG_TCP, Format("transmit2 %d,%d,%d", D(SndUna), D(SndNxt), D(Cwnd)));
        }
        if (SendList.empty() || !Transmit(SendList.begin())) {
          Close(kErrConnAborted);
          return;
        }
        Recover = SndNxt;
        SsThresh = LossThreshold();
        Cwnd = SsThresh + 3 * Mss;
      } else if (DupAcks > 3) {
        Cwnd += Mss;
      }
    }
  }

  tAckMode mode = ACK_NONE;
  if (seg.Seq != RcvNxt) {
    mode = ACK_IMMEDIATE;
  } else if (seg.Len != 0) {
    mode = ACK_DELAYED;
  }

  // Keep only what lies between RcvNxt and the end of the receive buffer.
  std::string_view data = seg.Data;
  std::uint32_t seq = seg.Seq;
  if (SeqDiff(seq, RcvNxt) < 0) {
    const std::uint32_t cut = RcvNxt - seq;
    if (cut >= data.size()) {
      data = {};
    } else {
      data.remove_prefix(cut);
      seq += cut;
    }
  }
  if (!data.empty()) {
    const std::uint32_t room = kBufferSize - RcvLen;
    const std::uint32_t offset = seq - RcvNxt;
    if (offset >= room) {
      data = {};
    } else if (data.size() > room - offset) {
      data = data.substr(0, room - offset);
    }
  }

  if (!data.empty()) {
    const auto len = static_cast<std::uint32_t>(data.size());
    const std::uint32_t offset = seq - RcvNxt;
    if ((seg.Flags & FLAG_CTL) || Shutdown) {
      if (offset == 0) {
        // Skipped, not kept: what is held behind it moves up so every held byte stays
        // at its offset from RcvNxt.
        if (!RecvList.empty()) {
          char* base = RecvBuffer.data() + RcvLen;
          std::memmove(base, base + len, kBufferSize - RcvLen - len);
        }
        RcvNxt += len;
        TakeHeld(mode);
      }
      Log(LOG_TCP, "IgnoreData");
    } else {
      if (Logging(LOG_TCP)) {
        Log(LOG_TCP, Format("ReceiveData [%d,%d,%d]", D(seq), D(len), D(RcvNxt)));
      }
      std::memcpy(RecvBuffer.data() + RcvLen + offset, data.data(), len);
      if (offset == 0) {
        RcvLen += len;
        RcvNxt += len;
        RcvWnd -= std::min(RcvWnd, len);
        TakeHeld(mode);
      } else {
        // Held: pieces are kept merged, in order, as offsets past RcvNxt.
        std::uint32_t start = offset, end = offset + len;
        auto it = RecvList.begin();
        while (it != RecvList.end() && it->Seq - RcvNxt + it->Len < start) ++it;
        while (it != RecvList.end() && it->Seq - RcvNxt <= end) {
          start = std::min(start, it->Seq - RcvNxt);
          end = std::max(end, it->Seq - RcvNxt + it->Len);
          it = RecvList.erase(it);
        }
        RecvList.insert(it, {RcvNxt + start, end - start, 0, 0});
        if (Logging(LOG_TCP)) {
          Log(LOG_TCP, Format("ReceiveBadData [%d,%d,%d,%d]%d", D(seq), D(len), D(RcvNxt),
                              D(RcvLen), static_cast<int>(RecvList.size())));
        }
      }
    }
  }

  AttemptSend(mode);
}

void tFileStream::TakeHeld(tAckMode& mode) {
  while (!RecvList.empty() && SeqDiff(RecvList.front().Seq, RcvNxt) <= 0) {
    const tSSegment piece = RecvList.front();
    RecvList.pop_front();
    if (Logging(LOG_TCP)) {
      Log(LOG_TCP, Format("CheckOldData [%d,%d]%d", D(piece.Seq), D(piece.Len), D(RcvNxt)));
    }
    const std::uint32_t end = piece.Seq + piece.Len;
    if (SeqDiff(end, RcvNxt) > 0) {
      const std::uint32_t extra = end - RcvNxt;
      RcvLen += extra;
      RcvNxt += extra;
      RcvWnd -= std::min(RcvWnd, extra);
      mode = ACK_IMMEDIATE;  // the gap is filled: tell the sender at once
    }
  }
}

void tFileStream::SampleDelivery(std::uint32_t acked, std::uint64_t now) {
  if (RateStart == 0) {
    RateStart = now;
    RateBytes = 0;
    RateAppLimited = false;
    return;  // the first acknowledgement opens the sample
  }
  RateBytes += acked;
  const std::uint64_t span = now - RateStart;
  if (span < std::max<std::uint64_t>(RxSrtt, kRateSampleMin)) return;
  if (!RateAppLimited) {
    Rates[RateNext] = static_cast<double>(RateBytes) / static_cast<double>(span);
    RateNext = (RateNext + 1) % kRateSamples;
  }
  RateStart = now;
  RateBytes = 0;
  RateAppLimited = false;
}

std::uint32_t tFileStream::LossThreshold() const {
  // A path that loses at random without queueing still delivers what it did: halving the
  // window there would leave most of it unused. The best recent sample, because stalls of
  // a recovery pull single samples down; under congestion the queue's delay is left out by
  // the smallest round trip, so the threshold falls to what the path holds.
  const double rate = *std::max_element(Rates.begin(), Rates.end());
  // Before a round trip of delivery nothing is known of the path: the threshold stays.
  if (RttMin == 0 || rate <= 0) return SsThresh;
  const std::uint32_t half = std::max(InFlight() / 2, 2 * Mss);
  const double held = std::min(rate * RttMin, static_cast<double>(kBufferSize));
  return std::max(half, static_cast<std::uint32_t>(held));
}

void tFileStream::Report(bool drained) {
  // Data bytes only (the connect bytes are not the caller's). Once a stream has reported,
  // the rest goes out when nothing is left unacknowledged, so its last report is the whole
  // count; a short request alone stays unreported, as the share expects.
  if (AckedPending > kStatusStep || (drained && AckedPending > 0 && AckedTotal > 0)) {
    AckedTotal += AckedPending;
    AckedPending = 0;
    if (OnAcked) OnAcked(AckedTotal);
  }
}

void tFileStream::NotifyClock() {
  if (State == STATE_CLOSED) return;
  const std::uint64_t now = Now();
  auto since = [now](std::uint64_t t) { return static_cast<std::int64_t>(now - t); };

  if (RtoBase != 0 && since(RtoBase) >= static_cast<std::int64_t>(RxRto) && !SendList.empty()) {
    if (Logging(LOG_TCP)) {
      Log(LOG_TCP, Format("transmit4 %d,%d,%d", D(SndUna), D(RxRto), D(SendList.front().Xmit)));
    }
    if (!Transmit(SendList.begin())) {
      Close(kErrConnAborted);
      return;
    }
    SsThresh = LossThreshold();
    Cwnd = Mss;
    DupAcks = 0;
    Recover = SndNxt;
    AfterTimeout = true;
    // Until established a lost connect is tried again every 3 s at most.
    const std::uint32_t ceiling = State < STATE_ESTABLISHED ? kDefRto : kMaxRto;
    RxRto = std::min(ceiling, 2 * RxRto);
    RtoBase = now;
  }

  if (SndWnd == 0 && since(LastSend) >= static_cast<std::int64_t>(RxRto)) {
    if (since(LastRecv) >= kProbeAbort) {
      Close(kErrConnAborted);
      return;
    }
    Packet(SndNxt - 1, 0, {});  // out of order on purpose: answered at once, with the window
    LastSend = now;
    RxRto = std::min(kMaxRto, 2 * RxRto);
  }

  if (TAck != 0 && since(TAck) >= kAckDelay) Packet(SndNxt, 0, {});
}

int tFileStream::Recv(std::string& out, std::size_t n) {
  if (RcvLen == 0) {
    LastError = kErrWouldBlock;
    return -1;
  }
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(n, RcvLen));
  out.append(RecvBuffer.data(), count);
  // Everything behind moves up, the held pieces with it.
  std::uint32_t used = RcvLen;
  if (!RecvList.empty()) used += RecvList.back().Seq - RcvNxt + RecvList.back().Len;
  used = std::min(used, kBufferSize);
  std::memmove(RecvBuffer.data(), RecvBuffer.data() + count, used - count);
  RcvLen -= count;
  const std::uint32_t room = kBufferSize - RcvLen;
  if (room > RcvWnd && room - RcvWnd >= std::min(kBufferSize / 2, Mss)) {
    // A window that fell below half the buffer (a filled gap hands over a lot at once) holds
    // the sender back until our next acknowledgement: tell it at once that it opened.
    const bool was_small = RcvWnd < kBufferSize / 2;
    RcvWnd = room;
    if (was_small) AttemptSend(ACK_IMMEDIATE);
  }
  return static_cast<int>(count);
}

int tFileStream::Send(std::string_view data) {
  if (State != STATE_ESTABLISHED) {
    LastError = kErrNotConnected;
    return -1;
  }
  if (SndLen >= kBufferSize) {
    LastError = kErrWouldBlock;
    return -1;
  }
  const std::uint32_t n = Queue(data, false);
  AttemptSend(ACK_NONE);
  return static_cast<int>(n);
}

void tFileStream::AdjustMtu() {
  MssLevel = 0;
  while (kPacketSizes[MssLevel + 1] != 0 && kPacketSizes[MssLevel] > MtuAdvise) ++MssLevel;
  Mss = MtuAdvise - kPacketOverhead;
  SsThresh = std::max(SsThresh, 2 * Mss);
  Cwnd = std::max(Cwnd, Mss);
}

void tFileStream::Close(int error) {
  const bool was_open = State != STATE_CLOSED;
  SndLen = 0;
  SendBuffer.clear();
  SendList.clear();
  State = STATE_CLOSED;
  Log(LOG_TCP, "Close " + std::to_string(error));
  if (was_open && OnClosed) OnClosed(error);
}

// ---- tFileTransportChanel ----

tFileTransportChanel::tFileTransportChanel(tFileTransport* session, platform::Clock* clock,
                                           tNetworkInfo::AddressSource addresses)
    : tP2PTransportChannel(session, clock, std::move(addresses)) {
  ClassText = "tFileTransportChanel";
  Stream = std::make_unique<tFileStream>(Clock(), ClassText);
  Stream->Output = [this](std::string_view datagram) { Output(datagram); };
  Stream->OnData = [this](std::string_view bytes) { Deliver(bytes); };
  Stream->OnAcked = [this](std::int64_t total) {
    PostOwnedTo(Parent, WM_P2P_STATUS, std::make_unique<tStreamReport>(Name, total, 0));
  };
  Stream->OnClosed = [this](int error) {
    PostOwnedTo(Parent, WM_P2P_CLOSED,
                std::make_unique<tStreamReport>(Name, Stream->AckedTotal, error));
  };
}

tFileTransportChanel::~tFileTransportChanel() {
  // The stream goes before the base class stops the thread that works on it.
  Worker().Stop();
}

void tFileTransportChanel::Tick() {
  if (!Delivered.empty()) PostDelivered(Delivered.size());
  tP2PTransportChannel::Tick();
  // Sends skip the pruning (they may run inside a connection's receive); it happens here.
  Connections->PruneBad();
  if (!Connections->Best) {
    if (tConnection* best = Connections->SelectBest()) {
      std::string name = best->GetName();
      Log(LOG_TCP, "BestConnection :" + name.substr(std::min<std::size_t>(3, name.size())));
    }
    return;
  }
  if (Stream->Mode != tFileStream::MODE_IDLE && !Stream->SendList.empty() &&
      Now() - Connections->LastBestTime > kRegatherMs) {
    Connections->SelectBest();
    if (!Connections->Best) {
      Regather();
      return;
    }
  }
  Stream->Tick();
}

void tFileTransportChanel::Output(std::string_view datagram) {
  tConnection* best = Connections->SelectBest();
  if (!best) return;  // lost like any datagram; the stream sends it again
  tPacket packet;
  packet.Tag = "add";
  packet.Direction = 1;
  packet.Channel = Name;
  packet.Data = datagram;
  packet.Time = Now();
  best->Send(packet);
}

void tFileTransportChanel::Deliver(std::string_view bytes) {
  // Bytes leave the stream at once (its window stays open) but travel on in pieces of up
  // to kRecvPacket: one post per datagram would cost a thread hop per 1.4 KB. The rest
  // goes at the end of the pass.
  Delivered.append(bytes);
  while (Delivered.size() >= tFileStream::kRecvPacket) PostDelivered(tFileStream::kRecvPacket);
  if (!Delivered.empty()) Worker().Wake();
}

void tFileTransportChanel::PostDelivered(std::size_t n) {
  std::unique_ptr<tPacket> packet =
      ReceivePackets->NewPacket(std::string_view(Delivered).substr(0, n));
  packet->Tag = kFileRcvTag;
  packet->Channel = Name;
  Delivered.erase(0, n);
  PostTo(Parent, WM_P2P_RECEIVE, nullptr, std::move(packet));
}

void tFileTransportChanel::ReceivePacket(tConnection&, std::unique_ptr<tPacket> packet) {
  if (!packet) return;
  Stream->ReceiveDatagram(packet->Data);
  // Bytes go on at once, so the window we advertise stays open; an acknowledgement that
  // made room lets the waiting send command feed the stream on a pass that follows now.
  if (Stream->Options.RecvPerTick == 0) Stream->HandOver();
  if (Stream->CurrentSend != 0 && Stream->SndLen < tFileStream::kBufferSize) Worker().Wake();
}

std::uint64_t tFileTransportChanel::NextDue() const {
  // Without a best connection Tick does not reach the stream: the tick's poll finds one.
  const std::uint64_t own = tP2PTransportChannel::NextDue();
  return Connections->Best ? std::min(own, Stream->NextTimer()) : own;
}

std::uint8_t tFileTransportChanel::SendCmd(tCmdQueItem& item) {
  if (!item.Packet) return CMD_FAILED;
  try {
    std::uint8_t result = Stream->SendCmd(item.Seq, item.Packet->Data);
    if (result == CMD_FINISHED) item.Packet.reset();
    return result;
  } catch (...) {
    if (Stream->CurrentSend == item.Seq) Stream->CurrentSend = 0;
    return CMD_FAILED;
  }
}

void tFileTransportChanel::StartOffer() {
  PostCmd(CMD_SELF, nullptr, [this](tCmdQueItem&) {
    Stream->Mode = tFileStream::MODE_OFFER;
    return CMD_FINISHED;
  });
}

void tFileTransportChanel::StartRequest(std::string text) {
  PostCmd(CMD_SELF, nullptr, [this, text = std::move(text)](tCmdQueItem&) {
    Stream->PendingRequest = text;
    Stream->Mode = tFileStream::MODE_REQUEST;
    return CMD_FINISHED;
  });
}

// ---- tFileTransport ----

tFileTransport::tFileTransport(platform::EventLoop& loop, tP2POptions options)
    : tP2P(loop, options), options_(std::move(options)) {
  ClassText = "tFileTransport";
  poster_ = Window->GetPoster();
}

tFileTransport::~tFileTransport() {
  // The threads stop while this object is whole: they call into it.
  Stop();
}

tFileTransportChanel* tFileTransport::First() const {
  return static_cast<tFileTransportChanel*>(Channels->Channel(0));
}

std::unique_ptr<tP2PTransportChannel> tFileTransport::MakeChannel() {
  auto channel = std::make_unique<tFileTransportChanel>(this, options_.Clock, options_.Addresses);
  channel->Stream->Options = StreamOptions;
  return channel;
}

void tFileTransport::StartOffer() {
  if (tFileTransportChanel* c = First()) c->StartOffer();
}

void tFileTransport::StartRequest(std::string text) {
  if (tFileTransportChanel* c = First()) c->StartRequest(std::move(text));
}

std::uint8_t tFileTransport::HandleCommand(tCmdQueItem& item) {
  if (item.Code == WM_P2P_STATUS || item.Code == WM_P2P_CLOSED) {
    if (!item.Owned) return CMD_FAILED;
    item.Object = nullptr;
    std::unique_ptr<tStreamReport> report(static_cast<tStreamReport*>(item.Owned.release()));
    poster_.Post(static_cast<std::uint32_t>(item.Code), platform::Payload(std::move(report)));
    return CMD_FINISHED;
  }
  return tP2P::HandleCommand(item);
}

void tFileTransport::WndProc(std::uint32_t code, platform::Payload payload) {
  if (code == WM_P2P_STATUS) {
    if (const tStreamReport* r = payload.Get<tStreamReport>(); r && OnStatus) {
      OnStatus(*this, "status", r->Count);
    }
  } else if (code == WM_P2P_CLOSED) {
    if (const tStreamReport* r = payload.Get<tStreamReport>()) {
      // Logged first: the event may free this session object.
      Log(LOG_NET, "stream closed " + r->Channel + " error " + std::to_string(r->Error));
      if (OnClose) OnClose(*this, r->Error);
    }
  } else {
    tP2P::WndProc(code, std::move(payload));
  }
}

}  // namespace quillet::filetransfer
