/*
 * Renders HTML onto a Qt painter through litehtml, either as one whole document (Load) or as many
 * small documents, one block per group of view lines (Update). THtmlContainer is litehtml's side:
 * it measures and draws text with cached fonts, paints backgrounds, borders and list dots,
 * resolves pictures through the resolver and, while recording is set, stores each drawn run as a
 * text box. Each block is parsed, laid out at width_ and its boxes recorded, and Restack then
 * places the blocks one below another. Evict and ReleaseOutside drop parsed documents, which Live
 * parses again when needed, and the Settle calls lay out blocks not yet at width_. Points made of
 * a block, a box and a character drive the selection's text, HTML and rectangles.
 */
#include "chat/ui/htmlrenderer.h"

#include <litehtml.h>

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "chat/htmltext.h"

namespace quillet::chat {

namespace {

// litehtml brings no defaults of its own: these are the ones the skin's templates need. Only
// anchors with an address look like links (a named anchor is left open by its "/>"), and the
// message header's outer div states its height as an attribute.
constexpr const char* kMasterCss = R"(
html, body, div, p, table, form, ul, ol, li, center, blockquote, h1, h2, h3, h4 { display: block; }
head, script, style, title, meta, link { display: none; }
html { font-family: sans-serif; font-size: 12px; color: #000000; }
body { margin: 4px; }
p { margin-top: 0px; margin-bottom: 8px; }
h1, h2, h3, h4 { font-weight: bold; margin-top: 8px; margin-bottom: 8px; }
b, strong, th { font-weight: bold; }
i, em { font-style: italic; }
u { text-decoration: underline; }
s, strike { text-decoration: line-through; }
a[href] { color: #0000EE; text-decoration: underline; cursor: pointer; }
div[height="22"] { height: 22px; }
br { display: block; }
img { display: inline-block; }
img[align="absmiddle"], img[align="middle"] { vertical-align: middle; }
center { text-align: center; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
thead { display: table-header-group; }
tbody { display: table-row-group; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
ul, ol { padding-left: 30px; margin-top: 8px; margin-bottom: 8px; }
li { display: list-item; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
)";
// A block is one line of a document: its body keeps the side margins, and the renderer puts
// the top and bottom ones around all blocks.
constexpr const char* kBlockCss = "body { margin: 0px 4px 0px 4px; }\n";

QColor ToQColor(const litehtml::web_color& c) {
  return QColor(c.red, c.green, c.blue, c.alpha);
}

QRect ToRect(const litehtml::position& p) {
  return QRect(p.x, p.y, p.width, p.height);
}

}  // namespace

// The painting side litehtml calls. A null hdc lays out and records without painting.
class THtmlContainer : public litehtml::document_container {
 public:
  // Two litehtml contexts: whole documents use the master sheet alone, while blocks add kBlockCss
  // so their body has no top or bottom margin.
  THtmlContainer() {
    document_context.load_master_stylesheet(kMasterCss);
    block_context.load_master_stylesheet((std::string(kMasterCss) + kBlockCss).c_str());
  }

  THtmlImageResolver resolver;
  std::function<void(const std::string&)> on_link;
  // Set only during LayoutBlock's recording draw; each text run drawn then is appended to it.
  std::vector<THtmlTextBox>* recording = nullptr;
  // Sources looked up since the last ForgetImages, with one entry per cache miss.
  std::vector<std::string> requests;
  litehtml::context document_context, block_context;
  // The width of the current render, reported as both the client rect width and the media width.
  int client_width = 0;
  // Set by litehtml during a mouse-over; MouseMove clears it before the call and reads it after.
  std::string cursor;

  // Pictures are asked for again after each refresh: a progress bar changes under its name.
  void ForgetImages() {
    images_.clear();
    requests.clear();
  }
  // Drops only that picture from the cache. Its next use resolves it again and adds it to
  // requests.
  void ForgetImage(const std::string& src) { images_.erase(src); }

  // The key joins face, pixel size, weight, style and decoration, so bold and plain text of one
  // face make two fonts.
  litehtml::uint_ptr create_font(const char* face, int size, int weight,
                                 litehtml::font_style italic, unsigned int decoration,
                                 litehtml::font_metrics* fm) override {
    // Every block asks for the same few fonts: one each, kept for the renderer's life.
    const std::string key = std::string(face ? face : "") + '\n' + std::to_string(size) + ' ' +
                            std::to_string(weight) + ' ' + std::to_string(int(italic)) + ' ' +
                            std::to_string(decoration);
    auto known = fonts_.find(key);
    if (known == fonts_.end())
      known = fonts_.emplace(key, MakeFont(face, size, weight, italic, decoration)).first;
    const TFont& made = *known->second;
    if (fm) {
      fm->ascent = made.metrics.ascent();
      fm->descent = made.metrics.descent();
      fm->height = made.metrics.height();
      fm->x_height = made.metrics.xHeight();
      // Spaces are drawn when any decoration is set, so an underline also runs under them.
      fm->draw_spaces = decoration != 0;
    }
    // The handle litehtml keeps is the TFont's address. fonts_ owns it and delete_font does
    // nothing, so every handle stays valid for the container's life.
    return reinterpret_cast<litehtml::uint_ptr>(known->second.get());
  }
  void delete_font(litehtml::uint_ptr) override {}

  // Measuring is most of a layout's work: each font keeps its metrics.
  struct TFont {
    explicit TFont(const QFont& f) : font(f), metrics(f) {}
    QFont font;
    QFontMetrics metrics;
  };
  // Turns a handle from create_font back into its TFont.
  static const TFont& Font(litehtml::uint_ptr f) { return *reinterpret_cast<const TFont*>(f); }

  static std::unique_ptr<TFont> MakeFont(const char* face, int size, int weight,
                                         litehtml::font_style italic, unsigned int decoration) {
    QFont font;
    QStringList families;
    // A CSS family list is split on commas with quotes stripped: "'Tahoma', Arial" gives Tahoma
    // and Arial. DejaVu Sans and sans-serif are then added last as fallbacks.
    for (const QString& f : QString::fromUtf8(face).split(',', Qt::SkipEmptyParts)) {
      QString name = f.trimmed();
      name.remove('"').remove('\'');
      if (!name.isEmpty()) families << name;
    }
    families << QStringLiteral("DejaVu Sans") << QStringLiteral("sans-serif");
    font.setFamilies(families);
    // The pixel size is at least 1, and the weight is kept within 100..900, the CSS scale that
    // QFont::Weight shares.
    font.setPixelSize(std::max(1, size));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    font.setItalic(italic == litehtml::fontStyleItalic);
    font.setUnderline(decoration & litehtml::font_decoration_underline);
    font.setStrikeOut(decoration & litehtml::font_decoration_linethrough);
    font.setOverline(decoration & litehtml::font_decoration_overline);
    return std::make_unique<TFont>(font);
  }

  int text_width(const char* text, litehtml::uint_ptr font) override {
    return Font(font).metrics.horizontalAdvance(QString::fromUtf8(text));
  }

  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr font,
                 litehtml::web_color color, const litehtml::position& pos) override {
    const TFont& f = Font(font);
    const QFontMetrics& m = f.metrics;
    const QString s = QString::fromUtf8(text);
    if (recording) {
      // A recorded box spans the run's advance and the font's height at litehtml's position, and
      // keeps the text as UTF-8.
      recording->push_back(
          {QRect(pos.x, pos.y, m.horizontalAdvance(s), m.height()), text, f.font, ToQColor(color)});
    }
    QPainter* p = Painter(hdc);
    // A null hdc only records.
    if (!p) return;
    p->setFont(f.font);
    p->setPen(ToQColor(color));
    // litehtml gives the top of the run, while Qt draws text from the baseline, ascent pixels
    // lower.
    p->drawText(QPoint(pos.x, pos.y + m.ascent()), s);
  }

  // Converts at 96 px per 72 points: 9 pt gives 12 px, and 10 pt gives 13 px (13.33 rounded).
  int pt_to_px(int pt) const override { return int(std::lround(pt * 96.0 / 72.0)); }
  int get_default_font_size() const override { return 12; }
  const char* get_default_font_name() const override { return "DejaVu Sans"; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
    QPainter* p = Painter(hdc);
    if (!p) return;
    p->setPen(Qt::NoPen);
    p->setBrush(ToQColor(marker.color));
    const QRect r = ToRect(marker.pos);
    // Every marker is drawn as a dot half the marker box's width and height, centred in it. An 8×8
    // box gives a 4×4 dot inset by 2.
    p->drawEllipse(r.adjusted(r.width() / 4, r.height() / 4, -r.width() / 4, -r.height() / 4));
  }

  // Only fills the cache; get_image_size and draw_background look the picture up again.
  void load_image(const char* src, const char*, bool) override { Image(src); }

  void get_image_size(const char* src, const char*, litehtml::size& sz) override {
    const QImage* image = Image(src);
    if (!image) {
      sz.width = sz.height = 0;
      return;
    }
    // Uses the device-independent size, so a picture with a device pixel ratio of 2 takes half its
    // pixel size. An unknown source takes no space.
    const QSizeF size = image->deviceIndependentSize();
    sz.width = int(std::lround(size.width()));
    sz.height = int(std::lround(size.height()));
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    QPainter* p = Painter(hdc);
    if (!p) return;
    p->save();
    // Everything painted here is clipped to the box's clip area, and the painter state is restored
    // afterwards.
    p->setClipRect(ToRect(bg.clip_box), Qt::IntersectClip);
    if (bg.color.alpha) p->fillRect(ToRect(bg.border_box), ToQColor(bg.color));
    const QImage* image = bg.image.empty() ? nullptr : Image(bg.image.c_str());
    if (image && bg.image_size.width > 0 && bg.image_size.height > 0) {
      const QRect clip = ToRect(bg.clip_box);
      const int w = bg.image_size.width, h = bg.image_size.height;
      QRect area(bg.position_x, bg.position_y, w, h);
      // The area to tile is one picture at its position, a band across the clip for repeat-x or
      // repeat-y, or the whole clip for repeat.
      switch (bg.repeat) {
        case litehtml::background_repeat_repeat_x:
          area = QRect(clip.left(), bg.position_y, clip.width(), h);
          break;
        case litehtml::background_repeat_repeat_y:
          area = QRect(bg.position_x, clip.top(), w, clip.height());
          break;
        case litehtml::background_repeat_repeat:
          area = clip;
          break;
        case litehtml::background_repeat_no_repeat:
          break;
      }
      // The picture is scaled to the requested size in device pixels and keeps its ratio, so it
      // draws at w×h logical pixels.
      QPixmap tile = QPixmap::fromImage(*image);
      const QSize device(int(std::lround(w * image->devicePixelRatio())),
                         int(std::lround(h * image->devicePixelRatio())));
      if (tile.size() != device) {
        tile = tile.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      }
      tile.setDevicePixelRatio(image->devicePixelRatio());
      // Repeats line up with the picture's own position.
      const QPoint offset(((area.left() - bg.position_x) % w + w) % w,
                          ((area.top() - bg.position_y) % h + h) % h);
      // The offset makes a tile edge fall on the picture's own position. Example: area left 0,
      // position 5 and width 16 give ((0 − 5) % 16 + 16) % 16 = 11.
      p->drawTiledPixmap(area, tile, offset);
    }
    p->restore();
  }

  void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& b,
                    const litehtml::position& pos, bool) override {
    QPainter* p = Painter(hdc);
    if (!p) return;
    const QRect r = ToRect(pos);
    const auto side = [&](const litehtml::border& border, QRect area) {
      // A side with no width, or with a none or hidden style, is skipped. Every other side is
      // filled solid in its colour along that edge of the box.
      if (border.width <= 0 || border.style <= litehtml::border_style_hidden) return;
      p->fillRect(area, ToQColor(border.color));
    };
    side(b.top, QRect(r.left(), r.top(), r.width(), b.top.width));
    // Bottom and right borders are placed inward from the box's last pixel, so a 2 px bottom
    // border on rows 0..9 covers rows 8..9.
    side(b.bottom, QRect(r.left(), r.bottom() + 1 - b.bottom.width, r.width(), b.bottom.width));
    side(b.left, QRect(r.left(), r.top(), b.left.width, r.height()));
    side(b.right, QRect(r.right() + 1 - b.right.width, r.top(), b.right.width, r.height()));
  }

  void set_caption(const char*) override {}
  void set_base_url(const char*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const char* url, const litehtml::element::ptr&) override {
    if (on_link && url) on_link(url);
  }
  void set_cursor(const char* c) override { cursor = c ? c : ""; }
  // Capitalize raises only the first character of the whole run.
  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
    QString s = QString::fromStdString(text);
    if (tt == litehtml::text_transform_uppercase) s = s.toUpper();
    if (tt == litehtml::text_transform_lowercase) s = s.toLower();
    if (tt == litehtml::text_transform_capitalize && !s.isEmpty()) s[0] = s[0].toUpper();
    text = s.toStdString();
  }
  // Style sheets from elsewhere are never fetched.
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}
  // No template hides overflow, so nothing is clipped.
  void set_clip(const litehtml::position&, const litehtml::border_radiuses&, bool, bool) override {}
  void del_clip() override {}
  // Only the width matters to the layout; the height is a nominal viewport's.
  void get_client_rect(litehtml::position& client) const override {
    // 600 is a nominal height; only the width steers the layout.
    client = litehtml::position(0, 0, client_width, 600);
  }
  std::shared_ptr<litehtml::element> create_element(
      const char*, const litehtml::string_map&,
      const std::shared_ptr<litehtml::document>&) override {
    // Returning null leaves litehtml to make its own elements.
    return nullptr;
  }
  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = client_width;
    media.height = media.device_height = 600;
    media.color = 8;
    media.resolution = 96;
  }
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }

 private:
  static QPainter* Painter(litehtml::uint_ptr hdc) { return reinterpret_cast<QPainter*>(hdc); }

  // On a cache miss, records the source in requests and asks the resolver once. A missing or null
  // picture is cached as a null image and returned as nullptr, so it is not asked for again until
  // it is forgotten.
  const QImage* Image(const std::string& src) {
    auto it = images_.find(src);
    if (it == images_.end()) {
      requests.push_back(src);
      std::optional<QImage> image = resolver ? resolver(src) : std::nullopt;
      it = images_.emplace(src, image && !image->isNull() ? std::move(*image) : QImage()).first;
    }
    return it->second.isNull() ? nullptr : &it->second;
  }

  std::map<std::string, QImage> images_;
  std::map<std::string, std::unique_ptr<TFont>> fonts_;
};

