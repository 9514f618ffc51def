// One run of quillet-cli: the program's assembly of the engine and its components on a
// simple event loop, signed in for one command. The commands are its members, grouped by
// subject in account_commands.cpp, room_commands.cpp, file_commands.cpp and
// call_commands.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "cli/options.h"
#include "platform/paths.h"
#include "platform/simpleeventloop.h"

namespace quillet::cli {

// A registry handler calling a function, so a wait ends in order with the other stanzas.
struct Catch {
  std::function<void(xml::TXMLObject&)> on;
  void Got(xml::TXMLObject& e) {
    if (on) on(e);
  }
};

class Session {
 public:
  explicit Session(const TCliOptions& o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- account, contacts and messages (account_commands.cpp) ----
  int Login();
  int Register();
  // Prints the roster as one line per contact.
  int Roster();
  // With `wait_reply` > 0, waits that many seconds for a chat message back from the contact.
  int Send(const std::string& to, const std::string& text, int wait_reply);
  // add JID [GROUP], remove JID, group JID GROUP: waits for the server's roster push.
  int Contact(const std::string& what, const std::string& jid, const std::string& group);
  int Nudge(const std::string& to);
  int Version(const std::string& jid);
  int Presence(xmpp::TXMPPShowType show, const std::string& status, int seconds);
  int VcardGet(const std::string& jid);
  int VcardSet(const xmpp::TVcardRec& card);
  int Gateways();
  int GatewayRegister(const std::string& jid, const std::string& username,
                      const std::string& password, const xmpp::TXMPPGateway::Fields& extra);
  int Listen(int seconds, bool echo);
  int Raw(const std::string& xml, int seconds);

  // ---- rooms (room_commands.cpp) ----
  int Rooms(const std::string& service);
  int Join(const std::string& room, const std::string& nick, int seconds);
  int Say(const std::string& room, const std::string& text);
  int Invite(const std::string& room, const std::string& jid);

  // ---- files (file_commands.cpp) ----
  int SendFile(const std::string& to, const std::string& path);
  int Share(const std::string& to, const std::string& path);
  int ReceiveFiles(const std::string& dir, int seconds);

  // ---- calls (call_commands.cpp) ----
  int Call(const std::string& to, int seconds);
  int Answer(int seconds);

 private:
  // Connects and waits for the login: 0, or the exit status of the failure it printed.
  int Connect();
  int Logout();
  // Waits for the disco#info answers of the server's items (a few seconds at most: an item
  // that answers with an error is never counted), or until `enough` holds.
  void AwaitServiceInfo(const std::function<bool()>& enough = {});
  // Asks `to` for its disco#info and waits for the answer, dispatched after everything that
  // came before it. False when none came.
  bool AwaitAnswer(const std::string& to);
  // Whether `iq` may answer a request sent to `to` (empty: the own account): a peer that
  // guesses an id cannot answer for another.
  bool AnswerFrom(const xml::TXMLObject& iq, const std::string& to) const;
  void Unregister(const std::string& path, xml::TXMLHandler handler);
  std::chrono::milliseconds Timeout() const { return std::chrono::seconds(o_.timeout_s); }
  // Why the connection or login ended, else `fallback`.
  std::string Reason(const std::string& fallback) const;

  // Joins (configuring the room when this creates it) and waits for the own presence;
  // `announce` prints it.
  int Enter(muc::TXMPPMuc& muc, const std::string& room, const std::string& nick,
            bool announce = false);
  void PrintRoomEvents(muc::TXMPPMuc& muc);
  // Offers the file with either component and follows it to its end.
  template <class Component>
  int Offer(Component& files, const std::string& to, const std::string& path);
  // Every offer over either route is accepted into `dir`; each file that arrives is
  // printed with its SHA-256.
  void AcceptAllFiles(const std::string& dir);
  template <class Component>
  void AcceptFiles(Component& files, const std::string& dir);
  // Keeps a running call `seconds` unless it ends first, hangs up, prints the counts.
  int RunCall(const std::string& sid, bool& ended, int seconds);

  const TCliOptions& o_;
  platform::SimpleEventLoop loop_;
  platform::TPaths paths_;
  app::TAssembly components_;
  xmpp::TXMPP& xmpp_;
  std::optional<bool> auth_, registered_;
  bool disconnected_ = false;
  std::string reason_;
  std::function<void(const std::string&)> on_raw_;
  bool listening_ = false;
};

}  // namespace quillet::cli
