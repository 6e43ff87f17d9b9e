/*
 * Tests how observed build memory peaks become estimates and how they are kept in a JSON store
 * beside the heap floor store. The first tests work on keys and records in memory; the later ones
 * go through a repository in a temporary directory and read the file back. Two notions of sameness
 * run through them: recording matches the whole key, while invalidation ignores the change bucket.
 * The last test checks that a busy lock or an unreadable store makes both operations fail, and
 * that the rejected file keeps its bytes.
 */
#include "build_memory_tuning/operating_peaks.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_memory_tuning/heap_floors.hpp"
#include "build_memory_tuning/lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_tuning {
namespace {

namespace fs = std::filesystem;
using Bucket = BuildOperatingPeakChangeBucket;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

BuildOperatingPeakKey peak_key(std::string application = "Server", Bucket bucket = Bucket::OneToEight,
                               std::uint64_t full = 6000) {
  return {{"/projects/p", std::move(application), "i", "r"}, std::string(64, 'a'), std::string(64, 'b'), full, bucket};
}

// The temporary directory must stay the first member, since the other two are built from it and
// must be destroyed before it. The path has to equal what operating_peak_store_path gives for the
// repository's own path, or the checks would look at a file the repository does not use.
struct PeakStore {
  TempDir tmp;
  BuildMemoryTuningRepository repository{tmp / "Velmora" / "build-memory-tuning.json"};
  fs::path path = tmp / "Velmora" / "build-memory-operating-peaks.json";

  // The result is dereferenced unchecked, so call this only where the store is expected to be
  // readable.
  BuildOperatingPeakSnapshot read() const { return read_operating_peak_snapshot(tmp / "Velmora", path)->snapshot; }
};

// The expected numbers fit the observed peak plus the larger of 1024 and a quarter rounded up,
// with 3072 as the least result and the full claim as the cap. So 8001 gives 8001 + 2001 = 10002,
// 8000 gives 10000 but is cut to a full claim of 9000, and 1500 gives 2524, which is lifted to
// 3072.
TEST(OperatingPeakEstimate, MarginOverTheObservedPeakCappedByTheFullClaim) {
  const struct {
    std::uint64_t observed, full, estimate;
  } cases[] = {{1500, 6000, 3072}, {8000, 9000, 9000}, {8000, 20000, 10000}, {8001, 20000, 10002}};
  for (const auto& c : cases) {
    const LearnedBuildOperatingPeak record{peak_key("S", Bucket::Zero, c.full), c.observed, 3, 1};
    EXPECT_EQ(record.estimate()->operating_peak_mebibytes, c.estimate) << c.observed;
    EXPECT_EQ(record.estimate()->sample_count, 3u);
  }
  // A zero peak has to be an error here, because margin and minimum alone would still produce a
  // plausible number.
  EXPECT_EQ((LearnedBuildOperatingPeak{peak_key(), 0, 1, 1}).estimate().error().text(),
            "learned build operating-peak profile has a zero observed maximum");
  EXPECT_EQ((LearnedBuildOperatingPeak{peak_key(), 1, 0, 1}).validate().error().text(),
            "learned build operating-peak profile has no samples");
}

TEST(OperatingPeakKey, ValidationAndHistoryIdentity) {
  BuildOperatingPeakKey key = peak_key();
  EXPECT_TRUE(key.validate());
  // A capital A is a valid hex digit, so this key fails on case alone; the next one fails on
  // length, with 63 characters.
  key.generation_fingerprint[3] = 'A';
  EXPECT_EQ(key.validate().error().text(),
            "build operating-peak generation fingerprint must be an exact lowercase SHA-256 fingerprint");
  key = peak_key();
  key.scope_parameter_fingerprint.pop_back();
  EXPECT_EQ(key.validate().error().text(),
            "build operating-peak scope-parameter fingerprint must be an exact lowercase SHA-256 fingerprint");
  EXPECT_EQ(peak_key("S", Bucket::Zero, 0).validate().error().text(),
            "build operating-peak full claim must be non-zero MiB");
  // History identity ignores the bucket but keeps the full claim, so a claim of 6001 starts a
  // history apart from one of 6000.
  EXPECT_TRUE(peak_key("S", Bucket::Zero).has_same_history_identity(peak_key("S", Bucket::MoreThanFiveHundredTwelve)));
  EXPECT_FALSE(peak_key("S", Bucket::Zero, 6000).has_same_history_identity(peak_key("S", Bucket::Zero, 6001)));
  // The application is compared before the bucket: S in the highest bucket still sorts before T in
  // the lowest.
  EXPECT_LT(peak_key("S", Bucket::MoreThanFiveHundredTwelve), peak_key("T", Bucket::Zero));
  EXPECT_LT(peak_key("S", Bucket::Zero), peak_key("S", Bucket::OneToEight));
}

TEST(OperatingPeakStore, PathsBesideTheFloorStore) {
  // The standard file name is swapped for its sibling, while any other name gets a suffix, so a
  // custom store also has a peaks file of its own.
  EXPECT_EQ(operating_peak_store_path("/x/build-memory-tuning.json"), "/x/build-memory-operating-peaks.json");
  EXPECT_EQ(operating_peak_store_path("/x/custom.json"), "/x/custom.json.operating-peaks.json");
}

TEST(OperatingPeakStore, RecordsKeepTheMaximumPerExactKey) {
  PeakStore store;
  const auto first = store.repository.record_clean_incremental_operating_peak(peak_key(), 1500);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (BuildOperatingPeakEstimate{1500, 1, 3072}));
  const std::uint64_t first_time = store.read().operating_peaks[0].updated_at_unix_ms;
  // A lower observation still counts as a sample but leaves the maximum at 1500. The later 4000
  // raises it, and the estimate becomes 4000 + 1024 = 5024, as a quarter of 4000 would be less
  // than 1024.
  EXPECT_EQ(*store.repository.record_clean_incremental_operating_peak(peak_key(), 1000),
            (BuildOperatingPeakEstimate{1500, 2, 3072}));
  // Two records can fall within the same millisecond, so the time may be equal but must not go
  // back.
  EXPECT_GE(store.read().operating_peaks[0].updated_at_unix_ms, first_time);
  EXPECT_EQ(*store.repository.record_clean_incremental_operating_peak(peak_key(), 4000),
            (BuildOperatingPeakEstimate{4000, 3, 5024}));
  EXPECT_EQ(store.repository.record_clean_incremental_operating_peak(peak_key("S", Bucket::Zero), 0).error().text(),
            "build operating-peak observation must be non-zero MiB");

