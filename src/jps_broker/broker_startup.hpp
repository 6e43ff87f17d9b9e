#pragma once
// The broker process's first stage, before it serves anyone: the Application name it serves,
// the project's broker lock held for the process's life, whatever a dead predecessor left
// settled, and the private endpoint (token and owner-only socket) published with the record of
// what the broker must remove when it ends. Blocking; failures are the process's error texts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_broker/broker_shutdown.hpp"
#include "jps_state/stale_recovery.hpp"
#include "platform/unique_fd.hpp"

namespace velmora::headless_jps {

inline constexpr std::string_view kBrokerApplicationInvalid = "headless JPS broker Application identity is invalid";
inline constexpr std::string_view kBrokerLockBlocked =
    "headless JPS broker is blocked by an exclusive Studio/Gradle ownership lease";

// Trimmed of surrounding white space; 1 to 256 bytes without a control character.
Result<std::string> trimmed_broker_application_name(std::string_view name);

// The project's broker lock, exclusive and never waited for.
Result<platform::UniqueFd> acquire_broker_lock(const BrokerPaths& paths);

struct PredecessorSettlement {
  bool artifacts_seen = false;          // socket, token, fence or marker before recovery
  bool stale_fence = false;             // a dead broker's fence was retired
  bool incomplete_shutdown = false;     // a shutdown marker survived a crash
  bool checkpoint_invalidated = false;  // so the watcher must rescan
};

// What a dead predecessor left: its fence and children retired, a surviving shutdown marker
// recovered, and the restart checkpoint invalidated unless it left nothing at all. The caller
// holds the broker lock.
Result<PredecessorSettlement> settle_broker_predecessor(const BrokerPaths& paths,
                                                        const std::filesystem::path& project_root,
                                                        const std::string& application,
                                                        const StaleRecoveryServices& services);

struct BrokerEndpoint {
  std::string token;
  platform::UniqueFd listener;  // listening, non-blocking
  PrivatePathIdentity socket;
  std::unique_ptr<BrokerCleanup> cleanup;
};

// An owned stale socket replaced, a fresh token written, the socket bound, listening and 0600,
// both identities captured. Once returned, dropping the endpoint removes socket and token.
Result<BrokerEndpoint> publish_broker_endpoint(const BrokerPaths& paths, const std::filesystem::path& project_root);

}  // namespace velmora::headless_jps
