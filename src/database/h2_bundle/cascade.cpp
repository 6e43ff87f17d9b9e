/*
 * Turns a schema's foreign keys into the text of one SQL script that deletes chosen root rows
 * together with the rows hanging on them. The keys are filtered into parent-to-child edges, walked
 * from the root and sorted topologically; the script then fills VL_CLEANUP_SCOPE parents first and
 * deletes in reverse order. Nothing is executed here. The edges are pointers into the schema's key
 * list, so the schema must stay unchanged during the call.
 */
#include "database/h2_bundle/cascade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace velmora::database::h2_bundle {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A table the schema doesn't list counts as having no ID, so a key that names it is left out and
// raises no error.
bool has_id(const H2Schema& schema, const std::string& table) {
  const auto found = schema.tables.find(table);
  return found != schema.tables.end() && found->second.columns.contains("ID");
}

// A table name inside a '...' literal.
std::string literal(std::string_view name) {
  std::string out;
  for (const char c : name) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\n');
}

// KEY makes a row reached along two paths update its entry, where a plain insert would break the
// primary key. The later DEPTH then replaces the earlier one; the deletes don't read DEPTH.
constexpr std::string_view kMergeHead =
    "MERGE INTO \"VL_CLEANUP_SCOPE\" (\"TABLE_NAME\", \"ID\", \"DEPTH\")\nKEY (\"TABLE_NAME\", \"ID\")\n";

}  // namespace

