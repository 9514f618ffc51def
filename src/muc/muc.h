// TXMPPMuc: group chat rooms (XEP-0045). Finds the server's conference services in its
// service discovery, lists a service's rooms, joins (creating and configuring when asked),
// sends room messages and nudges, leaves, and turns room traffic into events. Which rooms
// are joined, and under which nick, is the conference windows' business, not this one's.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "xmpp/xmpp.h"

namespace quillet::muc {

// A service that hosts rooms.
struct TMucServiceRec {
  std::string Jid;   // `from` of its disco#info answer
  std::string Name;  // `name` of its conference identity
};

// One room message, valid during OnMessage. Text fields hold the decoded values.
struct TXMPPMucMessageRec {
  std::string Room;  // `from` up to the first '/'
  std::string Nick;  // `from` after the first '/'; empty for the room's own announcements
  std::string MsgType;
  std::string Subject;
  std::string Body;
  std::string HtmlBody;  // inner markup of the XHTML-IM body
  double Stamp = 0;      // local date-time in days; 0 when not delayed
};
using PXMPPMucMessageRec = TXMPPMucMessageRec*;

// Rooms of a service in the order listed: address and name.
using TRoomList = std::vector<std::pair<std::string, std::string>>;

class TXMPPMuc : public xmpp::TXMPPExtension {
 public:
  TXMPPMuc() = default;
  ~TXMPPMuc() override;

  // In discovery order, duplicates included (every login discovers again); the first is
  // the default for new rooms and room lists. Null when out of range.
  const TMucServiceRec* Services(size_t index) const;
  size_t ServiceCount() const { return services_.size(); }
  bool KnownService(std::string_view jid) const;
  // Whether a stanza from this address is room traffic: its domain part is a known service,
  // or its bare part a room joined in this session (on any service, known yet or not).
  bool IsRoomAddress(std::string_view jid) const;

  // Sending raises the engine's "Not connected" while it is not active.
  // An empty service asks the first one; without a known service nothing is asked. The
  // rooms come with OnRoomList.
  void RequestRoomList(const std::string& service = {});
  // An empty room address makes a new room on the first service (nothing without one). With
  // `create` set, the owner configuration follows the join presence in the same write.
  void JoinRoom(bool create, bool non_public, const std::string& room, const std::string& name,
                const std::string& nick, const std::string& password);
  void LeaveRoom(const std::string& room, const std::string& nick);
  // Only to a room address. `extra` is markup added to the message as it is.
  void SendRoomMessage(const std::string& room, const std::string& text,
                       const xmpp::TFontSpec& font, const std::string& extra = {});
  void SendRoomNudge(const std::string& room, const std::string& text);

  // roomjid is the occupant's room address (room/nick); rosterjid its real address when
  // the room reveals it.
  std::function<void(const std::string& roomjid, const std::string& rosterjid, bool available,
                     bool moderator)>
      OnPresence;
  // A room message with a body or a formatted body.
  std::function<void(PXMPPMucMessageRec messg)> OnMessage;
  // A service's rooms; never raised for an empty list.
  std::function<void(const std::string& mucjid, const TRoomList& rooms)> OnRoomList;
  std::function<void(const std::string& mucjid, const std::string& invitor,
                     const std::string& password)>
      OnInvite;
  std::function<void(const std::string& roomid, const std::string& nick)> OnMucNudge;

  void DoDisconnected() override;
  void DoLoggedIn() override;
  void DoServiceInfo(xml::TXMLObject& info) override;

 protected:
  void DoXMPPChanged(xmpp::TXMPP* previous) override;

 private:
  void HandlePresence(xml::TXMLObject& presence);
  void HandleMessage(xml::TXMLObject& message);
  void HandleRoomList(xml::TXMLObject& iq);
  void DropHandlers(xmpp::TXMPP* engine);
  bool IsJoined(std::string_view room) const;

  std::vector<TMucServiceRec> services_;
  struct ListRequest {
    std::string id, service;
  };
  std::vector<ListRequest> list_requests_;  // room list requests awaiting an answer
  std::vector<std::string> joined_;         // bare room addresses
  bool handlers_registered_ = false;
};

}  // namespace quillet::muc
