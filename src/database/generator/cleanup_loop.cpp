#include "database/generator/cleanup_loop.hpp"

#include <fmt/format.h>

#include "database/generator/naming.hpp"
#include "database/generator/statements.hpp"

namespace velmora::database::generator {
namespace {

std::string root_delete(std::uint32_t batch, std::string_view table, std::string_view ids, bool tablock) {
  return fmt::format(
      "WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {}{} JOIN {} ids ON ids.ID = root.ID; IF @@ROWCOUNT = 0 BREAK; END;",
      batch, table, tablock ? " AS root WITH (TABLOCK)" : " root", ids);
}

// Taken once on the ids pending, before their deletes: a table lock from the threshold on.
void emit_heavy_root_decision(std::string& out, std::string_view indent, std::string_view ids,
                              std::optional<std::uint64_t> threshold) {
  if (!threshold) return;
  line(out, indent, "SET @use_heavy_root = 0;");
  line(out, indent, fmt::format("SELECT @root_pending_count = COUNT_BIG(*) FROM {};", ids));
  line(out, indent, fmt::format("IF @root_pending_count >= CAST({} AS bigint) SET @use_heavy_root = 1;", *threshold));
  out += "\n";
}

void emit_heavy_or_plain_delete(std::string& out, std::string_view indent, const CleanupLoopInputs& in,
                                std::string_view table, std::string_view ids) {
  const std::string inner = std::string(indent) + "    ";
  if (in.heavy_root_threshold) {
    line(out, indent, "IF @use_heavy_root = 1");
    line(out, indent, "BEGIN");
    line(out, inner, root_delete(in.delete_batch_size, table, ids, true));
    line(out, indent, "END");
    line(out, indent, "ELSE");
    line(out, indent, "BEGIN");
    line(out, inner, root_delete(in.delete_batch_size, table, ids, false));
    line(out, indent, "END");
  } else {
    line(out, indent, root_delete(in.delete_batch_size, table, ids, false));
  }
}

void emit_orphan_jobs(std::string& out, const CleanupLoopInputs& in, const JobRootCleanupPlan& job) {
  const std::string job_table = qualify(job.job.schema_name, job.job.table_name);
  const std::string period_table = qualify(job.period.schema_name, job.period.table_name);
  const std::string column = bracket_escaped(job.job_column);
  const DynamicDeletePlan& plan = job.job_plan;
  const bool cycles = !plan.cycle_candidates.empty();
  out += "\n";
  line(out, k8, "INSERT INTO #orphan_job_ids (ID)");
  line(out, k8, "SELECT candidate.ID");
  line(out, k8, "FROM #candidate_job_ids candidate");
  line(out, k8, fmt::format("WHERE EXISTS (SELECT 1 FROM {} job WHERE job.ID = candidate.ID)", job_table));
  line(out, "          ", "AND NOT EXISTS (");
  line(out, "              ", "SELECT 1");
  line(out, "              ", fmt::format("FROM {} remaining", period_table));
  line(out, "              ", fmt::format("WHERE remaining.[{}] = candidate.ID", column));
  line(out, "          ", ");");
  out += "\n";
  line(out, k8, "IF EXISTS (SELECT 1 FROM #orphan_job_ids)");
  line(out, k8, "BEGIN");
  line(out, k12, "DELETE FROM #delete_scope;");
  line(out, k12, "DELETE FROM #handled_survivors;");
  if (cycles) emit_cycle_edges_reset(out, k12, plan);
  line(out, k12,
       fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM #orphan_job_ids;",
                   job.job.object_id));
  out += "\n";
  if (cycles) {
    emit_runtime_scope_expansion(out, k12, "");
  } else {
    emit_precomputed_scope_sql(out, plan.scope_entries);
  }
  out += "\n";
  emit_precomputed_dynamic_delete_sql(out, plan, in.delete_batch_size, in.streaming, in.descendant_threshold);
  out += "\n";
  emit_handled_survivor_checks(out, plan);
  out += "\n";
  emit_survivor_stop(
      out, k12,
      "Handled delete branches left survivor rows in orphan Job scope. Extend the rules before deleting Jobs.",
      in.streaming);
  out += "\n";
  emit_heavy_root_decision(out, k12, "#orphan_job_ids", in.heavy_root_threshold);
  emit_heavy_or_plain_delete(out, k12, in, job_table, "#orphan_job_ids");
  line(out, k8, "END;");
}

}  // namespace

