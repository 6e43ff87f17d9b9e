#!/usr/bin/env bash
# `check-database-access` on an H2 fixture project against one bare H2 Shell run of "SELECT 1" on
# the same store, and `generate-h2-sql-bundle --bundle nano` against one Shell run of the schema
# query, and `generate-sql-server-bundle --bundle nano` on a 5,000-table, 20,000-key snapshot against
# eighteen `jq -c .` runs over that snapshot, and the same bundle on a 50,000-table, 200,000-key
# snapshot against one `jq -c .` run over it, each in interleaved pairs. Prints the medians (p50), their ratios and the load average.
# Usage: bench/database_access_bench.sh [pairs]   (engine from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
pairs="${1:-20}"
jar=/usr/share/java/h2-2.1.214.jar
java="$(readlink -f "$(command -v java)")"
[[ -x "$engine" ]] || { echo "build the engine first (scripts/build)" >&2; exit 1; }
[[ -f "$jar" ]] || { echo "install libh2-java first" >&2; exit 1; }
command -v jq >/dev/null || { echo "install jq first" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-database-access-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$work" "$pairs" "$jar" "$java" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
engine, work, pairs, jar, java = sys.argv[1], os.path.realpath(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
project = os.path.join(work, "Policy")

def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)

put(os.path.join(project, "modules/configuration/product.properties"), "product.name=PolicyCenter\n")
put(os.path.join(project, ".idea/workspace.xml"),
    '<project version="4"><component name="RunManager"><configuration name="Server" type="Application" '
    'factoryName="Application"><option name="MAIN_CLASS_NAME" '
    'value="com.zedorizid.commons.jetty.GWServerJettyServerMain"/><option name="VM_PARAMETERS" '
    'value="-Dgw.port=18999 -Dgw.pc.env=dev"/></configuration></component></project>')
put(os.path.join(project, "modules/configuration/config/database-config.xml"),
    '<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="h2">'
    f'<dbcp-connection-pool jdbc-url="jdbc:h2:file:{project}/db/pc"/></database></database-config>')
os.makedirs(os.path.join(project, "admin/lib"))
shutil.copyfile(jar, os.path.join(project, "admin/lib/h2-2.1.214.jar"))
ddl = os.path.join(work, "ddl.sql")
put(ddl, """
CREATE TABLE PC_ACCOUNT (ID BIGINT PRIMARY KEY, ACCOUNTNUMBER VARCHAR(40));
CREATE TABLE PC_POLICY (ID BIGINT PRIMARY KEY, ACCOUNTID BIGINT REFERENCES PC_ACCOUNT(ID), PRODUCTCODE VARCHAR(20),
  DONOTDESTROY BIT);
CREATE TABLE PC_POLICYPERIOD (ID BIGINT PRIMARY KEY, POLICYID BIGINT REFERENCES PC_POLICY(ID), WRITTENDATE TIMESTAMP,
  CREATETIME TIMESTAMP);
CREATE TABLE PC_JOBGROUP (ID BIGINT PRIMARY KEY, NAME VARCHAR(40));
CREATE TABLE PC_JOB (ID BIGINT PRIMARY KEY, JOBGROUP BIGINT REFERENCES PC_JOBGROUP(ID));
""")
url = f"jdbc:h2:file:{project}/db/pc"
subprocess.run([java, "-cp", jar, "org.h2.tools.RunScript", "-url", url, "-user", "", "-password", "", "-script", ddl],
               check=True)
shell = [java, "-cp", os.path.join(project, "admin/lib/h2-2.1.214.jar"), "org.h2.tools.Shell", "-url",
         url + ";ACCESS_MODE_DATA=r;IFEXISTS=TRUE", "-user", "", "-password", "", "-sql"]
u = "CHAR(31)"
schema_query = (
    f"SELECT 'T' || {u} || TABLE_NAME AS ROW_DATA FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA='PUBLIC' AND "
    "TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME;"
    f"SELECT 'C' || {u} || TABLE_NAME || {u} || COLUMN_NAME AS ROW_DATA FROM INFORMATION_SCHEMA.COLUMNS WHERE "
    "TABLE_SCHEMA='PUBLIC' ORDER BY TABLE_NAME, ORDINAL_POSITION;"
    f"SELECT 'K' || {u} || CONSTRAINT_SCHEMA || {u} || CONSTRAINT_NAME || {u} || TABLE_SCHEMA || {u} || TABLE_NAME || "
    f"{u} || COLUMN_NAME || {u} || CAST(ORDINAL_POSITION AS VARCHAR) || {u} || "
    "COALESCE(CAST(POSITION_IN_UNIQUE_CONSTRAINT AS VARCHAR), '0') AS ROW_DATA FROM INFORMATION_SCHEMA.KEY_COLUMN_USAGE "
    "WHERE TABLE_SCHEMA='PUBLIC' ORDER BY CONSTRAINT_SCHEMA, CONSTRAINT_NAME, ORDINAL_POSITION;"
    f"SELECT 'R' || {u} || CONSTRAINT_SCHEMA || {u} || CONSTRAINT_NAME || {u} || UNIQUE_CONSTRAINT_SCHEMA || {u} || "
    "UNIQUE_CONSTRAINT_NAME AS ROW_DATA FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS WHERE "
    "CONSTRAINT_SCHEMA='PUBLIC' ORDER BY CONSTRAINT_SCHEMA, CONSTRAINT_NAME;")
base = [engine, "--project-root", project, "--application-name", "Server", "--env", "dev", "--java-path", java]

def run(argv):
    start = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed: {done.stderr.decode()[-2000:]}")
    return time.monotonic() - start

def pair(ours, theirs, label, baseline, target, moonshot):
    run(ours); run(theirs)
    a, b = [], []
    for i in range(pairs):
        if i % 2 == 0:
            a.append(run(ours)); b.append(run(theirs))
        else:
            b.append(run(theirs)); a.append(run(ours))
    m = statistics.median
    print(f"{baseline}: p50 {m(b) * 1000:.1f} ms over {len(b)} runs")
    print(f"{label}: p50 {m(a) * 1000:.1f} ms over {len(a)} runs ({m(a) / m(b):.3f}x; target <= {target}x, "
          f"moonshot {moonshot}x)")

load_before = " ".join(f"{v:.2f}" for v in os.getloadavg())
pair([base[0], "check-database-access"] + base[1:], shell + ["SELECT 1"], "check-database-access",
     "H2 Shell SELECT 1     ", "1.25", "1.1")
pair([base[0], "generate-h2-sql-bundle"] + base[1:] + ["--bundle", "nano"], shell + [schema_query],
     "generate-h2-sql-bundle nano", "H2 Shell schema query     ", "1.35", "1.15")
# A SQL Server project: the policy period with its policy and job, effective-dated and retireable
# children, and a snapshot of 5,000 tables and 20,000 keys.
sql = os.path.join(work, "Sql")
put(os.path.join(sql, ".idea/runConfigurations/Server.xml"),
    '<component name="ProjectRunConfigurationManager"><configuration name="Server" type="Application" '
    'factoryName="Application"><option name="VM_PARAMETERS" value="-Dgw.pc.env=dev"/></configuration></component>')
put(os.path.join(sql, "modules/configuration/config/database-config.xml"),
    '<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="sqlserver"><dbcp-connection-pool '
    'jdbc-url="jdbc:sqlserver://dbhost:1433;databaseName=pc;user=sa"/></database></database-config>')
def entity(name, attributes, body):
    put(os.path.join(sql, f"modules/configuration/config/metadata/entity/{name}.eti"),
        f'<entity entity="{name}" {attributes}>{body}</entity>')
entity("Policy", 'table="pc_policy"', '<column name="CreateTime"/>')
entity("Job", 'table="pc_job"', '<column name="CreateTime"/>')
entity("PolicyPeriod", 'table="pc_policyperiod"', '<column name="CreateTime"/><column name="UpdateTime"/>'
       '<foreignkey name="Policy" fkentity="Policy" columnName="PolicyID"/>'
       '<foreignkey name="Job" fkentity="Job" columnName="JobID"/>')
for i in range(40):
    entity(f"Line{i}", f'table="pc_line{i}" type="effdated" effDatedBranchType="PolicyPeriod"',
           '<foreignkey name="Branch" fkentity="PolicyPeriod" columnName="BranchID"/>')
    entity(f"Quote{i}", f'table="pc_quote{i}" type="retireable"',
           '<foreignkey name="PolicyPeriod" fkentity="PolicyPeriod" columnName="PolicyPeriodID"/>')
def snapshot_file(path, tables_n, keys_n):
    names = ["pc_policy", "pc_job", "pc_policyperiod", "pc_workflow", "pc_activity"]
    names += [f"pc_line{i}" for i in range(40)] + [f"pc_quote{i}" for i in range(40)]
    names += ["policyinfodetails_ext", "brenwickdetails_ext"]
    names += [f"pc_t{i:04d}" for i in range(tables_n - len(names))]
    tables = [{"schema_name": "dbo", "table_name": n, "object_id": 1000 + i, "has_id": True}
              for i, n in enumerate(names)]
    keys = []
    def key(child, parent, column):
        keys.append({"fk_name": f"FK_{names[child]}_{column}", "child_schema": "dbo", "child_table": names[child],
                     "child_object_id": 1000 + child, "parent_schema": "dbo", "parent_table": names[parent],
                     "parent_object_id": 1000 + parent, "child_column": column, "parent_column": "ID",
                     "is_disabled": False, "column_count": 1})
    key(2, 0, "PolicyID"); key(2, 1, "JobID")
    for i in range(40):
        key(5 + i, 2, "BranchID"); key(45 + i, 2, "PolicyPeriodID")
    # Tables 87 to 586 are lookup parents; the others point at them, one key in forty at the policy
    # period, so the family's descendants are wide but shallow, as in a real schema.
    child = 587
    while len(keys) < keys_n:
        n = len(keys)
        key(child, 2 if n % 40 == 0 else 87 + (n * 7919) % 500, f"Ref{n}ID")
        child = child + 1 if child + 1 < len(names) else 587
    put(path, json.dumps({"tables": tables, "foreign_keys": keys, "collected_by": "bench"}))

def bundle(path):
    return [engine, "generate-sql-server-bundle", "--project-root", sql, "--fk-snapshot", path, "--bundle", "nano"]

snapshot = os.path.join(sql, "snapshot.json")
snapshot_file(snapshot, 5000, 20000)
jq_runs = ["bash", "-c", 'for _ in $(seq 18); do jq -c . "$1" >/dev/null; done', "jq", snapshot]
pair(bundle(snapshot), jq_runs, "generate-sql-server-bundle nano", "18 x jq -c . snapshot    ", "1.5", "1")
# Ten times the schema (about 60 MB of snapshot, 150 MB of scripts) against one jq run over it.
large = os.path.join(sql, "snapshot-50k.json")
snapshot_file(large, 50000, 200000)
pairs = max(2, pairs // 5)
pair(bundle(large), ["jq", "-c", ".", large], "generate-sql-server-bundle nano, 50k tables / 200k keys",
     "jq -c . 50k snapshot     ", "2", "1.5")

load_after = " ".join(f"{v:.2f}" for v in os.getloadavg())
print(f"load average: before {load_before}, after {load_after}")
PY
