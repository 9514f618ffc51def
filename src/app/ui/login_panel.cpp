/*
 * TLoginProgress draws the skin's progress picture for a step position, with a highlight that
 * moves with a frame counter. Tfmlogin builds the login form and implements ILoginView:
 * TLoginControl reads and sets the inputs through its methods, and the panel passes the user's
 * actions (login, account choice, countdown cancel, certificate trust, hiding) back as calls on
 * the control. The constructor registers with the control through SetView and with the language
 * manager through AddClient, and the destructor undoes both. ApplyLanguage translates the texts
 * and rebuilds the availability list, keeping its choice.
 */
#include "app/ui/login_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <algorithm>

#include "look/qlskin.h"
#include "look/ui/baseform.h"
#include "look/ui/translate.h"

namespace quillet::app {

namespace {

// The availability list: the engine's show values in the order the list offers them, with
// their language keys and the skin's menu pictures.
struct Availability {
  int show;
  const char* key;
  int picture;
};
// Order here is the order of the list; picture indexes the skin's "menuimages" list, and show is
// stored as each item's data.
constexpr Availability kAvailability[] = {
    {1, "swavailable", 0}, {2, "swChat", 1}, {3, "swDND", 2},
    {4, "swAway", 3},      {5, "swXa", 4},   {0, "swHidden", 5},
};

// Width of the column the inputs stand in.
constexpr int kColumn = 280;

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// A long hexadecimal fingerprint in groups of four, so the status line can wrap it.
QString Readable(const QString& text) {
  // Only runs of 32 or more hexadecimal digits are grouped; shorter ones stay as they are.
  static const QRegularExpression hex("[0-9A-Fa-f]{32,}");
  QString out = text;
  auto m = hex.match(out);
  while (m.hasMatch()) {
    QString grouped;
    const QString digits = m.captured().toUpper();
    for (qsizetype i = 0; i < digits.size(); i += 4) {
      // A break comes before every fourth-digit group, a space inside a line and a newline after
      // each 32 digits; a 40-digit run becomes eight groups, a newline, then two groups. Digits
      // are upper-cased.
      if (i) grouped += i % 32 ? ' ' : '\n';  // two even lines of eight groups
      grouped += digits.mid(i, 4);
    }
    out.replace(m.capturedStart(), m.capturedLength(), grouped);
    // The search resumes after the inserted text; its groups of four are too short to match again
    // anyway.
    m = hex.match(out, m.capturedStart() + grouped.size());
  }
  return out;
}

}  // namespace

// ---- TLoginProgress ----

TLoginProgress::TLoginProgress(look::TSkinManager& skins, QWidget* parent)
    : QWidget(parent), skins_(skins) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TLoginProgress::sizeHint() const {
  return {look::Tqlskin::kProgressWidth, look::Tqlskin::kProgressHeight};
}

void TLoginProgress::SetPosition(int position, int frame) {
  // Repaints only when the position or the frame actually changed.
  if (position == position_ && frame == frame_) return;
  position_ = position;
  frame_ = frame;
  update();
}

void TLoginProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Scales position to 0..200 for the skin's picture: a position of kProgressSteps asks for 200,
  // half of it for 100.
  const QImage bar = skins_.ProgressPicture(position_ * 200 / TLoginControl::kProgressSteps);
  const QRect area(QPoint(0, 0), sizeHint());
  if (!bar.isNull()) p.drawImage(area, bar);
  // The sweep: a soft light travelling over the whole bar, so a waiting login still moves.
  const int sweep = 60;
  // The light moves 5 pixels per frame and starts a full sweep left of the bar, so it enters from
  // the edge. With a bar 200 wide the cycle is 260 pixels, 52 frames.
  const int x = (frame_ * 5) % (area.width() + sweep) - sweep;
  QLinearGradient light(x, 0, x + sweep, 0);
  light.setColorAt(0, QColor(255, 255, 255, 0));
  light.setColorAt(0.5, QColor(255, 255, 255, 110));
  light.setColorAt(1, QColor(255, 255, 255, 0));
  // Keeps the light one pixel inside the bar's edge.
  p.setClipRect(area.adjusted(1, 1, -1, -1));
  p.fillRect(area, light);
}

// ---- Tfmlogin ----

