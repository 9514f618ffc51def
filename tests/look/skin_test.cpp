// The skin manager and the default skin: templates, heights, schemes and their pixel
// rules, the picture registry, swapping skins, and the pictures themselves.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <cstdlib>
#include <regex>
#include <set>

#include "look/artwork.h"
#include "look/qlskin.h"

namespace quillet::look {
namespace {

// Fonts need a QGuiApplication; the offscreen platform needs no display.
void EnsureApp() {
  // Qt requires argc and argv to stay valid for as long as the application object lives, so they
  // are statics rather than locals.
  static int argc = 1;
  static char name[] = "test_skin";
  static char* argv[] = {name, nullptr};
  // The static-local lambda builds the application once, on the first SetUp. Overwrite 1 forces
  // the offscreen platform even when the environment names another.
  static QGuiApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return new QGuiApplication(argc, argv);  // lives as long as the program
  }();
  (void)app;
}

QImage Decode(const std::string& bytes) {
  QImage image;
  // An empty or non-BMP byte string leaves a null image of size 0 x 0, so size checks on the
  // result fail rather than crash.
  image.loadFromData(QByteArray::fromStdString(bytes), "BMP");
  return image;
}

class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureApp(); }
};

// A skin with its own constants, to test the lookup rules apart from the built-in text.
class TextSkin : public TSkinData {
 public:
  explicit TextSkin(std::string_view constants) { SetConstants(constants); }
};

TEST_F(SkinTest, TemplateIsTheLinesUpToTheNextHeading) {
  // A heading is a whole line of the form [name]. CR before LF is dropped, and the lines of a
  // template are joined with nothing between them. That joining is why "<a>" and "\tb " give
  // "<a>\tb ", and why "[x" and "]y" give "[x]y".
  const TextSkin skin("[one]\r\n<a>\r\n\tb \r\n[two]\n[x\n]y\n[three]\n[four]\n  tail");
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"one", "<a>\tb "},  // CR LF ends lines; tabs and blanks inside are kept
      {"two", "[x]y"},     // "[x" and "]y" are not headings
      {"three", ""},          {"four", "  tail"}, {"One", std::nullopt},  // exact names
      {"five", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(skin.FindTemplate(c.name), c.text) << c.name;
}

TEST_F(SkinTest, MissingTemplateRaisesTheSkindataMessage) {
  TSkinManager manager;
  // The same message is raised both without a skin and with the default skin, so callers see one
  // error text either way.
  for (bool with_skin : {false, true}) {
    if (with_skin) manager.ApplySkinColor(0);
    try {
      manager.GetTemplate("nosuch");
      ADD_FAILURE() << "no exception, with skin " << with_skin;
    } catch (const ESkinError& e) {
      EXPECT_STREQ(e.what(), "Skindata : constant \"nosuch\" not found");
    }
  }
}

TEST_F(SkinTest, DefaultSkinHasTheConversationTemplates) {
  TSkinManager manager;
  manager.ApplySkinColor(0);
  for (const char* name :
       {"nocontacthtml", "noeventhtml", "mynamehtml", "peerhtml", "offmynamehtml", "offpeerhtml",
        "mychtline", "peerchtline", "mychtline0", "peerchtline0", "sysmsghtml", "historyline0",
        "filehtmlstart", "filehtmlend", "filesendurl", "filereceiveurl", "logheader", "loginfo",
        "sndcliphtml"}) {
    EXPECT_FALSE(manager.GetTemplate(name).empty()) << name;
  }
  // The own header differs from the peer's by one blank only.
  std::string mine = manager.GetTemplate("mynamehtml");
  const std::string peer = manager.GetTemplate("peerhtml");
  const size_t at = mine.find("margin-right:15px; \">");
  ASSERT_NE(at, std::string::npos);
  // "margin-right:15px;" is 18 characters long, so the character at at + 18 is the blank before
  // the closing quote, the one blank the own header has in addition.
  mine.erase(at + 18, 1);
  EXPECT_EQ(mine, peer);
  // The headers without a picture keep everything else.
  EXPECT_EQ(manager.GetTemplate("offpeerhtml").find("url(%bckimg%.bmp)"), std::string::npos);
  EXPECT_NE(manager.GetTemplate("offpeerhtml").find("url(%bckimg%_bg.bmp)"), std::string::npos);
  EXPECT_EQ(manager.GetTemplate("mychtline"),
            "<div style=\"padding-left: 15px;\tpadding-top: 5px; padding-bottom: 5px; border-top: "
            "2px solid #%linecolor%;\tfont-family: Tahoma; font-size: 12px;\">%chat%</div>");
  EXPECT_NE(manager.GetTemplate("noeventhtml").find("</tr> </table></div>"), std::string::npos);
}

