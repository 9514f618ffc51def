// Tfmheadline: the headline window. The grid of sender, subject and arrival time over the
// selected message's text, both from THeadlines; the text is plain, never markup. Made once
// and hidden between uses: closing (Escape, the close button) only hides it.
#pragma once

#include "chat/headlines.h"
#include "look/langmanager.h"
#include "look/ui/baseform.h"

class QPlainTextEdit;
class QTreeWidget;

namespace quillet::chat {

class Tfmheadline : public look::TBaseForm, public look::TLanguageClient, public IHeadlineView {
  Q_OBJECT

 public:
  static constexpr int kSenderWidth = 130, kSubjectWidth = 168, kDateWidth = 140;

  // Becomes the view of `headlines`, which outlives it.
  Tfmheadline(look::TSkinManager& skins, look::TLangManager& lang, THeadlines& headlines,
              QWidget* parent = nullptr);
  ~Tfmheadline() override;

  void RowsChanged() override;
  void ShowSelected(int row, const std::string& text) override;
  void ShowWindow() override;

  void ApplyLanguage() override;
  void ApplySkin(look::TSkinData& skin, bool on) override;

  QTreeWidget* Grid() const { return grid_; }
  QPlainTextEdit* TextView() const { return text_; }

 private:
  look::TLangManager& lang_;
  THeadlines& headlines_;
  QTreeWidget* grid_;
  QPlainTextEdit* text_;
  bool filling_ = false;
};

}  // namespace quillet::chat
