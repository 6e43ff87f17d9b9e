// The foreign-key delete plan: which keys are followed, scope and delete phases, cycles set
// apart, and the limited collector of the unused passes.

#include "database/generator/delete_plan.hpp"

#include <gtest/gtest.h>

using namespace velmora::database::generator;

namespace {

// Tables 1..n named t1..tn in dbo (t0 is the root, id 100).
struct Schema {
  DatabaseSchemaSnapshot s;
  // The id 100 is taken by the root, so tables added by a test need other ids.
  Schema() { s.tables.push_back({"dbo", "root", 100, true}); }
  // Returns the id it was given, so that a test can keep it in a variable and pass it to key().
  std::int32_t table(std::string name, std::int32_t id, bool has_id = true) {
    s.tables.push_back({"dbo", std::move(name), id, has_id});
    return id;
  }
  // With the defaults this adds a key that the plan follows: enabled, one column, onto ID. Each
  // further argument spoils one of these conditions. Names are looked up by id when the key is
  // added, so both tables must be there already.
  void key(std::int32_t child, std::int32_t parent, std::string column = "PID", bool disabled = false,
           std::uint32_t count = 1, std::string parent_column = "ID") {
    const auto name = [&](std::int32_t id) {
      for (const auto& t : s.tables) {
        if (t.object_id == id) return t.table_name;
      }
      return std::string("?");
    };
    s.foreign_keys.push_back({"FK", "dbo", name(child), child, "dbo", name(parent), parent, std::move(column),
                              std::move(parent_column), disabled, count});
  }
  // Works on the snapshot as it stands, so a test can ask for a plan, add tables and ask again.
  DynamicDeletePlan plan() const { return build_dynamic_delete_plan(normalize_snapshot(s), 100); }
};

// Joins the entries in the order of the plan as "name:phase ", so a comparison checks the order as
// well as the phases.
std::string summary(const std::vector<DynamicDeletePlanEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.table_name + ":" + std::to_string(e.phase) + " ";
  return out;
}

std::string summary(const std::vector<DynamicScopePlanEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.table_name + ":" + std::to_string(e.phase) + " ";
  return out;
}

}  // namespace

TEST(DeletePlan, OnlyEnabledSingleColumnKeysOntoIdIntoTablesWithIdAreFollowed) {
  Schema x;
  EXPECT_TRUE(x.plan().edges.empty());
  const auto a = x.table("a", 1);
  const auto noid = x.table("noid", 2, false);
  const auto b = x.table("b", 3);
  const auto c = x.table("c", 4);
  const auto d = x.table("d", 5);
  const auto e = x.table("e", 6);
  x.key(a, 100);
  x.key(noid, 100);
  // b has an ID of its own and a good key, but its parent noid is not followed, so nothing leads
  // from the root to b.
  x.key(b, noid);
  x.key(c, 100, "PID", true);
  x.key(d, 100, "PID", false, 2);
  x.key(e, 100, "PID", false, 1, "Code");
  // A key from a table to itself is left out and does not turn the table into a cycle.
  x.key(a, a, "SelfID");
  const auto plan = x.plan();
  // Only the key from a to the root is left. Scope phases count from the root outwards, starting
  // at 1, and delete phases from the far end inwards, starting at 0.
  ASSERT_EQ(plan.edges.size(), 1u);
  EXPECT_EQ(summary(plan.scope_entries), "a:1 ");
  EXPECT_EQ(summary(plan.delete_entries), "a:0 ");
  EXPECT_TRUE(plan.cycle_candidates.empty());
}

