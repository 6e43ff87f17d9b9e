/*
 * Turns a project's memory plan into a held reservation, and then into a Gradle command whose heap
 * settings match that plan. acquire resolves the plan, waits for the reservation and keeps both in
 * one object; bind_command_to_plan writes the heaps into a command and reads them back; the
 * handoff names the started child as owner, and a last call settles the reservation. Binding and
 * handoff first check again that the project still yields the stored plan. Compile Builds and
 * focused suites share this path but bind different heaps.
 */
#include "commands/build/supervised_build_memory.hpp"

#include <mutex>

#include <fmt/format.h>

#include "build_memory_admission/admission.hpp"
#include "build_memory_admission/admission_window.hpp"
#include "build_memory_admission/foreground_reclaimer.hpp"
#include "build_memory_policy/claim_recheck.hpp"
#include "build_memory_policy/focused_ravuz.hpp"
#include "build_memory_policy/jvm_arguments.hpp"
#include "build_memory_policy/jvm_memory_size.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/build/foreground_admission.hpp"
#include "commands/build/gradle_arguments.hpp"
#include "commands/build/memory_override.hpp"
#include "commands/build/stderr_lines.hpp"
#include "digest/sha256.hpp"
#include "jps_client/broker_client.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using build_memory_policy::BuildMemoryWorkloadClaim;

// Heap bounds are in MiB: 131072 MiB is 128 GiB. The upper one holds even when capacity
// enforcement is off.
constexpr std::uint64_t kLowestHeap = 256;
constexpr std::uint64_t kStructuralCeiling = 131'072;
constexpr std::uint64_t kMebibyte = 1'048'576;

// The registry's view of a plan claim: the complete claim serves as physical and commit claim.
build_memory_admission::WorkloadClaim admission_claim(const BuildMemoryWorkloadClaim& claim, std::uint64_t host_total) {
  build_memory_admission::WorkloadClaim admitted;
  admitted.host_total_mebibytes = host_total;
  admitted.heap_mebibytes = claim.largest_heap_mebibytes;
  admitted.predicted_physical_claim_mebibytes = claim.predicted_peak_mebibytes;
  admitted.predicted_windows_commit_claim_mebibytes = claim.predicted_peak_mebibytes;
  return admitted;
}

// Sees only the attached spelling, where option, name and value are one argument: prefix
// `-Dmemory=` turns `-Dmemory=2048` into `2048`. Callers use the number of values to detect a
// missing or repeated setting.
std::vector<std::string> arguments_with_prefix(const process::CommandSpec& spec, std::string_view prefix) {
  std::vector<std::string> values;
  for (const std::string& arg : spec.args) {
    if (arg.starts_with(prefix)) values.push_back(arg.substr(prefix.size()));
  }
  return values;
}

// Text without an equals sign is returned whole, so a bare `memory` still counts as that property,
// while `memory.limit=1` does not. The result is a view into the argument and must not outlive it.
std::string_view property_name(std::string_view text) { return text.substr(0, text.find('=')); }

// Accepts `2048` and `+2048`, but refuses empty text and a lone `+`. It checks the characters
// only, not whether the number fits an integer.
bool is_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Common shape for the three ways a plan is resolved, so that admission need not know which was
// used. All sizes are in MiB, and the digest identifies the memory profile to the admission
// registry.
struct ResolvedPlan {
  BuildMemoryWorkloadClaim claim;
  std::string jvm_arguments;
  std::string digest;
  std::uint64_t heap = 0;
  std::uint64_t ceiling = 0;
  std::uint64_t physical = 0;
};

