#pragma once
// `generate-cleanup-sql`: the project's metadata, root entity and timestamp column, the rules,
// the snapshot (with its optional copy) and the root table, then the retention cleanup script
// written once into the project and the plain-text report.

#include <string>

#include "database/generator/records.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

Result<CleanupSqlGeneratorReport> build_generated_cleanup_sql(const CleanupSqlGeneratorRequest& request);

// Runs the builder and prints its report (label "Generated cleanup SQL") on standard output.
Status generate_cleanup_sql(CleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
