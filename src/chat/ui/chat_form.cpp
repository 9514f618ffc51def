/*
 * Builds the chat window in Qt and wires it in both directions. User actions leave through the
 * std::function hooks (OnSend, OnSendFiles, OnAvatarLayout, …) or through calls on window_. The
 * logic drives the window back through the IChatView setters. TChatInput turns Enter and file
 * drops into hook calls, TChatStateLine draws the typing pen and the chat-state text, and
 * TElidedLabel shortens the status text. ApplySkin must run for the buttons to get icons, because
 * it reads the "image" property each button was given at creation. Shared flags coordinate the
 * pieces: filling_tabs_ keeps programmatic tab changes quiet, and shaking_ keeps a nudge shake out
 * of the stored bounds.
 */
#include "chat/ui/chat_form.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QTabBar>
#include <QToolButton>
#include <QUrl>
#include <QVariantAnimation>

#include "chat/formatting.h"
#include "chat/ui/conversationview.h"
#include "chat/ui/offline_dialog.h"
#include "look/ui/translate.h"

namespace quillet::chat {
namespace {

// Margins of the outer layout: kEdge on the left, right and bottom, and the larger kCaptionSpace
// on top.
constexpr int kEdge = 10;
constexpr int kCaptionSpace = 34;
constexpr int kFirstFiles = 4;
// Tool pictures in the skin's "chatimages" list.
enum { ciEmoticon, ciNudge, ciCall, ciClip, ciSend, ciAvatars };
// Pictures of the skin's "menuimages" list the action row borrows.
constexpr int kMenuAddContact = 7, kMenuHistory = 9, kMenuSendFile = 11;

// Passes the explicit length, so embedded zero bytes in the UTF-8 text survive the conversion.
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Only URLs naming local files are kept; other URLs are dropped. Null data or data without URLs
// gives an empty list.
std::vector<std::string> LocalFiles(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

// The plain display name as a file name: characters no file system takes are left out.
QString PictureFileName(const std::string& display_name) {
  QString name = Q(StripFormatting(display_name));
  // Each listed character is removed wherever it appears, so a display name "A:b?" becomes
  // "Ab.bmp".
  for (const QChar c : QStringLiteral(":<>\\/*?\"|")) name.remove(c);
  return name + ".bmp";
}

// A one-line label that ends in an ellipsis when its text does not fit.
class TElidedLabel : public QLabel {
 public:
  // The full text is kept so that every resize can elide it again from the start; the tooltip
  // always shows it whole.
  void SetFullText(const QString& text) {
    full_ = text;
    setToolTip(text);
    Elide();
  }
  // A width of only 20 lets the layout shrink the label below its text width; elision then covers
  // the difference.
  QSize minimumSizeHint() const override { return {20, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    Elide();
  }

 private:
  void Elide() { setText(fontMetrics().elidedText(full_, Qt::ElideRight, width())); }
  QString full_;
};

}  // namespace

// ---- input ----

TChatInput::TChatInput(QWidget* parent) : QPlainTextEdit(parent) {
  // Tab moves focus out of the box instead of inserting a tab character.
  setTabChangesFocus(true);
}

// InputKeyAction decides from Enter and Shift together. Send and LineBreak consume the key here,
// and only None reaches the default editor handling.
void TChatInput::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  switch (InputKeyAction(enter, event->modifiers() & Qt::ShiftModifier)) {
    case TInputAction::Send:
      if (OnSend) OnSend();
      return;
    case TInputAction::LineBreak:
      insertPlainText("\n");
      return;
    case TInputAction::None:
      break;
  }
  QPlainTextEdit::keyPressEvent(event);
}

// Accepting local files makes a drop or paste of files reach insertFromMimeData, even when the
// data carries no text.
bool TChatInput::canInsertFromMimeData(const QMimeData* source) const {
  return !LocalFiles(source).empty() || QPlainTextEdit::canInsertFromMimeData(source);
}

// When any local file is present, only the files are passed on and no text is inserted. Without an
// OnFiles hook, such a paste does nothing.
void TChatInput::insertFromMimeData(const QMimeData* source) {
  std::vector<std::string> files = LocalFiles(source);
  if (files.empty()) {
    QPlainTextEdit::insertFromMimeData(source);
  } else if (OnFiles) {
    OnFiles(files);
  }
}

// ---- chat-state line ----

TChatStateLine::TChatStateLine(QWidget* parent) : QWidget(parent) {
  QFont f = font();
  f.setPointSize(8);
  setFont(f);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Repaints only on a change; PenTick calls this on every pen_timer_ tick.
void TChatStateLine::Set(const QString& text, int frame) {
  if (text == text_ && frame == frame_) return;
  text_ = text;
  frame_ = frame;
  update();
}

QSize TChatStateLine::sizeHint() const {
  return {200, std::max(18, fontMetrics().height() + 4)};
}

// A frame_ of -1 draws no pen. pens_ is a horizontal strip of 16-pixel frames at the image's
// device pixel ratio, so frame 1 at ratio 2 is copied from x = 32 with width 32. The text then
// starts 20 pixels further right and is elided to the width that remains.
void TChatStateLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  int x = 2;
  if (frame_ >= 0 && !pens_.isNull()) {
    const double ratio = pens_.devicePixelRatio();
    const int w = static_cast<int>(16 * ratio);
    const QImage pen = pens_.copy(frame_ * w, 0, w, pens_.height());
    p.drawImage(QRectF(x, (height() - 16) / 2.0, 16, 16), pen);
    x += 20;
  }
  p.setPen(QColor(0x33, 0x33, 0x33));
  p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft,
             fontMetrics().elidedText(text_, Qt::ElideRight, width() - x));
}

// ---- the window ----

QToolButton* TChatForm::ToolButton(const char* name, int image, std::function<void()> click) {
  // The "image" property encodes which skin list ApplySkin takes the icon from. A value of 0 or
  // more indexes "menuimages", and -1 - n indexes entry n of "chatimages"; ciCall is passed as -3
  // and read back as index 2.
  auto* b = new QToolButton;
  b->setObjectName(name);
  b->setProperty("image", image);
  b->setAutoRaise(true);
  b->setIconSize(QSize(16, 16));
  b->setFocusPolicy(Qt::TabFocus);
  connect(b, &QToolButton::clicked, this, [click = std::move(click)] { click(); });
  return b;
}

TChatForm::TChatForm(look::TSkinManager& skins, look::TLangManager& lang,
                     TConversation& conversation, QWidget* parent)
    : TBaseForm(skins, parent), lang_(lang), conversation_(conversation) {
  setAcceptDrops(true);
  setMinimumSize(360, 300);

  tabs_ = new QTabBar;
  tabs_->setObjectName("_tabs");
  tabs_->setDrawBase(false);
  tabs_->setExpanding(false);
  tabs_->setElideMode(Qt::ElideRight);
  tabs_->setFocusPolicy(Qt::NoFocus);
  tabs_->hide();
  // SetTabs adds, removes and selects tabs, and each of those can emit currentChanged;
  // filling_tabs_ keeps those emissions away from OnTabSelected.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
    if (!filling_tabs_ && OnTabSelected) OnTabSelected(index);
  });

  // The avatar column: the contact above, the user below.
  avatar_column_ = new QWidget;
  avatar_column_->setObjectName("_avatars");
  top_picture_ = new QLabel;
  top_picture_->setObjectName("_contactpicture");
  bottom_picture_ = new QLabel;
  bottom_picture_->setObjectName("_ownpicture");
  // Both pictures open AvatarMenu on a right-click, with the click point mapped to global
  // coordinates for QMenu::exec.
  for (QLabel* l : {top_picture_, bottom_picture_}) {
    l->setAlignment(Qt::AlignCenter);
    l->setContextMenuPolicy(Qt::CustomContextMenu);
  }
  connect(top_picture_, &QLabel::customContextMenuRequested, this,
          [this](QPoint at) { AvatarMenu(true, top_picture_->mapToGlobal(at)); });
  connect(bottom_picture_, &QLabel::customContextMenuRequested, this,
          [this](QPoint at) { AvatarMenu(false, bottom_picture_->mapToGlobal(at)); });
  auto* column = new QVBoxLayout(avatar_column_);
  column->setContentsMargins(0, 0, 8, 0);
  column->addWidget(top_picture_, 0, Qt::AlignHCenter | Qt::AlignTop);
  column->addStretch(1);
  column->addWidget(bottom_picture_, 0, Qt::AlignHCenter | Qt::AlignBottom);

  // Header: status, name, status text and the actions.
  status_icon_ = new QLabel;
  status_icon_->setObjectName("_statusicon");
  status_icon_->setFixedSize(16, 16);
  name_ = new QLabel;
  name_->setObjectName("_name");
  QFont bold = name_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  name_->setFont(bold);
  name_->setTextFormat(Qt::PlainText);
  status_text_ = new TElidedLabel;
  status_text_->setObjectName("_statustext");
  status_text_->setTextFormat(Qt::PlainText);
  status_text_->setStyleSheet("color: #6A6A6A;");
  status_text_->setMinimumWidth(20);
  status_text_->hide();
  add_contact_ = ToolButton("_addcontact", kMenuAddContact, [this] {
    if (OnAddContact) OnAddContact();
  });
  add_contact_->setEnabled(false);
  call_ = ToolButton("_call", -1 - ciCall, [this] {
    if (OnCall) OnCall();
  });
  file_ = ToolButton("_file", kMenuSendFile, [this] { PickFiles(); });
  clip_ = ToolButton("_clip", -1 - ciClip, [this] {
    if (OnClip) OnClip();
  });
  history_ = ToolButton("_history", kMenuHistory, [this] {
    if (OnHistory) OnHistory();
  });
  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  header->addWidget(status_icon_);
  header->addWidget(name_);
  header->addWidget(status_text_, 1);
  header->addStretch(0);
  for (QToolButton* b : {add_contact_, call_, file_, clip_, history_}) header->addWidget(b);

  info_ = new QLabel;
  info_->setObjectName("_infobar");
  info_->setWordWrap(true);
  info_->setTextFormat(Qt::PlainText);
  info_->setStyleSheet(
      "QLabel { background: #FFF6D5; border: 1px solid #E8D9A0; border-radius: 3px;"
      " padding: 3px 6px; color: #5A4A1A; }");
  info_->hide();

  view_ = new TConversationView;
  view_->setObjectName("_view");
  // The destructor detaches the view again with nullptr.
  view_->Attach(&conversation_);
  view_->OnLink = [this](const std::string& href) {
    if (OnLink) OnLink(href);
  };

  state_line_ = new TChatStateLine;
  state_line_->setObjectName("_chatstate");

  emoticon_ = ToolButton("_emoticons", -1 - ciEmoticon, [this] {
    if (OnEmoticons) OnEmoticons();
  });
  nudge_ = ToolButton("_nudge", -1 - ciNudge, [this] {
    if (window_) window_->SendNudge();
  });
  avatars_ = ToolButton("_avatarsbutton", -1 - ciAvatars, [this] { ToggleAvatars(); });
  auto* tools = new QHBoxLayout;
  tools->setSpacing(2);
  tools->addWidget(emoticon_);
  tools->addWidget(nudge_);
  tools->addStretch(1);
  tools->addWidget(avatars_);

  input_ = new TChatInput;
  input_->setObjectName("_input");
  input_->setFixedHeight(64);
  input_->OnSend = [this] { Send(); };
  // Routes the input's key presses through eventFilter first, so Ctrl+Tab switches tabs instead of
  // moving focus.
  input_->installEventFilter(this);
  input_->OnFiles = [this](const std::vector<std::string>& paths) {
    if (OnPasteFiles) OnPasteFiles(paths);
  };
  // Every edit is reported as UTF-8. SetInputText skips equal text so that an echo from the logic
  // does not set the text again and jump the cursor.
  connect(input_, &QPlainTextEdit::textChanged, this, [this] {
    if (window_) window_->InputChanged(input_->toPlainText().toStdString());
  });
  send_ = new QToolButton;
  send_->setObjectName("_send");
  send_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  send_->setIconSize(QSize(16, 16));
  send_->setFixedSize(64, 64);
  connect(send_, &QToolButton::clicked, this, [this] { Send(); });
  auto* input_row = new QHBoxLayout;
  input_row->setSpacing(6);
  input_row->addWidget(input_, 1);
  input_row->addWidget(send_);

  auto* main_column = new QVBoxLayout;
  main_column->setSpacing(4);
  main_column->addLayout(header);
  main_column->addWidget(info_);
  main_column->addWidget(view_, 1);
  main_column->addWidget(state_line_);
  main_column->addLayout(tools);
  main_column->addLayout(input_row);

  auto* body = new QHBoxLayout;
  body->setSpacing(0);
  body->addWidget(avatar_column_);
  body->addLayout(main_column, 1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kEdge, kCaptionSpace, kEdge, kEdge);
  layout->setSpacing(6);
  layout->addWidget(tabs_);
  layout->addLayout(body, 1);

  // Keyboard order: input, send, the lower tool row, the conversation, then the header actions.
  setTabOrder(input_, send_);
  setTabOrder(send_, emoticon_);
  setTabOrder(emoticon_, nudge_);
  setTabOrder(nudge_, avatars_);
  setTabOrder(avatars_, view_);
  setTabOrder(view_, add_contact_);
  setTabOrder(add_contact_, call_);
  setTabOrder(call_, file_);
  setTabOrder(file_, clip_);
  setTabOrder(clip_, history_);

  // Repeats every kPenMs while the peer is composing; SetChatStateLine starts and stops it.
  pen_timer_.setInterval(kPenMs);
  connect(&pen_timer_, &QTimer::timeout, this, [this] { PenTick(); });
  // The bounds are stored once moving or sizing has rested.
  bounds_timer_.setSingleShot(true);
  // Each move or resize restarts the single shot, so it fires 400 ms after the last one.
  // Maximised, minimised, hidden and shaking states are skipped, so only a normal resting geometry
  // is reported.
  bounds_timer_.setInterval(400);
  connect(&bounds_timer_, &QTimer::timeout, this, [this] {
    if (OnBoundsChanged && isVisible() && !isMaximized() && !isMinimized() && !shaking_)
      OnBoundsChanged(geometry());
  });

  // Draws the avatar column before any skin is applied. Without a skin, the buttons stay without
  // icons.
  UpdateAvatarColumn();
  resize(600, 450);
  lang_.AddClient(this);
  ApplyLanguage();
  if (look::TSkinData* skin = skins.Skin()) ApplySkin(*skin, true);
  input_->setFocus();
}

