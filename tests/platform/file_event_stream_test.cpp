/*
 * Runs a real file event stream over a temporary tree and checks the records it delivers for
 * edits, renames, links, new folders, lost events, a moved root and the watch limit. The stream
 * calls back on its own thread, where a recorder stores the records under a mutex, while the test
 * thread waits for one that matches. The fixture builds the tree before the stream starts, and a
 * test changes watched files only after the history-done record has arrived.
 */
#include "platform/file_event_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "platform/thread_name.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kFile = kFileEventItemIsFile;
constexpr std::uint32_t kDir = kFileEventItemIsDir;

// Shared by the stream's thread, which appends, and the test thread, which waits and copies;
// mutex_ guards both the records and the thread name. The callback captures this, so the recorder
// must outlive the stream. It does, because tests keep the stream in a local, which is destroyed
// before the fixture's members.
class Recorder {
 public:
  FileEventStream::Callback callback() {
    return [this](std::span<const FileEventRecord> records) {
      std::lock_guard lock(mutex_);
      // Read inside the callback, so it is the name of the delivering thread and not of the one
      // that asks later.
      thread_name_ = current_thread_name();
      records_.insert(records_.end(), records.begin(), records.end());
      changed_.notify_all();
    };
  }
  // All the given bits must be set in one and the same record, while further bits may be set too.
  // Bits spread over two records do not match.
  bool has(const fs::path& path, std::uint32_t flags) {
    return wait_for([&](const FileEventRecord& r) { return r.path == path.string() && (r.flags & flags) == flags; });
  }
  template <typename Match>
  bool wait_for(Match match) {
    std::unique_lock lock(mutex_);
    // Each wake-up scans the records from the start, so an event that came before the call counts
    // as well and a test may wait in any order. Gives false after 10 seconds without a match.
    return changed_.wait_for(lock, 10s, [&] { return std::ranges::any_of(records_, match); });
  }
  // Returns a copy, so the caller can walk it without the lock while the stream goes on appending.
  std::vector<FileEventRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileEventRecord> records_;
  std::string thread_name_;
};

// Truncates an existing file. The temporary stream is closed at the end of the statement, so the
// text is written out on return.
void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

class FileEventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "src/pkg");
    write(root / "src/pkg/A.java", "class A {}");
  }
  std::unique_ptr<FileEventStream> stream(FileEventStreamOptions options = {}) {
    auto created = FileEventStream::create(root, recorder.callback(), options);
    EXPECT_TRUE(created) << created.error().text();
    EXPECT_TRUE((*created)->start());
    // Compares the whole flags value, so the record must carry this flag alone. Waiting for it
    // here puts the test's own changes after it.
    EXPECT_TRUE(recorder.wait_for([](const FileEventRecord& r) { return r.flags == kFileEventHistoryDone; }));
    return std::move(*created);
  }
  testing::TempDir dir;
  // Records are compared by their path string, so a link in the temporary path must be resolved
  // first. Only the parent is made canonical, as root does not exist yet. dir has to be declared
  // before root, which is initialised from it.
  fs::path root = fs::canonical(dir.path()) / "root";
  Recorder recorder;
};

TEST_F(FileEventStreamTest, ItemChangesArriveWithIncreasingIdsOnTheOwnerThread) {
  auto watched = stream();
  const fs::path file = root / "src/pkg/A.java";
  write(file, "class A { int x; }");
  fs::remove(file);
  write(root / "src/pkg/B.java", "class B {}");
  fs::rename(root / "src/pkg/B.java", root / "src/pkg/C.java");
  fs::create_symlink("C.java", root / "src/pkg/L.java");

  EXPECT_TRUE(recorder.has(file, kFileEventItemModified | kFile));
  EXPECT_TRUE(recorder.has(file, kFileEventItemRemoved | kFile));
  EXPECT_TRUE(recorder.has(root / "src/pkg/B.java", kFileEventItemCreated | kFile));
  EXPECT_TRUE(recorder.has(root / "src/pkg/B.java", kFileEventItemRenamed | kFile));
  EXPECT_TRUE(recorder.has(root / "src/pkg/C.java", kFileEventItemRenamed | kFile));
  EXPECT_TRUE(recorder.has(root / "src/pkg/L.java", kFileEventItemCreated | kFileEventItemIsSymlink));
  const auto records = recorder.records();
  ASSERT_EQ(records.front().flags, kFileEventHistoryDone);
  // Record 0 is the history-done record, so this also requires the first real event to have a
  // higher id than that one.
  for (std::size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].id, records[i - 1].id);
  EXPECT_GE(current_file_event_id(), records.back().id);
  EXPECT_EQ(recorder.thread_name(), "velmora-jps-fse");  // the kernel keeps 15 bytes
}

