/*
 * Refines a list of already classified scan entries in place, using the rows, parents, identities
 * and start windows collected with them. Eight passes run in a fixed order and communicate through
 * the evidence markers and the server status on each entry: one pass records a fact and a later
 * one looks it up by its text. The first pass can remove entries; the others only annotate. Later
 * passes can withdraw readiness that earlier evidence suggested, and where a proof is incomplete
 * they mostly leave the entry alone instead of failing.
 */
#include "process_scan/scan_enrichment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>

#include "app_owned_log/launch_lifecycle.hpp"
#include "app_owned_log/per_launch_path.hpp"
#include "process_scan/exact_arguments.hpp"
#include "process_scan/instance_evidence.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/live_server_ports.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/primary_server.hpp"
#include "process_scan/readiness_binding.hpp"
#include "process_scan/row_filters.hpp"
#include "process_scan/server_classification.hpp"
#include "process_scan/studio_runtime.hpp"
#include "process_scan/vm_property.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;
using Strength = ProcessEvidenceStrength;
using Verdict = ide_build_activity::IdeBuildGuardVerdict;

// Markers are compared by exact text, so these spellings link the passes to each other and to the
// code that made the entries. The first two are read here but not added, so they must be present
// beforehand.
constexpr std::string_view kNativeStudioProfile = "native_studio_profile";
constexpr std::string_view kJpsBuildMain = "jps_build_main";
constexpr std::string_view kJpsIndeterminate = "jps_build_activity_indeterminate";
constexpr std::string_view kIdeLaunchOwner = "ide_launch_owner";
constexpr std::string_view kUiPortReady = "ui_port_ready";
constexpr std::string_view kStartupReady = "app_owned_startup_ready";
constexpr std::string_view kStartupFailure = "app_owned_startup_failure";
constexpr std::string_view kPrivateLaunchOutput = "exact private launch output";
// Bounds the parent walk, so a Studio more than 32 links above a server is not found.
constexpr std::size_t kMaxAncestorSteps = 32;

bool is_high(const ProcessScanEntry& entry, ProcessScanKind kind) {
  return entry.kind == kind && entry.confidence == ProcessScanConfidence::high;
}

bool has_marker(const ProcessScanEntry& entry, std::string_view marker) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(),
                     [&](const ProcessScanEvidence& item) { return item.marker == marker; });
}

// Ignores weaker items with the same marker; a readiness decision below depends on that
// difference.
bool has_strong_marker(const ProcessScanEntry& entry, std::string_view marker) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(), [&](const ProcessScanEvidence& item) {
    return item.marker == marker && item.strength == Strength::strong;
  });
}

// The pointer refers into the entry's evidence vector, so it must not be used after an item has
// been added or removed.
const ProcessScanEvidence* first_marker(const ProcessScanEntry& entry, std::string_view marker) {
  for (const ProcessScanEvidence& item : entry.evidence) {
    if (item.marker == marker) return &item;
  }
  return nullptr;
}

void remove_marker(ProcessScanEntry& entry, std::string_view marker) {
  std::erase_if(entry.evidence, [&](const ProcessScanEvidence& item) { return item.marker == marker; });
}

std::optional<std::string> verified_identity(const ScanEnrichmentInputs& inputs, std::uint32_t pid) {
  const auto found = inputs.verified_identities.find(pid);
  if (found == inputs.verified_identities.end()) return std::nullopt;
  return found->second;
}

// The project key of an entry's hint: its trimmed text canonicalised; nothing for a blank hint.
std::optional<std::string> hint_project_key(const ProcessScanEntry& entry) {
  // Two entries count as the same project when these keys are equal. A blank hint gives no key
  // rather than an empty one, so two entries without a project do not match each other.
  if (!entry.project_hint) return std::nullopt;
  const std::string_view hint = text::trim(*entry.project_hint);
  if (hint.empty()) return std::nullopt;
  return normalized_path_key(canonicalize_process_hint_path(fs::path(std::string(hint))));
}

