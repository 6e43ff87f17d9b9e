#pragma once
// The schema snapshot of a SQL Server database (its user tables and foreign-key column pairs) and
// its JSON file form: the strict reader, the one normalization every loaded snapshot passes
// through, and the pretty writer. Records stay exactly as read; only their order changes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::database::generator {

struct SnapshotTable {
  std::string schema_name;
  std::string table_name;
  std::int32_t object_id = 0;
  bool has_id = false;

  bool operator==(const SnapshotTable&) const = default;
};

// One column pair of one constraint; child is the referencing table.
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

// Stable sorts: tables by (schema, table, object id), keys by (child schema, child table, child
// column, parent schema, parent table); text byte by byte.
DatabaseSchemaSnapshot normalize_snapshot(DatabaseSchemaSnapshot snapshot);

// The file form read strictly (every named member required, members not named ignored, a repeated
// member refused) and normalized. Failures are Json errors naming the member and its place.
Result<DatabaseSchemaSnapshot> parse_snapshot(std::string_view text);

// The written form: two-space indentation, members in declaration order, no final newline.
Result<std::string> render_snapshot(const DatabaseSchemaSnapshot& snapshot);

// Renders and writes through the project artifact writer; the path written.
Result<std::filesystem::path> write_snapshot_output(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& output,
                                                    const DatabaseSchemaSnapshot& snapshot);

}  // namespace velmora::database::generator
