#pragma once
// What every script generator reads before it builds any text, and the refusal of names and
// values that could end a comment line or reach sqlcmd's own syntax.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/generator/records.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/snapshot.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

// Refused before anything is read: disabling the effective-dated root indexes needs streaming.
Status check_effdated_index_strategy(const CleanupSqlGeneratorRequest& request);

struct BatchSizes {
  std::uint32_t delete_batch_size = 5000;  // 0 becomes 1
  std::uint32_t root_batch_size = 1000;    // 0 becomes 1
};
BatchSizes effective_batch_sizes(const CleanupSqlGeneratorRequest& request);
// The request's threshold, else 100000 when the root indexes are disabled, else none.
std::optional<std::uint64_t> effective_heavy_threshold(const CleanupSqlGeneratorRequest& request);

// The request's output, else the project root joined with "{entity name lower-cased}{suffix}";
// an entity name that is not one file name is refused.
Result<std::filesystem::path> entity_output_path(const CleanupSqlGeneratorRequest& request,
                                                 const EntityMetadata& entity, std::string_view suffix);

struct LoadedRules {
  CleanupRuleSet rules;
  std::string source;  // the path as text, or "built-in defaults"
};
Result<LoadedRules> load_discovered_rules(const std::filesystem::path& project_root,
                                          const std::optional<std::filesystem::path>& explicit_path);

// What a root-entity generator has read before it builds any text, in this order: the database
// report, the root entity (and, when asked, its timestamp column), the rules, the snapshot (with
// its copy written), the root table; then the refusal of unsafe names.
struct RootedGeneratorInputs {
  DatabaseOptimizationReport report;
  EntityMetadata root_entity;
  std::string root_timestamp_column;  // empty unless asked for
  LoadedRules rules;
  SnapshotLoadResult loaded;
  SnapshotTable root_table;
};
Result<RootedGeneratorInputs> load_rooted_generator_inputs(const CleanupSqlGeneratorRequest& request,
                                                           bool with_timestamp);

// The report's warnings, then the snapshot load's.
std::vector<std::string> generator_warnings(const RootedGeneratorInputs& in);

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
