/*
 * Wires each TXMPPMuc callback either to the room windows, when Windows() returns some, or else to
 * one log line. Every callback captures this, so the destructor clears them all before the
 * controller goes away.
 */
#include "muc/rooms.h"

#include <utility>

namespace quillet::muc {

TRoomController::TRoomController(TXMPPMuc& muc, TLog log) : muc_(muc), log_(std::move(log)) {
  muc_.OnPresence = [this](const std::string& roomjid, const std::string& rosterjid, bool available,
                           bool moderator) {
    // The early return hands the event to the windows and skips the log line.
    if (IRoomWindows* w = Windows())
      return w->RoomPresence(roomjid, rosterjid, available, moderator);
    // Example: "room presence: r@h/n (u@h) available, moderator"; the brackets only appear when
    // the real address is known.
    log_("room presence: " + roomjid + (rosterjid.empty() ? "" : " (" + rosterjid + ")") +
         (available ? " available" : " unavailable") + (moderator ? ", moderator" : ""));
  };
  muc_.OnMessage = [this](PXMPPMucMessageRec m) {
    if (IRoomWindows* w = Windows()) return w->RoomMessage(*m);
    log_("room message in " + m->Room + " from " + m->Nick + ": " + m->Body);
  };
  muc_.OnMucNudge = [this](const std::string& room, const std::string& nick) {
    if (IRoomWindows* w = Windows()) return w->RoomNudge(room, nick);
    log_("room nudge in " + room + " from " + nick);
  };
  muc_.OnInvite = [this](const std::string& room, const std::string& invitor,
                         const std::string& password) {
    if (IRoomWindows* w = Windows()) return w->Invitation(room, invitor, password);
    log_("room invitation to " + room + " from " + invitor);
  };
  muc_.OnRoomList = [this](const std::string& service, const TRoomList& rooms) {
    if (IRoomWindows* w = Windows()) return w->RoomList(service, rooms);
    log_("room list of " + service + ": " + std::to_string(rooms.size()) + " rooms");
  };
}

TRoomController::~TRoomController() {
  // Cleared so the muc component never calls lambdas holding a destroyed controller.
  muc_.OnPresence = nullptr;
  muc_.OnMessage = nullptr;
  muc_.OnMucNudge = nullptr;
  muc_.OnInvite = nullptr;
  muc_.OnRoomList = nullptr;
}

}  // namespace quillet::muc
