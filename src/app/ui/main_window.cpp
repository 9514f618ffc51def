/*
 * Builds the main window as two stacked pages, the login panel while signed out and the session
 * page while signed in, and keeps its bounds in the settings file. The status control `status_` is
 * the hub for the user's state: menu and tray actions call SetStatus, and its callbacks send the
 * show to XMPP, check the matching menu entries, set the tray icon and store the last show per
 * account. SetConnected switches pages, reads the account's idle and full-screen rules and starts
 * the idle timer, whose PollDesktop feeds desktop readings back into the status control. Bounds
 * come back through PlaceOnScreens, and `placing_` keeps those program-made moves from being
 * written back.
 */
#include "app/ui/main_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cctype>

#include "app/core.h"
#include "app/ui/desktop_watch.h"

namespace quillet::app {

using namespace roster;

// Example: stored (-100000, -100000), size 420x600 and one area (0, 0, 1920x1040) give no
// containing area, so the window goes to left (1920-420)/2 = 750 and top (1040-600)/2 = 220.
QRect PlaceOnScreens(QPoint stored, QSize size, const std::vector<QRect>& work_areas) {
  for (const QRect& area : work_areas) {
    if (area.contains(stored)) return QRect(stored, size);
  }
  // With no screens reported there is nothing to centre on, so the stored point is used even when
  // it is off-screen.
  if (work_areas.empty()) return QRect(stored, size);
  const QRect& first = work_areas.front();
  return QRect(QPoint(first.left() + (first.width() - size.width()) / 2,
                      first.top() + (first.height() - size.height()) / 2),
               size);
}

namespace {

// Menu picture indices of the skin's "menuimages" list.
enum TMenuImage {
  miOnline,
  miChat,
  miBusy,
  miBrb,
  miAway,
  miHidden,
  miLogout,
  miAddContact,
  miSettings,
  miHistory,
};

// One status menu entry: the show value sent and checked, the language key of its caption and the
// picture index in the skin's menu image list.
struct TStatusItem {
  int show;
  const char* key;
  TMenuImage image;
};
// The order here is the order of the actions in both status groups, and ApplySkin pairs the
// group's i-th action with the i-th entry, so the two must stay in step.
constexpr TStatusItem kStatusItems[] = {
    {kShowOnline, "swAvailable", miOnline},
    {kShowChat, "swChat", miChat},
    {kShowBusy, "swDND", miBusy},
    {kShowBrb, "swAway", miBrb},
    {kShowAway, "swXa", miAway},
    {kShowHidden, "swHidden", miHidden},
};

// The idle rules count in minutes, so a look every few seconds is fine enough.
constexpr int kIdlePollMs = 5000;
constexpr int kLogoSize = 22;
const std::string kHomePage = "https://quillet-messenger.net/";
constexpr int kAvatarSize = 44;

}  // namespace

// The two pages' tabs, drawn in the skin's colours: the current one joins the page below.
class TPageStrip : public QWidget {
 public:
  // Tab focus only, so the Left and Right keys reach keyPressEvent after tabbing in, while a click
  // does not take focus.
  TPageStrip(look::TSkinManager& skins, QWidget* parent) : QWidget(parent), skins_(skins) {
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(30);
  }
  // Receives the pressed tab's index; the strip does not change its current tab itself, the owner
  // calls SetCurrent (ShowPage does).
  std::function<void(int)> OnSelect;
  void SetCaptions(QString first, QString second) {
    captions_ = {std::move(first), std::move(second)};
    update();
  }
  void SetCurrent(int index) {
    current_ = index;
    update();
  }
  int Current() const { return current_; }
  // Example: a 300 px wide strip gives w = min(130, 144) = 130, tab 0 at x 6 and tab 1 at x 138,
  // each 26 px high from y 4; at 200 px wide w drops to 94.
  QRect TabRect(int index) const {
    const int w = std::min(130, (width() - 12) / 2);
    return QRect(6 + index * (w + 2), 4, w, height() - 4);
  }

