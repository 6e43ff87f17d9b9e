#pragma once
// The job and policy root plans of a policy-period root: the link from the period table to its
// job (to delete the jobs a batch leaves without periods) and to its policy (to delete whole
// policy families), each with the delete plan below it; the policy plan also writes the two
// statements that select the roots for one of three modes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/generator/delete_plan.hpp"
#include "database/metadata_catalog.hpp"

namespace velmora::database::generator {

struct JobRootCleanupPlan {
  SqlTableTarget period;
  std::string job_column;
  SqlTableTarget job;
  DynamicDeletePlan job_plan;
  std::int32_t period_scope_object_id = 0;
};

struct PolicyRootCleanupPlan {
  SqlTableTarget policy;
  std::string pending_policy_sql;
  std::string pending_period_sql;
  DynamicDeletePlan policy_plan;
};

enum class PolicyRootSelection { Cutoff, FullFamily, KeepLatestPerBusinessUnit };

// The root's foreign key onto the logical parent ("job", "policy"): the child column named
// {parent}id, then {parent}, then any, each pass in snapshot order.
const SnapshotForeignKey* find_period_parent_link(const DatabaseSchemaSnapshot& snapshot, const SqlTableTarget& root,
                                                  std::string_view parent);

std::optional<JobRootCleanupPlan> build_job_root_cleanup_plan(const EntityMetadata& root_entity,
                                                              const SqlTableTarget& root,
                                                              const DatabaseSchemaSnapshot& snapshot);

std::optional<PolicyRootCleanupPlan> build_policy_root_cleanup_plan(
    const EntityMetadata& root_entity, const SqlTableTarget& root, const DatabaseSchemaSnapshot& snapshot,
    std::string_view root_timestamp_column, std::string_view cutoff_expression, PolicyRootSelection selection);

}  // namespace velmora::database::generator
