/*
 * Builds the HTML blocks of a conversation view and keeps three line lists in step: `view_` (what
 * the view shows), `recent_` (a short tail of prefixed lines) and `history_` (every block, also
 * handed to `OnHistoryLine`). Each change first calls `Edited` to widen the changed range, then
 * appends or rewrites the lines, then calls `Changed` to mark a refresh as pending and notify
 * `OnChanged`. `TakeRefresh` later reads and resets that range. Dates are fractional days and are
 * split into civil date and clock time before formatting.
 */
#include "chat/conversation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "chat/formatting.h"
#include "look/skin.h"
#include "xml/xmlobject.h"

namespace quillet::chat {

namespace {

struct TParts {
  int64_t year, month, day;
  int hour, minute, second;
};

// Days from 1899-12-30 to the civil date (Howard Hinnant's algorithm) and the clock time.
TParts Split(TDateTime t) {
  // Rounding to whole seconds first keeps times like 0.99999 of a second from printing as :59. For
  // example, 25569.5 gives days 25569 and rest 43200, so z is 719468, which is 1970-01-01
  // 12:00:00.
  int64_t seconds = std::llround(t * 86400.0);
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // The division truncates toward zero, so a negative stamp borrows a day. For example, -0.25
  // gives rest -21600, which becomes 64800 with days -1, meaning 18:00:00 the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int64_t z = days - 25569 + 719468;  // to 1970-01-01, then to 0000-03-01
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0),
          m,
          d,
          int(rest / 3600),
          int(rest / 60 % 60),
          int(rest % 60)};
}

std::string Hex6(uint32_t rgb) {
  char buf[8];
  // Only the low 24 bits are printed, so any higher bits in `rgb` never reach the style.
  std::snprintf(buf, sizeof buf, "%06X", unsigned(rgb & 0xFFFFFF));
  return buf;
}

// Where the line holds `pattern` + key with the key ending the attribute value.
size_t FindKeyed(std::string_view line, std::string_view pattern) {
  // A hit counts only when a closing quote follows right away. So the pattern for "#c1" skips
  // `href="#c12"` and goes on searching one byte further.
  for (size_t pos = line.find(pattern); pos != std::string_view::npos;
       pos = line.find(pattern, pos + 1)) {
    const size_t end = pos + pattern.size();
    if (end < line.size() && line[end] == '"') return pos;
  }
  return std::string_view::npos;
}

bool IsBody(const std::string& line) {
  // Recent body lines carry a lower-case 's' or 'r' prefix. Headers ('S'/'R') and system lines do
  // not count as bodies.
  return !line.empty() && (line[0] == 's' || line[0] == 'r');
}

}  // namespace

std::string FormatDateTime(TDateTime t) {
  const TParts p = Split(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02d:%02d:%02d", (long long)p.year,
                (long long)p.month, (long long)p.day, p.hour, p.minute, p.second);
  return buf;
}