 protected:
  // Draws a selection-coloured base line, then each tab with 6 px rounded top corners; the current
  // tab is white and its bottom edge is overdrawn in white so it joins the page below. Half-pixel
  // offsets put the 1 px pens on pixel centres.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor line = look::ToQColor(skins_.LineColor());
    const QColor selection = look::ToQColor(skins_.SelectionColor());
    p.setPen(QPen(selection, 1));
    p.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
    for (int i = 0; i < 2; ++i) {
      // The extra half pixel at the bottom carries the tab's sides down onto the base line.
      const QRectF r = QRectF(TabRect(i)).adjusted(0.5, 0.5, -0.5, 0.5);
      QPainterPath path;
      path.moveTo(r.bottomLeft());
      path.lineTo(r.left(), r.top() + 6);
      path.quadTo(r.topLeft(), QPointF(r.left() + 6, r.top()));
      path.lineTo(r.right() - 6, r.top());
      path.quadTo(r.topRight(), QPointF(r.right(), r.top() + 6));
      path.lineTo(r.bottomRight());
      p.setPen(QPen(selection, 1));
      p.setBrush(i == current_ ? QBrush(Qt::white) : QBrush(line));
      p.drawPath(path);
      if (i == current_) {
        p.setPen(QPen(Qt::white, 1.5));
        p.drawLine(QPointF(r.left() + 1, height() - 0.5), QPointF(r.right() - 1, height() - 0.5));
      }
      QFont f = font();
      f.setBold(i == current_);
      p.setFont(f);
      p.setPen(i == current_ ? QColor(0x33, 0x33, 0x33) : QColor(0x6A, 0x6A, 0x6A));
      p.drawText(r, Qt::AlignCenter, captions_[i]);
      // The dotted focus frame shows only on the current tab and only while the strip has keyboard
      // focus.
      if (i == current_ && hasFocus()) {
        p.setPen(QPen(selection, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(4, 4, -4, -3));
      }
    }
  }
  // Clicks between or beyond the two tabs select nothing.
  void mousePressEvent(QMouseEvent* event) override {
    for (int i = 0; i < 2; ++i) {
      if (TabRect(i).contains(event->position().toPoint()) && OnSelect) OnSelect(i);
    }
  }
  // Left always asks for the first tab and Right for the second, whatever is current; other keys
  // go to the base class.
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) && OnSelect) {
      OnSelect(event->key() == Qt::Key_Left ? 0 : 1);
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  look::TSkinManager& skins_;
  // Empty until SetCaptions, which ShowPage calls.
  std::array<QString, 2> captions_;
  int current_ = 0;
};

// The order matters: BuildMenus creates the tray menu and action groups that the tray icon and
// ShowStatusShown use, and ShowStatusShown also needs the tray icon and name button to exist.
TfmMain::TfmMain(TCore& core, look::TSkinManager& skins)
    : TBaseForm(skins), core_(core), desktop_(std::make_unique<TDesktopWatch>()) {
  setObjectName("fmMain");
  setWindowTitle("Quillet");
  setMinimumSize(kLoginWidth, kMinHeight);
  resize(kLoginWidth, kMinHeight);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(10, 40, 10, 12);
  pages_ = new QStackedWidget(this);
  root->addWidget(pages_);
  login_page_ = new QWidget;
  auto* login_layout = new QVBoxLayout(login_page_);
  login_layout->setContentsMargins(0, 0, 0, 0);
  pages_->addWidget(login_page_);
  session_page_ = new QWidget;
  pages_->addWidget(session_page_);
  BuildSessionPage();
  BuildMenus();

  // The account's last show is stored only when an account name is known.
  status_.OnSend = [this](int show) { SendShow(show); };
  status_.OnShown = [this](int show) { ShowStatusShown(show); };
  status_.OnStore = [this](int show) {
    const std::string account = Account();
    if (!account.empty()) core_.Settings().Ini().WriteInteger(account, "lastshow", show);
  };
  status_.OnLogout = [this] { Logout(); };

  // The default reading comes from the desktop watch; the idle timer always goes through this
  // function.
  ReadDesktop = [this](int& idle, bool& fullscreen) {
    idle = desktop_->IdleSeconds();
    fullscreen = desktop_->FullScreenInFront();
  };
  idle_timer_.setInterval(kIdlePollMs);
  connect(&idle_timer_, &QTimer::timeout, this, &TfmMain::PollDesktop);

  // The tray icon has no QObject parent, so the unique_ptr ends it with the window.
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(tray_menu_);
  tray_->setToolTip("Quillet");
  // A single click and a double click both toggle the window.
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](auto reason) {
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) {
      ToggleVisible();
    }
  });
  // Starts as signed out: no status entry checked and the tray's first icon.
  ShowStatusShown(kShowNone);
  // closeEvent tests whether the tray icon is visible, so without a system tray closing the window
  // ends the program.
  if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();

  skins.ApplyToForm(*this, true);  // the base applied its own part before the controls existed
  TakeLoginBounds();
}