TEST_F(SkinTest, ItemHeights) {
  TSkinManager manager;
  const TSkinData base;
  struct Case {
    bool detailed, group;
    int none, base, ql;
  };
  // Without a skin, the manager reports 21 in every case, the same as the TSkinData defaults. The
  // default skin raises all heights to 24, except a detailed entry that is not a group, which gets
  // 49.
  const Case cases[] = {
      {false, true, 21, 21, 24},
      {false, false, 21, 21, 24},
      {true, true, 21, 21, 24},
      {true, false, 21, 21, 49},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.ItemHeight(c.detailed, c.group), c.none);
    EXPECT_EQ(c.detailed ? (c.group ? base.GroupHeightDetailed : base.ItemHeightDetailed)
                         : (c.group ? base.GroupHeightCompact : base.ItemHeightCompact),
              c.base);
  }
  manager.ApplySkinColor(0);
  for (const Case& c : cases) EXPECT_EQ(manager.ItemHeight(c.detailed, c.group), c.ql);
}

struct PixelCase {
  TColorScheme scheme;
  TRecolor kind;
  int in[3];
  int out[3];
};

// In the green rules, s is R + G + B and the divisions truncate. For (255, 218, 193), s = 666,
// giving G = 66600 / 295 = 225 and R = B = 666 / 3 = 222. Silver sets all three to the truncated
// mean, so 10 + 20 + 31 = 61 gives 20. Blue swaps R and B, and orange keeps the pixel.
TEST(SkinPixelRules, Table) {
  using R = TRecolor;
  const PixelCase cases[] = {
      {csOrange, R::rcPlain, {10, 20, 30}, {10, 20, 30}},
      {csBlue, R::rcPlain, {10, 20, 30}, {30, 20, 10}},
      {csBlue, R::rcTabProgress, {255, 218, 193}, {193, 218, 255}},
      {csSilver, R::rcPlain, {10, 20, 31}, {20, 20, 20}},
      {csSilver, R::rcAvatar, {255, 178, 128}, {187, 187, 187}},
      // green: G = s x 100 / 295, R = B = s x 10 / 30
      {csGreen, R::rcPlain, {100, 100, 100}, {100, 101, 100}},
      {csGreen, R::rcPlain, {255, 218, 193}, {222, 225, 222}},
      {csGreen, R::rcPlain, {255, 255, 255}, {255, 255, 255}},  // capped
      // tabs and progress: R = B = (R + B) / 4, G kept
      {csGreen, R::rcTabProgress, {200, 50, 100}, {75, 50, 75}},
      // avatar, gateway tab, menu images, sound clip: G = s x 100 / 275, R = B = s x 100 / 310
      {csGreen, R::rcAvatar, {100, 100, 100}, {96, 109, 96}},
      {csGreen, R::rcAvatar, {255, 240, 230}, {233, 255, 233}},
      {csGreen, R::rcNone, {1, 2, 3}, {1, 2, 3}},
  };
  for (const PixelCase& c : cases) {
    int r = c.in[0], g = c.in[1], b = c.in[2];
    RecolorPixel(c.scheme, c.kind, r, g, b);
    EXPECT_EQ((std::array{r, g, b}), (std::array{c.out[0], c.out[1], c.out[2]}))
        << "scheme " << c.scheme << " kind " << static_cast<int>(c.kind) << " in " << c.in[0] << ","
        << c.in[1] << "," << c.in[2];
  }
}

// Pure magenta must come through every scheme and kind unchanged. A nearby colour, (200, 40, 250),
// must be recoloured exactly as RecolorPixel would do it, in each of the three accepted formats.
TEST(SkinPixelRules, MagentaKeptInEverySchemeAndFormat) {
  for (int scheme = csOrange; scheme <= csSilver; ++scheme) {
    for (TRecolor kind : {TRecolor::rcPlain, TRecolor::rcTabProgress, TRecolor::rcAvatar}) {
      for (QImage::Format format :
           {QImage::Format_RGB888, QImage::Format_RGB32, QImage::Format_ARGB32}) {
        QImage image(2, 1, format);
        image.setPixelColor(0, 0, QColor(255, 0, 255));
        image.setPixelColor(1, 0, QColor(200, 40, 250));
        // The second pixel is read back from the image, so the expectation starts from the value
        // the format actually stores.
        const QColor other = image.pixelColor(1, 0);
        AlterColor(image, static_cast<TColorScheme>(scheme), kind);
        EXPECT_EQ(image.pixelColor(0, 0), QColor(255, 0, 255)) << scheme << " " << format;
        int r = other.red(), g = other.green(), b = other.blue();
        RecolorPixel(static_cast<TColorScheme>(scheme), kind, r, g, b);
        EXPECT_EQ(image.pixelColor(1, 0), QColor(r, g, b)) << scheme << " " << format;
      }
    }
  }
}

