/*
 * Builds and keeps the Qt side of each conversation. MakeChatWindow creates a conversation, its
 * file transfers, its history log and its form for a chat::TChatWindow, wires the form's
 * callbacks, and records these parts in open_ under the window's address; pages_ tracks the
 * windows as tabs and decides which one is active. WindowOpened places a new form, ShowWindow and
 * Arrived bring one forward with or without focus, and incoming messages, nudges, presences and
 * file events go to pages_ first and then to the forms. A closed form leads to a deferred
 * RemoveWindow, and WindowClosing saves the recent lines and frees the parts.
 */
#include "app/ui/chat_windows.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QScreen>
#include <QToolButton>
#include <QUrl>

#include "chat/chatfiles.h"
#include "chat/chatwindow.h"
#include "chat/conversation.h"
#include "chat/ui/chat_form.h"
#include "chat/ui/conversationview.h"

namespace quillet::app {
namespace {

// The local wall-clock time as a chat::TDateTime; it is handed to conversations and windows as
// their clock.
chat::TDateTime Now() {
  return chat::DateTimeNumber(chat::ToLocalTime(std::chrono::system_clock::now()));
}

QString Q(const std::string& s) {
  // The explicit length keeps embedded NUL bytes instead of stopping at the first one.
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

xmpp::TFontSpec InputFont(const TSettings& settings, const std::string& account) {
  xmpp::TFontSpec font;
  font.Name = settings.AccountString(account, "fontname");
  font.Size = static_cast<int>(settings.AccountInteger(account, "fontsize"));
  font.Color = static_cast<uint32_t>(settings.AccountInteger(account, "fontcolour"));
  const int64_t style = settings.AccountInteger(account, "fontstyle");
  // `fontstyle` is a bit set: 1 bold, 2 italic, 4 underline, 8 strike-out. For example, 5 gives
  // bold and underline.
  font.Bold = style & 1;
  font.Italic = style & 2;
  font.Underline = style & 4;
  font.StrikeOut = style & 8;
  return font;
}

// Only the name, size, bold, italic and colour of the input font reach the conversation's style. A
// stored colour of 0x0000FF, red in the lowest byte, becomes 0xFF0000.
chat::TConversationSettings ConversationSettings(const TSettings& settings,
                                                 const std::string& account,
                                                 const look::TLangManager& lang) {
  chat::TConversationSettings s;
  s.MyColor = static_cast<int>(settings.AccountInteger(account, "mycolor"));
  s.PeerColor = static_cast<int>(settings.AccountInteger(account, "peercolor"));
  s.ShowTimes = settings.AccountBool(account, "timestampenable");
  const xmpp::TFontSpec font = InputFont(settings, account);
  s.Font.Name = font.Name;
  s.Font.Size = font.Size;
  s.Font.Bold = font.Bold;
  s.Font.Italic = font.Italic;
  // The settings keep red in the lowest byte; the style wants 0xRRGGBB.
  s.Font.Color = uint32_t(look::GetRValue(font.Color) << 16 | look::GetGValue(font.Color) << 8 |
                          look::GetBValue(font.Color));
  s.Emoticons.Standard = settings.AccountBool(account, "smileyenable");
  s.Emoticons.Custom = settings.AccountBool(account, "customsmileyenable");
  s.OfflineText = lang.GetText("offlinemsg");
  return s;
}

// One open window's parts. The widget is freed by Qt after it closed; the rest here.
struct TProgramChats::TOpenChat {
  // Owned here and destroyed when the entry leaves open_. The form is a raw pointer that
  // WindowClosing deletes itself.
  std::unique_ptr<chat::TConversation> Conversation;
  std::unique_ptr<chat::TChatFiles> Files;
  chat::TChatForm* Form = nullptr;
  chat::THistoryLog Log;
  // The picture shown: read again only when the contact's changes.
  std::optional<std::string> PictureHash;
};

TProgramChats::TProgramChats(TCore& core, look::TSkinManager& skins,
                             const chat::TEmoticonTable& emoticons, chat::TEventList& events,
                             platform::EventLoop& loop)
    : core_(core),
      skins_(skins),
      emoticons_(emoticons),
      events_(events),
      loop_(loop),
      engine_(core.XMPP()),
      files_engine_(core),
      pages_(*this) {
  // The default confirmation is a Yes/No message box with texts taken from the language manager;
  // only Yes counts as consent.
  Ask = [this](QWidget* parent, const std::string& title_key, const std::string& text_key) {
    const look::TLangManager& lang = core_.Lang();
    return QMessageBox::question(parent, Q(lang.GetText(title_key)), Q(lang.GetText(text_key))) ==
           QMessageBox::Yes;
  };
  // Unread tabs blink while windows are open; the strip is read again with each phase.
  blink_.setInterval(static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(chat::TChatPages::kBlinkInterval)
          .count()));
  // Each phase advances the blinking in pages_ and then pushes the new tab texts to the forms.
  connect(&blink_, &QTimer::timeout, this, [this] {
    pages_.Blink();
    SyncTabs();
  });
}

TProgramChats::~TProgramChats() {
  // Runs before any member is destroyed, so the callbacks of the closing windows still find this
  // object intact.
  pages_.CloseAll();
}

std::string TProgramChats::Account() const {
  // The signed-in user name also names the settings section that every account key is read from.
  return core_.XMPP().UserName();
}

TProgramChats::TOpenChat* TProgramChats::Find(const chat::TChatWindow& window) {
  auto it = open_.find(&window);
  // nullptr for a window that is not registered, for example one that WindowClosing has already
  // erased.
  return it == open_.end() ? nullptr : it->second.get();
}

chat::TChatForm* TProgramChats::Form(const chat::TChatWindow& window) const {
  auto it = open_.find(&window);
  return it == open_.end() ? nullptr : it->second->Form;
}

chat::TChatForm* TProgramChats::FindForm(const std::string& jid, const std::string& resource) {
  // Passes false where Open passes true to FindOrCreateChat.
  chat::TChatWindow* window = pages_.FindOrCreateChat(jid, resource, false);
  return window ? Form(*window) : nullptr;
}

chat::TChatForm* TProgramChats::FrontForm() {
  // Prefers the active tab's form when it is visible, then the first visible form in page order,
  // and otherwise returns nullptr.
  const int active = pages_.ActiveIndex();
  if (active >= 0)
    if (chat::TChatForm* form = Form(pages_.Window(static_cast<size_t>(active)));
        form && form->isVisible())
      return form;
  for (size_t i = 0; i < pages_.Count(); ++i)
    if (chat::TChatForm* form = Form(pages_.Window(i)); form && form->isVisible()) return form;
  return nullptr;
}

std::unique_ptr<chat::TChatWindow> TProgramChats::MakeChatWindow(const std::string& jid,
                                                                 const std::string& resource) {
  look::TSkinData* skin = skins_.Skin();
  // Without a skin no window is made, and the caller receives nullptr.
  if (!skin) return nullptr;
  const TSettings& settings = core_.Settings();
  const std::string account = Account();
  look::TLangManager& lang = core_.Lang();

  // The lambdas below capture raw pointers to these parts (`raw`, `form`, `&w`, `&files`). They
  // stay valid while the entry remains in open_ and the caller keeps the returned window.
  auto chat = std::make_unique<TOpenChat>();
  chat->Conversation = std::make_unique<chat::TConversation>(*skin, emoticons_, Now);
  chat::TConversation& conversation = *chat->Conversation;
  conversation.Settings = ConversationSettings(settings, account, lang);

  // The recent conversation heads the new window; the history log takes every new block.
  const std::filesystem::path& dir = core_.UserDir();
  auto note = [this](const std::string& text) { core_.Console().Log(text); };
  // Without a user folder there is neither recent history nor a history log.
  if (!dir.empty()) {
    chat::TRecent recent = chat::LoadRecent(chat::RecentFile(dir, jid), note);
    if (!recent.Lines.empty()) {
      conversation.AddViewLines(
          chat::RecentViewLines(recent.Lines, skin->FindTemplate("historyline0").value_or(""),
                                lang.GetText("chathistorylink")));
      // The lines are kept on the conversation as well, so WindowClosing can save them back.
      conversation.SetRecentLines(std::move(recent.Lines));
    }
    if (settings.AccountBool(account, "historyenable")) {
      chat->Log = chat::THistoryLog(note);
      chat->Log.OpenHistoryLog(
          dir, jid, chat::ToLocalTime(std::chrono::system_clock::now()),
          chat::TLogTexts::From(skin->FindTemplate("logheader").value_or(""), lang));
    }
  }
  // The object stays at this address after the unique_ptr moves into open_, so the pointer
  // captured below remains usable.
  TOpenChat* raw = chat.get();
  conversation.OnHistoryLine = [raw](const std::string& block) {
    if (raw->Log.IsOpen()) raw->Log.Append(block);
  };

  // Not owned by a smart pointer: WindowClosing deletes it explicitly.
  auto* form = new chat::TChatForm(skins_, lang, conversation);
  chat->Form = form;
  auto window = std::make_unique<chat::TChatWindow>(jid, resource, conversation, *form, engine_,
                                                    lang, loop_, platform::SteadyClock::Instance());
  chat::TChatWindow& w = *window;
  form->SetWindow(&w);
  chat->Files = std::make_unique<chat::TChatFiles>(w, conversation, files_engine_, *skin, lang);
  chat::TChatFiles& files = *chat->Files;
  w.Files = &files;
  // Transfer pictures in the view get their progress from this window's file transfers.
  form->View()->SetResolver(chat::ConversationImages(
      skins_, emoticons_,
      [&files](std::string_view sid) { return files.Progress(std::string(sid)); }));
  // A progress change redraws only the image named "*transfer" followed by the transfer's sid.
  files.OnProgress = [form](const std::string& sid) {
    form->View()->ImageChanged("*transfer" + sid);
  };
  files.OnOfferPopup = [this, &w](const std::string&) {
    chat::TChatForm* f = Form(w);
    // The pop-up is shown only when a Popup handler is set and the form is not the active window.
    if (Popup && f && !f->isActiveWindow()) Popup(w.Jid(), w.Resource(), "filesent");
  };
  form->OnSendFiles = [&files](const std::vector<std::string>& paths) { files.SendFiles(paths); };
  form->OnPasteFiles = [&files](const std::vector<std::string>& paths) { files.SendPasted(paths); };
  w.Settings.OfflineMsgWarning = settings.AccountBool(account, "offlinemsgwarning");
  w.Settings.NudgeEnabled = settings.AccountBool(account, "nudgeenable");
  w.Settings.Font = InputFont(settings, account);
  w.ClientConnected = [this] { return ClientConnected(); };
  w.LocalNow = Now;
  w.OwnNick = [this] { return core_.Settings().AccountName(Account()); };
  w.Events = &events_;
  w.CreatedAt = Now();
  w.OnOfflineWarningChanged = [this](bool warn) {
    // Written at once, without deferring the save.
    core_.Settings().Ini().WriteBool(Account(), "offlinemsgwarning", warn);
  };
  form->ApplyFont(w.Settings.Font);
  form->SetAvatarLayout(static_cast<int>(settings.AccountInteger(account, "avatartopsize")),
                        static_cast<int>(settings.AccountInteger(account, "avatarbottomsize")),
                        settings.AccountBool(account, "showchatavatar"));
  if (OwnPicture) form->SetOwnPicture(OwnPicture());
  // The JID is captured by value; `w` is captured by reference and is valid only while the window
  // lives.
  form->OnAddContact = [this, jid] {
    if (OnAddContact) OnAddContact(jid);
  };
  form->OnHistory = [this, jid] {
    if (OnHistory) OnHistory(jid);
  };
  form->OnEmoticons = [this, form] {
    if (OnEmoticons) OnEmoticons(*form);
  };
  form->OnCall = [this, &w] {
    if (OnCall) OnCall(w.FullJid());
  };
  form->OnClip = [this, &w] {
    if (OnClip) OnClip(w.FullJid());
  };
  form->OnLink = [this, raw, &w](const std::string& href) { Link(*raw, w.Jid(), href); };
  form->OnActivation = [this, &w, form](bool active) {
    // A tab hidden behind the one shown is not read by becoming the active window.
    if (active && form->isVisible() && !form->isMinimized()) {
      pages_.ActivateWindow(w);
      SyncTabs();
    } else if (pages_.Count() && &pages_.Window(std::max(0, pages_.ActiveIndex())) == &w) {
      w.Deactivated();
    }
  };
  form->OnSwitchTab = [this](bool forward) {
    pages_.SwitchTab(forward);
    // After switching, the new active tab is shown and takes the focus.
    if (pages_.ActiveIndex() >= 0) ShowWindow(pages_.Window(pages_.ActiveIndex()), true);
  };
  form->OnTabSelected = [this](int index) {
    if (index >= 0 && static_cast<size_t>(index) < pages_.Count())
      ShowWindow(pages_.Window(static_cast<size_t>(index)), true);
  };
  form->CanClose = [this, &files, form] {
    // Closing goes ahead at once when no transfer is running. Otherwise answering No keeps the
    // window open, and Yes breaks every transfer first.
    if (files.ActiveCount() == 0) return true;
    if (!Ask(form, "confirm", "transferactive")) return false;
    files.BreakAll();
    return true;
  };
  form->OnClosed = [this, &w] {
    // After the close event: the registry frees the window and its parts.
    QTimer::singleShot(0, this, [this, window = &w] {
      TOpenChat* chat = Find(*window);
      if (!chat) return;
      // The place is read before RemoveWindow, after which the window and its parts are freed.
      const QRect place = chat->Form->geometry();
      pages_.RemoveWindow(*window);
      // In one-window mode the tab that takes its place comes up where it was.
      if (pages_.OneWindow && pages_.ActiveIndex() >= 0) {
        chat::TChatWindow& next = pages_.Window(static_cast<size_t>(pages_.ActiveIndex()));
        if (chat::TChatForm* form = Form(next); form && !form->isVisible()) {
          form->setGeometry(place);
          ShowWindow(next, true);
        }
      }
      SyncTabs();
    });
  };
  // Related values wait for the last one: one replacement of the settings file for all.
  form->OnAvatarLayout = [this](int top, int bottom, bool shown) {
    TIniFile& ini = core_.Settings().Ini();
    const std::string account = Account();
    ini.WriteInteger(account, "avatartopsize", top, TIniFile::TSave::Later);
    ini.WriteInteger(account, "avatarbottomsize", bottom, TIniFile::TSave::Later);
    ini.WriteBool(account, "showchatavatar", shown);
  };
  form->OnBoundsChanged = [this](QRect r) {
    TIniFile& ini = core_.Settings().Ini();
    ini.WriteInteger(kMessengerSection, "chatleft", r.left(), TIniFile::TSave::Later);
    ini.WriteInteger(kMessengerSection, "chattop", r.top(), TIniFile::TSave::Later);
    ini.WriteInteger(kMessengerSection, "chatwidth", r.width(), TIniFile::TSave::Later);
    // This height write is the one that saves, and it saves the three deferred values with it.
    ini.WriteInteger(kMessengerSection, "chatheight", r.height());
  };
  // Registered before Refresh, which uses Find to store the picture hash.
  open_[&w] = std::move(chat);
  Refresh(w, *form);
  return window;
}

void TProgramChats::WindowOpened(chat::TChatWindow& window) {
  chat::TChatForm* form = Form(window);
  if (!form) return;
  // The first open window starts the blinking; WindowClosing stops it once open_ is empty.
  if (!blink_.isActive()) blink_.start();
  // Read again on every opening, so a change to the setting applies to the next window opened.
  pages_.OneWindow = core_.Settings().AccountBool(Account(), "msginonewindow");
  // In one-window mode a new tab takes the place of the window shown; else the stored bounds.
  chat::TChatForm* shown = nullptr;
  for (size_t i = 0; i < pages_.Count(); ++i) {
    chat::TChatForm* f = Form(pages_.Window(i));
    // When several other forms are visible, the last one in page order is used.
    if (f && f != form && f->isVisible()) shown = f;
  }
  if (pages_.OneWindow && shown) {
    form->setGeometry(shown->geometry());
  } else {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen a 1024 x 768 area is assumed. The stored position is relative to
    // the available area, so with an area top of 24 and r.Top = 315 the form is placed at y = 339.
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const TRect r = core_.Settings().ChatGeometry(area.width(), area.height());
    form->setGeometry(QRect(area.left() + r.Left, area.top() + r.Top, r.Width, r.Height));
  }
  SyncTabs();
}

void TProgramChats::WindowClosing(chat::TChatWindow& window) {
  auto it = open_.find(&window);
  if (it == open_.end()) return;
  TOpenChat& chat = *it->second;
  // Recent lines are saved only when there is a user folder and something to save.
  if (!core_.UserDir().empty() && !chat.Conversation->RecentLines().empty()) {
    chat::SaveRecent(chat::RecentFile(core_.UserDir(), window.Jid()),
                     chat.Conversation->RecentLines(),
                     [this](const std::string& text) { core_.Console().Log(text); });
  }
  window.Files = nullptr;
  if (chat.Form) {
    // The form is detached from the window and its callbacks are cleared before it is deleted, so
    // nothing it does while being destroyed reaches the window or this entry.
    chat.Form->SetWindow(nullptr);
    chat.Form->View()->Attach(nullptr);
    chat.Form->OnClosed = nullptr;
    chat.Form->CanClose = nullptr;
    chat.Form->OnActivation = nullptr;
    // Freed now, never later: the skins it is painted by may go right after (the program
    // ends). Windows close from a timer after their close event, never from inside it.
    delete chat.Form;
    chat.Form = nullptr;
  }
  // Erasing frees the conversation, the file transfers and the history log.
  open_.erase(it);
  // No window, no blinking: the program sleeps between events.
  if (open_.empty()) blink_.stop();
}

void TProgramChats::SyncTabs() {
  std::vector<std::string> texts;
  if (pages_.StripShown())
    for (size_t i = 0; i < pages_.Count(); ++i) texts.push_back(pages_.TabText(i));
  const int active = pages_.ActiveIndex();
  for (size_t i = 0; i < pages_.Count(); ++i) {
    chat::TChatForm* form = Form(pages_.Window(i));
    if (!form) continue;
    // Only the active page's form gets the tab texts; every other form gets an empty list together
    // with the active index.
    form->SetTabs(static_cast<int>(i) == active ? texts : std::vector<std::string>{}, active);
  }
}

void TProgramChats::ShowWindow(chat::TChatWindow& window, bool activate) {
  chat::TChatForm* form = Form(window);
  if (!form) return;
  chat::TChatForm* previous = nullptr;
  // The previous active form is taken before ActivateWindow can change the active index.
  if (pages_.ActiveIndex() >= 0) previous = Form(pages_.Window(pages_.ActiveIndex()));
  if (activate) pages_.ActivateWindow(window);
  if (pages_.OneWindow) {
    // The tab takes the place of the window shown before, which hides.
    if (previous && previous != form && previous->isVisible()) {
      form->setGeometry(previous->geometry());
    }
    for (size_t i = 0; i < pages_.Count(); ++i) {
      chat::TChatForm* other = Form(pages_.Window(i));
      // In one-window mode every other form whose page pages_ does not report as visible is
      // hidden.
      if (other && other != form && !pages_.Visible(i)) other->hide();
    }
  }
  // A minimized form is restored first, because show alone would leave it minimized.
  if (form->isMinimized()) form->showNormal();
  form->show();
  if (activate) {
    form->raise();
    form->activateWindow();
    form->FocusInput();
  }
  SyncTabs();
}

chat::TChatForm* TProgramChats::Open(const std::string& jid, const std::string& resource) {
  // Creates the window when none exists yet; nullptr when that fails.
  chat::TChatWindow* window = pages_.FindOrCreateChat(jid, resource, true);
  if (!window) return nullptr;
  ShowWindow(*window, true);
  return Form(*window);
}

void TProgramChats::Arrived(chat::TChatWindow& window, const char* popup_key) {
  chat::TChatForm* form = Form(window);
  if (!form) return;
  // Taken before anything is shown, so a window that this call brings up still counts as not in
  // front.
  const bool in_front = form->isVisible() && form->isActiveWindow();
  if (!form->isVisible()) {
    bool tab_of_shown = false;
    for (size_t i = 0; i < pages_.Count() && pages_.OneWindow; ++i) {
      chat::TChatForm* other = Form(pages_.Window(i));
      if (other && other != form && other->isVisible()) tab_of_shown = true;
    }
    // A new conversation comes up without taking the focus; in one-window mode it waits
    // as a tab of the window shown.
    if (!tab_of_shown) {
      form->setAttribute(Qt::WA_ShowWithoutActivating);
      form->show();
      form->setAttribute(Qt::WA_ShowWithoutActivating, false);
      // Becomes the active page only when no page is active.
      if (pages_.ActiveIndex() < 0) pages_.ActivateWindow(window);
    }
  }
  if (!in_front) {
    // Whenever the form was not in front, the taskbar is alerted; a pop-up follows only when a key
    // is given and a Popup handler is set.
    QApplication::alert(form);
    if (popup_key && Popup) Popup(window.Jid(), window.Resource(), popup_key);
  }
  SyncTabs();
}

void TProgramChats::ChatMessage(const xmpp::TXMPPMessageRec& message) {
  // Tells pages_ whether any window of the program has focus before it handles the message.
  pages_.AppActive = QApplication::activeWindow() != nullptr;
  pages_.ChatMessage(message);
  if (chat::TChatWindow* window = pages_.FindFor(message.Jid, message.Resource))
    Arrived(*window, window->NothingSaid() ? "notifymsgin" : nullptr);
}

void TProgramChats::Nudge(const std::string& jid, const std::string& resource) {
  pages_.AppActive = QApplication::activeWindow() != nullptr;
  // Showing the nudge ends the nothing-said state the pop-up asks about.
  const chat::TChatWindow* before = pages_.FindFor(jid, resource);
  // The state is read before pages_.Nudge changes it. A window that does not exist yet counts as
  // nothing said.
  const bool nothing_said = !before || before->NothingSaid();
  pages_.Nudge(jid, resource);  // opens the window when none is
  if (chat::TChatWindow* window = pages_.FindFor(jid, resource))
    Arrived(*window, nothing_said ? "nugdesent" : nullptr);
}

void TProgramChats::ChatState(const std::string& jid, const std::string& resource,
                              xmpp::TChatStates state) {
  pages_.ChatState(jid, resource, state);
}

void TProgramChats::PresenceChanged(const xmpp::TXMPPPresenceRec& presence) {
  auto concerned = [&](const chat::TChatWindow& w) {
    // A window without a resource follows every resource of the JID; one with a resource follows
    // only that resource.
    return w.Jid() == presence.Jid && (w.Resource().empty() || w.Resource() == presence.Resource);
  };
  // The list's picture and name first; the presence itself has the last word on the status.
  for (size_t i = 0; i < pages_.Count(); ++i)
    if (chat::TChatForm* form = Form(pages_.Window(i)); form && concerned(pages_.Window(i)))
      Refresh(pages_.Window(i), *form);
  pages_.PresenceChanged(presence);
  for (size_t i = 0; i < pages_.Count(); ++i)
    if (chat::TChatForm* form = Form(pages_.Window(i)); form && concerned(pages_.Window(i)))
      form->SetContactStatus(pages_.Window(i).Show(), presence.Status);
}

void TProgramChats::Refresh(chat::TChatWindow& w, chat::TChatForm& form) {
  // Without a Contact source nothing is refreshed.
  if (!Contact) return;
  const TChatContact contact = Contact(w.Jid(), w.Resource());
  w.SetContactInfo(contact.Name, contact.StatusText,
                   static_cast<xmpp::TXMPPShowType>(contact.Show));
  form.SetContactStatus(contact.Show, contact.StatusText);
  if (TOpenChat* chat = Find(w); chat && chat->PictureHash != contact.PictureHash) {
    chat->PictureHash = contact.PictureHash;
    // An empty hash, or no ContactPicture handler, shows a null image.
    form.SetContactPicture(contact.PictureHash.empty() || !ContactPicture
                               ? QImage()
                               : ContactPicture(contact.PictureHash));
  }
  // Adding a contact is for addresses not in the list.
  form.AddContactButton()->setEnabled(!contact.Listed);
}

void TProgramChats::ContactsChanged() {
  // Refreshes every form that has a page, whether or not it is visible.
  for (size_t i = 0; i < pages_.Count(); ++i)
    if (chat::TChatForm* form = Form(pages_.Window(i))) Refresh(pages_.Window(i), *form);
}

void TProgramChats::FileStatus(const std::string& jid, const std::string& resource,
                               const std::string& sid, int64_t value) {
  pages_.FileStatus(jid, resource, sid, value);
}

void TProgramChats::FileOffered(const std::string& jid, const std::string& resource,
                                const std::string& sid, const std::string& filename, int64_t size) {
  pages_.FileOffered(jid, resource, sid, filename, size);
  if (chat::TChatWindow* window = pages_.FindFor(jid, resource)) {
    chat::TChatForm* form = Form(*window);
    // The offer's window comes up as a message's does; its pop-up came from the offer.
    if (form && !form->isVisible()) Arrived(*window, nullptr);
  }
}

void TProgramChats::Link(TOpenChat& chat, const std::string& jid, const std::string& href) {
  chat::TChatForm* form = chat.Form;
  auto ask_link = [&] { return Ask(form, "warning", "linkdanger"); };
  // The file transfers get the first chance at the link; when they handle it, nothing else
  // happens.
  if (chat.Files && chat.Files->Link(href)) return;
  if (href == "#history") {
    if (OnHistory) OnHistory(jid);
  } else if (href.starts_with("#url")) {
    // Opens the rest of the link after "#url" as a URL, but only after the user confirms the
    // warning.
    if (ask_link()) QDesktopServices::openUrl(QUrl(Q(href.substr(4))));
  } else if (href.starts_with("#*f")) {
    // Opens the local file after "#*f", also only after confirmation.
    if (ask_link()) QDesktopServices::openUrl(QUrl::fromLocalFile(Q(href.substr(3))));
  } else if (href.starts_with("#*m")) {
    // The folder holding the file.
    const std::filesystem::path file(href.substr(3));
    // The containing folder opens without asking.
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(file.parent_path().string())));
  } else {
    // Any other link is only logged.
    core_.Console().Log("conversation link: " + href);
  }
}

}  // namespace quillet::app
