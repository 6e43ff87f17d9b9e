/*
 * Starts an IntelliJ Application as a detached server JVM that keeps its port pair locked.
 * prepare_start resolves the configuration into arguments, runtime and Makes without taking a
 * lease. The start then leases the stop and gw ports, under the allocation gate or from a
 * restart's reservation, and runs the Makes. A monitor thread must admit the start before the
 * spawn, and its outcome decides the result. A step that changes the run configuration must be
 * followed by a fresh prepare_start, because PreparedStart is a snapshot. The lease descriptors
 * pass to the server, so the pair stays taken after this process lets go.
 */
#include "commands/server/server_start.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "build_memory_policy/jvm_arguments.hpp"
#include "commands/build/before_launch_build.hpp"
#include "commands/build/build_execution_lines.hpp"
#include "commands/build/project_build_task.hpp"
#include "commands/dispatch/plan_executor.hpp"
#include "commands/launch/command_text.hpp"
#include "commands/launch/server_launch_application.hpp"
#include "commands/launch/server_launch_environment.hpp"
#include "commands/server/server_stop_argfile.hpp"
#include "commands/studio/ide_console_capture.hpp"
#include "intellij_application_launcher/direct_runtime.hpp"
#include "logs/app_owned_log.hpp"
#include "monitoring/event_sink.hpp"
#include "monitoring/monitoring_event.hpp"
#include "monitoring/startup_monitor.hpp"
#include "platform/wall_clock.hpp"
#include "process/detached_spawn.hpp"
#include "process_scan/scan_lookups.hpp"
#include "project/port_pair.hpp"
#include "project/server_memory_limit/heap_bounds.hpp"
#include "project/zedorizid_environment.hpp"
#include "project/zedorizid_project.hpp"
#include "server_memory_monitor/inspection.hpp"
#include "server_ports/port_probe.hpp"
#include "text/text.hpp"

namespace velmora::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "Zedorizid server start";
// One argument may hold at most this many bytes here (MAX_ARG_STRLEN less its terminator).
constexpr std::size_t kLongestArgument = 131'071;
// The start owns these keys: prepare_start strips them from the Application's VM parameters and
// launch_arguments sets each one again. A key added here needs a matching line there, or it simply
// vanishes from the launch.
constexpr std::array<std::string_view, 4> kLaunchTrackedProperties = {"velmora.launch.id", "velmora.launch.output.file",
                                                                      "velmora.launch.direct", "STOP.KEY"};

// Everything the start resolved before it touches a lease.
struct PreparedStart {
  project::IdeaRunConfiguration configuration;
  fs::path java;
  // Holds the final -Xmx choice too, since the heap limit and the learned heap are applied before
  // this is stored.
  std::vector<std::string> vm_arguments;  // without the tracked properties
  std::vector<std::string> program_arguments;
  fs::path working_directory;
  ApplicationEnvironment environment;
  // Supplies the class path and is checked again just before the spawn, because the Makes run in
  // between.
  intellij_application_launcher::PreparedDirectApplicationRuntime runtime;
  // At least 2 once prepare_start succeeds, so that the stop port, gw_port - 1, is never 0.
  std::uint16_t gw_port = 0;
  std::vector<ProjectBuildTaskParameters> makes;
};

// Matches the bare property or one with a value, but not a longer name: "-DSTOP.KEY" and
// "-DSTOP.KEY=abc" match, while "-DSTOP.KEYS=1" does not.
bool is_tracked_property(std::string_view argument) {
  for (const std::string_view key : kLaunchTrackedProperties) {
    const std::string prefix = "-D" + std::string(key);
    if (argument == prefix || argument.starts_with(prefix + "=")) return true;
  }
  return false;
}

// The Application's -Xmx, or the server heap limit when it is lower or there is none.
Result<std::vector<std::string>> apply_heap_limit(std::vector<std::string> arguments, std::string_view vm_text) {
  // The limit and the bounds are read from the expanded text, while the edits below go to the
  // split arguments. Both must come from the same VM parameters.
  const auto limit = TRY(project::server_memory_limit::validate_server_memory_limit(vm_text));
  if (!limit) return arguments;
  const auto bounds = TRY(project::server_memory_limit::validated_translated_application_heap_bounds(vm_text));
  // An -Xmx equal to the limit is kept as written. With a 2 GiB limit, -Xmx1g and -Xmx2g stay,
  // while -Xmx4g is replaced by -Xmx2147483648.
  if (bounds.max_heap_bytes && *bounds.max_heap_bytes <= *limit) return arguments;
  // Removes each -Xmx before the new one is added, so that a repeated option leaves no second
  // value behind. The new value has no suffix, which the JVM reads as bytes.
  std::erase_if(arguments, [](const std::string& a) { return a.starts_with("-Xmx"); });
  arguments.push_back(fmt::format("-Xmx{}", *limit));
  return arguments;
}

