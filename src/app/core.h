// TCore: owns the engine and its extension components for the whole run, turns their
// events into calls on the windows, and keeps the developer console's model. It is not a
// window: it reaches windows through the small role interfaces below, so it runs (and is
// tested) without any. A role nobody fills reduces to a line in the console's log.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/console.h"
#include "app/settings.h"
#include "filetransfer/xmppfile.h"
#include "jingle/callcontrol.h"
#include "jingle/jingle.h"
#include "muc/muc.h"
#include "platform/eventloop.h"
#include "ui/langmanager.h"
#include "voice/engine.h"
#include "xmpp/gateway.h"
#include "xmpp/vcard.h"
#include "xmpp/xmpp.h"

namespace quillet::app {

// ---- window roles ----

class IContactList {
 public:
  virtual ~IContactList() = default;
  virtual void RosterChanged(const std::string& jid, const std::string& name,
                             const std::string& group, xmpp::TXMPPSubscription sub) = 0;
  virtual void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) = 0;
  virtual void ContactPicture(const std::string& jid, const std::string& hash,
                              std::string_view data) = 0;
  virtual void Offline() = 0;
};

class IChatWindows {
 public:
  virtual ~IChatWindows() = default;
  // A chat message for the window of (Jid, Resource), created when needed.
  virtual void ChatMessage(const xmpp::TXMPPMessageRec& message) = 0;
  virtual void Nudge(const std::string& jid, const std::string& resource) = 0;
  // Only to a window that is open.
  virtual void ChatState(const std::string& jid, const std::string& resource,
                         xmpp::TChatStates state) = 0;
  virtual void PresenceChanged(const xmpp::TXMPPPresenceRec& presence) = 0;
};

class IHeadlineWindow {
 public:
  virtual ~IHeadlineWindow() = default;
  // `title` is the subject, or the language's word for an error.
  virtual void Headline(const std::string& sender, const std::string& title,
                        const std::string& text, double stamp) = 0;
};

class ISubscriptionDialog {
 public:
  virtual ~ISubscriptionDialog() = default;
  virtual void AddRequest(const std::string& jid) = 0;
};

class ILoginWindow {
 public:
  virtual ~ILoginWindow() = default;
  // The core's start message: the window decides about logging in automatically.
  virtual void Start() = 0;
  virtual void Connected() = 0;
  // `user_disconnect`: the user asked for it, so no reconnecting.
  virtual void Disconnected(bool user_disconnect) = 0;
  virtual void AuthenticationFailed() = 0;
};

class IAccountWizard {
 public:
  virtual ~IAccountWizard() = default;
  virtual void Registered(bool success) = 0;
};

class IProfileWindows {
 public:
  virtual ~IProfileWindows() = default;
  virtual void OwnPicture(const std::string& hash, std::string_view data) = 0;
  virtual void OwnCard(const xmpp::TVcardRec& card) = 0;
  virtual void ContactCard(const xmpp::TVcardRec& card) = 0;
};

// The gateway settings page.
class IGatewayPage {
 public:
  virtual ~IGatewayPage() = default;
  virtual void GatewayFound(const xmpp::TGatewayRec& gateway) = 0;
  virtual void RegistrationFields(const std::string& jid, const std::string& username,
                                  const std::string& password) = 0;
  virtual void RegistrationResult(const xmpp::TGatewayRec& gateway) = 0;
};

class ISessionSettings {
 public:
  virtual ~ISessionSettings() = default;
  // After a login: the user's presence, status texts and the like go to the session.
  virtual void ApplyToSession() = 0;
};

// The call item of a conversation window.
class ICallWindows {
 public:
  virtual ~ICallWindows() = default;
  // An offered call rings in the caller's window.
  virtual void CallOffered(const std::string& from, const std::string& sid) = 0;
  virtual void CallStarted(const std::string& sid) = 0;
  virtual void CallEnded(const std::string& from, const std::string& sid) = 0;
};

struct TCoreWindows {
  IContactList* contacts = nullptr;
  IChatWindows* chats = nullptr;
  IHeadlineWindow* headlines = nullptr;
  ISubscriptionDialog* subscriptions = nullptr;
  ILoginWindow* login = nullptr;
  IAccountWizard* wizard = nullptr;
  IProfileWindows* profiles = nullptr;
  IGatewayPage* gateways = nullptr;
  ISessionSettings* session = nullptr;
  ICallWindows* calls = nullptr;
};