// One block: its HTML, the view lines it covers, its parsed document while live, and its laid-out
// text boxes and size. top is its place in the whole document and is set by Restack.
struct THtmlRenderer::TBlock {
  std::string html;
  size_t lines = 0;                 // the view lines it shows
  litehtml::document::ptr doc;      // none while evicted
  std::vector<THtmlTextBox> boxes;  // in the block's own pixels
  int top = 0, height = 0, width = 0;
  // A stamp from uses_, which grows by one on each Live call. Stamps are therefore unique among
  // blocks, which lets Evict rank them.
  uint64_t used = 0;   // when its document was last needed
  // The block is settled when this equals width_, so a Resize or an Update to another width leaves
  // it unsettled.
  int laid_width = 0;  // the width its boxes and height are for; 0 before its first layout
};

// The selected characters of one box.
struct THtmlRenderer::TPiece {
  // What goes before a piece when pieces are joined: nothing, one space, or a line break. From and
  // To are a UTF-16 range within the box, To exclusive.
  enum TBefore : uint8_t { None, Space, Line };
  const THtmlTextBox* Box;
  int Top;  // the box's block, in document pixels
  int From, To;
  TBefore Before;
};

namespace {

// Returns the box text as UTF-16 in the caller's scratch string. Character offsets in points count
// UTF-16 units.
const QString& Utf16(const THtmlTextBox& box, QString& scratch) {
  scratch = QString::fromStdString(box.Text);
  return scratch;
}

// Where characters from..to of a box are drawn, in the box's own pixels.
QRect PartRect(const THtmlTextBox& b, int from, int to) {
  // Left and right come from the advances of the two prefixes. In "hello" at 6 px per letter,
  // characters 1..3 sit 6..18 px into the box.
  QString s;
  const QString& text = Utf16(b, s);
  const QFontMetrics m(b.Font);
  const int left = m.horizontalAdvance(text.left(from));
  const int right = m.horizontalAdvance(text.left(to));
  return QRect(b.Rect.left() + left, b.Rect.top(), right - left, b.Rect.height());
}

int Length(const THtmlTextBox& box) {
  return int(QString::fromStdString(box.Text).size());
}

// The last box that starts before a point in reading order: above it, or on its line and
// left of it; 0 when none does.
int BoxAt(const std::vector<THtmlTextBox>& boxes, int x, int y) {
  // Boxes are in drawing order. A box starting below y, or on y's line but right of x, is passed
  // over, and the last box left wins. Example: boxes at x 0 and x 50 on one line with the point at
  // (30, 5) give box 0.
  int found = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const QRect& r = boxes[i].Rect;
    if (r.top() > y) continue;
    if (r.bottom() >= y && r.left() > x) continue;
    found = int(i);
  }
  return found;
}

