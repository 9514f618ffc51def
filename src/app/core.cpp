/*
 * Holds the component assembly and the roster, chat, room and transfer controllers. In the
 * constructor it wires the engine's events to them, then chooses a language. Public calls check
 * they run on the loop thread and drive the engine. Events come back as callbacks: each logs to
 * the console and forwards to a controller, or to a window reached through factories_ when one is
 * there. File transfers pick a route from the peer's JID, and rows in transfers_ take their status
 * from the events of both routes. Counted received bytes start a timer that returns freed memory
 * once traffic goes quiet.
 */
#include "app/core.h"

#include <utility>

#include "platform/memory.h"
#include "platform/threadcheck.h"
#include "xmpp/stanzaerror.h"

namespace quillet::app {

using namespace xmpp;

TFileRoute FileRouteFor(std::string_view full_jid) {
  // Both run the peer-to-peer file exchange.
  if (full_jid.find("quillet1") != std::string_view::npos ||
      full_jid.find("Talk") != std::string_view::npos) {
    return TFileRoute::PeerChannel;
  }
  return TFileRoute::StreamInitiation;
}

std::string TCore::FileVersion() {
  return QUILLET_VERSION;
}

TCore::TCore(platform::EventLoop& loop, TSettings& settings, look::TLangManager& lang)
    : loop_(loop), settings_(settings), lang_(lang) {
  // Made first: the controllers below take Muc(), and Wire, WireFile and WireCalls reach the
  // components through it.
  components_ = std::make_unique<TAssembly>(loop_, settings_.Paths());
  auto log = [this](const std::string& text) { Log(text); };
  roster_ = std::make_unique<roster::TRosterController>(log, [this] { return OwnAccount(); });
  chats_ = std::make_unique<chat::TChatController>(log, lang_);
  rooms_ = std::make_unique<muc::TRoomController>(Muc(), log);
  // A row's cancel goes back through CancelTransfer; status changes go to the chat controller for
  // the matching window.
  transfers_ = std::make_unique<TCoreFile>(
      [this](const TFileRow& row) { CancelTransfer(row.sid); },
      [this](const std::string& jid, const std::string& resource, const std::string& sid,
             int64_t value) { chats_->FileStatus(jid, resource, sid, value); });
  // The handlers are in place before anything can connect.
  Wire();
  WireFile();
  WireCalls();
  // The first language asked for names none of the built-in ones, so English is in force
  // until the settings choose; a stored name that is no language also gives English.
  lang_.SetLanguage("hungarian");
  const std::string stored = settings_.Language();
  bool known = false;
  // The stored name must match an entry of the list exactly; any other name gives English.
  for (const auto& name : lang_.LanguageList()) known |= name == stored;
  try {
    lang_.SetLanguage(known ? stored : "English");
  } catch (const std::exception& e) {
    // A failure is only logged; construction goes on.
    Log(std::string("language: ") + e.what(), kLogRed, true);
  }
  console_.AddEvent(TEventKind::FormCreate, "Core", kCaption);
}

TCore::~TCore() {
  // Makes OnDisconnected return at once while the components are torn down.
  terminating_ = true;
  loop_.StopTimer(trim_timer_);
  // rooms_ was made from Muc(), which the assembly owns, so it is released before the assembly.
  rooms_.reset();
  components_.reset();
  console_.Clear();
}

void TCore::SetWindowFactories(TWindowFactories factories) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  factories_ = factories;
  roster_->SetFactory(factories.roster);
  chats_->SetFactory(factories.chat);
  rooms_->SetFactory(factories.rooms);
}

void TCore::Log(const std::string& text, uint32_t color, bool exception) {
  console_.Log(text, color, exception);
}

