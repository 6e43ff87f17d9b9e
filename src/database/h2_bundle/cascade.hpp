#pragma once
// The H2 cascade cleanup script: the rows of a candidate query in a root table and every row that
// depends on them through single-column foreign keys to ID, gathered into a connection-local scope
// table in topological order and deleted children first, in one transaction. Graphs that can't be
// ordered (a self reference, a cycle) and names that can't be quoted safely are refused.

#include <string>
#include <string_view>

#include "database/h2_bundle/schema.hpp"
#include "error/result.hpp"

namespace velmora::database::h2_bundle {

// The name in double quotes when it is a plain identifier (an ASCII letter or "_", then ASCII
// letters, digits, "_" or "$"); otherwise "H2 schema contains an empty identifier" or "H2 schema
// identifier `{}` is unsupported".
Result<std::string> quoted_identifier(std::string_view name);

// Fails with "H2 cleanup root {} does not expose an ID column", "H2 cleanup graph rooted at {}
// contains a self-referencing table", "... contains a foreign-key cycle", or an identifier's
// refusal; nothing is returned partially.
Result<std::string> render_cascade_cleanup(const H2Schema& schema, std::string_view root_table,
                                           std::string_view candidate_query, std::string_view title,
                                           std::string_view preamble);

}  // namespace velmora::database::h2_bundle
