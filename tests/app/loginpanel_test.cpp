// The login control with a fake panel, a fake core and virtual time.
#include "app/loginpanel.h"

#include <gtest/gtest.h>

#include "app/password.h"
#include "fixtures/process.h"
#include "login_fakes.h"
#include "platform/clock.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {
namespace {

using namespace std::chrono_literals;
using xmpp::TXMPPFailure;
using xmpp::TXMPPFailureKind;
using State = TLoginControl::TState;

// The condition carries a stream error's name, such as "conflict", and the fingerprint carries the
// certificate's. Both are empty by default.
TXMPPFailure Failure(TXMPPFailureKind kind, std::string condition = {}, std::string fp = {}) {
  TXMPPFailure f;
  f.Kind = kind;
  f.Condition = std::move(condition);
  f.Fingerprint = std::move(fp);
  return f;
}

// The members are built in declaration order. home comes before settings, whose paths lie under
// it; settings comes before lang; clock comes before loop; and core and view come before control,
// which holds references to loop, settings, lang and core. Reordering them would hand an unbuilt
// member to the next one.
struct LoginRig : ::testing::Test {
  // The loop runs on a manual clock, so time moves only inside Wait. That lets the 10-second
  // time-out and the 30-second countdown be stepped exactly.
  LoginRig()
      : settings(TPaths::Under(home.path())), lang(settings.Paths().LanguageDir()), loop(clock) {
    lang.SetLanguage("English");
  }
  // The panel shows; with an account and password typed in.
  void Open(std::string account = "juliet@quillet.test", std::string password = "pw") {
    // SetView comes first because attaching the view fills it from the settings. Writing the
    // account and password afterwards keeps the typed values.
    control.SetView(&view);
    view.account = std::move(account);
    view.password = std::move(password);
  }
  void Wait(std::chrono::milliseconds d) { loop.RunFor(d); }
  TIniFile& Ini() { return settings.Ini(); }

