/*
 * Converts stamps between text and local time, and keeps the headline rows. A stamp counts days
 * since 1899-12-30, with the time of day as its fraction. Each change to the rows is followed by
 * RowsChanged on the view, then by a Select call. Select sends the view the chosen row's text, or
 * nothing.
 */
#include "chat/headlines.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace quillet::chat {

std::string HeadlineTime(double stamp) {
  using namespace std::chrono;
  // Whole seconds, rounded, so 21:05:06.9999 reads 21:05:07.
  const auto seconds = static_cast<long long>(std::llround(stamp * 86400.0));
  // Day 0 of the stamp scale. Example: stamp 1.5 is 129600 seconds, which reads "1899-12-31
  // 12:00:00".
  const sys_days epoch = year{1899} / December / 30;
  const sys_seconds t = epoch + std::chrono::seconds(seconds);
  // floor rounds toward earlier days, so the time of day stays within 00:00:00–23:59:59 even for
  // stamps before the epoch.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

double LocalStamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  using namespace std::chrono;
  const sys_days day = year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday;
  const sys_days epoch = year{1899} / December / 30;
  // Example: noon on 1900-01-01 gives 2 + 43200/86400 = 2.5.
  return (day - epoch).count() +
         (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

THeadlines::THeadlines(TNow now) : now_(std::move(now)) {}

void THeadlines::Headline(const std::string& sender, const std::string& title,
                          const std::string& text, double stamp) {
  // A zero stamp means the message was not delayed, so the clock's current time is listed instead.
  AddHeadline(sender, title, text, HeadlineTime(stamp != 0 ? stamp : now_()));
  // The window shows itself only when a view is attached, the option is set and it returns true.
  if (View && ShowOnArrival && ShowOnArrival()) View->ShowWindow();
}

void THeadlines::AddHeadline(const std::string& sender, const std::string& subject,
                             const std::string& text, const std::string& time) {
  rows_.push_back({sender, subject, text, time});
  if (View) View->RowsChanged();
  // The view reads the new row count first; the newest row is then selected and its text shown.
  Select(static_cast<int>(rows_.size()) - 1);
}

void THeadlines::ClearHeadlines() {
  rows_.clear();
  if (View) View->RowsChanged();
  Select(-1);
}

void THeadlines::Select(int row) {
  // Any out-of-range row becomes -1, including every row while the list is empty, so rows_ is
  // never indexed outside its bounds.
  if (row < 0 || row >= static_cast<int>(rows_.size())) row = -1;
  selected_ = row;
  if (View) View->ShowSelected(row, row < 0 ? std::string() : rows_[static_cast<size_t>(row)].Text);
}

}  // namespace quillet::chat
