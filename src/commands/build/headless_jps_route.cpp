/*
 * Runs a build through the standalone JPS broker, with at most one retry after a heap failure, and
 * turns the outcome into process output, an error or a reason to fall back to Gradle. What governs
 * it all is request_delivered: once a compiler request was delivered, a failure must not lead to a
 * Gradle run. The two preserve functions therefore carry a delivered first failure through a retry
 * that never started. The last two functions serve the Gradle side: one explains a failed fallback
 * admission, the other prepares the Gradle command with its Java runtime and project-local cache.
 */
#include "commands/build/headless_jps_route.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "build_memory_policy/plan.hpp"
#include "build_memory_tuning/failure_kind.hpp"
#include "build_memory_tuning/heap_floors.hpp"
#include "build_memory_tuning/profile_key.hpp"
#include "commands/build/adaptive_retry.hpp"
#include "commands/build/build_authority.hpp"
#include "commands/build/gradle_arguments.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "ide_runtime/java_selection.hpp"
#include "jps_client/broker_client.hpp"
#include "jps_ownership/headless_jps_ownership.hpp"
#include "jps_ownership/jps_launch_model.hpp"
#include "paths/display.hpp"
#include "process/cancellation_marker.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using headless_jps::HeadlessJpsBuildOutcome;
using Kind = HeadlessJpsBuildOutcome::Kind;

constexpr std::size_t kReasonLimit = 8192;
// The cut leaves room for the 32 bytes of the truncation note: 8160 + 32 = 8192, so a shortened
// reason stays within the limit.
constexpr std::size_t kReasonCut = 8160;
constexpr std::string_view kTruncated = "\n[JPS fallback reason truncated]";

// The one kind of outcome that may lead to a retry: the request reached the compiler and its
// confirmed failure is of a kind that a larger heap can cure.
bool delivered_heap_failure(const HeadlessJpsBuildOutcome& outcome) {
  return outcome.kind == Kind::Failed && outcome.request_delivered && outcome.memory_failure_kind &&
         build_memory_tuning::is_responsive_to_heap_growth(*outcome.memory_failure_kind);
}

// With a cancel marker a failure after delivery is a failed cancellation.
VelmoraError forbidden(std::string text, bool with_cancel_marker) {
  if (with_cancel_marker) return VelmoraError::BuildCancellationFailed{std::move(text)};
  return VelmoraError::message(std::move(text));
}

// A directory the cache lives in: absent, or a real directory inside the project.
Status require_inside(const fs::path& path, const fs::path& root, std::string_view label) {
  struct stat entry {};
  // lstat reports a final link itself, so a linked directory fails the S_ISDIR test even when it
  // points inside the project.
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return ok();
    return VelmoraError::io_last();
  }
  if (!S_ISDIR(entry.st_mode)) {
    return VelmoraError::message(fmt::format("Build Accelerator {} `{}` must be a real directory inside the project",
                                             label, paths::display(path)));
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) return VelmoraError::io_errno(error.value());
  // The root must be canonical too. With root "/p", "/p/gradle" gives "gradle" and passes, while
  // "/q/gradle" gives "../q/gradle" and is refused.
  const auto relative = canonical.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    return VelmoraError::message(
        fmt::format("Build Accelerator {} `{}` escapes the validated project root", label, paths::display(path)));
  }
  return ok();
}

}  // namespace

// Replaces an undelivered retry by a failure that still counts as delivered. Returned as it is,
// the retry would look as if no compiler had run, and decide_broker_outcome would allow the Gradle
// fallback. A cancelled or completed retry passes through unchanged, as does any retry whose
// predecessor was not a delivered failure.
HeadlessJpsBuildOutcome preserve_delivered_jps_oom_when_retry_never_started(const HeadlessJpsBuildOutcome& previous,
                                                                            HeadlessJpsBuildOutcome retry) {
  if (previous.kind != Kind::Failed || !previous.request_delivered) return retry;
  const bool undelivered = (retry.kind == Kind::Unavailable || retry.kind == Kind::Failed) && !retry.request_delivered;
  if (!undelivered) return retry;
  HeadlessJpsBuildOutcome failed;
  failed.kind = Kind::Failed;
  failed.reason = fmt::format(
      "standalone JPS adaptive retry could not start: {}; previous delivered compiler attempt "
      "failed: {}",
      retry.reason, previous.reason);
  // An unavailable retry contributes its reason alone; the output of a failed one is joined to the
  // earlier output.
  failed.stdout_text =
      join_non_empty(previous.stdout_text, retry.kind == Kind::Unavailable ? std::string() : retry.stdout_text);
  failed.request_delivered = true;
  failed.memory_failure_kind = previous.memory_failure_kind;
  return failed;
}

