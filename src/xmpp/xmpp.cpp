/*
 * Runs one XMPP client connection on its event loop thread. Connect resets per-connection state
 * and starts a TSocketThread whose reports return through OnThreadMessage, tagged with a
 * generation so an older thread's are dropped. Stanzas pass through DispatchStanza to handlers
 * registered by path, and each login step registers the next one's handler: stream features and
 * STARTTLS, optional registration, SASL or query-based login, stream restart, binding and session,
 * then roster and discovery. Fail keeps the first failure cause for the callbacks, and extensions
 * attach through SetXMPP for login, disconnect and presence hooks.
 */
#include "xmpp/xmpp.h"

#include <algorithm>
#include <cstdio>

#include "platform/threadcheck.h"
#include "xml/parser.h"
#include "xmpp/iqtracker.h"
#include "xmpp/socketthread.h"
#include "xmpp/stanzaerror.h"

namespace quillet::xmpp {

using xml::EscapeXML;
using xml::FindXML;
using xml::TXMLHandler;
using xml::TXMLObject;

namespace {

constexpr std::string_view kSaslNs = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr std::string_view kTlsNs = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr std::string_view kChannelBindingNs = "urn:xmpp:sasl-cb:0";  // XEP-0440
const std::string kSaslFailurePath = "/failure[@xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"]/";
const std::string kSaslSuccessPath = "/success[@xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"]/";
const std::string kSaslChallengePath = "/challenge[@xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"]/";
const std::string kProceedPath = "/proceed[@xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"]";
const std::string kNonSaslPath = "/iq[@id=\"authnonsasl\"]/query[@xmlns=\"jabber:iq:auth\"]";
const std::string kNonSaslResultPath = "/iq[@id=\"authset\"]/";

// The condition inside a failure or error element, for the debug log.
std::string ConditionOf(const TXMLObject& e) {
  return StanzaErrorCondition(e, "unknown");
}

}  // namespace

TXMPP::TXMPP(platform::EventLoop& loop)
    : loop_(loop),
      channel_(std::make_unique<platform::MessageTarget>(
          loop,
          [this](uint32_t code, platform::Payload p) { OnThreadMessage(code, std::move(p)); })),
      rng_(std::random_device{}()) {
  // Errors the registry reports about its callbacks go to the debug log, marked as exceptions.
  registry_.OnCallbackError = [this](const std::string& why) { Debug(why, true); };
}

TXMPP::~TXMPP() {
  // Set first so OnThreadMessage ignores anything posted while members are torn down.
  destroying_ = true;
  // Clearing each extension's pointer keeps a later extension destructor from reaching into this
  // engine through SetXMPP.
  for (TXMPPExtension* e : extensions_) e->xmpp_ = nullptr;
  if (active_) {
    active_ = false;
    // Resetting the thread closes the connection, and neither Ended nor OnDisconnected runs during
    // destruction.
    thread_.reset();
  }
  ClearLists();
}

// ---- properties ----

// Every setter passes here: the engine's settings belong to its loop thread too.
void TXMPP::CheckInactive() const {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // Settings are read by Connect and the login that follows it, so changing them is refused while
  // a connection is active.
  if (active_) throw EXMPPException("Already connected");
}
void TXMPP::SetServer(std::string v) {
  CheckInactive();
  server_ = std::move(v);
}
void TXMPP::SetUserName(std::string_view jid) {
  CheckInactive();
  size_t at = jid.find('@');
  if (at == std::string_view::npos) {
    user_.clear();
    domain_ = std::string(jid);
  } else {
    user_ = std::string(jid.substr(0, at));
    domain_ = std::string(jid.substr(at + 1));
  }
}
void TXMPP::SetPassword(std::string v) {
  CheckInactive();
  password_ = std::move(v);
}
void TXMPP::SetResourcename(std::string v) {
  CheckInactive();
  resource_ = std::move(v);
}
void TXMPP::SetPort(uint16_t v) {
  CheckInactive();
  port_ = v;
}
void TXMPP::SetConnectTimeout(std::chrono::milliseconds v) {
  CheckInactive();
  connect_timeout_ = v;
}
void TXMPP::SetSSLMode(TSSLMode v) {
  CheckInactive();
  ssl_mode_ = v;
}
void TXMPP::SetUseDNSSrv(bool v) {
  CheckInactive();
  use_dns_srv_ = v;
}
void TXMPP::SetRegisterAsNewUser(bool v) {
  CheckInactive();
  register_as_new_user_ = v;
}
void TXMPP::SetDNSServers(std::vector<platform::DnsServer> v) {
  CheckInactive();
  dns_servers_ = std::move(v);
}
void TXMPP::SetSrvRandom(platform::SrvRandom v) {
  CheckInactive();
  srv_random_ = std::move(v);
}
void TXMPP::SetCAFile(std::string v) {
  CheckInactive();
  ca_file_ = std::move(v);
}
void TXMPP::SetTrustedFingerprint(std::string v) {
  CheckInactive();
  trusted_fingerprint_ = std::move(v);
}

