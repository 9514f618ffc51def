// quillet-cli's file commands: offers over either route, and receiving.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/session.h"
#include "platform/crypto.h"
#include "xmpp/stanzaerror.h"

namespace quillet::cli {

using namespace std::chrono_literals;
using xml::TXMLObject;

namespace {

// Why received files could not be stored in `dir` (made when missing); empty when they can.
std::string WritableDirProblem(const std::string& dir) {
  // The error_code overloads turn filesystem failures into messages instead of exceptions.
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot create " + dir + ": " + ec.message();
  if (!std::filesystem::is_directory(dir, ec)) return dir + " is not a directory";
  // Write permission is needed to create files and search (X) permission to open paths inside;
  // errno comes from access.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "cannot write to " + dir + ": " + std::strerror(errno);
  }
  // An empty result means the directory is usable; ReceiveFiles tests only for emptiness.
  return {};
}

}  // namespace

template <class Component>
int Session::Offer(Component& files, const std::string& to, const std::string& path) {
  using namespace quillet::filetransfer;
  // kShare selects the peer-to-peer component: its accept comes from the call component, its
  // record from FindFileRecord, its failure value is kShareOfferFailed, and an unanswered offer is
  // terminated; otherwise a bytestreams proxy must be found first.
  constexpr bool kShare = std::is_same_v<Component, quillet::jingle::TXMPPJingle>;
  // Holds the stream's ending code; 200 is treated below as a completed transfer, and an empty
  // value means no ending has been reported.
  std::optional<int> ended;
  bool accepted = false, rejected = false;
  std::string condition;
  int64_t size = 0, last_count = -1;
  int last_percent = -1;
  std::string sid;
  auto progress = [&](int64_t count) {
    count = std::min(count, size);  // a share's count includes the response header
    const int percent = size > 0 ? int(count * 100 / size) : 100;
    // A line is printed only when the count moves into a new percent, except that reaching the
    // full size always prints once: with size 1000, counts 5, 8 and 12 give percents 0, 0 and 1,
    // so 8 is skipped; a zero size counts as 100 percent.
    if (count == last_count || (percent == last_percent && count != size)) return;
    last_count = count;
    last_percent = percent;
    PrintLine("{\"event\":\"file-progress\",\"sid\":" + Json(sid) +
              ",\"bytes\":" + std::to_string(count) + ",\"size\":" + std::to_string(size) + "}");
  };
  auto on_accepted = [&](const std::string& s) {
    if (accepted) return;  // a share's accept may be reported twice
    accepted = true;
    PrintLine("{\"event\":\"file-accepted\",\"sid\":" + Json(s) + "}");
  };
  // A share's accept comes through the call rules, which take the call component's.
  if constexpr (kShare) {
    components_.Calls().OnStreamAccepted = on_accepted;
  } else {
    files.OnStreamAccepted = on_accepted;
  }
  files.OnStreamRejected = [&](const std::string&, const std::string& why) {
    rejected = true;
    condition = why;
  };
  files.OnStreamStatus = [&](const std::string&, int64_t count) { progress(count); };
  // The int& argument is left untouched.
  files.OnStreamError = [&](const std::string&, int code, int&) { ended = code; };
  // The record is looked up afresh each time because it can vanish; its absence is one of the wait
  // conditions below.
  auto record = [&]() -> PTransferRecord {
    if constexpr (kShare) {
      return files.FindFileRecord(sid);
    } else {
      return files.FindTransfer(sid);
    }
  };
  if (int rc = Connect(); rc) return rc;
  if constexpr (!kShare) {
    // The proxy's address comes after the server's service discovery.
    AwaitServiceInfo([&] { return !files.Proxies().empty(); });
    // After service discovery, a proxy gets up to five more seconds to appear; a lost connection
    // ends the wait early.
    loop_.RunUntil([&] { return !files.Proxies().empty() || disconnected_; }, 5s);
    if (files.Proxies().empty()) {
      Logout();
      return Fail("the server offers no bytestreams proxy");
    }
  }
  sid = files.OfferFile(to, path);
  if (sid == (kShare ? quillet::jingle::kShareOfferFailed : kOfferFailed)) {
    std::string why = "cannot offer " + path;
    try {
      // Opening the file again serves only to replace the generic reason with the open error; if
      // it opens, the generic text stays.
      TFileStream::OpenRead(path);
    } catch (const std::exception& e) {
      why = e.what();
    }
    Logout();
    return Fail(why);
  }
  // Size must be known before progress events, since progress clamps every count to it.
  size = record()->Length;
  PrintLine("{\"event\":\"file-offered\",\"sid\":" + Json(sid) + ",\"to\":" + Json(to) +
            ",\"name\":" + Json(record()->FileName) + ",\"size\":" + std::to_string(size) + "}");
  // The peer (a person, perhaps) has the usual time-out to decide; the transfer's own
  // time-outs end one that stalls.
  loop_.RunUntil([&] { return accepted || rejected || ended || disconnected_ || !record(); },
                 Timeout());
  // Once accepted, the wait has no practical bound, so only an ending, a rejection, a dropped
  // record or a lost connection stops it.
  if (accepted) {
    loop_.RunUntil([&] { return ended || rejected || disconnected_ || !record(); },
                   std::chrono::hours(24 * 365));
  }
  if (ended == 200) {
    // Forces the final full-size progress line in case the last reported status fell short of it.
    progress(size);
    PrintLine("{\"event\":\"file-sent\",\"sid\":" + Json(sid) + ",\"to\":" + Json(to) +
              ",\"size\":" + std::to_string(size) + "}");
    return Logout();
  }
  std::string why;
  // Rejections are checked first; a condition that NobodyThere recognises is reported as the peer
  // being offline.
  if (rejected && xmpp::NobodyThere(condition)) {
    why = to + " is not online (" + condition + ")";
  } else if (rejected) {
    // A rejection after acceptance means the peer stopped the transfer part-way.
    why = to + (accepted ? " cancelled the transfer" : " declined the file");
  } else if (ended) {
    why = "the transfer failed (" + std::to_string(*ended) + ")";
  } else if (disconnected_) {
    why = Reason("connection lost");
  } else if (!record()) {
    why = "the transfer was dropped";
  } else {
    why = to + " did not answer the offer";
  }
  // This holds only when the peer never answered and the transfer still exists; only a share is
  // actively terminated then.
  if (!ended && !rejected && !disconnected_ && record()) {
    if constexpr (kShare) files.TerminateSession(sid);
  }
  Logout();
  return Fail(why);
}

