#include "database/generator/unused_contact.hpp"

#include <set>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/index_maintenance.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/relation_keys.hpp"
#include "database/generator/script_inputs.hpp"
#include "database/generator/statements.hpp"
#include "project/zedorizid_project.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;

constexpr std::string_view kContactPlanFailure =
    "unused-contact cleanup was requested, but no safe contact cleanup plan could be derived";
constexpr std::string_view kContactSurvivorMessage =
    "Handled delete branches left survivor rows in unused Contact scope. Extend the rules before deleting Contacts.";

bool is_id_column(std::string_view column) { return ascii_iequals(column, "id"); }

// A satellite relation (no owner, cascade or one-to-one flag) whose entity refers only to contacts
// and whose table nothing references: its key onto the contact, or null.
const SnapshotForeignKey* satellite_key(const std::vector<EntityMetadata>& catalog, const EntityMetadata& contact,
                                        const SnapshotTable& root, const ChildRelationMetadata& relation,
                                        const DatabaseSchemaSnapshot& snapshot) {
  const auto target = merged_entity_metadata(catalog, *relation.target_entity);
  if (!target) return nullptr;
  const auto child =
      resolve_table_near(snapshot, relation.edge_table ? *relation.edge_table : target->table, root.schema_name);
  if (!child) return nullptr;
  const ForeignKeyMetadata* link = relation_link_key(*target, contact, root.table_name, relation);
  if (link == nullptr || !link->column_name) return nullptr;
  const SnapshotForeignKey* found = nullptr;
  for (const auto& k : snapshot.foreign_keys) {
    if (!k.is_disabled && k.parent_object_id == root.object_id && k.child_object_id == child->object_id &&
        is_id_column(k.parent_column) && ascii_iequals(k.child_column, *link->column_name)) {
      found = &k;
      break;
    }
  }
  if (found == nullptr) return nullptr;
  for (const auto& key : target->foreign_keys) {
    if (key.column_name && !ascii_iequals(key.target_entity, contact.name) &&
        !ascii_iequals(key.target_entity, contact.table)) {
      return nullptr;
    }
  }
  for (const auto& k : snapshot.foreign_keys) {
    if (!k.is_disabled && k.parent_object_id == found->child_object_id && is_id_column(k.parent_column)) return nullptr;
  }
  return found;
}

void contact_line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

}  // namespace

std::optional<UnusedContactCleanupPlan> derive_unused_contact_cleanup_plan(const std::vector<EntityMetadata>& entities,
                                                                           const CleanupRuleSet& rules,
                                                                           const DatabaseSchemaSnapshot& snapshot) {
  const auto contact = merged_entity_metadata(entities, "Contact");
  if (!contact) return std::nullopt;
  const auto root = resolve_table_near(snapshot, contact->table, rules.schema_name);
  if (!root) return std::nullopt;

  std::set<ReferenceKey> handled;
  for (const auto& relation : contact->child_relations) {
    const bool owned = relation.owner || relation.cascade_delete || relation.single_valued;
    if (!owned || !relation.target_entity) continue;
    if (const SnapshotForeignKey* key = resolve_relation_key(entities, *contact, *root, relation, snapshot)) {
      handled.insert(reference_key(*key));
    }
  }
  for (const auto& relation : contact->child_relations) {
    const bool owned = relation.owner || relation.cascade_delete || relation.single_valued;
    if (owned || !relation.target_entity) continue;
    if (const SnapshotForeignKey* key = satellite_key(entities, *contact, *root, relation, snapshot)) {
      handled.insert(reference_key(*key));
    }
  }

  UnusedContactCleanupPlan plan;
  plan.root = SqlTableTarget::of(*root);
  for (const auto& k : snapshot.foreign_keys) {
    if (!k.is_disabled && k.parent_object_id == root->object_id && is_id_column(k.parent_column) &&
        !handled.contains(reference_key(k))) {
      plan.blockers.push_back(k);
    }
  }
  plan.delete_plan = build_dynamic_delete_plan_from_edges(
      snapshot.tables, root->object_id,
      reachable_dynamic_edges_limited_root_children(snapshot, root->object_id, handled));

  IndexTargetSet tails;
  for (std::string_view name : {"pcx_accountexposureresuls_ext", "pcx_externalidentifier_ext"}) {
    const auto table = resolve_table_near(snapshot, name, rules.schema_name);
    if (!table) continue;
    bool qualifies = false;
    bool referenced = false;
    for (const auto& k : snapshot.foreign_keys) {
      if (k.is_disabled) continue;
      if (k.child_object_id == table->object_id && ascii_iequals(k.child_column, "account") &&
          matches_logical_table_name(k.parent_table, "account") && is_id_column(k.parent_column)) {
        qualifies = true;
      }
      if (k.parent_object_id == table->object_id) referenced = true;
    }
    if (qualifies && !referenced) insert_index_target(tails, table->object_id, table->schema_name, table->table_name);
  }
  plan.account_tail_targets = index_target_list(tails);
  return plan;
}

