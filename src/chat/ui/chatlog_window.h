// TfmChatLog: the history browser. The folders of the account's history (months, and any
// other folders found) with their files, the days of the opened month, the month's document,
// and a search within it. Opened from the event list on a contact and a day.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "chat/chatlog.h"
#include "look/langmanager.h"
#include "look/ui/baseform.h"
#include "look/ui/skinbrowser.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quillet::chat {

class TfmChatLog : public look::TBaseForm, public look::TLanguageClient {
  Q_OBJECT

 public:
  TfmChatLog(look::TSkinManager& skins, look::TLangManager& lang, std::filesystem::path user_dir,
             QWidget* parent = nullptr);
  ~TfmChatLog() override;

  // Lists the history folders again (the tree is filled on creation).
  void FillTree();
  // Another account's folder (a login): its folders are listed, nothing is open.
  void SetUserDir(std::filesystem::path user_dir);
  // Opens a history file; false (and the "no log file" page) when it cannot be read.
  bool OpenFile(const std::filesystem::path& file);
  // Opens the month of `date` (a date-time number) for `jid` and shows that day; false when
  // that month has no file for the JID. The window is shown and raised.
  bool OpenOn(const std::string& jid, double date);
  // Shows the day of the opened month with key "YYYY-MM-DD"; false when it has none.
  bool ShowDay(const std::string& key);
  // Finds the search box's text in the document, forward or backward, ignoring case.
  bool FindText(bool backward = false);

  const std::optional<THistoryMonth>& Month() const { return month_; }
  const std::filesystem::path& OpenedFile() const { return opened_; }
  QTreeWidget* Tree() const { return tree_; }
  QListWidget* Days() const { return days_; }
  look::TSkinBrowser* View() const { return view_; }
  QLineEdit* SearchEdit() const { return search_edit_; }
  QLabel* OpenLabel() const { return lbopen_; }

  // Chooses a file for "Search for more"; a file dialog by default.
  std::function<std::filesystem::path()> ChooseFile;

  void ApplyLanguage() override;
  void ApplySkin(look::TSkinData& skin, bool on) override;

 private:
  void ItemActivated(QTreeWidgetItem* item);
  void ShowLoadError();

  look::TLangManager& lang_;
  std::filesystem::path user_dir_;
  std::optional<THistoryMonth> month_;
  std::filesystem::path opened_;
  QLabel* lblog_;
  QTreeWidget* tree_ = nullptr;
  QLabel* lbtstamps_;
  QListWidget* days_;
  QLabel* lbopen_;
  look::TSkinBrowser* view_;
  QLineEdit* search_edit_;
  QPushButton* btnsearch_;
  QPushButton* btnclose_;
};

}  // namespace quillet::chat
