/*
 * Browses the account's chat history in a skinned window: a tree of history folders and their
 * files, a list of the opened month's days, a document view, and a search box. Selecting a tree
 * item calls OpenFile, which reads the month into month_, loads its HTML into the view, fills the
 * day list and selects the matching tree entry. Selecting a day, or OpenOn, calls ShowDay to
 * scroll the view to that day's anchor. The tree and the day list are filled by code, and those
 * updates run under signal blockers, so they do not fire the tree's or the list's signals.
 */
#include "chat/ui/chatlog_window.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "chat/historyview.h"
#include "look/ui/translate.h"

namespace quillet::chat {
namespace {

// The tree stores a file's full path under this role; kRoleKey reuses the same value, but only on
// items of the separate day list.
constexpr int kRolePath = Qt::UserRole + 1;
// Set only on the trailing "other" item, which opens a file chooser instead of a history file.
constexpr int kRoleOther = Qt::UserRole + 2;
constexpr int kRoleKey = Qt::UserRole + 1;
constexpr int kSideWidth = 210;

}  // namespace

TfmChatLog::TfmChatLog(look::TSkinManager& skins, look::TLangManager& lang,
                       std::filesystem::path user_dir, QWidget* parent)
    : TBaseForm(skins, parent), lang_(lang), user_dir_(std::move(user_dir)) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  lblog_ = new QLabel;
  lblog_->setObjectName("lblog");
  tree_ = new QTreeWidget;
  tree_->setObjectName("_tree");
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  lbtstamps_ = new QLabel;
  lbtstamps_->setObjectName("lbtstamps");
  days_ = new QListWidget;
  days_->setObjectName("_days");
  lbopen_ = new QLabel;
  lbopen_->setObjectName("_lbopen");
  view_ = new look::TSkinBrowser(skins);
  view_->setObjectName("_view");
  view_->setFrameShape(QFrame::StyledPanel);
  search_edit_ = new QLineEdit;
  search_edit_->setObjectName("_search");
  search_edit_->setClearButtonEnabled(true);
  btnsearch_ = new QPushButton;
  btnsearch_->setObjectName("btnsearch");
  btnsearch_->setAutoDefault(false);
  btnclose_ = new QPushButton;
  btnclose_->setObjectName("btnclose");
  btnclose_->setAutoDefault(false);
  for (QLabel* l : {lblog_, lbtstamps_, lbopen_}) l->setBuddy(nullptr);
  lblog_->setBuddy(tree_);
  lbtstamps_->setBuddy(days_);

  auto* side = new QVBoxLayout;
  side->setSpacing(4);
  side->addWidget(lblog_);
  side->addWidget(tree_, 3);
  side->addSpacing(4);
  side->addWidget(lbtstamps_);
  side->addWidget(days_, 2);
  auto* side_box = new QWidget;
  side_box->setLayout(side);
  side->setContentsMargins(0, 0, 0, 0);
  side_box->setFixedWidth(kSideWidth);

  auto* main = new QVBoxLayout;
  main->setSpacing(4);
  main->addWidget(lbopen_);
  main->addWidget(view_, 1);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(search_edit_, 1);
  bottom->addWidget(btnsearch_);
  bottom->addSpacing(12);
  bottom->addWidget(btnclose_);
  main->addLayout(bottom);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 40, 14, 14);
  layout->setSpacing(10);
  layout->addWidget(side_box);
  layout->addLayout(main, 1);
  // Tab moves from the lists to the view, then to the search box and its buttons.
  setTabOrder(tree_, days_);
  setTabOrder(days_, view_);
  setTabOrder(view_, search_edit_);
  setTabOrder(search_edit_, btnsearch_);
  setTabOrder(btnsearch_, btnclose_);

  // Both activation and a single click open the item, so one click is enough to open a file.
  connect(tree_, &QTreeWidget::itemActivated, this,
          [this](QTreeWidgetItem* item, int) { ItemActivated(item); });
  connect(tree_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem* item, int) { ItemActivated(item); });
  const auto day = [this](QListWidgetItem* item) {
    if (item) ShowDay(item->data(kRoleKey).toString().toStdString());
  };
  connect(days_, &QListWidget::itemClicked, this, day);
  connect(days_, &QListWidget::itemActivated, this, day);
  // Holding Shift while pressing Enter searches backward.
  connect(search_edit_, &QLineEdit::returnPressed, this,
          [this] { FindText(QGuiApplication::keyboardModifiers() & Qt::ShiftModifier); });
  connect(btnsearch_, &QPushButton::clicked, this, [this] { FindText(); });
  connect(btnclose_, &QPushButton::clicked, this, &QWidget::close);
  // The Find shortcut moves focus to the search box and selects its text, so typing replaces the
  // old query.
  auto* find = new QShortcut(QKeySequence::Find, this);
  connect(find, &QShortcut::activated, this, [this] {
    search_edit_->setFocus(Qt::ShortcutFocusReason);
    search_edit_->selectAll();
  });
  auto* again = new QShortcut(QKeySequence::FindNext, this);
  connect(again, &QShortcut::activated, this, [this] { FindText(); });
  auto* back = new QShortcut(QKeySequence::FindPrevious, this);
  connect(back, &QShortcut::activated, this, [this] { FindText(true); });

  resize(720, 500);
  // The skin is applied only if one is loaded; ApplySkin also recolours the two lists, so they
  // must exist by this point.
  if (skins.Skin() != nullptr) ApplySkin(*skins.Skin(), true);
  // Registered for language changes until the destructor removes it; ApplyLanguage then sets the
  // first texts.
  lang_.AddClient(this);
  ApplyLanguage();
  FillTree();
}

