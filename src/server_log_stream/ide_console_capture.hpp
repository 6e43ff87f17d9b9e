#pragma once
// The IDE console capture source: a server started from Studio whose console Studio saves to
// a private per-launch file named in the server's velmora.ide.console.output.file property.
// The file is bound only when the property is exactly one such private path, the file has
// one live writer that opened it for this launch, and that writer is the exact project
// Studio, itself an ancestor of the server. Also the Studio-ancestry proofs other sources use.
//
// Everything runs on the caller's thread; the writer wait blocks it (500 ms steps, at most
// 5 s). Every decision rests on snapshots of other processes (`/bin/ps`, the writer lookup,
// process instance ids), so identities are taken before and after each snapshot.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "ide/native_studio.hpp"
#include "logs/log_writer_proofs.hpp"
#include "process_scan/server_targets.hpp"

namespace velmora::server_log_stream {

inline constexpr std::string_view ide_console_capture_property = "velmora.ide.console.output.file";

struct StudioCaptureWriter {
  std::string studio_instance_id;
  std::uint32_t studio_pid = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const StudioCaptureWriter&, const StudioCaptureWriter&) = default;
};

struct StudioAncestor {
  std::uint32_t studio_pid = 0;
  std::string studio_instance_id;
  friend bool operator==(const StudioAncestor&, const StudioAncestor&) = default;
};

// "unbound_log_source: IDE console capture property is duplicate, malformed, or not the exact
// private path reserved for this project and Application".
VelmoraError invalid_ide_console_capture_property();

// The capture path the server's command line names: none without a mention of the property;
// the property error for a second mention or a value that is not this project's and
// Application's per-launch file (32 lower-case hex digits, ".log", properly delimited).
Result<std::optional<std::string>> extract_exact_ide_console_capture_path(std::string_view command_line,
                                                                          const std::filesystem::path& project_root,
                                                                          std::string_view application_name);

// The exact per-launch path validation; any failure is "unbound_log_source: IDE console
// capture is not the private path reserved for the exact Application".
Status validate_ide_console_capture_path(const std::filesystem::path& project_root, std::string_view application_name,
                                         const std::filesystem::path& path);

// The one writer pid of a capture lookup; none when nobody writes it.
Result<std::optional<std::uint32_t>> select_ide_console_capture_writer_pid(const logs::LsofWriterLookup& lookup);

// Whether the ancestor instance is a strict ancestor of the descendant instance, both still
// the given instances before and after one `ps` snapshot.
Result<bool> ide_capture_writer_is_stable_ancestor(std::uint32_t descendant_pid, std::string_view descendant_id,
                                                   std::uint32_t ancestor_pid, std::string_view ancestor_id);

// Proves the capture's writer: a private file, one current-generation writer (waited for up
// to 5 s; none when nobody writes it), the exact Studio of the project, an ancestor of the
// server, all unchanged across the proof.
Result<std::optional<StudioCaptureWriter>> resolve_exact_project_studio_capture_writer(
    const std::filesystem::path& project_root, std::uint32_t server_pid, std::string_view server_instance_id,
    const std::filesystem::path& capture_path, const ide::native_studio::Probe& probe);

// The Studio is still the project's exact Studio with that instance and an ancestor of the server.
Result<bool> ide_console_capture_writer_still_matches(const std::filesystem::path& project_root,
                                                      std::uint32_t studio_pid, std::string_view studio_instance_id,
                                                      std::uint32_t server_pid, std::string_view server_instance_id,
                                                      const ide::native_studio::Probe& probe);

// The one exact project Studio among the server's nearest 32 ancestors, proved a stable
// ancestor; none when there is none.
Result<std::optional<StudioAncestor>> exact_project_studio_ancestor(
    const std::filesystem::path& project_root, const process_scan::ConfiguredServerRuntimeProcess& server,
    const ide::native_studio::Probe& probe);

}  // namespace velmora::server_log_stream
