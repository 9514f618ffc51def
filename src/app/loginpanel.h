// TLoginControl: the login panel's behaviour without a window. It keeps the account list
// of the settings, checks and stores what the user typed, starts the connection through the
// core, supervises the attempt with a time-out, animates the progress, says why an attempt
// failed and counts down to a reconnect after a lost session. The panel itself (ILoginView)
// only shows and holds the inputs; the core side (ILoginCore) is TCore in the program and a
// fake in tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/login.h"
#include "app/settings.h"
#include "look/langmanager.h"
#include "platform/eventloop.h"
#include "xmpp/failure.h"

namespace quillet::app {

class TCore;

// The account key holding the SHA-256 fingerprint of a server certificate the user trusts.
inline constexpr std::string_view kTrustFingerprintKey = "trustfingerprint";

// What the login panel shows and what the user typed into it.
class ILoginView {
 public:
  virtual ~ILoginView() = default;
  virtual void SetAccountList(const std::vector<std::string>& accounts) = 0;
  virtual std::string AccountText() const = 0;
  virtual void SetAccountText(const std::string& jid) = 0;
  virtual std::string PasswordText() const = 0;
  virtual void SetPasswordText(const std::string& password) = 0;
  // The availability to log in with, as the engine's show value (0 = hidden).
  virtual int Availability() const = 0;
  virtual void SetAvailability(int show) = 0;
  virtual bool RememberAccount() const = 0;
  virtual void SetRememberAccount(bool on) = 0;
  virtual bool RememberPassword() const = 0;
  virtual void SetRememberPassword(bool on) = 0;
  virtual bool AutoLogin() const = 0;
  virtual void SetAutoLogin(bool on) = 0;
  virtual void SetInputsEnabled(bool enabled) = 0;
  // Lines separated by "\n".
  virtual void SetStatus(const std::string& text) = 0;
  // `position` in tenths of the login; `frame` counts the animation's ticks.
  virtual void SetProgress(bool visible, int position, int frame) = 0;
  virtual void SetCancelVisible(bool visible) = 0;
  // The last attempt failed on a certificate the user may choose to trust.
  virtual void SetTrustVisible(bool visible) = 0;
  virtual void Warning(const std::string& title, const std::string& text) = 0;
  // A lost connection brings the login back.
  virtual void ShowPanel() = 0;
  // The top-left corner of the window holding the panel, when it shows.
  virtual std::optional<std::pair<int, int>> WindowPosition() const { return std::nullopt; }
};

// What the login needs of the core.
class ILoginCore {
 public:
  virtual ~ILoginCore() = default;
  // The engine's account, password and trusted certificate; never a registration.
  virtual void SetAccount(const std::string& jid, const std::string& password,
                          const std::string& trusted_fingerprint) = 0;
  virtual void Connect() = 0;
  // Breaks the attempt off; not the user's own disconnect, so the window decides what next.
  virtual void Disconnect() = 0;
  // The session had logged in (stays set after it ended, until the next connection).
  virtual bool Authenticated() const = 0;
  // The engine is logged in now.
  virtual bool LoggedIn() const = 0;
  virtual void Log(const std::string& text) = 0;
  // The engine's connection phases go to `handler`.
  virtual void SetPhaseHandler(std::function<void(int phase)> handler) = 0;
};

// TCore as the login's core.
class TCoreLogin final : public ILoginCore {
 public:
  explicit TCoreLogin(TCore& core) : core_(core) {}
  void SetAccount(const std::string& jid, const std::string& password,
                  const std::string& trusted_fingerprint) override;
  void Connect() override;
  void Disconnect() override;
  bool Authenticated() const override;
  bool LoggedIn() const override;
  void Log(const std::string& text) override;
  void SetPhaseHandler(std::function<void(int phase)> handler) override;

 private:
  TCore& core_;
};

// The status line for a failed attempt, in the current language.
std::string FailureText(const xmpp::TXMPPFailure& failure, const look::TLangManager& lang);
// The server replaced this session by a newer one of the same account and resource.
bool SignedInElsewhere(const xmpp::TXMPPFailure& failure);
bool IsCertificateFailure(const xmpp::TXMPPFailure& failure);

class TLoginControl final : public ILoginWindow {
 public:
  // An attempt that has not logged in by then is broken off.
  static constexpr std::chrono::milliseconds kTimeout{10000};
  // The progress bar's animation step.
  static constexpr std::chrono::milliseconds kAnimationTick{40};
  static constexpr std::chrono::milliseconds kCountdownTick{1000};
  // Ticked once at once, so the first value shown is 30.
  static constexpr int kCountdownStart = 31;
  // The engine's phases of a login, as steps of the progress bar.
  static constexpr int kProgressSteps = 10;

  enum class TState { Idle, Connecting, Countdown };

  TLoginControl(platform::EventLoop& loop, TSettings& settings, const look::TLangManager& lang,
                ILoginCore& core);
  ~TLoginControl() override;
  TLoginControl(const TLoginControl&) = delete;
  TLoginControl& operator=(const TLoginControl&) = delete;

  // Fills the view with the account list and selects the last account logged in.
  void SetView(ILoginView* view);

  // ---- what the user does ----
  // Another account was picked or typed: its options and stored password.
  void AccountChanged();
  void Login();
  void CancelCountdown();
  // Trusts the certificate the last attempt failed on, for this account, and logs in again.
  void TrustCertificate();
  // The account and password as the user would type them, then login.
  void FillAndLogin(const std::string& jid, const std::string& password);
  // The panel was hidden (the main window takes over after a login): the attempt is no
  // longer supervised or animated. Showing it changes nothing, so an automatic login
  // started before the window first shows keeps its time-out.
  void Hidden();

  // The engine's connection phase.
  void ConnectionPhase(int phase);

  // ---- ILoginWindow ----
  void Start() override;
  void Connected() override {}
  void Disconnected(bool user_disconnect, const xmpp::TXMPPFailure& why) override;
  void AuthenticationFailed(const xmpp::TXMPPFailure& why) override;

  TState State() const { return state_; }
  int CountdownLeft() const { return countdown_; }
  bool Failed() const { return failed_; }
  // Set by whoever wants a login lost before it completed to be tried once more.
  void SetRetryOnce(bool on) { retry_once_ = on; }
  bool RetryOnce() const { return retry_once_; }
  const std::vector<std::string>& Accounts() const { return accounts_; }
  // The certificate the last attempt failed on (empty when none).
  const std::string& UntrustedFingerprint() const { return untrusted_fingerprint_; }
  bool TimeoutRunning() const { return timeout_ != platform::kNoTimer; }
  bool AnimationRunning() const { return animation_ != platform::kNoTimer; }

 private:
  std::string Text(std::string_view key, std::string_view english) const;
  void LoadAccounts();
  void StopTimer(platform::TimerId& id);
  void StopProgress();
  void ShowProgress();
  void TimedOut();
  void CountdownTick();
  void Idle(const std::string& status);

  platform::EventLoop& loop_;
  TSettings& settings_;
  const look::TLangManager& lang_;
  ILoginCore& core_;
  ILoginView* view_ = nullptr;
  std::vector<std::string> accounts_;
  TState state_ = TState::Idle;
  platform::TimerId timeout_ = platform::kNoTimer;
  platform::TimerId animation_ = platform::kNoTimer;
  platform::TimerId countdown_timer_ = platform::kNoTimer;
  int countdown_ = 0;
  int position_ = 0;
  int frame_ = 0;
  bool failed_ = false;
  bool retry_once_ = false;
  std::string untrusted_fingerprint_;
};

}  // namespace quillet::app
