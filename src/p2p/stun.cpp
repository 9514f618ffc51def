/*
 * Encodes and parses STUN-style messages and runs connectivity checks with them. A message is a
 * header of type, body length and a 16-byte transaction id, followed by type-length-value
 * attributes; Parse fills Attributes, the Add methods append to it and Encode writes it out,
 * computing the length last. A tStunRequest keeps one outgoing request and one outgoing response,
 * each watched by a single timer command that is moved forward instead of reposted; answers and
 * incoming requests arrive through HandleInbound, and results surface as read and write states
 * through the OnReadState and OnWriteState callbacks. Sends go through SendThrough when it is set,
 * otherwise through the local port.
 */
#include "p2p/stun.h"

#include <arpa/inet.h>

#include "p2p/port.h"

namespace quillet::p2p {

namespace {

// Big-endian 16-bit read; the caller makes sure two bytes exist at `at`.
std::uint16_t Get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

std::uint32_t Get32(std::string_view b, std::size_t at) {
  return (std::uint32_t{Get16(b, at)} << 16) | Get16(b, at + 2);
}

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// Only these message types are parsed; anything else, data packets included, is rejected before
// any attribute is read.
bool KnownType(std::uint16_t t) {
  switch (t) {
    case STUN_BINDING_REQUEST:
    case STUN_BINDING_RESPONSE:
    case STUN_BINDING_ERROR_RESPONSE:
    case STUN_SHARED_SECRET_REQUEST:
    case STUN_SHARED_SECRET_RESPONSE:
    case STUN_SHARED_SECRET_ERROR_RESPONSE:
    case STUN_ALLOCATE_REQUEST:
    case STUN_ALLOCATE_RESPONSE:
    case STUN_ALLOCATE_ERROR_RESPONSE:
    case STUN_SEND_REQUEST:
    case STUN_SEND_RESPONSE:
    case STUN_SEND_ERROR_RESPONSE:
    case STUN_DATA_INDICATION:
      return true;
    default:
      return false;
  }
}

// Zero-pads to the next multiple of 4, e.g. 5 bytes become 8 and 8 stay 8.
std::string Padded(std::string_view bytes) {
  std::string v(bytes);
  v.resize((v.size() + 3) / 4 * 4, '\0');
  return v;
}

// Log prefix for SendResponse: every type other than a binding response logs as an error response.
const char* TypeName(std::uint16_t type) {
  return type == STUN_BINDING_RESPONSE ? " STUN_BINDING_RESPONSE : ["
                                       : " STUN_BINDING_ERROR_RESPONSE : [";
}

}  // namespace

// ---- tSTUNMsg ----

int tSTUNMsg::Parse(std::string_view b) {
  // RawMsg and the emptied list are set before any check, so a rejected buffer still leaves RawMsg
  // holding it and no attributes from an earlier parse.
  RawMsg = b;
  Attributes.clear();
  if (b.size() < kStunHeaderSize) return STUN_ERR_SHORT;
  std::uint16_t type = Get16(b, 0);
  if (!KnownType(type)) return STUN_ERR_TYPE;
  std::size_t declared = Get16(b, 2);
  // Bytes past the declared body are refused, e.g. a declared length of 8 with 32 bytes received
  // (20 + 8 < 32) fails.
  if (declared + kStunHeaderSize < b.size()) return STUN_ERR_TRAILING;
  MsgType = type;
  // Header bytes 4 to 19.
  TransactionId = b.substr(4, 16);
  // A declared length beyond the data is not refused here: the attributes that are
  // there must still fit.
  std::string_view rest = b.substr(kStunHeaderSize, declared);
  while (!rest.empty()) {
    if (rest.size() < 4) return STUN_ERR_ATTR_LENGTH;
    std::uint16_t at = Get16(rest, 0);
    std::size_t len = Get16(rest, 2);
    // Each attribute must fit in what remains, e.g. 10 bytes left with a value length of 8 fails
    // (4 + 8 > 10).
    if (4 + len > rest.size()) return STUN_ERR_ATTR_LENGTH;
    std::string_view value = rest.substr(4, len);
    tSTUNAttribute a;
    a.AttrType = at;
    bool keep = true;
    switch (at) {
      case STUN_ATTR_MAPPED_ADDRESS:
      case STUN_ATTR_RESPONSE_ADDRESS:
      case STUN_ATTR_SOURCE_ADDRESS:
      case STUN_ATTR_CHANGED_ADDRESS:
      case STUN_ATTR_DESTINATION_ADDRESS:
      case STUN_ATTR_SOURCE_ADDRESS2: {
        if (len < 8) return STUN_ERR_ADDRESS;
        if (rest.size() - 4 < 8) return STUN_ERR_SHORT_VALUE;
        a.Raw = value;
        // Byte 1 is the family, bytes 2 and 3 the port, bytes 4 to 7 the IPv4 address turned into
        // dotted text; value bytes past the eighth are ignored.
        a.IntValue = static_cast<unsigned char>(value[1]);
        a.AttrPort = Get16(value, 2);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, value.data() + 4, text, sizeof text);
        a.Text = text;
        break;
      }
      case STUN_ATTR_USERNAME:
      case STUN_ATTR_PASSWORD:
        // User names and passwords are kept padded to a multiple of 4, so a 5-byte name comes back
        // as 8 bytes ending in three zeros; SendResponse echoes this padded form.
        a.Raw = Padded(value);
        a.Text = a.Raw;
        break;
      case STUN_ATTR_ERROR_CODE:
        if (len < 4) return STUN_ERR_SHORT_VALUE;
        a.Raw = value;
        // Class in byte 2 times 100 plus number in byte 3, e.g. bytes 4 and 1 give 401; the reason
        // text starts at byte 4.
        a.IntValue =
            static_cast<unsigned char>(value[2]) * 100 + static_cast<unsigned char>(value[3]);
        a.Text = value.substr(4);
        break;
      case STUN_ATTR_LIFETIME:
      case STUN_ATTR_OPTIONS:
        if (len < 4) return STUN_ERR_INT_LENGTH;
        a.Raw = value;
        // Big-endian 32-bit value; bytes past the fourth are ignored.
        a.IntValue = static_cast<int>(Get32(value, 0));
        break;
      case STUN_ATTR_MAGIC_COOKIE:
        if (len != 4) return STUN_ERR_INT_LENGTH;
        a.Raw = value;
        a.Text = value;
        break;
      case STUN_ATTR_DATA:
        a.Raw = value;
        a.Text = value;
        break;
      case STUN_ATTR_CHANGE_REQUEST:
      case STUN_ATTR_MESSAGE_INTEGRITY:
      case STUN_ATTR_UNKNOWN_ATTRIBUTES:
      case STUN_ATTR_REFLECTED_FROM:
      case STUN_ATTR_TRANSPORT_PREFERENCES:
      case STUN_ATTR_ALTERNATE_SERVER:
      case STUN_ATTR_BANDWIDTH:
        // Known but dropped, so Find never returns these types.
        keep = false;
        break;
      default:
        // Types from 0x8000 up may be ignored by a receiver that does not know them
        // (servers add SOFTWARE and the like); below that they must be understood.
        if (at < 0x8000) return STUN_ERR_ATTR_TYPE;
        keep = false;
        break;
    }
    if (keep) Attributes.push_back(std::move(a));
    // Moves on by exactly 4 plus the value length, with no alignment padding between attributes.
    rest.remove_prefix(4 + len);
  }
  return MsgType;
}

