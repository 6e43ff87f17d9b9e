#include "database/generator/naming.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;
using text::ascii_lower;

std::string doubled(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char ch : text) {
    out.push_back(ch);
    if (ch == c) out.push_back(c);
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string bracket_escaped(std::string_view name) { return doubled(name, ']'); }
std::string quote_escaped(std::string_view text) { return doubled(text, '\''); }

std::string qualify(std::string_view schema, std::string_view name) {
  return fmt::format("[{}].[{}]", bracket_escaped(schema), bracket_escaped(name));
}

std::string qualify_column(std::string_view alias, std::string_view column) {
  return fmt::format("{}.[{}]", alias, bracket_escaped(column));
}

std::string sql_string(std::string_view value) { return fmt::format("N'{}'", quote_escaped(value)); }

bool matches_logical_table_name(std::string_view physical, std::string_view logical) {
  if (ascii_iequals(physical, logical)) return true;
  // "_" + logical at the end, folded, without building either lowered name (a hot test).
  return physical.size() > logical.size() && physical[physical.size() - logical.size() - 1] == '_' &&
         text::ascii_iends_with(physical, logical);
}

TableResolutionKey table_resolution_priority(const SnapshotTable& table, std::string_view logical) {
  std::string lowered = ascii_lower(table.table_name);
  const bool prefixed = starts_with(lowered, "pctl_") || starts_with(lowered, "cctl_") ||
                        starts_with(lowered, "bctl_") || starts_with(lowered, "ctl_");
  return TableResolutionKey{!ascii_iequals(table.table_name, logical), prefixed, table.table_name.size(),
                            std::move(lowered)};
}

Result<SnapshotTable> resolve_table(const DatabaseSchemaSnapshot& snapshot, std::string_view logical,
                                    const std::optional<std::string>& schema) {
  std::vector<const SnapshotTable*> candidates;
  for (const auto& table : snapshot.tables) {
    if (matches_logical_table_name(table.table_name, logical)) candidates.push_back(&table);
  }
  if (candidates.empty()) {
    return VelmoraError::NotApplicable{fmt::format("table `{}` was not present in the schema snapshot", logical)};
  }
  const auto best_in = [&](std::string_view wanted) -> const SnapshotTable* {
    const SnapshotTable* best = nullptr;
    std::optional<TableResolutionKey> best_key;
    for (const SnapshotTable* t : candidates) {
      if (!ascii_iequals(t->schema_name, wanted)) continue;
      TableResolutionKey key = table_resolution_priority(*t, logical);
      if (!best_key || key < *best_key) {
        best = t;
        best_key = std::move(key);
      }
    }
    return best;
  };
  if (schema) {
    if (const SnapshotTable* t = best_in(*schema)) return *t;
    return VelmoraError::NotApplicable{fmt::format("table `{}` was not found in schema `{}`", logical, *schema)};
  }
  if (const SnapshotTable* t = best_in("dbo")) return *t;
  if (candidates.size() == 1) return *candidates.front();
  return VelmoraError::message(
      fmt::format("table `{}` exists in multiple schemas; set schema_name in rules to disambiguate", logical));
}

const SnapshotTable* first_table_with_id(const DatabaseSchemaSnapshot& snapshot, std::int32_t object_id) {
  for (const auto& t : snapshot.tables) {
    if (t.object_id == object_id) return &t;
  }
  return nullptr;
}

std::strong_ordering compare_object_ids(std::int32_t a, std::int32_t b, const ObjectIdLookup& lookup) {
  const auto ia = lookup.find(a);
  const auto ib = lookup.find(b);
  if (ia == lookup.end() || ib == lookup.end()) return a <=> b;
  if (auto c = ia->second->schema_name <=> ib->second->schema_name; c != 0) return c;
  if (auto c = ia->second->table_name <=> ib->second->table_name; c != 0) return c;
  return a <=> b;
}

std::vector<std::string> dedupe_case_insensitive(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (seen.insert(ascii_lower(name)).second) out.push_back(name);
  }
  return out;
}

Status refuse_unsafe_text(std::string_view role, std::string_view value) {
  bool unsafe = !text::is_valid_utf8(value) || value.find("$(") != std::string_view::npos;
  for (std::size_t i = 0; !unsafe && i < value.size();) {
    char32_t c = 0;
    const std::size_t n = text::decode_one(value.substr(i), &c);
    if (n == 0) {
      unsafe = true;
      break;
    }
    unsafe = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    i += n;
  }
  if (!unsafe) return ok();
  const std::string shown =
      nlohmann::json(std::string(value)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return VelmoraError::message(
      fmt::format("{} {} holds a control character, a line or paragraph separator, \"$(\" or text that is not UTF-8, "
                  "which a generated script must not carry",
                  role, shown));
}

}  // namespace velmora::database::generator
