// Messages, chat states, nudges, service discovery and the version answer.
#include <cstdio>
#include <ctime>

#include "xml/registry.h"
#include "xmpp/xmpp.h"

namespace quillet::xmpp {

using xml::EscapeXML;
using xml::TXMLHandler;
using xml::TXMLObject;

namespace {

// Namespace a chat-state child must carry before HandleMessage reports it.
constexpr std::string_view kChatStatesNs = "http://jabber.org/protocol/chatstates";
// Indexed by TChatStates value in SendChatState and in HandleMessage, which loops from csActive to
// csGone, so the order of names must follow that enum.
const char* const kStateNames[] = {nullptr, "active", "composing", "paused", "inactive", "gone"};

// Days from 1899-12-30 (the date-time epoch the stamps are kept in) to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Reads exactly `n` decimal digits from `pos` into `out`: Digits("2007-01", 5, 2, m) sets m to 1.
// It fails when the span runs past the end or holds a non-digit, and `out` may then hold a partial
// value, so callers check the result first.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Turns a delay stamp into local time as days since 1899-12-30, with the time of day as the
// fraction. Anything it cannot parse gives 0, which callers read as no stamp.
double DelayStampToLocal(std::string_view s) {
  int y, mo, d, h, mi, sec;
  size_t rest;
  // The form is chosen by separator positions alone: the compact form has 'T' at index 8, the
  // extended one '-' at 4 and 7 and 'T' at 10.
  if (s.size() >= 17 && s[8] == 'T' && s[11] == ':') {
    // Compact form: 20070101T12:00:00
    if (!Digits(s, 0, 4, y) || !Digits(s, 4, 2, mo) || !Digits(s, 6, 2, d) || !Digits(s, 9, 2, h) ||
        !Digits(s, 12, 2, mi) || s[14] != ':' || !Digits(s, 15, 2, sec)) {
      return 0;
    }
    rest = 17;
  } else if (s.size() >= 19 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' &&
             s[16] == ':') {
    // Extended form: 2007-01-01T12:00:00[.fraction](Z|+hh:mm|-hh:mm)
    if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) ||
        !Digits(s, 11, 2, h) || !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, sec)) {
      return 0;
    }
    rest = 19;
  } else {
    return 0;
  }
  // Range checks only: a day such as February 31 passes and is normalised by timegm, and a seconds
  // value of 60 allows a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return 0;
  double fraction = 0;
  // Optional fractional seconds: ".25" adds 0.25 s, while a dot with no digit after it rejects the
  // whole stamp.
  if (rest < s.size() && s[rest] == '.') {
    double scale = 0.1;
    size_t i = rest + 1;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      fraction += (s[i] - '0') * scale;
    if (i == rest + 1) return 0;
    rest = i;
  }
  long offset_s = 0;
  std::string_view zone = s.substr(rest);
  // Only a compact stamp of exactly 17 characters may omit the zone, and it then counts as UTC; an
  // extended stamp needs Z or an offset.
  if (zone == "Z" || (zone.empty() && s.size() == 17)) {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!Digits(zone, 1, 2, oh) || !Digits(zone, 4, 2, om)) return 0;
    // Offset in seconds east of UTC: "+02:00" gives 7200 and "-05:30" gives -19800.
    offset_s = (oh * 3600L + om * 60L) * (zone[0] == '+' ? 1 : -1);
  } else {
    return 0;
  }
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = sec;
  // timegm reads the fields as UTC; subtracting the offset turns wall time into UTC, so
  // 12:00:00+02:00 becomes 10:00:00Z.
  time_t utc = timegm(&t) - offset_s;
  std::tm local{};
  localtime_r(&utc, &local);
  // Adds the local zone's offset at that instant back on, giving local wall time: UTC time 0 in a
  // zone one hour east gives 25569 + 3600/86400, about 25569.0417.
  return kUnixEpochDays + (double(utc) + fraction + double(local.tm_gmtoff)) / 86400.0;
}

