/*
 * Tests a history of build memory peaks whose disk work runs on a worker. Recordings and
 * invalidations are queued and return nothing; the worker applies them to the file beside the
 * tuning store and replies, and a later lookup serves the answer from a cache. Tests must
 * therefore poll for an answer, and must keep apart what is cached and what is stored, because a
 * stale reply is dropped although its recording reached the file.
 */
#include "build_memory_tuning/operating_peak_history.hpp"

#include <atomic>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/joined_threads.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_memory_tuning {
namespace {

namespace fs = std::filesystem;
using Bucket = BuildOperatingPeakChangeBucket;
using velmora::testing::eventually;
using velmora::testing::TempDir;

BuildOperatingPeakKey peak_key(std::string application, Bucket bucket = Bucket::OneToEight) {
  return {{"/projects/p", std::move(application), "i", "r"}, std::string(64, 'a'), std::string(64, 'b'), 6000, bucket};
}

// `history` is declared last so that it is destroyed first: the worker runs until its history is
// gone, and the directory it writes to must outlive both.
struct History {
  TempDir tmp;
  BuildMemoryTuningRepository repository{tmp / "Velmora" / "build-memory-tuning.json"};
  velmora::testing::JoinedThreads worker;
  BuildOperatingPeakHistory history =
      BuildOperatingPeakHistory::with_worker(BuildOperatingPeakHistory::with_repository(repository), worker.starter());

  // Waits until the worker's answer to a recording of `key` is cached.
  bool answered(const BuildOperatingPeakKey& key) {
    return eventually([&] { return history.operating_peak(key).has_value(); });
  }
  // Reads the file directly, past the cache, and counts a failed read as 0.
  std::size_t stored() const {
    const auto read =
        read_operating_peak_snapshot(tmp / "Velmora", tmp / "Velmora" / "build-memory-operating-peaks.json");
    return read ? read->snapshot.operating_peaks.size() : 0;
  }
};

TEST(OperatingPeakHistory, ALookupAnswersOnceTheWorkerHasReplied) {
  History h;
  h.history.record_clean_incremental_operating_peak(peak_key("S"), 1500);
  ASSERT_TRUE(h.answered(peak_key("S")));
  EXPECT_EQ(*h.history.operating_peak(peak_key("S")), (BuildOperatingPeakEstimate{1500, 1, 3072}));
  EXPECT_EQ(h.stored(), 1u);
  EXPECT_FALSE(h.history.operating_peak(peak_key("S", Bucket::Zero)));

  // A recording without a peak changes nothing, not even the sequence.
  h.history.record_clean_incremental_operating_peak(peak_key("T"), 100);
  // Had this call advanced the sequence, the reply to the recording above would be stale and the
  // wait below would fail.
  h.history.record_clean_incremental_operating_peak(peak_key("T"), std::nullopt);
  EXPECT_TRUE(h.answered(peak_key("T")));
}

TEST(OperatingPeakHistory, OnlyTheReplyToTheLatestRequestEntersTheCache) {
  History h;
  // No lookup happens between these two recordings, so the first reply is already outdated when it
  // is taken, however fast the worker is.
  h.history.record_clean_incremental_operating_peak(peak_key("first"), 100);
  h.history.record_clean_incremental_operating_peak(peak_key("second"), 100);
  ASSERT_TRUE(h.answered(peak_key("second")));
  EXPECT_FALSE(h.history.operating_peak(peak_key("first")));

  // An invalidation of another profile, made before a recording's reply was taken, makes it stale.
  h.history.record_clean_incremental_operating_peak(peak_key("third"), 100);
  h.history.invalidate_operating_peak_history(peak_key("unrelated"));
  // The probe is queued behind the other requests, so once it is answered they have been handled
  // too, and the missing `third` is not just late.
  h.history.record_clean_incremental_operating_peak(peak_key("probe"), 100);
  ASSERT_TRUE(h.answered(peak_key("probe")));
  EXPECT_FALSE(h.history.operating_peak(peak_key("third")));
  // All four recordings are on disk, including `first` and `third`, whose replies never entered
  // the cache.
  EXPECT_EQ(h.stored(), 4u);
}

TEST(OperatingPeakHistory, InvalidationDropsEveryBucketOfTheHistoryOnly) {
  History h;
  for (const auto& key : {peak_key("S", Bucket::Zero), peak_key("S", Bucket::OneToEight), peak_key("Other")}) {
    h.history.record_clean_incremental_operating_peak(key, 100);
    // Each answer must be cached before the next recording, which would otherwise make it stale.
    ASSERT_TRUE(h.answered(key));
  }
  // This bucket was never recorded, which shows that the bucket of the given key is ignored. The
  // cache is emptied at once, so the next checks need no wait; the file follows later.
  h.history.invalidate_operating_peak_history(peak_key("S", Bucket::MoreThanFiveHundredTwelve));
  EXPECT_FALSE(h.history.operating_peak(peak_key("S", Bucket::Zero)));
  EXPECT_FALSE(h.history.operating_peak(peak_key("S", Bucket::OneToEight)));
  EXPECT_TRUE(h.history.operating_peak(peak_key("Other")));
  EXPECT_TRUE(eventually([&] { return h.stored() == 1; }));
}

TEST(OperatingPeakHistory, RequestsBeyondTheQueueAreLost) {
  TempDir tmp;
  const auto inner = BuildOperatingPeakHistory::with_repository(
      BuildMemoryTuningRepository(tmp / "Velmora" / "build-memory-tuning.json"));
  // A shared future lets every handled request wait on the same gate, and once it is open later
  // requests pass straight through.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> entered{false};
  std::atomic<int> handled{0};
  auto history = BuildOperatingPeakHistory::with_worker([&](const OperatingHistoryRequest& request) {
    entered = true;
    opened.wait();
    ++handled;
    return inner(request);
  });
  // The worker holds the first request; 16 more fit the queue, the other 4 are dropped.
  history.record_clean_incremental_operating_peak(peak_key("held"), 100);
  // Without this wait the first request might still occupy a queue slot, and then only 15 of the
  // next 20 would fit.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  for (int i = 0; i < 20; ++i) history.record_clean_incremental_operating_peak(peak_key(fmt::format("k{}", i)), 100);
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return handled.load() == 17; }));
  history.record_clean_incremental_operating_peak(peak_key("probe"), 100);
  ASSERT_TRUE(eventually([&] { return history.operating_peak(peak_key("probe")).has_value(); }));
  // 1 held, 16 queued and the probe make 18, so none of the dropped requests turned up later.
  EXPECT_EQ(handled.load(), 18);
}

