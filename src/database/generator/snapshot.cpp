#include "database/generator/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include <nlohmann/json.hpp>

#include "database/output/project_artifact.hpp"
#include "json/decode.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace velmora::database::generator {
namespace {

template <class F>
Result<std::vector<json::read_t<F>>> list_or_empty(const json::Object& object, std::string_view key, F&& read) {
  const json::Value* member = object.find(key);
  if (member == nullptr) return std::vector<json::read_t<F>>{};
  return json::read_list(*member, read);
}

nlohmann::ordered_json table_json(const SnapshotTable& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_name"] = t.schema_name;
  out["table_name"] = t.table_name;
  out["object_id"] = t.object_id;
  out["has_id"] = t.has_id;
  return out;
}

nlohmann::ordered_json foreign_key_json(const SnapshotForeignKey& k) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fk_name"] = k.fk_name;
  out["child_schema"] = k.child_schema;
  out["child_table"] = k.child_table;
  out["child_object_id"] = k.child_object_id;
  out["parent_schema"] = k.parent_schema;
  out["parent_table"] = k.parent_table;
  out["parent_object_id"] = k.parent_object_id;
  out["child_column"] = k.child_column;
  out["parent_column"] = k.parent_column;
  out["is_disabled"] = k.is_disabled;
  out["column_count"] = k.column_count;
  return out;
}

}  // namespace

Result<std::int32_t> read_i32(const json::Value& value) {
  if (value.kind() != json::Value::Kind::signed_integer && value.kind() != json::Value::Kind::unsigned_integer) {
    return json::invalid_type(value, "i32");
  }
  const auto wide = json::read_i64(value);
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return json::error_at(value, fmt::format("invalid value: {}, expected i32", value.describe()));
  }
  return static_cast<std::int32_t>(*wide);
}

Result<SnapshotTable> read_snapshot_table(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct SnapshotTable"));
  SnapshotTable t;
  t.schema_name = TRY(object.required("schema_name", json::read_string));
  t.table_name = TRY(object.required("table_name", json::read_string));
  t.object_id = TRY(object.required("object_id", read_i32));
  t.has_id = TRY(object.required("has_id", json::read_bool));
  return t;
}

Result<SnapshotForeignKey> read_snapshot_foreign_key(const json::Value& value) {
  const auto object = TRY(json::Object::open(value, "struct SnapshotForeignKey"));
  SnapshotForeignKey k;
  k.fk_name = TRY(object.required("fk_name", json::read_string));
  k.child_schema = TRY(object.required("child_schema", json::read_string));
  k.child_table = TRY(object.required("child_table", json::read_string));
  k.child_object_id = TRY(object.required("child_object_id", read_i32));
  k.parent_schema = TRY(object.required("parent_schema", json::read_string));
  k.parent_table = TRY(object.required("parent_table", json::read_string));
  k.parent_object_id = TRY(object.required("parent_object_id", read_i32));
  k.child_column = TRY(object.required("child_column", json::read_string));
  k.parent_column = TRY(object.required("parent_column", json::read_string));
  k.is_disabled = TRY(object.required("is_disabled", json::read_bool));
  k.column_count = TRY(object.required("column_count", json::read_u32));
  return k;
}

Result<DatabaseSchemaSnapshot> parse_snapshot(std::string_view text) {
  return json::read_document(text, [](const json::Value& document) -> Result<DatabaseSchemaSnapshot> {
    const auto object = TRY(json::Object::open(document, "struct DatabaseSchemaSnapshot"));
    DatabaseSchemaSnapshot snapshot;
    snapshot.tables = TRY(list_or_empty(object, "tables", read_snapshot_table));
    snapshot.foreign_keys = TRY(list_or_empty(object, "foreign_keys", read_snapshot_foreign_key));
    return snapshot;
  });
}

Result<DatabaseSchemaSnapshot> read_snapshot(std::string_view text) {
  return normalize_snapshot(TRY(parse_snapshot(text)));
}

DatabaseSchemaSnapshot normalize_snapshot(DatabaseSchemaSnapshot snapshot) {
  std::stable_sort(snapshot.tables.begin(), snapshot.tables.end(), [](const auto& a, const auto& b) {
    return std::tie(a.schema_name, a.table_name, a.object_id) < std::tie(b.schema_name, b.table_name, b.object_id);
  });
  std::stable_sort(snapshot.foreign_keys.begin(), snapshot.foreign_keys.end(), [](const auto& a, const auto& b) {
    return std::tie(a.child_schema, a.child_table, a.child_column, a.parent_schema, a.parent_table) <
           std::tie(b.child_schema, b.child_table, b.child_column, b.parent_schema, b.parent_table);
  });
  return snapshot;
}

Result<std::string> render_snapshot(const DatabaseSchemaSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["tables"] = nlohmann::ordered_json::array();
  for (const auto& t : snapshot.tables) out["tables"].push_back(table_json(t));
  out["foreign_keys"] = nlohmann::ordered_json::array();
  for (const auto& k : snapshot.foreign_keys) out["foreign_keys"].push_back(foreign_key_json(k));
  return json::dump_exact(out, true);
}

Result<std::filesystem::path> write_snapshot_output(const std::filesystem::path& project_root,
                                                    const std::filesystem::path& output,
                                                    const DatabaseSchemaSnapshot& snapshot) {
  const std::string text = TRY(render_snapshot(snapshot));
  return output::write_project_artifact(project_root, output, text,
                                        "writing generated database schema snapshot");
}

}  // namespace velmora::database::generator
