#!/usr/bin/env bash
# `check-database-access` on an H2 fixture project against one bare H2 Shell run of "SELECT 1" on
# the same store, and `generate-h2-sql-bundle --bundle nano` against one Shell run of the schema
# query, each in interleaved pairs. Prints the medians (p50), their ratios and the load average.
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
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-database-access-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$work" "$pairs" "$jar" "$java" <<'PY'
import os, shutil, statistics, subprocess, sys, time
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
load_after = " ".join(f"{v:.2f}" for v in os.getloadavg())
print(f"load average: before {load_before}, after {load_after}")
PY
