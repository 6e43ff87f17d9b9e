// The schema snapshot file form: the strict reader, normalization, the written form, and the
// loader's bounded read.

#include "database/generator/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "database/generator/cleanup_project.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "support/temp_dir.hpp"

using namespace velmora;
using namespace velmora::database::generator;
using velmora::testing::TempDir;

namespace {

// Pins down the JSON form of a schema snapshot and how it is loaded. Text goes through a strict
// parser that also sorts the rows, and rendering must give text that parses back to an equal
// snapshot. The two helpers here supply JSON rows that the tests splice into larger documents or
// damage on purpose. The last test goes through the loader, covering its file errors and the
// request that names no file.
std::string table_json(std::string_view schema, std::string_view name, std::string_view id,
                       std::string_view extra = "") {
  // The doubled braces are literal braces to fmt. The id is inserted without quotes, so a test can
  // pass any JSON token, such as null or 5.0, and extra must bring its own leading comma.
  return fmt::format(R"({{"schema_name": "{}", "table_name": "{}", "object_id": {}, "has_id": true{}}})", schema, name,
                     id, extra);
}

// A complete foreign key row. Tests derive broken rows by searching it for exact text, so a change
// in its spacing must be repeated in those searches.
constexpr std::string_view kKey =
    R"({"fk_name": "F", "child_schema": "dbo", "child_table": "c", "child_object_id": 1, "parent_schema": "dbo",
        "parent_table": "p", "parent_object_id": 2, "child_column": "PID", "parent_column": "ID",
        "is_disabled": false, "column_count": 1})";

}  // namespace

TEST(SchemaSnapshot, ReadsTheFileFormStrictly) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The length 19 covers the comma, the space, the quoted field name, the colon, a space and the
  // digit. If the text were not found, replace would throw out_of_range.
  const std::string key_without_count =
      std::string(kKey).replace(std::string(kKey).find(", \"column_count\": 1"), 19, "");
  // Whole arrays may be absent, but a row must have its required fields. 2147483648 is one above
  // the largest 32-bit signed integer, and 5.0 is refused although its value is whole. Unknown
  // fields are skipped at both levels, whereas a repeated known field or text after the closing
  // brace is an error.
  const Case cases[] = {
      {"{}", ""},
      {"  {\"tables\": []}\n", ""},
      {"{\"foreign_keys\": [" + std::string(kKey) + "]}", ""},
      {R"({"tables": [{"schema_name": "dbo", "table_name": "t", "object_id": 1}]})", "missing field `has_id`"},
      {"{\"foreign_keys\": [" + key_without_count + "]}", "missing field `column_count`"},
      {"{\"tables\": [" + table_json("dbo", "t", "2147483648") + "]}", "invalid value"},
      {"{\"tables\": [" + table_json("dbo", "t", "5.0") + "]}", "invalid type"},
      {"{\"tables\": [" + table_json("dbo", "t", "null") + "]}", "invalid type"},
      {"{\"foreign_keys\": [" +
           std::string(kKey).replace(std::string(kKey).find("\"column_count\": 1"), 17, "\"column_count\": -1") + "]}",
       "invalid"},
      {"{\"tables\": [" + table_json("dbo", "t", "1", R"(, "extra": {"x": [1]})") + "], \"other\": 3}", ""},
      {R"({"tables": [], "tables": []})", "duplicate field `tables`"},
      {"{} x", "json error"},
  };
  for (const auto& c : cases) {
    const auto read = parse_snapshot(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_TRUE(read.error().is<VelmoraError::Json>()) << c.text;
      // Only a part of the message is compared, so the wording around it can change freely.
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.text << ": " << read.error().text();
    }
  }
}