// Without a previous attempt the result passes through untouched. With one, a closed admission is
// treated as an unavailable retry and so becomes a delivered failure, and a delivered retry that
// ended badly gains the first failure as context.
headless_jps::ForegroundHeadlessJpsBuildResult preserve_foreground_jps_result_with_withheld_fallback_authority(
    headless_jps::ForegroundHeadlessJpsBuildResult result, const std::optional<HeadlessJpsBuildOutcome>& previous) {
  if (const auto* closed = std::get_if<headless_jps::AdmissionClosed>(&result)) {
    if (!previous) return result;
    return preserve_delivered_jps_oom_when_retry_never_started(*previous,
                                                               HeadlessJpsBuildOutcome::unavailable(closed->reason));
  }
  // A reference into result, so the longer reason set below is part of what is returned.
  auto& outcome = std::get<HeadlessJpsBuildOutcome>(result);
  if (!previous) return result;
  if (!outcome.request_delivered) return preserve_delivered_jps_oom_when_retry_never_started(*previous, outcome);
  if (delivered_heap_failure(*previous) && (outcome.kind == Kind::Unavailable || outcome.kind == Kind::Failed)) {
    const std::string context = fmt::format(
        "previous delivered compiler attempt that triggered this adaptive retry failed with confirmed {}: {}",
        build_memory_tuning::display_name(*previous->memory_failure_kind),
        join_non_empty(previous->reason, previous->stdout_text));
    outcome.reason = fmt::format("{}; {}", outcome.reason, context);
  }
  return result;
}

// Runs the build and, after a delivered heap failure, once more if the recorded heap floor has
// risen above the heap just used. Both attempts share the same lease and the same absolute
// deadline, so a retry gets no extra time.
Result<headless_jps::ForegroundHeadlessJpsBuildResult> run_adaptive_headless_jps_build(
    const headless_jps::HeadlessJpsBuildRequest& request,
    const build_accelerator::BuildAcceleratorOperationLease* operation_lease,
    std::optional<rt::Clock::time_point> deadline) {
  // A dry run needs neither lease, deadline nor selected app, and it never enters the retry loop.
  if (request.dry_run) {
    return headless_jps::run_headless_jps_build(request, headless_jps::headless_jps_build_services());
  }
  if (!operation_lease)
    return VelmoraError::message("foreground standalone JPS Build lost its project-operation lease");
  if (!deadline) {
    return VelmoraError::message("foreground standalone JPS Build lost its absolute operation admission deadline");
  }
  if (!request.ide_app_path) {
    return VelmoraError::message("adaptive standalone JPS Build requires the exact selected IntelliJ app");
  }
  const fs::path& root = request.project_root;
  std::error_code error;
  const fs::path contents = *request.ide_app_path / "Contents";
  // A macOS app bundle keeps its files under Contents. If that directory is missing or cannot be
  // inspected, the given path itself is the home.
  const fs::path ide_home = fs::is_directory(contents, error) ? contents : *request.ide_app_path;
  const fs::path java_home =
      TRY(selected_application_java_home(root, request.application_name, "adaptive standalone JPS Build"));
  // Taken once before the first attempt and used for a success of either attempt.
  const auto identity = TRY(begin_build_authority(root, request.application_name, java_home));
  auto key = build_memory_tuning::BuildMemoryProfileKey::from_existing_project(root, request.application_name, ide_home,
                                                                               java_home);
  if (!key) return VelmoraError::message(key.error().text());
  auto store = build_memory_tuning::BuildMemoryTuningRepository::at_default_path();
  if (!store) return VelmoraError::message(store.error().text());

  bool retry_used = false;
  std::optional<HeadlessJpsBuildOutcome> previous;
  for (;;) {
    // Resolved anew on each pass: its effective heap is the value a failure is recorded against
    // and the one a new floor must exceed.
    auto plan = build_memory_policy::resolve_build_memory_plan_for_profile_with_capacity_enforcement(
        root, *key, request.block_build_on_low_memory);
    if (!plan) {
      // On the first pass no compiler has run, so a plain error is right. On the second the
      // delivered failure must survive, so the plan error is folded into it.
      if (!previous) return VelmoraError::message(plan.error().text());
      return headless_jps::ForegroundHeadlessJpsBuildResult(preserve_delivered_jps_oom_when_retry_never_started(
          *previous, HeadlessJpsBuildOutcome::unavailable(fmt::format(
                         "standalone JPS adaptive retry memory plan could not be resolved: {}", plan.error().text()))));
    }
    auto attempt = headless_jps::run_foreground_headless_jps_build(request, *operation_lease, *deadline,
                                                                   headless_jps::headless_jps_build_services());
    const auto* raw = std::get_if<HeadlessJpsBuildOutcome>(&attempt);
    // Read before the attempt is moved from. Afterwards raw serves only as a null test, and
    // attempt_delivered tells what this attempt did, which the merged result may no longer show.
    const bool attempt_delivered = raw && raw->request_delivered;
    auto result = preserve_foreground_jps_result_with_withheld_fallback_authority(std::move(attempt), previous);
    auto* outcome = std::get_if<HeadlessJpsBuildOutcome>(&result);
    // When a retry was not delivered, the merged result carries the first attempt's heap failure
    // and counts as delivered. Going on would record that same failure a second time.
    if (!raw || !outcome || (retry_used && !attempt_delivered)) return result;
    // A build that ignores Gosu errors may complete with broken classes, so it is not recorded as
    // a success.
    if (outcome->kind == Kind::Completed && outcome->request_delivered && !request.ignore_gosu_fail_on_error) {
      record_build_authority_success(identity, ravuz_build_authority::BuildProducer::Jps);
    }
    if (!delivered_heap_failure(*outcome)) return result;
    // Runs for a failed retry as well, before the tests that end the loop, so that failure is
    // recorded too.
    auto floor = store->record_heap_oom(*key, plan->effective_heap_mebibytes, plan->safe_host_ceiling_mebibytes,
                                        *outcome->memory_failure_kind);
    // If the floor cannot be stored, the caller gets the compiler's failure, not the storage
    // error.
    if (!floor) return result;
    auto cancelled = process::build_cancellation_requested(request.cancel_file);
    if (!cancelled) {
      return headless_jps::ForegroundHeadlessJpsBuildResult(preserve_delivered_jps_oom_when_retry_never_started(
          *outcome, HeadlessJpsBuildOutcome::unavailable(
                        fmt::format("standalone JPS adaptive retry cancellation state could not be inspected: {}",
                                    cancelled.error().text()))));
    }
    // A retry makes sense only with more heap: after a failure at 4096 MiB a floor of 4096 ends
    // here, while 5120 allows the second attempt.
    if (retry_used || *cancelled || *floor <= plan->effective_heap_mebibytes) return result;
    // The failed compiler must have settled before another one starts. A returned text is the
    // reason it did not, and then the first failure is reported with that reason.
    if (auto stop = headless_jps::stop_headless_jps_and_require_settled_before(*deadline, root, request.cancel_file,
                                                                               headless_jps::exact_stop_context())) {
      return headless_jps::ForegroundHeadlessJpsBuildResult(preserve_delivered_jps_oom_when_retry_never_started(
          *outcome, HeadlessJpsBuildOutcome::unavailable(fmt::format(
                        "the failed compiler could not be settled before its one adaptive retry: {}", *stop))));
    }
    // Copied, because result and the outcome inside it end with this pass of the loop.
    previous = *outcome;
    retry_used = true;
  }
}

