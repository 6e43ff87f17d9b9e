/*
 * Builds the tree of commands that the parser works from, by gathering the subcommand tables of
 * six families and picking commands out of them in the order of one name list. That list does two
 * jobs: it sets the help order, and it decides which commands get into the tree at all. A new
 * subcommand therefore needs two entries with the same spelling, one in a family table and one in
 * the list. The list is built once and kept, while the tree is built anew on each call.
 */
#include "cli/definition.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora::cli {

// Hands out one shared list by reference, so a caller may keep the reference, or the views in it,
// for the rest of the run. Position carries meaning: moving a name here moves its command in help.
// For example, `optimize-database` stands 63rd and `backup` 90th, whatever order their tables use.
const std::vector<std::string_view>& top_level_command_names() {
  // A function-local static is filled on the first call, even when several threads make that call
  // at once, and it avoids any dependence on the initialisation order of other source files. The
  // views point at string literals, so they can't dangle.
  static const std::vector<std::string_view> names = {"update-endpoints",
                                                      "watch-logs",
                                                      "stream-server-log",
                                                      "monitor-server-memory",
                                                      "inspect-server-memory",
                                                      "inspect-server-memory-batch",
                                                      "reset-server-memory",
                                                      "check-server-action-safety",
                                                      "notifications",
                                                      "monitor-ide",
                                                      "monitor-idea-builds",
                                                      "monitor-idea-builds-batch",
                                                      "prepare-ide-monitoring",
                                                      "scan-processes",
                                                      "refresh-server-readiness",
                                                      "drain-lifecycle-notifications",
                                                      "list-native-macos-lifecycle-notifications",
                                                      "ack-native-macos-lifecycle-notification",
                                                      "invalidate-server-readiness",
                                                      "discover-ides",
                                                      "discover-toolchains",
                                                      "open-ide",
                                                      "inspect-ide-plugins",
                                                      "apply-ide-plugins",
                                                      "set-productmodel-verification-skip",
                                                      "set-fast-server-mode-properties",
                                                      "set-fast-server-mode",
                                                      "inspect-lightweight-ide",
                                                      "set-lightweight-ide",
                                                      "inspect-build-accelerator",
                                                      "watch-build-accelerator",
                                                      "watch-build-accelerator-batch",
                                                      "set-build-accelerator",
                                                      "prepare-build-accelerator",
                                                      "release-build-accelerator",
                                                      "headless-jps-broker",
                                                      "inspect-minimal-ui-theme",
                                                      "set-minimal-ui-theme",
                                                      "clone-project",
                                                      "import-project",
                                                      "apply-gradle-fast-mode",
                                                      "install-gradle-bootstrap",
                                                      "verify-gradle-bootstrap",
                                                      "install-portable-toolchain",
                                                      "portable-toolchain-status",
                                                      "cancel-portable-toolchain-install",
                                                      "normalize-logo",
                                                      "set-application-environment",
                                                      "set-application-port",
                                                      "inspect-application-vm-arguments",
                                                      "set-application-vm-arguments",
                                                      "set-application-memory-limit",
                                                      "sync-application-agents-guidance",
                                                      "inspect-application-agents-guidance",
                                                      "set-application-agents-guidance",
                                                      "terminate-process",
                                                      "run-project-web-resources",
                                                      "run-project-build-task",
                                                      "measure-project-build-memory",
                                                      "run-project-gunit-suite",
                                                      "optimize-jar",
                                                      "optimize-theme",
                                                      "optimize-database",
                                                      "generate-schema-snapshot",
                                                      "check-database-access",
                                                      "generate-sql-server-bundle",
                                                      "generate-h2-sql-bundle",
                                                      "plan-sql-bundle",
                                                      "apply-sql-bundle",
                                                      "sql-apply-status",
                                                      "cancel-sql-apply",
                                                      "generate-cleanup-sql",
                                                      "generate-orphan-effdated-cleanup-sql",
                                                      "generate-orphan-retireable-cleanup-sql",
                                                      "generate-external-artifact-cleanup-sql",
                                                      "generate-unused-autonumbersequence-cleanup-sql",
                                                      "generate-unused-address-cleanup-sql",
                                                      "generate-unused-jobgroup-cleanup-sql",
                                                      "generate-unused-open-balance-cleanup-sql",
                                                      "generate-unused-payment-plan-summary-cleanup-sql",
                                                      "generate-unused-renewal-notice-cleanup-sql",
                                                      "generate-unused-sams-clearance-cleanup-sql",
                                                      "generate-unused-program-cleanup-sql",
                                                      "generate-unused-bond-obligation-bf-field-cleanup-sql",
                                                      "generate-unused-contact-cleanup-sql",
                                                      "generate-unactive-account-cleanup-sql",
                                                      "generate-most-popular-accounts-sql",
                                                      "generate-cleanup-index-maintenance-sql",
                                                      "sync-apd",
                                                      "backup",
                                                      "restore-database",
                                                      "serve-control",
                                                      "dispatch",
                                                      "transfer"};
  return names;
}

// Works in two passes: first every family's commands go into one flat list, then each listed name
// pulls its command out of that list into the root. The caller owns the returned tree and may
// change it without affecting a later call.
Command command_tree() {
  // The root carries one option of its own. With `long_name` and `value_name` left empty, the id
  // `config` gives the spelling `--config` and the help value `CONFIG`. Being global, it is
  // accepted before or after a subcommand, and since presence keeps its default, leaving it out is
  // no error.
  Command root{
      .name = "velmora",
      .record = "Cli",
      .about = "Velmora for Zedorizid development",
      .options = {Option{
          .id = "config", .kind = ValueKind::path, .global = true, .help = "The engine's TOML configuration file"}},
  };
  // Holds the commands in table order until they are picked by name. Entries that no name picks
  // stay here and are destroyed when the function returns.
  std::vector<Command> all;
  // The braces hold plain function pointers, and `auto` must deduce a single type for them, so
  // each family function needs the same signature. A new family has to be added here as well as
  // declared in the header, otherwise its commands never reach the search below. The order of the
  // six has no effect on help as long as command names are unique.
  for (auto family : {server_log_and_memory_commands, monitoring_and_readiness_commands, ide_and_project_mode_commands,
                      application_and_build_commands, database_and_sql_commands, transfer_commands}) {
    // The loop keeps the temporary vector returned by `family()` alive until its last pass, so
    // moving out of its elements is valid. Moving hands over the nested option, relation and
    // subcommand vectors without copying them.
    for (auto& command : family()) all.push_back(std::move(command));
  }
  // Help order is the fixed order of the names; a family may list its commands in any order.
  for (std::string_view name : top_level_command_names()) {
    // The match is exact and takes the first hit, so names must be unique across all families.
    // They must be unique in the list too: a `string_view` keeps its text after a move, so a
    // repeated name would find the same entry again, now with its vectors emptied. The linear
    // search costs at most 94 × 94 = 8,836 comparisons, which is small for a tree built once per
    // process.
    auto it = std::find_if(all.begin(), all.end(), [&](const Command& c) { return c.name == name; });
    // A name with no matching command is passed over without an error, so a misspelling on either
    // side shows up as a subcommand absent from the tree. The picked element stays in `all` in its
    // moved-from state, which keeps the list's size fixed during the search.
    if (it != all.end()) root.subcommands.push_back(std::move(*it));
  }
  return root;
}

}  // namespace velmora::cli
