/*
 * Carries a Build's memory peak from process samples to what is learned and reported. Before a
 * warm Build a key is formed and its learned peak looked up; afterwards the samples are reduced to
 * one usable peak, converted to MiB, and recorded under a key, or the key's history is
 * invalidated. Separate helpers check the window of a successful Build, raise the stop flag and
 * add the report line. The history, the flag and the samples belong to the caller.
 */
#include "jps_memory/memory_observation.hpp"

#include <fmt/format.h>

namespace velmora::headless_jps {
namespace {

using build_memory_tuning::BuildOperatingPeakChangeBucket;

constexpr std::uint64_t kMebibyte = 1024 * 1024;
// The largest byte count whose MiB, rounded up, still fits.
constexpr std::uint64_t kLargestPeakBytes = ~std::uint64_t{0} - kMebibyte + 1;

// A present sample of the ordinary footprint metric whose current footprint is within its
// lifetime peak.
const ProcessPeakSample* consistent(const std::optional<ProcessPeakSample>& sample) {
  // The presence tests come before the comparison because it dereferences both optionals.
  if (!sample || !sample->ordinary_metric || !sample->lifetime_peak_bytes ||
      sample->current_bytes > *sample->lifetime_peak_bytes) {
    return nullptr;
  }
  // Points into the caller's optional, so the result is valid only while that argument lives.
  return &*sample;
}

}  // namespace

// Each bound is inclusive and the tests rely on ascending order: 8 paths fall in OneToEight, 9 in
// NineToThirtyTwo.
BuildOperatingPeakChangeBucket operating_peak_change_bucket(std::uint64_t changed_paths) noexcept {
  if (changed_paths == 0) return BuildOperatingPeakChangeBucket::Zero;
  if (changed_paths <= 8) return BuildOperatingPeakChangeBucket::OneToEight;
  if (changed_paths <= 32) return BuildOperatingPeakChangeBucket::NineToThirtyTwo;
  if (changed_paths <= 128) return BuildOperatingPeakChangeBucket::ThirtyThreeToOneHundredTwentyEight;
  if (changed_paths <= 512) return BuildOperatingPeakChangeBucket::OneHundredTwentyNineToFiveHundredTwelve;
  return BuildOperatingPeakChangeBucket::MoreThanFiveHundredTwelve;
}

std::optional<WarmBuildOperatingPeakPlan> plan_warm_build_operating_peak(
    build_memory_tuning::BuildOperatingPeakHistory& history, const WarmBuildPeakInputs& inputs) {
  // Changed and deleted paths count alike: 6 changed and 3 deleted make 9, one bucket above either
  // count alone.
  std::uint64_t changed = 0;
  // Counts past 2^64 are far beyond the last bucket's bound.
  if (__builtin_add_overflow(inputs.changed_paths, inputs.deleted_paths, &changed)) changed = ~std::uint64_t{0};
  build_memory_tuning::BuildOperatingPeakKey key{
      .profile = inputs.profile,
      .generation_fingerprint = inputs.generation_fingerprint,
      .scope_parameter_fingerprint = inputs.scope_parameter_fingerprint,
      .full_peak_mebibytes = inputs.full_claim_mebibytes,
      .changed_path_bucket = operating_peak_change_bucket(changed),
  };
  // Checked before the first use of the history, so an invalid key neither looks up nor
  // invalidates anything.
  if (!key.validate()) return std::nullopt;
  // Returning without a plan also leaves the caller no key from here to record this Build's peak
  // under.
  if (inputs.scope_kind == "project_rebuild" || inputs.fs_needs_rescan || inputs.delta_requires_full_rescan) {
    history.invalidate_operating_peak_history(key);
    return std::nullopt;
  }
  // Having no estimate is not a failure: the plan still carries the key, with an empty learned
  // peak, so that a first Build can be settled under it.
  std::optional<std::uint64_t> learned;
  if (const auto estimate = history.operating_peak(key)) learned = estimate->operating_peak_mebibytes;
  return WarmBuildOperatingPeakPlan{std::move(key), learned};
}

void settle_clean_build_operating_peak(build_memory_tuning::BuildOperatingPeakHistory& history,
                                       const build_memory_tuning::BuildOperatingPeakKey& key, bool peak_observed,
                                       std::uint64_t observed_peak_mebibytes) {
  // Without an observation the number passed in is ignored and the history receives none, so a
  // placeholder 0 is not taken for a measured peak.
  history.record_clean_incremental_operating_peak(
      key, peak_observed ? std::optional<std::uint64_t>(observed_peak_mebibytes) : std::nullopt);
}

void invalidate_build_operating_peak_history(build_memory_tuning::BuildOperatingPeakHistory& history,
                                             const build_memory_tuning::BuildOperatingPeakKey& key) {
  history.invalidate_operating_peak_history(key);
}

RequestScopedPeak isolate_request_scoped_macos_peak_bytes(const std::optional<ProcessPeakSample>& baseline,
                                                          const std::optional<ProcessPeakSample>& first,
                                                          const std::optional<ProcessPeakSample>& group,
                                                          const std::optional<ProcessPeakSample>& second) {
  const auto* b = consistent(baseline);
  const auto* f = consistent(first);
  const auto* g = consistent(group);
  const auto* s = consistent(second);
  if (!b || !f || !g || !s) return {};
  // The first sample sets the broker peak that the others are held against. With peaks of 900,
  // 1000, 1400 and 1000 in argument order, the result is 1400.
  const std::uint64_t broker_peak = *f->lifetime_peak_bytes;
  // If the second sample read 1010 instead of 1000, the broker's peak grew around the group
  // sample, and the group's figure could no longer be matched to one broker peak.
  if (*b->lifetime_peak_bytes > broker_peak || *s->lifetime_peak_bytes != broker_peak ||
      *g->lifetime_peak_bytes < broker_peak) {
    return {};
  }
  return {true, *g->lifetime_peak_bytes};
}

std::optional<std::uint64_t> observed_peak_mebibytes(const RequestScopedPeak& peak) noexcept {
  // Zero has to be excluded here, since subtracting 1 from it below would wrap around.
  if (!peak.usable || peak.peak_bytes == 0 || peak.peak_bytes > kLargestPeakBytes) return std::nullopt;
  // Rounds up without a remainder test: 1048576 bytes give 1 MiB and 1048577 give 2.
  return (peak.peak_bytes - 1) / kMebibyte + 1;
}

Result<SuccessfulBuildWindow> successful_build_window_from_worker_samples(std::optional<WallInstant> window_start,
                                                                          std::optional<WallInstant> window_end,
                                                                          WallInstant quiescent_at) {
  if (!window_start || !window_end) {
    return VelmoraError::message("successful JPS build lost its exact child-settlement source-journal window");
  }
  // Equal instants pass, so a window of zero length, or a journal found quiet exactly at its end,
  // is valid.
  if (*window_end < *window_start || quiescent_at < *window_end) {
    return VelmoraError::message("successful JPS build window is invalid");
  }
  return SuccessfulBuildWindow{*window_start, *window_end, quiescent_at};
}

void signal_broker_idle_memory_yield(std::atomic<bool>& stop_requested) noexcept {
  // The release store lets a thread that reads true with an acquire load also see what this thread
  // wrote before it.
  stop_requested.store(true, std::memory_order_release);
}

}  // namespace velmora::headless_jps

