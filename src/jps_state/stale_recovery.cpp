/*
 * Retires the claim that a dead broker left on a project, and describes the state of that claim
 * while it cannot be retired. The caller takes the broker lock first and holds it throughout the
 * recovery. The recovery then marks the fence as pending, observes the broker, settles its
 * recorded children, checks the recorded paths, restores the compiler preload and clears the fence
 * last. Because the fence goes last, a refusal at an earlier step leaves it for another attempt.
 * The status builders only read a fence, and the artifact checks only look at directory entries.
 */
#include "jps_state/stale_recovery.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "build_accelerator/fence.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/fence_handle.hpp"
#include "jps_state/owned_child_settlement.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "paths/display.hpp"
#include "rt/file_lock.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

VelmoraError recovery_refusal(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr std::string_view kRecoveryLockSubject = "durable headless JPS ownership-lock settlement";

// 0 when the entry exists, ENOENT when it does not, else the examination's error.
int examine(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

// Opens the lock file once and retries on the same descriptor. The caller must keep the returned
// descriptor for as long as it needs the lock.
Result<UniqueFd> acquire_durable_recovery_lock(const BrokerPaths& paths, const std::optional<fs::path>& cancel_marker,
                                               rt::Clock::time_point deadline) {
  UniqueFd lock = TRY(open_private_lock_file(paths.lock_path));
  for (;;) {
    // Checked before the first attempt too, so a request already cancelled or past its deadline is
    // refused even if the lock is free.
    TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kRecoveryLockSubject));
    const auto taken = rt::try_lock_exclusive(lock.get());
    // There are three outcomes: an error, a lock held elsewhere (false) and success (true). Only
    // false leads to another round.
    if (taken && *taken) return lock;
    // Asked again so that a cancellation or a passed deadline is reported ahead of a lock error,
    // and no pause begins after it.
    TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kRecoveryLockSubject));
    if (!taken) {
      return recovery_refusal("recovery_pending: cannot acquire durable broker recovery lock: " + taken.error().text());
    }
    // The pause ends at the deadline if that comes sooner: with 20 ms left it lasts 20 ms, not 50.
    // Nothing interrupts it, so a cancellation is noticed in the next round.
    const auto pause = rt::Deadline::after(std::chrono::milliseconds{50}).earliest(rt::Deadline::at(deadline));
    (void)rt::sleep_until(pause, rt::Interrupt::none());
  }
}