TEST(SkinPixelRules, AlphaKeptAndOtherFormatsRefused) {
  QImage image(1, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(10, 20, 30, 77));
  AlterColor(image, csBlue, TRecolor::rcPlain);
  // Alpha 77 survives while blue swaps R and B.
  EXPECT_EQ(image.pixel(0, 0), qRgba(30, 20, 10, 77));
  // Only the three formats used above are accepted. Premultiplied ARGB32 is refused along with the
  // indexed, 16-bit and grey formats.
  for (QImage::Format format : {QImage::Format_Indexed8, QImage::Format_RGB16,
                                QImage::Format_ARGB32_Premultiplied, QImage::Format_Grayscale8}) {
    QImage other(1, 1, format);
    try {
      AlterColor(other, csBlue, TRecolor::rcPlain);
      ADD_FAILURE() << "accepted format " << format;
    } catch (const ESkinError& e) {
      EXPECT_STREQ(e.what(), "not 24bit bitmap at altercolor");
    }
  }
}

TEST(SkinSchemes, Colours) {
  EXPECT_EQ(SchemeColors(csOrange).selection, RGB(255, 178, 128));
  EXPECT_EQ(SchemeColors(csOrange).line, RGB(255, 227, 208));
  EXPECT_EQ(SchemeColors(csBlue).selection, RGB(128, 178, 255));
  EXPECT_EQ(SchemeColors(csBlue).accents[6], RGB(166, 202, 255));
  EXPECT_EQ(SchemeColors(csGreen).line, RGB(220, 234, 220));
  EXPECT_EQ(SchemeColors(csGreen).triples[1], (std::array<uint8_t, 3>{92, 152, 92}));
  // Silver: the means of the orange colours, the first accent black.
  const TSchemeColors silver = SchemeColors(csSilver);
  EXPECT_EQ(silver.selection, RGB(187, 187, 187));
  EXPECT_EQ(silver.line, RGB(230, 230, 230));
  EXPECT_EQ(silver.accents[0], 0u);
  EXPECT_EQ(silver.accents[1], RGB(116, 116, 116));
  EXPECT_EQ(silver.triples[0], (std::array<uint8_t, 3>{152, 152, 152}));
  for (int s = csOrange; s <= csSilver; ++s) EXPECT_EQ(SchemeColors(TColorScheme(s)).fade, 90);
}

// Each other scheme's picture must equal the orange picture passed through AlterColor with that
// artwork's own recolour kind. Image lists are compared frame by frame.
TEST_F(SkinTest, SchemesRecolourTheirPicturesByTheRule) {
  const Tqlskin orange(csOrange);
  for (int scheme = csBlue; scheme <= csSilver; ++scheme) {
    const Tqlskin skin(static_cast<TColorScheme>(scheme));
    for (const TArtwork& art : Artworks()) {
      if (std::string_view(art.name) == "notifybck") continue;  // the mascot is drawn after
      QImage expected = *orange.FindPicture(art.name);
      AlterColor(expected, static_cast<TColorScheme>(scheme), art.recolor);
      EXPECT_EQ(*skin.FindPicture(art.name), expected) << art.name << " scheme " << scheme;
    }
    for (const TArtList& list : ArtLists()) {
      for (size_t i = 0; i < list.frames.size(); ++i) {
        QImage expected = (*orange.FindImageList(list.name))[i];
        AlterColor(expected, static_cast<TColorScheme>(scheme), list.recolor);
        EXPECT_EQ((*skin.FindImageList(list.name))[i], expected) << list.name << i;
      }
    }
  }
}

TEST_F(SkinTest, MascotKeepsItsColoursOnTheSilverNotification) {
  const Tqlskin silver(csSilver);
  const QImage& notify = *silver.FindPicture("notifybck");
  int coloured = 0;
  // A pixel whose red exceeds its blue by more than 60 cannot occur after greying. More than 10
  // such pixels in the mascot square at (55, 68) therefore shows the mascot kept its colours.
  for (int y = 68; y < 68 + kMascotSize; ++y) {
    for (int x = 55; x < 55 + kMascotSize; ++x) {
      const QColor c = notify.pixelColor(x, y);
      coloured += c.red() - c.blue() > 60;
    }
  }
  EXPECT_GT(coloured, 10);
  // Outside it everything is grey.
  const QColor corner = notify.pixelColor(20, 80);
  EXPECT_EQ(corner.red(), corner.green());
  EXPECT_EQ(corner.green(), corner.blue());
}