// Only the first family, the pixel size, bold, italic, underline and the colour reach the copied
// HTML.
QString SpanStyle(const THtmlTextBox& box) {
  const QFont& f = box.Font;
  QString style = QStringLiteral("font-family:'%1'; font-size:%2px;")
                      .arg(f.families().value(0).toHtmlEscaped())
                      .arg(f.pixelSize());
  if (f.bold()) style += QStringLiteral(" font-weight:bold;");
  if (f.italic()) style += QStringLiteral(" font-style:italic;");
  if (f.underline()) style += QStringLiteral(" text-decoration:underline;");
  return style + QStringLiteral(" color:%1;").arg(box.Color.name());
}

}  // namespace

// Maps a point across a change that kept `first` blocks at the start and `kept` at the end. Start
// points stay, end points shift by the change in count, and points in the replaced middle become
// empty. Example: 10 blocks become 12 with first 3 and kept 4, so block 2 stays, block 7 becomes 9
// and block 4 is lost.
THtmlPoint MovedPoint(THtmlPoint p, size_t first, size_t kept, size_t old_blocks,
                      size_t new_blocks) {
  // Both counts are clamped to the smaller list, and kept is cut so the two ranges cannot overlap.
  first = std::min(first, std::min(old_blocks, new_blocks));
  kept = std::min(kept, std::min(old_blocks, new_blocks) - first);
  if (p.Block < 0 || size_t(p.Block) < first) return p;
  if (size_t(p.Block) < old_blocks - kept || size_t(p.Block) >= old_blocks) return {};
  p.Block = int(size_t(p.Block) - old_blocks + new_blocks);
  return p;
}

