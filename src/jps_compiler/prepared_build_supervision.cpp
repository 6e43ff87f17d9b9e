// A delivered request until its end: one loop that advances the builder's terminal-bound
// rendezvous, watches for cancellation, proves once a second that the project is still owned by
// this broker's builder alone, enforces the build deadline and reads the controller's report
// lines; then the final settlement and the outcome, decided by a fixed order of tests.

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "jps_compiler/build_cancellation.hpp"
#include "jps_compiler/prepared_build_supervision.hpp"
#include "jps_launch/selected_application.hpp"
#include "jps_records/build_transcript.hpp"
#include "jps_records/request_memory_failure.hpp"
#include "jps_state/fs_state_ordinal.hpp"
#include "jps_state/owned_child_settlement.hpp"

namespace velmora::headless_jps {
namespace {

using namespace std::chrono_literals;

// The time is counted from the start of a scan, and the first one falls due one interval after
// supervision begins. A scan can start later than that, because the loop may be waiting for a
// controller line when it falls due.
constexpr auto kRunOwnershipScanInterval = 1s;
// Bounds one wait for a controller line. With a silent controller this sets how soon a cancel, a
// due ownership scan or a passed deadline is noticed.
constexpr auto kRunControllerLineWait = 200ms;
// A larger scan is refused rather than grown.
constexpr std::size_t kRunStandaloneScanBound = 256;

// Each prefix ends in a tab, so a longer keyword that merely begins the same way does not match
// and is refused as an unexpected line.
constexpr std::string_view kRunDiagnosticPrefix = "VLJPS\tDIAGNOSTIC\t";
constexpr std::string_view kRunResultPrefix = "VLJPS\tRESULT\t";
constexpr std::string_view kRunFailurePrefix = "VLJPS\tFAILURE\t";

VelmoraError supervision_failure(std::string text) { return VelmoraError::message(std::move(text)); }

// The injected proof, or a refusal when the broker gave none.
Status prove_run_ownership(const PreparedJpsBuild::RunServices& services, const std::filesystem::path& root,
                           std::optional<std::uint32_t> own_builder) {
  if (!services.prove_ownership) return supervision_failure("standalone JPS ownership proof is unavailable");
  return services.prove_ownership(root, own_builder);
}

std::string_view scan_kind_name(PreparedJpsBuild::OwnershipScanProcess::Kind kind) {
  return kind == PreparedJpsBuild::OwnershipScanProcess::Kind::BuildMain ? "BuildMain" : "Studio";
}

// Splits the duration into whole seconds and the rest, so that each step can be checked for
// overflow and saturate instead of wrapping. For 2.3457 s the parts are 2 s and 345,700,000 ns,
// giving 2000 + 345 = 2345 ms; the fraction is cut, not rounded.
std::uint64_t run_duration_ms(rt::Clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  // Both casts truncate toward zero, so a negative duration leaves no positive part: -0.5 s gives
  // 0 s and -500,000,000 ns and returns 0 before the unsigned casts could turn it into a huge
  // number.
  if (seconds.count() <= 0 && nanoseconds.count() <= 0) return 0;
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (whole > kMax / 1000) return kMax;
  const std::uint64_t millis = whole * 1000;
  const auto fraction = static_cast<std::uint64_t>(nanoseconds.count()) / 1'000'000;
  return millis > kMax - fraction ? kMax : millis + fraction;
}

}  // namespace

// Brackets one scan between two looks at the child handle, and refuses on the first doubt. The
// builder need not appear in the scan: a complete list without it passes, since it may have exited
// by then.
Status validate_standalone_ownership_after_terminal_bound(const PreparedJpsBuild::RunServices& services,
                                                          const std::filesystem::path& project_root,
                                                          const DurableProcessIdentity& builder_identity,
                                                          const platform::SpawnedChild& builder) {
  using Process = PreparedJpsBuild::OwnershipScanProcess;
  // The durable identity is what the scanner is told to expect, so it must first belong to the
  // child this broker holds; otherwise the scan would excuse some other process.
  if (static_cast<std::uint32_t>(builder.pid) != builder_identity.pid) {
    return supervision_failure("exact BuildMain child no longer matches its durable identity");
  }
  if (!services.scan_ownership) {
    return supervision_failure("cannot prove standalone JPS process ownership: no process scanner is available");
  }
  auto scan = services.scan_ownership(project_root, builder_identity);
  if (!scan) return supervision_failure("cannot prove standalone JPS process ownership: " + scan.error().text());
  // A process that was not inspected could be an owner, so a partial list proves nothing, even
  // when each entry in it is harmless.
  if (!scan->complete)
    return supervision_failure("standalone JPS ownership scan could not inspect every relevant process");
  // The count is tested before any entry is looked at: 255 processes go on to the loop, 256 are
  // refused even if all of them are NotOwner.
  if (scan->processes.size() >= kRunStandaloneScanBound) {
    return supervision_failure(
        fmt::format("standalone JPS ownership scan reached its {}-process safety bound", kRunStandaloneScanBound));
  }
  for (const Process& process : scan->processes) {
    if (process.pid != builder_identity.pid) {
      // Ambiguous is refused just like Owns, with a different text. It is also the default
      // relation of a scan entry, so one whose relation was never filled in counts against
      // ownership.
      if (process.relation == Process::Relation::NotOwner) continue;
      return supervision_failure(fmt::format("{} PID {} {} (reason={}, process_instance={}, expected_builder={})",
                                             scan_kind_name(process.kind), process.pid,
                                             process.relation == Process::Relation::Owns
                                                 ? "already owns this project's JPS state"
                                                 : "has ambiguous project ownership",
                                             process.reason.empty() ? "unspecified" : process.reason,
                                             process.instance_id.value_or("unavailable"), builder_identity.pid));
    }
    // The same number with another instance means the pid now belongs to a different process. For
    // the builder's own entry only this is compared; its relation is not consulted.
    if (process.instance_id != builder_identity.process_instance_id) {
      return supervision_failure(
          fmt::format("own BuildMain pid {} changed process identity during the ownership scan", builder_identity.pid));
    }
  }
  if (static_cast<std::uint32_t>(builder.pid) != builder_identity.pid) {
    return supervision_failure("exact BuildMain child changed numeric PID during ownership scan");
  }
  // An exited builder stays unreaped: its settlement reads the status.
  if (auto exited = exited_without_reaping(builder); !exited) {
    // A builder found running and one found exited both pass; only a failed inspection refuses.
    return supervision_failure("cannot inspect exact BuildMain child after ownership scan: " + exited.error());
  }
  return ok();
}

// Each turn takes the rendezvous, cancel, ownership and deadline steps in that order and then
// waits for at most one controller line. A cancel, a lost ownership or a passed build deadline
// does not end the loop: it sends "CANCEL" and reading goes on until a terminal line, a protocol
// error or the cancellation deadline. Both children are then settled on every path, and only after
// that are the recorded causes weighed against each other.
HeadlessJpsBuildOutcome supervise_delivered_request(DeliveredRequest request) {
  PreparedJpsBuild& build = request.build;
  GenerationDeliveryWindow& window = request.window;
  const PreparedJpsBuild::RunServices& services = request.services;
  const std::filesystem::path& root = build.launch().project_root;

  // The deadlines run from here, after delivery, while the reported duration runs from
  // `request.started`.
  PostCommitBuildDeadlines deadlines(rt::Clock::now());
  BuildDiagnostics diagnostics(
      fmt::format("Velmora JPS delta: rescan={}, changed={}, deleted={}, suppressed_mirrored_writebacks={}.\n",
                  request.rescan_argument, request.delta.changed.size(), request.delta.deleted.size(),
                  request.delta.suppressed_mirrored_writebacks));
  // Tests what the stage decided, whereas the line above reports the argument `run` was called
  // with. A delta that names no cause of its own gets the generic one.
  if (request.stage.rescan) {
    const SourceRescanDiagnostic generation{"generation_requires_rescan", std::nullopt, std::nullopt};
    diagnostics.push_str(fmt::format("Velmora JPS rescan diagnostic: {}.\n",
                                     request.delta.rescan_diagnostic.value_or(generation).render()));
  }
  request_memory_failure::RequestMemoryFailure memory_failure;
  std::optional<std::string> first_cancel_error;
  rt::Clock::time_point next_scan = rt::Clock::now() + kRunOwnershipScanInterval;
  std::optional<std::string> ownership_failure;
  bool deadline_exceeded = false;
  bool cooperative_cancel = false;
  // Empty until the builder's bound has been acknowledged. It decides whether the rendezvous is
  // still polled, which ownership proof the scan uses and whether a RESULT can be accepted.
  std::optional<std::uint64_t> acknowledged_bound;

  std::optional<std::string> loop_error;
  std::optional<std::string> completion;
  // Kept apart from `loop_error` because a RESULT may arrive while its proof fails. The failure
  // then joins the settlement's error below.
  Status terminal_proof = ok();

  // "CANCEL" is written at most once after the commit, for the first cause.
  const auto begin_cancellation = [&](rt::Clock::time_point now) {
    // True only for the cause that started the cancellation, and the callers set their flags on
    // that. If lost ownership has already sent "CANCEL" and the build deadline passes later,
    // `deadline_exceeded` stays false and the outcome names the ownership.
    if (!deadlines.begin_cancellation(now)) return false;
    // A failed write does not stop the loop. The error is kept and added to the failure reason at
    // the end.
    record_first_post_commit_cancel_error(first_cancel_error, PreparedJpsBuild::send_cancel(build.controller_stdin()));
    return true;
  };
  const auto end_loop = [&](std::string text) { loop_error = std::move(text); };
  // The wait for a controller line also ends when the builder's bound is recorded, so the bound is
  // acknowledged at once rather than at the wait's end. Without the token (the attestation is
  // unusable) the rendezvous step reports why.
  rt::Interrupt bound_wake;
  if (auto recorded = build.buildmain_terminal_bound_recorded()) bound_wake.stop = *recorded;
  bool bound_woke = false;

  while (!loop_error && !completion) {
    if (!acknowledged_bound) {
      // Two levels: an error means the channel cannot be used and ends the loop, while an empty
      // value only means that no bound has been announced yet, so the next turn asks again.
      const auto pending = build.pending_buildmain_terminal_bound();
      if (!pending) {
        end_loop("cannot inspect the JPS terminal-bound rendezvous: " + pending.error().text());
        break;
      }
      if (*pending) {
        const std::uint64_t bound = **pending;
        const auto canary = build.buildmain_terminal_canary_name();
        // The order matters: close the window, take the peak, then acknowledge. The
        // acknowledgement tells the builder that the window is closed at its bound, so it must not
        // go out when closing failed. If the canary name cannot be read, the window is not touched
        // and that error is reported.
        if (Status closed = canary ? window.close_at_terminal_bound(bound, *canary) : Status(canary.error()); !closed) {
          end_loop("cannot close the native JPS generation window at the announced terminal bound: " +
                   closed.error().text());
          break;
        }
        // A missing baseline or an unusable sample leaves this empty and the build goes on; the
        // slot is written either way.
        std::optional<std::uint64_t> peak;
        if (request.baseline) {
          peak = capture_request_peak_at_terminal_bound(*build.fence(), *request.baseline, request.sampler);
        }
        (void)request.slots.request_peak_mebibytes->with([&](std::optional<std::uint64_t>& slot) { slot = peak; });
        if (Status acknowledged = build.acknowledge_buildmain_terminal_bound(bound); !acknowledged) {
          end_loop("cannot acknowledge the closed JPS terminal-bound rendezvous: " + acknowledged.error().text());
          break;
        }
        acknowledged_bound = bound;
      }
    }

    // The left side is tested on each turn, but the flag is set only if this cancel is the one
    // that began the cancellation.
    if (build_cancel_requested(request.cancel, request.cancel_marker) && begin_cancellation(rt::Clock::now())) {
      cooperative_cancel = true;
    }

    // After the first ownership failure no further scan runs, so the first text is the one
    // reported.
    if (!ownership_failure && rt::Clock::now() >= next_scan) {
      // Set before the scan, so its running time counts: after a scan of 0.4 s the next is due 0.6
      // s later, and after one longer than a second it is due on the next turn. Missed scans are
      // not made up for.
      next_scan = rt::Clock::now() + kRunOwnershipScanInterval;
      // While BuildMain compiles it is the one owner allowed; after its bound it must be the
      // only one, by a scan that names every other candidate.
      const Status owned = [&]() -> Status {
        if (!acknowledged_bound) {
          return validate_selected_application_and_ownership(
              build.launch(), build.application(), build.builder_identity().pid,
              [&](const std::filesystem::path& project, std::optional<std::uint32_t> own) {
                return prove_run_ownership(services, project, own);
              });
        }
        TRY(validate_selected_application(build.launch(), build.application()));
        return validate_standalone_ownership_after_terminal_bound(services, root, build.builder_identity(),
                                                                  build.builder());
      }();
      if (!owned) {
        // Recorded even if a cancellation is already under way, which is why the result of
        // `begin_cancellation` is not needed here.
        ownership_failure = owned.error().text();
        begin_cancellation(rt::Clock::now());
      }
    }

    // Read again because the rendezvous and the scan above may have taken noticeable time. Both
    // deadline tests then use the same instant.
    const rt::Clock::time_point now = rt::Clock::now();
    if (now >= deadlines.build_deadline() && begin_cancellation(now)) deadline_exceeded = true;
    // Empty until a cancellation has begun. It bounds how long a controller that does not react to
    // "CANCEL" can hold the loop.
    if (deadlines.cancellation_deadline() && now >= *deadlines.cancellation_deadline()) {
      end_loop("standalone JPS build did not settle before its cancellation deadline");
      break;
    }

    // One wake-up per bound: after it the wait is a plain one again.
    const bool wake_on_bound = !acknowledged_bound && !bound_woke;
    // A stop token stays stopped. Passing it again before the bound is acknowledged would make
    // each wait return at once and turn the loop into a busy one.
    auto item = build.protocol_lines()->pop(rt::Deadline::after(kRunControllerLineWait),
                                            wake_on_bound ? bound_wake : rt::Interrupt::none());
    // Covers a timeout as well as the recorded bound. Both go back to the top, where the
    // rendezvous step runs first.
    if (const auto* woke = std::get_if<rt::Wake>(&item)) {
      if (*woke == rt::Wake::stopped) bound_woke = true;
      continue;
    }
    // A controller that leaves after its RESULT is not seen here, since the loop has ended by
    // then.
    if (std::holds_alternative<rt::Closed>(item)) {
      end_loop("JPS controller disconnected before completion");
      break;
    }
    ProtocolItem& received = std::get<ProtocolItem>(item);
    if (auto* error = std::get_if<ProtocolError>(&received)) {
      end_loop(std::move(error->text));
      break;
    }
    const std::string& line = std::get<ProtocolLine>(received).text;
    if (line.starts_with(kRunDiagnosticPrefix)) {
      append_diagnostic(diagnostics, memory_failure, line);
    } else if (line.starts_with(kRunResultPrefix)) {
      // A terminal line ends the loop, so no "CANCEL" can be due on the input closed here.
      build.close_controller_input();
      // The rest of the line is the status: "VLJPS\tRESULT\tSUCCESS" leaves "SUCCESS". It is
      // judged only after settlement.
      completion = line.substr(kRunResultPrefix.size());
      // The builder's FINAL has to be awaited before the settlement below, which ends the process
      // that sends it. Without an acknowledged bound there is nothing to wait for and the result
      // is refused.
      terminal_proof = acknowledged_bound
                           ? build.wait_buildmain_final_terminal_bound(*acknowledged_bound)
                           : Status(supervision_failure(
                                 "JPS terminal result arrived without an acknowledged terminal-bound rendezvous"));
    } else if (line.starts_with(kRunFailurePrefix)) {
      build.close_controller_input();
      end_loop(memory_failure.controller_failure(line));
    } else {
      end_loop(fmt::format("unexpected JPS controller line `{}`", line));
    }
  }

  // The window closed at the bound takes no part in the settlement any more.
  ChildSettlement settlement =
      window.closed() ? build.settle_children_inner(true) : build.settle_children_with_generation_window(window);
  // Added to the settlement's error rather than returned, so the window is still finalized, the
  // fence updated and the settlement time stored before the request fails.
  if (completion && !terminal_proof) {
    settlement.push_error("cannot complete the JPS terminal-bound proof before child settlement: " +
                          terminal_proof.error().text());
  }
  settlement = finalize_generation_window_after_settlement(std::move(settlement), window, build, 2);
  // Keeps the destructor of the record's state from settling the pair a second time. If the
  // settlement was not proved, the flag stays clear and dropping the record tries once more.
  if (settlement.children_settled) build.mark_children_settled();
  (void)request.slots.settlement_time->with([&](std::optional<WallInstant>& slot) { slot = settlement.settled_at; });
  // Gets the live flag and marker besides the loop's own finding, so a cancel that came after the
  // last turn can still count.
  const bool cancel_observed =
      observe_cooperative_cancel_after_settlement(cooperative_cancel, request.cancel, request.cancel_marker);

  // Each outcome of this function is built here, so each one says that the request was delivered.
  // The output is rendered at the moment of the call, so diagnostics must be pushed before it.
  const auto finished = [&](HeadlessJpsBuildOutcome::Kind kind, std::string reason) {
    HeadlessJpsBuildOutcome outcome;
    outcome.kind = kind;
    outcome.reason = std::move(reason);
    outcome.stdout_text = bounded_output(build.output_tails(), diagnostics);
    outcome.request_delivered = true;
    return outcome;
  };
  const auto failed = [&](std::string reason,
                          std::optional<build_memory_tuning::BuildMemoryFailureKind> kind = std::nullopt) {
    HeadlessJpsBuildOutcome outcome = finished(HeadlessJpsBuildOutcome::Kind::Failed, std::move(reason));
    outcome.memory_failure_kind = kind;
    return outcome;
  };
  const auto with_cancel_error = [&](std::string_view reason) {
    return combine_post_commit_cancel_delivery_error(reason, first_cancel_error);
  };
  // Read after the loop because diagnostic lines and the FAILURE line both feed the memory record.
  const auto reported_kind = memory_failure.reported_kind();

  // Tested first, so it takes precedence over an ownership loss, deadline or cancel noted earlier.
  // A settlement error is joined to it instead of being dropped.
  if (loop_error) return failed(combine_reason(with_cancel_error(*loop_error), settlement.error), reported_kind);
  // Past the test above the loop ended with a RESULT, so `completion` holds a value in everything
  // that follows.
  if (settlement.error) return failed(with_cancel_error(*settlement.error));
  if (!ownership_failure) {
    // After settlement no process at all may own the project's JPS state.
    const Status final_check = [&]() -> Status {
      TRY(validate_selected_application(build.launch(), build.application()));
      return prove_run_ownership(services, root, std::nullopt);
    }();
    // Shares the variable with the loop's scans, so a late loss is reported with the same wording
    // as one found during the build.
    if (!final_check) ownership_failure = final_check.error().text();
  }
  if (ownership_failure) {
    return failed(with_cancel_error("standalone JPS ownership was lost before completion: " + *ownership_failure));
  }
  // A RESULT that arrived after the deadline's "CANCEL" does not rescue the build, whatever its
  // status says.
  if (deadline_exceeded) {
    return failed(with_cancel_error("standalone JPS build exceeded its bounded deadline and was cancelled"));
  }
  // Comes before the status is looked at, so a cancelled request is not reported as completed even
  // if the controller answered "SUCCESS". If the cancel write failed in a way that yields a
  // reason, the outcome is Failed, not Cancelled.
  if (cancel_observed) {
    if (auto undelivered = post_commit_cooperative_cancel_failure_reason(first_cancel_error)) {
      return failed(std::move(*undelivered));
    }
    return finished(HeadlessJpsBuildOutcome::Kind::Cancelled, std::string());
  }
  // Stands before the status tests so that "ERRORS" caused by exhausted memory cannot pass as
  // ordinary compiler errors under no-error-check.
  if (memory_failure.kind) {
    return failed(fmt::format("JPS compilation exhausted build-process memory ({}); no-error-check cannot accept an "
                              "out-of-memory terminal",
                              build_memory_tuning::display_name(*reported_kind)),
                  reported_kind);
  }
  const ResolvedBuildScope& scope = build.scope();
  // Only a project rebuild is held to this. For other request kinds "UP_TO_DATE" goes on and can
  // count as a clean success.
  if (scope.request_kind == "project_rebuild" && *completion == "UP_TO_DATE") {
    return failed("full-build memory assessment requires an executed rebuild, not UP_TO_DATE");
  }
  // With no-error-check an accepted "ERRORS" skips this block and completes below; otherwise it
  // fails here. "CANCELED" from the controller is a cancelled outcome even when no cancel was
  // observed on this side.
  if (!terminal_status_is_success(*completion, scope.no_error_check)) {
    if (*completion == "ERRORS") return failed("JPS compilation completed with errors");
    if (*completion == "CANCELED") return finished(HeadlessJpsBuildOutcome::Kind::Cancelled, std::string());
    return failed(fmt::format("JPS returned unsupported completion status `{}`", *completion));
  }

  std::uint64_t fs_event_ordinal = request.stage.request_ordinal;
  const std::filesystem::path& fs_state = build.launch().fs_state_path;
  // The request sent its ordinal, so completion also requires that ordinal to show up in the state
  // file; if it does not, the request fails despite its RESULT.
  if (!request.stage.rescan) {
    if (Status persisted = fs_state_ordinal::wait_for_fs_ordinal(fs_state, request.stage.request_ordinal); !persisted) {
      return failed(persisted.error().text());
    }
  } else {
    // A rescan sent no ordinal: BuildMain chose it. Unreadable now, the one read before the
    // request still stands.
    auto read = fs_state_ordinal::read_fs_state_ordinal(fs_state);
    fs_event_ordinal = read ? read->ordinal : request.stage.preload_ordinal;
  }
  if (*completion == "ERRORS") {
    diagnostics.push_str(
        "JPS reported compiler errors; MakeIncludingOSGiNoErrorCheck allows server launch to continue.\n");
  }
  // A revocation leaves the outcome Completed and only adds text here and clears `clean_success`
  // below.
  const std::optional<std::string>& revocation = window.diagnostic();
  if (revocation) {
    diagnostics.push_str(
        fmt::format("Velmora preserved the completed JPS result but revoked restart-safe incremental "
                    "continuity; the replacement generation will use a safe JPS rescan: {}\n",
                    *revocation));
  }
  HeadlessJpsBuildOutcome outcome = finished(HeadlessJpsBuildOutcome::Kind::Completed, std::string());
  // Includes the steps before delivery, the settlement and the wait for the ordinal, not just the
  // compilation.
  outcome.duration_ms = run_duration_ms(rt::Clock::now() - request.started);
  outcome.fs_event_ordinal = fs_event_ordinal;
  // "SUCCESS" without a revocation gives true; "SUCCESS" with one, or an accepted "ERRORS", gives
  // a completed build that is not clean.
  outcome.clean_success = !revocation && (*completion == "SUCCESS" || *completion == "UP_TO_DATE");
  return outcome;
}

}  // namespace velmora::headless_jps
