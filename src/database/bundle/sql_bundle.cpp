#include "database/bundle/sql_bundle.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "database/output/project_artifact.hpp"

namespace velmora::database::bundle {
namespace {

using R = Requirement;
using G = GeneratorKind;

constexpr std::array<std::string_view, 2> kPolicyAndPeriod = {"policy", "policyperiod"};
constexpr std::array<std::string_view, 1> kPeriod = {"policyperiod"};
constexpr std::array<std::string_view, 1> kJobGroup = {"pc_jobgroup"};
constexpr std::array<std::string_view, 8> kPopularAccounts = {"pc_account",           "pc_accountcontact", "pc_address",
                                                              "pc_contact",           "pc_organization",   "pc_policy",
                                                              "pc_policycontactrole", "pc_policyperiod"};
constexpr std::array<std::string_view, 24> kExternalArtifacts = {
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
constexpr std::array<std::string_view, 3> kAccount = {"pc_account", "pc_policy", "pc_accountcontact"};
constexpr std::array<std::string_view, 1> kContact = {"pc_contact"};
constexpr std::array<std::string_view, 1> kPaymentPlanSummary = {"pc_paymentplansummary"};
constexpr std::array<std::string_view, 1> kBondObligationField = {"pcx_bondobligationbffield_ext"};
constexpr std::array<std::string_view, 1> kOpenBalance = {"pcx_openbalance_ext"};
constexpr std::array<std::string_view, 1> kProgram = {"pcx_program_ext"};
constexpr std::array<std::string_view, 1> kRenewalNotice = {"pcx_renewalnoticeinfo_ext"};
constexpr std::array<std::string_view, 1> kClearanceBond = {"pcx_samsclearancebond_ext"};
constexpr std::array<std::string_view, 1> kAddress = {"pc_address"};
constexpr std::array<std::string_view, 1> kAutoNumberSequence = {"pc_autonumbersequence"};
constexpr std::span<const std::string_view> kNone{};

const std::array<BundleFileSpec, 5> kMini = {{
    {R::all_tables, kPolicyAndPeriod, "1. policyperiod_cleanup.sql", G::policy_period_retention},
    {R::all_tables, kPeriod, "2. orphan_effdated_cleanup.sql", G::orphan_effdated},
    {R::discovered_tables, kNone, "3. orphan_retireable_cleanup.sql", G::orphan_retireable},
    {R::all_tables, kJobGroup, "4. unused_jobgroup_cleanup.sql", G::unused_job_group},
    {R::all_tables, kPeriod, "5. cleanup_index_rebuild.sql", G::index_rebuild},
}};

const std::array<BundleFileSpec, 17> kNano = {{
    {R::all_dbo_tables_for_builtin_query, kPopularAccounts, "0. COPY ALL ACCOUNTID most_popular_accounts.sql",
     G::most_popular_accounts},
    {R::all_tables, kPolicyAndPeriod, "1. full_policy_family_cleanup_keep_latest_per_business_unit.sql",
     G::policy_family_keep_latest},
    {R::all_tables, kPeriod, "2. orphan_effdated_cleanup.sql", G::orphan_effdated},
    {R::discovered_tables, kNone, "3. orphan_retireable_cleanup.sql", G::orphan_retireable},
    {R::any_table, kExternalArtifacts, "4. external_artifact_cleanup.sql", G::external_artifact},
    {R::all_tables, kAccount, "5. ACCOUNTID RAW account_cleanup.sql", G::inactive_account},
    {R::all_tables, kContact, "6. unused_contact_cleanup.sql", G::unused_contact},
    {R::all_tables, kPaymentPlanSummary, "7. detached_paymentplansummary_cleanup.sql",
     G::detached_payment_plan_summary},
    {R::all_tables, kBondObligationField, "8. unused_bondobligationbffield_cleanup.sql",
     G::unused_bond_obligation_field_option},
    {R::all_tables, kOpenBalance, "9. unused_openbalance_cleanup.sql", G::unused_open_balance},
    {R::all_tables, kProgram, "10. unused_program_cleanup.sql", G::unused_program},
    {R::all_tables, kRenewalNotice, "11. unused_renewalnotice_cleanup.sql", G::unused_renewal_notice},
    {R::all_tables, kClearanceBond, "12. unused_sams_clearance_cleanup_links_only.sql", G::clearance_links},
    {R::all_tables, kJobGroup, "13. unused_jobgroup_cleanup.sql", G::unused_job_group},
    {R::all_tables, kAddress, "14. unused_address_cleanup.sql", G::unused_address},
    {R::all_tables, kAutoNumberSequence, "15. unused_autonumbersequence_cleanup.sql", G::unused_auto_number_sequence},
    {R::any_id_table, kNone, "16. cleanup_index_rebuild_all_tables.sql", G::index_rebuild_all_tables},
}};

}  // namespace

std::string_view bundle_size_text(BundleSize size) { return size == BundleSize::mini ? "mini" : "nano"; }

std::optional<BundleSize> parse_bundle_size(std::string_view text) {
  if (text == "mini") return BundleSize::mini;
  if (text == "nano") return BundleSize::nano;
  return std::nullopt;
}

std::span<const BundleFileSpec> bundle_files(BundleSize size) {
  if (size == BundleSize::mini) return kMini;
  return kNano;
}

std::filesystem::path sql_bundle_output_directory(const std::filesystem::path& project_root, BundleSize size) {
  return project_root / "sql_scripts" / (size == BundleSize::mini ? "mini_scripts" : "nano_scripts");
}

Result<std::vector<std::string>> clear_known_sql_bundle_files(const std::filesystem::path& project_root,
                                                              BundleSize size, std::string_view label) {
  const std::filesystem::path directory = sql_bundle_output_directory(project_root, size);
  std::vector<std::string> removed;
  for (const auto& file : bundle_files(size)) {
    if (TRY(output::remove_project_artifact_if_exists(project_root, directory / file.file_name, label))) {
      removed.emplace_back(file.file_name);
    }
  }
  return removed;
}

void to_json(nlohmann::ordered_json& out, const SqlBundleSkippedFile& skipped) {
  out = nlohmann::ordered_json::object();
  out["file_name"] = skipped.file_name;
  out["reason"] = skipped.reason;
}

}  // namespace velmora::database::bundle