  fixtures::TempDir home{"login"};
  TSettings settings;
  look::TLangManager lang;
  platform::ManualClock clock;
  platform::SimpleEventLoop loop;
  FakeLoginCore core;
  FakeLoginView view;
  TLoginControl control{loop, settings, lang, core};
};

// Only sections with LOGGED IN true are listed (a, c and d). b and the messenger section are left
// out, and the last login, c, is selected with its password, availability and options.
TEST_F(LoginRig, AccountListOptionsAndStoredPassword) {
  Ini().WriteBool("a@x.test", "LOGGED IN", true);
  Ini().WriteString(kMessengerSection, "server", "localhost");
  Ini().WriteBool("b@x.test", "LOGGED IN", false);
  Ini().WriteBool("c@x.test", "LOGGED IN", true);
  Ini().WriteInteger("c@x.test", "lastshow", 4);
  Ini().WriteBool("c@x.test", "AUTOLOGIN", true);
  settings.StorePassword("c@x.test", "s3cret");
  Ini().WriteBool("d@x.test", "LOGGED IN", true);
  // This raw text does not decode as a stored password, so d shows an empty password field.
  Ini().WriteString("d@x.test", "PASSWORD", "not an encoded password");
  Ini().WriteString(kLastLoginSection, "LAST_LOGIN", "c@x.test");

  control.SetView(&view);
  EXPECT_EQ(view.accounts, (std::vector<std::string>{"a@x.test", "c@x.test", "d@x.test"}));
  EXPECT_EQ(view.account, "c@x.test");
  EXPECT_EQ(view.password, "s3cret");
  EXPECT_EQ(view.availability, 4);
  EXPECT_TRUE(view.remember_account && view.remember_password && view.auto_login);

  struct Row {
    std::string account;
    int show;
    bool remembered;
  } rows[] = {{"a@x.test", 1, true}, {"d@x.test", 1, true}, {"new@x.test", 1, false}};
  for (const Row& r : rows) {
    view.account = r.account;
    control.AccountChanged();
    EXPECT_EQ(view.password, "") << r.account;  // none stored, or it does not decode
    EXPECT_EQ(view.availability, r.show) << r.account;
    EXPECT_EQ(view.remember_account, r.remembered) << r.account;
    EXPECT_FALSE(view.auto_login) << r.account;
  }

  // The start message logs in only when automatic login is set for the selected account.
  control.Start();
  EXPECT_EQ(core.Connects(), 0);
  view.account = "c@x.test";
  control.AccountChanged();
  control.Start();
  // The first call to the core sets the account and the decoded password, ahead of the connect.
  EXPECT_EQ(core.Connects(), 1);
  EXPECT_EQ(core.calls.front(), "account c@x.test s3cret");
}

// Each bad input gives exactly one warning and leaves everything untouched. Blank spaces count as
// no username, and "juliet" has no domain part, so it is a bad username.
TEST_F(LoginRig, InputIsCheckedBeforeAnythingHappens) {
  struct Row {
    std::string account, password, warning;
  } rows[] = {
      {"", "pw", "Warning: There is no username given!"},
      {"   ", "pw", "Warning: There is no username given!"},
      {"juliet", "pw", "Warning: Bad username!"},
      {"juliet@quillet.test", "", "Warning: There is no password given!"},
  };
  for (const Row& r : rows) {
    Open(r.account, r.password);
    view.warnings.clear();
    control.Login();
    EXPECT_EQ(view.warnings, std::vector<std::string>{r.warning}) << r.account;
    EXPECT_TRUE(core.calls.empty()) << r.account;
    EXPECT_FALSE(control.TimeoutRunning());
    // The bare "juliet" row must not have created a section of its own.
    EXPECT_FALSE(Ini().SectionExists("juliet"));
    EXPECT_EQ(control.State(), State::Idle);
  }
}

TEST_F(LoginRig, LoginStoresTheChoicesAndConnects) {
  // The spaces around the account are trimmed before anything is stored or sent.
  Open(" juliet@quillet.test ", "pw");
  view.window_pos = std::make_pair(120, 80);
  view.remember_account = view.remember_password = view.auto_login = true;
  view.availability = 3;
  control.Login();

  EXPECT_EQ(core.calls, (std::vector<std::string>{"account juliet@quillet.test pw", "connect"}));
  const std::string a = "juliet@quillet.test";
  EXPECT_EQ(Ini().ReadString(kLastLoginSection, "LAST_LOGIN"), a);
  EXPECT_TRUE(Ini().ReadBool(a, "LOGGED IN", false));
  EXPECT_TRUE(Ini().ReadBool(a, "AUTOLOGIN", false));
  EXPECT_EQ(Ini().ReadInteger(a, "lastshow", 0), 3);
  EXPECT_EQ(settings.StoredPassword(a), "pw");
  // The stored value is encoded, and StoredPassword decodes it back to "pw".
  EXPECT_NE(Ini().ReadString(a, "PASSWORD"), "pw");     // stored encoded
  EXPECT_EQ(Ini().ReadString(a, "fontname"), "Arial");  // the new section has the defaults
  EXPECT_EQ(Ini().ReadInteger(kRosterWindowSection, "loginleft", 0), 120);
  EXPECT_EQ(Ini().ReadInteger(kRosterWindowSection, "logintop", 0), 80);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "users" / a / "lasttalk"));
  EXPECT_EQ(view.accounts, std::vector<std::string>{a});
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.status, "Connecting");
  EXPECT_TRUE(view.progress_visible);
  EXPECT_EQ(control.State(), State::Connecting);
  // A fill-and-login request while connecting is ignored: no further core call is made and the
  // account field keeps its value.
  control.FillAndLogin("romeo@quillet.test", "pw");  // while connecting: nothing
  EXPECT_EQ(core.calls.size(), 2u);
  EXPECT_EQ(view.account, a);

  // Without remember-account nothing of the password or the last login stays.
  control.Disconnected(true, Failure(TXMPPFailureKind::ClosedByUser));
  // After the user's own disconnection the control is idle again, so this Login runs. With
  // remember-account off it removes LAST_LOGIN and PASSWORD and sets LOGGED IN to false.
  view.remember_account = false;
  control.Login();
  EXPECT_FALSE(Ini().ValueExists(kLastLoginSection, "LAST_LOGIN"));
  EXPECT_FALSE(Ini().ValueExists(a, "PASSWORD"));
  EXPECT_FALSE(Ini().ReadBool(a, "LOGGED IN", true));
}