std::vector<SqlTableTarget> unused_contact_index_targets(const UnusedContactCleanupPlan& plan) {
  IndexTargetSet set;
  insert_index_target(set, plan.root.object_id, plan.root.schema_name, plan.root.table_name);
  for (const auto& e : plan.delete_plan.delete_entries)
    insert_index_target(set, e.object_id, e.schema_name, e.table_name);
  for (const auto& e : plan.delete_plan.cycle_candidates)
    insert_index_target(set, e.object_id, e.schema_name, e.table_name);
  for (const auto& t : plan.account_tail_targets) insert_index_target(set, t.object_id, t.schema_name, t.table_name);
  return index_target_list(set);
}

void emit_unused_contact_cleanup_pass(std::string& out, const UnusedContactCleanupPlan& plan,
                                      std::uint32_t delete_batch_size, std::uint32_t root_batch_size, bool streaming) {
  const std::string contact = qualify(plan.root);
  const bool cycles = !plan.delete_plan.cycle_candidates.empty();
  contact_line(out, "DELETE FROM #unused_contact_pending_ids;");
  contact_line(out, "DELETE FROM #unused_contact_root_ids;");
  for (std::string_view t :
       {"#unused_contact_account_refs", "#unused_contact_organization_refs", "#unused_contact_policy_contact_refs",
        "#unused_contact_person_base", "#unused_contact_company_base", "#unused_contact_person_candidates",
        "#unused_contact_company_candidates", "#unused_contact_person_company_edges",
        "#unused_contact_persons_unlocked_if_company_candidates_deleted"}) {
    out += fmt::format("DELETE FROM {};\n", t);
  }
  out += "\n";

  struct RefBlock {
    std::string_view table, column, alias, refs;
  };
  for (const RefBlock& b :
       {RefBlock{"pc_accountcontact", "Contact", "ac", "#unused_contact_account_refs"},
        RefBlock{"pc_organization", "ContactID", "org", "#unused_contact_organization_refs"},
        RefBlock{"pc_policycontactrole", "ContactDenorm", "pcr", "#unused_contact_policy_contact_refs"},
        RefBlock{"pc_policycontactrole", "PNIPerson_Ext", "pcr", "#unused_contact_policy_contact_refs"},
        RefBlock{"pc_policyperiod", "PNIContactDenorm", "pp", "#unused_contact_policy_contact_refs"}}) {
    out += fmt::format("IF OBJECT_ID(N'dbo.{0}', N'U') IS NOT NULL AND COL_LENGTH(N'dbo.{0}', N'{1}') IS NOT NULL\n",
                       b.table, b.column);
    out += "BEGIN\n";
    out += fmt::format(
        "    INSERT INTO {3} (ID) SELECT DISTINCT CONVERT(decimal(38, 0), {2}.[{1}]) FROM [dbo].[{0}] {2} WHERE "
        "{2}.[{1}] IS NOT NULL AND NOT EXISTS (SELECT 1 FROM {3} existing WHERE existing.ID = CONVERT(decimal(38, 0), "
        "{2}.[{1}]));\n",
        b.table, b.column, b.alias, b.refs);
    out += "END;\n";
  }
  out += "\n";

  const auto base = [&](std::string_view table, std::string_view codes) {
    out += fmt::format(
        "INSERT INTO {} (ID) SELECT CONVERT(decimal(38, 0), c.ID) FROM {} c JOIN [dbo].[pctl_contact] ct ON ct.ID = "
        "c.[Subtype] WHERE c.ID IS NOT NULL AND ISNULL(c.[Retired], 0) = 0 AND ct.[TYPECODE] IN ({});\n",
        table, contact, codes);
  };
  base("#unused_contact_person_base", "N'Person', N'IndemnityPerson_Ext', N'OwnershipPerson_Ext'");
  base("#unused_contact_company_base", "N'Company', N'IndemnityCompany_Ext', N'OwnershipCompany_Ext'");
  out += "\n";

  constexpr std::string_view unused_refs =
      "NOT EXISTS (SELECT 1 FROM #unused_contact_account_refs ac WHERE ac.ID = {0}.ID) AND NOT EXISTS (SELECT 1 FROM "
      "#unused_contact_organization_refs org WHERE org.ID = {0}.ID) AND NOT EXISTS (SELECT 1 FROM "
      "#unused_contact_policy_contact_refs pr WHERE pr.ID = {0}.ID)";
  out += "INSERT INTO #unused_contact_person_candidates (ID) SELECT p.ID FROM #unused_contact_person_base p WHERE " +
         fmt::format(fmt::runtime(unused_refs), "p") + ";\n";
  out += "INSERT INTO #unused_contact_company_candidates (ID) SELECT c.ID FROM #unused_contact_company_base c WHERE " +
         fmt::format(fmt::runtime(unused_refs), "c") + ";\n";
  out += "\n";

  out +=
      "IF OBJECT_ID(N'dbo.pc_contactcontact', N'U') IS NOT NULL AND COL_LENGTH(N'dbo.pc_contactcontact', "
      "N'SourceContactID') IS NOT NULL AND COL_LENGTH(N'dbo.pc_contactcontact', N'RelatedContactID') IS NOT NULL\n";
  out += "BEGIN\n";
  out +=
      "    INSERT INTO #unused_contact_person_company_edges (PersonID, RelatedCompanyID) SELECT DISTINCT p.ID, CASE "
      "WHEN cc.[SourceContactID] = p.ID THEN CONVERT(decimal(38, 0), cc.[RelatedContactID]) ELSE CONVERT(decimal(38, "
      "0), cc.[SourceContactID]) END FROM #unused_contact_person_base p JOIN [dbo].[pc_contactcontact] cc ON "
      "cc.[SourceContactID] = p.ID OR cc.[RelatedContactID] = p.ID JOIN #unused_contact_company_base cb ON cb.ID = "
      "CASE WHEN cc.[SourceContactID] = p.ID THEN CONVERT(decimal(38, 0), cc.[RelatedContactID]) ELSE "
      "CONVERT(decimal(38, 0), cc.[SourceContactID]) END;\n";
  out += "END;\n";
  out +=
      "INSERT INTO #unused_contact_persons_unlocked_if_company_candidates_deleted (ID) SELECT p.ID FROM "
      "#unused_contact_person_base p WHERE EXISTS (SELECT 1 FROM #unused_contact_person_company_edges e WHERE "
      "e.PersonID = p.ID) AND NOT EXISTS (SELECT 1 FROM #unused_contact_person_company_edges e WHERE e.PersonID = "
      "p.ID AND NOT EXISTS (SELECT 1 FROM #unused_contact_company_candidates cc WHERE cc.ID = e.RelatedCompanyID)) "
      "AND " +
      fmt::format(fmt::runtime(unused_refs), "p") + ";\n";
  out += "\n";

  out += "INSERT INTO #unused_contact_pending_ids (ID)\nSELECT root.ID\n";
  out += fmt::format("FROM {} root\n", contact);
  out +=
      "JOIN (\n    SELECT ID FROM #unused_contact_person_candidates\n    UNION\n    SELECT ID FROM "
      "#unused_contact_company_candidates\n    UNION\n    SELECT ID FROM "
      "#unused_contact_persons_unlocked_if_company_candidates_deleted\n) candidate ON candidate.ID = root.ID\nWHERE "
      "root.ID IS NOT NULL\n;\n\n";

  out += "WHILE EXISTS (SELECT 1 FROM #unused_contact_pending_ids)\nBEGIN\n";
  line(out, k4, "DELETE FROM #unused_contact_root_ids;");
  line(out, k4, "DELETE FROM #delete_scope;");
  line(out, k4, "DELETE FROM #handled_survivors;");
  if (cycles) emit_cycle_edges_reset(out, k4, plan.delete_plan);
  line(out, k4,
       fmt::format("INSERT INTO #unused_contact_root_ids (ID) SELECT TOP ({}) ID FROM #unused_contact_pending_ids "
                   "ORDER BY ID;",
                   root_batch_size));
  line(out, k4, "DELETE FROM #unused_contact_blocked_batch_ids;");
  for (const auto& b : plan.blockers) {
    line(out, k4,
         fmt::format("INSERT INTO #unused_contact_blocked_batch_ids (ID) SELECT DISTINCT root.ID FROM "
                     "#unused_contact_root_ids root JOIN {} blocker ON blocker.[{}] = root.ID WHERE NOT EXISTS (SELECT "
                     "1 FROM #unused_contact_blocked_batch_ids x WHERE x.ID = root.ID);",
                     qualify(b.child_schema, b.child_table), bracket_escaped(b.child_column)));
  }
  line(out, k4,
       "DELETE root FROM #unused_contact_root_ids root JOIN #unused_contact_blocked_batch_ids blocked ON blocked.ID = "
       "root.ID;");
  line(out, k4,
       "DELETE pending FROM #unused_contact_pending_ids pending JOIN #unused_contact_blocked_batch_ids blocked ON "
       "blocked.ID = pending.ID;");
  line(out, k4,
       fmt::format("INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM #unused_contact_root_ids;",
                   plan.root.object_id));
  out += "\n";
  if (cycles) {
    emit_runtime_scope_expansion(out, k4, k4);
  } else {
    emit_precomputed_scope_sql(out, plan.delete_plan.scope_entries);
  }
  out += "\n";
  emit_precomputed_dynamic_delete_sql(out, plan.delete_plan, delete_batch_size, streaming, std::nullopt);
  out += "\n";
  emit_handled_survivor_checks(out, plan.delete_plan);
  out += "\n";
  emit_survivor_stop(out, k4, kContactSurvivorMessage, streaming);
  out += "\n";
  line(out, k4,
       fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {} root JOIN #unused_contact_root_ids ids ON ids.ID = "
                   "root.ID; IF @@ROWCOUNT = 0 BREAK; END;",
                   delete_batch_size, contact));
  line(out, k4,
       "DELETE pending FROM #unused_contact_pending_ids pending JOIN #unused_contact_root_ids batch ON batch.ID = "
       "pending.ID;");
  out += "END\n";
}