namespace velmora::headless_jps::memory_observation {

HeadlessJpsBuildOutcome append(HeadlessJpsBuildOutcome outcome, std::optional<std::uint64_t> observed_peak_mebibytes,
                               std::uint64_t compiler_max_heap_mebibytes, std::uint64_t full_admission_claim_mebibytes,
                               bool source_rescan) {
  using Kind = HeadlessJpsBuildOutcome::Kind;
  // Failed and cancelled Builds still get the line if their request was delivered; the outcome is
  // taken by value and handed back either way.
  if (!outcome.request_delivered || outcome.kind == Kind::Unavailable) return outcome;
  // A peak of 0 is printed as "unavailable", just like a missing one, so the line does not show 0
  // MiB as a measurement.
  const std::string observed =
      observed_peak_mebibytes && *observed_peak_mebibytes != 0
          ? fmt::format("{} MiB (process-family lifetime-peak upper bound)", *observed_peak_mebibytes)
          : std::string("unavailable");
  outcome.stdout_text += fmt::format(
      "\nVelmora JPS memory: observed={}; compiler Xmx={} MiB; full admission claim={} MiB; source rescan={}. Report "
      "only; rescan does not prove a full rebuild.\n",
      observed, compiler_max_heap_mebibytes, full_admission_claim_mebibytes, source_rescan ? "true" : "false");
  return outcome;
}

}  // namespace velmora::headless_jps::memory_observation
