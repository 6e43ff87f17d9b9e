#include "database/generator/snapshot.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/output/project_artifact.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmora::database::generator {
namespace {

using json::Object;
using json::Value;

Result<std::int32_t> read_i32(const Value& value) {
  const std::int64_t wide = TRY(json::read_i64(value));
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    return json::error_at(value, fmt::format("invalid value: {}, expected i32", value.describe()));
  }
  return static_cast<std::int32_t>(wide);
}

Result<SnapshotTable> read_table(const Value& value) {
  const Object o = TRY(Object::open(value, "struct SnapshotTable"));
  SnapshotTable t;
  t.schema_name = TRY(o.required("schema_name", json::read_string));
  t.table_name = TRY(o.required("table_name", json::read_string));
  t.object_id = TRY(o.required("object_id", read_i32));
  t.has_id = TRY(o.required("has_id", json::read_bool));
  return t;
}

Result<SnapshotForeignKey> read_foreign_key(const Value& value) {
  const Object o = TRY(Object::open(value, "struct SnapshotForeignKey"));
  SnapshotForeignKey k;
  k.fk_name = TRY(o.required("fk_name", json::read_string));
  k.child_schema = TRY(o.required("child_schema", json::read_string));
  k.child_table = TRY(o.required("child_table", json::read_string));
  k.child_object_id = TRY(o.required("child_object_id", read_i32));
  k.parent_schema = TRY(o.required("parent_schema", json::read_string));
  k.parent_table = TRY(o.required("parent_table", json::read_string));
  k.parent_object_id = TRY(o.required("parent_object_id", read_i32));
  k.child_column = TRY(o.required("child_column", json::read_string));
  k.parent_column = TRY(o.required("parent_column", json::read_string));
  k.is_disabled = TRY(o.required("is_disabled", json::read_bool));
  k.column_count = TRY(o.required("column_count", json::read_u32));
  return k;
}

Result<DatabaseSchemaSnapshot> read_snapshot(const Value& value) {
  const Object o = TRY(Object::open(value, "struct DatabaseSchemaSnapshot"));
  DatabaseSchemaSnapshot s;
  if (const Value* tables = o.find("tables")) s.tables = TRY(json::read_list(*tables, read_table));
  if (const Value* keys = o.find("foreign_keys")) s.foreign_keys = TRY(json::read_list(*keys, read_foreign_key));
  return s;
}

}  // namespace

DatabaseSchemaSnapshot normalize_snapshot(DatabaseSchemaSnapshot snapshot) {
  std::stable_sort(snapshot.tables.begin(), snapshot.tables.end(), [](const SnapshotTable& a, const SnapshotTable& b) {
    return std::tie(a.schema_name, a.table_name, a.object_id) < std::tie(b.schema_name, b.table_name, b.object_id);
  });
  std::stable_sort(snapshot.foreign_keys.begin(), snapshot.foreign_keys.end(),
                   [](const SnapshotForeignKey& a, const SnapshotForeignKey& b) {
                     return std::tie(a.child_schema, a.child_table, a.child_column, a.parent_schema, a.parent_table) <
                            std::tie(b.child_schema, b.child_table, b.child_column, b.parent_schema, b.parent_table);
                   });
  return snapshot;
}

Result<DatabaseSchemaSnapshot> parse_snapshot(std::string_view text) {
  const Value document = TRY(json::parse(text));
  return normalize_snapshot(TRY(read_snapshot(document)));
}

Result<std::string> render_snapshot(const DatabaseSchemaSnapshot& snapshot) {
  nlohmann::ordered_json tables = nlohmann::ordered_json::array();
  for (const auto& t : snapshot.tables) {
    tables.push_back({{"schema_name", t.schema_name},
                      {"table_name", t.table_name},
                      {"object_id", t.object_id},
                      {"has_id", t.has_id}});
  }
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : snapshot.foreign_keys) {
    keys.push_back({{"fk_name", k.fk_name},
                    {"child_schema", k.child_schema},
                    {"child_table", k.child_table},
                    {"child_object_id", k.child_object_id},
                    {"parent_schema", k.parent_schema},
                    {"parent_table", k.parent_table},
                    {"parent_object_id", k.parent_object_id},
                    {"child_column", k.child_column},
                    {"parent_column", k.parent_column},
                    {"is_disabled", k.is_disabled},
                    {"column_count", k.column_count}});
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["tables"] = std::move(tables);
  document["foreign_keys"] = std::move(keys);
  return json::dump_exact(document, true);
}

Result<std::filesystem::path> write_snapshot_output(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& output,
                                                    const DatabaseSchemaSnapshot& snapshot) {
  const std::string text = TRY(render_snapshot(snapshot));
  return output::write_project_artifact(project_root, output, text, "writing generated database schema snapshot");
}

}  // namespace velmora::database::generator
