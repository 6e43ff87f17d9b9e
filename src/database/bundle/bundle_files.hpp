/*
 * Describes every bundle script as a compile-time row that joins a requirement, a list of table
 * names, a file name and a generator kind. The name lists come first, the rows of the two sizes
 * refer to them, and the two functions at the end are the lookups: one turns a size into its rows,
 * the other searches those rows for a kind. Everything is constant with static storage, so the
 * views handed out stay valid for the whole program and no initialization order matters.
 */
#pragma once
// The cleanup bundles' files: for each size its numbered scripts in order, with what each needs of
// the schema and the generator kind that writes it. This table is the one list of the scripts'
// names: the bundle generators, the H2 bundle, SQL apply and the desktop app all read it here. It
// is header-only, so the app reads it without linking the engine.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace velmora::database::bundle {

// A new size needs its own row table and its own branch in `bundle_files`, which treats whatever
// is not mini as nano.
enum class BundleSize { mini, nano };

// Says how a row's table list is to be read. The rows below pair the first three values with named
// tables, but `any_id_table` and `discovered_tables` with the empty list, so code that only loops
// over the names sees nothing for those two and has to branch on this value.
enum class Requirement { all_tables, all_dbo_tables_for_builtin_query, any_table, any_id_table, discovered_tables };

// The values run from 0 without gaps, which lets a kind serve as an array index. The count below
// is taken from the last enumerator (18 + 1 = 19), so a kind added after it must also replace it
// in that expression, or the new kind would index one past the end of such tables.
enum class GeneratorKind {
  policy_period_retention,
  policy_family_keep_latest,
  orphan_effdated,
  orphan_retireable,
  unused_job_group,
  index_rebuild,
  index_rebuild_all_tables,
  most_popular_accounts,
  external_artifact,
  inactive_account,
  unused_contact,
  detached_payment_plan_summary,
  unused_bond_obligation_field_option,
  unused_open_balance,
  unused_program,
  unused_renewal_notice,
  clearance_links,
  unused_address,
  unused_auto_number_sequence,
};
// How many kinds there are: tables indexed by kind take this size.
inline constexpr std::size_t generator_kind_count =
    static_cast<std::size_t>(GeneratorKind::unused_auto_number_sequence) + 1;

// Owns nothing: the span and the file name are views, so a row must point at static arrays and
// literals such as those below. A span over a temporary array would dangle.
struct BundleFileSpec {
  Requirement requirement;
  std::span<const std::string_view> required_tables;
  std::string_view file_name;
  GeneratorKind generator;
};

// The tables a file's requirement names.
namespace required {
// This list and the next spell their tables without the `pc_` prefix that `kPopularAccounts` uses
// for the same two names, so the lists cannot be compared as plain text.
inline constexpr std::array<std::string_view, 2> kPolicyAndPeriod = {"policy", "policyperiod"};
// Shared by three rows: the effdated cleanup of both sizes and the mini index rebuild. A name
// added here changes what all three require.
inline constexpr std::array<std::string_view, 1> kPeriod = {"policyperiod"};
inline constexpr std::array<std::string_view, 1> kJobGroup = {"pc_jobgroup"};
inline constexpr std::array<std::string_view, 8> kPopularAccounts = {
    "pc_account",      "pc_accountcontact", "pc_address",           "pc_contact",
    "pc_organization", "pc_policy",         "pc_policycontactrole", "pc_policyperiod"};
// The size is written by hand here and in the other arrays: too small a number fails to compile,
// but too large a one compiles and fills the rest with empty names.
inline constexpr std::array<std::string_view, 24> kExternalArtifacts = {
    "pc_activity",
    "pcx_activitybeanrelation_ext",
    "pcx_relatedgwtransaction_ext",
    "pcx_possiblerelatedgwaccount",
    "pcx_supplementalprincipal_ext",
    "pcx_subprincipal_ext",
    "pcx_externalobligee_ext",
    "pcx_externalprincipal_ext",
    "pcx_possiblerelgwaccwrapp_ext",
    "pcx_externalbond_ext",
    "pcx_bulkloadusersettings_ext",
    "pcx_bulkuploadaccrelship_ext",
    "pcx_bulkbondupload_ext",
    "pcx_samsimportedbond_ext",
    "pc_batchprocessleasehistory",
    "pc_instrumentedworkertask",
    "pcx_recentlyusedentities_ext",
    "sapagingreport_staging",
    "pc_workflowlog",
    "pc_workflowworkitem",
    "pc_practiveworkflow",
    "pc_subworkflows",
    "pc_workflowstepstats",
    "pc_workflow",
};
inline constexpr std::array<std::string_view, 3> kAccount = {"pc_account", "pc_policy", "pc_accountcontact"};
inline constexpr std::array<std::string_view, 1> kContact = {"pc_contact"};
inline constexpr std::array<std::string_view, 1> kPaymentPlanSummary = {"pc_paymentplansummary"};
inline constexpr std::array<std::string_view, 1> kBondObligationField = {"pcx_bondobligationbffield_ext"};
inline constexpr std::array<std::string_view, 1> kOpenBalance = {"pcx_openbalance_ext"};
inline constexpr std::array<std::string_view, 1> kProgram = {"pcx_program_ext"};
inline constexpr std::array<std::string_view, 1> kRenewalNotice = {"pcx_renewalnoticeinfo_ext"};
inline constexpr std::array<std::string_view, 1> kClearanceBond = {"pcx_samsclearancebond_ext"};
inline constexpr std::array<std::string_view, 1> kAddress = {"pc_address"};
inline constexpr std::array<std::string_view, 1> kAutoNumberSequence = {"pc_autonumbersequence"};
// For rows whose requirement names no fixed tables: the retireable cleanup in both sizes and the
// nano index rebuild over all tables.
inline constexpr std::span<const std::string_view> kNone{};
}  // namespace required

