#pragma once
// The two cross-process locks of one project and Application in the readiness state
// directory: the login-probe lock ("{application key}.login-probe.lock"), held for a whole
// login probe, and the readiness application lock ("{application key}.readiness.lock"), held
// while the epoch or the stamps change. A holder of the probe lock may take the application
// lock; nothing takes them in the opposite order.
//
// Taking a lock opens the state directory (creating it; see readiness_directory.hpp), opens or
// creates the lock file (0600, never through a link) and takes an exclusive flock, polled
// without blocking until the wait's limit: by default kServerReadinessLockWaitLimit, longer
// than the longest holder (a login probe runs up to 120 s). Running out is an Io error of kind
// timed_out, "timed out after {limit} waiting for the server readiness {login-probe|application}
// lock `{path}`"; a stop request or checkpoint ends the wait with kind interrupted. Blocks the
// calling thread while it waits. Lock files are never removed.
//
// A lock is released, and its file closed, when the holder drops it; the lock also ends with
// the process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error/result.hpp"
#include "platform/unique_fd.hpp"
#include "rt/wait.hpp"

namespace velmora::process_scan {

inline constexpr std::chrono::milliseconds kServerReadinessLockWaitLimit{180'000};

struct ServerReadinessLockWait {
  std::chrono::milliseconds limit = kServerReadinessLockWaitLimit;
  rt::Interrupt interrupt{};
};

// One exclusive flock on an open lock file; released on drop (a failed release is ignored).
class HeldReadinessLock {
 public:
  HeldReadinessLock() = default;
  explicit HeldReadinessLock(platform::UniqueFd file) noexcept : file_(std::move(file)) {}
  HeldReadinessLock(HeldReadinessLock&&) noexcept = default;
  HeldReadinessLock& operator=(HeldReadinessLock&& other) noexcept;
  ~HeldReadinessLock();

 private:
  void release() noexcept;
  platform::UniqueFd file_;
};

class ServerReadinessProbeLock {
 public:
  explicit ServerReadinessProbeLock(HeldReadinessLock held) noexcept : held_(std::move(held)) {}

 private:
  HeldReadinessLock held_;
};

class ServerReadinessApplicationLock {
 public:
  explicit ServerReadinessApplicationLock(HeldReadinessLock held) noexcept : held_(std::move(held)) {}

 private:
  HeldReadinessLock held_;
};

Result<ServerReadinessProbeLock> lock_server_readiness_probe(const std::optional<std::filesystem::path>& state_dir,
                                                             const std::filesystem::path& project_root,
                                                             std::string_view application_name,
                                                             const ServerReadinessLockWait& wait = {});

Result<ServerReadinessApplicationLock> lock_server_readiness_application(
    const std::optional<std::filesystem::path>& state_dir, const std::filesystem::path& project_root,
    std::string_view application_name, const ServerReadinessLockWait& wait = {});

// Module-internal: the application lock of an Application key in an already opened directory.
struct ServerReadinessStateDir;
Result<ServerReadinessApplicationLock> lock_server_readiness_application_in(const ServerReadinessStateDir& dir,
                                                                            std::string_view application_key,
                                                                            const ServerReadinessLockWait& wait = {});

}  // namespace velmora::process_scan
