// TRosterPainter: how the skin draws the roster's groups and items, in the compact or the
// detailed layout, and which parts of an item answer hot-tracking and in-place editing.
// The contact list window sets its options and calls it from the roster's paint events.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>
#include <functional>
#include <string>

#include "chat/emoticons.h"
#include "look/skin.h"
#include "roster/rosterview.h"
#include "roster/ui/rosterpictures.h"

namespace quillet::roster {

// The language key of a status name ("swAvailable", ...); empty for unknown values.
std::string StatusKey(int status);

// A soft translucent tint of `color` over what the painter already holds inside `rect`:
// opacity (255 - base) / 255 inside, fading out over the outer `edge` (1..5) pixels.
void BlendRect(QPainter& painter, QRect rect, int edge, int base, QColor color);

class TRosterPainter {
 public:
  static constexpr int kGroupHeight = 24;
  static constexpr int kCompactItemHeight = 24;
  static constexpr int kDetailedItemHeight = 49;

  explicit TRosterPainter(const look::TSkinManager& skins);

  bool Detailed = false;
  // The personal option to show the status icon in the detailed list.
  bool StatusIconInDetailed = false;
  // The status names of the detailed layout; English texts when unset.
  std::function<std::string(int status)> StatusName;
  // How a JID is shown (a gateway contact as its legacy address); the JID when unset.
  std::function<std::string(const std::string& jid)> DisplayAddress;
  // Whether a group stands for a gateway service; its IsGateway flag when unset.
  std::function<bool(const TGroup& group)> IsGatewayService;
  // Names and status texts show the standard emoticons of this table; none when unset.
  const chat::TEmoticonTable* Emoticons = nullptr;

  // Both paint the entry at (0, 0) in its own coordinates onto its background.
  void PaintGroup(QPainter& painter, const TGroup& group, bool selected) const;
  void PaintItem(QPainter& painter, const TRosterItem& item, bool selected) const;
  // 1 over the avatar (detailed) or the status icon (compact), else 0.
  int HotArea(int x, int y) const;
  TRect EditArea(const TRosterItem& item) const;
  int GroupHeight() const;
  int ItemHeight() const;
  // The contacts' decoded pictures; the rows painted last keep theirs.
  TRosterPictureCache& Pictures() const { return pictures_; }
  // The text a contact's line shows: its local name, else its name as received (both may
  // carry formatting codes), else its address.
  std::string ShownName(const TRosterItem& item) const;

 private:
  QFont Font(int pixels, bool bold) const;
  QColor Line() const;
  QColor Selection() const;
  const QImage* StatusIcon(int status) const;
  std::string Address(const TRosterItem& item) const;
  // Paints `text` with its formatting codes into `rect` in the painter's font and pen;
  // returns the width used (the painter's measure: 4 pixels before the text, 3 after).
  int Formatted(QPainter& p, const std::string& key, const std::string& text, QRect rect) const;
  // The same place and measure for a text without codes (an address), cut with an ellipsis.
  int Plain(QPainter& p, const std::string& text, QRect rect) const;
  void PaintCompact(QPainter& p, const TRosterItem& item, bool selected) const;
  void PaintDetailed(QPainter& p, const TRosterItem& item, bool selected) const;
  // The selection's frame down to `bottom`, and `rows` lines from the line colour at `y0`
  // up to white, over x 20 .. width - 14.
  void SelectionFade(QPainter& p, int width, int bottom, int y0, int rows) const;

  const look::TSkinManager& skins_;
  mutable TRosterPictureCache pictures_;
};

}  // namespace quillet::roster