void TCore::Received(size_t bytes) {
  received_ += bytes;
  receiving_ = true;
  // Only one timer runs at a time. It starts once kTrimAfter bytes have arrived; later bytes only
  // set receiving_.
  if (received_ < kTrimAfter || trim_timer_ != platform::kNoTimer) return;
  // The timer repeats. Each tick clears receiving_. A tick that finds no bytes since the previous
  // one stops the timer, resets the count and returns freed memory. While data keeps arriving
  // between ticks, it keeps waiting.
  trim_timer_ = loop_.StartTimer(kTrimQuiet, true, [this] {
    if (std::exchange(receiving_, false)) return;  // still coming
    // Also sets trim_timer_ to none, so the next burst past kTrimAfter can start a new timer.
    loop_.StopTimer(std::exchange(trim_timer_, platform::kNoTimer));
    received_ = 0;
    platform::ReturnFreedMemory();
  });
}

std::string TCore::OwnAccount() const {
  return components_->XMPP().UserName();
}

void TCore::Start() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  if (ILoginWindow* login = Login()) {
    login->Start();
  } else {
    Log("login window: start");
  }
}

void TCore::SetAccount(const std::string& jid, const std::string& password,
                       const std::string& trusted_fingerprint) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  TXMPP& x = XMPP();
  x.SetUserName(jid);
  x.SetPassword(password);
  x.SetServer(settings_.Server());
  x.SetPort(settings_.Port());
  x.SetSSLMode(settings_.UseSSL());
  x.SetUseDNSSrv(settings_.DnsSrv());
  x.SetTrustedFingerprint(trusted_fingerprint);
  // Run after the stored settings, so these options can override any of them.
  if (run_options_) run_options_(x);
  // The save folder follows the account just set.
  ApplyFileDir();
}

void TCore::Connect() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  console_.Clear();
  // Looked up at every connect: the DNS servers the user named are known by then.
  const TP2PServer stun = stun_override_.host.empty() ? settings_.StunServer() : stun_override_;
  // A rejected server is logged, and the connection still goes ahead without it.
  if (auto bad = ApplyStunServer(Jingle(), stun)) Log("STUN server not used: " + *bad, kLogRed);
  XMPP().Connect();
}

void TCore::Disconnect() {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // Read by OnDisconnected to tell the login window the user asked for this; cleared again on the
  // next OnConnected.
  user_disconnect_ = true;
  XMPP().Disconnect();
}

void TCore::ApplySessionSettings() {
  const std::string account = OwnAccount();
  int64_t show = settings_.AccountInteger(account, "lastshow");
  // A stored value outside the range becomes available. An unavailable value stays for choosing
  // the message key, and only the show sent becomes available.
  if (show < xswUnavailable || show > xswXa) show = xswAvailable;
  XMPP().SetNick(settings_.AccountName(account));
  XMPP().SetStatusMessage(
      settings_.AccountString(account, TSettings::PersonalMessageKey(static_cast<int>(show))));
  XMPP().SetShow(show == xswUnavailable ? xswAvailable : TXMPPShowType(show));
}

