#pragma once
// The cleanup bundles' layout: the two sizes, their numbered files with what each needs of the
// schema and which generator writes it, the output folder, and the clearing of known files (never
// any other file of the folder).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"

namespace velmora::database::bundle {

enum class BundleSize { mini, nano };
std::string_view bundle_size_text(BundleSize size);
std::optional<BundleSize> parse_bundle_size(std::string_view text);

enum class Requirement { all_tables, all_dbo_tables_for_builtin_query, any_table, any_id_table, discovered_tables };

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

struct BundleFileSpec {
  Requirement requirement;
  std::span<const std::string_view> required_tables;
  std::string_view file_name;
  GeneratorKind generator;
};

// The size's files in their order (five for mini, seventeen for nano).
std::span<const BundleFileSpec> bundle_files(BundleSize size);

// <project root>/sql_scripts/mini_scripts or .../nano_scripts; no file-system access.
std::filesystem::path sql_bundle_output_directory(const std::filesystem::path& project_root, BundleSize size);

// Removes each known file of the size that exists in its folder, in table order; the names removed.
// The first failure ends the clearing (what was removed stays removed).
Result<std::vector<std::string>> clear_known_sql_bundle_files(const std::filesystem::path& project_root,
                                                              BundleSize size, std::string_view label);

struct SqlBundleSkippedFile {
  std::string file_name;
  std::string reason;

  static SqlBundleSkippedFile make(std::string_view file_name, std::string_view reason) {
    return {std::string(file_name), std::string(reason)};
  }
  bool operator==(const SqlBundleSkippedFile&) const = default;
};
// {"file_name": …, "reason": …}
void to_json(nlohmann::ordered_json& out, const SqlBundleSkippedFile& skipped);

}  // namespace velmora::database::bundle
