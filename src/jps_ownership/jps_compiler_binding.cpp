/*
 * Finds the one JPS builder that descends from a given Studio process and works for a given
 * project. The outer probe takes a fresh stable observation for each pass and hands it to the
 * single-pass function, retrying after a refusal. A pass first proves that the Studio pid still
 * names the given instance and is bound to the project, then walks the observed rows and sorts
 * Java-like ones by their exact arguments and ancestry. What cannot be decided about a relevant
 * builder ends the pass with an error, so an empty result is a positive finding and not a failure
 * to look. The Studio identity is read live before and after the walk, which brackets the evidence
 * gathered between.
 */
#include "jps_ownership/jps_compiler_binding.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/jps_inspection.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/studio_project_root.hpp"
#include "text/hex.hpp"

namespace velmora::headless_jps {

using process_scan::canonical_jps_project_root;
using process_scan::canonical_path_key;
using process_scan::collect_stable_standalone_jps_observation;
using process_scan::could_be_java_runtime_row;
using process_scan::effective_jps_max_heap_mebibytes;
using process_scan::exact_jps_entrypoint_kind;
using process_scan::exact_process_arguments;
using process_scan::infer_jps_project_roots_from_arguments_at_entrypoint;
using process_scan::infer_standalone_studio_project_roots;
using process_scan::inspect_jps_process_with_hints;
using process_scan::is_zedorizid_studio_process;
using process_scan::JpsEntrypointKind;
using process_scan::JpsProjectRootInference;
using process_scan::ObservationSource;
using process_scan::opaque_process_instance_id;
using process_scan::ProcessObservation;
using process_scan::ProcessRow;
using process_scan::ProcessRowIndex;
using process_scan::require_current_raw_process_identity;
using process_scan::revalidate_stable_process_chain;
using process_scan::row_has_raw_jps_marker;
using process_scan::stable_process_chain_to_ancestor;
using process_scan::StableStandaloneJpsObservation;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPasses = 4;
constexpr auto kPassPause = 25ms;

VelmoraError blocked(std::string_view why) {
  return VelmoraError::message(fmt::format("native Studio JPS binding {}", why));
}

// Rejects upper-case digits as well as a wrong length, since the id is later compared as plain
// text with a freshly computed one.
bool is_instance_id_text(std::string_view id) { return id.size() == 64 && text::is_lower_hex(id); }

// The one project the Studio row is bound to, or nothing.
Result<std::optional<fs::path>> studio_project_root(const ProcessRow& row, std::string_view studio_instance_id,
                                                    const ide::native_studio::Probe& probe) {
  // A proof from the probe outranks the process arguments. One that names another instance is an
  // error and does not fall through to the inference below, because the pid then no longer stands
  // for the Studio asked about.
  if (const auto proof = probe ? probe(row.pid, row.executable, row.command) : std::nullopt) {
    if (proof->instance_id != studio_instance_id) {
      return VelmoraError::message("native Studio profile belongs to a different process instance");
    }
    return std::optional<fs::path>(proof->project_root);
  }
  const bool raw_marker = row_has_raw_jps_marker(row);
  const auto inspection = inspect_jps_process_with_hints(row, raw_marker, could_be_java_runtime_row(row));
  if (!is_zedorizid_studio_process(row, inspection, probe)) return std::optional<fs::path>();
  const auto roots = infer_standalone_studio_project_roots(row, probe);
  // No root and several roots are treated alike: the caller gets nothing and refuses, as the
  // Studio cannot be tied to a single project.
  if (roots.kind != JpsProjectRootInference::Kind::one_root) return std::optional<fs::path>();
  return std::optional<fs::path>(roots.roots.front());
}

// Compares path keys rather than the paths as written. An inference with several roots does not
// match, even when the target is among them.
bool names_target(const JpsProjectRootInference& roots, const std::string& target_key) {
  return roots.kind == JpsProjectRootInference::Kind::one_root && canonical_path_key(roots.roots.front()) == target_key;
}

}  // namespace

