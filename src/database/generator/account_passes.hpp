#pragma once
// Inside every batch of the inactive account script: which tables point at the batch's accounts
// or at their account contacts, planned once from the snapshot, and the passes that set aside the
// accounts a business root still needs, detach or delete the other rows, and delete the account
// contacts. Also the orphan account LOA block that ends the script.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/generator/records.hpp"
#include "database/generator/snapshot.hpp"

namespace velmora::database::generator {

// pc_policy, pc_workflow, pc_policyperiod or pc_policycontactrole, ASCII case ignored, any schema.
bool business_root_blocker_table(std::string_view table_name);

struct AccountReferencePlan {
  std::vector<SnapshotForeignKey> account_blockers;
  std::vector<SnapshotForeignKey> leaf_account_tails;
  std::vector<SnapshotForeignKey> deep_account_tails;
  std::vector<SnapshotForeignKey> accountcontact_blockers;
  std::vector<SnapshotForeignKey> leaf_accountcontact_tails;
  std::vector<SnapshotForeignKey> deep_accountcontact_tails;
};

AccountReferencePlan plan_account_reference_passes(const DatabaseSchemaSnapshot& snapshot, const SnapshotTable& account,
                                                   const SnapshotTable& policy, const SnapshotTable& accountcontact);

// The eleven passes, in order, at four blanks and deeper.
void emit_account_reference_passes(std::string& out, const DatabaseSchemaSnapshot& snapshot,
                                   const AccountReferencePlan& plan, const SnapshotTable& account,
                                   const SnapshotTable& accountcontact, std::uint32_t delete_batch_size);

// The orphan pcx_accountloa_ext block, or nothing when the snapshot lacks its tables or key.
void append_generated_unused_accountloa_cleanup_block_if_possible(std::string& out,
                                                                  const DatabaseSchemaSnapshot& snapshot,
                                                                  std::uint32_t delete_batch_size,
                                                                  std::uint32_t root_batch_size,
                                                                  CleanupSqlTransactionMode mode);

}  // namespace velmora::database::generator
