// Whole-file storage shared by the recent conversations and the event list: zlib streams
// and replacing a file so that a crash leaves either the old or the new content.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::chat {

// Where a store notes what it ignored (the core's debug log in the program).
using TLogFn = std::function<void(const std::string& text)>;

// A zlib stream (RFC 1950) of `data` at `level` (1 fastest .. 9 smallest).
std::string Deflate(std::string_view data, int level);

// The whole stream inflated; nullopt for a damaged or truncated stream, for bytes after its
// end, and for output above `limit` (a hostile file must not fill the memory).
std::optional<std::string> Inflate(std::string_view data, size_t limit);

// The file's bytes; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

// Writes a temporary file beside `file`, syncs it and renames it over `file`: readers see the
// old content or the new, never a mix. Creates missing folders. False on any failure.
bool ReplaceFile(const std::filesystem::path& file, std::string_view data);

}  // namespace quillet::chat
