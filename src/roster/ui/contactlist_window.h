// TfmRoster: the contact list window inside the main window: the search box, the roster view
// with its scroll bar, and the page shown instead when the list is empty. It implements the
// contact list's role through TContactList and offers the contact, group and gateway menus
// and dragging a contact to another group (or out of the window, which opens a chat).
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "look/skin.h"
#include "roster/contactlist.h"
#include "roster/ui/rosterwidget.h"

class QLabel;
class QLineEdit;
class QMenu;
class QScrollBar;
class QStackedWidget;
class QTextBrowser;

namespace quillet::roster {

class TfmRoster : public QWidget, public look::TSkinClient {
  Q_OBJECT

 public:
  TfmRoster(look::TSkinManager& skins, xmpp::TXMPP& xmpp, IContactStore& store,
            std::function<std::string(std::string_view key)> text, QWidget* parent = nullptr,
            TRoster::TClock clock = {});
  ~TfmRoster() override;

  TContactList& List() { return *list_; }
  TRosterView& View() { return *view_; }
  TRoster& Roster() { return view_->Roster(); }
  QLineEdit* Search() const { return search_; }
  QScrollBar* ScrollBar() const { return scroll_; }
  QTextBrowser* EmptyPage() const { return empty_page_; }
  bool ListShown() const;
  QWidget* DragWindow() const;

  // What windows that do not exist yet would do: a line in the console.
  std::function<void(const std::string& text)> Log;
  // The add-contact dialog (the group menu, the empty page's link).
  std::function<void()> OnAddContact;
  // The create-group dialog (the group menu).
  std::function<void()> OnCreateGroup;
  // The settings on their gateway page (the empty page's link).
  std::function<void()> OnGatewaySettings;
  // A yes/no question; a message box by default.
  std::function<bool(const std::string& question)> Ask;
  // A warning; a message box by default.
  std::function<void(const std::string& text)> Warn;

  // The list-options menu of the main window: sort by state or group, detailed view.
  void FillListOptions(QMenu& menu);
  // The contact and group menus for an entry (shown at the mouse on a right click).
  std::unique_ptr<QMenu> ContactMenu(TRosterItem& item);
  std::unique_ptr<QMenu> GroupMenu(TGroup& group);

  void ApplySkin(look::TSkinData& skin, bool on) override;
  void InvalidateSkin() override { update(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::string T(const char* key) const { return text_(key); }
  void ShowList(bool has_groups);
  void StartDrag(const TRosterItem& item);
  // `at`: the mouse in the roster view's coordinates, from its event (the global cursor
  // position is not known on every platform, and lags behind queued events where it is).
  void MoveDrag(QPoint at);
  void EndDrag(QPoint at);
  void AutoScroll();
  TRosterItem* DraggedItem();

  look::TSkinManager& skins_;
  xmpp::TXMPP& xmpp_;
  std::function<std::string(std::string_view)> text_;
  QLineEdit* search_;
  QStackedWidget* pages_;
  TRosterView* view_;
  QScrollBar* scroll_;
  QTextBrowser* empty_page_;
  std::unique_ptr<TContactList> list_;

  // Drag state: the item pressed (by JID and resource, as presences may replace it), where.
  std::string press_jid_, press_resource_;
  QPoint press_at_;
  bool pressed_ = false;
  bool dragging_ = false;
  int scroll_direction_ = 0;
  QPointer<QLabel> drag_window_;
  QTimer scroll_timer_;
};

}  // namespace quillet::roster
