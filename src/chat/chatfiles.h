// TChatFiles: the file transfers of one conversation window, without widgets. It hands
// files to the core, shows offers, progress and results as blocks and notices in the
// conversation, answers the block's links, and records finished transfers in the history
// log and the conversation events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/filestates.h"

namespace quillet::look {
class TSkinData;
class TLangManager;
}  // namespace quillet::look

namespace quillet::chat {

class TChatWindow;
class TConversation;

// The core's side of file transfers.
class IFileEngine {
 public:
  // One-character answers of SendFile.
  static constexpr std::string_view kIncompatiblePeer = "1";
  static constexpr std::string_view kUnreadableFile = "2";

  virtual ~IFileEngine() = default;
  // Offers the file; the stream id, or one of the answers above.
  virtual std::string SendFile(const std::string& full_jid, const std::string& path) = 0;
  virtual bool AcceptFile(const std::string& sid) = 0;
  // Declines an offer or breaks off a transfer.
  virtual bool CancelTransfer(const std::string& sid) = 0;
  // Transfers with that full JID that are moving bytes.
  virtual int ActiveTransfers(const std::string& full_jid) = 0;
  virtual void BreakTransfers(const std::string& full_jid) = 0;
  // Where a received file was stored (empty when it is not known).
  virtual std::string ReceivedPath(const std::string& sid) = 0;
};

class TChatFiles {
 public:
  // The first files pasted from the clipboard that are sent.
  static constexpr size_t kMaxPasted = 4;
  // Progress runs on a 0..200 scale, as the skin's progress pictures do.
  static constexpr int kProgressScale = 200;

  TChatFiles(TChatWindow& window, TConversation& conversation, IFileEngine& engine,
             const look::TSkinData& skin, const look::TLangManager& lang);

  // The progress picture of that transfer is to be drawn again.
  std::function<void(const std::string& sid)> OnProgress;
  // An offer arrived while nothing was said yet: the widget shows the `filesent` pop-up.
  std::function<void(const std::string& sid)> OnOfferPopup;

  // The file button, dropped files: each one offered to the contact; an offline contact
  // gets none (the notice says so, for an empty list too).
  void SendFiles(const std::vector<std::string>& paths);
  // Files pasted from the clipboard: only the first kMaxPasted.
  void SendPasted(const std::vector<std::string>& paths);
  // An offer from the contact; `from` is the offering full JID when it differs from the
  // window's (a window bound to no resource).
  void Offered(const std::string& sid, const std::string& filename, int64_t size,
               const std::string& from = {});
  // Bytes moved (above zero) or a state of filestates.h. Statuses after a final one, and
  // of streams this window does not hold, change nothing.
  void Status(const std::string& sid, int64_t value);
  // The stored percentage (0..kProgressScale); nullopt for a stream not held here.
  std::optional<int> Progress(const std::string& sid) const;
  // "#a", "#d" and "#c" + sid; false for any other link.
  bool Link(std::string_view href);
  bool Holds(const std::string& sid) const { return transfers_.count(sid) != 0; }

  // Closing the window: transfers with the contact still moving bytes, and breaking them.
  int ActiveCount() const;
  void BreakAll();

 private:
  struct TTransfer {
    std::string name = {};  // the base name shown
    std::string path = {};  // the file sent (outgoing)
    std::string peer = {};  // full JID
    int64_t size = 0;
    bool outgoing = false;
    bool done = false;
    int percent = 0;
  };

  void AddBlock(const std::string& sid, const TTransfer& t);
  // Rewrites the line holding the transfer's links (before or after an accept).
  void ReplaceLinks(const std::string& sid, const std::string& html);
  void Finished(const std::string& sid, TTransfer& t);
  void Failed(const std::string& sid, TTransfer& t, const char* links_text);
  std::string Text(std::string_view key) const;
  std::vector<std::string> Peers() const;

  TChatWindow& window_;
  TConversation& conversation_;
  IFileEngine& engine_;
  const look::TSkinData& skin_;
  const look::TLangManager& lang_;
  std::map<std::string, TTransfer> transfers_;
};

// `<a href="#*f{path}">{name}</a>`, escaped: the link that opens a file.
std::string FileLinkHtml(std::string_view path, std::string_view name);

}  // namespace quillet::chat
