/*
 * Wraps the chat log's save and load of the recent-conversation file for the benchmark, and turns
 * the loaded lines into the view lines for a given history line and text.
 */
#include "recent_file.h"

#include "chat/chatlog.h"

namespace quillet::bench {

void WriteRecent(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  chat::SaveRecent(file, lines, {});
}

std::vector<std::string> RecentViewLinesOf(const std::filesystem::path& file,
                                           std::string_view historyline0, std::string_view text) {
  return chat::RecentViewLines(chat::LoadRecent(file, {}).Lines, historyline0, text);
}

}  // namespace quillet::bench