TfmMain::~TfmMain() = default;

QWidget* TfmMain::PageStrip() const {
  return page_strip_;
}

// The text of `key` in the current language.
std::string TfmMain::Text(const char* key) const {
  return core_.Lang().GetText(key);
}

// Callers treat an empty name as no account and then skip their settings writes.
std::string TfmMain::Account() const {
  return core_.XMPP().UserName();
}

// Widgets made without a parent are reparented into `session_page_` when their layouts are
// installed. The name button's menu is attached later by BuildMenus.
void TfmMain::BuildSessionPage() {
  auto* layout = new QVBoxLayout(session_page_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);

  // Own picture, name (the status menu) and status message.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  avatar_ = new QLabel;
  avatar_->setFixedSize(kAvatarSize + 4, kAvatarSize + 4);
  avatar_->setAlignment(Qt::AlignCenter);
  header->addWidget(avatar_);
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  name_button_ = new QToolButton;
  name_button_->setObjectName("_namebutton");
  name_button_->setAutoRaise(true);
  name_button_->setPopupMode(QToolButton::InstantPopup);
  name_button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  QFont bold = name_button_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() + 1);
  name_button_->setFont(bold);
  names->addWidget(name_button_, 0, Qt::AlignLeft);
  status_text_button_ = new QToolButton;
  status_text_button_->setObjectName("_statustext");
  status_text_button_->setAutoRaise(true);
  status_text_button_->setStyleSheet("QToolButton { color: #6A6A6A; }");
  connect(status_text_button_, &QToolButton::clicked, this, [this] { BeginStatusTextEdit(); });
  names->addWidget(status_text_button_, 0, Qt::AlignLeft);
  status_text_edit_ = new QLineEdit;
  status_text_edit_->hide();
  // Enter emits both signals; the first ends the edit and hides the editor, so the isVisible test
  // makes the second a no-op. Losing focus also keeps the text.
  connect(status_text_edit_, &QLineEdit::returnPressed, this, [this] { EndStatusTextEdit(true); });
  connect(status_text_edit_, &QLineEdit::editingFinished, this, [this] {
    if (status_text_edit_->isVisible()) EndStatusTextEdit(true);
  });
  names->addWidget(status_text_edit_);
  header->addLayout(names, 1);
  layout->addLayout(header);

  // Page strip with the list buttons at its right.
  auto* strip_row = new QHBoxLayout;
  strip_row->setSpacing(2);
  page_strip_ = new TPageStrip(Skins(), this);
  page_strip_->OnSelect = [this](int i) { ShowPage(i); };
  strip_row->addWidget(page_strip_, 1);
  // Each button is added to the right of the strip in call order, at the row's bottom.
  const auto tool = [&](const char* name) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setIconSize(QSize(16, 16));
    b->setFixedSize(26, 26);
    strip_row->addWidget(b, 0, Qt::AlignBottom);
    return b;
  };
  add_contact_button_ = tool("_addcontact");
  // Nothing happens while signed out or with no handler; the handler gets the global point below
  // the button's bottom-left corner.
  connect(add_contact_button_, &QToolButton::clicked, this, [this] {
    if (OnAddContact && connected_) {
      OnAddContact(add_contact_button_->mapToGlobal(QPoint(0, add_contact_button_->height())));
    }
  });
  show_offline_button_ = tool("_showoffline");
  show_offline_button_->setCheckable(true);
  connect(show_offline_button_, &QToolButton::toggled, this, [this](bool on) {
    if (OnShowOffline) OnShowOffline(on);
  });
  options_button_ = tool("_listoptions");
  options_button_->setPopupMode(QToolButton::InstantPopup);
  auto* options_menu = new QMenu(this);
  // The menu is emptied and refilled each time it opens, so it always shows the roster's current
  // options.
  connect(options_menu, &QMenu::aboutToShow, this, [this, options_menu] {
    options_menu->clear();
    if (FillListOptions) FillListOptions(*options_menu);
  });
  options_button_->setMenu(options_menu);
  layout->addLayout(strip_row);

  // Index 0 is the contacts page and 1 the history page, the same indices as the strip's tabs and
  // ShowPage.
  list_pages_ = new QStackedWidget;
  contacts_holder_ = new QWidget;
  auto* holder_layout = new QVBoxLayout(contacts_holder_);
  holder_layout->setContentsMargins(0, 0, 0, 0);
  list_pages_->addWidget(contacts_holder_);
  history_placeholder_ = new QLabel;
  history_placeholder_->setAlignment(Qt::AlignCenter);
  history_placeholder_->setWordWrap(true);
  list_pages_->addWidget(history_placeholder_);
  layout->addWidget(list_pages_, 1);

  // The product's logo: its web page, in the user's language.
  logo_ = new QLabel;
  logo_->setObjectName("_logo");
  logo_->setAlignment(Qt::AlignCenter);
  logo_->setCursor(Qt::PointingHandCursor);
  logo_->setToolTip(QString::fromStdString(Text("fmMain.mhomepage")));
  logo_->installEventFilter(this);
  layout->addWidget(logo_);
}

