// The published capture library, loaded from its verified descriptor the way the builder loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "jps_capability/native_capture_artifact.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using Callback = void (*)(const void*, void*, size_t, void*, const std::uint32_t*, const std::uint64_t*);

// Entry points of the loaded library, filled by bind. The int functions return 0 on success; take
// also returns 1 when nothing is queued, 2 while an earlier batch awaits its ack, and -1 when it
// fails the context.
struct CaptureLibrary {
  void* handle = nullptr;
  void* (*create)() = nullptr;
  int (*destroy)(void*) = nullptr;
  int (*barrier)(void*, std::int64_t*) = nullptr;
  int (*barrier_status)(void*, std::int64_t) = nullptr;
  void (*fail)(void*) = nullptr;
  Callback callback = nullptr;
  int (*take)(void*, std::uint8_t*, std::int32_t, std::int32_t*, std::int64_t*) = nullptr;
  int (*ack)(void*, std::int64_t) = nullptr;
  int (*snapshot)(void*, std::int64_t*, std::int64_t*) = nullptr;
  int (*wait)(void*) = nullptr;
  int (*diagnostics)(void*, std::int64_t*, std::int32_t) = nullptr;
  void* (*start)(void*, void*, const char*, const char*, char*, std::int32_t) = nullptr;
  int (*flush)(void*) = nullptr;
  int (*stop)(void*) = nullptr;
};

// The pointer type comes from the field being filled, so the cast accepts whatever signature the
// field declares. The ASSERT leaves just this function; the caller goes on to the next lookup.
template <class F>
void bind(void* handle, F& function, const char* name) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
  ASSERT_NE(function, nullptr) << name;
}

class EventCaptureLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The derived fixture inherits this hook and googletest calls it for that suite as well, so
    // without the check the second suite would publish and load again.
    if (library.handle) return;  // loaded once per process, as the builder does
    static testing::TempDir cache;
    ::chmod(cache.path().c_str(), 0700);
    ASSERT_TRUE(native_capture_artifact::publish(cache.path()));
    auto fd = native_capture_artifact::open_verified(cache.path());
    ASSERT_TRUE(fd) << fd.error().text();
    static platform::UniqueFd kept = std::move(*fd);
    // The /dev/fd path names the verified descriptor instead of looking the cache file up again,
    // so the descriptor has to be open here. RTLD_LOCAL keeps the symbols out of the global scope,
    // which is why bind goes through the handle.
    library.handle = ::dlopen(("/dev/fd/" + std::to_string(kept.get())).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library.handle, nullptr) << ::dlerror();
    bind(library.handle, library.create, "vl_event_capture_create");
    bind(library.handle, library.destroy, "vl_event_capture_destroy");
    bind(library.handle, library.barrier, "vl_event_capture_dispatch_barrier");
    bind(library.handle, library.barrier_status, "vl_event_capture_dispatch_barrier_status");
    bind(library.handle, library.fail, "vl_event_capture_fail");
    bind(library.handle, library.callback, "vl_event_capture_callback");
    bind(library.handle, library.take, "vl_event_capture_take");
    bind(library.handle, library.ack, "vl_event_capture_ack");
    bind(library.handle, library.snapshot, "vl_event_capture_snapshot");
    bind(library.handle, library.wait, "vl_event_capture_wait");
    bind(library.handle, library.diagnostics, "vl_event_capture_diagnostics");
    bind(library.handle, library.start, "vl_event_capture_start");
    bind(library.handle, library.flush, "vl_event_capture_flush");
    bind(library.handle, library.stop, "vl_event_capture_stop");
  }

  void SetUp() override {
    ASSERT_NE(library.handle, nullptr);
    context = library.create();
    ASSERT_NE(context, nullptr);
  }
  // Destroy has to succeed, so a test must not end with a barrier outstanding, and one that frees
  // the context must put a new one in its place.
  void TearDown() override { EXPECT_EQ(library.destroy(context), 0); }

  // Plays the event stream, with parallel arrays in the shape of an FSEvents callback. The count
  // comes from paths alone, so flags and ids need at least as many entries. The pointers borrow
  // from paths for the length of this call.
  void deliver(const std::vector<std::string>& paths, const std::vector<std::uint32_t>& flags,
               const std::vector<std::uint64_t>& ids) {
    std::vector<const char*> pointers;
    for (const auto& path : paths) pointers.push_back(path.c_str());
    library.callback(nullptr, context, paths.size(), pointers.data(), flags.data(), ids.data());
  }
  // Works on a failed context as well, where snapshot does not. Slot 1 turns 1 on failure and slot
  // 11 counts the accepted events. A length of 28 is refused, so the array size and the argument
  // belong together.
  std::array<std::int64_t, 29> diagnostics() {
    std::array<std::int64_t, 29> values{};
    EXPECT_EQ(library.diagnostics(context, values.data(), 29), 0);
    return values;
  }

  static inline CaptureLibrary library;
  void* context = nullptr;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
};

