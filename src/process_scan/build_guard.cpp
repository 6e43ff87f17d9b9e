/*
 * Judges whether an IDE build may be running for one project, from a process observation and the
 * project's recorded build activity. Rows are classified into candidates, and Studio processes are
 * mapped to this or another project. JPS builders are then attributed by their own arguments, a
 * project hint, a Studio ancestor or a build-log generation, in that order. Attributed builders
 * receive activity evidence, and the start windows of the project's builders and Studios feed the
 * final verdict. Tied generation ownership or an unproven native Studio makes that verdict
 * Indeterminate.
 */
#include "process_scan/build_guard.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "ide/command_line_paths.hpp"
#include "process_scan/ide_classification.hpp"
#include "process_scan/instance_evidence.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/resource_usage.hpp"
#include "process_scan/row_filters.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using ide_build_activity::IdeBuildGuardVerdict;
using Strength = ProcessEvidenceStrength;
using State = IdeBuildGuardVerdict::State;

// Bounds the climb from a builder to its Studio: an ancestor more than 16 parents up is not found.
constexpr std::size_t kMaxParentSteps = 16;
// Added only to the late end of a start window, so a generation may follow the process start by
// this much but not precede it.
constexpr std::uint64_t kGenerationSlackMs = 2000;

constexpr std::string_view kJpsBuildMainMarker = "jps_build_main";
constexpr std::string_view kNativeStudioProfileMarker = "native_studio_profile";
constexpr std::string_view kIndeterminateMarker = "jps_build_activity_indeterminate";

bool has_marker(const ProcessScanEntry& entry, std::string_view marker) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(),
                     [&](const ProcessScanEvidence& item) { return item.marker == marker; });
}

// Both conditions count: a build helper without the marker skips the JPS steps and can be
// attributed only through its project hint.
bool is_jps_entry(const ProcessScanEntry& entry) {
  return entry.kind == ProcessScanKind::ide_build_helper && has_marker(entry, kJpsBuildMainMarker);
}

// Without a hint the result is nullopt, which compares unequal to any project key, so callers need
// no separate test.
std::optional<std::string> hint_key(const ProcessScanEntry& entry) {
  if (!entry.project_hint) return std::nullopt;
  return canonical_path_key(fs::path(*entry.project_hint));
}

bool window_contains(const ProcessStartWindow& window, std::uint64_t time) {
  // The sum saturates at the largest value instead of wrapping round to a small one. A window of
  // 10000 to 11000 accepts times from 10000 to 13000 inclusive.
  const std::uint64_t latest = window.latest_ms > std::numeric_limits<std::uint64_t>::max() - kGenerationSlackMs
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : window.latest_ms + kGenerationSlackMs;
  return window.earliest_ms <= time && time <= latest;
}

// A Studio whose project is unknown gets no value at all: it is left out of the map, and the
// ancestor search passes over it.
enum class StudioOwner { this_project, other_project };

}  // namespace

