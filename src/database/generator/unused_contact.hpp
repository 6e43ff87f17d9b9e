#pragma once
// `generate-unused-contact-cleanup-sql`: the contacts that no account, organization or policy-side
// row uses, deleted in batches together with the rows of the child tables the contact metadata
// owns (and everything below them); a contact still referenced through any other key is kept.
// The plan comes from the entity metadata, the rules and the snapshot.

#include <cstdint>
#include <string>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/unused_frame.hpp"
#include "database/metadata_catalog.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct UnusedContactCleanupPlan {
  SqlTableTarget root;
  std::vector<SnapshotForeignKey> blockers;
  DynamicDeletePlan delete_plan;
  std::vector<SqlTableTarget> account_tail_targets;
};

// Nothing when the metadata has no Contact record or its table cannot be found.
std::optional<UnusedContactCleanupPlan> derive_unused_contact_cleanup_plan(const std::vector<EntityMetadata>& entities,
                                                                           const CleanupRuleSet& rules,
                                                                           const DatabaseSchemaSnapshot& snapshot);
// The root, the delete plan's tables and the account tails, once per object id, by schema, name, id.
std::vector<SqlTableTarget> unused_contact_index_targets(const UnusedContactCleanupPlan& plan);

std::string render_unused_contact_cleanup_sql(const UnusedContactCleanupPlan& plan,
                                              const std::vector<SqlTableTarget>& index_targets,
                                              const CleanupRuleSet& rules, std::uint32_t delete_batch_size,
                                              std::uint32_t root_batch_size, CleanupSqlTransactionMode mode);
// The body: candidate selection and the batch loop.
void emit_unused_contact_cleanup_pass(std::string& out, const UnusedContactCleanupPlan& plan,
                                      std::uint32_t delete_batch_size, std::uint32_t root_batch_size, bool streaming);

Result<CleanupSqlGeneratorReport> build_generated_unused_contact_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request);
Status generate_unused_contact_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request);

}  // namespace velmora::database::generator
