#!/usr/bin/env bash
# The SQL apply jobs on a nano bundle of 17 scripts totalling 64 MiB against the fake sqlcmd:
# `plan-sql-bundle` against `sha256sum` over the same files (interleaved pairs, medians), the
# engine's overhead per script of `apply-sql-bundle` beyond the fake's own runs on the same input,
# and the time from `cancel-sql-apply` to the running child being gone.
# Usage: bench/sql_apply_bench.sh [pairs]   (engine and helpers from $VELMORA_BUILD_DIR, default build/)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_BUILD_DIR:-$root/build}"
engine="$build/src/main/Velmora"
fake="$build/test-helpers/fake_sqlcmd"
pairs="${1:-7}"
[[ -x "$engine" && -x "$fake" ]] || { echo "build the engine and the test helpers first (scripts/build)" >&2; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-sql-apply-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
python3 - "$engine" "$fake" "$work" "$pairs" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, time
engine, fake, work, pairs = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3]), int(sys.argv[4])
project = os.path.join(work, "Policy")
state = os.path.join(work, "state")

def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)

put(os.path.join(project, ".idea/runConfigurations/Server.xml"),
    b'<component name="ProjectRunConfigurationManager"><configuration name="Server" type="Application" '
    b'factoryName="Application"><option name="VM_PARAMETERS" value="-Dgw.pc.env=dev" /></configuration></component>')
put(os.path.join(project, "modules/configuration/config/database-config.xml"),
    b'<database-config><database name="PolicyCenterDatabase" env="dev" dbtype="sqlserver"><dbcp-connection-pool '
    b'jdbc-url="jdbc:sqlserver://127.0.0.1:1433;databaseName=pc;encrypt=true"/></database></database-config>')
names = ["0. COPY ALL ACCOUNTID most_popular_accounts.sql",
         "1. full_policy_family_cleanup_keep_latest_per_business_unit.sql", "2. orphan_effdated_cleanup.sql",
         "3. orphan_retireable_cleanup.sql", "4. external_artifact_cleanup.sql", "5. ACCOUNTID RAW account_cleanup.sql",
         "6. unused_contact_cleanup.sql", "7. detached_paymentplansummary_cleanup.sql",
         "8. unused_bondobligationbffield_cleanup.sql", "9. unused_openbalance_cleanup.sql",
         "10. unused_program_cleanup.sql", "11. unused_renewalnotice_cleanup.sql",
         "12. unused_sams_clearance_cleanup_links_only.sql", "13. unused_jobgroup_cleanup.sql",
         "14. unused_address_cleanup.sql", "15. unused_autonumbersequence_cleanup.sql",
         "16. cleanup_index_rebuild_all_tables.sql"]
total = 64 << 20
line = b"DELETE FROM [dbo].[pc_policyperiod] WHERE [ID] IN (SELECT [ID] FROM #ids WHERE [Batch] = 42);\n"
paths = []
for i, name in enumerate(names):
    size = total // 17 + (total % 17 if i == 0 else 0)
    data = (line * (size // len(line) + 1))[:size - 1] + b"\n"
    path = os.path.join(project, "sql_scripts/nano_scripts", name)
    put(path, data)
    paths.append(path)
sqlcmd = os.path.join(work, "bin/sqlcmd")
os.makedirs(os.path.dirname(sqlcmd))
shutil.copyfile(fake, sqlcmd)
os.chmod(sqlcmd, 0o755)
env = dict(os.environ, VELMORA_SQL_APPLY_STATE_DIR=state, ZEDORIZID_DB_SQL_USER="bench",
           ZEDORIZID_DB_SQL_PASSWORD="bench-password")
env.pop("FAKE_SQLCMD_LOG", None)
common = ["--project-root", project, "--application-name", "Server", "--env", "dev", "--bundle", "nano",
          "--sqlcmd-path", sqlcmd]

def plan():
    out = subprocess.run([engine, "plan-sql-bundle", *common], env=env, check=True, capture_output=True).stdout
    return json.loads(out)["approval_digest"]

def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result

plan_times, hash_times, digests = [], [], []
for _ in range(pairs):
    t, digest = timed(plan)
    plan_times.append(t)
    digests.append(digest)
    t, _ = timed(lambda: subprocess.run(["sha256sum", *paths], check=True, capture_output=True))
    hash_times.append(t)
plan_p50, hash_p50 = statistics.median(plan_times), statistics.median(hash_times)
print(f"plan-sql-bundle p50 {plan_p50 * 1000:.1f} ms; sha256sum p50 {hash_p50 * 1000:.1f} ms; "
      f"ratio {plan_p50 / hash_p50:.2f} (target <= 1.5, moonshot 1.1)")

# The apply of one plan against the fake's own runs over the same 17 inputs.
apply_times, fake_times = [], []
for digest in digests[:3]:
    t, _ = timed(lambda: subprocess.run([engine, "apply-sql-bundle", *common, "--approval-digest", digest], env=env,
                                        check=True, capture_output=True))
    apply_times.append(t)
    start = time.perf_counter()
    for path in paths:
        with open(path, "rb") as script:
            subprocess.run([sqlcmd, "-S", "127.0.0.1,1433", "-d", "pc", "-b", "-I", "-N", "-U", "bench"], stdin=script,
                           env=env, check=True, capture_output=True)
    fake_times.append(time.perf_counter() - start)
overhead = (statistics.median(apply_times) - statistics.median(fake_times)) / 17
print(f"apply-sql-bundle p50 {statistics.median(apply_times) * 1000:.1f} ms; the fake's 17 runs p50 "
      f"{statistics.median(fake_times) * 1000:.1f} ms; engine overhead per script {overhead * 1000:.1f} ms "
      f"(target <= 20 ms; it includes re-reading and hashing the 64 MiB of approved copies and the pinned client)")

# Cancel to child gone.
cancel_times = []
for digest in digests[3:6]:
    job = subprocess.Popen([engine, "apply-sql-bundle", *common, "--approval-digest", digest],
                           env=dict(env, FAKE_SQLCMD_SLEEP_MS="1:60000"), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    status_args = [engine, "sql-apply-status", "--project-root", project, "--bundle", "nano"]
    child = None
    while child is None:
        record = json.loads(subprocess.run(status_args, env=env, check=True, capture_output=True).stdout)
        child = record.get("child_pid")
        time.sleep(0.01)
    start = time.perf_counter()
    subprocess.run([engine, "cancel-sql-apply", "--project-root", project, "--bundle", "nano"], env=env, check=True,
                   capture_output=True)
    while True:
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            break
        with open(f"/proc/{child}/stat") as stat:
            if stat.read().split(")")[-1].split()[0] == "Z":
                break
        time.sleep(0.002)
    cancel_times.append(time.perf_counter() - start)
    job.wait()
print(f"cancel-sql-apply to child gone p50 {statistics.median(cancel_times) * 1000:.1f} ms (target <= 300 ms)")
print(f"load average {os.getloadavg()[0]:.2f}")
PY