// Unregisters from the language manager and detaches the view from the conversation before the
// widgets go away.
TChatForm::~TChatForm() {
  lang_.RemoveClient(this);
  view_->Attach(nullptr);
}

// ---- IChatView ----

void TChatForm::SetInputText(const std::string& text) {
  // Equal text is left alone so that the cursor and any selection stay where they are.
  if (input_->toPlainText().toStdString() == text) return;
  input_->setPlainText(Q(text));
  input_->moveCursor(QTextCursor::End);
}

void TChatForm::SetControlsEnabled(bool enabled) {
  // The header's add-contact and history buttons and the avatars toggle are not in this list, so
  // they keep their state.
  for (QWidget* w : std::initializer_list<QWidget*>{input_, send_, emoticon_, nudge_, call_, file_,
                                                    clip_, top_picture_, bottom_picture_})
    w->setEnabled(enabled);
}

void TChatForm::SetInfoBar(const std::string& text) {
  info_->setText(Q(text));
  // The bar takes no space when the text is empty.
  info_->setVisible(!text.empty());
}

// While the peer is composing, the current frame is kept (or 0 when there was none) and the timer
// animates it. Paused freezes the pen on its current frame. Any other state stops the timer and
// hides the pen with -1.
void TChatForm::SetChatStateLine(const std::string& text) {
  const xmpp::TChatStates state = window_ ? window_->PeerChatState() : xmpp::csNone;
  int frame = -1;
  if (state == xmpp::csComposing) {
    frame = std::max(0, state_line_->Frame());
    if (!pen_timer_.isActive()) pen_timer_.start();
  } else {
    pen_timer_.stop();
    if (state == xmpp::csPaused) frame = std::max(0, state_line_->Frame());
  }
  state_line_->Set(Q(text), frame);
}

