/*
 * Turns the logged build events of one project into an active, idle or indeterminate verdict, for
 * one live JPS process or for the project as a whole. An event is tied to a process by testing the
 * start time estimated from its log line against the processes' start windows; the per-process
 * rules call a process idle only through an event that fits exactly one live window. The project
 * rules branch on the decisive marker's kind and stream, then put the live JPS processes through
 * the per-process rules where the marker alone does not settle the matter. One object keeps a
 * single inspection result, so its answers to process scanning rest on the same reading of the
 * logs.
 */
#include "ide_build_activity/verdicts.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace velmora::ide_build_activity {
namespace {

constexpr std::uint64_t kWindowSlackMs = 2'000;
// Age up to and including which a start marker counts as active although its JPS process has not
// been seen yet: 15,000 ms still waits, 15,001 ms does not.
constexpr std::uint64_t kRecentStartMs = 15'000;

using Kind = IdeBuildActivityKind;

constexpr const char* kUnknownInterval = "a live JPS process has no trustworthy start-time interval";

// An error is distinct from a verdict of kind Indeterminate inside these rules, although
// guard_verdict maps both to the same state.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
VerdictResult verdict(Kind kind, std::string evidence) { return BuildActivityVerdict{kind, std::move(evidence)}; }

// Saturates instead of wrapping: with latest_ms 500 below the maximum, a plain sum would come out
// as 1,499 and the window would match almost nothing.
std::uint64_t window_end(const ProcessStartWindow& window) {
  return window.latest_ms > std::numeric_limits<std::uint64_t>::max() - kWindowSlackMs
             ? std::numeric_limits<std::uint64_t>::max()
             : window.latest_ms + kWindowSlackMs;
}

// An unknown window matches nothing, so callers that count matches must rule out unknown windows
// first. The slack widens the upper end only; an estimate 1 ms before earliest_ms does not match.
bool matches(std::uint64_t t, const std::optional<ProcessStartWindow>& interval) {
  return interval && interval->earliest_ms <= t && t <= window_end(*interval);
}

// Neighbouring windows can both match because of the slack: for [1,000, 1,500] and [3,000, 3,400],
// an estimate of 3,200 lies below 3,500 and above 3,000, which gives 2.
std::size_t match_count(std::uint64_t t, const StartIntervals& intervals) {
  return static_cast<std::size_t>(
      std::count_if(intervals.begin(), intervals.end(), [&](const auto& interval) { return matches(t, interval); }));
}

bool matches_uniquely(std::uint64_t t, const StartIntervals& intervals) { return match_count(t, intervals) == 1; }

bool any_unknown(const StartIntervals& intervals) {
  return std::any_of(intervals.begin(), intervals.end(), [](const auto& interval) { return !interval; });
}

// Finds the newest idle baseline that belongs to `own` alone, relying on idle_baselines being
// ordered newest first. `own` must be one of `all_jps`, otherwise the single match counted could
// be another process. The pointer leads into `evidence` and lives no longer than it.
const BuildEvent* matching_baseline(const IdeBuildActivityEvidence& evidence,
                                    const std::optional<ProcessStartWindow>& own, const StartIntervals& all_jps) {
  if (all_jps.empty()) return nullptr;
  for (const BuildEvent& baseline : evidence.idle_baselines) {
    const auto estimate = baseline.process_start_estimate_ms;
    if (estimate && matches(*estimate, own) && matches_uniquely(*estimate, all_jps)) return &baseline;
  }
  return nullptr;
}

// Shared start of the per-process rules: both interval checks.
std::optional<std::string> interval_failure(const std::optional<ProcessStartWindow>& own,
                                            const StartIntervals& all_jps) {
  if (!own) return "process start time is unavailable";
  // An unknown window would silently count as no match, so an estimate could look unique while the
  // unknown process is its real owner.
  if (any_unknown(all_jps)) return kUnknownInterval;
  return std::nullopt;
}

// Judges `own` against a JPS start. A start that fits only this process makes it active; one that
// fits another process says nothing by itself, so a baseline of `own` has to show it idle.
VerdictResult jps_started_rule(const BuildEvent& started, const std::optional<ProcessStartWindow>& own,
                               const StartIntervals& all_jps, const BuildEvent* baseline) {
  if (!started.process_start_estimate_ms)
    return fail("JPS build start has no trustworthy process-generation timestamp");
  const std::uint64_t estimate = *started.process_start_estimate_ms;
  if (matches(estimate, own)) {
    if (matches_uniquely(estimate, all_jps)) return verdict(Kind::Active, event_source(started));
    return fail("JPS build start matches more than one live process generation");
  }
  // The baseline must be strictly newer than the start. With a start at 10,000, a baseline at
  // 12,000 gives idle, while one at 10,000 leaves the order open and ends in the error below.
  if (baseline && started.timestamp_ms < baseline->timestamp_ms) {
    return verdict(Kind::Idle, fmt::format("{}; active build belongs to a different JPS generation ({})",
                                           event_source(*baseline), event_source(started)));
  }
  return fail("active JPS build belongs to another generation, but this process has no newer unique idle baseline");
}

// The stream test matters because an IDEA line's estimate is the start of the process writing the
// IDEA log, which must not be compared with JPS windows.
bool finish_scoped_to(const BuildEvent& event, const ProcessStartWindow& own, const StartIntervals& all_jps) {
  return event.stream == BuildLogStream::Jps && event.kind == BuildEventKind::Finished &&
         event.process_start_estimate_ms && matches(*event.process_start_estimate_ms, own) &&
         matches_uniquely(*event.process_start_estimate_ms, all_jps);
}

// Judges `own` after a finish from either stream, trying the strongest proof first: the finish
// itself, then the JPS stream's latest event, then the idle baseline.
VerdictResult terminal_rule(const IdeBuildActivityEvidence& evidence, const BuildEvent& finished,
                            const ProcessStartWindow& own, const StartIntervals& all_jps, const BuildEvent* baseline) {
  constexpr const char* kUnscoped =
      "terminal marker is not scoped to this JPS generation and no unique idle baseline proves it idle";
  if (!all_jps.empty()) {
    if (finish_scoped_to(finished, own, all_jps)) return verdict(Kind::Idle, event_source(finished));
    // With no JPS lifecycle event there is nothing that could contradict a baseline, so the
    // baseline decides alone.
    if (!evidence.jps) {
      if (baseline) return verdict(Kind::Idle, event_source(*baseline));
      return fail(kUnscoped);
    }
    // When `finished` comes from the IDEA stream, the latest JPS event may still be this process's
    // own finish.
    if (finish_scoped_to(*evidence.jps, own, all_jps)) return verdict(Kind::Idle, event_source(*evidence.jps));
  }
  if (baseline) {
    const BuildEvent* latest = evidence.jps ? &*evidence.jps : nullptr;
    // A start without an estimate is not treated as outside, since it could belong to `own`; it
    // therefore blocks the idle verdict below.
    const bool outside = latest && latest->kind == BuildEventKind::Started && latest->process_start_estimate_ms &&
                         !matches(*latest->process_start_estimate_ms, own);
    // A baseline outweighs the latest JPS event only when strictly newer, and only if that event
    // is a finish or a start from outside this window. A start that fits `own` is never overruled
    // here.
    if (!latest ||
        (latest->timestamp_ms < baseline->timestamp_ms && (latest->kind == BuildEventKind::Finished || outside))) {
      return verdict(Kind::Idle, event_source(*baseline));
    }
  }
  return fail(kUnscoped);
}

// Judges `own` by the JPS stream alone, for use when the decisive marker is an IDEA start, which
// cannot tell which JPS process does the work. The interval checks are repeated because
// project_idea_start calls this directly.
VerdictResult jps_stream_rule(const IdeBuildActivityEvidence& evidence, const std::optional<ProcessStartWindow>& own,
                              const StartIntervals& all_jps) {
  if (auto failure = interval_failure(own, all_jps)) return fail(std::move(*failure));
  const BuildEvent* baseline = matching_baseline(evidence, own, all_jps);
  if (!evidence.jps) {
    if (baseline) return verdict(Kind::Idle, event_source(*baseline));
    return fail("no matching JPS idle baseline is available");
  }
  switch (evidence.jps->kind) {
    case BuildEventKind::Started:
      return jps_started_rule(*evidence.jps, own, all_jps, baseline);
    case BuildEventKind::Finished:
      return terminal_rule(evidence, *evidence.jps, *own, all_jps, baseline);
    case BuildEventKind::HelperReady:
      break;
  }
  return fail("a helper-ready event cannot be the JPS lifecycle marker");
}

std::string verdict_text(const VerdictResult& result) { return result ? result->evidence : result.error(); }
bool is_idle(const VerdictResult& result) { return result && result->kind == Kind::Idle; }

bool same_event(const BuildEvent& a, const std::optional<BuildEvent>& b) { return b && a == *b; }

// A marker later than `now_ms` gets age 0 and so counts as recent; the unsigned subtraction would
// otherwise wrap to a huge age and expire it.
std::uint64_t age_of(const BuildEvent& event, std::uint64_t now_ms) {
  return now_ms > event.timestamp_ms ? now_ms - event.timestamp_ms : 0;
}

// Requires an activity that holds a value and whose marker is the finish passed in. Without live
// JPS processes the finish is enough; otherwise each live one must be shown idle.
VerdictResult project_finish(const ActivityInspection& activity, const BuildEvent& marker, const StartIntervals& jps,
                             const StartIntervals& studios) {
  const IdeBuildActivityEvidence& evidence = *activity;
  if (jps.empty()) return verdict(Kind::Idle, event_source(marker));
  if (any_unknown(jps)) return fail(kUnknownInterval);
  // Lets an IDEA finish close a JPS start that has no finish of its own, which the per-process
  // rules would reject. It needs one Studio and one JPS process, each matching its own stream's
  // event, and a JPS start no later than the finish, so no other process can be meant.
  if (studios.size() == 1 && jps.size() == 1 && marker.stream == BuildLogStream::Idea &&
      marker.process_start_estimate_ms && matches(*marker.process_start_estimate_ms, studios.front()) && evidence.jps &&
      evidence.jps->kind == BuildEventKind::Started && evidence.jps->timestamp_ms <= marker.timestamp_ms &&
      evidence.jps->process_start_estimate_ms && matches(*evidence.jps->process_start_estimate_ms, jps.front())) {
    return verdict(Kind::Idle,
                   fmt::format("{}; IDEA and JPS generations uniquely match the captured live Studio and JPS processes",
                               event_source(marker)));
  }
  for (const auto& interval : jps) {
    const VerdictResult result = resolve_for_jps_process(activity, interval, jps);
    if (!is_idle(result)) {
      // Dereferencing `interval` is valid because unknown windows were turned away before the
      // loop.
      return fail(fmt::format("terminal marker does not prove live JPS generation {}..={} idle: {}",
                              interval->earliest_ms, interval->latest_ms, verdict_text(result)));
    }
  }
  return verdict(Kind::Idle, event_source(marker));
}

std::string waiting(const BuildEvent& marker) {
  return fmt::format("{}; waiting for the corresponding JPS process to appear", event_source(marker));
}

// A recent IDEA start is active whatever the JPS processes look like, even with none or with
// unknown windows. Once it is older than the limit, the JPS stream has to settle the question.
VerdictResult project_idea_start(const ActivityInspection& activity, const BuildEvent& marker,
                                 const StartIntervals& jps, const StartIntervals& studios, std::uint64_t now_ms) {
  const IdeBuildActivityEvidence& evidence = *activity;
  if (!same_event(marker, evidence.idea))
    return fail("merged IDEA start does not match the captured IDEA stream lifecycle");
  if (age_of(marker, now_ms) <= kRecentStartMs) {
    // Two or more matching Studio windows are an error, but no match or a missing estimate still
    // leaves the start active.
    if (marker.process_start_estimate_ms && match_count(*marker.process_start_estimate_ms, studios) >= 2) {
      return fail("IDEA build start matches more than one live Studio generation");
    }
    return verdict(Kind::Active, waiting(marker));
  }
  if (jps.empty()) {
    return verdict(Kind::Indeterminate,
                   fmt::format("{}; IDEA-only start expired without a JPS generation", event_source(marker)));
  }
  if (any_unknown(jps)) return fail(kUnknownInterval);
  // The first process that is not idle decides, so the order of `jps` matters: an unresolved
  // process ahead of an active one yields the error.
  for (const auto& interval : jps) {
    VerdictResult result = jps_stream_rule(evidence, interval, jps);
    if (is_idle(result)) continue;
    if (result && result->kind == Kind::Active) return result;
    return fail(fmt::format("a live JPS generation has no unique idle baseline: {}", verdict_text(result)));
  }
  return verdict(Kind::Idle, "all live JPS generations are idle in the captured JPS stream");
}

// Looks for the live process that owns the start. If none fits, the marker's age decides between
// waiting for a process to appear and requiring proof that the live ones are idle.
VerdictResult project_jps_start(const ActivityInspection& activity, const BuildEvent& marker, const StartIntervals& jps,
                                std::uint64_t now_ms) {
  if (any_unknown(jps)) return fail(kUnknownInterval);
  const std::uint64_t age = age_of(marker, now_ms);
  const auto no_longer_live = [&] {
    return verdict(Kind::Indeterminate,
                   fmt::format("{}; owning JPS generation is no longer live", event_source(marker)));
  };
  if (marker.process_start_estimate_ms) {
    const std::uint64_t estimate = *marker.process_start_estimate_ms;
    if (jps.empty()) return age > kRecentStartMs ? no_longer_live() : verdict(Kind::Active, waiting(marker));
    const std::size_t count = match_count(estimate, jps);
    if (count >= 2) return fail("JPS build start matches more than one live process generation");
    if (count == 1) {
      // The count of exactly one guarantees that the search finds an element, so `owner` can be
      // dereferenced.
      const auto owner =
          std::find_if(jps.begin(), jps.end(), [&](const auto& interval) { return matches(estimate, interval); });
      VerdictResult result = resolve_for_jps_process(activity, *owner, jps);
      if (is_idle(result)) return result;
      return verdict(Kind::Active, event_source(marker));
    }
  }
  // Reached without an estimate, or when no live window fits it. At an age of 5,000 ms the owner
  // may still appear; at 20,000 ms the live processes must be proven idle, or, with none, the
  // result is indeterminate.
  if (age <= kRecentStartMs) return verdict(Kind::Active, waiting(marker));
  if (!jps.empty()) return resolve_all_live_jps_idle(activity, jps);
  return no_longer_live();
}

// The verdict in the shape process scanning reads.
IdeBuildGuardVerdict guard_verdict(const VerdictResult& result) {
  using State = IdeBuildGuardVerdict::State;
  if (!result) return {State::Indeterminate, result.error()};
  switch (result->kind) {
    case Kind::Active:
      return {State::ActiveBuild, result->evidence};
    case Kind::Idle:
      return {State::Idle, result->evidence};
    case Kind::Indeterminate:
      break;
  }
  return {State::Indeterminate, result->evidence};
}

// Keeps one inspection result, error included, and answers from it without reading the logs again;
// a later state of the logs needs a new object from the resolver.
class LoggedActivity final : public ProjectIdeBuildActivity {
 public:
  explicit LoggedActivity(ActivityInspection activity) : activity_(std::move(activity)) {}

