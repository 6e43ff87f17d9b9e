/*
 * Takes a project from what the last broker left to a listening endpoint of this one. The
 * descriptor from acquire_broker_lock has to stay open while settle_broker_predecessor and
 * publish_broker_endpoint work, since closing it gives up the lock they rely on. Each function
 * returns its first error at once, and what must be removed later is handed on as a BrokerCleanup
 * inside the endpoint.
 */
#include "jps_broker/broker_startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "jps_state/broker_token.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "platform/unix_socket_address.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

VelmoraError failure(std::string text) { return VelmoraError::message(std::move(text)); }

}  // namespace

Result<std::string> trimmed_broker_application_name(std::string_view name) {
  name = text::trim(name);
  // The length is counted in bytes after trimming, so 256 bytes pass and 257 are refused, as is a
  // name of white space alone.
  if (name.empty() || name.size() > 256 || text::has_control_or_invalid(name)) {
    return failure(std::string(kBrokerApplicationInvalid));
  }
  return std::string(name);
}

Result<UniqueFd> acquire_broker_lock(const BrokerPaths& paths) {
  auto lock = open_private_lock_file(paths.lock_path);
  if (!lock) return std::unexpected(lock.error());
  int rc = 0;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which gets its own fixed text
    // below. A call interrupted by a signal is simply repeated.
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return failure(std::string(kBrokerLockBlocked));
    return failure("cannot acquire broker lock: " + os_error_text(errno));
  }
  return std::move(*lock);
}

Result<PredecessorSettlement> settle_broker_predecessor(const BrokerPaths& paths, const fs::path& project_root,
                                                        const std::string& application,
                                                        const StaleRecoveryServices& services) {
  PredecessorSettlement settled;
  // Looked up before the recovery, which may remove the very artifacts this records.
  settled.artifacts_seen = broker_ownership_artifacts_are_present(paths);
  auto stale = recover_stale_durable_broker_fence_under_lock(paths, project_root, application, services);
  if (!stale) return std::unexpected(stale.error());
  settled.stale_fence = *stale;
  // Fence first and marker second is also the order in which a shutdown clears them.
  auto marker = recover_incomplete_broker_shutdown_marker(paths, project_root);
  if (!marker) return std::unexpected(marker.error());
  settled.incomplete_shutdown = *marker;
  // The checkpoint is trusted only after a predecessor that removed every artifact it made.
  if (settled.artifacts_seen || settled.stale_fence || settled.incomplete_shutdown) {
    // One trace is enough: a lone leftover socket sets artifacts_seen while the other two stay
    // false, and the checkpoint is still invalidated.
    if (auto invalidated = invalidate_durable_restart_checkpoint_path(paths, project_root); !invalidated) {
      return std::unexpected(invalidated.error());
    }
    settled.checkpoint_invalidated = true;
  }
  return settled;
}

Result<BrokerEndpoint> publish_broker_endpoint(const BrokerPaths& paths, const fs::path& project_root) {
  if (auto stale = validate_or_remove_stale_socket(paths.socket_path); !stale) return std::unexpected(stale.error());
  auto token = write_broker_token(paths);
  if (!token) return std::unexpected(token.error());

  const auto address = platform::unix_socket_address(paths.socket_path);
  if (!address) return failure("cannot bind broker socket: " + address.error().text());
  // Non-blocking, so an accept with no client waiting returns instead of holding up the broker;
  // close-on-exec, so programs the broker starts do not inherit the listener.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return failure("cannot bind broker socket: " + os_error_text(errno));
  // The kernel names the process that listens as every peer's credential, so the broker
  // itself binds and listens.
  if (::bind(listener.get(), address->get(), address->length) != 0 || ::listen(listener.get(), 64) != 0) {
    return failure("cannot bind broker socket: " + os_error_text(errno));
  }
  // The socket directory is 0700, so no one else could connect before this tightens the
  // socket itself; the mode is what the identity check below and every client require.
  if (::chmod(paths.socket_path.c_str(), 0600) != 0) {
    return failure("cannot secure broker socket: " + os_error_text(errno));
  }
  // Can be taken only now that bind has created the entry. It is what later tells the broker's own
  // socket from one put in its place.
  auto socket = broker_socket_identity(paths.socket_path);
  if (!socket) return std::unexpected(socket.error());
  auto token_identity = private_path_identity(paths.token_path, "headless JPS token");
  if (!token_identity) return std::unexpected(token_identity.error());

  BrokerEndpoint endpoint;
  endpoint.token = std::move(*token);
  endpoint.listener = std::move(listener);
  endpoint.socket = *socket;
  // Made last, because it needs both identities. From here on, dropping the endpoint without a
  // synced removal triggers the cleanup's destructor.
  endpoint.cleanup = std::make_unique<BrokerCleanup>(paths, project_root, *socket, *token_identity);
  return endpoint;
}

}  // namespace velmora::headless_jps
