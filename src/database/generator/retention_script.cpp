/*
 * Turns loaded metadata, snapshot and rules into one T-SQL text. The delete plans are derived
 * first, then the script is appended in execution order. A policy plan gives two loops, one over
 * policies and one over periods without a policy; its absence gives a single loop over the root
 * table. The plans also decide which temporary tables are created, so plan selection has to be
 * finished before the first line is emitted. Both loops share those tables, the declared variables
 * and the batch settings.
 */
#include "database/generator/retention_script.hpp"

#include <array>

#include <fmt/format.h>

#include "database/generator/cleanup_loop.hpp"
#include "database/generator/index_maintenance.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/root_plans.hpp"
#include "database/generator/statements.hpp"
#include "database/generator/unused_passes.hpp"

namespace velmora::database::generator {
namespace {

// The values index kTempNames and the present flags, and their order is the order in which tables
// are dropped and created. A new table needs an entry at the same position in both lists, before
// temp_table_count; a forgotten name would shift those after it and leave an empty one at the end.
enum TempTable : std::size_t {
  pending_root_ids,
  root_ids,
  delete_scope,
  fk_edges,
  dynamic_tables,
  handled_tables,
  exclude_tables,
  handled_survivors,
  candidate_job_ids,
  orphan_job_ids,
  unused_user_pending_ids,
  unused_user_root_ids,
  unused_account_pending_ids,
  unused_account_root_ids,
  unused_organization_pending_ids,
  unused_organization_root_ids,
  temp_table_count,
};

constexpr std::array<std::string_view, temp_table_count> kTempNames = {
    "#pending_root_ids",
    "#root_ids",
    "#delete_scope",
    "#fk_edges",
    "#dynamic_tables",
    "#handled_tables",
    "#exclude_tables",
    "#handled_survivors",
    "#candidate_job_ids",
    "#orphan_job_ids",
    "#unused_user_pending_ids",
    "#unused_user_root_ids",
    "#unused_account_pending_ids",
    "#unused_account_root_ids",
    "#unused_organization_pending_ids",
    "#unused_organization_root_ids",
};

std::string create_line(std::size_t table) {
  switch (table) {
    case delete_scope:
      return "CREATE TABLE #delete_scope (object_id int NOT NULL, id decimal(38, 0) NOT NULL, depth int NOT NULL, "
             "PRIMARY KEY CLUSTERED (object_id, id));";
    case fk_edges:
      return "CREATE TABLE #fk_edges (child_object_id int NOT NULL, parent_object_id int NOT NULL, child_schema "
             "sysname NOT NULL, child_table sysname NOT NULL, child_fk_column sysname NOT NULL, CONSTRAINT "
             "PK_fk_edges PRIMARY KEY CLUSTERED (child_object_id, parent_object_id, child_fk_column));";
    case dynamic_tables:
      return "CREATE TABLE #dynamic_tables (object_id int NOT NULL PRIMARY KEY, max_depth int NOT NULL, schema_name "
             "sysname NOT NULL, table_name sysname NOT NULL);";
    case handled_tables:
    case exclude_tables:
    case handled_survivors:
      return fmt::format("CREATE TABLE {} (table_name sysname NOT NULL PRIMARY KEY);", kTempNames[table]);
    // Covers the plain ID lists. Their primary key rejects duplicates, so statements that fill
    // them must produce distinct IDs. A new table with other columns needs its own case, or it
    // would get this single-column shape.
    default:
      return fmt::format("CREATE TABLE {} (ID decimal(38, 0) NOT NULL PRIMARY KEY);", kTempNames[table]);
  }
}

const SnapshotForeignKey* policy_link(const RetentionScriptInputs& in) {
  if (!is_policy_period_root(*in.root_entity, in.root.table_name) || in.snapshot->foreign_keys.empty()) return nullptr;
  return find_period_parent_link(*in.snapshot, in.root, "policy");
}

// Used when there is no policy plan. The link branch is still reachable then: the key may exist
// while the policy table itself is absent from the snapshot's tables.
std::string root_side_pending_statement(const RetentionScriptInputs& in, const std::string& qualified_root,
                                        const std::string& cutoff) {
  const std::string ts = qualify_column("root", in.root_timestamp_column);
  std::string statement;
  if (const SnapshotForeignKey* link = policy_link(in)) {
    const std::string& l = link->child_column;
    // An old period is held back while another period of the same policy is at or after the
    // cutoff. If policy 5 has one period before it and one after, neither is selected. A period
    // with a NULL link goes by its own date.
    statement = fmt::format(
        "INSERT INTO #root_ids (ID) SELECT root.ID FROM {} root WHERE {} < {} AND ({} IS NULL OR NOT EXISTS (SELECT 1 "
        "FROM {} recent WHERE {} = {} AND {} >= {}));",
        qualified_root, ts, cutoff, qualify_column("root", l), qualified_root, qualify_column("recent", l),
        qualify_column("root", l), qualify_column("recent", in.root_timestamp_column), cutoff);
  } else {
    statement = fmt::format("INSERT INTO #root_ids (ID) SELECT root.ID FROM {} root WHERE {} < {};", qualified_root, ts,
                            cutoff);
  }
  // Redirects the insert into #pending_root_ids, the list that the loop's pending SQL fills. The
  // scan reads the original statement and resumes after each match, so replaced text is not
  // searched again.
  std::string out;
  constexpr std::string_view from = "#root_ids";
  std::size_t start = 0;
  for (std::size_t at; (at = statement.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(statement, start, at - start);
    out += "#pending_root_ids";
  }
  out.append(statement, start);
  return out;
}

// The target column is a primary key, so a repeated name would fail the insert. Names are first
// reduced ignoring case, and NOT EXISTS then skips those the server's collation treats as equal.
void emit_named_inserts(std::string& out, const std::vector<std::string>& names, std::string_view table) {
  const auto kept = dedupe_case_insensitive(names);
  for (const auto& name : kept) {
    const std::string value = sql_string(name);
    out += fmt::format(
        "INSERT INTO {0} (table_name) SELECT {1} WHERE NOT EXISTS (SELECT 1 FROM {0} WHERE table_name = "
        "{1});\n",
        table, value);
  }
  if (!names.empty()) out += "\n";
}

bool has_cycles(const DynamicDeletePlan& plan) { return !plan.cycle_candidates.empty(); }

}  // namespace

Result<std::string> render_generated_sql(const RetentionScriptInputs& in) {
  const std::string cutoff = render_cutoff_expression(in.runtime->db_type, in.retention);
  const std::string qualified_root = qualify(in.root.schema_name, in.root.table_name);
  const DynamicDeletePlan root_plan = build_dynamic_delete_plan(*in.snapshot, in.root.object_id);
  const auto job_plan = build_job_root_cleanup_plan(*in.root_entity, in.root, *in.snapshot);

  // Separates not requested from not possible: an unwanted pass yields an empty optional, while a
  // wanted one without a plan stops generation instead of being left out of the script unnoticed.
  const auto derive = [&](UnusedEntityKind kind, bool wanted, std::string_view what,
                          std::string_view noun) -> Result<std::optional<UnusedCleanupPlan>> {
    if (!wanted) return std::optional<UnusedCleanupPlan>();
    auto plan = derive_unused_cleanup_plan(kind, *in.catalog, *in.snapshot, in.rules->schema_name);
    if (!plan) {
      return VelmoraError::message(
          fmt::format("unused-{} cleanup was requested, but no safe {} cleanup plan could be derived", what, noun));
    }
    return plan;
  };
  const auto account_plan = TRY(derive(UnusedEntityKind::Account, in.cleanup_unused_accounts, "account", "account"));
  const auto organization_plan =
      TRY(derive(UnusedEntityKind::Organization, in.cleanup_unused_organizations, "organization", "organization"));
  const auto user_plan = TRY(derive(UnusedEntityKind::User, in.cleanup_unused_users, "user", "user"));

  // Keep-latest is tested first, so it wins when both family flags are set.
  const PolicyRootSelection selection = in.full_policy_family_keep_latest_per_business_unit
                                            ? PolicyRootSelection::KeepLatestPerBusinessUnit
                                        : in.full_policy_family_cleanup ? PolicyRootSelection::FullFamily
                                                                        : PolicyRootSelection::Cutoff;
  const auto policy_plan = build_policy_root_cleanup_plan(*in.root_entity, in.root, *in.snapshot,
                                                          in.root_timestamp_column, cutoff, selection);
  // In cutoff mode a missing plan is acceptable and the root loop takes over. Here that would swap
  // the requested family selection for a cutoff one, so generation stops.
  if ((in.full_policy_family_cleanup || in.full_policy_family_keep_latest_per_business_unit) && !policy_plan) {
    return VelmoraError::NotApplicable{
        "full policy-family cleanup mode requires a PolicyPeriod root with a derivable Policy family plan"};
  }

  std::vector<std::string> table_names;
  for (const auto& t : in.snapshot->tables) table_names.push_back(t.table_name);
  const std::set<std::string> snapshot_tables = snapshot_table_name_set(table_names);

  const std::string policy_table =
      policy_plan ? qualify(policy_plan->policy.schema_name, policy_plan->policy.table_name) : std::string();
  // Fragments see the policy table as their root table when the main loop runs over policies,
  // while the entity and timestamp column still describe the period. The context holds a pointer
  // to the local snapshot_tables, so it must not outlive this function.
  RuleFragmentContext main_rules{in.rules,
                                 &snapshot_tables,
                                 in.runtime,
                                 in.root_entity,
                                 policy_plan ? policy_table : qualified_root,
                                 in.root_timestamp_column,
                                 cutoff};
  RuleFragmentContext fallback_rules = main_rules;
  fallback_rules.qualified_root_table = qualified_root;
  TRY(check_fragment_placeholders(main_rules));

  IndexTargetSet targets;
  insert_index_target(targets, in.root.object_id, in.root.schema_name, in.root.table_name);
  if (policy_plan) {
    insert_index_target(targets, policy_plan->policy.object_id, policy_plan->policy.schema_name,
                        policy_plan->policy.table_name);
  }
  if (job_plan)
    insert_index_target(targets, job_plan->job.object_id, job_plan->job.schema_name, job_plan->job.table_name);
  const IndexMaintenanceOptions index_options{256, 20, 24, false, true, false};

  const DynamicDeletePlan& main_plan = policy_plan ? policy_plan->policy_plan : root_plan;
  // A cyclic plan that may run has to be counted here, since #fk_edges and #dynamic_tables are
  // created on this flag alone. The root plan counts beside the main one because the fallback loop
  // uses it. One cyclic job plan is enough to create both tables.
  const bool dynamic = has_cycles(main_plan) || has_cycles(root_plan) || (job_plan && has_cycles(job_plan->job_plan)) ||
                       (account_plan && has_cycles(account_plan->dynamic_plan)) ||
                       (organization_plan && has_cycles(organization_plan->dynamic_plan)) ||
                       (user_plan && has_cycles(user_plan->dynamic_plan));
  std::array<bool, temp_table_count> present{};
  present[pending_root_ids] = present[root_ids] = present[delete_scope] = true;
  present[fk_edges] = present[dynamic_tables] = dynamic;
  present[handled_tables] = present[exclude_tables] = present[handled_survivors] = true;
  present[candidate_job_ids] = present[orphan_job_ids] = job_plan.has_value();
  present[unused_user_pending_ids] = present[unused_user_root_ids] = user_plan.has_value();
  present[unused_account_pending_ids] = present[unused_account_root_ids] = account_plan.has_value();
  present[unused_organization_pending_ids] = present[unused_organization_root_ids] = organization_plan.has_value();

  const bool streaming = in.transaction_mode == CleanupSqlTransactionMode::streaming;
  std::string out;
  out += "-- Generated by Velmora\n";
  if (policy_plan) {
    out += fmt::format("-- Root entity: Policy family ({}) derived from {} retention\n", policy_table,
                       in.root_entity->name);
  } else {
    out += fmt::format("-- Root entity: {} ({})\n", in.root_entity->name, qualified_root);
  }
  // XACT_ABORT makes a run-time error roll back the open transaction, so in atomic mode a failed
  // delete also undoes the deletes before it.
  out += "SET NOCOUNT ON;\nSET XACT_ABORT ON;\n\n";
  // Dropping leftovers first lets the script run again in a session that still holds the tables of
  // an earlier run.
  for (std::size_t t = 0; t < temp_table_count; ++t) {
    if (present[t]) {
      out += fmt::format("IF OBJECT_ID('tempdb..{0}') IS NOT NULL DROP TABLE {0};\n", kTempNames[t]);
    }
  }
  out += "\n";
  for (std::size_t t = 0; t < temp_table_count; ++t) {
    if (present[t]) out += create_line(t) + "\n";
  }
  out += "\n";
  emit_named_inserts(out, in.rules->handled_tables, "#handled_tables");
  emit_named_inserts(out, in.rules->protected_tables, "#exclude_tables");
  // Atomic mode puts the loops and unused passes into one transaction. In streaming mode this
  // frame is absent and the emitters are given the mode instead. The name lists are filled before
  // it opens, so a rollback does not empty them.
  if (!streaming) out += "BEGIN TRAN;\n\n";
  emit_common_declarations(out, true);
  // Declared here because the loop may be emitted twice, and a second DECLARE of the same variable
  // in a batch is an error.
  if (in.heavy_root_threshold) {
    line(out, "    ", "DECLARE @root_pending_count bigint;");
    line(out, "    ", "DECLARE @use_heavy_root bit;");
  }
  if (in.descendant_threshold) line(out, "    ", "DECLARE @descendant_scope_count bigint;");
  line(out, "    ", "DECLARE @survivor_count int;");
  out += "\n";

  CleanupLoopInputs loop;
  loop.rules = &main_rules;
  loop.delete_batch_size = in.delete_batch_size;
  loop.root_batch_size = in.root_batch_size;
  loop.streaming = streaming;
  loop.job_plan = job_plan ? &*job_plan : nullptr;
  loop.heavy_root_threshold = in.heavy_root_threshold;
  loop.descendant_threshold = in.descendant_threshold;
  if (policy_plan) {
    loop.qualified_root = policy_table;
    loop.root = policy_plan->policy;
    loop.root_plan = &policy_plan->policy_plan;
    loop.pending_root_sql = policy_plan->pending_policy_sql;
  } else {
    loop.qualified_root = qualified_root;
    loop.root = in.root;
    loop.root_plan = &root_plan;
    loop.pending_root_sql = root_side_pending_statement(in, qualified_root, cutoff);
  }
  emit_cleanup_loop(out, loop);
  if (policy_plan) {
    out += "\n";
    line(out, "    ", "-- fallback cleanup for standalone PolicyPeriod rows without PolicyID");
    // The copy keeps batch sizes, thresholds, job plan and mode. The fields that describe the root
    // must be replaced together, or period IDs would be paired with the policy table's delete
    // plan.
    CleanupLoopInputs fallback = loop;
    fallback.rules = &fallback_rules;
    fallback.qualified_root = qualified_root;
    fallback.root = in.root;
    fallback.root_plan = &root_plan;
    fallback.pending_root_sql = policy_plan->pending_period_sql;
    emit_cleanup_loop(out, fallback);
  }
  const UnusedPassOptions pass{in.delete_batch_size, in.root_batch_size, in.transaction_mode, in.descendant_threshold};
  if (account_plan) {
    out += "\n";
    line(out, "    ", "-- optional unused Account cleanup");
    emit_unused_account_cleanup_pass(out, *account_plan, pass);
  }
  if (organization_plan) {
    out += "\n";
    line(out, "    ", "-- optional unused Organization cleanup");
    emit_unused_organization_cleanup_pass(out, *organization_plan, pass);
  }
  if (user_plan) {
    out += "\n";
    line(out, "    ", "-- optional unused User cleanup");
    emit_unused_user_cleanup_pass(out, *user_plan, pass);
  }
  // Index work and the shrink stay outside the atomic transaction, so a failure there cannot undo
  // the committed deletes.
  if (!streaming) out += "COMMIT;\n";
  out += "\n-- post-cleanup core index rebuild\n";
  emit_index_maintenance_stage(out, index_target_list(targets), index_options);
  if (in.shrink_database_at_end) {
    out += "\n-- optional database shrink\n";
    emit_database_shrink_stage(out);
  }
  return out;
}

}  // namespace velmora::database::generator
