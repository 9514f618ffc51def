/*
 * Paints the skinned roster: group headers with counts, a gateway picture and an expand arrow, and
 * contact rows in a one-line compact layout or an avatar-based detailed layout, each in the
 * entry's own coordinates. Fonts, colours, heights and pictures are read from the skin manager on
 * every call, so with no skin the heights fall back to the group default and skin pictures are
 * skipped. HotArea and EditArea reuse the painting's pixel offsets, so the hot box and the edit
 * field line up with what is drawn.
 */
#include "roster/ui/rosterpainter.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <algorithm>

#include "chat/formatting.h"
#include "chat/ui/qtcanvas.h"

namespace quillet::roster {

namespace {

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QColor Mix(QColor from, QColor to, double t) {
  // Each channel goes linearly from `from` at t = 0 to `to` at t = 1, rounded; the result is
  // opaque, whatever the inputs' alpha.
  const auto ch = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
  return QColor(ch(from.red(), to.red()), ch(from.green(), to.green()), ch(from.blue(), to.blue()));
}

constexpr QColor kText{0x33, 0x33, 0x33};
constexpr QColor kTextOff{0x7C, 0x7C, 0x7C};
constexpr QColor kFrame{0xCD, 0xCD, 0xCD};

// The avatar box of the detailed layout and the icon box of the compact one.
constexpr QRect kAvatarRect{QPoint(29, 8), QPoint(62, 41)};

}  // namespace

std::string StatusKey(int status) {
  switch (status) {
    case 0:
      return "swUnavailable";
    case 1:
      return "swAvailable";
    case 2:
      return "swChat";
    case 3:
      return "swDND";
    case 4:
      return "swAway";
    case 5:
      return "swXa";
    default:
      return "";
  }
}

void BlendRect(QPainter& painter, QRect rect, int edge, int base, QColor color) {
  const int w = rect.width(), h = rect.height();
  if (w <= 0 || h <= 0) return;
  // Example, edge 5 and base 90: f = 165 / 5 = 33, so the inside gets alpha 165, column x = 0 gets
  // s = 5 * 33 + 90 = 255 (alpha 0) and x = 4 gets s = 123 (alpha 132).
  const int a = std::clamp(edge, 1, 5);
  const int b = std::clamp(base, 0, 255);
  const int f = (255 - b) / a;
  QImage tint(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(tint.scanLine(y));
    for (int x = 0; x < w; ++x) {
      int s = b;
      if (x < a) s = (a - x) * f + b;
      if (x > w - a) s = b + (x + a - w) * f;
      // Later bands override earlier ones; the top and bottom bands apply only between diagonals
      // running in from the corners, leaving the corners to the side bands.
      if (y < a && y + 1 < x && x < w - y) s = b + f * (a - y);
      if (y > h - a && h - y < x && x < w + y - h) s = b + f * (y + a - h);
      s = std::min(s, 255);
      // s is how much of the background stays; the tint covers the rest.
      line[x] = qRgba(color.red(), color.green(), color.blue(), 255 - s);
    }
  }
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(rect, tint);
  painter.restore();
}

TRosterPainter::TRosterPainter(const look::TSkinManager& skins) : skins_(skins) {}

int TRosterPainter::GroupHeight() const {
  return skins_.Skin() ? kGroupHeight : TGroup::kDefaultHeight;
}

// Without a skin, items and groups share TGroup's default height; with one, items are 49 pixels in
// the detailed layout or 24 in the compact one.
int TRosterPainter::ItemHeight() const {
  if (!skins_.Skin()) return TGroup::kDefaultHeight;
  return Detailed ? kDetailedItemHeight : kCompactItemHeight;
}

QFont TRosterPainter::Font(int pixels, bool bold) const {
  QFont font(Q(skins_.FontName()));
  font.setPixelSize(pixels);
  font.setBold(bold);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

QColor TRosterPainter::Line() const {
  return look::ToQColor(skins_.LineColor());
}

QColor TRosterPainter::Selection() const {
  return look::ToQColor(skins_.SelectionColor());
}

const QImage* TRosterPainter::StatusIcon(int status) const {
  const char* name = look::StatusIconName(status);
  return name && skins_.Skin() ? skins_.Skin()->FindPicture(name) : nullptr;
}

std::string TRosterPainter::Address(const TRosterItem& item) const {
  std::string address = DisplayAddress ? DisplayAddress(item.Jid()) : item.Jid();
  if (!item.Resource().empty()) address += "/" + item.Resource();
  return address;
}

std::string TRosterPainter::ShownName(const TRosterItem& item) const {
  if (!item.Rename.empty()) return item.Rename;
  if (!item.RawName().empty()) return item.RawName();
  return Address(item);
}

int TRosterPainter::Formatted(QPainter& p, const std::string& key, const std::string& text,
                              QRect rect) const {
  static const chat::TEmoticonTable kNoEmoticons;
  chat::TQtFormattedCanvas canvas(p);
  return chat::PaintFormattedText(key, canvas, false, text,
                                  {rect.left(), rect.top(), rect.width(), rect.height()},
                                  Emoticons ? *Emoticons : kNoEmoticons);
}

int TRosterPainter::Plain(QPainter& p, const std::string& text, QRect rect) const {
  const QFontMetrics m(p.font());
  // 7 pixels go to the 4-pixel lead and the 3-pixel tail, so a 107-pixel rectangle lets the text
  // take 100 before the ellipsis; the return value uses the same measure as Formatted.
  const QString shown = m.elidedText(Q(text), Qt::ElideRight, std::max(0, rect.width() - 7));
  p.drawText(rect.left() + 4, rect.top() + rect.height() / 2 - m.height() / 2 + m.ascent(), shown);
  return 4 + m.horizontalAdvance(shown) + 3;
}

void TRosterPainter::PaintGroup(QPainter& p, const TGroup& group, bool selected) const {
  const int w = group.Width, h = group.Height();
  const QFont font = Font(13, true);
  const QString text =
      Q(group.Caption()) + QString(" (%1/%2)").arg(group.VisibleCount()).arg(group.ItemCount());
  const int text_w = QFontMetrics(font).horizontalAdvance(text);
  // When selected, the whole row is tinted in the selection colour; otherwise only a white tint
  // sits behind the text, 20 pixels wider than it but never wider than the row.
  if (selected)
    BlendRect(p, QRect(0, 0, w, h), 5, 90, Selection());
  else
    BlendRect(p, QRect(0, 0, std::min(w, text_w + 20), h), 5, 90, Qt::white);
  const look::TSkinData* skin = skins_.Skin();
  const bool gateway = IsGatewayService ? IsGatewayService(group) : group.IsGateway;
  if (gateway && skin) {
    const std::string& name = group.Name();
    std::string picture;
    // The first kind found in the group's name picks the picture, e.g. a name containing msn gives
    // msngw when the gateway is online and msngwoff when not; no match draws nothing.
    for (const char* kind : {"msn", "yahoo", "icq"})
      if (name.find(kind) != std::string::npos) {
        picture = std::string(kind) + (group.GatewayOnline ? "gw" : "gwoff");
        break;
      }
    if (const QImage* image = picture.empty() ? nullptr : skin->FindPicture(picture))
      p.drawImage(QRect(w - h - 10, 0, h, h), *image);
  }
  if (const auto* arrows = skin ? skin->FindImageList("arrows") : nullptr) {
    // Entry 1 is the expanded arrow and entry 0 the collapsed one; a shorter list draws none.
    const size_t index = group.Expanded() ? 1 : 0;
    if (index < arrows->size()) p.drawImage(QPoint(6, 6), (*arrows)[index]);
  }
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(QRect(20, 0, std::max(0, w - 20), h), Qt::AlignLeft | Qt::AlignVCenter, text);
  p.setPen(Line());
  p.drawLine(18, h - 1, w - 12, h - 1);
}

void TRosterPainter::SelectionFade(QPainter& p, int width, int bottom, int y0, int rows) const {
  const QColor line = Line();
  p.setPen(line);
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRect(QPoint(18, -1), QPoint(width - 13, bottom - 1)));
  for (int k = 0; k < rows; ++k) {
    // Line k lies k pixels above y0 and fades from the line colour at k = 0 to white at k = rows -
    // 1; a 24-pixel compact row draws 20 lines, from y 20 up to y 1.
    p.setPen(Mix(line, Qt::white, rows > 1 ? double(k) / (rows - 1) : 0));
    p.drawLine(20, y0 - k, width - 14, y0 - k);
  }
}

void TRosterPainter::PaintItem(QPainter& p, const TRosterItem& item, bool selected) const {
  p.setPen(Line());
  p.drawLine(18, item.FullHeight() - 1, item.Width - 12, item.FullHeight() - 1);
  if (Detailed)
    PaintDetailed(p, item, selected);
  else
    PaintCompact(p, item, selected);
}

void TRosterPainter::PaintCompact(QPainter& p, const TRosterItem& item, bool selected) const {
  const int w = item.Width, fh = item.FullHeight();
  if (selected) SelectionFade(p, w, fh - 1, fh - 4, fh - 4);
  const QImage* icon = StatusIcon(item.Status());
  // HotArea 1 backs the status icon with a gradient box sized from the skin's icononline picture,
  // else 16 by 16; QRect's inclusive corners 18,0 and 39,18 then make it 22 by 19, exactly the
  // area HotArea reports.
  if (item.HotArea == 1) {
    const QImage* online = skins_.Skin() ? skins_.Skin()->FindPicture("icononline") : nullptr;
    const QSize size = online ? online->deviceIndependentSize().toSize() : QSize(16, 16);
    const QRect box(QPoint(18, 0), QPoint(size.width() + 23, size.height() + 2));
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, Selection());
    fill.setColorAt(1, Qt::white);
    p.fillRect(box, fill);
    p.setPen(Selection());
    p.drawRect(box.adjusted(0, 0, -1, -1));
  }
  if (icon) p.drawImage(QPoint(21, 3), *icon);

