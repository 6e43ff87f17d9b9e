/*
 * Turns the rows printed by one H2 Shell run into a checked H2Schema. collect_h2_schema runs
 * kH2SchemaQuery and hands the text to parse_h2_schema_output, which works in two passes: it first
 * files the rows by kind into tables, columns, key usages and referential constraints, then joins
 * them. The join waits until the output is used up, so it does not depend on the order in which
 * the rows arrive. A malformed row, an unmatched key or a contradiction fails the whole parse, so
 * a caller gets either a complete schema or an error.
 */
#include "database/h2_bundle/schema.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "database/h2_bundle/access.hpp"
#include "text/decimal.hpp"

namespace velmora::database::h2_bundle {

// Every name comes hex-encoded (its UTF-8 bytes): a name may hold a line feed or the unit
// separator itself, and must neither split a row nor forge one.
const std::string_view kH2SchemaQuery =
    "SELECT 'T' || CHAR(31) || RAWTOHEX(STRINGTOUTF8(TABLE_NAME)) AS ROW_DATA FROM INFORMATION_SCHEMA.TABLES "
    "WHERE TABLE_SCHEMA='PUBLIC' AND TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME;"
    "SELECT 'C' || CHAR(31) || RAWTOHEX(STRINGTOUTF8(TABLE_NAME)) || CHAR(31) || RAWTOHEX(STRINGTOUTF8(COLUMN_NAME)) "
    "AS ROW_DATA FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA='PUBLIC' ORDER BY TABLE_NAME, ORDINAL_POSITION;"
    "SELECT 'K' || CHAR(31) || RAWTOHEX(STRINGTOUTF8(CONSTRAINT_SCHEMA)) || CHAR(31) || "
    "RAWTOHEX(STRINGTOUTF8(CONSTRAINT_NAME)) || CHAR(31) || RAWTOHEX(STRINGTOUTF8(TABLE_SCHEMA)) || CHAR(31) || "
    "RAWTOHEX(STRINGTOUTF8(TABLE_NAME)) || CHAR(31) || RAWTOHEX(STRINGTOUTF8(COLUMN_NAME)) || CHAR(31) || "
    "CAST(ORDINAL_POSITION AS VARCHAR) || CHAR(31) || COALESCE(CAST(POSITION_IN_UNIQUE_CONSTRAINT AS VARCHAR), '0') "
    "AS ROW_DATA FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA='PUBLIC' ORDER BY CONSTRAINT_SCHEMA, "
    "CONSTRAINT_NAME, ORDINAL_POSITION;"
    "SELECT 'R' || CHAR(31) || RAWTOHEX(STRINGTOUTF8(CONSTRAINT_SCHEMA)) || CHAR(31) || "
    "RAWTOHEX(STRINGTOUTF8(CONSTRAINT_NAME)) || CHAR(31) || RAWTOHEX(STRINGTOUTF8(UNIQUE_CONSTRAINT_SCHEMA)) || "
    "CHAR(31) || RAWTOHEX(STRINGTOUTF8(UNIQUE_CONSTRAINT_NAME)) AS ROW_DATA FROM "
    "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA='PUBLIC' ORDER BY CONSTRAINT_SCHEMA, "
    "CONSTRAINT_NAME;";

namespace {

// The same character as CHAR(31) in the query. Hex digits and decimal numbers cannot contain it,
// so splitting on it is unambiguous.
constexpr char kUnitSeparator = '\x1F';

// One K row. The rows of a foreign key and those of the primary or unique key it refers to both
// land here, and the join pairs them.
struct H2KeyColumnUsage {
  std::string constraint_schema;
  std::string constraint_name;
  std::string table_schema;
  std::string table_name;
  std::string column_name;
  std::uint32_t ordinal = 0;
  // Empty when the row said 0, which is what the query's COALESCE prints for a column that refers
  // to no other key.
  std::optional<std::uint32_t> unique_position;
};

struct H2ReferentialConstraint {
  std::string constraint_schema;
  std::string constraint_name;
  std::string unique_constraint_schema;
  std::string unique_constraint_name;
};

using ConstraintKey = std::pair<std::string, std::string>;

VelmoraError schema_error(std::string_view text) { return VelmoraError::message(std::string(text)); }

// Keeps empty fields, so n separators give n + 1 fields and the caller can reject a row by count
// or by emptiness. The last field has no separator after it: substr with npos takes the rest of
// the line. The views point into the caller's output and live only as long as it does.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto at = line.find(kUnitSeparator);
    fields.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return fields;
    line.remove_prefix(at + 1);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name a field encodes, or nothing when the field is not whole hex pairs of a non-empty name.
std::optional<std::string> decoded_name(std::string_view field) {
  if (field.empty() || field.size() % 2 != 0) return std::nullopt;
  std::string name;
  name.reserve(field.size() / 2);
  for (std::size_t at = 0; at < field.size(); at += 2) {
    const int high = hex_digit(field[at]);
    const int low = hex_digit(field[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "41" gives 4 * 16 + 1 = 65, the letter A.
    name.push_back(static_cast<char>(high * 16 + low));
  }
  return name;
}

std::optional<std::uint32_t> key_number(std::string_view text) {
  return text::parse_decimal<std::uint32_t>(text, text::PlusSign::accepted);
}

bool has_column(const std::map<std::string, H2Table>& tables, const std::string& table, const std::string& column) {
  const auto found = tables.find(table);
  return found != tables.end() && found->second.columns.contains(column);
}

}  // namespace

Result<H2Schema> parse_h2_schema_output(std::string_view output) {
  H2Schema schema;
  std::vector<std::pair<std::string, std::string>> columns;
  std::map<ConstraintKey, std::vector<H2KeyColumnUsage>> usages;
  std::vector<H2ReferentialConstraint> constraints;

  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The final line may lack a line feed; then the whole remainder is dropped, which ends the
    // loop.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.find(kUnitSeparator) == std::string_view::npos) continue;

    const auto fields = split_fields(line);
    const bool empty_field = std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); });
    const std::string_view kind = fields.front();
    // The field count includes the kind, so a K row has 8: the kind, five names and two numbers.
    // Because each kind has one exact count, a row with a field too many or too few is refused
    // rather than read with its fields shifted.
    const bool known = (kind == "T" && fields.size() == 2) || (kind == "C" && fields.size() == 3) ||
                       (kind == "K" && fields.size() == 8) || (kind == "R" && fields.size() == 5);
    if (empty_field || kind.size() != 1 || !known) return schema_error("H2 schema metadata output was malformed");
    // The name fields: all but the kind, and for key rows all but the two numbers.
    std::vector<std::string> names;
    const std::size_t name_fields = kind == "K" ? 6 : fields.size();
    for (std::size_t i = 1; i < name_fields; ++i) {
      auto name = decoded_name(fields[i]);
      if (!name) return schema_error("H2 schema metadata output was malformed");
      names.push_back(std::move(*name));
    }

