// TfmMain: the program's main window. Signed out it holds the login panel; signed in, the
// own picture, name and status message, the page strip (contacts, history), the contact
// list window and its buttons. It owns the user's status (the menu, the tray icon, the idle
// and full-screen rules) and keeps its bounds on a visible screen.
#pragma once

#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/login.h"
#include "look/ui/baseform.h"
#include "roster/mainstatus.h"

class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QToolButton;
class QActionGroup;

namespace quillet::app {

class TCore;
class TDesktopWatch;
class TPageStrip;

// Where a window of `size` goes: at `stored` when that top-left point lies in one of the
// work areas, else centred in the first one (the primary screen's).
QRect PlaceOnScreens(QPoint stored, QSize size, const std::vector<QRect>& work_areas);

class TfmMain : public look::TBaseForm, public IMainWindow {
  Q_OBJECT

 public:
  static constexpr int kLoginWidth = 420;
  static constexpr int kMinHeight = 600;
  static constexpr int kListMinWidth = 290;

  TfmMain(TCore& core, look::TSkinManager& skins);
  ~TfmMain() override;

  // The login panel, shown while signed out; `login_show` reads the show value it chose.
  void SetLoginPanel(QWidget* panel, std::function<int()> login_show);
  // The contact list window of the contacts page.
  void SetContactList(QWidget* list);
  // The event list of the history page.
  void SetHistoryPage(QWidget* page);
  // The roster's own menu of list options (sort, detail), opened from the options button.
  std::function<void(QMenu& menu)> FillListOptions;
  // The add-contact button, placed at `where` (global, below the button).
  std::function<void(QPoint where)> OnAddContact;
  // The show-offline button: the contact list applies the personal option.
  std::function<void(bool show)> OnShowOffline;
  // Signed in (the list takes the account's groups and options) or out, as the window turns.
  std::function<void(bool connected)> OnConnectedChanged;
  // The user signs out: the conversation windows close.
  std::function<void()> OnLogout;

  void SetConnected(bool connected) override;
  bool Connected() const { return connected_; }
  void SetStatus(int show);
  void ApplyStatus() { status_.ApplyStatus(); }
  void ShowPage(int index);
  int Page() const { return page_; }
  roster::TStatusControl& Status() { return status_; }

  // The own picture shown beside the name; a null image shows the skin's placeholder.
  void SetOwnPicture(const QImage& picture);
  const QImage& OwnPicture() const { return own_picture_; }
  void ApplySkin(look::TSkinData& skin, bool on) override;

  // Exposed for tests and screenshots.
  QMenu* StatusMenu() const { return status_menu_; }
  QToolButton* NameButton() const { return name_button_; }
  QToolButton* StatusTextButton() const { return status_text_button_; }
  QLineEdit* StatusTextEditor() const { return status_text_edit_; }
  QToolButton* ShowOfflineButton() const { return show_offline_button_; }
  QToolButton* AddContactButton() const { return add_contact_button_; }
  QSystemTrayIcon* Tray() const { return tray_.get(); }
  QWidget* PageStrip() const;
  QTimer& IdleTimer() { return idle_timer_; }
  // One look at the desktop, as the idle timer takes it.
  void PollDesktop();
  // Signing out and ending the program, with the question about running transfers.
  void Logout();
  void Exit();
  // A yes/no question (the transfers' one); a message box when empty.
  std::function<bool(const std::string& question)> AskQuestion;
  // What the idle timer reads; tests replace it.
  std::function<void(int& idle_seconds, bool& fullscreen)> ReadDesktop;

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildSessionPage();
  void BuildMenus();
  void ShowStatusShown(int show);
  void SendShow(int show);
  void UpdateNameButton();
  void BeginStatusTextEdit();
  void EndStatusTextEdit(bool keep);
  void StoreBounds();
  void TakeLoginBounds();
  void TakeListBounds();
  void ToggleVisible();
  // True when the action goes on: none running, Yes (they are broken off), or No with
  // `proceed_on_no`.
  bool AskTransfers(bool proceed_on_no);
  std::string Text(const char* key) const;
  std::string Account() const;

  TCore& core_;
  roster::TStatusControl status_;
  bool connected_ = false;
  int page_ = 0;
  bool placing_ = false;  // bounds set by the program, not by the user

  QStackedWidget* pages_;  // login panel | session
  QWidget* login_page_;
  QWidget* session_page_;
  std::function<int()> login_show_;
  QLabel* avatar_;
  QImage own_picture_;
  QToolButton* name_button_;
  QToolButton* status_text_button_;
  QLineEdit* status_text_edit_;
  TPageStrip* page_strip_;
  QToolButton* add_contact_button_;
  QToolButton* options_button_;
  QToolButton* show_offline_button_;
  QStackedWidget* list_pages_;  // contact list | history
  QWidget* contacts_holder_;
  QLabel* history_placeholder_;
  QLabel* logo_;
  QMenu* status_menu_;
  QMenu* tray_menu_;
  QActionGroup* status_actions_;
  QActionGroup* tray_status_actions_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<TDesktopWatch> desktop_;
  QTimer idle_timer_;
};

}  // namespace quillet::app
