/*
 * Derives from the snapshot how a policy period root connects to its job and policy tables, and
 * what to delete around them. Both builders share one gate and one link search, then pair the
 * parent table with a dynamic delete plan. The policy builder also writes two pending-ID
 * statements that split the periods by whether the link column is NULL: one yields policy IDs, the
 * other period IDs. An empty result means no plan could be derived, and the caller decides whether
 * that is an error.
 */
#include "database/generator/root_plans.hpp"

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;

// Rows with no WrittenDate are aged by CreateTime, as in COALESCE(root.[WrittenDate],
// root.[CreateTime]). Other columns are used as they are, so a NULL there matches neither side of
// a cutoff comparison.
std::string timestamp_expression(std::string_view alias, std::string_view column) {
  const std::string ts = bracket_escaped(column);
  if (ascii_iequals(column, "WrittenDate")) return fmt::format("COALESCE({}.[{}], {}.[CreateTime])", alias, ts, alias);
  return fmt::format("{}.[{}]", alias, ts);
}

bool holds_timestamp(const EntityMetadata& e, std::string_view name) {
  for (const auto& c : e.timestamp_columns) {
    if (ascii_iequals(c, name)) return true;
  }
  return false;
}

// Every value lands inside an N'...' literal: quotes doubled after the bracket doubling.
std::string keep_latest_ranking(const std::string& pi, const std::string& bu, const std::string& period,
                                const std::string& col, const std::string& order, const std::string& inner) {
  // For a column named x]y'z, col arrives as x]]y'z and leaves as x]]y''z. The inner statement is
  // doubled once as a whole, so it must arrive without quote doubling of its own. It also has to
  // be a single statement, since a CTE reaches just the one that follows it.
  const std::string q_pi = quote_escaped(pi);
  const std::string q_bu = quote_escaped(bu);
  const std::string q_period = quote_escaped(period);
  const std::string q_col = quote_escaped(col);
  const std::string q_bucol = "BusinessUnit";
  const std::string q_order = quote_escaped(order);
  const std::string q_inner = quote_escaped(inner);
  // The query is dynamic because column names are settled on the server with COL_LENGTH, and a
  // static query naming an absent column would fail. RAISERROR at severity 16 does not end the
  // batch, so the insert sits in the last ELSE and is skipped after a failed check. The text
  // assigns @sql, which must be declared earlier in the script.
  return fmt::format(
      "IF COL_LENGTH(N'{pi}', N'BranchID') IS NULL AND COL_LENGTH(N'{pi}', N'Branch') IS NULL BEGIN RAISERROR "
      "(N'Unable to derive PolicyInfoDetails branch column for keep-latest-per-business-unit cleanup.', 16, 1); END "
      "ELSE IF COL_LENGTH(N'{bu}', N'PolicyInfoDetails') IS NULL AND COL_LENGTH(N'{bu}', N'PolicyInfoDetailsID') IS "
      "NULL BEGIN RAISERROR (N'Unable to derive BrenwickDetails -> PolicyInfoDetails column for "
      "keep-latest-per-business-unit cleanup.', 16, 1); END ELSE IF COL_LENGTH(N'{bu}', N'BranchID') IS NULL AND "
      "COL_LENGTH(N'{bu}', N'Branch') IS NULL BEGIN RAISERROR (N'Unable to derive BrenwickDetails branch column for "
      "keep-latest-per-business-unit cleanup.', 16, 1); END ELSE BEGIN SET @sql = N'WITH "
      "ranked_business_unit_survivors AS (SELECT root.ID AS PeriodID, root.[{col}] AS PolicyID, bu.[{bucol}] AS "
      "BusinessUnitID, ROW_NUMBER() OVER (PARTITION BY bu.[{bucol}] ORDER BY CASE WHEN root.[{order}] IS NULL THEN "
      "1 ELSE 0 END, root.[{order}] DESC, root.ID DESC) AS survivor_rank FROM {period} root JOIN {pi} pi ON pi.' + "
      "QUOTENAME(CASE WHEN COL_LENGTH(N'{pi}', N'BranchID') IS NOT NULL THEN N'BranchID' ELSE N'Branch' END) + N' = "
      "root.ID JOIN {bu} bu ON bu.' + QUOTENAME(CASE WHEN COL_LENGTH(N'{bu}', N'PolicyInfoDetails') IS NOT NULL THEN "
      "N'PolicyInfoDetails' ELSE N'PolicyInfoDetailsID' END) + N' = pi.' + QUOTENAME(CASE WHEN COL_LENGTH(N'{bu}', "
      "N'PolicyInfoDetails') IS NOT NULL AND COL_LENGTH(N'{pi}', N'FixedID') IS NOT NULL THEN N'FixedID' ELSE N'ID' "
      "END) + N' AND bu.' + QUOTENAME(CASE WHEN COL_LENGTH(N'{bu}', N'BranchID') IS NOT NULL THEN N'BranchID' ELSE "
      "N'Branch' END) + N' = root.ID WHERE bu.[{bucol}] IS NOT NULL) {inner}'; EXEC sp_executesql @sql; END;",
      fmt::arg("pi", q_pi), fmt::arg("bu", q_bu), fmt::arg("period", q_period), fmt::arg("col", q_col),
      fmt::arg("bucol", q_bucol), fmt::arg("order", q_order), fmt::arg("inner", q_inner));
}

}  // namespace