  const bool off = item.Status() == 0 || item.Status() == 7;
  const QFont name_font = Font(12, true);
  const QFont small = Font(11, false);
  const QFontMetrics sm(small);
  // Only a local or received name goes through the formatter; an address is drawn plainly.
  const bool named = !item.Rename.empty() || !item.RawName().empty();
  // The name may take all but the room of " -"; the status text gets what is left.
  const int name_end = w - sm.horizontalAdvance(" -");
  p.setFont(name_font);
  p.setPen(off ? kTextOff : kText);
  const QRect name_rect(40, 0, std::max(0, name_end - 40), fh - 1);
  const int x_name = named ? Formatted(p, item.Jid(), ShownName(item), name_rect)
                           : Plain(p, ShownName(item), name_rect);
  int x = 40 + x_name;
  if (item.StatusText.empty()) return;
  // The smaller text sits on the name's baseline (the name is centred in its rectangle).
  const QFontMetrics nm(name_font);
  // The name's baseline is its rectangle's centre minus half the font height plus the ascent, as
  // in Plain; subtracting the small font's ascent gives the top at which the small text shares
  // that baseline.
  const int top = name_rect.height() / 2 - nm.height() / 2 + nm.ascent() - sm.ascent();
  p.setFont(small);
  p.drawText(x, top + sm.ascent(), " -");
  x += sm.horizontalAdvance(" -");
  // The status text is drawn only if some room is left before the 14-pixel right margin.
  if (x < w - 14) Formatted(p, item.Jid(), item.StatusText, QRect(x, top, w - 14 - x, sm.height()));
}

