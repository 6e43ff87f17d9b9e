#pragma once
// The three one-root unused-row scripts (addresses, job groups, auto-number sequences): every row
// of the root table whose ID no enabled foreign key of the snapshot points at is deleted in
// batches, lowest IDs first, then the root table's indexes are rebuilt.

#include <cstdint>
#include <string>
#include <string_view>

#include "database/generator/snapshot.hpp"
#include "database/generator/unused_frame.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

// NotApplicable when the snapshot has no such table (any schema, ASCII case ignored) or no enabled
// key onto its ID.
Result<std::string> render_generated_unused_id_cleanup_sql(const DatabaseSchemaSnapshot& snapshot,
                                                           std::string_view root_table, std::string_view header,
                                                           std::uint32_t batch_size, CleanupSqlTransactionMode mode);

Result<CleanupSqlGeneratorReport> build_generated_unused_address_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_jobgroup_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Result<CleanupSqlGeneratorReport> build_generated_unused_autonumbersequence_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);

// Each runs its builder and prints the report on standard output.
Status generate_unused_address_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_jobgroup_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);
Status generate_unused_autonumbersequence_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