// Picks one of three sources: the focused suite plan, a plan tuned for a profile key, or the fixed
// project plan. In `heap` the suite case stores the forked test JVM's heap, the others the
// compiler heap; bind_command_to_plan relies on that difference.
Result<ResolvedPlan> resolve_plan(const fs::path& root, const build_memory_tuning::BuildMemoryProfileKey* key,
                                  bool focused_ravuz, bool enforcement) {
  ResolvedPlan resolved;
  if (focused_ravuz) {
    if (key)
      return VelmoraError::message("focused RAvuz memory admission must not reuse the compiler-memory tuning profile");
    auto plan =
        TRY(build_memory_policy::resolve_focused_ravuz_memory_plan_with_capacity_enforcement(root, enforcement));
    // The suite's command is bound to this heap, so a plan without one cannot be used.
    if (!plan.workload_claim.test_fork_heap_mebibytes) {
      return VelmoraError::message("focused RAvuz memory plan lost its forked test JVM heap");
    }
    resolved.digest = TRY(fixed_supervised_gradle_memory_profile_digest(root, true));
    // Read before the next line moves the claim out of the plan.
    resolved.heap = *plan.workload_claim.test_fork_heap_mebibytes;
    resolved.claim = std::move(plan.workload_claim);
    resolved.jvm_arguments = std::move(plan.gradle_jvm_args);
    resolved.ceiling = plan.safe_host_ceiling_mebibytes;
    resolved.physical = plan.physical_memory_mebibytes;
    return resolved;
  }
  build_memory_policy::BuildMemoryPlan plan;
  if (key) {
    plan = TRY(build_memory_policy::resolve_supervised_gradle_build_memory_plan_for_profile_with_capacity_enforcement(
        root, *key, enforcement));
    // A tuned plan is identified by its key; without a key, the digest comes from the project root
    // and the kind of run.
    resolved.digest = key->digest();
  } else {
    plan = TRY(
        build_memory_policy::resolve_supervised_gradle_build_memory_plan_with_capacity_enforcement(root, enforcement));
    resolved.digest = TRY(fixed_supervised_gradle_memory_profile_digest(root, false));
  }
  resolved.claim = TRY(plan.supervised_gradle_build_claim());
  resolved.jvm_arguments = TRY(plan.supervised_gradle_jvm_args());
  resolved.heap = plan.effective_heap_mebibytes;
  resolved.ceiling = plan.safe_host_ceiling_mebibytes;
  resolved.physical = plan.physical_memory_mebibytes;
  return resolved;
}

}  // namespace

// Takes over the reservation and keeps the inputs of the plan, because binding and handoff repeat
// the workload check with exactly these values.
PreparedSupervisedBuildMemoryAdmission::PreparedSupervisedBuildMemoryAdmission(
    build_memory_admission::BuildMemoryReservation reservation, BuildMemoryWorkloadClaim claim, fs::path project_root,
    std::string daemon_jvm_arguments, std::optional<build_memory_tuning::BuildMemoryProfileKey> profile_key,
    std::uint64_t admitted_heap, std::uint64_t host_ceiling, bool focused_ravuz, bool capacity_enforcement)
    : reservation_(std::move(reservation)),
      workload_claim_(std::move(claim)),
      project_root_(std::move(project_root)),
      daemon_jvm_arguments_(std::move(daemon_jvm_arguments)),
      profile_key_(std::move(profile_key)),
      admitted_heap_mebibytes_(admitted_heap),
      host_ceiling_mebibytes_(host_ceiling),
      focused_ravuz_(focused_ravuz),
      capacity_enforcement_(capacity_enforcement) {}

