/*
 * Implements the advisory file lock that keeps a broker's compiler work and a RAvuz run apart, and
 * the retention of a READY compiler under that lock. try_retain waits until the broker's live
 * status is READY, takes the gate exclusive, records what it found and has revalidate prove it.
 * The status is read before the lock is held, so only that final revalidate shows that the
 * recorded compiler is still there. revalidate compares live status, launch data and the durable
 * fence with the record, and changes none of them.
 */
#include "jps_broker/ravuz_guard.hpp"

#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "jps_state/exclusion_lease.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/fence_generation.hpp"
#include "jps_client/foreground_reclamation_status.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/private_files.hpp"
#include "rt/wait.hpp"

namespace velmora::headless_jps::ravuz_guard {
namespace {

constexpr std::string_view kGateLabel = "RAvuz/compiler gate";
constexpr auto kPreloadPoll = std::chrono::milliseconds(100);
constexpr auto kPermitPoll = std::chrono::milliseconds(50);

VelmoraError retain_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

// The sleep's result is dropped because both callers loop and check their wait boundary again
// before going on.
void pause_for(rt::Clock::duration pause) { (void)rt::sleep_until(rt::Deadline::after(pause), rt::Interrupt::none()); }

// The canonical path, or the system's error text.
Result<std::filesystem::path> canonical_or_text(const std::filesystem::path& path, std::string_view prefix) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return VelmoraError::message(std::string(prefix) + error.message());
  return canonical;
}

// Whether an optional recorded child is exactly the identity's pid: both absent, or both present
// with that pid.
bool same_child(const std::optional<DurableProcessIdentity>& child, const std::optional<std::uint32_t>& pid) {
  // With either side absent, the answer is true only if both are. A recorded pid 41 matches 41,
  // but neither 42 nor an absent pid.
  if (!child || !pid) return !child && !pid;
  return child->pid == *pid;
}

}  // namespace

std::filesystem::path gate_path(const BrokerPaths& paths) {
  return std::filesystem::path(paths.lock_path).replace_extension("ravuz.lock");
}

