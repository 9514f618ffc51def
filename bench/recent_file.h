// The recent-conversation file for the view benchmark, in a unit of its own: the log's and
// the conversation's headers each name a different local time type.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::bench {

void WriteRecent(const std::filesystem::path& file, const std::vector<std::string>& lines);
// The view lines a newly opened window shows for the file.
std::vector<std::string> RecentViewLinesOf(const std::filesystem::path& file,
                                           std::string_view historyline0, std::string_view text);

}  // namespace quillet::bench