// A release on the logo opens the home page with the current language name appended in lower case,
// and is consumed; all other events go to the base form.
bool TfmMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == logo_ && event->type() == QEvent::MouseButtonRelease) {
    std::string language = core_.Lang().CurrentName();
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    QDesktopServices::openUrl(QUrl(QString::fromStdString(kHomePage + language)));
    return true;
  }
  return TBaseForm::eventFilter(watched, event);
}

// The status entries go into both the name button's menu and the tray menu, each set in its own
// action group; the groups are exclusive by Qt's default, so one entry at most is checked. Logout
// is not put in a group, so ApplySkin's index pairing sees only status actions.
void TfmMain::BuildMenus() {
  status_menu_ = new QMenu(this);
  tray_menu_ = new QMenu(this);
  status_actions_ = new QActionGroup(this);
  tray_status_actions_ = new QActionGroup(this);
  const auto add_status = [this](QMenu* menu, QActionGroup* group) {
    for (const TStatusItem& item : kStatusItems) {
      QAction* a = menu->addAction(QString::fromStdString(Text(item.key)));
      a->setCheckable(true);
      a->setData(item.show);
      group->addAction(a);
      connect(a, &QAction::triggered, this, [this, show = item.show] { SetStatus(show); });
    }
    menu->addSeparator();
    QAction* logout = menu->addAction(QString::fromStdString(Text("logout")));
    logout->setObjectName("_logout");
    connect(logout, &QAction::triggered, this, [this] { Logout(); });
  };
  add_status(status_menu_, status_actions_);
  name_button_->setMenu(status_menu_);

  // Tray menu order: restore, separator, the status entries, separator, logout, quit.
  QAction* restore = tray_menu_->addAction(QString::fromStdString(Text("fmMain.mrestore")));
  connect(restore, &QAction::triggered, this, [this] {
    show();
    raise();
    activateWindow();
  });
  tray_menu_->addSeparator();
  add_status(tray_menu_, tray_status_actions_);
  QAction* quit = tray_menu_->addAction(QString::fromStdString(Text("fmMain.mquit")));
  connect(quit, &QAction::triggered, this, [this] { Exit(); });
  look::HookMenus(*this, Skins(), true);
}