// How a file goes to a contact.
enum class TFileRoute {
  PeerChannel,       // a peer running this program: the call component's peer-to-peer channel
  StreamInitiation,  // anyone else: a stream-initiation offer over SOCKS5 bytestreams
};
TFileRoute FileRouteFor(std::string_view full_jid);

// Console log colours.
inline constexpr uint32_t kLogBlack = 0x000000;
inline constexpr uint32_t kLogRed = 0xFF0000;
inline constexpr uint32_t kLogBlue = 0x0000FF;
inline constexpr uint32_t kLogGreen = 0x008000;

class TCore {
 public:
  inline static const std::string kCaption = "Quillet 1.0 CORE";

  // Creates the engine and its components (attached in their order), then the language
  // manager's first language and the one the settings name.
  TCore(platform::EventLoop& loop, TSettings& settings, ui::TLangManager& lang);
  ~TCore();
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  xmpp::TXMPP& XMPP() { return *xmpp_; }
  filetransfer::TXMPPFile& File() { return *file_; }
  xmpp::TXMPPVCard& VCard() { return *vcard_; }
  xmpp::TXMPPGateway& Gateway() { return *gateway_; }
  muc::TXMPPMuc& Muc() { return *muc_; }
  jingle::TXMPPJingle& Jingle() { return *jingle_; }
  voice::TVoiceEngine& Voice() { return *voice_; }
  jingle::TCallControl& Calls() { return *calls_; }
  TConsole& Console() { return console_; }
  TSettings& Settings() { return settings_; }
  ui::TLangManager& Lang() { return lang_; }

  void SetWindows(TCoreWindows windows) { windows_ = windows; }
  // Tells the login window to start (the end of the start-up sequence).
  void Start();

  // The account the login window chose, and the connection settings of the settings file.
  void SetAccount(const std::string& jid, const std::string& password);
  // Clears the console's log and connects.
  void Connect();
  // The user's own disconnect: no reconnecting afterwards.
  void Disconnect();
  bool UserDisconnect() const { return user_disconnect_; }
  // Offers a file by the route FileRouteFor gives: a share over the peer channel or a
  // stream-initiation offer. The stream id, or the route's "cannot be offered" answer.
  std::string SendFile(const std::string& full_jid, const std::string& path);
  // Where received files go when the settings name no folder: the desktop's download
  // folder, or "downloads" in the home folder of a portable setup.
  static std::filesystem::path DefaultFileDir(const TPaths& paths);
  bool Authenticated() const { return authenticated_; }
  std::time_t LastLogin() const { return last_login_; }
  bool DebugMode() const { return debug_; }
  // The program's version, for display.
  static std::string FileVersion();
  // The signed-in account's folder (with its lasttalk folder), made at every login.
  const std::filesystem::path& UserDir() const { return user_dir_; }
  void SetDebugMode(bool on) { debug_ = on; }
  // Set while the program ends: a disconnection then changes no window.
  void SetTerminating() { terminating_ = true; }

 private:
  void Wire();
  void WireFile();
  void WireCalls();
  // The account's `filedir` (or the default) becomes the file component's SavePath.
  void ApplyFileDir();
  void Log(const std::string& text, uint32_t color = kLogBlack, bool exception = false);
  // The session defaults when no settings window applies them.
  void ApplySessionSettings();
  std::string OwnAccount() const;

  platform::EventLoop& loop_;
  TSettings& settings_;
  ui::TLangManager& lang_;
  TConsole console_;
  TCoreWindows windows_;
  std::unique_ptr<xmpp::TXMPP> xmpp_;
  std::unique_ptr<filetransfer::TXMPPFile> file_;
  std::unique_ptr<xmpp::TXMPPVCard> vcard_;
  std::unique_ptr<xmpp::TXMPPGateway> gateway_;
  std::unique_ptr<muc::TXMPPMuc> muc_;
  std::unique_ptr<jingle::TXMPPJingle> jingle_;
  std::unique_ptr<voice::TVoiceEngine> voice_;
  std::unique_ptr<jingle::TCallControl> calls_;
  bool user_disconnect_ = false;
  bool authenticated_ = false;
  bool debug_ = false;
  bool terminating_ = false;
  std::time_t last_login_ = 0;
  std::filesystem::path user_dir_;
};

}  // namespace quillet::app
