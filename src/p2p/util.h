// Small shared services of the peer-to-peer engine: its millisecond tick, its settings,
// random strings, text helpers, the masked diagnostic log file and the diagnostic
// datagrams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::p2p {

// Milliseconds since the system started, as a 64-bit value that never wraps.
std::uint64_t TickCount64();

// Elapsed milliseconds between two readings, taken on their low 32 bits as round trips
// are: modular arithmetic keeps it right across a wrap of the 32-bit tick.
inline std::uint32_t Elapsed32(std::uint64_t now, std::uint64_t then) {
  return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(then);
}

// Settings of the engine. The defaults name no server: nothing is contacted until a
// STUN server is set.
struct tP2PSettings {
  std::string StunHost;         // default STUN server of a channel; empty: none
  int StunPort = 19302;         // its UDP port
  bool DebugDatagrams = false;  // send the diagnostic datagrams to 127.0.0.1:5501
  // The relay-information service; empty: never asked.
  std::string RelayInfoHost;
  int RelayInfoPort = 80;
  // An allocation unanswered this long moves its relay entry to the next transport; the
  // request is looked at again after half of it.
  std::uint32_t RelayTimeoutMs = 10000;
};
tP2PSettings GetP2PSettings();
void SetP2PSettings(const tP2PSettings& settings);

// `length` characters from the 62 digits and ASCII letters.
std::string RandomString(int length);
// Two upper-case hexadecimal digits per byte.
std::string HexString(std::string_view bytes);
// Bytes below the blank become "\xHH".
std::string LogEscape(std::string_view text);
// The value after "=" on the line where `key` first occurs; the line must end with "\n".
std::string ValueOf(std::string_view text, std::string_view key);
int IntValueOf(std::string_view text, std::string_view key);

// Diagnostic log mask bits.
inline constexpr std::uint32_t LOG_NET = 1;        // interfaces, ports, candidates, states
inline constexpr std::uint32_t LOG_REMOTE = 2;     // removal of old remote candidates
inline constexpr std::uint32_t LOG_CHECK = 4;      // connectivity checks and allocations
inline constexpr std::uint32_t LOG_DATA = 8;       // data through socket wrappers
inline constexpr std::uint32_t LOG_DATAGRAM = 16;  // every datagram of a UDP port
inline constexpr std::uint32_t LOG_TCP = 64;       // TCP sockets, file-transfer segments
inline constexpr std::uint32_t LOG_OBJECT = 128;   // object lifetimes and hex dumps

// The process-wide log mask: 0 (nothing logged, no file made) at start.
void SetLogMask(std::uint32_t mask);
std::uint32_t LogMask();
// Whether lines of `mask` are written: per-datagram lines are built only then.
inline bool Logging(std::uint32_t mask) {
  return (mask & LogMask()) != 0;
}
// Where log files go: the directory set here, else the program's log folder
// (platform::TPaths: $QUILLET_HOME/log, else $XDG_STATE_HOME/quillet, ...).
void SetLogDirectory(const std::filesystem::path& dir);
std::filesystem::path LogDirectory();
// The file chosen by the last write (empty before the first).
std::filesystem::path LogFile();
// Appends one line "hh:nn:ss.zzz TAG : MESSAGE" when `mask` meets the log mask. The file
// is named after the local time it was made ("yymmddhhmmss.log"); a new one is made when
// it disappears. Throws std::ios_base::failure when it cannot be written.
void WriteLog(std::uint32_t mask, std::string_view tag, std::string_view message);

// Sends "[TAG] MESSAGE" as one datagram to 127.0.0.1:5501 when the setting allows.
inline constexpr std::uint16_t kDebugPort = 5501;
void DebugSend(std::string_view tag, std::string_view message);

}  // namespace quillet::p2p
