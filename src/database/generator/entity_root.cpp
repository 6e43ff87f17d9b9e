/*
 * Turns the entity catalog and a requested name into the facts a cleanup script starts from: a
 * metadata record, a timestamp column and a cutoff expression in the database's dialect. The two
 * merged lookups differ only in the predicate they hand to one shared template, which folds the
 * matches into a single copy. Root resolution takes another path and returns the first matching
 * record as it stands, unmerged. Nothing is kept between calls, so results depend only on the
 * arguments, catalog order included.
 */
#include "database/generator/entity_root.hpp"

#include <array>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;
using text::ascii_lower;

// The order is the preference: an earlier name wins over a later one, whatever order the record
// lists its columns in.
constexpr std::array<std::string_view, 7> kRootTimestamps = {
    "WrittenDate", "CreateTime", "CreateDate", "UpdateTime", "LastUpdatedTime", "ModifiedTime", "RetiredTime"};

// An absent value stays absent instead of becoming an empty string, so the two remain different
// merge keys.
std::optional<std::string> lowered(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ascii_lower(*text);
}

// A stem that is not valid UTF-8 never matches. Only the last extension is dropped, so
// Policy.x.eti is compared as Policy.x.
bool stem_matches(const EntityMetadata& e, std::string_view name) {
  const std::string stem = e.source_path.stem().string();
  return text::is_valid_utf8(stem) && ascii_iequals(stem, name);
}

bool matches_entity_name(const EntityMetadata& e, std::string_view name) {
  return ascii_iequals(e.name, name) || ascii_iequals(e.table, name) || stem_matches(e, name);
}

bool matches_table_name(const EntityMetadata& e, std::string_view table) {
  return ascii_iequals(e.table, table) || matches_logical_table_name(table, e.table) ||
         matches_logical_table_name(e.table, table);
}

using ForeignKeyMergeKey = std::tuple<std::string, std::string, std::optional<std::string>>;
using RelationMergeKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                                    std::optional<std::string>, std::optional<std::string>, bool, bool, bool>;

ForeignKeyMergeKey merge_key(const ForeignKeyMetadata& k) {
  return {ascii_lower(k.name), ascii_lower(k.target_entity), lowered(k.column_name)};
}

// The three flags are part of the key, so two definitions of one relation that differ only in
// cascade_delete are both kept.
RelationMergeKey merge_key(const ChildRelationMetadata& r) {
  return {ascii_lower(r.name),   lowered(r.target_entity), lowered(r.link_field),
          lowered(r.edge_table), lowered(r.owner_column),  r.owner,
          r.cascade_delete,      r.single_valued};
}

// Copies a base record and appends what the other matches add to it. If A.etx holds columns X, Y
// and A.eti holds y, Z, the base is A.eti and the result is y, Z, X: Y repeats y, and the base's
// spelling and order stay in front. Without an .eti match the first match is the base; without any
// match the result is nullopt.
template <class Match>
std::optional<EntityMetadata> merged(const std::vector<EntityMetadata>& catalog, Match&& match) {
  std::vector<const EntityMetadata*> matches;
  for (const auto& e : catalog) {
    if (match(e)) matches.push_back(&e);
  }
  if (matches.empty()) return std::nullopt;
  const EntityMetadata* base = matches.front();
  for (const EntityMetadata* e : matches) {
    if (ascii_iequals(e->source_path.extension().string(), ".eti")) {
      base = e;
      break;
    }
  }
  EntityMetadata result = *base;
  std::set<std::string> columns;
  std::set<ForeignKeyMergeKey> keys;
  std::set<RelationMergeKey> relations;
  // Seeding the sets with the base's own keys keeps the loop below, which visits the base again,
  // from appending them twice.
  for (const auto& c : result.timestamp_columns) columns.insert(ascii_lower(c));
  for (const auto& k : result.foreign_keys) keys.insert(merge_key(k));
  for (const auto& r : result.child_relations) relations.insert(merge_key(r));
  for (const EntityMetadata* e : matches) {
    for (const auto& c : e->timestamp_columns) {
      if (columns.insert(ascii_lower(c)).second) result.timestamp_columns.push_back(c);
    }
    for (const auto& k : e->foreign_keys) {
      if (keys.insert(merge_key(k)).second) result.foreign_keys.push_back(k);
    }
    for (const auto& r : e->child_relations) {
      if (relations.insert(merge_key(r)).second) result.child_relations.push_back(r);
    }
    // The base's value wins; a gap is filled by the first match in catalog order that has one.
    if (!result.entity_type) result.entity_type = e->entity_type;
    if (!result.eff_dated_branch_type) result.eff_dated_branch_type = e->eff_dated_branch_type;
  }
  return result;
}

}  // namespace

