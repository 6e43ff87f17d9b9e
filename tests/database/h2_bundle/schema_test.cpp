/*
 * Parses the text of H2's schema query into tables, columns and foreign keys, first from handmade
 * output and then from a real store. A row is a kind and its fields, split by the byte 1F, with
 * names in hex. An R row pairs a child constraint with a parent one, and the K rows of both supply
 * the columns: the child's unique position must equal the parent's ordinal. The helpers build such
 * rows, and the constants form a small valid schema that the tests extend or damage. The last test
 * needs the JDK and the H2 JAR, and it inspects the store and resolves the runtime before it
 * collects.
 */
#include "database/h2_bundle/schema.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "database/h2_project.hpp"

namespace velmora::database::h2_bundle {
namespace {

// Gives two lower-case digits for each byte, so "ID" becomes 4944. Hex text cannot contain a
// separator or a line end, whatever the name holds.
std::string hex(std::string_view name) {
  std::string out;
  // The unsigned type keeps bytes above 7F from turning negative when they are formatted.
  for (unsigned char c : name) out += fmt::format("{:02x}", c);
  return out;
}

// One output row as the query prints it: the kind, then each name as the hex of its bytes.
std::string row(const std::vector<std::string>& fields) {
  // The kind stays plain text, so fields needs at least that entry. For example, T with PC_JOB
  // gives T, the separator and 50435f4a4f42. An empty name leaves a bare separator, which the
  // refusal tests use.
  std::string line = fields.front();
  for (std::size_t i = 1; i < fields.size(); ++i) line += "\x1F" + hex(fields[i]);
  return line + "\n";
}

// The ordinal is the column's place in its own key; the unique position is the matching place in
// the parent key, given as 0 for the primary keys here. One schema argument serves both the
// constraint and the table.
std::string key(std::string constraint, std::string table, std::string column, std::string ordinal,
                std::string unique_position, std::string schema = "PUBLIC") {
  std::string line = row({"K", schema, constraint, schema, table, column});
  // Removes the line end that row added, because the two numbers still follow, in plain decimal
  // and not in hex.
  line.pop_back();
  return line + "\x1F" + ordinal + "\x1F" + unique_position + "\n";
}

// PC_JOB.GROUPID refers to PC_JOBGROUP.ID (the key PK_GROUP), as the Shell prints it.
const std::string kTables = "ROW_DATA\n" + row({"T", "PC_JOB"}) + row({"T", "PC_JOBGROUP"}) + "(2 rows, 3 ms)\n";
// A_VIEW has a column row but no T row, so it stands for something that is not a base table.
const std::string kColumns = row({"C", "PC_JOB", "ID"}) + row({"C", "PC_JOB", "GROUPID"}) +
                             row({"C", "PC_JOBGROUP", "ID"}) + row({"C", "A_VIEW", "ID"});
// The first key's unique position 1 meets the ordinal 1 of PK_GROUP, which links GROUPID to ID.
const std::string kKeys =
    key("FK_JOB_GROUP", "PC_JOB", "GROUPID", "1", "1") + key("PK_GROUP", "PC_JOBGROUP", "ID", "1", "0");
// Names the child constraint first and the parent second, each after its schema.
const std::string kReference = row({"R", "PUBLIC", "FK_JOB_GROUP", "PUBLIC", "PK_GROUP"});

std::string parsed_error(const std::string& output) {
  auto schema = parse_h2_schema_output(output);
  return schema ? "ok" : schema.error().text();
}

TEST(H2SchemaOutput, TablesColumnsAndKeys) {
  auto schema = parse_h2_schema_output(kTables + kColumns + kKeys + kReference);
  ASSERT_TRUE(schema) << schema.error().text();
  ASSERT_EQ(schema->tables.size(), 2u);  // the view's column is dropped
  EXPECT_EQ(schema->tables.at("PC_JOB").columns, (std::set<std::string>{"GROUPID", "ID"}));
  EXPECT_EQ(schema->tables.at("PC_JOBGROUP").columns, (std::set<std::string>{"ID"}));
  // The last value is the ordinal of the column within the child key.
  EXPECT_EQ(schema->foreign_keys,
            (std::vector<H2ForeignKey>{{"FK_JOB_GROUP", "PC_JOB", "GROUPID", "PC_JOBGROUP", "ID", 1}}));

  // Columns before their table rows, CRLF line ends, "+3"-style numbers, names as H2 gives them; a
  // two-column key gives two elements next to each other, sorted.
  const std::string two_columns = kColumns + row({"C", "Pc Note", "Owner Id"}) + row({"C", "Pc Note", "owner_part"}) +
                                  row({"C", "PC_JOB", "PART"}) + row({"T", "PC_JOB"}) + row({"T", "PC_JOBGROUP"}) +
                                  row({"T", "Pc Note"}) + key("fk note", "Pc Note", "owner_part", "+2", "2") +
                                  key("fk note", "Pc Note", "Owner Id", "1", "+1") +
                                  key("PK_JOB", "PC_JOB", "ID", "1", "0") + key("PK_JOB", "PC_JOB", "PART", "2", "0") +
                                  kKeys + row({"R", "PUBLIC", "fk note", "PUBLIC", "PK_JOB"}) + kReference;
  // Changing every line feed is harmless to the names, since they are in hex at this stage.
  std::string crlf;
  for (char c : two_columns) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // This input has no ROW_DATA header and no footer, so neither is required. In "fk note",
  // owner_part has unique position 2 and finds PART, the second column of PK_JOB, while "Owner Id"
  // has position 1 and finds ID.
  schema = parse_h2_schema_output(crlf);
  ASSERT_TRUE(schema) << schema.error().text();
  EXPECT_EQ(schema->tables.at("Pc Note").columns, (std::set<std::string>{"Owner Id", "owner_part"}));
  // The order is by byte value, so the upper-case FK_JOB_GROUP precedes "fk note". The two
  // elements of "fk note" come out in key order although the input lists the second one first.
  EXPECT_EQ(schema->foreign_keys, (std::vector<H2ForeignKey>{
                                      {"FK_JOB_GROUP", "PC_JOB", "GROUPID", "PC_JOBGROUP", "ID", 1},
                                      {"fk note", "Pc Note", "Owner Id", "PC_JOB", "ID", 1},
                                      {"fk note", "Pc Note", "owner_part", "PC_JOB", "PART", 2},
                                  }));
}

// Names that hold the row's own delimiters, quotes, control characters or a great length come
// back byte for byte, as a table, a column and a constraint, and forge no row of their own.
TEST(H2SchemaOutput, EveryNameRoundTripsExactly) {
  // Decoded, this name contains a complete K row and the start of an R row, which would be read as
  // rows if names were printed raw. The literals are broken after 1F because a following F or 1
  // would be taken as part of the escape.
  const std::string forged = "Z\nK\x1FPUBLIC\x1F" "FAKEFK\x1FPUBLIC\x1FPC_JOB\x1FID\x1F" "1\x1F" "1\nR\x1FPUBLIC\x1F" "FAKEFK";
  // The trailing return checks that removing CRLF line ends does not touch a decoded name, and the
  // long name takes 20000 hex digits in a row.
  const std::vector<std::string> hostile = {
      forged, "a\x1F" "b", "ends in a return\r", "\"quoted\" 'and' `ticked`", "\t\x01\x7F control",
      std::string(10'000, 'N'), "caf\xC3\xA9",
  };
  for (const auto& name : hostile) {
    // One name plays table, column and constraint at once, and refers to an ordinary parent so
    // that the key can be completed.
    const std::string output = "ROW_DATA\n" + row({"T", name}) + row({"T", "PC_JOBGROUP"}) +
                               row({"C", name, name}) + row({"C", "PC_JOBGROUP", "ID"}) +
                               key(name, name, name, "1", "1") + key("PK_GROUP", "PC_JOBGROUP", "ID", "1", "0") +
                               row({"R", "PUBLIC", name, "PUBLIC", "PK_GROUP"}) + "(1 row, 1 ms)\n";
    auto schema = parse_h2_schema_output(output);
    ASSERT_TRUE(schema) << schema.error().text();
    // Just two tables means that nothing inside the name became a row. The label is cut to 20
    // bytes to keep a failure on the long name readable.
    EXPECT_EQ(schema->tables.size(), 2u) << name.substr(0, 20);
    EXPECT_EQ(schema->tables.at(name).columns, (std::set<std::string>{name}));
    EXPECT_EQ(schema->foreign_keys, (std::vector<H2ForeignKey>{{name, name, name, "PC_JOBGROUP", "ID", 1}}));
  }
}

// Most inputs start from valid table rows and add one defect, so the expected text can be traced
// to that defect.
TEST(H2SchemaOutput, Refusals) {
  struct Case {
    std::string name;
    std::string output;
    std::string result;
  };
  // Covers rows whose shape is wrong: kind, number of fields, empty fields or broken hex. PC_X is
  // 8 hex digits, so one more digit leaves half a byte.
  const std::string malformed = "H2 schema metadata output was malformed";
  // Covers rows that are well formed but contradict one another, such as a key column that has no
  // column row or a parent position that is filled twice.
  const std::string inconsistent = "H2 foreign-key metadata was inconsistent";
  // The ordinal 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can
  // hold. A plus sign is accepted before digits but not alone. A reference needs K rows for both
  // its constraints; unique position 0 counts as none given, and position 2 fails because PK_GROUP
  // has a single column.
  const std::vector<Case> cases = {
      {"header and footer only", "ROW_DATA\n(0 rows, 2 ms)\n\n", "H2 schema discovery returned no PUBLIC base tables"},
      {"columns of no base table", row({"C", "A_VIEW", "ID"}), "H2 schema discovery returned no PUBLIC base tables"},
      {"empty field", kTables + row({"C", "PC_JOB", ""}) + kColumns, malformed},
      {"two separators in a row", kTables + "T\x1F\x1F" + hex("PC_X") + "\n", malformed},
      {"a name not in hex", kTables + "T\x1FPC_X\n", malformed},
      {"an odd hex digit", kTables + "T\x1F" + hex("PC_X") + "5\n", malformed},
      {"a key name not in hex", kTables + "K\x1FPUBLIC\x1F" + hex("FK") + "\x1F" + hex("PUBLIC") + "\x1F" +
                                    hex("PC_JOB") + "\x1F" + hex("ID") + "\x1F" "1" "\x1F" "1\n",
       malformed},
      {"long kind", kTables + row({"TT", "PC_X"}), malformed},
      {"unknown kind", kTables + row({"X", "PC_X"}), malformed},
      {"field count", kTables + row({"T", "PC_X", "extra"}), malformed},
      {"ordinal 0", kTables + key("FK", "PC_JOB", "ID", "0", "1"), "H2 key metadata contained an invalid ordinal"},
      {"ordinal -1", kTables + key("FK", "PC_JOB", "ID", "-1", "1"), "H2 key metadata contained an invalid ordinal"},
      {"ordinal overflow", kTables + key("FK", "PC_JOB", "ID", "4294967296", "1"),
       "H2 key metadata contained an invalid ordinal"},
      {"lone sign", kTables + key("FK", "PC_JOB", "ID", "1", "+"),
       "H2 key metadata contained an invalid unique position"},
      {"no child group", kTables + kColumns + key("PK_GROUP", "PC_JOBGROUP", "ID", "1", "0") + kReference,
       "H2 foreign-key metadata did not identify child columns"},
      {"no parent group", kTables + kColumns + key("FK_JOB_GROUP", "PC_JOB", "GROUPID", "1", "1") + kReference,
       "H2 foreign-key metadata did not identify parent columns"},
      // Key usages are read for PUBLIC only, so a key of another schema is no parent.
      {"parent in another schema",
       kTables + kColumns + key("FK_JOB_GROUP", "PC_JOB", "GROUPID", "1", "1") +
           row({"R", "PUBLIC", "FK_JOB_GROUP", "OTHER", "PK_GROUP"}),
       "H2 foreign-key metadata did not identify parent columns"},
      {"no unique position",
       kTables + kColumns + key("FK_JOB_GROUP", "PC_JOB", "GROUPID", "1", "0") +
           key("PK_GROUP", "PC_JOBGROUP", "ID", "1", "0") + kReference,
       "H2 foreign-key metadata did not identify a parent position"},
      {"no parent at that position",
       kTables + kColumns + key("FK_JOB_GROUP", "PC_JOB", "GROUPID", "1", "2") +
           key("PK_GROUP", "PC_JOBGROUP", "ID", "1", "0") + kReference,
       "H2 foreign-key metadata did not match a parent column"},
      {"two parents at one position",
       kTables + kColumns + kKeys + key("PK_GROUP", "PC_JOBGROUP", "ID", "1", "0") + kReference, inconsistent},
      {"child column missing", kTables + row({"C", "PC_JOBGROUP", "ID"}) + kKeys + kReference, inconsistent},
      {"parent table no base table",
       kTables + kColumns + key("FK_JOB_GROUP", "PC_JOB", "GROUPID", "1", "1") +
           key("PK_GROUP", "A_VIEW", "ID", "1", "0") + kReference,
       inconsistent},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_error(c.output), c.result) << c.name;
}

// The schema of a real store through the real Shell: a self reference, a two-table cycle, a
// two-column key, names with blanks and lower case, and a view that is no base table.
TEST(H2Schema, CollectedFromARealStoreH2RealJvm) {
  // The Shell cuts values to 100 characters only in results of several columns: a key row of
  // some 200 characters comes whole.
  const std::string long_column = "BRANCH" + std::string(94, 'X');
  // This name has 60 characters and the column name has 100, so their hex forms alone take 320
  // characters of the key row, far beyond the cut.
  const std::string long_constraint = "FK_LINE" + std::string(53, 'Y');
  // The key from PC_JOBGROUP to PC_JOB is added by ALTER TABLE because the two tables refer to
  // each other and one has to exist first. The numbered placeholders let the long column name
  // appear twice from one argument.
  testing::H2Project project(fmt::format(R"(
CREATE TABLE PC_POLICY (ID BIGINT PRIMARY KEY, BASEDONID BIGINT, CONSTRAINT FK_POLICY_BASEDON FOREIGN KEY (BASEDONID) REFERENCES PC_POLICY(ID));
CREATE TABLE PC_JOBGROUP (ID BIGINT PRIMARY KEY, LASTJOBID BIGINT);
CREATE TABLE PC_JOB (ID BIGINT PRIMARY KEY, JOBGROUPID BIGINT, CONSTRAINT FK_JOB_GROUP FOREIGN KEY (JOBGROUPID) REFERENCES PC_JOBGROUP(ID));
ALTER TABLE PC_JOBGROUP ADD CONSTRAINT FK_GROUP_JOB FOREIGN KEY (LASTJOBID) REFERENCES PC_JOB(ID);
CREATE TABLE PC_POLICYPERIOD (ID BIGINT, BRANCH INT, PRIMARY KEY (ID, BRANCH));
CREATE TABLE "Pc Note" ("Period Id" BIGINT, "period_branch" INT, CONSTRAINT "fk note" FOREIGN KEY ("Period Id", "period_branch") REFERENCES PC_POLICYPERIOD(ID, BRANCH));
CREATE VIEW PC_POLICY_VIEW AS SELECT ID FROM PC_POLICY;
CREATE TABLE PC_POLICYLINE (ID BIGINT PRIMARY KEY, {0} BIGINT, CONSTRAINT {1} FOREIGN KEY ({0}) REFERENCES PC_POLICY(ID));
)",
                                         long_column, long_constraint));
  // The environment must be the one that H2Project writes into the run configuration, which is dev
  // by default.
  auto database = database_restore::inspect_supported_h2_database(project.root, "dev");
  ASSERT_TRUE(database) << database.error().text();
  // Java is given outright, while the JAR is left to discovery, which finds the copy that
  // H2Project put in admin/lib.
  auto runtime = resolve_h2_runtime(project.root, testing::kJdk17Java, std::nullopt);
  ASSERT_TRUE(runtime) << runtime.error().text();
  auto schema = collect_h2_schema(*database, "Server", *runtime);
  ASSERT_TRUE(schema) << schema.error().text();

  // PC_POLICY_VIEW must be absent here. The columns are sets, so their order in this list has no
  // effect.
  std::map<std::string, H2Table> tables = {
      {"PC_JOB", {{"ID", "JOBGROUPID"}}},      {"PC_JOBGROUP", {{"ID", "LASTJOBID"}}},
      {"PC_POLICY", {{"BASEDONID", "ID"}}},    {"PC_POLICYLINE", {{"ID", long_column}}},
      {"PC_POLICYPERIOD", {{"BRANCH", "ID"}}}, {"Pc Note", {{"Period Id", "period_branch"}}},
  };
  EXPECT_EQ(schema->tables, tables);
  // The self reference has PC_POLICY on both sides, the cycle gives one key in each direction, and
  // the two-column key gives two entries with ordinals 1 and 2. Primary keys serve to find the
  // parents and do not appear themselves.
  EXPECT_EQ(schema->foreign_keys, (std::vector<H2ForeignKey>{
                                      {"FK_GROUP_JOB", "PC_JOBGROUP", "LASTJOBID", "PC_JOB", "ID", 1},
                                      {"FK_JOB_GROUP", "PC_JOB", "JOBGROUPID", "PC_JOBGROUP", "ID", 1},
                                      {long_constraint, "PC_POLICYLINE", long_column, "PC_POLICY", "ID", 1},
                                      {"FK_POLICY_BASEDON", "PC_POLICY", "BASEDONID", "PC_POLICY", "ID", 1},
                                      {"fk note", "Pc Note", "Period Id", "PC_POLICYPERIOD", "ID", 1},
                                      {"fk note", "Pc Note", "period_branch", "PC_POLICYPERIOD", "BRANCH", 2},
                                  }));
}

}  // namespace
}  // namespace velmora::database::h2_bundle
