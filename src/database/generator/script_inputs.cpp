#include "database/generator/script_inputs.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "database/output/project_artifact.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {

Status check_effdated_index_strategy(const CleanupSqlGeneratorRequest& request) {
  if (request.effdated_disable_root_nonclustered_indexes &&
      request.transaction_mode == CleanupSqlTransactionMode::atomic) {
    return VelmoraError::message("effdated root index strategy requires streaming transaction mode");
  }
  return ok();
}

BatchSizes effective_batch_sizes(const CleanupSqlGeneratorRequest& request) {
  return {std::max<std::uint32_t>(request.delete_batch_size.value_or(5000), 1),
          std::max<std::uint32_t>(request.root_batch_size.value_or(1000), 1)};
}

std::optional<std::uint64_t> effective_heavy_threshold(const CleanupSqlGeneratorRequest& request) {
  if (request.effdated_heavy_threshold) return request.effdated_heavy_threshold;
  if (request.effdated_disable_root_nonclustered_indexes) return 100000;
  return std::nullopt;
}

Result<std::filesystem::path> entity_output_path(const CleanupSqlGeneratorRequest& request,
                                                 const EntityMetadata& entity, std::string_view suffix) {
  if (request.output) return *request.output;
  // The entity name becomes a file name in the project: it must stay one file name.
  if (entity.name.find_first_of("/\\") != std::string::npos || entity.name == "." || entity.name == "..") {
    return VelmoraError::message(
        fmt::format("cleanup root entity `{}` cannot name the default output file; pass --output", entity.name));
  }
  return request.project_root / fmt::format("{}{}", text::ascii_lower(entity.name), suffix);
}

Result<LoadedRules> load_discovered_rules(const std::filesystem::path& project_root,
                                          const std::optional<std::filesystem::path>& explicit_path) {
  const auto source = TRY(discover_rules_source(project_root, explicit_path));
  if (!source) return LoadedRules{CleanupRuleSet{}, std::string(kBuiltInRules)};
  return LoadedRules{TRY(load_rules(*source)), rules_source_text(*source)};
}

Result<RootedGeneratorInputs> load_rooted_generator_inputs(const CleanupSqlGeneratorRequest& request,
                                                           bool with_timestamp) {
  RootedGeneratorInputs in;
  in.report = TRY(build_report(project::ZedorizidProject(request.project_root)));
  const bool override_given = with_timestamp && request.root_timestamp_column.has_value();
  in.root_entity = TRY(resolve_root_entity(in.report.metadata.entities, request.root_entity, override_given));
  if (with_timestamp)
    in.root_timestamp_column = TRY(preferred_root_timestamp(in.root_entity, request.root_timestamp_column));
  in.rules = TRY(load_discovered_rules(request.project_root, request.rules));
  in.loaded = TRY(load_or_collect_snapshot(request, in.report.runtime));
  if (request.snapshot_output) {
    TRY(write_snapshot_output(request.project_root, *request.snapshot_output, in.loaded.snapshot()));
  }
  in.root_table = TRY(resolve_table(in.loaded.snapshot(), in.root_entity.table, in.rules.rules.schema_name));
  TRY(refuse_unsafe_inputs(in.loaded.snapshot(), in.rules.rules, in.report.runtime, &in.root_entity,
                           with_timestamp ? request.root_timestamp_column : std::nullopt));
  return in;
}

std::vector<std::string> generator_warnings(const RootedGeneratorInputs& in) {
  std::vector<std::string> warnings = in.report.warnings;
  warnings.insert(warnings.end(), in.loaded.warnings.begin(), in.loaded.warnings.end());
  return warnings;
}

Status refuse_unsafe_inputs(const DatabaseSchemaSnapshot& snapshot, const CleanupRuleSet& rules,
                            const DatabaseRuntime& runtime, const EntityMetadata* root_entity,
                            const std::optional<std::string>& root_timestamp_column) {
  if (root_timestamp_column) TRY(refuse_unsafe_text("--root-timestamp-column", *root_timestamp_column));
  if (root_entity != nullptr) {
    TRY(refuse_unsafe_text("entity name", root_entity->name));
    TRY(refuse_unsafe_text("entity table", root_entity->table));
  }
  TRY(refuse_unsafe_text("environment name", runtime.environment));
  TRY(refuse_unsafe_text("database name", runtime.database_name));
  if (rules.schema_name) TRY(refuse_unsafe_text("rules schema name", *rules.schema_name));
  for (const auto& name : rules.handled_tables) TRY(refuse_unsafe_text("handled table", name));
  for (const auto& name : rules.protected_tables) TRY(refuse_unsafe_text("protected table", name));
  for (const auto& fragment : rules.fragments) {
    TRY(refuse_unsafe_text("fragment name", fragment.name));
    for (const auto& name : fragment.requires_tables) TRY(refuse_unsafe_text("required table", name));
  }
  for (const auto& t : snapshot.tables) {
    TRY(refuse_unsafe_text("schema name", t.schema_name));
    TRY(refuse_unsafe_text("table name", t.table_name));
  }
  for (const auto& k : snapshot.foreign_keys) {
    TRY(refuse_unsafe_text("constraint name", k.fk_name));
    TRY(refuse_unsafe_text("schema name", k.child_schema));
    TRY(refuse_unsafe_text("table name", k.child_table));
    TRY(refuse_unsafe_text("schema name", k.parent_schema));
    TRY(refuse_unsafe_text("table name", k.parent_table));
    TRY(refuse_unsafe_text("column name", k.child_column));
    TRY(refuse_unsafe_text("column name", k.parent_column));
  }
  return ok();
}

Result<std::filesystem::path> write_generated_script(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& output, std::string_view script) {
  return output::write_project_artifact(project_root, output, script, "writing generated cleanup SQL");
}

void print_generator_report(std::string_view label, const CleanupSqlGeneratorReport& report) {
  const std::string text = render_generator_report(label, report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmora::database::generator