int tSTUNMsg::IsStun(std::string_view bytes) {
  // Data (stream segments, audio) is told apart by its header alone: every datagram of a
  // share passes here, and a full parse would build attributes for nothing.
  if (bytes.size() < kStunHeaderSize) return STUN_ERR_SHORT;
  if (!KnownType(Get16(bytes, 0))) return STUN_ERR_TYPE;
  if (Get16(bytes, 2) + kStunHeaderSize < bytes.size()) return STUN_ERR_TRAILING;
  // The full parse runs only for buffers whose header passed, and it also checks every attribute.
  tSTUNMsg scratch;
  return scratch.Parse(bytes);
}

// Accepts dotted IPv4 text only; anything else returns -1 and adds nothing. The value is a zero
// byte, the family, the port and the four address bytes, the layout Parse reads back. Returns the
// new attribute's index.
int tSTUNMsg::AddAddress(std::uint16_t type, int family, std::string_view ip, int port) {
  unsigned char addr[4];
  std::string dotted(ip);
  if (::inet_pton(AF_INET, dotted.c_str(), addr) != 1) return -1;
  tSTUNAttribute a;
  a.AttrType = type;
  a.Raw += '\0';
  a.Raw += static_cast<char>(family);
  // A port above 65535 keeps only its low 16 bits, on the wire as in AttrPort.
  Put16(a.Raw, static_cast<std::uint32_t>(port));
  a.Raw.append(reinterpret_cast<const char*>(addr), 4);
  a.IntValue = family;
  a.AttrPort = port & 0xFFFF;
  a.Text = dotted;
  Attributes.push_back(std::move(a));
  return static_cast<int>(Attributes.size()) - 1;
}

