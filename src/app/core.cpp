#include "app/core.h"

#include <cstdlib>
#include <fstream>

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

TCore::TCore(platform::EventLoop& loop, TSettings& settings, ui::TLangManager& lang)
    : loop_(loop), settings_(settings), lang_(lang) {
  xmpp_ = std::make_unique<TXMPP>(loop_);
  // Attached in the order their hooks run: file transfer, profile cards, custom emoticons,
  // gateways, group chat, call signalling (the others join as they are built).
  file_ = std::make_unique<filetransfer::TXMPPFile>();
  file_->SetXMPP(xmpp_.get());
  file_->SetTransferModes(filetransfer::OptionBit(toSOCKS5));
  vcard_ = std::make_unique<TXMPPVCard>();
  vcard_->SetXMPP(xmpp_.get());
  vcard_->SetAvatarDir(settings_.Paths().CacheDir().string());
  gateway_ = std::make_unique<TXMPPGateway>();
  gateway_->SetXMPP(xmpp_.get());
  muc_ = std::make_unique<muc::TXMPPMuc>();
  muc_->SetXMPP(xmpp_.get());
  jingle_ = std::make_unique<jingle::TXMPPJingle>();
  jingle_->SetXMPP(xmpp_.get());
  jingle_->XMPPFile = file_.get();
  voice_ = std::make_unique<voice::TVoiceEngine>(loop_);
  calls_ = std::make_unique<jingle::TCallControl>(*jingle_, *voice_);
  Wire();
  WireFile();
  WireCalls();
  // The first language asked for names none of the built-in ones, so English is in force
  // until the settings choose; a stored name that is no language also gives English.
  lang_.SetLanguage("hungarian");
  const std::string stored = settings_.Language();
  bool known = false;
  for (const auto& name : lang_.LanguageList()) known |= name == stored;
  try {
    lang_.SetLanguage(known ? stored : "English");
  } catch (const std::exception& e) {
    Log(std::string("language: ") + e.what(), kLogRed, true);
  }
  console_.AddEvent(TEventKind::FormCreate, "Core", kCaption);
}

TCore::~TCore() {
  terminating_ = true;
  // Events of the engine's last moments must not reach a half-destroyed core.
  xmpp_->OnDisconnected = nullptr;
  xmpp_->OnDebug = nullptr;
  calls_.reset();  // gives the call component's events back
  voice_.reset();
  jingle_.reset();
  muc_.reset();
  gateway_.reset();
  vcard_.reset();
  file_.reset();
  xmpp_.reset();
  console_.Clear();
}

void TCore::Log(const std::string& text, uint32_t color, bool exception) {
  console_.Log(text, color, exception);
}

std::string TCore::OwnAccount() const {
  return xmpp_->UserName();
}

void TCore::Start() {
  if (windows_.login) {
    windows_.login->Start();
  } else {
    Log("login window: start");
  }
}

void TCore::SetAccount(const std::string& jid, const std::string& password) {
  TXMPP& x = *xmpp_;
  x.SetUserName(jid);
  x.SetPassword(password);
  x.SetServer(settings_.Server());
  x.SetPort(settings_.Port());
  x.SetSSLMode(settings_.UseSSL());
  x.SetUseDNSSrv(settings_.DnsSrv());
  ApplyFileDir();
}

void TCore::Connect() {
  console_.Clear();
  xmpp_->Connect();
}

void TCore::Disconnect() {
  user_disconnect_ = true;
  xmpp_->Disconnect();
}

void TCore::ApplySessionSettings() {
  const std::string account = OwnAccount();
  int64_t show = settings_.AccountInteger(account, "lastshow");
  if (show < xswUnavailable || show > xswXa) show = xswAvailable;
  static const char* const kStatusKey[] = {"personal message",      "personal message",
                                           "personal message chat", "personal message dnd",
                                           "personal message away", "personal message Xa"};
  xmpp_->SetNick(settings_.AccountName(account));
  xmpp_->SetStatusMessage(settings_.AccountString(account, kStatusKey[show]));
  xmpp_->SetShow(show == xswUnavailable ? xswAvailable : TXMPPShowType(show));
}

