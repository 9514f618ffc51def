/*
 * Holds the file side of a transfer: stream-method namespaces, a descriptor-owning file stream
 * with positional reads and writes, and the naming rules for received files. An offered name goes
 * through SafeFileName, then FreeLocalName picks a numbered variant free in the save folder.
 * CreatePartialFile later opens "<name>.part" exclusively, and CompletePartialFile renames it to
 * its final name without replacing anything. TransferRange and ParseFileSize check the numbers a
 * peer sends, and FileSha256 hashes a file with OpenSSL in 1 MiB pieces.
 */
#include "filetransfer/transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "filetransfer/socks5thread.h"
#include "platform/crypto.h"

namespace quillet::filetransfer {

namespace {

// Reads errno itself, so it must be called right after the failing call; e.g. "cannot open /tmp/a:
// No such file or directory".
std::string SysError(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// toJingle and any other value fall to the default and give an empty view.
std::string_view MethodNamespace(TTransferOption o) {
  switch (o) {
    case toIBB:
      return kIbbNs;
    case toOBB:
      return kObbNs;
    case toSOCKS5:
      return kBytestreamsNs;
    default:
      return {};
  }
}

std::optional<TTransferOption> MethodFromNamespace(std::string_view ns) {
  // Only the three data-carrying options are tried, so an empty or unknown namespace yields
  // nullopt and never toJingle.
  for (TTransferOption o : {toIBB, toOBB, toSOCKS5}) {
    if (ns == MethodNamespace(o)) return o;
  }
  return std::nullopt;
}

// ---- TFileStream ----

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::filesystem::path& path) {
  // Non-blocking only for the open itself, which would wait for a writer on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw EXMPPFileException(SysError("cannot open", path));
  // Wrapping the descriptor at once means the two throws below close it through the destructor.
  auto f = std::make_unique<TFileStream>(fd);
  struct stat st {};
  // The type check uses the opened descriptor, not the path, so it tests the very file that will
  // be read.
  if (::fstat(fd, &st) != 0) throw EXMPPFileException(SysError("cannot read", path));
  if (!S_ISREG(st.st_mode)) throw EXMPPFileException(path.string() + " is not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

std::unique_ptr<TFileStream> TFileStream::CreateNew(const std::filesystem::path& path) {
  // With O_CREAT, O_EXCL fails with EEXIST if anything is at the path, and O_NOFOLLOW keeps a
  // symbolic link from being followed; 0666 is reduced by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // EEXIST is the expected failure: callers move on to the next numbered name instead of catching
  // an exception.
  if (fd < 0 && errno == EEXIST) return nullptr;
  if (fd < 0) throw EXMPPFileException(SysError("cannot create", path));
  return std::make_unique<TFileStream>(fd);
}

TFileStream::~TFileStream() {
  // Close sets fd_ to -1, so a stream closed explicitly is not closed again here.
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    throw EXMPPFileException(std::string("fstat: ") + std::strerror(errno));
  return int64_t(st.st_size);
}

// pread may return fewer bytes than asked, so it loops; it stops early only on end of file. For
// example, 10 bytes asked at position 95 of a 100-byte file give 5. pread leaves the file offset
// alone, so no seek is needed.
size_t TFileStream::ReadAt(char* buffer, size_t n, int64_t position) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, buffer + done, n - done, off_t(position) + off_t(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EXMPPFileException(std::string("read: ") + std::strerror(errno));
    if (got == 0) break;
    done += size_t(got);
  }
  return done;
}

void TFileStream::WriteAt(const char* buffer, size_t n, int64_t position) {
  size_t done = 0;
  while (done < n) {
    // Partial writes continue from where they stopped; a full disk ends in an errno failure and
    // the exception.
    ssize_t put = ::pwrite(fd_, buffer + done, n - done, off_t(position) + off_t(done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw EXMPPFileException(std::string("write: ") + std::strerror(errno));
    done += size_t(put);
  }
}

void TFileStream::Close() {
  if (fd_ < 0) return;
  int rc = ::close(fd_);
  // Cleared before the error check, so a failed close is never repeated by the destructor; EINTR
  // is not reported as a failure.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) {
    throw EXMPPFileException(std::string("close: ") + std::strerror(errno));
  }
}

// ---- TTransferRecord ----

TTransferRecord::TTransferRecord() = default;
// Defined here, where socks5thread.h is included, because unique_ptr needs tsocks5thread complete
// to delete the worker and the header only declares it.
TTransferRecord::~TTransferRecord() = default;

// ---- rules ----

namespace {

// Length of a direction-changing control at `i` in UTF-8: U+202A..U+202E are E2 80 AA..AE,
// U+2066..U+2069 are E2 81 A6..A9.
size_t BidiControlAt(std::string_view s, size_t i) {
  // Needs bytes i, i+1 and i+2; with fewer left it gives 0 and the byte is copied as it is.
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) return 3;
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
  return 0;
}

bool Taken(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status: a dangling link is taken too.
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::optional<std::string> SafeFileName(std::string_view offered) {
  // Peers on other systems send folders with either separator.
  const size_t cut = offered.find_last_of("/\\");
  // "C:\docs\a.txt" and "x/a.txt" both become "a.txt"; "x/.." becomes "..", refused below.
  std::string_view last = cut == std::string_view::npos ? offered : offered.substr(cut + 1);
  std::string base;
  base.reserve(last.size());
  for (size_t i = 0; i < last.size();) {
    // Controls are removed before the checks below, so a name made only of them ends up empty and
    // is refused.
    if (size_t n = BidiControlAt(last, i)) {
      i += n;
      continue;
    }
    base += last[i++];
  }
  // kMaxFileName counts bytes after stripping, not characters.
  if (base.empty() || base == "." || base == ".." || base.size() > kMaxFileName) {
    return std::nullopt;
  }
  // Bytes of multi-byte characters are all 0x80 or more, so only C0 and DEL match the first test;
  // C1 needs the two-byte check.
  for (size_t i = 0; i < base.size(); ++i) {
    const auto c = static_cast<unsigned char>(base[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < base.size()) {
      const auto next = static_cast<unsigned char>(base[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::nullopt;
    }
  }
  return base;
}

std::string FreeLocalName(const std::filesystem::path& dir, const std::string& name) {
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    std::string candidate = n == 0 ? name : NumberedName(name, n);
    // A partial file reserves its final name too. With "a.txt" present, "a(1).txt" is returned if
    // neither it nor "a(1).txt.part" exists. Only a check: the name may be taken afterwards, so
    // CreatePartialFile opens exclusively and tries further names.
    if (!Taken(dir / candidate) && !Taken(dir / (candidate + std::string(kPartialSuffix)))) {
      return candidate;
    }
  }
  return {};
}

bool OverUndecidedCap(const std::vector<std::unique_ptr<TTransferRecord>>& records,
                      const std::string& from) {
  // Compares bare JIDs, so every resource of one account counts against one peer.
  auto bare = [](const std::string& jid) { return jid.substr(0, jid.find('/')); };
  const std::string peer = bare(from);
  size_t all = 0, of_peer = 0;
  for (const auto& t : records) {
    // Records with an empty FromJid are our own offers; accepted ones no longer count.
    if (t->FromJid.empty() || t->Accepted) continue;
    ++all;
    if (bare(t->FromJid) == peer) ++of_peer;
  }
  // Called before the new record is added, so with 10 undecided offers from a peer the next one is
  // over.
  return all >= kMaxUndecided || of_peer >= kMaxUndecidedPerPeer;
}

void CreatePartialFile(TTransferRecord& r, const std::string& name) {
  std::error_code ec;
  // Errors are not checked here; if the folder is still missing, CreateNew raises with the reason.
  std::filesystem::create_directories(r.SaveDir, ec);
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    const std::string candidate = n == 0 ? name : NumberedName(name, n);
    // Only the final name is tested here; a taken partial name shows as CreateNew returning null.
    if (Taken(r.SaveDir / candidate)) continue;
    const std::filesystem::path partial =
        r.SaveDir / (candidate + std::string(kPartialSuffix));
    // O_EXCL | O_NOFOLLOW: whatever appeared at that name (a link included) stays as it is.
    auto stream = TFileStream::CreateNew(partial);
    if (!stream) continue;
    // LocalName, Stream and PartialCreated change only once a file exists.
    r.LocalName = candidate;
    r.Stream = std::move(stream);
    r.PartialCreated = true;
    return;
  }
  throw EXMPPFileException("no free name for " + name);
}

std::string CompletePartialFile(TTransferRecord& r, std::string& error) {
  const std::filesystem::path partial = r.PartialPath();
  // Numbered retries start from the offered safe name, or LocalName when that no longer passes.
  const std::string base = SafeFileName(r.FileName).value_or(r.LocalName);
  std::error_code ec;
  // RENAME_NOREPLACE makes "free" and "taken by us" one step.
  for (int n = 0; n < kMaxNumberedNames; ++n) {
    const std::string name = n == 0 ? r.LocalName : NumberedName(base, n);
    if (n > 0 && std::filesystem::exists(r.SaveDir / (name + std::string(kPartialSuffix)), ec)) {
      continue;
    }
    const std::filesystem::path target = r.SaveDir / name;
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting; relative paths resolve from the
    // working directory.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      r.Completed = true;
      r.LocalName = name;
      return target.string();
    }
    // Any other failure, such as a vanished partial file, ends the search at once.
    if (errno != EEXIST) {
      error = "cannot rename " + partial.string() + ": " + std::strerror(errno);
      return {};
    }
  }
  error = "no free name for " + partial.string();
  return {};
}

std::string NumberedName(std::string_view name, int n) {
  const size_t dot = name.rfind('.');
  // dot > 0 keeps a leading-dot name whole: ".bashrc" with 2 is ".bashrc(2)"; "a.tar.gz" is
  // "a.tar(2).gz" since only the last dot splits.
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view base = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  std::string out(base);
  out += '(';
  out += std::to_string(n);
  out += ')';
  out += extension;
  return out;
}

std::optional<TRange> TransferRange(int64_t size, int64_t offset, int64_t length) {
  // Both values are non-negative past this test, so size - offset cannot overflow.
  if (size < 0 || offset < 0 || length < 0 || offset > size) return std::nullopt;
  // size 100, offset 40, length 0 gives {40, 60}; offset 100 gives {100, 0}, an empty range;
  // offset 40 with length 70 gives none.
  if (length == 0) length = size - offset;
  if (length > size - offset) return std::nullopt;
  return TRange{offset, length};
}

int64_t ParseFileSize(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "-3" parses and is refused by v < 0, "12a" by the end check, "+5" and " 5" by from_chars
  // itself, too large by result_out_of_range. A real 0 looks the same as a bad value.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return 0;
  return v;
}

std::string FileSha256(const std::filesystem::path& path) {
  // OpenRead refuses anything but a regular file, so the loop below always reaches an end.
  auto file = TFileStream::OpenRead(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw EXMPPFileException("SHA-256 unavailable");
  }
  std::string buffer(1 << 20, '\0');
  for (int64_t position = 0;;) {
    const size_t got = file->ReadAt(buffer.data(), buffer.size(), position);
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    position += int64_t(got);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256 the digest is 32 bytes, which ToHex turns into 64 digits.
  EVP_DigestFinal_ex(ctx.get(), md, &length);
  return platform::ToHex(std::string_view(reinterpret_cast<const char*>(md), length));
}

}  // namespace quillet::filetransfer