void TCore::Wire() {
  TXMPP& x = XMPP();
  x.OnConnected = [this] {
    // Each new connection starts unauthenticated and not disconnected by the user.
    authenticated_ = false;
    user_disconnect_ = false;
    console_.Clear();
    if (ILoginWindow* login = Login()) login->Connected();
  };
  x.OnDisconnected = [this](const TXMPPFailure& failure) {
    if (terminating_) return;
    Log("*** Disconnected ***", kLogRed);
    if (ILoginWindow* login = Login()) {
      login->Disconnected(user_disconnect_, failure);
    } else {
      Log(user_disconnect_ ? "login window: disconnected by the user"
                           : "login window: connection lost");
    }
    // The roster goes offline after the login window has been told.
    roster_->Offline();
    if (IMainWindow* main = Main()) main->SetConnected(false);
  };
  x.AfterAuthenticate = [this](bool success, const TXMPPFailure& failure) {
    authenticated_ = success;
    if (!success) {
      Log("authentication failed: " + FailureReason(failure), kLogRed);
      if (ILoginWindow* login = Login()) login->AuthenticationFailed(failure);
      return;
    }
    Log("after authenticate", kLogGreen);
    ApplyFileDir();  // the settings may have changed since the last login
    try {
      // If the folder cannot be opened, the failure is logged and login goes on with user_dir_
      // left as it was.
      user_dir_ = settings_.OpenUserDir(OwnAccount());
    } catch (const std::exception& e) {
      Log(std::string("account folder: ") + e.what(), kLogRed, true);
    }
    settings::ISessionSettings* session =
        factories_.settings ? factories_.settings->SessionSettings() : nullptr;
    // The settings window's session settings take precedence; without it, the stored settings are
    // applied directly.
    if (session) {
      session->ApplyToSession();
    } else {
      ApplySessionSettings();
    }
    last_login_ = std::time(nullptr);
    if (IMainWindow* main = Main()) main->SetConnected(true);
    chats_->Connected();
  };
  x.AfterRegistered = [this](bool success, const TXMPPFailure& failure) {
    if (IAccountWizard* wizard = factories_.app ? factories_.app->AccountWizard() : nullptr) {
      wizard->Registered(success, failure);
    }
  };
  x.OnRosterChange = [this](const std::string& jid, const std::string& name,
                            const std::string& group, TXMPPSubscription sub) {
    roster_->RosterChanged(jid, name, group, sub);
  };
  x.OnPresence = [this](PXMPPPresenceRec p) {
    if (p->Show == xswError) Log("PRESENCE type=error " + p->Jid, kLogRed);
    // Presences from the own account or a roster entry pass silently. Others are logged but still
    // forwarded.
    if (p->Jid != OwnAccount() && !XMPP().FindRosterEntry(p->Jid)) {
      Log("PRESENCE user not found from " + p->Jid);
    }
    roster_->PresenceChanged(*p);
    chats_->PresenceChanged(*p);
  };
  x.OnMessage = [this](PXMPPMessageRec m) { chats_->Message(*m); };
  x.OnNudge = [this](const std::string& jid, const std::string& resource) {
    chats_->Nudge(jid, resource);
  };
  x.OnChatState = [this](const std::string& jid, const std::string& resource, TChatStates st) {
    chats_->ChatState(jid, resource, st);
  };
  x.OnSubscribe = [this](const std::string& jid, bool request) {
    // Only requests reach the roster; other subscription events are dropped.
    if (request) roster_->SubscriptionRequest(jid);
  };
  x.OnDebug = [this](const std::string& text, bool exception) {
    Log("*** TXMPP : " + text + " ***", exception ? kLogRed : kLogBlue, exception);
  };
  x.BeforeParsing = [this](const std::string& text) {
    console_.AddTraffic(text, TDirection::Received);
    // Every received chunk also counts toward the memory trim.
    Received(text.size());
  };
  x.OnSendXML = [this](const std::string& text) { console_.AddTraffic(text, TDirection::Sent); };

  VCard().OnAvatar = [this](const std::string& jid, const std::string& hash,
                            std::string_view data) { roster_->Avatar(jid, hash, data); };
  VCard().OnVcard = [this](PVcardRec card) { roster_->Card(*card); };
  // Until the conversation views exist, the exchange shows in the console only.
  Emoticon().OnEmoticonList = [this](const std::string& jid, const chat::TEmoList& list) {
    Log("emoticon list from " + jid + ": " + std::to_string(list.size()) + " emoticons");
  };
  Emoticon().OnEmoticonReceived = [this](const std::string& jid, const std::string& hash,
                                         std::string_view data) {
    Log("emoticon received: " + hash + " from " + jid + " (" + std::to_string(data.size()) +
        " bytes)");
  };
  auto gateways = [this]() -> settings::IGatewayPage* {
    // Looked up at each event, so the page is reached whether or not the settings window existed
    // when this was wired.
    return factories_.settings ? factories_.settings->GatewayPage() : nullptr;
  };
  Gateway().OnGateway = [this, gateways](PGatewayrec g) {
    Log("gateway found: " + g->Jid + " (" + g->Kind + ")");
    if (settings::IGatewayPage* page = gateways()) page->GatewayFound(*g);
  };
  Gateway().OnGatewayRegInfo = [gateways](const std::string& jid, const std::string& username,
                                          const std::string& password) {
    if (settings::IGatewayPage* page = gateways()) {
      page->RegistrationFields(jid, username, password);
    }
  };
  Gateway().OnGatewayRegistered = [this, gateways](PGatewayrec g) {
    Log("gateway " + g->Jid + (g->Registered ? ": registered" : ": not registered"));
    if (settings::IGatewayPage* page = gateways()) page->RegistrationResult(*g);
  };
}

