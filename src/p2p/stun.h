// STUN messages in the classic form (20-byte header, 128-bit transaction id, no magic
// cookie) with the relay protocol's types, and the connectivity check that runs on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base.h"
#include "p2p/net.h"

namespace quillet::p2p {

class tPort;

// Message types.
inline constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t STUN_BINDING_RESPONSE = 0x0101;
inline constexpr std::uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;
inline constexpr std::uint16_t STUN_SHARED_SECRET_REQUEST = 0x0002;         // parsed only
inline constexpr std::uint16_t STUN_SHARED_SECRET_RESPONSE = 0x0102;        // parsed only
inline constexpr std::uint16_t STUN_SHARED_SECRET_ERROR_RESPONSE = 0x0112;  // parsed only
inline constexpr std::uint16_t STUN_ALLOCATE_REQUEST = 0x0003;
inline constexpr std::uint16_t STUN_ALLOCATE_RESPONSE = 0x0103;
inline constexpr std::uint16_t STUN_ALLOCATE_ERROR_RESPONSE = 0x0113;
inline constexpr std::uint16_t STUN_SEND_REQUEST = 0x0004;
inline constexpr std::uint16_t STUN_SEND_RESPONSE = 0x0104;
inline constexpr std::uint16_t STUN_SEND_ERROR_RESPONSE = 0x0114;
inline constexpr std::uint16_t STUN_DATA_INDICATION = 0x0115;

// Attribute types.
inline constexpr std::uint16_t STUN_ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t STUN_ATTR_RESPONSE_ADDRESS = 0x0002;
inline constexpr std::uint16_t STUN_ATTR_CHANGE_REQUEST = 0x0003;
inline constexpr std::uint16_t STUN_ATTR_SOURCE_ADDRESS = 0x0004;
inline constexpr std::uint16_t STUN_ATTR_CHANGED_ADDRESS = 0x0005;
inline constexpr std::uint16_t STUN_ATTR_USERNAME = 0x0006;
inline constexpr std::uint16_t STUN_ATTR_PASSWORD = 0x0007;
inline constexpr std::uint16_t STUN_ATTR_MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t STUN_ATTR_ERROR_CODE = 0x0009;
inline constexpr std::uint16_t STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr std::uint16_t STUN_ATTR_REFLECTED_FROM = 0x000B;
inline constexpr std::uint16_t STUN_ATTR_TRANSPORT_PREFERENCES = 0x000C;
inline constexpr std::uint16_t STUN_ATTR_LIFETIME = 0x000D;
inline constexpr std::uint16_t STUN_ATTR_ALTERNATE_SERVER = 0x000E;
inline constexpr std::uint16_t STUN_ATTR_MAGIC_COOKIE = 0x000F;
inline constexpr std::uint16_t STUN_ATTR_BANDWIDTH = 0x0010;
inline constexpr std::uint16_t STUN_ATTR_DESTINATION_ADDRESS = 0x0011;
inline constexpr std::uint16_t STUN_ATTR_SOURCE_ADDRESS2 = 0x0012;
inline constexpr std::uint16_t STUN_ATTR_DATA = 0x0013;
inline constexpr std::uint16_t STUN_ATTR_OPTIONS = 0x8001;

// Parse results at or below 0.
inline constexpr int STUN_ERR_SHORT = -1;        // fewer than 20 bytes
inline constexpr int STUN_ERR_TYPE = -2;         // unknown message type
inline constexpr int STUN_ERR_TRAILING = -3;     // bytes after the declared length
inline constexpr int STUN_ERR_ATTR_TYPE = -4;    // unknown mandatory attribute
inline constexpr int STUN_ERR_ATTR_LENGTH = -5;  // attribute runs past the message
inline constexpr int STUN_ERR_ADDRESS = -6;      // address value shorter than 8 bytes
inline constexpr int STUN_ERR_SHORT_VALUE = -7;  // address or error value cut short
inline constexpr int STUN_ERR_INT_LENGTH = -8;   // integer or cookie of the wrong size

inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kStunMaxValue = 0xFFFF;  // a 16-bit length field

class tSTUNAttribute {
 public:
  std::uint16_t AttrType = 0;
  std::string Raw;   // the value exactly as on the wire
  int IntValue = 0;  // address family, error code or integer value
  int AttrPort = 0;  // port of an address
  std::string Text;  // dotted address, reason phrase or the bytes
};

class tSTUNMsg {
 public:
  // > 0: the message type; <= 0: one of the STUN_ERR_ values.
  int Parse(std::string_view bytes);
  static int IsStun(std::string_view bytes);

  // Each appends one attribute and returns its index, or -1 when the value cannot be
  // carried (an address that is not dotted IPv4, a value over 65535 bytes).
  int AddAddress(std::uint16_t type, int family, std::string_view ip, int port);
  int AddError(std::uint16_t type, int code, std::string_view reason);
  int AddInt(std::uint16_t type, std::uint32_t value);
  int AddPadded(std::uint16_t type, std::string_view bytes);
  int AddRaw(std::uint16_t type, std::string_view bytes);