// Resolves the plan, checks that lease and deadline fit together, and then takes one of two
// routes: a single acquire call when there is no deadline, or repeated attempts with reclaim
// passes when there is one. The caller gets an object only once a reservation is held; a refusal,
// a cancellation or a missed deadline comes back as an error.
Result<PreparedSupervisedBuildMemoryAdmission> PreparedSupervisedBuildMemoryAdmission::acquire(
    const fs::path& project_root, const process::CommandSpec& command,
    const build_memory_tuning::BuildMemoryProfileKey* profile_key, const std::optional<fs::path>& cancel_file,
    const build_accelerator::BuildAcceleratorOperationLease* operation_lease,
    std::optional<rt::Clock::time_point> deadline, bool focused_ravuz, bool capacity_enforcement) {
  // Comes before planning, so a command refused for its own memory settings never reaches the
  // registry.
  TRY(validate_supervised_gradle_memory_override_surface(command));
  ResolvedPlan plan = TRY(resolve_plan(project_root, profile_key, focused_ravuz, capacity_enforcement));
  const auto facade = TRY(build_memory_admission::BuildMemoryAdmission::app_local(capacity_enforcement));
  // A suite needs both the lease and the deadline. An ordinary Build may omit them, but only
  // together, as the check in the other branch demands.
  if (focused_ravuz) {
    if (!operation_lease) {
      return VelmoraError::message("focused RAvuz memory admission requires the retained project operation lease");
    }
    if (!deadline) {
      return VelmoraError::message(
          "foreground build-memory admission requires one operation lease and its matching absolute deadline");
    }
  } else if ((operation_lease == nullptr) != !deadline) {
    // True when exactly one of the two is present. With neither, both sides are true and the Build
    // goes on; with a deadline but no lease, true meets false and it is refused. The reclaimer
    // below can therefore dereference the lease.
    return VelmoraError::message(
        "foreground build-memory admission requires one operation lease and its matching absolute deadline");
  }
  const build_memory_admission::WorkloadClaim claim = admission_claim(plan.claim, plan.physical);
  std::optional<build_memory_admission::BuildMemoryReservation> reservation;
  if (!deadline) {
    reservation.emplace(
        TRY(facade.acquire_with_optional_claim(claim, plan.digest, project_root, cancel_file, std::nullopt)));
  } else {
    std::optional<headless_jps::ForegroundBuildMemoryReclaimer> reclaimer;
    // Without enforcement no reclaimer is made, and the reclaim step below then reports that there
    // is nothing to retry.
    if (capacity_enforcement) {
      auto made = build_memory_admission::foreground_reclaimer_for_claim(
          project_root, plan.digest,
          {claim.operating_physical_claim_mebibytes, claim.predicted_windows_commit_claim_mebibytes,
           claim.host_total_mebibytes, claim.heap_mebibytes, claim.predicted_physical_claim_mebibytes},
          cancel_file, *operation_lease, deadline);
      if (!made) return VelmoraError::message(made.error());
      reclaimer.emplace(std::move(*made));
    }
    std::optional<build_memory_tuning::BuildMemoryProfileKey> recheck_key;
    // A copy of the key, since the check takes an optional value and the caller passes a pointer
    // that may be null.
    if (profile_key) recheck_key = *profile_key;
    // Right before a yield is written: the workload must still be the one admitted.
    const std::function<Status()> workload_unchanged = [&]() -> Status {
      // Reads `plan` by reference, so the plan's claim and arguments may be moved out only after
      // the waiting is over.
      return build_memory_policy::require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
          project_root, recheck_key, plan.claim, plan.ceiling, plan.jvm_arguments, capacity_enforcement);
    };
    // Lets one reclaim pass run at a time, as the passes share one reclaimer.
    std::mutex reclaim_lock;
    const std::string_view label = focused_ravuz ? "RAvuz suite execution" : "Build";
    const std::string deadline_message = fmt::format(
        "{} could not start because foreground compiler-memory capacity remained unavailable through the operation "
        "admission deadline (predicted peak {} MiB); no compiler was started for this admission attempt",
        label, claim.predicted_physical_claim_mebibytes);
    const std::string cancel_message =
        focused_ravuz ? "RAvuz suite execution was cancelled while waiting for foreground compiler-memory capacity"
                      : "Build was cancelled while waiting for foreground compiler-memory capacity";
    using Epoch = ForegroundBuildMemoryAdmissionEpoch<build_memory_admission::BuildMemoryReservation>;
    // One try for the reservation. It yields the reservation if admitted, and in either case what
    // was observed about capacity.
    const std::function<Result<Epoch>()> attempt = [&]() -> Result<Epoch> {
      auto once = facade.try_acquire_with_claim_once_inner(claim, plan.digest, project_root, cancel_file);
      if (!once) {
        // A deadline error from a single try becomes an empty epoch instead of ending the wait
        // here; other errors are passed on and stop it.
        if (build_memory_admission::admission_deadline_error(once.error())) return Epoch{};
        return std::unexpected(std::move(once.error()));
      }
      Epoch epoch;
      if (once->reservation) epoch.admitted.emplace(std::move(*once->reservation));
      epoch.observation = std::move(once->capacity_observation);
      return epoch;
    };
    // Asks the reclaimer to free one broker and tells the waiting loop whether another try is
    // worthwhile at once.
    const std::function<Result<bool>()> reclaim = [&]() -> Result<bool> {
      const std::lock_guard guard(reclaim_lock);
      if (!reclaimer) return false;
      auto pass = reclaimer->reclaim_one_request_free_broker(workload_unchanged);
      if (!pass) return VelmoraError::message(pass.error());
      // A diagnostic is only reported; the pass still counts, and its retry answer is used.
      if (pass->diagnostic) {
        (void)write_stderr_line("foreground build-memory arbitration retained a competing broker: " +
                                *pass->diagnostic);
      }
      return pass->retry_now;
    };
    // Attempts and reclaim passes run inside this call, so the lambdas' references to locals stay
    // valid for as long as they are used.
    reservation.emplace(TRY(acquire_foreground_build_memory_in_epochs<build_memory_admission::BuildMemoryReservation>(
        *deadline, kForegroundAdmissionPoll, cancel_file, cancel_message, deadline_message, attempt, reclaim)));
  }
  std::optional<build_memory_tuning::BuildMemoryProfileKey> key;
  if (profile_key) key = *profile_key;
  // The claim and the JVM arguments are moved out here; the lambdas that read them are no longer
  // called.
  return PreparedSupervisedBuildMemoryAdmission(std::move(*reservation), std::move(plan.claim), project_root,
                                                std::move(plan.jvm_arguments), std::move(key), plan.heap, plan.ceiling,
                                                focused_ravuz, capacity_enforcement);
}

