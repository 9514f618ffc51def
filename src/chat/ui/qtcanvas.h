// The canvas of formatted names on a QPainter: the painter's font and pen colour at
// construction are the base font, and the painter gets them back when the canvas goes.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include "chat/formatting.h"

namespace quillet::chat {

class TQtFormattedCanvas : public IFormattedCanvas {
 public:
  explicit TQtFormattedCanvas(QPainter& painter);
  ~TQtFormattedCanvas() override;
  TQtFormattedCanvas(const TQtFormattedCanvas&) = delete;
  TQtFormattedCanvas& operator=(const TQtFormattedCanvas&) = delete;

  TFontStyle BaseStyle() const override { return base_style_; }
  uint32_t BaseColor() const override { return base_color_; }
  void SetFont(const TFontStyle& style, uint32_t color) override;
  void SetBrush(std::optional<uint32_t> color) override { brush_ = color; }
  int TextWidth(std::string_view text) override;
  int TextHeight(std::string_view text) override;
  void DrawText(int x, int y, std::string_view text) override;
  void DrawPicture(int x, int y, const TEmoticon& picture) override;

 private:
  QPainter& painter_;
  QFont base_font_;
  QPen base_pen_;
  // The painter's font as set here and its metrics: colour runs change the colour per
  // character, and lists paint many names a frame.
  TFontStyle style_;
  QFontMetrics metrics_;
  TFontStyle base_style_;
  uint32_t base_color_ = 0;
  std::optional<uint32_t> brush_;
};

}  // namespace quillet::chat
