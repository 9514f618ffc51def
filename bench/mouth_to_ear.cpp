// Mouth-to-ear delay of a call on loopback. Engine A captures the private sound server's
// "mic" (its monitor); its packets cross a real pair of session objects over UDP on
// loopback to engine B, whose speaker is the sink "spk". Clicks (20 ms of 1 kHz) are
// played into "mic" while the fixture records both "mic.monitor" (the mouth) and
// "spk.monitor" (the ear); the onset of each click is the first sample above a threshold
// after a quiet stretch, put on the steady clock by the time each recording began.
//
// Calibration: mouth and ear are both heard through the fixture's recording path, so its
// delay drops out of ear minus mouth; what can remain is the difference between the two
// sinks' paths. That is measured first with the same calls: clicks played into "mic" and
// heard at "mic.monitor", then into "spk" and heard at "spk.monitor".
//
// The split uses what the engines let a caller see: the captured block that holds the
// click (capture buffering, from the mouth), its packet handed to the send callback and
// received by B (network), its release from B's jitter buffer into the device (jitter
// buffer), and the ear (playback buffering, the sound server's part included). Encoding
// is inside the send step; decoding happens at the device write, inside playback. Those
// events are on the steady clock, the mouth and ear on the recordings' timelines, so the
// first and last part carry a timeline offset (the calibration's size); the total does not.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fixtures/pulse.h"
#include "p2p/channel.h"
#include "platform/simpleeventloop.h"
#include "voice/engine.h"

using namespace quillet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 44100;  // the fixture's own playing and recording
constexpr int kClicks = 8;
constexpr auto kLead = 1500ms;     // the call settles (jitter buffer and pre-roll full)
constexpr auto kSpacing = 1000ms;  // longer than the whole delay, so clicks never overlap
constexpr auto kTail = 1500ms;
constexpr int kThreshold = 3000;
constexpr auto kQuiet = 300ms;  // below threshold this long before an onset counts

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<std::int16_t> Clicks(int count, std::chrono::milliseconds lead,
                                 std::chrono::milliseconds spacing,
                                 std::chrono::milliseconds tail) {
  const auto at = [](std::chrono::milliseconds t) { return std::size_t(kRate * t.count() / 1000); };
  std::vector<std::int16_t> s(at(lead + spacing * count + tail), 0);
  for (int c = 0; c < count; ++c) {
    const std::size_t start = at(lead + spacing * c);
    for (std::size_t i = 0; i < at(20ms); ++i) {
      // Starts at a crest, so the very first sample is above the threshold.
      s[start + i] =
          std::int16_t(12000 * std::cos(2 * std::numbers::pi * 1000 * double(i) / kRate));
    }
  }
  return s;
}

// Onsets in a recording, as times on the steady clock.
std::vector<Clock::time_point> Onsets(const std::vector<std::int16_t>& s, Clock::time_point begun) {
  std::vector<Clock::time_point> out;
  const auto quiet = std::size_t(kRate * kQuiet.count() / 1000);
  std::size_t last_loud = 0;
  bool any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::abs(int(s[i])) < kThreshold) continue;
    if (!any || i - last_loud >= quiet) {
      out.push_back(begun + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(double(i) / kRate)));
    }
    any = true;
    last_loud = i;
  }
  return out;
}

struct Spread {
  double median = 0, low = 0, high = 0;
  std::size_t n = 0;
};

Spread Of(const std::vector<double>& v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  s.median = bench::Median(v);
  s.low = *std::min_element(v.begin(), v.end());
  s.high = *std::max_element(v.begin(), v.end());
  return s;
}

void Print(const char* what, const Spread& s) {
  if (s.n == 0) {
    std::printf("  %-34s not observed\n", what);
    return;
  }
  std::printf("  %-34s %7.1f ms  (min %6.1f, max %6.1f, n=%zu)\n", what, s.median, s.low, s.high,
              s.n);
}

// Played into `sink` and heard at its monitor: the fixture's own delay, per click.
std::vector<double> FixturePath(fixtures::PulseServer& pulse, const std::string& sink) {
  const auto lead = 300ms, spacing = 400ms, tail = 400ms;
  const int count = 4;
  const auto signal = Clicks(count, lead, spacing, tail);
  auto rec = pulse.StartRecording(sink + ".monitor", kRate, lead + spacing * count + tail + 1000ms);
  const auto begun = Clock::now();
  const auto played = Clock::now();
  pulse.Play(sink, signal, kRate);
  const auto heard = Onsets(rec.Take(), begun);
  std::vector<double> d;
  for (std::size_t c = 0; c < heard.size() && c < std::size_t(count); ++c) {
    d.push_back(Ms(heard[c] - (played + lead + spacing * int(c))));
  }
  return d;
}

