#pragma once
// `generate-unactive-account-cleanup-sql`: the accounts that no policy points at and that the
// user did not list to keep, deleted batch by batch with the rows that hang off them; accounts a
// business root still needs are set aside, failed batches retried one account at a time. An
// orphan address post-pass and the orphan account LOA block follow.

#include <cstdint>
#include <string>

#include "database/generator/snapshot.hpp"
#include "database/generator/unused_frame.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

inline constexpr std::string_view kAccountKeepListStop =
    "the account keep list holds an item that is not an account ID";

// Fails when pc_account, pc_policy or pc_accountcontact cannot be resolved, or no policy link exists.
Result<std::string> render_generated_unactive_account_cleanup_sql(const DatabaseSchemaSnapshot& snapshot,
                                                                  std::uint32_t delete_batch_size,
                                                                  std::uint32_t root_batch_size,
                                                                  CleanupSqlTransactionMode mode);

Result<CleanupSqlGeneratorReport> build_generated_unactive_account_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Status generate_unactive_account_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
