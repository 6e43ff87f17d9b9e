#pragma once
// Where the per-user reservation registry lives and how its directory, lock file and
// registry file are checked, read and written.
//
// Registry directory: $HOME/Library/Application Support/Velmora/build-memory-admission (no
// other override), a real directory owned by the effective user with mode 0700. Beside the
// registry file "reservations.v1.json" lies "reservations.lock", an empty regular file with
// one link, mode 0600, owned by the effective user, which only carries the advisory lock.
//
// Two locks serialise every access (registry transactions take them in this order): the
// process-local lock of the canonical directory, shared by every store of this process that
// opened the same directory, and the exclusive flock on the lock file, which serialises
// engine processes. A process-local lock is poisoned when a thread holding it unwinds by an
// exception; a poisoned lock refuses every later use in this process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "build_memory_admission/records.hpp"
#include "error/result.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::build_memory_admission {

inline constexpr std::uint64_t kRegistryByteBound = 4194304;
inline constexpr std::string_view kRegistryLabel = "build-memory admission registry";
inline constexpr std::string_view kRegistryFileName = "reservations.v1.json";
inline constexpr std::string_view kLockFileName = "reservations.lock";
// How long a waiting transaction polls a held lock before it gives up (every 50 ms).
inline constexpr std::chrono::milliseconds kLockWaitBound{30000};
inline constexpr std::chrono::milliseconds kLockPollInterval{50};

// The process-local lock of one registry directory.
class ProcessLocalLock {
 public:
  std::timed_mutex mutex;
  // Set when a holder unwound by an exception; read and written only by the holder.
  bool poisoned = false;
};

struct AdmissionStore {
  std::filesystem::path directory;   // canonical registry directory
  std::filesystem::path state_path;  // directory / "reservations.v1.json"
  std::filesystem::path lock_path;   // directory / "reservations.lock"
  std::shared_ptr<ProcessLocalLock> process_lock;
  // The bound of the waiting lock form; shorter only in tests.
  std::chrono::milliseconds lock_wait_bound = kLockWaitBound;
};

// Opens the registry of the user named by HOME (creating the directory with its parents,
// narrowing its mode to 0700) and returns a store sharing this process's lock of that
// directory. Creates neither the registry file nor the lock file. Failures: "cannot resolve
// app-local build-memory state because HOME is unavailable", "app-local build-memory state
// environment path HOME must be absolute", "build-memory admission state directory `{}` must
// be a real directory", "... must be owned by the current user", the directory checks below,
// "build-memory admission lock registry is poisoned; refusing admission", or an Io error.
Result<std::shared_ptr<AdmissionStore>> open_app_local_admission_store();

// "build-memory admission state directory `{}` must remain a real directory" / "... must
// remain current-user-owned with mode 0700"; Io for a failed metadata read.
Status validate_private_state_directory(const std::filesystem::path& directory);
// Checks the directory, then opens (creating with mode 0600, never following a link) the
// lock file; "build-memory admission lock `{}` must be a regular non-symlink file" when the
// name holds something else.
Result<platform::UniqueFd> open_admission_lock_file(const std::filesystem::path& directory,
                                                    const std::filesystem::path& lock_path);
// Checks the directory, then the lock file against the descriptor: "build-memory admission
// lock `{}` must remain a regular non-symlink file" / "... must remain the same
// current-user-owned, single-linked mode-0600 file".
Status validate_admission_lock_file(const std::filesystem::path& directory, const std::filesystem::path& lock_path,
                                    int fd);

// The registry's bytes (at most 4194304, a confined private read), or none when absent.
Result<std::optional<std::string>> read_registry_bytes(const AdmissionStore& store);
// Validates, encodes and replaces the registry file, only while it still holds `expected`
// (none: still absent). "build-memory admission registry exceeds its encoded size bound"
// above 4194304 bytes. Returns the bytes written.
Result<std::string> write_state_file(const std::filesystem::path& directory, const std::filesystem::path& state_path,
                                     const std::optional<std::string>& expected, const AdmissionState& state);

// Removes the registry file's own temporaries (".reservations.v1.json.velmora-{pid}-{nanos}-{n}",
// n below 64) whose writer is proved gone: its pid absent or ended, or now held by a process that
// started after the name was made. Only under both locks, which every writer of the registry
// holds, so none of them is in flight. Removal failures are ignored; returns how many went.
std::size_t remove_dead_writer_temporaries(const std::filesystem::path& directory);

// A new random version-4 UUID in lowercase 8-4-4-4-12 form.
Result<std::string> random_uuid();
// Milliseconds since the Unix epoch: 0 before it, the largest u64 on overflow.
std::uint64_t unix_time_millis();

}  // namespace velmora::build_memory_admission