void TChatForm::PenTick() {
  // Cycles through the three frames 0, 1, 2; a hidden pen (-1) resumes at frame 1.
  state_line_->Set(state_line_->Text(), (std::max(0, state_line_->Frame()) + 1) % 3);
}

// The header name shows the display name without formatting, and only once window_ is set.
void TChatForm::SetCaption(const std::string& caption) {
  setWindowTitle(Q(caption));
  _syscaption->setText(Q(caption));
  if (window_) name_->setText(Q(StripFormatting(window_->DisplayName())));
}

// Every offset is applied to the position saved by the first call, so offsets never add up.
// Starting from origin (100,100), MoveBy(5,0) goes to (105,100), MoveBy(-5,0) to (95,100), and
// MoveBy(0,0) returns to (100,100) and ends the shake.
void TChatForm::MoveBy(int dx, int dy) {
  if (!shaking_) {
    shake_origin_ = pos();
    shaking_ = true;
  }
  if (isVisible()) move(shake_origin_ + QPoint(dx, dy));
  if (dx == 0 && dy == 0) shaking_ = false;
}

bool TChatForm::ShowOfflineNotice() {
  // Runs the dialog modally and returns its answer.
  Tfmdofflinemsg dialog(Skins(), lang_, this);
  return dialog.Ask();
}