TEST_F(SkinTest, MessageColoursAndTheirRegisteredPictures) {
  const char* const names[] = {"green",  "orange", "blue", "red",         "yellow",   "brown",
                               "purple", "gray",   "cyan", "lightpurple", "darkgreen"};
  // The checks run at ratios 1 and 2. The eleven entries come in this order, each named
  // msg_header_ plus its colour. Each hex equals the header's pixel at (1, 1), and no two hexes
  // are the same.
  for (double ratio : {1.0, 2.0}) {
    TSkinManager manager;
    manager.SetRatio(ratio);
    manager.ApplySkinColor(0);
    EXPECT_EQ(manager.PictureRatio(), ratio);
    const auto& colors = manager.Skin()->BgColors();
    ASSERT_EQ(colors.size(), std::size(names));
    std::set<std::string> hexes;
    for (size_t i = 0; i < colors.size(); ++i) {
      const TBgColor& entry = colors[i];
      EXPECT_EQ(entry.name, std::string("msg_header_") + names[i]);
      EXPECT_EQ(entry.display, names[i]);
      const QImage& header = manager.GetPicture(entry.name);
      const QColor first = header.pixelColor(1, 1);
      EXPECT_EQ(entry.hex, ColorToHex(RGB(first.red(), first.green(), first.blue())));
      hexes.insert(entry.hex);

      // The stream name ends in .bmp, and it decodes to the same pixel size as the registered
      // picture.
      const QImage whole = Decode(manager.GetPictureStream(entry.name + ".bmp"));
      EXPECT_EQ(whole.size(), header.size());
      // "*skin" + name + "_bg.bmp": one (logical) pixel wide, the header's height.
      const auto bg = manager.SkinImageRequest("*skin" + entry.name + "_bg.bmp");
      ASSERT_TRUE(bg);
      const QImage column = Decode(*bg);
      // At ratio 2, the column is 2 physical pixels wide and 2 x kMessageHeaderHeight high. Each
      // row of it copies the header's last column.
      EXPECT_EQ(column.width(), static_cast<int>(ratio));
      EXPECT_EQ(column.height(), kMessageHeaderHeight * ratio);
      for (int y = 0; y < column.height(); ++y) {
        EXPECT_EQ(column.pixelColor(0, y), header.pixelColor(header.width() - 1, y)) << y;
      }
    }
    EXPECT_EQ(hexes.size(), colors.size());
  }
}

TEST_F(SkinTest, PictureStreamsFallBackToThePictureThenTheQuestionMark) {
  TSkinManager manager;
  // Without a skin every name gives the "?" picture.
  const QImage none = Decode(manager.GetPictureStream("imglogo"));
  EXPECT_EQ(none.size(), QSize(24, 24));
  // Without a skin, GetPicture returns the fallback object itself, which is why the addresses are
  // compared.
  EXPECT_EQ(&manager.GetPicture("imglogo"), &manager.FallbackPicture());

  manager.ApplySkinColor(0);
  EXPECT_EQ(Decode(manager.GetPictureStream("imgfile")).size(), QSize(33, 44));
  // With a skin, a *skin request for an unknown name gives a 24 x 24 picture with a white corner
  // and dark ink.
  const QImage unknown = Decode(*manager.SkinImageRequest("*skinnosuchpicture"));
  ASSERT_EQ(unknown.size(), QSize(24, 24));
  EXPECT_EQ(unknown.pixelColor(0, 0), QColor(Qt::white));
  int black = 0;
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x) black += unknown.pixelColor(x, y).lightness() < 60;
  EXPECT_GT(black, 8);  // the question mark
  // Only names starting with *skin are served here, so *emointsmile and a bare imglogo give
  // nothing.
  EXPECT_FALSE(manager.SkinImageRequest("*emointsmile"));
  EXPECT_FALSE(manager.SkinImageRequest("imglogo"));
}

TEST_F(SkinTest, RegistryNamesAreCutAt64Characters) {
  TSkinData skin;
  QImage picture(2, 3, QImage::Format_ARGB32);
  picture.fill(Qt::red);
  const std::string longname(70, 'n');
  // Registration cuts the name to 64 characters, but lookup does not cut. The full 70-character
  // name therefore misses, and its first 64 characters find the stored BMP bytes.
  skin.RegisterPicture(longname, picture);
  EXPECT_EQ(skin.FindRegistered(longname), nullptr);
  const std::string* bytes = skin.FindRegistered(longname.substr(0, 64));
  ASSERT_NE(bytes, nullptr);
  const QImage decoded = Decode(*bytes);
  EXPECT_EQ(decoded.size(), QSize(2, 3));
  EXPECT_EQ(decoded.pixelColor(1, 2), QColor(Qt::red));
}

TEST_F(SkinTest, TrayIconByShowValue) {
  TSkinManager manager;
  manager.ApplySkinColor(0);
  // Show values 0 to 6 map to offline, online, online, busy, away, away and online.
  const char* const expected[] = {"trayoffline", "trayonline", "trayonline", "traybusy",
                                  "trayaway",    "trayaway",   "trayonline"};
  for (int show = 0; show < 7; ++show) {
    EXPECT_EQ(&manager.TrayIcon(show), &manager.GetPicture(expected[show])) << show;
  }
  // Four different cache keys prove that offline, online, busy and away are four separate images,
  // not one image shared.
  const std::set<qint64> keys = {manager.TrayIcon(0).cacheKey(), manager.TrayIcon(1).cacheKey(),
                                 manager.TrayIcon(3).cacheKey(), manager.TrayIcon(4).cacheKey()};
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_NE(manager.TrayIcon(0), manager.TrayIcon(1));
}

