/*
 * Turns a parsed cleanup subcommand into a generator request and runs the matching generator. The
 * entry point at the end compares the command's name with the names it knows, a helper copies the
 * options into a request, and the generator's Status goes back through the out parameter. Two
 * request types exist, one for the general generators and one for the unused-row family, so the
 * option copying appears in two helpers that must be kept in step when a shared option is added.
 * The database password is the one input taken from the environment instead of the parsed command.
 */
#include "cli/cleanup_sql_branches.hpp"

#include <cstdlib>

#include "database/generator/external_artifact.hpp"
#include "database/generator/index_maintenance_script.hpp"
#include "database/generator/orphan_effdated.hpp"
#include "database/generator/orphan_retireable.hpp"
#include "database/generator/records.hpp"
#include "database/generator/most_popular_accounts.hpp"
#include "database/generator/retention_generator.hpp"
#include "database/generator/unactive_account.hpp"
#include "database/generator/unused_contact.hpp"
#include "database/generator/unused_guarded.hpp"
#include "database/generator/unused_id.hpp"
#include "text/text.hpp"

namespace velmora::cli {
namespace {

using database::generator::CleanupSqlGeneratorRequest;
using database::generator::CleanupSqlTransactionMode;
using database::generator::RetentionWindow;

// This helper and the two after it turn an absent option into nullopt, so the generator can tell
// "not given" from a given value and apply its own default. They look options up by id string,
// which has to match the id in the command's definition.
std::optional<std::filesystem::path> optional_path(const Commands& c, std::string_view id) {
  if (const auto* p = c.optional_path(id)) return *p;
  return std::nullopt;
}

std::optional<std::string> optional_text(const Commands& c, std::string_view id) {
  if (const auto* t = c.optional_text(id)) return *t;
  return std::nullopt;
}

std::optional<std::uint32_t> optional_u32(const Commands& c, std::string_view id) {
  // The test is for presence, so a given 0 is passed on as 0 and not treated as absent.
  if (auto n = c.optional_number(id)) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

// The five file options every generator's command line opens with, and its root entity when it has one.
CleanupSqlGeneratorRequest file_request(const Commands& c, bool with_root_entity) {
  CleanupSqlGeneratorRequest r;
  r.project_root = c.path("project_root");
  r.output = optional_path(c, "output");
  r.rules = optional_path(c, "rules");
  r.fk_snapshot = optional_path(c, "fk_snapshot");
  r.snapshot_output = optional_path(c, "snapshot_output");
  // Read only on request, because a generator without a root entity has no such option to look up.
  if (with_root_entity) r.root_entity = c.text("root_entity");
  return r;
}

// The files, the root entity when the generator has one, then the batch, mode and live-collection options.
CleanupSqlGeneratorRequest generator_request(const Commands& c, bool with_root_entity = true) {
  CleanupSqlGeneratorRequest r = file_request(c, with_root_entity);
  r.sqlcmd_path = optional_path(c, "sqlcmd_path");
  r.sql_user = optional_text(c, "sql_user");
  // Taking the password from the environment keeps it out of the process arguments. When the
  // variable is unset, sql_password keeps the request's initial value.
  if (const char* password = std::getenv("ZEDORIZID_DB_SQL_PASSWORD")) r.sql_password = password;
  r.trusted_connection = c.flag("trusted_connection");
  r.delete_batch_size = optional_u32(c, "delete_batch_size");
  r.root_batch_size = optional_u32(c, "root_batch_size");
  // Only "streaming" changes the field; for another value the mode the request starts with stays
  // in force.
  if (c.enumeration("transaction_mode") == "streaming") r.transaction_mode = CleanupSqlTransactionMode::streaming;
  return r;
}

Status run_generate_cleanup_sql(const Commands& c) {
  const auto days = c.optional_number("retention_days");
  const auto months = c.optional_number("retention_months");
  // Checked before the request is built, so a contradictory command line ends here and no
  // generator runs. With neither option given, r.retention is left as the request initialises it.
  if (days && months) return VelmoraError::message("use either --retention-days or --retention-months, not both");
  CleanupSqlGeneratorRequest r = generator_request(c);
  r.root_timestamp_column = optional_text(c, "root_timestamp_column");
  // At most one of these two lines takes effect, thanks to the check above: --retention-days 90
  // gives RetentionWindow::days(90), and the months line is skipped.
  if (days) r.retention = RetentionWindow::days(static_cast<std::uint32_t>(*days));
  if (months) r.retention = RetentionWindow::months(static_cast<std::uint32_t>(*months));
  r.effdated_heavy_threshold = c.optional_number("effdated_heavy_threshold");
  r.descendant_heavy_threshold = c.optional_number("descendant_heavy_threshold");
  r.effdated_disable_root_nonclustered_indexes = c.flag("effdated_disable_root_nonclustered_indexes");
  r.full_policy_family_cleanup = c.flag("full_policy_family_cleanup");
  r.full_policy_family_keep_latest_per_business_unit = c.flag("full_policy_family_keep_latest_per_business_unit");
  r.skip_orphan_effdated_cleanup = c.flag("skip_orphan_effdated_cleanup");
  r.cleanup_orphan_retireables = c.flag("cleanup_orphan_retireables");
  r.shrink_database_at_end = c.flag("shrink_database_at_end");
  r.cleanup_unused_accounts = c.flag("cleanup_unused_accounts");
  r.cleanup_unused_organizations = c.flag("cleanup_unused_organizations");
  r.cleanup_unused_users = c.flag("cleanup_unused_users");
  return database::generator::generate_cleanup_sql(std::move(r));
}

Status run_generate_orphan_effdated_cleanup_sql(const Commands& c) {
  CleanupSqlGeneratorRequest r = generator_request(c);
  r.effdated_heavy_threshold = c.optional_number("effdated_heavy_threshold");
  r.descendant_heavy_threshold = c.optional_number("descendant_heavy_threshold");
  r.effdated_disable_root_nonclustered_indexes = c.flag("effdated_disable_root_nonclustered_indexes");
  return database::generator::generate_orphan_effdated_cleanup_sql(std::move(r));
}

Status run_generate_cleanup_index_maintenance_sql(const Commands& c) {
  database::generator::CleanupIndexMaintenanceSqlGeneratorRequest r;
  // Starts from the file options alone, so the connection, batch size and transaction mode fields
  // of the base request keep their initial values. The unused-row flags belong to the base
  // request, while the rebuild limits and table choices belong to the outer one.
  r.base = file_request(c, true);
  r.base.cleanup_unused_accounts = c.flag("cleanup_unused_accounts");
  r.base.cleanup_unused_organizations = c.flag("cleanup_unused_organizations");
  r.base.cleanup_unused_users = c.flag("cleanup_unused_users");
  r.rebuild_min_used_mb = c.optional_number("rebuild_min_used_mb");
  r.rebuild_min_fragmentation_percent = optional_u32(c, "rebuild_min_fragmentation_percent");
  r.rebuild_skip_recent_hours = optional_u32(c, "rebuild_skip_recent_hours");
  r.compression = c.flag("compression");
  r.all_tables = c.flag("all_tables");
  return database::generator::generate_cleanup_index_maintenance_sql(std::move(r));
}

Status run_generate_orphan_retireable_cleanup_sql(const Commands& c) {
  CleanupSqlGeneratorRequest r = generator_request(c);
  // Of the two heavy thresholds only the descendant one is copied here; the orphan effdated
  // command above copies both.
  r.descendant_heavy_threshold = c.optional_number("descendant_heavy_threshold");
  return database::generator::generate_orphan_retireable_cleanup_sql(std::move(r));
}

using database::generator::UnusedJobgroupCleanupSqlGeneratorRequest;

// The eleven unused-row subcommands' request; a password that is not valid Unicode counts as none.
UnusedJobgroupCleanupSqlGeneratorRequest unused_request(const Commands& c) {
  // Filled field by field because this request type is distinct from the one file_request returns.
  // It reads no root entity.
  UnusedJobgroupCleanupSqlGeneratorRequest r;
  r.project_root = c.path("project_root");
  r.output = optional_path(c, "output");
  r.rules = optional_path(c, "rules");
  r.fk_snapshot = optional_path(c, "fk_snapshot");
  r.snapshot_output = optional_path(c, "snapshot_output");
  r.sqlcmd_path = optional_path(c, "sqlcmd_path");
  r.sql_user = optional_text(c, "sql_user");
  // The null test must come first, since the UTF-8 check needs a string to read. A password that
  // fails the check leaves the field as it was, the same as an unset variable.
  if (const char* password = std::getenv("ZEDORIZID_DB_SQL_PASSWORD"); password && text::is_valid_utf8(password)) {
    r.sql_password = password;
  }
  r.trusted_connection = c.flag("trusted_connection");
  r.delete_batch_size = optional_u32(c, "delete_batch_size");
  r.root_batch_size = optional_u32(c, "root_batch_size");
  if (c.enumeration("transaction_mode") == "streaming") r.transaction_mode = CleanupSqlTransactionMode::streaming;
  return r;
}

using UnusedEntry = Status (*)(UnusedJobgroupCleanupSqlGeneratorRequest);
// Pairs a subcommand name with its generator. All the entries share one signature, which lets a
// single loop serve the family.
struct UnusedCommand {
  std::string_view name;
  UnusedEntry entry;
};
// Adding a generator of this family takes one row here, provided it accepts the same request type.
// The name must equal the subcommand name exactly, because the lookup compares whole strings.
constexpr UnusedCommand unused_commands[] = {
    {"generate-unactive-account-cleanup-sql", database::generator::generate_unactive_account_cleanup_sql},
    {"generate-unused-contact-cleanup-sql", database::generator::generate_unused_contact_cleanup_sql},
    {"generate-unused-payment-plan-summary-cleanup-sql",
     database::generator::generate_unused_paymentplansummary_cleanup_sql},
    {"generate-unused-bond-obligation-bf-field-cleanup-sql",
     database::generator::generate_unused_bondobligationbffield_cleanup_sql},
    {"generate-unused-open-balance-cleanup-sql", database::generator::generate_unused_openbalance_cleanup_sql},
    {"generate-unused-program-cleanup-sql", database::generator::generate_unused_program_cleanup_sql},
    {"generate-unused-renewal-notice-cleanup-sql", database::generator::generate_unused_renewalnotice_cleanup_sql},
    {"generate-unused-sams-clearance-cleanup-sql", database::generator::generate_unused_sams_clearance_cleanup_sql},
    {"generate-unused-jobgroup-cleanup-sql", database::generator::generate_unused_jobgroup_cleanup_sql},
    {"generate-unused-address-cleanup-sql", database::generator::generate_unused_address_cleanup_sql},
    {"generate-unused-autonumbersequence-cleanup-sql",
     database::generator::generate_unused_autonumbersequence_cleanup_sql},
};

}  // namespace

// The return value says whether the name was recognised, not whether the generator succeeded: a
// failed generator still gives true, with the error in `status`. For an unknown name `status` is
// left untouched, so a caller must check the result before reading it.
bool run_cleanup_sql_command(const Commands& command, Status& status) {
  if (command.name == "generate-cleanup-sql") {
    status = run_generate_cleanup_sql(command);
    return true;
  }
  if (command.name == "generate-cleanup-index-maintenance-sql") {
    status = run_generate_cleanup_index_maintenance_sql(command);
    return true;
  }
  if (command.name == "generate-external-artifact-cleanup-sql") {
    // False because this generator has no root entity; asking for one would look up an option that
    // does not belong to the command.
    status = database::generator::generate_external_artifact_cleanup_sql(generator_request(command, false));
    return true;
  }
  if (command.name == "generate-orphan-retireable-cleanup-sql") {
    status = run_generate_orphan_retireable_cleanup_sql(command);
    return true;
  }
  for (const auto& unused : unused_commands) {
    if (command.name == unused.name) {
      status = unused.entry(unused_request(command));
      return true;
    }
  }
  if (command.name == "generate-most-popular-accounts-sql") {
    // This request takes just the project root and the output path, by position, so their order
    // must follow the request's members.
    status = database::generator::generate_most_popular_accounts_sql(
        {command.path("project_root"), optional_path(command, "output")});
    return true;
  }
  if (command.name == "generate-orphan-effdated-cleanup-sql") {
    status = run_generate_orphan_effdated_cleanup_sql(command);
    return true;
  }
  return false;
}

}  // namespace velmora::cli