// Delivered outcomes end in output or an error. Undelivered Failed and Unavailable outcomes give a
// decision with no output and a reason, which leaves the Gradle route open. A cancellation is an
// error in either case, so it never turns into a fallback.
Result<BrokerDecision> decide_broker_outcome(const HeadlessJpsBuildOutcome& outcome, bool dry_run,
                                             bool with_cancel_marker) {
  const std::string_view out = text::trim(outcome.stdout_text);
  switch (outcome.kind) {
    case Kind::Completed:
      // Completion is accepted only when delivery and mode agree: a real build must have been
      // delivered and a dry run must not. The two mixed cases are errors, even though the broker
      // reported completion.
      if (outcome.request_delivered && !dry_run) {
        return BrokerDecision{
            process::ProcessOutput{fmt::format("Build strategy: standalone preloaded JPS/Gosu broker (filesystem "
                                               "ordinal {}, {} ms)\n{}",
                                               outcome.fs_event_ordinal, outcome.duration_ms, outcome.stdout_text),
                                   "", 0},
            std::nullopt};
      }
      if (!outcome.request_delivered && dry_run) {
        return BrokerDecision{
            process::ProcessOutput{fmt::format("Dry run Build strategy: standalone preloaded JPS/Gosu broker (current "
                                               "filesystem ordinal {}); no build request was delivered.\n{}",
                                               outcome.fs_event_ordinal, outcome.stdout_text),
                                   "", 0},
            std::nullopt};
      }
      if (dry_run) return VelmoraError::message("standalone JPS dry-run unexpectedly delivered a build request");
      return VelmoraError::message("standalone JPS reported completion without proving request delivery");
    case Kind::Cancelled: {
      const std::string_view phase =
          outcome.request_delivered ? "after JPS request delivery" : "before JPS request delivery";
      return VelmoraError(VelmoraError::BuildCancelled{out.empty()
                                                           ? fmt::format("Build was cancelled {}", phase)
                                                           : fmt::format("Build was cancelled {}: {}", phase, out)});
    }
    // The error type after delivery depends on the cancel marker, through forbidden; before
    // delivery the trimmed output is added to the reason so that it is not lost.
    case Kind::Failed:
      if (outcome.request_delivered) {
        const std::string head = fmt::format(
            "standalone JPS Build failed after request delivery; Gradle fallback is forbidden: {}", outcome.reason);
        return forbidden(out.empty() ? head : fmt::format("{}\n{}", head, out), with_cancel_marker);
      }
      return BrokerDecision{std::nullopt, out.empty() ? outcome.reason : fmt::format("{}: {}", outcome.reason, out)};
    case Kind::Unavailable:
      if (outcome.request_delivered) {
        return forbidden(fmt::format("standalone JPS became unavailable after request delivery; Gradle fallback is "
                                     "forbidden: {}",
                                     outcome.reason),
                         with_cancel_marker);
      }
      return BrokerDecision{std::nullopt, outcome.reason};
  }
  // The switch has no default, so this is reached only when kind holds none of the four handled
  // values.
  return VelmoraError::message("standalone JPS answered an unknown outcome");
}

