#include "chat/ui/htmlrenderer.h"

#include <litehtml.h>

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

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
  THtmlContainer() { context_.load_master_stylesheet(kMasterCss); }

  THtmlImageResolver resolver;
  std::function<void(const std::string&)> on_link;
  std::vector<THtmlTextBox>* recording = nullptr;
  std::vector<std::string> requests;
  litehtml::document::ptr doc;
  litehtml::context context_;
  int client_width = 0;
  std::string cursor;

  void Load(std::string_view html) {
    images_.clear();
    requests.clear();
    fonts_.clear();
    const std::string text(html);
    doc = litehtml::document::createFromUTF8(text.c_str(), this, &context_);
  }

  litehtml::uint_ptr create_font(const char* face, int size, int weight,
                                 litehtml::font_style italic, unsigned int decoration,
                                 litehtml::font_metrics* fm) override {
    QFont font;
    QStringList families;
    for (const QString& f : QString::fromUtf8(face).split(',', Qt::SkipEmptyParts)) {
      QString name = f.trimmed();
      name.remove('"').remove('\'');
      if (!name.isEmpty()) families << name;
    }
    families << QStringLiteral("DejaVu Sans") << QStringLiteral("sans-serif");
    font.setFamilies(families);
    font.setPixelSize(std::max(1, size));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    font.setItalic(italic == litehtml::fontStyleItalic);
    font.setUnderline(decoration & litehtml::font_decoration_underline);
    font.setStrikeOut(decoration & litehtml::font_decoration_linethrough);
    font.setOverline(decoration & litehtml::font_decoration_overline);
    if (fm) {
      const QFontMetrics m(font);
      fm->ascent = m.ascent();
      fm->descent = m.descent();
      fm->height = m.height();
      fm->x_height = m.xHeight();
      fm->draw_spaces = decoration != 0;
    }
    fonts_.push_back(std::make_unique<TFont>(font));
    return reinterpret_cast<litehtml::uint_ptr>(fonts_.back().get());
  }
  void delete_font(litehtml::uint_ptr) override {}  // kept until the next document

  // Measuring is most of a layout's work: each font keeps its metrics.
  struct TFont {
    explicit TFont(const QFont& f) : font(f), metrics(f) {}
    QFont font;
    QFontMetrics metrics;
  };
  static const TFont& Font(litehtml::uint_ptr f) { return *reinterpret_cast<const TFont*>(f); }

  int text_width(const char* text, litehtml::uint_ptr font) override {
    return Font(font).metrics.horizontalAdvance(QString::fromUtf8(text));
  }

  void draw_text(litehtml::uint_ptr hdc, const char* text, litehtml::uint_ptr font,
                 litehtml::web_color color, const litehtml::position& pos) override {
    const TFont& f = Font(font);
    const QFontMetrics& m = f.metrics;
    const QString s = QString::fromUtf8(text);
    if (recording) {
      recording->push_back({QRect(pos.x, pos.y, m.horizontalAdvance(s), m.height()), text, f.font});
    }
    QPainter* p = Painter(hdc);
    if (!p) return;
    p->setFont(f.font);
    p->setPen(ToQColor(color));
    p->drawText(QPoint(pos.x, pos.y + m.ascent()), s);
  }

  int pt_to_px(int pt) const override { return int(std::lround(pt * 96.0 / 72.0)); }
  int get_default_font_size() const override { return 12; }
  const char* get_default_font_name() const override { return "DejaVu Sans"; }

  void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
    QPainter* p = Painter(hdc);
    if (!p) return;
    p->setPen(Qt::NoPen);
    p->setBrush(ToQColor(marker.color));
    const QRect r = ToRect(marker.pos);
    p->drawEllipse(r.adjusted(r.width() / 4, r.height() / 4, -r.width() / 4, -r.height() / 4));
  }

  void load_image(const char* src, const char*, bool) override { Image(src); }

  void get_image_size(const char* src, const char*, litehtml::size& sz) override {
    const QImage* image = Image(src);
    if (!image) {
      sz.width = sz.height = 0;
      return;
    }
    const QSizeF size = image->deviceIndependentSize();
    sz.width = int(std::lround(size.width()));
    sz.height = int(std::lround(size.height()));
  }

  void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
    QPainter* p = Painter(hdc);
    if (!p) return;
    p->save();
    p->setClipRect(ToRect(bg.clip_box), Qt::IntersectClip);
    if (bg.color.alpha) p->fillRect(ToRect(bg.border_box), ToQColor(bg.color));
    const QImage* image = bg.image.empty() ? nullptr : Image(bg.image.c_str());
    if (image && bg.image_size.width > 0 && bg.image_size.height > 0) {
      const QRect clip = ToRect(bg.clip_box);
      const int w = bg.image_size.width, h = bg.image_size.height;
      QRect area(bg.position_x, bg.position_y, w, h);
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
      if (border.width <= 0 || border.style <= litehtml::border_style_hidden) return;
      p->fillRect(area, ToQColor(border.color));
    };
    side(b.top, QRect(r.left(), r.top(), r.width(), b.top.width));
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
    client = litehtml::position(0, 0, client_width, 600);
  }
  std::shared_ptr<litehtml::element> create_element(
      const char*, const litehtml::string_map&,
      const std::shared_ptr<litehtml::document>&) override {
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
  std::vector<std::unique_ptr<TFont>> fonts_;
};

THtmlRenderer::THtmlRenderer() : container_(std::make_unique<THtmlContainer>()) {
  container_->on_link = [this](const std::string& href) {
    if (OnLink) OnLink(href);
  };
}

