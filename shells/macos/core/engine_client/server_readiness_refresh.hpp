#pragma once
// Re-proving a running server's login readiness through the engine's `refresh-server-readiness`:
// its report ("server_readiness_refresh.v1") and the throttle that decides when a refresh starts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/decoding.hpp"

namespace velmora::mac {

enum class ServerReadinessRefreshStatus { ready, notReady, serverNotRunning, targetUnavailable };
enum class ServerReadinessNotificationStatus { notRequested, sent, alreadySent, failed };
std::string_view rawValue(ServerReadinessRefreshStatus status);
std::string_view rawValue(ServerReadinessNotificationStatus status);

struct ServerReadinessRefreshReport {
  std::string schemaVersion;
  std::string projectRoot;
  std::string applicationName;
  ServerReadinessRefreshStatus status = ServerReadinessRefreshStatus::notReady;
  bool changed = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::optional<std::string> url;
  std::string message;
  std::optional<std::string> details;
  std::optional<ServerReadinessNotificationStatus> notificationStatus;
  std::optional<std::string> notificationError;
  bool operator==(const ServerReadinessRefreshReport&) const = default;

  // The schema tag is not compared with any value.
  static Decoded<ServerReadinessRefreshReport> decode(const json::Value& value);
  // The same keys in the same order; absent optional fields are left out.
  std::string encode() const;
};

enum class ServerReadinessRefreshCadenceAction { start, skip };

namespace ServerReadinessRefreshCadencePolicy {
using Clock = std::chrono::system_clock;
// A last attempt less than `minimumInterval` (at least 0) seconds before `now`, or after it.
bool isThrottled(std::optional<Clock::time_point> lastAttempt, Clock::time_point now, double minimumInterval);
ServerReadinessRefreshCadenceAction action(bool hasActiveRefresh, bool hasExclusiveProofOwner,
                                           std::optional<Clock::time_point> lastAttempt, Clock::time_point now,
                                           double minimumInterval);
}  // namespace ServerReadinessRefreshCadencePolicy

}  // namespace velmora::mac