int tSTUNMsg::AddError(std::uint16_t type, int code, std::string_view reason) {
  // Codes 0 to 999 only; e.g. 400 is written as bytes 4 and 0, which Parse reads back as 4 times
  // 100 plus 0.
  if (reason.size() + 4 > kStunMaxValue || code < 0 || code > 999) return -1;
  tSTUNAttribute a;
  a.AttrType = type;
  a.Raw.append(2, '\0');
  a.Raw += static_cast<char>(code / 100);
  a.Raw += static_cast<char>(code % 100);
  a.Raw += reason;
  a.IntValue = code;
  a.Text = reason;
  Attributes.push_back(std::move(a));
  return static_cast<int>(Attributes.size()) - 1;
}

int tSTUNMsg::AddInt(std::uint16_t type, std::uint32_t value) {
  tSTUNAttribute a;
  a.AttrType = type;
  // Four big-endian bytes, e.g. RELAY_OPTION_BARE (1) is written as 00 00 00 01.
  Put32(a.Raw, value);
  a.IntValue = static_cast<int>(value);
  Attributes.push_back(std::move(a));
  return static_cast<int>(Attributes.size()) - 1;
}

int tSTUNMsg::AddPadded(std::uint16_t type, std::string_view bytes) {
  return AddRaw(type, Padded(bytes));
}

int tSTUNMsg::AddRaw(std::uint16_t type, std::string_view bytes) {
  // Values over kStunMaxValue bytes are refused with -1; no padding is added, AddPadded does that.
  if (bytes.size() > kStunMaxValue) return -1;
  tSTUNAttribute a;
  a.AttrType = type;
  a.Raw = bytes;
  a.Text = bytes;
  Attributes.push_back(std::move(a));
  return static_cast<int>(Attributes.size()) - 1;
}

const tSTUNAttribute* tSTUNMsg::Find(std::uint16_t type) const {
  // First match only, so of two attributes with the same type only the earlier is ever returned.
  for (const auto& a : Attributes) {
    if (a.AttrType == type) return &a;
  }
  return nullptr;
}

// The length is written as 0 and patched once all attributes are in, since it covers the body
// only. The transaction id is cut or zero-padded to exactly 16 bytes. A body over kStunMaxValue
// bytes gives an empty string, which callers must check.
std::string tSTUNMsg::Encode() const {
  std::string out;
  Put16(out, MsgType);
  Put16(out, 0);
  std::string tid = TransactionId.substr(0, 16);
  tid.resize(16, '\0');
  out += tid;
  for (const auto& a : Attributes) {
    Put16(out, a.AttrType);
    Put16(out, static_cast<std::uint32_t>(a.Raw.size()));
    out += a.Raw;
  }
  std::size_t length = out.size() - kStunHeaderSize;
  if (length > kStunMaxValue) return {};
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length & 0xFF);
  return out;
}

// ---- tStunRequest ----

tStunRequest::tStunRequest(tBaseList* owner, tPort* local_port, std::string_view class_name)
    : tBaseObj(owner, class_name),
      RequestMsg(std::make_unique<tSTUNMsg>()),
      ResponseMsg(std::make_unique<tSTUNMsg>()),
      RequestPacket(std::make_unique<tPacket>()),
      ResponsePacket(std::make_unique<tPacket>()),
      LocalPort(local_port) {
  RequestPacket->Tag = "Request";
  RequestPacket->Direction = 1;
  ResponsePacket->Tag = "Response";
  ResponsePacket->Direction = 1;
  // The read-side clocks start at construction, so Tick's time-outs count from here.
  LastRequestSeen = Now();
}

tStunRequest::~tStunRequest() = default;

void tStunRequest::Start() {
  // The ping timer is posted only on the first call; later calls only keep Active at 1.
  if (!Active) {
    PostTimedCmd(
        CMD_SELF, kNextPass, [this](tCmdQueItem& i) { return PingCmd(i); }, PingInterval);
    Log(LOG_CHECK, "adddelayPing");
  }
  Active = 1;
}

