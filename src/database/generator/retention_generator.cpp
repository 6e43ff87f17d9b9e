#include "database/generator/retention_generator.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/retention_script.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "database/optimization_report.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

constexpr std::uint64_t kEffdatedDefaultHeavyThreshold = 100000;

Result<std::filesystem::path> default_output(const CleanupSqlGeneratorRequest& request, const EntityMetadata& root) {
  if (request.output) return *request.output;
  if (request.full_policy_family_keep_latest_per_business_unit) {
    return request.project_root / "policy_family_cleanup_keep_latest_per_business_unit_generated.sql";
  }
  if (request.full_policy_family_cleanup) return request.project_root / "policy_family_cleanup_generated.sql";
  // The entity name becomes a file name in the project: it must stay one file name.
  if (root.name.find_first_of("/\\") != std::string::npos || root.name == "." || root.name == "..") {
    return VelmoraError::message(
        fmt::format("cleanup root entity `{}` cannot name the default output file; pass --output", root.name));
  }
  return request.project_root / fmt::format("{}_cleanup_generated.sql", text::ascii_lower(root.name));
}

}  // namespace

Result<CleanupSqlGeneratorReport> build_generated_cleanup_sql(const CleanupSqlGeneratorRequest& request) {
  if (request.effdated_disable_root_nonclustered_indexes &&
      request.transaction_mode == CleanupSqlTransactionMode::atomic) {
    return VelmoraError::message("effdated root index strategy requires streaming transaction mode");
  }
  const std::uint32_t delete_batch = std::max<std::uint32_t>(request.delete_batch_size.value_or(5000), 1);
  const std::uint32_t root_batch = std::max<std::uint32_t>(request.root_batch_size.value_or(1000), 1);
  std::optional<std::uint64_t> heavy = request.effdated_heavy_threshold;
  if (!heavy && request.effdated_disable_root_nonclustered_indexes) heavy = kEffdatedDefaultHeavyThreshold;

  const DatabaseOptimizationReport report = TRY(build_report(project::ZedorizidProject(request.project_root)));
  const EntityMetadata root_entity = TRY(
      resolve_root_entity(report.metadata.entities, request.root_entity, request.root_timestamp_column.has_value()));
  const std::string timestamp = TRY(preferred_root_timestamp(root_entity, request.root_timestamp_column));
  const LoadedRules rules = TRY(load_discovered_rules(request.project_root, request.rules));
  const SnapshotLoadResult loaded = TRY(load_or_collect_snapshot(request, report.runtime));
  if (request.snapshot_output)
    TRY(write_snapshot_output(request.project_root, *request.snapshot_output, loaded.snapshot));
  const SnapshotTable root_table = TRY(resolve_table(loaded.snapshot, root_entity.table, rules.rules.schema_name));
  TRY(refuse_unsafe_inputs(loaded.snapshot, rules.rules, report.runtime, &root_entity, request.root_timestamp_column));

  RetentionScriptInputs in;
  in.runtime = &report.runtime;
  in.catalog = &report.metadata.entities;
  in.root_entity = &root_entity;
  in.root = SqlTableTarget::of(root_table);
  in.snapshot = &loaded.snapshot;
  in.rules = &rules.rules;
  in.root_timestamp_column = timestamp;
  in.retention = request.retention;
  in.delete_batch_size = delete_batch;
  in.root_batch_size = root_batch;
  in.transaction_mode = request.transaction_mode;
  in.heavy_root_threshold = heavy;
  in.descendant_threshold = request.descendant_heavy_threshold;
  in.full_policy_family_cleanup = request.full_policy_family_cleanup;
  in.full_policy_family_keep_latest_per_business_unit = request.full_policy_family_keep_latest_per_business_unit;
  in.shrink_database_at_end = request.shrink_database_at_end;
  in.cleanup_unused_accounts = request.cleanup_unused_accounts;
  in.cleanup_unused_organizations = request.cleanup_unused_organizations;
  in.cleanup_unused_users = request.cleanup_unused_users;
  const std::string script = TRY(render_generated_sql(in));

  const std::filesystem::path output = TRY(default_output(request, root_entity));
  CleanupSqlGeneratorReport result;
  result.output_path = TRY(write_generated_script(request.project_root, output, script));
  result.root_table = fmt::format("{}.{}", root_table.schema_name, root_table.table_name);
  result.snapshot_source = loaded.source;
  result.rules_source = rules.source;
  result.warnings = report.warnings;
  result.warnings.insert(result.warnings.end(), loaded.warnings.begin(), loaded.warnings.end());
  if ((request.full_policy_family_cleanup || request.full_policy_family_keep_latest_per_business_unit) &&
      !rules.rules.fragments.empty()) {
    result.warnings.emplace_back(
        "full-policy-family-cleanup replaces built-in retention root selection, but custom rule fragments still "
        "receive cutoff_expression and should be reviewed.");
  }
  return result;
}

Status generate_cleanup_sql(CleanupSqlGeneratorRequest request) {
  const CleanupSqlGeneratorReport report = TRY(build_generated_cleanup_sql(request));
  print_generator_report("Generated cleanup SQL", report);
  return ok();
}

}  // namespace velmora::database::generator