// The number in a file name is plain text, not derived from the position, so moving or inserting a
// row means renumbering by hand. Here the number is the index plus one.
inline constexpr std::array<BundleFileSpec, 5> mini_bundle_files = {{
    {Requirement::all_tables, required::kPolicyAndPeriod, "1. policyperiod_cleanup.sql",
     GeneratorKind::policy_period_retention},
    {Requirement::all_tables, required::kPeriod, "2. orphan_effdated_cleanup.sql", GeneratorKind::orphan_effdated},
    {Requirement::discovered_tables, required::kNone, "3. orphan_retireable_cleanup.sql",
     GeneratorKind::orphan_retireable},
    {Requirement::all_tables, required::kJobGroup, "4. unused_jobgroup_cleanup.sql", GeneratorKind::unused_job_group},
    {Requirement::all_tables, required::kPeriod, "5. cleanup_index_rebuild.sql", GeneratorKind::index_rebuild},
}};

// Numbers start at 0 here and equal the index: row 13 is "13. unused_jobgroup_cleanup.sql". Run
// order has to come from this array, since sorting the names as text would put "10." before "2.".
// Three kinds also appear in the mini table, two of them under the same file name.
inline constexpr std::array<BundleFileSpec, 17> nano_bundle_files = {{
    {Requirement::all_dbo_tables_for_builtin_query, required::kPopularAccounts,
     "0. COPY ALL ACCOUNTID most_popular_accounts.sql", GeneratorKind::most_popular_accounts},
    {Requirement::all_tables, required::kPolicyAndPeriod,
     "1. full_policy_family_cleanup_keep_latest_per_business_unit.sql", GeneratorKind::policy_family_keep_latest},
    {Requirement::all_tables, required::kPeriod, "2. orphan_effdated_cleanup.sql", GeneratorKind::orphan_effdated},
    {Requirement::discovered_tables, required::kNone, "3. orphan_retireable_cleanup.sql",
     GeneratorKind::orphan_retireable},
    {Requirement::any_table, required::kExternalArtifacts, "4. external_artifact_cleanup.sql",
     GeneratorKind::external_artifact},
    {Requirement::all_tables, required::kAccount, "5. ACCOUNTID RAW account_cleanup.sql",
     GeneratorKind::inactive_account},
    {Requirement::all_tables, required::kContact, "6. unused_contact_cleanup.sql", GeneratorKind::unused_contact},
    {Requirement::all_tables, required::kPaymentPlanSummary, "7. detached_paymentplansummary_cleanup.sql",
     GeneratorKind::detached_payment_plan_summary},
    {Requirement::all_tables, required::kBondObligationField, "8. unused_bondobligationbffield_cleanup.sql",
     GeneratorKind::unused_bond_obligation_field_option},
    {Requirement::all_tables, required::kOpenBalance, "9. unused_openbalance_cleanup.sql",
     GeneratorKind::unused_open_balance},
    {Requirement::all_tables, required::kProgram, "10. unused_program_cleanup.sql", GeneratorKind::unused_program},
    {Requirement::all_tables, required::kRenewalNotice, "11. unused_renewalnotice_cleanup.sql",
     GeneratorKind::unused_renewal_notice},
    {Requirement::all_tables, required::kClearanceBond, "12. unused_sams_clearance_cleanup_links_only.sql",
     GeneratorKind::clearance_links},
    {Requirement::all_tables, required::kJobGroup, "13. unused_jobgroup_cleanup.sql", GeneratorKind::unused_job_group},
    {Requirement::all_tables, required::kAddress, "14. unused_address_cleanup.sql", GeneratorKind::unused_address},
    {Requirement::all_tables, required::kAutoNumberSequence, "15. unused_autonumbersequence_cleanup.sql",
     GeneratorKind::unused_auto_number_sequence},
    {Requirement::any_id_table, required::kNone, "16. cleanup_index_rebuild_all_tables.sql",
     GeneratorKind::index_rebuild_all_tables},
}};

// The size's files in their order (five for mini, seventeen for nano).
constexpr std::span<const BundleFileSpec> bundle_files(BundleSize size) {
  // The two arrays have different types because their lengths differ; returning a span without a
  // fixed length lets both come out of one function.
  if (size == BundleSize::mini) return mini_bundle_files;
  return nano_bundle_files;
}

// The file `kind` writes in a bundle of `size` (each kind writes at most one file of a size); empty
// when the size has none.
constexpr std::string_view bundle_file_name(BundleSize size, GeneratorKind kind) {
  // A linear scan that returns the first match, which is why a kind may appear only once per size.
  // `unused_job_group` gives "4. unused_jobgroup_cleanup.sql" for mini and "13.
  // unused_jobgroup_cleanup.sql" for nano.
  for (const auto& file : bundle_files(size))
    if (file.generator == kind) return file.file_name;
  // Reached, for example, by `index_rebuild` with nano, whose last row uses
  // `index_rebuild_all_tables` instead. Callers should test for empty before building a path from
  // the result.
  return {};
}

}  // namespace velmora::database::bundle