TEST(DeletePlan, LongestChainsGivePhasesAndCyclesAreSetApart) {
  Schema diamond;
  const auto a = diamond.table("a", 1);
  const auto b = diamond.table("b", 2);
  diamond.key(a, 100);
  diamond.key(b, a);
  diamond.key(b, 100, "RootID");
  const auto p1 = diamond.plan();
  // b also points straight at the root, which alone would give phase 1, but the longer way through
  // a counts: a has to be in scope before b can be found through it.
  EXPECT_EQ(summary(p1.scope_entries), "a:1 b:2 ");
  // The reverse order for deleting: rows of b point at rows of a, so b goes first.
  EXPECT_EQ(summary(p1.delete_entries), "b:0 a:1 ");
  ASSERT_EQ(p1.scope_entries[1].edges.size(), 2u);
  EXPECT_EQ(p1.scope_entries[1].edges[0].parent_table, "a");

  Schema cycle;
  const auto p = cycle.table("p", 1);
  const auto ca = cycle.table("ca", 2);
  const auto cb = cycle.table("cb", 3);
  const auto leaf = cycle.table("leaf", 4);
  cycle.key(p, 100);
  cycle.key(ca, p);
  cycle.key(cb, ca);
  // Closes the cycle: ca points at cb and cb points at ca.
  cycle.key(ca, cb, "BID");
  cycle.key(leaf, cb);
  const auto p2 = cycle.plan();
  // p lies before the cycle and still gets a scope phase. ca and cb wait for each other, and leaf
  // waits for cb, so none of the three gets one.
  EXPECT_EQ(summary(p2.scope_entries), "p:1 ");
  // Deleting starts from the other end: nothing points at leaf, so it can go first, but p has to
  // wait for ca and is held up by the cycle.
  EXPECT_EQ(summary(p2.delete_entries), "leaf:0 ");
  // The tables without a delete phase are listed here, so p is among them although it is not part
  // of the cycle itself.
  EXPECT_EQ(summary(p2.cycle_candidates), "ca:0 cb:0 p:0 ");

  Schema two_keys;
  const auto t = two_keys.table("t", 1);
  const auto u = two_keys.table("u", 2);
  two_keys.key(t, 100);
  two_keys.key(u, t, "A");
  two_keys.key(u, t, "B");
  const auto p3 = two_keys.plan();
  // Two keys between the same two tables stay two edges, but they lengthen no chain: u is at phase
  // 2, not 3.
  EXPECT_EQ(p3.edges.size(), 3u);
  EXPECT_EQ(summary(p3.scope_entries), "t:1 u:2 ");
  EXPECT_EQ(p3.scope_entries[1].edges.size(), 2u);
  EXPECT_EQ(summary(p3.delete_entries), "u:0 t:1 ");
}

TEST(DeletePlan, TheLimitedCollectorKeepsOnlyAllowedRootChildrenAndDropsDuplicateConstraints) {
  Schema x;
  const auto owned = x.table("owned", 1);
  const auto other = x.table("other", 2);
  const auto below = x.table("below", 3);
  x.key(owned, 100, "RootID");
  x.key(owned, 100, "ROOTID");  // the same constraint twice
  x.key(other, 100, "RootID");
  x.key(below, owned, "OwnedID");
  x.key(other, below, "BelowID");  // reached through an allowed path
  const auto snapshot = normalize_snapshot(x.s);
  // The pair allows only the column rootid of owned as a way down from the root, and matches
  // without regard to case. The direct key of other is dropped, while the keys further down need
  // no permission.
  const auto edges = reachable_dynamic_edges_limited_root_children(snapshot, 100, {{owned, "rootid"}});
  std::string out;
  for (const auto& e : edges) out += e.child_table + "." + e.child_column + "<-" + e.parent_table + " ";
  // The edges come sorted by child table, and of the two spellings of the same constraint only
  // ROOTID is left.
  EXPECT_EQ(out, "below.OwnedID<-owned other.BelowID<-below owned.ROOTID<-root ");
  const auto plan = build_dynamic_delete_plan_from_edges(snapshot.tables, 100, edges);
  // The chain is other, below, owned, root, so other is deleted first. Its dropped key to the root
  // plays no part.
  EXPECT_EQ(summary(plan.delete_entries), "other:0 below:1 owned:2 ");
}
