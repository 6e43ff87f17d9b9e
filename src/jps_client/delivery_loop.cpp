/*
 * Polls the broker's status until it reports READY, then reads its token and sends the Build; a
 * waiting admission sends control back to the top of the loop, while a final outcome is returned
 * as it is. Little is carried from pass to pass: the wait reason, the last reclamation diagnostic
 * and the time the next reclamation is due. Cancellation and the deadline leave through
 * boundary_outcome, failures through stop_and_report, and both release the spawn handle before
 * they act. The caller's thread is blocked throughout.
 */
#include "jps_client/delivery_loop.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include <cerrno>

#include "jps_client/broker_delivery.hpp"
#include "jps_state/broker_token.hpp"
#include "jps_client/fallback_authority.hpp"
#include "jps_client/live_status.hpp"
#include "jps_state/private_files.hpp"
#include "rt/wait.hpp"
#include "text/text.hpp"

namespace velmora::headless_jps {

namespace {

using namespace std::chrono_literals;
using Phase = HeadlessJpsPhase;

// Applies only when the caller gives no deadline; otherwise the startup deadline equals the
// caller's, with no separate startup limit.
constexpr auto kStartupWithoutDeadline = 210s;
constexpr auto kReadinessBackoff = 200ms;
constexpr auto kReclamationRetry = 500ms;
// Bounds how late a cancel is noticed during a sleep: a 200 ms backoff is cut into 50 ms pieces
// with a boundary check before each.
constexpr auto kBoundaryTick = 50ms;

// The wording for one place where the boundary is asked: a whole sentence for a cancel, and a
// phrase for the deadline that says what was going on.
struct Checkpoint {
  std::string_view cancel_text;
  std::string_view deadline_context;
};
// Shared by kR1, kR2 and kR4, so a cancel reads the same in all three; only their deadline phrases
// differ.
constexpr std::string_view kWaitingCancel =
    "Build was cancelled while waiting for the standalone JPS broker to become READY.";
constexpr Checkpoint kR1{kWaitingCancel, "while waiting for the standalone JPS broker to become READY"};
constexpr Checkpoint kR2{kWaitingCancel, "during standalone JPS readiness probing"};
constexpr Checkpoint kR3{"Build was cancelled during foreground broker-memory reclamation.",
                         "during foreground broker-memory reclamation"};
constexpr Checkpoint kR4{kWaitingCancel, "during standalone JPS readiness backoff"};
constexpr Checkpoint kR5{"Build was cancelled at the standalone JPS startup deadline.",
                         "while waiting for the standalone JPS broker startup deadline"};
constexpr Checkpoint kR6{"Build was cancelled when the standalone JPS broker became READY.",
                         "when the standalone JPS broker became READY"};
constexpr Checkpoint kR7{"Build was cancelled immediately before standalone JPS request delivery.",
                         "immediately before standalone JPS request delivery"};
constexpr Checkpoint kR8{"Build was cancelled while waiting to reacquire standalone JPS memory.",
                         "while waiting to reacquire standalone JPS memory"};

}  // namespace

HeadlessJpsBuildOutcome wait_for_ready_broker_and_deliver(ReadinessInputs in, std::optional<SpawnedBroker>& spawned,
                                                          const ExactStopContext& context) {
  const auto started = rt::Clock::now();
  const auto startup_deadline = in.deadline.value_or(started + kStartupWithoutDeadline);
  const auto& cancel = in.request.cancel_file;
  // The broker trims the Application it is started for; a READY identity names it so.
  const std::string_view application = text::trim(in.request.application_name);
  ForegroundMemoryWaitDiagnostic wait_diagnostic(in.slot);
  // Starts as already due, so the first pass that finds the broker preloading reclaims without
  // waiting 500 ms.
  auto next_reclamation = started;
  // Once set it stays set for the rest of the call, so a later pass that finds the broker neither
  // READY nor preloading may still reclaim.
  bool memory_wait = false;
  std::optional<std::string> reclamation_diagnostic;
  const auto boundary_outcome = [&](const ForegroundJpsBoundaryStop& stop, const Checkpoint& at) {
    release_client_spawn_run_handle_before_stop(spawned);
    return foreground_jps_boundary_outcome(stop, in.deadline, in.root, at.cancel_text, at.deadline_context, in.slot,
                                           context);
  };
  // Stops the broker exactly and reports why nothing was delivered.
  const auto stop_and_report = [&](std::string reason) {
    release_client_spawn_run_handle_before_stop(spawned);
    return unavailable_after_exact_broker_stop_before(std::move(reason), in.deadline, in.root, cancel, in.slot,
                                                      context);
  };
  const auto spawn_log = [&] { return spawned_broker_log_diagnostic(in.paths, spawned); };
  // Sleeps until `until`, asking the boundary every tick.
  const auto pause_until = [&](rt::Clock::time_point until) -> std::optional<ForegroundJpsBoundaryStop> {
    // The boundary is asked before the clock is compared, so even an `until` that has already
    // passed gets one check.
    for (;;) {
      if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return stop;
      const auto now = rt::Clock::now();
      if (now >= until) return std::nullopt;
      auto tick = std::min<rt::Clock::time_point>(until, now + kBoundaryTick);
      // Without this cut a deadline 10 ms away would be noticed only after the full 50 ms tick.
      if (in.deadline) tick = std::min(tick, *in.deadline);
      (void)rt::sleep_until(rt::Deadline::at(tick), rt::Interrupt::none());
    }
  };
  const auto continue_with = [&](const ReclamationContinuation& step) {
    // A new diagnostic wins over the clear flag; when the step brings neither, the older text
    // stays for the timeout message.
    if (step.diagnostic) {
      reclamation_diagnostic = step.diagnostic;
    } else if (step.clear_diagnostic) {
      reclamation_diagnostic.reset();
    }
    next_reclamation = step.retry_at_once ? rt::Clock::now() : rt::Clock::now() + kReclamationRetry;
  };

  for (;;) {
    if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR1);
    // A reused broker has no child process here, so null is passed and its state is learned from
    // the status probe instead.
    const auto liveness = inspect_broker_startup_liveness(spawned ? &spawned->child : nullptr);
    if (const auto* error = std::get_if<std::string>(&liveness)) {
      return stop_and_report("cannot inspect persistent JPS broker: " + *error);
    }
    if (const auto* exited = std::get_if<BrokerExited>(&liveness)) {
      return stop_and_report(broker_exited_before_ready_text(exited->wait_status, spawn_log()));
    }
    std::optional<HeadlessJpsStatus> status = std::move(in.carried_status);
    // Moving from an optional leaves it engaged, so without this reset the second pass would take
    // a moved-from status for a real one and skip the probe.
    in.carried_status.reset();
    if (!status) {
      // The probe is bounded by its own time-outs and cut at the deadline; the boundary is asked
      // on both sides of it.
      if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR2);
      auto live = live_broker_status_async(in.root, context.account_home, in.deadline);
      if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR2);
      // A failed probe is not an error: the status stays empty, which counts as not READY, and the
      // pass goes on to the backoff.
      if (live) status = std::move(*live);
    }
    bool ready = false;
    bool preloading = false;
    if (status) {
      if (status->phase == Phase::Unavailable || status->phase == Phase::Stopping || status->phase == Phase::Failed) {
        return stop_and_report(status->warnings.empty() ? "persistent JPS broker is not healthy"
                                                        : status->warnings.front());
      }
      // The phase alone is not enough; a Ready phase without both flags keeps the loop waiting.
      if (status->phase == Phase::Ready && status->ready && status->healthy) {
        if (!status->identity || status->identity->application_name != application) {
          return stop_and_report("existing JPS broker belongs to another selected Application");
        }
        ready = true;
      }
      preloading = status->phase == Phase::Preloading;
    }
    if (!ready) {
      // Checked only while the broker is not READY, so one that turns READY on the last probe
      // still goes on to delivery.
      if (rt::Clock::now() >= startup_deadline) {
        const std::string log = spawn_log();
        const std::string suffix =
            reclamation_diagnostic ? "; last foreground memory-reclamation diagnostic: " + *reclamation_diagnostic : "";
        release_client_spawn_run_handle_before_stop(spawned);
        if (in.deadline) {
          // The startup deadline is the foreground one, so the boundary reports it.
          const auto stop =
              foreground_jps_boundary(cancel, in.deadline)
                  .value_or(ForegroundJpsBoundaryStop{ForegroundJpsBoundaryStop::Kind::DeadlineReached, {}});
          return boundary_outcome(stop, kR5);
        }
        // An admission that has waited for memory explains the timeout better than a broker that
        // was not READY, so it is reported first.
        if (wait_diagnostic.observation()) {
          return memory_wait_timeout_before_jps_delivery(*wait_diagnostic.observation(), suffix);
        }
        // No caller deadline exists on this path, so the stop runs under its own 210 s limit.
        return complete_unavailable_after_exact_broker_stop(
            "persistent JPS broker did not become READY before timeout: " + log + suffix,
            stop_and_prove_exact_broker_settlement(in.root, RestartCheckpointDisposition::Invalidate, context));
      }
      if ((preloading || memory_wait) && in.reclaimer && rt::Clock::now() >= next_reclamation) {
        auto step = in.reclaimer->reclaim_one_request_free_broker(cancel, in.deadline);
        if (!step) {
          release_client_spawn_run_handle_before_stop(spawned);
          // A cancel or deadline may be what made the reclamation fail, so the boundary is asked
          // before the failure is reported as an arbitration error.
          if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR3);
          return stop_and_report("foreground compiler-memory arbitration failed before JPS request delivery: " +
                                 step.error());
        }
        continue_with(*step);
        // Due at once means the step asked for an immediate retry. Otherwise, with quick probes,
        // the 200 ms backoffs reach the 500 ms mark on the third pass after this one, at about 600
        // ms.
        if (rt::Clock::now() >= next_reclamation) continue;
      }
      if (auto stop = pause_until(rt::Clock::now() + kReadinessBackoff)) return boundary_outcome(*stop, kR4);
      continue;
    }
    // READY for this Application: deliver.
    if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR6);
    // Read again for each delivery, so a repeated one uses the token that is on disk at that time.
    auto token = read_broker_token(in.paths);
    if (!token) return stop_and_report(token.error().text());
    // Runs before every delivery and again in the exit helpers, so repeating it must be harmless.
    release_client_spawn_run_handle_before_stop(spawned);
    if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR7);
    auto delivered = deliver_broker_build_request(*token, in.paths, in.root, in.request, in.deadline, context);
    if (auto* outcome = std::get_if<HeadlessJpsBuildOutcome>(&delivered)) return std::move(*outcome);
    auto& waiting = std::get<AdmissionWaiting>(delivered);
    wait_diagnostic.remember(waiting.reason);
    reclamation_diagnostic = waiting.reason;
    if (in.reclaimer) {
      // The broker's answer says how much memory it operates with, and the reclaimer has to aim at
      // that figure before it reclaims.
      if (auto retargeted = in.reclaimer->retarget_operating_physical_mebibytes(waiting.operating_physical_mebibytes);
          !retargeted) {
        return stop_and_report(retargeted.error().text());
      }
      memory_wait = true;
      auto step = in.reclaimer->reclaim_one_request_free_broker(cancel, in.deadline);
      if (step) {
        continue_with(*step);
      } else {
        // Unlike the failure while preloading, this one does not end the Build: the text is kept
        // for a later timeout message and reclamation is tried again after 500 ms.
        reclamation_diagnostic = "foreground memory reclamation was retained for retry: " + step.error();
        next_reclamation = rt::Clock::now() + kReclamationRetry;
      }
    }
    // Without a reclaimer the next reclamation time never moves past the loop's start, so the
    // next pass begins at once (its status probe paces it).
    const auto now = rt::Clock::now();
    if (now >= next_reclamation) {
      if (auto stop = foreground_jps_boundary(cancel, in.deadline)) return boundary_outcome(*stop, kR8);
      continue;
    }
    // Wakes at whichever comes first: with 500 ms to the next reclamation it sleeps 200 ms, with
    // 120 ms left it sleeps 120 ms.
    if (auto stop = pause_until(std::min(now + kReadinessBackoff, next_reclamation))) {
      return boundary_outcome(*stop, kR8);
    }
  }
}

}  // namespace velmora::headless_jps
