// The conversation view on Qt's offscreen platform: the skin's templates laid out as
// designed, links reported, pictures only from the resolver, selection and copy, and the
// refresh that lays out only changed blocks and follows the end or keeps a selection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <functional>

#include "chat/ui/conversationview.h"
#include "look/qlskin.h"
#include "qt_app.h"

namespace quillet::chat {
namespace {

// The same clock as the conversation tests, so every header without a stamp shows "21:05:07".
constexpr TDateTime kNow = 46369 + (21 * 3600 + 5 * 60 + 7) / 86400.0;

// Text boxes hold single words, so "first" finds the first word of "first line". The first
// matching box in the renderer's order is returned, or null when no box matches.
const THtmlTextBox* FindBox(const THtmlRenderer& r, std::string_view text) {
  for (const THtmlTextBox& box : r.TextBoxes()) {
    if (box.Text == text) return &box;
  }
  return nullptr;
}

// A pixel counts as dark when its gray level is under 100, which tells painted text from a blank
// background.
int DarkPixels(const QImage& image) {
  int dark = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 100;
  }
  return dark;
}

// A picture the view can decode.
std::string PngOf(int w, int h, QColor color) {
  // The table takes encoded picture bytes, so a solid-colour image is saved as PNG into memory.
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Every test here needs the application object before any widget or skin is used, and uses colour
// scheme 0.
struct ViewFixture : ::testing::Test {
  ViewFixture() {
    quillet::testing::QtApp();
    skins.ApplySkinColor(0);
    // The two emoticons differ in size and colour. The skin has its own ":)" picture, while "(zz)"
    // exists only in the table, so tests can tell which source a picture came from by its width.
    table.SetStandard({{"smile", {":)"}, PngOf(16, 12, QColor(255, 200, 0))},
                       {"odd", {"(zz)"}, PngOf(14, 10, QColor(0, 200, 0))}});
  }
  look::TSkinManager skins;
  TEmoticonTable table;
};

// Two Alice messages followed by Bob's give two headers, because the second Alice message
// continues under the first header.
TEST_F(ViewFixture, HeaderNameAndTimeShareOneLineAtEveryWidth) {
  TConversation conv(*skins.Skin(), table, [] { return kNow; });
  conv.AddMessage(false, "Alice", "first line");
  conv.AddMessage(false, "Alice", "second line");
  conv.AddMessage(true, "Bob", "answer");
  THtmlRenderer r;
  r.SetResolver(ConversationImages(skins, table));
  // The same checks are made at a narrow, a middle and a wide width. Update rebuilds the layout
  // from the lines at each width.
  for (int width : {260, 420, 800}) {
    r.Update(conv.ViewLines(), 0, 0, width);
    const THtmlTextBox* name = FindBox(r, "Alice");
    const THtmlTextBox* me = FindBox(r, "Bob");
    const THtmlTextBox* first = FindBox(r, "first");
    const THtmlTextBox* second = FindBox(r, "second");
    ASSERT_TRUE(name && me && first && second) << width;
    std::vector<const THtmlTextBox*> times;
    for (const THtmlTextBox& box : r.TextBoxes()) {
      if (box.Text == "21:05:07") times.push_back(&box);
    }
    // One time per header, and there are two headers.
    ASSERT_EQ(times.size(), 2u) << width;
    // The time floats right on the name's line, not below it.
    for (auto [user, time] : {std::pair{name, times[0]}, std::pair{me, times[1]}}) {
      EXPECT_LT(time->Rect.top(), user->Rect.bottom()) << width;
      EXPECT_GT(time->Rect.bottom(), user->Rect.top()) << width;
      EXPECT_GT(time->Rect.left(), user->Rect.right()) << width;
      EXPECT_GT(time->Rect.right(), width * 3 / 4) << width;
    }
    // The header comes first; each body sits below the one before.
    EXPECT_GT(first->Rect.top(), name->Rect.bottom()) << width;
    EXPECT_GT(second->Rect.top(), first->Rect.bottom()) << width;
    EXPECT_GT(me->Rect.top(), second->Rect.bottom()) << width;
    EXPECT_EQ(name->Rect.left(), first->Rect.left()) << width;  // both 15px in
  }
}

// The document is loaded whole and painted on white. Inside the "WWWW" box, more than 20 pixels
// must be clearly red, matching the font colour 0xC00000.
TEST_F(ViewFixture, OwnTextIsPaintedInTheInputFontColour) {
  TConversation conv(*skins.Skin(), table, [] { return kNow; });
  conv.Settings.Font.Color = 0xC00000;
  conv.AddMessage(true, "Bob", "WWWW");
  THtmlRenderer r;
  r.Load(conv.Document(), 300);
  const THtmlTextBox* text = FindBox(r, "WWWW");
  ASSERT_TRUE(text);
  QImage canvas(300, r.Height(), QImage::Format_ARGB32);
  canvas.fill(Qt::white);
  {
    QPainter p(&canvas);
    r.Paint(p, 0, 0, QRect(0, 0, 300, r.Height()));
  }
  int reddish = 0;
  for (int y = text->Rect.top(); y <= text->Rect.bottom(); ++y) {
    for (int x = text->Rect.left(); x <= text->Rect.right(); ++x) {
      const QColor c = canvas.pixelColor(x, y);
      reddish += c.red() > 150 && c.green() < 80 && c.blue() < 80;
    }
  }
  EXPECT_GT(reddish, 20);
}

// A kind-1 notice: its text and the date below it share a left edge to the right of the picture
// column. The only picture requested is the skin's alert picture.
TEST_F(ViewFixture, NoticeShowsItsTextAboveItsTimeBesideTheSkinPicture) {
  TConversation conv(*skins.Skin(), table, [] { return kNow; });
  conv.AddSystemMessage(1, "Alice went away");
  THtmlRenderer r;
  r.SetResolver(ConversationImages(skins, table));
  r.Load(conv.Document(), 400);
  const THtmlTextBox* text = FindBox(r, "Alice");
  const THtmlTextBox* date = FindBox(r, "2026-12-13");
  ASSERT_TRUE(text && date);
  EXPECT_GE(date->Rect.top(), text->Rect.bottom());
  EXPECT_EQ(date->Rect.left(), text->Rect.left());
  EXPECT_GE(text->Rect.left(), 30);  // right of the 30-pixel picture column
  EXPECT_EQ(r.ImageRequests(), std::vector<std::string>{"*skinimgalert"});
}

// The document points a stylesheet link, an @import, an image and a background at the listener,
// and also has a script. The resolver records every src it is asked for, and only the emoticon
// gets a picture.
TEST_F(ViewFixture, PicturesComeFromTheResolverAndNothingIsFetched) {
  // A loopback listener where every address of the document points.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname then reads
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string html =
      "<html><head><link rel=\"stylesheet\" href=\"" + base + "/a.css\"><style>@import url(" +
      base + "/b.css);</style></head><body style=\"margin:0px\"><img src=\"*emoint:)\" " +
      "width=\"20\" height=\"20\"><img src=\"" + base + "/x.png\"><div style=\"background:url(" +
      base + "/bg.png); height: 10px\"></div><script>document.write('x')</script></body></html>";
  // Every src the renderer asks the resolver for, in order.
  std::vector<std::string> asked;
  THtmlRenderer r;
  r.SetResolver([&](std::string_view src) -> std::optional<QImage> {
    asked.emplace_back(src);
    if (src != "*emoint:)") return std::nullopt;
    QImage red(20, 20, QImage::Format_ARGB32);
    red.fill(Qt::red);
    return red;
  });
  r.Load(html, 200);
  QImage canvas(200, 60, QImage::Format_ARGB32);
  canvas.fill(Qt::white);
  {
    QPainter p(&canvas);
    r.Paint(p, 0, 0, QRect(0, 0, 200, 60));
  }
  // The emoticon is drawn as 20x20 at the document's top-left corner, since the body has no
  // margin, so (10,10) lies inside it.
  EXPECT_EQ(canvas.pixelColor(10, 10), QColor(Qt::red));
  EXPECT_EQ(asked.front(), "*emoint:)");
  EXPECT_NE(std::find(asked.begin(), asked.end(), base + "/x.png"), asked.end());
  EXPECT_EQ(FindBox(r, "x"), nullptr);  // no script ran
  pollfd pfd{listener, POLLIN, 0};
  // poll returns 0 only when the 300 ms pass with no connection waiting.
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // nobody connected
  ::close(listener);
}

// "*skin<name>" looks the name up in the skin, with a ".bmp" ending dropped. "*transfer<id>" gives
// a progress picture only when the callback returns a value for the id. "*emoint<code>" prefers
// the skin's own picture and otherwise uses the table's. Any other source, including an http
// address, gives none.
TEST_F(ViewFixture, ConversationPicturesResolveFromTheSkinAndTheTable) {
  const THtmlImageResolver resolve =
      ConversationImages(skins, table, [](std::string_view sid) -> std::optional<int> {
        if (sid == "s7") return 100;
        return std::nullopt;
      });
  struct Case {
    const char* src;
    int width;  // 0: none
  } cases[] = {
      {"*skinimginfo", skins.GetPicture("imginfo").width()},
      {"*soundclip", 32},
      {"*skinmsg_header_blue.bmp", skins.GetPicture("msg_header_blue").width()},
      {"*skinnosuchpicture", 0},
      {"*transfers7", look::Tqlskin::kProgressWidth},
      {"*transfers8", 0},
      {"*emoint:)", skins.GetPicture("emosmile").width()},  // the skin's own, crisp
      {"*emoint(zz)", 14},                                  // the table's, for other codes
      {"*emoticonffff", 0},
      {"http://127.0.0.1/x.png", 0},
  };
  for (const Case& c : cases) {
    const std::optional<QImage> image = resolve(c.src);
    EXPECT_EQ(image ? image->width() : 0, c.width) << c.src;
  }
}

// Mouse events straight to the viewport, as a person's press, drag and release.
void Mouse(QWidget* target, QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
  // LeftButton is given as the button behind the event, and buttons as the ones held. sendEvent
  // delivers the event at once, before returning.
  QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// A press and release at the same point on the link makes one click, and OnLink receives the href
// as written.
TEST_F(ViewFixture, ClickOnALinkIsReportedADragSelectsAndCopies) {
  TConversationView view;
  view.resize(300, 200);
  view.show();
  std::vector<std::string> links;
  view.OnLink = [&](const std::string& href) { links.push_back(href); };
  view.SetHtml("<p>one two</p><p><a href=\"#history\">history</a></p><p>three</p>");
  const THtmlTextBox* link = FindBox(view.Renderer(), "history");
  const THtmlTextBox* one = FindBox(view.Renderer(), "one");
  const THtmlTextBox* three = FindBox(view.Renderer(), "three");
  ASSERT_TRUE(link && one && three);
  QWidget* port = view.viewport();
  Mouse(port, QEvent::MouseButtonPress, link->Rect.center(), Qt::LeftButton);
  Mouse(port, QEvent::MouseButtonRelease, link->Rect.center(), Qt::NoButton);
  EXPECT_EQ(links, std::vector<std::string>{"#history"});

  // A drag from the first word to just past the last one selects all three paragraphs, joined by
  // newlines.
  Mouse(port, QEvent::MouseButtonPress, one->Rect.topLeft() + QPoint(1, 1), Qt::LeftButton);
  const QPoint past_three(three->Rect.right() + 3, three->Rect.center().y());
  Mouse(port, QEvent::MouseMove, past_three, Qt::LeftButton);
  Mouse(port, QEvent::MouseButtonRelease, past_three, Qt::NoButton);
  EXPECT_EQ(links.size(), 1u);  // a drag is no click
  EXPECT_EQ(view.SelectedText(), "one two\nhistory\nthree");
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "one two\nhistory\nthree");
  QTest::keyClick(&view, Qt::Key_Escape);
  EXPECT_FALSE(view.HasSelection());

  // Within a word, the characters between the two points.
  const QFontMetrics m(link->Font);
  // The x position just after the given prefix of "history", measured with the link's own font.
  const auto at = [&](const char* prefix) {
    return QPoint(link->Rect.left() + m.horizontalAdvance(prefix), link->Rect.center().y());
  };
  // From after "hi" to after "histo" selects characters 2 to 5, which read "sto".
  Mouse(port, QEvent::MouseButtonPress, at("hi"), Qt::LeftButton);
  Mouse(port, QEvent::MouseMove, at("histo"), Qt::LeftButton);
  Mouse(port, QEvent::MouseButtonRelease, at("histo"), Qt::NoButton);
  EXPECT_EQ(view.SelectedText(), "sto");
  EXPECT_EQ(links.size(), 1u);
}

// Twelve messages, one in three of them own (i = 0, 3, 6, 9), fill more than the 150-pixel view so
// there is a scroll range.
TEST_F(ViewFixture, ReloadFollowsTheEndUnlessTheUserHoldsASelection) {
  TConversation conv(*skins.Skin(), table, [] { return kNow; });
  TConversationView view;
  view.SetResolver(ConversationImages(skins, table));
  view.resize(300, 150);
  view.show();
  view.Attach(&conv);
  for (int i = 0; i < 12; ++i) conv.AddMessage(i % 3 == 0, "Alice", "message " + std::to_string(i));
  EXPECT_TRUE(view.RefreshScheduled());  // one reload for the burst
  // QTRY_VERIFY processes events until the scheduled refresh has run, or until it times out.
  QTRY_VERIFY(!view.RefreshScheduled());
  EXPECT_GT(view.verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(view.AtEnd());

  // The view is scrolled away from the end and a selection is held, so the refresh must keep both
  // the scroll position and the selected text.
  view.verticalScrollBar()->setValue(10);
  view.SelectAll();
  const std::string selected = view.SelectedText();
  conv.AddMessage(false, "Alice", "while reading");
  view.RefreshView();
  EXPECT_TRUE(view.HasSelection());
  EXPECT_EQ(view.SelectedText(), selected);
  EXPECT_EQ(view.verticalScrollBar()->value(), 10);

  // With no selection, the next refresh follows the end again.
  view.ClearSelection();
  conv.AddMessage(false, "Alice", "the end");
  view.RefreshView();
  EXPECT_TRUE(view.AtEnd());
  // The keyboard scrolls too.
  QTest::keyClick(&view, Qt::Key_Home);
  EXPECT_EQ(view.verticalScrollBar()->value(), 0);
  QTest::keyClick(&view, Qt::Key_PageDown);
  EXPECT_GT(view.verticalScrollBar()->value(), 0);
  QTest::keyClick(&view, Qt::Key_End);
  EXPECT_TRUE(view.AtEnd());
  view.Attach(nullptr);
}

// A view on a conversation, shown and refreshed.
struct BlockFixture : ViewFixture {
  // The view is shown at 400x300 and attached to conv, which is declared before it and so outlives
  // it.
  BlockFixture() {
    view.SetResolver(ConversationImages(skins, table));
    view.resize(400, 300);
    view.show();
    view.Attach(&conv);
  }
  // Detaches the view from the conversation before the fixture's members are destroyed.
  ~BlockFixture() override { view.Attach(nullptr); }
  const THtmlTextBox* Box(std::string_view text) { return FindBox(view.Renderer(), text); }
  TConversation conv{*skins.Skin(), table, [] { return kNow; }};
  TConversationView view;
};

// Each case starts from a call line, a file offer and 200 messages. It records the renderer's
// counters and the position of the last message's "199" box, then makes one change, refreshes, and
// compares.
TEST_F(ViewFixture, ARefreshLaysOutOnlyTheLinesThatChanged) {
  const std::string call = "<div id=\"#divid_1\">ringing</div><a href=\"#phonec1\">cancel</a>";
  struct Case {
    const char* what;
    std::function<void(TConversation&)> change;
    size_t parsed;
    int blocks;         // more or fewer than before
    const char* shown;  // a word the change shows, or one it takes away (gone)
    bool gone;
    enum { Same, Up, Any } below;  // where the blocks below the change go
  } cases[] = {
      {"append", [](TConversation& c) { c.AddMessage(true, "Bob", "appended"); }, 1, 1, "appended",
       false, Case::Same},
      {"rewrite", [](TConversation& c) { c.ReplaceElement("#divid_1", "ended", false); }, 1, 0,
       "ended", false, Case::Same},
      {"drop", [](TConversation& c) { c.ReplaceElement("#phonec1", "", true); }, 0, -1, "ringing",
       true, Case::Up},
      {"lines",
       [](TConversation& c) {
         c.AddViewLines({"<p>x1</p>", "<p>x2</p>", "<p>x3</p>"});
       },
       3, 3, "x3", false, Case::Same},
      // The offer's three lines are one block: its link line rewritten makes that block again.
      {"accept",
       [this](TConversation& c) {
         c.ReplaceElement("#as1", skins.Skin()->FormatProgressBlock("s1", "Stop"), true);
       },
       1, 0, "Stop", false, Case::Any},
  };
  // Each case needs an untouched conversation, so it builds its own view and conversation instead
  // of using a fixture.
  for (const Case& c : cases) {
    TConversation conv(*skins.Skin(), table, [] { return kNow; });
    TConversationView view;
    view.resize(400, 300);
    view.show();
    view.Attach(&conv);
    conv.AddViewLines({call});
    conv.AddViewLines(skins.Skin()->FormatFileBlock(true, "s1", "a.pdf", {"Accept", "Reject"}));
    for (int i = 0; i < 200; ++i) conv.AddMessage(i % 2 == 0, "Alice", "m " + std::to_string(i));
    view.RefreshView();
    // Settling must be finished before the counters are read, so slice work is not counted as part
    // of the change.
    QTRY_VERIFY(!view.Settling());  // blocks away from the view are laid out in slices
    const THtmlRenderer& r = view.Renderer();
    const size_t blocks = r.Blocks();
    const THtmlRenderStats before = r.Stats();
    const QRect last = FindBox(r, "199")->Rect;
    EXPECT_GT(FindBox(r, "Accept")->Rect.left(), 44);  // in the cell right of the file's icon
    c.change(conv);
    view.RefreshView();
    // Only the changed lines are parsed and laid out again. Dropping the call line costs nothing,
    // since it only removes a block.
    EXPECT_EQ(r.Stats().Parsed - before.Parsed, c.parsed) << c.what;
    EXPECT_EQ(r.Stats().LaidOut - before.LaidOut, c.parsed) << c.what;
    // Appending three lines adds three blocks, and dropping the call line removes one.
    EXPECT_EQ(int(r.Blocks()) - int(blocks), c.blocks) << c.what;
    EXPECT_EQ(FindBox(r, c.shown) == nullptr, c.gone) << c.what;
    // Blocks below a change move with it.
    const QRect moved = FindBox(r, "199")->Rect;
    // The "199" box keeps its size. It moves up only when a block above it went away: the rewrite
    // from "ringing" to "ended" and the appends leave it where it was.
    EXPECT_EQ(moved.size(), last.size()) << c.what;
    if (c.below != Case::Any) {
      EXPECT_EQ(moved.top() < last.top(), c.below == Case::Up) << c.what;
    }
    EXPECT_GT(r.Height(), r.BlockTop(r.Blocks() - 1)) << c.what;
    view.Attach(nullptr);
  }
}

// A thousand messages are added with no tick between them. The renderer's update count must rise
// by one for the whole burst.
TEST_F(BlockFixture, ABurstBetweenTwoTicksMakesOneRefresh) {
  const size_t updates = view.Renderer().Stats().Updates;
  for (int i = 0; i < 1000; ++i) conv.AddMessage(false, "Alice", "burst " + std::to_string(i));
  EXPECT_TRUE(view.RefreshScheduled());
  view.RefreshView();  // the timer's work
  EXPECT_EQ(view.Renderer().Blocks(), 1000u);
  // The last screenful first; the rest settles while the end stays in sight.
  EXPECT_TRUE(view.Settling());
  // Only about the last screenful is laid out right away, well under 100 of the 1000 blocks.
  EXPECT_LT(view.Renderer().Stats().LaidOut, 100u);
  EXPECT_TRUE(Box("999"));
  EXPECT_TRUE(view.AtEnd());
  // What has not been laid out yet is when its text is asked for.
  view.SelectAll();
  const std::string all = view.SelectedText();
  // Selected text includes blocks not yet laid out: it starts at the first header's name and ends
  // with the last body.
  EXPECT_TRUE(all.starts_with("Alice")) << all.substr(0, 40);
  EXPECT_TRUE(all.ends_with("burst 999")) << all;
  view.ClearSelection();
  QTRY_VERIFY(!view.Settling());
  // Settling the remaining blocks does not count as another update.
  EXPECT_EQ(view.Renderer().Stats().Updates - updates, 1u);
  EXPECT_EQ(view.Renderer().Unsettled(), 0u);
  EXPECT_TRUE(Box("0") && Box("999"));
  EXPECT_TRUE(view.AtEnd());
  // What is in sight is painted, not what lies at the same height from the top; blocks that
  // gave up their documents are parsed again when in sight.
  EXPECT_GT(DarkPixels(view.viewport()->grab().toImage()), 200);
  // Only blocks within a screen or so of the view keep their documents.
  const size_t near = view.Renderer().LiveBlocks();
  // Blocks are at least 10 px high, so 3 × viewport height / 10 bounds the blocks that fit in
  // about three screens.
  EXPECT_GT(near, 0u);
  EXPECT_LE(near, 3u * size_t(view.viewport()->height()) / 10u) << "a block is 10+ px high";
  QTest::keyClick(&view, Qt::Key_Home);
  EXPECT_GT(DarkPixels(view.viewport()->grab().toImage()), 200);
}

// Four hundred messages long enough to wrap differently at each width, so a resize really moves
// the lines.
TEST_F(BlockFixture, AWidthChangeLaysOutWhatIsInSightAndSettlesTheRestKeepingTheView) {
  for (int i = 0; i < 400; ++i) {
    conv.AddMessage(i % 3 == 0, "Alice", "message " + std::to_string(i) + " goes on a while");
  }
  view.RefreshView();
  QTRY_VERIFY(!view.Settling());
  QScrollBar& bar = *view.verticalScrollBar();
  const THtmlRenderer& r = view.Renderer();
  struct Case {
    const char* what;
    int scroll;  // per mille of the range; 1000 follows the end
    int width;
  } cases[] = {
      {"narrower at the end", 1000, 260},
      {"wider in the middle", 500, 420},
      {"narrower at the top", 0, 300},
  };
  for (const Case& c : cases) {
    // A per-mille value of 500 scrolls to the middle of the range, and 1000 to the maximum, which
    // is the end.
    bar.setValue(bar.maximum() * c.scroll / 1000);
    const int top = bar.value();
    // The block at the top of the view and how far into it the view starts. Keeping the view means
    // this offset stays the same after the resize.
    const size_t anchor = r.BlockNear(top);
    const int offset = top - r.BlockTop(anchor);
    const size_t laid = r.Stats().LaidOut;
    view.resize(c.width, view.height());
    // At once: only the blocks in sight and a screen or two around.
    EXPECT_TRUE(view.Settling()) << c.what;
    // Of the 400 blocks, fewer than 100 may be laid out at the moment of the resize.
    EXPECT_LT(r.Stats().LaidOut - laid, r.Blocks() / 4) << c.what;
    const auto kept = [&] {
      if (c.scroll == 1000) return view.AtEnd();
      return bar.value() - r.BlockTop(anchor) == offset;
    };
    EXPECT_TRUE(kept()) << c.what;
    // Painting and selecting work meanwhile.
    EXPECT_GT(DarkPixels(view.viewport()->grab().toImage()), 200) << c.what;
    view.SelectAll();
    QTRY_VERIFY(!view.Settling());
    EXPECT_TRUE(kept()) << c.what;
    EXPECT_EQ(r.Unsettled(), 0u) << c.what;
    // Settled in slices, laid out as if at once.
    THtmlRenderer fresh;
    // A fresh renderer laid out from all the lines in one go at the new width. The layout settled
    // in slices must match it box for box, and the full selection must match its whole text.
    fresh.Update(conv.ViewLines(), 0, 0, view.viewport()->width());
    const auto rects = [](const THtmlRenderer& of) {
      std::vector<QRect> all;
      for (const THtmlTextBox& box : of.TextBoxes()) all.push_back(box.Rect);
      return all;
    };
    EXPECT_EQ(rects(r), rects(fresh)) << c.what;
    EXPECT_EQ(view.SelectedText(), fresh.Text(fresh.Start(), fresh.End())) << c.what;
    view.ClearSelection();
  }
}

// The message holds ":)" between "look" and "here", and "(zz)" between "here" and "end". The added
// line has a picture whose title is long and whose alt text is ":)".
TEST_F(BlockFixture, RestingOnAPictureShowsItsTitleFromTheSecondLook) {
  conv.AddMessage(false, "Alice", "look :) here (zz) end");
  std::string title;
  // Twelve copies of the phrase with the final space removed: long enough to need wrapping in a
  // hint at most 300 px wide.
  for (int i = 0; i < 12; ++i) title += "a picture with a long title ";
  title.pop_back();
  conv.AddViewLines({"<p><img src=\"*emoint:)\" title=\"" + title + "\" Alt=\":)\"> x</p>"});
  view.RefreshView();
  const THtmlTextBox *look = Box("look"), *here = Box("here"), *end = Box("end"), *x = Box("x");
  ASSERT_TRUE(look && here && end && x);
  // Box positions are in document coordinates. Subtracting the scroll value turns them into
  // viewport coordinates for the mouse.
  const QPoint top(0, view.verticalScrollBar()->value());
  // Midway between the two words, where the ":)" picture sits; the next point is likewise on
  // "(zz)", and the third is 8 px left of "x", inside the titled picture.
  const QPoint smile =
      QPoint((look->Rect.right() + here->Rect.left()) / 2, look->Rect.center().y());
  const QPoint odd = QPoint((here->Rect.right() + end->Rect.left()) / 2, here->Rect.center().y());
  const QPoint titled = QPoint(x->Rect.left() - 8, x->Rect.center().y());
  struct Step {
    const char* what;
    QPoint at;  // in the document
    int looks;
    std::string shown;  // empty: no hint
  } steps[] = {
      {"first look at a picture", smile, 1, ""},
      {"second look", smile, 1, ":)"},
      {"twentieth look", smile, 18, ":)"},
      {"twenty-first", smile, 1, ""},
      {"another picture starts again", odd, 1, ""},
      {"its second look", odd, 1, "(zz)"},
      {"plain text", look->Rect.center(), 3, ""},
      {"a title before the alt text", titled, 2, title},
  };
  QWidget* port = view.viewport();
  for (const Step& s : steps) {
    const QPoint at = s.at - top;
    Mouse(port, QEvent::MouseMove, at, Qt::NoButton);
    // Looks add up while the mouse stays on the same picture. The first shows nothing, the 2nd to
    // the 20th (1+1+18) show the alt text, and the 21st hides it. Moving to another picture starts
    // the count again.
    for (int i = 0; i < s.looks; ++i) view.CheckHint();
    const QLabel* hint = view.Hint();
    const bool shown = hint && hint->isVisible();
    EXPECT_EQ(shown, !s.shown.empty()) << s.what;
    if (!shown || s.shown.empty()) continue;
    EXPECT_EQ(hint->text().toStdString(), s.shown) << s.what;
    // The hint sits 18 px below the pointer, in screen coordinates.
    EXPECT_EQ(hint->pos(), port->mapToGlobal(at) + QPoint(0, 18)) << s.what;
    EXPECT_LE(hint->width(), 300) << s.what;
  }
  // A long title wraps.
  EXPECT_GT(view.Hint()->height(), 2 * view.Hint()->fontMetrics().height());
  // Leaving the view hides the hint.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&view, &leave);
  EXPECT_FALSE(view.Hint()->isVisible());
}

// Two 100 KiB bodies are added in turn, one of spaced words and one of a single unbroken run. An
// own "after" message follows each.
TEST_F(BlockFixture, AHundredKilobyteMessageIsWrappedToTheView) {
  const std::string words = [] {
    std::string text;
    while (text.size() < 100 * 1024) text += "lorem ipsum dolor sit amet ";
    return text;
  }();
  for (const std::string& text : {words, std::string(100 * 1024, 'w')}) {
    conv.AddMessage(false, "Alice", text);
    conv.AddMessage(true, "Bob", "after");
    view.RefreshView();
    const THtmlTextBox* after = Box("after");
    ASSERT_TRUE(after);
    EXPECT_GT(view.Renderer().Height(), after->Rect.bottom());
    // The document's height must stay below 1 << 24, which is 16,777,216 px.
    EXPECT_LT(view.Renderer().Height(), 1 << 24);
  }
  // Words wrap inside the view; an unbroken run cannot, but ends and what follows shows.
  int widest = 0;
  // The right edge of every "lorem" box must stay inside the viewport width.
  for (const THtmlTextBox& box : view.Renderer().TextBoxes()) {
    if (box.Text == "lorem") widest = std::max(widest, box.Rect.right());
  }
  EXPECT_GT(widest, 0);
  EXPECT_LE(widest, view.viewport()->width());
}

// A peer message, a notice and an own message with a link make three blocks of different kinds for
// one selection.
TEST_F(BlockFixture, SelectionAcrossBlocksCopiesTextAndHtmlInOrder) {
  conv.AddMessage(false, "Alice", "first block");
  conv.AddSystemMessage(0, "between");
  conv.AddMessage(true, "Bob", "second www.example.org");
  view.RefreshView();
  const THtmlTextBox* from = Box("first");
  const THtmlTextBox* to = Box("second");
  ASSERT_TRUE(from && to);
  QWidget* port = view.viewport();
  const int top = view.verticalScrollBar()->value();
  Mouse(port, QEvent::MouseButtonPress, from->Rect.topLeft() + QPoint(1, 1 - top), Qt::LeftButton);
  // Just past "second", so the link on the same line is not included in the selection.
  const QPoint end(to->Rect.right() + 2, to->Rect.center().y() - top);
  Mouse(port, QEvent::MouseMove, end, Qt::LeftButton);
  Mouse(port, QEvent::MouseButtonRelease, end, Qt::NoButton);
  const std::string text = view.SelectedText();
  EXPECT_EQ(text.substr(0, text.find('\n')), "first block");
  EXPECT_LT(text.find("between"), text.find("second"));
  // The own header's name and time come out together on one line, above the selected part of the
  // body.
  EXPECT_TRUE(text.ends_with("\nBob 21:05:07\nsecond")) << text;
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  const QMimeData* copied = QApplication::clipboard()->mimeData();
  // The copy carries both plain text and html, and the plain text matches SelectedText.
  ASSERT_TRUE(copied && copied->hasHtml());
  EXPECT_EQ(copied->text().toStdString(), text);
  const std::string html = copied->html().toStdString();
  EXPECT_LT(html.find(">first block<"), html.find(">between<"));
  EXPECT_LT(html.find(">between<"), html.find(">second<"));
  // The hand over the link; the selection stays while messages arrive and blocks above change.
  const THtmlTextBox* link = Box("www.example.org");
  ASSERT_TRUE(link);
  // The pointer over the link turns into the pointing hand.
  Mouse(port, QEvent::MouseMove, link->Rect.center() - QPoint(0, top), Qt::NoButton);
  EXPECT_EQ(port->cursor().shape(), Qt::PointingHandCursor);
  // A message arriving after the selection must not change the selected text.
  conv.AddMessage(false, "Alice", "later");
  view.RefreshView();
  EXPECT_EQ(view.SelectedText(), text);
}

// A point in a block before first stays where it is. A point in one of the last kept blocks, which
// start at before - kept, shifts by after - before. A point in between was rebuilt and is gone.
// For example, block 8 with first 5, kept 4, before 10 and after 9 lies in the kept tail starting
// at 6, so it moves to 8 - 1 = 7.
TEST(MovedPoint, FollowsItsBlockOrGoes) {
  struct Case {
    int block;
    size_t first, kept, before, after;
    int moved;  // -1: gone
  } cases[] = {
      {2, 5, 0, 10, 11, 2},   // above an append
      {7, 5, 3, 10, 10, 7},   // below a rewrite
      {5, 5, 4, 10, 10, -1},  // the rewritten block
      {8, 5, 4, 10, 9, 7},    // below a dropped block
      {9, 0, 0, 10, 10, -1},  // everything built again
  };
  for (const Case& c : cases) {
    // The box and character within the block stay the same whenever the block survives.
    const THtmlPoint p = MovedPoint({c.block, 1, 2}, c.first, c.kept, c.before, c.after);
    EXPECT_EQ(p.Block, c.moved) << c.block << " " << c.first;
    if (c.moved >= 0) {
      EXPECT_EQ(std::pair(p.Box, p.Char), std::pair(1, 2));
    }
  }
}

}  // namespace
}  // namespace quillet::chat
