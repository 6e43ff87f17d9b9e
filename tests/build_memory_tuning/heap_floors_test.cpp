/*
 * Checks the store that remembers, per project, application and regimes, how much heap a build
 * needs after it ran out. Recording a failure works out a larger floor from the attempted size,
 * merges it with the stored profile under a lock file and rewrites the JSON store; looking up a
 * floor only reads. The tests therefore go through the repository and then decode the file itself,
 * to see counts, times, order and mode that the returned floor does not show. Refused input and
 * unreadable stores must leave the disk as it was.
 */
#include "build_memory_tuning/heap_floors.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_memory_tuning/lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_tuning {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Keys from this helper differ only in the application name, so two calls with the same name
// address the same profile.
BuildMemoryProfileKey key_of(std::string application) {
  return {"/projects/p", std::move(application), std::string(64, 'a'), std::string(64, 'b')};
}

// Members are initialised in this order, each path from the one before it, so the order must stay.
// The directory is not created here, which lets tests check whether the repository made it. The
// 300 ms is the lock wait that the timeout message reports.
struct Store {
  TempDir tmp;
  fs::path dir = tmp / "Velmora";
  fs::path path = dir / "build-memory-tuning.json";
  BuildMemoryTuningRepository repository{path, std::chrono::milliseconds{300}};

  // Plants a store as if an earlier run had left it, with the file mode 0600 that the repository
  // itself writes.
  void put(std::string_view text) const {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    write_file(path, text, 0600);
  }
  void put(const BuildMemoryTuningSnapshot& snapshot) const { put(*encode_tuning_snapshot(snapshot)); }
};

// The step is the larger of 1024 MiB and a quarter of the attempt, rounded up to a multiple of
// 256. For 4000 the quarter is 1000, so 4000 + 1024 = 5024 becomes 5120; for 10000 it is 2500, so
// 12500 becomes 12544. The ceiling is applied last and is not aligned: 8192 would give 10240 but
// stops at 9000.
TEST(NextHeapFloor, GrowsByAQuarterOrOneGibibyteAlignedAndCapped) {
  const struct {
    std::uint64_t attempted, ceiling, floor;
  } cases[] = {
      {256, 131072, 1280},   {4000, 131072, 5120},   {4097, 131072, 5376},
      {8192, 131072, 10240}, {10000, 131072, 12544}, {8192, 9000, 9000},
  };
  for (const auto& c : cases) EXPECT_EQ(*next_heap_floor(c.attempted, c.ceiling), c.floor) << c.attempted;
}

