// Test signals for the sound devices: sine tones, s16le conversions, and a Goertzel
// detector that measures how much of one frequency a stretch of samples holds.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillet::voice::tone {

inline std::vector<std::int16_t> Sine(double freq, int rate, std::size_t samples,
                                      double amplitude) {
  std::vector<std::int16_t> s(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    s[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * freq * double(i) / rate)));
  }
  return s;
}

inline std::vector<std::uint8_t> Bytes(const std::vector<std::int16_t>& s) {
  std::vector<std::uint8_t> b(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto v = static_cast<std::uint16_t>(s[i]);
    b[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return b;
}

inline std::vector<std::int16_t> Samples(const std::uint8_t* p, std::size_t bytes) {
  std::vector<std::int16_t> s(bytes / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  }
  return s;
}

// Amplitude of the component at `freq` (Goertzel over the samples [from, from + count)).
inline double Amplitude(const std::vector<std::int16_t>& s, double freq, int rate,
                        std::size_t from = 0, std::size_t count = SIZE_MAX) {
  if (from >= s.size()) return 0;
  count = std::min(count, s.size() - from);
  if (count == 0) return 0;
  const double w = 2 * std::numbers::pi * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    double s0 = s[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(count);
}

// The strongest amplitude at `freq` over windows of `window` samples (half overlapping):
// a tone that fills only part of a recording is measured where it is.
inline double Strongest(const std::vector<std::int16_t>& s, double freq, int rate,
                        std::size_t window) {
  double best = 0;
  for (std::size_t from = 0; from + window <= s.size(); from += window / 2) {
    best = std::max(best, Amplitude(s, freq, rate, from, window));
  }
  return best;
}

}  // namespace quillet::voice::tone