TEST(SchemaSnapshot, NormalizationOrdersByteWiseAndKeepsTiesInInputOrder) {
  // The parser itself returns sorted rows; no separate normalize call is made here.
  const auto read = parse_snapshot("{\"tables\": [" + table_json("x", "T", "1") + ", " + table_json("dbo", "a", "2") +
                                   ", " + table_json("dbo", "T", "5") + ", " + table_json("dbo", "B", "3") + ", " +
                                   table_json("dbo", "T", "-3") + "]}");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  std::vector<std::string> order;
  for (const auto& t : read->tables)
    order.push_back(t.schema_name + "." + t.table_name + "#" + std::to_string(t.object_id));
  // Schema comes first, then table name by byte value, so B (0x42) and T (0x54) precede a (0x61).
  // The two dbo.T rows are settled by object id, -3 before 5.
  EXPECT_EQ(order, (std::vector<std::string>{"dbo.B#3", "dbo.T#-3", "dbo.T#5", "dbo.a#2", "x.T#1"}));

  DatabaseSchemaSnapshot keys;
  SnapshotForeignKey k;
  k.child_schema = "dbo";
  k.child_table = "c";
  k.child_column = "X";
  k.fk_name = "second";
  keys.foreign_keys.push_back(k);
  // The same key is pushed again with only its name changed, which makes a tie in everything but
  // fk_name.
  k.fk_name = "first";
  keys.foreign_keys.push_back(k);
  k.child_column = "A";
  k.fk_name = "third";
  keys.foreign_keys.push_back(k);
  const auto normalized = normalize_snapshot(keys);
  // Column A sorts before X, so the last key moves to the front. The tied keys keep their input
  // order, second before first, which shows that the constraint name takes no part in the
  // ordering.
  EXPECT_EQ(normalized.foreign_keys[0].fk_name, "third");
  EXPECT_EQ(normalized.foreign_keys[1].fk_name, "second");
  EXPECT_EQ(normalized.foreign_keys[2].fk_name, "first");
}

TEST(SchemaSnapshot, TheWrittenFormReadsBackEqualAndKeepsItsLayout) {
  const auto fixture = read_snapshot_file(velmora::testing::cleanup_fixture("cleanup_snapshot.json"));
  ASSERT_TRUE(fixture.has_value()) << fixture.error().text();
  const auto text = render_snapshot(*fixture);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(parse_snapshot(*text).value(), *fixture);
  // These 30 characters fix the two-space indentation, tables as the first field, and one field to
  // a line.
  EXPECT_EQ(text->substr(0, 30), "{\n  \"tables\": [\n    {\n      \"s");
  // The text ends at the brace, with no final newline.
  EXPECT_EQ(text->back(), '}');
  // JSON needs no escape for a bracket, so the name is stored as it is; doubling belongs to SQL
  // quoting.
  EXPECT_NE(text->find("\"table_name\": \"pc_odd]name\""), std::string::npos);
  // Empty arrays are still written, each on one line.
  EXPECT_EQ(render_snapshot({}).value(), "{\n  \"tables\": [],\n  \"foreign_keys\": []\n}");
}

TEST(SnapshotLoading, AFileIsItsSourceAndAnOversizedOrNonUtf8FileIsAnIoError) {
  TempDir tmp;
  CleanupSqlGeneratorRequest request;
  request.fk_snapshot = tmp / "empty.json";
  velmora::testing::write_file_creating_parents(*request.fk_snapshot, "{}");
  const auto empty = load_or_collect_snapshot(request, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->source, request.fk_snapshot->string());
  EXPECT_TRUE(empty->warnings.empty());
  EXPECT_TRUE(empty->snapshot.tables.empty());

  // The bad byte sits in a field the parser would skip, so the refusal comes from reading the file
  // and is an Io error.
  velmora::testing::write_file_creating_parents(tmp / "latin1.json", "{\"tables\": [], \"x\": \"\xe9\"}");
  request.fk_snapshot = tmp / "latin1.json";
  const auto latin1 = load_or_collect_snapshot(request, {});
  ASSERT_FALSE(latin1.has_value());
  EXPECT_TRUE(latin1.error().is<VelmoraError::Io>()) << latin1.error().text();

  // One byte over the bound, without writing 256 MiB: a sparse file.
  const auto big = tmp / "big.json";
  velmora::testing::write_file_creating_parents(big, "{}");
  // Growing the file by resize adds zero bytes, but the size check answers before the content
  // matters.
  std::filesystem::resize_file(big, kMaxSnapshotBytes + 1);
  request.fk_snapshot = big;
  const auto oversized = load_or_collect_snapshot(request, {});
  ASSERT_FALSE(oversized.has_value());
  EXPECT_TRUE(oversized.error().is<VelmoraError::Io>());
  EXPECT_NE(oversized.error().text().find("larger than 268435456 bytes"), std::string::npos);

  // With neither a file nor a preloaded snapshot the loader turns to live collection, which
  // reports this fixed error.
  request.fk_snapshot.reset();
  const auto live = load_or_collect_snapshot(request, {});
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().text(), "live schema collection is not built in this engine yet; pass --fk-snapshot");
}