  std::vector<std::uint64_t> jps_generation_evidence() const override {
    // A failed inspection gives an empty list, the same as having no estimates; its error text
    // comes out only through the two resolve methods. The namespace is spelled out because the
    // member of the same name hides the free function.
    return activity_ ? ide_build_activity::jps_generation_evidence(*activity_) : std::vector<std::uint64_t>{};
  }
  IdeBuildGuardVerdict resolve_for_jps_process(
      const std::optional<ProcessStartWindow>& own,
      const std::vector<std::optional<ProcessStartWindow>>& all) const override {
    return guard_verdict(ide_build_activity::resolve_for_jps_process(activity_, own, all));
  }
  IdeBuildGuardVerdict resolve_for_project_guard(const std::vector<std::optional<ProcessStartWindow>>& jps,
                                                 const std::vector<std::optional<ProcessStartWindow>>& studios,
                                                 std::uint64_t now_ms) const override {
    return guard_verdict(ide_build_activity::resolve_for_project_guard(activity_, jps, studios, now_ms));
  }

 private:
  ActivityInspection activity_;
};

}  // namespace

VerdictResult resolve_for_jps_process(const ActivityInspection& activity, const std::optional<ProcessStartWindow>& own,
                                      const StartIntervals& all_jps) {
  if (!activity) return fail(activity.error());
  // Must come before the rules below: it guarantees that `own` holds a value, which the finish
  // case dereferences, and that uniqueness is counted over known windows.
  if (auto failure = interval_failure(own, all_jps)) return fail(std::move(*failure));
  const IdeBuildActivityEvidence& evidence = *activity;
  const BuildEvent* baseline = matching_baseline(evidence, own, all_jps);
  if (!evidence.marker) {
    if (baseline) return verdict(Kind::Idle, event_source(*baseline));
    return fail("no build lifecycle marker or matching JPS idle baseline is available");
  }
  const BuildEvent& marker = *evidence.marker;
  switch (marker.kind) {
    case BuildEventKind::Started:
      // A JPS start is judged directly, while an IDEA start hands over to the JPS stream's own
      // latest event.
      if (marker.stream == BuildLogStream::Jps) return jps_started_rule(marker, own, all_jps, baseline);
      return jps_stream_rule(evidence, own, all_jps);
    case BuildEventKind::Finished:
      return terminal_rule(evidence, marker, *own, all_jps, baseline);
    case BuildEventKind::HelperReady:
      break;
  }
  return fail("a helper-ready event cannot be the project lifecycle marker");
}

