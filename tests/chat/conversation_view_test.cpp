// The conversation view on Qt's offscreen platform: the skin's templates laid out as
// designed, links reported, pictures only from the resolver, selection and copy, and the
// reload that follows the end or keeps a selection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QBuffer>
#include <QClipboard>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include "chat/ui/conversationview.h"
#include "look/qlskin.h"
#include "qt_app.h"

namespace quillet::chat {
namespace {

constexpr TDateTime kNow = 46369 + (21 * 3600 + 5 * 60 + 7) / 86400.0;

const THtmlTextBox* FindBox(const THtmlRenderer& r, std::string_view text) {
  for (const THtmlTextBox& box : r.TextBoxes()) {
    if (box.Text == text) return &box;
  }
  return nullptr;
}

// A picture the view can decode.
std::string PngOf(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

struct ViewFixture : ::testing::Test {
  ViewFixture() {
    quillet::testing::QtApp();
    skins.ApplySkinColor(0);
    table.SetStandard({{"smile", {":)"}, PngOf(16, 12, QColor(255, 200, 0))},
                       {"odd", {"(zz)"}, PngOf(14, 10, QColor(0, 200, 0))}});
  }
  look::TSkinManager skins;
  TEmoticonTable table;
};

TEST_F(ViewFixture, HeaderNameAndTimeShareOneLineAtEveryWidth) {
  TConversation conv(*skins.Skin(), table, [] { return kNow; });
  conv.AddMessage(false, "Alice", "first line");
  conv.AddMessage(false, "Alice", "second line");
  conv.AddMessage(true, "Bob", "answer");
  THtmlRenderer r;
  r.SetResolver(ConversationImages(skins, table));
  for (int width : {260, 420, 800}) {
    r.Load(conv.Document(), width);
    const THtmlTextBox* name = FindBox(r, "Alice");
    const THtmlTextBox* me = FindBox(r, "Bob");
    const THtmlTextBox* first = FindBox(r, "first");
    const THtmlTextBox* second = FindBox(r, "second");
    ASSERT_TRUE(name && me && first && second) << width;
    std::vector<const THtmlTextBox*> times;
    for (const THtmlTextBox& box : r.TextBoxes()) {
      if (box.Text == "21:05:07") times.push_back(&box);
    }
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

TEST_F(ViewFixture, PicturesComeFromTheResolverAndNothingIsFetched) {
  // A loopback listener where every address of the document points.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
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
  EXPECT_EQ(canvas.pixelColor(10, 10), QColor(Qt::red));
  EXPECT_EQ(asked.front(), "*emoint:)");
  EXPECT_NE(std::find(asked.begin(), asked.end(), base + "/x.png"), asked.end());
  EXPECT_EQ(FindBox(r, "x"), nullptr);  // no script ran
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // nobody connected
  ::close(listener);
}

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
  QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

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
  const auto at = [&](const char* prefix) {
    return QPoint(link->Rect.left() + m.horizontalAdvance(prefix), link->Rect.center().y());
  };
  Mouse(port, QEvent::MouseButtonPress, at("hi"), Qt::LeftButton);
  Mouse(port, QEvent::MouseMove, at("histo"), Qt::LeftButton);
  Mouse(port, QEvent::MouseButtonRelease, at("histo"), Qt::NoButton);
  EXPECT_EQ(view.SelectedText(), "sto");
  EXPECT_EQ(links.size(), 1u);
}

TEST_F(ViewFixture, ReloadFollowsTheEndUnlessTheUserHoldsASelection) {
  TConversation conv(*skins.Skin(), table, [] { return kNow; });
  TConversationView view;
  view.SetResolver(ConversationImages(skins, table));
  view.resize(300, 150);
  view.show();
  view.Attach(&conv);
  for (int i = 0; i < 12; ++i) conv.AddMessage(i % 3 == 0, "Alice", "message " + std::to_string(i));
  EXPECT_TRUE(view.RefreshScheduled());  // one reload for the burst
  QTRY_VERIFY(!view.RefreshScheduled());
  EXPECT_GT(view.verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(view.AtEnd());

  view.verticalScrollBar()->setValue(10);
  view.SelectAll();
  const std::string selected = view.SelectedText();
  conv.AddMessage(false, "Alice", "while reading");
  view.RefreshView();
  EXPECT_TRUE(view.HasSelection());
  EXPECT_EQ(view.SelectedText(), selected);
  EXPECT_EQ(view.verticalScrollBar()->value(), 10);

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

}  // namespace
}  // namespace quillet::chat
