/*
 * Turns a parsed command line into one call of the matching branch and hands the outcome back as a
 * Status. The configuration is loaded first, because `branch` gets it by reference and some
 * commands are refused without it. `branch` then tests the subcommand's name, first against single
 * names, then through family functions that say by a bool whether the name was theirs, and last
 * against the not-wired list. A failure passes through `naming_missing_path`, which may replace a
 * bare system error with one that names the option whose path can't be reached.
 */
#include "cli/run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "cli/apd_branch.hpp"
#include "cli/application_settings_branches.hpp"
#include "cli/broker_branch.hpp"
#include "cli/build_accelerator_branches.hpp"
#include "cli/build_branches.hpp"
#include "cli/build_checks.hpp"
#include "cli/cleanup_sql_branches.hpp"
#include "cli/control_branches.hpp"
#include "cli/database_branches.hpp"
#include "cli/discovery_branches.hpp"
#include "cli/dispatch_branch.hpp"
#include "cli/dispatch_terminate_branch.hpp"
#include "cli/fast_server_mode_branches.hpp"
#include "cli/guidance_branches.hpp"
#include "cli/ide_monitor_branch.hpp"
#include "cli/idea_build_branches.hpp"
#include "cli/jar_branches.hpp"
#include "cli/lightweight_ide_branches.hpp"
#include "cli/log_branches.hpp"
#include "cli/not_wired.hpp"
#include "cli/notification_branches.hpp"
#include "cli/open_ide_branch.hpp"
#include "cli/output.hpp"
#include "cli/plugin_branches.hpp"
#include "cli/portable_toolchain_branches.hpp"
#include "cli/project_copy_branches.hpp"
#include "cli/readiness_branches.hpp"
#include "cli/scan_branches.hpp"
#include "cli/server_memory_branches.hpp"
#include "cli/sql_apply_branches.hpp"
#include "cli/theme_branch.hpp"
#include "cli/transfer_branches.hpp"
#include "cli/toolchain_branches.hpp"
#include "cli/update_endpoints_branch.hpp"
#include "cli/web_resources_branch.hpp"
#include "config/app_config.hpp"
#include "logo_normalization/normalize.hpp"
#include "text/text.hpp"
#include "theme/minimal.hpp"
#include "theme/optimize.hpp"