// Returns a copy of the command with the test JVM heap set as `-Dmemory`, in MiB without a unit.
// The caller's command stays unchanged, and a heap or ceiling out of range is refused before the
// copy is made.
Result<process::CommandSpec> bind_supervised_ravuz_heap_to_plan_with_capacity_enforcement(
    const process::CommandSpec& command, std::uint64_t heap, std::uint64_t ceiling, bool capacity_enforcement) {
  if (ceiling > kStructuralCeiling) {
    return VelmoraError::message(
        fmt::format("focused RAvuz project plan has an invalid structural heap ceiling of {} MiB", ceiling));
  }
  // With enforcement the host ceiling is the limit, without it the structural one. A heap of 8192
  // under a ceiling of 6144 is refused in the first case and accepted in the second.
  const std::uint64_t limit = capacity_enforcement ? ceiling : kStructuralCeiling;
  if (heap < kLowestHeap || heap > limit) {
    return VelmoraError::message(
        fmt::format("refusing a focused RAvuz heap of {} MiB outside the supported {}..={} MiB project-plan range",
                    heap, kLowestHeap, limit));
  }
  process::CommandSpec bound = command;
  // A suite is bound by its test JVM heap, so a compiler heap property already in the command is
  // dropped.
  std::erase_if(bound.args,
                [](const std::string& arg) { return arg.starts_with("-PcustDistGosuCompileMaxHeapSize="); });
  set_or_append_gradle_system_property_arg(bound, "memory", std::to_string(heap));
  // Reads the setting back from the finished arguments, because a second attached `-Dmemory=`
  // could give the test JVM another heap than the admitted one.
  const auto values = arguments_with_prefix(bound, "-Dmemory=");
  if (values.size() != 1) {
    return VelmoraError::message("supervised RAvuz command did not retain exactly one app-owned test JVM heap bound");
  }
  if (!is_unsigned_decimal(values.front())) {
    return VelmoraError::message("supervised RAvuz command retained a malformed app-owned test JVM heap bound");
  }
  std::string_view digits = values.front();
  if (digits.front() == '+') digits.remove_prefix(1);
  // Compares text, not numbers: for a heap of 2048 a value of `02048` would not match.
  if (digits != std::to_string(heap)) {
    return VelmoraError::message(
        fmt::format("supervised RAvuz heap `{}` is not bound to the admitted {} MiB plan", values.front(), heap));
  }
  return bound;
}

