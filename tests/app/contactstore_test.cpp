// The contact list's store: bursts of writes replace the settings file once.
#include "app/contactstore.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures/process.h"
#include "platform/simpleeventloop.h"

namespace quillet::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Counts the times the file was renamed into place, which is how TIniFile replaces it.
class Replacements {
 public:
  // Watches the directory, not the file: each rename puts a new inode in place, and a watch on the
  // file itself would stay on the old one. A failure is reported but the test runs on, and Count
  // then reads nothing and stays 0.
  explicit Replacements(const fs::path& file)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(file.filename()) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "inotify: " << std::strerror(errno);
    }
  }
  ~Replacements() { ::close(fd_); }
  // Drains every queued event, since the descriptor is non-blocking and read fails once the queue
  // is empty. The total is cumulative since construction, so the test compares it with running
  // expectations such as 0, then 1, then still 1.
  int Count() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        // Events vary in length: each is a header followed by ev->len bytes of padded,
        // NUL-terminated name. `at` steps over both, and an event with len 0 carries no name and
        // is skipped.
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len && name_ == ev->name) ++count_;
        at += ssize_t(sizeof(inotify_event) + ev->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

// The store and the test share `ini`, so direct writes and reads through it see what the store
// holds in memory.
struct ContactStore : ::testing::Test {
  fixtures::TempDir dir{"contactstore"};
  fs::path file = dir / "messenger.ini";
  platform::ManualClock clock;
  platform::SimpleEventLoop loop{clock};
  TIniFile ini{file};
};

std::string Contact(int i) {
  return "c" + std::to_string(i) + "@quillet.test";
}

TEST_F(ContactStore, ABurstReplacesTheFileOnceWhenQuiet) {
  ini.WriteString("messenger", "language", "Deutsch");
  Replacements renames(file);
  TIniContactStore store(ini, loop);
  constexpr int kWrites = 2000;
  for (int i = 0; i < kWrites; ++i) {
    store.WriteString(Contact(i), "PICTURE", "p" + std::to_string(i));
    if (i % 100 == 0) loop.RunFor(milliseconds(10));  // the burst takes time
  }
  // The key is written as "n" but read back below as "N" through ini, so lookups ignore case while
  // Keys keeps the written spelling and order.
  store.WriteInteger(Contact(0), "n", 7);
  // Readers in this process see the values at once; the file does not have them yet.
  EXPECT_EQ(store.ReadString(Contact(1234), "PICTURE", ""), "p1234");
  EXPECT_EQ(ini.ReadInteger(Contact(0), "N", 0), 7);
  EXPECT_EQ(store.Keys(Contact(0)), (std::vector<std::string>{"PICTURE", "n"}));
  // A fresh TIniFile reads only the disk, which has no section for the burst yet.
  EXPECT_FALSE(TIniFile(file).SectionExists(Contact(0)));
  EXPECT_EQ(renames.Count(), 0);

  // Two quiet periods with no writes: the whole burst goes out in exactly one replacement, and
  // nothing is left unsaved.
  loop.RunFor(TIniContactStore::kQuiet * 2);
  EXPECT_EQ(renames.Count(), 1);
  EXPECT_FALSE(ini.HasUnsaved());
  TIniFile disk(file);
  EXPECT_EQ(disk.ReadString(Contact(kWrites - 1), "PICTURE"), "p" + std::to_string(kWrites - 1));
  EXPECT_EQ(disk.ReadString("messenger", "language"), "Deutsch");

  // An unchanged value waits for nothing.
  store.WriteString(Contact(1), "PICTURE", "p1");
  // Writing a value equal to the stored one starts no save, even after four periods.
  loop.RunFor(TIniContactStore::kQuiet * 4);
  EXPECT_EQ(renames.Count(), 1);
}

TEST_F(ContactStore, ASteadyTrickleStillReachesTheFile) {
  ini.WriteString("messenger", "language", "Deutsch");
  Replacements renames(file);
  TIniContactStore store(ini, loop);
  int written = 0;
  // Never quiet for a whole period.
  loop.StartTimer(TIniContactStore::kQuiet * 3 / 5, true, [&] {
    store.WriteString(Contact(written), "PICTURE", std::to_string(written));
    ++written;
  });
  loop.RunFor(TIniContactStore::kQuiet * (TIniContactStore::kMaxWaits + 2));
  EXPECT_EQ(renames.Count(), 1);
  // The very first trickled value reached the disk through that forced save.
  EXPECT_EQ(TIniFile(file).ReadString(Contact(0), "PICTURE"), "0");
  EXPECT_GT(written, 15);
}

TEST_F(ContactStore, DestructionAndFlushSaveWhatWaits) {
  {
    // The file does not exist yet, and the store must create it on its first save.
    TIniContactStore store(ini, loop);  // no file yet
    store.WriteString(Contact(1), "PICTURE", "one");
    store.WriteString(Contact(2), "PICTURE", "two");
    // Deleting a pending value hides it from reads right away, as the next two checks show.
    store.DeleteKey(Contact(2), "PICTURE");
    EXPECT_EQ(store.ReadString(Contact(1), "PICTURE", ""), "one");
    EXPECT_EQ(store.ReadString(Contact(2), "PICTURE", "none"), "none");
    EXPECT_FALSE(fs::exists(file));

    // Flush saves at once, without waiting for a quiet period.
    store.Flush();
    EXPECT_EQ(TIniFile(file).ReadString(Contact(1), "PICTURE"), "one");
    store.WriteString(Contact(3), "PICTURE", "three");
  }
  EXPECT_FALSE(ini.HasUnsaved());
  TIniFile disk(file);
  EXPECT_EQ(disk.ReadString(Contact(3), "PICTURE"), "three");
  EXPECT_FALSE(disk.ValueExists(Contact(2), "PICTURE"));
}

// Another writer replaces the file while our writes wait: we read its file again and put
// ours on top, so both survive; for the same key ours, the later save, wins.
TEST_F(ContactStore, AnotherWritersValuesSurviveOurSave) {
  // Direct ini writes go to the file at once, so the disk holds both values before the store takes
  // over.
  ini.WriteString(Contact(1), "PICTURE", "old");
  ini.WriteString(Contact(2), "PICTURE", "gone");
  TIniContactStore store(ini, loop);
  store.WriteString(Contact(1), "PICTURE", "ours");
  store.DeleteKey(Contact(2), "PICTURE");

  // A second, independent TIniFile on the same path stands for another writer; its writes replace
  // the file.
  TIniFile other(file);
  other.WriteString("messenger", "language", "Magyar");
  other.WriteString(Contact(3), "PICTURE", "theirs");
  other.WriteString(Contact(1), "PICTURE", "theirs too");
  // ini picks up the other writer's file, yet the store's pending value and deletion still show
  // over it.
  EXPECT_EQ(ini.ReadString("messenger", "language"), "Magyar");
  EXPECT_EQ(store.ReadString(Contact(1), "PICTURE", ""), "ours");
  EXPECT_FALSE(ini.ValueExists(Contact(2), "PICTURE"));

  loop.RunFor(TIniContactStore::kQuiet * 2);
  EXPECT_FALSE(ini.HasUnsaved());
  TIniFile disk(file);
  EXPECT_EQ(disk.ReadString("messenger", "language"), "Magyar");
  EXPECT_EQ(disk.ReadString(Contact(3), "PICTURE"), "theirs");
  // Contact(1) was written by both sides; the store saves later, so its value wins, while the
  // other writer's language and Contact(3) survive.
  EXPECT_EQ(disk.ReadString(Contact(1), "PICTURE"), "ours");
  EXPECT_FALSE(disk.ValueExists(Contact(2), "PICTURE"));
}

TEST_F(ContactStore, AnImmediateWriteSavesTheWaitingOnesToo) {
  ini.WriteString("messenger", "language", "Deutsch");
  Replacements renames(file);
  TIniContactStore store(ini, loop);
  store.WriteString(Contact(1), "PICTURE", "one");
  // A direct write saves immediately and takes the store's pending value with it, in one
  // replacement.
  ini.WriteString("messenger", "language", "Magyar");  // the login panel, say
  EXPECT_EQ(renames.Count(), 1);
  EXPECT_EQ(TIniFile(file).ReadString(Contact(1), "PICTURE"), "one");
  // Nothing is left waiting, so no second save follows.
  loop.RunFor(TIniContactStore::kQuiet * 4);
  EXPECT_EQ(renames.Count(), 1);
}

}  // namespace
}  // namespace quillet::app
