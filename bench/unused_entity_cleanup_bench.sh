#!/usr/bin/env bash
# `generate-unactive-account-cleanup-sql` and `generate-unused-contact-cleanup-sql` on a generated
# 5,000-table snapshot with 500 keys into pc_account, 200 into pc_accountcontact and 300 into
# pc_contact, each against `jq -c .` over the same file (the floor: reading and parsing it once),
# in interleaved pairs; then the same with ten times the keys (the reference passes' sorting and
# splitting must stay near linear); then each of the twelve generators on the rich fixture
# (target <= 50 ms each). Prints medians, ratios and the load.
# Usage: bench/unused_entity_cleanup_bench.sh [pairs]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/cleanup_sql_bench_setup.sh" unused-entity "$@"
cleanup_bench_python "$engine" "$work" "$pairs" "$root/tests/fixtures/database/unused_entity_snapshot.json" <<'PY'
entity = os.path.join(project, "modules/configuration/config/metadata/entity")
contact_arrays = "".join(f'<array name="R{i}" arrayentity="ContactChild{i}" arrayfield="Contact" owner="true"/>'
                         for i in range(100))
put(os.path.join(entity, "Contact.eti"), f'<entity entity="Contact" table="pc_contact">{contact_arrays}</entity>\n')
for i in range(100):
    put(os.path.join(entity, f"ContactChild{i}.eti"),
        f'<entity entity="ContactChild{i}" table="pc_t{i:06d}"><foreignkey name="Contact" fkentity="Contact" '
        f'columnName="Contact"/></entity>\n')

def snapshot(tables_n, scale, path):
    rng = random.Random(scale)
    core = ["pc_account", "pc_policy", "pc_accountcontact", "pc_contact", "pc_address", "pcx_accountloa_ext"]
    names = core + [f"pc_t{i:06d}" for i in range(tables_n - len(core))]
    tables = [{"schema_name": "dbo", "table_name": n, "object_id": i + 1, "has_id": True} for i, n in enumerate(names)]
    keys = []
    def key(child, parent, column):
        keys.append({"fk_name": f"FK_{len(keys)}", "child_schema": "dbo", "child_table": names[child],
                     "child_object_id": child + 1, "parent_schema": "dbo", "parent_table": names[parent],
                     "parent_object_id": parent + 1, "child_column": column, "parent_column": "ID",
                     "is_disabled": False, "column_count": 1})
    key(1, 0, "AccountID"); key(2, 0, "Account"); key(2, 3, "Contact"); key(0, 5, "AccountLOA")
    others = range(len(core), tables_n)
    for i in range(500 * scale):
        key(rng.choice(others), 0, f"Account{i}")
    for i in range(200 * scale):
        key(rng.choice(others), 2, f"AccountContact{i}")
    key(len(core), 3, "Contact")
    for i in range(300 * scale - 1):
        key(rng.choice(others), 3, f"Contact{i}")
    for i in range(2000 * scale):  # keys below the tails: the descendants the passes split
        child, parent = rng.choice(others), rng.choice(others)
        if child != parent:
            key(child, parent, f"Ref{i}ID")
    with open(path, "w") as out:
        json.dump({"tables": tables, "foreign_keys": keys}, out)

big = os.path.join(work, "big.json"); huge = os.path.join(work, "huge.json")
snapshot(5000, 1, big)
snapshot(5000, 10, huge)

def ours(name, path):
    return [engine, name, "--project-root", project, "--fk-snapshot", path, "--output", os.path.join(project, "out.sql")]

load_before = load_average()
for name in ["generate-unactive-account-cleanup-sql", "generate-unused-contact-cleanup-sql"]:
    a, b = pair(ours(name, big), big, pairs, 2)
    print(f"{name}, 5,000 tables, 500/200/300 keys: p50 {a * 1000:.1f} ms, jq -c . p50 {b * 1000:.1f} ms "
          f"({a / b:.2f}x; target <= 3x, moonshot 1.5x)")
    a10, b10 = pair(ours(name, huge), huge, max(2, pairs // 3), 2)
    print(f"{name}, ten times the keys: p50 {a10 * 1000:.1f} ms, jq p50 {b10 * 1000:.1f} ms "
          f"({a10 / b10:.2f}x; {a10 / a:.1f}x the smaller run for 10x the keys)")
twelve = ["generate-unactive-account-cleanup-sql", "generate-unused-contact-cleanup-sql",
          "generate-unused-payment-plan-summary-cleanup-sql", "generate-unused-bond-obligation-bf-field-cleanup-sql",
          "generate-unused-open-balance-cleanup-sql", "generate-unused-program-cleanup-sql",
          "generate-unused-renewal-notice-cleanup-sql", "generate-unused-sams-clearance-cleanup-sql",
          "generate-unused-jobgroup-cleanup-sql", "generate-unused-address-cleanup-sql",
          "generate-unused-autonumbersequence-cleanup-sql"]
worst = 0.0
for name in twelve:
    worst = max(worst, statistics.median(run(ours(name, fixture), 2) for _ in range(pairs)))
popular = statistics.median(run([engine, "generate-most-popular-accounts-sql", "--project-root", project], 2)
                            for _ in range(pairs))
print(f"rich fixture: slowest of the eleven cleanup generators p50 {worst * 1000:.1f} ms, most popular accounts "
      f"p50 {popular * 1000:.1f} ms (target <= 50 ms each)")
print(f"load average: before {load_before}, after {load_average()}")
PY
