#include "database/generator/script_inputs.hpp"

#include <cstdio>

#include "database/generator/naming.hpp"
#include "database/output/project_artifact.hpp"

namespace velmora::database::generator {

Result<LoadedRules> load_discovered_rules(const std::filesystem::path& project_root,
                                          const std::optional<std::filesystem::path>& explicit_path) {
  const auto source = TRY(discover_rules_source(project_root, explicit_path));
  if (!source) return LoadedRules{CleanupRuleSet{}, std::string(kBuiltInRules)};
  return LoadedRules{TRY(load_rules(*source)), rules_source_text(*source)};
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
