// Tqlskin, the default skin: its pictures are drawn at creation (artwork.cpp), its
// templates and smiley list are built in, and a colour scheme recolours both.
#pragma once

#include <array>

#include "look/skin.h"

namespace quillet::look {

// The colours a scheme sets.
struct TSchemeColors {
  TColor selection;
  TColor line;
  std::array<TColor, 7> accents;
  std::array<std::array<uint8_t, 3>, 2> triples;
  int fade = 90;
};
TSchemeColors SchemeColors(TColorScheme scheme);

class Tqlskin : public TSkinData {
 public:
  static constexpr int kProgressWidth = 206;
  static constexpr int kProgressHeight = 14;

  explicit Tqlskin(TColorScheme scheme = csOrange, double ratio = 1.0);

  TColorScheme Scheme() const { return scheme_; }
  const TSchemeColors& Colors() const { return colors_; }
  TColor LineColor() const override { return colors_.line; }
  TColor SelectionColor() const override { return colors_.selection; }
  QImage ProgressPicture(int percent) const override;
  void PaintForm(QPainter& painter, QSize size) const override;
  // Height of the caption strip that PaintForm draws.
  static constexpr int kCaptionHeight = 30;
  // Message colour name -> RRGGBB.
  const std::map<std::string, std::string, std::less<>>& ColorTable() const { return color_table_; }

 private:
  void ApplyScheme();
  void BuildMessageColors();

  TColorScheme scheme_;
  TSchemeColors colors_;
  std::map<std::string, std::string, std::less<>> color_table_;
  QImage background_;  // the work copy of imgbck
};

}  // namespace quillet::look