TEST(RecordHeapOom, RefusalsTouchNothing) {
  Store store;
  // An attempt equal to the ceiling and one above it get different messages, since only the first
  // means there is no room left to grow. The range of 256 to 131072 applies to the ceiling as well
  // as to the attempt.
  const struct {
    std::uint64_t attempted, ceiling;
    BuildMemoryFailureKind kind;
    std::string_view message;
  } cases[] = {
      {8192, 8192, BuildMemoryFailureKind::HeapSpace,
       "build heap is already at the current safe host ceiling of 8192 MiB"},
      {9000, 8192, BuildMemoryFailureKind::HeapSpace, "attempted build heap exceeds the current safe host ceiling"},
      {2048, 8192, BuildMemoryFailureKind::Metaspace,
       "build-memory failure `Metaspace` is not responsive to Java heap growth"},
      {255, 8192, BuildMemoryFailureKind::HeapSpace, "build heap must be between 256 and 131072 MiB"},
      {2048, 131073, BuildMemoryFailureKind::HeapSpace, "build heap must be between 256 and 131072 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.repository.record_heap_oom(key_of("S"), c.attempted, c.ceiling, c.kind).error().text(), c.message);
  }
  EXPECT_EQ(
      store.repository.record_heap_oom(key_of(" S"), 2048, 8192, BuildMemoryFailureKind::HeapSpace).error().text(),
      "build-memory profile Application must be bounded non-empty exact text");
  // One store serves all the refused calls, so this single check shows that each was rejected
  // before the directory was created.
  EXPECT_FALSE(fs::exists(store.dir));
}

TEST(RecordHeapOom, LearnsRaisesAndPublishesTheFloor) {
  Store store;
  // A missing store reads as no learned floor, not as an error, and the lookup does not create it.
  EXPECT_EQ(*store.repository.learned_floor(key_of("S")), std::nullopt);
  EXPECT_FALSE(fs::exists(store.dir));

  EXPECT_EQ(*store.repository.record_heap_oom(key_of("S"), 256, 131072, BuildMemoryFailureKind::HeapSpace), 1280u);
  EXPECT_TRUE(fs::exists(store.path.string() + ".lock"));
  EXPECT_EQ(*store.repository.learned_floor(key_of("S")), std::optional<std::uint64_t>{1280});
  // GcOverhead is learned like HeapSpace; a lower new floor keeps the higher one.
  EXPECT_EQ(*store.repository.record_heap_oom(key_of("S"), 8192, 131072, BuildMemoryFailureKind::GcOverhead), 10240u);
  // An attempt of 256 would give 1280, but the 10240 learned before it stays. The failure is still
  // counted, which is why the count below is 3.
  EXPECT_EQ(*store.repository.record_heap_oom(key_of("S"), 256, 131072, BuildMemoryFailureKind::HeapSpace), 10240u);
  EXPECT_EQ(*store.repository.record_heap_oom(key_of("A"), 256, 131072, BuildMemoryFailureKind::HeapSpace), 1280u);

  const BuildMemoryTuningSnapshot written = *decode_tuning_snapshot(read_file(store.path));
  ASSERT_EQ(written.profiles.size(), 2u);
  EXPECT_EQ(written.profiles[0].key.application_name, "A");  // key order
  EXPECT_EQ(written.profiles[1].heap_oom_count, 3u);
  EXPECT_GT(written.profiles[1].updated_at_unix_ms, 0u);
  const std::string text = read_file(store.path);
  EXPECT_TRUE(
      text.starts_with("{\n  \"schema_version\": \"build_memory_tuning.v1\",\n  \"profiles\": [\n    {\n"
                       "      \"key\": {\n        \"project_root\": \"/projects/p\",\n"))
      << text;
  // The file ends in exactly one newline.
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  struct stat st {};
  ::stat(store.path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RecordHeapOom, SaturatingCountAndExistingHigherFloor) {
  Store store;
  BuildMemoryTuningSnapshot snapshot;
  // The count already sits at its largest value, so one more failure must leave it there and not
  // wrap to zero. The attempt would give 10240, below the stored 20480, yet the update time still
  // moves on.
  snapshot.profiles.push_back({key_of("S"), 20480, std::numeric_limits<std::uint64_t>::max(), 5});
  store.put(snapshot);
  EXPECT_EQ(*store.repository.record_heap_oom(key_of("S"), 8192, 131072, BuildMemoryFailureKind::HeapSpace), 20480u);
  const auto after = *decode_tuning_snapshot(read_file(store.path));
  EXPECT_EQ(after.profiles[0].heap_oom_count, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GT(after.profiles[0].updated_at_unix_ms, 5u);
}

TEST(RecordHeapOom, EvictsTheOldestOtherProfileAtTheBound) {
  Store store;
  BuildMemoryTuningSnapshot snapshot;
  // Names count down as `i` rises: `i` = 0 gives app-04096 and `i` = 1 gives app-04095, both with
  // time 1, while the others start at 102. The list must therefore be sorted by key before it is
  // stored.
  for (std::size_t i = 0; i < kStoreRecordBound; ++i) {
    // Two profiles share the oldest time; the smaller key goes first.
    const std::uint64_t updated = i < 2 ? 1 : 100 + i;
    snapshot.profiles.push_back({key_of(fmt::format("app-{:05}", kStoreRecordBound - i)), 1024, 1, updated});
  }
  std::ranges::sort(snapshot.profiles, {}, &LearnedBuildMemoryProfile::key);
  store.put(snapshot);
  // The store is full, so adding this profile has to push one out. The size stays at the bound,
  // and the new profile is not a candidate for its own eviction.
  ASSERT_EQ(*store.repository.record_heap_oom(key_of("new"), 1024, 131072, BuildMemoryFailureKind::HeapSpace), 2048u);
  const auto after = *decode_tuning_snapshot(read_file(store.path));
  EXPECT_EQ(after.profiles.size(), kStoreRecordBound);
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(after.profiles, [&](const auto& p) { return p.key.application_name == name; });
  };
  EXPECT_TRUE(has("new"));
  EXPECT_FALSE(has("app-04095"));
  EXPECT_TRUE(has("app-04096"));
}

TEST(TuningStore, InvalidStoresAreRefusedAndLeftUnchanged) {
  // This key has other regimes than `key_of("S")`, so the profile asked for is not in the file.
  // The errors come from checking the whole store, not just the matching entry.
  const std::string key =
      R"({"project_root":"/projects/p","application_name":"S","ide_regime":"i","runtime_regime":"r"})";
  const auto store_text = [&](std::string profile) {
    return R"({"schema_version":"build_memory_tuning.v1","profiles":[)" + profile + "]}";
  };
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"schema_version":"build_memory_tuning.v2","profiles":[]})",
       "unsupported build-memory tuning schema `build_memory_tuning.v2`"},
      {store_text(R"({"key":)" + key + R"(,"learned_floor_mebibytes":100,"heap_oom_count":1,"updated_at_unix_ms":1})"),
       "build heap must be between 256 and 131072 MiB"},
      {store_text(R"({"key":)" + key + R"(,"learned_floor_mebibytes":1024,"heap_oom_count":0,"updated_at_unix_ms":1})"),
       "learned build-memory profile has no qualifying heap OOM"},
      {store_text("[" + key + ",1024,1,1],[" + key + ",2048,1,2]"), "duplicate exact build-memory profile"},
      {store_text(R"({"key":)" + key +
                  R"(,"learned_floor_mebibytes":1024,"heap_oom_count":1,"updated_at_unix_ms":1,"extra":1})"),
       "cannot decode build-memory tuning store: unknown field `extra`, expected one of `key`, "
       "`learned_floor_mebibytes`, `heap_oom_count`, `updated_at_unix_ms` at line 1 column 236"},
      {R"(["build_memory_tuning.v1"])",
       "cannot decode build-memory tuning store: invalid length 1, expected struct BuildMemoryTuningSnapshot with 2 "
       "elements at line 1 column 26"},
  };
  // Both the read and the write must report the same error, and the write must not replace a store
  // it could not decode, or the learned data would be lost.
  for (const auto& c : cases) {
    Store store;
    store.put(c.text);
    EXPECT_EQ(store.repository.learned_floor(key_of("S")).error().text(), c.message) << c.text;
    EXPECT_EQ(
        store.repository.record_heap_oom(key_of("S"), 1024, 131072, BuildMemoryFailureKind::HeapSpace).error().text(),
        c.message)
        << c.text;
    EXPECT_EQ(read_file(store.path), c.text);
  }
}