// Works on a copy in three steps: bind the compiler or test heap, bind the daemon and wrapper
// heaps, and for a suite search again for other ways of setting `memory`. Each value is read back
// after it is written, and a mismatch refuses the whole command, so the caller never gets a partly
// bound one.
Result<process::CommandSpec> PreparedSupervisedBuildMemoryAdmission::bind_command_to_plan(
    const process::CommandSpec& command) const {
  // Time may have passed since admission. If the project's settings now give another plan, the
  // reservation no longer covers what Gradle would use.
  if (auto unchanged =
          build_memory_policy::require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
              project_root_, profile_key_, workload_claim_, host_ceiling_mebibytes_, daemon_jvm_arguments_,
              capacity_enforcement_);
      !unchanged) {
    return std::unexpected(std::move(unchanged.error()));
  }
  TRY(validate_supervised_gradle_memory_override_surface(command));
  const std::uint64_t heap = admitted_heap_mebibytes_;
  const std::uint64_t ceiling = host_ceiling_mebibytes_;
  process::CommandSpec bound;
  if (focused_ravuz_) {
    if (!workload_claim_.test_fork_heap_mebibytes) {
      return VelmoraError::message("focused RAvuz memory plan lost its forked test JVM heap");
    }
    bound = TRY(bind_supervised_ravuz_heap_to_plan_with_capacity_enforcement(
        command, *workload_claim_.test_fork_heap_mebibytes, ceiling, capacity_enforcement_));
  } else {
    // The structural bound applies to heap and ceiling in both modes; the heap is held to the
    // ceiling only under enforcement.
    if (heap < kLowestHeap || heap > kStructuralCeiling || ceiling > kStructuralCeiling ||
        (capacity_enforcement_ && heap > ceiling)) {
      return VelmoraError::message(
          fmt::format("refusing a supervised Gradle compiler heap of {} MiB outside its safe host ceiling of {} MiB",
                      heap, ceiling));
    }
    // The heap is kept in MiB but formatted from bytes: 2048 MiB is passed on as 2147483648 bytes.
    const std::string size = TRY(format_gradle_heap_size(heap * kMebibyte));
    bound = command;
    set_or_append_gradle_property_arg(bound, "custDistGosuCompileMaxHeapSize", size);
    const auto values = arguments_with_prefix(bound, "-PcustDistGosuCompileMaxHeapSize=");
    if (values.size() != 1) {
      return VelmoraError::message(
          "supervised Gradle command did not retain exactly one app-owned compiler heap bound");
    }
    const std::uint64_t bytes = TRY(parse_gradle_heap_size_bytes(values.front()));
    // Comparing in bytes makes the unit in the text irrelevant: `2g` and `2048m` both give
    // 2147483648.
    if (bytes != heap * kMebibyte || (capacity_enforcement_ && bytes > ceiling * kMebibyte)) {
      return VelmoraError::message(
          fmt::format("supervised Gradle compiler heap `{}` is not bound to the admitted {} MiB project plan",
                      values.front(), heap));
    }
  }
  // The daemon and the wrapper are JVMs of their own beside the compiler or test JVM, so both must
  // have a claimed heap before they are bound.
  if (!workload_claim_.gradle_daemon_heap_mebibytes) {
    return VelmoraError::message("supervised Gradle workload lost its admitted daemon JVM heap");
  }
  if (!workload_claim_.gradle_client_heap_mebibytes) {
    return VelmoraError::message("supervised Gradle workload lost its admitted wrapper/client JVM heap");
  }
  const auto daemon_heap = TRY(
      build_memory_policy::parse_jvm_max_heap_mebibytes(daemon_jvm_arguments_, "admitted Gradle daemon JVM arguments"));
  // The stored argument text and the claim are kept separately; this ties the heap the daemon will
  // really get to the one that was reserved.
  if (daemon_heap != workload_claim_.gradle_daemon_heap_mebibytes) {
    return VelmoraError::message("admitted Gradle daemon JVM arguments do not encode the claimed heap");
  }
  // Given on the command line, where it takes precedence over the value in gradle.properties.
  set_or_append_gradle_system_property_arg(bound, "org.gradle.jvmargs", daemon_jvm_arguments_);
  const std::uint64_t wrapper = *workload_claim_.gradle_client_heap_mebibytes;
  std::optional<std::string> current;
  if (auto found = bound.env.find("GRADLE_OPTS"); found != bound.env.end()) current = found->second;
  // Added to the options already in the variable rather than replacing them, so unrelated settings
  // survive.
  const std::string gradle_opts = append_env_value(current, fmt::format("-Xmx{}m", wrapper));
  bound.set_env("GRADLE_OPTS", gradle_opts);
  const auto daemon_sets = arguments_with_prefix(bound, "-Dorg.gradle.jvmargs=");
  if (daemon_sets.size() != 1 || daemon_sets.front() != daemon_jvm_arguments_) {
    return VelmoraError::message(
        "supervised Gradle command did not retain exactly one app-owned daemon JVM argument set");
  }
  // Splits the text into arguments as a command line would be split, so that heap options are
  // counted as whole tokens. An `-Xmx` left from the earlier value makes two and is refused.
  const auto tokens = TRY(split_command_arguments(gradle_opts));
  std::vector<std::string> wrapper_heaps;
  for (const std::string& token : tokens) {
    if (token.starts_with("-Xmx")) wrapper_heaps.push_back(token.substr(4));
  }
  if (wrapper_heaps.size() != 1) {
    return VelmoraError::message(
        "supervised Gradle command did not retain exactly one app-owned wrapper/client JVM heap");
  }
  const std::uint64_t wrapper_bytes = TRY(parse_gradle_heap_size_bytes(wrapper_heaps.front()));
  // Whole-MiB comparison: `-Xmx64m` parses to 67108864 bytes, which divided by 1048576 gives 64
  // again.
  if (wrapper_bytes / kMebibyte != wrapper) {
    return VelmoraError::message(
        fmt::format("supervised Gradle wrapper/client heap `{}` is not bound to the admitted {} MiB plan",
                    wrapper_heaps.front(), wrapper));
  }
  // The earlier check saw only the `-Dmemory=` spelling. A suite's property can also arrive
  // through other option forms, the daemon's arguments or environment variables, so these are
  // searched too.
  if (focused_ravuz_) {
    const std::string exact = fmt::format("-Dmemory={}", heap);
    const auto refuse = [&] {
      return VelmoraError::message(fmt::format(
          "focused RAvuz command must retain exactly one app-owned `-Dmemory={}` resolved from the project", heap));
    };
    std::size_t attached = 0;
    bool exact_form = true;
    for (const std::string& arg : bound.args) {
      // Compares the name, not a prefix: a bare `-Dmemory` is counted and fails the exact match,
      // while `-Dmemory.limit=1` is ignored.
      if (arg.size() > 2 && arg.starts_with("-D") && property_name(std::string_view(arg).substr(2)) == "memory") {
        ++attached;
        exact_form = exact_form && arg == exact;
      }
    }
    if (attached != 1 || !exact_form) return refuse();
    // Counts the setters in all the listed spellings. The app's own argument is counted here as
    // well, so the total must be one, not zero.
    std::size_t setters = 0;
    for (std::size_t i = 0; i < bound.args.size(); ++i) {
      const std::string_view arg = bound.args[i];
      for (std::string_view prefix : {"-D", "--system-prop=", "--system-property="}) {
        if (arg.starts_with(prefix) && property_name(arg.substr(prefix.size())) == "memory") ++setters;
      }
      // The split form puts the property in the next argument; the index check keeps a trailing
      // `-D` from reading past the end.
      if ((arg == "-D" || arg == "--system-prop" || arg == "--system-property") && i + 1 < bound.args.size() &&
          property_name(bound.args[i + 1]) == "memory") {
        ++setters;
      }
    }
    if (setters != 1) return refuse();
    // The daemon's arguments are one string with options of their own, so they are split before
    // the search.
    for (const std::string& jvmargs : arguments_with_prefix(bound, "-Dorg.gradle.jvmargs=")) {
      for (const std::string& token : TRY(split_command_arguments(jvmargs))) {
        if (token.starts_with("-D") && property_name(std::string_view(token).substr(2)) == "memory") {
          return VelmoraError::message(
              "focused RAvuz Gradle JVM arguments must not contain a second `memory` system property");
        }
      }
    }
    for (const auto& [key, value] : bound.env) {
      // Only variables that carry JVM options matter here, and blank ones have nothing to split.
      if (!is_jvm_option_environment_key(key) || text::trim(value).empty()) continue;
      for (const std::string& token : TRY(split_command_arguments(value))) {
        if (token.starts_with("-D") && property_name(std::string_view(token).substr(2)) == "memory") {
          return VelmoraError::message(
              fmt::format("{} must not contain a second focused RAvuz `memory` system property", key));
        }
      }
    }
  }
  return bound;
}