// An empty list is idle, as there is nothing to disprove it; the callers here ask only when at
// least one JPS process is live.
VerdictResult resolve_all_live_jps_idle(const ActivityInspection& activity, const StartIntervals& all_jps) {
  if (any_unknown(all_jps)) return fail(kUnknownInterval);
  for (const auto& interval : all_jps) {
    const VerdictResult result = resolve_for_jps_process(activity, interval, all_jps);
    if (!is_idle(result)) {
      return fail(fmt::format("a live JPS generation has no unique idle baseline: {}", verdict_text(result)));
    }
  }
  return verdict(Kind::Idle, "all live JPS generations have unique idle baselines");
}

VerdictResult resolve_for_project_guard(const ActivityInspection& activity, const StartIntervals& jps,
                                        const StartIntervals& studios, std::uint64_t now_ms) {
  if (!activity) return fail(activity.error());
  const IdeBuildActivityEvidence& evidence = *activity;
  // Without a marker, live JPS processes can still be proven idle by their baselines. With none
  // live, the state and detail recorded by the inspection are passed on unchanged.
  if (!evidence.marker) {
    if (!jps.empty()) return resolve_all_live_jps_idle(activity, jps);
    return verdict(evidence.state, evidence.detail);
  }
  const BuildEvent& marker = *evidence.marker;
  switch (marker.kind) {
    case BuildEventKind::HelperReady:
      break;
    case BuildEventKind::Finished:
      return project_finish(activity, marker, jps, studios);
    case BuildEventKind::Started:
      if (marker.stream == BuildLogStream::Idea) return project_idea_start(activity, marker, jps, studios, now_ms);
      return project_jps_start(activity, marker, jps, now_ms);
  }
  return fail("a helper-ready event cannot be the project lifecycle marker");
}

// Each call of the returned resolver inspects the logs anew and returns an object even when that
// fails, so the failure shows up as an indeterminate answer, not as a null pointer.
BuildActivityResolver logged_build_activity_resolver() {
  return [](const std::filesystem::path& canonical_root) -> std::shared_ptr<const ProjectIdeBuildActivity> {
    return std::make_shared<const LoggedActivity>(resolve_project_ide_build_activity(canonical_root));
  };
}

}  // namespace velmora::ide_build_activity
