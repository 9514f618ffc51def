// TConversationView: shows a conversation as blocks (one a view line, or the few lines of a
// skin block spread over several), refreshes from a timer after changes laying out only the
// blocks that changed, follows the end unless the user holds a selection, and lets the user
// select text with the mouse and copy it (Ctrl+C) as plain text and HTML. Links are reported,
// never followed here.
#pragma once

#include <QAbstractScrollArea>
#include <QTimer>
#include <functional>
#include <string>

#include "chat/conversation.h"
#include "chat/ui/htmlrenderer.h"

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
  std::string SelectedText() const;
  void SelectAll();
  void ClearSelection();
  // The selection to the clipboard, as plain text and as HTML.
  void Copy() const;
  bool RefreshScheduled() const { return timer_.isActive(); }
  bool AtEnd() const;

  const THtmlRenderer& Renderer() const { return renderer_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  QPoint ToDocument(QPoint viewport_point) const;
  void UpdateScrollRange();
  // Blocks more than a screen away from the view give up their parsed documents.
  void ReleaseFar();
  void ScrollToEnd();

  THtmlRenderer renderer_;
  TConversation* conversation_ = nullptr;
  // The next refresh lays out every line: the blocks shown are not this conversation's yet.
  bool rebuild_ = false;
  QTimer timer_;
  THtmlPoint sel_start_, sel_end_;
  QPoint press_;
  bool pressed_ = false, dragging_ = false;
};

}  // namespace quillet::chat
