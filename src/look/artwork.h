// The default skin's pictures, drawn with QPainter from vector shapes in this folder, in
// the orange scheme; the skin recolours them for the other schemes. Drawn at any device
// pixel ratio, so they stay crisp at 1 and 2.
#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <string>
#include <vector>

#include "look/skin.h"

class QPainter;

namespace quillet::look {

// One picture: its logical size and how a scheme recolours it.
struct TArtwork {
  const char* name;
  int width;
  int height;
  TRecolor recolor;
  void (*paint)(QPainter&);
};
const std::vector<TArtwork>& Artworks();

// An image list: same-sized images, recoloured alike.
struct TArtList {
  const char* name;
  int size;
  TRecolor recolor;
  std::vector<void (*)(QPainter&)> frames;  // each paints into (0, 0, size, size)
};
const std::vector<TArtList>& ArtLists();

// A transparent ARGB picture of w x h logical pixels at the ratio, painted antialiased.
QImage Render(int width, int height, double ratio, void (*paint)(QPainter&));

// The mascot drawn on the notification background after recolouring.
QImage DrawMascot(double ratio);
constexpr int kMascotSize = 20;

// A message header picture in the colour; its pixel (1, 1) is the colour itself and its
// last column the background the header continues with.
QImage DrawMessageHeader(QColor color, double ratio);
constexpr int kMessageHeaderWidth = 300;
constexpr int kMessageHeaderHeight = 22;

// A standard emoticon, rendered from the system's colour emoji font.
struct TEmoticonArt {
  const char* name;
  const char* codes;  // separated by blanks
  const char* glyph;  // UTF-8
};
const std::vector<TEmoticonArt>& EmoticonArts();
QImage DrawEmoticon(const QString& glyph, double ratio);
constexpr int kEmoticonSize = 19;

}  // namespace quillet::look