// Records what a swap does, in order.
struct Journal {
  std::vector<std::string> events;
};

// Logs its own destruction, so the journal shows when the manager frees an old skin relative to
// the form calls.
class JournalSkin : public TSkinData {
 public:
  JournalSkin(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  ~JournalSkin() override { journal_.events.push_back("free " + name_); }
  const std::string& Name() const { return name_; }

 private:
  Journal& journal_;
  std::string name_;
};

class JournalForm : public TSkinClient {
 public:
  JournalForm(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void ApplySkin(TSkinData& skin, bool on) override {
    // A reference dynamic_cast throws std::bad_cast if some other skin type is passed, which fails
    // the test.
    journal_.events.push_back(name_ + (on ? " adopt " : " release ") +
                              dynamic_cast<JournalSkin&>(skin).Name());
  }
  void InvalidateSkin() override { journal_.events.push_back(name_ + " repaint"); }

 private:
  Journal& journal_;
  std::string name_;
};

// A swap must run in this order: every form releases the old skin, the old skin is freed, every
// form adopts the new one, then every form repaints. Forms are served in the order they were
// added, a repeated AddForm is ignored, and a removed form gets nothing. With nullptr there is
// nothing to adopt, but the forms still release and repaint.
TEST_F(SkinTest, SwappingReleasesFreesAdoptsAndRepaints) {
  Journal journal;
  JournalForm a(journal, "a"), b(journal, "b"), gone(journal, "gone");
  TSkinManager manager;
  manager.AddForm(&a);
  manager.AddForm(&gone);
  manager.AddForm(&b);
  manager.AddForm(&a);  // once only
  manager.RemoveForm(&gone);
  manager.SetSkin(std::make_unique<JournalSkin>(journal, "old"));
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"a adopt old", "b adopt old", "a repaint", "b repaint"}));
  journal.events.clear();
  manager.SetSkin(std::make_unique<JournalSkin>(journal, "new"));
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"a release old", "b release old", "free old", "a adopt new",
                                      "b adopt new", "a repaint", "b repaint"}));
  journal.events.clear();
  manager.SetSkin(nullptr);
  EXPECT_EQ(journal.events, (std::vector<std::string>{"a release new", "b release new", "free new",
                                                      "a repaint", "b repaint"}));
}

TEST_F(SkinTest, SameSchemeTwiceMakesNoNewSkin) {
  TSkinManager manager;
  // ApplySkinColor returns true when it builds a new skin. Index 1 is blue.
  EXPECT_TRUE(manager.ApplySkinColor(1));
  TSkinData* first = manager.Skin();
  EXPECT_EQ(static_cast<Tqlskin*>(first)->Scheme(), csBlue);
  // The same index again returns false and leaves the same skin object in place.
  EXPECT_FALSE(manager.ApplySkinColor(1));
  EXPECT_EQ(manager.Skin(), first);
  EXPECT_TRUE(manager.ApplySkinColor(3));
  EXPECT_EQ(static_cast<Tqlskin*>(manager.Skin())->Scheme(), csSilver);
  EXPECT_EQ(manager.LineColor(), RGB(230, 230, 230));
  EXPECT_TRUE(manager.ApplySkinColor(7));  // unknown indexes mean orange
  EXPECT_EQ(static_cast<Tqlskin*>(manager.Skin())->Scheme(), csOrange);
  EXPECT_EQ(manager.SkinColor(), 0);
  // After a skin set directly, the same index makes a skin of that scheme again.
  manager.SetSkin(std::make_unique<TSkinData>());
  EXPECT_TRUE(manager.ApplySkinColor(0));
  EXPECT_EQ(static_cast<Tqlskin*>(manager.Skin())->Scheme(), csOrange);
}

