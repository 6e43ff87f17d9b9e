/*
 * Builds the one-time index rebuild script and writes it to disk. It loads the project report,
 * rules and schema snapshot, chooses target tables, then has the maintenance and shrink writers
 * append to one string. Targets are either every snapshot table or the root with the tables its
 * policy, job and effective-dated plans name. Those plans only supply table names here; none of
 * their deletes reach the script. Any failing step returns its error before the script is written.
 */
#include "database/generator/index_maintenance_script.hpp"

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/index_maintenance.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "project/zedorizid_project.hpp"

namespace velmora::database::generator {

// Merges the tables of all plans into one list without repeats. Call order decides only which
// spelling survives for a shared object id, because the list is sorted at the end. Null plans and
// an absent second table add nothing.
std::vector<SqlTableTarget> collect_cleanup_index_maintenance_targets(
    const SqlTableTarget& first, const std::optional<SqlTableTarget>& second, const JobRootCleanupPlan* job_plan,
    const EffDatedOrphanCleanupPlan* effdated_plan, const std::set<std::int32_t>& confirmed_effdated) {
  IndexTargetSet set;
  const auto add = [&set](const SqlTableTarget& t) {
    insert_index_target(set, t.object_id, t.schema_name, t.table_name);
  };
  add(first);
  if (second) add(*second);
  if (job_plan != nullptr) {
    add(job_plan->period);
    add(job_plan->job);
  }
  // Effective-dated tables count only if their object id is confirmed, so an empty set makes the
  // walk pointless.
  if (effdated_plan != nullptr && !confirmed_effdated.empty()) {
    for (const auto& root : effdated_plan->roots) {
      if (confirmed_effdated.contains(root.table.object_id)) add(root.table);
      // Both lists are read because tables caught in foreign-key cycles are kept apart from the
      // ordered deletes, yet need their indexes rebuilt too.
      for (const auto* list : {&root.delete_plan.delete_entries, &root.delete_plan.cycle_candidates}) {
        for (const auto& entry : *list) {
          if (confirmed_effdated.contains(entry.object_id)) {
            insert_index_target(set, entry.object_id, entry.schema_name, entry.table_name);
          }
        }
      }
    }
  }
  return index_target_list(set);
}

Result<CleanupSqlGeneratorReport> build_generated_cleanup_index_maintenance_sql(
    const CleanupIndexMaintenanceSqlGeneratorRequest& request) {
  const CleanupSqlGeneratorRequest& g = request.base;
  // The values are positional and must follow the field order of IndexMaintenanceOptions. The two
  // fixed true values are the oversized-table rule and the forced compression, which apply even
  // when the request asks for no compression.
  const IndexMaintenanceOptions options{request.rebuild_min_used_mb.value_or(256),
                                        request.rebuild_min_fragmentation_percent.value_or(20),
                                        request.rebuild_skip_recent_hours.value_or(24),
                                        true,
                                        request.compression,
                                        true};
  const DatabaseOptimizationReport report = TRY(build_report(project::ZedorizidProject(g.project_root)));
  const LoadedRules rules = TRY(load_discovered_rules(g.project_root, g.rules));
  const SnapshotLoadResult loaded = TRY(load_or_collect_snapshot(g, report.runtime));
  // The snapshot is saved before any target is chosen, so it remains on disk even if a later step
  // fails.
  if (g.snapshot_output) TRY(write_snapshot_output(g.project_root, *g.snapshot_output, loaded.snapshot()));

  std::vector<SqlTableTarget> targets;
  std::string root_text;
  std::optional<std::string> mode_warning;
  if (request.all_tables) {
    // This mode resolves no root entity, so the input check gets a null root and the requested
    // root name plays no part.
    TRY(refuse_unsafe_inputs(loaded.snapshot(), rules.rules, report.runtime, nullptr, std::nullopt));
    IndexTargetSet set;
    for (const auto& t : loaded.snapshot().tables) insert_index_target(set, t.object_id, t.schema_name, t.table_name);
    targets = index_target_list(set);
    root_text = "all tables";
    mode_warning =
        "cleanup index maintenance all_tables mode rebuilds every table in the snapshot; ZE7 tables still receive "
        "forced page compression.";
  } else {
    const auto& catalog = report.metadata.entities;
    // Passing false means the root must expose one of the preferred timestamps, as this request
    // has no override to offer.
    const EntityMetadata root = TRY(resolve_root_entity(catalog, g.root_entity, false));
    const SnapshotTable root_table = TRY(resolve_table(loaded.snapshot(), root.table, rules.rules.schema_name));
    const std::string timestamp = TRY(preferred_root_timestamp(root, std::nullopt));
    // The check waits until the root is resolved because it takes the root as an argument.
    TRY(refuse_unsafe_inputs(loaded.snapshot(), rules.rules, report.runtime, &root, std::nullopt));
    const std::string cutoff = render_cutoff_expression(report.runtime.db_type, RetentionWindow::months(6));
    const SqlTableTarget target = SqlTableTarget::of(root_table);
    const auto job_plan = build_job_root_cleanup_plan(root, target, loaded.snapshot());
    // The timestamp and six-month cutoff are needed to build this plan, but only its policy table
    // is used below.
    const auto policy_plan =
        build_policy_root_cleanup_plan(root, target, loaded.snapshot(), timestamp, cutoff, PolicyRootSelection::Cutoff);
    const auto effdated_plan = build_effdated_orphan_cleanup_plan(catalog, root, target, loaded.snapshot());
    const auto confirmed = collect_effdated_index_target_object_ids(catalog, loaded.snapshot(), rules.rules.schema_name);
    // With a policy plan the policy table comes first and the root second; without one the root is
    // the first target. The pointers refer to local optionals, which outlive the call.
    targets = collect_cleanup_index_maintenance_targets(
        policy_plan ? policy_plan->policy : target, policy_plan ? std::optional<SqlTableTarget>(target) : std::nullopt,
        job_plan ? &*job_plan : nullptr, effdated_plan ? &*effdated_plan : nullptr, confirmed);
    root_text = fmt::format("{}.{}", root_table.schema_name, root_table.table_name);
    if (g.cleanup_unused_accounts || g.cleanup_unused_organizations || g.cleanup_unused_users) {
      mode_warning =
          "cleanup index maintenance scope is limited to Policy/PolicyPeriod/Job and metadata-confirmed effdated "
          "tables; unused account/organization/user flags do not widen rebuild targets.";
    }
  }
  // Only an all-tables run on a snapshot without tables gets here, since the other mode adds at
  // least its first target.
  if (targets.empty()) return VelmoraError::NotApplicable{"no cleanup index maintenance targets were discovered"};

  std::string script =
      "-- Generated by Velmora\n-- One-time cleanup index rebuild\nSET NOCOUNT ON;\nSET XACT_ABORT ON;\n";
  // One declaration serves both stages, which assign and execute the same variable; it must
  // precede them.
  script += "\nDECLARE @sql nvarchar(max);\n\n";
  emit_index_maintenance_stage(script, targets, options);
  script += "\n-- post-rebuild database shrink (used + 3 GB reserve)\n";
  // The shrink comes last because a rebuild writes a new copy of the index and frees the old
  // pages, so used space is settled only afterwards.
  emit_database_shrink_stage(script);

  // Without an explicit path the name reflects the mode: all tables with compression gives
  // cleanup_index_rebuild_all_tables_compression.sql in the project root. Runs in different modes
  // thus do not overwrite each other.
  const std::filesystem::path output =
      g.output ? *g.output
               : g.project_root / fmt::format("cleanup_index_rebuild{}{}.sql", request.all_tables ? "_all_tables" : "",
                                              request.compression ? "_compression" : "");
  CleanupSqlGeneratorReport result;
  result.output_path = TRY(write_generated_script(g.project_root, output, script));
  result.root_table = root_text;
  result.snapshot_source = loaded.source;
  result.rules_source = rules.source;
  // Warnings keep the order in which they arose: project report, snapshot loading, then mode.
  result.warnings = report.warnings;
  result.warnings.insert(result.warnings.end(), loaded.warnings.begin(), loaded.warnings.end());
  if (mode_warning) result.warnings.push_back(*mode_warning);
  return result;
}

// A build error returns at once, so the report is printed only for a script that was written.
Status generate_cleanup_index_maintenance_sql(CleanupIndexMaintenanceSqlGeneratorRequest request) {
  const CleanupSqlGeneratorReport report = TRY(build_generated_cleanup_index_maintenance_sql(request));
  print_generator_report("Generated cleanup index maintenance SQL", report);
  return ok();
}

}  // namespace velmora::database::generator