// Declared ahead because prepare_start calls it, while its definition sits with the other Make
// helpers further down.
Result<std::vector<ProjectBuildTaskParameters>> before_launch_makes(const CommandContext& context,
                                                                    const project::IdeaRunConfiguration& configuration);

// Reads the configuration anew on each call, so the start calls it again after a console capture
// repair and after a port reassignment. The first failing step ends it and its error goes to the
// caller; there is no partly filled result.
Result<PreparedStart> prepare_start(const CommandContext& context) {
  PreparedStart prepared;
  const fs::path& root = context.project_root;
  const std::string& name = context.application_name;
  prepared.configuration = TRY(selected_zedorizid_server_application(root, name, kLabel));
  const fs::path java_home = TRY(selected_application_java_home_for_start(root, name, kLabel));
  prepared.java = java_home / "bin/java";
  prepared.environment = TRY(build_application_environment(prepared.configuration, java_home));
  // Missing VM parameters count as empty text. The expanded text also serves the heap limit and
  // the environment lookup below, so stripping properties from vm does not affect either.
  const std::string vm_text = TRY(expand_intellij_value_checked(prepared.configuration.vm_parameters.value_or(""), root,
                                                                name, "Application VM parameters"));
  std::vector<std::string> vm = TRY(split_command_arguments(vm_text));
  for (const std::string& argument : vm) {
    // Such an option could bring in an -Xmx or a tracked property that the filters below would not
    // see, because they compare only the literal arguments in this list. The start therefore
    // refuses it.
    if (build_memory_policy::is_jvm_option_indirection_argument(argument)) {
      return VelmoraError::message(fmt::format(
          "IntelliJ Application `{}` cannot be launched directly with the indirect JVM option `{}`", name, argument));
    }
  }
  // Dropped here so that launch_arguments can add the values of this launch without an older one
  // beside them. The order of the remaining arguments is kept.
  std::erase_if(vm, [](const std::string& a) { return is_tracked_property(a); });
  prepared.vm_arguments = TRY(apply_heap_limit(std::move(vm), vm_text));
  if (context.launch_profile == LaunchProfile::lightweight) {
    // The learned heap of this Application and environment, once it has one.
    if (const auto environment = project::extract_zedorizid_environment(vm_text)) {
      const auto report = TRY(server_memory_monitor::inspect_server_memory_target({root, name, *environment}));
      // Replaces whatever -Xmx apply_heap_limit kept or set. Without a recommendation, or without
      // an environment in the VM parameters, that earlier choice stands.
      if (report.effective_recommended_xmx_bytes) {
        std::erase_if(prepared.vm_arguments, [](const std::string& a) { return a.starts_with("-Xmx"); });
        prepared.vm_arguments.push_back(fmt::format("-Xmx{}", *report.effective_recommended_xmx_bytes));
      }
    }
  }
  const std::string program = TRY(expand_intellij_value_checked(prepared.configuration.program_parameters.value_or(""),
                                                                root, name, "Application program parameters"));
  prepared.program_arguments = TRY(split_command_arguments(program));
  const std::string working = prepared.configuration.working_directory.value_or("");
  // A missing or blank working directory falls back to the project root; any other value is
  // expanded, and a failed expansion ends the start.
  prepared.working_directory =
      text::trim(working).empty()
          ? root
          : TRY(expand_intellij_path_checked(working, root, name, "Application working directory"));
  const std::string module = prepared.configuration.module_name.value_or("");
  prepared.runtime = TRY(intellij_application_launcher::prepare_direct_application_runtime(
      prepared.java, root, module, context.ide_app_path, prepared.configuration.main_class_name.value_or("")));
  const project::ZedorizidProject project(root);
  const auto port = project::resolve_zedorizid_port_property_for_run_configuration(project, prepared.configuration);
  // The stop port is the one directly below gw.port, so 2 is the lowest usable value: it gives the
  // pair [1, 2], while 1 would give stop port 0.
  if (!port || *port < 2) {
    return VelmoraError::message(
        fmt::format("IntelliJ Application `{}` has no concrete gw.port with an adjacent STOP.PORT", name));
  }
  prepared.gw_port = *port;
  prepared.makes = TRY(before_launch_makes(context, prepared.configuration));
  return prepared;
}

}  // namespace