THtmlRenderer::THtmlRenderer() : container_(std::make_unique<THtmlContainer>()) {
  // OnLink is read at click time, so it can be set after construction.
  container_->on_link = [this](const std::string& href) {
    if (OnLink) OnLink(href);
  };
}

THtmlRenderer::~THtmlRenderer() = default;

void THtmlRenderer::ForgetImage(const std::string& source) {
  container_->ForgetImage(source);
}

void THtmlRenderer::SetResolver(THtmlImageResolver resolver) {
  container_->resolver = std::move(resolver);
}

// Makes a block usable for drawing or hit tests. It stamps the block as just used, parses its
// document if it has none, choosing the context by margin_, and may evict others. With lay_out, a
// block already at width_ is rendered again so its document matches its kept boxes, and an
// unsettled one is laid out with the blocks below restacked.
THtmlRenderer::TBlock& THtmlRenderer::Live(size_t at, bool lay_out) {
  TBlock& block = *blocks_[at];
  block.used = ++uses_;
  if (block.doc) return block;
  // A whole document has no side margin of its own: the renderer has none around it either.
  block.doc = litehtml::document::createFromUTF8(
      block.html.c_str(), container_.get(),
      margin_ == 0 ? &container_->document_context : &container_->block_context);
  ++stats_.Parsed;
  if (++live_ > kLiveBlocks) Evict();
  if (lay_out && Settled(at)) {
    // Evicted before: laid out at this width already, its boxes and height kept.
    container_->client_width = width_;
    block.doc->render(std::max(1, width_));
  }
  if (lay_out && !Settled(at)) {
    // Touched before its turn came: laid out now, and the blocks below move.
    LayoutBlock(at, width_);
    Restack(at);
  }
  return block;
}

bool THtmlRenderer::Settled(size_t at) const {
  return blocks_[at]->laid_width == width_;
}

// Returns the work done as the block's HTML size in bytes, at least 1, or 0 when the block was
// already at width_. The block is not restacked here, which is left to the caller.
size_t THtmlRenderer::SettleOne(size_t at) {
  if (Settled(at)) return 0;
  LayoutBlock(at, width_);
  return std::max<size_t>(1, blocks_[at]->html.size());
}

// Only records the width. Every block whose laid_width differs stays unsettled until a Settle call
// or Live lays it out.
void THtmlRenderer::Resize(int width) {
  width_ = width;
  all_boxes_valid_ = false;
}

size_t THtmlRenderer::Unsettled() const {
  return size_t(std::count_if(blocks_.begin(), blocks_.end(),
                              [this](const auto& b) { return b->laid_width != width_; }));
}