  // The layout is pinned as text, with its indentation, schema line, bucket spelling and final
  // newline, because parsing it would hide a change of format.
  const std::string text = read_file(store.path);
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": \"build_operating_peaks.v1\",\n  \"operating_peaks\": [\n"))
      << text;
  EXPECT_NE(text.find("\"changed_path_bucket\": \"one_to_eight\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
}

TEST(OperatingPeakStore, InvalidationRemovesEveryBucketOfTheHistory) {
  PeakStore store;
  // With no store yet, invalidation reports zero removals and writes no store. The lock file
  // appears all the same, since the lock is taken even when there turns out to be nothing to
  // remove.
  EXPECT_EQ(*store.repository.invalidate_operating_peak_history(peak_key()), 0u);
  EXPECT_FALSE(fs::exists(store.path));
  EXPECT_TRUE(fs::exists(store.path.string() + ".lock"));
  for (const Bucket bucket : {Bucket::Zero, Bucket::OneToEight, Bucket::NineToThirtyTwo}) {
    ASSERT_TRUE(store.repository.record_clean_incremental_operating_peak(peak_key("S", bucket), 100));
  }
  // These two differ from the others in application and in full claim, so they belong to other
  // histories and must survive.
  ASSERT_TRUE(store.repository.record_clean_incremental_operating_peak(peak_key("Other"), 100));
  ASSERT_TRUE(store.repository.record_clean_incremental_operating_peak(peak_key("S", Bucket::Zero, 7000), 100));
  EXPECT_EQ(store.read().operating_peaks.size(), 5u);
  // No record exists for the bucket in this key. It still removes the three S records with a claim
  // of 6000, which leaves two of the five.
  EXPECT_EQ(*store.repository.invalidate_operating_peak_history(peak_key("S", Bucket::MoreThanFiveHundredTwelve)), 3u);
  const auto left = store.read().operating_peaks;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].key, peak_key("Other"));
  EXPECT_EQ(left[1].key, peak_key("S", Bucket::Zero, 7000));
}