TEST_F(LoginRig, ProgressFollowsThePhasesAndAnimates) {
  Open();
  control.Login();
  ASSERT_TRUE(core.phase);
  // Phase 3 shows 3 and phase 10 shows 10, but phase 14 leaves the bar at 10.
  for (auto [phase, shown] : {std::pair{3, 3}, {10, 10}, {14, 10}}) {
    core.phase(phase);
    EXPECT_EQ(view.position, shown);
  }
  const int frame = view.frame;
  // With a step every 40 ms, 410 ms holds 10 steps, since 400 ≤ 410 < 440.
  Wait(410ms);
  EXPECT_EQ(view.frame, frame + 10);  // a step every 40 ms
  EXPECT_TRUE(view.progress_visible);

  // Hidden (the main window took over): no time-out, no animation.
  control.Hidden();
  EXPECT_FALSE(control.TimeoutRunning() || control.AnimationRunning());
  // 20 s is well past the 10-second time-out, yet no disconnect is sent because Hidden stopped the
  // timer.
  Wait(20s);
  EXPECT_EQ(std::count(core.calls.begin(), core.calls.end(), "disconnect"), 0);
}

TEST_F(LoginRig, AttemptIsBrokenOffAfterTenSeconds) {
  Open();
  control.Login();
  // At 9999 ms only the account and connect calls exist. The next 1 ms reaches exactly 10 s, where
  // the time-out logs and disconnects.
  Wait(9999ms);
  EXPECT_EQ(core.calls.size(), 2u);
  Wait(1ms);
  EXPECT_EQ(core.calls, (std::vector<std::string>{"account juliet@quillet.test pw", "connect",
                                                  "log touttimer", "disconnect"}));
  EXPECT_TRUE(control.Failed());
  EXPECT_EQ(view.status, "Timeout");
  EXPECT_FALSE(control.AnimationRunning());
  EXPECT_EQ(control.State(), State::Idle);
  EXPECT_TRUE(view.enabled);
  // The disconnection that follows is not retried.
  control.SetRetryOnce(true);
  control.Disconnected(false, Failure(TXMPPFailureKind::ClosedByUser));
  Wait(60s);
  EXPECT_EQ(core.Connects(), 1);
  EXPECT_TRUE(view.enabled);
  EXPECT_EQ(view.status, "Timeout");

  // A session that did log in is kept even if the panel still shows.
  core.calls.clear();
  // With logged_in set, the time-out does not disconnect, so after 11 s only the first two calls
  // are there.
  core.logged_in = true;
  control.Login();
  Wait(11s);
  EXPECT_EQ(core.calls, (std::vector<std::string>{"account juliet@quillet.test pw", "connect"}));
}