Result<std::string> quoted_identifier(std::string_view name) {
  if (name.empty()) return VelmoraError::message("H2 schema contains an empty identifier");
  // The empty name has to be refused before this, because front() needs a character. "USER_1"
  // passes; "1USER" and "A-B" don't.
  const bool plain = (is_ascii_letter(name.front()) || name.front() == '_') &&
                     std::all_of(name.begin() + 1, name.end(), [](char c) {
                       return is_ascii_letter(c) || is_digit(c) || c == '_' || c == '$';
                     });
  if (!plain) return VelmoraError::message(fmt::format("H2 schema identifier `{}` is unsupported", name));
  // The rule admits no double quote; doubling is kept so the quoting stays sound if it ever widens.
  std::string out = "\"";
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// The title, candidate query and preamble are copied in unquoted. The title must stay on one line,
// as it follows "-- ". The query becomes a subquery, so it must expose a column "ID" and carry no
// closing semicolon.
Result<std::string> render_cascade_cleanup(const H2Schema& schema, std::string_view root_table,
                                           std::string_view candidate_query, std::string_view title,
                                           std::string_view preamble) {
  const std::string root(root_table);
  if (!has_id(schema, root)) {
    return VelmoraError::message(fmt::format("H2 cleanup root {} does not expose an ID column", root));
  }

  // Edges: single-column keys to a parent's ID from a child that has an ID itself.
  std::map<std::string, std::size_t> pairs_per_constraint;
  // Two entries under one constraint name count as a composite key, and both are left out, since
  // the scope table can match a parent by its single ID only.
  for (const auto& key : schema.foreign_keys) ++pairs_per_constraint[key.constraint_name];
  std::map<std::string, std::vector<const H2ForeignKey*>> edges_by_parent;
  for (const auto& key : schema.foreign_keys) {
    if (pairs_per_constraint[key.constraint_name] == 1 && key.parent_column == "ID" &&
        has_id(schema, key.child_table)) {
      edges_by_parent[key.parent_table].push_back(&key);
    }
  }

  std::set<std::string> reachable{root};
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string table = queue.front();
    queue.pop_front();
    const auto edges = edges_by_parent.find(table);
    if (edges == edges_by_parent.end()) continue;
    for (const H2ForeignKey* edge : edges->second) {
      // A table is queued only on its first insertion, so the walk ends even when the keys form a
      // cycle; the sort below is what reports the cycle.
      if (reachable.insert(edge->child_table).second) queue.push_back(edge->child_table);
    }
  }

  std::vector<const H2ForeignKey*> kept;
  for (const auto& key : schema.foreign_keys) {
    if (pairs_per_constraint[key.constraint_name] == 1 && key.parent_column == "ID" &&
        has_id(schema, key.child_table) && reachable.contains(key.parent_table) &&
        reachable.contains(key.child_table)) {
      kept.push_back(&key);
    }
  }
  std::set<std::pair<std::string, std::string>> table_pairs;
  for (const H2ForeignKey* edge : kept) {
    // Each edge gets one MERGE, which follows one level of rows. A chain of rows inside one table
    // would need an unknown number of them.
    if (edge->parent_table == edge->child_table) {
      return VelmoraError::message(
          fmt::format("H2 cleanup graph rooted at {} contains a self-referencing table", root));
    }
    // Two keys between the same tables collapse into one pair. Counted twice, they would raise the
    // child's in-degree to 2 while the set of children lowers it only once, and the child would
    // pass for part of a cycle.
    table_pairs.emplace(edge->parent_table, edge->child_table);
  }

  std::map<std::string, std::size_t> in_degree;
  std::map<std::string, std::set<std::string>> children;
  for (const auto& table : reachable) in_degree[table] = 0;
  for (const auto& [parent, child] : table_pairs) {
    ++in_degree[child];
    children[parent].insert(child);
  }
  // An ordered set breaks ties by name, so the same schema gives the same script. With A to B, A
  // to C and B to C the in-degrees are 0, 1 and 2, and the order becomes A, B, C.
  std::set<std::string> ready;
  for (const auto& [table, degree] : in_degree) {
    if (degree == 0) ready.insert(table);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    const std::string table = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(table);
    for (const auto& child : children[table]) {
      if (--in_degree[child] == 0) ready.insert(child);
    }
  }
  // Tables on a cycle, or below one, never drop to in-degree 0 and are missing from the order.
  // With R to A and A back to R, nothing is ready and 0 differs from 2.
  if (order.size() != reachable.size()) {
    return VelmoraError::message(fmt::format("H2 cleanup graph rooted at {} contains a foreign-key cycle", root));
  }
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;
  // Sorting by the child's position puts every edge into a table ahead of the edges leaving it, so
  // its scope rows are complete before they are read as parents. The last comparison makes the
  // result independent of the order of the schema's keys.
  std::stable_sort(kept.begin(), kept.end(), [&](const H2ForeignKey* a, const H2ForeignKey* b) {
    const auto pa = position[a->child_table];
    const auto pb = position[b->child_table];
    if (pa != pb) return pa < pb;
    return *a < *b;
  });

  std::string out;
  line(out, "-- Generated by Velmora for H2");
  line(out, fmt::format("-- {}", title));
  line(out, "-- The delete order is derived from the current H2 foreign-key DAG.");
  line(out, "SET AUTOCOMMIT FALSE;");
  // Placed before the candidate query so that the query can use what the preamble sets up.
  out.append(preamble);
  line(out, "DROP TABLE IF EXISTS \"VL_CLEANUP_SCOPE\";");
  line(out, "CREATE LOCAL TEMPORARY TABLE \"VL_CLEANUP_SCOPE\" (");
  line(out, "    \"TABLE_NAME\" VARCHAR(256) NOT NULL,");
  // One type for the IDs of all tables; 38 digits leave ample room for the 19 of a BIGINT.
  line(out, "    \"ID\" DECIMAL(38, 0) NOT NULL,");
  line(out, "    \"DEPTH\" INTEGER NOT NULL,");
  line(out, "    PRIMARY KEY (\"TABLE_NAME\", \"ID\")");
  line(out, ");");

  out.append(kMergeHead);
  line(out, fmt::format("SELECT '{}', CAST(candidate.\"ID\" AS DECIMAL(38, 0)), 0", literal(root)));
  line(out, "FROM (");
  // Using <= lets an empty query still give one line. For "A\nB", of size 3, start runs 0, 2, 4
  // and the loop stops.
  for (std::size_t start = 0; start <= candidate_query.size();) {
    const std::size_t end = std::min(candidate_query.find('\n', start), candidate_query.size());
    std::string_view query_line = candidate_query.substr(start, end - start);
    if (!query_line.empty() && query_line.back() == '\r') query_line.remove_suffix(1);
    line(out, fmt::format("    {}", query_line));
    start = end + 1;
  }
  line(out, ") AS candidate");
  line(out, "WHERE candidate.\"ID\" IS NOT NULL;");

  for (const H2ForeignKey* edge : kept) {
    out.append(kMergeHead);
    line(out, fmt::format("SELECT '{}', CAST(child.\"ID\" AS DECIMAL(38, 0)), parent_scope.\"DEPTH\" + 1",
                          literal(edge->child_table)));
    line(out, fmt::format("FROM PUBLIC.{} AS child", TRY(quoted_identifier(edge->child_table))));
    line(out, "JOIN \"VL_CLEANUP_SCOPE\" AS parent_scope");
    line(out, fmt::format("  ON parent_scope.\"TABLE_NAME\" = '{}'", literal(edge->parent_table)));
    line(out, fmt::format(" AND parent_scope.\"ID\" = child.{}", TRY(quoted_identifier(edge->child_column))));
    line(out, "WHERE child.\"ID\" IS NOT NULL;");
  }
  line(out, "SELECT COUNT(*) AS \"SCOPED_ROWS\" FROM \"VL_CLEANUP_SCOPE\";");
  // Children go before their parents, or the foreign keys could refuse the parent's delete: order
  // A, B, C deletes C, B, A.
  for (auto table = order.rbegin(); table != order.rend(); ++table) {
    line(out, fmt::format("DELETE FROM PUBLIC.{} AS target", TRY(quoted_identifier(*table))));
    line(out, "WHERE EXISTS (");
    line(out, "    SELECT 1 FROM \"VL_CLEANUP_SCOPE\" AS scope_rows");
    line(out, fmt::format("    WHERE scope_rows.\"TABLE_NAME\" = '{}'", literal(*table)));
    line(out, "      AND scope_rows.\"ID\" = target.\"ID\"");
    line(out, ");");
  }
  line(out, "COMMIT;");
  line(out, "DROP TABLE IF EXISTS \"VL_CLEANUP_SCOPE\";");
  // A non-empty preamble is taken as the sign that this table may exist; IF EXISTS covers one that
  // didn't create it.
  if (!preamble.empty()) line(out, "DROP TABLE IF EXISTS \"VL_KEEP_ACCOUNT_IDS\";");
  line(out, "SET AUTOCOMMIT TRUE;");
  return out;
}

}  // namespace velmora::database::h2_bundle