TEST_F(SkinTest, ProgressBarFillsByShareOf200) {
  const Tqlskin skin;
  const QImage& strip = *skin.FindPicture("imgprogress");
  const int w = Tqlskin::kProgressWidth, h = Tqlskin::kProgressHeight;
  // The strip holds the empty track in its first h rows and the filled bar in the next h rows.
  const QImage track = strip.copy(0, 0, w, h), fill = strip.copy(0, h, w, h);
  struct Case {
    int percent, filled;
  };
  // The filled columns equal share x width / 200, truncated, with the share clamped to 0 through
  // 200. For example, 199 gives 204 columns, 100 gives 103, and both -5 and 250 are clamped.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{100, 103}, Case{199, 204}, Case{200, 206},
                        Case{-5, 0}, Case{250, 206}}) {
    const QImage bar = skin.ProgressPicture(c.percent);
    ASSERT_EQ(bar.size(), QSize(w, h));
    for (int x = 0; x < w; ++x) {
      const QImage& from = x < c.filled ? fill : track;
      bool same = true;
      for (int y = 0; y < h; ++y) same = same && bar.pixel(x, y) == from.pixel(x, y);
      EXPECT_TRUE(same) << "percent " << c.percent << " column " << x;
    }
  }
  TSkinManager manager;
  // A manager without a skin returns a null image.
  EXPECT_TRUE(manager.ProgressPicture(100).isNull());
  // At ratio 2 every row is filled as far as the share, not only the top half.
  const Tqlskin sharp(csOrange, 2.0);
  const QImage& strip2 = *sharp.FindPicture("imgprogress");
  const QImage half = sharp.ProgressPicture(100);
  // At ratio 2 the bar is 2w physical columns wide. A half share fills the first w of them on all
  // 2h rows, so column w - 1 matches the fill row and column w matches the track.
  ASSERT_EQ(half.size(), QSize(2 * w, 2 * h));
  EXPECT_EQ(half.deviceIndependentSize(), QSizeF(w, h));
  for (int y = 0; y < 2 * h; ++y) {
    EXPECT_EQ(half.pixel(w - 1, y), strip2.pixel(w - 1, 2 * h + y)) << "row " << y;
    EXPECT_EQ(half.pixel(w, y), strip2.pixel(w, y)) << "row " << y;
  }
}

TEST_F(SkinTest, PicturesAreDrawnAtTheDeviceRatio) {
  for (double ratio : {1.0, 2.0}) {
    const Tqlskin skin(csOrange, ratio);
    for (const TArtwork& art : Artworks()) {
      const QImage& picture = *skin.FindPicture(art.name);
      // Each picture has width x ratio by height x ratio physical pixels and keeps its logical
      // size. It must contain at least one pixel with nonzero alpha.
      EXPECT_EQ(picture.size(), QSize(art.width * ratio, art.height * ratio)) << art.name;
      EXPECT_EQ(picture.deviceIndependentSize(), QSizeF(art.width, art.height)) << art.name;
      bool inked = false;
      for (int y = 0; y < picture.height() && !inked; ++y)
        for (int x = 0; x < picture.width() && !inked; ++x) inked = qAlpha(picture.pixel(x, y));
      EXPECT_TRUE(inked) << art.name << " is empty";
    }
  }
}

// Colour-blind readers tell the status icons apart by shape: even in grey they differ.
TEST_F(SkinTest, StatusIconsDifferInGrey) {
  const Tqlskin skin;
  const char* const names[] = {"icononline", "iconoffline", "iconbusy", "iconaway", "iconerror"};
  std::vector<QImage> grey;
  for (const char* name : names) {
    QImage image = *skin.FindPicture(name);
    AlterColor(image, csSilver, TRecolor::rcPlain);
    grey.push_back(image);
  }
  for (size_t i = 0; i < grey.size(); ++i) {
    for (size_t j = i + 1; j < grey.size(); ++j) {
      int different = 0;
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          const QRgb a = grey[i].pixel(x, y), b = grey[j].pixel(x, y);
          // This blends the grey value onto white using alpha: fully transparent gives 255, and
          // opaque black gives 0. Red alone serves as the lightness, since the image is grey.
          const int la = qRed(a) * qAlpha(a) / 255 + (255 - qAlpha(a));  // on white
          const int lb = qRed(b) * qAlpha(b) / 255 + (255 - qAlpha(b));
          different += std::abs(la - lb) > 64;
        }
      }
      // Every pair of icons must differ by more than 64 in at least 10 of the 256 pixels of the 16
      // x 16 area.
      EXPECT_GE(different, 10) << names[i] << " and " << names[j];
    }
  }
}

TEST_F(SkinTest, SmileyListHasAPicturePerEntryAndUniqueCodes) {
  const Tqlskin skin;
  ASSERT_GE(skin.SmileyList().size(), 20u);
  std::set<std::string> names, codes;
  for (const TSmiley& smiley : skin.SmileyList()) {
    // Names must be unique across the list, and codes must be unique across all smileys, not only
    // within one.
    EXPECT_TRUE(names.insert(smiley.name).second) << smiley.name;
    ASSERT_FALSE(smiley.codes.empty()) << smiley.name;
    for (const std::string& code : smiley.codes) {
      EXPECT_TRUE(codes.insert(code).second) << code;
      EXPECT_LE(code.size(), 7u) << code;
      EXPECT_EQ(code.find_first_of(" \t\r\n"), std::string::npos) << code;
    }
    const QImage* picture = skin.FindPicture(smiley.name);
    ASSERT_NE(picture, nullptr) << smiley.name;
    EXPECT_EQ(picture->size(), QSize(kEmoticonSize, kEmoticonSize));
    // Rendered from the colour emoji font: opaque and in colour.
    int colourful = 0;
    for (int y = 0; y < picture->height(); ++y) {
      for (int x = 0; x < picture->width(); ++x) {
        const QColor c = picture->pixelColor(x, y);
        // A pixel counts as colourful when it is nearly opaque and its largest and smallest
        // channels differ by more than 60.
        colourful += c.alpha() > 200 && std::max({c.red(), c.green(), c.blue()}) -
                                                std::min({c.red(), c.green(), c.blue()}) >
                                            60;
      }
    }
    EXPECT_GT(colourful, 20) << smiley.name;
  }
}

