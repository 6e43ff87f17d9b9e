#pragma once
// The whole retention cleanup script: header, settings, temporary tables, handled and protected
// lists, the transaction frame, the main loop (over policy families when the root is a policy
// period with a policy table), the fallback loop for periods without a policy, the requested
// unused passes, index maintenance and the optional shrink. Built whole in memory; every failure
// comes before any text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/generator/delete_plan.hpp"
#include "database/generator/entity_root.hpp"
#include "database/generator/records.hpp"
#include "database/generator/rules.hpp"
#include "database/generator/snapshot.hpp"
#include "database/metadata_catalog.hpp"
#include "database/optimization_report.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

struct RetentionScriptInputs {
  const DatabaseRuntime* runtime = nullptr;
  const std::vector<EntityMetadata>* catalog = nullptr;
  const EntityMetadata* root_entity = nullptr;
  SqlTableTarget root;
  const DatabaseSchemaSnapshot* snapshot = nullptr;
  const CleanupRuleSet* rules = nullptr;
  std::string root_timestamp_column;
  RetentionWindow retention;
  std::uint32_t delete_batch_size = 5000;
  std::uint32_t root_batch_size = 1000;
  CleanupSqlTransactionMode transaction_mode = CleanupSqlTransactionMode::atomic;
  std::optional<std::uint64_t> heavy_root_threshold;
  std::optional<std::uint64_t> descendant_threshold;
  bool full_policy_family_cleanup = false;
  bool full_policy_family_keep_latest_per_business_unit = false;
  bool shrink_database_at_end = false;
  bool cleanup_unused_accounts = false;
  bool cleanup_unused_organizations = false;
  bool cleanup_unused_users = false;
};

Result<std::string> render_generated_sql(const RetentionScriptInputs& in);

}  // namespace velmora::database::generator