// What the engines let us see of one click on its way.
struct Click {
  Clock::time_point captured, sent, received, released;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  int queued_at_release = 0;
  bool has_sent = false, has_received = false, has_released = false;
};

}  // namespace

int main() {
  std::string why;
  if (!fixtures::PulseServer::Available(&why)) {
    std::printf("mouth_to_ear: skipped, no PulseAudio: %s\n", why.c_str());
    return 0;
  }
  fixtures::PulseServer pulse({"spk", "mic", "other"}, kRate);
  try {
    pulse.Start();
  } catch (const std::exception& e) {
    std::printf("mouth_to_ear: skipped, PulseAudio did not start: %s\n", e.what());
    return 0;
  }

  const auto cal_mic = FixturePath(pulse, "mic");
  const auto cal_spk = FixturePath(pulse, "spk");

  platform::SimpleEventLoop loop;
  // The network: two session objects paired on loopback UDP, as a call's channel.
  p2p::tP2POptions o;
  o.Addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  auto pa = std::make_unique<p2p::tP2P>(loop, o);
  auto pb = std::make_unique<p2p::tP2P>(loop, o);
  pa->OnCandidate = [&](p2p::tP2P&, const p2p::TJingleCandidate& c) {
    if (c.Protocol == "udp" && c.CandidateType == "local") pb->AddRemoteCandidate("v", c);
  };
  pb->OnCandidate = [&](p2p::tP2P&, const p2p::TJingleCandidate& c) {
    if (c.Protocol == "udp" && c.CandidateType == "local") pa->AddRemoteCandidate("v", c);
  };
  bool up = false;
  pb->OnReceiveData = [&](p2p::tP2P&, p2p::pReceiveData) { up = true; };
  pa->AddChannel("v");
  pb->AddChannel("v");
  const auto connect_start = Clock::now();
  while (!up && Clock::now() - connect_start < 20s) {
    pa->SendData("v", "hello");
    loop.RunUntil([&] { return up; }, 5ms);
  }
  if (!up) {
    std::printf("mouth_to_ear: the session objects did not connect on loopback\n");
    return 1;
  }

  voice::TVoiceEngine a(loop), b(loop);
  a.dei.Device = "mic.monitor";
  a.deo.Device = "other";
  b.dei.Device = "other.monitor";
  b.deo.Device = "spk";
  a.CallSessionId = "call";

  std::vector<Click> clicks;
  std::optional<Clock::time_point> last_loud;
  const auto engine_handler = a.dei.OnAudioRecorded;
  a.dei.OnAudioRecorded = [&](voice::TdeAudioIn& in, const std::uint8_t* data, int size) {
    const auto now = Clock::now();
    bool loud = false;
    for (int i = 0; i + 1 < size && !loud; i += 2) {
      loud = std::abs(int(std::int16_t(data[i] | (data[i + 1] << 8)))) >= kThreshold;
    }
    const bool onset = loud && (!last_loud || now - *last_loud >= kQuiet);
    if (loud) last_loud = now;
    engine_handler(in, data, size);
    if (onset) {
      Click c;
      c.captured = now;
      c.sequence = std::uint16_t(a.SendSequence);  // the packet this block just became
      clicks.push_back(c);
    }
  };
  const auto sequence_of = [](const std::uint8_t* p) { return std::uint16_t(p[2] << 8 | p[3]); };
  const auto timestamp_of = [](const std::uint8_t* p) {
    return std::uint32_t(p[4]) << 24 | std::uint32_t(p[5]) << 16 | std::uint32_t(p[6]) << 8 |
           std::uint32_t(p[7]);
  };
  a.SendData = [&](const std::string&, std::string_view p) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.data());
    for (auto& c : clicks) {
      if (!c.has_sent && c.sequence == sequence_of(bytes)) {
        c.sent = Clock::now();
        c.timestamp = timestamp_of(bytes);
        c.has_sent = true;
      }
    }
    pa->SendData("v", p);
  };
  pb->OnReceiveData = [&](p2p::tP2P&, p2p::pReceiveData d) {
    if (d->Length < int(voice::RTP_HEADER_SIZE)) return;  // the connecting "hello"s
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(d->Buffer);
    const auto now = Clock::now();
    for (auto& c : clicks) {
      if (c.has_sent && !c.has_received && c.sequence == sequence_of(bytes)) {
        c.received = now;
        c.has_received = true;
      }
    }
    b.PlayPacket(bytes, std::size_t(d->Length));
    for (auto& c : clicks) {
      if (c.has_received && !c.has_released && b.LastPlayedTimestamp == c.timestamp) {
        c.released = Clock::now();
        c.queued_at_release = b.deo.QueuedBuffers();
        c.has_released = true;
      }
    }
  };

  a.StartCallAudio(voice::TVoiceEngine::kCallBitrate);
  b.StartCallAudio(voice::TVoiceEngine::kCallBitrate);
  if (!a.dei.Active() || !b.deo.Active()) {
    std::printf("mouth_to_ear: the voice engines found no Speex format\n");
    return 1;
  }

  const auto signal = Clicks(kClicks, kLead, kSpacing, kTail);
  const auto length = kLead + kSpacing * kClicks + kTail + 1000ms;
  auto mouth = pulse.StartRecording("mic.monitor", kRate, length);
  const auto mouth_begun = Clock::now();
  auto ear = pulse.StartRecording("spk.monitor", kRate, length);
  const auto ear_begun = Clock::now();
  std::thread speaker([&] { pulse.Play("mic", signal, kRate); });
  loop.RunFor(std::chrono::duration_cast<std::chrono::milliseconds>(length + 200ms));
  speaker.join();
  const auto said = Onsets(mouth.Take(), mouth_begun);
  const auto heard = Onsets(ear.Take(), ear_begun);
  a.StopCapture();
  b.StopCapture();

  // Each click is matched to the first engine and ear event after it was said.
  std::vector<double> total, capture, send, network, jitter, playback;
  std::vector<double> queued;
  for (const auto& t : said) {
    const Click* c = nullptr;
    for (const auto& k : clicks) {
      if (k.captured >= t && k.captured - t < kSpacing / 2) {
        c = &k;
        break;
      }
    }
    std::optional<Clock::time_point> h;
    for (const auto& e : heard) {
      if (e >= t && e - t < kSpacing) {
        h = e;
        break;
      }
    }
    if (h) total.push_back(Ms(*h - t));
    if (!c) continue;
    capture.push_back(Ms(c->captured - t));
    if (c->has_sent) send.push_back(Ms(c->sent - c->captured));
    if (c->has_sent && c->has_received) network.push_back(Ms(c->received - c->sent));
    if (c->has_received && c->has_released) {
      jitter.push_back(Ms(c->released - c->received));
      queued.push_back(c->queued_at_release);
      if (h) playback.push_back(Ms(*h - c->released));
    }
  }

  const auto fm = Of(cal_mic), fs = Of(cal_spk);
  std::printf(
      "mouth-to-ear delay on loopback (private PulseAudio, Speex %d bit/s, UDP through "
      "two session objects)\n",
      voice::TVoiceEngine::kCallBitrate);
  std::printf(
      "fixture path, play call to onset at the monitor (negative where the monitor's\n"
      "timeline runs ahead of the steady clock; it drops out of the total):\n");
  Print("into mic, heard at mic.monitor", fm);
  Print("into spk, heard at spk.monitor", fs);
  std::printf("  residual error of the figure below: about %.1f ms (difference of the two)\n",
              std::abs(fm.median - fs.median));
  std::printf("clicks said %zu, seen by the engine %zu, heard %zu\n", said.size(), clicks.size(),
              heard.size());
  const auto t = Of(total);
  Print("mouth to ear (total)", t);
  Print("capture buffering (to block out)", Of(capture));
  Print("level, gain, encode, post", Of(send));
  Print("network (session objects, UDP)", Of(network));
  Print("jitter buffer (until written)", Of(jitter));
  Print("playback buffering (to the ear)", Of(playback));
  std::printf("  (the parts' medians need not add up to the total's; per click they do)\n");
  if (!queued.empty()) {
    std::printf(
        "  buffers queued at the device when the click was written: median %.0f "
        "(about %.0f ms of sound each)\n",
        bench::Median(queued), 1000.0 * voice::TVoiceEngine::kCaptureBufferSize / 2 / 11025);
  }
  if (t.n > 0) {
    std::printf("ITU-T G.114 guide, 150 ms one way: %.1f ms is %.2f x the guide (%s)\n", t.median,
                t.median / 150.0, t.median <= 150 ? "within" : "over");
  } else {
    std::printf("no click reached the ear\n");
  }
  return 0;
}
