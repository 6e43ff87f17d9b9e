/*
 * Describes subcommands as data: each Command names the record it fills, its options with their
 * kind, presence, default and choices, and the relations between those options. No arguments are
 * parsed and no task is run here. Small builders return an Option by value, so commands that share
 * an option share its id and meaning, and the exported function at the end joins the groups into
 * one vector. Relations refer to options by id string, so renaming an id means changing it in the
 * option, in the relations that mention it and in the code that looks it up.
 */
#include "cli/definition.hpp"
#include "cli/enumerations.hpp"
#include "cli/option_builders.hpp"

// Application settings, builds and processes, one-shot optimisations, APD, backup and restore,
// the control server and dispatch. Each command lists its options in record field order.

namespace velmora::cli {
namespace {

// Options that recur with the same meaning; only their presence differs between commands.

Option progress_json(std::string_view help) {
  // The help text is a parameter because the two users write to different streams:
  // restore-database reports on standard error, dispatch on standard output. Both pass string
  // literals, which live as long as the program, so the view stays valid for as long as the table
  // does.
  return Option{.id = "progress_json", .kind = ValueKind::flag, .help = help};
}

// Shared by the two commands that change a run configuration, saving VM arguments and setting the
// heap limit. It is required in both, so a caller has to state which revision it worked from;
// inspect-application-vm-arguments is described as reporting one.
Option expected_revision() {
  return Option{.id = "expected_revision",
                .kind = ValueKind::text,
                .presence = Presence::required,
                .help = "Revision of the run configuration the change was computed against"};
}

// Shared by the three agent guidance commands, so that syncing, inspecting and setting an item
// start from the same assumption when the option is left out. The default must be one of the
// OnOffArg choices. It differs from `build_accelerator` further down, which defaults to "off" for
// a build task and has no default at all in dispatch.
Option build_accelerator_default_enabled() {
  return Option{.id = "build_accelerator_default_enabled",
                .kind = ValueKind::enumeration,
                .presence = Presence::defaulted,
                .default_value = "on",
                .choices = choices_of<OnOffArg>(),
                .help = "Whether the project's Builds use the Build Accelerator by default"};
}

// The app-only options that carry the native app's lifecycle authority.

Option project_name_hidden() {
  // Carries no presence of its own; the commands that use it decide through relations when it is
  // needed. In run-project-build-task and dispatch alike, giving it also demands
  // lifecycle_session.
  return Option{.id = "project_name",
                .kind = ValueKind::text,
                .hidden = true,
                .help = "Published project name of the lifecycle notifications"};
}

// The centre of the authority group: the other two hidden options each require it, and it in turn
// requires both of them and cancel_file. The build task also ties it to application_name, which
// dispatch does not, so these rules stay with the commands and not in this builder.
Option lifecycle_session_hidden() {
  return Option{
      .id = "lifecycle_session", .kind = ValueKind::text, .hidden = true, .help = "The native app's lifecycle session"};
}

// Also used by run-project-web-resources, where there is no lifecycle session and the option needs
// only cancel_file. A rule added here for the session would therefore not suit all three users.
Option native_parent_pid_hidden() {
  return Option{.id = "native_parent_pid",
                .kind = ValueKind::u32,
                .hidden = true,
                .help = "Process id of the native app that started this run"};
}

// The members in each braces block are designated initialisers, which C++ requires in the order
// the struct declares them; a member left out keeps its default. Inspecting and changing are
// separate commands: the inspecting ones take no expected revision and no dry-run option. The
// guidance commands all require the IDE path, but sync passes its own help text for it, since
// there the path goes into the guidance being written.
std::vector<Command> application_settings() {
  // The heap limit can be stated in three ways, and three relations together enforce a single
  // choice. With only max_heap_mib = 2048 no conflict applies and the requirement is met. With
  // only max_heap_bytes, or only use_application_default, max_heap_mib is no longer required. With
  // none of them, required_unless_any refuses the command. MiB with either alternative breaks the
  // first conflict, and bytes with the default flag breaks the last. A fourth way to state the
  // limit would have to be added to the requirement and given a conflict with each of the others.
  return {
      Command{
          .name = "set-application-environment",
          .record = "SetApplicationEnvironment",
          .about = "Set the Zedorizid environment of an Application",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      Option{.id = "env",
                             .kind = ValueKind::text,
                             .presence = Presence::required,
                             .help = "The Zedorizid environment to give the Application"}},
      },
      Command{
          .name = "set-application-port",
          .record = "SetApplicationPort",
          .about = "Set the HTTP port of an Application (the stop port becomes one below it)",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      Option{.id = "port",
                             .kind = ValueKind::u16,
                             .presence = Presence::required,
                             .help = "The new gw.port; STOP.PORT becomes this value minus one"}},
      },
      Command{
          .name = "inspect-application-vm-arguments",
          .record = "InspectApplicationVmArguments",
          .about = "Report the VM arguments, their revision and the heap limit of an Application",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name), pretty(common_help::pretty)},
      },
      Command{
          .name = "set-application-vm-arguments",
          .record = "SetApplicationVmArguments",
          .about = "Save the VM arguments of an Application, read from standard input",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name), expected_revision(),
                      pretty(common_help::pretty)},
      },
      Command{
          .name = "set-application-memory-limit",
          .record = "SetApplicationMemoryLimit",
          .about = "Set or clear the server heap limit of an Application",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name), expected_revision(),
                      Option{.id = "max_heap_mib",
                             .kind = ValueKind::u64,
                             .help = "The heap limit in MiB (or give --max-heap-bytes or --use-application-default)"},
                      Option{.id = "max_heap_bytes", .kind = ValueKind::u64, .help = "The heap limit in bytes"},
                      Option{.id = "use_application_default",
                             .kind = ValueKind::flag,
                             .help = "Clear the heap limit so that the Application's default applies"},
                      pretty(common_help::pretty)},
          // Exactly one of the three ways to state the limit.
          .relations = {conflict("max_heap_mib", {"use_application_default", "max_heap_bytes"}),
                        Relation{.kind = RelationKind::required_unless_any,
                                 .option = "max_heap_mib",
                                 .others = {"use_application_default", "max_heap_bytes"}},
                        conflict("max_heap_bytes", {"use_application_default"})},
      },
      Command{
          .name = "sync-application-agents-guidance",
          .record = "SyncApplicationAgentsGuidance",
          .about = "Rewrite the managed agent guidance blocks of the project's AGENTS.md",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      ide_app_path(Presence::required, "The IDE application bundle the guidance is written for"),
                      build_accelerator_default_enabled(), dry_run(common_help::dry_run), pretty(common_help::pretty)},
      },
      Command{
          .name = "inspect-application-agents-guidance",
          .record = "InspectApplicationAgentsGuidance",
          .about = "Report the state of each agent guidance item in the project's AGENTS.md",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      ide_app_path(Presence::required, common_help::ide_app_path), build_accelerator_default_enabled(),
                      pretty(common_help::pretty)},
      },
      Command{
          .name = "set-application-agents-guidance",
          .record = "SetApplicationAgentsGuidance",
          .about = "Enable or disable one agent guidance item in the project's AGENTS.md",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      ide_app_path(Presence::required, common_help::ide_app_path),
                      Option{.id = "item",
                             .kind = ValueKind::enumeration,
                             .presence = Presence::required,
                             .choices = choices_of<ApplicationAgentsGuidanceItemArg>(),
                             .help = "The guidance item"},
                      Option{.id = "enabled",
                             .kind = ValueKind::enumeration,
                             .presence = Presence::required,
                             .choices = choices_of<OnOffArg>(),
                             .help = "Enable (on) or disable (off) the item"},
                      build_accelerator_default_enabled(), dry_run(common_help::dry_run), pretty(common_help::pretty)},
      },
  };
}