Tfmlogin::Tfmlogin(TLoginControl& control, look::TLangManager& lang, look::TSkinManager& skins,
                   QWidget* parent)
    : QWidget(parent), control_(control), lang_(lang), skins_(skins) {
  setObjectName("_fmlogin");
  setAttribute(Qt::WA_TranslucentBackground);  // the skinned form shows through
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 18, 20, 16);
  outer->setSpacing(0);

  logo_ = new QLabel(this);
  logo_->setObjectName("_logo");
  logo_->setAlignment(Qt::AlignCenter);
  const QImage& logo = skins_.GetPicture("imglogo");
  QPixmap pixmap = QPixmap::fromImage(logo);
  // With the skin's pixel ratio, a picture drawn for a dense screen shows at its logical size.
  pixmap.setDevicePixelRatio(skins_.PictureRatio());
  logo_->setPixmap(pixmap);
  outer->addWidget(logo_);
  auto* name = new QLabel("Quillet Messenger", this);
  name->setObjectName("_product");
  name->setAlignment(Qt::AlignCenter);
  QFont big = name->font();
  big.setPointSizeF(big.pointSizeF() * 1.35);
  big.setBold(true);
  name->setFont(big);
  outer->addSpacing(6);
  outer->addWidget(name);
  outer->addSpacing(22);

  // The inputs stand in a centred column.
  auto* column = new QWidget(this);
  column->setObjectName("_column");
  column->setFixedWidth(kColumn);
  auto* form = new QVBoxLayout(column);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(4);
  // Captions are made empty here; their text is set only later, in ApplyLanguage.
  const auto caption = [&](const char* object) {
    auto* l = new QLabel(column);
    l->setObjectName(object);
    form->addWidget(l);
    return l;
  };
  QLabel* account_label = caption("lbemail");
  account_ = new QComboBox(column);
  account_->setObjectName("_account");
  account_->setEditable(true);
  // Typed accounts are not added to the list; only SetAccountList fills it.
  account_->setInsertPolicy(QComboBox::NoInsert);
  account_->lineEdit()->setPlaceholderText("user@example.org");
  // The buddy lets the caption's shortcut key move focus to its input; the same holds for the two
  // below.
  account_label->setBuddy(account_);
  form->addWidget(account_);
  form->addSpacing(8);
  QLabel* password_label = caption("lbpassword");
  password_ = new QLineEdit(column);
  password_->setObjectName("_password");
  password_->setEchoMode(QLineEdit::Password);
  password_label->setBuddy(password_);
  form->addWidget(password_);
  form->addSpacing(8);
  QLabel* state_label = caption("lbstate");
  availability_ = new QComboBox(column);
  availability_->setObjectName("_availability");
  state_label->setBuddy(availability_);
  form->addWidget(availability_);
  form->addSpacing(12);
  remember_account_ = new QCheckBox(column);
  remember_account_->setObjectName("cbusr");
  remember_password_ = new QCheckBox(column);
  remember_password_->setObjectName("cbpsw");
  auto_login_ = new QCheckBox(column);
  auto_login_->setObjectName("cbauto");
  form->addWidget(remember_account_);
  form->addWidget(remember_password_);
  form->addWidget(auto_login_);
  form->addSpacing(16);
  login_ = new QPushButton(column);
  login_->setObjectName("btlogin");
  login_->setDefault(true);
  login_->setMinimumHeight(30);
  login_->setMinimumWidth(130);
  auto* button_row = new QHBoxLayout;
  button_row->addStretch();
  button_row->addWidget(login_);
  button_row->addStretch();
  form->addLayout(button_row);
  outer->addWidget(column, 0, Qt::AlignHCenter);

  outer->addSpacing(18);
  progress_ = new TLoginProgress(skins_, this);
  progress_->setObjectName("_progress");
  outer->addWidget(progress_, 0, Qt::AlignHCenter);
  outer->addSpacing(10);
  status_ = new QLabel(this);
  status_->setObjectName("_status");
  status_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  status_->setWordWrap(true);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  outer->addWidget(status_);
  outer->addSpacing(6);
  cancel_ = new QLabel(this);
  cancel_->setObjectName("_cancel");
  cancel_->setAlignment(Qt::AlignCenter);
  cancel_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  cancel_->setFocusPolicy(Qt::TabFocus);
  connect(cancel_, &QLabel::linkActivated, this, [this] { control_.CancelCountdown(); });
  outer->addWidget(cancel_);
  trust_ = new QPushButton(this);
  trust_->setObjectName("bttrust");
  trust_->setMinimumHeight(28);
  connect(trust_, &QPushButton::clicked, this, [this] { control_.TrustCertificate(); });
  outer->addSpacing(4);
  outer->addWidget(trust_, 0, Qt::AlignHCenter);
  outer->addStretch(1);

  // Picking an account loads it. Enter in any input reaches keyPressEvent (the lines pass
  // it on), which logs in.
  connect(account_, &QComboBox::activated, this, [this] {
    // Noting the loaded account stops editingFinished from loading it a second time.
    loaded_ = account_->currentText();
    control_.AccountChanged();
  });
  // Typing a listed account loads it too, once: leaving the box again (or Enter) must not
  // put the stored password back over one typed since.
  connect(account_->lineEdit(), &QLineEdit::editingFinished, this, [this] {
    const QString text = account_->currentText();
    // MatchFixedString ignores case here, so "User@X" counts as a listed "user@x".
    if (text != loaded_ && account_->findText(text, Qt::MatchFixedString) >= 0) {
      loaded_ = text;
      control_.AccountChanged();
    }
  });
  connect(login_, &QPushButton::clicked, this, [this] { control_.Login(); });

  setTabOrder(account_, password_);
  setTabOrder(password_, availability_);
  setTabOrder(availability_, remember_account_);
  setTabOrder(remember_account_, remember_password_);
  setTabOrder(remember_password_, auto_login_);
  setTabOrder(auto_login_, login_);
  setTabOrder(login_, cancel_);
  setTabOrder(cancel_, trust_);
  // Focus given to the panel goes to the account box.
  setFocusProxy(account_);

  // Labels in the skin's font, on the skin's background.
  look::SetLabelFonts(*this, skins_, false);
  // Only a Tqlskin has a line colour; with another skin the link keeps its palette's colour.
  if (auto* skin = dynamic_cast<look::Tqlskin*>(skins_.Skin())) {
    QPalette link = cancel_->palette();
    link.setColor(QPalette::Link, look::ToQColor(skin->LineColor()).darker(170));
    cancel_->setPalette(link);
  }
  FillAvailability();
  ApplyLanguage();
  lang_.AddClient(this);
  // These stay hidden until the control asks for them through SetProgress, SetCancelVisible and
  // SetTrustVisible.
  progress_->hide();
  cancel_->hide();
  trust_->hide();
  // Registered last, so any call the control makes on its view finds the panel complete.
  control_.SetView(this);
}