// Polls for the gate until it is free, the step timeout passes or the interrupt fires. The gate is
// tried before the deadline is looked at, so even a timeout of zero makes one attempt. The caller
// owns the returned lock and keeps others from allocating for as long as it lives.
Result<server_ports::ServerPortAllocationLock> acquire_server_port_allocation_gate(const CommandContext& context,
                                                                                   const rt::Interrupt& interrupt) {
  const rt::Deadline deadline = rt::Deadline::after(context.step_timeout);
  for (;;) {
    if (auto gate = TRY(server_ports::ServerPortAllocationLock::try_acquire())) return std::move(*gate);
    if (deadline.passed()) {
      return VelmoraError::message(
          "timed out while waiting for another Velmora server-port allocation or restart operation");
    }
    // Sleeps one poll interval or up to the deadline, whichever is sooner. With 5 seconds left and
    // a 1 second interval it wakes after 1 second. Waking for another reason means cancellation,
    // unless the deadline has passed as well; then the loop makes one last attempt and reports the
    // timeout.
    if (rt::sleep_until(rt::Deadline::after(context.poll_interval).earliest(deadline), interrupt) !=
            rt::Wake::deadline &&
        !deadline.passed()) {
      return VelmoraError::BuildCancelled{"dispatch cancelled before the server port allocation"};
    }
  }
}

// Reads the pair from the configuration as it is now and leases nothing, so it may be outdated by
// the launch. A gw.port of 8080 gives stop port 8079.
Result<ServerLaunchPortPair> resolve_selected_server_launch_port_pair(const CommandContext& context,
                                                                      std::string_view action_label) {
  const auto configuration =
      TRY(selected_zedorizid_server_application(context.project_root, context.application_name, action_label));
  const project::ZedorizidProject project(context.project_root);
  const auto port = project::resolve_zedorizid_port_property_for_run_configuration(project, configuration);
  if (!port || *port < 2) {
    return VelmoraError::message(fmt::format(
        "IntelliJ Application `{}` has no concrete gw.port with an adjacent STOP.PORT", context.application_name));
  }
  return ServerLaunchPortPair{context.application_name, static_cast<std::uint16_t>(*port - 1), *port};
}

// Returns nullopt only when the scan finds no process for this Application. If a process is found
// but its instance id cannot be obtained, that error is returned, so a caller does not mistake it
// for a stopped server. The id goes along with the pid because the system can reuse a pid.
Result<std::optional<ConfiguredServerRerunTarget>> find_same_project_application_server_for_parallel_policy(
    const CommandContext& context, const project::IdeaRunConfiguration& configuration) {
  const auto entry = TRY(process_scan::find_configured_server_process(context.project_root, configuration.name));
  if (!entry) return std::nullopt;
  return ConfiguredServerRerunTarget{{entry->pid, TRY(required_process_instance_id(*entry, "restart-server"))}};
}

std::string retained_server_port_lease_message(const ServerLaunchPortPair& pair) {
  return fmt::format(
      "retained Zedorizid server port pair [{}, {}] for IntelliJ Application `{}` through final launch "
      "revalidation",
      pair.stop_port, pair.gw_port, pair.application_name);
}

namespace {

// A busy stop port settles the answer without probing gw_port. A probe that fails is returned as
// an error and not counted as a busy port.
Result<bool> pair_is_free(std::uint16_t stop_port, std::uint16_t gw_port) {
  return TRY(server_ports::local_tcp_listener_port_is_available(stop_port)) &&
         TRY(server_ports::local_tcp_listener_port_is_available(gw_port));
}

}  // namespace

