#pragma once
// The cleanup root from the project's entity metadata: one combined record per entity (its file
// and its extensions), the root entity with its timestamp column, the cutoff date for a retention
// window, and whether a root is the policy period.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/metadata_catalog.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct RetentionWindow {
  enum class Unit { days, months };
  Unit unit = Unit::months;
  std::uint32_t count = 6;

  static RetentionWindow days(std::uint32_t n) { return {Unit::days, n}; }
  static RetentionWindow months(std::uint32_t n) { return {Unit::months, n}; }
};

// The matches of a name (entity name, table or file stem) merged: the first .eti match's identity
// with every column, key and relation of all matches, each merge key once, first definition first.
std::optional<EntityMetadata> merged_entity_metadata(const std::vector<EntityMetadata>& catalog,
                                                     std::string_view entity_name);
// The same for a table name, where either name may be the other behind a prefix ending in "_".
std::optional<EntityMetadata> merged_entity_metadata_by_table(const std::vector<EntityMetadata>& catalog,
                                                              std::string_view table_name);

// The first of the seven preferred timestamp names the record holds; nothing else is guessed.
std::optional<std::string> preferred_cleanup_timestamp(const EntityMetadata& entity);

Result<EntityMetadata> resolve_root_entity(const std::vector<EntityMetadata>& catalog, std::string_view root_entity,
                                           bool timestamp_override_given);
Result<std::string> preferred_root_timestamp(const EntityMetadata& root,
                                             const std::optional<std::string>& override_column);

std::string render_cutoff_expression(std::string_view database_type, RetentionWindow window);

bool is_policy_period_root(const EntityMetadata& root, std::string_view root_table_name);

}  // namespace velmora::database::generator
