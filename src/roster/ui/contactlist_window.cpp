/*
 * Hosts the contact list: a search box above a stacked area. The first page is the roster view
 * with its own scroll bar, and the second is an HTML page shown while there are no groups.
 * TContactList drives the roster model, and this widget wires the model's callbacks to the scroll
 * bar, context menus and a hand-made drag of contacts. A left press records the contact by JID and
 * resource, and later moves and the release look it up again.
 */
#include "roster/ui/contactlist_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "chat/formatting.h"
#include "look/ui/baseform.h"
#include "look/ui/skinbrowser.h"

namespace quillet::roster {

namespace {

constexpr int kAutoScrollMs = 200;
constexpr double kDragOpacity = 192.0 / 255.0;

// Keys of the search box: Down goes into the list.
class TSearchKeys : public QObject {
 public:
  TSearchKeys(QObject* parent, std::function<void()> down) : QObject(parent), down_(down) {}
  // Down is consumed so the line edit never sees it; every other event gets the default handling.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down) {
      down_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> down_;
};

}  // namespace

TfmRoster::TfmRoster(look::TSkinManager& skins, xmpp::TXMPP& xmpp, IContactStore& store,
                     std::function<std::string(std::string_view)> text, QWidget* parent,
                     TRoster::TClock clock)
    : QWidget(parent), skins_(skins), xmpp_(xmpp), text_(std::move(text)) {
  setObjectName("fmRoster");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  search_ = new QLineEdit;
  search_->setObjectName("_edsearch");
  search_->setPlaceholderText(QString::fromStdString(T("fmMain.edsearch")));
  search_->setClearButtonEnabled(true);
  layout->addWidget(search_);

  pages_ = new QStackedWidget;
  auto* list_page = new QWidget;
  auto* list_layout = new QHBoxLayout(list_page);
  list_layout->setContentsMargins(0, 0, 0, 0);
  list_layout->setSpacing(0);
  view_ = new TRosterView(skins, nullptr, std::move(clock));
  view_->setFocusPolicy(Qt::StrongFocus);
  list_layout->addWidget(view_, 1);
  scroll_ = new QScrollBar(Qt::Vertical);
  scroll_->setFocusPolicy(Qt::NoFocus);
  list_layout->addWidget(scroll_);
  pages_->addWidget(list_page);
  empty_page_ = new look::TSkinBrowser(skins);
  pages_->addWidget(empty_page_);
  layout->addWidget(pages_, 1);
  // Focus given to the roster widget lands in the search box.
  setFocusProxy(search_);
  setTabOrder(search_, view_);

  // The height callback answers per entry kind: groups always get kGroupHeight, and items get the
  // detailed or compact height.
  list_ = std::make_unique<TContactList>(
      Roster(), xmpp, store,
      [this](bool detailed, bool group) {
        if (group) return TRosterPainter::kGroupHeight;
        return detailed ? TRosterPainter::kDetailedItemHeight : TRosterPainter::kCompactItemHeight;
      },
      text_);
  list_->MakePicture = [this](std::string_view, std::string_view data) {
    TRosterPictureCache& pictures = view_->Painter().Pictures();
    // The folder is set from the list before each picture, so a change of AvatarDir applies to the
    // next avatar made.
    pictures.Folder = list_->AvatarDir;
    return std::shared_ptr<TRosterPicture>(pictures.Make(data));
  };
  list_->OnShowList = [this](bool has_groups) { ShowList(has_groups); };
  list_->OnOpenChat = [this](const std::string& jid, const std::string& resource) {
    if (Log) Log("chat window: " + jid + (resource.empty() ? "" : "/" + resource));
  };
  view_->Painter().DisplayAddress = [this](const std::string& jid) {
    return xmpp_.GatewayDisplayJid(jid);
  };
  view_->Painter().StatusName = [this](int status) {
    const std::string key = StatusKey(status);
    return key.empty() ? std::string() : T(key.c_str());
  };
  view_->Painter().IsGatewayService = [this](const TGroup& group) {
    // A group counts as a gateway service if it was made as one or if the engine's optional
    // IsGateway check names it.
    return group.IsGateway || (xmpp_.IsGateway && xmpp_.IsGateway(group.Name()));
  };

  TRoster& roster = Roster();
  roster.OnScrollChange = [this](int range, int pos) {
    // Range is the content height, so the bar's maximum is the part that does not fit. Content 900
    // high in a view 300 high gives 0..600; content shorter than the view hides the bar.
    const int max = std::max(0, range - view_->height());
    // Without the blocker, setValue would emit valueChanged and call back into ScrollTo while the
    // roster is reporting its own position.
    const QSignalBlocker block(scroll_);
    scroll_->setRange(0, max);
    scroll_->setValue(std::clamp(pos, 0, max));
    scroll_->setPageStep(std::max(1, view_->height()));
    scroll_->setVisible(max > 0);
  };
  connect(scroll_, &QScrollBar::valueChanged, this, [this](int v) { Roster().ScrollTo(v); });
  roster.OnPrevFocus = [this] { search_->setFocus(); };
  // The filter is a child of the search box and is destroyed with it. Down moves into the list and
  // selects the first entry if nothing is selected yet.
  search_->installEventFilter(new TSearchKeys(search_, [this] {
    view_->setFocus();
    if (!Roster().Selected()) Roster().SelectFirst();
  }));
  connect(search_, &QLineEdit::textChanged, this,
          [this](const QString& text) { list_->Filter(text.toStdString()); });

  roster.OnItemMouseDown = [this](TRosterItem& item, TMouseButton button, int x, int y) {
    if (button == TMouseButton::mbRight) {
      // exec() runs the menu modally at the click point, and the unique_ptr frees it once it
      // closes.
      const std::unique_ptr<QMenu> menu = ContactMenu(item);
      menu->exec(view_->mapToGlobal(QPoint(x, y)));
      return;
    }
    if (button == TMouseButton::mbLeft) {
      pressed_ = true;
      // The press is remembered by JID and resource rather than by pointer, because the roster may
      // free the item before the drag starts or ends.
      press_jid_ = item.Jid();
      press_resource_ = item.Resource();
      press_at_ = QPoint(x, y);
    }
  };
  roster.OnGroupMouseDown = [this](TGroup& group, TMouseButton button, int x, int y) {
    if (button != TMouseButton::mbRight) return;
    const std::unique_ptr<QMenu> menu = GroupMenu(group);
    menu->exec(view_->mapToGlobal(QPoint(x, y)));
  };
  roster.OnItemClick = [this](TRosterItem& item) {
    if (item.HotArea == 1 && Log) Log("profile card: " + item.Jid());
  };
  roster.OnMouseMove = [this](int x, int y) {
    if (!pressed_) return;
    if (!dragging_) {
      // A drag starts only once the pointer has moved startDragDistance in Manhattan length. For
      // example, moving from (10,10) to (14,13) is 7, which is below a threshold of 10.
      if ((QPoint(x, y) - press_at_).manhattanLength() < QApplication::startDragDistance()) {
        return;
      }
      // If the pressed contact is gone, dragging_ stays false and MoveDrag below returns at once.
      if (TRosterItem* item = DraggedItem()) StartDrag(*item);
    }
    MoveDrag(QPoint(x, y));
  };
  roster.OnMouseUp = [this](TMouseButton, int x, int y) { EndDrag(QPoint(x, y)); };
  scroll_timer_.setInterval(kAutoScrollMs);
  connect(&scroll_timer_, &QTimer::timeout, this, &TfmRoster::AutoScroll);

  connect(empty_page_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    const QString link = url.toString();
    // The empty page's links name commands: add a contact, open gateway settings, or log the
    // support page.
    if (link == "#add" && OnAddContact) OnAddContact();
    if (link == "#set" && OnGatewaySettings) OnGatewaySettings();
    if (link == "#hlp" && Log) Log("support page");
  });
  Ask = [this](const std::string& question) {
    return QMessageBox::question(window(), QString(), QString::fromStdString(question)) ==
           QMessageBox::Yes;
  };
  Warn = [this](const std::string& text) {
    QMessageBox::warning(window(), QString::fromStdString(T("warning")),
                         QString::fromStdString(text));
  };
  // Registered with the skin manager and styled now; the destructor removes it again.
  skins_.AddForm(this);
  skins_.ApplyToForm(*this, true);
  ShowList(false);
}

