#pragma once
// The optional unused user, account and organization passes of the retention script: which table
// is cleaned, which foreign keys keep a row in use (blockers) and which owned child rows go with
// it, then a batched pass of candidate selection, scope, deletes, survivor guard and root delete.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/generator/records.hpp"
#include "database/metadata_catalog.hpp"

namespace velmora::database::generator {

enum class UnusedEntityKind { User, Account, Organization };

struct UnusedCleanupPlan {
  SqlTableTarget table;
  std::vector<SnapshotForeignKey> blockers;
  DynamicDeletePlan dynamic_plan;
  // Users only, all three or none.
  std::optional<SqlTableTarget> credential_table;
  std::optional<std::string> credential_column;
  std::optional<std::string> user_name_column;
};
using UnusedUserCleanupPlan = UnusedCleanupPlan;
using UnusedAccountCleanupPlan = UnusedCleanupPlan;

std::optional<UnusedCleanupPlan> derive_unused_cleanup_plan(UnusedEntityKind kind,
                                                            const std::vector<EntityMetadata>& catalog,
                                                            const DatabaseSchemaSnapshot& snapshot,
                                                            const std::optional<std::string>& rules_schema);

struct UnusedPassOptions {
  std::uint32_t delete_batch_size = 5000;
  std::uint32_t root_batch_size = 1000;
  CleanupSqlTransactionMode transaction_mode = CleanupSqlTransactionMode::atomic;
  std::optional<std::uint64_t> descendant_threshold;
};

void emit_unused_user_cleanup_pass(std::string& out, const UnusedUserCleanupPlan& plan, const UnusedPassOptions& o);
void emit_unused_account_cleanup_pass(std::string& out, const UnusedAccountCleanupPlan& plan,
                                      const UnusedPassOptions& o);
void emit_unused_organization_cleanup_pass(std::string& out, const UnusedAccountCleanupPlan& plan,
                                           const UnusedPassOptions& o);

}  // namespace velmora::database::generator