bool SameJid(std::string_view wanted, std::string_view seen) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const size_t ws = wanted.find('/'), ss = seen.find('/');
  const std::string_view wb = wanted.substr(0, ws), sb = seen.substr(0, ss);
  if (wb.size() != sb.size() || !std::equal(wb.begin(), wb.end(), sb.begin(),
                                            [&](char a, char b) { return lower(a) == lower(b); })) {
    return false;
  }
  if (ws == std::string_view::npos) return true;
  // Both substrings keep their slash, so this compares the resources.
  return ss != std::string_view::npos && wanted.substr(ws) == seen.substr(ss);
}

// Takes the stamp from a urn:xmpp:delay child wherever it stands; otherwise from the last
// jabber:x:delay child. The result is 0 when neither is present or when the chosen stamp does not
// parse.
double MessageDelayStamp(const TXMLObject& m) {
  double stamp = 0;
  // Offline messages and room history carry the current form; older servers the legacy one.
  for (const auto& c : m.Children()) {
    const std::string& ns = c->GetAttribute("xmlns");
    if ((c->Name == "delay" && ns == "urn:xmpp:delay") ||
        (c->Name == "x" && ns == "jabber:x:delay")) {
      stamp = DelayStampToLocal(c->Attr("stamp"));
      if (c->Name == "delay") break;
    }
  }
  return stamp;
}

// Wraps `text` in an XHTML-IM body whose single span carries the font as inline CSS.
std::string FontToXHTML(const TFontSpec& f, std::string_view text) {
  char color[8];
  // The low byte of Color becomes the first hex pair: 0x00FF8000 gives "0080FF". Each part is
  // masked to one byte, so the text is always six digits plus the terminator.
  std::snprintf(color, sizeof color, "%02X%02X%02X", f.Color & 0xFF, (f.Color >> 8) & 0xFF,
                (f.Color >> 16) & 0xFF);
  std::string out =
      "<html xmlns=\"http://jabber.org/protocol/xhtml-im\"><body "
      "xmlns=\"http://www.w3.org/1999/xhtml\"><span style=\"";
  out += std::string("font-weight: ") + (f.Bold ? "bold;" : "normal;");
  out += std::string("font-style: ") + (f.Italic ? "italic;" : "normal;");
  // Both decorations share one property, e.g. "text-decoration: underline line-through;".
  if (f.Underline || f.StrikeOut) {
    out += "text-decoration:";
    if (f.Underline) out += " underline";
    if (f.StrikeOut) out += " line-through";
    out += ";";
  }
  out += "font-size: " + std::to_string(f.Size) + "pt; ";
  out += std::string("color: #") + color + "; ";
  out += "font-family: " + EscapeXML(f.Name) + "; ";
  out += "\">";
  std::string line;
  bool first = true;
  auto flush = [&] {
    if (!first) out += "<br/>";
    first = false;
    out += EscapeXML(line);
    line.clear();
  };
  // '\n' is dropped and '\r' ends a line, so "a\r\nb" and "a\rb" both give "a<br/>b", while "a\nb"
  // gives "ab".
  for (char c : text) {
    if (c == '\n') continue;
    if (c == '\r') {
      flush();
    } else {
      line += c;
    }
  }
  // The last line is always flushed, so empty text still yields an empty span.
  flush();
  out += "</span></body></html>";
  return out;
}

// ---- sending ----

void TXMPP::SendChatMessage(const std::string& to, const std::string& text, const TFontSpec& font,
                            const std::string& extra) {
  // The plain body and the XHTML copy come from the same text; `extra` is appended unescaped
  // inside the message.
  SendXML("<message to=\"" + EscapeXML(to) + "\" type=\"chat\"><body>" + EscapeXML(text) +
          "</body>" + FontToXHTML(font, text) + extra + "</message>");
}

