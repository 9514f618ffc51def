// THeadlines: the headline, normal and error messages collected for the headline window. A
// grid of sender, subject and arrival time over the selected message's text; the grid always
// has one row, empty until the first message after a clear fills it. The window implements
// IHeadlineView and only shows what this keeps.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "chat/chats.h"

namespace quillet::chat {

// "2026-12-13 21:05:07" for a local date-time in days since 1899-12-30.
std::string HeadlineTime(double stamp);
// The local date-time of `t` in days since 1899-12-30 (the program's clock for THeadlines).
double LocalStamp(std::time_t t);

struct THeadline {
  std::string Sender, Subject, Text, Time;
};

class IHeadlineView {
 public:
  virtual ~IHeadlineView() = default;
  // The rows changed: the view reads them again (Rows(), Selected()).
  virtual void RowsChanged() = 0;
  // The selected row (-1 for none) and its text, which the view shows as plain text,
  // whatever markup a peer put in it.
  virtual void ShowSelected(int row, const std::string& text) = 0;
  virtual void ShowWindow() = 0;
};

class THeadlines : public IHeadlineWindow {
 public:
  // Local date-time now, in days since 1899-12-30.
  using TNow = std::function<double()>;

  explicit THeadlines(TNow now);

  IHeadlineView* View = nullptr;
  // The alerts page's headline option: the window shows itself for a new message.
  std::function<bool()> ShowOnArrival;

  // From the core: a message that opens no conversation. `stamp` is its delay stamp (0 when
  // it was not delayed); a delayed message is listed at the time it was sent.
  void Headline(const std::string& sender, const std::string& title, const std::string& text,
                double stamp) override;
  void AddHeadline(const std::string& sender, const std::string& subject, const std::string& text,
                   const std::string& time);
  // When the main window turns connected.
  void ClearHeadlines() override;

  // Grid rows: the messages in arrival order, or one empty row when there are none.
  const std::vector<THeadline>& Rows() const { return rows_; }
  int RowCount() const { return rows_.empty() ? 1 : static_cast<int>(rows_.size()); }
  int Selected() const { return selected_; }
  // Row `row` (from 0) shows its text; -1, or any row while the list is empty, clears it.
  void Select(int row);

 private:
  TNow now_;
  std::vector<THeadline> rows_;
  int selected_ = -1;
};

}  // namespace quillet::chat