TEST(SkinReplace, Table) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
    bool ci;
    const char* out;
  };
  // The last argument makes the match ignore case. Inserted text is not scanned again, a partial
  // key such as %x is left alone, and an empty text stays empty.
  const Case cases[] = {
      {"a%x%b%X%c", "%x%", "1", true, "a1b1c"}, {"a%x%b%X%c", "%x%", "1", false, "a1b%X%c"},
      {"%x%%x%", "%x%", "%x%", true, "%x%%x%"},  // no rescanning of what was put in
      {"%x", "%x%", "1", true, "%x"},           {"", "%x%", "1", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.text, c.key, c.value, c.ci), c.out) << c.text;
}

// Templates that show every placeholder, to see what each builder fills in.
class ProbeSkin : public TSkinData {
 public:
  ProbeSkin() {
    // Each template prints its placeholders between bars, so an expected string shows which value
    // filled which slot. Mixed-case keys such as %BckImg% and %User% check that these placeholders
    // match without regard to case.
    SetConstants(
        "[mynamehtml]\nM %BckImg% %bckimg%|%User%|%time%\n"
        "[offmynamehtml]\nOM %bckimg%|%user%|%time%\n"
        "[peerhtml]\nP %bckimg%|%user%|%time%\n"
        "[offpeerhtml]\nOP %bckimg%|%user%|%time%\n"
        "[mychtline]\nm %LINECOLOR% %chat%\n[mychtline0]\nm0 %linecolor% %chat%\n"
        "[peerchtline]\np %linecolor% %chat%\n[peerchtline0]\np0 %linecolor% %chat%\n"
        "[sysmsghtml]\n%Message%|%BCKCOLOR%|%time%|%logo%|%logo%\n"
        "[filehtmlstart]\n<s %FileInfo%>\n[filehtmlend]\n</s>\n"
        "[filesendurl]\nsend %sid% %cancel% %Cancel%\n"
        "[filereceiveurl]\nrecv %SID% %accept%\n%decline%\n"
        "[sndcliphtml]\nclip %sid% %play% %save%\n");
    // The second entry has an empty hex, and that is how a colour index without a hex is
    // exercised.
    bgcolors_ = {{"msg_header_green", "green", "3AA040"}, {"msg_header_blue", "blue", ""}};
  }
  // A fixed line colour makes the %bckcolor% of notices come out as 123456.
  TColor LineColor() const override { return RGB(0x12, 0x34, 0x56); }
};

TEST(SkinHtml, MessageHeadersAndBodies) {
  const ProbeSkin skin;
  struct Case {
    bool mine, recent;
    int color;
    const char* out;
  };
  // Mine and recent choose among the four header templates. The colour index picks the entry name,
  // prefixed with *skin. Indexes -1 and 9, which are out of range, fall back to the first entry,
  // green.
  const Case headers[] = {
      {true, false, 0, "M *skinmsg_header_green *skinmsg_header_green|<b>me</b>|12:00"},
      {true, true, 1, "OM *skinmsg_header_blue|<b>me</b>|12:00"},
      {false, false, -1, "P *skinmsg_header_green|<b>me</b>|12:00"},
      {false, true, 9, "OP *skinmsg_header_green|<b>me</b>|12:00"},
  };
  for (const Case& c : headers) {
    EXPECT_EQ(skin.FormatMessageHeader(c.mine, c.recent, c.color, "<b>me</b>", "12:00"), c.out);
  }
  // %linecolor% in bodies is the colour entry's hex, not LineColor. Entry 1 has no hex and gives
  // 000000, and index -3 falls back to the first entry.
  const Case bodies[] = {
      {true, true, 0, "m0 3AA040 hi<br>"},  // `recent` stands for `first` here
      {true, false, 0, "m 3AA040 hi<br>"},
      {false, true, 1, "p0 000000 hi<br>"},  // an entry without a colour
      {false, false, -3, "p 3AA040 hi<br>"},
  };
  for (const Case& c : bodies)
    EXPECT_EQ(skin.FormatMessage(c.mine, c.recent, c.color, "hi<br>"), c.out);
}

