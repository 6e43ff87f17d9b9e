/*
 * Carries out one validated task: an idea-gclasses alignment, a Clean or a Build. A Build is
 * offered to the running Studio again after each longer step, since the answer can change while
 * the run waits for the queue, the broker or a lease. If Studio does not take it, the accelerator
 * road asks the standalone broker and then turns to supervised Gradle, while the plain road goes
 * straight to a fixed Gradle compile. BuildState carries the leases, deadlines and fallback reason
 * from step to step, and FixedCommand carries the planned command to the dry-run text or to
 * execution. The accelerator road takes its leases in the order operation, exclusion, fallback
 * build lease.
 */
#include "commands/build/project_build_task.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/build/build_authority.hpp"
#include "commands/build/build_guards.hpp"
#include "commands/build/build_plans.hpp"
#include "commands/build/foreground_admission.hpp"
#include "commands/build/hard_clean.hpp"
#include "commands/build/headless_jps_route.hpp"
#include "commands/build/idea_gclasses_alignment.hpp"
#include "commands/build/native_studio_build.hpp"
#include "commands/build/supervised_build_memory.hpp"
#include "commands/build/supervised_gradle.hpp"
#include "commands/launch/command_text.hpp"
#include "jps_state/exclusion_lease.hpp"
#include "paths/display.hpp"
#include "process/bounded_run.hpp"
#include "ravuz_build_authority/receipt.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// Used as the fallback reason on the plain road, so it ends up in the dry-run text and in the
// strategy line above the Build's output.
constexpr std::string_view kNoStudioReason = "No exact running selected Studio was available for native Build Project";

// What the chosen fixed command is and what follows it.
struct FixedCommand {
  process::CommandSpec spec;
  // The text shown to the user. It is a separate copy, so it has to be formatted again whenever
  // spec changes after planning.
  std::string report;
  // The Java home chosen at planning time. The supervised fallback compares it with JAVA_HOME in
  // spec before it sizes the build process.
  std::optional<fs::path> planned_java_home;
  bool build_compile = false;
  // Empty for a Clean, which has no other route to explain. Both Build roads fill it, and
  // run_build dereferences it when it writes the strategy line.
  std::optional<std::string> fallback_reason;
};

bool is_clean(ProjectBuildTaskKind task) {
  return task == ProjectBuildTaskKind::Clean || task == ProjectBuildTaskKind::FullClean;
}

// Names the road in messages of the helper-process check, so the user can tell which of the two
// roads was stopped.
std::string_view slot_label(bool build_accelerator) {
  return build_accelerator ? "Build Accelerator" : "External Build fallback";
}

// Builds the dry-run sentence from optional pieces, each an empty string when it does not apply. A
// Clean has no fallback_reason and so gets neither route nor template note; the note appears on
// the accelerator road alone, where the memory values are still to be bound.
std::string dry_run_report(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
                           const FixedCommand& command, const std::optional<fs::path>& hard_clean) {
  std::string runtime_line;
  if (task.clean) runtime_line = clean_runtime_line(*task.clean, task.application.value_or(""));
  std::string route;
  std::string template_note;
  if (command.fallback_reason) {
    route = parameters.build_accelerator
                ? fmt::format(" (Build Accelerator route: {})", *command.fallback_reason)
                : fmt::format(" (external incremental Build fallback: {})", *command.fallback_reason);
    if (parameters.build_accelerator) {
      template_note =
          " The displayed command is a pre-admission template: the final compiler heap, `org.gradle.jvmargs`, and "
          "`GRADLE_OPTS` values are bound immediately before supervised execution.";
    }
  }
  // For a plain Build of `gwb x` in `/p` with reason R this gives "Dry run: would run `gwb x` in
  // `/p` and then atomically mirror fixed gclasses into idea-gclasses (external incremental Build
  // fallback: R)." The full stop comes after the route, so the template note must begin with its
  // own space.
  return fmt::format(
      "{}Dry run: would run `{}` in `{}`{}{}{}.{}\n", runtime_line, command.report, paths::display(task.root),
      command.build_compile ? " and then atomically mirror fixed gclasses into idea-gclasses" : "",
      hard_clean ? fmt::format(" and delete `{}`", paths::display(*hard_clean)) : std::string(), route, template_note);
}

