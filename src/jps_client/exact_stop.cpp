/*
 * Stops a project's broker and proves from its reply, its files and a fresh status that nothing of
 * it is left. The Stop is attempted inside the loop that waits for the spawn/run lock; the
 * ownership lock is taken next, and only under both are leftovers of a broker that did not end in
 * order cleaned up. The proof then takes over both locks, so the settled state stays guarded until
 * the holder consumes the proof. Cancellation and the deadline are asked again after the long
 * waits and once more before the proof is handed out.
 */
#include "jps_client/exact_stop.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

#include "build_accelerator/fence.hpp"
#include "jps_state/broker_log.hpp"
#include "paths/display.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/broker_transport.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/private_files.hpp"
#include "jps_state/process_settlement.hpp"
#include "jps_state/shutdown_marker.hpp"

namespace velmora::headless_jps {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

VelmoraError stop_error(std::string text) { return VelmoraError::message(std::move(text)); }

constexpr std::string_view kSettlement = "exact headless JPS broker settlement";
constexpr std::string_view kRecovery = "exact headless JPS broker recovery";
constexpr std::string_view kSpawnRun = "admitted headless JPS broker spawn/run settlement";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Gives `Some(4711)` for a process with pid 4711 and `None` for an absent one.
std::string pid_text(const std::optional<DurableProcessIdentity>& process) {
  return process ? fmt::format("Some({})", process->pid) : std::string("None");
}

// An identity may remain, for instance with its Application name, as long as it names no
// controller, builder or session.
bool identity_settled(const HeadlessJpsStatus& status) {
  return !status.identity ||
         (!status.identity->controller_pid && !status.identity->builder_pid && !status.identity->session_id);
}

// Checks that the status speaks of this root in the known schema and claims no readiness, fallback
// or delivery. The phase is left to the callers, because they accept different ones.
bool coherent_envelope(const HeadlessJpsStatus& status, const fs::path& root) {
  return status.schema_version == kStatusSchema && same_path_components(status.project_root, root) &&
         !status.fallback && !status.ready && !status.request_delivered;
}

// How long a broker must stay unreachable through its socket and token before it is stopped by
// its process identity instead. A broker on its way out removes both just before it ends, well
// within this.
constexpr auto kUnreachableBrokerGrace = std::chrono::seconds(2);
// How long a broker that holds the lock may be unreachable with a fence that cannot be read
// before the wait gives up with a clear failure.
constexpr auto kUnprovableBrokerLimit = std::chrono::seconds(5);

// What one Stop attempt came to, and where the broker's own endpoint failed it: its token
// missing or unreadable, or no exchange with its socket.
struct StopAttempt {
  // `none` means the endpoint worked, not that the Stop succeeded: a broker that answers with a
  // rejection gives an error in `result` together with `none`.
  enum class Failed : std::uint8_t { none, token, transport };
  // A status is the broker's reply, an empty optional means there was no token and so nothing was
  // sent, and an error holds the text of what went wrong.
  std::expected<std::optional<HeadlessJpsStatus>, std::string> result;
  Failed failed = Failed::none;
};

// One authenticated Stop of the broker that holds the spawn/run lock.
StopAttempt attempt_stop(const BrokerPaths& paths, const fs::path& root, rt::Clock::time_point deadline,
                         RestartCheckpointDisposition disposition) {
  // Looked at before reading so that a missing token can be told from an unreadable one: the first
  // is an ordinary empty result, the second an error. Both count as a token failure.
  struct stat st {};
  if (::lstat(paths.token_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {std::optional<HeadlessJpsStatus>{}, StopAttempt::Failed::token};
    return {std::unexpected("cannot inspect a late broker token while settling its spawn: " + os_error_text(errno)),
            StopAttempt::Failed::token};
  }
  auto token = read_broker_token(paths);
  if (!token) return {std::unexpected(token.error().text()), StopAttempt::Failed::token};
  BrokerWireRequest request;
  request.token = std::move(*token);
  request.body = BrokerWireRequest::Stop{disposition};
  auto reply = send_wire_request(paths, root, request, deadline);
  // Covers failures before and after the request was written, since this form of the call does not
  // tell them apart.
  if (!reply) return {std::unexpected(reply.error().text()), StopAttempt::Failed::transport};
  using R = BrokerWireResponse;
  // Leaves `failed` at its default, because any reply at all shows that the token and socket could
  // be used.
  if (auto* status = std::get_if<R::Status>(&reply->body)) return {std::optional(std::move(status->status))};
  if (auto* error = std::get_if<R::Error>(&reply->body)) {
    return {std::unexpected(fmt::format("late broker Stop was rejected (request_delivered={}): {}",
                                        bool_text(error->request_delivered), error->reason))};
  }
  // These replies belong to a Build request; they get a text of their own so that a mixed-up
  // exchange can be told from other unexpected replies.
  if (std::holds_alternative<R::BuildAdmissionWaiting>(reply->body) ||
      std::holds_alternative<R::BuildAdmissionClosed>(reply->body)) {
    return {std::unexpected("late broker Stop returned a Build admission response")};
  }
  return {std::unexpected("late broker Stop returned a non-status response")};
}

// The broker the fence names, while it still runs as that exact instance and the socket at its
// path is not the one the fence recorded (gone or replaced); with `token_failed`, whatever the
// socket. Nothing when the fence names no running broker; the fence's error when it cannot be
// read.
std::expected<std::optional<DurableProcessIdentity>, std::string> unreachable_fenced_broker(const BrokerPaths& paths,
                                                                                            const fs::path& root,
                                                                                            bool token_failed) {
  // Three results are kept apart: an unreadable fence is an error, an absent fence means no broker
  // is named, and a present one goes on to the process check.
  auto read = read_durable_broker_fence(paths.fence_path, root);
  if (!read) return std::unexpected(read.error().text());
  if (!*read) return std::nullopt;
  const DurableBrokerFence& fence = (*read)->fence;
  // A pid alone could by now belong to another process. Any observation other than Current yields
  // nothing, so the caller gets no process to stop by identity.
  if (observe_durable_process(fence.broker) != DurableProcessObservation::Current) return std::nullopt;
  if (token_failed) return fence.broker;
  struct stat st {};
  if (::lstat(paths.socket_path.c_str(), &st) != 0) {
    // Only a socket that is certainly gone counts; another lstat error says nothing about the
    // broker, so no process is named.
    if (errno == ENOENT) return fence.broker;
    return std::nullopt;
  }
  // Device and inode are compared together, because an inode number is unique only within its
  // device. A socket recreated at the same path normally differs and so counts as replaced.
  const bool recorded = S_ISSOCK(st.st_mode) && fence.broker_socket.device == static_cast<std::uint64_t>(st.st_dev) &&
                        fence.broker_socket.inode == static_cast<std::uint64_t>(st.st_ino);
  // The recorded socket is still in place, so the failed exchange counts as an ordinary one and
  // later passes try the Stop again.
  if (recorded) return std::nullopt;
  return fence.broker;
}

// The Stop attempt of the lock loop. A broker that no authenticated Stop can reach any more (its
// socket or token gone, replaced or damaged under it) would otherwise hold its lock until the
// Build's deadline: once that has lasted kUnreachableBrokerGrace, the broker the fence names is
// stopped through its exact process identity, and the loop's next pass takes the lock it left,
// so the dead broker's state is settled as after a crash.
class StopOrSettleUnreachable {
 public:
  StopOrSettleUnreachable(const BrokerPaths& paths, const fs::path& root, rt::Clock::time_point deadline,
                          RestartCheckpointDisposition disposition, const ExactProcessBinder& bind)
      : paths_(paths), root_(root), deadline_(deadline), disposition_(disposition), bind_(bind) {}

  // Runs once for each pass of the lock loop. An ordinary result resets both clocks through
  // settled_pass, while an unreachable broker keeps its clock running through pass until the grace
  // is over.
  std::expected<std::optional<HeadlessJpsStatus>, BrokerStopFailure> operator()() {
    StopAttempt attempt = attempt_stop(paths_, root_, deadline_, disposition_);
    // Without a binder no process can be stopped by identity, so the attempt's own result is all
    // this pass can give.
    if (!bind_ || attempt.failed == StopAttempt::Failed::none) return settled_pass(std::move(attempt.result));
    auto broker = unreachable_fenced_broker(paths_, root_, attempt.failed == StopAttempt::Failed::token);
    const rt::Clock::time_point now = rt::Clock::now();
    if (!broker) {
      // Neither the endpoint nor the fence proves anything: a clear failure soon, not at the deadline.
      if (!unprovable_since_) unprovable_since_ = now;
      // With the first unreadable fence at 0 s, a pass at 4.9 s still reports the attempt's own
      // result, and one at 5 s or later gives the combined failure below.
      if (now - *unprovable_since_ < kUnprovableBrokerLimit) return pass(std::move(attempt.result));
      return std::unexpected(BrokerStopFailure(
          fmt::format("the headless JPS broker of `{}` holds its spawn/run lock, but neither its socket and token "
                      "nor its fence can prove it: {}; its fence: {}",
                      paths::display(root_), failure_text(attempt.result), broker.error()),
          true));
    }
    // The fence could be read this time, so the limit for an unprovable broker starts afresh if it
    // fails again.
    unprovable_since_.reset();
    // No running broker is cut off from its endpoint, so there is nothing to stop and earlier
    // suspicion is dropped.
    if (!*broker) return settled_pass(std::move(attempt.result));
    // The clock belongs to one exact process. If broker A is unreachable from 0 s and the fence
    // names broker B at 1.5 s, B is not stopped before 3.5 s.
    if (!unreachable_since_ || unreachable_since_->first != **broker) unreachable_since_ = {**broker, now};
    if (now - unreachable_since_->second < kUnreachableBrokerGrace) return pass(std::move(attempt.result));
    // The identity goes through the binder, so the stop is aimed at the instance the fence
    // recorded and not merely at its pid.
    if (Status settled = settle_exact_durable_process("broker", **broker, bind_); !settled) {
      return std::unexpected(BrokerStopFailure(settled.error().text()));
    }
    // Still returns the failed attempt, not a success: the lock is taken by the loop itself on a
    // later pass.
    return pass(std::move(attempt.result));
  }

 private:
  // Called only after a token or transport failure, where the one result without an error is the
  // missing token.
  static std::string failure_text(const std::expected<std::optional<HeadlessJpsStatus>, std::string>& result) {
    return result ? std::string("no broker token") : result.error();
  }
  // Turns the attempt's result into the loop's type and leaves both clocks as they are.
  static std::expected<std::optional<HeadlessJpsStatus>, BrokerStopFailure> pass(
      std::expected<std::optional<HeadlessJpsStatus>, std::string> result) {
    if (!result) return std::unexpected(BrokerStopFailure(std::move(result.error())));
    return std::move(*result);
  }
  // Both clocks measure an unbroken run of bad passes, so one ordinary pass has to clear them;
  // otherwise two short outages far apart would add up to a full grace.
  std::expected<std::optional<HeadlessJpsStatus>, BrokerStopFailure> settled_pass(
      std::expected<std::optional<HeadlessJpsStatus>, std::string> result) {
    unreachable_since_.reset();
    unprovable_since_.reset();
    return pass(std::move(result));
  }

  // References to the caller's arguments, as are the root and the binder below, so this object
  // must not outlive the call that created it.
  const BrokerPaths& paths_;
  const fs::path& root_;
  rt::Clock::time_point deadline_;
  RestartCheckpointDisposition disposition_;
  const ExactProcessBinder& bind_;
  std::optional<std::pair<DurableProcessIdentity, rt::Clock::time_point>> unreachable_since_;
  std::optional<rt::Clock::time_point> unprovable_since_;
};

}  // namespace

// Consumes the proof and lets both locks go before returning, so the status describes the moment
// of the proof and may be outdated soon after.
HeadlessJpsStatus ExactBrokerStopSettlementProof::into_status() && {
  spawn_run_lock_.reset();
  ownership_lock_.reset();
  return std::move(status_);
}

// The one way out that keeps the exclusion: both locks move into the lease without being released
// in between.
HeadlessJpsExclusionLease ExactBrokerStopSettlementProof::into_exclusion_lease() && {
  return HeadlessJpsExclusionLease(status_.project_root, std::move(ownership_lock_), std::move(spawn_run_lock_));
}

// Gives up the locks and the proven status; the caller's reason is the only text that reaches the
// outcome.
HeadlessJpsBuildOutcome ExactBrokerStopSettlementProof::unavailable(std::string reason) && {
  spawn_run_lock_.reset();
  ownership_lock_.reset();
  return HeadlessJpsBuildOutcome::unavailable(std::move(reason), false);
}

Result<BrokerSpawnRunExclusion> stop_active_broker_and_acquire_spawn_run_exclusion(
    const BrokerPaths& paths, const fs::path& root, rt::Clock::time_point deadline,
    const std::optional<fs::path>& cancel_marker, RestartCheckpointDisposition disposition,
    const ExactProcessBinder& bind) {
  StopOrSettleUnreachable attempt(paths, root, deadline, disposition, bind);
  // Passed by reference because the object holds the two clocks; they have to carry over from one
  // pass of the lock loop to the next.
  return acquire_broker_spawn_run_exclusion_with(paths, cancel_marker, deadline, kSpawnRun, std::ref(attempt));
}

Result<BrokerStopSettlementExclusion> stop_broker_and_acquire_settlement_exclusion(
    rt::Clock::time_point deadline, const BrokerPaths& paths, const fs::path& root,
    const std::optional<fs::path>& cancel_marker, RestartCheckpointDisposition disposition,
    const ExactStopContext& context) {
  // Sampled before the Stop, since an orderly shutdown removes these files and the later decision
  // on the checkpoint needs to know they were there.
  const bool artifacts_before = broker_ownership_artifacts_are_present(paths);
  BrokerSpawnRunExclusion spawn_run =
      TRY(stop_active_broker_and_acquire_spawn_run_exclusion(paths, root, deadline, cancel_marker, disposition,
                                                             context.recovery.bind));
  // Taken only once the spawn/run lock is held. If it fails, the returned error also drops that
  // first lock.
  auto ownership = acquire_durable_recovery_lock(paths, cancel_marker, deadline);
  if (!ownership) return stop_error("exact broker Stop did not settle its ownership lock: " + ownership.error().text());
  // Waiting for two locks can use up the time, so the boundary is asked once more before files on
  // disk are changed.
  TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kRecovery));
  const bool artifacts_now = broker_ownership_artifacts_are_present(paths);
  // Cleanup is skipped only when the broker answered the Stop with a status and left no files. A
  // crashed broker gives no status, so it is cleaned up after even when no files are found.
  if (!spawn_run.last_status || artifacts_now) {
    // The broker did not shut down in order, or left something behind.
    const bool retired =
        TRY(recover_stale_durable_broker_fence_under_lock(paths, root, std::nullopt, context.recovery));
    // With no fence retired, the compiler preload is restored here by a separate call.
    if (!retired) {
      if (auto restored = build_accelerator::restore_compiler_preload_after_broker(root, false, paths.account_home); !restored) {
        std::string text = "cannot restore IDE compiler preload without a broker fence: " + restored.error().text();
        // The checkpoint is settled even though the restoration failed; a second failure is
        // appended, so the first cause stays at the front of the message.
        if (auto settled = invalidate_durable_restart_checkpoint_path(paths, root); !settled) {
          text += "; restart checkpoint invalidation after failed compiler-preload restoration also failed: " +
                  settled.error().text();
        }
        return stop_error(std::move(text));
      }
    }
    // Marker, socket and token are settled in turn and the first failure ends the work. Together
    // with the fence these are the files validate_exact_broker_stop_artifacts later requires to be
    // gone.
    TRY(recover_incomplete_broker_shutdown_marker(paths, root));
    TRY(validate_or_remove_stale_socket(paths.socket_path));
    TRY(remove_private_regular_file_if_present(paths.token_path, "settled headless JPS broker token"));
    // No checkpoint format is recognised in this engine, so settling it removes nothing; the
    // call stays where a forced or orphaned stop settles it.
    const bool forced = artifacts_now || artifacts_before || spawn_run.stop_attempted;
    // With another disposition the call is left out only when no files were seen before or after
    // and no Stop was attempted, meaning there was no broker to force.
    if (forced || disposition == RestartCheckpointDisposition::Invalidate) {
      TRY(invalidate_durable_restart_checkpoint_path(paths, root));
    }
  }
  TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kRecovery));
  // Filled by position: `log` carries the spawn/run lock and must therefore be moved along, or the
  // lock would end with this function.
  return BrokerStopSettlementExclusion{std::move(spawn_run.last_status), std::move(spawn_run.log),
                                       std::move(*ownership)};
}