std::string FormatLongTime(TDateTime t) {
  const TParts p = Split(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
  return buf;
}

std::string OwnMessageHtml(std::string_view text, const TMessageFont& font) {
  // "color:" (a "color=" would be dropped by any style parser, and the user's colour lost).
  std::string html = "<div style=\"";
  // Each flag adds its own declaration, so the list is the same whichever flags are set.
  if (font.Bold) html += "font-weight: bold;";
  if (font.Italic) html += "font-style: italic;";
  html += ";word-wrap: break-word;margin:0px; padding: 0px; font-family:";
  html += xml::EscapeXML(font.Name);
  // The pixel size is the font size plus 4; for example, the default 12 gives "font-size:16px".
  html += ",helvetica, sans-serif; font-size:" + std::to_string(font.Size + 4) +
          "px; margin-left:0px;color:#" + Hex6(font.Color) + "\">";
  html += xml::EscapeXML(text);
  html += "</div>";
  return html;
}

void TrimRecentLines(std::vector<std::string>& lines) {
  // `lines[1]` exists here because the size exceeds the limit. When a body follows the top line,
  // that body goes and a header on top stays. For example, [H, b1..b10] loses b1.
  while (lines.size() > TConversation::kMaxRecentLines) {
    lines.erase(lines.begin() + (IsBody(lines[1]) ? 1 : 0));
  }
  // A header followed by another header or a system line heads no bodies, so it is dropped.
  if (lines.size() > 1 && !IsBody(lines[1])) lines.erase(lines.begin());
}

TConversation::TConversation(const look::TSkinData& skin, const TEmoticonTable& emoticons, TNow now)
    : skin_(skin), emoticons_(emoticons), now_(std::move(now)) {}

void TConversation::AddMessage(bool mine, std::string_view nick, std::string_view text,
                               const TEmoList* sender_list, TDateTime stamp) {
  const TSide side = mine ? TSide::Self : TSide::Peer;
  const int color = mine ? Settings.MyColor : Settings.PeerColor;
  // A header is written when the sender changes or for an offline message. A run of messages from
  // one side shares one header.
  const bool header = side != last_side_ || stamp != 0;
  const TDateTime now = now_();
  std::string block;
  if (nothing_said_) {
    char anchor[64];
    // Only the first block gets the anchor, named after the current time with eight decimals.
    std::snprintf(anchor, sizeof anchor, "<a name=\"%.8f\"/>\r", now);
    block = anchor;
  }
  if (header) {
    const std::string user = FormattedNameToHtml(nick, emoticons_, Settings.Emoticons);
    std::string time;
    if (stamp != 0) {
      time = xml::EscapeXML(Settings.OfflineText) + " (" + FormatDateTime(stamp) + ")";
    } else if (Settings.ShowTimes) {
      time = FormatLongTime(now);
    }
    block += skin_.FormatMessageHeader(mine, false, color, user, time);
    // The recent list keeps the header variant the skin builds with the second argument true,
    // prefixed so that `IsBody` tells it from bodies.
    recent_.push_back((mine ? "S" : "R") +
                      skin_.FormatMessageHeader(mine, true, color, user, time));
  }
  if (!text.empty()) {
    // Peer text is escaped before the text services, which keep escaped runs escaped.
    const std::string html = mine ? OwnMessageHtml(text, Settings.Font) : xml::EscapeXML(text);
    std::string body =
        ConvertEmoticons(html, emoticons_, Settings.Emoticons, false, mine ? nullptr : sender_list)
            .Html;
    body = DetectLinks(body);
    // "\r\n" is replaced first, so a CRLF pair becomes one "<br>" and not two.
    body = look::ReplaceAll(std::move(body), "\r\n", "<br>");
    body = look::ReplaceAll(std::move(body), "\r", "<br>");
    body = look::ReplaceAll(std::move(body), "\n", "<br>");
    std::string line = skin_.FormatMessage(mine, header, color, body);
    // Newlines from the skin template are stripped, so the block stays a single line in the recent
    // list.
    std::erase(line, '\n');
    recent_.push_back((mine ? "s" : "r") + line);
    block += line;
  }
  // Recorded before the push, while `view_.size()` is still the new line's index. No following
  // lines are kept, so `kept_` becomes 0.
  Edited(view_.size(), 0);
  view_.push_back(block);
  AppendHistory(block);
  last_side_ = side;
  nothing_said_ = false;
  // A notice after a conversation in between is news again.
  last_notice_.clear();
  TrimRecent();
  Changed(TRefresh::Scheduled);
}

void TConversation::AddSystemMessage(int alert, std::string_view text) {
  AddSystemHtml(alert, xml::EscapeXML(text));
}

void TConversation::AddSystemHtml(int alert, std::string_view html) {
  // Compares against the last notice only. `AddMessage` clears `last_notice_`, so a repeat after a
  // message is shown again.
  if (html == last_notice_) return;
  last_notice_ = html;
  const std::string line = skin_.FormatSystemMessage(alert, html, FormatDateTime(now_()));
  Edited(view_.size(), 0);
  view_.push_back(line);
  AppendHistory(line);
  recent_.push_back(line);
  Changed(TRefresh::Scheduled);
}

void TConversation::AppendHistory(const std::string& block) {
  history_.push_back(block);
  if (OnHistoryLine) OnHistoryLine(block);
}

void TConversation::SetRecentLines(std::vector<std::string> lines) {
  recent_ = std::move(lines);
  TrimRecent();
}

void TConversation::AddViewLines(const std::vector<std::string>& html) {
  Edited(view_.size(), 0);
  view_.insert(view_.end(), html.begin(), html.end());
  Changed(TRefresh::Scheduled);
}

bool TConversation::ReplaceElement(std::string_view key, std::string_view html, bool by_link) {
  const std::string k(key);
  if (by_link) {
    const std::string link = "href=\"" + k;
    // Link lookups search from the oldest line. An empty `html` removes the whole line, and the
    // refresh is immediate.
    for (auto it = view_.begin(); it != view_.end(); ++it) {
      if (FindKeyed(*it, link) == std::string::npos) continue;
      Edited(size_t(it - view_.begin()), 1);
      if (html.empty()) {
        view_.erase(it);
      } else {
        *it = html;
      }
      Changed(TRefresh::Immediate);
      return true;
    }
    return false;
  }
  const std::string anchor = "<a href=\"" + k, div = "<div id=\"" + k;
  // Key lookups search from the newest line. An anchor is replaced tags and all, while a div keeps
  // its tags and gets only its content replaced.
  for (auto it = view_.rbegin(); it != view_.rend(); ++it) {
    std::string& line = *it;
    if (size_t at = FindKeyed(line, anchor); at != std::string::npos) {
      const size_t close = line.find("</a>", at);
      if (close == std::string::npos) continue;
      line.replace(at, close + 4 - at, html);
      // The forward index of reverse position `it` is rend-it-1. It must be recorded before the
      // erase, because `Edited` reads the current size.
      Edited(size_t(view_.rend() - it) - 1, 1);
      // `std::next(it).base()` is the forward iterator of the same element.
      if (line.empty()) view_.erase(std::next(it).base());
      Changed(TRefresh::Scheduled, true);
      return true;
    }
    if (size_t at = FindKeyed(line, div); at != std::string::npos) {
      const size_t open_end = line.find('>', at);
      const size_t close = open_end == std::string::npos ? open_end : line.find("</div>", open_end);
      if (close == std::string::npos) continue;
      line.replace(open_end + 1, close - open_end - 1, html);
      Edited(size_t(view_.rend() - it) - 1, 1);
      Changed(TRefresh::Scheduled, true);
      return true;
    }
  }
  return false;
}

std::string TConversation::Document() const {
  std::string doc;
  for (size_t i = 0; i < view_.size(); ++i) {
    if (i) doc += "\r\n";
    doc += view_[i];
  }
  // The lines are joined with CRLF and then every CRLF is removed, so the view receives one string
  // with no CRLF pairs in it.
  return look::ReplaceAll(std::move(doc), "\r\n", "", false);
}

TRefreshPlan TConversation::TakeRefresh(bool has_selection) {
  TRefreshPlan plan;
  plan.First = std::min(first_changed_, view_.size());
  plan.Kept = std::min(kept_, view_.size() - plan.First);
  // Resetting to the size means the next `Edited` narrows from "nothing changed". The initial
  // zeros make the first refresh reload everything.
  first_changed_ = kept_ = view_.size();
  plan.KeepSelection = has_selection;
  plan.KeepScroll = !has_selection && in_place_;
  plan.FollowEnd = !has_selection && !in_place_;
  pending_ = false;
  in_place_ = false;
  return plan;
}

void TConversation::Changed(TRefresh how, bool in_place) {
  // A rewrite in place keeps the scroll only while nothing else waits to be shown.
  in_place_ = in_place && (!pending_ || in_place_);
  pending_ = true;
  if (OnChanged) OnChanged(how);
}

void TConversation::Edited(size_t at, size_t removed) {
  first_changed_ = std::min(first_changed_, at);
  kept_ = std::min(kept_, view_.size() - at - removed);
}

void TConversation::TrimRecent() {
  TrimRecentLines(recent_);
}

}  // namespace quillet::chat