// Each step either succeeds or returns its refusal at once, except that both children are tried
// before their failures are reported. The order matters, because later steps rely on the broker
// being gone and its children settled.
Result<bool> recover_stale_durable_broker_fence_under_lock(const BrokerPaths& paths, const fs::path& project_root,
                                                           const std::optional<std::string>& expected_application,
                                                           const StaleRecoveryServices& services) {
  auto loaded = TRY(read_durable_broker_fence_snapshot(paths.fence_path, project_root));
  if (!loaded) return false;
  const auto handle = DurableBrokerFenceHandle::from_loaded(paths.fence_path, std::move(*loaded));
  const auto pending = [](DurableBrokerFence& fence) {
    fence.phase = DurableBrokerPhase::RecoveryPending;
    return ok();
  };
  // Written before anything is judged, so that each refusal below, even one for the wrong
  // application, leaves a fence that says recovery is pending.
  TRY(handle->update(pending));
  // This copy keeps the recorded processes for the steps below, whatever later updates do to the
  // stored fence.
  const DurableBrokerFence fence = TRY(handle->snapshot());
  if (expected_application && *expected_application != fence.application_name) {
    return recovery_refusal(
        fmt::format("recovery_pending: durable broker fence belongs to Application `{}` rather than `{}`",
                    fence.application_name, *expected_application));
  }
  // Only a broker that is absent lets the recovery go on. A reused PID or an unreadable identity
  // is refused just like a live broker.
  switch (observe_durable_process(fence.broker)) {
    case DurableProcessObservation::Current:
      return recovery_refusal(
          "recovery_pending: recorded broker process is still alive but its IPC endpoint is unavailable");
    case DurableProcessObservation::OtherInstance:
      return recovery_refusal("recovery_pending: recorded broker PID was reused by another process instance");
    case DurableProcessObservation::Uninspectable:
      return recovery_refusal("recovery_pending: recorded broker process identity cannot be inspected");
    case DurableProcessObservation::Absent:
      break;
  }
  // The builder is settled even when the controller could not be.
  std::optional<std::string> unsettled;
  // The entries point into the `fence` copy, which must outlive the loop. The controller is
  // settled before the builder.
  const std::pair<const std::optional<DurableProcessIdentity>*, std::string_view> children[] = {
      {&fence.controller, "JPS controller"}, {&fence.builder, "BuildMain"}};
  for (const auto& [child, label] : children) {
    if (!*child) continue;
    if (auto settled = settle_exact_durable_process(label, **child, services.bind, services.interrupt); !settled) {
      // Collects the reasons, so that if both children fail the refusal names both.
      unsettled = unsettled ? combine_reason(*unsettled, settled.error().text()) : settled.error().text();
    }
  }
  if (unsettled) return recovery_refusal(std::move(*unsettled));
  // Recorded only once both children are settled. If a later step refuses, the next attempt finds
  // no children in the fence and goes straight on to the path checks.
  TRY(handle->update([](DurableBrokerFence& settled) {
    settled.controller.reset();
    settled.builder.reset();
    settled.session_id.reset();
    settled.phase = DurableBrokerPhase::RecoveryPending;
    return ok();
  }));
  // Taken afresh so that the path check sees the fence as just written, without children or
  // session.
  const DurableBrokerFence settled = TRY(handle->snapshot());
  if (TRY(recovery_path_ownership::verify_for_retirement(settled))) {
    // The volume came back under a new device number, or the dead broker's Build created output
    // roots: the checkpoint no longer describes the outputs.
    TRY(services.ensure_no_other_jps_owner(project_root));
    // Reached only after the proof that no other owner exists; if that proof fails, the checkpoint
    // stays as it is.
    TRY(invalidate_durable_restart_checkpoint_path(paths, project_root));
  }
  // Done while the fence still exists: if restoring fails, the next recovery comes back to this
  // step.
  if (auto restored = build_accelerator::restore_compiler_preload_after_broker(project_root, false, paths.account_home); !restored) {
    return recovery_refusal("recovery_pending: cannot restore IDE compiler preload: " + restored.error().text());
  }
  TRY(handle->clear());
  return true;
}

// The base for each pending status: a failed phase and one warning, without an identity. With no
// event ordinal to offer, it asks for a rescan.
HeadlessJpsStatus malformed_fence_recovery_pending_status(const fs::path& project_root, std::string_view reason) {
  HeadlessJpsStatus status;
  status.project_root = project_root;
  status.phase = HeadlessJpsPhase::Failed;
  status.fs_needs_rescan = true;
  status.request_delivered = true;
  status.warnings = {fmt::format("recovery_pending: {}", reason)};
  return status;
}