// ---- contact and avatars ----

void TChatForm::SetContactStatus(int show, const std::string& status_text) {
  // Stores the show value and the full status text so that ApplySkin can show them again with the
  // new skin's icons. If the skin lacks the icon, the previous pixmap stays.
  show_ = show;
  status_text_full_ = status_text;
  static_cast<TElidedLabel*>(status_text_)->SetFullText(Q(StripFormatting(status_text)));
  status_text_->setVisible(!status_text.empty());
  if (look::TSkinData* skin = Skins().Skin()) {
    // Anything but a presence shows as offline here.
    const char* icon = show >= 1 && show <= 5 ? look::StatusIconName(show) : "iconoffline";
    if (const QImage* picture = skin->FindPicture(icon))
      status_icon_->setPixmap(QPixmap::fromImage(*picture));
  }
}

// The label is 2 pixels larger than the picture to hold a 1-pixel frame. The image is sized in
// device pixels, so size 48 at ratio 2 gives a 100 × 100 image. A null picture falls back to the
// skin's "imganonym", and failing that, an empty white square is drawn.
void TChatForm::ShowPicture(QLabel* label, const QImage& picture, int size) {
  label->setFixedSize(size + 2, size + 2);
  const double ratio = devicePixelRatioF();
  QImage frame(QSize(size + 2, size + 2) * ratio, QImage::Format_ARGB32_Premultiplied);
  frame.setDevicePixelRatio(ratio);
  frame.fill(Qt::transparent);
  QPainter p(&frame);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setPen(QColor(0xD0, 0xC8, 0xC4));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(0.5, 0.5, size + 1, size + 1));
  QImage shown = picture;
  if (shown.isNull() && Skins().Skin())
    if (const QImage* anonymous = Skins().Skin()->FindPicture("imganonym")) shown = *anonymous;
  if (!shown.isNull()) p.drawImage(QRectF(1, 1, size, size), shown);
  p.end();
  label->setPixmap(QPixmap::fromImage(frame));
}