TEST(TuningStore, PositionalFormsAreRead) {
  Store store;
  // Structs may be written as arrays in field order: here the floor is 3072, the count 2 and the
  // time 9. Object and array forms can be mixed, as the key shows.
  store.put(R"(["build_memory_tuning.v1",[[{"project_root":"/projects/p","application_name":"S",)"
            R"("ide_regime":")" +
            std::string(64, 'a') + R"(","runtime_regime":")" + std::string(64, 'b') + R"("},3072,2,9]]])");
  EXPECT_EQ(*store.repository.learned_floor(key_of("S")), std::optional<std::uint64_t>{3072});
  EXPECT_EQ(*store.repository.record_heap_oom(key_of("S"), 4096, 131072, BuildMemoryFailureKind::HeapSpace), 5120u);
  // Recording rewrites the whole store in the object form, whatever form was read.
  EXPECT_TRUE(read_file(store.path).starts_with("{\n"));
}

TEST(TuningStore, ALockHeldByAnotherProcessEndsTheWaitAsALockFailure) {
  Store store;
  // The first recording creates the store and its lock file, so the holder has a file to lock and
  // there is content to compare afterwards.
  ASSERT_TRUE(store.repository.record_heap_oom(key_of("S"), 256, 131072, BuildMemoryFailureKind::HeapSpace));
  const std::string before = read_file(store.path);
  // The 30 seconds far exceed the 300 ms wait, so the lock cannot come free during the attempt.
  const auto holder = testing::hold_lock(store.path.string() + ".lock", "30");
  ASSERT_TRUE(holder);
  EXPECT_EQ(
      store.repository.record_heap_oom(key_of("S"), 2048, 131072, BuildMemoryFailureKind::HeapSpace).error().text(),
      "cannot lock build-memory tuning store: timed out after 300 ms waiting for an exclusive file lock");
  EXPECT_EQ(read_file(store.path), before);
  // Readers never wait for the lock.
  EXPECT_EQ(*store.repository.learned_floor(key_of("S")), std::optional<std::uint64_t>{1280});
}

TEST(TuningStore, DefaultPathIsUnderTheAccountHome) {
  const auto repository = BuildMemoryTuningRepository::at_default_path();
  ASSERT_TRUE(repository) << repository.error().text();
  // The expected home comes from the account entry of the effective user, not from the
  // environment.
  const struct passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(repository->store_path(),
            fs::path(entry->pw_dir) / "Library" / "Application Support" / "Velmora" / "build-memory-tuning.json");
}

}  // namespace
}  // namespace velmora::build_memory_tuning
