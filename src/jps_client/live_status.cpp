/*
 * Finds out what state a project's broker is in, from the strongest evidence to the weakest. A
 * live answer comes from one authenticated Status exchange, in a synchronous form and one with a
 * deadline, which share everything but the sending step. When that fails, the durable fence and
 * then the shutdown marker are consulted, and only if neither exists is a launch resolved to
 * describe a broker that is not preloaded. Two further checks serve broker startup: whether a
 * reported status is consistent with its preloading phase, and whether the spawned child has
 * exited.
 */
#include "jps_client/live_status.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>

#include "jps_state/broker_paths.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "jps_state/stale_recovery.hpp"
#include "process/child_wait.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;

// Only a Status reply yields a status. The visitor has one overload for each kind of reply and no
// catch-all, so a new kind added to the response body does not compile until it is classified
// here.
std::expected<HeadlessJpsStatus, std::string> broker_status_from_response(const BrokerWireResponse& response) {
  using R = BrokerWireResponse;
  struct Classify {
    std::expected<HeadlessJpsStatus, std::string> operator()(const R::Status& s) const { return s.status; }
    // The broker's own reason is passed on word for word.
    std::expected<HeadlessJpsStatus, std::string> operator()(const R::Error& e) const {
      return std::unexpected(e.reason);
    }
    // An admission reply does not answer a Status request, so it becomes an error and is not read
    // as a sign of a healthy broker.
    std::expected<HeadlessJpsStatus, std::string> operator()(const R::BuildAdmissionWaiting&) const {
      return std::unexpected("broker returned a Build admission response to Status");
    }
    std::expected<HeadlessJpsStatus, std::string> operator()(const R::BuildAdmissionClosed&) const {
      return std::unexpected("broker returned a Build admission response to Status");
    }
    std::expected<HeadlessJpsStatus, std::string> operator()(const R::ResidentMemory&) const {
      return std::unexpected("broker returned a non-status response to Status");
    }
    std::expected<HeadlessJpsStatus, std::string> operator()(const R::Build&) const {
      return std::unexpected("broker returned a non-status response to Status");
    }
  };
  return std::visit(Classify{}, response.body);
}

namespace {

// Both forms: fresh paths and token, one Status exchange through `send`, the reply classified.
template <typename Send>
std::expected<HeadlessJpsStatus, std::string> live_status_with(const fs::path& project_root,
                                                               const std::optional<fs::path>& account_home,
                                                               Send&& send) {
  const auto text = [](const VelmoraError& error) { return std::unexpected(error.text()); };
  const auto paths = broker_paths_without_state_directory_creation(project_root, account_home);
  if (!paths) return text(paths.error());
  // Comes before the token is read: if the state directory does not pass, no token is loaded and
  // nothing is sent.
  if (auto dir = ensure_private_directory(paths->state_directory); !dir) return text(dir.error());
  auto canonical = canonical_directory(project_root, "project root");
  if (!canonical) return text(canonical.error());
  auto token = read_broker_token(*paths);
  if (!token) return text(token.error());
  BrokerWireRequest request;
  request.token = std::move(*token);
  request.body = BrokerWireRequest::Status{};
  // The one step that differs between the two public forms. Its failure and an error reply from
  // the broker both end up as plain text, so callers cannot tell them apart by type.
  auto response = send(*paths, *canonical, request);
  if (!response) return text(response.error());
  return broker_status_from_response(*response);
}

}  // namespace

std::expected<HeadlessJpsStatus, std::string> live_broker_status(const fs::path& project_root,
                                                                 const std::optional<fs::path>& account_home) {
  return live_status_with(project_root, account_home, [](const auto& paths, const auto& root, const auto& request) {
    return send_wire_request_sync(paths, root, request);
  });
}

std::expected<HeadlessJpsStatus, std::string> live_broker_status_async(const fs::path& project_root,
                                                                       const std::optional<fs::path>& account_home,
                                                                       std::optional<rt::Clock::time_point> deadline) {
  // The deadline is a point in time, not a duration, so time spent on the directory and token
  // steps counts against it, though only the exchange is given it.
  return live_status_with(project_root, account_home,
                          [deadline](const auto& paths, const auto& root, const auto& request) {
                            return send_wire_request(paths, root, request, deadline);
                          });
}

