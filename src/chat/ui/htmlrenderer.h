// THtmlRenderer: lays out and paints an HTML document with litehtml through a QPainter
// container of our own. Pictures come only from a resolver (the skin and emoticon tables);
// nothing is fetched, and no script runs. It also keeps the text boxes of the layout, which
// selection, copying and the tests read.
#pragma once

#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace quillet::chat {

// The picture for an image source ("*skin…", "*emoint…", "*emoticon…"), none when unknown.
using THtmlImageResolver = std::function<std::optional<QImage>(std::string_view source)>;

// A run of text as laid out, in document pixels.
struct THtmlTextBox {
  QRect Rect;
  std::string Text;
  QFont Font;
};

// A place in the text: a box and a character (UTF-16 index) in it; ordered as read.
struct THtmlPoint {
  int Box = -1;
  int Char = 0;
  auto operator<=>(const THtmlPoint&) const = default;
};

class THtmlContainer;

class THtmlRenderer {
 public:
  THtmlRenderer();
  ~THtmlRenderer();
  THtmlRenderer(const THtmlRenderer&) = delete;
  THtmlRenderer& operator=(const THtmlRenderer&) = delete;

  void SetResolver(THtmlImageResolver resolver);
  // A link's href, on a click.
  std::function<void(const std::string& href)> OnLink;

  // Parses the document and lays it out `width` pixels wide.
  void Load(std::string_view html, int width);
  void Layout(int width);
  int Width() const;
  int Height() const;

  // Paints the part of the document in `clip` (document pixels) with its top-left at (x, y).
  void Paint(QPainter& painter, int x, int y, const QRect& clip);
  const std::vector<THtmlTextBox>& TextBoxes() const { return boxes_; }
  // Sources asked for since Load, in order.
  const std::vector<std::string>& ImageRequests() const;

  // Mouse at a document point: hover (true when the cursor should show a hand), press and
  // release (a release over the pressed link reports it).
  bool MouseMove(int x, int y);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  void MouseLeave();

  // The text box at or nearest before a document point, for selection.
  int BoxAt(int x, int y) const;
  // The character boundary nearest a document point, in the box at or before it.
  THtmlPoint PointAt(int x, int y) const;
  THtmlPoint End() const;
  // The text between two points (either order), a line break between layout lines.
  std::string Text(THtmlPoint a, THtmlPoint b) const;
  // Where characters from..to (to -1: the end) of a box are drawn.
  QRect PartRect(int box, int from, int to) const;

 private:
  void Record();

  std::unique_ptr<THtmlContainer> container_;
  std::vector<THtmlTextBox> boxes_;
};

}  // namespace quillet::chat