// Nothing is set when the skin is turned off. A missing "menuimages" list or an index past its end
// gives an empty icon rather than an error.
void TfmMain::ApplySkin(look::TSkinData& skin, bool on) {
  TBaseForm::ApplySkin(skin, on);
  if (!on) return;
  const std::vector<QImage>* images = skin.FindImageList("menuimages");
  const auto icon = [&](int i) {
    return images && i < static_cast<int>(images->size()) ? QIcon(QPixmap::fromImage((*images)[i]))
                                                          : QIcon();
  };
  for (QActionGroup* group : {status_actions_, tray_status_actions_}) {
    const QList<QAction*> actions = group->actions();
    for (int i = 0; i < actions.size(); ++i) actions[i]->setIcon(icon(kStatusItems[i].image));
  }
  if (const QImage* logo = skin.FindPicture("imglogo")) {
    // Scaled in device pixels and marked with the ratio: at ratio 2 the logo is 44x44 pixels shown
    // at 22x22.
    const qreal ratio = devicePixelRatioF();
    QImage small = logo->scaled(QSize(kLogoSize, kLogoSize) * ratio, Qt::KeepAspectRatio,
                                Qt::SmoothTransformation);
    small.setDevicePixelRatio(ratio);
    logo_->setPixmap(QPixmap::fromImage(small));
  }
  add_contact_button_->setIcon(icon(miAddContact));
  options_button_->setIcon(icon(miSettings));
  if (const QImage* offline = skin.FindPicture("iconoffline")) {
    show_offline_button_->setIcon(QIcon(QPixmap::fromImage(*offline)));
  }
  const QColor line = look::ToQColor(skin.LineColor());
  const QColor selection = look::ToQColor(skin.SelectionColor());
  const QString tools = QString(
                            "QToolButton { border: 1px solid transparent; border-radius: 4px; }"
                            "QToolButton:hover { background: %1; border-color: %2; }"
                            "QToolButton:checked { background: %1; border-color: %2; }"
                            "QToolButton::menu-indicator { image: none; }")
                            .arg(line.name(), selection.name());
  for (QToolButton* b : {add_contact_button_, show_offline_button_, options_button_}) {
    b->setStyleSheet(tools);
  }
  // Redraws the avatar, status icons and tabs, whose placeholder picture and colours come from the
  // skin.
  SetOwnPicture(own_picture_);
  ShowStatusShown(status_.Effective());
  page_strip_->update();
}

// `login_show` is called again on each sign-in.
void TfmMain::SetLoginPanel(QWidget* panel, std::function<int()> login_show) {
  login_show_ = std::move(login_show);
  login_page_->layout()->addWidget(panel);
}

void TfmMain::SetContactList(QWidget* list) {
  contacts_holder_->layout()->addWidget(list);
}

// The history page takes index 1 in place of the placeholder, so ShowPage(1) shows it; the
// placeholder stays a hidden child whose text ShowPage still sets.
void TfmMain::SetHistoryPage(QWidget* page) {
  list_pages_->removeWidget(history_placeholder_);
  history_placeholder_->hide();
  list_pages_->insertWidget(1, page);
}