// The operation boundary, the invalidated receipt, the settled broker stop and the exclusion lease a
// real Clean holds while `gwb clean` runs.
struct CleanLeases {
  // Declared first and therefore destroyed last: the exclusion lease is given back while the
  // operation boundary still stands.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> operation;
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
};

// Takes the boundary first, so that the receipt and the broker are touched only by the run that
// owns the project. If a later step fails, the leases already taken are released with the local
// object, but the receipt stays invalidated.
Result<CleanLeases> prepare_clean(const fs::path& root) {
  CleanLeases leases;
  // No cancel file is passed, so a Clean waiting here does not react to the cancel marker. An
  // empty lease is still possible by type and is turned into an error below.
  leases.operation = TRY(build_accelerator::acquire_build_accelerator_operation_lease(root, std::nullopt));
  if (!leases.operation) {
    return VelmoraError::message("Clean could not acquire the project Build Accelerator operation boundary");
  }
  // Invalidated before the outputs are deleted. Were it done afterwards, a Clean that broke off
  // halfway would leave a receipt vouching for classes that are gone.
  TRY(ravuz_build_authority::invalidate(root));
  // The broker has to be settled before the exclusion lease is requested; the Build's fallback
  // road keeps the same order.
  TRY(stop_and_require_settled_headless_jps(root, "Clean"));
  auto exclusion = headless_jps::acquire_headless_jps_exclusion_lease(root);
  if (!exclusion) return VelmoraError::message(exclusion.error().text());
  leases.exclusion.emplace(std::move(*exclusion));
  return leases;
}

// Expects task.clean to be filled by the validation, as it is dereferenced without a check. A full
// Clean adds one step, the removal of the hard-clean directory after `gwb clean` has returned.
Result<process::ProcessOutput> run_clean(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task) {
  const bool full = parameters.request.task == ProjectBuildTaskKind::FullClean;
  std::optional<fs::path> hard_clean;
  if (full) {
    hard_clean = hard_clean_directory(task.root);
    // The target is checked before the dry run answers and before anything is deleted, so an
    // unacceptable directory ends both kinds of run without a change to the project.
    TRY(ensure_hard_clean_directory_target(task.root, *hard_clean));
  }
  FixedCommand command{task.clean->spec, "gwb clean", task.clean->java_home, false, std::nullopt};
  if (parameters.request.dry_run) {
    return process::ProcessOutput{dry_run_report(parameters, task, command, hard_clean), "", 0};
  }
  // Held until the Clean ended: no other compiler reaches the project's outputs meanwhile.
  const CleanLeases leases = TRY(prepare_clean(task.root));
  process::ProcessOutput output = TRY(process::run_command(command.spec));
  output.stdout_text = clean_runtime_line(*task.clean, task.application.value_or("")) + output.stdout_text;
  // Runs while the leases are still held, and its text is appended after the wrapper's own output.
  // An error here replaces the whole output, even though `gwb clean` has already run.
  if (full) output.stdout_text += TRY(remove_project_hard_clean_directory(task.root, *hard_clean));
  return output;
}

// One native Studio attempt: a result ends the task, none lets the road go on.
Result<std::optional<process::ProcessOutput>> native_attempt(
    const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
    std::optional<build_accelerator::BuildAcceleratorOperationLease>& operation_lease, bool boundary_held) {
  NativeStudioBuildAttempt attempt;
  attempt.project_root = task.root;
  // Points at the caller's slot instead of copying it, so a lease taken during the attempt stays
  // in BuildState and is held for the rest of the Build.
  attempt.operation_lease = &operation_lease;
  attempt.application = task.application;
  attempt.ide_app = parameters.request.ide_app_path;
  attempt.cancel_file = parameters.cancel_file;
  attempt.dry_run = parameters.request.dry_run;
  attempt.accept_compiler_errors = parameters.ignore_gosu_failures;
  attempt.block_build_on_low_memory = parameters.block_build_on_low_memory;
  attempt.before_launch_provider = parameters.before_launch_provider;
  attempt.boundary_held = boundary_held;
  return run_native_studio_build_if_running(attempt);
}

