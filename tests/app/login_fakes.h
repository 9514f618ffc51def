// A panel that remembers what it was told and a core that records what the login asked of
// it, for the login control's tests.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/loginpanel.h"

namespace quillet::app {

// Each setter stores into a public field and each getter returns one. A test sets the inputs by
// writing fields and reads back what the control showed.
struct FakeLoginView : ILoginView {
  std::vector<std::string> accounts;
  std::string account, password, status;
  int availability = 1;
  bool remember_account = false, remember_password = false, auto_login = false;
  bool enabled = true, progress_visible = false, cancel_visible = false, trust_visible = false;
  int position = 0, frame = 0, shown = 0;
  // Each warning is stored as its title and text joined by ": ".
  std::vector<std::string> warnings;  // "title: text"
  // Stays empty unless a test sets a position.
  std::optional<std::pair<int, int>> window_pos;

  void SetAccountList(const std::vector<std::string>& a) override { accounts = a; }
  std::string AccountText() const override { return account; }
  void SetAccountText(const std::string& j) override { account = j; }
  std::string PasswordText() const override { return password; }
  void SetPasswordText(const std::string& p) override { password = p; }
  int Availability() const override { return availability; }
  void SetAvailability(int show) override { availability = show; }
  bool RememberAccount() const override { return remember_account; }
  void SetRememberAccount(bool on) override { remember_account = on; }
  bool RememberPassword() const override { return remember_password; }
  void SetRememberPassword(bool on) override { remember_password = on; }
  bool AutoLogin() const override { return auto_login; }
  void SetAutoLogin(bool on) override { auto_login = on; }
  void SetInputsEnabled(bool on) override { enabled = on; }
  void SetStatus(const std::string& text) override { status = text; }
  // Keeps the visibility, position and frame from the most recent call only.
  void SetProgress(bool visible, int pos, int f) override {
    progress_visible = visible;
    position = pos;
    frame = f;
  }
  void SetCancelVisible(bool on) override { cancel_visible = on; }
  void SetTrustVisible(bool on) override { trust_visible = on; }
  void Warning(const std::string& title, const std::string& text) override {
    warnings.push_back(title + ": " + text);
  }
  // Counts how many times the panel was asked to show.
  void ShowPanel() override { ++shown; }
  std::optional<std::pair<int, int>> WindowPosition() const override { return window_pos; }
};

// Logs each request the login makes as a string in `calls`, in call order. `authenticated` and
// `logged_in` are answers the test sets in advance.
struct FakeLoginCore : ILoginCore {
  std::vector<std::string> calls;
  bool authenticated = false, logged_in = false;
  // Holds the handler the control registers. A test calls it to report a connection phase, for
  // example `core.phase(4)`.
  std::function<void(int)> phase;

  void SetAccount(const std::string& jid, const std::string& password,
                  const std::string& fingerprint) override {
    calls.push_back("account " + jid + " " + password +
                    (fingerprint.empty() ? "" : " " + fingerprint));
  }
  void Connect() override { calls.push_back("connect"); }
  void Disconnect() override { calls.push_back("disconnect"); }
  bool Authenticated() const override { return authenticated; }
  bool LoggedIn() const override { return logged_in; }
  void Log(const std::string& text) override { calls.push_back("log " + text); }
  void SetPhaseHandler(std::function<void(int)> h) override { phase = std::move(h); }
  // Counts only the exact "connect" entries, so logs and disconnects are not included.
  int Connects() const { return int(std::count(calls.begin(), calls.end(), "connect")); }
};

}  // namespace quillet::app