HeadlessJpsStatus recovery_pending_status_from_fence(const DurableBrokerFence& fence, std::string_view reason) {
  // Starts from the base status, then adds the identity and replaces the rescan flag with the
  // recorded one.
  HeadlessJpsStatus status = malformed_fence_recovery_pending_status(fence.project_root, reason);
  HeadlessJpsIdentity identity;
  identity.product_build = fence.product_build;
  identity.capability_id = fence.capability_id;
  identity.jdk_version = fence.jdk_version;
  identity.generation_fingerprint = fence.generation_fingerprint;
  identity.request_kind = fence.request_kind;
  identity.scope_parameter_fingerprint = fence.scope_parameter_fingerprint;
  identity.request_fingerprint = fence.request_fingerprint;
  identity.application_name = fence.application_name;
  identity.ide_home = fence.ide_home;
  identity.java_executable = fence.java_executable;
  identity.compile_server_root = fence.compile_server.path;
  // After the recovery has settled the children the fence no longer names them, and both PIDs stay
  // unset.
  if (fence.controller) identity.controller_pid = fence.controller->pid;
  if (fence.builder) identity.builder_pid = fence.builder->pid;
  identity.session_id = fence.session_id;
  status.identity = std::move(identity);
  status.fs_needs_rescan = fence.fs_needs_rescan;
  // Ordinals are given only when the fence asks for no rescan. A recorded ordinal of 41 gives 42
  // as the next one.
  if (!fence.fs_needs_rescan) {
    status.fs_event_ordinal = fence.fs_event_ordinal;
    // At the largest value adding 1 would wrap to 0, so the next ordinal is left unset.
    if (fence.fs_event_ordinal < std::numeric_limits<std::uint64_t>::max()) {
      status.next_fs_event_ordinal = fence.fs_event_ordinal + 1;
    }
  }
  return status;
}

HeadlessJpsStatus recovery_pending_status_for_paths(const BrokerPaths& paths, const fs::path& project_root,
                                                    std::string_view reason) {
  // The result has two layers: an error means the fence could not be read, an empty optional that
  // there is none. Both give the base status with the cause added to the reason.
  const auto fence = read_durable_broker_fence(paths.fence_path, project_root);
  if (!fence) {
    return malformed_fence_recovery_pending_status(
        project_root, fmt::format("{}; durable ownership fence is unreadable: {}", reason, fence.error().text()));
  }
  if (!*fence) {
    return malformed_fence_recovery_pending_status(project_root,
                                                   fmt::format("{}; durable ownership fence is missing", reason));
  }
  return recovery_pending_status_from_fence((*fence)->fence, reason);
}

// Only a successful lstat counts as present. An entry that cannot be examined counts as absent
// here, whereas the check below refuses it, so use that one where absence must be proved.
bool broker_ownership_artifacts_are_present(const BrokerPaths& paths) {
  for (const fs::path* path : {&paths.token_path, &paths.socket_path, &paths.fence_path, &paths.shutdown_marker_path}) {
    if (examine(*path) == 0) return true;
  }
  return false;
}

Status require_broker_ownership_artifacts_absent(const BrokerPaths& paths) {
  // The array order decides which leftover is reported when there are several: the fence comes
  // first, the token last.
  const std::pair<const fs::path*, std::string_view> artifacts[] = {
      {&paths.fence_path, "durable ownership fence"},
      {&paths.shutdown_marker_path, "durable shutdown marker"},
      {&paths.socket_path, "broker socket"},
      {&paths.token_path, "broker token"}};
  for (const auto& [path, label] : artifacts) {
    const int error = examine(*path);
    if (error == 0) {
      return recovery_refusal(fmt::format("unresolved standalone JPS {} exists at `{}`", label, paths::display(*path)));
    }
    // Anything but ENOENT, such as a denied directory, leaves the question open and is refused.
    if (error != ENOENT) {
      return recovery_refusal(fmt::format("cannot verify standalone JPS {} absence at `{}`: {}", label,
                                          paths::display(*path), os_error_text(error)));
    }
  }
  return ok();
}

// The single-path form for use after a Stop: only ENOENT passes, and the messages say that the
// Stop left the artifact or that its cleanup could not be verified.
Status require_cleared_broker_artifact(const fs::path& path, std::string_view label) {
  const int error = examine(path);
  if (error == 0)
    return recovery_refusal(fmt::format("exact broker Stop left the durable {} artifact in place", label));
  if (error != ENOENT) {
    return recovery_refusal(
        fmt::format("cannot verify durable {} cleanup after exact broker Stop: {}", label, os_error_text(error)));
  }
  return ok();
}

}  // namespace velmora::headless_jps