void tStunRequest::Tick() {
  tBaseObj::Tick();
  if (Active != 1) return;
  // The read state times out after kReadTimeoutMs without a request seen; a write state still
  // UNKNOWN times out after kWriteTimeoutMs, also measured from the last request seen.
  std::uint64_t now = Now();
  if ((ReadState == STATE_WORKING || ReadState == STATE_UNKNOWN || ReadState == STATE_FAILED) &&
      now - LastRequestSeen > kReadTimeoutMs) {
    SetReadState(STATE_TIMEOUT);
  }
  // Counted like every time-out; at one call per tick the count fills within 50 ms.
  if (WriteState == STATE_UNKNOWN && now - LastRequestSeen > kWriteTimeoutMs) {
    SetWriteState(STATE_TIMEOUT);
  }
}

// Sends one binding request unless one is outstanding. The user name is the remote's user name
// followed by the local port's, e.g. "ab" and "cd" give "abcd". Only one RequestTimeout command
// exists at a time, guarded by request_timer_.
std::uint8_t tStunRequest::SendPing(tCmdQueItem& item) {
  Log(LOG_CHECK, "Ping " + RemoteText());
  if (Outstanding()) return item.Status;
  RequestPacket->Status = PKT_PENDING;
  LastSent = Now();
  RequestMsg->Clear();
  RequestMsg->MsgType = STUN_BINDING_REQUEST;
  RequestMsg->TransactionId = RandomString(16);
  std::string user = Remote.UserName + (LocalPort ? LocalPort->LocalUserName : std::string());
  RequestMsg->AddRaw(STUN_ATTR_USERNAME, user);
  RequestPacket->Data = RequestMsg->Encode();
  RequestPacket->RemoteIP = Remote.Host;
  RequestPacket->RemotePort = Remote.Port;
  RequestPacket->Channel = LocalPort ? LocalPort->ChannelName() : std::string();
  if (!request_timer_) {
    request_timer_ = true;
    PostTimedCmd(
        CMD_SELF, Now(), [this](tCmdQueItem& i) { return RequestTimeout(i); }, kRequestTimeoutMs);
  }
  Log(LOG_CHECK, "Send " + RemoteText() + " STUN_BINDING_REQUEST : [" + RequestMsg->TransactionId +
                     "," + user + "]");
  // Sent or failed, the request stays outstanding until answered or timed out.
  SendPacket(*RequestPacket);
  return CMD_WORKED;
}

std::uint8_t tStunRequest::PingCmd(tCmdQueItem& item) {
  // Reset at every run, so once a ping can go out again the normal interval returns after the
  // one-second retries.
  item.Interval = PingInterval;
  if (!Outstanding() && LocalPort && LocalPort->SendState == SEND_READY) return SendPing(item);
  // Not ready, or still waiting for an answer: look again in a second. Never removed.
  item.Interval = kRetryMs;
  return CMD_IDLE;
}

std::uint8_t tStunRequest::SendResponseCmd(tCmdQueItem& item) {
  if (!item.Packet) return CMD_FAILED;
  return SendResponse(*item.Packet);
}

std::uint8_t tStunRequest::InboundCmd(tCmdQueItem& item) {
  if (!item.Packet) return CMD_FAILED;
  return HandleInbound(*item.Packet);
}

// One timer per check and direction, moved on to the newest request: an item per ping
// would leave a check pinging often with thousands of items for its worker to walk.
std::uint8_t tStunRequest::RequestTimeout(tCmdQueItem& item) {
  // Measured from the latest send, not from when the timer was posted, so a request sent since
  // then gets its full wait.
  std::uint32_t elapsed = Elapsed32(Now(), LastSent);
  if (Outstanding() && elapsed > kRequestTimeoutMs) {
    RequestPacket->Status = PKT_IDLE;
    Log(LOG_CHECK, "Error " + RemoteText() + " STUN_BINDING_REQUEST Timeout: [" +
                       std::to_string(elapsed) + "/10000]");
    SetWriteState(STATE_TIMEOUT);
    request_timer_ = false;
    return CMD_FAILED;
  }
  if (Outstanding()) {
    item.LastRun = LastSent;  // a later request is out: due at its own time
    return CMD_WORKED;
  }
  // Nothing outstanding: the timer ends, and the cleared flag lets the next SendPing post a new
  // one.
  request_timer_ = false;
  return CMD_FINISHED;
}

