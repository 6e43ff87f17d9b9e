/*
 * Plans and writes the T-SQL that deletes unused rows from a few fixed root tables and from
 * further retireable tables found in the catalog. For each root, enabled foreign keys onto its ID
 * are split into allowed ones, whose child rows are deleted along with the root row, and blocking
 * ones, whose child rows keep it. The blocking keys and the scope tables become conditions in a
 * candidate INSERT, and the allowed keys shape the delete plan. The emit function then wraps both
 * in a batch loop per root. Its SQL shares temp tables across roots and needs them, along with
 * @sql and @BranchColumn, to exist beforehand.
 */
#include "database/generator/ratebook_artifact.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "database/generator/entity_root.hpp"
#include "database/generator/naming.hpp"
#include "database/generator/orphan_retireable.hpp"
#include "database/generator/relation_keys.hpp"
#include "database/generator/statements.hpp"
#include "text/text.hpp"

namespace velmora::database::generator {
namespace {

using text::ascii_iequals;
using text::ascii_lower;

// Entries are searched for as substrings of a lowercased name, so they must be lowercase, and a
// short one reaches far: "note" also shields a table called pc_footnote. Keep the array size equal
// to the number of entries. A spare element would be an empty view, which is found in any string,
// and the catalog scan would then skip every table.
constexpr std::array<std::string_view, 32> kProtectedNames = {
    "account",    "contact",      "user",     "organization",  "group",      "address",     "document",     "activity",
    "workflow",   "message",      "note",     "history",       "program",    "external",    "clearance",    "authority",
    "officialid", "credential",   "security", "uipreferences", "parameter",  "exchange",    "autonumber",   "rolling",
    "upgrade",    "batchprocess", "sapaging", "producercode",  "obligation", "openbalance", "recentlyused", "loa"};
constexpr std::string_view kArtifactSurvivors =
    "Handled delete branches left survivor rows in retired artifact scope. Extend the rules before deleting retired "
    "artifacts.";

// Only the argument is lowercased, so the listed names must be lowercase already. The match is on
// the whole name, prefix and suffix included.
bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  const std::string lowered = ascii_lower(name);
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// Says which children of a root may be deleted with it. With id_leaf set, a child must also have
// no enabled foreign key onto its own ID, so nothing can hang below it. A child that fails either
// test is not ignored: its rows block the root row.
struct LeafRule {
  std::string_view root;
  bool (*allowed)(std::string_view child);
  bool id_leaf;
};

// The first entry whose root matches is used. A root without an entry still gets a plan, but all
// its child references then block. The lambdas must stay free of captures, because they are stored
// as plain function pointers.
const LeafRule kLeafRules[] = {
    {"calcroutinedefinition", [](std::string_view c) { return matches_logical_table_name(c, "calcstepdef"); }, false},
    {"registeredtxdetail_ext", [](std::string_view c) { return name_in(c, {"pcx_registeredtxcovdetail_ext"}); }, false},
    {"ppreportingdetails_ext",
     [](std::string_view c) {
       return name_in(c, {"pcx_wc7jurreportdetails_ext", "pcx_formreportingdetails_ext"});
     },
     false},
    {"clearance",
     [](std::string_view c) {
       return name_in(c, {"pcx_clearancedetails_ext", "pcx_clearancedetails"});
     },
     true},
    {"xscclearance_ext", [](std::string_view c) { return name_in(c, {"pcx_xscclearancedetails_ext"}); }, true},
    {"ratetable",
     [](std::string_view c) {
       return name_in(
           c, {"pc_ratefactors", "pc_rtownership", "pc_covratefactor", "pc_defratefactors", "pc_rtrefownership"});
     },
     true},
    {"ratebook", [](std::string_view c) { return is_explicit_ratebook_artifact_leaf(c); }, true},
    {"externalsystransactn_ext", [](std::string_view c) { return is_explicit_external_transaction_artifact_leaf(c); },
     true},
};

// Disabled keys, and keys onto a column other than ID, neither block a root row nor lead to
// children.
bool is_direct_child_reference(const SnapshotForeignKey& k, std::int32_t id) {
  return !k.is_disabled && k.parent_object_id == id && ascii_iequals(k.parent_column, "id");
}

DynamicDeletePlan limited_plan(const DatabaseSchemaSnapshot& snapshot, std::int32_t id,
                               const std::set<ReferenceKey>& allowed) {
  return build_dynamic_delete_plan_from_edges(snapshot.tables, id,
                                              reachable_dynamic_edges_limited_root_children(snapshot, id, allowed));
}

// Decides whether the candidate SELECT leaves out its Retired test on the root. One policy family
// table is enough, be it the parent, a blocking child or a scope table. For example, a root whose
// period table is pc_policyperiod is judged by its missing branch and its blockers alone, whether
// retired or not.
bool is_unretired_root(const RatebookCandidateParameters& p, const std::vector<SnapshotForeignKey>& blocking) {
  if (p.parent && is_policy_family_table(p.parent->table.table_name)) return true;
  for (const auto& k : blocking) {
    if (is_policy_family_table(k.child_table)) return true;
  }
  for (const auto* t : {&p.period_table, &p.policy_number_table, &p.job_table}) {
    if (*t && is_policy_family_table((*t)->table_name)) return true;
  }
  return false;
}

// Holds for a row whose branch value is null or finds no period, either by PublicID or by numeric
// ID. AND binds tighter than OR, so this reads as "null OR (no PublicID match AND no ID match)",
// and callers must put parentheses around it. TRY_CONVERT yields NULL for text such as 'pc:42'
// instead of failing the statement, so such a value is tested by PublicID only, while '42' is
// tested both ways.
void branch_block_lines(std::string& out, std::size_t extra, const std::string& period) {
  line_at(out, 14 + extra, "__BRANCH_EXPR__ IS NULL");
  line_at(out, 14 + extra, "OR NOT EXISTS (");
  line_at(out, 18 + extra, "SELECT 1");
  line_at(out, 18 + extra, fmt::format("FROM {} parent_period", period));
  line_at(out, 18 + extra, "WHERE parent_period.[PublicID] = __BRANCH_EXPR__");
  line_at(out, 14 + extra, ")");
  line_at(out, 14 + extra, "AND NOT EXISTS (");
  line_at(out, 18 + extra, "SELECT 1");
  line_at(out, 18 + extra, fmt::format("FROM {} parent_period", period));
  line_at(out, 18 + extra, "WHERE TRY_CONVERT(bigint, __BRANCH_EXPR__) IS NOT NULL");
  line_at(out, 20 + extra, "AND parent_period.ID = TRY_CONVERT(bigint, __BRANCH_EXPR__)");
  line_at(out, 14 + extra, ")");
}

// The top-level OR makes parentheses around these lines necessary here as well. A row without a
// job number counts as having no job.
void job_block_lines(std::string& out, std::size_t extra, const std::string& job) {
  line_at(out, 14 + extra, "root.[JobNumber] IS NULL");
  line_at(out, 14 + extra, "OR NOT EXISTS (");
  line_at(out, 18 + extra, "SELECT 1");
  line_at(out, 18 + extra, fmt::format("FROM {} parent_job", job));
  line_at(out, 18 + extra, "WHERE parent_job.[JobNumber] = root.[JobNumber]");
  line_at(out, 14 + extra, ")");
}

// Writes one NOT EXISTS per key, so a single referencing row in one of the child tables is enough
// to keep the root row. Child rows with a null key column equal no ID and do not block.
void blocker_clauses(std::string& out, const std::vector<SnapshotForeignKey>& blocking) {
  for (const auto& k : blocking) {
    line_at(out, 10, "AND NOT EXISTS (");
    line_at(out, 14, "SELECT 1");
    line_at(out, 14, fmt::format("FROM {} blocker", qualify(k.child_schema, k.child_table)));
    line_at(out, 14, fmt::format("WHERE {} = root.ID", qualify_column("blocker", k.child_column)));
    line_at(out, 10, ")");
  }
}

// The text contains __BRANCH_EXPR__ whenever a period table is used for the branch test, and such
// text is not valid SQL until the caller has replaced the placeholder.
std::string candidate_insert_select(const SnapshotTable& root, const std::vector<SnapshotForeignKey>& blocking,
                                    const RatebookCandidateParameters& p) {
  const auto q = [](const SnapshotTable& t) { return qualify(t.schema_name, t.table_name); };
  std::string out;
  line_at(out, 8, "INSERT INTO #ratebook_artifact_pending_ids (ID)");
  line_at(out, 8, "SELECT root.ID");
  line_at(out, 8, fmt::format("FROM {} root", q(root)));
  // The inner join also drops root rows whose parent column is null or points at no row. Such rows
  // never become candidates.
  if (p.parent) {
    line_at(out, 8,
            fmt::format("JOIN {} parent_root ON parent_root.ID = {}", q(p.parent->table),
                        qualify_column("root", p.parent->key.child_column)));
  }
  line_at(out, 8, "WHERE root.ID IS NOT NULL");
  if (!is_unretired_root(p, blocking)) line_at(out, 10, "AND root.[Retired] <> 0");
  if (p.parent) line_at(out, 10, "AND parent_root.[Retired] <> 0");
  const bool external = ascii_iequals(root.table_name, "pcx_externalsystransactn_ext");
  const bool registered = ascii_iequals(root.table_name, "pcx_registeredtxdetail_ext");
  // These rows can be tied to a period and to a job, and losing either one is enough. A row with a
  // living branch but a null JobNumber is therefore a candidate. In the general case below, the
  // two tests are joined by AND and both must hold.
  if (p.job_table && p.period_table && external) {
    line_at(out, 10, "AND (");
    line_at(out, 14, "(");
    branch_block_lines(out, 4, q(*p.period_table));
    line_at(out, 14, ")");
    line_at(out, 14, "OR (");
    job_block_lines(out, 4, q(*p.job_table));
    line_at(out, 14, ")");
    line_at(out, 10, ")");
  } else if (p.job_table && p.policy_number_table && registered) {
    // The same either-or rule applies here, with the policy number in place of the branch. Apart
    // from its part in is_unretired_root, policy_number_table is used in this case only.
    line_at(out, 10, "AND (");
    line_at(out, 14, "(");
    line_at(out, 18, "root.[PolicyNumber] IS NULL");
    line_at(out, 18, "OR NOT EXISTS (");
    line_at(out, 22, "SELECT 1");
    line_at(out, 22, fmt::format("FROM {} parent_policy", q(*p.policy_number_table)));
    line_at(out, 22, "WHERE parent_policy.[PolicyNumber] = root.[PolicyNumber]");
    line_at(out, 18, ")");
    line_at(out, 14, ")");
    line_at(out, 14, "OR (");
    job_block_lines(out, 4, q(*p.job_table));
    line_at(out, 14, ")");
    line_at(out, 10, ")");
  } else {
    if (p.period_table) {
      line_at(out, 10, "AND (");
      branch_block_lines(out, 0, q(*p.period_table));
      line_at(out, 10, ")");
    }
    if (p.job_table) {
      line_at(out, 10, "AND (");
      job_block_lines(out, 0, q(*p.job_table));
      line_at(out, 10, ")");
    }
  }
  blocker_clauses(out, blocking);
  line_at(out, 8, ";");
  return out;
}

// A failed lookup becomes an empty optional. For a root this means no plan, and for a scope table
// it means that its condition is not written.
std::optional<SnapshotTable> resolve_in_dbo(const DatabaseSchemaSnapshot& snapshot, std::string_view name) {
  auto t = resolve_table(snapshot, name, std::string("dbo"));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// A key from the table onto itself counts too, so a self-referencing table is not a leaf.
bool is_id_leaf_table(const std::vector<SnapshotForeignKey>& keys, std::int32_t object_id) {
  return std::none_of(keys.begin(), keys.end(),
                      [&](const SnapshotForeignKey& k) { return is_direct_child_reference(k, object_id); });
}

bool is_explicit_ratebook_artifact_leaf(std::string_view table_name) {
  return name_in(table_name, {"pc_impacttestingratebook", "pc_ratebookexportresult", "pc_ratebookcalcroutine"});
}

bool is_explicit_external_transaction_artifact_leaf(std::string_view table_name) {
  return name_in(table_name, {"pcx_transactionerrdetail_ext", "pcx_premiumaccmsgstatus_ext"});
}

// Compares the bare table name, so a table of that name counts in whichever schema it lives.
bool is_policy_family_table(std::string_view table_name) {
  return name_in(table_name, {"pc_job", "pc_policy", "pc_policyline", "pc_policyperiod"});
}

// Which branch column the root has is settled when the script runs, not when it is generated. SQL
// Server rejects a static statement that names a column missing from an existing table, so the
// branch test has to go through sp_executesql. The temp table stays visible there because the
// inner batch runs in the same session.
std::string build_ratebook_artifact_candidate_insert_sql(const SnapshotTable& root,
                                                         const std::vector<SnapshotForeignKey>& blocking,
                                                         const RatebookCandidateParameters& parameters) {
  if (!parameters.period_table) return candidate_insert_select(root, blocking, parameters);
  const std::string root_text = sql_string(qualify(root.schema_name, root.table_name));
  std::string out;
  line_at(out, 8, "SET @BranchColumn = CASE");
  // COL_LENGTH returns NULL for a column that does not exist, and CASE stops at the first hit, so
  // a table with both BranchID and Branch is tested on BranchID.
  for (std::string_view column : {"BranchID", "BranchId", "Branch"}) {
    line_at(out, 12, fmt::format("WHEN COL_LENGTH({0}, N'{1}') IS NOT NULL THEN N'{1}'", root_text, column));
  }
  line_at(out, 12, "ELSE NULL");
  line_at(out, 8, "END;");
  line_at(out, 8, "IF @BranchColumn IS NOT NULL");
  line_at(out, 8, "BEGIN");
  // The SELECT becomes a string expression in which the quoted column is spliced in for the
  // placeholder. With BranchID found, each __BRANCH_EXPR__ turns into root.[BranchID].
  line_at(out, 8,
          fmt::format("SET @sql = {};", sql_concat_expression_with_placeholder(
                                            candidate_insert_select(root, blocking, parameters), "__BRANCH_EXPR__",
                                            "N'root.' + QUOTENAME(@BranchColumn)")));
  line_at(out, 8, "EXEC sp_executesql @sql;");
  line_at(out, 8, "END");
  line_at(out, 8, "ELSE");
  line_at(out, 8, "BEGIN");
  // Without a period table the text has no placeholder and can run as a plain statement. The
  // remaining conditions still apply. For pcx_externalsystransactn_ext this moves the SELECT to
  // the general case, where the job test alone must hold.
  RatebookCandidateParameters without_period = parameters;
  without_period.period_table.reset();
  out += candidate_insert_select(root, blocking, without_period);
  out += "\n";
  line_at(out, 8, "END");
  return out;
}

// Sorts each enabled reference onto the root's ID into allowed or blocking, and builds the SQL and
// the delete plan from that split. A root without an ID column gets no plan, since candidates are
// collected and deleted by ID.
std::optional<RatebookArtifactRootPlan> build_ratebook_artifact_root_plan(
    const DatabaseSchemaSnapshot& snapshot, const SnapshotTable& root, const RatebookCandidateParameters& parameters) {
  if (!root.has_id) return std::nullopt;
  const LeafRule* rule = nullptr;
  for (const LeafRule& r : kLeafRules) {
    if (matches_logical_table_name(root.table_name, r.root)) {
      rule = &r;
      break;
    }
  }
  std::set<ReferenceKey> allowed;
  std::vector<SnapshotForeignKey> blocking;
  for (const auto& k : snapshot.foreign_keys) {
    if (!is_direct_child_reference(k, root.object_id)) continue;
    const SnapshotTable* child = first_table_with_id(snapshot, k.child_object_id);
    // A reference is followed only when the child is in the snapshot, has an ID, and passes the
    // root's rule. Take ratetable and its child pc_ratefactors: the child is followed as long as
    // no enabled key points at pc_ratefactors.ID. Once another table does so, the reference blocks
    // instead, and rate tables with factors are kept.
    const bool follows = child != nullptr && child->has_id && rule != nullptr &&
                         (!rule->id_leaf || is_id_leaf_table(snapshot.foreign_keys, k.child_object_id)) &&
                         rule->allowed(k.child_table);
    if (follows) {
      allowed.insert(reference_key(k));
    } else {
      blocking.push_back(k);
    }
  }
  sort_by_child_column(blocking);
  RatebookArtifactRootPlan plan;
  plan.table = SqlTableTarget::of(root);
  plan.delete_plan = limited_plan(snapshot, root.object_id, allowed);
  // Needs the blocking list, so it must come before the move on the next statement.
  plan.candidate_insert_sql = build_ratebook_artifact_candidate_insert_sql(root, blocking, parameters);
  plan.blocking_refs = std::move(blocking);
  return plan;
}

// Adds the fixed roots first and then scans the other tables. The result is empty when neither
// step yields a root, so a caller never gets a plan without roots.
std::optional<RatebookArtifactCleanupPlan> build_ratebook_artifact_cleanup_plan(
    const std::vector<EntityMetadata>& catalog, const DatabaseSchemaSnapshot& snapshot) {
  const auto policy = resolve_in_dbo(snapshot, "policy");
  const auto period = resolve_in_dbo(snapshot, "policyperiod");
  const auto job = resolve_in_dbo(snapshot, "job");
  const auto ratebook = resolve_in_dbo(snapshot, "ratebook");
  const auto ratetable = resolve_in_dbo(snapshot, "ratetable");
  std::vector<RatebookArtifactRootPlan> roots;
  std::set<std::int32_t> planned;
  // Records each planned object id, which keeps the scan further down from planning a fixed root a
  // second time.
  const auto add = [&](std::optional<RatebookArtifactRootPlan> plan) {
    if (!plan) return;
    planned.insert(plan->table.object_id);
    roots.push_back(std::move(*plan));
  };
  const auto fixed = [&](const std::optional<SnapshotTable>& table, RatebookCandidateParameters p) {
    if (table) add(build_ratebook_artifact_root_plan(snapshot, *table, p));
  };
  // The first enabled key from ratetable onto ratebook's ID supplies the join to the parent.
  // Without one, ratetable is not planned at all, since the scan below skips it by name.
  std::optional<RatebookParent> ratetable_parent;
  if (ratebook && ratetable) {
    for (const auto& k : snapshot.foreign_keys) {
      if (!k.is_disabled && k.child_object_id == ratetable->object_id && k.parent_object_id == ratebook->object_id &&
          ascii_iequals(k.parent_column, "id")) {
        ratetable_parent = RatebookParent{*ratebook, k};
        break;
      }
    }
  }
  // The braces fill parent, period_table, policy_number_table and job_table in that order. With no
  // job table given, the policy table writes no condition and only counts in is_unretired_root.
  if (ratetable_parent) fixed(ratetable, {ratetable_parent, period, policy, std::nullopt});
  fixed(ratebook, {std::nullopt, period, policy, std::nullopt});
  fixed(resolve_in_dbo(snapshot, "calcroutinedefinition"), {std::nullopt, period, policy, std::nullopt});
  fixed(resolve_in_dbo(snapshot, "externalsystransactn_ext"), {std::nullopt, period, policy, job});
  // The period table sits in the policy number slot on purpose: PolicyNumber is looked up in it,
  // and with period_table empty no branch test is written.
  fixed(resolve_in_dbo(snapshot, "registeredtxdetail_ext"), {std::nullopt, std::nullopt, period, job});
  fixed(resolve_in_dbo(snapshot, "ppreportingdetails_ext"), {});
  // Form text rows are chosen for not being used by a form row, with no Retired test, so this
  // SELECT is built by hand instead of through the shared builder.
  const auto form_text = resolve_in_dbo(snapshot, "formtextdata");
  if (form_text && form_text->has_id) {
    // The dbo schema is preferred, and a form table from another schema is accepted only when dbo
    // has none. Without a form table, use cannot be checked and no plan is made.
    std::optional<SnapshotTable> form = resolve_in_dbo(snapshot, "form");
    if (!form) {
      if (auto any = resolve_table(snapshot, "form", std::nullopt)) form = *any;
    }
    if (form) {
      std::vector<SnapshotForeignKey> blocking;
      for (const auto& k : snapshot.foreign_keys) {
        // The form's own FormTextDataID key is left out because the NOT EXISTS below already tests
        // it, and that test works even if the snapshot lacks the key. Other references still
        // block.
        if (is_direct_child_reference(k, form_text->object_id) &&
            !(k.child_object_id == form->object_id && ascii_iequals(k.child_column, "FormTextDataID"))) {
          blocking.push_back(k);
        }
      }
      sort_by_child_column(blocking);
      std::string sql;
      line_at(sql, 8, "INSERT INTO #ratebook_artifact_pending_ids (ID)");
      line_at(sql, 8, "SELECT root.ID");
      line_at(sql, 8, fmt::format("FROM {} root", qualify(form_text->schema_name, form_text->table_name)));
      line_at(sql, 8, "WHERE root.ID IS NOT NULL");
      line_at(sql, 10, "AND NOT EXISTS (");
      line_at(sql, 14, "SELECT 1");
      line_at(sql, 14, fmt::format("FROM {} form_root", qualify(form->schema_name, form->table_name)));
      line_at(sql, 14, "WHERE form_root.[FormTextDataID] = root.ID");
      line_at(sql, 10, ")");
      blocker_clauses(sql, blocking);
      line_at(sql, 8, ";");
      add(RatebookArtifactRootPlan{SqlTableTarget::of(*form_text), std::move(sql), std::move(blocking),
                                   limited_plan(snapshot, form_text->object_id, {})});
    }
  }
  fixed(resolve_in_dbo(snapshot, "clearance"), {});
  fixed(resolve_in_dbo(snapshot, "xscclearance_ext"), {});

  // Looks for retireable entities that own children but reference nothing themselves. Neither the
  // catalog entry nor the snapshot may show an outgoing foreign key, though a disabled one in the
  // snapshot is tolerated.
  for (const auto& x : snapshot.tables) {
    if (!x.has_id || planned.contains(x.object_id)) continue;
    const auto d = merged_entity_metadata_by_table(catalog, x.table_name);
    if (!d || !d->entity_type || !ascii_iequals(*d->entity_type, "retireable") || !d->foreign_keys.empty()) continue;
    if (std::any_of(snapshot.foreign_keys.begin(), snapshot.foreign_keys.end(),
                    [&](const SnapshotForeignKey& k) { return !k.is_disabled && k.child_object_id == x.object_id; })) {
      continue;
    }
    // These three belong to the fixed roots above. They are skipped here even when they got no
    // plan there, so that they are never cleaned under the looser rules of the scan.
    if (matches_logical_table_name(x.table_name, "ratebook") || matches_logical_table_name(x.table_name, "ratetable") ||
        matches_logical_table_name(x.table_name, "calcroutinedefinition")) {
      continue;
    }
    const auto protected_name = [](std::string_view text) {
      const std::string lowered = ascii_lower(text);
      return std::any_of(kProtectedNames.begin(), kProtectedNames.end(),
                         [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
    };
    if (protected_name(d->name) || protected_name(x.table_name)) continue;
    std::vector<SnapshotForeignKey> refs;
    std::set<ReferenceKey> seen;
    // Two relations can resolve to the same foreign key, and the set keeps one copy.
    for (const auto& relation : d->child_relations) {
      const SnapshotForeignKey* key = resolve_relation_key(catalog, *d, x, relation, snapshot);
      if (key != nullptr && seen.insert(reference_key(*key)).second) refs.push_back(*key);
    }
    sort_by_child_column(refs);
    // Children without an ID cannot be followed. Removing them here also keeps them out of the
    // allowed set, so their keys land in the blocking list below and their rows protect the root
    // row.
    std::erase_if(refs, [&](const SnapshotForeignKey& k) {
      const SnapshotTable* child = first_table_with_id(snapshot, k.child_object_id);
      return child == nullptr || !child->has_id;
    });
    if (refs.empty()) continue;
    std::set<ReferenceKey> allowed;
    for (const auto& k : refs) allowed.insert(reference_key(k));
    std::vector<SnapshotForeignKey> blocking;
    for (const auto& k : snapshot.foreign_keys) {
      if (is_direct_child_reference(k, x.object_id) && !allowed.contains(reference_key(k))) blocking.push_back(k);
    }
    sort_by_child_column(blocking);
    RatebookArtifactRootPlan plan;
    plan.table = SqlTableTarget::of(x);
    plan.candidate_insert_sql =
        build_ratebook_artifact_candidate_insert_sql(x, blocking, {std::nullopt, period, policy, std::nullopt});
    plan.blocking_refs = std::move(blocking);
    plan.delete_plan = limited_plan(snapshot, x.object_id, allowed);
    add(std::move(plan));
  }
  if (roots.empty()) return std::nullopt;
  // This is also the order in which the roots are cleaned, and candidates are chosen only when a
  // root's turn comes. With pc_ratebook ahead of pc_ratetable in one schema, a rate book still
  // referenced by rate tables is held back, even if those tables are deleted later in the same
  // pass.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const RatebookArtifactRootPlan& a, const RatebookArtifactRootPlan& b) {
                     return std::tie(a.table.schema_name, a.table.table_name, a.table.object_id) <
                            std::tie(b.table.schema_name, b.table.table_name, b.table.object_id);
                   });
  return RatebookArtifactCleanupPlan{std::move(roots)};
}

// Writes one loop per root that works through the pending ids in batches. With 2500 candidates and
// a root batch size of 1000 it takes three turns, of 1000, 1000 and 500. Both batch sizes must be
// above zero: TOP (0) would take no ids from the pending table, and the loop would never end.
void emit_ratebook_artifact_cleanup_pass(std::string& out, const std::vector<RatebookArtifactRootPlan>& roots,
                                         std::uint32_t delete_batch_size, std::uint32_t root_batch_size, bool streaming,
                                         std::optional<std::uint64_t> descendant_threshold) {
  for (const auto& r : roots) {
    const std::string root = qualify(r.table.schema_name, r.table.table_name);
    const DynamicDeletePlan& dp = r.delete_plan;
    const bool cycles = !dp.cycle_candidates.empty();
    line(out, k8, fmt::format("-- retired unused artifact cleanup for {}", root));
    // The temp tables are shared by all roots, so ids left by the previous one must go before this
    // root's candidates are added.
    line(out, k8, "DELETE FROM #ratebook_artifact_pending_ids;");
    line(out, k8, "DELETE FROM #ratebook_artifact_root_ids;");
    out += r.candidate_insert_sql;
    out += "\n";
    line(out, k8, "WHILE EXISTS (SELECT 1 FROM #ratebook_artifact_pending_ids)");
    line(out, k8, "BEGIN");
    line(out, k12, "DELETE FROM #ratebook_artifact_root_ids;");
    line(out, k12, "DELETE FROM #delete_scope;");
    line(out, k12, "DELETE FROM #handled_survivors;");
    if (cycles) {
      emit_cycle_edges_reset(out, k12, dp);
    }
    line(out, k12,
         fmt::format("INSERT INTO #ratebook_artifact_root_ids (ID) SELECT TOP ({}) ID FROM "
                     "#ratebook_artifact_pending_ids ORDER BY ID;",
                     root_batch_size));
    // The batch's root rows enter the scope at depth 0 as the starting point for finding their
    // descendants.
    line(out, k12,
         fmt::format(
             "INSERT INTO #delete_scope (object_id, id, depth) SELECT {}, ID, 0 FROM #ratebook_artifact_root_ids;",
             r.table.object_id));
    out += "\n";
    // With cycle candidates in the plan, the scope is expanded at run time. Otherwise the
    // precomputed scope entries are written out.
    if (cycles) {
      emit_runtime_scope_expansion(out, k12, k8);
    } else {
      emit_precomputed_scope_sql(out, dp.scope_entries);
    }
    out += "\n";
    emit_precomputed_dynamic_delete_sql(out, dp, delete_batch_size, streaming, descendant_threshold);
    out += "\n";
    // Survivors are checked after the descendant deletes and before the root rows go, while the
    // batch's ids are still at hand.
    emit_handled_survivor_checks(out, dp);
    out += "\n";
    emit_survivor_stop(out, k12, kArtifactSurvivors, streaming);
    out += "\n";
    // Deletes in chunks until one removes nothing. @@ROWCOUNT has to be read straight after the
    // DELETE, since the next statement resets it.
    line(out, k12,
         fmt::format("WHILE 1=1 BEGIN DELETE TOP ({}) root FROM {} root JOIN #ratebook_artifact_root_ids ids ON ids.ID "
                     "= root.ID; IF @@ROWCOUNT = 0 BREAK; END;",
                     delete_batch_size, root));
    // Taking the batch off the pending list is what ends the outer loop. It goes by the batch's
    // ids, not by rows actually deleted, so an id whose row had already vanished is cleared too.
    line(
        out, k12,
        "DELETE pending FROM #ratebook_artifact_pending_ids pending JOIN #ratebook_artifact_root_ids batch ON batch.ID "
        "= pending.ID;");
    line(out, k8, "END;");
    out += "\n";
  }
}

}  // namespace velmora::database::generator