// ---- calls ----

void TCore::WireCalls() {
  auto windows = [this]() -> jingle::ICallWindows* {
    // Looked up per event, like the gateway page above.
    return factories_.calls ? factories_.calls->CallWindows() : nullptr;
  };
  jingle::TCallControl& calls = Calls();
  calls.OnOffered = [this](const std::string& from, const std::string& sid) {
    Log("Incoming call from " + from + " session id=\"" + sid + "\"");
  };
  // Showing the window is kept apart from logging the offer in OnOffered.
  calls.OnRinging = [windows](const std::string& from, const std::string& sid) {
    if (jingle::ICallWindows* w = windows()) w->CallOffered(from, sid);
  };
  calls.OnBusy = [this](const std::string& from, const std::string&) {
    Log("call from " + from + " declined: a call is running");
  };
  calls.OnCallStarted = [this, windows](const std::string& sid) {
    Log("call " + sid + " started");
    if (jingle::ICallWindows* w = windows()) w->CallStarted(sid);
  };
  calls.OnAudioError = [this](const std::string& sid, const std::string& error) {
    Log("call " + sid + ": no sound: " + error, kLogRed, true);
  };
  calls.OnCallOver = [this, windows](const std::string& from, const std::string& sid) {
    Log("call " + sid + " with " + from + " ended");
    if (jingle::ICallWindows* w = windows()) w->CallEnded(from, sid);
  };
  calls.OnStreamAccepted = [this](const std::string& sid) {
    Log("file transfer " + sid + ": accepted by the peer");
    // A peer-channel acceptance moves the row to connecting, the same as OnStreamAccepted in
    // WireFile.
    transfers_->FileStatus(sid, kFileConnecting);
  };
}

// ---- file transfer ----

void TCore::ApplyFileDir() {
  // A per-account folder, with the download folder as its default.
  components_->SetSavePath(
      settings_.FileDir(OwnAccount(), settings_.Paths().DownloadDir()).string());
}

std::string TCore::SendFile(const std::string& full_jid, const std::string& path) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // The route picks the component, the failure value to compare against, and the row's transfer
  // type.
  const bool peer = FileRouteFor(full_jid) == TFileRoute::PeerChannel;
  const std::string sid =
      peer ? Jingle().OfferFile(full_jid, path) : File().OfferFile(full_jid, path);
  if (sid == (peer ? jingle::kShareOfferFailed : filetransfer::kOfferFailed)) {
    Log("file " + path + " cannot be offered to " + full_jid, kLogRed);
    return sid;
  }
  Log("file offered to " + full_jid + ": " + path + " (stream " + sid + ")");
  std::error_code ec;
  // A size that cannot be read is recorded as 0; the offer still stands.
  const auto size = std::filesystem::file_size(path, ec);
  transfers_->AddFile(sid, peer ? kTransferJingle : kTransferSocks5, path, full_jid,
                      ec ? 0 : int64_t(size), true);
  return sid;
}

