/*
 * Draws all of the program's named artwork in code with QPainter: status and menu icons, window
 * chrome, tabs, progress bars, avatars, letter badges, tray icons, card buttons and the
 * notification background. Most glyphs are drawn in a small design grid, usually 16 units, and
 * scaled into their image by Scaled or an explicit transform. Artworks and ArtLists pair each name
 * with its size, its recolour kind and its paint function. Render turns a paint function into an
 * image at a device pixel ratio. DrawMessageHeader tints a header strip in a given colour, and
 * DrawEmoticon renders a colour emoji glyph large, crops it to its ink and scales it down.
 */
#include "look/artwork.h"

#include <QFont>
#include <QFontDatabase>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace quillet::look {

namespace {

// The orange scheme's palette. Everything the schemes recolour is drawn from it, so the
// other schemes come out as one family too.
const QColor kAccent(225, 100, 28);
const QColor kAccentHot(244, 74, 30);
const QColor kAccentDeep(184, 74, 16);
const QColor kTintStrong(255, 202, 166);
const QColor kTint(255, 218, 193);
const QColor kTintSoft(255, 231, 215);
const QColor kTintPale(255, 240, 230);
const QColor kInk(86, 76, 70);
const QColor kWhite(255, 255, 255);

// Status colours. Each status also has its own shape, so colour is never the only clue.
const QColor kGreen(46, 160, 67);
const QColor kAmber(240, 160, 0);
const QColor kRed(214, 45, 45);
const QColor kGrey(146, 146, 146);
const QColor kErrorRed(222, 72, 32);
const QColor kInfoBlue(52, 120, 210);

// Blends per channel, alpha included: t of 0 gives a and t of 1 gives b. Mix(white, kAccent, 0.30)
// gives red 255 − 30·0.3 = 246, green 255 − 155·0.3 = 208.5 and blue 255 − 227·0.3 ≈ 186.9, all in
// 0–255 terms. Callers in this file pass t between 0.10 and 0.35.
QColor Mix(QColor a, QColor b, double t) {
  return QColor::fromRgbF(
      a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
      a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// Runs from the top edge of r to its bottom edge. Outside r, Qt's default pad spread repeats the
// end colours.
QLinearGradient Vertical(const QRectF& r, QColor top, QColor bottom) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  return g;
}

// Round caps and joins keep the short strokes of the small glyphs soft at their ends and corners.
QPen Stroke(QColor c, double width) {
  QPen pen(c, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// A rounded box with a soft top-to-bottom gradient and a border; the house shape of
// buttons, tabs and frames.
void Box(QPainter& p, QRectF r, double radius, QColor top, QColor bottom, QColor border) {
  // A one-unit pen is centred on the edge. Callers pass rectangles offset by 0.5 so that at scale
  // 1 the border falls on whole pixels, as with an 18-unit box at 0.5 inside a 19-pixel button.
  p.setPen(QPen(border, 1));
  p.setBrush(Vertical(r, top, bottom));
  p.drawRoundedRect(r, radius, radius);
}

// A rounded panel without a border, left as the clip for what is drawn on it.
void Panel(QPainter& p, QRectF r, double radius, QColor top, QColor bottom) {
  QPainterPath clip;
  clip.addRoundedRect(r, radius, radius);
  p.setPen(Qt::NoPen);
  p.setBrush(Vertical(r, top, bottom));
  p.drawPath(clip);
  // The clip stays set after return. AvatarPlaceholder and NotifyBack turn it off with
  // setClipping(false) before drawing their borders.
  p.setClipPath(clip);
}

// A disc with a lighter top and a darker rim.
void Disc(QPainter& p, QPointF c, double radius, QColor fill) {
  // The rim is 25% darker than the fill, and the body fades from 18% lighter at the top to the
  // fill itself at the bottom.
  QRectF r(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
  p.setPen(QPen(fill.darker(125), 1));
  p.setBrush(Vertical(r, fill.lighter(118), fill));
  p.drawEllipse(r);
}

// Paints a 16-unit design scaled into a square of `size`.
struct Scaled {
  // Saves the painter and scales by size / design; the destructor restores both. Everything drawn
  // while the object lives is scaled: Scaled(p, 24) gives 1.5, and Scaled(p, 16, 64) gives 0.25.
  Scaled(QPainter& p, double size, double design = 16) : p(p) {
    p.save();
    p.scale(size / design, size / design);
  }
  ~Scaled() { p.restore(); }
  QPainter& p;
};

// ---- glyphs in a 16 x 16 design ----

void Check(QPainter& p, QColor c) {
  p.setPen(Stroke(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({{4.6, 8.3}, {7, 10.7}, {11.4, 5.7}}));
}

void ClockHands(QPainter& p, QColor c, double width) {
  p.setPen(Stroke(c, width));
  // Both hands start at the centre (8, 8): one points straight up to y 4.4, the other down and
  // right to (10.8, 9.6).
  p.drawPolyline(QPolygonF({{8, 4.4}, {8, 8}, {10.8, 9.6}}));
}

// Draws a stroke of `length` down from `top`, then a dot 2.6 units below its end. Warning passes
// top (8, 5.3) and length 3.8, so the stroke ends at y 9.1 and the dot of radius 1.1 sits at y
// 11.7.
void Bang(QPainter& p, QColor c, QPointF top, double length) {
  p.setPen(Stroke(c, 1.9));
  p.drawLine(top, top + QPointF(0, length));
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(top + QPointF(0, length + 2.6), 1.1, 1.1);
}

// The corner radius is 0.32 of the height. The tail sits at 22% of the width from the chosen side
// and starts one unit above the bottom, so it overlaps the body and the union has no seam. For r
// (1.5, 2.5, 13, 9) with tail_left, x is 4.36 and the tip lands at (5.34, 14.56).
void Bubble(QPainter& p, QRectF r, QColor fill, QColor border, bool tail_left) {
  QPainterPath path;
  path.addRoundedRect(r, r.height() * 0.32, r.height() * 0.32);
  QPainterPath tail;
  const double x = tail_left ? r.left() + r.width() * 0.22 : r.right() - r.width() * 0.22;
  const double dir = tail_left ? -1 : 1;
  tail.moveTo(x - 2.2 * dir, r.bottom() - 1);
  tail.lineTo(x + 2.6 * dir * 0.2 - 1.5 * dir, r.bottom() + r.height() * 0.34);
  tail.lineTo(x + 2.4 * dir, r.bottom() - 1);
  tail.closeSubpath();
  path = path.united(tail);
  p.setPen(QPen(border, 1));
  p.setBrush(Vertical(r, fill.lighter(112), fill));
  p.drawPath(path);
}

// Draws `count` discs along a horizontal line, `gap` apart, starting at `first`. A count of 0
// draws nothing.
void Dots(QPainter& p, QPointF first, double gap, double radius, int count, QColor c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  for (int i = 0; i < count; ++i) p.drawEllipse(first + QPointF(gap * i, 0), radius, radius);
}

// Each pad is drawn in its own rotated frame between save and restore, so the two rotations do not
// add up.
void Handset(QPainter& p, QColor c) {
  // A receiver lying diagonally: two pads joined by a curved grip.
  QPainterPath path;
  path.moveTo(4.2, 3.6);
  path.cubicTo(2.6, 7.4, 7.6, 12.8, 12.4, 11.8);
  p.setPen(Stroke(c, 2.2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.save();
  p.translate(4.9, 3.4);
  p.rotate(-35);
  p.drawRoundedRect(QRectF(-2.2, -1.6, 4.4, 3.2), 1.2, 1.2);
  p.restore();
  p.save();
  p.translate(12.6, 11.1);
  p.rotate(-55);
  p.drawRoundedRect(QRectF(-2.2, -1.6, 4.4, 3.2), 1.2, 1.2);
  p.restore();
}

void Envelope(QPainter& p, QColor c) {
  p.setPen(Stroke(c, 1.4));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2.5, 4.5, 11, 8), 1.2, 1.2);
  p.drawPolyline(QPolygonF({{3, 5.2}, {8, 9}, {13, 5.2}}));
}

void Page(QPainter& p, QColor c) {
  p.setPen(Stroke(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPolygon(QPolygonF({{4, 2}, {9.5, 2}, {12.5, 5}, {12.5, 14}, {4, 14}}));
  p.drawPolyline(QPolygonF({{9.5, 2}, {9.5, 5}, {12.5, 5}}));
  p.drawLine(QPointF(6, 8.5), QPointF(10.5, 8.5));
  p.drawLine(QPointF(6, 11), QPointF(10.5, 11));
}

// Draws the two diagonals of the 16-unit box, `inset` in from each corner.
void Cross(QPainter& p, QColor c, double inset, double width) {
  p.setPen(Stroke(c, width));
  p.drawLine(QPointF(inset, inset), QPointF(16 - inset, 16 - inset));
  p.drawLine(QPointF(16 - inset, inset), QPointF(inset, 16 - inset));
}

// Rotates about the box centre (8, 8). At angle 0 the point faces +x (right). Qt turns clockwise
// on screen, so 90 points down, −90 up and 180 left.
void Chevron(QPainter& p, QColor c, double angle, double width) {
  p.save();
  p.translate(8, 8);
  p.rotate(angle);
  p.setPen(Stroke(c, width));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({{-1.6, -3.6}, {2, 0}, {-1.6, 3.6}}));
  p.restore();
}

// The head is a disc. The shoulders are two cubics that close along y 15.5, the bottom of the box.
void Person(QPainter& p, QColor c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(7, 5), 2.8, 2.8);
  QPainterPath body;
  body.moveTo(1.5, 15.5);
  body.cubicTo(1.5, 10, 4, 8.8, 7, 8.8);
  body.cubicTo(10, 8.8, 12.5, 10, 12.5, 15.5);
  body.closeSubpath();
  p.drawPath(body);
}

// The pencil lies along x in a frame turned −45°, so its tip points up and to the right. The end
// piece always uses kTintStrong, whatever colours are passed.
void Pencil(QPainter& p, QColor body, QColor tip) {
  p.save();
  p.translate(8, 8);
  p.rotate(-45);
  p.setPen(QPen(body.darker(130), 0.8));
  p.setBrush(body);
  p.drawRect(QRectF(-4.5, -1.7, 8, 3.4));
  p.setBrush(tip);
  p.drawPolygon(QPolygonF({{3.5, -1.7}, {6.6, 0}, {3.5, 1.7}}));
  p.setBrush(kTintStrong);
  p.drawRect(QRectF(-6, -1.7, 1.5, 3.4));
  p.restore();
}

// ---- status and small icons (16 x 16) ----

void StatusOnline(QPainter& p) {
  // Green disc with a check: each status pairs its colour with a distinct shape.
  Disc(p, {8, 8}, 6.5, kGreen);
  Check(p, kWhite);
}

void StatusChat(QPainter& p) {
  Bubble(p, QRectF(1.5, 2.5, 13, 9), kGreen, kGreen.darker(125), true);
  Dots(p, {5, 7}, 3, 1.05, 3, kWhite);
}

void StatusAway(QPainter& p) {
  Disc(p, {8, 8}, 6.5, kAmber);
  ClockHands(p, kWhite, 1.7);
}

void StatusXa(QPainter& p) {
  // Away for long: the clock on a hollow ring.
  p.setPen(QPen(kAmber.darker(110), 2.2));
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(8, 8), 5.7, 5.7);
  ClockHands(p, kAmber.darker(120), 1.5);
}

void StatusBusy(QPainter& p) {
  Disc(p, {8, 8}, 6.5, kRed);
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawRoundedRect(QRectF(4, 6.9, 8, 2.2), 1, 1);
}

void StatusOffline(QPainter& p) {
  // Offline is a hollow grey ring on white. StatusHidden adds a slash across it.
  p.setPen(QPen(kGrey, 2.2));
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(8, 8), 5.6, 5.6);
}

void StatusHidden(QPainter& p) {
  StatusOffline(p);
  p.setPen(Stroke(kGrey, 1.8));
  p.drawLine(QPointF(4.2, 11.8), QPointF(11.8, 4.2));
}

// A warning triangle with an exclamation mark.
void Warning(QPainter& p, QColor fill, QColor mark) {
  // The triangle's tip is at (8, 1.1) and its base at y 14.5. The gradient rectangle spans the
  // triangle's bounds, so the shading runs from tip to base.
  QPainterPath tri;
  tri.moveTo(8, 1.1);
  tri.lineTo(15.1, 14.5);
  tri.lineTo(0.9, 14.5);
  tri.closeSubpath();
  p.setPen(QPen(fill.darker(125), 0.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Vertical(QRectF(1, 1, 14, 13.5), fill.lighter(118), fill));
  p.drawPath(tri);
  Bang(p, mark, {8, 5.3}, 3.8);
}

void StatusError(QPainter& p) {
  Warning(p, kErrorRed, kWhite);
}

void IconTalk(QPainter& p) {
  Bubble(p, QRectF(1.5, 2.5, 13, 9), kAccent, kAccentDeep, true);
  p.setPen(Stroke(kWhite, 1.2));
  p.drawLine(QPointF(4.5, 5.6), QPointF(11.5, 5.6));
  p.drawLine(QPointF(4.5, 8.4), QPointF(9.5, 8.4));
}

void IconSearch(QPainter& p) {
  // The handle is drawn first so the lens's white fill covers its inner end.
  p.setPen(Stroke(kInk, 2.4));
  p.drawLine(QPointF(10.2, 10.2), QPointF(14, 14));
  p.setPen(QPen(kInk, 1.6));
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(6.6, 6.6), 4.6, 4.6);
}

// ---- the logo: a quill on a speech bubble (64 x 64 design) ----

void Quill(QPainter& p, QColor vane, QColor shaft) {
  // The vane is two cubics from (19, 41) up to (48, 10) and back. The shaft is a thick lower
  // stroke with a thin upper stroke along the vane, all in the 64-unit design.
  QPainterPath feather;
  feather.moveTo(19, 41);
  feather.cubicTo(21, 27, 32, 15, 48, 10);
  feather.cubicTo(45, 24, 36, 35, 19, 41);
  p.setPen(Qt::NoPen);
  p.setBrush(vane);
  p.drawPath(feather);
  p.setPen(Stroke(shaft, 2.6));
  p.drawLine(QPointF(14, 47), QPointF(25, 35));
  p.setPen(Stroke(shaft, 1.2));
  p.drawLine(QPointF(24, 36), QPointF(42, 17));
}

// Drawn in 64 units without scaling, so "imglogo" at 64 × 64 uses it directly. The bubble and tail
// are united so the outline is drawn once.
void Logo(QPainter& p) {
  const QRectF body(3, 5, 58, 44);
  QPainterPath bubble;
  bubble.addRoundedRect(body, 15, 15);
  QPainterPath tail;
  tail.moveTo(14, 46);
  tail.lineTo(9, 60);
  tail.lineTo(27, 48);
  tail.closeSubpath();
  bubble = bubble.united(tail);
  p.setPen(QPen(kAccentDeep, 1.5));
  p.setBrush(Vertical(body, kAccentHot.lighter(112), kAccent));
  p.drawPath(bubble);
  Quill(p, kWhite, kWhite);
  // An accent line over the white quill that runs along the thin shaft stroke, so the vane reads
  // as split.
  p.setPen(Stroke(kAccent, 1.1));
  p.drawLine(QPointF(26, 34), QPointF(40, 20));
}

void LogoSmall(QPainter& p) {
  // Scales the 64-unit logo by 0.25 for a 16-pixel cell.
  Scaled s(p, 16, 64);
  Logo(p);
}

void Mascot(QPainter& p) {
  // The translate comes after the scale, so the 2-unit shift is in design units.
  Scaled s(p, kMascotSize, 64);
  p.translate(2, 2);
  Quill(p, kAccentHot, kAccentDeep);
}

// ---- window chrome ----

void CaptionBase(QPainter& p) {
  // An 18-unit box at 0.5 inside a 19-pixel image, shared by the caption buttons.
  Box(p, QRectF(0.5, 0.5, 18, 18), 4.5, kTintPale, kTint, kTintStrong.darker(108));
}

void BtnMin(QPainter& p) {
  CaptionBase(p);
  p.setPen(Stroke(kAccentDeep, 2));
  p.drawLine(QPointF(6, 12.5), QPointF(13, 12.5));
}

// The base with the pen for an outlined glyph.
void CaptionOutline(QPainter& p, double width) {
  CaptionBase(p);
  p.setPen(QPen(kAccentDeep, width));
  p.setBrush(Qt::NoBrush);
}

void BtnMax(QPainter& p) {
  CaptionOutline(p, 1.5);
  p.drawRect(QRectF(5.75, 5.75, 7.5, 7.5));
  p.drawLine(QPointF(5.75, 6.5), QPointF(13.25, 6.5));
}

// The back square is outlined only. The front square is filled with kTintPale, so it hides the
// part of the back square it overlaps; the order of the two calls matters.
void BtnRestore(QPainter& p) {
  CaptionOutline(p, 1.3);
  p.drawRect(QRectF(7.65, 4.65, 6, 6));
  p.setBrush(kTintPale);
  p.drawRect(QRectF(4.65, 7.65, 6, 6));
}

void BtnClose(QPainter& p) {
  Box(p, QRectF(0.5, 0.5, 18, 18), 4.5, kAccentHot.lighter(115), kAccentHot.darker(105),
      kAccentDeep);
  p.save();
  // Shifting the 16-unit cross by 1.5 puts its centre, 8, at 9.5, the middle of the 19-pixel
  // button.
  p.translate(1.5, 1.5);
  Cross(p, kWhite, 4.7, 2);
  p.restore();
}

void Background(QPainter& p) {
  // A 200 × 300 page with a 30-unit caption band at the top and a one-unit line beneath it.
  const QRectF all(0, 0, 200, 300);
  p.fillRect(all, Vertical(all, kWhite, QColor(255, 250, 246)));
  const QRectF caption(0, 0, 200, 30);
  p.fillRect(caption, Vertical(caption, kTintSoft, kTintPale));
  p.fillRect(QRectF(0, 30, 200, 1), kTintStrong);
}

// The path is left open along the bottom, so no border is drawn where the tab meets the content
// below. The top corners are 5-unit quadratic curves. An active tab gets a slightly darker border
// and an accent strip along its top.
void Tab(QPainter& p, QRectF r, QColor top, QColor bottom, bool active) {
  QPainterPath path;
  path.moveTo(r.left(), r.bottom() + 0.5);
  path.lineTo(r.left(), r.top() + 5);
  path.quadTo(r.left(), r.top(), r.left() + 5, r.top());
  path.lineTo(r.right() - 5, r.top());
  path.quadTo(r.right(), r.top(), r.right(), r.top() + 5);
  path.lineTo(r.right(), r.bottom() + 0.5);
  p.setPen(QPen(kTintStrong.darker(active ? 112 : 100), 1));
  p.setBrush(Vertical(r, top, bottom));
  p.drawPath(path);
  if (active) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(r.left() + 3, r.top() + 0.5, r.width() - 6, 2.2), 1, 1);
  }
}

// Normal, hot and active tabs, one above the other.
void Tabs(QPainter& p) {
  // The tab states sit at a 21-unit pitch in the 63-unit image. GatewayTabs uses a 24-unit pitch
  // in 48.
  Tab(p, QRectF(0.5, 0.5, 99, 20.5), kTintSoft, kTint, false);
  Tab(p, QRectF(0.5, 21.5, 99, 20.5), kTintPale, kTintSoft, false);
  Tab(p, QRectF(0.5, 42.5, 99, 20.5), kWhite, QColor(255, 248, 243), true);
}

void GatewayTabs(QPainter& p) {
  Tab(p, QRectF(0.5, 0.5, 119, 23.5), kTintSoft, kTint, false);
  Tab(p, QRectF(0.5, 24.5, 119, 23.5), kWhite, QColor(255, 248, 243), true);
}

void ProgressTrack(QPainter& p) {
  Box(p, QRectF(0.5, 0.5, 205, 13), 6.5, kTintPale, kWhite, kTintStrong);
}

// The stripes start at x −14 and continue past 220, 10 units apart, each rising 14 units over 12.
// This covers the whole bar and its slant edges before the inset clip cuts them.
void ProgressFill(QPainter& p) {
  const QRectF r(0.5, 0.5, 205, 13);
  Box(p, r, 6.5, QColor(255, 150, 84), kAccent, kAccentDeep);
  // Light diagonal stripes, clipped to the bar.
  QPainterPath clip;
  clip.addRoundedRect(r.adjusted(1, 1, -1, -1), 5.5, 5.5);
  p.setClipPath(clip);
  p.setPen(QPen(QColor(255, 255, 255, 46), 3.5));
  for (double x = -14; x < 220; x += 10) p.drawLine(QPointF(x, 14), QPointF(x + 12, 0));
  p.setClipping(false);
}

// The track above, the full bar below.
void Progress(QPainter& p) {
  ProgressTrack(p);
  p.save();
  // The track fills y 0–14 and the fill is drawn 14 units lower, which makes up the 28-unit image.
  p.translate(0, 14);
  ProgressFill(p);
  p.restore();
}

void ToggleBase(QPainter& p) {
  Box(p, QRectF(0.5, 0.5, 17, 17), 4.5, kTintPale, kTint, kTintStrong);
}

// The translations add up because nothing is saved: the first chevron is shifted by (1, 1) and the
// second by (−2, 1). The result is two left-pointing chevrons 3 units apart. ToggleOff mirrors
// this with (−1, 1) and then (2, 1), pointing right.
void ToggleOn(QPainter& p) {
  ToggleBase(p);
  p.translate(1, 1);
  Chevron(p, kAccentDeep, 180, 1.8);
  p.translate(-3, 0);
  Chevron(p, kAccentDeep, 180, 1.8);
}

void ToggleOff(QPainter& p) {
  ToggleBase(p);
  p.translate(-1, 1);
  Chevron(p, kAccentDeep, 0, 1.8);
  p.translate(3, 0);
  Chevron(p, kAccentDeep, 0, 1.8);
}

void ScrollTop(QPainter& p) {
  Box(p, QRectF(0.5, 0.5, 14, 14), 3.5, kTintPale, kTint, kTintStrong);
  // Shifting by −0.5 puts the 16-unit chevron's centre, 8, at 7.5, the middle of the 15-pixel
  // button.
  p.translate(-0.5, -0.5);
  Chevron(p, kAccentDeep, -90, 1.6);
}

void ScrollBottom(QPainter& p) {
  Box(p, QRectF(0.5, 0.5, 14, 14), 3.5, kTintPale, kTint, kTintStrong);
  p.translate(-0.5, -0.5);
  Chevron(p, kAccentDeep, 90, 1.6);
}

void ScrollThumb(QPainter& p) {
  // The gradient runs across the 15-unit width. The three grip lines sit around the middle of the
  // 40-unit height.
  QLinearGradient g(0, 0, 15, 0);
  g.setColorAt(0, kTintSoft);
  g.setColorAt(1, kTint);
  p.setPen(QPen(kTintStrong.darker(108), 1));
  p.setBrush(g);
  p.drawRoundedRect(QRectF(2.5, 0.5, 10, 39), 5, 5);
  p.setPen(QPen(kTintStrong.darker(115), 1));
  for (double y : {16.5, 19.5, 22.5}) p.drawLine(QPointF(5.5, y), QPointF(9.5, y));
}

void ScrollTrack(QPainter& p) {
  p.fillRect(QRectF(0, 0, 15, 40), QColor(255, 248, 243));
  // A pale one-unit groove down the middle of the track.
  p.fillRect(QRectF(7, 0, 1, 40), kTintSoft);
}

// ---- pictures of the contact list and conversations ----

void AvatarPlaceholder(QPainter& p) {
  const QRectF r(0.5, 0.5, 95, 95);
  Panel(p, r, 12, kTintPale, kTint);
  p.save();
  // The person is scaled six times and offset by (6, 8). Its head lands at (48, 38), and its body
  // reaches y 8 + 15.5·6 = 101. The panel's clip, still set, cuts the body off at the rounded
  // bottom edge.
  p.translate(6, 8);
  p.scale(6, 6);
  Person(p, kWhite);
  p.restore();
  // The clip is turned off so the border's outer half is not cut.
  p.setClipping(false);
  p.setPen(QPen(kTintStrong, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, 12, 12);
}

void AvatarHolder(QPainter& p) {
  // A faint shadow offset one unit down, a grey frame, then a white inner highlight, all inside a
  // 100-pixel image.
  p.setPen(QPen(QColor(0, 0, 0, 22), 3));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(2, 3, 96, 96), 12, 12);
  p.setPen(QPen(QColor(205, 205, 205), 1));
  p.drawRoundedRect(QRectF(1.5, 1.5, 96, 96), 12, 12);
  p.setPen(QPen(kWhite, 1));
  p.drawRoundedRect(QRectF(2.5, 2.5, 94, 94), 11, 11);
}

// An "i" on a blue disc.
void InfoDisc(QPainter& p) {
  Disc(p, {8, 8}, 6.8, kInfoBlue);
  p.setPen(Stroke(kWhite, 1.8));
  p.drawLine(QPointF(8, 7.2), QPointF(8, 11.4));
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(8, 4.65), 1.1, 1.1);
}

void Info(QPainter& p) {
  // Scales the 16-unit design by 1.5 for a 24-pixel image. Alert and Call do the same.
  Scaled s(p, 24);
  InfoDisc(p);
}

void Alert(QPainter& p) {
  Scaled s(p, 24);
  Warning(p, kAmber, QColor(80, 46, 0));
}

void Call(QPainter& p) {
  Scaled s(p, 24);
  Disc(p, {8, 8}, 7, kGreen);
  // A scale of 0.8 after a 1.6 shift maps the handset's centre, 8, to 1.6 + 6.4 = 8, so it stays
  // centred on the disc.
  p.translate(1.6, 1.6);
  p.scale(0.8, 0.8);
  Handset(p, kWhite);
}

void FilePicture(QPainter& p) {
  QPainterPath page;
  page.moveTo(3, 1.5);
  page.lineTo(22.5, 1.5);
  page.lineTo(31.5, 10.5);
  page.lineTo(31.5, 42.5);
  page.lineTo(3, 42.5);
  page.closeSubpath();
  // Square caps with round joins on the page outline. The folded corner is drawn over it as a
  // filled triangle.
  p.setPen(QPen(kTintStrong.darker(125), 1, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
  p.setBrush(Vertical(QRectF(3, 1.5, 29, 41), kWhite, kTintPale));
  p.drawPath(page);
  p.setBrush(kTint);
  p.drawPolygon(QPolygonF({{22.5, 1.5}, {22.5, 10.5}, {31.5, 10.5}}));
  p.setPen(Stroke(kTintStrong, 1.6));
  for (double y : {17.0, 22.0, 27.0}) p.drawLine(QPointF(8, y), QPointF(26, y));
  p.drawLine(QPointF(8, 32), QPointF(19, 32));
  p.setPen(Qt::NoPen);
  p.setBrush(kAccent);
  p.drawRoundedRect(QRectF(7, 36, 20, 3), 1.5, 1.5);
}

void Talk1(QPainter& p) {
  // A 32-unit design scaled 1.5 into 48 pixels. The back bubble is drawn first so the front bubble
  // overlaps it.
  Scaled s(p, 48, 32);
  Bubble(p, QRectF(11.5, 3.5, 19, 13), kTintStrong, kTintStrong.darker(115), false);
  Bubble(p, QRectF(1.5, 11.5, 20, 14), kAccent, kAccentDeep, true);
  Dots(p, {6.5, 18.5}, 5, 1.4, 3, kWhite);
}

void SoundClip(QPainter& p) {
  Box(p, QRectF(0.5, 0.5, 31, 31), 7, kTintPale, kTint, kTintStrong);
  p.setPen(QPen(kAccentDeep, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(kAccent);
  p.drawPolygon(QPolygonF({{7, 12.5}, {11, 12.5}, {16, 8}, {16, 24}, {11, 19.5}, {7, 19.5}}));
  p.setBrush(Qt::NoBrush);
  p.setPen(Stroke(kAccent, 1.8));
  // Qt arc angles are in sixteenths of a degree. From −60° spanning 120°, both arcs open to the
  // right of the speaker.
  p.drawArc(QRectF(14, 11, 6, 10), -60 * 16, 120 * 16);
  p.drawArc(QRectF(14, 7, 11, 18), -60 * 16, 120 * 16);
}

// Frame `frame` is drawn 16 units to the right per index with frame + 1 dots, so "imgpen" holds
// three 16-unit frames side by side with one, two and three dots.
void Pen(QPainter& p, int frame) {
  p.save();
  p.translate(frame * 16, 0);
  p.save();
  p.translate(-1.5, -1.5);
  Pencil(p, kAccent, kInk);
  p.restore();
  Dots(p, {9.5, 13.2}, 2.6, 0.9, frame + 1, kInk);
  p.restore();
}

void Pens(QPainter& p) {
  for (int i = 0; i < 3; ++i) Pen(p, i);
}

// ---- gateway badges ----

enum class Letter { M, Y, I };

void Badge(QPainter& p, double size, QColor color, Letter letter) {
  // A 24-unit design: 24 draws at scale 1 and 32 at about 1.33. The letter is made of white
  // strokes, so the grey "off" badges differ from the others by colour alone.
  Scaled s(p, size, 24);
  Box(p, QRectF(1.5, 1.5, 21, 21), 5.5, color.lighter(118), color, color.darker(130));
  p.setPen(Stroke(kWhite, 2.6));
  p.setBrush(Qt::NoBrush);
  switch (letter) {
    case Letter::M:
      p.drawPolyline(QPolygonF({{6.5, 17}, {6.5, 7}, {12, 13}, {17.5, 7}, {17.5, 17}}));
      break;
    case Letter::Y:
      p.drawPolyline(QPolygonF({{7, 7}, {12, 12.5}, {17, 7}}));
      p.drawLine(QPointF(12, 12.5), QPointF(12, 17.5));
      break;
    case Letter::I:
      p.drawLine(QPointF(12, 7), QPointF(12, 17));
      p.drawLine(QPointF(9, 7), QPointF(15, 7));
      p.drawLine(QPointF(9, 17), QPointF(15, 17));
      break;
  }
}

const QColor kBadgeM(46, 112, 196);
const QColor kBadgeY(124, 72, 178);
const QColor kBadgeI(52, 150, 82);
const QColor kBadgeOff(168, 168, 168);

void MsnGw(QPainter& p) {
  Badge(p, 24, kBadgeM, Letter::M);
}
void MsnGwOff(QPainter& p) {
  Badge(p, 24, kBadgeOff, Letter::M);
}
void YahooGw(QPainter& p) {
  Badge(p, 24, kBadgeY, Letter::Y);
}
void YahooGwOff(QPainter& p) {
  Badge(p, 24, kBadgeOff, Letter::Y);
}
void IcqGw(QPainter& p) {
  Badge(p, 24, kBadgeI, Letter::I);
}
void IcqGwOff(QPainter& p) {
  Badge(p, 24, kBadgeOff, Letter::I);
}
void ImgMsn(QPainter& p) {
  Badge(p, 32, kBadgeM, Letter::M);
}
void ImgYm(QPainter& p) {
  Badge(p, 32, kBadgeY, Letter::Y);
}
void ImgIcq(QPainter& p) {
  Badge(p, 32, kBadgeI, Letter::I);
}

// ---- tray icons: the logo with a status badge ----

void Tray(QPainter& p, void (*status)(QPainter&), bool dim) {
  {
    // In its own scope, so the scaling ends before the badge is drawn. The 64-unit logo becomes 28
    // pixels in the 32-pixel tray image.
    Scaled s(p, 28, 64);
    Logo(p);
  }
  if (dim) {
    // SourceAtop paints only where the logo already has alpha, so the dimming veil does not fill
    // the transparent corners.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(QRectF(0, 0, 32, 32), QColor(236, 236, 236, 150));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  // A white disc clears space under the badge. The status glyph, scaled 15/16 from (16.5, 16.5),
  // has its centre at 16.5 + 7.5 = 24, the disc's centre.
  p.drawEllipse(QPointF(24, 24), 8, 8);
  p.save();
  p.translate(16.5, 16.5);
  p.scale(15.0 / 16, 15.0 / 16);
  status(p);
  p.restore();
}

void TrayOnline(QPainter& p) {
  Tray(p, StatusOnline, false);
}
void TrayOffline(QPainter& p) {
  Tray(p, StatusOffline, true);
}
void TrayBusy(QPainter& p) {
  Tray(p, StatusBusy, false);
}
void TrayAway(QPainter& p) {
  Tray(p, StatusAway, false);
}

// ---- profile card buttons (32 x 32) ----

void CardBase(QPainter& p) {
  // A radius of 15.5 on a 31-unit box makes it a circle. The transform is left in place for the
  // caller's glyph: 16 units scaled 1.25 span 20, and the 6-unit offset centres them at 16.
  Box(p, QRectF(0.5, 0.5, 31, 31), 15.5, kTintPale, kTint, kTintStrong.darker(105));
  p.translate(6, 6);
  p.scale(1.25, 1.25);
}

void CardTalk(QPainter& p) {
  CardBase(p);
  Bubble(p, QRectF(1.5, 2.5, 13, 9), kAccent, kAccentDeep, true);
  Dots(p, {5, 7}, 3, 1.05, 3, kWhite);
}
void CardEmail(QPainter& p) {
  CardBase(p);
  Envelope(p, kAccentDeep);
}
void CardPhone(QPainter& p) {
  CardBase(p);
  Handset(p, kAccentDeep);
}
void CardFile(QPainter& p) {
  CardBase(p);
  Page(p, kAccentDeep);
}
void CardLog(QPainter& p) {
  CardBase(p);
  p.setPen(QPen(kAccentDeep, 1.4));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(8, 8), 6, 6);
  ClockHands(p, kAccentDeep, 1.4);
}
void CardClose(QPainter& p) {
  CardBase(p);
  Cross(p, kAccentDeep, 4, 1.9);
}

// ---- the notification background (186 x 92) ----

void NotifyBack(QPainter& p) {
  const QRectF r(0.5, 0.5, 185, 91);
  // The panel's clip keeps the lower band inside the rounded corners. The accent border is drawn
  // last, over everything, once clipping is off.
  Panel(p, r, 8, kWhite, kTintPale);
  p.fillRect(QRectF(0, 64, 186, 28), Vertical(QRectF(0, 64, 186, 28), kTintSoft, kTint));
  p.fillRect(QRectF(0, 64, 186, 1), kTintStrong);
  p.setClipping(false);
  // Frame of the avatar square (13, 13)-(47, 47).
  p.setPen(QPen(kTintStrong, 1));
  p.setBrush(kWhite);
  p.drawRoundedRect(QRectF(11.5, 11.5, 37, 37), 4, 4);
  // The close box at (159, 12)-(175, 28).
  p.save();
  p.translate(159, 12);
  Box(p, QRectF(0.5, 0.5, 15, 15), 4, kTintPale, kTint, kTintStrong);
  Cross(p, kAccentDeep, 5, 1.6);
  p.restore();
  p.setPen(QPen(kAccent, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, 8, 8);
}

// ---- image lists ----

void ArrowCollapsed(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(110, 104, 100));
  p.drawPolygon(QPolygonF({{4, 2.5}, {9, 6}, {4, 9.5}}));
}

void ArrowExpanded(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(110, 104, 100));
  p.drawPolygon(QPolygonF({{2.5, 4}, {9.5, 4}, {6, 9}}));
}

void MenuLogout(QPainter& p) {
  p.setPen(Stroke(kRed, 1.8));
  p.setBrush(Qt::NoBrush);
  // Angles run counterclockwise from three o'clock. Starting at 125° and spanning 290° ends at
  // 55°, leaving a gap at the top where the vertical stroke stands.
  p.drawArc(QRectF(2.5, 3, 11, 11), 125 * 16, 290 * 16);
  p.drawLine(QPointF(8, 1.8), QPointF(8, 7.8));
}

void MenuAddContact(QPainter& p) {
  Person(p, kInk);
  p.setPen(Stroke(kGreen, 2));
  p.drawLine(QPointF(13, 1.5), QPointF(13, 7.5));
  p.drawLine(QPointF(10, 4.5), QPointF(16, 4.5));
}

void MenuSettings(QPainter& p) {
  p.save();
  p.translate(8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  // Eight teeth 45° apart. After the loop the total turn is 360°, and the restore undoes the
  // translation.
  for (int i = 0; i < 8; ++i) {
    p.drawRoundedRect(QRectF(-1.4, -7, 2.8, 4), 0.6, 0.6);
    p.rotate(45);
  }
  p.drawEllipse(QPointF(0, 0), 4.8, 4.8);
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(0, 0), 2, 2);
  p.restore();
}

void MenuHistory(QPainter& p) {
  p.setPen(QPen(kInk, 1.4));
  p.setBrush(kWhite);
  p.drawEllipse(QPointF(8, 8), 6.2, 6.2);
  ClockHands(p, kInk, 1.4);
}

void MenuSendFile(QPainter& p) {
  Page(p, kInk);
  p.setPen(Stroke(kGreen, 1.8));
  // An arrow leaving the page at its lower right: a diagonal shaft with a corner head at (15, 9).
  p.drawLine(QPointF(11, 13), QPointF(15, 9));
  p.drawPolyline(QPolygonF({{12, 9}, {15, 9}, {15, 12}}));
}

void MenuRename(QPainter& p) {
  Pencil(p, kAccent, kInk);
}

void MenuDelete(QPainter& p) {
  p.setPen(QPen(kInk, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(kWhite);
  // A tapered can under a lid line and a handle, with two grooves on the front.
  p.drawPolygon(QPolygonF({{4, 4.5}, {12, 4.5}, {11.2, 14.5}, {4.8, 14.5}}));
  p.drawLine(QPointF(2.5, 4.5), QPointF(13.5, 4.5));
  p.drawLine(QPointF(6.5, 2.5), QPointF(9.5, 2.5));
  p.drawLine(QPointF(6.6, 7), QPointF(6.8, 12));
  p.drawLine(QPointF(9.4, 7), QPointF(9.2, 12));
}

// ---- conversation window tools (16 x 16) ----

void ToolEmoticon(QPainter& p) {
  p.setPen(QPen(kAccentDeep, 1.1));
  p.setBrush(QColor(255, 214, 92));
  p.drawEllipse(QPointF(8, 8), 6.4, 6.4);
  Dots(p, {5.8, 6.6}, 4.4, 0.95, 2, kInk);
  p.setPen(Stroke(kInk, 1.2));
  p.setBrush(Qt::NoBrush);
  // Starting at −20° and sweeping −140° (clockwise), the arc covers the lower part of the face as
  // a smile.
  p.drawArc(QRectF(4.6, 5.2, 6.8, 6.2), -20 * 16, -140 * 16);
}

void ToolNudge(QPainter& p) {
  // A window frame with shake marks on both sides.
  p.setPen(QPen(kInk, 1.2));
  p.setBrush(kWhite);
  p.drawRoundedRect(QRectF(4.5, 3.5, 7, 9), 1.2, 1.2);
  p.setPen(Stroke(kAccent, 1.4));
  p.drawLine(QPointF(2, 5), QPointF(2, 11));
  p.drawLine(QPointF(14, 5), QPointF(14, 11));
  p.setPen(Stroke(kAccent, 1.1));
  p.drawLine(QPointF(0.6, 6.5), QPointF(0.6, 9.5));
  p.drawLine(QPointF(15.4, 6.5), QPointF(15.4, 9.5));
}

void ToolCall(QPainter& p) {
  Handset(p, kGreen);
}

void ToolClip(QPainter& p) {
  // A microphone.
  p.setPen(QPen(kInk, 1.1));
  p.setBrush(kAccent);
  p.drawRoundedRect(QRectF(5.5, 1.5, 5, 8.5), 2.5, 2.5);
  p.setPen(Stroke(kInk, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(3.5, 4, 9, 8.5), 200 * 16, 140 * 16);
  p.drawLine(QPointF(8, 12.5), QPointF(8, 14.5));
  p.drawLine(QPointF(5.5, 14.5), QPointF(10.5, 14.5));
}

void ToolSend(QPainter& p) {
  // A paper plane.
  p.setPen(QPen(kAccentDeep, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(kAccent);
  p.drawPolygon(QPolygonF({{1.5, 7.5}, {14.5, 2}, {10, 14}, {7.5, 9.5}}));
  p.setBrush(kTint);
  p.drawPolygon(QPolygonF({{7.5, 9.5}, {14.5, 2}, {8.5, 13}}));
}

void ToolAvatars(QPainter& p) {
  // Two stacked pictures: the avatar column.
  p.setPen(QPen(kInk, 1.1));
  p.setBrush(kTint);
  p.drawRoundedRect(QRectF(2.5, 1.5, 8, 7), 1.2, 1.2);
  p.setBrush(kTintPale);
  p.drawRoundedRect(QRectF(5.5, 7.5, 8, 7), 1.2, 1.2);
}

}  // namespace

QImage Render(int width, int height, double ratio, void (*paint)(QPainter&)) {
  // The image is sized in device pixels: the logical size times the ratio, rounded, so 16 at 1.5
  // gives 24. With the device pixel ratio set, the painter keeps working in logical units.
  QImage image(static_cast<int>(std::lround(width * ratio)),
               static_cast<int>(std::lround(height * ratio)), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setDevicePixelRatio(ratio);
  {
    // The painter lives in its own scope so it has finished with the image before the conversion
    // below.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    paint(p);
  }
  // Straight alpha, so schemes recolour the colour channels alone.
  return image.convertToFormat(QImage::Format_ARGB32);
}

const std::vector<TArtwork>& Artworks() {
  using R = TRecolor;
  // Built once, on the first call. Each entry holds a name, a logical width and height, a recolour
  // kind and a paint function. "imganonym" and "anonymous" share the same picture.
  static const std::vector<TArtwork> kArt = {
      // Status pictures keep their colours in every scheme; their shapes differ as well.
      {"icononline", 16, 16, R::rcNone, StatusOnline},
      {"iconoffline", 16, 16, R::rcNone, StatusOffline},
      {"iconbusy", 16, 16, R::rcNone, StatusBusy},
      {"iconaway", 16, 16, R::rcNone, StatusAway},
      {"iconerror", 16, 16, R::rcNone, StatusError},
      {"icontalk", 16, 16, R::rcPlain, IconTalk},
      {"iconsearch", 16, 16, R::rcPlain, IconSearch},
      {"imganonym", 96, 96, R::rcAvatar, AvatarPlaceholder},
      {"anonymous", 96, 96, R::rcAvatar, AvatarPlaceholder},
      {"imgavtholder", 100, 100, R::rcNone, AvatarHolder},
      {"imginfo", 24, 24, R::rcNone, Info},
      {"imgalert", 24, 24, R::rcNone, Alert},
      {"imgcall", 24, 24, R::rcNone, Call},
      {"imgfile", 33, 44, R::rcNone, FilePicture},
      {"imgtalk1", 48, 48, R::rcNone, Talk1},
      {"imglogo", 64, 64, R::rcNone, Logo},
      {"imgbck", 200, 300, R::rcPlain, Background},
      {"imgtab", 100, 63, R::rcTabProgress, Tabs},
      {"imgtabgw", 120, 48, R::rcAvatar, GatewayTabs},
      {"imgprogress", 206, 28, R::rcTabProgress, Progress},
      {"sndclip", 32, 32, R::rcAvatar, SoundClip},
      {"toggleon", 18, 18, R::rcPlain, ToggleOn},
      {"toggleoff", 18, 18, R::rcPlain, ToggleOff},
      {"msngw", 24, 24, R::rcNone, MsnGw},
      {"msngwoff", 24, 24, R::rcNone, MsnGwOff},
      {"yahoogw", 24, 24, R::rcNone, YahooGw},
      {"yahoogwoff", 24, 24, R::rcNone, YahooGwOff},
      {"icqgw", 24, 24, R::rcNone, IcqGw},
      {"icqgwoff", 24, 24, R::rcNone, IcqGwOff},
      {"imgmsn", 32, 32, R::rcNone, ImgMsn},
      {"imgicq", 32, 32, R::rcNone, ImgIcq},
      {"imgym", 32, 32, R::rcNone, ImgYm},
      {"trayonline", 32, 32, R::rcNone, TrayOnline},
      {"trayoffline", 32, 32, R::rcNone, TrayOffline},
      {"traybusy", 32, 32, R::rcNone, TrayBusy},
      {"trayaway", 32, 32, R::rcNone, TrayAway},
      {"cardtalk", 32, 32, R::rcPlain, CardTalk},
      {"cardemail", 32, 32, R::rcPlain, CardEmail},
      {"cardphone", 32, 32, R::rcPlain, CardPhone},
      {"cardfile", 32, 32, R::rcPlain, CardFile},
      {"cardlog", 32, 32, R::rcPlain, CardLog},
      {"cardclose", 32, 32, R::rcPlain, CardClose},
      {"notifybck", 186, 92, R::rcPlain, NotifyBack},
      {"imgmascot", kMascotSize, kMascotSize, R::rcNone, Mascot},
      {"imgpen", 48, 16, R::rcNone, Pens},
      {"btnmin", 19, 19, R::rcPlain, BtnMin},
      {"btnmax", 19, 19, R::rcPlain, BtnMax},
      {"btnrestore", 19, 19, R::rcPlain, BtnRestore},
      {"btnclose", 19, 19, R::rcPlain, BtnClose},
      {"scrolltop", 15, 15, R::rcPlain, ScrollTop},
      {"scrollbottom", 15, 15, R::rcPlain, ScrollBottom},
      {"scrollthumb", 15, 40, R::rcPlain, ScrollThumb},
      {"scrolltrack", 15, 40, R::rcPlain, ScrollTrack},
  };
  return kArt;
}

const std::vector<TArtList>& ArtLists() {
  using R = TRecolor;
  // Each list holds a name, a square cell size, a recolour kind and its paint functions in the
  // order listed.
  static const std::vector<TArtList> kLists = {
      {"arrows", 12, R::rcNone, {ArrowCollapsed, ArrowExpanded}},
      // Window icons: window, conversation, online, away, busy.
      {"icons", 16, R::rcPlain, {LogoSmall, IconTalk, StatusOnline, StatusAway, StatusBusy}},
      {"menuimages",
       16,
       R::rcAvatar,
       {StatusOnline, StatusChat, StatusBusy, StatusAway, StatusXa, StatusHidden, MenuLogout,
        MenuAddContact, MenuSettings, MenuHistory, InfoDisc, MenuSendFile, MenuRename, MenuDelete}},
      // Conversation window tools: emoticons, nudge, call, sound clip, send, avatar column.
      {"chatimages",
       16,
       R::rcAvatar,
       {ToolEmoticon, ToolNudge, ToolCall, ToolClip, ToolSend, ToolAvatars}},
  };
  return kLists;
}

QImage DrawMascot(double ratio) {
  return Render(kMascotSize, kMascotSize, ratio, Mascot);
}

QImage DrawMessageHeader(QColor color, double ratio) {
  const int w = kMessageHeaderWidth, h = kMessageHeaderHeight;
  // Uses straight ARGB on a white base, so the header is fully opaque. Tinting is done with Mix
  // rather than transparency.
  QImage image(static_cast<int>(std::lround(w * ratio)), static_cast<int>(std::lround(h * ratio)),
               QImage::Format_ARGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  QPainter p(&image);
  // A soft tint that fades to a paler one, which the header row continues with.
  QLinearGradient g(0, 0, w, 0);
  // The tint fades from 30% of the colour at the left edge to 12% at 60% of the width and 10% at
  // the right edge. The bottom line uses 35%.
  g.setColorAt(0, Mix(kWhite, color, 0.30));
  g.setColorAt(0.6, Mix(kWhite, color, 0.12));
  g.setColorAt(1, Mix(kWhite, color, 0.10));
  p.fillRect(QRectF(0, 0, w, h), g);
  p.fillRect(QRectF(0, h - 1, w, 1), Mix(kWhite, color, 0.35));
  // The solid bar at the left: pixel (1, 1) names the colour.
  p.fillRect(QRectF(0, 0, 5, h), color);
  return image;
}

const std::vector<TEmoticonArt>& EmoticonArts() {
  // Each entry holds a name, the typed forms separated by spaces, and the glyph text that
  // DrawEmoticon draws.
  static const std::vector<TEmoticonArt> kArts = {
      {"emosmile", ":) :-)", "\xF0\x9F\x99\x82"},
      {"emogrin", ":D :-D", "\xF0\x9F\x98\x80"},
      {"emolaugh", "XD", "\xF0\x9F\x98\x82"},
      {"emowink", ";) ;-)", "\xF0\x9F\x98\x89"},
      {"emosad", ":( :-(", "\xF0\x9F\x99\x81"},
      {"emocry", ":'(", "\xF0\x9F\x98\xA2"},
      {"emotongue", ":P :-P :p", "\xF0\x9F\x98\x9B"},
      {"emosurprised", ":O :-O :o", "\xF0\x9F\x98\xAE"},
      {"emocool", "8) 8-)", "\xF0\x9F\x98\x8E"},
      {"emoangry", ">:( >:-(", "\xF0\x9F\x98\xA0"},
      {"emoconfused", ":S :-S", "\xF0\x9F\x98\x95"},
      {"emoblush", ":$ :-$", "\xF0\x9F\x98\xB3"},
      {"emokiss", ":* :-*", "\xF0\x9F\x98\x98"},
      {"emoangel", "O:) O:-)", "\xF0\x9F\x98\x87"},
      {"emodevil", "3:) 3:-)", "\xF0\x9F\x98\x88"},
      {"emosleepy", "|-)", "\xF0\x9F\x98\xB4"},
      {"emoheart", "<3", "\xE2\x9D\xA4\xEF\xB8\x8F"},
      {"emobrokenheart", "</3", "\xF0\x9F\x92\x94"},
      {"emothumbsup", "(y)", "\xF0\x9F\x91\x8D"},
      {"emothumbsdown", "(n)", "\xF0\x9F\x91\x8E"},
      {"emostar", "(*)", "\xE2\xAD\x90"},
      {"emoflower", "(f)", "\xF0\x9F\x8C\xB7"},
      {"emopizza", "(pizza)", "\xF0\x9F\x8D\x95"},
      {"emobeer", "(b)", "\xF0\x9F\x8D\xBA"},
      {"emocake", "(^)", "\xF0\x9F\x8E\x82"},
      {"emogift", "(g)", "\xF0\x9F\x8E\x81"},
      {"emosun", "(sun)", "\xE2\x98\x80\xEF\xB8\x8F"},
      {"emoparty", "(party)", "\xF0\x9F\x8E\x89"},
  };
  return kArts;
}

namespace {

const char* const kEmojiFamily = "Noto Color Emoji";

// The emoji family, loaded from Debian's file when fontconfig does not list it.
QString EmojiFamily() {
  // The lambda runs once; the result is reused on every later call. If the font file cannot be
  // added, its id lists no families and the plain family name is used, leaving Qt to choose its
  // fallback.
  static const QString family = [] {
    if (QFontDatabase::families().contains(kEmojiFamily)) return QString(kEmojiFamily);
    const int id =
        QFontDatabase::addApplicationFont("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf");
    const QStringList loaded = QFontDatabase::applicationFontFamilies(id);
    return loaded.isEmpty() ? QString(kEmojiFamily) : loaded.front();
  }();
  return family;
}

}  // namespace

QImage DrawEmoticon(const QString& glyph, double ratio) {
  // The colour font holds bitmaps of one large size: draw there, crop to the ink, and
  // scale down smoothly.
  constexpr int kLarge = 160;
  // A 160-pixel square with 128-pixel text leaves room around the glyph, so its ink is not cut
  // before cropping.
  QImage large(kLarge, kLarge, QImage::Format_ARGB32_Premultiplied);
  large.fill(Qt::transparent);
  {
    QPainter p(&large);
    QFont font(EmojiFamily());
    font.setPixelSize(128);
    p.setFont(font);
    p.drawText(QRect(0, 0, kLarge, kLarge), Qt::AlignCenter, glyph);
  }
  // Finds the bounding box of every pixel with nonzero alpha. The scan line is read as QRgb, which
  // matches the premultiplied 32-bit format. If nothing was drawn, right stays −1.
  int left = kLarge, top = kLarge, right = -1, bottom = -1;
  for (int y = 0; y < kLarge; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(large.constScanLine(y));
    for (int x = 0; x < kLarge; ++x) {
      if (qAlpha(line[x]) == 0) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  const int side = static_cast<int>(std::lround(kEmoticonSize * ratio));
  QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  // With no ink the result is an empty transparent square. Otherwise the crop is scaled to fit,
  // keeping its proportions, and centred: for a side of 24, a 120 × 110 crop becomes 24 × 22 and
  // lands at (0, 1).
  if (right >= 0) {
    const QImage ink = large.copy(left, top, right - left + 1, bottom - top + 1);
    const QImage scaled = ink.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter p(&out);
    p.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
  }
  // Set after painting, so the drawing above works in device pixels and the image reports its
  // logical size.
  out.setDevicePixelRatio(ratio);
  return out.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace quillet::look