// Plans the fixed Gradle command for both roads. It receives the dry-run flag, so a dry run gets
// its plan from the same call as a real run.
Result<FixedCommand> plan_fixed_build(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
                                      std::string reason) {
  ExternalFallbackPlan plan = TRY(build_project_external_fallback_spec(
      task.root, task.application, parameters.request.dry_run, parameters.scope, parameters.ignore_gosu_failures));
  FixedCommand command;
  // Must come before the move on the next line, which leaves plan.spec without dependable
  // contents.
  command.report = format_command_for_report(plan.spec);
  command.spec = std::move(plan.spec);
  command.planned_java_home = std::move(plan.planned_java_home);
  command.build_compile = true;
  command.fallback_reason = std::move(reason);
  return command;
}

// The leases and deadlines of one Build, released together when the Build ends, in the order
// operation lease, exclusion lease, fallback build lease (members are destroyed in reverse).
struct BuildState {
  // As the first member it is destroyed last: the fallback build lease goes first, then the
  // exclusion lease, and the operation boundary after both.
  std::optional<build_accelerator::BuildAcceleratorOperationLease> operation;
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
  std::optional<build_accelerator::BuildAcceleratorBuildLease> fallback_lease;
  // Set once the operation queue has been passed. It stays empty in a dry run and on the plain
  // road.
  std::optional<rt::Clock::time_point> accelerator_deadline;
  // A copy of accelerator_deadline, not a new allowance: time spent on the broker is missing from
  // the fallback. While it is empty, admission_check in run_build lets everything pass.
  std::optional<rt::Clock::time_point> fallback_deadline;
  // Dereferenced when the fixed command is planned, so each path that reaches the planning must
  // have set it.
  std::optional<std::string> reason;
};

// Gives cancellation its own error kind, so that callers can tell it from a failed Build.
VelmoraError cancelled(std::string text) { return VelmoraError::BuildCancelled{std::move(text)}; }

// The project's Build Accelerator queue, the deadline from that moment and the recovery of an
// execution fence an earlier Build left pending.
Status prepare_accelerator(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
                           BuildState& state) {
  // A dry run checks the lease plan and stops here, leaving both the operation lease and the
  // deadline empty. Later steps have to cope with that, for instance by passing a null lease
  // pointer.
  if (parameters.request.dry_run) return build_accelerator::validate_build_accelerator_lease_plan(task.root);
  state.operation =
      TRY(build_accelerator::acquire_build_accelerator_operation_lease(task.root, parameters.cancel_file));
  // The lease call has three answers: an error is passed on by TRY, an empty value is a cancelled
  // wait, and a value is the lease.
  if (!state.operation) return cancelled("Build was cancelled while waiting for the project Build Accelerator queue");
  // The clock starts after the queue, so waiting behind another Build does not use up this one's
  // time.
  state.accelerator_deadline = rt::Clock::now() + kForegroundBuildDeadline;
  TRY(state.operation->require_project_root(task.root));
  TRY(state.operation->lock().revalidate());
  // Taken for the recovery and held just until this function returns. The fallback road later
  // acquires its own lease of the same kind, which could not work if this one were kept in
  // BuildState.
  auto recovered = TRY(build_accelerator::acquire_build_accelerator_lease_with_cancellation_before(
      task.root, parameters.cancel_file, state.accelerator_deadline));
  if (!recovered) return cancelled("Build was cancelled while recovering the project supervised execution fence");
  // Checked a second time because waiting for the fence may have taken long; the rest of the Build
  // relies on this boundary.
  return state.operation->lock().revalidate();
}

