#pragma once
// Invalidating a server's login readiness: what every change of what a login would meet
// (credentials, the Application's environment, port or VM arguments, a port reassignment)
// runs first, so no proof taken under the old settings is honoured again.
//
// Under the application lock of the project and Application (see readiness_lock.hpp, waited
// for at most kServerReadinessLockWaitLimit), the invalidation replaces the epoch with a fresh
// one (atomically, 0600), which alone makes every earlier stamp inert, then removes every
// regular "*.json" file of the state directory whose `project_root_key` is the project's key and
// whose `application_name` is exactly `application_name` (untrimmed): the stamps of every port
// and the other subsystems' markers that carry the same two members. Files of the user that
// cannot be read or parsed are skipped; a file already gone is not counted. The state directory
// is created when missing and must be the user's own (see readiness_directory.hpp).
//
// Fails with the I/O, refusal or lock time-out error of the step that failed; what was done
// before stays done. Synchronous; blocks the calling thread on the lock and in kernel calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::process_scan {

inline constexpr std::string_view kServerReadinessInvalidationSchema = "server_readiness_invalidation.v1";

struct ServerReadinessInvalidationReport {
  std::string schema_version{kServerReadinessInvalidationSchema};
  std::string project_root;  // as passed in, as display text, not canonicalised
  std::string application_name;
  std::uint64_t removed = 0;
};

// Keys in field order.
void to_json(nlohmann::ordered_json& out, const ServerReadinessInvalidationReport& report);

// `state_dir` absent: the default readiness state directory.
Result<ServerReadinessInvalidationReport> invalidate_server_login_readiness(
    const std::filesystem::path& project_root, std::string_view application_name,
    const std::optional<std::filesystem::path>& state_dir = std::nullopt);

}  // namespace velmora::process_scan
