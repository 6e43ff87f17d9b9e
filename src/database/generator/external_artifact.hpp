#pragma once
// `generate-external-artifact-cleanup-sql`: the one-time script that detaches activities from
// their workflows and empties a fixed list of import, background-processing and workflow tables
// (as the snapshot spells and places them), then rebuilds the emptied tables' indexes.

#include "database/generator/records.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

Result<CleanupSqlGeneratorReport> build_generated_external_artifact_cleanup_sql(
    const CleanupSqlGeneratorRequest& request);
// Runs the builder and prints its report ("Generated external artifact cleanup SQL").
Status generate_external_artifact_cleanup_sql(CleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