Result<ProjectBuildGuardScan> scan_project_build_guard_from_observation(
    const ProcessScanRequest& request, const ProcessObservation& observation, std::uint64_t now_ms,
    const ide_build_activity::BuildActivityResolver& resolve_activity, const ide::native_studio::Probe& probe) {
  // A root of nothing but whitespace is refused as well. The check stands here too because this
  // function can be called directly with an observation.
  if (!request.project_root || text::trim(*request.project_root).empty()) {
    return VelmoraError::message("project build guard requires an exact project root");
  }
  const fs::path root = canonicalize_process_hint_path(fs::path(*request.project_root));
  // Ownership is compared through this key, while root_text is the readable form written into
  // hints.
  const std::string project_key = canonical_path_key(root);
  const std::string root_text = text::lossy_utf8(root.native());

  std::shared_ptr<const ide_build_activity::ProjectIdeBuildActivity> activity =
      resolve_activity ? resolve_activity(root) : nullptr;
  // Covers both an empty resolver and one that returns null, so the reference below has an object
  // to bind to. The shared pointer keeps that object alive until the function returns.
  if (!activity) activity = ide_build_activity::unavailable_build_activity_resolver()(root);
  const ide_build_activity::ProjectIdeBuildActivity& builds = *activity;

  std::map<std::uint32_t, ProcessStartWindow> windows;
  for (const auto& [pid, window] : observation.start_windows)
    windows.emplace(pid, ProcessStartWindow{window.earliest, window.latest});
  // Stays empty, so the start windows of the observation are the only start data that window_of
  // supplies.
  const std::map<std::uint32_t, std::optional<std::uint64_t>> no_start_times;
  const auto window_of = [&](std::uint32_t pid) { return process_start_evidence(pid, no_start_times, &windows); };

  // Candidates: the project's Studio and IDE build helper entries, classified as the snapshot
  // scan does but without resource figures.
  std::map<std::uint32_t, const ProcessRow*> row_index;
  // If a PID occurs twice, the first row is kept. The pointers stay valid because the observation
  // is not changed during the scan.
  for (const ProcessRow& row : observation.rows) row_index.emplace(row.pid, &row);
  const auto self = static_cast<std::uint32_t>(::getpid());
  JpsInspectionCache inspections;
  std::vector<ProcessScanEntry> candidates;
  for (const ProcessRow& row : observation.rows) {
    if (row.pid == self || is_collection_helper(row)) continue;
    std::optional<ProcessScanEntry> entry;
    // IDE classification goes first, and the runtime classifier sees a row only if that gave
    // nothing. The inspection cache passed here is read again during attribution, so this loop has
    // to run before it.
    if (could_be_ide_row(row)) {
      entry =
          classify_ide_with_cached_jps_inspection(row, request, ProcessResourceUsagePolicy::none(), inspections, probe);
    }
    if (!entry && could_be_related_runtime_row(row)) {
      entry = classify_related_runtime_without_resource_usage(row, root_text);
    }
    if (entry &&
        (entry->kind == ProcessScanKind::zedorizid_studio || entry->kind == ProcessScanKind::ide_build_helper)) {
      candidates.push_back(std::move(*entry));
    }
  }

  // A native Studio of the project whose profile is not proven leaves the ownership open.
  bool unproved_native = false;
  for (const ProcessRow& row : observation.rows) {
    if (!native_ide_candidate_for_project(row, root)) continue;
    // Proof needs an entry of the same PID with high confidence and the profile marker together.
    // One row without it settles the flag, so the search ends there.
    const bool proven = std::any_of(candidates.begin(), candidates.end(), [&](const ProcessScanEntry& entry) {
      return entry.pid == row.pid && entry.confidence == ProcessScanConfidence::high &&
             has_marker(entry, kNativeStudioProfileMarker);
    });
    if (!proven) {
      unproved_native = true;
      break;
    }
  }

  std::map<std::uint32_t, StudioOwner> studios;
  for (const ProcessScanEntry& entry : candidates) {
    if (entry.kind != ProcessScanKind::zedorizid_studio) continue;
    const auto row = row_index.find(entry.pid);
    if (row == row_index.end()) continue;
    // A root bound on the command line outranks the hint: if it names another project, the hint is
    // not consulted. A Studio with neither a bound root nor a matching hint stays out of the map.
    if (const auto bound = ide::project_bound_studio_root_from_command_line(row->second->command)) {
      studios[entry.pid] =
          canonical_path_key(*bound) == project_key ? StudioOwner::this_project : StudioOwner::other_project;
    } else if (hint_key(entry) == project_key) {
      studios[entry.pid] = StudioOwner::this_project;
    }
  }

  std::vector<ProcessScanEntry> attributed;
  std::vector<ProcessScanEntry> unhinted;
  for (ProcessScanEntry& entry : candidates) {
    bool unresolved_jps = false;
    if (is_jps_entry(entry)) {
      const auto cached = inspections.find(entry.pid);
      // A null pointer means that no inspection was cached for this builder; it then goes on to
      // the hint and ancestor steps.
      const JpsProcessInspection* inspection = cached == inspections.end() ? nullptr : &cached->second;
      using Kind = JpsProcessInspection::Kind;
      using Roots = JpsProjectRootInference::Kind;
      // A builder with exactly one root is settled here either way: one that belongs to another
      // project is dropped by the continue, without looking at its hint or parents.
      if (inspection && inspection->kind == Kind::jps_builder && inspection->roots.kind == Roots::one_root) {
        // The builder's own arguments decide, whichever Studio started it.
        if (canonical_path_key(inspection->roots.roots.front()) == project_key) attributed.push_back(std::move(entry));
        continue;
      }
      // Doubt counts towards this project. The hint is overwritten with the project root, so the
      // entry is included when the windows for the final verdict are collected.
      if (inspection && ((inspection->kind == Kind::jps_builder && inspection->roots.kind == Roots::ambiguous) ||
                         inspection->kind == Kind::arguments_unavailable || inspection->kind == Kind::ambiguous)) {
        push_process_evidence_if_missing(entry.evidence, "jps_project_ownership_ambiguous", Strength::strong,
                                         "conflicting or unresolved intrinsic JPS project identities");
        entry.project_hint = root_text;
        attributed.push_back(std::move(entry));
        continue;
      }
      // Reached when nothing was cached or the inspection settled nothing. A hint still decides
      // first; only without one does the builder move on to the ancestor search.
      unresolved_jps = true;
    }
    // A hint for another project drops the entry, and so does having no hint when the entry is not
    // an unresolved builder.
    if (entry.project_hint) {
      if (hint_key(entry) == project_key) attributed.push_back(std::move(entry));
    } else if (unresolved_jps) {
      unhinted.push_back(std::move(entry));
    }
  }

  // A builder without a project of its own belongs to the Studio that started it.
  std::vector<ProcessScanEntry> undecided;
  for (ProcessScanEntry& entry : unhinted) {
    std::optional<std::pair<std::uint32_t, StudioOwner>> decided;
    // Starts with the builder itself, so a loop in the recorded parents ends the climb instead of
    // repeating it.
    std::set<std::uint32_t> visited{entry.pid};
    std::uint32_t current = entry.pid;
    for (std::size_t step = 0; step < kMaxParentSteps && !decided; ++step) {
      // Follows one parent per round. With builder 300 under shell 200 under Studio 100, the
      // second round finds 100 and decides; a missing parent, PID 0 or a repeated PID ends the
      // search undecided.
      const auto parent = observation.parents.find(current);
      if (parent == observation.parents.end() || parent->second == 0 || !visited.insert(parent->second).second) break;
      current = parent->second;
      if (const auto studio = studios.find(current); studio != studios.end()) decided.emplace(current, studio->second);
    }
    // A nearest known Studio that belongs to another project matches neither branch, so that
    // builder is dropped for good.
    if (!decided) {
      undecided.push_back(std::move(entry));
    } else if (decided->second == StudioOwner::this_project) {
      entry.project_hint = root_text;
      push_process_evidence_if_missing(entry.evidence, "project_root_from_studio_parent", Strength::strong,
                                       fmt::format("exact-project Studio ancestor PID {}", decided->first));
      attributed.push_back(std::move(entry));
    }
  }

  // The project's build-log generations name the builders that started with them, unless an
  // attributed builder overlaps the same generation.
  struct Pair {
    std::uint32_t pid;
    // True while no project has been found for the builder; only such builders can be claimed
    // through a generation.
    bool undecided;
  };
  std::vector<Pair> pairs;
  for (const ProcessScanEntry& entry : attributed) {
    if (is_jps_entry(entry)) pairs.push_back({entry.pid, false});
  }
  for (const ProcessScanEntry& entry : undecided) pairs.push_back({entry.pid, true});
  std::set<std::uint32_t> unique_owner;
  std::set<std::uint32_t> ambiguous_owner;
  // If a generation fits attributed builder A and undecided builder B, A explains it and B gains
  // nothing. If it fits B alone, B is its unique owner; if it fits B and C, both become ambiguous.
  for (const std::uint64_t generation : builds.jps_generation_evidence()) {
    std::vector<Pair> matches;
    for (const Pair& pair : pairs) {
      const auto window = window_of(pair.pid);
      if (window && window_contains(*window, generation)) matches.push_back(pair);
    }
    // The test for empty is needed because all_of is true for an empty range, which would lead to
    // the branch for several matches.
    if (matches.empty() ||
        !std::all_of(matches.begin(), matches.end(), [](const Pair& pair) { return pair.undecided; })) {
      continue;
    }
    if (matches.size() == 1) {
      unique_owner.insert(matches.front().pid);
    } else {
      for (const Pair& pair : matches) ambiguous_owner.insert(pair.pid);
    }
  }
  for (ProcessScanEntry& entry : undecided) {
    // Tested before unique ownership, so a builder that is unique for one generation but tied for
    // another counts as ambiguous. A builder in neither set is dropped.
    if (ambiguous_owner.contains(entry.pid)) {
      entry.project_hint = root_text;
      push_process_evidence_if_missing(entry.evidence, "project_root_from_ambiguous_jps_generation", Strength::weak,
                                       "multiple live JPS processes overlap the exact-project build-log generation");
      push_process_evidence_if_missing(entry.evidence, kIndeterminateMarker, Strength::weak,
                                       "ambiguous exact-project JPS generation ownership");
      attributed.push_back(std::move(entry));
    } else if (unique_owner.contains(entry.pid)) {
      entry.project_hint = root_text;
      push_process_evidence_if_missing(entry.evidence, "project_root_from_jps_generation", Strength::strong,
                                       "unique exact-project build-log generation overlap");
      attributed.push_back(std::move(entry));
    }
  }
  const bool indeterminate = !ambiguous_owner.empty() || unproved_native;

  // Each attributed builder's activity, judged among the builders of its project.
  std::vector<std::pair<std::string, std::vector<ProcessScanEntry*>>> groups;
  for (ProcessScanEntry& entry : attributed) {
    if (!is_jps_entry(entry)) continue;
    const std::string_view hint = entry.project_hint ? text::trim(*entry.project_hint) : std::string_view();
    // Without a usable hint no group can be formed, so the builder is marked indeterminate
    // directly.
    if (hint.empty()) {
      push_process_evidence_if_missing(entry.evidence, kIndeterminateMarker, Strength::weak,
                                       "project root is unavailable");
      continue;
    }
    const std::string key = canonical_path_key(fs::path(std::string(hint)));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (group == groups.end()) group = groups.insert(groups.end(), {key, {}});
    group->second.push_back(&entry);
  }
  for (auto& [key, members] : groups) {
    std::vector<std::optional<ProcessStartWindow>> group_windows;
    // Includes the member's own window and keeps unknown starts as empty values, so the list has
    // one element for each builder in the group.
    for (const ProcessScanEntry* member : members) group_windows.push_back(window_of(member->pid));
    for (ProcessScanEntry* member : members) {
      const IdeBuildGuardVerdict verdict = builds.resolve_for_jps_process(window_of(member->pid), group_windows);
      switch (verdict.state) {
        case State::ActiveBuild:
          push_process_evidence_if_missing(member->evidence, "jps_build_active", Strength::strong, verdict.reason);
          break;
        case State::Idle:
          push_process_evidence_if_missing(member->evidence, "jps_compile_server_idle", Strength::strong,
                                           verdict.reason);
          break;
        // An ended build is not taken as proof that a builder still running is idle, so it gets
        // the same weak marker as an unclear one.
        case State::EndedBuild:
        case State::Indeterminate:
          push_process_evidence_if_missing(member->evidence, kIndeterminateMarker, Strength::weak, verdict.reason);
          break;
      }
    }
  }

  std::vector<std::optional<ProcessStartWindow>> jps_windows;
  std::vector<std::optional<ProcessStartWindow>> studio_windows;
  // Must run before the final loop, which moves entries out of attributed and would leave their
  // hints and evidence unusable.
  for (const ProcessScanEntry& entry : attributed) {
    if (hint_key(entry) != project_key) continue;
    if (entry.kind == ProcessScanKind::zedorizid_studio) studio_windows.push_back(window_of(entry.pid));
    if (is_jps_entry(entry)) jps_windows.push_back(window_of(entry.pid));
  }

  ProjectBuildGuardScan scan;
  // Only build helpers are returned; the Studio entries have served their purpose by supplying
  // start windows.
  for (ProcessScanEntry& entry : attributed) {
    if (entry.kind == ProcessScanKind::ide_build_helper) scan.build_helpers.push_back(std::move(entry));
  }
  // Doubt about ownership overrides the build log, which is then not asked: a verdict based on an
  // incomplete set of builders or Studios could wrongly come out as idle.
  scan.ide_build_guard = indeterminate
                             ? IdeBuildGuardVerdict{State::Indeterminate, std::string(kBuildGuardIndeterminateReason)}
                             : builds.resolve_for_project_guard(jps_windows, studio_windows, now_ms);
  return scan;
}

Result<ProjectBuildGuardScan> scan_project_build_guard(
    const ProcessScanRequest& request, const ide_build_activity::BuildActivityResolver& resolve_activity,
    const ide::native_studio::Probe& probe, const ObservationSource& observe) {
  // A request without a root is refused before any process is read.
  if (!request.project_root || text::trim(*request.project_root).empty()) {
    return VelmoraError::message("project build guard requires an exact project root");
  }
  // An empty source falls back to collecting the processes here. A failed observation is returned
  // as the error, not treated as an empty process list.
  const ProcessObservation observation = TRY(observe ? observe() : collect_process_observation());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives 0; converting the negative count directly would produce a
  // huge unsigned time.
  const std::uint64_t now_ms = millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
  return scan_project_build_guard_from_observation(request, observation, now_ms, resolve_activity, probe);
}

}  // namespace velmora::process_scan
