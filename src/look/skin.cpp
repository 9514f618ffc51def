/*
 * Holds a skin's pictures, image lists, HTML templates, smiley list and BMP registry (TSkinData),
 * formats chat HTML from the templates, and switches skins for registered windows (TSkinManager).
 * Templates are stored as the raw lines of a constants text. FindTemplate joins the lines under a
 * [name] heading, and the Format methods fill %placeholders% through ReplaceAll. A picture source
 * written as "*skin" plus a name is answered by SkinImageRequest from the registry first, then by
 * converting the named picture to BMP, then by a drawn '?'. SetSkin tells each form to drop the
 * old skin, replaces it, tells each form to adopt the new one, then calls InvalidateSkin.
 */
#include "look/skin.h"

#include <QBuffer>
#include <QFont>
#include <QPainter>
#include <algorithm>
#include <cstdio>

#include "look/qlskin.h"

namespace quillet::look {

namespace {

// Calls `fn(line)` for every line of a text (LF or CR LF ends a line).
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // Unlike the language parser, this keeps empty lines and headings. "a\n\nb" yields "a", "", "b",
  // and a final newline adds no empty line.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    start = end + 1;
  }
}

bool IsHeading(std::string_view line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// Only the upper bound is clamped, because the green formulas below never produce negatives from
// non-negative channels.
int Cap(int v) {
  return std::min(v, 255);
}

}  // namespace

// Ordinals 0-6 each have an icon; anything else gives nullptr.
const char* StatusIconName(int show) {
  switch (show) {
    case 0:
      return "iconoffline";
    case 1:
    case 2:
      return "icononline";
    case 3:
      return "iconbusy";
    case 4:
    case 5:
      return "iconaway";
    case 6:
      return "iconerror";
    default:
      return nullptr;
  }
}

// Eight bytes hold six upper-case hex digits and the terminator: RGB(58, 160, 64) becomes
// "3AA040".
std::string ColorToHex(TColor c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return buf;
}

// Pure magenta (255, 0, 255) is never changed. Blue swaps red and blue, which turns orange (255,
// 178, 128) into (128, 178, 255). Silver averages the three channels.
void RecolorPixel(TColorScheme scheme, TRecolor kind, int& r, int& g, int& b) {
  if (kind == TRecolor::rcNone || (r == 255 && g == 0 && b == 255)) return;
  const int s = r + g + b;
  switch (scheme) {
    case csOrange:
      return;
    case csBlue:
      std::swap(r, b);
      return;
    case csSilver:
      r = g = b = s / 3;
      return;
    case csGreen:
      switch (kind) {
        case TRecolor::rcTabProgress:
          // Tab and progress art keeps green and quarters the red-blue mean.
          r = b = (r + b) / 4;
          return;
        case TRecolor::rcAvatar:
          g = Cap(s * 100 / 275);
          r = b = Cap(s * 100 / 310);
          return;
        default:
          // The default green sets green to sum*100/295 and red and blue to sum/3, both capped.
          // White (sum 765) stays white. Grey 128 (sum 384) gives green 130 and red and blue 128.
          g = Cap(s * 100 / 295);
          r = b = Cap(s * 10 / 30);
          return;
      }
  }
}

// Only 24-bit and 32-bit RGB formats are accepted.
void AlterColor(QImage& picture, TColorScheme scheme, TRecolor kind) {
  const QImage::Format format = picture.format();
  const bool argb = format == QImage::Format_ARGB32;
  // The format check runs before the early return, so an unsupported picture throws even when
  // nothing would be recoloured.
  if (format != QImage::Format_RGB888 && format != QImage::Format_RGB32 && !argb) {
    throw ESkinError("not 24bit bitmap at altercolor");
  }
  if (kind == TRecolor::rcNone || scheme == csOrange) return;
  for (int y = 0; y < picture.height(); ++y) {
    if (format == QImage::Format_RGB888) {
      uchar* p = picture.scanLine(y);
      for (int x = 0; x < picture.width(); ++x, p += 3) {
        // RGB888 stores bytes in R, G, B order.
        int r = p[0], g = p[1], b = p[2];
        RecolorPixel(scheme, kind, r, g, b);
        p[0] = static_cast<uchar>(r), p[1] = static_cast<uchar>(g), p[2] = static_cast<uchar>(b);
      }
      continue;
    }
    auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb px = line[x];
      // Fully transparent ARGB pixels are left alone. Pixels in RGB32 pictures are written back
      // with alpha 255.
      if (argb && qAlpha(px) == 0) continue;
      int r = qRed(px), g = qGreen(px), b = qBlue(px);
      RecolorPixel(scheme, kind, r, g, b);
      line[x] = qRgba(r, g, b, argb ? qAlpha(px) : 255);
    }
  }
}

