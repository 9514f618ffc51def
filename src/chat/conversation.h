// TConversation: the document behind a conversation view. It keeps the view lines (the HTML
// shown, one block a line), the recent lines (for the recent-conversation file) and the
// history log lines, builds every block from the skin's templates, and tells its view when
// and how to reload, and which lines changed since it last did, so that a view showing one
// block a line lays out only those.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/emoticons.h"
#include "chat/htmltext.h"

namespace quillet::look {
class TSkinData;
}

namespace quillet::chat {

// Local date-time in days since 1899-12-30, as message stamps carry it.
using TDateTime = double;
// "2026-12-13 21:05:07" and "21:05:07".
std::string FormatDateTime(TDateTime t);
std::string FormatLongTime(TDateTime t);

// The input box font, for the style of own messages.
struct TMessageFont {
  std::string Name = "Arial";
  int Size = 12;  // points
  bool Bold = false, Italic = false;
  uint32_t Color = 0;  // 0xRRGGBB
};
// Own text escaped and wrapped in a div styled after the font.
std::string OwnMessageHtml(std::string_view text, const TMessageFont& font);

// The message settings a conversation reads.
struct TConversationSettings {
  int MyColor = 0, PeerColor = 0;  // message colour entries; below 0 means the first
  bool ShowTimes = true;
  TMessageFont Font;
  TEmoticonOptions Emoticons;
  std::string OfflineText = "Offline message";  // the language's "offlinemsg"
};

// What the view does when its refresh timer fires.
struct TRefreshPlan {
  // The lines before First and the last Kept lines are the ones the last refresh gave (the
  // kept ones may have moved up or down); the lines between are new or rewritten.
  size_t First = 0;
  size_t Kept = 0;
  // With a selection the view keeps it; else it follows the end, unless the change was a
  // rewrite in place, which keeps the scroll position.
  bool KeepSelection = false;
  bool KeepScroll = false;
  bool FollowEnd = false;
};

class TConversation {
 public:
  enum class TSide : uint8_t { None = 0, Peer = 1, Self = 2 };
  // How soon the view should reload: after its timer, or at once.
  enum class TRefresh : uint8_t { Scheduled, Immediate };

  static constexpr size_t kMaxRecentLines = 10;

  using TNow = std::function<TDateTime()>;

  TConversation(const look::TSkinData& skin, const TEmoticonTable& emoticons, TNow now);

  TConversationSettings Settings;
  // The view restarts its timer (Scheduled) or reloads now (Immediate).
  std::function<void(TRefresh)> OnChanged;
  // Every block the history log receives, as it is added (the log file appends it).
  std::function<void(const std::string& block)> OnHistoryLine;

  // One message block. `nick` is the sender's display name (formatting codes allowed);
  // `text` is plain text, escaped here. `sender_list` is a peer's custom emoticon list.
  void AddMessage(bool mine, std::string_view nick, std::string_view text,
                  const TEmoList* sender_list = nullptr, TDateTime stamp = 0);
  // A notice (alert 0 info, 1 alert); plain text. The same notice again right after the
  // last one is dropped.
  void AddSystemMessage(int alert, std::string_view text);
  // The same with a text that is HTML already (a notice carrying a link).
  void AddSystemHtml(int alert, std::string_view html);
  // Blocks the skin built (file transfers, calls, sound clips), appended to the view.
  void AddViewLines(const std::vector<std::string>& html);
  // A line for the history log only (what the view shows as a block the log keeps as a
  // notice).
  void AddHistoryLine(const std::string& html) { AppendHistory(html); }
  // Rewrites the line holding the link (by_link) or the element with that key; false when
  // no line holds it. The key must end where the attribute value ends, so "#c1" never
  // rewrites the line of "#c12".
  bool ReplaceElement(std::string_view key, std::string_view html, bool by_link);

  // The whole document as the view loads it.
  std::string Document() const;
  bool RefreshPending() const { return pending_; }
  // The timer fired: what changed and how to show it; clears the pending refresh.
  TRefreshPlan TakeRefresh(bool has_selection);

  const std::vector<std::string>& ViewLines() const { return view_; }
  const std::vector<std::string>& RecentLines() const { return recent_; }
  // The recent conversation read back when the window opens; new blocks follow it.
  void SetRecentLines(std::vector<std::string> lines);
  const std::vector<std::string>& HistoryLines() const { return history_; }
  TSide LastSide() const { return last_side_; }

 private:
  void Changed(TRefresh how, bool in_place = false);
  // Lines are about to change from line `at` on; the `removed` lines there are rewritten or
  // dropped, and the lines after them stay as they are.
  void Edited(size_t at, size_t removed);
  void TrimRecent();
  void AppendHistory(const std::string& block);

  const look::TSkinData& skin_;
  const TEmoticonTable& emoticons_;
  TNow now_;
  std::vector<std::string> view_, recent_, history_;
  TSide last_side_ = TSide::None;
  bool nothing_said_ = true;
  std::string last_notice_;
  bool pending_ = false;
  bool in_place_ = false;
  // The change range since the last TakeRefresh: everything until the first one.
  size_t first_changed_ = 0, kept_ = 0;
};

// The recent lines cut to at most kMaxRecentLines, dropping the oldest bodies first and
// keeping a header on top whenever one precedes the bodies left.
void TrimRecentLines(std::vector<std::string>& lines);

}  // namespace quillet::chat