// The broker's answer: the Build's result, or why the fixed fallback runs.
Result<BrokerDecision> deliver_to_broker(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task,
                                         const BuildState& state) {
  // Last look at the cancel marker before the request goes out; from then on the request carries
  // the cancel file itself.
  TRY(ensure_build_cancellation_not_requested(parameters.cancel_file,
                                              "Build was cancelled before the standalone JPS broker request"));
  headless_jps::HeadlessJpsBuildOutcome outcome;
  // Without an Application the broker is not contacted. The made-up unavailable outcome takes the
  // same way through decide_broker_outcome as a real answer, so the choice of fallback stays in
  // one place.
  if (!task.application) {
    outcome = headless_jps::HeadlessJpsBuildOutcome::unavailable(
        "No selected Application was supplied for standalone JPS runtime validation");
  } else {
    headless_jps::HeadlessJpsBuildRequest request;
    request.project_root = task.root;
    request.application_name = *task.application;
    request.ide_app_path = parameters.request.ide_app_path;
    request.cancel_file = parameters.cancel_file;
    request.dry_run = parameters.request.dry_run;
    request.block_build_on_low_memory = parameters.block_build_on_low_memory;
    request.ignore_gosu_fail_on_error = parameters.ignore_gosu_failures;
    request.scope = parameters.scope;
    // The inner TRY ends the Build when the request itself fails, the outer one when the outcome
    // is not acceptable for a foreground command. A dry run has no operation lease and passes
    // null.
    outcome = TRY(require_foreground_jps_command_outcome(TRY(run_adaptive_headless_jps_build(
        request, state.operation ? &*state.operation : nullptr, state.accelerator_deadline))));
  }
  return decide_broker_outcome(outcome, parameters.request.dry_run, parameters.cancel_file.has_value());
}

// The Build Accelerator's fixed Gradle wrapper after an undelivered broker request.
Result<process::ProcessOutput> run_supervised_accelerator_fallback(const ProjectBuildTaskParameters& parameters,
                                                                   const ValidatedBuildTask& task, BuildState& state,
                                                                   const FixedCommand& command) {
  const auto fail = [](std::string_view text) { return VelmoraError::message(std::string(text)); };
  // From here to the profile lookup everything is a check: a failure ends the Build before Gradle
  // is started. The checks also guard the optionals dereferenced further down.
  TRY(ensure_build_cancellation_not_requested(parameters.cancel_file,
                                              "Build was cancelled before the external wrapper started"));
  TRY(ensure_no_project_studio_for_accelerator_fallback(task.root));
  if (!state.fallback_lease) return fail("Build Accelerator broker lease disappeared before external Build execution");
  if (!task.application) {
    return fail("fixed Gradle fallback lost the exact selected Application before build-memory admission");
  }
  if (!parameters.request.ide_app_path) {
    return fail("fixed Gradle fallback lost the exact selected IDE before build-memory admission");
  }
  if (!command.planned_java_home) {
    return fail("fixed Gradle fallback lost its planned exact Java runtime before build-memory admission");
  }
  // JAVA_HOME must be set and must not also be listed for removal, otherwise the child process
  // could start with a different Java from the one the memory profile is looked up for.
  const auto java_home = command.spec.env.find("JAVA_HOME");
  if (java_home == command.spec.env.end() || command.spec.removed_env.contains("JAVA_HOME")) {
    return fail("fixed Gradle fallback command lost its planned JAVA_HOME before build-memory admission");
  }
  // Compares the paths as text after normalising: `/jdk/a/../21` equals `/jdk/21`, while a symlink
  // to the same directory counts as a change because the disk is not consulted.
  if (fs::path(java_home->second).lexically_normal() != command.planned_java_home->lexically_normal()) {
    return fail(fmt::format(
        "fixed Gradle fallback Java runtime changed between planning and build-memory admission: planned `{}`, "
        "command `{}`",
        paths::display(*command.planned_java_home), java_home->second));
  }
  // The key joins project, Application, IDE and Java home, so memory learned for one runtime is
  // not applied to another.
  const auto profile_key = TRY(build_memory_profile_for_exact_runtime(
      task.root, *task.application, *parameters.request.ide_app_path, *command.planned_java_home));
  SupervisedGradleRun run;
  run.deadline = state.fallback_deadline;
  run.project_root = task.root;
  // The run holds plain pointers to the command, both leases and the profile key. They belong to
  // this function or its caller and must stay alive until the call below returns.
  run.command = &command.spec;
  run.label = "Build Accelerator";
  run.build_lease = &*state.fallback_lease;
  run.cancel_file = parameters.cancel_file;
  run.profile_key = &profile_key;
  run.operation_lease = state.operation ? &*state.operation : nullptr;
  run.capacity_enforcement = parameters.block_build_on_low_memory;
  run.accelerator_fallback = true;
  run.fallback_reason = command.fallback_reason;
  return run_supervised_fixed_gradle_command(run);
}