TEST_F(FileEventStreamTest, AFolderFilledAtOnceIsWatchedThenScanned) {
  auto watched = stream();
  // Created with its content before the stream can add its watch: the scan tells the rest.
  const fs::path staging = fs::canonical(dir.path()) / "staging";
  // The folder is filled outside the watched root and then moved in by a single rename. The kernel
  // reports nothing for its content, so the records for deep/er and D.java can only come from the
  // scan.
  fs::create_directories(staging / "deep/er");
  write(staging / "deep/er/D.java", "class D {}");
  fs::rename(staging, root / "src/new");
  EXPECT_TRUE(recorder.has(root / "src/new", kFileEventItemRenamed | kDir));
  EXPECT_TRUE(recorder.has(root / "src/new/deep/er", kFileEventItemCreated | kDir));
  EXPECT_TRUE(recorder.has(root / "src/new/deep/er/D.java", kFileEventItemCreated | kFile));

  fs::create_directories(root / "src/made/sub");
  write(root / "src/made/sub/E.java", "class E {}");
  EXPECT_TRUE(recorder.has(root / "src/made/sub/E.java", kFileEventItemCreated | kFile));

  // A folder renamed inside the tree keeps its watches under the new name.
  fs::rename(root / "src/made", root / "src/moved");
  EXPECT_TRUE(recorder.has(root / "src/moved", kFileEventItemRenamed | kDir));
  write(root / "src/moved/sub/E.java", "class E { }");
  EXPECT_TRUE(recorder.has(root / "src/moved/sub/E.java", kFileEventItemModified | kFile));
}

TEST_F(FileEventStreamTest, LostEventsAndAChangedRootAreFlagged) {
  auto watched = stream();
  // The owner is held while more files appear than the kernel queues.
  std::promise<void> release;
  auto held = release.get_future().share();
  // The command blocks the owner thread, so events pile up in the kernel's queue. Returning true
  // lets the owner go on afterwards, which the rest of the test needs.
  ASSERT_TRUE(watched->post([held](FileEventStream&) {
    held.wait();
    return true;
  }));
  // Each file causes at least one event, and inotify queues 16384 by default. A host with a larger
  // queue setting would need more files to overflow it.
  for (int i = 0; i < 20'000; ++i) write(root / "src/pkg" / ("F" + std::to_string(i)), "");
  release.set_value();
  // An overflow cannot be tied to a path, so the record's path is empty; either of the two flags
  // is enough.
  EXPECT_TRUE(recorder.wait_for([](const FileEventRecord& r) {
    return r.path.empty() && (r.flags & (kFileEventMustScanSubDirs | kFileEventKernelDropped)) != 0;
  }));

  fs::rename(root, fs::canonical(dir.path()) / "gone");
  EXPECT_TRUE(recorder.wait_for([](const FileEventRecord& r) { return (r.flags & kFileEventRootChanged) != 0; }));
}

TEST_F(FileEventStreamTest, TheWatchLimitRefusesTheStreamOrLosesContinuityLater) {
  // The tree has three directories: root, src and src/pkg. A limit of 2 is one short, so create
  // fails; a limit of 3 just fits, and src/more is then the fourth.
  auto refused = FileEventStream::create(root, recorder.callback(), {.watch_limit = 2});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("fs.inotify.max_user_watches"), std::string::npos) << refused.error().text();

  auto watched = stream({.watch_limit = 3});
  fs::create_directories(root / "src/more");
  EXPECT_TRUE(recorder.wait_for(
      [](const FileEventRecord& r) { return r.path.empty() && (r.flags & kFileEventUserDropped) != 0; }));
}

TEST_F(FileEventStreamTest, ACommandPumpsUntilItsOwnMarkerComesBack) {
  auto watched = stream();
  std::promise<bool> seen;
  const fs::path marker = root / "marker";
  ASSERT_TRUE(watched->post([&](FileEventStream& owner) {
    write(root / "src/pkg/A.java", "class A { }");
    write(marker, "");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
      // While this command runs, the owner thread is busy with it, so the command has to pump the
      // events itself. The recorder's lock is free at this point, because records() releases it on
      // return, and the callback can take it.
      owner.pump(100ms);
      found = std::ranges::any_of(recorder.records(), [&](const auto& r) { return r.path == marker.string(); });
    }
    seen.set_value(found);
    return false;  // ends the owner
  }));
  EXPECT_TRUE(seen.get_future().get());
  // The edit made before the marker was delivered before it.
  const auto records = recorder.records();
  const auto edit =
      std::ranges::find_if(records, [&](const auto& r) { return r.path == (root / "src/pkg/A.java").string(); });
  const auto mark = std::ranges::find_if(records, [&](const auto& r) { return r.path == marker.string(); });
  ASSERT_NE(edit, records.end());
  // The recorder only appends, so iterator order is delivery order. A missing marker would leave
  // mark at the end and pass here, but the found flag checked above rules that out.
  EXPECT_LT(edit, mark);
  EXPECT_TRUE(watched->join_within(3s));
  // Once the owner has ended, a further command is refused and not queued.
  EXPECT_FALSE(watched->post([](FileEventStream&) { return true; }));
}

}  // namespace
}  // namespace velmora::platform
