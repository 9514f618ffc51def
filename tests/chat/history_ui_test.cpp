// The History page and the history browser on Qt's offscreen platform, over an events file
// and history months written by the real logs in a temporary folder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>
#include <QTreeWidget>

#include "chat/chatlog.h"
#include "chat/ui/chatlog_window.h"
#include "chat/ui/history_window.h"
#include "fixtures/process.h"
#include "qt_app.h"

namespace quillet::chat {
namespace {

namespace fs = std::filesystem;

double At(const TLocalTime& t) {
  return DateTimeNumber(t);
}

// Each test gets its own temporary folder, skin and language manager. Members initialise in
// declaration order, so dir exists before lang reads its path, and setup runs after both.
struct HistoryUiTest : ::testing::Test {
  // Runs as a member initialiser so the Qt application, colour scheme 0 and English are ready
  // before any widget in the test body is built.
  struct Setup {
    Setup(look::TSkinManager& skins, look::TLangManager& lang) {
      testing::QtApp();
      skins.ApplySkinColor(0);
      lang.SetLanguage("English");
    }
  };
  fixtures::TempDir dir{"history_ui"};
  look::TSkinManager skins;
  look::TLangManager lang{dir.path()};
  Setup setup{skins, lang};

  // One conversation logged on `day`, as a chat window writes it.
  void Log(const std::string& jid, const TLocalTime& day, const std::string& block) {
    THistoryLog log;
    ASSERT_TRUE(
        log.OpenHistoryLog(dir.path(), jid, day, TLogTexts::From("<b>%logfile%%talk%</b>", lang)));
    ASSERT_TRUE(log.Append(block));
  }
  // The events saved to events.log and read back, as at login.
  void WriteEvents(const std::vector<TEvent>& rows) {
    TEventList list;
    for (const TEvent& e : rows) list.AddEvent(e.Typ, e.JabberId, e.Message, e.UsrName, e.Date);
    ASSERT_TRUE(list.SaveEvents(EventsFile(dir.path())));
    events.LoadEvents(EventsFile(dir.path()), At({2026, 12, 13, 12}), 365);
  }
  // Reads the row texts from top to bottom.
  std::vector<std::string> Names(const TfmHistory& page) const {
    std::vector<std::string> names;
    for (int i = 0; i < page.Rows()->count(); ++i)
      names.push_back(page.Rows()->item(i)->text().toStdString());
    return names;
  }
  // The page under test is built on this list, which WriteEvents fills.
  TEventList events;
};

// The days are out of order: 3 November, 13 December, then 1 December. Newest first therefore
// gives kDay2, kDay3, kDay1.
const TLocalTime kDay1{2026, 11, 3, 10, 15, 0}, kDay2{2026, 12, 13, 9, 30, 0},
    kDay3{2026, 12, 1, 18, 0, 0};

TEST_F(HistoryUiTest, RowsFromTheEventsFileNewestFirstAndSearch) {
  WriteEvents({{0, At(kDay1), etChat, "ann@example.org", "Ann", "see you"},
               {0, At(kDay2), etFileSent, "bob@example.org", "", "/home/me/report.pdf"},
               {0, At(kDay3), etCall, "cy@example.org", "Cy", "Outgoing call"}});
  TfmHistory page(skins, lang, events);
  page.resize(260, 400);
  page.show();
  // ListShown is true when the rows, not the empty page, are showing.
  ASSERT_TRUE(page.ListShown());
  // No name: the JID stands in.
  EXPECT_EQ(Names(page), (std::vector<std::string>{"bob@example.org", "Cy", "Ann"}));
  EXPECT_EQ(page.EmptyPage()->isVisible(), false);
  EXPECT_EQ(page.Search()->placeholderText().toStdString(), "Search history...");

  struct Case {
    const char* search;
    std::vector<std::string> names;
  };
  // The search ignores case and matches the message, the file path, the language text of file rows
  // and the JID. An empty search brings every row back.
  const Case cases[] = {
      {"SEE", {"Ann"}},
      {"report", {"bob@example.org"}},
      {"sent file", {"bob@example.org"}},  // the file rows' language text
      {"example.org", {"bob@example.org", "Cy", "Ann"}},
      {"nobody", {}},
      {"", {"bob@example.org", "Cy", "Ann"}},
  };
  for (const Case& c : cases) {
    // Clearing first makes each search stand alone instead of extending the previous text.
    page.Search()->clear();
    QTest::keyClicks(page.Search(), c.search);
    EXPECT_EQ(Names(page), c.names) << c.search;
    EXPECT_TRUE(page.ListShown()) << c.search;  // a search finding nothing is not "no log"
  }
}

TEST_F(HistoryUiTest, FilterMenuHidesKinds) {
  WriteEvents({{0, At(kDay1), etChat, "ann@example.org", "Ann", "hi"},
               {0, At(kDay2), etFileReceived, "bob@example.org", "Bob", "/tmp/x"},
               {0, At(kDay3), etRoom, "room@conf.example.org", "Room", "hello all"}});
  TfmHistory page(skins, lang, events);
  QMenu menu;
  page.FillFilterMenu(menu);
  const QList<QAction*> actions = menu.actions();
  // Four items cover the event kinds: Chat covers chats and rooms, and File transfer covers both
  // directions.
  ASSERT_EQ(actions.size(), 4);
  std::vector<std::string> texts;
  for (QAction* a : actions) {
    EXPECT_TRUE(a->isCheckable() && a->isChecked());
    texts.push_back(a->text().toStdString());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Chat", "File transfer", "Video call", "Voice call"}));
  actions[0]->trigger();  // chats and rooms off
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Bob"}));
  // With file transfer also off, none of the three events remains.
  actions[1]->trigger();
  EXPECT_TRUE(Names(page).empty());
  // Turning chat back on returns the room and chat rows, newest first, while the file row stays
  // hidden.
  actions[0]->trigger();
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Room", "Ann"}));
  // A menu filled again shows the state kept by the page.
  QMenu again;
  page.FillFilterMenu(again);
  EXPECT_TRUE(again.actions()[0]->isChecked());
  EXPECT_FALSE(again.actions()[1]->isChecked());
}

// On a file row, the lower, message line acts as a link: hovering shows a pointing hand and
// clicking calls OpenFolder. A chat message that looks like a path does not.
TEST_F(HistoryUiTest, FileRowsMessageLineShowsTheFolder) {
  WriteEvents({{0, At(kDay1), etChat, "ann@example.org", "Ann", "/not/a/file"},
               {0, At(kDay2), etFileReceived, "bob@example.org", "Bob", "/home/me/x.pdf"}});
  TfmHistory page(skins, lang, events);
  std::vector<std::string> opened;
  // OpenFolder is replaced so clicks are recorded instead of opening anything.
  page.OpenFolder = [&](const std::string& path) { opened.push_back(path); };
  page.resize(260, 300);
  page.show();
  QWidget* viewport = page.Rows()->viewport();
  // Row 0 is the file row because kDay2 is newer than kDay1.
  const QRect file = page.Rows()->visualItemRect(page.Rows()->item(0));
  const QRect chat = page.Rows()->visualItemRect(page.Rows()->item(1));
  struct Case {
    QPoint at;
    Qt::CursorShape cursor;
    size_t opened;
  };
  // opened accumulates across the cases, so only the first click adds an entry and every later
  // case still expects 1.
  const Case cases[] = {
      {{file.center().x(), file.bottom() - 4}, Qt::PointingHandCursor, 1},
      {{file.center().x(), file.top() + 4}, Qt::ArrowCursor, 1},  // the name line selects
      {{chat.center().x(), chat.bottom() - 4}, Qt::ArrowCursor, 1},
  };
  for (const Case& c : cases) {
    QTest::mouseMove(viewport, c.at);
    EXPECT_EQ(viewport->cursor().shape(), c.cursor) << c.at.y();
    QTest::mouseClick(viewport, Qt::LeftButton, {}, c.at);
    EXPECT_EQ(opened.size(), c.opened) << c.at.y();
  }
  // OpenFolder receives the stored message path itself.
  EXPECT_EQ(opened, (std::vector<std::string>{"/home/me/x.pdf"}));
}

TEST_F(HistoryUiTest, NoEventsShowsTheSkinsEmptyPageWithLinks) {
  TfmHistory page(skins, lang, events);
  std::vector<TEventLink> links;
  // OnLink collects the links parsed from the empty page's anchors.
  page.OnLink = [&](TEventLink l) { links.push_back(l); };
  page.show();
  EXPECT_FALSE(page.ListShown());
  const QString html = page.EmptyPage()->toHtml();
  EXPECT_TRUE(html.contains("There is no log file present"));
  EXPECT_TRUE(html.contains("#set"));
  EXPECT_TRUE(html.contains("#cht"));
  emit page.EmptyPage()->anchorClicked(QUrl("#hlp"));
  // Only "#hlp" maps to a link; the outside URL yields nothing, so links holds one entry.
  emit page.EmptyPage()->anchorClicked(QUrl("https://example.org/"));
  EXPECT_EQ(links, (std::vector<TEventLink>{TEventLink::Help}));
  // The first event replaces the page by the rows.
  page.AddEvent(etChat, "ann@example.org/home", "<b>hi</b> &amp; bye", "Ann", At(kDay2));
  EXPECT_TRUE(page.ListShown());
  ASSERT_EQ(page.Shown().size(), 1u);
  // The row keeps the message as plain text: the tags are dropped and &amp; is decoded.
  EXPECT_EQ(page.Shown()[0]->Message, "hi & bye");
  // Many more: the row chosen stays chosen while the list grows under it.
  page.Rows()->setCurrentRow(0);
  for (int i = 1; i <= 40; ++i)
    page.AddEvent(etCall, "bob@example.org", "Incoming call", "Bob", At(kDay2) + i);
  ASSERT_EQ(page.Rows()->count(), 41);
  // The 40 newer events go above it, so the first row moves from index 0 to 40 and is still
  // current.
  EXPECT_EQ(page.Rows()->currentRow(), 40);
  EXPECT_EQ(page.Rows()->currentItem()->text().toStdString(), "Ann");
}

TEST_F(HistoryUiTest, RowOpensTheBrowserOnItsMonthAndDay) {
  std::string long_day;
  // Eighty paragraphs make 1 December long enough that 13 December starts below the first screen,
  // so showing it has to scroll.
  for (int i = 0; i < 80; ++i) long_day += "<p>line " + std::to_string(i) + "</p>";
  Log("ann@example.org", kDay3, "<p>first of december</p>" + long_day);
  Log("ann@example.org", kDay2, "<p>thirteenth</p>");
  Log("ann@example.org", kDay1, "<p>november</p>");
  // The name "an" is a prefix of "ann", so each JID must open its own file and never the other's.
  Log("an@example.org", kDay2, "<p>not ann</p>");
  WriteEvents({{0, At(kDay1), etChat, "ann@example.org", "Ann", "november"},
               {0, At(kDay2), etChat, "ann@example.org", "Ann", "thirteenth"},
               {0, At(kDay2), etChat, "an@example.org", "An", "not ann"}});
  TfmHistory page(skins, lang, events);
  TfmChatLog browser(skins, lang, dir.path());
  page.OnShowHistory = [&](const std::string& jid, double date) { browser.OpenOn(jid, date); };
  page.resize(260, 400);
  page.show();

  struct Case {
    int row;  // newest first
    fs::path file;
    std::string day;
  };
  // Each case gives a row index in newest-first order, the month file it must open and the day to
  // select. The cases go from oldest to newest, so every click changes the file.
  const Case cases[] = {
      {2, HistoryFile(dir.path(), "ann@example.org", 2026, 11), "2026-11-03"},
      {1, HistoryFile(dir.path(), "an@example.org", 2026, 12), "2026-12-13"},
      {0, HistoryFile(dir.path(), "ann@example.org", 2026, 12), "2026-12-13"},
  };
  for (const Case& c : cases) {
    const QRect r = page.Rows()->visualItemRect(page.Rows()->item(c.row));
    // A single click selects the row, then the double click opens the browser through
    // OnShowHistory.
    QTest::mouseClick(page.Rows()->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(page.Rows()->viewport(), Qt::LeftButton, {}, r.center());
    EXPECT_EQ(browser.OpenedFile(), c.file) << c.row;
    ASSERT_NE(browser.Days()->currentItem(), nullptr) << c.row;
    // Day items begin with the date in slashes, so "2026-12-13" is compared as "2026/12/13".
    EXPECT_EQ(browser.Days()->currentItem()->text().left(10).toStdString(),
              c.day.substr(0, 4) + "/" + c.day.substr(5, 2) + "/" + c.day.substr(8, 2));
    // The label ends with the file name without its extension.
    EXPECT_TRUE(browser.OpenLabel()->text().endsWith(QString::fromStdString(c.file.stem())));
  }
  // December's second day is below the first: the view scrolls to it, and back up for the
  // first.
  QScrollBar* scroll = browser.View()->verticalScrollBar();
  // After the last case the browser shows the December file on the 13th.
  const int thirteenth = scroll->value();
  // A scroll value larger than the viewport height shows the view moved past its first screen.
  EXPECT_GT(thirteenth, browser.View()->viewport()->height());
  ASSERT_TRUE(browser.ShowDay("2026-12-01"));
  EXPECT_LE(scroll->value(), 10);  // the document's margin
  // A date with no session in the open month returns false.
  EXPECT_FALSE(browser.ShowDay("2026-12-02"));
  // The view shows the right month's text.
  EXPECT_TRUE(browser.View()->toPlainText().contains("thirteenth"));
  // The other JID's file was opened earlier, but its text has been replaced.
  EXPECT_FALSE(browser.View()->toPlainText().contains("not ann"));

  // Escape closes the browser.
  browser.activateWindow();
  // The key press below reaches the tree only once the window is active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&browser));
  QTest::keyClick(browser.Tree(), Qt::Key_Escape);
  EXPECT_FALSE(browser.isVisible());

  // The keyboard: Down from the search box to the rows, Enter opens.
  browser.hide();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  page.Search()->setFocus();
  QTest::keyClick(page.Search(), Qt::Key_Down);
  EXPECT_TRUE(page.Rows()->hasFocus());
  // End moves to the last row, the November event, so Return opens cases[0]'s file.
  QTest::keyClick(page.Rows(), Qt::Key_End);
  QTest::keyClick(page.Rows(), Qt::Key_Return);
  EXPECT_TRUE(browser.isVisible());
  EXPECT_EQ(browser.OpenedFile(), cases[0].file);
}

TEST_F(HistoryUiTest, BrowserListsAYearOfFoldersAndSearchesTheMonth) {
  // The ann logs fall in months 1, 4, 7 and 10 of 2025, and bob adds two days in April.
  for (int month = 1; month <= 12; month += 3)
    Log("ann@example.org", {2025, month, 2, 8, 0, 0}, "<p>month " + std::to_string(month) + "</p>");
  Log("bob@example.org", {2025, 4, 9, 8, 0, 0}, "<p>Bob in spring</p>");
  Log("bob@example.org", {2025, 4, 20, 8, 0, 0}, "<p>again, SPRING</p>");
  TfmChatLog browser(skins, lang, dir.path());
  browser.show();
  QTreeWidget* tree = browser.Tree();
  std::vector<std::string> tops;
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    tops.push_back(tree->topLevelItem(i)->text(0).toStdString());
  // Month folders are labelled "Mon YYYY" in date order, and "Search for more" always comes last.
  EXPECT_EQ(tops, (std::vector<std::string>{"Jan 2025", "Apr 2025", "Jul 2025", "Oct 2025",
                                            "Search for more"}));
  QTreeWidgetItem* april = tree->topLevelItem(1);
  EXPECT_TRUE(april->isExpanded());
  ASSERT_EQ(april->childCount(), 2);
  EXPECT_EQ(april->child(1)->text(0).toStdString(), "bob@example.org");

  // The keyboard: select the file and press Enter.
  tree->setFocus();
  tree->setCurrentItem(april->child(1));
  QTest::keyClick(tree, Qt::Key_Return);
  EXPECT_EQ(browser.OpenedFile(), HistoryFile(dir.path(), "bob@example.org", 2025, 4));
  ASSERT_EQ(browser.Days()->count(), 2);
  EXPECT_EQ(browser.Days()->item(1)->text().toStdString(), "2025/04/20 08:00:00");

  // FindText is case-insensitive and walks forward through the matches; FindText(true) steps back
  // to the previous one.
  browser.SearchEdit()->setText("Spring");
  EXPECT_TRUE(browser.FindText());
  EXPECT_EQ(browser.View()->textCursor().selectedText().toStdString(), "spring");
  EXPECT_TRUE(browser.FindText());
  EXPECT_EQ(browser.View()->textCursor().selectedText().toStdString(), "SPRING");
  EXPECT_TRUE(browser.FindText(true));
  EXPECT_EQ(browser.View()->textCursor().selectedText().toStdString(), "spring");
  browser.SearchEdit()->setText("december");
  // A word that is not in the open month returns false.
  EXPECT_FALSE(browser.FindText());

  // "Search for more" opens what the file dialog gives; an unreadable file says so.
  browser.ChooseFile = [&] { return dir.path() / "missing.htm"; };
  tree->setCurrentItem(tree->topLevelItem(4));
  QTest::keyClick(tree, Qt::Key_Return);
  EXPECT_EQ(browser.View()->toPlainText().toStdString(), "There is no log file!");
  EXPECT_EQ(browser.Days()->count(), 0);

  // Another account without history: only "Search for more".
  browser.SetUserDir(dir.path() / "other");
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0).toStdString(), "Search for more");
  EXPECT_TRUE(browser.OpenedFile().empty());
}

TEST_F(HistoryUiTest, BrowserLoadsOnlyTheSkinsPictures) {
  TfmChatLog browser(skins, lang, dir.path());
  // Names starting with "*skin" resolve to the skin's pictures. Network, file and relative URLs
  // give an invalid QVariant, so nothing else loads into the view.
  const QVariant skin =
      browser.View()->loadResource(QTextDocument::ImageResource, QUrl("*skinimgtalk1"));
  EXPECT_FALSE(skin.value<QImage>().isNull());
  for (const char* url : {"http://127.0.0.1:1/x.png", "file:///etc/hostname", "x.png"}) {
    EXPECT_FALSE(browser.View()->loadResource(QTextDocument::ImageResource, QUrl(url)).isValid())
        << url;
  }
}

}  // namespace
}  // namespace quillet::chat