template <class Component>
void Session::AcceptFiles(Component& files, const std::string& dir) {
  using namespace quillet::filetransfer;
  files.SetSavePath(dir);
  // Every incoming offer is printed and accepted at once, shares directly and the other route over
  // SOCKS5; `files` is captured so the handler can accept on the same component.
  files.OnIncomingFile =
      [&files](const std::string& jid, const std::string& sid, const std::string& name,
               int64_t size, const std::string& description, int64_t, int64_t, TTransferOptions) {
        PrintLine("{\"event\":\"file-offer\",\"from\":" + Json(jid) + ",\"sid\":" + Json(sid) +
                  ",\"name\":" + Json(name) + ",\"size\":" + std::to_string(size) +
                  ",\"description\":" + Json(description) + "}");
        try {
          if constexpr (std::is_same_v<Component, quillet::jingle::TXMPPJingle>) {
            files.AcceptFile(sid);
          } else {
            files.AcceptFile(sid, toSOCKS5);
          }
        } catch (const std::exception& e) {
          PrintLine("{\"event\":\"file-refused\",\"sid\":" + Json(sid) +
                    ",\"reason\":" + Json(e.what()) + "}");
        }
      };
  files.OnOfferRefused = [](const std::string& jid, const std::string& sid,
                           const std::string& reason) {
    PrintLine("{\"event\":\"file-refused\",\"from\":" + Json(jid) + ",\"sid\":" + Json(sid) +
              ",\"reason\":" + Json(reason) + "}");
  };
  files.OnFileReceived = [](const std::string& sid, const std::string& path) {
    std::string sha;
    // If hashing fails, the error goes to stderr and an empty sha256 is reported; a failed size
    // lookup yields the largest unsigned value, as file_size with an error_code does.
    try {
      sha = FileSha256(path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quillet-cli: %s\n", e.what());
    }
    std::error_code ec;
    PrintLine("{\"event\":\"file-received\",\"sid\":" + Json(sid) + ",\"path\":" + Json(path) +
              ",\"size\":" + std::to_string(std::filesystem::file_size(path, ec)) +
              ",\"sha256\":" + Json(sha) + "}");
  };
  files.OnStreamError = [](const std::string& sid, int code, int&) {
    // Code 200 is the completed-transfer code, so it produces no failure line.
    if (code == 200) return;
    PrintLine("{\"event\":\"file-failed\",\"sid\":" + Json(sid) +
              ",\"code\":" + std::to_string(code) + "}");
  };
}

// Offers a file through a server's bytestreams proxy (stream initiation) and follows it to
void Session::AcceptAllFiles(const std::string& dir) {
  // Both components get the same handlers and save directory, so offers over either route are
  // accepted into `dir`.
  AcceptFiles(components_.File(), dir);
  AcceptFiles(components_.Jingle(), dir);
}

// its end: progress as JSON lines, at most one per percent.
int Session::SendFile(const std::string& to, const std::string& path) {
  return Offer(components_.File(), to, path);
}

// Offers a file as a share over the peer-to-peer channel.
int Session::Share(const std::string& to, const std::string& path) {
  return Offer(components_.Jingle(), to, path);
}

// Runs for `seconds` or until the connection drops; reaching the time limit counts as success.
int Session::ReceiveFiles(const std::string& dir, int seconds) {
  // Found out now, not at the first offer.
  if (std::string why = WritableDirProblem(dir); !why.empty()) return Fail(why);
  // Handlers are installed before signing in so offers arriving right after connecting are
  // handled.
  AcceptAllFiles(dir);
  if (int rc = Connect(); rc) return rc;
  xmpp_.SendPresence();
  PrintLine("{\"event\":\"receiving\",\"jid\":" + Json(xmpp_.FullJid()) +
            ",\"dir\":" + Json(components_.File().SavePath()) + "}");
  loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
  if (disconnected_) return Fail(Reason("connection lost"));
  return Logout();
}

namespace {

const TCommand kCommands[] = {
    {"send-file",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() != 3) return Fail("send-file takes FULLJID and PATH");
       return s.SendFile(c[1], c[2]);
     }},
    {"share",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() != 3) return Fail("share takes FULLJID and PATH");
       return s.Share(c[1], c[2]);
     }},
    {"receive-files",
     [](Session& s, const std::vector<std::string>& c) {
       int seconds = 60;
       // `--seconds` must follow DIR; the default is 60 s and the accepted range is 0 to 86400.
       if (c.size() == 4 && c[2] == "--seconds") {
         auto n = app::ParseNumber(c[3], 0, 86400);
         if (!n) return Fail("bad --seconds");
         seconds = *n;
       } else if (c.size() != 2) {
         return Fail("receive-files takes DIR, and optionally --seconds N");
       }
       return s.ReceiveFiles(c[1], seconds);
     }},
};

}  // namespace

std::span<const TCommand> FileCommands() {
  return kCommands;
}

}  // namespace quillet::cli