// A session that authenticated and then was closed by the server shows the panel again, once, with
// a 30-second countdown and a cancel link.
TEST_F(LoginRig, LostSessionCountsDownAndLogsInAgain) {
  Open();
  control.Login();
  core.authenticated = true;
  control.Hidden();
  control.Disconnected(false, Failure(TXMPPFailureKind::ClosedByServer));
  EXPECT_EQ(view.shown, 1);
  EXPECT_TRUE(view.enabled);
  EXPECT_TRUE(view.cancel_visible);
  EXPECT_EQ(control.State(), State::Countdown);
  EXPECT_EQ(view.status, "Timeout\nReconnect in 30 seconds");
  // After 1 s the status reads 29, and after 29 s it reads 1. The 30th second reconnects, which
  // gives a second connect and the Connecting state.
  for (int left = 29; left >= 1; --left) {
    Wait(1s);
    EXPECT_EQ(view.status, "Timeout\nReconnect in " + std::to_string(left) + " seconds");
    EXPECT_EQ(core.Connects(), 1);
  }
  Wait(1s);
  EXPECT_EQ(core.Connects(), 2);
  EXPECT_EQ(control.State(), State::Connecting);
  EXPECT_FALSE(view.cancel_visible);

  // The cancel link stops the count.
  control.Disconnected(false, Failure(TXMPPFailureKind::NetworkError));
  Wait(5s);
  EXPECT_EQ(view.status, "Timeout\nReconnect in 25 seconds");
  control.CancelCountdown();
  EXPECT_FALSE(view.cancel_visible);
  EXPECT_EQ(control.State(), State::Idle);
  Wait(60s);
  EXPECT_EQ(core.Connects(), 2);
}

// None of these rows reconnects within 60 s. A close by the user leaves the status empty, a
// "conflict" stream error gets its own text, a loss before authentication shows the failure's
// text, and a failure of kind None shows "Timeout".
TEST_F(LoginRig, DisconnectionsThatAreNotRetried) {
  struct Row {
    const char* name;
    bool user, authenticated;
    TXMPPFailure why;
    std::string status;
  } rows[] = {
      {"user's own", true, true, Failure(TXMPPFailureKind::ClosedByUser), ""},
      {"signed in elsewhere", false, true, Failure(TXMPPFailureKind::StreamError, "conflict"),
       "This account signed in from another place."},
      {"lost while logging in", false, false, Failure(TXMPPFailureKind::ConnectionRefused),
       "connection refused"},
      {"nothing said", false, false, Failure(TXMPPFailureKind::None), "Timeout"},
  };
  for (const Row& r : rows) {
    // A fresh core and control per row start the connect count at zero, and no timer or retry
    // state carries over between rows.
    FakeLoginCore fresh;
    TLoginControl c(loop, settings, lang, fresh);
    c.SetView(&view);
    view.account = "juliet@quillet.test";
    view.password = "pw";
    c.Login();
    fresh.authenticated = r.authenticated;
    c.Disconnected(r.user, r.why);
    Wait(60s);
    EXPECT_EQ(fresh.Connects(), 1) << r.name;
    EXPECT_EQ(c.State(), State::Idle) << r.name;
    EXPECT_EQ(view.status, r.status) << r.name;
    EXPECT_FALSE(view.cancel_visible) << r.name;
    EXPECT_FALSE(view.progress_visible) << r.name;
    EXPECT_TRUE(view.enabled) << r.name;
  }
}

// The first server close reconnects at once, with no countdown, and clears the flag. The second is
// not retried, because the fake core never authenticated, and the attempt ends failed.
TEST_F(LoginRig, RetryOnceFlagTriesOnceMore) {
  Open();
  control.SetRetryOnce(true);
  control.Login();
  control.Disconnected(false, Failure(TXMPPFailureKind::ClosedByServer));
  EXPECT_EQ(core.Connects(), 2);
  EXPECT_FALSE(control.RetryOnce());
  control.Disconnected(false, Failure(TXMPPFailureKind::ClosedByServer));
  Wait(60s);
  EXPECT_EQ(core.Connects(), 2);
  EXPECT_TRUE(control.Failed());
}

TEST_F(LoginRig, AuthenticationFailedSaysWhy) {
  Open();
  control.Login();
  // This sets the status and stops the animation. The disconnection with the same failure that
  // follows keeps the text and does not reconnect.
  control.AuthenticationFailed(Failure(TXMPPFailureKind::NotAuthorized, "not-authorized"));
  EXPECT_EQ(view.status, "Bad login or password");
  EXPECT_FALSE(control.AnimationRunning());
  control.Disconnected(false, Failure(TXMPPFailureKind::NotAuthorized, "not-authorized"));
  EXPECT_EQ(view.status, "Bad login or password");
  EXPECT_EQ(core.Connects(), 1);
  EXPECT_TRUE(view.enabled);
}

