// Small pictures made byte by byte: just the headers the table reads, with the sizes and
// frame counts a test asks for.
#pragma once

#include <cstdint>
#include <string>

namespace quillet::chat::testing {

inline void Be16(std::string& s, uint32_t v) {
  s += char(v >> 8);
  s += char(v & 0xFF);
}
inline void Le16(std::string& s, uint32_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}

// `salt` changes the bytes (and so the hash) without changing the size.
inline std::string Png(int w, int h, char salt = 0) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0DIHDR", 8);
  Be16(s, 0), Be16(s, uint32_t(w)), Be16(s, 0), Be16(s, uint32_t(h));
  s += std::string("\x08\x06\0\0\0", 5);
  s += salt;
  return s;
}

inline std::string Jpeg(int w, int h, char salt = 0) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  Be16(s, uint32_t(h)), Be16(s, uint32_t(w));
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 12);
  s += salt;
  return s;
}

inline std::string Gif(int w, int h, int frames, char salt = 0) {
  std::string s = "GIF89a";
  Le16(s, uint32_t(w)), Le16(s, uint32_t(h));
  s += std::string("\0\0\0", 3);
  for (int i = 0; i < frames; ++i) {
    s += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // graphic control extension
    s += '\x2C';
    Le16(s, 0), Le16(s, 0), Le16(s, uint32_t(w)), Le16(s, uint32_t(h));
    s += std::string("\x00\x02\x01\x00\x00", 5);  // flags, LZW size, one sub-block, end
  }
  s += '\x3B';
  s += salt;
  return s;
}

inline std::string Bmp(int w, int h) {
  std::string s = "BM";
  s += std::string(12, '\0');
  s += std::string("\x28\0\0\0", 4);
  Le16(s, uint32_t(w)), Le16(s, 0), Le16(s, uint32_t(-h) & 0xFFFF), Le16(s, 0xFFFF);
  return s;
}

}  // namespace quillet::chat::testing