    if (kind == "T") {
      // A repeated table row changes nothing, since try_emplace leaves an existing entry alone.
      schema.tables.try_emplace(std::move(names[0]));
    } else if (kind == "C") {
      columns.emplace_back(std::move(names[0]), std::move(names[1]));
    } else if (kind == "K") {
      const auto ordinal = key_number(fields[6]);
      // Ordinals count from 1, so 0 is refused here, while 0 in the next field is a valid "no
      // position".
      if (!ordinal || *ordinal == 0) return schema_error("H2 key metadata contained an invalid ordinal");
      const auto position = key_number(fields[7]);
      if (!position) return schema_error("H2 key metadata contained an invalid unique position");
      // The lookup copies the two names, and must come before the statement below moves them away.
      auto& group = usages[{names[0], names[1]}];
      group.push_back(H2KeyColumnUsage{std::move(names[0]), std::move(names[1]), std::move(names[2]),
                                       std::move(names[3]), std::move(names[4]), *ordinal,
                                       *position == 0 ? std::nullopt : position});
    } else {
      constraints.push_back(H2ReferentialConstraint{std::move(names[0]), std::move(names[1]), std::move(names[2]),
                                                    std::move(names[3])});
    }
  }

  if (schema.tables.empty()) return schema_error("H2 schema discovery returned no PUBLIC base tables");
  // Attached only now: a table's columns may come before its table row.
  for (auto& [table, column] : columns) {
    // The column query is not limited to base tables, so columns of other PUBLIC tables, such as
    // views, find no entry here and are dropped.
    if (auto found = schema.tables.find(table); found != schema.tables.end()) {
      found->second.columns.insert(std::move(column));
    }
  }

  for (const auto& constraint : constraints) {
    // A referential constraint names only two keys. The columns on either side come from the usage
    // rows grouped under those names.
    const auto child = usages.find({constraint.constraint_schema, constraint.constraint_name});
    if (child == usages.end()) return schema_error("H2 foreign-key metadata did not identify child columns");
    const auto parent = usages.find({constraint.unique_constraint_schema, constraint.unique_constraint_name});
    if (parent == usages.end()) return schema_error("H2 foreign-key metadata did not identify parent columns");
    for (const auto& usage : child->second) {
      if (!usage.unique_position) return schema_error("H2 foreign-key metadata did not identify a parent position");
      const auto& parents = parent->second;
      // Pairs columns by position, not by row order: if a child column's unique position is 2, its
      // parent is the column with ordinal 2 in the referenced key, even when the child's own
      // ordinal is 1.
      const auto same_ordinal = [&](const H2KeyColumnUsage& p) { return p.ordinal == *usage.unique_position; };
      const auto referenced = std::find_if(parents.begin(), parents.end(), same_ordinal);
      if (referenced == parents.end()) return schema_error("H2 foreign-key metadata did not match a parent column");
      // The search from std::next finds a second parent column with the same ordinal, which would
      // make the pairing ambiguous. The column lookups also ensure that both ends of the key are
      // in PUBLIC base tables already collected, so each foreign key in the result points at known
      // columns.
      const bool consistent = std::find_if(std::next(referenced), parents.end(), same_ordinal) == parents.end() &&
                              usage.constraint_schema == constraint.constraint_schema &&
                              usage.constraint_name == constraint.constraint_name &&
                              referenced->constraint_schema == constraint.unique_constraint_schema &&
                              referenced->constraint_name == constraint.unique_constraint_name &&
                              usage.table_schema == "PUBLIC" && referenced->table_schema == "PUBLIC" &&
                              has_column(schema.tables, usage.table_name, usage.column_name) &&
                              has_column(schema.tables, referenced->table_name, referenced->column_name);
      if (!consistent) return schema_error("H2 foreign-key metadata was inconsistent");
      schema.foreign_keys.push_back(H2ForeignKey{constraint.constraint_name, usage.table_name, usage.column_name,
                                                 referenced->table_name, referenced->column_name, usage.ordinal});
    }
  }
  // The order is field by field with the ordinal last, so the columns of a composite key are
  // ordered by child column name before ordinal. Use the ordinal field, not the position in the
  // vector, to recover the key's column order.
  std::stable_sort(schema.foreign_keys.begin(), schema.foreign_keys.end());
  return schema;
}

Result<H2Schema> collect_h2_schema(const database_restore::SupportedH2Database& database, std::string_view application,
                                   const H2RuntimeIdentity& runtime) {
  const std::string output = TRY(run_h2_schema_query(database, application, runtime, kH2SchemaQuery));
  return parse_h2_schema_output(output);
}

}  // namespace velmora::database::h2_bundle