// The original image is kept so a skin change can redraw it. It is drawn into a 44x44 logical
// pixmap at the screen's ratio, clipped to corners of radius 6 and outlined in the selection
// colour.
void TfmMain::SetOwnPicture(const QImage& picture) {
  own_picture_ = picture;
  const QImage& shown = picture.isNull() ? Skins().GetPicture("imganonym") : picture;
  const qreal ratio = devicePixelRatioF();
  QPixmap pixmap(QSize(kAvatarSize, kAvatarSize) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, kAvatarSize, kAvatarSize), 6, 6);
  p.setClipPath(clip);
  p.drawImage(QRectF(0, 0, kAvatarSize, kAvatarSize), shown);
  p.setClipping(false);
  p.setPen(QPen(look::ToQColor(Skins().SelectionColor()), 1));
  p.drawPath(clip);
  p.end();
  avatar_->setPixmap(pixmap);
}

// Signing in: the login panel's chosen show becomes the desired status and the account's rules are
// read, using the given defaults when keys are absent. The list hears of the change before the
// status control goes connected; signing out reverses that order. Only the tray's status entries
// are enabled or disabled.
void TfmMain::SetConnected(bool connected) {
  connected_ = connected;
  if (connected) {
    if (login_show_) status_.SetDesired(login_show_());
    TIniFile& ini = core_.Settings().Ini();
    show_offline_button_->setChecked(ini.ReadBool(Account(), "showofflinecontacts", true));
    TStatusRules rules;
    rules.idle_minutes = static_cast<int>(ini.ReadInteger(Account(), "idledetect", 5));
    rules.idle_state = static_cast<int>(ini.ReadInteger(Account(), "idlestate", 2));
    rules.fullscreen = ini.ReadBool(Account(), "fullscreendetect", true);
    status_.SetRules(rules);
    pages_->setCurrentWidget(session_page_);
    setMinimumSize(kListMinWidth, kMinHeight);
    TakeListBounds();
    UpdateNameButton();
    if (OnConnectedChanged) OnConnectedChanged(true);
    status_.SetConnected(true);
    ShowPage(0);
    idle_timer_.start();
    core_.Console().Log("idle detection: " + desktop_->IdleSource());
  } else {
    idle_timer_.stop();
    // An open status message edit is dropped unsaved.
    EndStatusTextEdit(false);
    status_.SetConnected(false);
    if (OnConnectedChanged) OnConnectedChanged(false);
    pages_->setCurrentWidget(login_page_);
    setMinimumSize(kLoginWidth, kMinHeight);
    TakeLoginBounds();
  }
  for (QAction* a : tray_status_actions_->actions()) a->setEnabled(connected);
}

// `idle` stays -1 if the reader leaves it unset; the status control gets both values as read.
void TfmMain::PollDesktop() {
  int idle = -1;
  bool fullscreen = false;
  ReadDesktop(idle, fullscreen);
  status_.Poll(idle, fullscreen);
}

void TfmMain::SetStatus(int show) {
  status_.SetStatus(show);
  UpdateNameButton();
}

// The int is one of kStatusItems' show values, cast to the XMPP show type.
void TfmMain::SendShow(int show) {
  core_.XMPP().SetShow(static_cast<xmpp::TXMPPShowType>(show));
}

// kShowNone matches no entry, so it unchecks them all and takes tray icon 0; any other show takes
// the icon of its own value.
void TfmMain::ShowStatusShown(int show) {
  for (QActionGroup* group : {status_actions_, tray_status_actions_}) {
    for (QAction* a : group->actions()) a->setChecked(a->data().toInt() == show);
  }
  const QImage& tray = Skins().TrayIcon(show == kShowNone ? 0 : show);
  tray_->setIcon(QIcon(QPixmap::fromImage(tray)));
  const QString state = QString::fromStdString(
      show == kShowNone ? Text("swUnavailable")
                        : core_.Lang().StatusName(static_cast<uint8_t>(show), show == kShowHidden));
  tray_->setToolTip("Quillet - " + state);
  UpdateNameButton();
}