// Lays out at, then blocks upward until their heights cover `above` pixels, and blocks downward
// until they cover `below`. Heights come from the fresh layouts. Restacks from the topmost block
// touched.
void THtmlRenderer::Settle(size_t at, int above, int below) {
  if (at >= blocks_.size()) return;
  SettleOne(at);
  size_t first = at;
  for (int covered = 0; first > 0 && covered < above;) {
    SettleOne(--first);
    covered += blocks_[first]->height;
  }
  // covered starts with at's own height, so `below` is measured from at's top.
  for (size_t i = at, covered = 0; i + 1 < blocks_.size() && int(covered) < below;) {
    covered += size_t(blocks_[i]->height);
    SettleOne(++i);
  }
  Restack(first);
}

void THtmlRenderer::SettleBlocks(size_t first, size_t last) {
  last = std::min(last, blocks_.size() - 1);
  if (blocks_.empty() || first > last) return;
  for (size_t i = first; i <= last; ++i) SettleOne(i);
  Restack(first);
}

// Alternates one block below near with one above until the byte budget is spent; with 2 KB blocks
// and a 16 KB budget, that is about four each way. Settled blocks cost nothing and are passed
// over. Restacks from the lowest index laid out and returns whether any block is still unsettled.
bool THtmlRenderer::SettleSome(size_t near, size_t budget) {
  // Below and above in turn, so what is nearest the reader settles first.
  size_t down = std::min(near, blocks_.size()), up = down, done = 0, lowest = blocks_.size();
  while (done < budget && (down < blocks_.size() || up > 0)) {
    if (down < blocks_.size()) {
      if (const size_t bytes = SettleOne(down)) {
        done += bytes;
        lowest = std::min(lowest, down);
      }
      ++down;
    }
    if (up > 0 && done < budget) {
      if (const size_t bytes = SettleOne(--up)) {
        done += bytes;
        // Going up, each new index is the lowest so far.
        lowest = up;
      }
    }
  }
  if (lowest < blocks_.size()) Restack(lowest);
  return Unsettled() > 0;
}

void THtmlRenderer::Evict() {
  // Down to half the limit at once, the least recently needed first: a scan per many parses.
  std::vector<uint64_t> uses;
  for (const std::unique_ptr<TBlock>& block : blocks_) {
    if (block->doc) uses.push_back(block->used);
  }
  const size_t keep = kLiveBlocks / 2;
  if (uses.size() <= keep) return;
  // nth_element puts the keep-th newest stamp at end − keep. Because stamps are unique, exactly
  // keep documents are at or above it and survive.
  std::nth_element(uses.begin(), uses.end() - std::ptrdiff_t(keep), uses.end());
  const uint64_t oldest_kept = *(uses.end() - std::ptrdiff_t(keep));
  // live_ is recounted from the documents that survive.
  live_ = 0;
  for (const std::unique_ptr<TBlock>& block : blocks_) {
    if (block->doc && block->used < oldest_kept) block->doc.reset();
    live_ += block->doc != nullptr;
  }
}

// Drops the documents of laid-out blocks lying wholly outside top..bottom. Their boxes and height
// stay, so Live can rebuild them without moving the stack. Blocks never laid out keep their
// documents.
void THtmlRenderer::ReleaseOutside(int top, int bottom) {
  if (margin_ == 0) return;  // a whole document is one block
  live_ = 0;
  for (const std::unique_ptr<TBlock>& block : blocks_) {
    const bool outside = block->top + block->height < top || block->top > bottom;
    if (block->doc && block->laid_width != 0 && outside) block->doc.reset();
    live_ += block->doc != nullptr;
  }
}

// Parses without laying out, since Live with false does not come back here. Then renders at width,
// takes the size, and draws with a null device while recording is set, collecting boxes in the
// block's own pixels. Does not restack.
void THtmlRenderer::LayoutBlock(size_t at, int width) {
  TBlock& block = Live(at, false);
  block.laid_width = width;
  block.boxes.clear();
  container_->client_width = width;
  block.doc->render(std::max(1, width));
  ++stats_.LaidOut;
  block.height = block.doc->height();
  block.width = block.doc->width();
  container_->recording = &block.boxes;
  block.doc->draw(0, 0, 0, nullptr);
  container_->recording = nullptr;
}

// Replaces all blocks with one that holds the whole document, laid out at once with no margin.
// change_ marks every old block as replaced, so Moved makes every old point empty.
void THtmlRenderer::Load(std::string_view html, int width) {
  ++stats_.Updates;
  container_->ForgetImages();
  hover_ = pressed_ = -1;
  change_ = {0, 0, blocks_.size(), 1};
  blocks_.clear();
  live_ = 0;
  margin_ = 0;
  width_ = width;
  blocks_.push_back(std::make_unique<TBlock>());
  blocks_.back()->html = html;
  blocks_.back()->lines = 1;
  LayoutBlock(0, width);
  Restack(0);
}

