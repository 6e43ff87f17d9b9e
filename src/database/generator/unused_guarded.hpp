#pragma once
// The six family cleanups that refuse to run past a foreign key they do not know: programs with
// no current policy period, open balances nothing points at, detached payment plan summaries,
// clearance link rows with no grounded local link, unused bond obligation field rows with their
// options, and unmatched renewal notices with their orphan schedules. Each reads the live keys
// into its tables from sys.foreign_key_columns and throws 51000 before deleting anything when
// one is not its own.

#include <cstdint>
#include <string>

#include "database/generator/delete_plan.hpp"
#include "database/generator/snapshot.hpp"
#include "database/generator/unused_frame.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct UnusedProgramCleanupPlan {
  SqlTableTarget program, program_detail, program_history, multiline_acc_pp, comb_program_pp_assoc, policy_period;
  SnapshotForeignKey detail_program_fk, history_program_fk, policy_period_detail_fk, multiline_detail_fk,
      comb_detail_fk, history_detail_fk;
};
std::optional<UnusedProgramCleanupPlan> derive_unused_program_cleanup_plan(const DatabaseSchemaSnapshot& snapshot);
std::string render_generated_unused_program_cleanup_sql(const UnusedProgramCleanupPlan& plan, std::uint32_t batch_size);

// The open balance plan also serves the payment plan summary script: a root and two related
// tables, with the first and second key.
struct UnusedOpenBalanceCleanupPlan {
  SqlTableTarget root, first_related, second_related;
  SnapshotForeignKey first_key, second_key;
};

struct UnusedSamsClearanceCleanupPlan {
  SqlTableTarget clearance_bond_table, clearance_account_table, surety_policy_info_table, job_table,
      policy_period_table, account_table, producer_code_table, policy_table;
};
std::string render_generated_unused_sams_clearance_cleanup_sql(const UnusedSamsClearanceCleanupPlan& plan,
                                                               std::uint32_t batch_size);

struct UnusedBondObligationBFFieldCleanupPlan {
  SqlTableTarget field_table, option_table, obligation_table, bond_form_version_table;
  SnapshotForeignKey option_field_fk, field_obligation_fk, field_bond_form_fk;
};
Result<std::string> render_generated_unused_bondobligationbffield_cleanup_sql(
    const UnusedBondObligationBFFieldCleanupPlan& plan, std::uint32_t batch_size);

struct UnusedRenewalNoticeCleanupPlan {
  SqlTableTarget info_table, schedule_table;
  SnapshotForeignKey info_schedule_fk;
  SqlTableTarget policy_period_table, account_table;
};
Result<std::string> render_generated_unused_renewalnotice_cleanup_sql(const UnusedRenewalNoticeCleanupPlan& plan,
                                                                      std::uint32_t batch_size);

Result<CleanupSqlGeneratorReport> build_generated_unused_program_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_openbalance_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_paymentplansummary_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_sams_clearance_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_bondobligationbffield_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_renewalnotice_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);

Status generate_unused_program_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_openbalance_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_paymentplansummary_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_sams_clearance_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_bondobligationbffield_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_renewalnotice_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
