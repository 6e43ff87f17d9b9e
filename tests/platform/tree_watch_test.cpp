/*
 * Runs a TreeWatcher on a temporary tree, changes the tree and checks which events arrive. The
 * watcher's thread hands each event to a Recorder, which stores it under a mutex and wakes the
 * waiting test. Events are not cleared during a test, so a check passes whether its event came
 * before or after the wait began, and it proves nothing about the order between events.
 */
#include "platform/tree_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the events the watcher's thread delivers.
class Recorder {
 public:
  // The handler captures a bare pointer to this Recorder, which must therefore outlive any watcher
  // that calls it.
  TreeWatcher::Handler handler() {
    return [this](const TreeWatchEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  // Waits until an event satisfies `match`; true when one did within 10 s.
  template <typename Match>
  bool wait_for(Match match) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the lock held and scans the whole list at each wake-up, which covers
    // both events that came early and spurious wake-ups.
    return changed_.wait_for(lock, 10s, [&] { return std::ranges::any_of(events_, match); });
  }
  // Paths are compared in order, so a RenameBoth event has to list the old path before the new
  // one.
  bool has(TreeWatchKind kind, std::vector<fs::path> paths) {
    return wait_for([&](const TreeWatchEvent& event) {
      return !event.error && !event.events_lost && event.kind == kind && event.paths == paths;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TreeWatchEvent> events_;
};

void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// Each test keeps its watcher in a local variable, which is destroyed before the fixture's
// members, so the recorder is still alive whenever the handler runs.
class TreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "a"); }
  std::unique_ptr<TreeWatcher> watch(TreeWatchOptions options = {}) {
    auto watcher = TreeWatcher::create(recorder.handler(), options);
    EXPECT_TRUE(watcher);
    // The tree is under watch before start, so a change made as soon as watch() returns already
    // falls inside it.
    EXPECT_TRUE((*watcher)->watch_recursive(root));
    EXPECT_TRUE((*watcher)->start());
    return std::move(*watcher);
  }
  testing::TempDir dir;
  // Built from dir, which must stay declared above it. Links are resolved so that event paths
  // compare equal to paths made from root, and the extra level leaves space in dir that is outside
  // the watch.
  fs::path root = fs::canonical(dir.path()) / "root";
  Recorder recorder;
};

TEST_F(TreeWatchTest, EditsCreatesRemovesAndRenamesAreReported) {
  auto watcher = watch();
  // This one call both creates the file and puts data in it, hence the two events expected.
  write(root / "a" / "x.txt", "1");
  EXPECT_TRUE(recorder.has(TreeWatchKind::CreateFile, {root / "a" / "x.txt"}));
  EXPECT_TRUE(recorder.has(TreeWatchKind::ModifyData, {root / "a" / "x.txt"}));
  fs::rename(root / "a" / "x.txt", root / "y.txt");
  EXPECT_TRUE(recorder.has(TreeWatchKind::RenameBoth, {root / "a" / "x.txt", root / "y.txt"}));
  // The target is outside the watch, so only the departing half is seen; the move into root below
  // shows only the arriving half.
  fs::rename(root / "y.txt", dir.path() / "outside.txt");
  EXPECT_TRUE(recorder.has(TreeWatchKind::RenameFrom, {root / "y.txt"}));
  write(dir.path() / "in.txt", "2");
  fs::rename(dir.path() / "in.txt", root / "in.txt");
  EXPECT_TRUE(recorder.has(TreeWatchKind::RenameTo, {root / "in.txt"}));
  fs::remove(root / "in.txt");
  EXPECT_TRUE(recorder.has(TreeWatchKind::RemoveFile, {root / "in.txt"}));
}

TEST_F(TreeWatchTest, NewDirectoriesAreWatchedThenScanned) {
  auto watcher = watch();
  // A tree built outside and moved in: its entries are told as created.
  fs::create_directories(dir.path() / "new" / "deep");
  write(dir.path() / "new" / "deep" / "f.txt", "x");
  fs::rename(dir.path() / "new", root / "a" / "new");
  // f.txt existed before its folder came under watch, so no live event tells of it and only a scan
  // can find it. Waiting for it also ensures the watcher has reached deep before g.txt is written.
  EXPECT_TRUE(recorder.has(TreeWatchKind::CreateFile, {root / "a" / "new" / "deep" / "f.txt"}));
  write(root / "a" / "new" / "deep" / "g.txt", "y");
  EXPECT_TRUE(recorder.has(TreeWatchKind::CreateFile, {root / "a" / "new" / "deep" / "g.txt"}));
  // A watched directory renamed inside the watch keeps reporting under its new name.
  fs::rename(root / "a" / "new", root / "moved");
  EXPECT_TRUE(recorder.has(TreeWatchKind::RenameBoth, {root / "a" / "new", root / "moved"}));
  // The file goes into a folder below the renamed one, so the new name has to reach the paths of
  // subfolders too.
  write(root / "moved" / "deep" / "h.txt", "z");
  EXPECT_TRUE(recorder.has(TreeWatchKind::CreateFile, {root / "moved" / "deep" / "h.txt"}));
}

TEST_F(TreeWatchTest, ARemovedRootAndTheWatchLimitAreErrors) {
  auto watcher = watch();
  fs::remove_all(root);
  EXPECT_TRUE(recorder.wait_for(
      [&](const TreeWatchEvent& event) { return event.error == "watched root `" + root.string() + "` was deleted"; }));

  fs::create_directories(root / "a" / "b");
  // The rebuilt tree has three directories, root, a and a/b, against a limit of 2, so a/b is the
  // one refused.
  auto limited = TreeWatcher::create(recorder.handler(), {.watch_limit = 2});
  ASSERT_TRUE(limited);
  const auto refused = (*limited)->watch_recursive(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot watch `" + (root / "a" / "b").string() +
                                        "`: the inotify watch limit is reached (raise fs.inotify.max_user_watches)");
}

}  // namespace
}  // namespace velmora::platform