std::optional<EntityMetadata> merged_entity_metadata(const std::vector<EntityMetadata>& catalog,
                                                     std::string_view entity_name) {
  return merged(catalog, [&](const EntityMetadata& e) { return matches_entity_name(e, entity_name); });
}

std::optional<EntityMetadata> merged_entity_metadata_by_table(const std::vector<EntityMetadata>& catalog,
                                                              std::string_view table_name) {
  return merged(catalog, [&](const EntityMetadata& e) { return matches_table_name(e, table_name); });
}

// Returns the list's spelling, not the record's: columns updatetime and createtime give
// CreateTime.
std::optional<std::string> preferred_cleanup_timestamp(const EntityMetadata& entity) {
  for (std::string_view name : kRootTimestamps) {
    for (const auto& column : entity.timestamp_columns) {
      if (ascii_iequals(column, name)) return std::string(name);
    }
  }
  return std::nullopt;
}

// The first match decides alone: if it has no preferred timestamp, the search ends with an error
// and later matches are not tried. A caller that supplies its own column skips that check.
Result<EntityMetadata> resolve_root_entity(const std::vector<EntityMetadata>& catalog, std::string_view root_entity,
                                           bool timestamp_override_given) {
  for (const auto& e : catalog) {
    if (!matches_entity_name(e, root_entity)) continue;
    if (!timestamp_override_given && !preferred_cleanup_timestamp(e)) {
      return VelmoraError::message(fmt::format(
          "cleanup root entity `{}` does not expose a timestamp column; pass --root-timestamp-column", e.name));
    }
    return e;
  }
  return VelmoraError::message(fmt::format("cleanup root entity `{}` was not found in metadata", root_entity));
}

Result<std::string> preferred_root_timestamp(const EntityMetadata& root,
                                             const std::optional<std::string>& override_column) {
  // The override is returned as given, without a look at the entity's columns.
  if (override_column) return *override_column;
  if (auto column = preferred_cleanup_timestamp(root)) return *column;
  return VelmoraError::message(fmt::format("root entity `{}` is missing a timestamp column", root.name));
}

// Six months gives DATEADD(month, -6, CONVERT(date, GETDATE())) for sqlserver, where the
// conversion drops the time of day. A type that is neither h2 nor sqlserver gets the interval
// form, CURRENT_DATE - INTERVAL '6' MONTH, rather than an error.
std::string render_cutoff_expression(std::string_view database_type, RetentionWindow window) {
  const std::string type = ascii_lower(text::trim(database_type));
  const bool days = window.unit == RetentionWindow::Unit::days;
  const std::uint32_t n = window.count;
  if (type == "h2") return fmt::format("DATEADD('{}', -{}, CURRENT_DATE)", days ? "DAY" : "MONTH", n);
  if (type == "sqlserver") return fmt::format("DATEADD({}, -{}, CONVERT(date, GETDATE()))", days ? "day" : "month", n);
  return fmt::format("CURRENT_DATE - INTERVAL '{}' {}", n, days ? "DAY" : "MONTH");
}

bool is_policy_period_root(const EntityMetadata& root, std::string_view root_table_name) {
  return ascii_iequals(root.name, "policyperiod") || matches_logical_table_name(root.table, "policyperiod") ||
         matches_logical_table_name(root_table_name, "policyperiod");
}

}  // namespace velmora::database::generator