// Judges the broker's own reply. Failed is accepted here, because a broker may report a failed
// state and still have nothing running; the status read afterwards is held to a stricter rule.
Status validate_broker_stop_response_for_settlement(const HeadlessJpsStatus& status, const fs::path& root) {
  const bool settled_phase = status.phase == HeadlessJpsPhase::Unavailable || status.phase == HeadlessJpsPhase::Cold ||
                             status.phase == HeadlessJpsPhase::Failed;
  if (!coherent_envelope(status, root) || !settled_phase || !identity_settled(status)) {
    return stop_error(fmt::format(
        "broker Stop response cannot enter exact settlement proof (phase {}, ready={}, request_delivered={})",
        diagnostic_name(status.phase), bool_text(status.ready), bool_text(status.request_delivered)));
  }
  return ok();
}

// Looks at the files themselves instead of relying on the reply. The fence comes first, as its
// phase and pids make the most useful message when something is left.
Status validate_exact_broker_stop_artifacts(const BrokerPaths& paths, const fs::path& root) {
  const auto fence = read_durable_broker_fence_snapshot(paths.fence_path, root);
  if (!fence) return stop_error("cannot verify durable broker fence cleanup after exact Stop: " + fence.error().text());
  if (*fence) {
    const DurableBrokerFence& left = (*fence)->fence;
    return stop_error(fmt::format("exact broker Stop left a {} durable ownership fence (controller={}, builder={})",
                                  diagnostic_name(left.phase), pid_text(left.controller), pid_text(left.builder)));
  }
  const auto marker = read_durable_broker_shutdown_marker(paths, root);
  if (!marker) {
    return stop_error("cannot verify durable broker shutdown-marker cleanup after exact Stop: " +
                      marker.error().text());
  }
  if (*marker) return stop_error("exact broker Stop left an incomplete durable shutdown marker");
  TRY(require_cleared_broker_artifact(paths.socket_path, "socket"));
  return require_cleared_broker_artifact(paths.token_path, "token");
}

