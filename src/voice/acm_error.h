// Errors of the audio codec layer and the texts for the codec manager's result codes.
#pragma once

#include <stdexcept>
#include <string>

namespace quillet::voice {

class EACMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EACMCodecError : public EACMError {
 public:
  using EACMError::EACMError;
};
class EACMConversionError : public EACMError {
 public:
  using EACMError::EACMError;
};
class EACMControlError : public EACMError {
 public:
  using EACMError::EACMError;
};
class EACMAudioIOError : public EACMError {
 public:
  using EACMError::EACMError;
};
class EACMAudioInError : public EACMAudioIOError {
 public:
  using EACMAudioIOError::EACMAudioIOError;
};
class EACMAudioOutError : public EACMAudioIOError {
 public:
  using EACMAudioIOError::EACMAudioIOError;
};

// Result codes of the codec manager (0 is success).
inline constexpr int MMSYSERR_NOERROR = 0;
inline constexpr int MMSYSERR_NOMEM = 7;
inline constexpr int MMSYSERR_INVALPARAM = 11;
inline constexpr int ACMERR_NOTPOSSIBLE = 512;

// The operation's text, a line break, then the text for the code.
std::string ACMErrorMessage(const std::string& operation, int code);

}  // namespace quillet::voice
