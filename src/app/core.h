// TCore: owns the assembly of the engine and its components for the whole run, creates the
// subsystems' logic and hands it their window factories, turns the events into calls on
// that logic, and keeps the developer console's model. It is not a window: it reaches
// windows only through roles declared beside each subsystem's logic, so it runs (and is
// tested) without any. A role nobody fills reduces to a line in the console's log.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/assembly.h"
#include "app/console.h"
#include "app/corefile.h"
#include "app/login.h"
#include "app/settings.h"
#include "chat/chats.h"
#include "jingle/callwindows.h"
#include "look/langmanager.h"
#include "muc/rooms.h"
#include "platform/eventloop.h"
#include "roster/contacts.h"
#include "settings/windows.h"

namespace quillet::app {

// The window factories of the subsystems: Qt's in the program, fakes in tests. Each
// subsystem's logic asks its factory for the windows it needs; a null factory or window
// leaves the events to the console's log.
struct TWindowFactories {
  IAppWindowFactory* app = nullptr;
  roster::IRosterWindowFactory* roster = nullptr;
  chat::IChatWindowFactory* chat = nullptr;
  muc::IRoomWindowFactory* rooms = nullptr;
  settings::ISettingsWindowFactory* settings = nullptr;
  jingle::ICallWindowFactory* calls = nullptr;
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
  TCore(platform::EventLoop& loop, TSettings& settings, look::TLangManager& lang);
  ~TCore();
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  xmpp::TXMPP& XMPP() { return components_->XMPP(); }
  filetransfer::TXMPPFile& File() { return components_->File(); }
  xmpp::TXMPPVCard& VCard() { return components_->VCard(); }
  chat::TXMPPEmoticon& Emoticon() { return components_->Emoticon(); }
  xmpp::TXMPPGateway& Gateway() { return components_->Gateway(); }
  muc::TXMPPMuc& Muc() { return components_->Muc(); }
  jingle::TXMPPJingle& Jingle() { return components_->Jingle(); }
  voice::TVoiceEngine& Voice() { return components_->Voice(); }
  jingle::TCallControl& Calls() { return components_->Calls(); }
  TConsole& Console() { return console_; }
  // The table of file transfers.
  TCoreFile& Transfers() { return *transfers_; }
  TSettings& Settings() { return settings_; }
  look::TLangManager& Lang() { return lang_; }

  void SetWindowFactories(TWindowFactories factories);
  // Tells the login window to start (the end of the start-up sequence).
  void Start();

  // The account the login window chose, the connection settings of the settings file and
  // the certificate the user trusts for the account; then the options of this run.
  void SetAccount(const std::string& jid, const std::string& password,
                  const std::string& trusted_fingerprint = {});
  // The command line's connection options: they win over the settings file at every login.
  void SetRunOptions(std::function<void(xmpp::TXMPP&)> apply) { run_options_ = std::move(apply); }
  // Clears the console's log, sets the STUN server of calls and shares and connects.
  void Connect();
  // --stun: this run's STUN server in place of the stored one (which stays as it is).
  void SetStunServer(const TP2PServer& stun) { stun_override_ = stun; }
  // The user's own disconnect: no reconnecting afterwards.
  void Disconnect();
  bool UserDisconnect() const { return user_disconnect_; }
  // Offers a file by the route FileRouteFor gives: a share over the peer channel or a
  // stream-initiation offer. The stream id, or the route's "cannot be offered" answer.
  std::string SendFile(const std::string& full_jid, const std::string& path);
  // Takes an offered file with the component of its row's transport; false (logged) when
  // the offer is gone or cannot be stored.
  bool AcceptFile(const std::string& sid);
  // Declines an offer or breaks off a transfer of either transport; the row ends
  // "canceled". False (logged) when the component no longer has the stream.
  bool CancelTransfer(const std::string& sid);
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
  ILoginWindow* Login() const { return factories_.app ? factories_.app->LoginWindow() : nullptr; }
  IMainWindow* Main() const { return factories_.app ? factories_.app->MainWindow() : nullptr; }
  // The account's `filedir` (or the default) becomes the file component's SavePath.
  void ApplyFileDir();
  void Log(const std::string& text, uint32_t color = kLogBlack, bool exception = false);
  // Counts received text; after kTrimAfter of it, once the traffic has been quiet for
  // kTrimQuiet, the memory its parse trees took goes back to the system.
  void Received(size_t bytes);
  // The session defaults when no settings window applies them.
  void ApplySessionSettings();
  std::string OwnAccount() const;

  platform::EventLoop& loop_;
  TSettings& settings_;
  look::TLangManager& lang_;
  TConsole console_;
  TWindowFactories factories_;
  std::unique_ptr<TAssembly> components_;
  std::unique_ptr<roster::TRosterController> roster_;
  std::unique_ptr<chat::TChatController> chats_;
  std::unique_ptr<muc::TRoomController> rooms_;
  std::unique_ptr<TCoreFile> transfers_;
  TP2PServer stun_override_;
  std::function<void(xmpp::TXMPP&)> run_options_;
  bool user_disconnect_ = false;
  bool authenticated_ = false;
  bool debug_ = false;
  bool terminating_ = false;
  std::time_t last_login_ = 0;
  std::filesystem::path user_dir_;
  // A login of a big account brings megabytes at once (the roster, then a presence per
  // contact); less traffic leaves too little freed memory to be worth a pass over the heap.
  static constexpr size_t kTrimAfter = 1 << 20;
  // A second: the window's own work after a burst (the list's animations) is over by then.
  static constexpr std::chrono::milliseconds kTrimQuiet{1000};
  size_t received_ = 0;
  bool receiving_ = false;  // text came since the last tick of the quiet timer
  platform::TimerId trim_timer_ = platform::kNoTimer;
};

}  // namespace quillet::app