namespace velmora::cli {
namespace {

using Config = std::optional<config::AppConfig>;

// The configuration some branches cannot work without.
Status require_config(const Config& config, std::string_view name) {
  // A loaded configuration satisfies any name, so the tests below matter only for a run without
  // one. The three names are those whose branches receive `*config`. A name that isn't listed
  // passes, and its branch must cope with an empty optional if it takes the configuration at all.
  if (config) return ok();
  if (name == "monitor-idea-builds") return VelmoraError::message("IDEA build monitoring requires --config");
  if (name == "monitor-idea-builds-batch") return VelmoraError::message("IDEA batch observation requires --config");
  if (name == "drain-lifecycle-notifications") {
    return VelmoraError::message("lifecycle notification outbox drain requires --config");
  }
  return ok();
}

// Tries the names from top to bottom and returns at the first match, so the order decides if two
// tests could take the same name. The configuration check has to stay first, because three calls
// below dereference `config`. A new branch that dereferences it also needs its name in
// `require_config`.
Status branch(const Commands& command, const Config& config) {
  TRY(require_config(config, command.name));
  if (command.name == "run-project-build-task") return run_project_build_task(command, config);
  if (command.name == "run-project-gunit-suite") return run_project_gunit_suite(command);
  if (command.name == "measure-project-build-memory") return run_measure_project_build_memory(command);
  if (command.name == "dispatch") return run_dispatch(command, config);
  if (command.name == "terminate-process") return run_terminate_process(command, config);
  if (command.name == "update-endpoints") return run_update_endpoints(command);
  if (command.name == "optimize-database") return run_optimize_database(command);
  if (command.name == "backup") return run_backup(command);
  if (command.name == "restore-database") return run_restore_database(command);
  if (command.name == "generate-schema-snapshot") return run_generate_schema_snapshot(command);
  if (command.name == "check-database-access") return run_check_database_access(command);
  if (command.name == "generate-sql-server-bundle") return run_generate_sql_server_bundle(command);
  if (command.name == "generate-h2-sql-bundle") return run_generate_h2_sql_bundle(command);
  if (command.name == "scan-processes") return run_scan_processes(command);
  if (command.name == "invalidate-server-readiness") return run_invalidate_server_readiness(command);
  if (command.name == "refresh-server-readiness") return run_refresh_server_readiness(command);
  if (command.name == "discover-toolchains") return run_discover_toolchains(command);
  if (command.name == "watch-logs") return run_watch_logs(command, config);
  if (command.name == "check-server-action-safety") return run_check_server_action_safety(command, config);
  if (command.name == "stream-server-log") return run_stream_server_log(command);
  if (command.name == "discover-ides") return run_discover_ides(command);
  if (command.name == "inspect-ide-plugins") return run_inspect_ide_plugins(command);
  if (command.name == "apply-ide-plugins") return run_apply_ide_plugins(command);
  if (command.name == "monitor-server-memory") return run_monitor_server_memory(command);
  if (command.name == "inspect-server-memory") return run_inspect_server_memory(command);
  if (command.name == "inspect-server-memory-batch") return run_inspect_server_memory_batch(command);
  if (command.name == "reset-server-memory") return run_reset_server_memory(command);
  // Both need the configuration; require_config has refused a run without it.
  if (command.name == "monitor-idea-builds") return run_monitor_idea_builds(command, *config);
  if (command.name == "monitor-idea-builds-batch") return run_monitor_idea_builds_batch(command, *config);
  if (command.name == "drain-lifecycle-notifications") return run_drain_lifecycle_notifications(command, *config);
  if (command.name == "list-native-macos-lifecycle-notifications") {
    return run_list_native_macos_lifecycle_notifications(command);
  }
  if (command.name == "ack-native-macos-lifecycle-notification")
    return run_ack_native_macos_lifecycle_notification(command);
  // The group's own record is passed on, so the channel and its command are still to be read from
  // `nested`.
  if (command.name == "notifications") return run_notifications_command(config, command);
  if (command.name == "headless-jps-broker") return run_headless_jps_broker_command(command);
  if (command.name == "serve-control") return run_serve_control(command, config);
  if (command.name == "open-ide") return run_open_ide(command);
  if (command.name == "sync-apd") return run_sync_apd(command, config);
  if (command.name == "monitor-ide") return run_monitor_ide(command);
  if (command.name == "prepare-ide-monitoring") return run_prepare_ide_monitoring(command);
  if (command.name == "install-portable-toolchain") return run_install_portable_toolchain(command);
  if (command.name == "portable-toolchain-status") return run_portable_toolchain_status(command);
  if (command.name == "cancel-portable-toolchain-install") return run_cancel_portable_toolchain_install(command);
  if (command.name == "optimize-jar") return run_optimize_jar(command);
  // Prints nothing on success.
  if (command.name == "optimize-theme") return theme::optimize(command.path("project_root"));
  if (command.name == "inspect-minimal-ui-theme") {
    auto report = theme::minimal::inspect_minimal_ui_theme(command.path("project_root"));
    // The error is moved into the Status before anything is written, so a failed inspection leaves
    // standard output empty.
    if (!report) return std::unexpected(std::move(report.error()));
    write_stdout(theme::minimal::report_json(*report, command.flag("pretty")) + "\n");
    return ok();
  }
  if (command.name == "set-minimal-ui-theme") return run_set_minimal_ui_theme(command);
  if (command.name == "normalize-logo") {
    // The request is filled by position: project root, logo, output directory. The accessor gives
    // the same type for each, so the compiler would accept them in a wrong order.
    auto result = logo_normalization::normalize_logo(
        {command.path("project_root"), command.path("logo_path"), command.path("output_dir")});
    if (!result) return std::unexpected(std::move(result.error()));
    write_stdout(logo_normalization::result_json(*result, command.flag("pretty")) + "\n");
    return ok();
  }
  if (command.name == "run-project-web-resources") return run_project_web_resources(command);
  if (command.name == "clone-project") return run_clone_project(command);
  if (command.name == "import-project") return run_import_project(command);
  // From here on a family function decides for itself whether the name is its own: true means that
  // `status` holds the outcome, false sends the name on to the next family. The test is on the
  // bool and not on `status`, so a command that was handled but failed returns its error here and
  // isn't offered to another family.
  if (Status status; run_application_settings(command, status)) return status;
  if (Status status; run_build_accelerator_command(command, status)) return status;
  if (Status status; run_lightweight_ide_command(command, status)) return status;
  if (Status status; run_cleanup_sql_command(command, status)) return status;
  if (Status status; run_sql_apply_command(command, status)) return status;
  if (Status status; run_fast_server_mode_command(command, status)) return status;
  if (Status status; run_guidance_command(command, status)) return status;
  // The family function gets the group's record and looks at the nested command. If it answers
  // false, the nested name is looked up with the group in front: a nested `x` is sought as
  // `transfer x`. The bare name wouldn't tell it from a top-level subcommand called `x`.
  if (command.name == "transfer") {
    if (Status status; run_transfer_command(command, status)) return status;
    const std::string name = "transfer " + std::string(command.inner().name);
    if (is_not_wired(name)) return not_wired_error(name);
  }
  // The end for a name that no test has taken: a listed one gets the not-wired error, any other a
  // message that quotes it. An unmatched `transfer` command also arrives here, under the group's
  // name.
  if (is_not_wired(command.name)) return not_wired_error(command.name);
  return VelmoraError::message("subcommand `" + std::string(command.name) + "` has no branch");
}

}  // namespace

namespace {

// The option of `command` with `id`, from the definition (help text and spelling).
const Option* definition_of(std::string_view command, std::string_view id, const Command& tree) {
  // Searches only the top level of the tree, so the options of a nested command aren't found. The
  // result is null if the subcommand or the id is unknown. Otherwise it points into `tree`, which
  // must outlive it.
  for (const auto& sub : tree.subcommands) {
    if (sub.name != command) continue;
    for (const auto& option : sub.options) {
      if (option.id == id) return &option;
    }
  }
  return nullptr;
}

// A run that failed with nothing but the system's error text, where a path it was given can't be
// reached for that same reason, says which path and what it was for: many commands meet a missing
// project root, logo or snapshot first in a library call that knows no option names.
VelmoraError naming_missing_path(const Commands& command, VelmoraError error) {
  const auto* io = error.as<VelmoraError::Io>();
  // Goes on only if the message is exactly the text that `from_errno` makes for the same number.
  // An error to which other code has added words already says more than the system's text and
  // stays as it is. The null test comes first, since an error of another kind has no `io` to read.
  if (io == nullptr || !io->error.os_errno || io->error.message != IoError::from_errno(*io->error.os_errno).message) {
    return error;
  }
  const int reason = *io->error.os_errno;
  // These four are the reasons for which a path can't be reached: nothing there, a component that
  // is no directory, no permission, or too many symbolic links. With another reason, such as a
  // full disk, naming a path option would mislead.
  if (reason != ENOENT && reason != ENOTDIR && reason != EACCES && reason != ELOOP) return error;
  // Kept in a local because `definition_of` returns pointers into it. It is built only after the
  // early returns, so other errors don't pay for it.
  const Command tree = command_tree();
  for (const auto& field : command.fields) {
    // Only a field with a single path counts; lists, texts and options left out give null here.
    // Fields stand in table order, so if two paths are unreachable for the same reason, the first
    // is named.
    const auto* path = std::get_if<std::filesystem::path>(&field.value);
    if (path == nullptr) continue;
    struct stat st{};
    // Probes the path again and wants the very errno of the failed run. If the run failed with
    // ENOENT, a path that exists is skipped, and so is one that now gives EACCES. `errno` is read
    // only after a failed stat, which the order of the `||` ensures.
    if (::stat(path->c_str(), &st) == 0 || errno != reason) continue;
    const Option* option = definition_of(command.name, field.id, tree);
    // The definition's spelling is used unchanged. Only an id that stands in for it has its
    // underscores replaced, so `project_root` is shown as `--project-root`.
    std::string spelled = option && !option->long_name.empty() ? std::string(option->long_name) : std::string(field.id);
    if (!option || option->long_name.empty()) std::replace(spelled.begin(), spelled.end(), '_', '-');
    // Same fallback for the description, but with spaces: without a help text, `logo_path` reads
    // `logo path`.
    std::string purpose = option && !option->help.empty() ? std::string(option->help) : std::string(field.id);
    if (!option || option->help.empty()) std::replace(purpose.begin(), purpose.end(), '_', ' ');
    return VelmoraError::message(fmt::format("--{} `{}` ({}): {}; check the path and try again", spelled,
                                             text::lossy_utf8(path->native()), purpose, io->error.message));
  }
  // No path option fails for this reason, so the error goes back as it came.
  return error;
}

}  // namespace

// `config` lives here until the branch has returned, since branches hold it by reference. An error
// from loading it leaves through TRY and so isn't matched against the path options; only a
// branch's error is.
Status run(Cli cli) {
  Config config;
  if (cli.config) config = TRY(config::AppConfig::load(*cli.config));
  auto status = branch(cli.command, config);
  if (!status) return naming_missing_path(cli.command, std::move(status.error()));
  return status;
}

}  // namespace velmora::cli