TEST(OperatingPeakHistory, WithoutAWorkerNothingIsLearned) {
  TempDir tmp;
  // The starter fails as thread creation does when resources run out. Calls must still return
  // normally, and since no request is handled, not even the directory appears.
  auto history = BuildOperatingPeakHistory::with_worker(
      BuildOperatingPeakHistory::with_repository(
          BuildMemoryTuningRepository(tmp / "Velmora" / "build-memory-tuning.json")),
      [](std::string_view, std::move_only_function<void()>) -> Status { return IoError::from_errno(EAGAIN); });
  history.record_clean_incremental_operating_peak(peak_key("S"), 100);
  history.invalidate_operating_peak_history(peak_key("S"));
  EXPECT_FALSE(history.operating_peak(peak_key("S")));
  EXPECT_FALSE(fs::exists(tmp / "Velmora"));
}

TEST(OperatingPeakHistory, TheWorkerFinishesQueuedRequestsAndEndsAfterTheHistory) {
  TempDir tmp;
  const BuildMemoryTuningRepository repository(tmp / "Velmora" / "build-memory-tuning.json");
  // Comparing with this baseline keeps detached work from elsewhere out of the result.
  const std::size_t before = rt::Runtime::current().detached_count();
  {
    auto history = BuildOperatingPeakHistory::with_worker(BuildOperatingPeakHistory::with_repository(repository));
    EXPECT_EQ(rt::Runtime::current().detached_count(), before + 1);
    // Five requests fit the queue, so none is dropped, and the history may be destroyed while some
    // still wait.
    for (int i = 0; i < 5; ++i) history.record_clean_incremental_operating_peak(peak_key(fmt::format("k{}", i)), 100);
  }
  // The file is read only after the worker has ended, when all queued writes are done.
  EXPECT_TRUE(eventually([&] { return rt::Runtime::current().detached_count() == before; }));
  EXPECT_EQ(read_operating_peak_snapshot(tmp / "Velmora", tmp / "Velmora" / "build-memory-operating-peaks.json")
                ->snapshot.operating_peaks.size(),
            5u);
}

}  // namespace
}  // namespace velmora::build_memory_tuning