TfmChatLog::~TfmChatLog() {
  lang_.RemoveClient(this);
}

void TfmChatLog::ApplyLanguage() {
  look::TranslateForm(*this, lang_);
  search_edit_->setPlaceholderText(QString::fromStdString(lang_.GetText("fmChatLog.btnsearch")));
  // The label names the open file by its stem, for example "2023-05" for "2023-05.html"; with no
  // file open it shows only the caption.
  lbopen_->setText(
      QString::fromStdString(lang_.GetText("fmChatLog.lbopen")) +
      (opened_.empty() ? QString() : " " + QString::fromStdString(opened_.stem().string())));
  // The "other" item is always the last top-level item, so only that item needs relabelling.
  if (QTreeWidgetItem* other = tree_->topLevelItem(tree_->topLevelItemCount() - 1);
      other && other->data(0, kRoleOther).toBool()) {
    other->setText(0, QString::fromStdString(lang_.GetText("otherelement")));
  }
  ApplySkinIcon();
}

void TfmChatLog::ApplySkin(look::TSkinData& skin, bool on) {
  TBaseForm::ApplySkin(skin, on);
  if (tree_ == nullptr) return;  // constructing: the lists come later
  // The lists select in the scheme's colour, as the contact list does.
  const look::TColor c = Skins().SelectionColor();
  for (QWidget* list : {static_cast<QWidget*>(tree_), static_cast<QWidget*>(days_)}) {
    QPalette palette = list->palette();
    if (on) {
      palette.setColor(QPalette::Highlight,
                       QColor(look::GetRValue(c), look::GetGValue(c), look::GetBValue(c)));
      // The highlighted text uses a fixed dark colour so it stays readable on the scheme's
      // selection colour.
      palette.setColor(QPalette::HighlightedText, QColor(0x20, 0x20, 0x28));
    } else {
      // With the skin off, each list goes back to the application's default palette.
      palette = QApplication::palette(list);
    }
    list->setPalette(palette);
  }
}

// Rebuilds the tree from scratch: one expanded node per history folder, one child per file, and
// the "other" item at the end.
void TfmChatLog::FillTree() {
  tree_->clear();
  const std::filesystem::path root = HistoryRoot(user_dir_);
  for (const THistoryFolder& folder : ListHistoryFolders(user_dir_)) {
    auto* top = new QTreeWidgetItem(tree_, {QString::fromStdString(folder.Name)});
    for (const std::string& file : folder.Files) {
      auto* child = new QTreeWidgetItem(
          top, {QString::fromStdString(std::filesystem::path(file).stem().string())});
      // The full path is what OpenFile receives and what it compares to select the current item.
      child->setData(0, kRolePath, QString::fromStdString((root / folder.Name / file).string()));
      // The bare file name kept as the tooltip is what OpenOn passes to FindLogFile; because the
      // children are added in order, the returned index is also the child index.
      child->setToolTip(0, QString::fromStdString(file));
    }
    top->setExpanded(true);
  }
  auto* other = new QTreeWidgetItem(tree_, {QString::fromStdString(lang_.GetText("otherelement"))});
  other->setData(0, kRoleOther, true);
}

// Switching accounts drops the open month, the day list and the view, so nothing from the previous
// account stays on screen.
void TfmChatLog::SetUserDir(std::filesystem::path user_dir) {
  user_dir_ = std::move(user_dir);
  month_.reset();
  opened_.clear();
  days_->clear();
  view_->clear();
  // ApplyLanguage runs after opened_ is cleared, so the open label shows only its caption.
  ApplyLanguage();
  FillTree();
}

