/*
 * Drives one cleanup generation from request to written script: check the options, load the
 * inputs, render the SQL in memory, then write it and assemble the report. Rendering finishes
 * before an output path is chosen, so a render error writes no script. The printing entry point is
 * a thin wrapper over the builder, which also serves callers that want the report without console
 * output.
 */
#include "database/generator/retention_generator.hpp"

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/retention_script.hpp"
#include "database/generator/script_inputs.hpp"

namespace velmora::database::generator {
namespace {

// When both family flags are set the keep-latest name wins, the same precedence the renderer gives
// the modes. An explicit output skips both fixed names and is left to entity_output_path.
Result<std::filesystem::path> default_output(const CleanupSqlGeneratorRequest& request, const EntityMetadata& root) {
  if (!request.output && request.full_policy_family_keep_latest_per_business_unit) {
    return request.project_root / "policy_family_cleanup_keep_latest_per_business_unit_generated.sql";
  }
  if (!request.output && request.full_policy_family_cleanup) {
    return request.project_root / "policy_family_cleanup_generated.sql";
  }
  return entity_output_path(request, root, "_cleanup_generated.sql");
}

}  // namespace

Result<CleanupSqlGeneratorReport> build_generated_cleanup_sql(const CleanupSqlGeneratorRequest& request) {
  // Runs first, so a rejected option set fails before metadata or a snapshot is loaded.
  TRY(check_effdated_index_strategy(request));
  const BatchSizes batches = effective_batch_sizes(request);

  const RootedGeneratorInputs inputs = TRY(load_rooted_generator_inputs(request, true));
  const auto& report = inputs.report;
  const auto& root_entity = inputs.root_entity;
  const auto& rules = inputs.rules;
  const auto& loaded = inputs.loaded;
  const auto& root_table = inputs.root_table;
  const std::string& timestamp = inputs.root_timestamp_column;

  // Several fields are pointers into the local inputs object, so it has to stay alive until
  // render_generated_sql returns.
  RetentionScriptInputs in;
  in.runtime = &report.runtime;
  in.catalog = &report.metadata.entities;
  in.root_entity = &root_entity;
  in.root = SqlTableTarget::of(root_table);
  in.snapshot = &loaded.snapshot();
  in.rules = &rules.rules;
  in.root_timestamp_column = timestamp;
  in.retention = request.retention;
  in.delete_batch_size = batches.delete_batch_size;
  in.root_batch_size = batches.root_batch_size;
  in.transaction_mode = request.transaction_mode;
  in.heavy_root_threshold = effective_heavy_threshold(request);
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
  result.warnings = generator_warnings(inputs);
  // Both family modes pick roots without the cutoff, yet fragments are still given one, so the
  // mismatch is reported when the rules hold fragments.
  if ((request.full_policy_family_cleanup || request.full_policy_family_keep_latest_per_business_unit) &&
      !rules.rules.fragments.empty()) {
    result.warnings.emplace_back(
        "full-policy-family-cleanup replaces built-in retention root selection, but custom rule fragments still "
        "receive cutoff_expression and should be reviewed.");
  }
  return result;
}

Status generate_cleanup_sql(CleanupSqlGeneratorRequest request) {
  // A failed build returns here, before the report is printed.
  const CleanupSqlGeneratorReport report = TRY(build_generated_cleanup_sql(request));
  print_generator_report("Generated cleanup SQL", report);
  return ok();
}

}  // namespace velmora::database::generator