// The caller must hold the gate for the whole call, since the search and the configuration update
// belong to one allocation. A set reassignment in the result means the stored configuration has
// changed, and anything prepared from it must be prepared again.
Result<LeasedServerPortPair> acquire_or_reassign_server_port_pair_under_allocation_lock(
    const CommandContext& context, const server_ports::ServerPortAllocationLock& gate, std::uint16_t gw_port) {
  const auto stop_port = static_cast<std::uint16_t>(gw_port - 1);
  if (auto leases = TRY(gate.try_acquire_pair(stop_port, gw_port))) {
    // Leased, but something outside the leases may still listen there.
    TRY(project::ensure_local_application_port_pair_available(context.application_name, stop_port, gw_port));
    return LeasedServerPortPair{std::move(*leases), std::nullopt};
  }
  // Steps by whole pairs above the configured one: from [8079, 8080] it tries [8081, 8082], then
  // [8083, 8084]. The 32-bit counter can pass 65535 and end the loop, where a 16-bit one would
  // wrap to low ports. With gw_port 65534 the first candidate is 65536, so nothing is tried.
  for (std::uint32_t candidate = gw_port + 2u; candidate <= 65535u; candidate += 2) {
    const auto port = static_cast<std::uint16_t>(candidate);
    const auto stop = static_cast<std::uint16_t>(candidate - 1);
    if (!TRY(pair_is_free(stop, port))) continue;
    auto leases = TRY(gate.try_acquire_pair(stop, port));
    if (!leases) continue;
    // Probed a second time because a listener may have appeared between the first probe and the
    // lease. On continue the leases go out of scope and the search moves on.
    if (!TRY(pair_is_free(stop, port))) continue;
    // Written only once the new pair is leased and free. If the update fails, the error is
    // returned and the leases are dropped with it.
    TRY(project::ZedorizidProject(context.project_root)
            .update_application_port(context.application_name, gw_port, port, false));
    return LeasedServerPortPair{
        std::move(*leases),
        fmt::format("reassigned Zedorizid server port pair for IntelliJ Application `{}` from [{}, {}] "
                    "to [{}, {}] because another project holds it",
                    context.application_name, stop_port, gw_port, stop, port)};
  }
  return VelmoraError::message(
      fmt::format("no free Zedorizid server port pair above [{}, {}] for IntelliJ Application `{}`", stop_port, gw_port,
                  context.application_name));
}

namespace {

// Builds the event from the context, with the lifecycle correlation id to tie it to this
// operation. The publish result is dropped on purpose: a repair that already happened must not
// fail the start because it could not be reported.
void publish_server_repair(const CommandContext& context, std::string_view source, bridge::MonitoringEventType type,
                           const std::string& text) {
  monitoring::MonitoringEvent event;
  event.source = std::string(source);
  event.message = text;
  event.project_name = context.project_name;
  event.project_root = context.project_root.string();
  event.application_name = context.application_name;
  event.correlation_id = context.lifecycle_correlation_id;
  event.event_type = type;
  (void)monitoring::publish_event(context.lifecycle_sink, std::move(event));
}

}  // namespace

void publish_server_port_reassignment(const CommandContext& context, const std::string& text) {
  publish_server_repair(context, monitoring::kServerPortRepairSource, bridge::MonitoringEventType::ServerPortReassigned,
                        text);
}

// True tells the caller that the capture was repaired and that its PreparedStart is out of date.
// When there was nothing to repair, no event is published.
Result<bool> repair_stale_ide_console_capture_before_start(const CommandContext& context) {
  if (!TRY(repair_stale_ide_console_capture_for_server_launch(context.project_root, context.application_name,
                                                              context.dry_run))) {
    return false;
  }
  publish_server_repair(
      context, monitoring::kServerLaunchRepairSource, bridge::MonitoringEventType::ServerConsoleCaptureRepaired,
      fmt::format("re-armed the stale IDE console capture of IntelliJ Application `{}`", context.application_name));
  return true;
}

namespace {

// Whether this process still holds the lease through its descriptor (another open of the file
// would be refused).
bool lease_still_held(const fs::path& directory, std::uint16_t port) {
  const fs::path path = server_ports::server_port_lease_path(directory, port);
  // A fresh open has its own open file description, so its flock conflicts with the lease even
  // inside the same process. A duplicate of the lease's descriptor would share the lock and prove
  // nothing. A missing file or a symbolic link fails to open and counts as a lost lease.
  platform::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!probe) return false;
  // Getting the lock shows that nobody held it, so the lease is gone; the probe gives it back at
  // once.
  if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(probe.get(), LOCK_UN);
    return false;
  }
  // Only a refusal because of another holder counts as held; any other flock error is treated as a
  // lost lease.
  return errno == EWOULDBLOCK;
}

// java, the crash log's place, VM parameters, the tracked properties once each, "@argfile", -classpath,
// main class, program parameters. The stop key (and a class path too long for one argument) go into
// the argfile.
struct LaunchArguments {
  std::vector<std::string> command_line;  // after the program
  std::vector<std::string> argfile;       // the argfile's own arguments
};

// HotSpot's crash log, which shows the expanded arguments and so the stop key, goes beside the
// per-launch log in its owner-only folder instead of hs_err_pid<pid>.log in the working
// directory. '%' escapes in HotSpot's pattern ("%p" is the pid), so the path's own are doubled.
std::string crash_log_argument(const fs::path& log_path) {
  std::string_view base = log_path.native();
  if (base.ends_with(".log")) base.remove_suffix(4);
  std::string argument = "-XX:ErrorFile=";
  for (const char c : base) {
    argument.push_back(c);
    if (c == '%') argument.push_back('%');
  }
  return argument + ".hs_err_pid%p.log";
}