THtmlRenderer::~THtmlRenderer() = default;

void THtmlRenderer::SetResolver(THtmlImageResolver resolver) {
  container_->resolver = std::move(resolver);
}

void THtmlRenderer::Load(std::string_view html, int width) {
  container_->Load(html);
  Layout(width);
}

void THtmlRenderer::Layout(int width) {
  container_->client_width = width;
  if (container_->doc) container_->doc->render(std::max(1, width));
  Record();
}

int THtmlRenderer::Width() const {
  return container_->doc ? container_->doc->width() : 0;
}

int THtmlRenderer::Height() const {
  return container_->doc ? container_->doc->height() : 0;
}

void THtmlRenderer::Record() {
  boxes_.clear();
  if (!container_->doc) return;
  container_->recording = &boxes_;
  container_->doc->draw(0, 0, 0, nullptr);
  container_->recording = nullptr;
}

void THtmlRenderer::Paint(QPainter& painter, int x, int y, const QRect& clip) {
  if (!container_->doc) return;
  const litehtml::position c(clip.x(), clip.y(), clip.width(), clip.height());
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  container_->doc->draw(reinterpret_cast<litehtml::uint_ptr>(&painter), x, y, &c);
  painter.restore();
}

const std::vector<std::string>& THtmlRenderer::ImageRequests() const {
  return container_->requests;
}

bool THtmlRenderer::MouseMove(int x, int y) {
  if (!container_->doc) return false;
  litehtml::position::vector redraw;
  container_->doc->on_mouse_over(x, y, x, y, redraw);
  return container_->cursor == "pointer";
}

void THtmlRenderer::MouseDown(int x, int y) {
  if (!container_->doc) return;
  litehtml::position::vector redraw;
  container_->doc->on_mouse_over(x, y, x, y, redraw);
  container_->doc->on_lbutton_down(x, y, x, y, redraw);
}

void THtmlRenderer::MouseUp(int x, int y) {
  if (!container_->doc) return;
  litehtml::position::vector redraw;
  container_->doc->on_lbutton_up(x, y, x, y, redraw);
}

void THtmlRenderer::MouseLeave() {
  if (!container_->doc) return;
  litehtml::position::vector redraw;
  container_->doc->on_mouse_leave(redraw);
}

int THtmlRenderer::BoxAt(int x, int y) const {
  // The last box that starts before the point in reading order: above it, or on its line
  // and left of it.
  int found = boxes_.empty() ? -1 : 0;
  for (size_t i = 0; i < boxes_.size(); ++i) {
    const QRect& r = boxes_[i].Rect;
    if (r.top() > y) continue;
    if (r.bottom() >= y && r.left() > x) continue;
    found = int(i);
  }
  return found;
}

THtmlPoint THtmlRenderer::PointAt(int x, int y) const {
  const int box = BoxAt(x, y);
  if (box < 0) return {};
  const THtmlTextBox& b = boxes_[size_t(box)];
  const QString text = QString::fromStdString(b.Text);
  // Before the first box, or past this box on its line or below it.
  if (y < b.Rect.top() || (y <= b.Rect.bottom() && x <= b.Rect.left())) {
    return {box, box == 0 && (y < b.Rect.top() || x <= b.Rect.left()) ? 0 : int(text.size())};
  }
  if (y > b.Rect.bottom() || x >= b.Rect.right()) return {box, int(text.size())};
  const QFontMetrics m(b.Font);
  int best = 0, best_distance = x - b.Rect.left();
  for (int i = 1; i <= text.size(); ++i) {
    const int distance = std::abs(b.Rect.left() + m.horizontalAdvance(text.left(i)) - x);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  return {box, best};
}

THtmlPoint THtmlRenderer::End() const {
  if (boxes_.empty()) return {};
  return {int(boxes_.size()) - 1, int(QString::fromStdString(boxes_.back().Text).size())};
}

std::string THtmlRenderer::Text(THtmlPoint a, THtmlPoint b) const {
  if (a > b) std::swap(a, b);
  if (a.Box < 0 || b.Box >= int(boxes_.size())) return {};
  QString text;
  for (int i = a.Box; i <= b.Box; ++i) {
    const THtmlTextBox& box = boxes_[size_t(i)];
    if (i > a.Box) {
      // Spaces are not drawn: a gap on the line is one.
      const QRect& before = boxes_[size_t(i - 1)].Rect;
      if (box.Rect.top() > before.bottom()) {
        text += '\n';
      } else if (box.Rect.left() > before.right() + 1) {
        text += ' ';
      }
    }
    const QString s = QString::fromStdString(box.Text);
    const int from = i == a.Box ? a.Char : 0;
    const int to = i == b.Box ? b.Char : int(s.size());
    text += s.mid(from, std::max(0, to - from));
  }
  return text.toStdString();
}

QRect THtmlRenderer::PartRect(int box, int from, int to) const {
  if (box < 0 || box >= int(boxes_.size())) return {};
  const THtmlTextBox& b = boxes_[size_t(box)];
  const QString s = QString::fromStdString(b.Text);
  if (to < 0) to = int(s.size());
  const QFontMetrics m(b.Font);
  const int left = m.horizontalAdvance(s.left(from));
  const int right = m.horizontalAdvance(s.left(to));
  return QRect(b.Rect.left() + left, b.Rect.top(), right - left, b.Rect.height());
}

}  // namespace quillet::chat