void TCore::Wire() {
  TXMPP& x = *xmpp_;
  x.OnConnected = [this] {
    authenticated_ = false;
    user_disconnect_ = false;
    console_.Clear();
    if (windows_.login) windows_.login->Connected();
  };
  x.OnDisconnected = [this] {
    if (terminating_) return;
    Log("*** Disconnected ***", kLogRed);
    if (windows_.login) {
      windows_.login->Disconnected(user_disconnect_);
    } else {
      Log(user_disconnect_ ? "login window: disconnected by the user"
                           : "login window: connection lost");
    }
    if (windows_.contacts) windows_.contacts->Offline();
  };
  x.AfterAuthenticate = [this](bool success) {
    authenticated_ = success;
    if (!success) {
      Log("authentication failed", kLogRed);
      if (windows_.login) windows_.login->AuthenticationFailed();
      return;
    }
    Log("after authenticate", kLogGreen);
    ApplyFileDir();  // the settings may have changed since the last login
    try {
      user_dir_ = settings_.OpenUserDir(OwnAccount());
    } catch (const std::exception& e) {
      Log(std::string("account folder: ") + e.what(), kLogRed, true);
    }
    if (windows_.session) {
      windows_.session->ApplyToSession();
    } else {
      ApplySessionSettings();
    }
    last_login_ = std::time(nullptr);
  };
  x.AfterRegistered = [this](bool success) {
    if (windows_.wizard) windows_.wizard->Registered(success);
  };
  x.OnRosterChange = [this](const std::string& jid, const std::string& name,
                            const std::string& group, TXMPPSubscription sub) {
    if (windows_.contacts) {
      windows_.contacts->RosterChanged(jid, name, group, sub);
    } else {
      Log("roster: " + jid + " [" + group + "]");
    }
  };
  x.OnPresence = [this](PXMPPPresenceRec p) {
    if (p->Show == xswError) Log("PRESENCE type=error " + p->Jid, kLogRed);
    if (p->Jid != OwnAccount() && !xmpp_->FindRosterEntry(p->Jid)) {
      Log("PRESENCE user not found from " + p->Jid);
    }
    if (windows_.contacts) windows_.contacts->PresenceChanged(*p);
    if (windows_.chats) windows_.chats->PresenceChanged(*p);
  };
  x.OnMessage = [this](PXMPPMessageRec m) {
    if (m->MsgType == "groupchat") return;  // the group-chat component's
    if (m->MsgType != "chat") {
      const std::string title = m->MsgType == "error" ? lang_.GetText("error") : m->Subject;
      if (windows_.headlines) {
        windows_.headlines->Headline(m->Jid, title, m->Body, m->Stamp);
      } else {
        Log("headline from " + m->Jid + ": " + title + " " + m->Body);
      }
      return;
    }
    if (windows_.chats) {
      windows_.chats->ChatMessage(*m);
    } else {
      Log("chat from " + m->Jid + "/" + m->Resource + ": " + m->Body);
    }
  };
  x.OnNudge = [this](const std::string& jid, const std::string& resource) {
    if (windows_.chats) {
      windows_.chats->Nudge(jid, resource);
    } else {
      Log("nudge from " + jid);
    }
  };
  x.OnChatState = [this](const std::string& jid, const std::string& resource, TChatStates st) {
    if (windows_.chats) windows_.chats->ChatState(jid, resource, st);
  };
  x.OnSubscribe = [this](const std::string& jid, bool request) {
    if (!request) return;
    if (windows_.subscriptions) {
      windows_.subscriptions->AddRequest(jid);
    } else {
      Log("subscription request from " + jid);
    }
  };
  x.OnDebug = [this](const std::string& text, bool exception) {
    Log("*** TXMPP : " + text + " ***", exception ? kLogRed : kLogBlue, exception);
  };
  x.BeforeParsing = [this](const std::string& text) {
    console_.AddTraffic(text, TDirection::Received);
  };
  x.OnSendXML = [this](const std::string& text) { console_.AddTraffic(text, TDirection::Sent); };

  vcard_->OnAvatar = [this](const std::string& jid, const std::string& hash,
                            std::string_view data) {
    Log("avatar received for:" + jid + " hash=" + hash);
    if (jid.substr(0, jid.find('/')) == OwnAccount()) {
      if (windows_.profiles) windows_.profiles->OwnPicture(hash, data);
    } else if (!hash.empty() && windows_.contacts) {
      windows_.contacts->ContactPicture(jid, hash, data);
    }
  };
  gateway_->OnGateway = [this](PGatewayrec g) {
    Log("gateway found: " + g->Jid + " (" + g->Kind + ")");
    if (windows_.gateways) windows_.gateways->GatewayFound(*g);
  };
  gateway_->OnGatewayRegInfo = [this](const std::string& jid, const std::string& username,
                                      const std::string& password) {
    if (windows_.gateways) windows_.gateways->RegistrationFields(jid, username, password);
  };
  gateway_->OnGatewayRegistered = [this](PGatewayrec g) {
    Log("gateway " + g->Jid + (g->Registered ? ": registered" : ": not registered"));
    if (windows_.gateways) windows_.gateways->RegistrationResult(*g);
  };
  // Until the conference windows exist, room events go to the console.
  muc_->OnPresence = [this](const std::string& roomjid, const std::string& rosterjid,
                            bool available, bool moderator) {
    Log("room presence: " + roomjid + (rosterjid.empty() ? "" : " (" + rosterjid + ")") +
        (available ? " available" : " unavailable") + (moderator ? ", moderator" : ""));
  };
  muc_->OnMessage = [this](muc::PXMPPMucMessageRec m) {
    Log("room message in " + m->Room + " from " + m->Nick + ": " + m->Body);
  };
  muc_->OnMucNudge = [this](const std::string& room, const std::string& nick) {
    Log("room nudge in " + room + " from " + nick);
  };
  muc_->OnInvite = [this](const std::string& room, const std::string& invitor, const std::string&) {
    Log("room invitation to " + room + " from " + invitor);
  };
  muc_->OnRoomList = [this](const std::string& service, const muc::TRoomList& rooms) {
    Log("room list of " + service + ": " + std::to_string(rooms.size()) + " rooms");
  };
  vcard_->OnVcard = [this](PVcardRec card) {
    Log("vcard received for:" + card->Jid);
    if (!windows_.profiles) return;
    if (card->Jid == OwnAccount()) {
      windows_.profiles->OwnCard(*card);
    } else {
      windows_.profiles->ContactCard(*card);
    }
  };
}