// Only builds the lists and writes no file. The argfile's contents do not depend on argfile_path,
// which lets the start call this once to learn the contents and again with the real path.
LaunchArguments launch_arguments(const PreparedStart& prepared, const logs::ReservedAppOwnedServerLog& log,
                                 const std::string& stop_key, const fs::path& argfile_path) {
  LaunchArguments out;
  // First, so that an ErrorFile of the Application's own still decides (the JVM takes the last).
  out.command_line.push_back(crash_log_argument(log.path));
  out.command_line.insert(out.command_line.end(), prepared.vm_arguments.begin(), prepared.vm_arguments.end());
  // Placed after the Application's own VM arguments, from which prepare_start has already removed
  // these keys.
  out.command_line.push_back("-Dvelmora.launch.id=" + log.launch_id);
  out.command_line.push_back("-Dvelmora.launch.output.file=" + log.path.string());
  out.command_line.push_back("-Dvelmora.launch.direct=true");
  // Command lines can be read in process listings, and the start also puts this one in its report.
  // In the argfile the key stays out of both, which show only the file's path.
  out.argfile.push_back("-DSTOP.KEY=" + stop_key);
  std::string classpath;
  for (const fs::path& entry : prepared.runtime.classpath) classpath += (classpath.empty() ? "" : ":") + entry.string();
  // Must come before the main class: the java launcher expands argument files only up to there,
  // and after it the text would reach the program as an ordinary argument.
  out.command_line.push_back("@" + argfile_path.string());
  // A class path of exactly 131071 bytes still goes on the command line; one byte more moves it to
  // the argfile, because the kernel would refuse the exec.
  if (classpath.size() > kLongestArgument) {
    out.argfile.push_back("-classpath");
    out.argfile.push_back(classpath);
  } else {
    out.command_line.push_back("-classpath");
    out.command_line.push_back(classpath);
  }
  out.command_line.push_back(prepared.configuration.main_class_name.value_or(""));
  out.command_line.insert(out.command_line.end(), prepared.program_arguments.begin(), prepared.program_arguments.end());
  return out;
}

// Used for the dry run's report as well as the real spawn, so both show the same command form,
// working directory and environment handling.
process::CommandSpec launch_spec(const PreparedStart& prepared, const std::vector<std::string>& arguments) {
  process::CommandSpec spec(prepared.java.string());
  spec.append_args(arguments);
  spec.cwd = prepared.working_directory;
  return apply_application_environment_to_spec(std::move(spec), prepared.configuration.pass_parent_envs,
                                               prepared.environment);
}

// The Application's enabled before-launch Makes as the build driver runs them: an IntelliJ Make
// through the Build Accelerator with `--build-accelerator on`, else a guarded fixed Make. Any
// other enabled before-launch task is refused: the direct start cannot reproduce it.
Result<std::vector<ProjectBuildTaskParameters>> before_launch_makes(
    const CommandContext& context, const project::IdeaRunConfiguration& configuration) {
  std::vector<ProjectBuildTaskParameters> makes;
  for (const project::IdeaBeforeLaunchTask& task : configuration.before_launch) {
    // Disabled tasks are skipped before their kind is checked, so a disabled task of an
    // unsupported kind does not block the start.
    if (!task.enabled) continue;
    if (task.name != "Make" && task.name != "MakeNoErrorCheck") {
      return VelmoraError::message(
          fmt::format("before-launch task `{}` of IntelliJ Application `{}` cannot run before a direct server start",
                      task.name, context.application_name));
    }
    BeforeLaunchMake make;
    make.shape =
        context.build_accelerator ? BeforeLaunchMake::Shape::IntellijMake : BeforeLaunchMake::Shape::GuardedFixedMake;
    make.application = context.application_name;
    make.ide_app = context.ide_app_path;
    // MakeNoErrorCheck lets the start go on despite compiler errors, while a plain Make does not
    // accept them.
    make.accept_compiler_errors = task.name == "MakeNoErrorCheck";
    make.make_no_error_check = make.accept_compiler_errors;
    make.requires_alignment = !context.build_accelerator;
    BeforeLaunchDispatch dispatch;
    dispatch.project_root = context.project_root;
    dispatch.ide_app = context.ide_app_path;
    dispatch.dry_run = context.dry_run;
    dispatch.block_build_on_low_memory = context.block_server_start_on_low_memory;
    // The same optional marker decides in run_before_launch_makes whether Build phases are
    // reported, so cancelling and reporting go together.
    dispatch.armed_cancel_file = context.build_cancel_file();
    makes.push_back(TRY(before_launch_build_task_parameters(make, dispatch)));
  }
  return makes;
}

