#pragma once
// Which process is, right now, the configured server (or the Studio) of a project: each
// lookup runs exactly one process scan (at most 256 entries) with its own request and selects
// among the snapshot's entries. None of them signals or changes a process; a failing scan
// fails the lookup with the scan's error unchanged, and an ambiguous answer is an error rather
// than a guess. Blocking: the scan (see scan_snapshot.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// The high-confidence server entry of the Application (any Application when the trimmed name
// is blank). Several: the one that owns its UI port; otherwise fails with "ambiguous configured
// server process for exact Application `{name}`: {n} matching processes and no unique UI port
// owner".
Result<std::optional<ProcessScanEntry>> select_configured_server_process_from_entries(
    const std::vector<ProcessScanEntry>& entries, std::string_view application_name);

Result<std::optional<ProcessScanEntry>> find_configured_server_process(const std::filesystem::path& project_root,
                                                                       std::string_view application_name);
Result<std::optional<std::uint32_t>> find_configured_server_process_id(const std::filesystem::path& project_root,
                                                                       std::string_view application_name);
// Only processes known to start no earlier than `started_after` (ms since the epoch, the
// clock of the process rows): how a caller waits for the server it has just launched.
Result<std::optional<std::uint32_t>> find_configured_server_process_id_started_after(
    const std::filesystem::path& project_root, std::string_view application_name, std::uint64_t started_after);

// The readiness binding of the one UI-port-owning server instance of the Application (name
// trimmed; blank gives none). Two or more fail with "ambiguous readiness target for exact
// Application `{name}`: {n} UI-port-owning process instances".
Result<std::optional<ConfiguredServerReadinessBinding>> configured_server_readiness_binding(
    const std::filesystem::path& project_root, std::string_view application_name,
    const std::optional<std::filesystem::path>& readiness_state_dir);

// High-confidence Studio entries whose project hint is byte for byte the root's display text,
// in snapshot order (a root given through a link or with a trailing separator finds none).
Result<std::vector<ProcessScanEntry>> find_high_confidence_project_studio_processes(
    const std::filesystem::path& project_root);
Result<std::vector<std::uint32_t>> find_high_confidence_project_studio_process_ids(
    const std::filesystem::path& project_root);

// The entry of `pid` when it belongs to this project (same canonical path key); nothing for a
// process of another project or no entry.
Result<std::optional<ProcessScanEntry>> find_project_process_for_termination(
    const std::filesystem::path& project_root, std::optional<std::string_view> application_name, std::uint32_t pid);

}  // namespace velmora::process_scan
