// Tables of the database subcommands: schema snapshot, access check, the two bundle generators, the
// SQL apply job steps and every cleanup SQL generator. None of them carries an about text or
// per-option help: their help lists the options with value names only.
//
// Many option sets recur (the SQL login trio, the H2 runtime pair, the eleven-option generator
// set), so each is built once below and the tables only arrange them.

#include "cli/definition.hpp"
#include "cli/enumerations.hpp"
#include "cli/option_builders.hpp"

namespace velmora::cli {
namespace {

Option bundle() {
  return Option{.id = "bundle",
                .kind = ValueKind::enumeration,
                .presence = Presence::required,
                .choices = choices_of<SqlBundleArg>()};
}

Option transaction_mode() {
  return Option{.id = "transaction_mode",
                .kind = ValueKind::enumeration,
                .presence = Presence::defaulted,
                .default_value = "atomic",
                .choices = choices_of<CleanupSqlTransactionModeArg>()};
}

Option root_entity() {
  return Option{
      .id = "root_entity", .kind = ValueKind::text, .presence = Presence::defaulted, .default_value = "PolicyPeriod"};
}

void append(std::vector<Option>& to, std::vector<Option> more) {
  for (auto& option : more) to.push_back(std::move(option));
}

Command command(std::string_view name, std::string_view record, std::string_view about, std::vector<Option> options) {
  return Command{.name = name, .record = record, .about = about, .options = std::move(options)};
}

// The five file options that open every cleanup generator's list.
std::vector<Option> generator_files() {
  return {path_option("project_root", Presence::required), path_option("output", Presence::optional),
          path_option("rules", Presence::optional), path_option("fk_snapshot", Presence::optional),
          path_option("snapshot_output", Presence::optional)};
}

// The batch, mode and live-collection options that follow the files (and the root entity, where
// a generator has one).
std::vector<Option> generator_batches_and_connection() {
  return {number_option("delete_batch_size", ValueKind::u32),
          number_option("root_batch_size", ValueKind::u32),
          transaction_mode(),
          sqlcmd_path(),
          sql_user(),
          flag_option("trusted_connection")};
}

// The eleven-option set shared by the artifact and unused-entity generators.
std::vector<Option> generator_option_set() {
  auto options = generator_files();
  append(options, generator_batches_and_connection());
  return options;
}

// Files, the root entity, then batches and connection: the head of the root-entity generators.
std::vector<Option> rooted_generator_head() {
  auto options = generator_files();
  options.push_back(root_entity());
  append(options, generator_batches_and_connection());
  return options;
}

std::vector<Command> access_and_bundle_commands() {
  std::vector<Command> commands;
  commands.push_back(
      command("generate-schema-snapshot", "GenerateSchemaSnapshot",
              "Collect the SQL Server schema snapshot of the Application environment's database live through sqlcmd",
              {path_option("project_root", Presence::required), text_option("application_name", Presence::required),
               text_option("env", Presence::optional), path_option("output", Presence::required), sqlcmd_path(),
               sql_user(), flag_option("trusted_connection")}));
  commands.push_back(
      command("check-database-access", "CheckDatabaseAccess",
              "Check that the engine can reach the Application environment's database",
              {path_option("project_root", Presence::required), text_option("application_name", Presence::required),
               text_option("env", Presence::required), sqlcmd_path(), path_option("java_path", Presence::optional),
               path_option("h2_jar_path", Presence::optional), sql_user(), flag_option("trusted_connection"),
               flag_option("pretty")}));
  commands.push_back(
      command("generate-sql-server-bundle", "GenerateSqlServerBundle",
              "Write the SQL Server scripts of the chosen bundle into the project from a schema snapshot file",
              {path_option("project_root", Presence::required), path_option("fk_snapshot", Presence::required),
               bundle(), flag_option("pretty")}));
  commands.push_back(
      command("generate-h2-sql-bundle", "GenerateH2SqlBundle",
              "Render the H2 scripts of the chosen bundle for the Application environment's H2 file database",
              {path_option("project_root", Presence::required), text_option("application_name", Presence::required),
               text_option("env", Presence::required), bundle(), path_option("java_path", Presence::optional),
               path_option("h2_jar_path", Presence::optional), flag_option("pretty")}));
  return commands;
}

// plan-sql-bundle and apply-sql-bundle share everything but apply's approval digest, which sits
// between the trusted connection and the remote-target override.
std::vector<Option> sql_apply_target(bool with_approval_digest) {
  std::vector<Option> options = {path_option("project_root", Presence::required),
                                 text_option("application_name", Presence::required),
                                 text_option("env", Presence::required),
                                 bundle(),
                                 path_option("state_dir", Presence::optional),
                                 sqlcmd_path(),
                                 path_option("java_path", Presence::optional),
                                 path_option("h2_jar_path", Presence::optional),
                                 sql_user(),
                                 flag_option("trusted_connection")};
  if (with_approval_digest) options.push_back(text_option("approval_digest", Presence::required));
  options.push_back(flag_option("allow_remote_target"));
  options.push_back(flag_option("pretty"));
  return options;
}

std::vector<Option> sql_apply_job() {
  return {path_option("project_root", Presence::required), bundle(), path_option("state_dir", Presence::optional),
          flag_option("pretty")};
}

std::vector<Command> sql_apply_commands() {
  std::vector<Command> commands;
  commands.push_back(
      command("plan-sql-bundle", "PlanSqlBundle",
              "Plan the bundle's run against the Application environment's database as a single-use pending plan",
              sql_apply_target(false)));
  commands.push_back(command("apply-sql-bundle", "ApplySqlBundle",
                             "Run the scripts of the approved pending plan once against its database",
                             sql_apply_target(true)));
  commands.push_back(command("sql-apply-status", "SqlApplyStatus",
                             "Print the SQL apply job status of the project and bundle", sql_apply_job()));
  commands.push_back(command("cancel-sql-apply", "CancelSqlApply",
                             "Ask the running SQL apply job of the project and bundle to stop", sql_apply_job()));
  return commands;
}

std::vector<Option> cleanup_options() {
  auto options = generator_files();
  options.push_back(root_entity());
  append(options, {text_option("root_timestamp_column", Presence::optional),
                   number_option("retention_days", ValueKind::u32), number_option("retention_months", ValueKind::u32)});
  append(options, generator_batches_and_connection());
  append(options, {number_option("effdated_heavy_threshold", ValueKind::u64),
                   number_option("descendant_heavy_threshold", ValueKind::u64),
                   flag_option("effdated_disable_root_nonclustered_indexes"), flag_option("full_policy_family_cleanup"),
                   flag_option("full_policy_family_keep_latest_per_business_unit"),
                   flag_option("skip_orphan_effdated_cleanup"), flag_option("cleanup_orphan_retireables"),
                   flag_option("shrink_database_at_end"), flag_option("cleanup_unused_accounts"),
                   flag_option("cleanup_unused_organizations"), flag_option("cleanup_unused_users")});
  return options;
}

std::vector<Option> orphan_effdated_options() {
  auto options = rooted_generator_head();
  append(options, {number_option("effdated_heavy_threshold", ValueKind::u64),
                   number_option("descendant_heavy_threshold", ValueKind::u64),
                   flag_option("effdated_disable_root_nonclustered_indexes")});
  return options;
}

std::vector<Option> orphan_retireable_options() {
  auto options = rooted_generator_head();
  options.push_back(number_option("descendant_heavy_threshold", ValueKind::u64));
  return options;
}

std::vector<Option> index_maintenance_options() {
  auto options = generator_files();
  append(options, {root_entity(), number_option("rebuild_min_used_mb", ValueKind::u64),
                   number_option("rebuild_min_fragmentation_percent", ValueKind::u32),
                   number_option("rebuild_skip_recent_hours", ValueKind::u32), flag_option("compression"),
                   flag_option("all_tables"), flag_option("cleanup_unused_accounts"),
                   flag_option("cleanup_unused_organizations"), flag_option("cleanup_unused_users")});
  return options;
}

struct GeneratorName {
  std::string_view name;
  std::string_view record;
  std::string_view about;
};

// The members that take exactly the generator option set, in help order.
constexpr GeneratorName option_set_generators[] = {
    {"generate-external-artifact-cleanup-sql", "GenerateExternalArtifactCleanupSql",
     "Render the one-time script that removes the external-system transaction, import and workflow artifact rows"},
    {"generate-unused-autonumbersequence-cleanup-sql", "GenerateUnusedAutonumbersequenceCleanupSql",
     "Render the one-time script that deletes the unused pc_autonumbersequence rows"},
    {"generate-unused-address-cleanup-sql", "GenerateUnusedAddressCleanupSql",
     "Render the one-time script that deletes the unused pc_address rows"},
    {"generate-unused-jobgroup-cleanup-sql", "GenerateUnusedJobgroupCleanupSql",
     "Render the one-time script that deletes the unused pc_jobgroup rows"},
    {"generate-unused-open-balance-cleanup-sql", "GenerateUnusedOpenBalanceCleanupSql",
     "Render the one-time script that deletes the unused pcx_openbalance_ext rows"},
    {"generate-unused-payment-plan-summary-cleanup-sql", "GenerateUnusedPaymentPlanSummaryCleanupSql",
     "Render the one-time script that deletes the detached pc_paymentplansummary rows"},
    {"generate-unused-renewal-notice-cleanup-sql", "GenerateUnusedRenewalNoticeCleanupSql",
     "Render the one-time script that deletes the unused pcx_renewalnoticeinfo_ext rows"},
    {"generate-unused-sams-clearance-cleanup-sql", "GenerateUnusedSamsClearanceCleanupSql",
     "Render the one-time script that deletes the unused SAMS clearance bond and account links"},
    {"generate-unused-program-cleanup-sql", "GenerateUnusedProgramCleanupSql",
     "Render the one-time script that deletes the unused pcx_program_ext rows"},
    {"generate-unused-bond-obligation-bf-field-cleanup-sql", "GenerateUnusedBondObligationBFFieldCleanupSql",
     "Render the one-time script that deletes the unused pcx_bondobligationbffield_ext rows"},
    {"generate-unused-contact-cleanup-sql", "GenerateUnusedContactCleanupSql",
     "Render the one-time script that deletes the unused pc_contact rows"},
    {"generate-unactive-account-cleanup-sql", "GenerateUnactiveAccountCleanupSql",
     "Render the one-time script that cleans up the accounts that are no longer active"},
};

std::vector<Command> generator_commands() {
  std::vector<Command> commands;
  commands.push_back(command("generate-cleanup-sql", "GenerateCleanupSql",
                             "Render the retention cleanup script for the root entity", cleanup_options()));
  commands.push_back(
      command("generate-orphan-effdated-cleanup-sql", "GenerateOrphanEffdatedCleanupSql",
              "Render the one-time script that removes orphaned effective-dated rows of the root entity's tables",
              orphan_effdated_options()));
  commands.push_back(
      command("generate-orphan-retireable-cleanup-sql", "GenerateOrphanRetireableCleanupSql",
              "Render the one-time script that removes orphaned retireable rows and retired rating-book artifacts",
              orphan_retireable_options()));
  for (const auto& member : option_set_generators) {
    commands.push_back(command(member.name, member.record, member.about, generator_option_set()));
  }
  commands.push_back(
      command("generate-most-popular-accounts-sql", "GenerateMostPopularAccountsSql",
              "Render the one-time query that ranks the project's accounts by number of policies",
              {path_option("project_root", Presence::required), path_option("output", Presence::optional)}));
  commands.push_back(command("generate-cleanup-index-maintenance-sql", "GenerateCleanupIndexMaintenanceSql",
                             "Render the one-time index rebuild script", index_maintenance_options()));
  return commands;
}

}  // namespace

std::vector<Command> database_and_sql_commands() {
  std::vector<Command> commands = access_and_bundle_commands();
  for (auto& c : sql_apply_commands()) commands.push_back(std::move(c));
  for (auto& c : generator_commands()) commands.push_back(std::move(c));
  return commands;
}

}  // namespace velmora::cli
