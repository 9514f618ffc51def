// quillet-cli's group-chat commands.
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/session.h"
#include "xmpp/stanzaerror.h"

namespace quillet::cli {

using namespace std::chrono_literals;
using xml::TXMLObject;

// One line per room of the service (the first known one when empty).
int Session::Rooms(const std::string& service) {
  using namespace quillet::muc;
  // The room-list handler is installed before connecting. Each list received replaces the previous
  // one, so only the last one survives, together with the service that sent it.
  TXMPPMuc& muc = components_.Muc();
  TRoomList rooms;
  std::string listed;
  muc.OnRoomList = [&](const std::string& from, const TRoomList& r) {
    listed = from;
    rooms = r;
  };
  if (int rc = Connect(); rc) return rc;
  // With no SERVICE, the wait ends once any conference service is known; with one, once that
  // service is known. It also ends when all disco#info answers are in, on disconnect, or after
  // five seconds.
  AwaitServiceInfo(
      [&] { return service.empty() ? muc.ServiceCount() > 0 : muc.KnownService(service); });
  if (!muc.ServiceCount()) {
    Logout();
    return Fail("the server has no conference service");
  }
  // With no SERVICE, the first listed service is asked. A SERVICE that discovery did not report is
  // refused rather than queried.
  const std::string asked = service.empty() ? muc.Services(0)->Jid : service;
  if (!muc.KnownService(asked)) {
    Logout();
    return Fail(asked + " is not a known conference service");
  }
  muc.RequestRoomList(asked);
  // A service without rooms raises nothing: the answer to a later request marks the end.
  if (!AwaitAnswer(asked)) return Fail(Reason("no answer from " + asked));
  for (const auto& [jid, name] : rooms) {
    PrintLine("{\"event\":\"room\",\"service\":" + Json(listed) + ",\"jid\":" + Json(jid) +
              ",\"name\":" + Json(name) + "}");
  }
  return Logout();
}

// join: every room event as a JSON line for `seconds`, then leaves.
int Session::Join(const std::string& room, const std::string& nick, int seconds) {
  using namespace quillet::muc;
  TXMPPMuc& muc = components_.Muc();
  // The printers go in before connecting, so room events are shown from the login on. Enter chains
  // onto the presence printer rather than replacing it.
  PrintRoomEvents(muc);
  if (int rc = Connect(); rc) return rc;
  xmpp_.SendPresence();  // invitations go to the account's available resources
  if (int rc = Enter(muc, room, nick, true); rc) return rc;
  // Runs for the whole `seconds` unless the connection drops; with 0, the room is left as soon as
  // the join is confirmed.
  loop_.RunUntil([&] { return disconnected_; }, std::chrono::seconds(seconds));
  if (disconnected_) return Fail(Reason("connection lost"));
  muc.LeaveRoom(room, nick);
  return Logout();
}

// say: enters under the account's user name, waits for the room to pass the text on.
int Session::Say(const std::string& room, const std::string& text) {
  using namespace quillet::muc;
  TXMPPMuc& muc = components_.Muc();
  const std::string nick = xmpp_.User();
  bool passed = false;
  // Only the room's relay of this text counts. The nick must be the account's, the room and body
  // must match exactly, and Stamp 0 rules out a delayed copy of an older identical line. `|=`
  // keeps the flag set once it is true.
  muc.OnMessage = [&](PXMPPMucMessageRec m) {
    passed |= m->Room == room && m->Nick == nick && m->Body == text && m->Stamp == 0;
  };
  if (int rc = Connect(); rc) return rc;
  if (int rc = Enter(muc, room, nick); rc) return rc;
  muc.SendRoomMessage(room, text, quillet::xmpp::TFontSpec{});
  loop_.RunUntil([&] { return passed || disconnected_; }, Timeout());
  if (!passed) return Fail(Reason(room + " did not pass the message on"));
  PrintLine("{\"event\":\"said\",\"room\":" + Json(room) + ",\"nick\":" + Json(nick) +
            ",\"body\":" + Json(text) + "}");
  muc.LeaveRoom(room, nick);
  return Logout();
}

// invite: a mediated invitation, sent through the room as the conference window does.
int Session::Invite(const std::string& room, const std::string& jid) {
  using namespace quillet::muc;
  TXMPPMuc& muc = components_.Muc();
  const std::string nick = xmpp_.User();
  if (int rc = Connect(); rc) return rc;
  if (int rc = Enter(muc, room, nick); rc) return rc;
  std::optional<std::string> refused;
  // Only errors from the room's own address count, so an error from another sender cannot mark the
  // invitation refused.
  Catch error{[&](TXMLObject& m) {
    if (m.Attr("from") == room) refused = xmpp::StanzaErrorCondition(m, "error");
  }};
  const std::string path = "/message[@type=\"error\"]/";
  // The handler is registered before the invitation goes out, so an immediate error reply cannot
  // slip past it.
  xmpp_.RegisterXML(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
  xmpp_.SendXML("<message to=\"" + quillet::xml::EscapeXML(room) +
                "\"><x xmlns=\"http://jabber.org/protocol/muc#user\"><invite to=\"" +
                quillet::xml::EscapeXML(jid) + "\"/></x></message>");
  // The disco#info round trip bounds the wait. By the time its answer is handled, everything
  // delivered before it, an error for the invitation included, has reached the handler, so no
  // error by then is taken as success.
  const bool answered = AwaitAnswer(room);
  // The handler is unregistered before `error` goes out of scope, because the registry was given a
  // handler built from its address.
  Unregister(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
  if (!answered) return Fail(Reason("no answer from " + room));
  if (refused) {
    muc.LeaveRoom(room, nick);
    Logout();
    return Fail(room + " refused the invitation (" + *refused + ")");
  }
  PrintLine("{\"event\":\"invited\",\"room\":" + Json(room) + ",\"jid\":" + Json(jid) + "}");
  muc.LeaveRoom(room, nick);
  return Logout();
}

// Joins (configuring the room when this creates it) and waits for the own presence;
// `announce` prints it.
int Session::Enter(quillet::muc::TXMPPMuc& muc, const std::string& room, const std::string& nick,
                   bool announce) {
  AwaitServiceInfo([&] { return muc.IsRoomAddress(room); });
  // Besides the service check, the address needs an '@', so a bare service JID is not taken for a
  // room.
  if (room.find('@') == std::string::npos || !muc.IsRoomAddress(room)) {
    Logout();
    return Fail(room + " is not a room of a known conference service");
  }
  // This is the occupant address the own presence comes back from: room r@c with nick ann gives
  // r@c/ann.
  const std::string self = room + "/" + nick;
  bool joined = false;
  std::optional<std::string> refused;
  // The current presence handler (PrintRoomEvents' printer, or none) is kept, called first from
  // the wrapper, and put back at the end. It must be put back because the wrapper refers to locals
  // of this call that end with it.
  auto printer = muc.OnPresence;
  muc.OnPresence = [&, printer](const std::string& roomjid, const std::string& rosterjid,
                                bool available, bool moderator) {
    if (printer) printer(roomjid, rosterjid, available, moderator);
    // `joined` limits the announcement to the first available presence of the own occupant.
    if (roomjid == self && available && !joined) {
      joined = true;
      if (announce)
        PrintLine("{\"event\":\"joined\",\"room\":" + Json(room) + ",\"nick\":" + Json(nick) + "}");
    }
  };
  // A refused join comes back as an error presence, which is no room event.
  Catch error{[&](TXMLObject& p) {
    if (p.Attr("from") == self) refused = xmpp::StanzaErrorCondition(p, "error");
  }};
  const std::string path = "/presence[@type=\"error\"]/";
  xmpp_.RegisterXML(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
  muc.JoinRoom(true, false, room, "", nick, "");
  loop_.RunUntil([&] { return joined || refused || disconnected_; }, Timeout());
  Unregister(path, quillet::xml::TXMLHandler::Of<&Catch::Got>(&error));
  muc.OnPresence = printer;
  if (refused) {
    Logout();
    return Fail(room + " refused the join (" + *refused + ")");
  }
  if (!joined) return Fail(Reason("no answer from " + room));
  return 0;
}

void Session::PrintRoomEvents(quillet::muc::TXMPPMuc& muc) {
  using namespace quillet::muc;
  // flag yields the JSON literals true and false, which are spliced into the line unquoted.
  auto flag = [](bool b) { return b ? "true" : "false"; };
  muc.OnPresence = [flag](const std::string& roomjid, const std::string& rosterjid, bool available,
                          bool moderator) {
    PrintLine("{\"event\":\"room-presence\",\"from\":" + Json(roomjid) +
              ",\"jid\":" + Json(rosterjid) + ",\"available\":" + flag(available) +
              ",\"moderator\":" + flag(moderator) + "}");
  };
  // Subject and xhtml appear only when they are non-empty, and delayed appears only for a positive
  // Stamp.
  muc.OnMessage = [](PXMPPMucMessageRec m) {
    PrintLine("{\"event\":\"room-message\",\"room\":" + Json(m->Room) + ",\"nick\":" +
              Json(m->Nick) + ",\"type\":" + Json(m->MsgType) + ",\"body\":" + Json(m->Body) +
              (m->Subject.empty() ? "" : ",\"subject\":" + Json(m->Subject)) +
              (m->HtmlBody.empty() ? "" : ",\"xhtml\":" + Json(m->HtmlBody)) +
              (m->Stamp > 0 ? ",\"delayed\":true" : "") + "}");
  };
  muc.OnMucNudge = [](const std::string& room, const std::string& nick) {
    PrintLine("{\"event\":\"room-nudge\",\"room\":" + Json(room) + ",\"nick\":" + Json(nick) + "}");
  };
  muc.OnInvite = [](const std::string& room, const std::string& invitor,
                    const std::string& password) {
    PrintLine("{\"event\":\"invite\",\"room\":" + Json(room) + ",\"from\":" + Json(invitor) +
              ",\"password\":" + Json(password) + "}");
  };
}

namespace {

// Each entry checks the argument count of its command before calling the Session member; c[0] is
// the command name itself.
const TCommand kCommands[] = {
    {"rooms",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() > 2) return Fail("rooms takes at most one SERVICE");
       return s.Rooms(c.size() == 2 ? c[1] : "");
     }},
    {"join",
     [](Session& s, const std::vector<std::string>& c) {
       int seconds = 60;
       // --seconds is recognised only as the last two of exactly five words, e.g. join r@c ann
       // --seconds 30. The bounds passed are 0 to 86400, and any count other than 3 or 5 is
       // refused.
       if (c.size() == 5 && c[3] == "--seconds") {
         auto n = app::ParseNumber(c[4], 0, 86400);
         if (!n) return Fail("bad --seconds");
         seconds = *n;
       } else if (c.size() != 3) {
         return Fail("join takes ROOM and NICK, and optionally --seconds N");
       }
       if (c[2].empty()) return Fail("join: the NICK is empty");
       return s.Join(c[1], c[2], seconds);
     }},
    {"say",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() != 3) return Fail("say takes ROOM and TEXT");
       return s.Say(c[1], c[2]);
     }},
    {"invite",
     [](Session& s, const std::vector<std::string>& c) {
       if (c.size() != 3) return Fail("invite takes ROOM and JID");
       return s.Invite(c[1], c[2]);
     }},
};

}  // namespace

// The table is static, so the span stays valid for the whole run.
std::span<const TCommand> RoomCommands() {
  return kCommands;
}

}  // namespace quillet::cli
