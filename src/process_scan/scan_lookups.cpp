/*
 * Answers questions about a project's servers and Studios by scanning once and then filtering what
 * the scan returned. The server lookups pass through one chain: lookup_request fills the request,
 * find_server runs it and hands the entries to the selection, and pid_of reduces the answer to a
 * pid. The readiness, Studio and termination lookups share the request builder but apply their own
 * filters, because each asks for different proof. No state is kept between calls, so two lookups
 * in a row may see different processes.
 */
#include "process_scan/scan_lookups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "paths/display.hpp"
#include "process_scan/path_key.hpp"
#include "process_scan/readiness_binding.hpp"
#include "process_scan/scan_snapshot.hpp"
#include "text/text.hpp"

namespace velmora::process_scan {
namespace {

namespace fs = std::filesystem;

// Selection and the ambiguity counts see only entries within this limit.
constexpr std::size_t kLookupLimit = 256;

bool is_high(const ProcessScanEntry& entry, ProcessScanKind kind) {
  return entry.kind == kind && entry.confidence == ProcessScanConfidence::high;
}

bool has_marker(const ProcessScanEntry& entry, std::string_view marker) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(),
                     [&](const ProcessScanEvidence& item) { return item.marker == marker; });
}

// Only the evidence side is trimmed here, so the caller must pass a name that is already trimmed.
// The comparison is whole and case-sensitive: a source of " shop " matches "shop", but "Shop" and
// "shop2" do not. One matching item is enough.
bool names_application(const ProcessScanEntry& entry, std::string_view trimmed_name) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(), [&](const ProcessScanEvidence& item) {
    return item.marker == "application_name" && text::trim(item.source) == trimmed_name;
  });
}

ProcessScanRequest lookup_request(const fs::path& project_root, std::optional<std::string_view> application_name) {
  ProcessScanRequest request;
  request.max_results = kLookupLimit;
  request.project_root = paths::display(project_root);
  if (application_name) request.application_name = std::string(*application_name);
  return request;
}

// The name is used twice: the request carries it to the scan, and the selection compares it with
// each entry's evidence.
Result<std::optional<ProcessScanEntry>> find_server(ProcessScanRequest request, std::string_view application_name) {
  const ProcessScanSnapshot snapshot = TRY(scan_processes(request));
  return select_configured_server_process_from_entries(snapshot.processes, application_name);
}

std::optional<std::uint32_t> pid_of(const std::optional<ProcessScanEntry>& entry) {
  if (!entry) return std::nullopt;
  return entry->pid;
}

}  // namespace

Result<std::optional<ProcessScanEntry>> select_configured_server_process_from_entries(
    const std::vector<ProcessScanEntry>& entries, std::string_view application_name) {
  const std::string_view wanted = text::trim(application_name);
  // These pointers refer into `entries`, which stays unchanged here; the chosen entry is copied on
  // return, so the result outlives the vector.
  std::vector<const ProcessScanEntry*> candidates;
  for (const ProcessScanEntry& entry : entries) {
    if (!is_high(entry, ProcessScanKind::zedorizid_server)) continue;
    if (!wanted.empty() && !names_application(entry, wanted)) continue;
    candidates.push_back(&entry);
  }
  if (candidates.empty()) return std::nullopt;
  // A lone candidate is accepted without UI port evidence. Ownership only breaks ties, so a server
  // whose port owner could not be proven is still found.
  if (candidates.size() == 1) return *candidates.front();
  std::vector<const ProcessScanEntry*> owners;
  for (const ProcessScanEntry* entry : candidates) {
    if (has_marker(*entry, "ui_port_owner")) owners.push_back(entry);
  }
  // No owner and several owners end in the same error, which counts candidates rather than owners:
  // three candidates of which two own a port are reported as 3.
  if (owners.size() == 1) return *owners.front();
  return VelmoraError::message(
      fmt::format("ambiguous configured server process for exact Application `{}`: {} matching processes and no unique "
                  "UI port owner",
                  application_name, candidates.size()));
}

Result<std::optional<ProcessScanEntry>> find_configured_server_process(const fs::path& project_root,
                                                                       std::string_view application_name) {
  return find_server(lookup_request(project_root, application_name), application_name);
}