void TXMPP::Debug(const std::string& text, bool exception) {
  if (OnDebug) OnDebug(text, exception);
}

void TXMPP::RaisePhase() {
  // phase_ starts at 0 in Connect and grows by one per reported step, so the callback sees 1, 2, 3
  // and so on.
  ++phase_;
  if (OnConnectionPhase) OnConnectionPhase(phase_);
}

// ---- connection control ----

std::string TXMPP::NextId() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // IDs are the per-connection prefix plus a counter reset in Connect: a prefix "kq7mfa_" gives
  // "kq7mfa_1", then "kq7mfa_2".
  return id_prefix_ + std::to_string(++id_counter_);
}

void TXMPP::Connect() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (active_) throw EXMPPException("Already connected");
  if (server_.empty() && !use_dns_srv_) throw EXMPPException("No host defined");
  if (user_.empty()) throw EXMPPException("No username defined");

  // A connection the user ended whose end has not been reported yet ends now; its late
  // XM_ENDED then belongs to an old generation and is dropped.
  if (end_pending_) Ended("", {});  // a cause-less end is the user's
  failure_ = {};
  login_pending_ = registration_pending_ = logged_in_ = session_ready_ = false;
  last_presence_.clear();
  // Nothing of an earlier connection stays: a lost one left stale presences behind.
  ClearLists();
  // The features handler is the first registration, and everything else is registered as the login
  // advances.
  registry_.RegisterXML("/stream:features/", TXMLHandler::Of<&TXMPP::HandleFeatures>(this));
  offered_modes_ = 0;
  id_counter_ = 0;
  std::uniform_int_distribution<int> letter(0, 24), digit(0, 8), draw(0, 999);
  id_prefix_.clear();
  for (int i = 1; i <= 6; ++i) {
    // Of the six characters, the first two are always letters. Each later one is a letter when
    // draw gives 0 to 800 (801 of 1000 values) and a digit otherwise, and '_' ends the prefix.
    bool use_letter = i <= 2 || draw(rng_) <= 800;
    id_prefix_ += use_letter ? char('a' + letter(rng_)) : char('0' + digit(rng_));
  }
  id_prefix_ += '_';
  phase_ = 0;
  stream_id_.clear();
  features_seen_ = tls_started_ = false;
  channel_binding_ = {};
  server_bindings_.clear();
  bind_progress_ = 0;
  continuation_ = nullptr;
  scram_.reset();
  // Set only after every check above, so a Connect that throws leaves the engine inactive.
  active_ = true;

  // Look-ups and connect attempts run on the connection thread, which reports each step.
  TSocketConfig config;
  // With SRV lookup the domain is resolved instead of server_, which is why an empty server_
  // passes the check above in that mode.
  config.host = use_dns_srv_ ? domain_ : server_;
  config.port = port_;
  config.use_srv = use_dns_srv_;
  config.dns_servers = dns_servers_;
  config.srv_random = srv_random_;
  config.connect_timeout = connect_timeout_;
  config.stream_domain = domain_;
  config.tls.host = domain_;
  config.tls.ca_file = ca_file_;
  config.tls.trusted_fingerprint = trusted_fingerprint_;
  if (use_dns_srv_) Debug("Looking for SRV record at: _xmpp-client._tcp." + domain_);
  Debug("Connecting to : \"" + config.host + "\", port=\"" + std::to_string(port_) +
        "\", timeout=\"" + std::to_string(connect_timeout_.count()) + "\"");
  // The incremented generation tags this thread's messages, and OnThreadMessage drops any that
  // carry an older one.
  thread_ =
      std::make_unique<TSocketThread>(channel_->GetPoster(), ++generation_, std::move(config));
  thread_->Start();
}

void TXMPP::Disconnect() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (!active_) throw EXMPPException("Not connected");
  // Cleared at once so SendXML throws from now on, even though XM_ENDED arrives later.
  active_ = false;
  logged_in_ = session_ready_ = false;
  // A cause recorded earlier by Fail is kept. Otherwise the end is recorded as the user's.
  if (!failure_) failure_ = {TXMPPFailureKind::ClosedByUser, {}, {}, "Disconnected", {}};
  thread_.reset();  // closes the stream and the socket; XM_ENDED follows
  // Ended then runs when XM_ENDED arrives, or from Connect if a new connection starts first.
  end_pending_ = true;
  // Listeners are cleared with the lists, so those added earlier are gone after a disconnect or a
  // new Connect.
  ClearLists();
}

void TXMPP::ClearLists() {
  service_info_.clear();
  disco_info_to_.clear();
  roster_.clear();
  roster_index_.clear();
  presences_.clear();
  presence_index_.clear();
  service_jids_.clear();
  listeners_.clear();
}

void TXMPP::SendXML(std::string_view text) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // Empty text is dropped before the active check, so it never throws.
  if (text.empty()) return;
  if (!active_) throw EXMPPException("Not connected");
  if (!thread_) return;
  // During a dispatch, output is held back and sent as one piece by DispatchStanza.
  if (collecting_) {
    collected_.append(text);
    return;
  }
  if (OnSendXML) OnSendXML(std::string(text));
  thread_->Send(text);
}