// Adds why Gradle was chosen to the error that then stopped it. A cancellation, or a missing or
// blank reason, returns the error unchanged; a failed cancellation keeps its type and gets the
// longer text, so callers can still tell it apart.
VelmoraError accelerator_fallback_admission_error(const std::optional<std::string>& reason, VelmoraError error) {
  if (!reason || text::trim(*reason).empty() || error.as<VelmoraError::BuildCancelled>()) return error;
  std::string shown = *reason;
  if (shown.size() > kReasonLimit) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the start of
    // one. If a three-byte character begins at 8159, the cut goes from 8160 to 8159 and the
    // character is dropped whole.
    std::size_t cut = kReasonCut;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
    shown = shown.substr(0, cut) + std::string(kTruncated);
  }
  std::string text = fmt::format(
      "Standalone JPS was not delivered; fixed Gradle fallback was selected because: {}\nFixed Gradle fallback memory "
      "admission failed: {}",
      shown, error.text());
  if (error.as<VelmoraError::BuildCancellationFailed>()) return VelmoraError::BuildCancellationFailed{std::move(text)};
  return VelmoraError::message(std::move(text));
}

// Works on a copy and assigns spec at the very end, so after any error the caller's command is
// unchanged. java_home is read only when an application is selected.
Status apply_build_accelerator_to_external_spec(process::CommandSpec& spec, const fs::path& project_root,
                                                bool application_selected, const std::optional<fs::path>& java_home) {
  constexpr std::string_view kTask = "modules:configuration:classes";
  // The task may stand alone or behind a colon: ":modules:configuration:classes" matches,
  // "submodules:configuration:classes" does not, because the character before the match is "b".
  const bool compiles = std::any_of(spec.args.begin(), spec.args.end(), [&](const std::string& arg) {
    return arg == kTask ||
           (arg.size() > kTask.size() && arg.ends_with(kTask) && arg[arg.size() - kTask.size() - 1] == ':');
  });
  if (!compiles)
    return VelmoraError::message("refusing to accelerate anything except the fixed incremental project Build");
  std::error_code error;
  const fs::path root = fs::canonical(project_root, error);
  if (error) return VelmoraError::io_errno(error.value());
  const fs::path gradle = root / "gradle";
  const fs::path cache = gradle / "cache";
  // The parent goes first: lstat on the cache path would follow a link at "gradle", so the parent
  // must already be known as a real directory. Either directory may still be absent.
  TRY(require_inside(gradle, root, "Gradle directory"));
  TRY(require_inside(cache, root, "Gradle cache directory"));
  if (!text::is_valid_utf8(cache.native())) {
    return VelmoraError::message("Build Accelerator Gradle cache path cannot be represented as a process argument");
  }
  fs::path runtime;
  if (application_selected) {
    if (!java_home) {
      return VelmoraError::message(
          "Build Accelerator selected an Application but could not prove its exact resolved Java runtime; refusing to "
          "fall back to the Project SDK or ambient Java");
    }
    runtime = *java_home;
  } else {
    const auto resolved = TRY(ide_runtime::resolve_intellij_java_runtime(project_root, nullptr));
    if (!resolved.java_home) {
      return VelmoraError::message(fmt::format(
          "Build Accelerator requires a configured IntelliJ Project SDK for `{}`; refusing to warm a daemon with "
          "ambient Java",
          paths::display(project_root)));
    }
    runtime = *resolved.java_home;
  }
  process::CommandSpec rebuilt = TRY(process::CommandSpec(spec).resolved_project_java_home(runtime));
  // Inserted as global arguments, which puts them after the wrapper path when the command runs
  // through "/bin/sh".
  insert_gradle_global_args(rebuilt, {"--gradle-user-home", cache.string()});
  spec = std::move(rebuilt);
  return ok();
}

}  // namespace velmora::commands
