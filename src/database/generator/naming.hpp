#pragma once
// How names and values are written into generated T-SQL, and how a logical name (an entity or a
// table name) becomes exactly one table of the schema snapshot. Every physical name goes through
// `qualify` or `qualify_column`, every text value through `sql_string`; these are the only escapes
// the scripts use. Name comparisons fold the ASCII letters only.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "database/generator/snapshot.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

// "[schema].[name]", each "]" doubled.
std::string qualify(std::string_view schema, std::string_view name);
// alias + ".[column]", each "]" of the column doubled; the alias is a fixed word of ours.
std::string qualify_column(std::string_view alias, std::string_view column);
// "N'value'", each "'" doubled.
std::string sql_string(std::string_view value);
// The name with each "]" doubled (the inside of a bracketed identifier).
std::string bracket_escaped(std::string_view name);
// The text with each "'" doubled (the inside of an N'...' literal).
std::string quote_escaped(std::string_view text);

// P equals L, or lower-cased P ends with "_" + lower-cased L.
bool matches_logical_table_name(std::string_view physical, std::string_view logical);

struct TableResolutionKey {
  bool inexact = false;
  bool type_code_prefix = false;
  std::size_t length = 0;
  std::string lowered;

  auto operator<=>(const TableResolutionKey&) const = default;
};
TableResolutionKey table_resolution_priority(const SnapshotTable& table, std::string_view logical);

// The one table for a logical name (NotApplicable when absent, Message when ambiguous).
Result<SnapshotTable> resolve_table(const DatabaseSchemaSnapshot& snapshot, std::string_view logical,
                                    const std::optional<std::string>& schema);

// The first snapshot table with this object id, or null.
const SnapshotTable* first_table_with_id(const DatabaseSchemaSnapshot& snapshot, std::int32_t object_id);

using ObjectIdLookup = std::unordered_map<std::int32_t, const SnapshotTable*>;
// By schema, then table name (byte-wise), then id; ids the lookup lacks compare by number.
std::strong_ordering compare_object_ids(std::int32_t a, std::int32_t b, const ObjectIdLookup& lookup);

// The first written form of each name, ignoring ASCII case, in order.
std::vector<std::string> dedupe_case_insensitive(const std::vector<std::string>& names);

// Refuses, before any script text is built, a name or value that could end a comment line or
// reach sqlcmd's own syntax: a control character (U+0000-U+001F, U+007F-U+009F), U+2028, U+2029,
// "$(" or text that is not UTF-8. The message names the role and the value, JSON-escaped.
Status refuse_unsafe_text(std::string_view role, std::string_view value);

}  // namespace velmora::database::generator