// Runs the Makes in order while the leases carry the pair; a Make that failed for want of memory
// before any compiler ran becomes the start's own low-memory refusal. With the dispatch's Build
// cancel marker the app owns these Builds and reads their phases on standard error: one
// "not_required" line when no Make runs, else a "started" line and a terminal line around each.
Status run_before_launch_makes(const CommandContext& context, const std::vector<ProjectBuildTaskParameters>& makes,
                               std::vector<std::string>& lines, const rt::Interrupt& interrupt) {
  // A phase that cannot be emitted adds a warning to lines and never changes the result of the
  // Build or of the start.
  const bool reportsPhases = context.build_cancel_file().has_value();
  const auto& correlation = context.lifecycle_correlation_id;
  if (makes.empty()) {
    if (reportsPhases &&
        !emit_app_owned_build_execution_phase_for_correlation(correlation, AppOwnedBuildExecutionPhase::NotRequired))
      lines.push_back(
          "warning: native no-Build execution progress could not be emitted; server execution result is unchanged");
    return ok();
  }
  for (const ProjectBuildTaskParameters& make : makes) {
    // Checked ahead of each Make, so a cancellation that arrives between two Makes keeps the next
    // one from starting and from reporting a started phase.
    if (interrupt.checkpoint && interrupt.checkpoint()) {
      return VelmoraError::BuildCancelled{"dispatch cancelled before the before-launch Make"};
    }
    if (reportsPhases &&
        !emit_app_owned_build_execution_phase_for_correlation(correlation, AppOwnedBuildExecutionPhase::Started))
      lines.push_back("warning: native Build execution progress could not be emitted; Build execution result is unchanged");
    auto output = run_project_build_task(make);
    // Emitted before the error is examined, so a failed Make also gets its terminal line. A null
    // pointer stands for success.
    if (reportsPhases &&
        !emit_app_owned_build_execution_phase_for_correlation(correlation,
                                                              terminal_phase_of(output ? nullptr : &output.error())))
      lines.push_back(
          "warning: native terminal Build execution progress could not be emitted; Build execution result is unchanged");
    if (!output) {
      // The shortfall is recognised from the error's text. Any other failure is passed on
      // unchanged, and in both cases the remaining Makes do not run.
      if (auto refusal = before_launch_memory_shortfall_refusal(output.error().text())) {
        return VelmoraError::message(*refusal);
      }
      return output.error();
    }
    std::vector<std::string> errors;
    append_executed_step_output(lines, errors,
                                ExecutedStep{"before-launch Make", output->stdout_text, output->stderr_text, 0});
  }
  return ok();
}

// Relies on the process scan for this project and Application and does not probe the port. If the
// process has no known server port, the message falls back to the configured gw_port.
Status ensure_no_running_server(const CommandContext& context, std::uint16_t gw_port) {
  const auto running =
      TRY(process_scan::find_configured_server_process(context.project_root, context.application_name));
  if (!running) return ok();
  return VelmoraError::message(
      fmt::format("Application `{}` cannot use gw.port={} because its {} {} is already used by a TCP listener",
                  context.application_name, gw_port, "gw.port", running->server_port.value_or(gw_port)));
}

// A confirmed failure gets its own error type so that callers can tell it from an unconfirmed
// start, which becomes a plain message. Every other outcome counts as success.
Status ensure_confirmed_startup_monitor_success(const monitoring::StartupMonitorOutcome& outcome) {
  if (auto message = outcome.confirmed_failure_message()) return VelmoraError::ConfirmedStartupFailure{*message};
  if (const auto* unconfirmed = std::get_if<monitoring::StartupMonitorOutcome::Unconfirmed>(&outcome.value)) {
    return VelmoraError::message(unconfirmed->text);
  }
  return ok();
}

}  // namespace