void emit_cleanup_loop(std::string& out, const CleanupLoopInputs& in) {
  const DynamicDeletePlan& plan = *in.root_plan;
  const bool cycles = !plan.cycle_candidates.empty();
  const RuleFragmentContext& rules = *in.rules;
  line(out, k4, "DELETE FROM #pending_root_ids;");
  line(out, k4, in.pending_root_sql);
  line(out, k4, "DELETE FROM #pending_root_ids WHERE ID IS NULL;");
  emit_heavy_root_decision(out, k4, "#pending_root_ids", in.heavy_root_threshold);
  line(out, k4, "WHILE EXISTS (SELECT 1 FROM #pending_root_ids)");
  line(out, k4, "BEGIN");
  out += "\n";
  line(out, k8, "DELETE FROM #root_ids;");
  line(out, k8, "DELETE FROM #delete_scope;");
  line(out, k8, "DELETE FROM #handled_survivors;");
  if (in.job_plan != nullptr) {
    line(out, k8, "DELETE FROM #candidate_job_ids;");
    line(out, k8, "DELETE FROM #orphan_job_ids;");
  }
  if (cycles) emit_cycle_edges_reset(out, k8, plan);
  line(out, k8,
       fmt::format("INSERT INTO #root_ids (ID) SELECT TOP ({}) ID FROM #pending_root_ids ORDER BY ID;",
                   in.root_batch_size));
  line(out, k8,
       fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM #root_ids;",
                   in.root.object_id));
  out += "\n";
  emit_rule_fragments(out, rules, FragmentPhase::before_dynamic_scope);
  if (cycles) {
    emit_runtime_scope_expansion(out, k8, "");
  } else {
    emit_precomputed_scope_sql(out, plan.scope_entries);
  }
  out += "\n";
  emit_rule_fragments(out, rules, FragmentPhase::after_dynamic_scope);
  if (in.job_plan != nullptr) {
    const JobRootCleanupPlan& job = *in.job_plan;
    const std::string column = bracket_escaped(job.job_column);
    line(out, k8, "INSERT INTO #candidate_job_ids (ID)");
    line(out, k8, fmt::format("SELECT DISTINCT period.[{}]", column));
    line(out, k8, fmt::format("FROM {} period", qualify(job.period.schema_name, job.period.table_name)));
    line(out, k8,
         fmt::format("JOIN #delete_scope scope ON scope.object_id = {} AND scope.id = period.ID",
                     job.period_scope_object_id));
    line(out, k8, fmt::format("WHERE period.[{}] IS NOT NULL;", column));
    out += "\n";
  }
  emit_precomputed_dynamic_delete_sql(out, plan, in.delete_batch_size, in.streaming, in.descendant_threshold);
  out += "\n";
  emit_rule_fragments(out, rules, FragmentPhase::after_dynamic_delete);
  emit_handled_survivor_checks(out, plan);
  out += "\n";
  emit_survivor_stop(
      out, k8, "Handled delete branches left survivor rows in scope. Extend the rules before deleting the root entity.",
      in.streaming);
  out += "\n";
  emit_rule_fragments(out, rules, FragmentPhase::before_root_delete);
  emit_heavy_or_plain_delete(out, k8, in, in.qualified_root, "#root_ids");
  if (in.job_plan != nullptr) emit_orphan_jobs(out, in, *in.job_plan);
  line(out, k8, "DELETE pending FROM #pending_root_ids pending JOIN #root_ids batch ON batch.ID = pending.ID;");
  line(out, k4, "END;");
}

}  // namespace velmora::database::generator