// Presence differs on purpose between similar commands. The memory measurement and the suite run
// require an Application, while terminate-process and run-project-build-task leave it optional.
// For the build task, a relation makes it necessary once a lifecycle session is given. The three
// optimize commands take the project root and nothing else.
std::vector<Command> builds_processes_and_optimisation() {
  // In the build task, the relations make the lifecycle options all or nothing. Giving
  // project_name demands lifecycle_session, which demands native_parent_pid, application_name and
  // cancel_file as well; starting from native_parent_pid leads to the same five. Relations compare
  // the presence of options, not their values, so the rules that the task must be "build", that it
  // is not a dry run and that the marker path is absolute are left to
  // validate_project_build_lifecycle_authority_request. block_build_on_low_memory has no default,
  // because resolve_project_build_memory_preference treats absent and false differently.
  return {
      Command{
          .name = "terminate-process",
          .record = "TerminateProcess",
          .about = "Terminate one helper process of the project after proving what it is",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::optional, common_help::application_name),
                      Option{.id = "pid",
                             .kind = ValueKind::u32,
                             .presence = Presence::required,
                             .help = "The process to terminate"},
                      Option{.id = "expected_kind",
                             .kind = ValueKind::text,
                             .help = "The process kind the caller expects, as the process scan names it"},
                      dry_run("Prove and report without terminating"), pretty(common_help::pretty)},
      },
      Command{
          .name = "run-project-web-resources",
          .record = "RunProjectWebResources",
          .about = "Refresh styles and web assets without changing server or theme state",
          .options = {project_root(Presence::required, common_help::project_root),
                      cancel_file(common_help::cancel_file), dry_run(common_help::dry_run), native_parent_pid_hidden()},
          .relations = {conflict("native_parent_pid", {"dry_run"}), needs("native_parent_pid", {"cancel_file"})},
      },
      Command{
          .name = "run-project-build-task",
          .record = "RunProjectBuildTask",
          .about = "Run one project build task for the selected Application and IDE",
          .options = {project_root(Presence::required, common_help::project_root), project_name_hidden(),
                      application_name(Presence::optional, common_help::application_name),
                      ide_app_path(Presence::optional, common_help::ide_app_path),
                      Option{.id = "task",
                             .kind = ValueKind::enumeration,
                             .presence = Presence::required,
                             .choices = choices_of<ProjectBuildTaskArg>(),
                             .help = "The build task to run"},
                      Option{.id = "build_accelerator",
                             .kind = ValueKind::enumeration,
                             .presence = Presence::defaulted,
                             .default_value = "off",
                             .choices = choices_of<OnOffArg>(),
                             .help = "Run the Build through the Build Accelerator"},
                      Option{.id = "block_build_on_low_memory",
                             .kind = ValueKind::boolean,
                             .help = "Override the local Workspace memory toggle for this foreground Build"},
                      cancel_file(common_help::cancel_file), dry_run(common_help::dry_run), lifecycle_session_hidden(),
                      native_parent_pid_hidden()},
          .relations = {needs("project_name", {"lifecycle_session"}),
                        needs("lifecycle_session",
                              {"native_parent_pid", "project_name", "application_name", "cancel_file"}),
                        needs("native_parent_pid", {"lifecycle_session"})},
      },
      Command{
          .name = "measure-project-build-memory",
          .record = "MeasureProjectBuildMemory",
          .about = "Run one full JPS rebuild and assess memory demand without changing heap settings",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      ide_app_path(Presence::required, common_help::ide_app_path),
                      cancel_file(common_help::cancel_file), dry_run(common_help::dry_run)},
      },
      Command{
          .name = "run-project-gunit-suite",
          .record = "RunProjectRavuzSuite",
          .about = "Run one RAvuz suite of the project",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      Option{.id = "suite",
                             .kind = ValueKind::text,
                             .presence = Presence::required,
                             .help = "The RAvuz suite to run"},
                      dry_run("Print the command that would run without running it")},
      },
      Command{
          .name = "optimize-jar",
          .record = "OptimizeJar",
          .about = "Inspect the project's Zedorizid JAR and plan its optimisation",
          .options = {project_root(Presence::required, common_help::project_root)},
      },
      Command{
          .name = "optimize-theme",
          .record = "OptimizeTheme",
          .about = "Write a minified stylesheet for every theme of the project",
          .options = {project_root(Presence::required, common_help::project_root)},
      },
      Command{
          .name = "optimize-database",
          .record = "OptimizeDatabase",
          .about = "Report the database optimisation of the project",
          .options = {project_root(Presence::required, common_help::project_root)},
      },
  };
}

