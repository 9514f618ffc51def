// TConversationView: shows a conversation as blocks (one a view line, or the few lines of a
// skin block spread over several), refreshes from a timer after changes laying out only the
// blocks that changed, follows the end unless the user holds a selection, and lets the user
// select text with the mouse and copy it (Ctrl+C) as plain text and HTML. A width change, or a
// refresh of many blocks, lays out at once only what is in sight and the rest in slices between
// other events. Resting on a picture shows its title. Links are reported, never followed here.
#pragma once

#include <QAbstractScrollArea>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "chat/conversation.h"
#include "chat/ui/htmlrenderer.h"

class QLabel;

namespace quillet::look {
class TSkinManager;
}

namespace quillet::chat {

// A transfer's progress on the skin's 0..200 scale; none when the transfer is unknown.
using TTransferProgress = std::function<std::optional<int>(std::string_view sid)>;

// Pictures for the view: skin pictures ("*skin" + name, "*soundclip"), built-in emoticons
// ("*emoint" + code), custom ones ("*emoticon" + hash) and transfer progress bars
// ("*transfer" + sid); anything else has none.
THtmlImageResolver ConversationImages(const look::TSkinManager& skins,
                                      const TEmoticonTable& emoticons,
                                      TTransferProgress progress = {});

class TConversationView : public QAbstractScrollArea {
 public:
  // Changes within this time of the first one make one refresh.
  static constexpr int kRefreshMs = 100;
  // A refresh making more blocks than this lays out at once only those near the view.
  static constexpr size_t kEagerBlocks = 32;
  // HTML laid out per turn of the event loop while blocks settle: a few milliseconds' work.
  static constexpr size_t kSliceBytes = 16 * 1024;
  // Picture hints: the pointer is looked at this often; a hint shows from the second look at
  // the same picture and for this many looks, at most this wide and this far below the pointer.
  static constexpr int kHintMs = 200;
  static constexpr int kHintLooks = 20;
  static constexpr int kHintWidth = 300;
  static constexpr int kHintBelow = 18;

  explicit TConversationView(QWidget* parent = nullptr);
  ~TConversationView() override;

  void SetResolver(THtmlImageResolver resolver) { renderer_.SetResolver(std::move(resolver)); }
  // The view refreshes from `conversation` whenever it changes; null detaches.
  void Attach(TConversation* conversation);
  TConversation* Conversation() const { return conversation_; }
  // Refreshes now (the timer's work).
  void RefreshView();
  // Shows a document directly, following its end.
  void SetHtml(std::string_view html);

  std::function<void(const std::string& href)> OnLink;
  // The picture of that source changed (a transfer's progress): it is painted again.
  void ImageChanged(const std::string& source) {
    renderer_.ForgetImage(source);
    viewport()->update();
  }

  bool HasSelection() const { return sel_start_.Block >= 0 && sel_start_ != sel_end_; }
  // The selected blocks not laid out at the width yet are laid out first.
  std::string SelectedText();
  void SelectAll();
  void ClearSelection();
  // The selection to the clipboard, as plain text and as HTML.
  void Copy();
  bool RefreshScheduled() const { return timer_.isActive(); }
  // Blocks are still being laid out after a width change or a large refresh.
  bool Settling() const { return settle_timer_.isActive(); }
  // One slice of that work (the settle timer's).
  void SettleSlice();
  bool AtEnd() const;

  // One look at the picture under the pointer (the hint timer's work).
  void CheckHint();
  // The picture hint, null before the first.
  const QLabel* Hint() const { return hint_.get(); }

  const THtmlRenderer& Renderer() const { return renderer_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  QPoint ToDocument(QPoint viewport_point) const;
  void UpdateScrollRange();
  // Blocks more than a screen away from the view give up their parsed documents.
  void ReleaseFar();
  void ScrollToEnd();
  // What is at the top of the view: a block and how far into it.
  struct TAnchor {
    size_t block = 0;
    int offset = 0;
  };
  TAnchor Anchor() const;
  void Restore(TAnchor anchor);
  // Lays out the unsettled blocks in and near sight now, keeping the end in sight when
  // following it, else what is at the top; the rest settle from the timer.
  void SettleInSight(bool follow);
  void HideHint();

  THtmlRenderer renderer_;
  TConversation* conversation_ = nullptr;
  // The next refresh lays out every line: the blocks shown are not this conversation's yet.
  bool rebuild_ = false;
  QTimer timer_;
  QTimer settle_timer_;
  // Scrolling that keeps the picture as it is (a slice of settling) paints nothing.
  bool quiet_ = false;
  THtmlPoint sel_start_, sel_end_;
  QPoint press_;
  bool pressed_ = false, dragging_ = false;
  // The pointer over the viewport, the title under it at the last look and how many looks in
  // a row found it.
  QTimer hint_timer_;
  QPoint pointer_;
  std::string hint_title_;
  int hint_looks_ = 0;
  std::unique_ptr<QLabel> hint_;
};

}  // namespace quillet::chat