// Accepts a status only if its flags fit its phase. The roots are compared as paths without being
// resolved, so the caller must pass the same spelling the broker reports: "/a/b/" does not equal
// "/a/b".
bool coherent_request_free_broker_status(const HeadlessJpsStatus& status, const fs::path& project_root) {
  if (status.schema_version != "headless_jps_status.v2" || status.project_root != project_root || status.fallback ||
      !status.fs_state_path) {
    return false;
  }
  // A first preload must have all three flags false; one that already claims to be healthy, for
  // instance, is rejected.
  if (status.phase == HeadlessJpsPhase::Preloading) {
    return !status.ready && !status.healthy && !status.request_delivered;
  }
  // A replacement must be healthy with a request delivered, yet not ready. The same flags under
  // Preloading would be rejected, and any other phase fails below.
  if (status.phase == HeadlessJpsPhase::ReplacementPreloading) {
    return !status.ready && status.healthy && status.request_delivered;
  }
  return false;
}

BrokerStartupLiveness inspect_broker_startup_liveness(const platform::SpawnedChild* child) {
  // Without a child handle there is no exit to observe, so this reports running and does not prove
  // that a broker exists.
  if (!child) return BrokerStillRunning{};
  siginfo_t info{};
  // WNOHANG keeps the check from blocking, and WNOWAIT leaves an exited child waitable, so that a
  // later wait can still collect its status. Without WNOWAIT this look would reap the child.
  if (::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return os_error_text(errno);
  }
  // With WNOHANG, waitid also returns 0 when nothing has exited; the process id left at zero is
  // what tells that case apart.
  if (info.si_pid == 0) return BrokerStillRunning{};
  return BrokerExited{process::raw_wait_status(info)};
}

// An empty optional means that neither a fence nor a marker exists. Records that cannot be read
// become a recovery-pending status, not an error; the error result comes only from `check_fence`.
Result<std::optional<HeadlessJpsStatus>> durable_records_status(
    const BrokerPaths& paths, const fs::path& project_root,
    const std::function<Status(const DurableBrokerFence& fence)>& check_fence) {
  using Found = std::optional<HeadlessJpsStatus>;
  const auto fence = read_durable_broker_fence_snapshot(paths.fence_path, project_root);
  // An unreadable fence must not pass for an absent one, since a broker may still own the project.
  if (!fence) {
    return Found(malformed_fence_recovery_pending_status(
        project_root, "durable broker ownership cannot be verified: " + fence.error().text()));
  }
  if (*fence) {
    // The check is optional and sees only a fence that was read successfully. If it fails, its
    // error replaces the status.
    if (check_fence) TRY(check_fence((*fence)->fence));
    return Found(recovery_pending_status_from_fence(
        (*fence)->fence, "durable broker ownership exists but authenticated IPC health is unavailable"));
  }
  // Reached only without a fence, so an existing fence takes precedence and the marker is then not
  // read.
  const auto marker = read_durable_broker_shutdown_marker(paths, project_root);
  if (!marker) {
    return Found(malformed_fence_recovery_pending_status(
        project_root, "durable broker shutdown marker cannot be verified: " + marker.error().text()));
  }
  // The marker's mere presence is enough. It shares the malformed-fence status, so only the reason
  // text distinguishes the cases.
  if (*marker) {
    return Found(malformed_fence_recovery_pending_status(
        project_root, "an incomplete clean-shutdown marker forbids restart checkpoint resume"));
  }
  return Found();
}

HeadlessJpsStatus inspect_headless_jps(const fs::path& project_root, const std::optional<fs::path>& account_home,
                                       LaunchModel& launch_model) {
  // The reason for a failed live exchange is dropped here; the records below decide what is
  // reported instead.
  if (auto live = live_broker_status(project_root, account_home)) return std::move(*live);
  const auto root = canonical_directory(project_root, "headless JPS inspection root");
  // Until the root is canonical, only the caller's spelling can be reported; later results carry
  // the canonical one.
  if (!root) return HeadlessJpsStatus::unavailable(project_root, root.error().text());
  const auto paths = broker_paths_without_state_directory_creation(*root, account_home);
  if (!paths) return HeadlessJpsStatus::unavailable(*root, paths.error().text());
  if (auto dir = ensure_private_directory(paths->state_directory); !dir) {
    return HeadlessJpsStatus::unavailable(*root, dir.error().text());
  }
  auto durable = durable_records_status(*paths, *root);
  if (!durable) return HeadlessJpsStatus::unavailable(*root, durable.error().text());
  // Any durable record ends the inspection, so no launch is resolved while ownership is unsettled.
  if (*durable) return std::move(**durable);
  // Passing neither IDE nor Application asks for the project's default selection.
  const auto launch = launch_model.discover_build_main_launch(*root, std::nullopt, std::nullopt);
  if (!launch) return HeadlessJpsStatus::unavailable(*root, launch.error().text());
  return status_for_launch(*launch, std::nullopt,
                           {fmt::format("compatible standalone JPS runtime {} was derived from project and IDE "
                                        "metadata, but its persistent broker is not preloaded yet",
                                        launch->product_build)});
}

}  // namespace velmora::headless_jps