// Dispatch can be told what to run by the positional command or by `text`, and seven options are
// refused alongside `text`. The process id and the instance id of the expected server require each
// other, so a server is identified by both or by neither. The lifecycle options close on
// themselves as in the build task: project_name demands the session, and the session demands the
// parent process id, project_name and cancel_file. build_accelerator, cancel_file and dry_run have
// no conflict with `text` and stay available for both forms.
Command dispatch() {
  // Options that only make sense for a named command refuse the free-text form.
  std::vector<Relation> relations = {
      conflict("project_name", {"text"}),
      needs("project_name", {"lifecycle_session"}),
      conflict("force_close_ide_on_timeout", {"text"}),
      conflict("block_server_start_on_low_memory", {"text"}),
      conflict("expected_server_pid", {"text"}),
      needs("expected_server_pid", {"expected_server_process_instance_id"}),
      conflict("expected_server_process_instance_id", {"text"}),
      needs("expected_server_process_instance_id", {"expected_server_pid"}),
      conflict("lifecycle_session", {"text"}),
      needs("lifecycle_session", {"native_parent_pid", "project_name", "cancel_file"}),
      conflict("native_parent_pid", {"text"}),
      needs("native_parent_pid", {"lifecycle_session"}),
  };
  // `text` and the positional command have no conflict with each other, in keeping with the help
  // text that says which one wins when both are given. The positional is not required, since
  // `text` may take its place. build_accelerator and block_server_start_on_low_memory have no
  // default, so the code that reads them can tell "not given" from off or false.
  // force_close_ide_on_timeout does have one, and it conflicts with `text`: the conflict must be
  // judged on options actually typed, for a default counted as given would make `text` unusable.
  return Command{
      .name = "dispatch",
      .record = "Dispatch",
      .about = "Run a named or free-text command plan for a project and Application",
      .options =
          {Option{.id = "text",
                  .kind = ValueKind::text,
                  .help = "A free-text command, used instead of COMMAND when both are given"},
           project_root(Presence::optional, "Root directory of the Zedorizid project of the dispatch context"),
           project_name_hidden(), application_name(Presence::optional, common_help::application_name),
           ide_app_path(Presence::optional, "The selected IntelliJ application; the IDE stop steps require it"),
           Option{.id = "force_close_ide_on_timeout",
                  .kind = ValueKind::boolean,
                  .presence = Presence::defaulted,
                  .default_value = "true",
                  .help = "Force-close only the captured IDE processes after graceful shutdown times out"},
           Option{.id = "build_accelerator",
                  .kind = ValueKind::enumeration,
                  .choices = choices_of<OnOffArg>(),
                  .help = "Run the plan's Builds through the Build Accelerator"},
           Option{.id = "block_server_start_on_low_memory",
                  .kind = ValueKind::boolean,
                  .help = "Enforce host capacity checks for the required before-launch Build. False runs the Build "
                          "without those checks; it never skips compilation. Defaults to the local macOS Workspace "
                          "preference for Start/Restart"},
           Option{
               .id = "stop_server_command", .kind = ValueKind::text, .help = "The command the server stop steps run"},
           Option{.id = "expected_server_pid",
                  .kind = ValueKind::u32,
                  .hidden = true,
                  .help = "Process id of the exact server process to stop or restart"},
           Option{.id = "expected_server_process_instance_id",
                  .kind = ValueKind::text,
                  .hidden = true,
                  .help = "Process instance identifier of that server process"},
           Option{.id = "confirm_project_delete",
                  .kind = ValueKind::path,
                  .help = "For delete-project: the project being deleted"},
           progress_json("Write deletion progress as JSON lines on standard output (delete-project only)"),
           cancel_file(common_help::cancel_file),
           Option{.id = "result_json",
                  .kind = ValueKind::flag,
                  .help = "Print the deletion result as JSON (delete-project only)"},
           Option{.id = "launch_profile",
                  .kind = ValueKind::enumeration,
                  .presence = Presence::defaulted,
                  .default_value = "normal",
                  .choices = choices_of<LaunchProfileArg>(),
                  .help = "The Studio launch profile"},
           dry_run("Work out the plan without executing it"), lifecycle_session_hidden(), native_parent_pid_hidden()},
      .relations = std::move(relations),
      .positional = Positional{.id = "command",
                               .required = false,
                               .help = "The named command plan to run. start-server and restart-server follow the "
                                       "start to its verified login only when the --config file's [monitoring] "
                                       "section sets enabled = true; otherwise (no --config, or monitoring off, the "
                                       "default) they return once the server process is spawned, and nothing waits "
                                       "for its readiness or signs in",
                               .kind = ValueKind::enumeration,
                               .choices = choices_of<commands::CommandName>()},
  };
}