// Rebuilds blocks from view lines whose first `first` and last `kept` lines are unchanged. Only
// blocks lying wholly inside those ranges are kept, and the rest are remade from the lines
// between. With defer, new blocks get a guessed height and stay unsettled.
void THtmlRenderer::Update(const std::vector<std::string>& lines, size_t first, size_t kept,
                           int width, bool defer) {
  ++stats_.Updates;
  container_->ForgetImages();
  hover_ = pressed_ = -1;
  // Blocks of a whole document, or laid out at another width, are not blocks of these lines.
  if (margin_ == 0 || width != width_) first = kept = 0;
  margin_ = 4;
  width_ = width;
  size_t shown = 0;
  for (const std::unique_ptr<TBlock>& block : blocks_) shown += block->lines;
  // Both counts are clamped to the lines that both the old and the new list have, so they cannot
  // overlap.
  first = std::min(first, std::min(shown, lines.size()));
  kept = std::min(kept, std::min(shown, lines.size()) - first);
  // Made again: the blocks from the one holding line `first` up to those wholly in the kept
  // tail, as the lines between group now.
  size_t from = 0, line = 0;
  for (; from < blocks_.size() && line + blocks_[from]->lines <= first; ++from) {
    line += blocks_[from]->lines;
  }
  size_t to = blocks_.size(), tail = 0;
  for (; to > from && tail + blocks_[to - 1]->lines <= kept; --to) tail += blocks_[to - 1]->lines;
  change_ = {from, blocks_.size() - to, blocks_.size(), 0};
  // Erased blocks that held a document leave the live count.
  live_ -= size_t(std::count_if(blocks_.begin() + std::ptrdiff_t(from),
                                blocks_.begin() + std::ptrdiff_t(to),
                                [](const auto& b) { return b->doc != nullptr; }));
  blocks_.erase(blocks_.begin() + std::ptrdiff_t(from), blocks_.begin() + std::ptrdiff_t(to));
  std::vector<std::unique_ptr<TBlock>> fresh;
  for (const size_t end = lines.size() - tail; line < end;) {
    // A block runs until the elements its first line opened are closed.
    auto block = std::make_unique<TBlock>();
    int open = 0;
    do {
      const std::string& html = lines[line++];
      // The OpenElements counts of the lines are summed. A block ends once the sum is no longer
      // above zero or the lines run out, so every block holds at least one line.
      open += OpenElements(html);
      block->html += html;
      ++block->lines;
    } while (open > 0 && line < end);
    // Line breaks were only there to keep the lines apart; they are no text.
    for (size_t at; (at = block->html.find("\r\n")) != std::string::npos;) {
      block->html.erase(at, 2);
    }
    fresh.push_back(std::move(block));
  }
  blocks_.insert(blocks_.begin() + std::ptrdiff_t(from), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));
  change_.after = blocks_.size();
  if (defer) {
    // Until laid out, a new block is as high as the blocks laid out so far are on average.
    long long sum = 0, known = 0;
    for (const std::unique_ptr<TBlock>& block : blocks_) {
      if (block->laid_width == 0) continue;
      sum += block->height;
      ++known;
    }
    // Example: blocks laid out at heights 20, 30 and 40 give each new block 30. Blocks laid out at
    // any width count. With none laid out, kGuessHeight is used.
    const int guess = known ? int(sum / known) : kGuessHeight;
    for (size_t i = from; i < from + fresh.size(); ++i) blocks_[i]->height = guess;
  } else {
    for (size_t i = from; i < from + fresh.size(); ++i) LayoutBlock(i, width);
  }
  Restack(from);
}

THtmlPoint THtmlRenderer::Moved(THtmlPoint p) const {
  return MovedPoint(p, change_.first, change_.kept, change_.before, change_.after);
}

// The first block starts at the margin, and each later block starts at the previous block's
// bottom, whether that height is measured or guessed. The cached document-wide boxes are marked
// stale.
void THtmlRenderer::Restack(size_t from) {
  int top = from == 0 ? margin_ : blocks_[from - 1]->top + blocks_[from - 1]->height;
  for (size_t i = from; i < blocks_.size(); ++i) {
    blocks_[i]->top = top;
    top += blocks_[i]->height;
  }
  all_boxes_valid_ = false;
}

int THtmlRenderer::Width() const {
  int width = 0;
  for (const std::unique_ptr<TBlock>& block : blocks_) width = std::max(width, block->width);
  return width;
}

int THtmlRenderer::Height() const {
  if (blocks_.empty()) return 0;
  // The margin is added below the last block as it is above the first: two 20 px blocks with
  // margin 4 give 48.
  return blocks_.back()->top + blocks_.back()->height + margin_;
}

int THtmlRenderer::BlockTop(size_t block) const {
  // Past the last block this gives the document height, so the index one past the end maps to the
  // bottom.
  return block < blocks_.size() ? blocks_[block]->top : Height();
}

// The last block whose top is at or above y, or 0 when y is above every block.
size_t THtmlRenderer::BlockNear(int y) const {
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), y,
                                      [](int at, const auto& b) { return at < b->top; });
  return after == blocks_.begin() ? 0 : size_t(after - blocks_.begin()) - 1;
}

int THtmlRenderer::BlockAt(int y) const {
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), y,
                                      [](int at, const auto& b) { return at < b->top; });
  if (after == blocks_.begin()) return -1;
  const TBlock& block = **std::prev(after);
  // -1 when y falls in no block, such as the top margin above the first block or below the last
  // block's bottom.
  return y < block.top + block.height ? int(after - blocks_.begin()) - 1 : -1;
}

