/*
 * Runs one Gradle command as a supervised child process and turns its end into output, a
 * cancellation or an error. The compile route checks the project, proves the Java runtime and
 * takes its leases, then lends pointers to them to the run loop. A pass of that loop reserves
 * memory, binds the admitted heaps into a copy of the command, spawns the child behind a gate, and
 * clears the execution fence before settling the reservation. A granted retry starts another pass
 * with a new reservation, and later errors then carry the first failure as their trigger.
 */
#include "commands/build/supervised_gradle.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "build_memory_tuning/heap_floors.hpp"
#include "commands/build/adaptive_retry.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/build/build_authority.hpp"
#include "commands/build/build_guards.hpp"
#include "commands/build/build_task_request.hpp"
#include "commands/build/foreground_admission.hpp"
#include "commands/build/headless_jps_route.hpp"
#include "commands/build/idea_gclasses_alignment.hpp"
#include "commands/build/supervised_build_memory.hpp"
#include "paths/paths.hpp"
#include "process/cancellation_marker.hpp"
#include "process/gated_run.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// The failure path reads these as an order: 0 means there was no child, 1 means the child is
// settled, and 2 means its end could not be proved. A value outside the enum also yields 2, so an
// unknown state is handled like an unproved one.
std::uint8_t settlement_code(process::SupervisedSettlement settlement) {
  switch (settlement) {
    case process::SupervisedSettlement::NotSpawned:
      return 0;
    case process::SupervisedSettlement::Settled:
      return 1;
    case process::SupervisedSettlement::Unproved:
      break;
  }
  return 2;
}

VelmoraError cancelled(std::string text) { return VelmoraError::BuildCancelled{std::move(text)}; }

// Compares component by component without touching the disk. "/a//b/./c/" equals "/a/b/c", while
// ".." is kept as a component and symbolic links are not resolved. The absolute flag is compared
// separately because the root is dropped from the parts; without it "/a" would equal "a".
bool same_path(const fs::path& a, const std::string& b) {
  const auto components = [](const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
      if (!part.empty() && part != "/" && part != ".") parts.push_back(part.string());
    }
    return std::make_pair(path.is_absolute(), parts);
  };
  return components(a) == components(fs::path(b));
}

}  // namespace

// Cancellation is tested before the exit status, so a cancelled run whose process still exited
// with 0 is reported as cancelled.
Result<process::ProcessOutput> supervised_build_outcome(const process::CommandSpec& command,
                                                        const process::SupervisedTerminal& terminal) {
  const std::string detail = terminal_detail(terminal);
  if (terminal.kind == process::SupervisedTerminal::Kind::Cancelled) {
    return cancelled(detail.empty() ? "Build was cancelled before completion"
                                    : "Build was cancelled before completion: " + detail);
  }
  if (terminal.output.status == 0) return terminal.output;
  return VelmoraError(VelmoraError::CommandFailed{command.program, terminal.output.status, detail});
}

