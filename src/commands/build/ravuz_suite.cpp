/*
 * Runs one named RAvuz test suite through Gradle against classes that an earlier Build has already
 * produced. A shared preparation checks the name, resolves the Application, its Java runtime and
 * the memory plan, and builds the command; a dry run then describes it. A real run takes the
 * operation lease, reads the build receipt, keeps or stops the compiler broker, takes the build
 * lease and prepares the classpath, in that order. The receipt links the suite to the earlier
 * Build: without one that can be read for the captured identity, neither kind of run goes on.
 */
#include "commands/build/ravuz_suite.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "build_memory_policy/focused_ravuz.hpp"
#include "commands/build/broker_settlement.hpp"
#include "commands/build/build_guards.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/build/project_build_task_root.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "commands/build/supervised_build_memory.hpp"
#include "commands/build/supervised_gradle.hpp"
#include "jps_broker/ravuz_guard.hpp"
#include "ide_runtime/java_selection.hpp"
#include "paths/display.hpp"
#include "ravuz_build_authority/identity.hpp"
#include "ravuz_build_authority/receipt.hpp"
#include "ravuz_classpath_bridge/bridge.hpp"
#include "text/text.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLabel = "RAvuz suite execution";
// Counted in bytes. The length is checked before the ASCII test, so a long non-ASCII name is
// reported as too long.
constexpr std::size_t kLongestSuiteName = 512;
// One allowance of three and a half minutes for everything after the receipt is read, including
// the waits for broker and leases; the suite gets what is left.
constexpr std::chrono::seconds kOperationDeadline{210};

// Compares explicit ASCII ranges, so the locale has no influence. `_a1` passes; `1a`, `a$b` and
// the empty segment do not, which also rules out binary names of nested classes.
bool identifier(std::string_view segment) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (segment.empty() || !letter(segment.front())) return false;
  for (const char c : segment) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Everything a dry run and a real run share.
struct PreparedSuite {
  fs::path root;
  std::string application;
  std::string module;  // the Application's IntelliJ module
  // Captured once during preparation and used to read the receipt, so the receipt is matched
  // against this very project, configuration and Java home.
  ravuz_build_authority::BuildAuthorityIdentity identity;
  process::CommandSpec command;
  fs::path java_home;  // canonical
};

// Takes no lease, so a dry run can use it whole. A real run therefore repeats the checks that may
// have aged, such as the one for active helpers.
Result<PreparedSuite> prepare(const fs::path& project_root, std::string_view application_name, std::string_view suite,
                              bool capacity_enforcement) {
  // Checked before any project access, so a malformed name costs nothing and gives the clearest
  // message.
  TRY(validate_ravuz_suite_name(suite));
  PreparedSuite prepared;
  prepared.root = TRY(validate_project_build_task_root(project_root));
  prepared.application = std::string(text::trim(application_name));
  if (prepared.application.empty()) {
    return VelmoraError::message("RAvuz suite execution requires the exact selected IntelliJ Application");
  }
  const project::IdeaRunConfiguration configuration =
      TRY(selected_zedorizid_server_application(prepared.root, prepared.application, kLabel));
  // The returned task name is not used; the call is here for its failure. The next line
  // dereferences module_name, which must be present by then.
  TRY(configuration_module_task_name(configuration, "runSuite", kLabel));
  prepared.module = *configuration.module_name;
  const ide_runtime::IntellijJavaRuntime runtime =
      TRY(ide_runtime::resolve_intellij_java_runtime(prepared.root, &configuration));
  if (!runtime.java_home)
    return VelmoraError::message("RAvuz suite execution requires the selected Application Java runtime");
  // The identity receives the Java home as the runtime reported it, while the command further down
  // gets the canonical path.
  prepared.identity =
      TRY(ravuz_build_authority::BuildAuthorityIdentity::capture(prepared.root, configuration, *runtime.java_home));
  const fs::path java_home = TRY(canonical_focused_ravuz_java_home(*runtime.java_home));
  prepared.java_home = java_home;
  const build_memory_policy::FocusedRavuzMemoryPlan plan =
      TRY(build_memory_policy::resolve_focused_ravuz_memory_plan_with_capacity_enforcement(prepared.root,
                                                                                           capacity_enforcement));
  // The heap is dereferenced for the command below, so a plan without one has to end here.
  if (!plan.workload_claim.test_fork_heap_mebibytes) {
    return VelmoraError::message("focused RAvuz memory plan lost its forked test JVM heap");
  }
  prepared.command =
      TRY(build_project_ravuz_suite_spec(prepared.root, java_home, suite, *plan.workload_claim.test_fork_heap_mebibytes,
                                         plan.safe_host_ceiling_mebibytes, capacity_enforcement));
  // A visible Studio owning the compiler state does not block a suite that compiles nothing.
  TRY(ensure_project_studio_policy_for_fixed_project_operation(prepared.root, kLabel, true));
  TRY(ensure_no_active_project_build_helpers_for(prepared.root, prepared.application, kLabel));
  return prepared;
}