void TXMPP::SendNudge(const std::string& to, const std::string& text) {
  SendXML("<message to=\"" + EscapeXML(to) + "\" type=\"chat\"><body>" + EscapeXML(text) +
          "</body><nudge xmlns=\"" + std::string(kNudgeNs) + "\"/></message>");
}

void TXMPP::SendChatState(const std::string& to, TChatStates state) {
  // csNone is refused because there is no element name to send for it.
  if (state == csNone) throw EXMPPException("no chat state to send");
  SendXML("<message to=\"" + EscapeXML(to) + "\" type=\"chat\"><" + kStateNames[state] +
          " xmlns=\"http://jabber.org/protocol/chatstates\"/></message>");
}

// ---- inbound ----

void TXMPP::HandleMessage(TXMLObject& m) {
  // A from without '/' gives the whole address as `jid` and an empty resource.
  const std::string from = m.Attr("from");
  const size_t slash = from.find('/');
  const std::string jid = from.substr(0, slash);
  const std::string resource = slash == std::string::npos ? std::string() : from.substr(slash + 1);
  if (OnChatState) {
    // Only the first chat state found, in table order, is reported, and it is reported even when
    // the message also has a body.
    for (int st = csActive; st <= csGone; ++st) {
      const TXMLObject* c = m.FindChild(kStateNames[st]);
      if (c && c->GetAttribute("xmlns") == kChatStatesNs) {
        OnChatState(jid, resource, TChatStates(st));
        break;
      }
    }
  }
  const TXMLObject* nudge = m.FindChild("nudge");
  // A nudge counts only with its namespace and on a chat message. It then goes neither to
  // listeners nor to OnMessage.
  if (nudge && nudge->GetAttribute("xmlns") == kNudgeNs && m.GetAttribute("type") == "chat") {
    if (OnNudge) OnNudge(jid, resource);
    return;
  }
  // Without an OnMessage handler the listeners are not notified either.
  if (!OnMessage) return;
  TXMPPMessageRec rec;
  rec.Jid = jid;
  rec.Resource = resource;
  rec.MsgType = m.GetAttribute("type");
  if (const TXMLObject* e = m.FindChild("subject")) rec.Subject = e->Text;
  if (const TXMLObject* e = m.FindChild("body")) rec.Body = e->Text;
  if (const TXMLObject* e = xml::FindXML(&m, kXhtmlBodyPath)) rec.XHTML = e->Text;
  if (const TXMLObject* e = m.FindChild("sound")) rec.Sound = e->Text;
  rec.Stamp = MessageDelayStamp(m);
  // Listeners see every parsed message, including one with only a subject or a chat state;
  // OnMessage gets only those with a body or XHTML.
  NotifyListeners(kListenMessage, &rec, &m);
  if (!rec.Body.empty() || !rec.XHTML.empty()) OnMessage(&rec);
}

// An answer whose sender FromServer rejects is ignored and leaves the handler registered.
void TXMPP::HandleDiscoItems(TXMLObject& iq) {
  if (!FromServer(iq, domain_)) return;
  registry_.UnregisterXML(IdPath(disco_items_id_), TXMLHandler::Of<&TXMPP::HandleDiscoItems>(this));
  // The handler is dropped before the type is checked, so an error answer also ends the wait.
  if (iq.GetAttribute("type") != "result") return;
  const TXMLObject* query = iq.FindChild("query");
  if (!query) return;
  for (const auto& item : query->Children()) {
    if (item->Name != "item") continue;
    const std::string jid = item->Attr("jid");
    if (jid.empty()) continue;
    AddServiceJid(jid);
    // Each item gets its own id, registered and mapped to the item's JID before the request goes
    // out, so HandleDiscoInfo can tell whose answer it is.
    std::string id = NextId();
    registry_.RegisterXML(IdPath(id), TXMLHandler::Of<&TXMPP::HandleDiscoInfo>(this));
    disco_info_to_[id] = jid;
    SendXML("<iq type=\"get\" to=\"" + EscapeXML(jid) + "\" id=\"" + id +
            "\"><query xmlns=\"http://jabber.org/protocol/disco#info\"/></iq>");
  }
}

