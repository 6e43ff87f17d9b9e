/*
 * Ties facts about a pid to one process instance, so that a pid taken over by another process
 * between two readings yields no result instead of a wrong match. The row lookup brackets one
 * observation with two identity readings; both runtime lookups build on it, and the project one
 * also classifies the row it gets back. The ancestry walk works purely on the maps it is given,
 * while the revalidation of such a chain reads the identities live again. The remaining tests
 * judge a row or scan entry already in hand, and no state is kept between calls.
 */
#include "process_scan/studio_runtime.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "ide/command_line_paths.hpp"
#include "ide/process_classification.hpp"
#include "process_scan/ide_classification.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/ps_observation.hpp"
#include "process_scan/resource_usage.hpp"
#include "process_scan/row_filters.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

// A placeholder project root that names no real directory, so no project-specific role matches.
constexpr std::string_view kStandaloneJpsTargetPlaceholder = "__velmora_standalone_jps_target__";
constexpr std::string_view kNativeStudioProfileMarker = "native_studio_profile";
constexpr std::size_t kMaxChainLength = 16;

// An empty source selects the live collection; invoking an empty std::function would throw
// instead.
Result<ProcessObservation> observe_with(const ObservationSource& observe) {
  return observe ? observe() : collect_process_observation();
}

}  // namespace

Result<std::optional<StableProcessRow>> find_stable_process_row_runtime_with(std::uint32_t pid,
                                                                             const ObservationSource& observe) {
  // Checked before the cast, because the identity reader takes a signed pid: 2147483648 would
  // otherwise become a negative number.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  const auto signed_pid = static_cast<std::int32_t>(pid);
  // This reading has to precede the observation, since it is the opening half of the bracket that
  // the second reading closes.
  const auto first = current_raw_process_identity(signed_pid);
  if (!first) return std::nullopt;
  const ProcessObservation observation = TRY(observe_with(observe));
  const ProcessRow* found = nullptr;
  for (const ProcessRow& row : observation.rows) {
    if (row.pid == pid) {
      found = &row;
      break;
    }
  }
  if (!found) return std::nullopt;
  // If the process exits and another takes its pid during the observation, the two readings
  // differ. The row could then describe either process, so it is dropped rather than attributed to
  // one of them.
  const auto second = current_raw_process_identity(signed_pid);
  if (!second || *second != *first) return std::nullopt;
  // The instance id is built from the second reading, which equals the first, so it holds for the
  // moment the row was observed as well.
  return StableProcessRow{*found, StableProcessRuntime{found->start_time_ms, opaque_process_instance_id(pid, *second),
                                                       found->command, pid}};
}

Result<std::optional<StableProcessRuntime>> find_stable_process_runtime(std::uint32_t pid,
                                                                        const ObservationSource& observe) {
  auto stable = TRY(find_stable_process_row_runtime_with(pid, observe));
  if (!stable) return std::nullopt;
  return std::move(stable->runtime);
}

Result<std::optional<StableProcessRuntime>> find_exact_project_studio_runtime(const fs::path& project_root,
                                                                              std::uint32_t pid,
                                                                              const ide::native_studio::Probe& probe,
                                                                              const ObservationSource& observe) {
  auto stable = TRY(find_stable_process_row_runtime_with(pid, observe));
  // Rows that cannot be an IDE leave here, before the classification with its live counters and
  // native probe is started.
  if (!stable || !could_be_ide_row(stable->row)) return std::nullopt;
  ProcessScanRequest request;
  request.project_root = text::lossy_utf8(canonicalize_process_hint_path(project_root).native());
  const auto entry = classify_ide_with_resource_usage(stable->row, request, ProcessResourceUsagePolicy::live(), probe);
  // Kind, confidence, hint and path must all agree. Both paths go through canonical_path_key, so
  // two spellings that share a key count as the same project, and a Studio without a project hint
  // is never matched by default.
  if (!entry || entry->kind != ProcessScanKind::zedorizid_studio || entry->confidence != ProcessScanConfidence::high ||
      !entry->project_hint || canonical_path_key(fs::path(*entry->project_hint)) != canonical_path_key(project_root)) {
    return std::nullopt;
  }
  return std::move(stable->runtime);
}