Result<ExecutedStep> start_intellij_application_server_with_retained_port_lease(
    const CommandContext& context, std::optional<RetainedRestartServerPortReservation> reservation,
    const rt::Interrupt& interrupt) {
  const std::string description = fmt::format("start IntelliJ Application `{}`", context.application_name);
  PreparedStart prepared = TRY(prepare_start(context));
  // prepare_start has already run, so a dry run still reports configuration errors. It returns
  // before any lease, Make, log or argfile, and uses placeholders for the values that exist only
  // in a real launch.
  if (context.dry_run) {
    const logs::ReservedAppOwnedServerLog placeholder{std::nullopt, "<launch-id>",
                                                      context.project_root / "modules/configuration/tmp/<launch log>"};
    const LaunchArguments arguments = launch_arguments(prepared, placeholder, "<stop key>", "<stop argfile>");
    return ExecutedStep{description, format_command_for_report(launch_spec(prepared, arguments.command_line)), "", 0};
  }
  // A start with a reservation skips this check; its retained pair is compared with the
  // configuration below instead.
  if (!reservation) TRY(ensure_no_running_server(context, prepared.gw_port));
  // The server then carries the capture the run configuration names afresh.
  if (TRY(repair_stale_ide_console_capture_before_start(context))) prepared = TRY(prepare_start(context));
  remove_unnamed_server_launch_argfiles();

  std::vector<std::string> lines;
  server_ports::ServerPortLeasePair leases;
  fs::path lease_directory;
  if (reservation) {
    // Compared against the latest prepare_start. If the reservation holds 8080 and the
    // configuration now says 8082, the leases would guard the wrong ports, so the launch is
    // refused.
    if (reservation->leases.gw_port != prepared.gw_port || reservation->application_name != context.application_name) {
      return VelmoraError::message(fmt::format(
          "refusing to launch IntelliJ Application `{}` because its Zedorizid port pair changed after Velmora retained "
          "the launch lease (retained [{}, {}], now [{}, {}])",
          reservation->application_name, reservation->leases.stop_port, reservation->leases.gw_port,
          prepared.gw_port - 1, prepared.gw_port));
    }
    leases = std::move(reservation->leases);
    lease_directory = TRY(server_ports::server_port_lease_directory());
    // Released only after the leases have been moved into this function's own variable, so the
    // pair is held without a gap when others may allocate again.
    reservation->gate.reset();
  } else {
    // Lives until the end of this block, covering the lease, a possible reassignment and the
    // second prepare_start. It is dropped before the Makes so that a long Build does not hold up
    // other allocations.
    const server_ports::ServerPortAllocationLock gate = TRY(acquire_server_port_allocation_gate(context, interrupt));
    LeasedServerPortPair leased =
        TRY(acquire_or_reassign_server_port_pair_under_allocation_lock(context, gate, prepared.gw_port));
    lease_directory = gate.directory();
    leases = std::move(leased.leases);
    if (leased.reassignment) {
      lines.push_back(*leased.reassignment);
      publish_server_port_reassignment(context, *leased.reassignment);
      prepared = TRY(prepare_start(context));  // the Application now names the new pair
    }
  }  // the gate is dropped here; the leases carry the pair on

  // Runs with the leases held, so the pair cannot be leased by another start while the Build is
  // going on.
  TRY(run_before_launch_makes(context, prepared.makes, lines, interrupt));
  // Catches a cancellation that arrived during the last Make, or when there was no Make at all.
  if (interrupt.checkpoint && interrupt.checkpoint()) {
    return VelmoraError::BuildCancelled{"dispatch cancelled before the server launch"};
  }
  const logs::ReservedAppOwnedServerLog log =
      TRY(logs::reserve_app_owned_server_log(context.project_root, context.application_name));
  // The handshake between this thread and the monitor: the monitor admits the start, then this
  // thread either records the spawn or aborts. Leaving without one of the two could keep the
  // monitor waiting.
  const monitoring::StartupSpawnSignal signal = monitoring::StartupSpawnSignal::pending();
  monitoring::StartupMonitorRequest request;
  request.started_at_unix_ms = platform::unix_time_millis();
  request.project_root = context.project_root;
  request.application_name = context.application_name;
  request.monitoring = context.monitoring;
  request.project_name = context.project_name;
  request.correlation_id = context.lifecycle_correlation_id;
  request.app_owned_server_log = log.path;
  request.event_sink = context.lifecycle_sink;
  request.spawn_signal = signal;
  std::stop_source monitor_stop;
  // The monitor thread overwrites this starting value, so it may be read only after the join. It
  // is declared before the thread because destruction runs in reverse: the jthread joins while
  // outcome still exists.
  Result<monitoring::StartupMonitorOutcome> outcome = VelmoraError::message("startup monitor did not run");
  // The lambda takes no stop token, so the stop request in jthread's destructor does not reach it.
  // Only monitor_stop does, which is why each early return below has to request the stop first.
  std::jthread monitor(
      [&outcome, &interrupt, request = std::move(request), token = monitor_stop.get_token()]() mutable {
        rt::Interrupt monitor_interrupt;
        monitor_interrupt.stop = token;
        // The monitor shares the caller's checkpoint but not its stop token, so the checkpoint may
        // be called from the monitor thread as well as from this one.
        monitor_interrupt.checkpoint = interrupt.checkpoint;
        outcome = monitoring::monitor_startup(std::move(request), monitor_interrupt);
      });
  // Required on every failure between the monitor's start and the spawn: it releases the monitor
  // from the handshake and stops it, so that the join on return can finish.
  const auto give_up = [&](VelmoraError error) -> VelmoraError {
    signal.abort();
    monitor_stop.request_stop();
    return error;
  };

  // A value here means the wait ended without admission, whether by deadline or by interrupt.
  // Nothing has been spawned yet, so giving up leaves no server behind.
  if (const auto wake = signal.wait_for_startup_event_admission(rt::Deadline::after(context.step_timeout), interrupt)) {
    return give_up(VelmoraError::message("the startup monitor did not admit the server start in time"));
  }
  // The runtime and the leases are checked this late because the Makes and the wait for admission
  // took time in which either could have changed.
  if (auto status = prepared.runtime.revalidate_before_spawn(); !status) return give_up(status.error());
  if (!lease_still_held(lease_directory, leases.stop_port) || !lease_still_held(lease_directory, leases.gw_port)) {
    return give_up(VelmoraError::message(fmt::format(
        "the Zedorizid server port leases [{}, {}] were lost before the launch", leases.stop_port, leases.gw_port)));
  }
  if (auto status = context.ensure_native_parent_ownership(); !status) return give_up(status.error());
  auto key = new_server_stop_key();
  if (!key) return give_up(key.error());
  auto log_fd = logs::open_reserved_app_owned_server_log_for_direct_capture(
      context.project_root, context.application_name, log.path, log.identity);
  if (!log_fd) return give_up(log_fd.error());
  // Standard output and standard error each need a descriptor to hand over. The duplicate shares
  // the file offset with the first, so the two streams do not overwrite each other in the log. The
  // minimum of 3 keeps it clear of the standard descriptors.
  platform::UniqueFd err_fd(::fcntl(log_fd->get(), F_DUPFD_CLOEXEC, 3));
  if (!err_fd) return give_up(IoError::last());
  const LaunchArguments probe = launch_arguments(prepared, log, *key, "x");
  auto argfile = write_server_launch_argfile(probe.argfile);
  if (!argfile) return give_up(argfile.error());
  const LaunchArguments arguments = launch_arguments(prepared, log, *key, *argfile);
  const process::CommandSpec spec = launch_spec(prepared, arguments.command_line);
  // A process's start time counts whole clock ticks: the margin keeps the server from looking
  // older than its spawn.
  const std::uint64_t spawned_at = platform::unix_time_millis() - 1000;
  // The server inherits both lease descriptors. A flock belongs to the open file description, so
  // the pair stays locked while the server keeps its copies, even after this process has closed
  // its own or exited.
  auto pid = process::spawn_detached_with_stdio(
      spec, process::DetachedStdio::from(std::move(*log_fd)), process::DetachedStdio::from(std::move(err_fd)),
      process::InheritedFdPair{std::move(leases.stop_lease), std::move(leases.gw_lease)});
  if (!pid) {
    std::error_code ignored;
    // No server will read the argfile now, and it holds the stop key, so it is removed. An error
    // in the removal is ignored in favour of the spawn error.
    fs::remove(*argfile, ignored);
    return give_up(pid.error());
  }
  // A process exists from here on, so this path stops the monitor without abort() and names the
  // pid in its error.
  if (signal.mark_spawned(spawned_at, *pid) != monitoring::StartupSpawnTransition::Recorded) {
    monitor_stop.request_stop();
    monitor.join();
    return VelmoraError::message(fmt::format("the started server pid {} has no readable process identity", *pid));
  }
  // Waits for the monitor's verdict, so this function returns only after startup has been judged.
  // The join also makes reading outcome on this thread free of races.
  monitor.join();
  const monitoring::StartupMonitorOutcome finished = TRY(std::move(outcome));
  TRY(ensure_confirmed_startup_monitor_success(finished));
  // Only the lease handles were moved into the spawn; the port numbers in leases are still there
  // for the report.
  lines.push_back(fmt::format("started IntelliJ Application `{}` as pid {} on [{}, {}]", context.application_name, *pid,
                              leases.stop_port, leases.gw_port));
  lines.push_back(format_command_for_report(spec));
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return ExecutedStep{description, out, "", 0};
}

}  // namespace velmora::commands