TEST_F(LoginRig, FailureTextsByKind) {
  struct Row {
    TXMPPFailure why;
    std::string text;
  } rows[] = {
      {Failure(TXMPPFailureKind::NotAuthorized), "Bad login or password"},
      {Failure(TXMPPFailureKind::NoEncryption), "The server offers no encryption"},
      {Failure(TXMPPFailureKind::TlsNotOffered), "The server offers no encryption"},
      {Failure(TXMPPFailureKind::DnsNotFound), "Server not found"},
      {Failure(TXMPPFailureKind::ServiceNotOffered), "Server not found"},
      {Failure(TXMPPFailureKind::CertificateNotTrusted, "", "AB:CD"),
       "The server's certificate is not trusted.\nSHA-256 fingerprint:\nAB:CD"},
      {Failure(TXMPPFailureKind::CertificateWrongHost, "", "AB:CD"),
       "The server's certificate is issued for another server.\nSHA-256 fingerprint:\nAB:CD"},
      {Failure(TXMPPFailureKind::CertificateExpired), "The server's certificate has expired."},
      {Failure(TXMPPFailureKind::StreamError, "conflict"),
       "This account signed in from another place."},
      {Failure(TXMPPFailureKind::StreamError, "system-shutdown"), "Stream error: system-shutdown"},
      {Failure(TXMPPFailureKind::NoMechanism), "No usable authentication mechanism"},
  };
  // Several kinds share a text. The certificate texts add "SHA-256 fingerprint:" and the
  // fingerprint on their own lines. A stream error other than "conflict" shows its condition after
  // "Stream error: ".
  for (const Row& r : rows) EXPECT_EQ(FailureText(r.why, lang), r.text) << r.text;
  // Another language's texts where it has them.
  lang.SetLanguage("Deutsch");
  EXPECT_EQ(FailureText(Failure(TXMPPFailureKind::DnsNotFound), lang), "Server nicht gefunden");
}

TEST_F(LoginRig, UntrustedCertificateCanBeTrustedForTheAccount) {
  Open();
  control.Login();
  // A certificate failure carrying a fingerprint shows the trust link and keeps that fingerprint
  // for TrustCertificate.
  control.Disconnected(false, Failure(TXMPPFailureKind::CertificateWrongHost, "", "AB:CD"));
  EXPECT_TRUE(view.trust_visible);
  EXPECT_NE(view.status.find("AB:CD"), std::string::npos);
  EXPECT_EQ(control.UntrustedFingerprint(), "AB:CD");
  // Trusting saves the fingerprint under the account and logs in again, with the fingerprint
  // passed as the fourth word of the account call.
  control.TrustCertificate();
  EXPECT_EQ(Ini().ReadString("juliet@quillet.test", kTrustFingerprintKey), "AB:CD");
  EXPECT_EQ(core.calls.back(), "connect");
  EXPECT_EQ(core.calls[core.calls.size() - 2], "account juliet@quillet.test pw AB:CD");
  EXPECT_FALSE(view.trust_visible);
  // Other failures offer nothing to trust.
  control.Disconnected(false, Failure(TXMPPFailureKind::ConnectionRefused));
  EXPECT_FALSE(view.trust_visible);
}

TEST_F(LoginRig, FillAndLoginTypesLikeTheUser) {
  Ini().WriteBool("romeo@quillet.test", "LOGGED IN", true);
  settings.StorePassword("romeo@quillet.test", "old");
  control.SetView(&view);
  // The given password replaces the stored "old". Because romeo's section is marked LOGGED IN,
  // remember-account shows checked, just as when the user picks a known account.
  control.FillAndLogin("romeo@quillet.test", "new");
  EXPECT_EQ(core.calls.front(), "account romeo@quillet.test new");
  EXPECT_TRUE(view.remember_account);
}

}  // namespace
}  // namespace quillet::app