void THtmlRenderer::Paint(QPainter& painter, int x, int y, const QRect& clip) {
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  // litehtml culls against the clip where it draws: in the painter's pixels.
  const litehtml::position c(clip.x() + x, clip.y() + y, clip.width(), clip.height());
  // clip is in document pixels, and x and y place the document in the painter. Drawing starts at
  // the first block whose bottom passes the clip top and stops at the first block starting below
  // it. Each block is made live before it is drawn at its top.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), clip.top(),
                             [](int at, const auto& b) { return at < b->top + b->height; });
  for (; it != blocks_.end() && (*it)->top <= clip.bottom(); ++it) {
    const TBlock& block = Live(size_t(it - blocks_.begin()));
    block.doc->draw(reinterpret_cast<litehtml::uint_ptr>(&painter), x, y + block.top, &c);
  }
  painter.restore();
}

// The merged list of every block's boxes, moved into document pixels. It is rebuilt only after
// Restack or Resize mark it stale.
const std::vector<THtmlTextBox>& THtmlRenderer::TextBoxes() const {
  if (!all_boxes_valid_) {
    all_boxes_.clear();
    for (const std::unique_ptr<TBlock>& block : blocks_) {
      for (THtmlTextBox box : block->boxes) {
        box.Rect.translate(0, block->top);
        all_boxes_.push_back(std::move(box));
      }
    }
    all_boxes_valid_ = true;
  }
  return all_boxes_;
}

const std::vector<std::string>& THtmlRenderer::ImageRequests() const {
  return container_->requests;
}

// Moving into another block first ends the hover in the old one. The cursor litehtml sets while
// hovering tells whether the point is on an element styled with a pointer cursor, which the master
// sheet gives to anchors with an href.
bool THtmlRenderer::MouseMove(int x, int y) {
  const int at = BlockAt(y);
  if (at != hover_) MouseLeave();
  hover_ = at;
  container_->cursor.clear();
  if (at < 0) return false;
  litehtml::position::vector redraw;
  const TBlock& block = Live(size_t(at));
  // Coordinates are moved into the block's own pixels.
  block.doc->on_mouse_over(x, y - block.top, x, y - block.top, redraw);
  return container_->cursor == "pointer";
}

void THtmlRenderer::MouseDown(int x, int y) {
  pressed_ = BlockAt(y);
  if (pressed_ < 0) return;
  const TBlock& block = Live(size_t(pressed_));
  litehtml::position::vector redraw;
  // A mouse-over at the press point comes first, so the document's hover state is on the pressed
  // element.
  block.doc->on_mouse_over(x, y - block.top, x, y - block.top, redraw);
  block.doc->on_lbutton_down(x, y - block.top, x, y - block.top, redraw);
}

void THtmlRenderer::MouseUp(int x, int y) {
  const int at = std::exchange(pressed_, -1);
  // A press in one block and a release in another is no click; an evicted block forgot it.
  if (at < 0 || at != BlockAt(y) || !blocks_[size_t(at)]->doc) return;
  const TBlock& block = *blocks_[size_t(at)];
  litehtml::position::vector redraw;
  block.doc->on_lbutton_up(x, y - block.top, x, y - block.top, redraw);
}

void THtmlRenderer::MouseLeave() {
  const int at = std::exchange(hover_, -1);
  // Also tolerates a hover index past the end, or a block whose document was dropped.
  if (at < 0 || size_t(at) >= blocks_.size() || !blocks_[size_t(at)]->doc) return;
  litehtml::position::vector redraw;
  blocks_[size_t(at)]->doc->on_mouse_leave(redraw);
}

// Walks from the innermost element at the point up through its parents. The first img found gives
// its title, else its alt, else nothing.
std::string THtmlRenderer::ImageTitleAt(int x, int y) {
  const int at = BlockAt(y);
  if (at < 0) return {};
  const TBlock& block = Live(size_t(at));
  for (litehtml::element::ptr e =
           block.doc->root()->get_element_by_point(x, y - block.top, x, y - block.top);
       e; e = e->parent()) {
    const char* tag = e->get_tagName();
    if (!tag || std::string_view(tag) != "img") continue;
    for (const char* name : {"title", "alt"}) {
      const char* value = e->get_attr(name);
      if (value && *value) return value;
    }
    return {};
  }
  return {};
}

// Picks the last block whose top is at or above y, with block 0 for points above every block. Then
// BoxAt picks the box, and the character is the boundary nearest x.
THtmlPoint THtmlRenderer::PointAt(int x, int y) const {
  if (blocks_.empty()) return {};
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), y,
                                      [](int at, const auto& b) { return at < b->top; });
  const int at = std::max(0, int(after - blocks_.begin()) - 1);
  const TBlock& block = *blocks_[size_t(at)];
  if (block.boxes.empty()) {
    // No text here: the end of the text above, else the start of the text below.
    for (int i = at - 1; i >= 0; --i) {
      const auto& boxes = blocks_[size_t(i)]->boxes;
      if (!boxes.empty()) return {i, int(boxes.size()) - 1, Length(boxes.back())};
    }
    for (size_t i = size_t(at) + 1; i < blocks_.size(); ++i) {
      if (!blocks_[i]->boxes.empty()) return {int(i), 0, 0};
    }
    return {};
  }
  y -= block.top;
  const int box = BoxAt(block.boxes, x, y);
  const THtmlTextBox& b = block.boxes[size_t(box)];
  QString scratch;
  const QString& text = Utf16(b, scratch);
  // Before the box, or past it on its line or below it.
  if (y < b.Rect.top() || (y <= b.Rect.bottom() && x <= b.Rect.left())) return {at, box, 0};
  if (y > b.Rect.bottom() || x >= b.Rect.right()) return {at, box, int(text.size())};
  const QFontMetrics m(b.Font);
  // Example: "abc" at left 10 with 7 px letters and x = 22. The boundaries at 10, 17, 24 and 31
  // are 12, 5, 2 and 9 away, so character 2 is chosen.
  int best = 0, best_distance = x - b.Rect.left();
  for (int i = 1; i <= text.size(); ++i) {
    const int distance = std::abs(b.Rect.left() + m.horizontalAdvance(text.left(i)) - x);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return {at, box, best};
}