  const tSTUNAttribute* Find(std::uint16_t type) const;
  void Clear() { Attributes.clear(); }
  // The wire bytes; empty when the attributes together exceed the 16-bit length.
  std::string Encode() const;

  std::uint16_t MsgType = 0;
  std::string RawMsg;
  std::string TransactionId;
  std::vector<tSTUNAttribute> Attributes;
};

// Write and read states of a check.
inline constexpr std::uint8_t STATE_WORKING = 0;  // writable / readable
inline constexpr std::uint8_t STATE_UNKNOWN = 2;  // nothing learnt yet
inline constexpr std::uint8_t STATE_FAILED = 3;   // the peer refused us for good
inline constexpr std::uint8_t STATE_TIMEOUT = 4;  // the peer went quiet

// One connectivity check against the far end of a connection: binding requests every
// half second, answers to the peer's requests, round trips, and the two states.
class tStunRequest : public tBaseObj {
 public:
  static constexpr std::uint32_t kPeerPingMs = 500;  // how often a peer is asked
  // A port not ready yet, or a request still out, is looked at again this soon.
  static constexpr std::uint32_t kRetryMs = 1000;
  // A request (or our answer's follow-up) unanswered this long counts as a time-out.
  static constexpr std::uint32_t kRequestTimeoutMs = 10000;
  // A response slower than this proves little about the path: counted as a time-out.
  static constexpr std::uint32_t kLateResponseMs = 5000;
  // A peer that has not asked us for this long cannot read us any more.
  static constexpr std::uint32_t kReadTimeoutMs = 25000;
  // A path never confirmed in this time is given up.
  static constexpr std::uint32_t kWriteTimeoutMs = 50000;
  // Time-outs in a row before the write state says so: single losses are normal.
  static constexpr int kTimeoutsToFail = 5;

  explicit tStunRequest(tBaseList* owner, tPort* local_port = nullptr,
                        std::string_view class_name = "tStunRequest");
  ~tStunRequest() override;

  void Start() override;
  void Tick() override;

  virtual std::uint8_t SendPing(tCmdQueItem& item);
  virtual std::uint8_t PingCmd(tCmdQueItem& item);
  virtual std::uint8_t SendResponseCmd(tCmdQueItem& item);
  virtual std::uint8_t InboundCmd(tCmdQueItem& item);
  virtual std::uint8_t RequestTimeout(tCmdQueItem& item);
  virtual std::uint8_t ResponseTimeout(tCmdQueItem& item);
  virtual void OnBindingRequest(tPacket& packet, tSTUNMsg& msg);
  virtual void OnBindingResponse(tPacket& packet, tSTUNMsg& msg);
  virtual void OnBindingErrorResponse(tPacket& packet, tSTUNMsg& msg);
  virtual std::uint8_t SendPacket(tPacket& packet);

  // Every STUN packet from the far end; the caller keeps the packet.
  std::uint8_t HandleInbound(tPacket& packet);
  std::uint8_t SendResponse(tPacket& request);
  void SetWriteState(std::uint8_t state);
  void SetReadState(std::uint8_t state);
  bool Outstanding() const { return RequestPacket->Status != PKT_IDLE; }

  // These five are also read by other threads (diagnostics, tests) while the check runs.
  std::atomic<std::uint8_t> WriteState{STATE_UNKNOWN};
  std::atomic<std::uint8_t> ReadState{STATE_UNKNOWN};
  int TimeoutCount = 0;
  std::unique_ptr<tSTUNMsg> RequestMsg;
  std::unique_ptr<tSTUNMsg> ResponseMsg;
  std::unique_ptr<tPacket> RequestPacket;  // Status != 0: a request is outstanding
  std::unique_ptr<tPacket> ResponsePacket;
  tNetData Remote;
  tPort* LocalPort = nullptr;
  // Set by a connection to carry checks (and count their bytes); empty: straight
  // through the port.
  std::function<std::uint8_t(tPacket&)> SendThrough;
  std::uint64_t LastSent = 0;
  std::uint64_t LastRequestSeen = 0;
  std::atomic<std::uint32_t> LastRtt{0};
  std::atomic<std::uint32_t> SmoothedRtt{0};
  std::atomic<int> ResponseCount{0};
  std::uint32_t PingInterval = kPeerPingMs;

  std::function<void(const tSTUNMsg&)> OnResponse;
  std::function<void(std::uint8_t)> OnWriteState;
  std::function<void(std::uint8_t)> OnReadState;

 protected:
  std::string RemoteText() const { return Remote.Host + ":" + std::to_string(Remote.Port); }

 private:
  bool request_timer_ = false;   // the request time-out item is queued
  bool response_timer_ = false;  // the read time-out item is queued
};

// Asks a STUN server for the host's public address on behalf of a STUN port.
class tStunSrvRequest : public tStunRequest {
 public:
  // One answer is all a server request needs; it is not repeated.
  static constexpr std::uint32_t kServerPingMs = 1000000;

  explicit tStunSrvRequest(tBaseList* owner, tPort* local_port = nullptr);
  std::uint8_t PingCmd(tCmdQueItem& item) override;
};

}  // namespace quillet::p2p