void TRosterPainter::PaintDetailed(QPainter& p, const TRosterItem& item, bool selected) const {
  const int w = item.Width, fh = item.FullHeight();
  if (selected) SelectionFade(p, w, fh, 46, 44);
  // The avatar in its frame; the placeholder when the contact has none.
  p.setPen(kFrame);
  p.setBrush(Qt::white);
  p.drawRect(QRect(QPoint(26, 5), QPoint(65, fh - 5)));
  p.setBrush(Qt::NoBrush);
  p.setPen(item.HotArea == 1 ? Selection() : QColor(Qt::white));
  p.drawRect(QRect(QPoint(27, 6), QPoint(63, 42)));
  QImage decoded;
  // Only TQtRosterPicture avatars are decoded, through the cache; any other kind, no avatar, or a
  // failed decode falls back to the skin's imganonym picture.
  if (const auto* picture = dynamic_cast<const TQtRosterPicture*>(item.Avatar.get()))
    decoded = pictures_.Image(*picture);
  const QImage* avatar = decoded.isNull() ? nullptr : &decoded;
  if (!avatar && skins_.Skin()) avatar = skins_.Skin()->FindPicture("imganonym");
  if (avatar) {
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(29, 8, 34, 34), *avatar);
    p.restore();
  }
  if (fh <= 7) return;
  // With the status icon shown at x 75, every text column moves right by 25 pixels.
  const int o = StatusIconInDetailed ? 25 : 0;
  const bool off = item.Status() == 0 || item.Status() == 7;
  const QFont name_font = Font(13, true);
  const QFont regular = Font(13, false);
  const QFont small = Font(11, false);
  const QFontMetrics nm(name_font), rm(regular), sm(small);
  if (StatusIconInDetailed)
    if (const QImage* icon = StatusIcon(item.Status())) p.drawImage(QPoint(75, 5), *icon);
  QString suffix;
  if (!StatusIconInDetailed) {
    // The status name follows the contact's name only when no icon shows the status; with the
    // built-in names, statuses outside 0..6 get no suffix.
    const std::string status = StatusName ? StatusName(item.Status()) : [&]() -> std::string {
      static const char* names[] = {"Not available", "Available", "Ready to chat", "Busy",
                                    "Be right back", "Away",      "Error"};
      return item.Status() >= 0 && item.Status() < 7 ? names[item.Status()] : "";
    }();
    if (!status.empty()) suffix = " (" + Q(status) + ")";
  }
  const int right = w - 14;
  int x = 70 + o;
  const bool named = !item.Rename.empty() || !item.RawName().empty();
  p.setPen(off ? kTextOff : kText);
  p.setFont(name_font);
  // The name comes first; the status name gets what room is left, or none.
  const QRect name_rect(x, 3, std::max(0, right - x), nm.height());
  x += named ? Formatted(p, item.Jid() + "/nick", ShownName(item), name_rect)
             : Plain(p, ShownName(item), name_rect);
  p.setFont(regular);
  // The suffix is drawn only if at least the width of " (...)" is left, and is then elided to fit.
  if (!suffix.isEmpty() && right - x >= rm.horizontalAdvance(" (...)"))
    p.drawText(x, 3 + nm.ascent(), rm.elidedText(suffix, Qt::ElideRight, right - x));
  // Under the name: the address when the name is not the address, then the status text.
  p.setFont(small);
  // There is no address line for unnamed contacts, whose shown name is already the address, or for
  // rows of 17 pixels or less.
  if (named && fh > 17) {
    p.setPen(kTextOff);
    p.drawText(QRect(75 + o, 17, std::max(0, right - 75 - o), 16), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(Q(Address(item)), Qt::ElideRight, std::max(0, right - 75 - o)));
  }
  if (!item.StatusText.empty() && fh > 29) {
    p.setPen(off ? kTextOff : kText);
    // Without an address line the status text moves up to y 17; rows of 29 pixels or less show no
    // status text.
    const int y = named ? 31 : 17;
    Formatted(p, item.Jid(), item.StatusText, QRect(70 + o, y, std::max(0, right - 70 - o), 16));
  }
}

int TRosterPainter::HotArea(int x, int y) const {
  // Detailed: 1 inside the 34-by-34 avatar box. Compact: 1 inside the box PaintCompact highlights,
  // x 18 .. size.width + 23 and y 0 .. size.height + 2.
  if (Detailed) return kAvatarRect.contains(x, y) ? 1 : 0;
  const QImage* online = skins_.Skin() ? skins_.Skin()->FindPicture("icononline") : nullptr;
  const QSize size = online ? online->deviceIndependentSize().toSize() : QSize(16, 16);
  return x >= 18 && y >= 0 && x < size.width() + 24 && y < size.height() + 3 ? 1 : 0;
}

TRect TRosterPainter::EditArea(const TRosterItem& item) const {
  // The edit field starts 3 pixels into the name's rectangle: 70 + 25 + 3 = 98 with the status
  // icon, 73 without it, and 40 + 3 = 43 in the compact layout.
  if (Detailed) return {StatusIconInDetailed ? 98 : 73, 3, item.Width, 20};
  return {43, 0, item.Width, 20};
}

}  // namespace quillet::roster