// The first text position in the document, or the empty point when no block has text.
THtmlPoint THtmlRenderer::Start() const {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (!blocks_[i]->boxes.empty()) return {int(i), 0, 0};
  }
  return {};
}

// The end of the last text, or the empty point when no block has text.
THtmlPoint THtmlRenderer::End() const {
  for (size_t i = blocks_.size(); i-- > 0;) {
    const auto& boxes = blocks_[i]->boxes;
    if (!boxes.empty()) return {int(i), int(boxes.size()) - 1, Length(boxes.back())};
  }
  return {};
}

// Orders the two ends, then visits every box from a to b in block and box order with its character
// range; the first and last boxes are cut at the points' characters. A piece starts a new line
// when it is the first box of a later block or lies below the previous box. It gets a space when
// it starts more than one pixel right of the previous box.
void THtmlRenderer::ForEachPiece(THtmlPoint a, THtmlPoint b,
                                 const std::function<void(const TPiece&)>& f) const {
  if (a > b) std::swap(a, b);
  if (a.Block < 0) return;
  // b may name a block past the end, as SelectionRects builds one, so the last block is clamped.
  const int last_block = std::min(b.Block, int(blocks_.size()) - 1);
  const THtmlTextBox* before = nullptr;
  for (int i = a.Block; i <= last_block; ++i) {
    const TBlock& block = *blocks_[size_t(i)];
    const int n = int(block.boxes.size());
    const int from_box = i == a.Block ? a.Box : 0;
    // A box index past the block's end is cut to its last box.
    const int to_box = i == b.Block ? std::min(b.Box, n - 1) : n - 1;
    for (int k = from_box; k <= to_box; ++k) {
      const THtmlTextBox& box = block.boxes[size_t(k)];
      TPiece piece{&box, block.top, i == a.Block && k == a.Box ? a.Char : 0,
                   i == b.Block && k == b.Box ? b.Char : Length(box), TPiece::None};
      if (before) {
        // Spaces are not drawn: a gap on the line is one.
        if (k == from_box || box.Rect.top() > before->Rect.bottom()) {
          piece.Before = TPiece::Line;
        } else if (box.Rect.left() > before->Rect.right() + 1) {
          piece.Before = TPiece::Space;
        }
      }
      before = &box;
      f(piece);
    }
  }
}

// Plain text of a range, with pieces joined by the separators ForEachPiece chose.
std::string THtmlRenderer::Text(THtmlPoint a, THtmlPoint b) const {
  QString text, scratch;
  ForEachPiece(a, b, [&](const TPiece& p) {
    if (p.Before == TPiece::Line) text += '\n';
    if (p.Before == TPiece::Space) text += ' ';
    text += Utf16(*p.Box, scratch).mid(p.From, std::max(0, p.To - p.From));
  });
  return text.toStdString();
}

// Consecutive pieces of one style share a span. A line break closes the span and adds <br>, so
// each line opens its own span. The text is HTML-escaped.
std::string THtmlRenderer::Html(THtmlPoint a, THtmlPoint b) const {
  QString html, style, scratch;
  ForEachPiece(a, b, [&](const TPiece& p) {
    const QString next = SpanStyle(*p.Box);
    if (p.Before == TPiece::Line || next != style) {
      if (!style.isEmpty()) html += QStringLiteral("</span>");
      if (p.Before == TPiece::Line) html += QStringLiteral("<br>");
      style.clear();
    }
    if (p.Before == TPiece::Space) html += ' ';
    if (style.isEmpty()) {
      style = next;
      html += QStringLiteral("<span style=\"%1\">").arg(style);
    }
    html += Utf16(*p.Box, scratch).mid(p.From, std::max(0, p.To - p.From)).toHtmlEscaped();
  });
  if (!style.isEmpty()) html += QStringLiteral("</span>");
  return html.toStdString();
}

std::vector<QRect> THtmlRenderer::SelectionRects(THtmlPoint a, THtmlPoint b,
                                                 const QRect& clip) const {
  std::vector<QRect> rects;
  if (a > b) std::swap(a, b);
  // Only the blocks in the clip: a selection may span the whole conversation.
  const int first = PointAt(0, clip.top()).Block, last = PointAt(0, clip.bottom()).Block;
  if (first < 0) return rects;
  // PointAt at the clip's top and bottom gives the blocks in sight. {last + 1, 0, 0} ends the
  // range after the last of those blocks.
  const THtmlPoint from = std::max(a, THtmlPoint{first, 0, 0});
  const THtmlPoint to = std::min(b, THtmlPoint{last + 1, 0, 0});
  if (from >= to) return rects;
  ForEachPiece(from, to, [&](const TPiece& p) {
    // Rectangles are in document pixels and are kept only where they meet the clip.
    const QRect r = PartRect(*p.Box, p.From, p.To).translated(0, p.Top);
    if (r.intersects(clip)) rects.push_back(r);
  });
  return rects;
}

}  // namespace quillet::chat
