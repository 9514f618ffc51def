/*
 * Drives the login panel: TCoreLogin passes TLoginControl's requests to TCore, and TLoginControl
 * reads and checks the view's inputs, writes them to the settings, and starts the core's
 * connection. Each attempt runs a one-shot time-out and a repeating animation timer. The core's
 * phase handler moves the progress bar. The window callbacks Disconnected and AuthenticationFailed
 * end the attempt. The state moves between Idle, Connecting and Countdown, and failed_ records
 * that the current attempt's outcome has already been reported, so later callbacks neither retry
 * nor overwrite the status.
 */
#include "app/loginpanel.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "app/core.h"

namespace quillet::app {

using xmpp::TXMPPFailure;
using xmpp::TXMPPFailureKind;

namespace {

// Strips spaces, tabs and line breaks at both ends, first the tail and then the head; "  a@b \n"
// becomes "a@b" and an all-blank text becomes empty.
std::string Trimmed(std::string s) {
  const auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}

// The translated text for `key`, or the given English text when the language has no entry for it.
std::string Lang(const look::TLangManager& lang, std::string_view key, std::string_view english) {
  return lang.FindText(key).value_or(std::string(english));
}

}  // namespace

// ---- TCoreLogin ----

void TCoreLogin::SetAccount(const std::string& jid, const std::string& password,
                            const std::string& trusted_fingerprint) {
  core_.SetAccount(jid, password, trusted_fingerprint);
  // Clears the registration flag, so the following Connect logs in to an existing account rather
  // than creating one.
  core_.XMPP().SetRegisterAsNewUser(false);
}

void TCoreLogin::Connect() {
  core_.Connect();
}

void TCoreLogin::Disconnect() {
  // The engine refuses a disconnect when the connection has ended meanwhile.
  if (core_.XMPP().Active()) core_.XMPP().Disconnect();
}

bool TCoreLogin::Authenticated() const {
  return core_.Authenticated();
}

bool TCoreLogin::LoggedIn() const {
  return core_.XMPP().LoggedIn();
}

void TCoreLogin::Log(const std::string& text) {
  // Login messages go to the console in red.
  core_.Console().Log(text, kLogRed);
}

void TCoreLogin::SetPhaseHandler(std::function<void(int phase)> handler) {
  // Replaces the engine's single phase callback, so only one handler is attached at a time; an
  // empty function detaches it.
  core_.XMPP().OnConnectionPhase = std::move(handler);
}

// ---- failure texts ----

bool SignedInElsewhere(const TXMPPFailure& failure) {
  return failure.Kind == TXMPPFailureKind::StreamError && failure.Condition == "conflict";
}

bool IsCertificateFailure(const TXMPPFailure& failure) {
  switch (failure.Kind) {
    case TXMPPFailureKind::CertificateNotTrusted:
    case TXMPPFailureKind::CertificateWrongHost:
    case TXMPPFailureKind::CertificateExpired:
      return true;
    default:
      return false;
  }
}

// Most kinds return their line at once; the three certificate kinds leave the switch, so the
// fingerprint can be appended below.
std::string FailureText(const TXMPPFailure& failure, const look::TLangManager& lang) {
  std::string certificate;
  switch (failure.Kind) {
    case TXMPPFailureKind::NotAuthorized:
      return Lang(lang, "ceAuthError", "Bad login or password");
    case TXMPPFailureKind::NoEncryption:
    case TXMPPFailureKind::TlsNotOffered:
      return Lang(lang, "ceNoEncryption", "The server offers no encryption");
    case TXMPPFailureKind::DnsNotFound:
    case TXMPPFailureKind::ServiceNotOffered:
      return Lang(lang, "ceServerNotFound", "Server not found");
    case TXMPPFailureKind::CertificateNotTrusted:
      certificate = Lang(lang, "ceCertUntrusted", "The server's certificate is not trusted.");
      break;
    case TXMPPFailureKind::CertificateWrongHost:
      certificate =
          Lang(lang, "ceCertWrongHost", "The server's certificate is issued for another server.");
      break;
    case TXMPPFailureKind::CertificateExpired:
      certificate = Lang(lang, "ceCertExpired", "The server's certificate has expired.");
      break;
    case TXMPPFailureKind::StreamError:
      if (SignedInElsewhere(failure)) {
        return Lang(lang, "ceConflict", "This account signed in from another place.");
      }
      return xmpp::FailureReason(failure);
    case TXMPPFailureKind::None:
    case TXMPPFailureKind::ClosedByUser:
      // No failure and a user's own close both read as a time-out.
      return Lang(lang, "ceTimeOut", "Timeout");
    default:
      return xmpp::FailureReason(failure);
  }
  // A certificate failure without a fingerprint is the single line; with one, three lines: reason,
  // label, fingerprint.
  if (failure.Fingerprint.empty()) return certificate;
  return certificate + "\n" + Lang(lang, "ceFingerprint", "SHA-256 fingerprint:") + "\n" +
         failure.Fingerprint;
}

// ---- TLoginControl ----

TLoginControl::TLoginControl(platform::EventLoop& loop, TSettings& settings,
                             const look::TLangManager& lang, ILoginCore& core)
    : loop_(loop), settings_(settings), lang_(lang), core_(core) {
  // Every phase the engine reports goes to ConnectionPhase; the destructor detaches this again so
  // the engine never calls into a destroyed control.
  core_.SetPhaseHandler([this](int phase) { ConnectionPhase(phase); });
}

TLoginControl::~TLoginControl() {
  // Detach first, then stop all three timers, so no callback captured with `this` runs afterwards.
  core_.SetPhaseHandler({});
  StopTimer(timeout_);
  StopTimer(animation_);
  StopTimer(countdown_timer_);
}

std::string TLoginControl::Text(std::string_view key, std::string_view english) const {
  return Lang(lang_, key, english);
}

void TLoginControl::StopTimer(platform::TimerId& id) {
  if (id != platform::kNoTimer) loop_.StopTimer(id);
  // Resetting the id makes a second stop harmless and lets TimeoutRunning and AnimationRunning
  // report false.
  id = platform::kNoTimer;
}

void TLoginControl::LoadAccounts() {
  accounts_.clear();
  for (const std::string& section : settings_.Ini().ReadSections()) {
    // Only sections that look like a JID count as accounts, and only those marked "LOGGED IN", in
    // the order the settings list them.
    if (section.find('@') == std::string::npos) continue;
    if (settings_.AccountBool(section, "LOGGED IN")) accounts_.push_back(section);
  }
}

void TLoginControl::SetView(ILoginView* view) {
  view_ = view;
  // A null view just detaches; nothing else is touched.
  if (!view_) return;
  LoadAccounts();
  view_->SetAccountList(accounts_);
  const std::string last = settings_.Ini().ReadString(kLastLoginSection, "LAST_LOGIN");
  view_->SetAccountText(last);
  view_->SetProgress(false, 0, 0);
  view_->SetCancelVisible(false);
  view_->SetTrustVisible(false);
  AccountChanged();
}

void TLoginControl::AccountChanged() {
  if (!view_) return;
  const std::string account = Trimmed(view_->AccountText());
  int64_t show = settings_.AccountInteger(account, "lastshow");
  // A stored availability outside the engine's 0..5 falls back to 1; e.g. 7 shows as 1.
  if (show < 0 || show > 5) show = 1;
  view_->SetAvailability(int(show));
  view_->SetRememberAccount(std::find(accounts_.begin(), accounts_.end(), account) !=
                            accounts_.end());
  // Only a value that decodes reaches the field; another account's password never stays.
  const std::string stored = account.empty() ? std::string() : settings_.StoredPassword(account);
  view_->SetPasswordText(stored);
  view_->SetRememberPassword(!stored.empty());
  view_->SetAutoLogin(settings_.AccountBool(account, "AUTOLOGIN"));
}

void TLoginControl::Start() {
  if (view_ && view_->AutoLogin()) Login();
}

void TLoginControl::FillAndLogin(const std::string& jid, const std::string& password) {
  // Ignored while an attempt runs, so the typed fields of that attempt stay as they are.
  if (!view_ || state_ == TState::Connecting) return;
  view_->SetAccountText(jid);
  AccountChanged();
  view_->SetPasswordText(password);
  Login();
}

void TLoginControl::Login() {
  // One attempt at a time: a second would leave the first one unsupervised.
  if (!view_ || state_ == TState::Connecting) return;
  TIniFile& ini = settings_.Ini();
  if (auto pos = view_->WindowPosition()) {
    ini.WriteInteger(kRosterWindowSection, "loginleft", pos->first);
    ini.WriteInteger(kRosterWindowSection, "logintop", pos->second);
  }
  // All three checks run before any state changes, so a warning leaves the timers, the state and
  // the settings untouched.
  const std::string account = Trimmed(view_->AccountText());
  const std::string password = view_->PasswordText();
  const std::string title = Text("warning", "Warning");
  if (account.empty()) {
    view_->Warning(title, Text("fmlogin.nojid", "There is no username given!"));
    return;
  }
  if (account.find('@') == std::string::npos) {
    view_->Warning(title, Text("fmlogin.badjid", "Bad username!"));
    return;
  }
  if (password.empty()) {
    view_->Warning(title, Text("fmlogin.nopassword", "There is no password given!"));
    return;
  }
  // Starting by hand also ends a pending reconnect countdown.
  CancelCountdown();
  failed_ = false;
  untrusted_fingerprint_.clear();
  state_ = TState::Connecting;
  StopTimer(timeout_);
  // The time-out fires once; the animation below repeats until stopped and redraws with the latest
  // phase.
  timeout_ = loop_.StartTimer(kTimeout, false, [this] { TimedOut(); });
  StopTimer(animation_);
  animation_ = loop_.StartTimer(kAnimationTick, true, [this] {
    ++frame_;
    if (view_) view_->SetProgress(true, position_, frame_);
  });

  // A new account gets every account key with its default before the options below overwrite some
  // of them.
  if (!ini.SectionExists(account)) {
    for (const std::string& key : TSettings::AccountKeys()) {
      ini.WriteString(account, key, TSettings::AccountDefault(key));
    }
  }
  const bool remember = view_->RememberAccount();
  if (remember) {
    ini.WriteString(kLastLoginSection, "LAST_LOGIN", account);
  } else {
    ini.DeleteKey(kLastLoginSection, "LAST_LOGIN");
  }
  // Unticking "remember" clears this flag, so LoadAccounts leaves the account out of the list next
  // time.
  ini.WriteBool(account, "LOGGED IN", remember);
  if (remember && std::find(accounts_.begin(), accounts_.end(), account) == accounts_.end()) {
    accounts_.push_back(account);
    view_->SetAccountList(accounts_);
    view_->SetAccountText(account);
  }
  // The password is stored only when both the account and the password are remembered; otherwise
  // any stored one is removed.
  if (remember && view_->RememberPassword()) {
    settings_.StorePassword(account, password);
  } else {
    settings_.ForgetPassword(account);
  }
  ini.WriteBool(account, "AUTOLOGIN", view_->AutoLogin());
  // The core takes the session's presence from here after the login.
  ini.WriteInteger(account, "lastshow", view_->Availability());

  view_->SetInputsEnabled(false);
  view_->SetStatus(Text("connecting", "Connecting"));
  view_->SetTrustVisible(false);
  try {
    // A folder that cannot be opened is only logged; the login goes on.
    settings_.OpenUserDir(account);
  } catch (const std::exception& e) {
    core_.Log(std::string("account folder: ") + e.what());
  }
  position_ = 0;
  frame_ = 0;
  view_->SetProgress(true, 0, 0);
  try {
    // The fingerprint is the one TrustCertificate may have written for this account.
    core_.SetAccount(account, password, ini.ReadString(account, kTrustFingerprintKey));
    core_.Connect();
  } catch (const std::exception& e) {
    // Still connected from before, or refused by the engine at once: back to idle.
    failed_ = true;
    // The exception's message becomes the status line; failed_ keeps a late Disconnected from
    // retrying.
    Idle(e.what());
  }
}

// Stops the time-out and the animation but not a countdown timer.
void TLoginControl::Idle(const std::string& status) {
  state_ = TState::Idle;
  StopTimer(timeout_);
  StopProgress();
  if (!view_) return;
  view_->SetInputsEnabled(true);
  view_->SetStatus(status);
}

void TLoginControl::StopProgress() {
  StopTimer(animation_);
  if (view_) view_->SetProgress(false, position_, frame_);
}

void TLoginControl::TimedOut() {
  // The one-shot timer has already fired, so its id is only forgotten.
  timeout_ = platform::kNoTimer;
  // A session that did log in is kept, even if nobody took the panel away yet.
  if (core_.LoggedIn()) {
    StopProgress();
    return;
  }
  core_.Log("touttimer");
  failed_ = true;
  // Goes through TCoreLogin::Disconnect, which does nothing when the engine is no longer active.
  core_.Disconnect();
  // Idle at once: a connection that ended meanwhile reports no disconnection any more.
  Idle(Text("ceTimeOut", "Timeout"));
}

void TLoginControl::ConnectionPhase(int phase) {
  // Phases are kept within the bar's steps: 12 becomes 10 and -1 becomes 0; the value is kept even
  // when not drawn.
  position_ = std::clamp(phase, 0, kProgressSteps);
  if (view_ && state_ == TState::Connecting) view_->SetProgress(true, position_, frame_);
}

void TLoginControl::Hidden() {
  // State and countdown stay as they are; only the supervision and the animation stop.
  StopTimer(timeout_);
  StopTimer(animation_);
}

void TLoginControl::AuthenticationFailed(const TXMPPFailure& why) {
  // Marks the attempt as reported; the time-out keeps running until Disconnected stops it.
  failed_ = true;
  StopTimer(animation_);
  if (view_) view_->SetStatus(FailureText(why, lang_));
}

void TLoginControl::Disconnected(bool user_disconnect, const TXMPPFailure& why) {
  StopTimer(timeout_);
  StopProgress();
  state_ = TState::Idle;
  if (view_) {
    view_->ShowPanel();
    view_->SetInputsEnabled(true);
  }
  // The user's own disconnect just clears the status: no message, no retry.
  if (user_disconnect) {
    if (view_) view_->SetStatus("");
    return;
  }
  if (core_.Authenticated()) {
    // Another login of this account and resource took the session over: reconnecting
    // would only push that one out in turn.
    if (SignedInElsewhere(why)) {
      failed_ = true;
      if (view_) view_->SetStatus(FailureText(why, lang_));
      return;
    }
    state_ = TState::Countdown;
    countdown_ = kCountdownStart;
    StopTimer(countdown_timer_);
    // The first tick is called at once below, so the count shows without waiting a second.
    countdown_timer_ = loop_.StartTimer(kCountdownTick, true, [this] { CountdownTick(); });
    if (view_) view_->SetCancelVisible(true);
    CountdownTick();
    return;
  }
  // The outcome was already shown by AuthenticationFailed, TimedOut or Login's own failure.
  if (failed_) return;
  // The retry is used up before the new attempt, so a second loss is reported normally.
  if (retry_once_) {
    retry_once_ = false;
    Login();
    return;
  }
  failed_ = true;
  position_ = 0;
  frame_ = 0;
  if (IsCertificateFailure(why) && !why.Fingerprint.empty())
    untrusted_fingerprint_ = why.Fingerprint;
  if (!view_) return;
  view_->SetProgress(false, 0, 0);
  view_->SetStatus(FailureText(why, lang_));
  view_->SetTrustVisible(!untrusted_fingerprint_.empty());
}

void TLoginControl::CountdownTick() {
  // Starting from 31, the first call shows 30; the call that brings it to 0 logs in again instead
  // of showing it.
  if (countdown_ >= 1) --countdown_;
  if (countdown_ < 1) {
    // The whole count has been shown: log in again.
    CancelCountdown();
    // CancelCountdown returns the state to Idle, which lets Login start; if Login's checks fail,
    // the panel stays idle with its warning.
    Login();
    return;
  }
  if (!view_) return;
  std::string line = Text("reconnect", "Reconnect in %d seconds");
  // A translation without "%d" is shown unchanged.
  if (size_t at = line.find("%d"); at != std::string::npos) {
    line.replace(at, 2, std::to_string(countdown_));
  }
  view_->SetStatus(Text("ceTimeOut", "Timeout") + "\n" + line);
}

void TLoginControl::CancelCountdown() {
  StopTimer(countdown_timer_);
  // Only a running countdown changes the state and the status; the cancel button is hidden in
  // every case.
  if (state_ == TState::Countdown) {
    state_ = TState::Idle;
    if (view_) view_->SetStatus(Text("ceTimeOut", "Timeout"));
  }
  if (view_) view_->SetCancelVisible(false);
}

void TLoginControl::TrustCertificate() {
  if (!view_ || untrusted_fingerprint_.empty()) return;
  const std::string account = Trimmed(view_->AccountText());
  if (account.find('@') == std::string::npos) return;
  // Login reads this key back and hands it to the core as the trusted fingerprint.
  settings_.Ini().WriteString(account, kTrustFingerprintKey, untrusted_fingerprint_);
  Login();
}

}  // namespace quillet::app
