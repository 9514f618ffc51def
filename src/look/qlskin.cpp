/*
 * Builds the default skin. The constructor draws every picture, image list, emoticon and
 * message-header picture at the given pixel ratio, recolours them for the chosen scheme, keeps a
 * copy of the background and derives the message colour table. SchemeColors supplies the
 * per-scheme colours that LineColor, SelectionColor and PaintForm read; the per-pixel recolouring
 * is left to AlterColor. ProgressPicture and PaintForm draw from the finished pictures.
 */
#include "look/qlskin.h"

#include <QPainter>
#include <algorithm>

#include "look/artwork.h"

namespace quillet::look {

// Embedded from src/look/skin at build time.
extern const std::string_view kSkinConstants;

namespace {

// name is the picture key (and the prefix of its registered BMPs), display is the colour's shown
// name, and color fills the drawn header.
struct TMessageColor {
  const char* name;
  const char* display;
  QColor color;
};

// In the order the message settings list them.
const TMessageColor kMessageColors[] = {
    {"msg_header_green", "green", QColor(58, 160, 64)},
    {"msg_header_orange", "orange", QColor(236, 128, 22)},
    {"msg_header_blue", "blue", QColor(44, 110, 214)},
    {"msg_header_red", "red", QColor(212, 40, 40)},
    {"msg_header_yellow", "yellow", QColor(226, 184, 0)},
    {"msg_header_brown", "brown", QColor(146, 92, 44)},
    {"msg_header_purple", "purple", QColor(128, 52, 168)},
    {"msg_header_gray", "gray", QColor(128, 128, 128)},
    {"msg_header_cyan", "cyan", QColor(0, 164, 196)},
    {"msg_header_lightpurple", "lightpurple", QColor(178, 120, 218)},
    {"msg_header_darkgreen", "darkgreen", QColor(22, 108, 50)},
};

// Integer mean of the three channels as a grey: RGB(255, 178, 128) sums to 561, giving RGB(187,
// 187, 187).
TColor Mean(TColor c) {
  const int m = (GetRValue(c) + GetGValue(c) + GetBValue(c)) / 3;
  return RGB(m, m, m);
}

// Produces one "name=codes" line per emoticon, the format SetSmileyList parses, which splits the
// codes at blanks.
std::string SmileyListText() {
  std::string text;
  for (const TEmoticonArt& art : EmoticonArts()) {
    text += art.name;
    text += '=';
    text += art.codes;
    text += '\n';
  }
  return text;
}

}  // namespace

// Orange is the fallback for csOrange and for any value outside the switch, and the base that
// silver is derived from.
TSchemeColors SchemeColors(TColorScheme scheme) {
  const TSchemeColors orange{
      RGB(255, 178, 128),
      RGB(255, 227, 208),
      {RGB(225, 100, 28), RGB(244, 74, 30), RGB(255, 208, 172), RGB(255, 240, 230),
       RGB(255, 231, 215), RGB(255, 218, 193), RGB(255, 202, 166)},
      {{{64, 148, 244}, {48, 116, 244}}}};
  switch (scheme) {
    case csBlue:
      return {RGB(128, 178, 255),
              RGB(208, 227, 255),
              {RGB(28, 100, 225), RGB(30, 74, 244), RGB(172, 208, 255), RGB(230, 240, 255),
               RGB(215, 231, 255), RGB(193, 218, 255), RGB(166, 202, 255)},
              {{{244, 148, 64}, {244, 116, 48}}}};
    case csGreen:
      return {RGB(149, 191, 150),
              RGB(220, 234, 220),
              {RGB(68, 137, 68), RGB(197, 219, 197), RGB(167, 202, 168), RGB(185, 205, 195),
               RGB(160, 205, 176), RGB(153, 205, 168), RGB(126, 205, 162)},
              {{{123, 175, 123}, {92, 152, 92}}}};
    // Silver is orange reduced to greys. The first accent is then set to 0, and each triple
    // becomes its mean, so {64, 148, 244} becomes {152, 152, 152}. fade keeps its default of 90.
    case csSilver: {
      TSchemeColors c = orange;
      c.selection = Mean(c.selection);
      c.line = Mean(c.line);
      for (TColor& a : c.accents) a = Mean(a);
      c.accents[0] = 0;
      for (auto& t : c.triples) {
        const uint8_t m = static_cast<uint8_t>((t[0] + t[1] + t[2]) / 3);
        t = {m, m, m};
      }
      return c;
    }
    case csOrange:
      break;
  }
  return orange;
}

// The order matters. All pictures must exist before ApplyScheme recolours them by name.
// background_ is copied only after the recolour. BuildMessageColors samples the finished header
// pictures.
Tqlskin::Tqlskin(TColorScheme scheme, double ratio)
    : TSkinData(ratio), scheme_(scheme), colors_(SchemeColors(scheme)) {
  GroupHeightCompact = 24;
  ItemHeightCompact = 24;
  GroupHeightDetailed = 24;
  ItemHeightDetailed = 49;
  SetConstants(kSkinConstants);
  SetSmileyList(SmileyListText());
  for (const TArtwork& art : Artworks()) {
    SetPicture(art.name, Render(art.width, art.height, ratio, art.paint));
  }
  for (const TArtList& list : ArtLists()) {
    std::vector<QImage> images;
    for (auto* paint : list.frames) images.push_back(Render(list.size, list.size, ratio, paint));
    SetImageList(list.name, std::move(images));
  }
  for (const TEmoticonArt& art : EmoticonArts()) {
    SetPicture(art.name, DrawEmoticon(QString::fromUtf8(art.glyph), ratio));
  }
  for (const TMessageColor& entry : kMessageColors) {
    SetPicture(entry.name, DrawMessageHeader(entry.color, ratio));
  }
  ApplyScheme();
  background_ = *FindPicture("imgbck");
  BuildMessageColors();
}

// The result of MutablePicture is dereferenced unchecked, so every recoloured name and "notifybck"
// must already have been set by the constructor.
void Tqlskin::ApplyScheme() {
  for (const TArtwork& art : Artworks()) {
    if (art.recolor == TRecolor::rcNone) continue;
    AlterColor(*MutablePicture(art.name), scheme_, art.recolor);
  }
  for (const TArtList& list : ArtLists()) {
    if (list.recolor == TRecolor::rcNone) continue;
    for (QImage& image : *MutableImageList(list.name)) AlterColor(image, scheme_, list.recolor);
  }
  // The mascot keeps its own colours on the recoloured notification background.
  QImage* notify = MutablePicture("notifybck");
  // The mascot is drawn after the recolour, so the scheme never changes it.
  QPainter p(notify);
  p.drawImage(QPointF(55, 68), DrawMascot(Ratio()));
}

void Tqlskin::BuildMessageColors() {
  bgcolors_.clear();
  // Every colour gets an entry, even when its picture is missing (the hex then stays ""). This
  // keeps the vector indexes equal to kMessageColors order, which the Format methods select by.
  for (const TMessageColor& entry : kMessageColors) {
    TBgColor line{entry.name, entry.display, ""};
    if (const QImage* picture = FindPicture(entry.name)) {
      // The header colour is read at pixel (1, 1). A green header gives hex "3AA040".
      const QColor c = picture->pixelColor(1, 1);
      line.hex = ColorToHex(RGB(c.red(), c.green(), c.blue()));
      color_table_[line.name] = line.hex;
      RegisterPicture(line.name + ".bmp", *picture);
      // The ratio is truncated, so 1.5 gives a 1-pixel column. The _bg picture is the header's
      // rightmost column.
      const int column = static_cast<int>(Ratio());  // one logical pixel
      RegisterPicture(line.name + "_bg.bmp",
                      picture->copy(picture->width() - column, 0, column, picture->height()));
    }
    bgcolors_.push_back(std::move(line));
  }
}

// The strip holds two bars stacked: the empty bar on top and the filled bar below.
QImage Tqlskin::ProgressPicture(int percent) const {
  const QImage* strip = FindPicture("imgprogress");
  if (!strip) return {};
  const double ratio = Ratio();
  const int w = strip->width();
  const int h = strip->height() / 2;
  QImage bar = strip->copy(0, 0, w, h);
  // percent runs 0..200, with 200 meaning full. For a 206-pixel strip, 100 fills 206*100/200 = 103
  // pixels; values outside the range are clamped.
  const int filled = w * std::clamp(percent, 0, 200) / 200;
  if (filled > 0) {
    // Both in device pixels before painting starts: a painter takes the ratio it began with.
    bar.setDevicePixelRatio(1.0);
    QImage fill = strip->copy(0, h, filled, h);
    fill.setDevicePixelRatio(1.0);
    QPainter p(&bar);
    // Source mode copies the fill's pixels, alpha included, instead of blending them over the
    // empty bar.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(0, 0, fill);
  }
  // The bar is handed back at the skin's ratio so callers draw it at its logical size.
  bar.setDevicePixelRatio(ratio);
  return bar;
}

void Tqlskin::PaintForm(QPainter& painter, QSize size) const {
  // The background picture's caption band and body, each stretched across the window.
  const double r = Ratio();
  // band is in logical pixels, while source rectangles are in device pixels: at ratio 2 the
  // 31-pixel band reads 62 rows of the background. Integer truncation applies for fractional
  // ratios.
  const int band = kCaptionHeight + 1;
  const QRect source_band(0, 0, background_.width(), static_cast<int>(band * r));
  const QRect source_body(0, source_band.height(), background_.width(),
                          background_.height() - source_band.height());
  painter.drawImage(QRect(0, 0, size.width(), band), background_, source_band);
  painter.drawImage(QRect(0, band, size.width(), size.height() - band), background_, source_body);
  // The frame follows the window's rounded corners.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The edge colour is the seventh accent darkened by 18%.
  const TColor edge = colors_.accents[6];
  painter.setPen(QPen(QColor(GetRValue(edge), GetGValue(edge), GetBValue(edge)).darker(118), 1));
  painter.setBrush(Qt::NoBrush);
  // The 0.5 offset puts a 1-pixel pen on pixel centres, so the antialiased line stays sharp.
  painter.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1, size.height() - 1), 7, 7);
  painter.restore();
}

}  // namespace quillet::look