TfmRoster::~TfmRoster() {
  skins_.RemoveForm(this);
  if (drag_window_) delete drag_window_;
}

void TfmRoster::ApplySkin(look::TSkinData& skin, bool on) {
  if (!on) return;
  const QColor selection = look::ToQColor(skin.SelectionColor());
  const QColor line = look::ToQColor(skin.LineColor());
  scroll_->setStyleSheet(look::ScrollBarSheet(skin));
  search_->setStyleSheet(QString("QLineEdit { border: 1px solid %1; border-radius: 4px;"
                                 " padding: 3px 6px; background: white; }"
                                 "QLineEdit:focus { border-color: %2; }")
                             .arg(line.darker(110).name(), selection.name()));
  // The empty page is rebuilt so its HTML picks up the new skin's template and line colour.
  if (pages_->currentWidget() == empty_page_) ShowList(false);
  view_->update();
}

QWidget* TfmRoster::DragWindow() const {
  return drag_window_.data();
}

bool TfmRoster::ListShown() const {
  return pages_->currentIndex() == 0;
}

void TfmRoster::ShowList(bool has_groups) {
  pages_->setCurrentIndex(has_groups ? 0 : 1);
  if (!has_groups) {
    // The empty-list HTML is built from the skin's "nocontacthtml" template and its line colour as
    // a 32-bit value.
    const std::string html = list_->EmptyListPage(skins_.GetTemplate("nocontacthtml"),
                                                  static_cast<uint32_t>(skins_.LineColor()));
    empty_page_->setHtml(QString::fromStdString(html));
  }
}