std::string render_unused_contact_cleanup_sql(const UnusedContactCleanupPlan& plan,
                                              const std::vector<SqlTableTarget>& index_targets,
                                              const CleanupRuleSet& rules, std::uint32_t delete_batch_size,
                                              std::uint32_t root_batch_size, CleanupSqlTransactionMode mode) {
  const bool streaming = mode == CleanupSqlTransactionMode::streaming;
  const bool cycles = !plan.delete_plan.cycle_candidates.empty();
  std::string out =
      "-- Generated by Velmora\n-- One-time unused pc_contact cleanup\n-- Candidate selection follows the preliminary "
      "company/person preview: supported contact subtypes, not retired, no Account/Organization/policy-side usage, "
      "plus persons unlocked by deleting candidate companies through ContactContact edges.\nSET NOCOUNT ON;\nSET "
      "XACT_ABORT ON;\n\n";
  const std::vector<std::string_view> id_tables = {
      "#unused_contact_blocked_batch_ids", "#unused_contact_pending_ids",       "#unused_contact_root_ids",
      "#unused_contact_account_refs",      "#unused_contact_organization_refs", "#unused_contact_policy_contact_refs",
      "#unused_contact_person_base",       "#unused_contact_company_base",      "#unused_contact_person_candidates",
      "#unused_contact_company_candidates"};
  std::vector<std::string_view> drops = {"#delete_scope", "#handled_tables", "#exclude_tables", "#handled_survivors"};
  drops.insert(drops.end(), id_tables.begin(), id_tables.end());
  drops.push_back("#unused_contact_person_company_edges");
  drops.push_back("#unused_contact_persons_unlocked_if_company_candidates_deleted");
  if (cycles) {
    drops.push_back("#fk_edges");
    drops.push_back("#dynamic_tables");
  }
  emit_temp_drops(out, drops);
  out += "\n";
  out +=
      "CREATE TABLE #delete_scope (object_id int NOT NULL, id decimal(38, 0) NOT NULL, depth int NOT NULL, PRIMARY "
      "KEY CLUSTERED (object_id, id));\n";
  out += "CREATE TABLE #handled_tables (table_name sysname NOT NULL PRIMARY KEY);\n";
  out += "CREATE TABLE #exclude_tables (table_name sysname NOT NULL PRIMARY KEY);\n";
  out += "CREATE TABLE #handled_survivors (table_name sysname NOT NULL PRIMARY KEY);\n";
  for (std::string_view t : id_tables)
    out += fmt::format("CREATE TABLE {} (ID decimal(38, 0) NOT NULL PRIMARY KEY);\n", t);
  out +=
      "CREATE TABLE #unused_contact_person_company_edges (PersonID decimal(38, 0) NOT NULL, RelatedCompanyID "
      "decimal(38, 0) NOT NULL, PRIMARY KEY CLUSTERED (PersonID, RelatedCompanyID));\n";
  out +=
      "CREATE TABLE #unused_contact_persons_unlocked_if_company_candidates_deleted (ID decimal(38, 0) NOT NULL "
      "PRIMARY KEY);\n";
  if (cycles) emit_cycle_walk_tables(out);
  out += "\n";

  const auto handled = dedupe_case_insensitive(rules.handled_tables);
  const auto excluded = dedupe_case_insensitive(rules.protected_tables);
  for (const auto& name : handled) {
    out += fmt::format(
        "INSERT INTO #handled_tables (table_name) SELECT {0} WHERE NOT EXISTS (SELECT 1 FROM #handled_tables WHERE "
        "table_name = {0});\n",
        sql_string(name));
  }
  for (const auto& name : excluded) {
    out += fmt::format(
        "INSERT INTO #exclude_tables (table_name) SELECT {0} WHERE NOT EXISTS (SELECT 1 FROM #exclude_tables WHERE "
        "table_name = {0});\n",
        sql_string(name));
  }
  if (!handled.empty() || !excluded.empty()) out += "\n";
  if (!streaming) out += "BEGIN TRAN;\n\n";
  for (std::string_view d :
       {"DECLARE @rows int = 1;", "DECLARE @delta int;", "DECLARE @sql nvarchar(max);", "DECLARE @ChildObjectId int;",
        "DECLARE @ParentObjectId int;", "DECLARE @ChildSchema sysname;", "DECLARE @ChildTable sysname;",
        "DECLARE @ChildFKColumn sysname;", "DECLARE @HandledObjectId int;", "DECLARE @HandledSchema sysname;",
        "DECLARE @HandledTable sysname;", "DECLARE @LeafObjectId int;", "DECLARE @LeafSchema sysname;",
        "DECLARE @LeafTable sysname;", "DECLARE @survivor_count int;"}) {
    contact_line(out, d);
  }
  out += "\n";
  emit_unused_contact_cleanup_pass(out, plan, delete_batch_size, root_batch_size, streaming);
  if (!plan.account_tail_targets.empty()) {
    out += "\n-- trailing detached account-tail cleanup\n";
    for (const auto& t : plan.account_tail_targets) {
      const std::string literal = sql_string(dotted_name(t));
      out += fmt::format("IF OBJECT_ID({0}, N'U') IS NOT NULL AND COL_LENGTH({0}, N'Account') IS NOT NULL\n", literal);
      out += "BEGIN\n";
      out += fmt::format(
          "    WHILE 1=1 BEGIN DELETE TOP ({}) tgt FROM {} AS tgt WHERE tgt.[Account] IS NULL; IF @@ROWCOUNT = 0 "
          "BREAK; "
          "END;\n",
          delete_batch_size, qualify(t));
      out += "END;\n";
    }
  }
  if (!streaming) out += "\nCOMMIT;\n";
  out += "\n-- post-cleanup index rebuild\n";
  for (const auto& t : index_targets) out += index_rebuild_line(t.object_id, qualify(t)) + "\n";
  return out;
}

