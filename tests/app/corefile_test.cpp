// The file transfer table: the texts of its states, which values a row takes, which rows
// are running, and which ones breaking off reaches.
#include "app/corefile.h"

#include <gtest/gtest.h>

namespace quillet::app {
namespace {

TEST(CoreFile, StatesAndTransportsShowAsText) {
  const std::pair<int64_t, const char*> counts[] = {
      {1, "1"},        {4096, "4096"}, {0, "connecting"}, {-1, "waiting"},
      {-2, "success"}, {-3, "failed"}, {-4, "canceled"},  {-5, "infected"},
      {-6, "saved"},   {-7, "droped"}, {-8, "-8"},
  };
  // Streaming the count into the failure message names the entry that went wrong.
  for (const auto& [count, text] : counts) EXPECT_EQ(CountText(count), text) << count;
  const std::pair<int, const char*> typs[] = {
      {0, "SOCKS5"}, {1, "Jingle"}, {2, "???"}, {-1, "???"}};
  for (const auto& [typ, text] : typs) EXPECT_EQ(TransportText(typ), text) << typ;
  EXPECT_EQ(DirectionText(false), "receive");
  EXPECT_EQ(DirectionText(true), "send");
}

// A table with the chat windows' notices recorded and cancels that end the row the way the
// core does.
struct Table {
  // Each notice holds the callback's four arguments joined with "|". `cancelled` holds the sid of
  // each row the list asked to cancel, in the order of the calls.
  std::vector<std::string> notices, cancelled;
  // The first callback is the cancel request and the second is the chat notice. The cancel
  // callback re-enters `list.FileStatus` from inside the list's own call, so the table sees a row
  // change while it is still walking its rows.
  TCoreFile list{
      [this](const TFileRow& r) {
        cancelled.push_back(r.sid);
        // This call also fires the notice callback, so a cancel leaves a record in `notices` as
        // well as in `cancelled`.
        list.FileStatus(r.sid, kFileCanceled);
      },
      [this](const std::string& jid, const std::string& resource, const std::string& sid,
             int64_t value) {
        notices.push_back(jid + "|" + resource + "|" + sid + "|" + std::to_string(value));
      }};
};

// A second AddFile with a sid already in the table is dropped, even when every other field
// differs. Ids count up from 1 in the order rows are added.
TEST(CoreFile, RowsStartWaitingInOrderOnePerStream) {
  Table t;
  std::vector<size_t> added;
  // Installed before any AddFile, so it sees the index of every row that is actually appended.
  t.list.OnRowAdded = [&](size_t i) { added.push_back(i); };
  t.list.AddFile("s1", kTransferSocks5, "/home/j/a.txt", "romeo@v.test/garden", 10, true);
  t.list.AddFile("s2", kTransferJingle, "b.png", "nurse@v.test/quillet1", 20, false);
  t.list.AddFile("s1", kTransferJingle, "other", "x@v.test/y", 30, false);
  ASSERT_EQ(t.list.Rows().size(), 2u);
  EXPECT_EQ(added, (std::vector<size_t>{0, 1}));
  const TFileRow& r = t.list.Rows()[1];
  EXPECT_EQ(r.id, 2);
  EXPECT_EQ(r.sid, "s2");
  EXPECT_EQ(r.typ, kTransferJingle);
  EXPECT_EQ(r.size, 20);
  // A new row starts at kFileWaiting, and its percent of -1 means no progress is known yet.
  EXPECT_EQ(r.count, kFileWaiting);
  EXPECT_FALSE(r.direction);
  EXPECT_EQ(r.filename, "b.png");
  EXPECT_EQ(r.jid, "nurse@v.test/quillet1");
  EXPECT_EQ(r.percent, -1);
  EXPECT_EQ(t.list.Rows()[0].filename, "/home/j/a.txt");  // the first row is left alone
}

// Each case starts from a fresh 200-byte row, feeds it the `before` values, then checks the effect
// of `value`. Percent is count*100/size, so 50 gives 25 and 10 gives 5. Once a row holds success,
// failed, canceled, saved, infected or droped, it ignores later values. Success and saved set
// percent to 100. The other final states leave percent as it was, so canceling a row at 10 bytes
// keeps 5.
TEST(CoreFile, StatusMovesARowUntilItIsFinished) {
  struct Case {
    std::vector<int64_t> before;
    int64_t value, count;
    int percent;
  };
  const Case cases[] = {
      {{}, kFileConnecting, kFileConnecting, -1},
      {{kFileConnecting}, 50, 50, 25},
      {{50}, 200, 200, 100},
      {{200}, kFileSuccess, kFileSuccess, 100},
      {{kFileSuccess}, kFileFailed, kFileSuccess, 100},
      {{kFileFailed}, kFileSuccess, kFileFailed, -1},
      {{kFileCanceled}, 10, kFileCanceled, -1},
      {{10}, kFileCanceled, kFileCanceled, 5},
      {{kFileWaiting}, kFileCanceled, kFileCanceled, -1},
      // The scanner's outcomes are final as well.
      {{kFileSaved}, kFileFailed, kFileSaved, 100},
      {{kFileInfected}, kFileSuccess, kFileInfected, -1},
      {{kFileDroped}, 5, kFileDroped, -1},
  };
  for (const Case& c : cases) {
    Table t;
    t.list.AddFile("sid", kTransferSocks5, "f", "romeo@v.test/garden", 200, true);
    // Notices from the `before` steps are cleared so that only the notice of the checked call is
    // compared.
    for (int64_t v : c.before) t.list.FileStatus("sid", v);
    t.notices.clear();
    t.list.FileStatus("sid", c.value);
    const TFileRow& r = t.list.Rows()[0];
    EXPECT_EQ(r.count, c.count) << c.value;
    EXPECT_EQ(r.percent, c.percent) << c.value;
    // The chat window hears the value whether or not the row took it.
    EXPECT_EQ(t.notices,
              (std::vector<std::string>{"romeo@v.test|garden|sid|" + std::to_string(c.value)}));
  }
}

// An unknown sid changes no row, sends no notice and does not fire OnRowChanged.
TEST(CoreFile, StatusForAnUnknownStreamChangesNothing) {
  Table t;
  t.list.AddFile("s1", kTransferSocks5, "f", "romeo@v.test", 10, true);
  int changed = 0;
  t.list.OnRowChanged = [&](size_t) { ++changed; };
  t.list.FileStatus("s2", kFileSuccess);
  EXPECT_EQ(t.list.Rows()[0].count, kFileWaiting);
  EXPECT_TRUE(t.notices.empty());
  EXPECT_EQ(changed, 0);
  // A JID with no "/" reaches the notice with an empty resource field.
  t.list.FileStatus("s1", 3);  // a JID without a resource
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(t.notices, (std::vector<std::string>{"romeo@v.test||s1|3"}));
}

// Only rows holding a positive byte count are running; connecting, waiting and finished rows are
// not. Matching compares the whole JID, resource included.
TEST(CoreFile, OnlyRunningRowsCountAndAreBrokenOff) {
  Table t;
  const std::string romeo = "romeo@v.test/garden";
  struct Row {
    const char* sid;
    std::string jid;
    int64_t count;
  };
  const Row rows[] = {
      {"connecting", romeo, kFileConnecting},
      {"waiting", romeo, kFileWaiting},
      {"done", romeo, kFileSuccess},
      {"r1", romeo, 10},
      {"r2", romeo, 20},
      {"other-resource", "romeo@v.test/hall", 5},
      {"nurse", "nurse@v.test/quillet1", 7},
  };
  for (const Row& r : rows) {
    t.list.AddFile(r.sid, kTransferSocks5, "f", r.jid, 100, true);
    // AddFile already leaves a row in kFileWaiting, so waiting rows skip FileStatus.
    if (r.count != kFileWaiting) t.list.FileStatus(r.sid, r.count);
  }
  struct Count {
    std::string jid;
    int running;
  };
  for (const Count& c : std::initializer_list<Count>{
           {romeo, 2}, {"romeo@v.test/hall", 1}, {"romeo@v.test", 0}, {"", 4}, {"x@v.test/y", 0}}) {
    EXPECT_EQ(t.list.GetActiveTransferCount(c.jid), c.running) << c.jid;
  }

  // Only r1 and r2 are broken off; the connecting and waiting rows of the same JID keep their
  // state.
  EXPECT_EQ(t.list.BreakAllFileTransfer(romeo), 2);
  EXPECT_EQ(t.cancelled, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(t.list.Find("r1")->count, kFileCanceled);
  EXPECT_EQ(t.list.Find("connecting")->count, kFileConnecting);
  EXPECT_EQ(t.list.Find("waiting")->count, kFileWaiting);
  // This is zero because the fake cancel wrote kFileCanceled back into r1 and r2.
  EXPECT_EQ(t.list.GetActiveTransferCount(romeo), 0);

  t.cancelled.clear();
  // With no JID, every running row left is broken off, in row order.
  EXPECT_EQ(t.list.BreakAllFileTransfer(), 2);
  EXPECT_EQ(t.cancelled, (std::vector<std::string>{"other-resource", "nurse"}));
  EXPECT_EQ(t.list.GetActiveTransferCount(), 0);
  EXPECT_EQ(t.list.BreakAllFileTransfer(), 0);
}

}  // namespace
}  // namespace quillet::app
