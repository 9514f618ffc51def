// What a file transfer is made of: the stream methods, the transfer record shared by the
// stream-initiation component and the file shares, the files it reads and writes, and the
// rules for offered names and ranges.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xmpp/types.h"

namespace quillet::filetransfer {

using xmpp::toIBB;
using xmpp::toJingle;
using xmpp::toOBB;
using xmpp::toSOCKS5;
using xmpp::TTransferOption;

// A set of TTransferOption in one byte: bit 0 toIBB, 1 toOBB, 2 toSOCKS5, 3 toJingle.
using TTransferOptions = uint8_t;
constexpr TTransferOptions OptionBit(TTransferOption o) {
  return static_cast<TTransferOptions>(1u << o);
}
constexpr bool HasOption(TTransferOptions set, TTransferOption o) {
  return (set & OptionBit(o)) != 0;
}

inline constexpr std::string_view kIbbNs = "http://jabber.org/protocol/ibb";
inline constexpr std::string_view kObbNs = "http://jabber.org/protocol/obb";
inline constexpr std::string_view kBytestreamsNs = "http://jabber.org/protocol/bytestreams";

// The stream-method namespace of ibb, obb and bytestreams; empty for toJingle.
std::string_view MethodNamespace(TTransferOption o);
// The option a stream-method namespace names, if any of the three.
std::optional<TTransferOption> MethodFromNamespace(std::string_view ns);

class EXMPPFileException : public xmpp::EXMPPException {
 public:
  using xmpp::EXMPPException::EXMPPException;
};

// One open file, read or written at explicit 64-bit positions. Owned by the transfer
// record, then by its worker.
class TFileStream {
 public:
  // Regular files only: a FIFO would block the opening thread, a device never ends.
  // Raises EXMPPFileException with the reason.
  static std::unique_ptr<TFileStream> OpenRead(const std::filesystem::path& path);
  // A file that did not exist (never replacing one); null when the name is taken.
  // Raises EXMPPFileException on any other failure.
  static std::unique_ptr<TFileStream> CreateNew(const std::filesystem::path& path);
  // Takes over an open descriptor.
  explicit TFileStream(int fd) : fd_(fd) {}
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Size() const;
  // Up to `n` bytes at `position`; fewer only at the end of the file.
  size_t ReadAt(char* buffer, size_t n, int64_t position);
  // All `n` bytes or EXMPPFileException (a full disk included).
  void WriteAt(const char* buffer, size_t n, int64_t position);
  // Raises EXMPPFileException when the system reports a failure of the last writes.
  void Close();

 private:
  int fd_ = -1;
};

class tsocks5thread;

// One stream-initiation transfer (and, later, one file share).
struct TTransferRecord {
  TTransferRecord();
  ~TTransferRecord();  // stops and waits for the worker; closes the stream
  TTransferRecord(const TTransferRecord&) = delete;
  TTransferRecord& operator=(const TTransferRecord&) = delete;

  // Sender: the file read; receiver: the partial file written. Moves to the worker.
  std::unique_ptr<TFileStream> Stream;
  std::string IqId;              // the request to answer, or the pending request of ours
  std::string FromJid;           // receiver: the offering peer
  std::string ToJid;             // sender: the peer the file goes to
  std::string Sid;               // stream id
  std::string FileName;          // as offered (sender: the file's name without folder)
  std::string LocalName;         // receiver: the unique local name chosen
  std::string UrlPath;           // file shares over the peer channel: the share's source path
  int64_t Start = 0;             // first byte to transfer
  int64_t Length = 0;            // bytes to transfer
  int64_t Size = 0;              // file size
  TTransferOptions Methods = 0;  // sender: offered; receiver: what the peer offered
  std::unique_ptr<tsocks5thread> Worker;
  uint8_t Accepted = 0;  // 1 once the stream method is settled
  // Receiver: the folder of LocalName (SavePath when the offer came); the partial file is
  // LocalName + ".part" there until the whole range has arrived.
  std::filesystem::path SaveDir;
  bool Completed = false;  // the partial file became the received file
  // Receiver: the partial file is ours to delete (CreatePartialFile made it).
  bool PartialCreated = false;
  // File shares: bytes of the file read (offering side) or written (receiving side).
  int64_t Position = 0;

  std::filesystem::path PartialPath() const { return SaveDir / (LocalName + ".part"); }
};
using PTransferRecord = TTransferRecord*;

// The suffix of a file still being received.
inline constexpr std::string_view kPartialSuffix = ".part";
// A file name this many numbered variants deep is not worth another try.
inline constexpr int kMaxNumberedNames = 10000;
// Longest offered name taken: room for "(n)" and ".part" within a file name's 255 bytes.
inline constexpr size_t kMaxFileName = 200;

// An offered name made safe to save: only its base name (after the last '/' or '\'), with
// the direction-changing controls (U+202A..U+202E, U+2066..U+2069) taken out, since they
// make a name read as something else. None when nothing usable is left: empty, ".", "..",
// control characters (C0, DEL, C1), or longer than kMaxFileName.
std::optional<std::string> SafeFileName(std::string_view offered);
// "a.txt" with n = 2 is "a(2).txt"; a name without extension (or only a leading dot) gets
// the number at its end.
std::string NumberedName(std::string_view name, int n);

// The first variant of `name` (a.txt, a(1).txt, a(2).txt ...) for which neither the name
// nor its partial file exists in `dir`, not even as a dangling symbolic link; empty when
// none is free.
std::string FreeLocalName(const std::filesystem::path& dir, const std::string& name);
// Offers nobody has decided on yet are limited per peer (its resources together: each is as
// easy to make as the next) and in all, and one waits this long for the user.
inline constexpr size_t kMaxUndecidedPerPeer = 10;
inline constexpr size_t kMaxUndecided = 50;
inline constexpr std::chrono::milliseconds kUndecidedTimeout = std::chrono::minutes(5);
// Whether one more offer from `from` would pass those limits; received records that are not
// accepted count.
bool OverUndecidedCap(const std::vector<std::unique_ptr<TTransferRecord>>& records,
                      const std::string& from);

// Creates the partial file of a received file in r.SaveDir (made when missing) under the
// first free variant of `name`, never following a link nor replacing anything, so nothing
// is ever overwritten. Sets LocalName, Stream and PartialCreated; raises
// EXMPPFileException when no name is free.
void CreatePartialFile(TTransferRecord& r, const std::string& name);

// Gives the whole partial file its final name: LocalName, or the next free numbered
// variant when something took that name meanwhile; never replacing a file. Sets Completed
// and LocalName and returns the path; empty with `error` set when it cannot be renamed.
std::string CompletePartialFile(TTransferRecord& r, std::string& error);

struct TRange {
  int64_t Start = 0;
  int64_t Length = 0;
};
// The bytes of a file of `size` to move: `length` 0 means up to the end. None when the
// range leaves the file or a value is negative.
std::optional<TRange> TransferRange(int64_t size, int64_t offset, int64_t length);
// A decimal size or position as a peer writes it; 0 when it is not one (negative, too
// large for 64 bits, or not a number).
int64_t ParseFileSize(std::string_view text);

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in pieces (a received file
// is checked without holding it). Raises EXMPPFileException when it cannot be read.
std::string FileSha256(const std::filesystem::path& path);

}  // namespace quillet::filetransfer