// The dry run's classpath text: Gradle's own after a Gradle Build, else the bridge's plan (nothing
// is written).
Result<std::string> classpath_text(const ravuz_build_authority::BuildAuthorityReceipt& receipt,
                                   const PreparedSuite& prepared) {
  // Classes from Gradle are found by Gradle's own classpath. Those of another producer need the
  // selected module's output put in front, for which a dry run computes the plan alone.
  if (receipt.producer == ravuz_build_authority::BuildProducer::Gradle) {
    return std::string("using the proved Gradle build classpath");
  }
  const auto plan = TRY(ravuz_classpath_bridge::RavuzClasspathPlan::prepare(prepared.root, prepared.module));
  return fmt::format("with a private temporary classpath bridge prepending selected Java output `{}`",
                     paths::display(plan.production_output));
}

}  // namespace

// Accepts `pkg.Suite` and refuses `Suite`, `pkg..Suite` and `pkg.`. As the name becomes part of a
// command argument, the narrow alphabet also keeps spaces, quotes and option characters out.
Status validate_ravuz_suite_name(std::string_view suite) {
  if (suite.empty()) return VelmoraError::message("RAvuz suite name must not be blank");
  if (suite.size() > kLongestSuiteName) {
    return VelmoraError::message(fmt::format("RAvuz suite name exceeds the {}-byte limit", kLongestSuiteName));
  }
  for (const char c : suite) {
    // The cast matters where char is signed: there a byte such as 0xC3 is negative and would pass
    // the comparison unnoticed.
    if (static_cast<unsigned char>(c) > 0x7f) {
      return VelmoraError::message("RAvuz suite name must be an ASCII qualified type name");
    }
  }
  std::size_t segments = 0;
  bool valid = true;
  // For `a.b` the first round takes `a` and moves start to 2, the second finds no dot and takes
  // `b`: two segments, valid. For `a.` start becomes 2, equal to the size, where substr still
  // returns an empty string rather than throwing, and identifier refuses it.
  for (std::size_t start = 0;;) {
    const std::size_t dot = suite.find('.', start);
    // Without a further dot the length is npos, meaning the rest of the name. Once valid is false
    // it stays false, though the loop still runs to the end.
    valid = valid && identifier(suite.substr(start, dot == std::string_view::npos ? dot : dot - start));
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!valid || segments < 2) {
    return VelmoraError::message(
        "RAvuz suite name must contain at least two dot-separated identifiers matching [A-Za-z_][A-Za-z0-9_]*");
  }
  return ok();
}

// Resolves symlinks first, so that the command and the broker check are tied to one real
// directory, even if the link is pointed elsewhere later. A path that does not exist fails here.
Result<fs::path> canonical_focused_ravuz_java_home(const fs::path& java_home) {
  std::error_code error;
  const fs::path canonical = fs::canonical(java_home, error);
  if (error) {
    return VelmoraError::message(fmt::format("RAvuz suite execution cannot bind the selected Java runtime `{}`: {}",
                                             paths::display(java_home), error.message()));
  }
  struct stat entry {};
  // lstat does not follow a link in the last component. If the directory was replaced by a link
  // after it was resolved, the check below refuses it.
  if (::lstat(canonical.c_str(), &entry) != 0) {
    return VelmoraError::message(fmt::format("RAvuz suite execution cannot inspect the selected Java runtime `{}`: {}",
                                             paths::display(canonical), std::strerror(errno)));
  }
  if (!S_ISDIR(entry.st_mode)) {
    return VelmoraError::message(
        fmt::format("RAvuz suite execution requires the selected Java runtime `{}` to resolve to a real directory",
                    paths::display(java_home)));
  }
  return canonical;
}

// Can be called without prepare, so it validates the suite name itself before putting it into an
// argument.
Result<process::CommandSpec> build_project_ravuz_suite_spec(const fs::path& project_root, const fs::path& java_home,
                                                            std::string_view suite, std::uint64_t heap_mebibytes,
                                                            std::uint64_t host_ceiling_mebibytes,
                                                            bool capacity_enforcement) {
  TRY(validate_ravuz_suite_name(suite));
  process::CommandSpec spec = gwb_command_spec(project_root);
  // `-x compile` takes the compile task out of the Gradle run, so the suite uses the existing
  // classes. This is why the callers in this file insist on a build receipt.
  spec.append_args({"modules:configuration:runSuite", "-x", "compile",
                    "-Dgw.passthrough.gw.plugins.gclasses.dir=idea-gclasses", fmt::format("-Dsuite={}", suite)});
  spec.cwd = project_root;
  spec = TRY(std::move(spec).resolved_project_java_home(java_home));
  // Comes last, because the heap settings are bound to the finished command with its arguments and
  // Java home.
  return bind_supervised_ravuz_heap_to_plan_with_capacity_enforcement(spec, heap_mebibytes, host_ceiling_mebibytes,
                                                                      capacity_enforcement);
}

