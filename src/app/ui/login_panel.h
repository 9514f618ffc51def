// Tfmlogin: the login panel. It lies inside the main window (a skinned form 420 wide) until
// a login succeeds, shows the product logo, the account, password and availability inputs,
// the remember options, the login button, the skin's progress bar, the status line, the
// reconnect countdown's cancel link and, after a certificate failure, the button that
// trusts that certificate. All behaviour is TLoginControl's; the panel only shows.
#pragma once

#include <QWidget>

#include "app/loginpanel.h"
#include "look/langmanager.h"
#include "look/skin.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillet::app {

// The skin's progress picture, with a light sweeping over the filled part while it runs.
class TLoginProgress : public QWidget {
  Q_OBJECT

 public:
  explicit TLoginProgress(look::TSkinManager& skins, QWidget* parent = nullptr);
  void SetPosition(int position, int frame);
  int Position() const { return position_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  look::TSkinManager& skins_;
  int position_ = 0;
  int frame_ = 0;
};

class Tfmlogin : public QWidget, public ILoginView, public look::TLanguageClient {
  Q_OBJECT

 public:
  // Registers with `control` as its view and with `lang` for new texts.
  Tfmlogin(TLoginControl& control, look::TLangManager& lang, look::TSkinManager& skins,
           QWidget* parent = nullptr);
  ~Tfmlogin() override;

  // Types the account and password and presses login, as the user would (--jid with
  // --password-file).
  void FillAndLogin(const std::string& jid, const std::string& password);

  QComboBox* AccountBox() const { return account_; }
  QLineEdit* PasswordEdit() const { return password_; }
  QComboBox* AvailabilityBox() const { return availability_; }
  QPushButton* LoginButton() const { return login_; }
  QLabel* StatusLabel() const { return status_; }
  QLabel* CancelLink() const { return cancel_; }
  QPushButton* TrustButton() const { return trust_; }
  TLoginProgress* Progress() const { return progress_; }

  // ILoginView
  void SetAccountList(const std::vector<std::string>& accounts) override;
  std::string AccountText() const override;
  void SetAccountText(const std::string& jid) override;
  std::string PasswordText() const override;
  void SetPasswordText(const std::string& password) override;
  int Availability() const override;
  void SetAvailability(int show) override;
  bool RememberAccount() const override;
  void SetRememberAccount(bool on) override;
  bool RememberPassword() const override;
  void SetRememberPassword(bool on) override;
  bool AutoLogin() const override;
  void SetAutoLogin(bool on) override;
  void SetInputsEnabled(bool enabled) override;
  void SetStatus(const std::string& text) override;
  void SetProgress(bool visible, int position, int frame) override;
  void SetCancelVisible(bool visible) override;
  void SetTrustVisible(bool visible) override;
  void Warning(const std::string& title, const std::string& text) override;
  void ShowPanel() override;
  std::optional<std::pair<int, int>> WindowPosition() const override;

  // TLanguageClient
  void ApplyLanguage() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void FillAvailability();

  TLoginControl& control_;
  look::TLangManager& lang_;
  look::TSkinManager& skins_;
  QLabel* logo_;
  QComboBox* account_;
  QLineEdit* password_;
  QComboBox* availability_;
  QCheckBox* remember_account_;
  QCheckBox* remember_password_;
  QCheckBox* auto_login_;
  QPushButton* login_;
  TLoginProgress* progress_;
  QLabel* status_;
  QLabel* cancel_;
  QPushButton* trust_;
  // The account whose options and password the inputs hold.
  QString loaded_;
};

}  // namespace quillet::app
