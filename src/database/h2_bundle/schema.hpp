#pragma once
// The physical schema of a project's H2 database (PUBLIC's base tables, their columns, and the
// foreign keys linking them), read in one H2 Shell run and checked for consistency before
// anything is rendered from it. Names are kept exactly as H2 reports them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "database/h2_bundle/runtime.hpp"
#include "database_restore/h2_target.hpp"
#include "error/result.hpp"

namespace velmora::database::h2_bundle {

struct H2Table {
  std::set<std::string> columns;
  bool operator==(const H2Table&) const = default;
};

// One referencing column of a foreign-key constraint; ordered field by field.
struct H2ForeignKey {
  std::string constraint_name;
  std::string child_table;
  std::string child_column;
  std::string parent_table;
  std::string parent_column;
  std::uint32_t ordinal = 0;  // of the child column within its constraint
  auto operator<=>(const H2ForeignKey&) const = default;
};

struct H2Schema {
  std::map<std::string, H2Table> tables;
  std::vector<H2ForeignKey> foreign_keys;  // sorted
  bool operator==(const H2Schema&) const = default;
};

// The four statements, back to back: each row one column of fields joined by CHAR(31), led by
// its kind (T table, C column, K key column usage, R referential constraint). Every name field
// is the hex of the name's UTF-8 bytes, so no name can split a row or forge one; the key rows'
// two numbers are decimal.
extern const std::string_view kH2SchemaQuery;

// The schema from the Shell's output (lines without a unit separator, such as its header and
// footer, are skipped). A name field that is not whole hex pairs fails the whole parse as
// malformed. Fails with "H2 schema metadata output was malformed", "H2 key metadata
// contained an invalid ordinal", "H2 key metadata contained an invalid unique position", "H2
// schema discovery returned no PUBLIC base tables", "H2 foreign-key metadata did not identify
// child columns", "... did not identify parent columns", "... did not identify a parent
// position", "... did not match a parent column" or "H2 foreign-key metadata was inconsistent";
// no message echoes the row.
Result<H2Schema> parse_h2_schema_output(std::string_view output);

// The schema query run through run_h2_schema_query (its guard and checks, its errors) and parsed.
Result<H2Schema> collect_h2_schema(const database_restore::SupportedH2Database& database, std::string_view application,
                                   const H2RuntimeIdentity& runtime);

}  // namespace velmora::database::h2_bundle
