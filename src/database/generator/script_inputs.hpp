#pragma once
// What every script generator reads before it builds any text, and the refusal of names and
// values that could end a comment line or reach sqlcmd's own syntax.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/generator/records.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/snapshot.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct LoadedRules {
  CleanupRuleSet rules;
  std::string source;  // the path as text, or "built-in defaults"
};
Result<LoadedRules> load_discovered_rules(const std::filesystem::path& project_root,
                                          const std::optional<std::filesystem::path>& explicit_path);

// Refuses every snapshot name, the rules' names and fragment names, the runtime's environment and
// database names, the root entity's name and table and the timestamp column (each role named).
Status refuse_unsafe_inputs(const DatabaseSchemaSnapshot& snapshot, const CleanupRuleSet& rules,
                            const DatabaseRuntime& runtime, const EntityMetadata* root_entity,
                            const std::optional<std::string>& root_timestamp_column);

// Writes the script through the project artifact writer ("writing generated cleanup SQL").
Result<std::filesystem::path> write_generated_script(const std::filesystem::path& project_root,
                                                     const std::filesystem::path& output, std::string_view script);

// Prints `report` with `label` on standard output.
void print_generator_report(std::string_view label, const CleanupSqlGeneratorReport& report);

}  // namespace velmora::database::generator