// Transparent areas end up white, since the picture is painted onto a white RGB888 canvas.
std::string PictureToBmp(const QImage& picture) {
  QImage flat(picture.size(), QImage::Format_RGB888);
  flat.fill(Qt::white);
  {
    QPainter p(&flat);
    QImage plain = picture;
    // With the ratio reset to 1, the picture is drawn pixel for pixel instead of being scaled down
    // by its ratio.
    plain.setDevicePixelRatio(1.0);
    p.drawImage(0, 0, plain);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  flat.save(&buffer, "BMP");
  return bytes.toStdString();
}

// ---- TSkinData ----

TSkinData::TSkinData(double ratio) : ratio_(ratio) {}
TSkinData::~TSkinData() = default;

const QImage* TSkinData::FindPicture(std::string_view name) const {
  auto it = pictures_.find(name);
  return it == pictures_.end() ? nullptr : &it->second;
}

QImage* TSkinData::MutablePicture(std::string_view name) {
  auto it = pictures_.find(name);
  return it == pictures_.end() ? nullptr : &it->second;
}

std::vector<std::string> TSkinData::PictureNames() const {
  std::vector<std::string> names;
  for (const auto& [name, picture] : pictures_) names.push_back(name);
  return names;
}

// Setting an existing name replaces the image held under that name.
void TSkinData::SetPicture(std::string name, QImage picture) {
  pictures_[std::move(name)] = std::move(picture);
}

const std::vector<QImage>* TSkinData::FindImageList(std::string_view name) const {
  auto it = imagelists_.find(name);
  return it == imagelists_.end() ? nullptr : &it->second;
}

std::vector<QImage>* TSkinData::MutableImageList(std::string_view name) {
  auto it = imagelists_.find(name);
  return it == imagelists_.end() ? nullptr : &it->second;
}

std::vector<std::string> TSkinData::ImageListNames() const {
  std::vector<std::string> names;
  for (const auto& [name, images] : imagelists_) names.push_back(name);
  return names;
}

void TSkinData::SetImageList(std::string name, std::vector<QImage> images) {
  imagelists_[std::move(name)] = std::move(images);
}

// Every line is kept, headings and empty lines included, because FindTemplate needs the headings
// as section markers.
void TSkinData::SetConstants(std::string_view text) {
  constants_.clear();
  ForEachLine(text, [&](std::string_view line) { constants_.emplace_back(line); });
}

std::optional<std::string> TSkinData::FindTemplate(std::string_view name) const {
  // Appended, not "[" + std::string(name): GCC 12 warns (-Wrestrict) on that in Release.
  std::string heading(1, '[');
  heading.append(name);
  heading += ']';
  // Headings match exactly and with case. A heading with no lines after it yields "", not nullopt.
  auto it = std::find(constants_.begin(), constants_.end(), heading);
  if (it == constants_.end()) return std::nullopt;
  std::string out;
  // Section lines are joined without newlines: "[a]", "<b>", "<i>", "[c]" gives "<b><i>" for "a".
  for (++it; it != constants_.end() && !IsHeading(*it); ++it) out += *it;
  return out;
}

void TSkinData::SetSmileyList(std::string_view text) {
  smileys_.clear();
  ForEachLine(text, [&](std::string_view line) {
    const size_t eq = line.find('=');
    // Lines without '=', or with nothing before it, are skipped.
    if (eq == std::string_view::npos || eq == 0) return;
    TSmiley smiley{std::string(line.substr(0, eq)), {}};
    std::string_view codes = line.substr(eq + 1);
    // Codes never hold a blank, so one separates them.
    while (!codes.empty()) {
      const size_t blank = codes.find(' ');
      std::string_view code = codes.substr(0, blank);
      // Runs of blanks produce empty codes, which are skipped. "smile=:) :-)" gives two codes, and
      // a line left with no codes adds no smiley.
      if (!code.empty()) smiley.codes.emplace_back(code);
      codes = blank == std::string_view::npos ? std::string_view() : codes.substr(blank + 1);
    }
    if (!smiley.codes.empty()) smileys_.push_back(std::move(smiley));
  });
}

void TSkinData::RegisterPicture(std::string name, const QImage& picture) {
  // Names longer than kMaxRegisteredName are cut, so two names that differ only beyond that length
  // share one entry, and the later one wins.
  if (name.size() > kMaxRegisteredName) name.resize(kMaxRegisteredName);
  registry_[std::move(name)] = PictureToBmp(picture);
}

const std::string* TSkinData::FindRegistered(std::string_view name) const {
  auto it = registry_.find(name);
  return it == registry_.end() ? nullptr : &it->second;
}

QImage TSkinData::ProgressPicture(int) const {
  return {};
}

void TSkinData::PaintForm(QPainter& painter, QSize size) const {
  painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
}

QSize TSkinData::MeasureMenuItem(const TMenuItem& item, const QFontMetrics& metrics) const {
  // Separators are a fixed 10 by 7. Other items take the text inset, the text and 16 pixels of
  // padding, plus a 24-pixel gap and the shortcut when one is set.
  if (item.separator) return {10, 7};
  int width = kMenuTextLeft + metrics.horizontalAdvance(item.text) + 16;
  if (!item.shortcut.isEmpty()) width += 24 + metrics.horizontalAdvance(item.shortcut);
  return {width, std::max(kMenuItemHeight, metrics.height() + 6)};
}

void TSkinData::PaintMenuItem(QPainter& painter, QRect rect, const TMenuItem& item) const {
  const auto color = [](TColor c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); };
  // Every path restores the painter, the separator's early return included.
  painter.save();
  painter.fillRect(rect, Qt::white);
  // The picture gutter.
  painter.fillRect(QRect(rect.left(), rect.top(), kMenuTextLeft - 6, rect.height()),
                   color(LineColor()).lighter(104));
  if (item.separator) {
    painter.fillRect(
        QRect(rect.left() + kMenuTextLeft, rect.center().y(), rect.width() - kMenuTextLeft - 4, 1),
        color(LineColor()).darker(108));
    painter.restore();
    return;
  }
  painter.setRenderHint(QPainter::Antialiasing);
  if (item.selected && item.enabled) {
    const QColor selection = color(SelectionColor());
    painter.setPen(QPen(selection, 1));
    // The selection fill is 45% selection colour over 55% white: channel 0 becomes 0.55 and
    // channel 1 stays 1.0.
    painter.setBrush(QColor::fromRgbF(selection.redF() * 0.45 + 0.55,
                                      selection.greenF() * 0.45 + 0.55,
                                      selection.blueF() * 0.45 + 0.55));
    painter.drawRoundedRect(QRectF(rect).adjusted(2.5, 1.5, -2.5, -1.5), 3, 3);
  }
  const int middle = rect.top() + rect.height() / 2;
  // An icon is drawn 16 by 16, vertically centred, at 40% opacity when the item is disabled. The
  // check mark appears only when there is no icon.
  if (!item.icon.isNull()) {
    painter.setOpacity(item.enabled ? 1.0 : 0.4);
    painter.drawImage(QRect(rect.left() + 4, middle - 8, 16, 16), item.icon);
    painter.setOpacity(1.0);
  } else if (item.checked) {
    painter.setPen(QPen(QColor(60, 60, 60), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(
        QPolygonF({QPointF(rect.left() + 7, middle), QPointF(rect.left() + 10.5, middle + 3.5),
                   QPointF(rect.left() + 17, middle - 4)}));
  }
  painter.setPen(item.enabled ? QColor(0x33, 0x33, 0x33) : QColor(0xA0, 0xA0, 0xA0));
  const QRect text = rect.adjusted(kMenuTextLeft, 0, -12, 0);
  painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, item.text);
  if (!item.shortcut.isEmpty()) {
    // The shortcut shares the text rectangle, aligned right.
    painter.drawText(text, Qt::AlignRight | Qt::AlignVCenter, item.shortcut);
  }
  painter.restore();
}

namespace {

ESkinError MissingTemplate(std::string_view name) {
  return ESkinError("Skindata : constant \"" + std::string(name) + "\" not found");
}

}  // namespace

std::string TSkinData::GetTemplate(std::string_view name) const {
  std::optional<std::string> text = FindTemplate(name);
  // A missing template throws ESkinError instead of returning empty HTML.
  if (!text) throw MissingTemplate(name);
  return *text;
}

// This is a single left-to-right pass. Inserted values are not scanned again, so a value that
// contains the key cannot loop. With ci set, the match ignores ASCII case, so "%TIME%" matches
// "%time%". An empty key returns the text unchanged.
std::string ReplaceAll(std::string text, std::string_view key, std::string_view value, bool ci) {
  if (key.empty()) return text;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto matches = [&](size_t at) {
    for (size_t i = 0; i < key.size(); ++i) {
      const char a = text[at + i], b = key[i];
      if (ci ? lower(a) != lower(b) : a != b) return false;
    }
    return true;
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (i + key.size() <= text.size() && matches(i)) {
      out += value;
      i += key.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

namespace {

const TBgColor* ColorEntry(const std::vector<TBgColor>& colors, int index) {
  if (colors.empty()) return nullptr;
  // An index out of range falls back to the first colour. There is no entry only when the list is
  // empty.
  if (index < 0 || static_cast<size_t>(index) >= colors.size()) index = 0;
  return &colors[static_cast<size_t>(index)];
}

}  // namespace

std::string TSkinData::FormatMessageHeader(bool mine, bool recent, int color, std::string_view user,
                                           std::string_view time) const {
  // mine picks the "my" templates over the "peer" ones, and recent picks their "off" variants.
  const char* name =
      mine ? (recent ? "offmynamehtml" : "mynamehtml") : (recent ? "offpeerhtml" : "peerhtml");
  const TBgColor* entry = ColorEntry(bgcolors_, color);
  std::string html = GetTemplate(name);
  // The background becomes "*skin" plus the colour name, which SkinImageRequest later resolves.
  // Without an entry the source is bare "*skin".
  html = ReplaceAll(std::move(html), "%bckimg%", "*skin" + (entry ? entry->name : std::string()));
  html = ReplaceAll(std::move(html), "%user%", user);
  return ReplaceAll(std::move(html), "%time%", time);
}

std::string TSkinData::FormatMessage(bool mine, bool first, int color,
                                     std::string_view chat) const {
  const char* name =
      mine ? (first ? "mychtline0" : "mychtline") : (first ? "peerchtline0" : "peerchtline");
  const TBgColor* entry = ColorEntry(bgcolors_, color);
  // A colour without hex, or no colour at all, draws its line as "000000".
  const std::string hex = entry && !entry->hex.empty() ? entry->hex : "000000";
  std::string html = ReplaceAll(GetTemplate(name), "%linecolor%", hex);
  return ReplaceAll(std::move(html), "%chat%", chat);
}

namespace {

std::string Notice(const TSkinData& skin, std::string_view message, std::string_view time,
                   std::string_view logo) {
  std::string html = ReplaceAll(skin.GetTemplate("sysmsghtml"), "%message%", message);
  // The notice background is the skin's line colour in hex.
  html = ReplaceAll(std::move(html), "%bckcolor%", ColorToHex(skin.LineColor()));
  html = ReplaceAll(std::move(html), "%time%", time);
  return ReplaceAll(std::move(html), "%logo%", std::string("*skin") + std::string(logo));
}

}  // namespace

std::string TSkinData::FormatSystemMessage(int alert, std::string_view message,
                                           std::string_view time) const {
  // Only alert 1 shows the alert picture; every other value shows the info picture.
  return Notice(*this, message, time, alert == 1 ? "imgalert" : "imginfo");
}

std::string TSkinData::FormatCallMessage(std::string_view message, std::string_view time) const {
  return Notice(*this, message, time, "imgcall");
}

std::vector<std::string> TSkinData::FormatFileBlock(bool incoming, std::string_view sid,
                                                    std::string_view file_info,
                                                    const std::vector<std::string>& actions) const {
  // Missing actions are filled with empty text. All link placeholders here are matched with case.
  const auto action = [&](size_t i) { return i < actions.size() ? actions[i] : std::string(); };
  std::string links =
      ReplaceAll(GetTemplate(incoming ? "filereceiveurl" : "filesendurl"), "%sid%", sid);
  if (incoming) {
    links = ReplaceAll(std::move(links), "%accept%", action(0), false);
    links = ReplaceAll(std::move(links), "%decline%", action(1), false);
  } else {
    links = ReplaceAll(std::move(links), "%cancel%", action(0), false);
  }
  // Returns three parts in order: the start with the file info, the links, and the end.
  return {ReplaceAll(GetTemplate("filehtmlstart"), "%fileinfo%", file_info), std::move(links),
          GetTemplate("filehtmlend")};
}

std::string TSkinData::FormatProgressBlock(std::string_view sid, std::string_view cancel) const {
  const std::string id(sid);
  // The 206 by 14 size matches Tqlskin::kProgressWidth and kProgressHeight. "*transfer" sources
  // are not served by SkinImageRequest, which only answers "*skin".
  return "<a href=\"#c" + id + "\" style=\"text-decoration:none; color:#DE1D26;\">" +
         std::string(cancel) + "</a> &nbsp;&nbsp;&nbsp;&nbsp;<img src=\"*transfer" + id +
         "\" name=\"" + id + "\" width=\"206\" height=\"14\" align=\"absmiddle\" />";
}

std::string TSkinData::FormatSoundClip(int index, std::string_view play,
                                       std::string_view save) const {
  std::string html = ReplaceAll(GetTemplate("sndcliphtml"), "%sid%", std::to_string(index), false);
  html = ReplaceAll(std::move(html), "%play%", play, false);
  return ReplaceAll(std::move(html), "%save%", save, false);
}

// ---- TSkinManager ----

namespace {

// 24 x 24 white with a black "?" in Arial 12 bold at (3, 3).
QImage MakeFallback() {
  QImage image(24, 24, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  QFont font("Arial");
  font.setPointSize(12);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(3, 3, 21, 21), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("?"));
  return image;
}

}  // namespace

TSkinManager::TSkinManager() = default;

const QImage& TSkinManager::FallbackPicture() const {
  // The picture is drawn on first use and kept for later calls.
  if (fallback_.isNull()) fallback_ = MakeFallback();
  return fallback_;
}

TSkinManager::~TSkinManager() = default;

void TSkinManager::ApplyToForm(TSkinClient& form, bool on) {
  if (skin_) form.ApplySkin(*skin_, on);
}

void TSkinManager::AddForm(TSkinClient* form) {
  if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(form);
}

void TSkinManager::RemoveForm(TSkinClient* form) {
  std::erase(forms_, form);
}

void TSkinManager::SetSkin(std::unique_ptr<TSkinData> skin) {
  // Forms release the old skin while it still exists.
  for (TSkinClient* form : forms_) ApplyToForm(*form, false);
  skin_.reset();  // the old skin goes before the new one adopts anything
  skin_ = std::move(skin);
  // -1 matches no scheme index, so the next ApplySkinColor always builds a new skin.
  skin_color_ = -1;  // a skin set from elsewhere is no scheme of ours
  for (TSkinClient* form : forms_) ApplyToForm(*form, true);
  for (TSkinClient* form : forms_) form->InvalidateSkin();
}

bool TSkinManager::ApplySkinColor(int index) {
  // Indexes outside 0..3 become 0, and each maps to scheme index + 1. The same index on an
  // existing skin returns false and builds nothing.
  if (index < 0 || index > 3) index = 0;
  if (skin_ && index == skin_color_) return false;
  SetSkin(std::make_unique<Tqlskin>(static_cast<TColorScheme>(index + 1), ratio_));
  // This is set after SetSkin, because SetSkin resets it to -1.
  skin_color_ = index;
  return true;
}

std::string TSkinManager::GetTemplate(std::string_view name) const {
  if (!skin_) throw MissingTemplate(name);
  return skin_->GetTemplate(name);
}

// The reference points into the current skin and stays valid only until the next SetSkin.
const QImage& TSkinManager::GetPicture(std::string_view name) const {
  const QImage* picture = skin_ ? skin_->FindPicture(name) : nullptr;
  return picture ? *picture : FallbackPicture();
}

std::string TSkinManager::GetPictureStream(std::string_view name) const {
  if (skin_) {
    // A registered BMP is preferred. Otherwise the named picture, or the fallback, is converted on
    // each call.
    if (const std::string* registered = skin_->FindRegistered(name)) return *registered;
  }
  return PictureToBmp(GetPicture(name));
}

std::optional<std::string> TSkinManager::SkinImageRequest(std::string_view source) const {
  constexpr std::string_view kPrefix = "*skin";
  if (!source.starts_with(kPrefix)) return std::nullopt;
  // "*skinimgalert" asks for "imgalert". Other sources give nullopt.
  return GetPictureStream(source.substr(kPrefix.size()));
}

int TSkinManager::ItemHeight(bool detailed, bool group) const {
  // Without a skin every row is 21 high.
  if (!skin_) return 21;
  if (detailed) return group ? skin_->GroupHeightDetailed : skin_->ItemHeightDetailed;
  return group ? skin_->GroupHeightCompact : skin_->ItemHeightCompact;
}

const QImage& TSkinManager::TrayIcon(int show) const {
  // Statuses 1, 2, 6 and unknown ordinals all show the online tray icon.
  switch (show) {
    case 0:
      return GetPicture("trayoffline");
    case 3:
      return GetPicture("traybusy");
    case 4:
    case 5:
      return GetPicture("trayaway");
    default:
      return GetPicture("trayonline");
  }
}

QImage TSkinManager::ProgressPicture(int percent) const {
  return skin_ ? skin_->ProgressPicture(percent) : QImage();
}

TColor TSkinManager::LineColor() const {
  // Without a skin, both colours are white.
  return skin_ ? skin_->LineColor() : RGB(255, 255, 255);
}

TColor TSkinManager::SelectionColor() const {
  return skin_ ? skin_->SelectionColor() : RGB(255, 255, 255);
}

}  // namespace quillet::look