void TXMPP::HandleDiscoInfo(TXMLObject& iq) {
  auto asked = disco_info_to_.find(iq.GetAttribute("id"));
  // An answer counts only for an id we asked, and only from the JID it was asked of; any other
  // answer leaves the entry and the handler in place.
  if (asked == disco_info_to_.end() || !FromServer(iq, asked->second)) return;
  disco_info_to_.erase(asked);
  registry_.UnregisterXML(IdPath(iq.GetAttribute("id")),
                          TXMLHandler::Of<&TXMPP::HandleDiscoInfo>(this));
  if (iq.GetAttribute("type") != "result") return;
  // Extensions see the clone owned by service_info_. The loop runs over a copy of extensions_, so
  // an extension may change that list meanwhile.
  service_info_.push_back(iq.Clone());
  TXMLObject& copy = *service_info_.back();
  for (TXMPPExtension* e : std::vector(extensions_)) e->DoServiceInfo(copy);
}

// Builds the answer from a clone of the request, so its id and query element carry over, then adds
// our identity and features.
void TXMPP::HandleDiscoInfoRequest(TXMLObject& query) {
  TXMLObject* request = query.Parent();
  if (!request) return;
  auto answer = request->Clone();
  answer->SetAttribute("to", request->GetAttribute("from"));
  answer->SetAttribute("from", "");
  answer->SetAttribute("type", "result");
  xml::EncodeParsedTree(*answer);
  TXMLObject* q = answer->FindChild("query");
  TXMLObject* identity = q->AddChild("identity");
  identity->SetAttribute("category", "client");
  identity->SetAttribute("type", "pc");
  std::vector<std::string> features = {"http://jabber.org/protocol/disco#info",
                                       "jabber:iq:version",
                                       std::string(kChatStatesNs),
                                       std::string(kVideoNs),
                                       std::string(kNudgeNs),
                                       std::string(kSoundNs),
                                       std::string(kSoundClipNs)};
  // Each extension's DoGetFeatures adds names after the built-in ones.
  for (TXMPPExtension* e : std::vector(extensions_)) {
    std::vector<std::string> more;
    e->DoGetFeatures(more);
    features.insert(features.end(), more.begin(), more.end());
  }
  for (const auto& f : features) q->AddChild("feature")->SetAttribute("var", EscapeXML(f));
  SendXML(answer->GetXML());
  // Marks the request answered, as HandleRoster does so that it is not answered with an error.
  request->SetAttribute("type", "result");
}

// Answers with name, version and OS, which OnVersion may change first; an empty field is left out.
void TXMPP::HandleVersionRequest(TXMLObject& query) {
  TXMLObject* request = query.Parent();
  if (!request) return;
  request->SetAttribute("type", "result");
  std::string name = "quillet1", version = QUILLET_VERSION, os = "Linux";
  if (OnVersion) OnVersion(name, version, os);
  std::string answer =
      "<iq type=\"result\" to=\"" + xml::AttributeForSending(request->GetAttribute("from")) + "\"";
  // The id is echoed only when the request had one.
  if (const std::string& id = request->GetAttribute("id"); !id.empty()) {
    answer += " id=\"" + xml::AttributeForSending(id) + "\"";
  }
  answer += "><query xmlns=\"jabber:iq:version\">";
  if (!name.empty()) answer += "<name>" + EscapeXML(name) + "</name>";
  if (!version.empty()) answer += "<version>" + EscapeXML(version) + "</version>";
  if (!os.empty()) answer += "<os>" + EscapeXML(os) + "</os>";
  SendXML(answer + "</query></iq>");
}

}  // namespace quillet::xmpp