// The child already exists when this is called. If the plan has changed, the error returns before
// the reservation names the child as its owner, so the caller still has a started process to deal
// with.
Status PreparedSupervisedBuildMemoryAdmission::handoff_to_supervisor(const process::SupervisedProcessIdentity& child) {
  if (auto unchanged =
          build_memory_policy::require_supervised_gradle_memory_workload_unchanged_with_capacity_enforcement(
              project_root_, profile_key_, workload_claim_, host_ceiling_mebibytes_, daemon_jvm_arguments_,
              capacity_enforcement_);
      !unchanged) {
    return VelmoraError::message(unchanged.error().text());
  }
  // The process instance id goes along with the pid, since the system can reuse a pid after the
  // process ends.
  return reservation_.handoff_supervised_owner(child.pid, child.process_instance_id,
                                               static_cast<std::int32_t>(child.session_id),
                                               static_cast<std::int32_t>(child.process_group_id));
}

Status PreparedSupervisedBuildMemoryAdmission::settle_after_supervisor_terminal() {
  return reservation_.settle_after_supervisor_terminal();
}

// Hashes a version label, the kind of run and the resolved project root. Two paths to the same
// directory, one through a symbolic link, give the same digest, while a Build and a suite of one
// project give different ones. A root that does not exist cannot be resolved and is an error.
Result<std::string> fixed_supervised_gradle_memory_profile_digest(const fs::path& project_root, bool focused_ravuz) {
  std::error_code error;
  const fs::path canonical = fs::canonical(project_root, error);
  if (error) {
    return VelmoraError::message(fmt::format("cannot resolve fixed supervised Gradle build-memory project root: {}",
                                             IoError::from_errno(error.value()).text()));
  }
  if (!text::is_valid_utf8(canonical.native())) {
    return VelmoraError::message("fixed supervised Gradle build-memory project root must be UTF-8");
  }
  std::string bytes("velmora/fixed-supervised-gradle-memory/v2");
  // The zero byte marks where a part ends, so neighbouring parts cannot run together; a path
  // cannot contain one.
  bytes.push_back('\0');
  bytes += focused_ravuz ? "focused-gunit" : "build";
  bytes.push_back('\0');
  bytes += canonical.native();
  return digest::sha256_hex(bytes);
}

// Builds the tuning key from the project, the Application and the two runtime directories, passing
// on the key's own error text if that fails.
Result<build_memory_tuning::BuildMemoryProfileKey> build_memory_profile_for_exact_runtime(
    const fs::path& project_root, const std::string& application, const fs::path& ide_home, const fs::path& java_home) {
  std::error_code error;
  const fs::path contents = ide_home / "Contents";
  // In a macOS application bundle the files lie under Contents. If that directory is absent or
  // cannot be read, the given home is used as it stands; the error code only keeps the test from
  // throwing.
  const fs::path home = fs::is_directory(contents, error) ? contents : ide_home;
  auto key =
      build_memory_tuning::BuildMemoryProfileKey::from_existing_project(project_root, application, home, java_home);
  if (!key) return VelmoraError::message(key.error().text());
  return std::move(*key);
}

}  // namespace velmora::commands
