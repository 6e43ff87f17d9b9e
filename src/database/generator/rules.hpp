#pragma once
// The project's cleanup rules file ("zedorizid-cleanup-rules.toml"): its schema, the handled and
// protected tables, and named SQL fragments written at four points of every delete batch with
// their placeholders filled. A fragment is its author's code; the values put into it come from
// other files, so a value that could break out of a quoted placeholder is refused.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/metadata_catalog.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

enum class FragmentPhase { before_dynamic_scope, after_dynamic_scope, after_dynamic_delete, before_root_delete };

struct SqlRuleFragment {
  std::string name;
  FragmentPhase phase = FragmentPhase::after_dynamic_scope;
  std::string sql;
  std::vector<std::string> requires_tables;
};

struct CleanupRuleSet {
  std::optional<std::string> schema_name;
  std::vector<std::string> protected_tables;
  std::vector<std::string> handled_tables;
  std::vector<SqlRuleFragment> fragments;
};

// The explicit path when it exists (else MissingFile), or the first default location that exists.
Result<std::optional<std::filesystem::path>> discover_rules_source(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& explicit_path);

Result<CleanupRuleSet> load_rules(const std::filesystem::path& path);

// What the fragments of one batch loop are filled from.
struct RuleFragmentContext {
  const CleanupRuleSet* rules = nullptr;
  const std::set<std::string>* snapshot_tables = nullptr;  // ASCII-lower-cased table names
  const DatabaseRuntime* runtime = nullptr;
  const EntityMetadata* root_entity = nullptr;
  std::string qualified_root_table;
  std::string root_timestamp_column;
  std::string cutoff_expression;
};

// The snapshot table-name set of the requirement test.
std::set<std::string> snapshot_table_name_set(const std::vector<std::string>& table_names);

// Fails when a fragment that would be written uses {{environment}}, {{database_name}},
// {{root_entity}}, {{root_table}} or {{root_timestamp_column}} and that value holds "'", "]", ";",
// "--" or "/*". Run before any script text is built; emit_rule_fragments then cannot fail.
Status check_fragment_placeholders(const RuleFragmentContext& context);

// Appends the phase's fragments: a comment line with the fragment's name, its filled lines
// indented by four spaces, an empty line. Unmet requirements and blank fragments write nothing.
void emit_rule_fragments(std::string& out, const RuleFragmentContext& context, FragmentPhase phase);

}  // namespace velmora::database::generator