Tfmlogin::~Tfmlogin() {
  control_.SetView(nullptr);
  lang_.RemoveClient(this);
}

void Tfmlogin::FillAvailability() {
  // Read before clear so a refill keeps the current choice; the first fill, on an empty list,
  // chooses show 1.
  const int show = availability_->count() ? Availability() : 1;
  availability_->clear();
  const std::vector<QImage>* pictures =
      skins_.Skin() ? skins_.Skin()->FindImageList("menuimages") : nullptr;
  for (const auto& a : kAvailability) {
    QIcon icon;
    // With no skin, no image list or too short a list, the entry gets no icon.
    if (pictures && size_t(a.picture) < pictures->size()) {
      QPixmap pm = QPixmap::fromImage((*pictures)[size_t(a.picture)]);
      pm.setDevicePixelRatio(skins_.PictureRatio());
      icon = QIcon(pm);
    }
    availability_->addItem(icon, Q(lang_.GetText(a.key)), a.show);
  }
  SetAvailability(show);
}

void Tfmlogin::ApplyLanguage() {
  look::TranslateForm(*this, lang_);
  cancel_->setText(
      QString("<a href=\"cancel\">%1</a>").arg(Q(lang_.GetText("fmlogin.lbcanceltmr"))));
  // The trust text is set only when the language has that key; otherwise the button keeps its
  // text.
  if (auto trust = lang_.FindText("fmlogin.bttrust")) trust_->setText(Q(*trust));
  // Refilling gives the availability entries their texts in the new language.
  FillAvailability();
}

void Tfmlogin::FillAndLogin(const std::string& jid, const std::string& password) {
  control_.FillAndLogin(jid, password);
}

