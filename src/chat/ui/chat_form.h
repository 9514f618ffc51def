// TChatForm: the window of one conversation. A thin skinned widget over TChatWindow (the
// logic): the conversation view, the contact's name, status and chat-state line, the avatar
// column, the input box with its tools and the action buttons. What the buttons, links,
// dropped and pasted files ask for goes out through callbacks; the program wires them.
#pragma once

#include <QImage>
#include <QPlainTextEdit>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "chat/chatwindow.h"
#include "chat/conversation.h"
#include "look/langmanager.h"
#include "look/ui/baseform.h"

class QLabel;
class QTabBar;
class QToolButton;
class QVariantAnimation;

namespace quillet::chat {

class TConversationView;

// The input box: Enter sends, Shift+Enter breaks the line, and files pasted or dropped on it
// go to the window instead of their names becoming text.
class TChatInput : public QPlainTextEdit {
 public:
  explicit TChatInput(QWidget* parent = nullptr);
  std::function<void()> OnSend;
  std::function<void(const std::vector<std::string>& paths)> OnFiles;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

// The chat-state line: the pen picture (one of three frames) and a text, small and grey.
class TChatStateLine : public QWidget {
 public:
  explicit TChatStateLine(QWidget* parent = nullptr);
  // `frame` -1 draws no pen.
  void Set(const QString& text, int frame);
  void SetPens(QImage pens) {
    pens_ = std::move(pens);
    update();
  }
  const QString& Text() const { return text_; }
  int Frame() const { return frame_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  int frame_ = -1;
  QImage pens_;
};

class TChatForm : public look::TBaseForm, public look::TLanguageClient, public IChatView {
  Q_OBJECT

 public:
  static constexpr int kAvatarSizes[3] = {96, 64, 48};
  static constexpr int kPenMs = 300;
  static constexpr int kSlideMs = 200;

  TChatForm(look::TSkinManager& skins, look::TLangManager& lang, TConversation& conversation,
            QWidget* parent = nullptr);
  ~TChatForm() override;

  // The logic behind the window; set once, right after both exist.
  void SetWindow(TChatWindow* window) { window_ = window; }
  TChatWindow* Window() const { return window_; }

  // IChatView
  void SetInputText(const std::string& text) override;
  void SetControlsEnabled(bool enabled) override;
  void SetInfoBar(const std::string& text) override;
  void SetChatStateLine(const std::string& text) override;
  void SetCaption(const std::string& caption) override;
  void MoveBy(int dx, int dy) override;
  bool ShowOfflineNotice() override;

  // The contact's status icon (show value) and status text beside the name.
  void SetContactStatus(int show, const std::string& status_text);
  void SetContactPicture(const QImage& picture);
  void SetOwnPicture(const QImage& picture);
  // Indexes into kAvatarSizes, and whether the column shows.
  void SetAvatarLayout(int top, int bottom, bool shown);
  int TopSize() const { return top_size_; }
  int BottomSize() const { return bottom_size_; }
  bool AvatarsShown() const { return avatars_shown_; }
  // Slides the column in or out over kSlideMs.
  void ToggleAvatars();
  // Text at the input box's cursor (an emoticon's code).
  void InsertText(const std::string& text);
  void FocusInput();
  // The tab strip: shown only while the window shares it with others.
  void SetTabs(const std::vector<std::string>& texts, int current);
  void ApplyFont(const xmpp::TFontSpec& font);

  // What the window asks the program for.
  std::function<void(const std::vector<std::string>& paths)> OnSendFiles;
  std::function<void(const std::vector<std::string>& paths)> OnPasteFiles;
  std::function<void(const std::string& href)> OnLink;
  std::function<void()> OnCall, OnClip, OnAddContact, OnHistory, OnEmoticons, OnOwnPicture;
  std::function<void(bool active)> OnActivation;
  std::function<void(bool forward)> OnSwitchTab;
  std::function<void(int index)> OnTabSelected;
  // Whether the window may close (asks about running transfers); none: it may.
  std::function<bool()> CanClose;
  // The window closed; the program frees it (later, not inside this call).
  std::function<void()> OnClosed;
  // The avatar sizes or the column changed: store them.
  std::function<void(int top, int bottom, bool shown)> OnAvatarLayout;
  // Moving or sizing ended in the normal state: store the bounds.
  std::function<void(QRect bounds)> OnBoundsChanged;

  TConversationView* View() const { return view_; }
  TChatInput* Input() const { return input_; }
  QToolButton* SendButton() const { return send_; }
  QToolButton* NudgeButton() const { return nudge_; }
  QToolButton* EmoticonButton() const { return emoticon_; }
  QToolButton* FileButton() const { return file_; }
  QToolButton* CallButton() const { return call_; }
  QToolButton* ClipButton() const { return clip_; }
  QToolButton* AddContactButton() const { return add_contact_; }
  QLabel* InfoBar() const { return info_; }
  QLabel* NameLabel() const { return name_; }
  QLabel* StatusTextLabel() const { return status_text_; }
  TChatStateLine* StateLine() const { return state_line_; }
  QLabel* ContactPicture() const { return top_picture_; }
  QWidget* AvatarColumn() const { return avatar_column_; }
  QTabBar* Tabs() const { return tabs_; }
  QTimer& PenTimer() { return pen_timer_; }

  void ApplyLanguage() override;
  void ApplySkin(look::TSkinData& skin, bool on) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Send();
  void PenTick();
  void PickFiles();
  void AvatarMenu(bool top, QPoint at);
  void SaveContactPicture();
  void UpdateAvatarColumn();
  void ShowPicture(QLabel* label, const QImage& picture, int size);
  int ColumnWidth() const;
  QToolButton* ToolButton(const char* name, int image, std::function<void()> click);

  look::TLangManager& lang_;
  TConversation& conversation_;
  TChatWindow* window_ = nullptr;
  QTabBar* tabs_;
  QWidget* avatar_column_;
  QLabel* top_picture_;
  QLabel* bottom_picture_;
  QLabel* status_icon_;
  QLabel* name_;
  QLabel* status_text_;
  QLabel* info_;
  TConversationView* view_;
  TChatStateLine* state_line_;
  TChatInput* input_;
  QToolButton* send_;
  QToolButton* emoticon_;
  QToolButton* nudge_;
  QToolButton* avatars_;
  QToolButton* add_contact_;
  QToolButton* call_;
  QToolButton* file_;
  QToolButton* clip_;
  QToolButton* history_;
  QTimer pen_timer_;
  QTimer bounds_timer_;
  QVariantAnimation* slide_ = nullptr;
  QImage contact_picture_, own_picture_;
  int show_ = 0;
  std::string status_text_full_;
  int top_size_ = 0, bottom_size_ = 0;
  bool avatars_shown_ = true;
  bool filling_tabs_ = false;
  QPoint shake_origin_;
  bool shaking_ = false;
};

}  // namespace quillet::chat