TEST_F(EventCaptureLibraryTest, RecordsComeOutInOrderInTicketedBatches) {
  deliver({"p/A.class", "p/B.class"}, {0x10400, 0x10100}, {7, 8});
  std::int32_t length = 0;
  std::int64_t ticket = 0;
  ASSERT_EQ(library.take(context, buffer.data(), 65536, &length, &ticket), 0);
  // The ticket matches the two records taken so far, which is also the acknowledged total that
  // snapshot reports after the ack.
  EXPECT_EQ(ticket, 2);
  ASSERT_EQ(length, 2 * 16 + 9 + 9);
  std::uint32_t path_length = 0;
  std::uint32_t flags = 0;
  std::uint64_t id = 0;
  // A record is a 16-byte header (path length, flags, id) and then the path without a terminator.
  // The first one takes 25 bytes, so the second header starts at offset 25; memcpy reads fields
  // without relying on alignment.
  std::memcpy(&path_length, buffer.data(), 4);
  std::memcpy(&flags, buffer.data() + 4, 4);
  std::memcpy(&id, buffer.data() + 8, 8);
  EXPECT_EQ(path_length, 9u);
  EXPECT_EQ(flags, 0x10400u);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 16, 9), "p/A.class");
  EXPECT_EQ(library.take(context, buffer.data(), 65536, &length, &ticket), 2);  // one batch in flight
  ASSERT_EQ(library.ack(context, 2), 0);
  EXPECT_EQ(library.take(context, buffer.data(), 65536, &length, &ticket), 1);
  EXPECT_EQ(library.wait(context), 1);  // nothing within 25 ms
  std::int64_t captured = 0;
  std::int64_t acknowledged = 0;
  ASSERT_EQ(library.snapshot(context, &captured, &acknowledged), 0);
  EXPECT_EQ(captured, 2);
  EXPECT_EQ(acknowledged, 2);
  // The same ticket a second time fails the context for good.
  EXPECT_EQ(library.ack(context, 2), -1);
  EXPECT_EQ(library.snapshot(context, &captured, &acknowledged), -1);
  EXPECT_EQ(diagnostics()[1], 1);
}

TEST_F(EventCaptureLibraryTest, PathBoundsAndCapacityFailTheContext) {
  // 65520 path bytes and the 16-byte header fill a 65536-byte batch exactly. The path of 65521
  // further down would need 65537.
  deliver({std::string(65520, 'a')}, {0x10400}, {9});
  EXPECT_EQ(diagnostics()[11], 1);
  EXPECT_EQ(diagnostics()[1], 0);
  std::int32_t length = 0;
  std::int64_t ticket = 0;
  ASSERT_EQ(library.take(context, buffer.data(), 65536, &length, &ticket), 0);
  EXPECT_EQ(length, 65536);
  ASSERT_EQ(library.ack(context, ticket), 0);
  deliver({std::string(65521, 'a')}, {0x10400}, {10});
  EXPECT_EQ(diagnostics()[1], 1);
  EXPECT_EQ(diagnostics()[11], 1);

  void* other = library.create();
  // A buffer one byte too small fails the context even though nothing is queued.
  EXPECT_EQ(library.take(other, buffer.data(), 65535, &length, &ticket), -1);
  std::array<std::int64_t, 29> values{};
  ASSERT_EQ(library.diagnostics(other, values.data(), 29), 0);
  EXPECT_EQ(values[1], 1);
  EXPECT_EQ(library.diagnostics(other, values.data(), 28), -1);
  EXPECT_EQ(library.destroy(other), 0);

  void* zero_id = library.create();
  const char* path = "p";
  const std::uint32_t flag = 0;
  const std::uint64_t id = 0;
  library.callback(nullptr, zero_id, 1, &path, &flag, &id);
  ASSERT_EQ(library.diagnostics(zero_id, values.data(), 29), 0);
  EXPECT_EQ(values[1], 1);
  EXPECT_EQ(values[11], 0);
  EXPECT_EQ(library.destroy(zero_id), 0);
}