bool TCore::AcceptFile(const std::string& sid) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  try {
    // A sid known to the stream-initiation component goes there; any other sid goes to the peer
    // channel. An exception from either one marks the row failed.
    if (File().FindTransfer(sid)) {
      File().AcceptFile(sid, filetransfer::toSOCKS5);
    } else {
      Jingle().AcceptFile(sid);
    }
  } catch (const std::exception& e) {
    Log("file transfer " + sid + ": not accepted: " + e.what(), kLogRed, true);
    // The components decline an offer they cannot store; a vanished one has ended anyway.
    transfers_->FileStatus(sid, kFileFailed);
    return false;
  }
  transfers_->FileStatus(sid, kFileConnecting);
  return true;
}

bool TCore::CancelTransfer(const std::string& sid) {
  QUILLET_ASSERT_LOOP_THREAD(loop_);
  // Neither component reports a cancel of its own, so the row is set here.
  if (File().FindTransfer(sid)) {
    File().RejectFile(sid);
  } else if (Jingle().FindSession(sid)) {
    Jingle().TerminateSession(sid);
  } else {
    Log("file transfer " + sid + ": nothing to cancel", kLogRed);
    return false;
  }
  Log("file transfer " + sid + ": cancelled");
  transfers_->FileStatus(sid, kFileCanceled);
  return true;
}

void TCore::WireFile() {
  // Progress is not logged: it comes with every piece of a file.
  filetransfer::TXMPPFile& f = File();
  jingle::TXMPPJingle& j = Jingle();
  // Builds one handler per transfer type, so both components share the same body and differ only
  // in the row type they record.
  auto incoming = [this](int typ) {
    return [this, typ](const std::string& jid, const std::string& sid, const std::string& filename,
                       int64_t size, const std::string&, int64_t, int64_t,
                       filetransfer::TTransferOptions) {
      Log("file offered by " + jid + ": " + filename + " (" + std::to_string(size) +
          " bytes, stream " + sid + ")");
      transfers_->AddFile(sid, typ, filename, jid, size, false);
      // The chat controller takes the bare JID and the resource apart.
      const auto [bare, resource] = SplitFullJid(jid);
      chats_->FileOffered(bare, resource, sid, filename, size);
    };
  };
  f.OnIncomingFile = incoming(kTransferSocks5);
  j.OnIncomingFile = incoming(kTransferJingle);
  f.OnStreamAccepted = [this](const std::string& sid) {
    Log("file transfer " + sid + ": accepted by the peer");
    transfers_->FileStatus(sid, kFileConnecting);
  };
  f.OnStreamRejected = [this](const std::string& sid, const std::string& condition) {
    Log("file transfer " + sid + ": " +
            (xmpp::NobodyThere(condition) ? "the peer is not online" : "declined by the peer"),
        kLogRed);
    transfers_->FileStatus(sid, kFileCanceled);
  };
  f.OnOfferRefused = [this](const std::string& jid, const std::string& sid,
                            const std::string& reason) {
    Log("file offered by " + jid + " (stream " + sid + ") refused: " + reason, kLogRed);
  };
  f.OnStreamError = [this](const std::string& sid, int code, int&) {
    // Code 200 marks completion; any other code marks the row failed.
    if (code == 200) {
      Log("file transfer " + sid + ": complete", kLogGreen);
    } else {
      Log("file transfer " + sid + ": failed (" + std::to_string(code) + ")", kLogRed);
    }
    transfers_->FileStatus(sid, code == 200 ? kFileSuccess : kFileFailed);
  };
  f.OnStreamStatus = [this](const std::string& sid, int64_t count) {
    transfers_->FileStatus(sid, count);
  };
  f.OnFileReceived = [this](const std::string& sid, const std::string& path) {
    Log("file transfer " + sid + ": received " + path, kLogGreen);
    transfers_->FileReceived(sid, path);
  };
  // Shares over the peer channel report the same way.
  j.OnStreamRejected = f.OnStreamRejected;
  j.OnOfferRefused = f.OnOfferRefused;
  j.OnStreamError = f.OnStreamError;
  j.OnStreamStatus = f.OnStreamStatus;
  j.OnFileReceived = f.OnFileReceived;
}

}  // namespace quillet::app