void TXMPP::CloseStream() {
  SendXML("</stream:stream>");
}

void TXMPP::OnThreadMessage(uint32_t code, platform::Payload payload) {
  if (destroying_) return;
  auto msg = payload.Take<TSocketMessage>();
  // Wrong payloads and those of an older thread return here, before the acknowledgement at the
  // end.
  if (!msg || msg->generation != generation_) return;  // from a connection that is gone
  try {
    switch (code) {
      case XM_STARTED:
        RaisePhase();
        break;
      case XM_CONNECTED:
        // Without text this reports the socket being up. With text it carries the id of a newly
        // opened stream.
        if (!msg->has_text) {
          login_pending_ = true;
          if (OnConnected) OnConnected();
        } else {
          stream_id_ = msg->text;
          // A pending step such as BindStart runs once the new stream's id is known. The exchange
          // clears it first, so it runs once.
          if (auto next = std::exchange(continuation_, nullptr)) (this->*next)();
          RaisePhase();
        }
        break;
      case XM_ENDED:
        Ended(msg->text, std::move(msg->failure));
        // The thread is gone after Ended, so there is nothing to acknowledge.
        return;  // nothing left to acknowledge
      case XM_STANZA:
        if (msg->stanza) DispatchStanza(*msg->stanza);
        break;
      case XM_RAWTEXT:
        if (BeforeParsing) BeforeParsing(msg->text);
        break;
      case XM_DEBUG:
        Debug(msg->text);
        break;
      case XM_SECURED:
        channel_binding_ = std::move(msg->channel_binding);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The message is still acknowledged below after a handler throws.
    Debug(std::string("error handling a connection message: ") + e.what(), true);
  }
  if (thread_) thread_->Acknowledge();
}

void TXMPP::Ended(const std::string& reason, TXMPPFailure cause) {
  // Cleared so a later Connect does not end this connection a second time.
  end_pending_ = false;
  active_ = false;
  logged_in_ = session_ready_ = false;
  thread_.reset();
  // Every path handler is removed, and the next login registers them again.
  registry_.ClearRegistrations();
  cause.Text = reason.empty() ? "Disconnected" : "Disconnected: " + reason;
  Debug(cause.Text);
  // Only a stop asked for ends the thread without a cause.
  if (!cause) cause.Kind = TXMPPFailureKind::ClosedByUser;
  // A failure that Fail recorded earlier stays, and this end's cause, text included, then only
  // reaches the debug log.
  if (!failure_) failure_ = std::move(cause);
  // A registration still waiting for its answer is reported as failed.
  if (registration_pending_) ReportRegistration(false);
  if (OnDisconnected) OnDisconnected(failure_);
  // A copy is iterated because an extension may attach or detach itself from its hook.
  for (TXMPPExtension* e : std::vector(extensions_)) e->DoDisconnected();
}

void TXMPP::Fail(TXMPPFailureKind kind, const std::string& text, const TXMLObject* server_error) {
  Debug(text);
  // Only the first failure of a connection is kept, and later ones only reach the debug log.
  if (failure_) return;
  failure_.Kind = kind;
  failure_.Text = text;
  if (server_error) {
    failure_.Condition = StanzaErrorCondition(*server_error);
    failure_.ServerText = StanzaErrorText(*server_error);
  }
}

void TXMPP::DispatchStanza(TXMLObject& stanza) {
  // What handlers send for this stanza goes out in one piece after the dispatch, or is
  // replaced by the error answer when nobody answered a request.
  collected_.clear();
  collecting_ = true;
  try {
    // A handler's exception is logged, and the answer logic below still runs.
    registry_.DispatchXML(stanza);
  } catch (const std::exception& e) {
    Debug(e.what(), true);
  }
  // The type is read after the dispatch, so a handler that changed it avoids the reply. An iq
  // still of type get or set becomes a 503 service-unavailable error in place, addressed back to
  // its sender, and it replaces everything collected.
  const std::string& type = stanza.GetAttribute("type");
  if (stanza.Name == "iq" && (type == "get" || type == "set")) {
    std::string from = stanza.GetAttribute("from");
    stanza.SetAttribute("type", "error");
    stanza.SetAttribute("from", "");
    stanza.SetAttribute("to", from);
    xml::EncodeParsedTree(stanza);
    TXMLObject* error = stanza.AddChild("error");
    error->SetAttribute("code", "503");
    error->SetAttribute("type", "cancel");
    error->AddChild("service-unavailable")
        ->SetAttribute("xmlns", "urn:ietf:params:xml:ns:xmpp-stanzas");
    collected_ = stanza.GetXML();
  }
  collecting_ = false;
  // The collected text is sent only if the engine is still active after the handlers ran.
  if (!collected_.empty() && active_) SendXML(std::exchange(collected_, {}));
}

// ---- stream features, TLS, registration ----

void TXMPP::HandleFeatures(TXMLObject& features) {
  features_seen_ = true;

  const TXMLObject* starttls = nullptr;
  for (const auto& c : features.Children()) {
    if (c->Name == "starttls" && c->GetAttribute("xmlns") == kTlsNs) starttls = c.get();
  }
  bool tls_offered = starttls != nullptr;
  // A starttls child with a `required` child marks TLS as mandatory for the server.
  bool tls_required = starttls && starttls->FindChild("required");
  // tls_started_ covers the features of the secured stream, which may no longer list starttls.
  if ((ssl_mode_ == smRequired && !tls_offered && !tls_started_) ||
      (ssl_mode_ == smNone && tls_required)) {
    if (ssl_mode_ == smRequired) {
      Fail(TXMPPFailureKind::TlsNotOffered, "Server offers no TLS, but TLS is required");
    } else {
      Fail(TXMPPFailureKind::TlsRequiredByServer, "Server requires TLS, but TLS is turned off");
    }
    CloseStream();
    return;
  }
  // STARTTLS is tried once per connection, in every mode but smNone.
  if (!tls_started_ && tls_offered && ssl_mode_ != smNone) {
    tls_started_ = true;
    registry_.RegisterXML(kProceedPath, TXMLHandler::Of<&TXMPP::HandleProceed>(this));
    SendXML("<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>");
    return;  // the features of the secured stream come back here
  }
  // From here the features are final, so this handler stops listening.
  registry_.UnregisterXML("/stream:features/", TXMLHandler::Of<&TXMPP::HandleFeatures>(this));

  // Account creation waits until TLS is settled, so the password never goes out in the
  // clear ahead of a STARTTLS the server would have offered.
  if (register_as_new_user_) {
    if (RefuseClearPassword()) {
      ReportRegistration(false);
      return;
    }
    if (!features.FindChild("register")) {
      Fail(TXMPPFailureKind::RegistrationNotOffered, "Server offers no in-band registration");
      CloseStream();
      ReportRegistration(false);
      return;
    }
    // The register iq goes out and authentication continues below without waiting for its answer.
    registration_pending_ = true;
    register_id_ = NextId();
    registry_.RegisterXML(IdPath(register_id_), TXMLHandler::Of<&TXMPP::HandleRegistered>(this));
    SendXML("<iq type=\"set\" id=\"" + register_id_ +
            "\"><query xmlns=\"jabber:iq:register\"><username>" + EscapeXML(user_) +
            "</username><password>" + EscapeXML(password_) + "</password></query></iq>");
  }

  offered_modes_ = 0;
  if (const TXMLObject* auth = features.FindChild("auth");
      auth && auth->GetAttribute("xmlns") == "http://jabber.org/features/iq-auth") {
    // Query-based login counts only when announced with its features namespace.
    offered_modes_ |= ModeBit(amNonSasl);
  }
  server_bindings_.clear();
  for (const auto& c : features.Children()) {
    if (c->Name == "sasl-channel-binding" && c->GetAttribute("xmlns") == kChannelBindingNs) {
      for (const auto& b : c->Children()) {
        if (b->Name == "channel-binding") server_bindings_.push_back(b->GetAttribute("type"));
      }
    }
    if (c->Name != "mechanisms" || c->GetAttribute("xmlns") != kSaslNs) continue;
    for (const auto& m : c->Children()) {
      if (m->Name != "mechanism") continue;
      // Only these six mechanism names are recognised, and others in the list are ignored.
      for (TXMPPAuthModes known : {amPlain, amDigestMD5, amScramSha1, amScramSha256,
                                   amScramSha1Plus, amScramSha256Plus}) {
        if (m->Text == MechanismOf(known)) offered_modes_ |= ModeBit(known);
      }
    }
  }
  // The strongest offered mechanism, unless the application chooses otherwise.
  TXMPPAuthModeSet usable = offered_modes_;
  // Over TLS 1.3 only tls-exporter can bind, and a server that names no binding types may
  // know only tls-unique (ejabberd 23.01 does): binding would lock the user out, so such a
  // -PLUS is left aside and plain SCRAM says "n". A server that names its types is held to them.
  if (tls_started_ && channel_binding_.type == "tls-exporter" && server_bindings_.empty()) {
    usable &= ~(ModeBit(amScramSha1Plus) | ModeBit(amScramSha256Plus));
  }
  TXMPPAuthModes mode = ChooseAuthMode(usable, tls_started_);
  // The application may replace the choice, but a mode the server did not offer is refused below
  // rather than tried.
  if (BeforeAuthenticate) BeforeAuthenticate(mode);
  if (mode == amNone || !(offered_modes_ & ModeBit(mode))) {
    Fail(TXMPPFailureKind::NoMechanism, "No usable authentication mechanism");
    CloseStream();
    return;
  }
  // PLAIN and DIGEST-MD5 need an encrypted stream unless the mode is smNone.
  if ((mode == amPlain || mode == amDigestMD5) && RefuseClearPassword()) return;
  sasl_step_ = 0;
  StartAuthentication(mode);
}

// "When possible" is no licence to downgrade: whoever hides STARTTLS gets neither the
// password nor a DIGEST-MD5 answer. SCRAM and the digest login prove it without sending it.
// Only the explicit "none" mode sends a password without encryption.
bool TXMPP::RefuseClearPassword() {
  if (ssl_mode_ == smNone || tls_started_) return false;
  Fail(TXMPPFailureKind::NoEncryption, "the server offers no encryption");
  CloseStream();
  return true;
}

// Unregistered at once, so a repeated proceed does nothing. The secured stream's features return
// to HandleFeatures.
void TXMPP::HandleProceed(TXMLObject&) {
  registry_.UnregisterXML(kProceedPath, TXMLHandler::Of<&TXMPP::HandleProceed>(this));
  Debug("Starting SSL...");
  if (thread_) thread_->RequestStartTls();
}

bool TXMPP::FromServer(const TXMLObject& iq, std::string_view to) const {
  return IqAnswerFrom(to, iq.Attr("from"), UserName());
}

void TXMPP::HandleRegistered(TXMLObject& iq) {
  // An answer not from the server is ignored, and the handler stays registered.
  if (!FromServer(iq)) return;
  registry_.UnregisterXML(IdPath(register_id_), TXMLHandler::Of<&TXMPP::HandleRegistered>(this));
  bool ok = iq.GetAttribute("type") == "result";
  if (!ok) {
    const TXMLObject* error = iq.FindChild("error");
    Fail(TXMPPFailureKind::RegistrationRefused,
         "Registration refused: " + (error ? ConditionOf(*error) : std::string("no reason")), error);
  }
  ReportRegistration(ok);
}

void TXMPP::ReportRegistration(bool success) {
  registration_pending_ = false;
  login_pending_ = false;
  // On success an empty failure is passed instead of failure_.
  if (AfterRegistered) AfterRegistered(success, success ? TXMPPFailure{} : failure_);
}

// ---- authentication ----

void TXMPP::RefuseLogin(TXMPPFailureKind kind, const std::string& text) {
  Fail(kind, text);
  CloseStream();
  ReportLogin(false);
}

bool TXMPP::ScramBindingFor(TXMPPAuthModes mode, ScramBinding& binding) {
  if (!IsScramPlus(mode)) {
    // "y" tells a server that hid its -PLUS from us that we would have bound.
    bool hidden = !(offered_modes_ & (ModeBit(amScramSha1Plus) | ModeBit(amScramSha256Plus)));
    binding.flag =
        tls_started_ && channel_binding_ && hidden ? ScramBinding::kClientOnly : ScramBinding::kNone;
    return true;
  }
  // Never quietly the plain variant instead: that is what a downgrade would look like.
  if (!tls_started_ || !channel_binding_) {
    RefuseLogin(TXMPPFailureKind::ChannelBindingFailed,
                "Authentication failed: no channel-binding data for this connection");
    return false;
  }
  // When the server names its binding types, ours must be among them. When it names none, our type
  // is tried.
  if (!server_bindings_.empty() &&
      std::find(server_bindings_.begin(), server_bindings_.end(), channel_binding_.type) ==
          server_bindings_.end()) {
    RefuseLogin(TXMPPFailureKind::ChannelBindingFailed,
                "Authentication failed: the server does not support channel binding " +
                    channel_binding_.type);
    return false;
  }
  binding.flag = ScramBinding::kBound;
  binding.tls = channel_binding_;
  return true;
}

void TXMPP::StartAuthentication(TXMPPAuthModes mode) {
  // SASL mechanisms compare prepared strings (RFC 4013); the server prepares its side too.
  std::string user = user_, password = password_;
  // Query-based login sends user and password unprepared.
  if (mode != amNonSasl) {
    auto prepared_user = SaslPrep(user_);
    auto prepared_password = SaslPrep(password_);
    if (!prepared_user || !prepared_password) {
      RefuseLogin(TXMPPFailureKind::InvalidCredentials,
                  std::string("Authentication failed: the ") +
                      (prepared_user ? "password" : "user name") +
                      " contains characters that are not allowed (SASLprep)");
      return;
    }
    user = std::move(*prepared_user);
    password = std::move(*prepared_password);
  }
  // Kept because DIGEST-MD5 computes its response later, in HandleDigest.
  sasl_user_ = user;
  sasl_password_ = password;
  switch (mode) {
    case amPlain:
      registry_.RegisterXML(kSaslFailurePath, TXMLHandler::Of<&TXMPP::HandlePlainResult>(this));
      registry_.RegisterXML(kSaslSuccessPath, TXMLHandler::Of<&TXMPP::HandlePlainResult>(this));
      SendXML("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" +
              PlainCredentials(user, domain_, password) + "</auth>");
      break;
    case amDigestMD5:
      registry_.RegisterXML(kSaslChallengePath, TXMLHandler::Of<&TXMPP::HandleDigest>(this));
      SendXML("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"DIGEST-MD5\"/>");
      break;
    case amScramSha1:
    case amScramSha256:
    case amScramSha1Plus:
    case amScramSha256Plus: {
      ScramBinding binding;
      if (!ScramBindingFor(mode, binding)) return;
      auto hash = mode == amScramSha256 || mode == amScramSha256Plus ? platform::Hash::kSHA256
                                                                      : platform::Hash::kSHA1;
      scram_ = std::make_unique<ScramClient>(hash, user, password, std::string(),
                                             std::move(binding));
      // One handler serves all three answers, and HandleScram tells them apart by element name.
      for (const std::string* p : {&kSaslChallengePath, &kSaslSuccessPath, &kSaslFailurePath}) {
        registry_.RegisterXML(*p, TXMLHandler::Of<&TXMPP::HandleScram>(this));
      }
      SendXML(std::string("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"") +
              std::string(MechanismOf(mode)) + "\">" +
              platform::Base64Encode(scram_->ClientFirst()) + "</auth>");
      break;
    }
    case amNonSasl:
      registry_.RegisterXML(kNonSaslPath, TXMLHandler::Of<&TXMPP::HandleNonSaslQuery>(this));
      // The fixed id "authnonsasl" is what kNonSaslPath matches.
      SendXML("<iq id=\"authnonsasl\" type=\"get\"><query xmlns=\"jabber:iq:auth\"><username>" +
              EscapeXML(user_) + "</username></query></iq>");
      break;
    case amNone:
      break;
  }
}

void TXMPP::SaslSucceeded() {
  // OnThreadMessage runs BindStart once the restarted stream reports its id.
  continuation_ = &TXMPP::BindStart;
  if (thread_) thread_->RequestRestart();
}

void TXMPP::SaslFailed(TXMLObject& failure) {
  Fail(TXMPPFailureKind::NotAuthorized, "Authentication failed: " + ConditionOf(failure), &failure);
  CloseStream();
  ReportLogin(false);
}

void TXMPP::HandlePlainResult(TXMLObject& e) {
  registry_.UnregisterXML(kSaslFailurePath, TXMLHandler::Of<&TXMPP::HandlePlainResult>(this));
  registry_.UnregisterXML(kSaslSuccessPath, TXMLHandler::Of<&TXMPP::HandlePlainResult>(this));
  if (e.Name == "success") {
    SaslSucceeded();
  } else {
    SaslFailed(e);
  }
}

void TXMPP::HandleDigest(TXMLObject& e) {
  // Counts server elements: 1 for the first challenge, 2 for the second. Success or failure sets
  // it to 3.
  ++sasl_step_;
  RaisePhase();
  const auto handler = TXMLHandler::Of<&TXMPP::HandleDigest>(this);
  if (e.Name == "success" || e.Name == "failure") {
    sasl_step_ = 3;
    registry_.UnregisterXML(kSaslFailurePath, handler);
    registry_.UnregisterXML(kSaslSuccessPath, handler);
    if (e.Name == "success") {
      SaslSucceeded();
    } else {
      SaslFailed(e);
    }
    return;
  }
  // The second challenge needs only an empty response, and challenges are no longer handled after
  // it.
  if (sasl_step_ == 2) {
    registry_.UnregisterXML(kSaslChallengePath, handler);
    SendXML("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>");
    return;
  }
  if (sasl_step_ == 1) {
    registry_.RegisterXML(kSaslFailurePath, handler);
    registry_.RegisterXML(kSaslSuccessPath, handler);
    // Undecodable Base64 gives an empty challenge, so realm and nonce come out empty.
    auto challenge = platform::Base64Decode(e.Text).value_or("");
    auto directives = ParseDigestDirectives(challenge);
    char nc[16];
    // The nonce count is the step as eight digits: step 1 gives "00000001".
    std::snprintf(nc, sizeof nc, "%08d", sasl_step_);
    DigestMD5Params p{sasl_user_,
                      DigestDirective(directives, "realm"),
                      sasl_password_,
                      DigestDirective(directives, "nonce"),
                      DigestMD5Cnonce(),
                      nc,
                      "xmpp/" + domain_};
    SendXML("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" +
            platform::Base64Encode(DigestMD5Response(p)) + "</response>");
  }
}

void TXMPP::HandleScram(TXMLObject& e) {
  const auto handler = TXMLHandler::Of<&TXMPP::HandleScram>(this);
  auto finish = [&] {
    for (const std::string* p : {&kSaslChallengePath, &kSaslSuccessPath, &kSaslFailurePath}) {
      registry_.UnregisterXML(*p, handler);
    }
  };
  // Answers that arrive after scram_ was reset are ignored.
  if (!scram_) return;
  std::string error;
  if (e.Name == "challenge") {
    auto server_first = platform::Base64Decode(e.Text);
    std::optional<std::string> reply;
    if (server_first) reply = scram_->ClientFinal(*server_first, &error);
    if (!reply) {
      finish();
      Fail(TXMPPFailureKind::ServerProofFailed,
           "Authentication failed: " + (error.empty() ? "malformed challenge" : error));
      CloseStream();
      ReportLogin(false);
      return;
    }
    SendXML("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" +
            platform::Base64Encode(*reply) + "</response>");
    return;
  }
  // Success and failure both end the exchange, so all three registrations are removed before
  // either is judged.
  finish();
  if (e.Name == "failure") {
    SaslFailed(e);
    return;
  }
  auto server_final = platform::Base64Decode(e.Text);
  // A success whose server signature does not verify fails the login like a refusal.
  if (!server_final || !scram_->VerifyServerFinal(*server_final, &error)) {
    Fail(TXMPPFailureKind::ServerProofFailed,
         "Authentication failed: " + (error.empty() ? "malformed server signature" : error));
    CloseStream();
    ReportLogin(false);
    return;
  }
  scram_.reset();
  SaslSucceeded();
}

void TXMPP::HandleNonSaslQuery(TXMLObject& query) {
  // The query arrives inside its iq, and an answer not from the server is ignored.
  if (!query.Parent() || !FromServer(*query.Parent())) return;
  registry_.UnregisterXML(kNonSaslPath, TXMLHandler::Of<&TXMPP::HandleNonSaslQuery>(this));
  std::string iq = "<iq id=\"authset\" type=\"set\"><query xmlns=\"jabber:iq:auth\">";
  iq += "<username>" + EscapeXML(user_) + "</username>";
  if (query.FindChild("resource")) iq += "<resource>" + EscapeXML(resource_) + "</resource>";
  // The digest is preferred. It is the SHA-1 of the stream id followed by the password, so the
  // password itself stays unsent.
  if (query.FindChild("digest")) {
    iq += "<digest>" + platform::Sha1Hex(stream_id_ + password_) + "</digest>";
  } else if (query.FindChild("password")) {
    // A clear password needs TLS unless the mode is smNone, and a refusal closes the stream.
    if (RefuseClearPassword()) return;
    iq += "<password>" + EscapeXML(password_) + "</password>";
  } else {
    Fail(TXMPPFailureKind::NoMechanism, "Query-based login offers neither digest nor password");
    CloseStream();
    return;
  }
  iq += "</query></iq>";
  registry_.RegisterXML(kNonSaslResultPath, TXMLHandler::Of<&TXMPP::HandleNonSaslResult>(this));
  SendXML(iq);
}

void TXMPP::HandleNonSaslResult(TXMLObject& iq) {
  if (!FromServer(iq)) return;
  registry_.UnregisterXML(kNonSaslResultPath, TXMLHandler::Of<&TXMPP::HandleNonSaslResult>(this));
  bool ok = iq.GetAttribute("type") == "result";
  if (!ok) {
    const TXMLObject* error = iq.FindChild("error");
    Fail(TXMPPFailureKind::NotAuthorized,
         "Authentication failed: " + (error ? ConditionOf(*error) : std::string("refused")), error);
  }
  ReportLogin(ok);
}

// ---- bind and session ----

void TXMPP::BindStart() {
  // Both ids are drawn before the features arrive, so the bind and session answers can be told
  // apart.
  bind_id_ = NextId();
  session_id_ = NextId();
  registry_.RegisterXML("/stream:features", TXMLHandler::Of<&TXMPP::HandleBind>(this));
}

void TXMPP::HandleBind(TXMLObject& e) {
  const auto handler = TXMLHandler::Of<&TXMPP::HandleBind>(this);
  // The features element moves the registration over to the bind answer's id.
  if (e.Name == "stream:features") {
    registry_.UnregisterXML("/stream:features", handler);
    registry_.RegisterXML("/iq[@id=\"" + bind_id_ + "\"]", handler);
    SendXML("<iq id=\"" + bind_id_ +
            "\" type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><resource>" +
            EscapeXML(resource_) + "</resource></bind></iq>");
    return;
  }
  if (!FromServer(e)) return;  // someone guessing the id answers nothing
  const std::string& id = e.GetAttribute("id");
  // A refused bind or session leaves a stream the server will close: the login ends here.
  if ((id == bind_id_ || id == session_id_) && e.GetAttribute("type") != "result") {
    registry_.UnregisterXML("/iq[@id=\"" + id + "\"]", handler);
    const bool bind = id == bind_id_;
    const TXMLObject* error = e.FindChild("error");
    const std::string why = error ? ConditionOf(*error) : std::string("no reason");
    Fail(bind ? TXMPPFailureKind::BindRefused : TXMPPFailureKind::SessionRefused,
         (bind ? "Resource binding refused: " : "Session refused: ") + why, error);
    CloseStream();
    ReportLogin(false);
    return;
  }
  if (id == bind_id_) {
    // Bit 1 marks bind done, and the session answer sets 3, which reports the login. Example: bind
    // result gives 1 and sends the session iq, and the session result gives 3 and calls
    // ReportLogin(true).
    bind_progress_ |= 1;
    registry_.UnregisterXML("/iq[@id=\"" + bind_id_ + "\"]", handler);
    if (const TXMLObject* jid = FindXML(&e, "/bind/jid")) {
      size_t slash = jid->Text.find('/');
      if (slash != std::string::npos) {
        resource_ = jid->Text.substr(slash + 1);
        std::string bare = jid->Text.substr(0, slash);
        size_t at = bare.find('@');
        if (at != std::string::npos) user_ = bare.substr(0, at);
      }
    }
    registry_.RegisterXML("/iq[@id=\"" + session_id_ + "\"]", handler);
    SendXML("<iq id=\"" + session_id_ +
            "\" type=\"set\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>");
  } else if (id == session_id_) {
    registry_.UnregisterXML("/iq[@id=\"" + session_id_ + "\"]", handler);
    bind_progress_ = 3;
  }
  if (bind_progress_ == 3) ReportLogin(true);
}

// ---- results ----

void TXMPP::ReportLogin(bool success) {
  login_pending_ = false;
  if (!success) {
    try {
      // On failure the callback gets failure_, and any exception it throws is dropped.
      if (AfterAuthenticate) AfterAuthenticate(false, failure_);
    } catch (const std::exception&) {
    }
    return;
  }
  disco_items_id_ = NextId();
  registry_.RegisterXML(IdPath(disco_items_id_), TXMLHandler::Of<&TXMPP::HandleDiscoItems>(this));
  SendXML("<iq type=\"get\" id=\"" + disco_items_id_ + "\" to=\"" + EscapeXML(domain_) +
          "\"><query xmlns=\"http://jabber.org/protocol/disco#items\"/></iq>");
  try {
    RaisePhase();
  } catch (const std::exception&) {
  }
  // Listeners hear of the login before session_ready_ is set and before the roster answer.
  NotifyListeners(kListenLoggedIn, nullptr, nullptr);
  session_ready_ = true;
  registry_.RegisterXML(
      "/iq[@type=\"get\"]/query[@xmlns=\"http://jabber.org/protocol/disco#info\"]",
      TXMLHandler::Of<&TXMPP::HandleDiscoInfoRequest>(this));
  const auto roster = TXMLHandler::Of<&TXMPP::HandleRoster>(this);
  registry_.RegisterXML("/iq/query[@xmlns=\"jabber:iq:roster\"]", roster);
  registry_.RegisterXML("/iq[@type=\"set\"]/query[@xmlns=\"jabber:iq:roster\"]", roster);
  registry_.RegisterXML("/presence/", TXMLHandler::Of<&TXMPP::HandlePresence>(this));
  registry_.RegisterXML("/message/", TXMLHandler::Of<&TXMPP::HandleMessage>(this));
  registry_.RegisterXML("/iq[@type=\"get\"]/query[@xmlns=\"jabber:iq:version\"]/",
                        TXMLHandler::Of<&TXMPP::HandleVersionRequest>(this));
  roster_id_ = NextId();
  registry_.RegisterXML(IdPath(roster_id_), TXMLHandler::Of<&TXMPP::HandleRosterAnswer>(this));
  SendXML("<iq id=\"" + roster_id_ + "\" type=\"get\"><query xmlns=\"jabber:iq:roster\"/></iq>");
  // Extensions register their handlers after the engine's own, iterating a copy of the list.
  for (TXMPPExtension* e : std::vector(extensions_)) e->DoLoggedIn();
}

void TXMPP::HandleRosterAnswer(TXMLObject& iq) {
  if (!FromServer(iq)) return;
  registry_.UnregisterXML(IdPath(roster_id_), TXMLHandler::Of<&TXMPP::HandleRosterAnswer>(this));
  // logged_in_ and the successful AfterAuthenticate wait for the roster answer, after extensions
  // have already had DoLoggedIn.
  logged_in_ = true;
  if (AfterAuthenticate) AfterAuthenticate(true, TXMPPFailure{});
}

// ---- extensions and listeners ----

void TXMPP::AddListener(uint8_t kind, TXMPPListener listener) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (!listener) return;
  for (const auto& [k, l] : listeners_) {
    // A duplicate is judged by kind and method alone, so the same method for another target is not
    // added, while RemoveListener also compares the target.
    if (k == kind && l.SameMethod(listener)) return;
  }
  listeners_.emplace_back(kind, listener);
}

void TXMPP::RemoveListener(uint8_t kind, TXMPPListener listener) {
  std::erase_if(listeners_, [&](const auto& entry) {
    return entry.first == kind && entry.second.SameMethod(listener) &&
           entry.second.SameTarget(listener);
  });
}

void TXMPP::NotifyListeners(uint8_t kind, void* data, TXMLObject* stanza) {
  // A copy is iterated so a listener may add or remove listeners while it is called.
  for (const auto& [k, l] : std::vector(listeners_)) {
    if (k == kind) l(kind, data, stanza);
  }
}

TXMPPExtension::~TXMPPExtension() {
  SetXMPP(nullptr);
}

void TXMPPExtension::SetXMPP(TXMPP* xmpp) {
  TXMPP* previous = xmpp_;
  // Leaving the old engine's list first keeps an extension on at most one engine, and
  // DoXMPPChanged then gets the previous engine.
  if (xmpp_) std::erase(xmpp_->extensions_, this);
  xmpp_ = xmpp;
  if (xmpp_) xmpp_->extensions_.push_back(this);
  DoXMPPChanged(previous);
}

}  // namespace quillet::xmpp
