/*
 * Turns a codec-manager or device result code into a two-line message: the operation's text, then
 * the code's text from a fixed table, or a generic text naming the number for any code outside the
 * table.
 */
#include "voice/acm_error.h"

namespace quillet::voice {

std::string ACMErrorMessage(const std::string& operation, int code) {
  const char* text = nullptr;
  switch (code) {
    // The cases line up with the constants in acm_error.h and audio_io.cpp: 7 is MMSYSERR_NOMEM,
    // 11 MMSYSERR_INVALPARAM, 32 WAVERR_BADFORMAT and 512 ACMERR_NOTPOSSIBLE.
    case 2:
      text = "Bad device ID.";
      break;
    case 3:
      text = "Driver not enabled.";
      break;
    case 4:
      text = "Device already allocated.";
      break;
    case 5:
      text = "The specified handle is invalid.";
      break;
    case 6:
      text = "A suitable driver is not available to provide valid format selections.";
      break;
    case 7:
      text = "The system is unable to allocate resources.";
      break;
    case 8:
      text = "Function not supported.";
      break;
    case 10:
      text = "At least one flag is invalid.";
      break;
    case 11:
      text = "At least one parameter is invalid.";
      break;
    case 12:
      text = "Device handle in use.";
      break;
    case 32:
      text = "The selected audio format is not supported on this machine.";
      break;
    case 33:
      text = "Audio device is still playing.";
      break;
    case 34:
      text = "Cannot perform this action on a header that has not been prepared.";
      break;
    case 35:
      text = "Device is synchronous.";
      break;
    case 512:
      text = "The requested operation cannot be performed.";
      break;
    case 513:
      text = "The conversion stream is already in use.";
      break;
    case 514:
      text = "Cannot perform this action on a header that has not been prepared.";
      break;
    default:
      break;
  }
  // The line break comes even with an empty operation, so Codec's errors start with an empty line.
  std::string prefix = operation + "\n";
  if (text) return prefix + text;
  // Server errors that the device layer moves to kPulseErrorBase plus their own number end up
  // here, shown with that number.
  return prefix + "An unexpected error has occurred (code #" + std::to_string(code) + ").";
}

}  // namespace quillet::voice