// The name comes from the account settings. The icon is set only when the effective status has an
// entry and its picture exists, else the previous icon stays. An empty status message shows the
// language's placeholder text.
void TfmMain::UpdateNameButton() {
  const std::string account = Account();
  const std::string name = account.empty() ? std::string() : core_.Settings().AccountName(account);
  name_button_->setText(QString::fromStdString(name));
  const int effective = status_.Effective();
  const std::vector<QImage>* images =
      Skins().Skin() ? Skins().Skin()->FindImageList("menuimages") : nullptr;
  for (const TStatusItem& item : kStatusItems) {
    if (item.show == effective && images && item.image < static_cast<int>(images->size())) {
      name_button_->setIcon(QIcon(QPixmap::fromImage((*images)[item.image])));
    }
  }
  const std::string text = core_.XMPP().StatusMessage();
  status_text_button_->setText(
      QString::fromStdString(text.empty() ? Text("emptystatustext") : text));
}

// The editor starts from the current message, all selected so typing replaces it.
void TfmMain::BeginStatusTextEdit() {
  status_text_edit_->setText(QString::fromStdString(core_.XMPP().StatusMessage()));
  status_text_button_->hide();
  status_text_edit_->show();
  status_text_edit_->setFocus();
  status_text_edit_->selectAll();
}

// The visibility test makes repeated calls harmless. `keep` false only swaps the button back. A
// trimmed text equal to the current message sends and stores nothing.
void TfmMain::EndStatusTextEdit(bool keep) {
  if (!status_text_edit_->isVisible()) return;
  status_text_edit_->hide();
  status_text_button_->show();
  if (!keep) return;
  const std::string text = status_text_edit_->text().trimmed().toStdString();
  if (text == core_.XMPP().StatusMessage()) return;
  // The personal status message of the current state, sent with the presence.
  const std::string_view key = TSettings::PersonalMessageKey(status_.Desired());
  if (!key.empty() && !Account().empty()) core_.Settings().Ini().WriteString(Account(), key, text);
  core_.XMPP().SetStatusMessage(text);
  UpdateNameButton();
}

// The captions are re-read from the language each time. The add-contact and show-offline buttons
// show only on the contacts page.
void TfmMain::ShowPage(int index) {
  page_ = index;
  page_strip_->SetCaptions(QString::fromStdString(Text("pgcontacts")),
                           QString::fromStdString(Text("pghistory")));
  page_strip_->SetCurrent(index);
  list_pages_->setCurrentIndex(index);
  add_contact_button_->setVisible(index == 0);
  show_offline_button_->setVisible(index == 0);
  history_placeholder_->setText(QString::fromStdString(Text("nohistory")));
}

// No running transfers: true without asking. A set AskQuestion takes precedence over the message
// box. Yes breaks them off and returns true; No returns `proceed_on_no`.
bool TfmMain::AskTransfers(bool proceed_on_no) {
  if (core_.Transfers().GetActiveTransferCount() == 0) return true;
  const bool yes = AskQuestion
                       ? AskQuestion(Text("transferactive"))
                       : QMessageBox::question(this, QString(),
                                               QString::fromStdString(Text("transferactive"))) ==
                             QMessageBox::Yes;
  if (yes) core_.Transfers().BreakAllFileTransfer();
  return yes || proceed_on_no;
}

void TfmMain::Logout() {
  // Running transfers: Yes breaks them off; No signs out and leaves them to end by themselves.
  AskTransfers(/*proceed_on_no=*/true);
  // The handler runs before the disconnect, whatever the answer was.
  if (OnLogout) OnLogout();
  // The connection may have ended meanwhile (the idle rule, a lost server): nothing to end.
  if (core_.XMPP().Active()) core_.Disconnect();
}

void TfmMain::Exit() {
  // Running transfers: Yes breaks them off and ends; No keeps the program running.
  if (!AskTransfers(/*proceed_on_no=*/false)) return;
  qApp->quit();
}