// The caller keeps ownership of what `run` points to and must keep it alive until this returns.
// `command` and `build_lease` are required; the other pointers may be null.
Result<process::ProcessOutput> run_supervised_fixed_gradle_command(const SupervisedGradleRun& run) {
  const process::CommandSpec& command = *run.command;
  std::optional<build_memory_tuning::BuildMemoryTuningRepository> repository;
  // Without a profile key no repository is opened, and the retry branch at the end of the loop is
  // then never entered.
  if (run.profile_key) {
    auto opened = build_memory_tuning::BuildMemoryTuningRepository::at_default_path();
    if (!opened) return VelmoraError::message(opened.error().text());
    repository.emplace(std::move(*opened));
  }
  bool retried = false;
  std::optional<std::string> trigger;
  for (;;) {
    // `trigger` is empty on the first pass. After a retry it holds the failed attempt's context,
    // so an error before the second start still tells why a second attempt was made.
    const auto prestart = [&](VelmoraError error) {
      return std::unexpected(adaptive_retry_prestart_error(run.label, trigger, std::move(error)));
    };
    // Admission and binding start from the caller's unmodified command on each pass, so heap
    // arguments of an earlier attempt do not pile up in the next one.
    auto admission = PreparedSupervisedBuildMemoryAdmission::acquire(run.project_root, command, run.profile_key,
                                                                     run.cancel_file, run.operation_lease, run.deadline,
                                                                     run.focused_ravuz, run.capacity_enforcement);
    if (!admission) {
      if (!run.accelerator_fallback) return prestart(std::move(admission.error()));
      return std::unexpected(accelerator_fallback_admission_error(
          run.fallback_reason, adaptive_retry_prestart_error(run.label, trigger, std::move(admission.error()))));
    }
    auto bound = admission->bind_command_to_plan(command);
    if (!bound) return prestart(std::move(bound.error()));
    // Waiting for the reservation may have used up the deadline or seen a cancellation, so both
    // are checked again before anything is spawned. The same check runs once more as a gate step.
    if (run.deadline) {
      if (auto gate = ensure_foreground_build_admission_can_continue(run.cancel_file, *run.deadline, run.label);
          !gate) {
        return prestart(std::move(gate.error()));
      }
    }
    if (run.retained_ravuz) TRY(run.retained_ravuz->revalidate());
    if (run.ravuz_classpath) {
      if (!run.focused_ravuz) return VelmoraError::message("only focused RAvuz may use its classpath bridge");
      TRY(run.ravuz_classpath->revalidate());
    }
    // The lease is prepared before the spawn and bound to the child's identity in the binding
    // step, so a failure here leaves no process behind.
    if (auto prepared = run.build_lease->prepare_external_execution(); !prepared) {
      return prestart(std::move(prepared.error()));
    }
    process::GateOpeningSteps steps;
    if (run.deadline) {
      steps.foreground_admission_check = [&run] {
        return ensure_foreground_build_admission_can_continue(run.cancel_file, *run.deadline, run.label);
      };
    }
    // The gate steps capture `admission` and `run` by reference. Both outlive the supervised call,
    // which returns within the same loop pass.
    steps.memory_handoff = [&admission](const process::SupervisedProcessIdentity& child) {
      return admission->handoff_to_supervisor(child);
    };
    // The proofs are repeated because the retained compiler or the classpath may have changed
    // since the check before the spawn. They come first, so a failed proof returns before the
    // lease is bound to the child.
    steps.binding = [&run](const process::SupervisedProcessIdentity& child) -> Status {
      if (run.retained_ravuz) TRY(run.retained_ravuz->revalidate());
      if (run.ravuz_classpath) TRY(run.ravuz_classpath->revalidate());
      return run.build_lease->bind_external_execution(child);
    };
    // The engine's interruption stops the child's whole group like an existing marker.
    process::HelperCancellation interruption{process::build_interruption_flag()};
    process::SupervisedRunResult result = process::run_command_supervised_with_exec_gate(
        *bound, std::move(steps), interruption, run.cancel_file, std::nullopt, nullptr);

    if (!result) {
      // The code must be read before the next line moves the error away.
      const std::uint8_t code = settlement_code(result.error().settlement);
      VelmoraError primary = std::move(result.error()).into_build_error();
      // With an unproved end the child may still be running, so neither the fence nor the
      // reservation is touched here. Releasing them could let another build start beside it.
      if (code >= 2) return prestart(std::move(primary));
      // Codes 0 and 1 both reconcile the fence. If that fails, the supervisor's error stays the
      // primary one and the fence error is attached as secondary.
      if (auto fence = reconcile_build_accelerator_fence_after_supervisor_failure(*run.build_lease, code); !fence) {
        return std::unexpected(adaptive_retry_error_with_secondary_terminal_failure(
            run.label, trigger, std::move(primary), "to reconcile the terminal Build Accelerator execution fence",
            fence.error()));
      }
      // Code 0 skips this step, since no child was spawned that could have taken over the
      // reservation.
      if (code == 1) {
        if (auto settled = admission->settle_after_supervisor_terminal(); !settled) {
          return std::unexpected(adaptive_retry_error_with_secondary_terminal_failure(
              run.label, trigger, std::move(primary), "to settle the terminal build-memory reservation",
              settled.error()));
        }
      }
      return prestart(std::move(primary));
    }

    const process::SupervisedTerminal& terminal = *result;
    // Taken before finalisation, so that a settlement error can still report how the attempt
    // itself ended.
    const auto context = supervised_outcome_failure_context(*bound, terminal);
    // The order is fence first, then reservation. If the fence cannot be cleared, the reservation
    // is not settled here. Even a run that exited with 0 becomes an error when either step fails.
    Status finalised = run.build_lease->clear_after_supervisor_terminal();
    if (finalised) finalised = admission->settle_after_supervisor_terminal();
    if (!finalised) {
      // A cancelled run keeps its cancelled result when finalisation fails, so callers see the
      // same kind of error in both cases.
      if (terminal.kind == process::SupervisedTerminal::Kind::Cancelled)
        return supervised_build_outcome(*bound, terminal);
      return std::unexpected(
          terminal_settlement_error_with_attempt_context(run.label, context, trigger, std::move(finalised.error())));
    }
    if (terminal.kind == process::SupervisedTerminal::Kind::Cancelled) {
      const std::string detail = terminal_detail(terminal);
      if (run.accelerator_fallback) {
        return cancelled(detail.empty() ? std::string("Build was cancelled after the project wrapper client stopped")
                                        : "Build was cancelled after the project wrapper client stopped: " + detail);
      }
      return cancelled(detail.empty()
                           ? fmt::format("{} was cancelled before finalization completed", run.label)
                           : fmt::format("{} was cancelled before finalization completed: {}", run.label, detail));
    }
    if (terminal.output.status == 0) return terminal.output;
    // The previous reservation is already settled here, so a retry does not compete with it for
    // memory. The decision has three outcomes: an error ends the run, true starts another pass,
    // and false falls through to the ordinary command failure.
    if (repository && run.profile_key) {
      auto decision = profiled_supervised_gradle_retry_after_oom(
          *repository, *run.profile_key, terminal.output, admission->admitted_heap_mebibytes(),
          admission->host_ceiling_mebibytes(), retried, run.cancel_file);
      if (!decision) {
        return std::unexpected(adaptive_retry_preparation_error_after_gradle_oom(run.label, *bound, terminal.output,
                                                                                 trigger, std::move(decision.error())));
      }
      if (*decision) {
        // The context is stored as text outside the loop body because `terminal` refers to this
        // pass's result, which is gone after `continue`.
        trigger = supervised_command_failure_context(*bound, terminal.output);
        retried = true;
        continue;
      }
    }
    return VelmoraError(VelmoraError::CommandFailed{bound->program, terminal.output.status,
                                                    append_adaptive_retry_trigger(terminal_detail(terminal), trigger)});
  }
}