void TfmRoster::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Roster().UpdateWidths();
}

void TfmRoster::FillListOptions(QMenu& menu) {
  QAction* by_state = menu.addAction(QString::fromStdString(T("fmMain.mnusortstate")));
  QAction* by_group = menu.addAction(QString::fromStdString(T("fmMain.mnusortgroup")));
  menu.addSeparator();
  QAction* detailed = menu.addAction(QString::fromStdString(T("fmMain.mnudetail")));
  for (QAction* a : {by_state, by_group, detailed}) a->setCheckable(true);
  // The two sort actions are plain checkables, set from the roster's current mode each time the
  // menu is built.
  by_state->setChecked(!Roster().Grouped());
  by_group->setChecked(Roster().Grouped());
  detailed->setChecked(list_->Detailed());
  connect(by_state, &QAction::triggered, this, [this] { list_->SetGrouped(false); });
  connect(by_group, &QAction::triggered, this, [this] { list_->SetGrouped(true); });
  connect(detailed, &QAction::triggered, this, [this](bool on) {
    // Detail mode is set on both the list and the view so that they switch together.
    list_->SetDisplayMode(on);
    view_->SetDetailed(on);
  });
}

std::unique_ptr<QMenu> TfmRoster::ContactMenu(TRosterItem& item) {
  auto menu = std::make_unique<QMenu>(this);
  // The JID and resource are copied into the actions, which look the item up again when triggered
  // instead of holding the reference.
  const std::string jid = item.Jid();
  const std::string resource = item.Resource();
  const auto add = [&](const char* key, std::function<void()> fn) {
    QAction* a = menu->addAction(QString::fromStdString(T(key)));
    a->setObjectName(key);
    connect(a, &QAction::triggered, this, std::move(fn));
    return a;
  };
  // Builds a handler that only logs the given text, used for commands this widget does not carry
  // out itself.
  const auto log = [this](std::string text) {
    return [this, text] {
      if (Log) Log(text);
    };
  };
  add("fmRoster.minstantmsg", [this, jid, resource] { list_->OnOpenChat(jid, resource); });
  add("fmRoster.memail",
      [jid] { QDesktopServices::openUrl(QUrl("mailto:" + QString::fromStdString(jid))); });
  add("fmRoster.mfile", log("send file: " + jid));
  add("fmRoster.maudio", log("voice call: " + jid));
  add("fmRoster.mvcard", log("profile card: " + jid));
  add("fmRoster.mshowhistory", log("history: " + jid));
  menu->addSeparator();
  add("fmRoster.meditname", [this, jid, resource] {
    if (TRosterItem* i = Roster().FindItemExact(jid, resource)) Roster().BeginEdit(*i);
  });
  add("fmRoster.mnubuddydel", [this, jid, resource] {
    TRosterItem* i = Roster().FindItemExact(jid, resource);
    if (!i) return;
    // The question shows the name with its formatting codes stripped and the address as the
    // gateway would display it.
    const std::string name = chat::StripFormatting(list_->ShownName(*i));
    if (Ask(T("querydelbuddy") + "\n" + name + " (" + xmpp_.GatewayDisplayJid(jid) + ")")) {
      list_->DeleteContact(jid);
    }
  });
  add("fmRoster.mresubscribe", [this, jid] { list_->Resubscribe(jid); });
  menu->addSeparator();
  add("fmRoster.mchatroom", log("chat rooms"));
  return menu;
}

