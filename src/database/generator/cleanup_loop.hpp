#pragma once
// The batched retention loop: pending root ids taken batch by batch into #root_ids, their
// dependents scoped and deleted children first, handled tables checked for survivors, the root
// rows deleted, and (with a job plan) the jobs the batch left without periods deleted too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/generator/delete_plan.hpp"
#include "database/generator/root_plans.hpp"
#include "database/generator/rules.hpp"

namespace velmora::database::generator {

struct CleanupLoopInputs {
  const RuleFragmentContext* rules = nullptr;  // its qualified table is the loop's own
  std::string qualified_root;
  SqlTableTarget root;
  const DynamicDeletePlan* root_plan = nullptr;
  std::string pending_root_sql;
  std::uint32_t delete_batch_size = 5000;
  std::uint32_t root_batch_size = 1000;
  bool streaming = false;
  const JobRootCleanupPlan* job_plan = nullptr;
  std::optional<std::uint64_t> heavy_root_threshold;
  std::optional<std::uint64_t> descendant_threshold;
};

void emit_cleanup_loop(std::string& out, const CleanupLoopInputs& in);

}  // namespace velmora::database::generator