Result<process::ProcessOutput> run_project_ravuz_suite_with_memory_policy(const fs::path& project_root,
                                                                          std::string_view application,
                                                                          std::string_view suite, bool dry_run,
                                                                          bool capacity_enforcement) {
  // Done before any lease is taken, so a wrong name, Application or runtime is reported without
  // waiting for another Build.
  PreparedSuite prepared = TRY(prepare(project_root, application, suite, capacity_enforcement));
  if (dry_run) {
    // Read without the operation lease: the text describes the present state, which a Build
    // running at the same time may change.
    const auto receipt = TRY(ravuz_build_authority::read(prepared.identity));
    const std::string classpath = TRY(classpath_text(receipt, prepared));
    return process::ProcessOutput{
        fmt::format("Dry run: would run `{}` in `{}` {}. The displayed command contains the project-resolved RAvuz "
                    "test heap but is a pre-admission template for Gradle: the final `org.gradle.jvmargs` and "
                    "`GRADLE_OPTS` values are bound immediately before supervised execution.\n",
                    format_command_for_report(prepared.command), paths::display(prepared.root), classpath),
        "", 0};
  }
  const fs::path& root = prepared.root;
  auto operation = TRY(build_accelerator::acquire_build_accelerator_operation_lease(root, std::nullopt));
  if (!operation)
    return VelmoraError::message(fmt::format("{} could not acquire the project operation boundary", kLabel));
  // Read only after the boundary is held, so the result of a Build that finished during the wait
  // is the one that counts.
  auto receipt = TRY(ravuz_build_authority::read(prepared.identity));
  // An absolute time, passed unchanged to each later wait. The wait for the operation lease lies
  // before it and is not counted.
  const rt::Clock::time_point deadline = rt::Clock::now() + kOperationDeadline;
  // A READY compiler is kept under the exclusive gate; without one the broker is stopped and
  // settled and the exclusion lease kept. Declared in this order, they are released after the
  // build lease and the classpath, and before the operation lease.
  std::optional<headless_jps::ravuz_guard::RetainedRavuzBroker> retained;
  {
    if (auto owned = operation->require_project_root(root); !owned) {
      return VelmoraError::message(owned.error().text());
    }
    auto tried = headless_jps::ravuz_guard::RetainedRavuzBroker::try_retain(root, prepared.application,
                                                                            prepared.java_home, deadline);
    // An error ends the run, whereas a successful answer without a broker leads to the
    // stop-and-exclude road below.
    if (!tried) return VelmoraError::message(tried.error().text());
    retained = std::move(*tried);
  }
  std::optional<headless_jps::HeadlessJpsExclusionLease> exclusion;
  // A retained broker must not be stopped, so this branch is skipped for it. Otherwise the stop
  // comes first and the exclusion lease then keeps a new broker away.
  if (!retained) {
    TRY(stop_and_require_settled_headless_jps_for_build_before(deadline, root, kLabel, std::nullopt));
    exclusion = TRY(acquire_foreground_headless_jps_exclusion_lease(root, std::nullopt, deadline, kLabel));
  }
  TRY(ensure_no_active_project_build_helpers_for(root, prepared.application, kLabel));
  auto build_lease =
      TRY(build_accelerator::acquire_build_accelerator_lease_with_cancellation_before(root, std::nullopt, deadline));
  if (!build_lease)
    return VelmoraError::message(fmt::format("{} could not acquire the supervised process fence", kLabel));
  // Asked again because waiting for the build lease may have given another helper time to start.
  TRY(ensure_no_active_project_build_helpers_for(root, prepared.application, kLabel));
  // A copy that lives until the run is over: the classpath is prepared for it and the run points
  // to it.
  process::CommandSpec command = prepared.command;
  // Consumes the receipt, which must not be used afterwards. Declared after the build lease, the
  // classpath is destroyed before it, so its cleanup still happens under the lease.
  const auto classpath =
      TRY(ravuz_classpath_bridge::PreparedRavuzClasspath::prepare(std::move(receipt), root, prepared.module, command));
  SupervisedGradleRun run;
  run.deadline = deadline;
  run.project_root = root;
  // This pointer and those to the leases, the classpath and the broker refer to locals of this
  // function, which outlive the call because it returns before they are destroyed.
  run.command = &command;
  run.label = std::string(kLabel);
  run.build_lease = &*build_lease;
  run.operation_lease = &*operation;
  run.focused_ravuz = true;
  run.capacity_enforcement = capacity_enforcement;
  run.ravuz_classpath = &classpath;
  // Null tells the run that no broker was kept; in that case the exclusion lease is held instead.
  run.retained_ravuz = retained ? &*retained : nullptr;
  return run_supervised_fixed_gradle_command(run);
}

}  // namespace velmora::commands
