// Group chat's logic without windows: where the room events of the group-chat component
// go. The conference windows and the room list implement IRoomWindows; a factory makes
// them (Qt's in the program, fakes in tests). What no window takes goes to the log.
#pragma once

#include <functional>
#include <string>

#include "muc/muc.h"

namespace quillet::muc {

class IRoomWindows {
 public:
  virtual ~IRoomWindows() = default;
  virtual void RoomPresence(const std::string& roomjid, const std::string& rosterjid,
                            bool available, bool moderator) = 0;
  virtual void RoomMessage(const TXMPPMucMessageRec& message) = 0;
  virtual void RoomNudge(const std::string& room, const std::string& nick) = 0;
  virtual void Invitation(const std::string& room, const std::string& invitor,
                          const std::string& password) = 0;
  virtual void RoomList(const std::string& service, const TRoomList& rooms) = 0;
};

// Makes (or returns) the windows and keeps them; null means "no such window".
class IRoomWindowFactory {
 public:
  virtual ~IRoomWindowFactory() = default;
  virtual IRoomWindows* RoomWindows() { return nullptr; }
};

// Takes the group-chat component's events for as long as it lives.
class TRoomController {
 public:
  using TLog = std::function<void(const std::string& text)>;

  TRoomController(TXMPPMuc& muc, TLog log);
  ~TRoomController();
  TRoomController(const TRoomController&) = delete;
  TRoomController& operator=(const TRoomController&) = delete;

  void SetFactory(IRoomWindowFactory* factory) { factory_ = factory; }

 private:
  IRoomWindows* Windows() const { return factory_ ? factory_->RoomWindows() : nullptr; }

  TXMPPMuc& muc_;
  TLog log_;
  IRoomWindowFactory* factory_ = nullptr;
};

}  // namespace quillet::muc
