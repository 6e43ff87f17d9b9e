// The store operations of the repository: recording a launch, resetting and reading profiles.
#include <fmt/format.h>

#include <algorithm>

#include "server_memory_tuning/recommendation.hpp"
#include "server_memory_tuning/store.hpp"

namespace velmora::server_memory_tuning {

namespace {

// An absent value loses to a present one: nothing and 5 give 5. Plain std::min on the optionals
// would return the empty one, since an empty optional compares less than any value.
template <class T>
std::optional<T> smaller_present(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The counterpart for the latest time: 40 and 90 give 90, and a single present value is kept.
template <class T>
std::optional<T> larger_present(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

// Two recordings of the same exact launch: peaks and counts only grow, and the outcome only
// moves to equal or higher precedence.
CompletedServerMemoryLaunch merged(const CompletedServerMemoryLaunch& stored,
                                   const CompletedServerMemoryLaunch& incoming) {
  // The fields not set below, such as the key, process, start and sizes, already agree, because
  // record_launch merges only after same_exact_launch has held.
  CompletedServerMemoryLaunch out = stored;
  out.finished_at_unix_ms = std::max(stored.finished_at_unix_ms, incoming.finished_at_unix_ms);
  // Takes the larger value instead of a sum, since both recordings may cover the same samples.
  // Recording an identical launch twice therefore changes nothing.
  out.sample_count = std::max(stored.sample_count, incoming.sample_count);
  out.first_sample_at_unix_ms = smaller_present(stored.first_sample_at_unix_ms, incoming.first_sample_at_unix_ms);
  out.last_sample_at_unix_ms = larger_present(stored.last_sample_at_unix_ms, incoming.last_sample_at_unix_ms);
  out.peak_heap_used_bytes = std::max(stored.peak_heap_used_bytes, incoming.peak_heap_used_bytes);
  out.peak_heap_capacity_bytes = std::max(stored.peak_heap_capacity_bytes, incoming.peak_heap_capacity_bytes);
  out.peak_heap_utilization_per_mille =
      std::max(stored.peak_heap_utilization_per_mille, incoming.peak_heap_utilization_per_mille);
  out.peak_post_full_gc_heap_used_bytes =
      std::max(stored.peak_post_full_gc_heap_used_bytes, incoming.peak_post_full_gc_heap_used_bytes);
  out.young_gc_events_observed = std::max(stored.young_gc_events_observed, incoming.young_gc_events_observed);
  out.full_gc_events_observed = std::max(stored.full_gc_events_observed, incoming.full_gc_events_observed);
  out.gc_counter_discontinuities = std::max(stored.gc_counter_discontinuities, incoming.gc_counter_discontinuities);
  const int stored_rank = outcome_precedence(stored.outcome);
  const int incoming_rank = outcome_precedence(incoming.outcome);
  // The higher rank wins whatever the finish times; on a tie the later finish wins, and the
  // incoming one if those are equal too. A stored success finished at 900 keeps its outcome
  // against a cancellation at 950, though the merged finish becomes 950.
  if (incoming_rank > stored_rank ||
      (incoming_rank == stored_rank && incoming.finished_at_unix_ms >= stored.finished_at_unix_ms)) {
    out.outcome = incoming.outcome;
  }
  return out;
}

// Compares what is fixed when a launch starts. Finish, telemetry and outcome may differ between
// recordings, and the launch id was already matched by the caller.
bool same_exact_launch(const CompletedServerMemoryLaunch& a, const CompletedServerMemoryLaunch& b) {
  return a.key == b.key && a.process == b.process && a.started_at_unix_ms == b.started_at_unix_ms &&
         a.configured_xmx_bytes == b.configured_xmx_bytes && a.configured_xms_bytes == b.configured_xms_bytes;
}

}  // namespace

// Reads, changes and writes the store inside one locked call, so that the write is based on the
// state just read. An error at any step before the write returns with the stored file as it was.
// The result is the profile as retained after merging and trimming.
Result<LearnedServerMemoryProfile> ServerMemoryProfileRepository::record_launch(
    const CompletedServerMemoryLaunch& launch) {
  TRY(launch.validate());
  return with_exclusive_lock([&]() -> Result<LearnedServerMemoryProfile> {
    ServerMemoryTuningSnapshot snapshot = TRY(read_snapshot_unlocked(store_path_));
    // A launch id must be unique across the store, so the other profiles are searched before
    // anything is changed.
    for (const LearnedServerMemoryProfile& other : snapshot.profiles) {
      if (other.key == launch.key) continue;
      for (const CompletedServerMemoryLaunch& retained : other.launches) {
        if (retained.launch_id == launch.launch_id) {
          return VelmoraError::message(
              fmt::format("server-memory launch id `{}` already belongs to another profile", launch.launch_id));
        }
      }
    }
    auto profile = std::find_if(snapshot.profiles.begin(), snapshot.profiles.end(),
                                [&](const LearnedServerMemoryProfile& p) { return p.key == launch.key; });
    if (profile == snapshot.profiles.end()) {
      snapshot.profiles.push_back(LearnedServerMemoryProfile{launch.key, {}});
      // push_back may move the vector's elements, so the iterator is taken afresh; the reference
      // to its launches is bound only afterwards.
      profile = std::prev(snapshot.profiles.end());
    }
    auto& launches = profile->launches;
    auto existing = std::find_if(launches.begin(), launches.end(),
                                 [&](const CompletedServerMemoryLaunch& e) { return e.launch_id == launch.launch_id; });
    if (existing != launches.end()) {
      if (!same_exact_launch(*existing, launch)) {
        return VelmoraError::message(
            fmt::format("server-memory launch id `{}` was reused for a different exact launch", launch.launch_id));
      }
      // Merged into a separate value and checked before it replaces the stored launch.
      CompletedServerMemoryLaunch combined = merged(*existing, launch);
      TRY(combined.validate());
      *existing = std::move(combined);
    } else {
      launches.push_back(launch);
    }
    // Oldest finish first, which the trimming below relies on. The launch id breaks ties, so the
    // order does not depend on which launch was recorded first.
    std::stable_sort(launches.begin(), launches.end(), [](const auto& a, const auto& b) {
      if (a.finished_at_unix_ms != b.finished_at_unix_ms) return a.finished_at_unix_ms < b.finished_at_unix_ms;
      return a.launch_id < b.launch_id;
    });
    if (launches.size() > kRetainedLaunchesPerProfile) {
      // Drops from the front, so 13 launches lose the one that finished first. That can be the
      // launch just recorded, if it finished before the 12 others.
      launches.erase(launches.begin(),
                     launches.begin() + static_cast<std::ptrdiff_t>(launches.size() - kRetainedLaunchesPerProfile));
    }
    // The maximum keeps a late recording of an older launch from moving the update time backwards,
    // and the snapshot's validate requires it to cover the new finish.
    snapshot.updated_at_unix_ms = std::max(snapshot.updated_at_unix_ms, launch.finished_at_unix_ms);
    // Sorting by key makes the file order independent of the recording order. It can also move the
    // profiles, so `profile` and `launches` must not be used after this point.
    std::stable_sort(snapshot.profiles.begin(), snapshot.profiles.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    TRY(snapshot.validate());
    TRY(write_snapshot_atomically(snapshot, store_path_));
    // Looked up by key again because the sort may have put another profile at the old position.
    for (const LearnedServerMemoryProfile& stored : snapshot.profiles) {
      if (stored.key == launch.key) return stored;
    }
    return LearnedServerMemoryProfile{launch.key, {}};
  });
}

// Resetting a key that has no profile is not an error: the report shows nothing removed.
Result<ServerMemoryResetReport> ServerMemoryProfileRepository::reset_profile(const ServerMemoryProfileKey& key) {
  TRY(key.validate());
  return with_exclusive_lock([&]() -> Result<ServerMemoryResetReport> {
    ServerMemoryTuningSnapshot snapshot = TRY(read_snapshot_unlocked(store_path_));
    // Captures the snapshot by reference, so the same lambda counts before and after the removal.
    const auto count_launches = [&] {
      std::uint64_t n = 0;
      for (const auto& profile : snapshot.profiles) n += profile.launches.size();
      return n;
    };
    const std::uint64_t profiles_before = snapshot.profiles.size();
    const std::uint64_t launches_before = count_launches();
    std::erase_if(snapshot.profiles, [&](const LearnedServerMemoryProfile& p) { return p.key == key; });
    TRY(snapshot.validate());
    // Written only when a profile was removed, which leaves the file alone for an unknown key.
    if (snapshot.profiles.size() != profiles_before) TRY(write_snapshot_atomically(snapshot, store_path_));
    // With profiles of 12, 5 and 2 launches, removing the middle one reports 1 profile and 5
    // launches removed and 2 profiles remaining. Removal only shrinks the counts, so the unsigned
    // differences cannot wrap.
    return ServerMemoryResetReport{profiles_before - snapshot.profiles.size(), launches_before - count_launches(),
                                   snapshot.profiles.size()};
  });
}

Result<ServerMemoryTuningSnapshot> ServerMemoryProfileRepository::inspect() {
  return with_exclusive_lock([&] { return read_snapshot_unlocked(store_path_); });
}

Result<std::optional<LearnedServerMemoryProfile>> ServerMemoryProfileRepository::profile(
    const ServerMemoryProfileKey& key) {
  TRY(key.validate());
  const ServerMemoryTuningSnapshot snapshot = TRY(inspect());
  for (const LearnedServerMemoryProfile& stored : snapshot.profiles) {
    if (stored.key == key) return std::optional<LearnedServerMemoryProfile>(stored);
  }
  // An unknown key yields an empty optional, which keeps it apart from a store that could not be
  // read.
  return std::optional<LearnedServerMemoryProfile>();
}

Result<ServerMemoryRecommendation> ServerMemoryProfileRepository::recommendation(const ServerMemoryProfileKey& key,
                                                                                 std::uint64_t xms_floor_bytes) {
  TRY(key.validate());
  const std::optional<LearnedServerMemoryProfile> stored = TRY(profile(key));
  // The namespace is spelled out because the member of the same name hides the free function. An
  // unknown key is treated as a profile without launches, so the caller gets a result that is not
  // actionable, with a reason, instead of an error.
  return server_memory_tuning::recommendation(stored.value_or(LearnedServerMemoryProfile{key, {}}), xms_floor_bytes);
}

}  // namespace velmora::server_memory_tuning