std::uint8_t tStunRequest::ResponseTimeout(tCmdQueItem& item) {
  // The read-side twin of RequestTimeout, measured from the last request answered.
  std::uint32_t elapsed = Elapsed32(Now(), LastRequestSeen);
  // A failed send (3) proves nothing about the peer, so only answers that went out count.
  bool answered = ResponsePacket->Status == PKT_PENDING || ResponsePacket->Status == PKT_SENT;
  if (answered && elapsed > kRequestTimeoutMs) {
    Log(LOG_CHECK, "Error " + RemoteText() + " read STUN_BINDING_REQUEST Timeout: [" +
                       std::to_string(elapsed) + "/10000]");
    SetReadState(STATE_TIMEOUT);
    response_timer_ = false;
    return CMD_FAILED;
  }
  if (answered) {
    item.LastRun = LastRequestSeen;  // a later request came: ten seconds from that one
    return CMD_WORKED;
  }
  response_timer_ = false;
  return CMD_FINISHED;
}

// A buffer that does not parse changes nothing. An answer counts only when its id equals the
// current request's; it clears the outstanding request and is dispatched by type. Incoming binding
// requests are answered whatever their id.
std::uint8_t tStunRequest::HandleInbound(tPacket& packet) {
  tSTUNMsg msg;
  int type = msg.Parse(packet.Data);
  if (type <= 0) return CMD_FINISHED;  // not for us: no state changes
  if (msg.TransactionId == RequestMsg->TransactionId && !RequestMsg->TransactionId.empty()) {
    RequestPacket->Status = PKT_IDLE;
    if (type == STUN_BINDING_RESPONSE) {
      OnBindingResponse(packet, msg);
    } else if (type == STUN_BINDING_ERROR_RESPONSE) {
      OnBindingErrorResponse(packet, msg);
    }
  }
  if (type == STUN_BINDING_REQUEST) OnBindingRequest(packet, msg);
  return CMD_FINISHED;
}

void tStunRequest::OnBindingResponse(tPacket&, tSTUNMsg& msg) {
  // Low 32 bits, modular: a wrap of the tick between request and answer does no harm.
  std::uint32_t rtt = Elapsed32(Now(), LastSent);
  LastRtt = rtt;
  // Weighted 3:1 towards the history, rounded half to even.
  std::uint64_t sum = 3ull * SmoothedRtt + rtt;
  std::uint64_t q = sum / 4, r = sum % 4;
  // E.g. SmoothedRtt 100 and rtt 102 give sum 402, q 100, r 2, and q is even so 100 stays; rtt 106
  // gives sum 406, q 101, r 2, and q is odd so it becomes 102.
  if (r > 2 || (r == 2 && (q & 1))) ++q;
  SmoothedRtt = static_cast<std::uint32_t>(q);
  ++ResponseCount;
  if (rtt <= kLateResponseMs) {
    SetWriteState(STATE_WORKING);
  } else {
    Log(LOG_CHECK, "Error " + RemoteText() + " STUN_BINDING_RESPONSE Timeout: [" +
                       msg.TransactionId + "," + std::to_string(rtt) + "/5000]");
    SetWriteState(STATE_TIMEOUT);
  }
  if (OnResponse) OnResponse(msg);
  Log(LOG_CHECK,
      "Receive " + RemoteText() + " STUN_BINDING_RESPONSE : [" + msg.TransactionId + "]");
}

void tStunRequest::OnBindingErrorResponse(tPacket&, tSTUNMsg& msg) {
  const tSTUNAttribute* err = msg.Find(STUN_ATTR_ERROR_CODE);
  int code = err ? err->IntValue : 0;
  Log(LOG_CHECK, "Receive " + RemoteText() + " STUN_BINDING_ERROR_RESPONSE : [" +
                     msg.TransactionId + "," + std::to_string(code) + ":" +
                     (err ? err->Text : std::string()) + "]");
  // Unauthorised, unknown attribute, stale credentials and server error may pass: retried.
  if (code == 401 || code == 420 || code == 430 || code == 500) {
    SetWriteState(STATE_TIMEOUT);
  } else {
    SetWriteState(STATE_FAILED);
  }
}