void TfmMain::ToggleVisible() {
  if (isVisible()) {
    hide();
  } else {
    show();
    raise();
    activateWindow();
  }
}

// The login size is fixed. Without a stored "loginleft" the far-off point lies on no screen, so
// PlaceOnScreens centres the window on the first one.
void TfmMain::TakeLoginBounds() {
  TIniFile& ini = core_.Settings().Ini();
  const QSize size(kLoginWidth, kMinHeight);
  std::vector<QRect> areas;
  for (QScreen* s : QGuiApplication::screens()) areas.push_back(s->availableGeometry());
  const bool stored = ini.ValueExists(kRosterWindowSection, "loginleft");
  const QPoint at(static_cast<int>(ini.ReadInteger(kRosterWindowSection, "loginleft", -100000)),
                  static_cast<int>(ini.ReadInteger(kRosterWindowSection, "logintop", -100000)));
  // `placing_` makes the move and resize events from setGeometry skip StoreBounds.
  placing_ = true;
  setGeometry(PlaceOnScreens(stored ? at : QPoint(-100000, -100000), size, areas));
  placing_ = false;
}

// The stored size is raised to the minimums, so a stored width of 200 becomes 290; missing keys
// fall back to the current geometry.
void TfmMain::TakeListBounds() {
  TIniFile& ini = core_.Settings().Ini();
  const QRect current = geometry();
  const auto read = [&](const char* key, int def) {
    return static_cast<int>(ini.ReadInteger(kRosterWindowSection, key, def));
  };
  const QSize size(std::max(kListMinWidth, read("width", current.width())),
                   std::max(kMinHeight, read("height", current.height())));
  std::vector<QRect> areas;
  for (QScreen* s : QGuiApplication::screens()) areas.push_back(s->availableGeometry());
  placing_ = true;
  setGeometry(PlaceOnScreens(QPoint(read("left", current.left()), read("top", current.top())), size,
                             areas));
  placing_ = false;
}

// Signed out only the login position is stored; signed in the full list bounds are stored unless
// maximized, so the maximized size never overwrites the normal one.
void TfmMain::StoreBounds() {
  if (placing_ || !isVisible()) return;
  TIniFile& ini = core_.Settings().Ini();
  const QRect g = geometry();
  if (!connected_) {
    ini.WriteInteger(kRosterWindowSection, "loginleft", g.left());
    ini.WriteInteger(kRosterWindowSection, "logintop", g.top());
  } else if (!isMaximized()) {
    ini.WriteInteger(kRosterWindowSection, "left", g.left());
    ini.WriteInteger(kRosterWindowSection, "top", g.top());
    ini.WriteInteger(kRosterWindowSection, "width", g.width());
    ini.WriteInteger(kRosterWindowSection, "height", g.height());
  }
}

void TfmMain::moveEvent(QMoveEvent* event) {
  TBaseForm::moveEvent(event);
  StoreBounds();
}

void TfmMain::resizeEvent(QResizeEvent* event) {
  TBaseForm::resizeEvent(event);
  StoreBounds();
}

// Escape with the status editor open cancels the edit and goes no further.
void TfmMain::keyPressEvent(QKeyEvent* event) {
  if (status_text_edit_->isVisible() && event->key() == Qt::Key_Escape) {
    EndStatusTextEdit(false);
    return;
  }
  // Escape does not close the main window: it lives for the whole run.
  if (event->key() == Qt::Key_Escape) return;
  TBaseForm::keyPressEvent(event);
}

// Closing hides the window while the tray icon shows; otherwise the base form closes and the
// program quits.
void TfmMain::closeEvent(QCloseEvent* event) {
  // With a tray icon the window only hides; without one, closing ends the program.
  if (tray_->isVisible()) {
    event->ignore();
    hide();
    return;
  }
  TBaseForm::closeEvent(event);
  qApp->quit();
}

}  // namespace quillet::app
