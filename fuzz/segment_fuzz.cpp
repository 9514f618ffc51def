// Any datagrams a peer could send to an established stream that has data in flight: no
// read or write outside its buffers, and its bookkeeping stays inside them. The input is
// records of a two-byte big-endian length and that many bytes; between records the clock
// moves on and the stream ticks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filetransfer/filetransport.h"

using namespace quillet::p2p;
using namespace quillet::filetransfer;
using S = tFileStream;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckInvariants(const S& s) {
  Check(s.RecvBuffer.size() == S::kBufferSize);
  Check(s.RcvLen <= S::kBufferSize);
  const std::uint32_t room = S::kBufferSize - s.RcvLen;
  Check(s.RcvWnd <= room);
  std::uint32_t last_end = 0;
  for (const tSSegment& piece : s.RecvList) {
    const std::uint32_t offset = piece.Seq - s.RcvNxt;
    Check(offset > 0 && offset > last_end && piece.Len > 0);
    Check(offset <= room && piece.Len <= room - offset);
    last_end = offset + piece.Len;
  }
  Check(s.SendBuffer.size() == s.SndLen);
  Check(s.SndLen <= S::kBufferSize);
  if (s.State != S::STATE_CLOSED) {
    std::uint64_t listed = 0;
    std::uint32_t next = s.SndUna;
    for (const tSSegment& seg : s.SendList) {
      Check(seg.Seq == next);
      next += seg.Len;
      listed += seg.Len;
    }
    Check(listed == s.SndLen);
    Check(s.InFlight() <= s.SndLen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillet::platform::ManualClock clock{quillet::platform::Clock::FromMs(1'000'000)};
  S s(clock);
  s.Output = [](std::string_view d) { Check(d.size() >= tSegment::kHeaderSize); };
  s.OnData = [](std::string_view d) { Check(!d.empty() && d.size() <= S::kRecvPacket); };
  s.Mode = S::MODE_OFFER;
  s.Tick();
  s.ReceiveDatagram(tSegment::Encode(0, 0, 1, S::FLAG_CTL, 61440, 1, 0, std::string(1, '\0')));
  std::string queued(20000, 'q');
  s.SendCmd(1, queued);
  CheckInvariants(s);

  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    s.ReceiveDatagram(std::string_view(reinterpret_cast<const char*>(data + at), n));
    at += n;
    CheckInvariants(s);
    clock.Advance(std::chrono::milliseconds(37));
    s.Tick();
    CheckInvariants(s);
  }
  return 0;
}
