// The capture path of a call: one 45 ms block of 11,025 Hz PCM through DC removal, level,
// gain, the converter chain (resampler and Speex) and packet building, as the voice engine
// does it per block; next to the same resampling and Speex encoding done with the plain
// libraries on the same samples (the anchor). Prints blocks per second, the ratio to the
// anchor, and how many times faster than real time the engine's path runs.
#include <speex/speex.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "bench_util.h"
#include "platform/simpleeventloop.h"
#include "voice/engine.h"

using namespace quillet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBlocks = 4000;  // about three minutes of speech
constexpr int kSamples = voice::TVoiceEngine::kCaptureBufferSize / 2;

std::vector<std::uint8_t> Speech() {
  std::vector<std::uint8_t> b(kSamples * 2);
  for (int i = 0; i < kSamples; ++i) {
    const double t = double(i) / 11025;
    const auto v =
        static_cast<std::int16_t>(3000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                  1500 * std::sin(2 * std::numbers::pi * 1330 * t) + 200);
    b[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    b[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  }
  return b;
}

double EngineBlocksPerSecond(const std::vector<std::uint8_t>& block, std::size_t& bytes) {
  platform::SimpleEventLoop loop;
  voice::TVoiceEngine engine(loop);
  engine.dec.SetFormatIn(engine.dei.Format);
  engine.dec.SetFormatOut(voice::SpeexFormat(5));
  engine.dec.SetActive(true);
  engine.CallSessionId = "bench";
  bytes = 0;
  engine.SendData = [&](const std::string&, std::string_view p) { bytes += p.size(); };
  const auto start = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    engine.AudioRecorded(block.data(), int(block.size()));
    loop.ProcessPending();  // the posted packet goes out, as on the main loop
  }
  return kBlocks / bench::Seconds(Clock::now() - start);
}

double PlainBlocksPerSecond(const std::vector<std::uint8_t>& block, std::size_t& bytes) {
  int err = 0;
  SpeexResamplerState* rs =
      speex_resampler_init(1, 11025, 8000, SPEEX_RESAMPLER_QUALITY_DEFAULT, &err);
  void* enc = speex_encoder_init(&speex_nb_mode);
  int quality = 5;
  speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &quality);
  SpeexBits bits;
  speex_bits_init(&bits);
  std::vector<std::int16_t> in(kSamples), out(kSamples), frame;
  for (int i = 0; i < kSamples; ++i) in[i] = std::int16_t(block[2 * i] | (block[2 * i + 1] << 8));
  char coded[200];
  bytes = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kBlocks; ++i) {
    spx_uint32_t in_len = kSamples, out_len = kSamples;
    speex_resampler_process_int(rs, 0, in.data(), &in_len, out.data(), &out_len);
    frame.insert(frame.end(), out.begin(), out.begin() + out_len);
    std::size_t at = 0;
    for (; frame.size() - at >= 160; at += 160) {
      speex_bits_reset(&bits);
      speex_encode_int(enc, frame.data() + at, &bits);
      bytes += std::size_t(speex_bits_write(&bits, coded, sizeof coded));
    }
    frame.erase(frame.begin(), frame.begin() + std::ptrdiff_t(at));
  }
  const double rate = kBlocks / bench::Seconds(Clock::now() - start);
  speex_bits_destroy(&bits);
  speex_encoder_destroy(enc);
  speex_resampler_destroy(rs);
  return rate;
}

}  // namespace

int main() {
  const auto block = Speech();
  std::vector<double> engine, plain;
  std::size_t engine_bytes = 0, plain_bytes = 0;
  for (int round = 0; round < 5; ++round) {
    engine.push_back(EngineBlocksPerSecond(block, engine_bytes));
    plain.push_back(PlainBlocksPerSecond(block, plain_bytes));
  }
  const double e = bench::Median(engine), p = bench::Median(plain);
  const double real_time = 11025.0 / kSamples;  // blocks per second in a call
  std::printf(
      "voice capture path: %.0f blocks/s (%.0f x real time), anchor (resampler + Speex "
      "alone): %.0f blocks/s, ratio %.2f\n",
      e, e / real_time, p, e / p);
  std::printf("payload per %d blocks: engine %zu bytes (with 12-byte headers), anchor %zu bytes\n",
              kBlocks, engine_bytes, plain_bytes);
  return 0;
}