// Works through the roads in order of preference and returns at the first one that delivers. A dry
// run follows the same decisions but skips the leases and deadlines, and returns once the fixed
// command is planned.
Result<process::ProcessOutput> run_build(const ProjectBuildTaskParameters& parameters, const ValidatedBuildTask& task) {
  const bool accelerator = parameters.build_accelerator;
  const bool dry_run = parameters.request.dry_run;
  BuildState state;
  // Does nothing until the fallback deadline is set, which lets the code below call it without
  // asking whether this is a dry run. Afterwards it stops the Build on cancellation or when the
  // time is used up.
  const auto admission_check = [&]() -> Status {
    if (!state.fallback_deadline) return ok();
    return ensure_foreground_build_admission_can_continue(parameters.cancel_file, *state.fallback_deadline,
                                                          "Build Accelerator");
  };
  // The argument tells the attempt whether this run already holds the boundary. False leaves the
  // attempt to take what it needs; true is passed once the exclusion lease is held.
  const auto studio = [&](bool boundary_held) {
    return native_attempt(parameters, task, state.operation, boundary_held);
  };

  if (accelerator) TRY(prepare_accelerator(parameters, task, state));
  // On the accelerator road the first offer comes after the queue, so the attempt finds the
  // operation lease already in its slot.
  if (auto done = TRY(studio(false))) return std::move(*done);
  if (!accelerator) {
    state.reason = std::string(kNoStudioReason);
  } else if (parameters.selected_make_no_error_check) {
    state.reason =
        "the selected IntelliJ MakeNoErrorCheck task has no tested autonomous JPS provider; using the fixed "
        "supervised Gradle no-error-check route";
  } else {
    // An output ends the Build here. Otherwise the broker's reason is kept and later shown to the
    // user as the cause of the fallback.
    BrokerDecision decision = TRY(deliver_to_broker(parameters, task, state));
    if (decision.output) return std::move(*decision.output);
    state.reason = std::move(decision.fallback_reason);
  }
  if (accelerator && !dry_run) {
    if (!state.accelerator_deadline) {
      return VelmoraError::message("Build Accelerator lost its absolute operation admission deadline before fallback");
    }
    state.fallback_deadline = state.accelerator_deadline;
    TRY(admission_check());
  }
  // Offered again because the broker request may have taken a while, and before the fallback road
  // begins to stop the broker.
  if (auto done = TRY(studio(false))) return std::move(*done);
  if (accelerator) {
    // The fallback road: nothing else may compile the project's outputs from here on.
    if (!dry_run) {
      // The broker must be down before the exclusion lease is taken, and the lease then keeps it
      // from coming back during the Gradle compile. Both waits use the same absolute deadline.
      TRY(stop_and_require_settled_headless_jps_for_build_before(*state.fallback_deadline, task.root,
                                                                 "fixed Gradle fallback", parameters.cancel_file));
      TRY(admission_check());
      state.exclusion.reset();
      state.exclusion = TRY(acquire_foreground_headless_jps_exclusion_lease(
          task.root, parameters.cancel_file, *state.fallback_deadline, "fixed Gradle fallback"));
      TRY(admission_check());
    }
    // Runs in a dry run too, with the flag passed on. It follows the broker's settlement, so in a
    // real run the restored state is not in use by that broker.
    TRY(build_accelerator::restore_compiler_preload_after_broker(task.root, dry_run));
    TRY(admission_check());
    // A real run now holds the operation and exclusion leases, hence true; a dry run holds neither
    // and passes false.
    if (auto done = TRY(studio(!dry_run))) return std::move(*done);
    if (!dry_run) {
      // The last lease in the order. It stays in BuildState because the supervised run and the
      // alignment afterwards both depend on it.
      state.fallback_lease = TRY(build_accelerator::acquire_build_accelerator_lease_with_cancellation_before(
          task.root, parameters.cancel_file, state.fallback_deadline));
      if (!state.fallback_lease)
        return cancelled("Build was cancelled while waiting for the project Gradle fallback fence");
      TRY(admission_check());
    }
    if (auto done = TRY(studio(!dry_run))) return std::move(*done);
    TRY(admission_check());
    TRY(ensure_no_active_project_build_helpers_for(task.root, task.application, slot_label(true)));
  }

  FixedCommand command = TRY(plan_fixed_build(parameters, task, *state.reason));
  if (accelerator) {
    // Changes the spec, so the report made at planning is out of date and is formatted anew right
    // after.
    TRY(apply_build_accelerator_to_external_spec(command.spec, task.root, task.application.has_value(),
                                                 command.planned_java_home));
    command.report = format_command_for_report(command.spec);
  }
  if (dry_run) {
    TRY(ensure_no_active_project_build_helpers_for(task.root, task.application, slot_label(accelerator)));
    return process::ProcessOutput{dry_run_report(parameters, task, command, std::nullopt), "", 0};
  }
  // Last offer before Gradle starts. On the accelerator road the boundary is held by now; on the
  // plain road it is not.
  if (auto done = TRY(studio(accelerator))) return std::move(*done);
  // The offer above may have taken time, so helpers are looked for once more directly before
  // compiling.
  TRY(ensure_no_active_project_build_helpers_for(task.root, task.application, slot_label(accelerator)));
  process::ProcessOutput output;
  if (accelerator) {
    // The identity is taken before the compile and used to record success after it, so the receipt
    // describes the state the Build started from.
    const auto identity = TRY(begin_build_authority(task.root, task.application, command.planned_java_home));
    output = TRY(run_supervised_accelerator_fallback(parameters, task, state, command));
    TRY(run_required_post_build_idea_gclasses_alignment(task.root, task.application, parameters.cancel_file,
                                                        state.fallback_lease.has_value(), output.stdout_text));
    // With Gosu failures ignored, a finished run does not prove that everything compiled, so no
    // success is recorded. The line is reached only if the compile and the alignment both returned
    // without an error.
    if (!parameters.ignore_gosu_failures) {
      record_build_authority_success(identity, ravuz_build_authority::BuildProducer::Gradle);
    }
    output.stdout_text = fmt::format("Build strategy: fixed supervised Gradle fallback ({})\n{}",
                                     *command.fallback_reason, output.stdout_text);
    return output;
  }
  FixedCompileRequest compile;
  compile.project_root = task.root;
  compile.application = task.application;
  compile.ide_home = parameters.request.ide_app_path;
  compile.planned_java_home = command.planned_java_home;
  compile.cancel_file = parameters.cancel_file;
  compile.label = "Build";
  compile.command = command.spec;
  compile.capacity_enforcement = parameters.block_build_on_low_memory;
  // The plain road hands compile and mirroring to one call and records no build authority here.
  output = TRY(run_fixed_gradle_compile_and_sync(compile));
  output.stdout_text = fmt::format("Build strategy: external incremental fallback ({})\n{}", *command.fallback_reason,
                                   output.stdout_text);
  return output;
}

}  // namespace

// Validation comes first for every kind of task, and its result supplies the root and Application
// used from then on, in place of the raw request.
Result<process::ProcessOutput> run_project_build_task(const ProjectBuildTaskParameters& parameters) {
  const ValidatedBuildTask task = TRY(
      validate_project_build_task_request(parameters.request, parameters.build_accelerator, parameters.cancel_file));
  if (parameters.request.task == ProjectBuildTaskKind::SyncIdeaGclasses) {
    return run_explicit_idea_gclasses_sync(task.root, task.application, parameters.request.dry_run);
  }
  if (is_clean(parameters.request.task)) return run_clean(parameters, task);
  return run_build(parameters, task);
}

}  // namespace velmora::commands
