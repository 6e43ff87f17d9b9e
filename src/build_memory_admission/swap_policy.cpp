/*
 * Folds an opening and a closing host reading into one cautious snapshot, and decides from a
 * series of snapshots whether swap may count as backing. A tracker compares swap traffic counters
 * across samples, so one call cannot qualify by itself: the first usable sample only sets a
 * baseline, and a later one must close a window of 2 to 10 seconds. Doubtful input clears the
 * tracker and a break in continuity restarts it, so qualification has to be earned again. The
 * process-wide entry point shares one tracker under a mutex and refuses rather than waits.
 */
#include "build_memory_admission/swap_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "build_memory_calculator/calculator.hpp"

namespace velmora::build_memory_admission {

namespace {

// The 128-bit type is a compiler extension; the marker keeps pedantic builds from warning about
// it.
__extension__ typedef unsigned __int128 Wide;

constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
constexpr auto kSampleFreshness = std::chrono::seconds(10);
constexpr auto kMinimumWindow = std::chrono::seconds(2);
constexpr auto kMaximumWindow = std::chrono::seconds(10);

// Unknown ranks above Normal, so pairing an unreadable pressure with a Normal one yields Unknown,
// which qualify refuses.
int pressure_rank(HostMemoryPressure pressure) {
  switch (pressure) {
    case HostMemoryPressure::Normal:
      return 0;
    case HostMemoryPressure::Unknown:
      return 1;
    case HostMemoryPressure::Warning:
      return 2;
    case HostMemoryPressure::Critical:
      return 3;
  }
  return 1;
}

}  // namespace

Result<std::optional<HostMemorySnapshot>> conservative_host_epoch(const std::optional<HostMemorySnapshot>& opening,
                                                                  const std::optional<HostMemorySnapshot>& closing) {
  if (!opening || !closing) return std::optional<HostMemorySnapshot>();
  if (opening->total_physical_bytes != closing->total_physical_bytes) {
    return VelmoraError::message(fmt::format(
        "build-memory host-total epoch changed from {} MiB to {} MiB while telemetry was collected; the memory plan "
        "must be re-resolved",
        opening->total_physical_bytes / kMebibyte, closing->total_physical_bytes / kMebibyte));
  }
  HostMemorySnapshot out;
  out.total_physical_bytes = opening->total_physical_bytes;
  // Commit telemetry present in only one reading means the two are not comparable, so the whole
  // snapshot is dropped, not just this field.
  if (opening->available_commit_bytes.has_value() != closing->available_commit_bytes.has_value()) {
    return std::optional<HostMemorySnapshot>();
  }
  if (opening->available_commit_bytes) {
    out.available_commit_bytes = std::min(*opening->available_commit_bytes, *closing->available_commit_bytes);
  }
  // Growth figures merge only for the same volume at the same size. Otherwise swap_growth stays
  // empty, and qualify then refuses.
  if (opening->swap_growth && closing->swap_growth &&
      opening->swap_growth->volume_id == closing->swap_growth->volume_id &&
      opening->swap_growth->total_bytes == closing->swap_growth->total_bytes) {
    out.swap_growth = opening->swap_growth;
    out.swap_growth->available_bytes =
        std::min(opening->swap_growth->available_bytes, closing->swap_growth->available_bytes);
  }
  // Swap totals may differ only when the growth volume matched, since swap that can grow may
  // change size between the readings.
  if (opening->swap && closing->swap && (opening->swap->total_bytes == closing->swap->total_bytes || out.swap_growth)) {
    host_memory::HostSwapUsage swap;
    swap.used_bytes = std::max(opening->swap->used_bytes, closing->swap->used_bytes);
    swap.free_bytes = std::min(opening->swap->free_bytes, closing->swap->free_bytes);
    // The total is rebuilt from the merged parts because qualify demands used + free == total.
    // With used 3, free 1 before and used 4, free 4 after, the result is used 4, free 1, total 5,
    // which matches neither reading.
    if (__builtin_add_overflow(swap.used_bytes, swap.free_bytes, &swap.total_bytes)) {
      return VelmoraError::message("build-memory enclosing swap capacity overflowed");
    }
    out.swap = swap;
  }
  if (closing->swap_activity) {
    out.swap_activity = closing->swap_activity;
    const auto& before = opening->swap_activity;
    const auto& after = *closing->swap_activity;
    // Counters that ran backwards, or a missing or reversed instant, cannot be placed in time. The
    // closing counts are kept but lose their instant, which makes qualify untrack.
    if (!before || !before->observed_at || !after.observed_at || *after.observed_at < *before->observed_at ||
        after.swap_in_bytes < before->swap_in_bytes || after.swap_out_bytes < before->swap_out_bytes) {
      out.swap_activity->observed_at.reset();
    }
  }
  out.available_physical_bytes = std::min(opening->available_physical_bytes, closing->available_physical_bytes);
  out.pressure =
      pressure_rank(opening->pressure) >= pressure_rank(closing->pressure) ? opening->pressure : closing->pressure;
  return std::optional<HostMemorySnapshot>(out);
}

namespace swap_policy {

void SwapQualificationTracker::untrack() { *this = SwapQualificationTracker(); }

// Requires snapshot.swap_growth to be set; qualify checks that before calling. Both marks start at
// the same sample, but later baseline_ moves with each continuing sample while window_start_ moves
// only when a window is measured.
void SwapQualificationTracker::restart(const HostMemorySnapshot& snapshot, const Sample& sample) {
  tracking_ = true;
  total_physical_bytes_ = snapshot.total_physical_bytes;
  swap_volume_id_ = snapshot.swap_growth->volume_id;
  baseline_ = sample;
  window_start_ = sample;
  last_decision_.reset();
  active_windows_ = 0;
}

SwapQualification SwapQualificationTracker::qualify(const HostMemorySnapshot& snapshot, rt::Clock::time_point now) {
  const SwapQualification refused{};
  // Step 1 (and the room of step 2): any doubt leaves the tracker untracked.
  std::uint64_t swap_sum = 0;
  // The order matters: the optionals are tested before they are dereferenced, and swap_sum is
  // compared only once the addition is known not to have overflowed.
  const bool usable = snapshot.pressure == HostMemoryPressure::Normal && snapshot.total_physical_bytes != 0 &&
                      snapshot.available_physical_bytes <= snapshot.total_physical_bytes && snapshot.swap &&
                      !__builtin_add_overflow(snapshot.swap->used_bytes, snapshot.swap->free_bytes, &swap_sum) &&
                      swap_sum == snapshot.swap->total_bytes && snapshot.swap_growth &&
                      snapshot.swap_growth->total_bytes != 0 &&
                      snapshot.swap_growth->available_bytes <= snapshot.swap_growth->total_bytes;
  if (!usable) {
    untrack();
    return refused;
  }
  const std::uint64_t total_mebibytes = snapshot.total_physical_bytes / kMebibyte;
  const std::uint64_t burst_reserve_bytes =
      build_memory_calculator::structural_memory_limits(total_mebibytes).burst_reserve_mebibytes * kMebibyte;
  const auto saturating_sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  // Room is the smaller of two limits: physical memory minus existing swap, and the volume's free
  // space minus the burst reserve. With 16 GiB physical, 4 GiB swap, 20 GiB free on the volume and
  // a 2 GiB reserve, that is min(12, 18) = 12 GiB, reported as 12288 MiB. Saturation turns a
  // negative difference into 0 instead of a huge value.
  const std::uint64_t room = std::min(saturating_sub(snapshot.total_physical_bytes, snapshot.swap->total_bytes),
                                      saturating_sub(snapshot.swap_growth->available_bytes, burst_reserve_bytes));
  const SwapQualification qualified{true, room / kMebibyte};
  // The OR stays below 2^20 only if both amounts do, so 1 MiB of either room or free swap passes
  // this test.
  if ((room | snapshot.swap->free_bytes) < kMebibyte || !snapshot.swap_activity ||
      !snapshot.swap_activity->observed_at || now - *snapshot.swap_activity->observed_at > kSampleFreshness) {
    untrack();
    return refused;
  }
  const Sample sample{snapshot.swap_activity->swap_in_bytes, snapshot.swap_activity->swap_out_bytes,
                      *snapshot.swap_activity->observed_at};

  // Step 3: continuity with the baseline.
  const bool continues = tracking_ && total_physical_bytes_ == snapshot.total_physical_bytes &&
                         swap_volume_id_ == snapshot.swap_growth->volume_id && sample.at >= baseline_.at &&
                         sample.at - baseline_.at <= kSampleFreshness &&
                         sample.swap_in_bytes >= baseline_.swap_in_bytes &&
                         sample.swap_out_bytes >= baseline_.swap_out_bytes;
  // The first sample after untracking lands here too, since tracking_ is false. The sample becomes
  // the new baseline, but there is no window to judge yet.
  if (!continues) {
    restart(snapshot, sample);
    return refused;
  }
  // Step 4.
  baseline_ = sample;
  const auto window = sample.at - window_start_.at;
  // A window this long can build up from short steps that each passed the continuity test;
  // averaging over it could hide a burst, so measuring starts over.
  if (window > kMaximumWindow || window < rt::Clock::duration::zero()) {
    restart(snapshot, sample);
    return refused;
  }
  // Step 5: too short to measure; a recent qualified decision stands.
  if (window < kMinimumWindow) {
    // Age counts from the sample that closed the last window, not from the call that judged it.
    // The amount returned is the room computed now, not the one from that decision.
    if (last_decision_ && last_decision_->qualified && now - last_decision_->at <= kSampleFreshness) return qualified;
    return refused;
  }
  // Step 6: a measured window is active when both counters grew faster than 1 % of
  // physical memory per second: delta * 10^11 > window_ns * total. The products are exact
  // in 128 bits; in 64 bits they would overflow for any real swap rate on a host above
  // about 9 GiB, and an overflow read as "quiet" would qualify swap while it thrashes.
  const auto window_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(window).count());
  const auto grew_fast = [&](std::uint64_t delta) {
    return static_cast<Wide>(delta) * 100'000'000'000u > static_cast<Wide>(window_ns) * snapshot.total_physical_bytes;
  };
  // Both directions must be fast. On a 16 GiB host 1 % is about 164 MiB per second, so over 2
  // seconds each counter must grow by more than about 328 MiB; heavy swap-out alone leaves the
  // window quiet.
  const bool active = grew_fast(sample.swap_in_bytes - window_start_.swap_in_bytes) &&
                      grew_fast(sample.swap_out_bytes - window_start_.swap_out_bytes);
  // Counts consecutive active windows, capped at 2. One active window is tolerated, the second in
  // a row refuses, and a single quiet window resets the count to 0.
  active_windows_ = active ? std::min<std::uint32_t>(active_windows_ + 1, 2) : 0;
  const bool decision = active_windows_ < 2;
  last_decision_ = Decision{sample.at, decision};
  window_start_ = sample;
  return decision ? qualified : refused;
}

SwapQualification qualify_swap_admission(const HostMemorySnapshot& snapshot) {
  static std::mutex mutex;
  static SwapQualificationTracker tracker;
  std::unique_lock lock(mutex, std::try_to_lock);
  // A caller that finds the tracker busy gets the default refusal at once, so admission does not
  // wait here and the other caller's sample is left undisturbed.
  if (!lock.owns_lock()) return {};
  return tracker.qualify(snapshot, rt::Clock::now());
}

}  // namespace swap_policy

}  // namespace velmora::build_memory_admission
