/*
 * Draws formatted name text through a QPainter. SetFont sets the pen colour on every call, but
 * rebuilds the font and its cached metrics only when the style flags change. TextWidth, TextHeight
 * and DrawText all measure with those cached metrics, and DrawText first paints an optional
 * background fill. The font and pen the painter had at construction are restored by the
 * destructor.
 */
#include "chat/ui/qtcanvas.h"

#include <QFontMetrics>
#include <QImage>

namespace quillet::chat {

namespace {

// The view's bytes are read as UTF-8 with an explicit length, so no terminating null is needed.
QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Splits 0xRRGGBB into its channels and ignores the top byte; for example 0x12FF8000 gives (255,
// 128, 0).
QColor Rgb(uint32_t rgb) {
  return QColor(int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF));
}

}  // namespace

TQtFormattedCanvas::TQtFormattedCanvas(QPainter& painter)
    : painter_(painter),
      base_font_(painter.font()),
      base_pen_(painter.pen()),
      metrics_(base_font_) {
  base_style_ = {base_font_.bold(), base_font_.italic(), base_font_.underline(),
                 base_font_.strikeOut()};
  style_ = base_style_;
  // rgb() returns 0xAARRGGBB, and the mask keeps only the 24-bit colour that BaseColor reports.
  base_color_ = uint32_t(base_pen_.color().rgb()) & 0xFFFFFF;
}

TQtFormattedCanvas::~TQtFormattedCanvas() {
  painter_.setFont(base_font_);
  painter_.setPen(base_pen_);
}

void TQtFormattedCanvas::SetFont(const TFontStyle& style, uint32_t color) {
  painter_.setPen(Rgb(color));
  const auto same = [](const TFontStyle& a, const TFontStyle& b) {
    return a.Bold == b.Bold && a.Italic == b.Italic && a.Underline == b.Underline &&
           a.StrikeOut == b.StrikeOut;
  };
  // The pen colour has already been applied, so only the font rebuild is skipped.
  if (same(style, style_)) return;
  style_ = style;
  // The font is built from the base font, so family and size stay those the painter had at
  // construction.
  QFont f = base_font_;
  f.setBold(style.Bold);
  f.setItalic(style.Italic);
  f.setUnderline(style.Underline);
  f.setStrikeOut(style.StrikeOut);
  painter_.setFont(f);
  metrics_ = QFontMetrics(f);
}

int TQtFormattedCanvas::TextWidth(std::string_view text) {
  return metrics_.horizontalAdvance(Text(text));
}

int TQtFormattedCanvas::TextHeight(std::string_view) {
  return metrics_.height();
}

void TQtFormattedCanvas::DrawText(int x, int y, std::string_view text) {
  const QFontMetrics& m = metrics_;
  const QString s = Text(text);
  // The fill box is the text's advance by the font height, starting at the same top-left point as
  // the text.
  if (brush_) painter_.fillRect(QRect(x, y, m.horizontalAdvance(s), m.height()), Rgb(*brush_));
  // drawText's point is the baseline, so the top y is moved down by the ascent.
  painter_.drawText(QPoint(x, y + m.ascent()), s);
}

void TQtFormattedCanvas::DrawPicture(int x, int y, const TEmoticon& picture) {
  QImage image;
  // A picture that does not decode leaves its place empty.
  if (image.loadFromData(reinterpret_cast<const uchar*>(picture.Image.data()),
                         int(picture.Image.size())))
    painter_.drawImage(QRect(x, y, picture.Width, picture.Height), image);
}

}  // namespace quillet::chat