// The leases are locals, so they stay held through the Gradle run, the alignment and the recording
// of success, and are released on return.
Result<process::ProcessOutput> run_fixed_gradle_compile_and_sync(const FixedCompileRequest& request) {
  const fs::path& root = request.project_root;
  const std::string& label = request.label;
  // Called once up front to fail before any waiting, and again after the waits, when the project's
  // state may have changed.
  const auto guards = [&](std::string_view guard_label) -> Status {
    TRY(ensure_project_build_slot_for(root, request.application, guard_label, false));
    return ensure_project_studio_policy_for_fixed_project_operation(root, guard_label, false);
  };
  TRY(guards(label));
  std::optional<build_memory_tuning::BuildMemoryProfileKey> profile_key;
  // All three values are needed for a profile key. If one is absent, the run goes ahead without a
  // key and so without the retry after a heap failure.
  if (request.ide_home && request.application && request.planned_java_home) {
    const auto java_home = request.command.env.find("JAVA_HOME");
    // An entry in `env` does not count when the same name is also listed for removal.
    if (java_home == request.command.env.end() || request.command.removed_env.contains("JAVA_HOME")) {
      return VelmoraError::message(fmt::format("{} lost its planned JAVA_HOME before Build-memory admission", label));
    }
    // A planned "/jdk/17/" matches "/jdk/17" in the command, but a symbolic link to that directory
    // does not.
    if (!same_path(*request.planned_java_home, java_home->second)) {
      return VelmoraError::message(
          fmt::format("{} Java runtime changed between planning and Build-memory admission: planned `{}`, command `{}`",
                      label, request.planned_java_home->string(), java_home->second));
    }
    profile_key = TRY(build_memory_profile_for_exact_runtime(root, *request.application, *request.ide_home,
                                                             *request.planned_java_home));
  }
  auto operation = TRY(build_accelerator::acquire_build_accelerator_operation_lease(root, request.cancel_file));
  // TRY has already returned real errors; an empty optional means the wait was cancelled. The
  // build lease below follows the same convention.
  if (!operation)
    return cancelled(fmt::format("{} was cancelled while waiting for the project operation boundary", label));
  const auto identity = TRY(begin_build_authority(root, request.application, request.planned_java_home));
  // The clock starts after the operation lease is held, so waiting for that lease costs nothing.
  // The later steps share the 210 seconds: if they take 40 before memory admission, 170 are left
  // for it.
  const rt::Clock::time_point deadline = rt::Clock::now() + kForegroundBuildDeadline;
  TRY(stop_and_require_settled_headless_jps_for_build_before(deadline, root, label, request.cancel_file));
  // Not read again, but the variable must stay: its scope holds the exclusion during the build.
  auto exclusion = TRY(acquire_foreground_headless_jps_exclusion_lease(root, request.cancel_file, deadline, label));
  TRY(ensure_build_cancellation_not_requested(request.cancel_file,
                                              fmt::format("{} was cancelled before the fixed wrapper started", label)));
  TRY(guards(label));
  auto build_lease = TRY(
      build_accelerator::acquire_build_accelerator_lease_with_cancellation_before(root, request.cancel_file, deadline));
  if (!build_lease)
    return cancelled(fmt::format("{} was cancelled while waiting for the supervised process fence", label));
  SupervisedGradleRun run;
  run.deadline = deadline;
  run.project_root = root;
  run.command = &request.command;
  run.label = label;
  run.build_lease = &*build_lease;
  run.cancel_file = request.cancel_file;
  run.profile_key = profile_key ? &*profile_key : nullptr;
  run.operation_lease = &*operation;
  run.capacity_enforcement = request.capacity_enforcement;
  process::ProcessOutput output = TRY(run_supervised_fixed_gradle_command(run));
  // Alignment precedes the success record, so a failed alignment returns without recording one.
  TRY(run_required_idea_gclasses_alignment(root, request.application, request.cancel_file, label, output.stdout_text));
  // Matches the whole argument, so "-DignoreGosuFailOnError=false" does not count. With the flag
  // set, exit status 0 may hide Gosu failures; the output is returned but no success is recorded.
  const bool ignores_gosu_failures =
      std::any_of(request.command.args.begin(), request.command.args.end(),
                  [](const std::string& arg) { return arg == "-DignoreGosuFailOnError=true"; });
  if (!ignores_gosu_failures) record_build_authority_success(identity, ravuz_build_authority::BuildProducer::Gradle);
  return output;
}

}  // namespace velmora::commands
