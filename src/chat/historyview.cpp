/*
 * Helpers for the event list and the history browser. Filter-menu keys map to TEventFilter flags
 * through member pointers. Event rows get their picture, time and message texts. HistoryTarget and
 * FindLogFile locate an event's log by month folder, bare-JID file name and day key. AnchorDays
 * lets the view scroll to a day section. EmptyEventsPage fills the skin template with links whose
 * hrefs ParseEventLink maps back to actions.
 */
#include "chat/historyview.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "xml/xmlobject.h"

namespace quillet::chat {
namespace {

// Every occurrence of `key`, without regard to ASCII case, as the skin's templates are filled.
std::string Replace(std::string text, std::string_view key, std::string_view value) {
  // Compares through tolower on unsigned char, so bytes above 127 are not passed as negative
  // values.
  const auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  for (auto at = std::search(text.begin(), text.end(), key.begin(), key.end(), same);
       at != text.end();) {
    const size_t pos = size_t(at - text.begin());
    text.replace(pos, key.size(), value);
    // The search resumes after the inserted value. A value that contains the key is therefore not
    // replaced again and cannot loop forever.
    at = std::search(text.begin() + std::ptrdiff_t(pos + value.size()), text.end(), key.begin(),
                     key.end(), same);
  }
  return text;
}

}  // namespace

const std::vector<THistoryFilterItem>& HistoryFilterItems() {
  // Built once on first use; the vector's order is the menu's order.
  static const std::vector<THistoryFilterItem> kItems = {
      {"fmHistory.mtalk", &TEventFilter::Talk},
      {"fmHistory.mfile", &TEventFilter::File},
      {"fmHistory.mvideo", &TEventFilter::Video},
      {"fmHistory.maudio", &TEventFilter::Audio},
  };
  return kItems;
}

bool SetFilterItem(TEventFilter& filter, std::string_view key, bool on) {
  for (const THistoryFilterItem& item : HistoryFilterItems()) {
    if (key == item.Key) {
      // Sets whichever TEventFilter member the item points to.
      filter.*item.Flag = on;
      return true;
    }
  }
  return false;
}

int EventImageIndex(int type) {
  switch (type) {
    case etFileSent:
    case etFileReceived:
      return eiSendFile;
    case etRoom:
      return eiHistory;
    case etChat:
      return eiChat;
    default:
      // Any type not listed above falls back to the info picture.
      return eiInfo;  // calls, video included
  }
}

std::string EventTimeText(double date) {
  const TLocalTime t = FromDateTimeNumber(date);
  char text[32];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute);
  return text;
}

std::string EventMessageText(const TEvent& e, const TEventFilter& texts) {
  // The file prefix is added only when the language supplies its text; otherwise the bare message
  // is shown.
  if (e.Typ == etFileSent && !texts.SentFile.empty()) return texts.SentFile + ": " + e.Message;
  if (e.Typ == etFileReceived && !texts.RecvdFile.empty()) {
    return texts.RecvdFile + ": " + e.Message;
  }
  return e.Message;
}

THistoryTarget HistoryTarget(std::string_view jid, double date) {
  const TLocalTime t = FromDateTimeNumber(date);
  char key[16];
  std::snprintf(key, sizeof key, "%04d-%02d-%02d", t.Year, t.Month, t.Day);
  // Everything from '/' on is dropped, so all resources of a JID share one log. When the JID has
  // no '/', find returns npos and substr keeps the whole JID.
  return {MonthFolderName(t.Year, t.Month), LogFileName(jid.substr(0, jid.find('/'))), key};
}

std::optional<size_t> FindLogFile(const std::vector<std::string>& files, std::string_view jid) {
  const std::string name = LogFileName(jid.substr(0, jid.find('/')));
  for (size_t i = 0; i < files.size(); ++i) {
    // Exact comparison with either extension; the first file in list order wins.
    if (files[i] == name + ".htm" || files[i] == name + ".html") return i;
  }
  return std::nullopt;
}

std::optional<size_t> FindDay(const THistoryMonth& month, std::string_view key) {
  // An empty key matches nothing, even a day whose key is empty.
  if (key.empty()) return std::nullopt;
  for (size_t i = 0; i < month.Days.size(); ++i) {
    if (month.Days[i].Key == key) return i;
  }
  return std::nullopt;
}

std::string DayAnchor(std::string_view key) {
  return "day" + std::string(key);
}

std::string AnchorDays(std::string text) {
  constexpr size_t kKey = 10;  // YYYY-MM-DD
  for (size_t at = text.find(kSessionStart); at != std::string::npos;
       at = text.find(kSessionStart, at + 1)) {
    const size_t key_at = at + kSessionStart.size();
    const std::string key = text.substr(key_at, kKey);
    const bool date = key.size() == kKey && std::all_of(key.begin(), key.end(), [](char c) {
                        return c == '-' || (c >= '0' && c <= '9');
                      });
    const size_t end = text.find('>', key_at);
    // The ten characters after the marker must be digits or dashes, and a '>' must follow.
    // Otherwise this marker is left without an anchor.
    if (!date || end == std::string::npos) continue;
    // The anchor goes right after the '>' that ends the tag holding the marker.
    text.insert(end + 1, "<a name=\"" + DayAnchor(key) + "\"></a>");
  }
  return text;
}

std::string EmptyEventsPage(std::string tmpl, uint32_t line_color,
                            const std::function<std::string(std::string_view)>& text) {
  const auto link = [&](const char* url, const char* key) {
    return "<a style=\"color: #F90000;\" href=\"#" + std::string(url) + "\">" +
           xml::EscapeXML(text(key)) + "</a>";
  };
  const auto line = [&](const char* key) {
    // The language text is escaped before the placeholders are replaced, so the link markup put in
    // afterwards stays markup.
    std::string s = xml::EscapeXML(text(key));
    s = Replace(std::move(s), "%nesettings%", link("set", "nesettings"));
    s = Replace(std::move(s), "%nehelp%", link("hlp", "nehelp"));
    return Replace(std::move(s), "%nechat%", link("cht", "nechat"));
  };
  // The skin keeps colours as R + G x 256 + B x 65536.
  char color[8];
  // Example: 255 (pure red in the skin's order) becomes "#FF0000". Each component is masked to one
  // byte, so the result always fits in the eight-byte buffer.
  std::snprintf(color, sizeof color, "#%02X%02X%02X", line_color & 0xFF, (line_color >> 8) & 0xFF,
                (line_color >> 16) & 0xFF);
  tmpl = Replace(std::move(tmpl), "%bordercolor%", color);
  tmpl = Replace(std::move(tmpl), "%noevent%", line("noevent"));
  tmpl = Replace(std::move(tmpl), "%line1%", line("noevent1"));
  return Replace(std::move(tmpl), "%line2%", line("noevent2"));
}

TEventLink ParseEventLink(std::string_view href) {
  if (href == "#set") return TEventLink::Settings;
  if (href == "#hlp") return TEventLink::Help;
  if (href == "#cht") return TEventLink::Chat;
  // Exact, case-sensitive comparison with the three hrefs that EmptyEventsPage writes; anything
  // else is None.
  return TEventLink::None;
}

}  // namespace quillet::chat