void TChatForm::SetContactPicture(const QImage& picture) {
  contact_picture_ = picture;
  ShowPicture(top_picture_, contact_picture_, kAvatarSizes[top_size_]);
}

void TChatForm::SetOwnPicture(const QImage& picture) {
  own_picture_ = picture;
  ShowPicture(bottom_picture_, own_picture_, kAvatarSizes[bottom_size_]);
}

// 30 pixels beyond the larger of the two picture sides.
int TChatForm::ColumnWidth() const {
  return std::max(kAvatarSizes[top_size_], kAvatarSizes[bottom_size_]) + 30;
}

// The pictures are always redrawn. The column width and visibility are left alone while the slide
// runs, and the slide's finished handler calls this again to settle them.
void TChatForm::UpdateAvatarColumn() {
  ShowPicture(top_picture_, contact_picture_, kAvatarSizes[top_size_]);
  ShowPicture(bottom_picture_, own_picture_, kAvatarSizes[bottom_size_]);
  if (slide_ && slide_->state() == QAbstractAnimation::Running) return;
  avatar_column_->setFixedWidth(avatars_shown_ ? ColumnWidth() : 0);
  avatar_column_->setVisible(avatars_shown_);
  avatars_->setChecked(avatars_shown_);
}

void TChatForm::SetAvatarLayout(int top, int bottom, bool shown) {
  // Both sizes are clamped to 0–2, the three choices AvatarMenu offers.
  top_size_ = std::clamp(top, 0, 2);
  bottom_size_ = std::clamp(bottom, 0, 2);
  avatars_shown_ = shown;
  UpdateAvatarColumn();
}

