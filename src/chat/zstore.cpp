/*
 * Implements the storage helpers with zlib's one-shot compress2, a streaming inflate loop, and
 * POSIX descriptors for reading and replacing files. Inflate works in 64 KiB chunks and stops as
 * soon as output would pass the limit. ReplaceFile writes, fsyncs and closes a temporary file
 * before renaming it over the target.
 */
#include "chat/zstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace quillet::chat {

std::string Deflate(std::string_view data, int level) {
  // compressBound is the worst case, so compress2 never runs out of room; afterwards size holds
  // the real length.
  uLongf size = compressBound(uLong(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), level) != Z_OK) {
    // An empty result means failure, since a valid zlib stream always has at least its header.
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<std::string> Inflate(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = sizeof chunk - z.avail_out;
    // The check comes before appending, so output never passes the limit. The overflow is recorded
    // as Z_MEM_ERROR and ends as nullopt.
    if (out.size() + got > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(chunk, got);
    // No progress with input left means the stream is cut short.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) rc = Z_BUF_ERROR;
    // Z_BUF_ERROR with some output produced only means the chunk filled up, so the loop goes on.
    if (rc == Z_BUF_ERROR && got > 0) rc = Z_OK;
  }
  // Bytes left after the stream's end keep avail_in above zero and make the result fail.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> ReadWholeFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  // The size is only a capacity hint. A file that grows while being read is still read to its end
  // through the chunk.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(size_t(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    // Straight into the string when the size is known, else through the chunk.
    const size_t room = data.capacity() - data.size();
    ssize_t n;
    if (room > 0) {
      const size_t at = data.size();
      data.resize(data.capacity());
      n = ::read(fd, data.data() + at, room);
      // A failed or empty read leaves the string at its earlier length.
      data.resize(at + size_t(n > 0 ? n : 0));
    } else {
      n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) data.append(chunk, size_t(n));
    }
    // Interrupted reads are retried and do not count as errors.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
  }
  ::close(fd);
  return data;
}

bool ReplaceFile(const fs::path& file, std::string_view data) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fs::path tmp = file;
  tmp += ".tmp";
  // Mode 0600 makes the temporary file readable and writable by its owner only.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // fsync comes before the rename, so the new name never points at data not yet on disk; the
  // earlier ok is kept even when fsync succeeds.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) fs::rename(tmp, file, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace quillet::chat