Status validate_exact_broker_stop_status(const HeadlessJpsStatus& status, const fs::path& root) {
  // Failed is not accepted here: this status is read after cleanup, when a settled project can
  // only be Unavailable or Cold.
  const bool settled_phase = status.phase == HeadlessJpsPhase::Unavailable || status.phase == HeadlessJpsPhase::Cold;
  if (!coherent_envelope(status, root) || !settled_phase) {
    return stop_error(fmt::format(
        "exact broker Stop did not return a coherent settled status (phase {}, ready={}, request_delivered={})",
        diagnostic_name(status.phase), bool_text(status.ready), bool_text(status.request_delivered)));
  }
  if (!identity_settled(status))
    return stop_error("exact broker Stop retained a controller, BuildMain, or session identity");
  return ok();
}

// Each step relies on the one before: the paths need the canonical root, and the files and the
// status are checked only while both locks are held. On any error the locks go with the local
// exclusion.
Result<ExactBrokerStopSettlementProof> stop_and_prove_exact_broker_settlement_before(
    const fs::path& project_root, rt::Clock::time_point deadline, const std::optional<fs::path>& cancel_marker,
    RestartCheckpointDisposition disposition, const ExactStopContext& context) {
  TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSettlement));
  const fs::path root = TRY(canonical_directory(project_root, "headless JPS settlement root"));
  const BrokerPaths paths = TRY(broker_paths(root, context.account_home));
  BrokerStopSettlementExclusion exclusion =
      TRY(stop_broker_and_acquire_settlement_exclusion(deadline, paths, root, cancel_marker, disposition, context));
  // There is no reply when the broker was already gone or had to be stopped by identity; the file
  // and status checks then carry the proof alone.
  if (exclusion.stop_response) TRY(validate_broker_stop_response_for_settlement(*exclusion.stop_response, root));
  TRY(validate_exact_broker_stop_artifacts(paths, root));
  HeadlessJpsStatus status = inspect_headless_jps(root, context.account_home);
  TRY(validate_exact_broker_stop_status(status, root));
  // A cancel or deadline that arrived during the checks turns a finished proof into an error, so
  // the caller does not go on with work that is no longer wanted.
  TRY(require_headless_jps_wait_boundary(cancel_marker, deadline, kSettlement));
  return ExactBrokerStopSettlementProof(std::move(status), std::move(exclusion.spawn_run_lock),
                                        std::move(exclusion.ownership_lock));
}

