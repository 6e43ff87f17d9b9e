#pragma once
// The schema snapshot of a SQL Server database: its user tables and the column pairs of its
// foreign keys, as every cleanup script is planned from them, and the JSON file form they are
// stored in (read strictly; written pretty, members in record order, no final newline).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::json {
class Value;
}

namespace velmora::database::generator {

struct SnapshotTable {
  std::string schema_name;
  std::string table_name;
  std::int32_t object_id = 0;
  bool has_id = false;
  bool operator==(const SnapshotTable&) const = default;
};

// One column pair of one constraint; a constraint over n columns is n records sharing `fk_name`.
struct SnapshotForeignKey {
  std::string fk_name;
  std::string child_schema;
  std::string child_table;
  std::int32_t child_object_id = 0;
  std::string parent_schema;
  std::string parent_table;
  std::int32_t parent_object_id = 0;
  std::string child_column;
  std::string parent_column;
  bool is_disabled = false;
  std::uint32_t column_count = 0;
  bool operator==(const SnapshotForeignKey&) const = default;
};

struct DatabaseSchemaSnapshot {
  std::vector<SnapshotTable> tables;
  std::vector<SnapshotForeignKey> foreign_keys;
  bool operator==(const DatabaseSchemaSnapshot&) const = default;
};

// A JSON integer within the signed 32-bit range (Json errors "invalid type" or "invalid value").
Result<std::int32_t> read_i32(const json::Value& value);

// One record of each kind from a parsed JSON object: every member required, others ignored.
Result<SnapshotTable> read_snapshot_table(const json::Value& value);
Result<SnapshotForeignKey> read_snapshot_foreign_key(const json::Value& value);

// The file form as it stands (a missing list is empty), not normalized. Json errors name the
// member or token with its line and column.
Result<DatabaseSchemaSnapshot> parse_snapshot(std::string_view text);
// parse_snapshot, then normalize_snapshot: what every reader of a snapshot file gets.
Result<DatabaseSchemaSnapshot> read_snapshot(std::string_view text);

// Tables by (schema, table, object id), foreign keys by (child schema, child table, child column,
// parent schema, parent table), both stable and byte-wise; nothing else changes.
DatabaseSchemaSnapshot normalize_snapshot(DatabaseSchemaSnapshot snapshot);

// The written form: two-space indentation, empty lists as [], no newline after the final brace.
// A text that is not UTF-8 fails (Json) rather than being repaired.
Result<std::string> render_snapshot(const DatabaseSchemaSnapshot& snapshot);

// render_snapshot written into the project ("writing generated database schema snapshot").
Result<std::filesystem::path> write_snapshot_output(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& output,
                                                    const DatabaseSchemaSnapshot& snapshot);

}  // namespace velmora::database::generator