TEST(SkinHtml, NoticesFileBlocksProgressAndClips) {
  const ProbeSkin skin;
  // Kind 0 uses the info picture and kind 1 the alert picture. The background colour is LineColor
  // written as hex.
  EXPECT_EQ(skin.FormatSystemMessage(0, "hello", "now"),
            "hello|123456|now|*skinimginfo|*skinimginfo");
  EXPECT_EQ(skin.FormatSystemMessage(1, "oops", "now"),
            "oops|123456|now|*skinimgalert|*skinimgalert");
  EXPECT_EQ(skin.FormatCallMessage("ring", "<a>x</a>"),
            "ring|123456|<a>x</a>|*skinimgcall|*skinimgcall");
  // true selects the receive template. The template's two lines are joined with nothing between
  // them, which gives "AcceptReject".
  EXPECT_EQ(skin.FormatFileBlock(true, "s1", "\"a.txt\" (2 kb)", {"Accept", "Reject"}),
            (std::vector<std::string>{"<s \"a.txt\" (2 kb)>", "recv s1 AcceptReject", "</s>"}));
  // Placeholders other than the marked ones are matched exactly.
  EXPECT_EQ(skin.FormatFileBlock(false, "s2", "f", {"Cancel"}),
            (std::vector<std::string>{"<s f>", "send s2 Cancel %Cancel%", "</s>"}));
  // The progress block is fixed markup rather than a template, 206 x 14, and links to #c followed
  // by the id.
  EXPECT_EQ(skin.FormatProgressBlock("s3", "Cancel"),
            "<a href=\"#cs3\" style=\"text-decoration:none; color:#DE1D26;\">Cancel</a> "
            "&nbsp;&nbsp;&nbsp;&nbsp;<img src=\"*transfers3\" name=\"s3\" width=\"206\" "
            "height=\"14\" align=\"absmiddle\" />");
  EXPECT_EQ(skin.FormatSoundClip(4, "Play", "Save"), "clip 4 Play Save");
  const TSkinData bare;
  // A skin with no sndcliphtml template raises ESkinError.
  EXPECT_THROW(bare.FormatSoundClip(1, "", ""), ESkinError);
}

TEST_F(SkinTest, DefaultSkinBuildsTheConversationBlocks) {
  const Tqlskin skin;
  // Index 2 is blue. The header uses both the one-column _bg picture and the full header picture.
  const std::string header = skin.FormatMessageHeader(false, false, 2, "Anna", "10:01");
  EXPECT_NE(header.find("background:url(*skinmsg_header_blue_bg.bmp)"), std::string::npos);
  EXPECT_NE(header.find("background:url(*skinmsg_header_blue.bmp)"), std::string::npos);
  EXPECT_NE(header.find(">Anna</div>"), std::string::npos);
  EXPECT_NE(header.find(">10:01</div>"), std::string::npos);
  const std::string body = skin.FormatMessage(false, false, 2, "hi");
  EXPECT_NE(body.find("border-top: 2px solid #" + skin.BgColors()[2].hex + ";"), std::string::npos);
  // FFE3D0 is the orange line colour (255, 227, 208) in hex.
  EXPECT_NE(skin.FormatSystemMessage(0, "x", "y").find("background-color: #FFE3D0;"),
            std::string::npos);
  static const std::regex kPlaceholder("%[a-z]+%", std::regex::icase);
  // No %word% placeholder may be left in any line of the default skin's file block or sound clip.
  for (const std::string& line : skin.FormatFileBlock(true, "7", "i", {"a", "d"})) {
    EXPECT_FALSE(std::regex_search(line, kPlaceholder)) << line;
  }
  EXPECT_FALSE(std::regex_search(skin.FormatSoundClip(3, "p", "s"), kPlaceholder));
}

TEST_F(SkinTest, PaintFormStretchesTheCaptionBandAndTheBody) {
  const Tqlskin skin;
  QImage window(320, 200, QImage::Format_ARGB32);
  window.fill(Qt::black);
  {
    QPainter p(&window);
    skin.PaintForm(p, window.size());
  }
  const QImage& back = *skin.FindPicture("imgbck");
  // Away from the frame, each row has the background picture's colour of that row.
  for (int y : {5, 20, 29}) EXPECT_EQ(window.pixelColor(160, y), back.pixelColor(100, y)) << y;
  EXPECT_EQ(window.pixelColor(160, 30), back.pixelColor(100, 30));  // the band's lower line
  // Row 0 belongs to the frame and must have been painted over the black fill. The corner pixel
  // stays fully opaque.
  EXPECT_NE(window.pixelColor(160, 0), QColor(Qt::black));          // the frame
  EXPECT_EQ(qAlpha(window.pixel(0, 0)), 255);
}

}  // namespace
}  // namespace quillet::look