// The animation is created once and reused. The column is shown first so that it stays visible
// while sliding in. The slide starts from the current width, so toggling mid-slide reverses from
// where it is. The new layout is reported at once, not when the slide ends.
void TChatForm::ToggleAvatars() {
  avatars_shown_ = !avatars_shown_;
  if (!slide_) {
    slide_ = new QVariantAnimation(this);
    slide_->setDuration(kSlideMs);
    connect(slide_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { avatar_column_->setFixedWidth(v.toInt()); });
    connect(slide_, &QVariantAnimation::finished, this, [this] { UpdateAvatarColumn(); });
  }
  avatar_column_->show();
  slide_->stop();
  slide_->setStartValue(avatar_column_->width());
  slide_->setEndValue(avatars_shown_ ? ColumnWidth() : 0);
  slide_->start();
  if (OnAvatarLayout) OnAvatarLayout(top_size_, bottom_size_, avatars_shown_);
}

// size refers to the member for the chosen picture, so a triggered action writes straight into
// top_size_ or bottom_size_. Index 0 is large, 1 medium and 2 small. The menu runs modally and its
// actions end with it.
void TChatForm::AvatarMenu(bool top, QPoint at) {
  QMenu menu(this);
  const char* const kKeys[] = {"chatalarge", "chatamed", "chatasmall"};
  int& size = top ? top_size_ : bottom_size_;
  for (int i = 0; i < 3; ++i) {
    QAction* a = menu.addAction(Q(lang_.GetText(kKeys[i])));
    a->setCheckable(true);
    a->setChecked(size == i);
    connect(a, &QAction::triggered, this, [this, &size, i] {
      size = i;
      UpdateAvatarColumn();
      if (OnAvatarLayout) OnAvatarLayout(top_size_, bottom_size_, avatars_shown_);
    });
  }
  menu.addSeparator();
  if (top) {
    QAction* save = menu.addAction(Q(lang_.GetText("save")));
    save->setEnabled(!contact_picture_.isNull());
    connect(save, &QAction::triggered, this, [this] { SaveContactPicture(); });
  } else if (OnOwnPicture) {
    connect(menu.addAction(Q(lang_.GetText("fmChat.ownpicture"))), &QAction::triggered, this,
            [this] { OnOwnPicture(); });
  }
  menu.exec(at);
}

void TChatForm::SaveContactPicture() {
  // With no window_, the suggested file name is just ".bmp".
  const QString name = PictureFileName(window_ ? window_->DisplayName() : std::string());
  const QString file = QFileDialog::getSaveFileName(this, QString(), name, "*.bmp");
  // Converting to RGB888 drops any alpha channel before the BMP is written.
  if (!file.isEmpty()) contact_picture_.convertToFormat(QImage::Format_RGB888).save(file, "BMP");
}

// ---- input and actions ----

void TChatForm::Send() {
  // Focus returns to the input even when the send button was clicked.
  input_->setFocus();
  if (window_) window_->Send();
}

void TChatForm::InsertText(const std::string& text) {
  input_->insertPlainText(Q(text));
  input_->setFocus();
}

void TChatForm::FocusInput() {
  input_->setFocus();
}