TEST_F(EventCaptureLibraryTest, FatalFlagIsCapturedAndRecordedOnce) {
  // 0x20 is the FSEvents root-changed flag. It does not fail the context: the three events are
  // captured, and slots 16, 17, 18 and 28 describe the first flagged one, id 11 at index 0. The
  // later id 13 does not replace it.
  deliver({"root", "p/A.class", "root"}, {0x20, 0x10400, 0x20}, {11, 12, 13});
  const auto values = diagnostics();
  EXPECT_EQ(values[0], 2);
  EXPECT_EQ(values[1], 0);
  EXPECT_EQ(values[11], 3);
  EXPECT_EQ(values[16], 1);     // present
  EXPECT_EQ(values[17], 0x20);  // flag word
  EXPECT_EQ(values[18], 11);    // the first one's id
  EXPECT_EQ(values[28], 0);     // event index
  EXPECT_EQ(values[2], 1);
  EXPECT_EQ(values[3], 1);
  EXPECT_EQ(values[4], 3);
}

TEST_F(EventCaptureLibraryTest, BarrierCompletesBehindQueuedWorkAndBlocksDestroy) {
  // Polls because the barrier finishes on another thread. A finished ticket keeps answering 0, so
  // the check after the loop passes on success and reports a timeout otherwise.
  const auto settle = [&](std::int64_t ticket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (library.barrier_status(context, ticket) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(library.barrier_status(context, ticket), 0);
  };
  std::int64_t ticket = 0;
  ASSERT_EQ(library.barrier(context, &ticket), 0);
  EXPECT_EQ(ticket, 1);
  settle(ticket);
  EXPECT_EQ(library.barrier_status(context, 99), -1);

  // While a barrier is outstanding a second one and destroy are refused. The queue thread may
  // complete it at any moment, and a destroy that comes after that frees the context, so each
  // try that loses the race starts again on a fresh context.
  bool refused = false;
  for (int attempt = 0; attempt < 1000 && !refused; ++attempt) {
    std::int64_t first = 0;
    ASSERT_EQ(library.barrier(context, &first), 0);
    std::int64_t second = 0;
    // Success means the first barrier had already finished, so this round proved nothing. Settling
    // the second leaves none outstanding, as the barrier call at the top of the next round
    // requires.
    if (library.barrier(context, &second) == 0) {
      settle(second);
      continue;
    }
    EXPECT_EQ(second, 0);
    if (library.destroy(context) == 0) {
      // The old context is freed by now, and TearDown destroys whatever the member holds.
      context = library.create();
      ASSERT_NE(context, nullptr);
      continue;
    }
    refused = true;
    // TearDown's destroy would be refused if this barrier were still outstanding.
    settle(first);
  }
  EXPECT_TRUE(refused) << "no barrier was ever seen outstanding";
}

struct CapturedRecord {
  std::string path;
  std::uint32_t flags = 0;
  std::uint64_t id = 0;
  bool operator==(const CapturedRecord&) const = default;
};

// A stream pair over a real directory tree, as the builder's launcher runs it.
class CaptureStreamPairTest : public EventCaptureLibraryTest {
 protected:
  void SetUp() override {
    // The base creates the marking context, which start needs together with the ignoring one. The
    // root has to exist before start, and "p" is the prefix for reported paths: out/A.class under
    // the root comes out as p/out/A.class.
    EventCaptureLibraryTest::SetUp();
    ignore = library.create();
    ASSERT_NE(ignore, nullptr);
    fs::create_directories(root / "out");
    std::array<char, 512> message{};
    pair = library.start(context, ignore, root.c_str(), "p", message.data(), message.size());
    ASSERT_NE(pair, nullptr) << message.data();
  }
  void TearDown() override {
    // Stop comes before the destroys because the pair delivers into both contexts. A test that
    // stopped the pair itself leaves null here.
    if (pair) {
      EXPECT_EQ(library.stop(pair), 0);
    }
    EXPECT_EQ(library.destroy(ignore), 0);
    EventCaptureLibraryTest::TearDown();
  }
  // Everything the context captured so far, acknowledged.
  std::vector<CapturedRecord> drain(void* from) {
    std::vector<CapturedRecord> records;
    std::int32_t length = 0;
    std::int64_t ticket = 0;
    // Without the ack at the end of a round, the next take would return 2 and end the loop early.
    // A failed context ends it too, with -1, so an empty result alone does not prove that nothing
    // happened.
    while (library.take(from, buffer.data(), 65536, &length, &ticket) == 0) {
      for (std::int32_t offset = 0; offset < length;) {
        CapturedRecord record;
        std::uint32_t path_length = 0;
        std::memcpy(&path_length, buffer.data() + offset, 4);
        std::memcpy(&record.flags, buffer.data() + offset + 4, 4);
        std::memcpy(&record.id, buffer.data() + offset + 8, 8);
        record.path.assign(reinterpret_cast<const char*>(buffer.data()) + offset + 16, path_length);
        records.push_back(record);
        offset += 16 + static_cast<std::int32_t>(path_length);
      }
      EXPECT_EQ(library.ack(from, ticket), 0);
    }
    return records;
  }
  static std::set<std::string> paths_with(const std::vector<CapturedRecord>& records, std::uint32_t flag) {
    std::set<std::string> paths;
    for (const auto& record : records) {
      // A mask of several bits needs them together in one record.
      if ((record.flags & flag) == flag) paths.insert(record.path);
    }
    return paths;
  }
  // Runs `write` in a forked child and waits for it.
  static void in_child(const std::function<void()>& write) {
    // The fork gives the writer another process id, so its events are not the listener's own. The
    // child leaves through _exit so that it never returns into the test program, and the wait
    // makes its writes complete before the caller flushes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      write();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  testing::TempDir tree;
  // Initialised from tree, so it must stay declared after it. The extra project level gives tests
  // a place beside the root where files can be built unwatched.
  fs::path root = fs::canonical(tree.path()) / "project";
  void* ignore = nullptr;
  void* pair = nullptr;
};

// FSEvents bits: 0x80000 marks an event of the listener's own process, and 0x10100 is created plus
// regular file.
constexpr std::uint32_t kOwn = 0x80000;
constexpr std::uint32_t kCreatedFile = 0x10100;

TEST_F(CaptureStreamPairTest, OwnWritesAreMarkedAndOthersReachBothStreamsUnderOneId) {
  std::ofstream(root / "out" / "A.class") << "own";
  in_child([&] { std::ofstream(root / "out" / "B.class") << "child"; });
  ASSERT_EQ(library.flush(pair), 0);  // covers every write that returned before it
  const auto marked = drain(context);
  const auto ignored = drain(ignore);
  EXPECT_EQ(paths_with(marked, kCreatedFile | kOwn), (std::set<std::string>{"p/out/A.class"}));
  EXPECT_EQ(paths_with(marked, kCreatedFile), (std::set<std::string>{"p/out/A.class", "p/out/B.class"}));
  EXPECT_EQ(paths_with(ignored, kCreatedFile), (std::set<std::string>{"p/out/B.class"}));
  EXPECT_TRUE(paths_with(ignored, kOwn).empty());
  // The child's events carry the same ids in both streams; ids only grow.
  std::vector<CapturedRecord> external;
  // Without the own-process records, the marking stream has to match the ignoring one exactly, in
  // path, flags, id and order.
  for (const auto& record : marked) {
    if (!(record.flags & kOwn)) external.push_back(record);
  }
  EXPECT_EQ(external, ignored);
  for (std::size_t i = 1; i < marked.size(); ++i) EXPECT_LT(marked[i - 1].id, marked[i].id);
  EXPECT_GT(marked.front().id, 0u);
}

TEST_F(CaptureStreamPairTest, ANewDirectoryIsMarkedThenScannedAndRenamesAreTracked) {
  // A tree built outside and moved in: its entries are told as created by the mover.
  fs::create_directories(tree.path() / "staged" / "deep");
  std::ofstream(tree.path() / "staged" / "deep" / "C.class") << "c";
  fs::rename(tree.path() / "staged", root / "out" / "pkg");
  // Written right after the move, so it may be met by the scan or by a watch on the new directory;
  // the set accepts either.
  std::ofstream(root / "out" / "pkg" / "deep" / "D.class") << "d";
  ASSERT_EQ(library.flush(pair), 0);
  auto marked = drain(context);
  EXPECT_EQ(paths_with(marked, kCreatedFile | kOwn),
            (std::set<std::string>{"p/out/pkg/deep/C.class", "p/out/pkg/deep/D.class"}));
  EXPECT_TRUE(paths_with(marked, 0x800 | 0x20000).contains("p/out/pkg"));

  fs::rename(root / "out" / "pkg", root / "out" / "moved");
  // Written two levels below the new name: a directory path kept from before the rename would
  // report p/out/pkg/deep/E.class here.
  std::ofstream(root / "out" / "moved" / "deep" / "E.class") << "e";
  ASSERT_EQ(library.flush(pair), 0);
  marked = drain(context);
  EXPECT_EQ(paths_with(marked, 0x800 | 0x20000), (std::set<std::string>{"p/out/pkg", "p/out/moved"}));
  EXPECT_EQ(paths_with(marked, kCreatedFile | kOwn), (std::set<std::string>{"p/out/moved/deep/E.class"}));
  EXPECT_TRUE(drain(ignore).empty());
}

TEST_F(CaptureStreamPairTest, TheRootsOwnRemovalIsARootChange) {
  fs::remove_all(root);
  ASSERT_EQ(library.flush(pair), 0);
  EXPECT_TRUE(paths_with(drain(context), 0x20).contains("p"));
  // Stopped here so that both contexts can be used for another start; the null keeps TearDown from
  // stopping the pair twice.
  EXPECT_EQ(library.stop(pair), 0);
  pair = nullptr;

  std::array<char, 512> message{};
  EXPECT_EQ(library.start(context, ignore, root.c_str(), "p", message.data(), message.size()), nullptr);
  EXPECT_EQ(std::string(message.data()), "cannot mark `" + root.string() + "`: No such file or directory");
  EXPECT_EQ(library.start(context, context, "/", "p", message.data(), message.size()), nullptr);
  EXPECT_EQ(std::string(message.data()), "native capture start arguments are invalid");
}

// Without privileges the kernel names only the listener's own process; the attribution holds.
TEST(CaptureStreamPairUnprivileged, OwnWritesAreStillTheOnlyMarkedOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the suite already runs unprivileged";
  // Resolved here because /proc/self/exe inside the command would name the process that opens it,
  // such as setpriv, and not this test program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      "setpriv --reuid=65534 --regid=65534 --clear-groups " + self +
      " --gtest_filter=CaptureStreamPairTest.OwnWritesAreMarkedAndOthersReachBothStreamsUnderOneId"
      " --gtest_brief=1 >/dev/null 2>&1";
  // The filter names the test literally, so it has to follow a rename. Output is discarded; run
  // the filter directly to see why it failed.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace velmora::headless_jps
