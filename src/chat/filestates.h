// The states of a file transfer as the core's transfer table counts them: above zero the
// bytes moved so far, zero and below a state. Chat windows read the same numbers.
#pragma once

#include <cstdint>

namespace quillet::chat {

inline constexpr int64_t kFileConnecting = 0;  // accepted, the data phase is starting
inline constexpr int64_t kFileWaiting = -1;    // offered, nobody has answered yet
inline constexpr int64_t kFileSuccess = -2;
inline constexpr int64_t kFileFailed = -3;
inline constexpr int64_t kFileCanceled = -4;  // declined or broken off by either side
inline constexpr int64_t kFileInfected = -5;  // the virus scanner kept it off the disk
inline constexpr int64_t kFileSaved = -6;     // kept although the scan did not succeed
inline constexpr int64_t kFileDroped = -7;    // dropped because the scan did not succeed

// Whether a transfer in this state can change any more.
inline bool FileFinished(int64_t count) {
  return count <= kFileSuccess;
}

}  // namespace quillet::chat
