// The stored password's obfuscation: a guard against casual reading of the settings file,
// not encryption. The format is kept so settings files stay readable by every version.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace quillet::app {

// 0-9, A-Z, a-z, '+', '/'.
extern const std::string_view kPasswordAlphabet;

// Sixteen distinct alphabet characters, the key, then the password and key spelled with the
// key and wrapped in noise. Different every time.
std::string EncodePassword(std::string_view password, std::mt19937& rng);
std::string EncodePassword(std::string_view password);
// The decoded text including its trailing key, or "\x01" when the value is malformed.
std::string DecodePasswordText(std::string_view stored);
// The password; empty for a malformed value.
std::string DecodePassword(std::string_view stored);

}  // namespace quillet::app
