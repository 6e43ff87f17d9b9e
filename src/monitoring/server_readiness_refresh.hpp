#pragma once
// Re-proving a running server's login readiness on request (`refresh-server-readiness`).
//
// The refresh binds the one exact server instance that owns the Application's UI port, reuses
// a stamp still valid for it, or signs in through the server's login page under the readiness
// probe lock and records a new stamp only when neither the server instance nor the
// invalidation epoch changed meanwhile. Whenever the server it finds cannot carry a stamp, the
// Application's stamps are invalidated so that no stale "ready" survives.
//
// Everything that can go wrong in the login exchange is a `not_ready` report; only failures of
// the readiness store (lock, recorded check, epoch read, invalidation, record) and of process
// observation (binding, process lookup) are errors. A failed binding read or stamp record
// first invalidates, and then returns its own error (the invalidation's when that fails too).
//
// Blocking: process scans, the probe lock (see readiness_lock.hpp) and one login exchange
// bounded by the request's time-out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "rt/wait.hpp"

namespace velmora::monitoring {

inline constexpr std::string_view kServerReadinessRefreshSchema = "server_readiness_refresh.v1";
inline constexpr std::chrono::milliseconds kDefaultServerReadinessRefreshTimeout{5000};
inline constexpr std::chrono::milliseconds kMinimumServerReadinessRefreshTimeout{500};
inline constexpr std::chrono::milliseconds kMaximumServerReadinessRefreshTimeout{120'000};

// The login exchange's time-out for a `--timeout-ms` value: 5000 ms when absent, otherwise
// clamped to 500 ms .. 120000 ms.
std::chrono::milliseconds server_readiness_refresh_timeout(std::optional<std::uint64_t> timeout_ms);

struct ServerReadinessRefreshRequest {
  std::filesystem::path project_root;
  std::string application_name;
  std::optional<std::string> project_name;         // carried, not used
  std::optional<std::filesystem::path> state_dir;  // absent: the default readiness state directory
  std::chrono::milliseconds timeout = kDefaultServerReadinessRefreshTimeout;
};

enum class ServerReadinessRefreshStatus { Ready, NotReady, ServerNotRunning, TargetUnavailable };

// The app decodes all four; this command writes only NotRequested.
enum class ServerReadinessRefreshNotificationStatus { NotRequested, Sent, AlreadySent, Failed };

std::string_view wire_name(ServerReadinessRefreshStatus status);
std::string_view wire_name(ServerReadinessRefreshNotificationStatus status);

struct ServerReadinessRefreshReport {
  std::string schema_version{kServerReadinessRefreshSchema};
  std::string project_root;      // the request's root as display text
  std::string application_name;  // trimmed, as matched by the step that answered
  ServerReadinessRefreshStatus status = ServerReadinessRefreshStatus::TargetUnavailable;
  bool changed = false;  // a stamp was recorded or at least one removed
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> url;
  std::string message;
  ServerReadinessRefreshNotificationStatus notification_status = ServerReadinessRefreshNotificationStatus::NotRequested;
  std::optional<std::string> notification_error;  // left out of the JSON when absent
  std::optional<std::string> details;             // left out of the JSON when absent

  bool operator==(const ServerReadinessRefreshReport&) const = default;
};

// Members in field order; absent pid, port and url are null, absent notification_error and
// details are left out.
void to_json(nlohmann::ordered_json& out, const ServerReadinessRefreshReport& report);

// A stop request ends the login exchange early (a `not_ready` report) and any lock wait (an error).
Result<ServerReadinessRefreshReport> refresh_configured_server_readiness(
    const ServerReadinessRefreshRequest& request, const rt::Interrupt& interrupt = rt::Interrupt::none());

}  // namespace velmora::monitoring