std::string loopback_source(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// 1. A Studio entry whose native proof does not name the instance verified twice is dropped.
void filter_native_studio_identities(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  std::erase_if(entries, [&](const ProcessScanEntry& entry) {
    return has_marker(entry, kNativeStudioProfile) &&
           !native_studio_entry_matches_identity(entry, inputs.verified_identities);
  });
}

// 2.
void add_instance_ids(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  for (ProcessScanEntry& entry : entries) {
    // An entry that already names an instance keeps that item; the remaining ones are offered to
    // the evidence builder even when no verified identity exists for their pid.
    if (has_marker(entry, kProcessInstanceIdMarker)) continue;
    const auto evidence =
        process_instance_evidence(entry.kind, entry.confidence, entry.pid, verified_identity(inputs, entry.pid));
    if (evidence) entry.evidence.push_back(*evidence);
  }
}

// 3. One activity per project; each JPS helper gets the verdict for its own start window.
void add_jps_build_activity(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  std::map<std::uint32_t, std::optional<std::uint64_t>> start_times;
  // With a repeated pid, emplace keeps the start time of the first row.
  for (const ProcessRow& row : inputs.rows) start_times.emplace(row.pid, row.start_time_ms);

  struct Group {
    fs::path root;
    std::vector<std::size_t> members;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_by_key;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ProcessScanEntry& entry = entries[i];
    if (entry.kind != ProcessScanKind::ide_build_helper || !has_marker(entry, kJpsBuildMain)) continue;
    const std::string_view hint = entry.project_hint ? text::trim(*entry.project_hint) : std::string_view();
    if (hint.empty()) {
      push_process_evidence_if_missing(entry.evidence, kJpsIndeterminate, Strength::weak,
                                       "project root is unavailable");
      continue;
    }
    fs::path root = canonicalize_process_hint_path(fs::path(std::string(hint)));
    // A new key is given the current size of groups, which is the index its group gets in the next
    // step: the first project gets 0, the second 1. A known key ignores that value and returns its
    // old index, so helpers of one project share a single activity lookup.
    const auto [slot, fresh] = group_by_key.try_emplace(normalized_path_key(root), groups.size());
    if (fresh) groups.push_back(Group{std::move(root), {}});
    groups[slot->second].members.push_back(i);
  }

  for (const Group& group : groups) {
    const auto activity = inputs.activity_resolver ? inputs.activity_resolver(group.root) : nullptr;
    // Without an activity the helpers of this project gain no evidence at all, not even the
    // indeterminate marker.
    if (!activity) continue;
    std::vector<std::optional<ProcessStartWindow>> windows;
    windows.reserve(group.members.size());
    // Windows follow the order of members, so windows[k] belongs to members[k]. The list must be
    // complete before the first verdict, because every call receives the windows of all helpers in
    // the group.
    for (std::size_t member : group.members)
      windows.push_back(process_start_evidence(entries[member].pid, start_times));
    for (std::size_t k = 0; k < group.members.size(); ++k) {
      const Verdict verdict = activity->resolve_for_jps_process(windows[k], windows);
      ProcessScanEntry& entry = entries[group.members[k]];
      switch (verdict.state) {
        case Verdict::State::ActiveBuild:
          push_process_evidence_if_missing(entry.evidence, "jps_build_active", Strength::strong, verdict.reason);
          break;
        case Verdict::State::Idle:
          push_process_evidence_if_missing(entry.evidence, "jps_compile_server_idle", Strength::strong, verdict.reason);
          break;
        // An ended build is not recorded as idle: it gets the same weak item as an unknown state,
        // with the verdict's reason to tell them apart.
        case Verdict::State::EndedBuild:
        case Verdict::State::Indeterminate:
          push_process_evidence_if_missing(entry.evidence, kJpsIndeterminate, Strength::weak, verdict.reason);
          break;
      }
    }
  }
}

// 4.
void annotate_primary_servers(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  std::map<std::uint32_t, std::uint64_t> earliest;
  // Only the lower bound of each start window is passed on to the primary server pass.
  for (const auto& [pid, window] : inputs.start_windows) earliest.emplace(pid, window.earliest);
  annotate_primary_server_processes(entries, inputs.rows, inputs.verified_identities, earliest);
}

// 5. A server started from its own project's Studio: the nearest Studio ancestor decides.
void add_launch_ownership(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  std::map<std::uint32_t, std::string> studios;
  for (const ProcessScanEntry& entry : entries) {
    // A Studio can vouch for a server only with high confidence, a verified identity and a usable
    // project key.
    if (!is_high(entry, ProcessScanKind::zedorizid_studio) || !inputs.verified_identities.contains(entry.pid)) continue;
    if (auto key = hint_project_key(entry)) studios.emplace(entry.pid, std::move(*key));
  }
  for (ProcessScanEntry& entry : entries) {
    if (!is_high(entry, ProcessScanKind::zedorizid_server)) continue;
    // Removed before the checks, so an owner marker already on the entry survives only if this
    // walk proves it again.
    remove_marker(entry, kIdeLaunchOwner);
    if (!inputs.verified_identities.contains(entry.pid) || !server_entry_readiness_evidence(entry)) continue;
    const auto server_key = hint_project_key(entry);
    if (!server_key) continue;
    std::set<std::uint32_t> visited{entry.pid};
    std::uint32_t current = entry.pid;
    for (std::size_t step = 0; step < kMaxAncestorSteps; ++step) {
      const auto parent = inputs.parents.find(current);
      // The walk ends at an unknown parent, at pid 0, or at a pid seen before. With parents 10 ->
      // 20 and 20 -> 10, starting from 10, the second step finds 10 already visited and stops.
      if (parent == inputs.parents.end() || parent->second == 0 || !visited.insert(parent->second).second) break;
      current = parent->second;
      const auto studio = studios.find(current);
      if (studio == studios.end()) continue;
      if (studio->second == *server_key) {
        push_process_evidence_if_missing(entry.evidence, kIdeLaunchOwner, Strength::strong,
                                         fmt::format("same-project Zedorizid Studio ancestor PID {}", current));
      }
      // Stops even when the projects differ. If server 300 has parent 200, a recorded Studio of
      // another project, a matching Studio 100 above it is not considered.
      break;
    }
  }
}

const ProcessRow* row_of(const ScanEnrichmentInputs& inputs, std::uint32_t pid) {
  for (const ProcessRow& row : inputs.rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

// 6. The entry is exactly the configured server of its Application, the instance it names.
void add_exact_server_identity(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  if (inputs.verified_identities.empty()) return;
  for (ProcessScanEntry& entry : entries) {
    if (!is_high(entry, ProcessScanKind::zedorizid_server) || !entry.project_hint) continue;
    const ProcessScanEvidence* application = first_marker(entry, "application_name");
    if (!application) continue;
    const ProcessRow* row = row_of(inputs, entry.pid);
    const auto identity = verified_identity(inputs, entry.pid);
    if (!row || !identity) continue;
    // The selector must recognise this very row as the configured server for the project and
    // application name, so agreement on the project alone is not enough.
    const auto exact = select_exact_configured_server_runtime_process_from_row(fs::path(*entry.project_hint),
                                                                               application->source, *row, identity);
    if (!exact || !exact->process_instance_id) continue;
    const std::string& id = *exact->process_instance_id;
    // The selected id must also be on the entry as a strong instance item; otherwise the two could
    // describe different instances behind one pid.
    const bool named = std::any_of(entry.evidence.begin(), entry.evidence.end(), [&](const ProcessScanEvidence& item) {
      return item.marker == kProcessInstanceIdMarker && item.strength == Strength::strong && item.source == id;
    });
    if (named)
      push_process_evidence_if_missing(entry.evidence, "server_action_identity_verified", Strength::strong, id);
  }
}

std::optional<fs::path> state_dir_path(const ScanEnrichmentInputs& inputs) {
  if (!inputs.readiness_state_dir) return std::nullopt;
  return fs::path(*inputs.readiness_state_dir);
}

// 7.
void add_ui_readiness(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  const auto state_dir = state_dir_path(inputs);
  for (ProcessScanEntry& entry : entries) {
    if (!is_high(entry, ProcessScanKind::zedorizid_server) || !entry.server_port) continue;
    // Every qualifying server starts again as running with no port marker, so ready has to be
    // earned from the evidence of this pass.
    entry.server_status = ServerProcessStatus::running;
    remove_marker(entry, kUiPortReady);
    // Being launched from the project's own Studio is one route to ready, and needs the strong
    // owner marker from pass 5. The login check is the other route and is skipped when the first
    // succeeds.
    const bool launched_ready = server_entry_readiness_evidence(entry) && has_strong_marker(entry, kIdeLaunchOwner);
    if (launched_ready || server_entry_login_readiness_verified(state_dir, entry)) {
      entry.server_status = ServerProcessStatus::ready;
      push_process_evidence_if_missing(entry.evidence, kUiPortReady, Strength::medium,
                                       loopback_source(*entry.server_port));
    }
  }
}

// Reads the identity of the running process again rather than trusting the scan, because a pid can
// be reused after the rows were collected. The range check keeps the cast from turning a large pid
// negative.
bool same_live_instance(std::uint32_t pid, const std::string& id) {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto current = current_process_instance_id(static_cast<std::int32_t>(pid));
  return current && current->size() == 64 && *current == id;
}

// The outcome of one entry's private launch log, when every link from the process to the log
// is exact; nothing otherwise.
std::optional<app_owned_log::AppOwnedLaunchLifecycle> app_owned_launch_outcome(const ProcessScanEntry& entry,
                                                                               const ScanEnrichmentInputs& inputs,
                                                                               const std::string& identity) {
  const std::string id = opaque_process_instance_id(entry.pid, identity);
  // The id derived from the verified identity, the id on the entry and the id of the live process
  // must all agree before any arguments or log are read.
  if (id.size() != 64 || process_entry_instance_id(entry) != id || !same_live_instance(entry.pid, id)) {
    return std::nullopt;
  }
  const std::string_view hint = entry.project_hint ? text::trim(*entry.project_hint) : std::string_view();
  const ProcessScanEvidence* application_item = first_marker(entry, "application_name");
  const std::string_view application = application_item ? text::trim(application_item->source) : std::string_view();
  if (hint.empty() || application.empty()) return std::nullopt;
  // A missing row or a repeated pid leaves it unclear which process is meant.
  if (std::count_if(inputs.rows.begin(), inputs.rows.end(),
                    [&](const ProcessRow& row) { return row.pid == entry.pid; }) != 1) {
    return std::nullopt;
  }

  const auto arguments = exact_process_arguments(static_cast<std::int32_t>(entry.pid));
  if (!arguments) return std::nullopt;
  const auto launch_id = exact_vm_property(*arguments, "velmora.launch.id");
  if (!launch_id || !app_owned_log::is_valid_app_owned_launch_id(*launch_id)) return std::nullopt;

  std::error_code ec;
  // The error_code overload turns a missing or unreadable root into no outcome instead of an
  // exception.
  const fs::path root = fs::canonical(fs::path(std::string(hint)), ec);
  if (ec) return std::nullopt;
  const fs::path log = app_owned_log::app_owned_server_log_file_for_launch(root, application, *launch_id);
  const std::string& log_text = log.native();
  // The log path is computed from the root, application and launch id, and the process must name
  // that same path in its own arguments. A process cannot point this code at another file, and a
  // missing property counts as a mismatch.
  if (!text::is_valid_utf8(log_text) || exact_vm_property(*arguments, "velmora.launch.output.file") != log_text) {
    return std::nullopt;
  }
  // If another row names the same output file, the log cannot be attributed to this process alone.
  for (const ProcessRow& row : inputs.rows) {
    if (row.pid != entry.pid &&
        process_command_line_has_exact_vm_property(row.command, "velmora.launch.output.file", log_text)) {
      return std::nullopt;
    }
  }

  const auto outcome = app_owned_log::app_owned_server_launch_lifecycle(root, application, log);
  // Checked a second time because the process may have exited, and its pid been reused, while the
  // arguments and log were being read.
  if (!outcome || !same_live_instance(entry.pid, id)) return std::nullopt;
  return *outcome;
}

// 8. What the private launch output of a server the app started says overrides the port alone.
void add_app_owned_launches(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  if (inputs.verified_identities.empty()) return;
  const auto state_dir = state_dir_path(inputs);
  for (ProcessScanEntry& entry : entries) {
    if (!is_high(entry, ProcessScanKind::zedorizid_server) || !entry.server_port) continue;
    const auto identity = verified_identity(inputs, entry.pid);
    if (!identity) continue;
    const auto outcome = app_owned_launch_outcome(entry, inputs, *identity);
    // Without a proven log, the status from the readiness pass stands.
    if (!outcome) continue;
    switch (*outcome) {
      // A logged failure outweighs an open port: both ready markers go, even if the previous pass
      // had just set one.
      case app_owned_log::AppOwnedLaunchLifecycle::Failed:
        entry.server_status = ServerProcessStatus::failed;
        remove_marker(entry, kUiPortReady);
        remove_marker(entry, kStartupReady);
        push_process_evidence_if_missing(entry.evidence, kStartupFailure, Strength::strong, kPrivateLaunchOutput);
        break;
      case app_owned_log::AppOwnedLaunchLifecycle::Ready:
        // A ready log is not sufficient by itself. The entry must also own the exact UI port and
        // pass the login check; a Studio owner marker, which was enough in the previous pass, does
        // not replace either.
        if (process_entry_has_exact_ui_port_owner(entry.evidence, *entry.server_port) &&
            server_entry_login_readiness_verified(state_dir, entry)) {
          entry.server_status = ServerProcessStatus::ready;
          remove_marker(entry, kStartupFailure);
          push_process_evidence_if_missing(entry.evidence, kUiPortReady, Strength::medium,
                                           loopback_source(*entry.server_port));
          push_process_evidence_if_missing(entry.evidence, kStartupReady, Strength::strong, kPrivateLaunchOutput);
        } else {
          // Takes back a ready status given by the previous pass, and clears the startup markers
          // so that none contradicts running.
          entry.server_status = ServerProcessStatus::running;
          remove_marker(entry, kUiPortReady);
          remove_marker(entry, kStartupReady);
          remove_marker(entry, kStartupFailure);
        }
        break;
      case app_owned_log::AppOwnedLaunchLifecycle::Running:
        // The log has not settled the outcome, so status and markers stay as they are.
        break;
    }
  }
}

}  // namespace

// The order matters. Instance ids must exist before the server identity and launch log passes
// compare them, launch ownership must be settled before UI readiness relies on it, and the launch
// log comes last because it overrides the readiness status. Filtering first spares the later
// passes entries that would be dropped.
void enrich_process_scan_entries(std::vector<ProcessScanEntry>& entries, const ScanEnrichmentInputs& inputs) {
  filter_native_studio_identities(entries, inputs);
  add_instance_ids(entries, inputs);
  add_jps_build_activity(entries, inputs);
  annotate_primary_servers(entries, inputs);
  add_launch_ownership(entries, inputs);
  add_exact_server_identity(entries, inputs);
  add_ui_readiness(entries, inputs);
  add_app_owned_launches(entries, inputs);
}

}  // namespace velmora::process_scan