const SnapshotForeignKey* find_period_parent_link(const DatabaseSchemaSnapshot& snapshot, const SqlTableTarget& root,
                                                  std::string_view parent) {
  const std::string id_column = fmt::format("{}id", parent);
  // Each pass covers the whole key list before the match is relaxed: for policy, a PolicyID column
  // wins, then Policy, then any column. Within a pass the first key in snapshot order is taken.
  for (int pass = 1; pass <= 3; ++pass) {
    for (const auto& key : snapshot.foreign_keys) {
      if (!ascii_iequals(key.child_schema, root.schema_name) || !ascii_iequals(key.child_table, root.table_name) ||
          !ascii_iequals(key.parent_column, "ID") || !matches_logical_table_name(key.parent_table, parent)) {
        continue;
      }
      if (pass == 1 && !ascii_iequals(key.child_column, id_column)) continue;
      if (pass == 2 && !ascii_iequals(key.child_column, parent)) continue;
      return &key;
    }
  }
  return nullptr;
}

std::optional<JobRootCleanupPlan> build_job_root_cleanup_plan(const EntityMetadata& root_entity,
                                                              const SqlTableTarget& root,
                                                              const DatabaseSchemaSnapshot& snapshot) {
  if (!is_policy_period_root(root_entity, root.table_name) || snapshot.foreign_keys.empty()) return std::nullopt;
  const SnapshotForeignKey* link = find_period_parent_link(snapshot, root, "job");
  if (link == nullptr) return std::nullopt;
  // Without the parent's table entry there is no target to build a delete plan for.
  const SnapshotTable* job = first_table_with_id(snapshot, link->parent_object_id);
  if (job == nullptr) return std::nullopt;
  return JobRootCleanupPlan{root, link->child_column, SqlTableTarget::of(*job),
                            build_dynamic_delete_plan(snapshot, job->object_id), root.object_id};
}