TEST(OperatingPeakStore, EvictsTheOldestOtherRecordAtTheBound) {
  PeakStore store;
  BuildOperatingPeakSnapshot snapshot;
  for (std::size_t i = 0; i < kStoreRecordBound; ++i) {
    // Record 7 gets time 0 and the rest get 10 + i, so the oldest record is not at either end of
    // the list and eviction by position would fail the test. The zero-padded names keep the list
    // in key order.
    snapshot.operating_peaks.push_back({peak_key(fmt::format("app-{:05}", i)), 100, 1, i == 7 ? 0u : 10 + i});
  }
  // The snapshot is written here without the repository, so the test itself must create the
  // directory and give it mode 0700.
  fs::create_directories(store.tmp / "Velmora");
  ::chmod((store.tmp / "Velmora").c_str(), 0700);
  ASSERT_TRUE(write_operating_peak_snapshot(store.tmp / "Velmora", store.path, std::nullopt, snapshot));
  // The store is already full, so adding a key has to push one record out. The checks below make
  // sure it is the oldest one and not the record just added.
  ASSERT_TRUE(store.repository.record_clean_incremental_operating_peak(peak_key("new"), 100));
  const auto after = store.read().operating_peaks;
  EXPECT_EQ(after.size(), kStoreRecordBound);
  EXPECT_TRUE(std::ranges::none_of(after, [](const auto& r) { return r.key.profile.application_name == "app-00007"; }));
  EXPECT_TRUE(std::ranges::any_of(after, [](const auto& r) { return r.key.profile.application_name == "new"; }));
}

TEST(OperatingPeakStore, InvalidStoresAndABusyLockFailAndChangeNothing) {
  PeakStore store;
  ASSERT_TRUE(store.repository.record_clean_incremental_operating_peak(peak_key(), 100));
  // The holder must stay in scope until both calls have failed; error 11 is what a non-blocking
  // attempt gets while another holder has the lock.
  const auto holder = testing::hold_lock(store.path.string() + ".lock", "30");
  ASSERT_TRUE(holder);
  EXPECT_EQ(store.repository.record_clean_incremental_operating_peak(peak_key(), 200).error().text(),
            "cannot lock build operating-peak store: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(store.repository.invalidate_operating_peak_history(peak_key()).error().text(),
            "cannot lock build operating-peak store: Resource temporarily unavailable (os error 11)");

  // Builds a store of n copies of one valid record, so that the number of records is the reason
  // for refusal: 4097 is one more than the bound.
  const auto with_records = [](std::size_t n) {
    std::string records;
    const std::string record =
        R"({"key":{"profile":{"project_root":"/p","application_name":"S","ide_regime":"i","runtime_regime":"r"},)"
        R"("generation_fingerprint":")" +
        std::string(64, 'a') + R"(","scope_parameter_fingerprint":")" + std::string(64, 'b') +
        R"(","full_peak_mebibytes":1,"changed_path_bucket":"zero"},"observed_max_mebibytes":1,"sample_count":1,)"
        R"("updated_at_unix_ms":1})";
    for (std::size_t i = 0; i < n; ++i) records += (i == 0 ? "" : ",") + record;
    return R"({"schema_version":"build_operating_peaks.v1","operating_peaks":[)" + records + "]}";
  };
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {R"({"schema_version":"build_operating_peaks.v2","operating_peaks":[]})",
       "unsupported build operating-peak schema `build_operating_peaks.v2`"},
      {with_records(4097),
       "cannot decode build operating-peak store: memory-history store contains too many records at line 1 column "},
      {R"({"schema_version":"build_operating_peaks.v1","operating_peaks":[],"x":1})",
       "cannot decode build operating-peak store: unknown field `x`, expected `schema_version` or `operating_peaks` "
       "at line 1 column 71"},
  };
  // Each case gets its own directory. Expected texts are compared as prefixes, because the column
  // in the record-count message depends on the length of the generated text.
  for (const auto& c : cases) {
    PeakStore other;
    fs::create_directories(other.tmp / "Velmora");
    ::chmod((other.tmp / "Velmora").c_str(), 0700);
    // Mode 0600 keeps permissions out of the picture, so the content is what gets refused.
    write_file(other.path, c.text, 0600);
    EXPECT_TRUE(other.repository.record_clean_incremental_operating_peak(peak_key(), 100)
                    .error()
                    .text()
                    .starts_with(c.message));
    EXPECT_TRUE(other.repository.invalidate_operating_peak_history(peak_key()).error().text().starts_with(c.message));
    // A failed update must not replace or repair a file it could not read, so the bytes are
    // compared and not just the error.
    EXPECT_EQ(read_file(other.path), c.text);
  }
}

}  // namespace
}  // namespace velmora::build_memory_tuning
