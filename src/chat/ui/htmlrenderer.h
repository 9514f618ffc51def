// THtmlRenderer: lays out and paints HTML with litehtml through a QPainter container of our
// own. A conversation is shown as blocks, one litehtml document a view line, stacked top to
// bottom: a refresh parses and lays out only the lines that are new or rewritten, and a paint
// draws only the blocks in sight. After a width change blocks keep their old heights until
// laid out again, near the reader first, so a long conversation never stalls. Pictures come
// only from a resolver (the skin and emoticon tables); nothing is fetched, and no script runs.
// It also keeps the text boxes of the layout, which selection, copying and the tests read.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  QColor Color;
};

// A place in the text: a block, a box in it and a character (UTF-16 index) in that box;
// ordered as read.
struct THtmlPoint {
  int Block = -1;
  int Box = 0;
  int Char = 0;
  auto operator<=>(const THtmlPoint&) const = default;
};

// Where a point in the blocks before an Update(…, first, kept, …) is after it; none (Block -1)
// when its block was rewritten or dropped.
THtmlPoint MovedPoint(THtmlPoint p, size_t first, size_t kept, size_t old_blocks,
                      size_t new_blocks);

// What the renderer has done since it was made; tests and benchmarks read it.
struct THtmlRenderStats {
  size_t Parsed = 0;   // blocks parsed
  size_t LaidOut = 0;  // blocks laid out
  size_t Updates = 0;  // Load and Update calls
};

class THtmlContainer;

class THtmlRenderer {
 public:
  // Blocks keeping their parsed document (some 30 KiB each); the others keep their text boxes
  // and height, and are parsed again when painted or pointed at.
  static constexpr size_t kLiveBlocks = 64;

  THtmlRenderer();
  ~THtmlRenderer();
  THtmlRenderer(const THtmlRenderer&) = delete;
  THtmlRenderer& operator=(const THtmlRenderer&) = delete;

  void SetResolver(THtmlImageResolver resolver);
  // The picture of that source is asked for again when next painted (a progress bar moved).
  void ForgetImage(const std::string& source);
  // A link's href, on a click.
  std::function<void(const std::string& href)> OnLink;

  // Parses one whole document and lays it out `width` pixels wide.
  void Load(std::string_view html, int width);
  // Shows `lines` as blocks: one a line, or a run of lines where the first leaves elements open
  // for the last to close. Lines before `first` and the last `kept` lines are those shown
  // already (the kept ones move to the end of `lines`); only the blocks of the lines between
  // are parsed and laid out. Update(lines, 0, 0, width) builds every block. With `defer` the
  // new blocks wait unsettled, at the height of an average block, to be settled.
  void Update(const std::vector<std::string>& lines, size_t first, size_t kept, int width,
              bool defer = false);
  // Where a point in the blocks before the last Load or Update is now (see MovedPoint).
  THtmlPoint Moved(THtmlPoint p) const;
  // A new width. Blocks keep their boxes and heights from the old one, as estimates, until they
  // are settled: by the Settle calls, or when painted or pointed at.
  void Resize(int width);
  // Blocks not laid out at the width yet.
  size_t Unsettled() const;
  // Settles block `at`, the blocks after it covering `below` pixels from its top and those
  // before it covering `above` pixels.
  void Settle(size_t at, int above, int below);
  // Settles blocks first..last.
  void SettleBlocks(size_t first, size_t last);
  // One slice of settling: unsettled blocks outward from block `near`, about `budget` bytes of
  // their HTML. False when none is left.
  bool SettleSome(size_t near, size_t budget);
  int Width() const;
  int Height() const;
  size_t Blocks() const { return blocks_.size(); }
  size_t LiveBlocks() const { return live_; }
  // Blocks wholly outside document heights top..bottom give up their parsed documents (they
  // keep their boxes and height): an open conversation keeps only what is near its view.
  void ReleaseOutside(int top, int bottom);
  // Where block `block` starts, in document pixels.
  int BlockTop(size_t block) const;
  // The block at a document height, or the last one above it (0 when none).
  size_t BlockNear(int y) const;

  // Paints the part of the document in `clip` (document pixels) with its top-left at (x, y).
  void Paint(QPainter& painter, int x, int y, const QRect& clip);
  // Every block's text boxes in document pixels (gathered on demand: tests read it).
  const std::vector<THtmlTextBox>& TextBoxes() const;
  // Sources asked for since the last Load or Update, in order.
  const std::vector<std::string>& ImageRequests() const;
  const THtmlRenderStats& Stats() const { return stats_; }

  // Mouse at a document point: hover (true when the cursor should show a hand), press and
  // release (a release over the pressed link reports it).
  bool MouseMove(int x, int y);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  void MouseLeave();

  // The title (else the alt text) of the picture at a document point; empty over anything else.
  std::string ImageTitleAt(int x, int y);

  // The character boundary nearest a document point, in the box at or before it.
  THtmlPoint PointAt(int x, int y) const;
  THtmlPoint Start() const;
  THtmlPoint End() const;
  // The text between two points (either order), a line break between layout lines.
  std::string Text(THtmlPoint a, THtmlPoint b) const;
  // The same as HTML: runs of one font and colour as styled spans, "<br>" between lines.
  std::string Html(THtmlPoint a, THtmlPoint b) const;
  // Where the text between two points is drawn, as far as it lies within `clip`.
  std::vector<QRect> SelectionRects(THtmlPoint a, THtmlPoint b, const QRect& clip) const;

 private:
  struct TBlock;
  struct TPiece;
  // Block `at` with its document, parsed (and laid out, unless asked not to) again if it was
  // evicted.
  TBlock& Live(size_t at, bool lay_out = true);
  void Evict();
  void LayoutBlock(size_t at, int width);
  bool Settled(size_t at) const;
  // Settles block `at` without restacking; the HTML bytes laid out, 0 when settled already.
  size_t SettleOne(size_t at);
  void Restack(size_t from);
  // The block at a document height, -1 in none.
  int BlockAt(int y) const;
  // Each selected part of a box between two points, in reading order.
  void ForEachPiece(THtmlPoint a, THtmlPoint b, const std::function<void(const TPiece&)>& f) const;

  std::unique_ptr<THtmlContainer> container_;
  std::vector<std::unique_ptr<TBlock>> blocks_;
  // Space above the first block and below the last: the margin a whole document's body has.
  int margin_ = 0;
  int width_ = 0;
  int hover_ = -1, pressed_ = -1;
  size_t live_ = 0;
  uint64_t uses_ = 0;
  THtmlRenderStats stats_;
  // The height a block is taken to have before its first layout.
  static constexpr int kGuessHeight = 40;
  // The last Update in blocks: made again from `first` up to the last `kept`, and the counts.
  struct {
    size_t first = 0, kept = 0, before = 0, after = 0;
  } change_;
  mutable std::vector<THtmlTextBox> all_boxes_;
  mutable bool all_boxes_valid_ = false;
};

}  // namespace quillet::chat