void Tfmlogin::SetAccountList(const std::vector<std::string>& accounts) {
  const QString text = account_->currentText();
  account_->clear();
  for (const auto& a : accounts) account_->addItem(Q(a));
  // clear() also empties the edit text, so the typed text is put back.
  account_->setEditText(text);
}

std::string Tfmlogin::AccountText() const {
  return account_->currentText().toStdString();
}

void Tfmlogin::SetAccountText(const std::string& jid) {
  const int index = account_->findText(Q(jid), Qt::MatchFixedString);
  // Choosing the list's entry can change the spelling shown, so the edit text is set to jid after
  // it; loaded_ then keeps editingFinished from loading it again.
  if (index >= 0) account_->setCurrentIndex(index);
  account_->setEditText(Q(jid));
  loaded_ = Q(jid);
}

std::string Tfmlogin::PasswordText() const {
  return password_->text().toStdString();
}

void Tfmlogin::SetPasswordText(const std::string& password) {
  password_->setText(Q(password));
}

int Tfmlogin::Availability() const {
  const QVariant v = availability_->currentData();
  // With no current entry the answer is 1, the first entry's show.
  return v.isValid() ? v.toInt() : 1;
}

void Tfmlogin::SetAvailability(int show) {
  const int index = availability_->findData(show);
  // A show value not in the list falls back to the first entry.
  availability_->setCurrentIndex(index >= 0 ? index : 0);
}

bool Tfmlogin::RememberAccount() const {
  return remember_account_->isChecked();
}
void Tfmlogin::SetRememberAccount(bool on) {
  remember_account_->setChecked(on);
}
bool Tfmlogin::RememberPassword() const {
  return remember_password_->isChecked();
}
void Tfmlogin::SetRememberPassword(bool on) {
  remember_password_->setChecked(on);
}
bool Tfmlogin::AutoLogin() const {
  return auto_login_->isChecked();
}
void Tfmlogin::SetAutoLogin(bool on) {
  auto_login_->setChecked(on);
}

void Tfmlogin::SetInputsEnabled(bool enabled) {
  for (QWidget* w :
       std::initializer_list<QWidget*>{account_, password_, availability_, remember_account_,
                                       remember_password_, auto_login_, login_}) {
    w->setEnabled(enabled);
  }
  // Disabling can leave the panel with no focus; once enabled again, the password takes it.
  if (enabled && isVisible() && !focusWidget()) password_->setFocus();
}

void Tfmlogin::SetStatus(const std::string& text) {
  status_->setText(Readable(Q(text)));
}

void Tfmlogin::SetProgress(bool visible, int position, int frame) {
  progress_->SetPosition(position, frame);
  // Keeps its room while hidden, so the status line does not jump.
  QSizePolicy keep = progress_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  progress_->setSizePolicy(keep);
  progress_->setVisible(visible);
}

void Tfmlogin::SetCancelVisible(bool visible) {
  cancel_->setVisible(visible);
  // Focus on the link lets the keyboard cancel the countdown at once.
  if (visible && isVisible()) cancel_->setFocus();
}

void Tfmlogin::SetTrustVisible(bool visible) {
  trust_->setVisible(visible);
}

void Tfmlogin::Warning(const std::string& title, const std::string& text) {
  // Not modal: open() returns at once, and the box deletes itself when closed.
  auto* box = new QMessageBox(QMessageBox::Warning, Q(title), Q(text), QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void Tfmlogin::ShowPanel() {
  show();
}

std::optional<std::pair<int, int>> Tfmlogin::WindowPosition() const {
  const QWidget* w = window();
  // The top-level window's position, and none while that window is hidden.
  if (!w->isVisible()) return std::nullopt;
  return std::make_pair(w->x(), w->y());
}

void Tfmlogin::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter does nothing while the inputs are disabled, and it is never passed on.
      if (login_->isEnabled()) control_.Login();
      return;
    case Qt::Key_Escape:
      // Escape cancels only a running countdown; otherwise it gets the default handling.
      if (control_.State() == TLoginControl::TState::Countdown) {
        control_.CancelCountdown();
        return;
      }
      break;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

void Tfmlogin::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Hides that come from the window system (such as minimising) are not reported to the control;
  // only hides made by the program are.
  if (!event->spontaneous()) control_.Hidden();
}

}  // namespace quillet::app