// When the contact's show is not online, an empty list asks the logic to give the notice and no
// dialog opens. Without a window_, the dialog opens anyway. An empty selection calls no hook.
void TChatForm::PickFiles() {
  if (window_ && !IsOnlineShow(window_->Show())) {
    // The logic gives the offline notice.
    if (OnSendFiles) OnSendFiles({});
    return;
  }
  const QStringList files = QFileDialog::getOpenFileNames(this);
  std::vector<std::string> paths;
  for (const QString& f : files) paths.push_back(f.toStdString());
  if (!paths.empty() && OnSendFiles) OnSendFiles(paths);
}

void TChatForm::ApplyFont(const xmpp::TFontSpec& font) {
  QFont f(Q(font.Name));
  // Sizes below 6 points are raised to 6.
  f.setPointSize(std::max(6, font.Size));
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(font.Underline);
  f.setStrikeOut(font.StrikeOut);
  input_->setFont(f);
  QPalette palette = input_->palette();
  palette.setColor(QPalette::Text, look::ToQColor(font.Color));  // red in the lowest byte
  input_->setPalette(palette);
}

void TChatForm::SetTabs(const std::vector<std::string>& texts, int current) {
  filling_tabs_ = true;
  while (tabs_->count() > static_cast<int>(texts.size())) tabs_->removeTab(tabs_->count() - 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // The first character is the state: "1"/"2" unread (blinking), "0" read.
    const QString label = Q(t.size() > 1 ? t.substr(1) : std::string("???"));
    const int index = static_cast<int>(i);
    if (index >= tabs_->count()) tabs_->addTab(label);
    if (tabs_->tabText(index) != label) tabs_->setTabText(index, label);
    const bool unread = !t.empty() && t[0] == '1';
    tabs_->setTabTextColor(index, unread ? QColor(0xDE, 0x1D, 0x26) : QColor());
    tabs_->setTabToolTip(index, label);
  }
  if (current >= 0 && current < tabs_->count()) tabs_->setCurrentIndex(current);
  tabs_->setVisible(texts.size() > 1);
  filling_tabs_ = false;
}

// ---- language and skin ----

void TChatForm::ApplyLanguage() {
  look::TranslateForm(*this, lang_);
  // Each button gets the same translated text as both its tooltip and its accessible name.
  auto hint = [this](QToolButton* b, const char* key) {
    const QString text = Q(lang_.GetText(key));
    b->setToolTip(text);
    b->setAccessibleName(text);
  };
  hint(emoticon_, "fmChat.hintemoticons");
  hint(nudge_, "fmChat.hintnudge");
  hint(avatars_, "fmChat.hintavatars");
  hint(add_contact_, "fmChat.hintaddcontact");
  hint(call_, "fmChat.hintcall");
  hint(file_, "fmChat.hintfile");
  hint(clip_, "fmChat.hintclip");
  hint(history_, "chathistorylink");
  send_->setText(Q(lang_.GetText("fmChat.btnsend")));
  input_->setAccessibleName(Q(lang_.GetText("fmChat.hintinput")));
}