void tStunRequest::OnBindingRequest(tPacket& packet, tSTUNMsg& msg) {
  Log(LOG_CHECK, "Receive " + RemoteText() + " STUN_BINDING_REQUEST : [" + msg.TransactionId + "]");
  SetReadState(STATE_WORKING);
  SendResponse(packet);
}

// Parses the request again to echo its user name. The name must begin with the local port's
// LocalUserName: a mismatch is answered with 400 BAD REQUEST, a match with a mapped address taken
// from Remote, not from the packet's source. A request without a user name gets no answer.
std::uint8_t tStunRequest::SendResponse(tPacket& request) {
  tSTUNMsg in;
  in.Parse(request.Data);
  const tSTUNAttribute* user = in.Find(STUN_ATTR_USERNAME);
  if (!user) return CMD_FAILED;
  ResponseMsg->Clear();
  ResponseMsg->TransactionId = in.TransactionId;
  // Refreshed only for requests that carry a user name, which keeps the read-side time-outs from
  // firing.
  LastRequestSeen = Now();
  ResponseMsg->AddRaw(STUN_ATTR_USERNAME, user->Raw);
  std::string local = LocalPort ? LocalPort->LocalUserName : std::string();
  if (user->Raw.compare(0, local.size(), local) != 0) {
    ResponseMsg->MsgType = STUN_BINDING_ERROR_RESPONSE;
    ResponseMsg->AddError(STUN_ATTR_ERROR_CODE, 400, "BAD REQUEST");
  } else {
    ResponseMsg->MsgType = STUN_BINDING_RESPONSE;
    ResponseMsg->AddAddress(STUN_ATTR_MAPPED_ADDRESS, 1, Remote.Host, Remote.Port);
  }
  ResponsePacket->Data = ResponseMsg->Encode();
  ResponsePacket->RemoteIP = Remote.Host;
  ResponsePacket->RemotePort = Remote.Port;
  ResponsePacket->Channel = request.Channel;
  Log(LOG_CHECK, "Send " + RemoteText() + TypeName(ResponseMsg->MsgType) +
                     ResponseMsg->TransactionId + "," + user->Raw + "]");
  // Marked pending before the send; the send may overwrite it with its own result, which
  // ResponseTimeout then reads.
  ResponsePacket->Status = PKT_PENDING;
  SendPacket(*ResponsePacket);
  if (!response_timer_) {
    response_timer_ = true;
    PostTimedCmd(
        CMD_SELF, Now(), [this](tCmdQueItem& i) { return ResponseTimeout(i); }, kRequestTimeoutMs);
  }
  return CMD_FINISHED;
}

std::uint8_t tStunRequest::SendPacket(tPacket& packet) {
  // A SendThrough hook, when set, replaces the port entirely; with neither the packet fails.
  if (SendThrough) return SendThrough(packet);
  if (!LocalPort) {
    packet.Status = PKT_FAILED;
    return PKT_FAILED;
  }
  return LocalPort->SendPacket(packet);
}

// A time-out counts toward kTimeoutsToFail and changes the state only once the count is reached;
// every other state resets the count. The callback fires only on an actual change, so a second
// STATE_WORKING in a row is silent.
void tStunRequest::SetWriteState(std::uint8_t state) {
  if (state == STATE_TIMEOUT) {
    // One lost answer is normal on UDP: only a run of them changes the state.
    if (++TimeoutCount < kTimeoutsToFail) return;
  } else {
    TimeoutCount = 0;
  }
  if (state != WriteState) {
    WriteState = state;
    if (OnWriteState) OnWriteState(state);
  }
}

void tStunRequest::SetReadState(std::uint8_t state) {
  if (state != ReadState) {
    ReadState = state;
    if (OnReadState) OnReadState(state);
  }
}

// ---- tStunSrvRequest ----

tStunSrvRequest::tStunSrvRequest(tBaseList* owner, tPort* local_port)
    : tStunRequest(owner, local_port, "tStunSrvRequest") {
  PingInterval = kServerPingMs;
}

// Waits for a server host to be set, then pings whenever nothing is outstanding, without the local
// port readiness check of the base PingCmd.
std::uint8_t tStunSrvRequest::PingCmd(tCmdQueItem& item) {
  item.Interval = PingInterval;
  if (Remote.Host.empty()) {
    // No server set yet: look again in a second.
    item.Interval = kRetryMs;
    return CMD_IDLE;
  }
  if (!Outstanding()) return SendPing(item);
  return CMD_IDLE;
}

}  // namespace quillet::p2p