std::unique_ptr<QMenu> TfmRoster::GroupMenu(TGroup& group) {
  auto menu = std::make_unique<QMenu>(this);
  const std::string name = group.Name();
  // Gateway groups get only a login or logout entry, chosen by their current online state, plus an
  // unregister entry. Other groups get create, delete and add-contact.
  if (group.IsGateway) {
    const bool online = group.GatewayOnline;
    QAction* login = menu->addAction(QString::fromStdString(T(online ? "logout" : "login")));
    connect(login, &QAction::triggered, this,
            [this, name, online] { list_->GatewayLogin(name, !online); });
    QAction* unregister = menu->addAction(QString::fromStdString(T("fmRoster.mnubuddydel")));
    connect(unregister, &QAction::triggered, this, [this, name] {
      if (Log) Log("gateway registration: " + name);
    });
    return menu;
  }
  QAction* create = menu->addAction(QString::fromStdString(T("fmRoster.mcreategroup")));
  connect(create, &QAction::triggered, this, [this] {
    if (OnCreateGroup) OnCreateGroup();
  });
  QAction* remove = menu->addAction(QString::fromStdString(T("fmRoster.mgrpdel")));
  const std::string caption = group.Caption();
  connect(remove, &QAction::triggered, this, [this, name, caption] {
    // The group is looked up again by name, and a non-empty group is refused with a warning before
    // any question is asked.
    TGroup* g = Roster().FindGroup(name);
    if (!g) return;
    if (g->ItemCount() > 0) {
      Warn(T("notemptygroup"));
      return;
    }
    if (Ask(T("querydelgroup") + ": " + caption + " ?")) list_->DeleteGroup(*g);
  });
  QAction* add = menu->addAction(QString::fromStdString(T("fmRoster.maddbuddy")));
  connect(add, &QAction::triggered, this, [this] {
    if (OnAddContact) OnAddContact();
  });
  return menu;
}

TRosterItem* TfmRoster::DraggedItem() {
  return Roster().FindItemExact(press_jid_, press_resource_);
}

void TfmRoster::StartDrag(const TRosterItem& item) {
  dragging_ = true;
  const qreal ratio = devicePixelRatioF();
  // The pixmap is sized in device pixels and tagged with the ratio, so the item paints sharply at
  // its logical size on scaled screens. A 200x40 item at ratio 2 gives 400x80 pixels.
  QPixmap picture(QSize(item.Width, item.FullHeight()) * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::white);
  QPainter p(&picture);
  view_->Painter().PaintItem(p, item, true);
  p.end();
  drag_window_ =
      new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
  drag_window_->setAttribute(Qt::WA_ShowWithoutActivating);
  drag_window_->setPixmap(picture);
  drag_window_->setWindowOpacity(kDragOpacity);
  drag_window_->resize(picture.size() / ratio);
  drag_window_->show();
}

void TfmRoster::MoveDrag(QPoint local) {
  if (!dragging_ || !drag_window_) return;
  const QPoint global = view_->mapToGlobal(local);
  // Offset 8 pixels right and down so the picture trails the pointer instead of covering it.
  drag_window_->move(global + QPoint(8, 8));
  const bool in_window = window()->frameGeometry().contains(global);
  view_->setCursor(in_window ? Qt::DragMoveCursor : Qt::ForbiddenCursor);
  // -1 above the view, 1 at or below its bottom edge, 0 inside. With a view 300 high, y = -5 gives
  // -1 and y = 300 gives 1.
  scroll_direction_ = local.y() < 0 ? -1 : local.y() >= view_->height() ? 1 : 0;
  // The timer keeps scrolling while the pointer stays outside, even without further moves.
  if (scroll_direction_ != 0 && !scroll_timer_.isActive()) scroll_timer_.start();
  if (scroll_direction_ == 0) scroll_timer_.stop();
}

void TfmRoster::AutoScroll() {
  const int step =
      list_->Detailed() ? TRosterPainter::kDetailedItemHeight : TRosterPainter::kCompactItemHeight;
  if (scroll_direction_ < 0) Roster().ScrollUp(step);
  if (scroll_direction_ > 0) Roster().ScrollDown(step);
}

void TfmRoster::EndDrag(QPoint local) {
  // Captured before the reset so that a plain click, which never started a drag, drops nothing.
  const bool was_dragging = dragging_;
  pressed_ = false;
  dragging_ = false;
  scroll_timer_.stop();
  scroll_direction_ = 0;
  view_->unsetCursor();
  if (drag_window_) delete drag_window_;
  if (!was_dragging) return;
  TRosterItem* item = DraggedItem();
  if (!item) return;
  const QPoint global = view_->mapToGlobal(local);
  // Released over the view, the contact is dropped at that row; outside the whole window, it is
  // dropped outside; over the rest of the window, nothing happens.
  if (view_->rect().contains(local)) {
    list_->DropInList(*item, local.y());
  } else if (!window()->frameGeometry().contains(global)) {
    list_->DropOutside(*item);
  }
}

}  // namespace quillet::roster