// With on false, only the base form is updated.
void TChatForm::ApplySkin(look::TSkinData& skin, bool on) {
  TBaseForm::ApplySkin(skin, on);
  if (!on) return;
  const std::vector<QImage>* menu = skin.FindImageList("menuimages");
  const std::vector<QImage>* chat = skin.FindImageList("chatimages");
  // Decodes the "image" property: a negative value -1 - n selects chatimages[n], and any other
  // value indexes menuimages. A missing list or an out-of-range index gives an empty icon.
  auto icon = [&](int image) {
    const std::vector<QImage>* list = image < 0 ? chat : menu;
    const size_t i = static_cast<size_t>(image < 0 ? -1 - image : image);
    return list && i < list->size() ? QIcon(QPixmap::fromImage((*list)[i])) : QIcon();
  };
  for (QToolButton* b : {emoticon_, nudge_, avatars_, add_contact_, call_, file_, clip_, history_})
    b->setIcon(icon(b->property("image").toInt()));
  send_->setIcon(icon(-1 - ciSend));
  avatars_->setCheckable(true);
  avatars_->setChecked(avatars_shown_);
  if (const QImage* pens = skin.FindPicture("imgpen")) state_line_->SetPens(*pens);

  // Placeholders: %1 is the selection colour, %2 and %3 are darker shades of it, %4 is a darker
  // shade of the line colour, and %5 is the line colour itself.
  const QColor selection = look::ToQColor(skin.SelectionColor());
  const QColor line = look::ToQColor(skin.LineColor());
  const QString sheet =
      QString(
          "QToolButton { border: 1px solid transparent; border-radius: 4px; padding: 2px; }"
          "QToolButton:hover, QToolButton:focus { background: %1; border-color: %2; }"
          "QToolButton:checked { background: %1; border-color: %2; }"
          "QToolButton#_send { background: %1; border-color: %2; font-weight: bold; }"
          "QToolButton#_send:hover { background: %3; }"
          "QToolButton:disabled { color: #A0A0A0; }"
          "QPlainTextEdit#_input { background: white; border: 1px solid %4;"
          " border-radius: 3px; }"
          "QPlainTextEdit#_input:focus { border-color: %2; }"
          "QTabBar::tab { background: %5; border: 1px solid %4; border-bottom: none;"
          " border-top-left-radius: 5px; border-top-right-radius: 5px;"
          " padding: 3px 12px; margin-right: 2px; font-weight: bold; }"
          "QTabBar::tab:selected { background: white; }"
          "QAbstractScrollArea#_view { background: white; border: 1px solid %4; }")
          .arg(selection.name(), selection.darker(125).name(), selection.darker(108).name(),
               line.darker(112).name(), line.name());
  setStyleSheet(sheet + look::ScrollBarSheet(skin));
  // Status icon and avatar frames are redrawn so that they take their pictures from the new skin.
  SetContactStatus(show_, status_text_full_);
  UpdateAvatarColumn();
}

// ---- events ----

void TChatForm::keyPressEvent(QKeyEvent* event) {
  // Escape closes the window, which still passes through CanClose in closeEvent.
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  if ((event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) &&
      (event->modifiers() & Qt::ControlModifier)) {
    // Ctrl+Tab moves forward; Ctrl+Shift+Tab, which may arrive as Backtab, moves back.
    const bool back = event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier);
    if (OnSwitchTab) OnSwitchTab(!back);
    return;
  }
  TBaseForm::keyPressEvent(event);
}

bool TChatForm::eventFilter(QObject* watched, QEvent* event) {
  // Ctrl+Tab reaches the input box first; the window switches tabs with it.
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) &&
        (key->modifiers() & Qt::ControlModifier)) {
      keyPressEvent(key);
      return true;
    }
  }
  return TBaseForm::eventFilter(watched, event);
}

void TChatForm::closeEvent(QCloseEvent* event) {
  // CanClose can veto the close. OnClosed runs only when the base form has also accepted it.
  if (CanClose && !CanClose()) {
    event->ignore();
    return;
  }
  TBaseForm::closeEvent(event);
  if (event->isAccepted() && OnClosed) OnClosed();
}

void TChatForm::changeEvent(QEvent* event) {
  TBaseForm::changeEvent(event);
  // Reports whether the window is now the active one after each activation change.
  if (event->type() == QEvent::ActivationChange && OnActivation) OnActivation(isActiveWindow());
}

void TChatForm::dragEnterEvent(QDragEnterEvent* event) {
  // Drags without local files are not accepted, so the cursor shows that no drop is possible.
  if (!LocalFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void TChatForm::dropEvent(QDropEvent* event) {
  const std::vector<std::string> files = LocalFiles(event->mimeData());
  if (files.empty()) return;
  event->acceptProposedAction();
  // Dropped files go straight to sending, unlike files pasted into the input, which go to
  // OnPasteFiles.
  if (OnSendFiles) OnSendFiles(files);
}

void TChatForm::moveEvent(QMoveEvent* event) {
  TBaseForm::moveEvent(event);
  // Moves made by a nudge shake do not restart the bounds timer.
  if (!shaking_) bounds_timer_.start();
}

void TChatForm::resizeEvent(QResizeEvent* event) {
  TBaseForm::resizeEvent(event);
  bounds_timer_.start();
}

}  // namespace quillet::chat