void TfmChatLog::ItemActivated(QTreeWidgetItem* item) {
  if (item == nullptr) return;
  if (item->data(0, kRoleOther).toBool()) {
    std::filesystem::path file;
    if (ChooseFile) {
      file = ChooseFile();
    } else {
      const QString filter =
          QString::fromStdString(lang_.GetText("fmChatLog.lblog")) + " (*.html *.htm)";
      // The default chooser starts in the history root and offers only HTML files; a cancelled
      // dialog gives an empty path, and nothing opens.
      file = QFileDialog::getOpenFileName(
                 this, QString(), QString::fromStdString(HistoryRoot(user_dir_).string()), filter)
                 .toStdString();
    }
    if (!file.empty()) OpenFile(file);
    return;
  }
  const QString path = item->data(0, kRolePath).toString();
  if (!path.isEmpty()) OpenFile(path.toStdString());
}

void TfmChatLog::ShowLoadError() {
  month_.reset();
  days_->clear();
  view_->setPlainText(QString::fromStdString(lang_.GetText("lognotfound")));
}

bool TfmChatLog::OpenFile(const std::filesystem::path& file) {
  // opened_ and the label are set before reading, so a file that fails to load still appears as
  // the open one.
  opened_ = file;
  lbopen_->setText(
      QString::fromStdString(lang_.GetText("fmChatLog.lbopen") + " " + file.stem().string()));
  // An empty result means the file could not be read; the error page replaces the view and the day
  // list is emptied.
  month_ = ReadHistoryMonth(file);
  if (!month_) {
    ShowLoadError();
    return false;
  }
  view_->setHtml(QString::fromStdString(AnchorDays(month_->Text)));
  days_->clear();
  for (const THistoryDay& day : month_->Days) {
    // Days without a key get no entry in the list.
    if (day.Key.empty()) continue;
    auto* item = new QListWidgetItem(QString::fromStdString(day.Label));
    item->setData(kRoleKey, QString::fromStdString(day.Key));
    days_->addItem(item);
  }
  // The tree shows which file is open, also when it came from elsewhere.
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = tree_->topLevelItem(i);
    for (int j = 0; j < top->childCount(); ++j) {
      if (top->child(j)->data(0, kRolePath).toString().toStdString() == file.string()) {
        // The blocker stops tree signals while the matching file is selected; the loop does not
        // stop at the first match.
        QSignalBlocker block(tree_);
        tree_->setCurrentItem(top->child(j));
      }
    }
  }
  return true;
}

bool TfmChatLog::ShowDay(const std::string& key) {
  // False when no month is open or the key is not in it; the list and the view are then left
  // unchanged.
  if (!month_ || !FindDay(*month_, key)) return false;
  for (int i = 0; i < days_->count(); ++i) {
    if (days_->item(i)->data(kRoleKey).toString().toStdString() == key) {
      QSignalBlocker block(days_);
      days_->setCurrentRow(i);
      break;
    }
  }
  // Scrolls to the anchor that DayAnchor builds from the key.
  view_->scrollToAnchor(QString::fromStdString(DayAnchor(key)));
  return true;
}

bool TfmChatLog::OpenOn(const std::string& jid, double date) {
  const THistoryTarget target = HistoryTarget(jid, date);
  // The window is shown and raised even when the lookup below fails.
  show();
  raise();
  activateWindow();
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = tree_->topLevelItem(i);
    // Only the first folder whose name equals the target folder is searched; its result decides
    // the return value.
    if (top->text(0).toStdString() != target.Folder) continue;
    std::vector<std::string> files;
    for (int j = 0; j < top->childCount(); ++j) {
      files.push_back(top->child(j)->toolTip(0).toStdString());
    }
    const auto found = FindLogFile(files, jid);
    if (!found) return false;
    QTreeWidgetItem* item = top->child(int(*found));
    {
      QSignalBlocker block(tree_);
      tree_->setCurrentItem(item);
    }
    // Selected silently first, then opened; a read failure returns false with the error page
    // showing.
    if (!OpenFile(item->data(0, kRolePath).toString().toStdString())) return false;
    ShowDay(target.DayKey);
    return true;
  }
  return false;
}

bool TfmChatLog::FindText(bool backward) {
  const QString text = search_edit_->text();
  if (text.isEmpty()) return false;
  // No case-sensitivity flag is set, so the search ignores case.
  QTextDocument::FindFlags flags;
  if (backward) flags |= QTextDocument::FindBackward;
  if (view_->find(text, flags)) return true;
  // Round again from the other end, as a search box does.
  QTextCursor c(view_->document());
  if (backward) c.movePosition(QTextCursor::End);
  view_->setTextCursor(c);
  return view_->find(text, flags);
}

}  // namespace quillet::chat