std::optional<PolicyRootCleanupPlan> build_policy_root_cleanup_plan(
    const EntityMetadata& root_entity, const SqlTableTarget& root, const DatabaseSchemaSnapshot& snapshot,
    std::string_view root_timestamp_column, std::string_view cutoff_expression, PolicyRootSelection selection) {
  if (!is_policy_period_root(root_entity, root.table_name) || snapshot.foreign_keys.empty()) return std::nullopt;
  const SnapshotForeignKey* link = find_period_parent_link(snapshot, root, "policy");
  if (link == nullptr) return std::nullopt;
  const SnapshotTable* policy = first_table_with_id(snapshot, link->parent_object_id);
  if (policy == nullptr) return std::nullopt;

  const std::string period = qualify(root.schema_name, root.table_name);
  const std::string col = bracket_escaped(link->child_column);
  const std::string r = timestamp_expression("root", root_timestamp_column);
  const std::string k = timestamp_expression("keep", root_timestamp_column);
  const std::string_view cutoff = cutoff_expression;
  // Both statements start empty and feed separate loops, so a new selection mode must fill both.
  PolicyRootCleanupPlan plan{SqlTableTarget::of(*policy), "", "",
                             build_dynamic_delete_plan(snapshot, policy->object_id)};
  switch (selection) {
    // A family goes when it has a period before the cutoff and none at or after it. With periods
    // in March and June and a cutoff of 1 May, the June one keeps the whole policy, and so would
    // one exactly on the cutoff. DISTINCT is needed because periods can share a policy and the
    // pending table's key rejects repeats.
    case PolicyRootSelection::Cutoff:
      plan.pending_policy_sql = fmt::format(
          "INSERT INTO #pending_root_ids (ID) SELECT DISTINCT root.[{col}] FROM {period} root WHERE root.[{col}] IS "
          "NOT NULL AND {r} < {cutoff} AND NOT EXISTS (SELECT 1 FROM {period} keep WHERE keep.[{col}] = root.[{col}] "
          "AND {k} >= {cutoff});",
          fmt::arg("col", col), fmt::arg("period", period), fmt::arg("r", r), fmt::arg("k", k),
          fmt::arg("cutoff", cutoff));
      plan.pending_period_sql = fmt::format(
          "INSERT INTO #pending_root_ids (ID) SELECT root.ID FROM {} root WHERE root.[{}] IS NULL AND {} < {};", period,
          col, r, cutoff);
      break;
    case PolicyRootSelection::FullFamily:
      plan.pending_policy_sql = fmt::format(
          "INSERT INTO #pending_root_ids (ID) SELECT DISTINCT root.[{0}] FROM {1} root WHERE root.[{0}] IS NOT NULL;",
          col, period);
      plan.pending_period_sql = fmt::format(
          "INSERT INTO #pending_root_ids (ID) SELECT root.ID FROM {} root WHERE root.[{}] IS NULL;", period, col);
      break;
    case PolicyRootSelection::KeepLatestPerBusinessUnit: {
      // The ranking joins both tables, so if either is not found no plan is returned and the
      // renderer rejects the mode.
      auto pi = resolve_table(snapshot, "policyinfodetails_ext", root.schema_name);
      auto bu = resolve_table(snapshot, "brenwickdetails_ext", root.schema_name);
      if (!pi || !bu) return std::nullopt;
      const std::string q_pi = qualify(pi->schema_name, pi->table_name);
      const std::string q_bu = qualify(bu->schema_name, bu->table_name);
      // The ranking ignores the root timestamp column. CreateDate is used when the entity lists it
      // but not CreateTime; with neither listed, CreateTime is still the choice.
      const std::string order = holds_timestamp(root_entity, "CreateTime")   ? "CreateTime"
                                : holds_timestamp(root_entity, "CreateDate") ? "CreateDate"
                                                                             : "CreateTime";
      // One surviving period spares its whole policy. If unit 7 has period 10 of policy 5 from
      // 2020 and period 11 of policy 6 from 2023, period 11 ranks first: policy 6 stays, and
      // policy 5 is selected unless one of its periods leads another unit. NULL dates rank last,
      // and equal dates go to the higher ID.
      const std::string policy_inner = fmt::format(
          "INSERT INTO #pending_root_ids (ID) SELECT DISTINCT root.[{0}] FROM {1} root WHERE root.[{0}] IS NOT NULL "
          "AND NOT EXISTS (SELECT 1 FROM ranked_business_unit_survivors keep WHERE keep.survivor_rank = 1 AND "
          "keep.PolicyID = root.[{0}]);",
          col, period);
      // Survival is per period here, since there is no policy to match on. The ranking itself
      // still covers periods with and without a policy.
      const std::string period_inner = fmt::format(
          "INSERT INTO #pending_root_ids (ID) SELECT root.ID FROM {} root WHERE root.[{}] IS NULL AND NOT EXISTS "
          "(SELECT 1 FROM ranked_business_unit_survivors keep WHERE keep.survivor_rank = 1 AND keep.PeriodID = "
          "root.ID);",
          period, col);
      plan.pending_policy_sql = keep_latest_ranking(q_pi, q_bu, period, col, order, policy_inner);
      plan.pending_period_sql = keep_latest_ranking(q_pi, q_bu, period, col, order, period_inner);
      break;
    }
  }
  return plan;
}

}  // namespace velmora::database::generator
