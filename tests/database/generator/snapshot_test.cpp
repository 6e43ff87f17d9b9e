// The schema snapshot's file form: what the strict reader accepts and refuses, the normalized
// order, and the written form read back.

#include "database/generator/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::database::generator {
namespace {

std::string table(std::string_view members) { return "{\"tables\":[{" + std::string(members) + "}]}"; }
constexpr std::string_view kTable = R"("schema_name":"dbo","table_name":"t","object_id":5,"has_id":true)";
constexpr std::string_view kKey =
    R"("fk_name":"FK","child_schema":"dbo","child_table":"c","child_object_id":1,"parent_schema":"dbo",)"
    R"("parent_table":"p","parent_object_id":2,"child_column":"PID","parent_column":"ID","is_disabled":false,)"
    R"("column_count":1)";

TEST(SchemaSnapshotFile, WhatTheReaderAcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {" \n" + table(kTable) + "\n", ""},
      {R"({"foreign_keys":[{)" + std::string(kKey) + R"(,"extra":[1]}],"note":{"x":1}})", ""},
      {table(R"("schema_name":"dbo","table_name":"t","object_id":5)"), "has_id"},
      {table(R"("schema_name":"dbo","table_name":"t","object_id":2147483648,"has_id":true)"), "i32"},
      {table(R"("schema_name":"dbo","table_name":"t","object_id":5.0,"has_id":true)"), "i32"},
      {table(R"("schema_name":"dbo","table_name":"t","object_id":null,"has_id":true)"), "i32"},
      {table(R"("schema_name":"dbo","table_name":7,"object_id":5,"has_id":true)"), "string"},
      {R"({"foreign_keys":[{)" + std::string(kKey.substr(0, kKey.size() - 1)) + "-1}]}", "u32"},
      {R"({"tables":[],"tables":[]})", "tables"},
      {table(kTable) + "x", "line 1"},
  };
  for (const auto& c : cases) {
    const auto read = parse_snapshot(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().text();
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().is<VelmoraError::Json>()) << read.error().text();
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.text << ": " << read.error().text();
  }
  // Every member of a foreign key is required.
  for (const std::string_view member : {"fk_name", "child_object_id", "parent_column", "is_disabled", "column_count"}) {
    std::string members(kKey);
    const auto at = members.find("\"" + std::string(member) + "\"");
    const auto end = members.find(',', at);
    members.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (members.back() == ',') members.pop_back();
    const auto read = parse_snapshot(R"({"foreign_keys":[{)" + members + "}]}");
    ASSERT_FALSE(read) << member;
    EXPECT_NE(read.error().text().find(std::string(member)), std::string::npos) << read.error().text();
  }
}

TEST(SchemaSnapshotFile, NormalizationSortsByBytesAndKeepsTies) {
  DatabaseSchemaSnapshot snapshot;
  snapshot.tables = {{"x", "T", 1, true}, {"dbo", "a", 1, false}, {"dbo", "T", 5, true}, {"dbo", "B", 1, true},
                     {"dbo", "T", -3, true}};
  SnapshotForeignKey second{"FK_2", "dbo", "c", 1, "dbo", "p", 2, "PID", "ID", false, 1};
  SnapshotForeignKey first = second;
  first.fk_name = "FK_1";
  SnapshotForeignKey earlier = second;
  earlier.child_table = "a";
  snapshot.foreign_keys = {second, first, earlier};
  const auto normalized = normalize_snapshot(snapshot);
  std::vector<std::string> order;
  for (const auto& t : normalized.tables) order.push_back(t.schema_name + "." + t.table_name + std::to_string(t.object_id));
  EXPECT_EQ(order, (std::vector<std::string>{"dbo.B1", "dbo.T-3", "dbo.T5", "dbo.a1", "x.T1"}));
  EXPECT_EQ(normalized.foreign_keys, (std::vector<SnapshotForeignKey>{earlier, second, first}));
}

TEST(SchemaSnapshotFile, TheWrittenFormReadsBackEqual) {
  const auto empty = render_snapshot({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"tables\": [],\n  \"foreign_keys\": []\n}");

  DatabaseSchemaSnapshot snapshot;
  snapshot.tables = {{"dbo", "we\"ird\\na\xC3\xAFve", 7, false}};
  snapshot.foreign_keys = {{"FK", "dbo", "c", 1, "dbo", "p", 2, "PID", "ID", true, 4294967295U}};
  testing::TempDir tmp;
  const auto inside = write_snapshot_output(tmp.path(), tmp / "snap/s.json", snapshot);
  ASSERT_TRUE(inside) << inside.error().text();
  const std::string text = testing::read_file(*inside);
  EXPECT_NE(text.find("\"table_name\": \"we\\\"ird\\\\na\xC3\xAFve\""), std::string::npos) << text;
  EXPECT_NE(text.find("      \"is_disabled\": true,\n      \"column_count\": 4294967295\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(read_snapshot(text).value(), snapshot);
}

}  // namespace
}  // namespace velmora::database::generator