Result<std::optional<std::uint32_t>> find_configured_server_process_id(const fs::path& project_root,
                                                                       std::string_view application_name) {
  return pid_of(TRY(find_configured_server_process(project_root, application_name)));
}

Result<std::optional<std::uint32_t>> find_configured_server_process_id_started_after(const fs::path& project_root,
                                                                                     std::string_view application_name,
                                                                                     std::uint64_t started_after) {
  ProcessScanRequest request = lookup_request(project_root, application_name);
  // The bound has to travel in the request because an entry carries no start time to filter on
  // later. It also keeps an older server of the same name from making the answer ambiguous.
  request.started_after = started_after;
  return pid_of(TRY(find_server(std::move(request), application_name)));
}

Result<std::optional<ConfiguredServerReadinessBinding>> configured_server_readiness_binding(
    const fs::path& project_root, std::string_view application_name,
    const std::optional<fs::path>& readiness_state_dir) {
  const std::string_view name = text::trim(application_name);
  // Blank means no answer here, unlike in the selection above, where it matches every Application;
  // returning now also saves the scan.
  if (name.empty()) return std::nullopt;
  ProcessScanRequest request = lookup_request(project_root, name);
  if (readiness_state_dir) request.readiness_state_dir = readiness_state_dir->native();
  const ProcessScanSnapshot snapshot = TRY(scan_processes(request));
  std::vector<ConfiguredServerReadinessBinding> bindings;
  for (const ProcessScanEntry& entry : snapshot.processes) {
    // Stricter than the server selection: even a single matching server is passed over unless it
    // has UI port evidence.
    if (!is_high(entry, ProcessScanKind::zedorizid_server) || !names_application(entry, name) ||
        !has_marker(entry, "ui_port_owner")) {
      continue;
    }
    // An owner that yields no binding is skipped and does not count as a rival, so two owners with
    // one binding between them still give that binding.
    if (auto binding = readiness_binding_from_entry(entry, name)) bindings.push_back(std::move(*binding));
  }
  if (bindings.empty()) return std::nullopt;
  if (bindings.size() == 1) return std::move(bindings.front());
  return VelmoraError::message(
      fmt::format("ambiguous readiness target for exact Application `{}`: {} UI-port-owning process instances", name,
                  bindings.size()));
}

Result<std::vector<ProcessScanEntry>> find_high_confidence_project_studio_processes(const fs::path& project_root) {
  const std::string root = paths::display(project_root);
  const ProcessScanSnapshot snapshot = TRY(scan_processes(lookup_request(project_root, std::nullopt)));
  std::vector<ProcessScanEntry> studios;
  for (const ProcessScanEntry& entry : snapshot.processes) {
    // An absent project hint compares unequal to any text, so such a Studio is left out.
    if (is_high(entry, ProcessScanKind::zedorizid_studio) && entry.project_hint == root) studios.push_back(entry);
  }
  return studios;
}

Result<std::vector<std::uint32_t>> find_high_confidence_project_studio_process_ids(const fs::path& project_root) {
  const auto studios = TRY(find_high_confidence_project_studio_processes(project_root));
  std::vector<std::uint32_t> pids;
  pids.reserve(studios.size());
  for (const ProcessScanEntry& entry : studios) pids.push_back(entry.pid);
  return pids;
}

Result<std::optional<ProcessScanEntry>> find_project_process_for_termination(
    const fs::path& project_root, std::optional<std::string_view> application_name, std::uint32_t pid) {
  // Both sides are compared as canonical keys, so a root given through a link can still match,
  // unlike in the Studio lookup. The scan gets the canonical root too.
  const fs::path canonical = canonicalize_process_hint_path(project_root);
  const std::string key = normalized_path_key(canonical);
  const ProcessScanSnapshot snapshot = TRY(scan_processes(lookup_request(canonical, application_name)));
  for (const ProcessScanEntry& entry : snapshot.processes) {
    // The pid is tested first, so the path key is worked out only for an entry of that pid. Kind
    // and confidence are not tested; the returned entry carries both.
    if (entry.pid == pid && entry.project_hint && canonical_path_key(fs::path(*entry.project_hint)) == key) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::process_scan