// ---- calls ----

void TCore::WireCalls() {
  calls_->OnOffered = [this](const std::string& from, const std::string& sid) {
    Log("Incoming call from " + from + " session id=\"" + sid + "\"");
  };
  calls_->OnRinging = [this](const std::string& from, const std::string& sid) {
    if (windows_.calls) windows_.calls->CallOffered(from, sid);
  };
  calls_->OnBusy = [this](const std::string& from, const std::string&) {
    Log("call from " + from + " declined: a call is running");
  };
  calls_->OnCallStarted = [this](const std::string& sid) {
    Log("call " + sid + " started");
    if (windows_.calls) windows_.calls->CallStarted(sid);
  };
  calls_->OnAudioError = [this](const std::string& sid, const std::string& error) {
    Log("call " + sid + ": no sound: " + error, kLogRed, true);
  };
  calls_->OnCallOver = [this](const std::string& from, const std::string& sid) {
    Log("call " + sid + " with " + from + " ended");
    if (windows_.calls) windows_.calls->CallEnded(from, sid);
  };
  calls_->OnStreamAccepted = [this](const std::string& sid) {
    Log("file transfer " + sid + ": accepted by the peer");
  };
}

// ---- file transfer ----

std::filesystem::path TCore::DefaultFileDir(const TPaths& paths) {
  namespace fs = std::filesystem;
  if (paths.Portable) return paths.DataDir / "downloads";
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir && *dir) return dir;
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && *home_env ? fs::path(home_env) : fs::current_path();
  // The desktop's own choice: XDG_DOWNLOAD_DIR="$HOME/..." in user-dirs.dirs.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path dirs =
      (config && *config ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  std::ifstream in(dirs);
  for (std::string line; std::getline(in, line);) {
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    if (value.starts_with("/")) return value;
  }
  return home / "Downloads";
}

void TCore::ApplyFileDir() {
  const std::string dir =
      settings_.FileDir(OwnAccount(), DefaultFileDir(settings_.Paths())).string();
  file_->SetSavePath(dir);
  jingle_->SetSavePath(dir);
}

std::string TCore::SendFile(const std::string& full_jid, const std::string& path) {
  const bool peer = FileRouteFor(full_jid) == TFileRoute::PeerChannel;
  const std::string sid =
      peer ? jingle_->OfferFile(full_jid, path) : file_->OfferFile(full_jid, path);
  if (sid == (peer ? jingle::kShareOfferFailed : filetransfer::kOfferFailed)) {
    Log("file " + path + " cannot be offered to " + full_jid, kLogRed);
  } else {
    Log("file offered to " + full_jid + ": " + path + " (stream " + sid + ")");
  }
  return sid;
}

void TCore::WireFile() {
  // Until the transfer list exists, transfers show in the console only. Progress is not
  // logged: it comes with every piece of a file.
  filetransfer::TXMPPFile& f = *file_;
  f.OnIncomingFile = [this](const std::string& jid, const std::string& sid,
                            const std::string& filename, int64_t size, const std::string&, int64_t,
                            int64_t, filetransfer::TTransferOptions) {
    Log("file offered by " + jid + ": " + filename + " (" + std::to_string(size) +
        " bytes, stream " + sid + ")");
  };
  f.OnStreamAccepted = [this](const std::string& sid) {
    Log("file transfer " + sid + ": accepted by the peer");
  };
  f.OnStreamRejected = [this](const std::string& sid) {
    Log("file transfer " + sid + ": declined by the peer", kLogRed);
  };
  f.OnStreamError = [this](const std::string& sid, int code, int&) {
    if (code == 200) {
      Log("file transfer " + sid + ": complete", kLogGreen);
    } else {
      Log("file transfer " + sid + ": failed (" + std::to_string(code) + ")", kLogRed);
    }
  };
  f.OnFileReceived = [this](const std::string& sid, const std::string& path) {
    Log("file transfer " + sid + ": received " + path, kLogGreen);
  };
  // Shares over the peer channel report the same way.
  jingle::TXMPPJingle& j = *jingle_;
  j.OnIncomingFile = f.OnIncomingFile;
  j.OnStreamRejected = f.OnStreamRejected;
  j.OnStreamError = f.OnStreamError;
  j.OnFileReceived = f.OnFileReceived;
}

}  // namespace quillet::app