// restore-database is laid out as two runs. The first, with dry_run, reports the plan and a token;
// the second passes that token as confirmation_token and leaves dry_run out. The conflict keeps
// the two steps apart, and the token cannot be marked required because the first run has none to
// give.
std::vector<Command> maintenance_control_and_dispatch() {
  // serve-control is the only command here with an option that names an environment variable, so
  // the token file's path can come from there as well as from the command line. In sync-apd, force
  // and execute_browser are separate flags: one makes the refresh due, the other allows the
  // browser automation, and giving the first does not imply the second.
  return {
      Command{
          .name = "sync-apd",
          .record = "SyncApd",
          .about = "Refresh the APD access token of the selected Application",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::optional, common_help::application_name),
                      Option{.id = "state_dir",
                             .kind = ValueKind::path,
                             .help = "Directory of the APD refresh state file"},
                      Option{.id = "force", .kind = ValueKind::flag, .help = "Treat the refresh as due now"},
                      Option{.id = "execute_browser",
                             .kind = ValueKind::flag,
                             .help = "Allow the browser automation that inserts the token"},
                      pretty(common_help::pretty)},
      },
      Command{
          .name = "backup",
          .record = "Backup",
          .about = "Print the backup plan of the project's database",
          .options = {project_root(Presence::required, common_help::project_root)},
      },
      Command{
          .name = "restore-database",
          .record = "RestoreDatabase",
          .about = "Restore the database of an Application's environment from a backup",
          .options = {project_root(Presence::required, common_help::project_root),
                      application_name(Presence::required, common_help::application_name),
                      Option{.id = "env",
                             .kind = ValueKind::text,
                             .presence = Presence::required,
                             .help = "The environment whose database is restored"},
                      Option{.id = "backup_path",
                             .kind = ValueKind::path,
                             .presence = Presence::required,
                             .help = "The backup file to restore from"},
                      dry_run("Report the plan and its confirmation token without restoring"),
                      Option{.id = "confirmation_token",
                             .kind = ValueKind::text,
                             .help = "The token an earlier dry run of the same restore returned"},
                      progress_json("Write progress as JSON lines on standard error while the restore runs"),
                      pretty(common_help::pretty)},
          .relations = {conflict("dry_run", {"confirmation_token"})},
      },
      Command{
          .name = "serve-control",
          .record = "ServeControl",
          .about = "Serve the token-protected loopback control interface",
          .options = {Option{.id = "listen",
                             .kind = ValueKind::socket_address,
                             .presence = Presence::defaulted,
                             .default_value = "127.0.0.1:8787",
                             .help = "Loopback address and port to listen on"},
                      Option{.id = "auth_token_file",
                             .kind = ValueKind::path,
                             .presence = Presence::required,
                             .env = "VELMORA_CONTROL_AUTH_TOKEN_FILE",
                             .help = "The bearer token file"},
                      project_root(Presence::optional, "Root directory of the Zedorizid project the server acts on"),
                      application_name(Presence::optional, common_help::application_name)},
      },
      dispatch(),
  };
}

}  // namespace

// The result keeps a fixed order: the eight settings commands, then the eight build and process
// commands, then the five of the last group, which puts dispatch at the end.
std::vector<Command> application_and_build_commands() {
  std::vector<Command> all = application_settings();
  // The braced list holds pointers to functions, so its entries must have the same signature: no
  // parameters and a vector of commands as the result. That is why dispatch, which returns a
  // single Command, is called inside the last group and not listed here.
  for (auto part : {builds_processes_and_optimisation, maintenance_control_and_dispatch}) {
    // part() returns a temporary vector that the range-for keeps alive until the loop ends, so its
    // elements can be moved out instead of copying their options and relations.
    for (auto& command : part()) all.push_back(std::move(command));
  }
  return all;
}

}  // namespace velmora::cli