Result<CleanupSqlGeneratorReport> build_generated_unused_contact_cleanup_sql(
    const UnusedJobgroupCleanupSqlGeneratorRequest& request) {
  const std::uint32_t delete_batch = batch_size_or(request.delete_batch_size, 5000);
  const std::uint32_t root_batch = batch_size_or(request.root_batch_size, 5000);
  UnusedFrameInputs in;
  in.report = TRY(build_report(project::ZedorizidProject(request.project_root)));
  in.rules_path = TRY(discover_rules_source(request.project_root, request.rules));
  const CleanupRuleSet rules = in.rules_path ? TRY(load_rules(*in.rules_path)) : CleanupRuleSet{};
  in.loaded = TRY(load_or_collect_snapshot(snapshot_request(request), in.report.runtime));
  if (request.snapshot_output) {
    TRY(write_snapshot_output(request.project_root, *request.snapshot_output, in.loaded.snapshot()));
  }
  TRY(refuse_unsafe_frame_names(in, rules));
  const auto plan = derive_unused_contact_cleanup_plan(in.report.metadata.entities, rules, in.loaded.snapshot());
  if (!plan) return VelmoraError::NotApplicable{std::string(kContactPlanFailure)};
  const std::string script = render_unused_contact_cleanup_sql(*plan, unused_contact_index_targets(*plan), rules,
                                                               delete_batch, root_batch, request.transaction_mode);
  return finish_unused_frame(request, in, "unused_contact_cleanup_one_time.sql", "unused pc_contact", script);
}

Status generate_unused_contact_cleanup_sql(UnusedJobgroupCleanupSqlGeneratorRequest request) {
  print_generator_report("Generated unused pc_contact cleanup SQL",
                         TRY(build_generated_unused_contact_cleanup_sql(request)));
  return ok();
}

}  // namespace velmora::database::generator