std::optional<std::vector<std::uint32_t>> stable_process_chain_to_ancestor(
    std::uint32_t start, std::uint32_t ancestor, const std::map<std::uint32_t, std::uint32_t>& parents,
    const ProcessRowIndex& row_index, const ConfirmedIdentities& confirmed) {
  std::vector<std::uint32_t> chain{start};
  // Holds each pid already on the chain; a parent that cannot be inserted again closes a cycle and
  // ends the walk.
  std::set<std::uint32_t> visited{start};
  std::uint32_t current = start;
  // Each round checks one pid and then steps to its parent. With parents 40->30->1 and ancestor
  // 30, round one accepts 40 and appends 30, and round two returns {40, 30}. A pid appended in the
  // last round is never checked, so the walk falls through to no result.
  for (std::size_t step = 0; step < kMaxChainLength; ++step) {
    // Done before the ancestor comparison, so the ancestor needs a row and a confirmed identity
    // too, even when it is also the start.
    if (!row_index.contains(current) || !confirmed.contains(current)) return std::nullopt;
    if (current == ancestor) return chain;
    const auto parent = parents.find(current);
    if (parent == parents.end() || parent->second == 0 || !visited.insert(parent->second).second) return std::nullopt;
    current = parent->second;
    chain.push_back(current);
  }
  return std::nullopt;
}

// Walks in chain order and stops at the first failure; an empty chain passes.
Status revalidate_stable_process_chain(const std::vector<std::uint32_t>& chain, const ProcessRowIndex& row_index,
                                       const ConfirmedIdentities& confirmed) {
  for (const std::uint32_t pid : chain) {
    if (!row_index.contains(pid)) {
      return VelmoraError::message(fmt::format("native Studio JPS binding lost ancestry process PID {}", pid));
    }
    const auto identity = confirmed.find(pid);
    if (identity == confirmed.end()) {
      return VelmoraError::message(
          fmt::format("native Studio JPS binding could not prove repeated identity for ancestry PID {}", pid));
    }
    // The maps only describe earlier observations. This live reading is what detects a pid that
    // was reused since they were filled.
    TRY(require_current_raw_process_identity(static_cast<std::int32_t>(pid), identity->second, "ancestry process"));
  }
  return ok();
}

bool native_ide_candidate_for_project(const ProcessRow& row, const fs::path& project_root) {
  // The file name test covers a plain launcher path; the command text covers an application bundle
  // whose executable field does not end in that name.
  const bool native_launcher = fs::path(row.executable).filename() == "idea" ||
                               row.command.find(".app/Contents/MacOS/idea") != std::string::npos;
  return native_launcher && ide::command_line_references_project_root(row.command, project_root);
}

bool is_zedorizid_studio_process(const ProcessRow& row, const JpsProcessInspection& inspection,
                                 const ide::native_studio::Probe& probe) {
  // Other inspection kinds end the test here, before the classification and its probe run.
  if (inspection.kind != JpsProcessInspection::Kind::not_candidate &&
      inspection.kind != JpsProcessInspection::Kind::not_jps) {
    return false;
  }
  const ide::IdeProcessQuery context{fs::path(kStandaloneJpsTargetPlaceholder), true};
  const auto snapshot = classify_ide_snapshot(row, context, inspection, probe);
  if (!snapshot) return false;
  using M = ide::IdeProcessMarker;
  return snapshot->markers.contains(M::apple_awt_application_name) ||
         snapshot->markers.contains(M::idea_platform_prefix) || snapshot->markers.contains(M::zedorizid_studio_name) ||
         snapshot->markers.contains(M::native_studio_profile);
}

bool native_studio_entry_matches_identity(const ProcessScanEntry& entry, const ConfirmedIdentities& identities) {
  // The lookup result is judged only once a native marker turns up, so an entry without such
  // evidence passes even when its pid has no verified identity.
  const auto identity = identities.find(entry.pid);
  for (const ProcessScanEvidence& item : entry.evidence) {
    if (item.marker != kNativeStudioProfileMarker) continue;
    if (identity == identities.end()) return false;
    if (item.source != opaque_process_instance_id(entry.pid, identity->second)) return false;
  }
  return true;
}

}  // namespace velmora::process_scan
