#!/usr/bin/env bash
# `generate-cleanup-sql` with the three unused passes and the shrink on a generated 5,000-table,
# 20,000-key snapshot against `jq -c .` over the same file (the floor: reading and parsing it once),
# in interleaved pairs; then the same on a ten-times snapshot (a quadratic step shows as a ratio
# far above 10) and on the small fixture (target <= 50 ms). Prints medians, ratios and the load.
# Usage: bench/cleanup_sql_bench.sh [pairs]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/cleanup_sql_bench_setup.sh" cleanup-sql "$@"
cleanup_bench_python "$engine" "$work" "$pairs" "$root/tests/fixtures/database/cleanup_snapshot.json" <<'PY'
entity = os.path.join(project, "modules/configuration/config/metadata/entity")
for name, table, body in [
        ("Policy", "pc_policy", '<column name="CreateTime"/>'),
        ("PolicyPeriod", "pc_policyperiod", '<column name="CreateTime"/>'),
        ("Job", "pc_job", '<column name="CreateTime"/>'),
        ("User", "pc_user", '<array name="Roles" arrayentity="UserRole" owner="true"/>'),
        ("UserRole", "pc_userrole", '<foreignkey name="User" fkentity="User" columnName="UserID"/>'),
        ("Account", "pc_account", ""), ("Organization", "pc_organization", "")]:
    put(os.path.join(entity, name + ".eti"), f'<entity entity="{name}" table="{table}">{body}</entity>\n')

def snapshot(tables_n, keys_n, path):
    rng = random.Random(tables_n)
    core = ["pc_policy", "pc_policyperiod", "pc_job", "pc_user", "pc_userrole", "pc_account", "pc_organization"]
    names = core + [f"pc_t{i:06d}" for i in range(tables_n - len(core))]
    tables = [{"schema_name": "dbo", "table_name": n, "object_id": i + 1, "has_id": True} for i, n in enumerate(names)]
    keys = []
    def key(child, parent, column):
        keys.append({"fk_name": f"FK_{child}_{column}", "child_schema": "dbo", "child_table": names[child],
                     "child_object_id": child + 1, "parent_schema": "dbo", "parent_table": names[parent],
                     "parent_object_id": parent + 1, "child_column": column, "parent_column": "ID",
                     "is_disabled": False, "column_count": 1})
    key(1, 0, "PolicyID"); key(1, 2, "JobID"); key(4, 3, "UserID")
    while len(keys) < keys_n:
        child = rng.randrange(len(core), tables_n)
        parent = rng.randrange(0, tables_n)
        if parent != child:
            key(child, parent, f"Ref{len(keys)}ID")
    with open(path, "w") as out:
        json.dump({"tables": tables, "foreign_keys": keys}, out)

big = os.path.join(work, "big.json"); huge = os.path.join(work, "huge.json")
snapshot(5000, 20000, big)
snapshot(50000, 200000, huge)

def ours(path):
    return [engine, "generate-cleanup-sql", "--project-root", project, "--fk-snapshot", path,
            "--output", os.path.join(project, "out.sql"), "--cleanup-unused-accounts",
            "--cleanup-unused-organizations", "--cleanup-unused-users", "--shrink-database-at-end"]

load_before = load_average()
a, b = pair(ours(big), big, pairs)
print(f"5,000 tables / 20,000 keys: generate-cleanup-sql p50 {a * 1000:.1f} ms, jq -c . p50 {b * 1000:.1f} ms "
      f"({a / b:.2f}x; target <= 3x, moonshot 1.5x)")
a10, b10 = pair(ours(huge), huge, max(2, pairs // 3))
print(f"50,000 tables / 200,000 keys: generate-cleanup-sql p50 {a10 * 1000:.1f} ms, jq p50 {b10 * 1000:.1f} ms "
      f"({a10 / b10:.2f}x; {a10 / a:.1f}x the 5,000-table time for 10x the input)")
small = [run(ours(fixture)) for _ in range(pairs)]
print(f"fixture snapshot: generate-cleanup-sql p50 {statistics.median(small) * 1000:.1f} ms (target <= 50 ms)")
print(f"load average: before {load_before}, after {load_average()}")
PY