// For callers with neither a deadline nor a cancel marker; the whole stop and proof share one
// limit of 210 s from now.
Result<ExactBrokerStopSettlementProof> stop_and_prove_exact_broker_settlement(const fs::path& project_root,
                                                                              RestartCheckpointDisposition disposition,
                                                                              const ExactStopContext& context) {
  return stop_and_prove_exact_broker_settlement_before(project_root, rt::Clock::now() + std::chrono::seconds{210},
                                                       std::nullopt, disposition, context);
}

// Has no error result: each failure becomes a recovery-pending status carrying its text. The first
// uses the path as given, because no canonical root exists yet; the later ones use the canonical
// root.
HeadlessJpsStatus stop_headless_jps_for_studio_inner(const fs::path& project_root, const ExactStopContext& context) {
  const auto root = canonical_directory(project_root, "headless JPS stop root");
  if (!root) return malformed_fence_recovery_pending_status(project_root, root.error().text());
  const auto paths = broker_paths(*root, context.account_home);
  if (!paths) return malformed_fence_recovery_pending_status(*root, paths.error().text());
  auto exclusion =
      stop_broker_and_acquire_settlement_exclusion(rt::Clock::now() + std::chrono::seconds{210}, *paths, *root,
                                                   std::nullopt, RestartCheckpointDisposition::Invalidate, context);
  if (!exclusion) return recovery_pending_status_for_paths(*paths, *root, exclusion.error().text());
  // The broker's own reply is preferred, and a fresh inspection stands in when there is none. Both
  // locks are held until the function returns.
  if (exclusion->stop_response) return std::move(*exclusion->stop_response);
  return inspect_headless_jps(*root, context.account_home);
}

}  // namespace velmora::headless_jps
