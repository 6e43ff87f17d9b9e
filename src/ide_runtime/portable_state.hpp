#pragma once
// Where portable runtime provisioning keeps its files and how an install run shows itself to
// other processes: the state directory (one folder per artifact with "status.json", the
// "cancel" marker and "install.lock") and the install root (activated runtimes and ".staging"),
// the guards every root and archive entry path passes, the install status record, the progress
// lines on standard error, the cancel marker and the install lock.
//
// Everything here runs on the caller's thread; only the lock waits (see below).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "ide_runtime/portable_artifact.hpp"
#include "ide_runtime/records.hpp"
#include "platform/unique_fd.hpp"
#include "rt/deadline.hpp"
#include "rt/wait.hpp"

namespace velmora::ide_runtime {

enum class PortableRuntimeInstallPhase { planned, downloading, verifying, staging, activating, installed, cancelled, failed };
std::string_view to_text(PortableRuntimeInstallPhase phase) noexcept;

struct PortableRuntimeInstallStatus {
  std::string schema_version;
  std::string artifact_id;
  PortableRuntimeInstallPhase phase = PortableRuntimeInstallPhase::planned;
  std::string message;
  std::uint64_t updated_at_unix_ms = 0;
  std::optional<std::string> install_path;
  std::optional<std::string> staging_path;
  std::optional<RuntimeCandidate> runtime_candidate;
  std::optional<std::string> error;
  bool cancelled = false;

  bool operator==(const PortableRuntimeInstallStatus&) const = default;
};

// The record as "status.json" holds it (indented) or as a command prints it.
nlohmann::ordered_json to_json(const PortableRuntimeInstallStatus& status);
std::string to_json_text(const PortableRuntimeInstallStatus& status, bool pretty);
// Strict read: the five leading keys required, `cancelled` false when missing, unknown keys skipped.
Result<PortableRuntimeInstallStatus> read_portable_runtime_status(std::string_view text);

// HOME/Library/Caches/Velmora/portable-toolchains and the install root for HOME; nothing when
// HOME is unset or empty.
std::optional<std::filesystem::path> default_portable_toolchain_state_dir();
std::optional<std::filesystem::path> default_portable_toolchain_install_root();
// The explicit path, else the default; either must pass validate_portable_runtime_root.
Result<std::filesystem::path> resolve_portable_state_dir(const std::optional<std::filesystem::path>& explicit_path);
Result<std::filesystem::path> resolve_portable_install_root(const std::optional<std::filesystem::path>& explicit_path);
// Refuses an empty path, the filesystem root, HOME and HOME/.jdks, the system toolchain
// directories and an existing path that is not itself a directory.
Status validate_portable_runtime_root(const std::filesystem::path& root);

Result<std::filesystem::path> portable_runtime_status_path(const std::filesystem::path& state_dir,
                                                           std::string_view artifact_id);
Result<std::filesystem::path> portable_runtime_cancel_path(const std::filesystem::path& state_dir,
                                                           std::string_view artifact_id);
Result<std::filesystem::path> portable_runtime_install_path(const std::filesystem::path& install_root,
                                                            std::string_view artifact_id);

// An archive entry path as plain relative names ("." dropped); absolute, escaping and empty
// paths fail.
Result<std::filesystem::path> safe_relative_path(std::string_view entry);

PortableRuntimeInstallStatus portable_runtime_status_value(std::string_view artifact_id,
                                                           PortableRuntimeInstallPhase phase, std::string message,
                                                           std::optional<std::string> install_path,
                                                           std::optional<std::string> staging_path,
                                                           std::optional<RuntimeCandidate> runtime_candidate,
                                                           bool cancelled, std::optional<std::string> error);
// Replaces the artifact's "status.json" by one rename of a temporary file beside it.
Status write_portable_runtime_status(const std::filesystem::path& state_dir, std::string_view artifact_id,
                                     const PortableRuntimeInstallStatus& status);

// Progress lines "VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON:{...}" on standard error, only when
// VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON is 1, on, yes or true. Never fails.
inline constexpr std::string_view kPortableRuntimeProgressPrefix = "VELMORA_PORTABLE_RUNTIME_PROGRESS_JSON:";
bool portable_runtime_progress_enabled();
// The line's text without prefix and newline (for the writer and its tests).
std::string portable_runtime_progress_json(PortableRuntimeInstallPhase phase, std::string_view message,
                                           std::string_view runtime_name, std::optional<std::uint64_t> current,
                                           std::optional<std::uint64_t> total);
void emit_portable_runtime_progress(PortableRuntimeInstallPhase phase, std::string_view message,
                                    std::string_view runtime_name, std::optional<std::uint64_t> current,
                                    std::optional<std::uint64_t> total);
std::optional<std::uint8_t> portable_runtime_progress_percent(std::optional<std::uint64_t> current,
                                                              std::optional<std::uint64_t> total);
std::string portable_runtime_progress_name(const PortableRuntimeArtifact& artifact);

// "portable runtime install was cancelled" while the artifact's cancel marker exists.
Status fail_if_portable_runtime_cancelled(const std::filesystem::path& state_dir, std::string_view artifact_id);
bool portable_runtime_cancel_requested(const std::filesystem::path& state_dir, std::string_view artifact_id);
// Writes the marker ("cancelled\n"), creating its directory.
Status write_portable_runtime_cancel_marker(const std::filesystem::path& state_dir, std::string_view artifact_id);
// Whether an install of the artifact holds its "install.lock" now (false when there is none).
Result<bool> portable_runtime_install_running(const std::filesystem::path& state_dir, std::string_view artifact_id);

// The artifact's "install.lock", held exclusively (flock) while the returned descriptor is open.
// A held lock is tried again every 100 ms until `deadline` (then "portable runtime install of
// `{}` is still locked by another install") or the interrupt (an interrupted wait fails with
// "portable runtime install lock wait was interrupted").
inline constexpr std::chrono::seconds kPortableRuntimeLockWait{3600};
Result<platform::UniqueFd> acquire_portable_runtime_install_lock(
    const std::filesystem::path& state_dir, std::string_view artifact_id,
    rt::Deadline deadline = rt::Deadline::after(kPortableRuntimeLockWait),
    const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::ide_runtime
