/*
 * Shows one conversation's file transfers as HTML blocks and drives them through the file engine.
 * Sends and incoming offers each add a block named after the stream id and a record in transfers_.
 * Status reports from the engine then swap the block's links, move the progress and end the
 * record, while clicks on the links accept or cancel. Once a record is done, later reports and
 * clicks leave it alone. Peers, ActiveCount and BreakAll act on the window's full JID and on every
 * peer that still has an open transfer here.
 */
#include "chat/chatfiles.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "chat/chatwindow.h"
#include "chat/conversation.h"
#include "chat/eventfile.h"
#include "look/langmanager.h"
#include "look/skin.h"
#include "xml/xmlobject.h"

namespace quillet::chat {

namespace fs = std::filesystem;

namespace {

// Path and text are escaped; the prefix goes in as given.
std::string Anchor(std::string_view prefix, std::string_view path, std::string_view text) {
  return "<a href=\"" + std::string(prefix) + xml::EscapeXML(path) +
         "\" style=\"color: #DE1D26;\">" + xml::EscapeXML(text) + "</a>";
}

// Stream ids come from peers: in the document they are escaped like any attribute value.
std::string Key(std::string_view prefix, const std::string& sid) {
  return std::string(prefix) + xml::EscapeXML(sid);
}

}  // namespace

std::string FileLinkHtml(std::string_view path, std::string_view name) {
  // Links starting with "#*" are not transfer links: Link returns false for them.
  return Anchor("#*f", path, name);
}

TChatFiles::TChatFiles(TChatWindow& window, TConversation& conversation, IFileEngine& engine,
                       const look::TSkinData& skin, const look::TLangManager& lang)
    : window_(window), conversation_(conversation), engine_(engine), skin_(skin), lang_(lang) {}

std::string TChatFiles::Text(std::string_view key) const {
  // Language texts are escaped because they go into the HTML.
  return xml::EscapeXML(lang_.GetText(key));
}

void TChatFiles::SendFiles(const std::vector<std::string>& paths) {
  // The file button of an offline contact asks with no files: the notice says why not.
  if (!IsOnlineShow(window_.Show())) {
    conversation_.AddSystemMessage(0, lang_.GetText("bdyofflinefile"));
    return;
  }
  for (const std::string& path : paths) {
    // An id of at most one character means the engine refused the file. kIncompatiblePeer gets its
    // own notice and any other such id the open error, and then the next path is tried.
    const std::string sid = engine_.SendFile(window_.FullJid(), path);
    if (sid.size() <= 1) {
      conversation_.AddSystemMessage(
          1, lang_.GetText(sid == IFileEngine::kIncompatiblePeer ? "incompatiblepeer"
                                                                 : "fileopenerror"));
      continue;
    }
    std::error_code ec;
    // An unreadable size is shown as 0.
    const auto size = fs::file_size(path, ec);
    TTransfer t{.name = fs::path(path).filename().string(),
                .path = path,
                .peer = window_.FullJid(),
                .size = ec ? 0 : int64_t(size),
                .outgoing = true};
    // The block is added before the record is moved into the map.
    AddBlock(sid, t);
    transfers_[sid] = std::move(t);
  }
}

void TChatFiles::SendPasted(const std::vector<std::string>& paths) {
  // Pasting sends at most kMaxPasted paths, taken from the front.
  SendFiles({paths.begin(), paths.begin() + std::min(paths.size(), kMaxPasted)});
}

void TChatFiles::Offered(const std::string& sid, const std::string& filename, int64_t size,
                         const std::string& from) {
  // Offers with no id, or with an id already held, are ignored.
  if (sid.empty() || Holds(sid)) return;
  // Only the last path component of the peer's file name is kept; a missing sender becomes the
  // window's full JID.
  TTransfer t{.name = fs::path(filename).filename().string(),
              .peer = from.empty() ? window_.FullJid() : from,
              .size = size};
  AddBlock(sid, t);
  transfers_[sid] = std::move(t);
  // A pop-up is asked for only while nothing has been said in the window yet.
  if (window_.NothingSaid() && OnOfferPopup) OnOfferPopup(sid);
}

void TChatFiles::AddBlock(const std::string& sid, const TTransfer& t) {
  // The size shows in whole kilobytes by integer division: 1500 bytes shows as 1 kb.
  const std::string info = "\"" + xml::EscapeXML(t.name) + "\" (" + std::to_string(t.size / 1024) +
                           " kb)<br/>" + Text(t.outgoing ? "sending" : "receiving");
  const std::vector<std::string> actions =
      t.outgoing ? std::vector{Text("cancel")} : std::vector{Text("accept"), Text("reject")};
  conversation_.AddViewLines(
      skin_.FormatFileBlock(!t.outgoing, xml::EscapeXML(sid), info, actions));
}

void TChatFiles::ReplaceLinks(const std::string& sid, const std::string& html) {
  // Sends and accepted offers hold a cancel link, offers still the accept link.
  if (!conversation_.ReplaceElement(Key("#c", sid), html, true))
    conversation_.ReplaceElement(Key("#a", sid), html, true);
}

void TChatFiles::Status(const std::string& sid, int64_t value) {
  // Reports for unknown or finished transfers are dropped.
  auto it = transfers_.find(sid);
  if (it == transfers_.end() || it->second.done) return;
  TTransfer& t = it->second;
  if (value > 0) {
    // Positive values are bytes moved, capped at the size, so 500 of 2000 bytes is a quarter of
    // kProgressScale; a size of 0 counts as complete.
    const int percent =
        t.size > 0 ? int(std::min(value, t.size) * kProgressScale / t.size) : kProgressScale;
    // Only a change in the scaled value reaches OnProgress.
    if (percent == t.percent) return;
    t.percent = percent;
    if (OnProgress) OnProgress(sid);
    return;
  }
  // Values of zero and below are states, not byte counts.
  switch (value) {
    case kFileConnecting:
      // Connecting swaps the links for a progress bar with a cancel link.
      ReplaceLinks(sid, skin_.FormatProgressBlock(xml::EscapeXML(sid), Text("cancel")));
      break;
    case kFileCanceled:
      // A canceled send was declined by the peer; a canceled offer was called off by the sender.
      t.done = true;
      ReplaceLinks(sid, Text(t.outgoing ? "filetransferdeclined" : "filetransfercanceled"));
      break;
    case kFileSuccess:
    case kFileSaved:
      Finished(sid, t);
      break;
    case kFileFailed:
      Failed(sid, t, "transferfail");
      break;
    case kFileInfected:
      Failed(sid, t, "recvirinfected");
      break;
    case kFileDroped:
      Failed(sid, t, "fcnotcheckcanceled");
      break;
    default:  // still waiting for an answer
      break;
  }
}

void TChatFiles::Finished(const std::string& sid, TTransfer& t) {
  t.done = true;
  t.percent = kProgressScale;
  // Received files use the engine's saved path, or the file name when the engine gives none.
  std::string path = t.outgoing ? t.path : engine_.ReceivedPath(sid);
  if (path.empty()) path = t.name;
  const std::string link = FileLinkHtml(path, t.name);
  conversation_.AddHistoryLine(
      look::ReplaceAll(skin_.GetTemplate("loginfo"), "%message%",
                       Text(t.outgoing ? "sentfile" : "recvdfile") + ": " + link));
  // The file event is recorded only when the window has an event list.
  if (window_.Events) {
    window_.Events->AddEvent(t.outgoing ? etFileSent : etFileReceived, window_.Jid(), path,
                             window_.DisplayName(), window_.LocalNow());
  }
  // A send's links become a success note; a receive's links become open-file and open-folder
  // links.
  ReplaceLinks(sid, t.outgoing ? Text("hsendsuccess")
                               : Anchor("#*f", path, lang_.GetText("open")) + "&nbsp;&nbsp;" +
                                     Anchor("#*m", path, lang_.GetText("openfolder")));
  conversation_.AddSystemHtml(
      0, look::ReplaceAll(Text(t.outgoing ? "sendsuccess" : "rcvsuccess"), "%file%", link));
}

void TChatFiles::Failed(const std::string& sid, TTransfer& t, const char* links_text) {
  // Marked done so that later reports are ignored.
  t.done = true;
  ReplaceLinks(sid, Text(links_text));
  conversation_.AddSystemHtml(1, look::ReplaceAll(Text(t.outgoing ? "sendfail" : "rcvfail"),
                                                  "%file%", xml::EscapeXML(t.name)));
}

std::optional<int> TChatFiles::Progress(const std::string& sid) const {
  auto it = transfers_.find(sid);
  // Unknown ids give nullopt; finished ones keep their last value.
  if (it == transfers_.end()) return std::nullopt;
  return it->second.percent;
}

bool TChatFiles::Link(std::string_view href) {
  // Only #a, #d and #c links are handled here; any other href gives false so that the caller
  // handles it.
  if (href.size() < 2 || href[0] != '#') return false;
  const char kind = href[1];
  if (kind != 'a' && kind != 'd' && kind != 'c') return false;
  const std::string sid(href.substr(2));
  auto it = transfers_.find(sid);
  // A known link kind with an unknown or finished id is consumed without action.
  if (it == transfers_.end() || it->second.done) return true;
  TTransfer& t = it->second;
  if (kind == 'a') {
    // Accepting one's own send does nothing.
    if (t.outgoing) return true;
    conversation_.ReplaceElement(
        Key("#a", sid), skin_.FormatProgressBlock(xml::EscapeXML(sid), Text("cancel")), true);
    // The offer's accept link becomes a progress bar before the engine is told.
    engine_.AcceptFile(sid);
    return true;
  }
  // Final before the core reports it: its "canceled" then finds the line marked already.
  t.done = true;
  // Both #d and #c end here, so rejecting an offer and cancelling a transfer reach the engine the
  // same way.
  ReplaceLinks(sid, Text("canceled"));
  engine_.CancelTransfer(sid);
  return true;
}

std::vector<std::string> TChatFiles::Peers() const {
  // A window bound to no resource holds transfers with several resources of the contact.
  std::set<std::string> peers{window_.FullJid()};
  for (const auto& [sid, t] : transfers_)
    if (!t.done) peers.insert(t.peer);
  return {peers.begin(), peers.end()};
}

int TChatFiles::ActiveCount() const {
  int count = 0;
  // The engine's counts are summed over those peers.
  for (const std::string& peer : Peers()) count += engine_.ActiveTransfers(peer);
  return count;
}

void TChatFiles::BreakAll() {
  for (const std::string& peer : Peers()) engine_.BreakTransfers(peer);
}

}  // namespace quillet::chat