Result<NativeStudioJpsCompilerProbe> probe_exact_native_studio_jps_compiler_binding_from_observation(
    const StableStandaloneJpsObservation& stable, const fs::path& project_root, std::uint32_t studio_pid,
    std::string_view studio_instance_id, const ide::native_studio::Probe& probe) {
  const auto target = canonical_jps_project_root(project_root);
  if (!target) return blocked("requires an exact existing Zedorizid project root");
  if (!is_instance_id_text(studio_instance_id) || studio_pid == 0) {
    return blocked("requires one valid exact Studio process identity");
  }
  if (!stable.complete) return blocked("is blocked because the process observation was incomplete");

  const ProcessObservation& observation = stable.observation;
  ProcessRowIndex row_index;
  // emplace keeps the first row if a pid should occur twice. The index holds positions in
  // observation.rows, so that vector must stay unchanged while the index is in use.
  for (std::size_t i = 0; i < observation.rows.size(); ++i) row_index.emplace(observation.rows[i].pid, i);
  const auto studio_row = row_index.find(studio_pid);
  if (studio_row == row_index.end()) {
    return blocked(fmt::format("is blocked because prepared Studio PID {} is absent", studio_pid));
  }
  const auto studio_identity = stable.start_identities.find(studio_pid);
  if (studio_identity == stable.start_identities.end()) {
    return blocked(fmt::format(
        "is blocked because Studio PID {} did not retain one identity across repeated observation", studio_pid));
  }
  // The id is computed from the pid together with its observed start identity, so a reused pid
  // number gives a mismatch here although the row exists.
  if (opaque_process_instance_id(studio_pid, studio_identity->second) != studio_instance_id) {
    return blocked(fmt::format("is blocked because Studio PID {} names a different process instance", studio_pid));
  }

  const std::string target_key = canonical_path_key(*target);
  const auto studio_root = TRY(studio_project_root(observation.rows[studio_row->second], studio_instance_id, probe));
  if (!studio_root || canonical_path_key(*studio_root) != target_key) {
    return blocked(
        fmt::format("is blocked because PID {} is not the exact canonical-project Studio owner", studio_pid));
  }
  const auto studio_signed = static_cast<std::int32_t>(studio_pid);
  // The observation describes the past; this reads the live process. The same check after the loop
  // closes the bracket, so a Studio replaced during the walk is noticed.
  TRY(require_current_raw_process_identity(studio_signed, studio_identity->second, "Studio"));

  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<NativeStudioJpsCompilerBinding> bindings;
  for (const ProcessRow& row : observation.rows) {
    if (row.pid == studio_pid || row.pid == self || is_collection_helper(row) || !could_be_java_runtime_row(row)) {
      continue;
    }
    // Looked up before the arguments are read, because whether unreadable or ambiguous arguments
    // matter depends on the row descending from this Studio.
    const auto chain =
        stable_process_chain_to_ancestor(row.pid, studio_pid, observation.parents, row_index, stable.start_identities);
    const bool raw_marker = row_has_raw_jps_marker(row);
    // The argument reader takes a signed pid. A number above 2147483647 is treated as having
    // unreadable arguments instead of being cast to a negative one.
    const auto arguments = row.pid <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                               ? exact_process_arguments(static_cast<std::int32_t>(row.pid))
                               : std::nullopt;
    if (!arguments) {
      // Unreadable arguments block only when both signs point to a builder of this Studio. Any
      // other Java process, such as one of another user, is passed over, or it would stop each
      // probe on the machine.
      if (chain && raw_marker) {
        return blocked(
            fmt::format("is blocked because exact argv for possible BuildMain PID {} is unavailable", row.pid));
      }
      continue;
    }
    const JpsEntrypointKind kind = exact_jps_entrypoint_kind(*arguments);
    if (kind.kind == JpsEntrypointKind::Kind::engine_controller || kind.kind == JpsEntrypointKind::Kind::not_jps) {
      continue;
    }
    if (kind.kind == JpsEntrypointKind::Kind::ambiguous) {
      // One sign is enough here, unlike above: the arguments were read and could belong to a JPS
      // process, so either ancestry or the marker makes the row relevant.
      if (chain || raw_marker) {
        return blocked(fmt::format("is blocked because JPS entrypoint for PID {} is ambiguous", row.pid));
      }
      continue;
    }
    const auto roots =
        infer_jps_project_roots_from_arguments_at_entrypoint(*arguments, kind.jvm_arguments_end, kind.main_index);
    if (!chain) {
      // A builder that names this project but does not descend from the Studio contradicts the
      // claim that this Studio runs the project's builds. One for another project, or without a
      // single clear root, is no concern of this probe.
      if (names_target(roots, target_key)) {
        return blocked(fmt::format(
            "is blocked because exact-project BuildMain PID {} has no stable ancestry to prepared Studio PID {}",
            row.pid, studio_pid));
      }
      continue;
    }
    // A builder without a root passes, since its ancestry already ties it to the Studio. One with
    // roots must name exactly this project; two roots are refused even if one of them is the
    // target.
    if (roots.kind != JpsProjectRootInference::Kind::no_root && !names_target(roots, target_key)) {
      return blocked(fmt::format(
          "is blocked because BuildMain PID {} has conflicting or ambiguous canonical project ownership", row.pid));
    }
    // The chain came from the observation, so its links are checked again before the builder is
    // accepted. A parent that exited or was replaced since ends the pass.
    TRY(revalidate_stable_process_chain(*chain, row_index, stable.start_identities));
    const auto identity = stable.start_identities.find(row.pid);
    if (identity == stable.start_identities.end()) {
      return blocked(fmt::format(
          "is blocked because BuildMain PID {} did not retain one identity across repeated observation", row.pid));
    }
    bindings.push_back({row.pid, opaque_process_instance_id(row.pid, identity->second),
                        effective_jps_max_heap_mebibytes(*arguments, kind.jvm_arguments_end)});
  }
  TRY(require_current_raw_process_identity(studio_signed, studio_identity->second, "Studio"));

  // Success without a binding: the Studio was proven, and no builder of its own turned up.
  if (bindings.empty()) return NativeStudioJpsCompilerProbe{};
  if (bindings.size() > 1) {
    return blocked(fmt::format("is blocked because {} native BuildMain processes belong to Studio PID {}",
                               bindings.size(), studio_pid));
  }
  return NativeStudioJpsCompilerProbe{std::move(bindings.front())};
}

Result<NativeStudioJpsCompilerProbe> probe_exact_native_studio_jps_compiler_binding(
    const fs::path& project_root, std::uint32_t studio_pid, std::string_view studio_instance_id,
    const ide::native_studio::Probe& probe, const ObservationSource& observe) {
  const auto pass = [&]() -> Result<NativeStudioJpsCompilerProbe> {
    const auto stable = TRY(collect_stable_standalone_jps_observation(observe));
    return probe_exact_native_studio_jps_compiler_binding_from_observation(stable, project_root, studio_pid,
                                                                           studio_instance_id, probe);
  };
  for (int attempt = 1;; ++attempt) {
    auto outcome = pass();
    // Refusals are not sorted by cause, so a wrong project root also takes four passes and 75 ms
    // of pauses. An empty binding is a success and ends the loop at once.
    if (outcome || attempt == kPasses) return outcome;
    std::this_thread::sleep_for(kPassPause);
  }
}

}  // namespace velmora::headless_jps
