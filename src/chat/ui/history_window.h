// TfmHistory: the main window's History page. One row per conversation event that passes
// the filter (kind picture, name, message, time), the search box above them, and the skin's
// empty page when there is no event at all. A row opens the history browser on its day.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "chat/events.h"
#include "chat/historyview.h"
#include "look/langmanager.h"
#include "look/skin.h"

class QLineEdit;
class QListWidget;
class QMenu;
class QStackedWidget;
class QTextBrowser;

namespace quillet::chat {

class TfmHistory : public QWidget, public look::TSkinClient, public look::TLanguageClient {
  Q_OBJECT

 public:
  // `events` (loaded and saved by its owner) outlives the page.
  TfmHistory(look::TSkinManager& skins, look::TLangManager& lang, TEventList& events,
             QWidget* parent = nullptr);
  ~TfmHistory() override;

  // Adds a row (see TEventList::AddEvent) and shows it when it passes the filter.
  void AddEvent(int type, std::string_view jid, std::string_view message, std::string_view nick,
                double time);
  // Rebuilds the rows after the list changed elsewhere (a load).
  void Refresh();
  // The list-options menu of the main window on this page: the four kinds, checkable.
  void FillFilterMenu(QMenu& menu);

  const TEventFilter& Filter() const { return filter_; }
  QLineEdit* Search() const { return search_; }
  QListWidget* Rows() const { return rows_; }
  QTextBrowser* EmptyPage() const { return empty_page_; }
  bool ListShown() const;
  // The events of the rows, top to bottom.
  const std::vector<const TEvent*>& Shown() const { return shown_; }
  // Opens the browser for a row (double click, Enter).
  void OpenRow(int row);

  // The history browser on a JID and the event's date-time number.
  std::function<void(const std::string& jid, double date)> OnShowHistory;
  // A file row's message line clicked: shows the file's folder; the desktop's file manager by
  // default.
  std::function<void(const std::string& path)> OpenFolder;
  // The empty page's links: settings on the history page, help, starting a chat.
  std::function<void(TEventLink link)> OnLink;

  void ApplySkin(look::TSkinData& skin, bool on) override;
  void InvalidateSkin() override { Refresh(); }
  void ApplyLanguage() override;

 private:
  void ShowRows();
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The file row whose message line is at `pos` (the rows' viewport), or nullptr.
  const TEvent* FileAt(QPoint pos) const;

  look::TSkinManager& skins_;
  look::TLangManager& lang_;
  TEventList& events_;
  TEventFilter filter_;
  std::vector<const TEvent*> shown_;
  QLineEdit* search_;
  QStackedWidget* pages_;
  QListWidget* rows_;
  QTextBrowser* empty_page_;
};

}  // namespace quillet::chat