Permit& Permit::operator=(Permit&& other) noexcept {
  // Without the self-assignment test, unlock would give back the very lock being kept. For another
  // permit, the lock held here is released before the new one is taken over.
  if (this != &other) {
    unlock();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

Permit::~Permit() { unlock(); }

void Permit::unlock() noexcept {
  // Closing would release the lock as well; unlocking first gives it back even if another copy
  // of the descriptor were to linger. An unlock error changes nothing for the caller.
  if (file_) (void)::flock(file_.get(), LOCK_UN);
  // Leaves the descriptor empty, so a later unlock, such as the destructor's, does nothing.
  file_.reset();
}

Result<Gate> Gate::open(const BrokerPaths& paths) {
  std::filesystem::path path = gate_path(paths);
  auto file = TRY(open_private_lock_file(path));
  return Gate(std::move(path), std::move(file));
}

Result<std::optional<Permit>> Gate::try_permit(bool exclusive) const {
  // Checked before the path is opened again, since that open would create a new file if the gate's
  // own had been removed.
  TRY(validate_private_open_file(file_.get(), path_, kGateLabel));
  // A fresh open rather than a duplicate: duplicated descriptors share one flock lock, so two
  // permits made that way would not exclude each other.
  platform::UniqueFd file = TRY(open_private_lock_file(path_));
  int rc = 0;
  do {
    rc = ::flock(file.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, because building the message could overwrite errno.
    const int error = errno;
    if (error == EWOULDBLOCK) return std::optional<Permit>();
    return VelmoraError::message("cannot acquire RAvuz/compiler gate: " + os_error_text(error));
  }
  Permit permit(path_, std::move(file));
  // The path, the gate's file and the locked file must still be one file; a lock taken on a file
  // replaced in the meantime goes back at once (the permit's drop).
  TRY(validate_private_open_file(file_.get(), path_, kGateLabel));
  TRY(validate_private_open_file(permit.descriptor(), path_, kGateLabel));
  return std::optional<Permit>(std::move(permit));
}

bool eligible(const HeadlessJpsStatus& status) noexcept {
  // The presence of identity is tested before its fields are read. Callers rely on this too: they
  // dereference status.identity only after eligible has returned true.
  return status.compile_excluded_ravuz_supported && status.phase == HeadlessJpsPhase::Ready && status.ready &&
         status.healthy && !status.fallback && !status.request_delivered && status.identity &&
         status.identity->builder_pid && status.identity->controller_pid && status.identity->session_id;
}

Result<std::optional<RetainedRavuzBroker>> RetainedRavuzBroker::try_retain(const std::filesystem::path& project_root,
                                                                           std::string_view application,
                                                                           const std::filesystem::path& ravuz_java_home,
                                                                           rt::Clock::time_point deadline,
                                                                           RetentionSeams seams) {
  const BrokerPaths paths = TRY(broker_paths(project_root, seams.account_home));
  if (!TRY(read_durable_broker_fence(paths.fence_path, project_root))) return std::optional<RetainedRavuzBroker>();

  // Holds the endpoint seen in the first round; each later round must find the same one, so a
  // broker replaced during the wait is an error and not silently adopted.
  std::optional<ExpectedBrokerEndpoint> kept;
  HeadlessJpsStatus status;
  for (;;) {
    auto live = live_broker_status_for_foreground_reclamation(deadline, project_root, std::nullopt, seams.account_home);
    if (!live) return retain_error(live.error());
    const ExpectedBrokerEndpoint endpoint = TRY(expected_broker_endpoint(paths, project_root));
    if (!kept) {
      kept = endpoint;
    } else if (!(*kept == endpoint)) {
      return retain_error("compiler endpoint changed while RAvuz waited for preload");
    }
    status = std::move(*live);
    const bool preloading =
        status.phase == HeadlessJpsPhase::Preloading || status.phase == HeadlessJpsPhase::ReplacementPreloading;
    // Waiting makes sense only for a supported broker that is still preloading. The boundary check
    // comes before the pause, so an expired deadline ends the wait here.
    if (status.compile_excluded_ravuz_supported && !status.ready && !status.fallback && preloading) {
      TRY(require_headless_jps_wait_boundary(std::nullopt, deadline, "wait for RAvuz's READY compiler"));
      pause_for(kPreloadPoll);
      continue;
    }
    // Tested without regard to compile-excluded support, so a Building broker is an error even
    // when it could not have been retained anyway.
    if (status.phase == HeadlessJpsPhase::Building) {
      return retain_error("RAvuz cannot retain or stop an active compiler Build");
    }
    if (status.phase == HeadlessJpsPhase::Ready && status.compile_excluded_ravuz_supported) {
      if (!eligible(status)) return retain_error("RAvuz compiler READY status is incoherent");
      break;
    }
    // Reached by the remaining phases, by READY without support, and by a preloading status that
    // lacks support or already reports ready or fallback.
    return std::optional<RetainedRavuzBroker>();
  }

  // The gate is opened only once READY is seen. A broker holds it shared while preloading, so an
  // exclusive attempt would be refused until then.
  const Gate gate = TRY(Gate::open(paths));
  std::optional<Permit> permit;
  while (!permit) {
    TRY(require_headless_jps_wait_boundary(std::nullopt, deadline, "retain READY compiler for RAvuz"));
    permit = TRY(gate.try_permit(true));
    if (!permit) pause_for(kPermitPoll);
  }
  const std::filesystem::path java =
      TRY(canonical_or_text(ravuz_java_home / "bin/java", "cannot resolve RAvuz Java executable: "));
  // Both dereferences hold: the loop is left only after kept was set and eligible confirmed the
  // identity. The permit moves in here, so a failed revalidate below releases the lock as retained
  // is destroyed.
  RetainedRavuzBroker retained{std::move(*permit),       paths, *kept,           *status.identity, project_root,
                               std::string(application), java,  std::move(seams)};
  TRY(retained.revalidate());
  return std::optional<RetainedRavuzBroker>(std::move(retained));
}

Status RetainedRavuzBroker::revalidate() const {
  LaunchModel& model = seams.launch_model ? *seams.launch_model : engine_launch_model();
  BrokerSelectionChecks& checks = seams.selection_checks ? *seams.selection_checks : engine_broker_selection_checks();

  // The gate file and endpoint are checked here and again at the end, so a replacement during the
  // checks in between is caught as well.
  TRY(validate_private_open_file(permit.descriptor(), permit.path(), kGateLabel));
  const ExpectedBrokerEndpoint opening = TRY(expected_broker_endpoint(paths, project_root));
  if (!(opening == endpoint)) return retain_error("retained RAvuz compiler endpoint changed");
  auto status = live_broker_status(project_root, seams.account_home);
  if (!status) return retain_error(status.error());
  if (!eligible(*status) || !(*status->identity == identity)) {
    return retain_error("retained RAvuz compiler is no longer the exact request-free READY generation");
  }
  const LaunchStatusInputs launch = TRY(model.discover_build_main_launch_with_frozen_capability(
      project_root, identity.ide_home, application, std::nullopt));
  TRY(validate_status_launch_identity(*status, launch));
  TRY(checks.validate_fast_ready_broker_selection(*status, project_root, application, launch.ide_home));
  // A missing application name counts as a change, just like a different one.
  if (!identity.application_name || *identity.application_name != application) {
    return retain_error("retained RAvuz compiler Application/JDK changed");
  }
  // Resolved like the stored path, so two links to one Java executable compare equal.
  const std::filesystem::path java = TRY(canonical_or_text(launch.java_executable, ""));
  if (java != java_executable) return retain_error("retained RAvuz compiler Application/JDK changed");

  const auto read = TRY(read_durable_broker_fence(paths.fence_path, project_root));
  if (!read) return retain_error("retained RAvuz compiler lost its durable fence");
  const DurableBrokerFence& fence = read->fence;
  TRY(validate_durable_fence_generation(fence, launch));
  // The durable record must agree with the live identity on every point. Since eligible has
  // already required both pids, a fence that lacks its controller or builder fails in same_child.
  if (fence.phase != DurableBrokerPhase::Ready || fence.request_write_state != JpsRequestWriteState::NotAttempted ||
      !(fence.broker == endpoint.broker) || fence.application_name != application ||
      !same_child(fence.controller, identity.controller_pid) || !same_child(fence.builder, identity.builder_pid) ||
      fence.session_id != identity.session_id) {
    return retain_error("retained RAvuz compiler durable READY ownership changed");
  }
  TRY(verify_durable_fence_ownership(fence));
  TRY(validate_private_open_file(permit.descriptor(), permit.path(), kGateLabel));
  // Comparing with opening is enough, as opening was already found equal to the retained endpoint.
  const ExpectedBrokerEndpoint closing = TRY(expected_broker_endpoint(paths, project_root));
  if (!(closing == opening)) return retain_error("retained RAvuz compiler endpoint changed during validation");
  return ok();
}

}  // namespace velmora::headless_jps::ravuz_guard
