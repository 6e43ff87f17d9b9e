#pragma once
// The "jdbc:h2:file:" URL the H2 tools are run with: the supported database's store file and only
// a vetted set of the configured connection options.

#include <string>

#include "database_restore/h2_target.hpp"
#include "error/result.hpp"

namespace velmora::database::h2_bundle {

// The URL of the database's store file without its storage suffix, followed by the kept options
// in byte order of their keys: NON_KEYWORDS (a non-empty list of plain [A-Za-z0-9_] words, as
// configured), DATABASE_TO_UPPER, DATABASE_TO_LOWER and CASE_INSENSITIVE_IDENTIFIERS (TRUE or
// FALSE), always IFEXISTS=TRUE, and ACCESS_MODE_DATA=r when `read_only`; every other option is
// dropped. Fails with "H2 database path must be valid UTF-8", "H2 database path contains
// unsupported JDBC characters" (";" or a control character), "H2 database file format is
// invalid", and, when not `read_only`, "H2 Apply refuses a database configured for read-only
// access" for a configured ACCESS_MODE_DATA of r.
Result<std::string> h2_file_jdbc_url(const database_restore::SupportedH2Database& database, bool read_only);

}  // namespace velmora::database::h2_bundle
