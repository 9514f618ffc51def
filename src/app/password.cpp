/*
 * Turns a password into a stored string and back. A random key of sixteen distinct
 * kPasswordAlphabet characters leads the value. After it, each byte of the password followed by
 * the key becomes two key characters, the low nibble and then the high one, looked up in a copy of
 * the key that rotates right after every character written. Runs of noise drawn only from alphabet
 * characters outside the key sit between the pairs, so decoding keeps just the characters found in
 * the key. Both directions rotate in the same order, which keeps the positions in step.
 */
#include "app/password.h"

#include <algorithm>

namespace quillet::app {

const std::string_view kPasswordAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

namespace {

constexpr size_t kKeyLength = 16;

// `count` characters drawn from `pool` without repetition.
std::string Draw(std::string pool, size_t count, std::mt19937& rng) {
  std::string out;
  // Stops early when the pool runs out, so asking for more characters than the pool holds returns
  // the whole pool in random order.
  while (out.size() < count && !pool.empty()) {
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    size_t i = pick(rng);
    out += pool[i];
    pool.erase(i, 1);
  }
  return out;
}

// A noise run of random length between `min` and `max` (at most 100).
std::string Noise(const std::string& noise_set, int min, int max, std::mt19937& rng) {
  // The cap applies to `max` only. `Draw` would also stop at the size of the noise set, which is
  // 48 characters.
  max = std::min(max, 100);
  std::uniform_int_distribution<int> length(min, max);
  return Draw(noise_set, size_t(length(rng)), rng);
}

void RotateRight(std::string& key) {
  // Moves the last character to the front: "abcd" becomes "dabc".
  std::rotate(key.rbegin(), key.rbegin() + 1, key.rend());
}

}  // namespace

std::string EncodePassword(std::string_view password, std::mt19937& rng) {
  const std::string key = Draw(std::string(kPasswordAlphabet), kKeyLength, rng);
  std::string noise_set;
  for (char c : kPasswordAlphabet) {
    if (key.find(c) == std::string::npos) noise_set += c;
  }
  const std::string plain = std::string(password) + key;
  std::string rotating = key;
  std::string out = key + Noise(noise_set, 1, 5, rng);
  for (unsigned char byte : plain) {
    // For 'A' (0x41) this writes rotating[1], rotates, then writes rotating[4] from the rotated
    // copy.
    out += rotating[byte & 0x0F];
    RotateRight(rotating);
    out += rotating[byte >> 4];
    RotateRight(rotating);
    out += Noise(noise_set, 0, 4, rng);
  }
  return out;
}

std::string EncodePassword(std::string_view password) {
  std::random_device seed;
  std::mt19937 rng(seed());
  return EncodePassword(password, rng);
}

std::string DecodePasswordText(std::string_view stored) {
  const std::string bad(1, '\x01');
  // Too short to hold more than a key gives an empty result, not the "\x01" marker.
  if (stored.size() <= kKeyLength) return {};
  std::string key(stored.substr(0, kKeyLength));
  std::string sorted = key;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts any repeated key character next to its twin, so one adjacent_find catches
  // duplicates.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return bad;
  for (char c : key) {
    if (kPasswordAlphabet.find(c) == std::string_view::npos) return bad;
  }
  std::string digits;
  for (char c : stored.substr(kKeyLength)) {
    if (key.find(c) != std::string::npos) digits += c;
  }
  if (digits.size() % 2 != 0) return bad;
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    size_t low = key.find(digits[i]);
    RotateRight(key);
    size_t high = key.find(digits[i + 1]);
    RotateRight(key);
    // Positions 1 and 4 give 1 + 16 * 4 = 65, 'A' again.
    out += char(low + 16 * high);
  }
  return out;
}

std::string DecodePassword(std::string_view stored) {
  std::string text = DecodePasswordText(stored);
  // The "\x01" marker has one character, so a malformed value yields an empty password. Otherwise
  // the last kKeyLength characters, the key that EncodePassword appended, are dropped.
  return text.size() > kKeyLength ? text.substr(0, text.size() - kKeyLength) : std::string();
}

}  // namespace quillet::app
