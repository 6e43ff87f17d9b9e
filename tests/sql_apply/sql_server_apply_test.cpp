// Plans and applies a mini bundle against the fake sqlcmd: in this process through the library
// (with an inspector of our own), and through the built engine for the commands' own output,
// a double start, a cancel and a killed job.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/engine_run.hpp"
#include "support/outcome_text.hpp"
#include "digest/sha256.hpp"
#include "platform/spawn.hpp"
#include "sql_apply/apply_runner.hpp"
#include "sql_apply/private_state.hpp"
#include "sql_apply/sql_apply_project.hpp"
#include "support/scoped_env.hpp"

namespace velmora::sql_apply {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::SqlServerProject;

using testing::outcome_text;

// Runs plan and apply inside the test process against the fake client. `services` is built from
// the inspector and guard, so it must be declared after them. It refers to the inspector and does
// not copy it: a later test changes the inspector's identity and the next apply sees the change.
// The environment variables are set for the lifetime of the object, where the fake client, started
// as a child, can pick them up.
struct InProcess {
  SqlServerProject project;
  testing::FixedTargetInspector inspector;
  database_restore::FreshConfiguredServerGuard guard;
  SqlApplyServices services{inspector, guard};
  ScopedEnv log{"FAKE_SQLCMD_LOG", project.log.c_str()};
  // The leading space is deliberate: the child must receive the trimmed "pa55 word", with the
  // inner space kept.
  ScopedEnv password{"ZEDORIZID_DB_SQL_PASSWORD", " pa55 word"};
  // This and the next member clear the fake's switches, so that values from the surrounding
  // environment cannot make a script fail or wait.
  ScopedEnv no_exit{"FAKE_SQLCMD_EXIT", nullptr};
  ScopedEnv no_sleep{"FAKE_SQLCMD_SLEEP_MS", nullptr};

  SqlApplyPlanRequest plan_request() const {
    SqlApplyPlanRequest request;
    request.project_root = project.root;
    request.application_name = "Server";
    request.env = "dev";
    request.state_dir = project.state;
    request.sqlcmd_path = project.sqlcmd;
    request.sql_user = "cleaner";
    request.sql_password = " pa55 word";
    return request;
  }
  // Repeats all inputs of the plan, because an apply resolves the selection and target again and
  // compares the result with what was approved. Tests provoke a refusal by changing one field of
  // the returned request.
  SqlApplyJobRequest apply_request(const std::string& digest) const {
    const auto p = plan_request();
    SqlApplyJobRequest request;
    request.project_root = p.project_root;
    request.application_name = p.application_name;
    request.env = p.env;
    request.state_dir = p.state_dir;
    request.sqlcmd_path = p.sqlcmd_path;
    request.sql_user = p.sql_user;
    request.sql_password = p.sql_password;
    request.trusted_connection = p.trusted_connection;
    request.approval_digest = digest;
    return request;
  }
  // Returns an empty plan after a failure, since ASSERT cannot be used in a function with a return
  // value.
  SqlApplyPlan plan() {
    auto plan = plan_sql_bundle(plan_request(), services);
    EXPECT_TRUE(plan) << plan.error().text();
    return plan ? *plan : SqlApplyPlan{};
  }
  fs::path plan_dir(const SqlApplyPlan& plan) const { return project.state / "pending-plans" / plan.approval_digest; }
  // The dereferences assume that the file can be read and holds a record, so call this only after
  // an apply has been attempted.
  SqlApplyJobStatus stored() const {
    return **read_state_file(*state_file_path({project.root, project.state, SqlApplyBundle::mini}));
  }
};

TEST(SqlServerApply, RunsEachApprovedScriptOnceWithThePinnedClient) {
  InProcess f;
  const auto plan = f.plan();
  EXPECT_EQ(plan.version, 3u);
  EXPECT_EQ(plan.target.host, "127.0.0.1");
  // The plan does not show the user name itself, only the first 16 hexadecimal digits of its
  // SHA-256.
  EXPECT_EQ(plan.target.authentication, "sql_user_sha256:" + digest::sha256_hex("cleaner").substr(0, 16));
  EXPECT_EQ(plan.target.tls_policy, "encrypt_and_verify_certificate");
  EXPECT_EQ(plan.executor.canonical_path, f.project.sqlcmd.string());
  EXPECT_EQ(plan.executor.sha256, digest::sha256_hex(testing::read_file(f.project.sqlcmd)));
  ASSERT_EQ(plan.scripts.size(), 3u);
  // 900000 ms is fifteen minutes.
  EXPECT_EQ(plan.expires_at_unix_ms, plan.created_at_unix_ms + 900'000);
  EXPECT_EQ(fs::status(f.plan_dir(plan)).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(f.plan_dir(plan) / "manifest.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // A second plan of the same inputs is another plan.
  EXPECT_NE(f.plan().approval_digest, plan.approval_digest);

  // These two variables sit in the engine's own environment to show that they do not reach the
  // child. `reserved_seen` must stay empty, and the password hash must belong to the resolved
  // password, not to "leaked".
  ScopedEnv login("ZEDORIZID_SERVER_LOGIN_USER", "admin");
  ScopedEnv engine_side("SQLCMDPASSWORD", "leaked");
  auto done = apply_sql_bundle(f.apply_request(plan.approval_digest), f.services);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->phase, SqlApplyJobPhase::completed);
  EXPECT_EQ(done->message, "SQL apply completed");
  // The index counts from one, so it equals the number of scripts once the last one has run.
  EXPECT_EQ(done->current_index, 3u);
  EXPECT_EQ(done->current_script, "5. cleanup_index_rebuild.sql");
  // A completed job removes its plan directory, which is why the same digest is no longer pending
  // below.
  EXPECT_FALSE(fs::exists(f.plan_dir(plan)));

  const auto runs = f.project.runs();
  ASSERT_EQ(runs.size(), 3u);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    const auto argv = run["argv"].get<std::vector<std::string>>();
    // Host and port are joined with a comma, as `sqlcmd` expects. There is no password argument
    // and no file argument: the password travels in the environment and the script on standard
    // input.
    EXPECT_EQ(argv, (std::vector<std::string>{"-S", "127.0.0.1,1433", "-d", "pc", "-b", "-I", "-N", "-U", "cleaner"}));
    // Comparing by position proves both the order of the scripts and that their bytes arrive
    // unchanged.
    EXPECT_EQ(run["stdin_sha256"], digest::sha256_hex(testing::kMiniScripts[i].second));
    // The resolved (trimmed) password, only in the child's environment; never the engine's own.
    EXPECT_EQ(run["password_sha256"], digest::sha256_hex("pa55 word"));
    EXPECT_TRUE(run["reserved_seen"].empty()) << run.dump();
  }

  // The digest ran once: a second apply fails and runs nothing.
  auto again = apply_sql_bundle(f.apply_request(plan.approval_digest), f.services);
  // Only the beginning of the message is compared, because the start time that follows differs
  // from run to run.
  EXPECT_EQ(outcome_text(again).rfind("SQL apply approval `" + plan.approval_digest + "` is not pending: an approval runs "
                                     "once, and the last apply job of this bundle (started ",
                                     0),
            0u)
      << outcome_text(again);
  EXPECT_EQ(f.project.runs().size(), 3u);
  // The refused second attempt replaces the completed record of the first, so the stored status
  // describes the latest attempt.
  EXPECT_EQ(f.stored().phase, SqlApplyJobPhase::failed);
  EXPECT_EQ(f.stored().message, "SQL apply failed; inspect local diagnostics");
}

// Each change after approval is refused before any script runs; the pending plan stays.
TEST(SqlServerApply, ChangesAfterApprovalAreRefusedBeforeAnyRun) {
  // `change` runs between planning and applying, and `expected` is the exact refusal.
  struct Case {
    std::string what;
    std::function<void(InProcess&, const SqlApplyPlan&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"edited snapshot",
       [](InProcess& f, const SqlApplyPlan& plan) { testing::write_file(f.plan_dir(plan) / "0001.sql", "DROP TABLE x;\n", 0600); },
       "SQL apply snapshot no longer matches the approved digest"},
      {"changed port",
       [](InProcess& f, const SqlApplyPlan&) {
         f.project.configure("jdbc:sqlserver://127.0.0.1:1444;databaseName=pc;encrypt=true");
       },
       "SQL apply selection or database target changed after approval"},
      {"changed sqlcmd",
       [](InProcess& f, const SqlApplyPlan&) {
         // One more byte leaves the path as it was but changes the file's size and hash.
         std::ofstream(f.project.sqlcmd, std::ios::app | std::ios::binary) << '\n';
       },
       "SQL apply executable changed after approval"},
      {"other user",
       [](InProcess&, const SqlApplyPlan&) {}, "SQL apply selection or database target changed after approval"},
  };
  for (const auto& c : cases) {
    InProcess f;
    const auto plan = f.plan();
    c.change(f, plan);
    auto request = f.apply_request(plan.approval_digest);
    // The user belongs to the request and not to the project on disk, so this case has an empty
    // `change` and is altered here.
    if (c.what == "other user") request.sql_user = "someone";
    EXPECT_EQ(outcome_text(apply_sql_bundle(request, f.services)), c.expected) << c.what;
    EXPECT_TRUE(f.project.runs().empty()) << c.what;
    // The manifest is still there, so the refusal came before the plan was consumed. The job
    // record is marked as failed all the same.
    EXPECT_TRUE(fs::exists(f.plan_dir(plan) / "manifest.json")) << c.what;
    EXPECT_EQ(f.stored().phase, SqlApplyJobPhase::failed) << c.what;
  }
}

// Every command prunes an expired plan first, so the runner's own expiry check is met only by a
// plan that expires after that prune: the runner itself is asked here.
TEST(SqlServerApply, TheRunnerRefusesAnExpiredPlan) {
  InProcess f;
  auto plan = f.plan();
  auto directory = *open_private_plan_directory(f.plan_dir(plan));
  auto stored = *read_pending_plan(directory);
  // Moving the expiry into the past invalidates the digest, the manifest and the directory's name.
  // All three are redone below, so that the plan is consistent and expiry is the only reason left
  // to refuse it.
  stored.plan.expires_at_unix_ms = unix_time_millis() - 1;
  stored.plan.approval_digest.clear();
  stored.plan.approval_digest = *sql_apply_approval_digest(stored);
  // The old manifest has to go first, because `write_private_file_at` does not overwrite an
  // existing name.
  ASSERT_EQ(::unlinkat(directory.fd(), "manifest.json", 0), 0);
  ASSERT_TRUE(write_private_file_at(directory.fd(), "manifest.json", persisted_plan_text(stored)));
  const fs::path moved = f.project.state / "pending-plans" / stored.plan.approval_digest;
  // A pending plan is looked up by its digest, so the directory must carry the new one.
  fs::rename(f.plan_dir(plan), moved);
  const auto status_path = *state_file_path({f.project.root, f.project.state, SqlApplyBundle::mini});
  EXPECT_EQ(outcome_text(run_sql_server_apply_job_with_executor_snapshot_hook_and_inspector(
                f.apply_request(stored.plan.approval_digest), status_path, f.services)),
            "SQL apply approval expired; prepare and review a new plan");
  EXPECT_TRUE(fs::exists(moved / "manifest.json"));
  EXPECT_TRUE(f.project.runs().empty());
}

TEST(SqlServerApply, AMalformedDigestLeavesAFailedRecord) {
  InProcess f;
  // The first digest is too short; the second has the right length but ends in an upper-case
  // letter.
  for (const std::string& digest : {std::string(63, 'a'), std::string(63, 'a') + "A"}) {
    EXPECT_EQ(outcome_text(apply_sql_bundle(f.apply_request(digest), f.services)),
              "SQL apply requires a valid lowercase SHA-256 approval digest");
    const auto record = f.stored();
    EXPECT_EQ(record.phase, SqlApplyJobPhase::failed);
    EXPECT_EQ(record.message, "SQL apply failed; inspect local diagnostics");
    // No plan was loaded for such a digest, so the record has neither a script count nor a start
    // time, only the failure.
    EXPECT_EQ(record.total_scripts, 0u);
    EXPECT_FALSE(record.started_at_unix_ms);
  }
}

TEST(SqlServerApply, AFailedScriptStopsTheJob) {
  InProcess f;
  // The value is a run number and an exit status: the second run ends with status 1.
  ScopedEnv exit_code("FAKE_SQLCMD_EXIT", "2:1");
  const auto plan = f.plan();
  auto failed = apply_sql_bundle(f.apply_request(plan.approval_digest), f.services);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "command `" + f.project.sqlcmd.string() +
                                       "` failed with status 1: sqlcmd failed while applying 2. orphan_effdated_cleanup.sql");
  // The first script and the failing one ran; the third was never started.
  EXPECT_EQ(f.project.runs().size(), 2u);
  const auto record = f.stored();
  EXPECT_EQ(record.phase, SqlApplyJobPhase::failed);
  // The index stays at the failing script, while the child's process id is cleared because nothing
  // is running any more.
  EXPECT_EQ(record.current_index, 2u);
  EXPECT_FALSE(record.child_pid);
  EXPECT_FALSE(fs::exists(f.plan_dir(plan)));  // past the clean-up point
}

// A bound local container gets -C after -N and is checked around each script; integrated
// authentication gets -E and no password at all.
TEST(SqlServerApply, BoundContainerAndIntegratedAuthentication) {
  InProcess f;
  // A loopback address together with `trustServerCertificate=true` leads to the policy that ties
  // the connection to one local container. The brackets belong to the URL only: the plan and the
  // `-S` argument hold `::1`.
  f.project.configure("jdbc:sqlserver://[::1]:1433;databaseName=pc;encrypt=true;trustServerCertificate=true",
                      R"(integratedSecurity="true")");
  auto request = f.plan_request();
  // The user is dropped but the password stays in the request, so the later check of
  // `password_set` shows that integrated authentication ignores it.
  request.sql_user.reset();
  request.trusted_connection = true;
  auto plan = plan_sql_bundle(request, f.services);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->target.host, "::1");
  EXPECT_EQ(plan->target.authentication, "integrated");
  EXPECT_EQ(plan->target.tls_policy, "encrypt_and_trust_bound_local_container_certificate");
  // The plan holds a digest of the container's identity, here the inspector's 64 letters `a`, and
  // not the identity itself.
  EXPECT_EQ(plan->target.local_container_identity_sha256, container_identity_sha256(std::string(64, 'a')));

  auto apply = f.apply_request(plan->approval_digest);
  // The apply request needs the same two changes as the plan request, or the authentication would
  // differ from the approved one.
  apply.sql_user.reset();
  apply.trusted_connection = true;
  auto done = apply_sql_bundle(apply, f.services);
  ASSERT_TRUE(done) << done.error().text();
  const auto runs = f.project.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"-S", "::1,1433", "-d", "pc", "-b", "-I", "-N", "-C", "-E"}));
  EXPECT_FALSE(runs[0]["password_set"].get<bool>());

  // Another container behind the port since approval: refused before consumption.
  auto second = plan_sql_bundle(request, f.services);
  ASSERT_TRUE(second);
  // Host, port and database stay the same and only the container identity changes, so the refusal
  // rests on the identity alone.
  f.inspector.identity.container_identity = std::string(64, 'b');
  apply.approval_digest = second->approval_digest;
  EXPECT_EQ(outcome_text(apply_sql_bundle(apply, f.services)),
            "SQL apply selection or database target changed after approval");
  // The count is still that of the first apply: the refused one started no script.
  EXPECT_EQ(f.project.runs().size(), 3u);
}

TEST(SqlServerApply, SelectionRefusals) {
  InProcess f;
  auto request = f.plan_request();
  // Captures `request` by reference, so each later edit of it applies to the calls that follow.
  // Every call rewrites the database configuration before planning.
  auto refused = [&](std::string_view url, std::string_view attributes = "") {
    f.project.configure(url, attributes);
    return outcome_text(plan_sql_bundle(request, f.services));
  };
  EXPECT_EQ(refused("jdbc:sqlserver://db.example.com:1433;databaseName=pc;encrypt=true"),
            "SQL apply refuses remote database targets unless the local-only remote-target override is explicitly "
            "approved");
  // The TLS refusal comes before the remote-target one.
  EXPECT_EQ(refused("jdbc:sqlserver://db.example.com:1433;databaseName=pc"),
            "SQL apply requires encrypt=true (or strict) in the selected SQL Server JDBC target");
  EXPECT_EQ(refused("jdbc:sqlserver://127.0.0.1:1433;encrypt=true"),
            "SQL Server database name is missing for environment `dev`");
  // A name restore-database refuses for what it holds is refused here too, in the same words.
  for (const char* name : {"pc]x", "pc'x", "pc&#10;x"}) {
    EXPECT_EQ(refused(fmt::format("jdbc:sqlserver://127.0.0.1:1433;databaseName={};encrypt=true", name)),
              "target database name is invalid: the SQL Server database name of environment `dev` holds `]`, `'`, "
              "`;` or a control character; correct it in the project's database-config.xml")
        << name;
  }
  // A password of blanks counts as missing. The password variable set by the fixture does not fill
  // the gap here.
  request.sql_password = "   ";
  EXPECT_EQ(refused("jdbc:sqlserver://127.0.0.1:1433;databaseName=pc;encrypt=true"),
            "SQL apply requires a SQL password for SQL user authentication");
  request.sql_user.reset();
  request.sql_password.reset();
  EXPECT_EQ(refused("jdbc:sqlserver://127.0.0.1:1433;databaseName=pc;encrypt=true"),
            "SQL apply requires either integrated authentication or a SQL user/password");
  // The credentials are still missing at this point, yet the message is about the application, so
  // the names are checked before the authentication.
  request.application_name = " ";
  EXPECT_EQ(refused("jdbc:sqlserver://127.0.0.1:1433;databaseName=pc;encrypt=true"),
            "Application is required for SQL apply");
  // The application name is still blank too, which shows that the environment is checked first.
  request.env = "\t";
  EXPECT_EQ(outcome_text(plan_sql_bundle(request, f.services)), "Environment is required for SQL apply");

  // The remote override plans a remote target that verifies the certificate.
  request = f.plan_request();
  // Starts from a fresh request, since the one used above has lost its names and credentials.
  request.allow_remote_target = true;
  f.project.configure("jdbc:sqlserver://DB.Example.com;databaseName=pc;encrypt=true");
  auto remote = plan_sql_bundle(request, f.services);
  ASSERT_TRUE(remote) << remote.error().text();
  EXPECT_TRUE(remote->target.remote_target);
  // The host is stored in lower case, and a URL without a port gets 1433.
  EXPECT_EQ(remote->target.host, "db.example.com");
  EXPECT_EQ(remote->target.port, 1433);
  EXPECT_EQ(remote->target.tls_policy, "encrypt_and_verify_certificate");
}

TEST(SqlApplySelection, LoopbackHostsAndCredentials) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(is_loopback_database_host(host)) << host;
  }
  // Near misses: a trailing dot, a host name that merely begins with a loopback address, an
  // IPv4-mapped address, the first address after the 127 range, and an empty host. Brackets are
  // refused as well, so a caller must strip them from a URL's host first.
  for (const char* host : {"localhost.", "127.0.0.1.example", "::ffff:127.0.0.1", "128.0.0.1", "", "[::1]"}) {
    EXPECT_FALSE(is_loopback_database_host(host)) << host;
  }
  backup::DatabaseConnection configured;
  configured.user = "cfg";
  configured.password = "cfgpw";
  // Asking for a trusted connection wins over an explicit user and password, and both are dropped.
  auto auth = resolve_sql_apply_auth(std::string("u"), std::string("p"), true, configured);
  EXPECT_TRUE(auth.integrated && !auth.user && !auth.password);
  // Each field falls back on its own: the user comes from the configuration while the password
  // comes from the request.
  auth = resolve_sql_apply_auth(std::nullopt, std::string("p"), false, configured);
  EXPECT_EQ(auth.user, "cfg");
  EXPECT_EQ(auth.password, "p");
  // Values are trimmed first, so " u " becomes "u", and a password of blanks counts as absent and
  // falls back to the configured one.
  auth = resolve_sql_apply_auth(std::string(" u "), std::string("  "), false, configured);
  EXPECT_EQ(auth.user, "u");
  EXPECT_EQ(auth.password, "cfgpw");
  // The configured user and password are still set, but configured integrated security takes
  // precedence when the request names nothing.
  configured.integrated_security = true;
  EXPECT_TRUE(resolve_sql_apply_auth(std::nullopt, std::nullopt, false, configured).integrated);
}

// ---- Through the built engine. ----

struct EngineProject {
  SqlServerProject project;
  // Settings for the engine as a separate process. The user and password are passed here and not
  // as arguments, and the log and state paths come from `project`, which therefore has to be
  // declared first.
  std::map<std::string, std::optional<std::string>> env{{"FAKE_SQLCMD_LOG", project.log.string()},
                                                        {"ZEDORIZID_DB_SQL_PASSWORD", "secret"},
                                                        {"ZEDORIZID_DB_SQL_USER", "cleaner"},
                                                        {"VELMORA_SQL_APPLY_STATE_DIR", project.state.string()}};

  std::vector<std::string> args(std::string_view command) const {
    return {std::string(command), "--project-root", project.root.string(), "--application-name", "Server", "--env",
            "dev", "--bundle", "mini", "--sqlcmd-path", project.sqlcmd.string()};
  }
  // Status and cancel find a job by project and bundle alone; they need neither a digest nor the
  // client's path.
  std::vector<std::string> job_args(std::string_view command) const {
    return {std::string(command), "--project-root", project.root.string(), "--bundle", "mini"};
  }
  // Makes a new plan through the command line and takes its digest from the JSON on standard
  // output.
  std::string plan() const {
    auto run = testing::run_engine(args("plan-sql-bundle"), {.env = env});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return nlohmann::json::parse(run.out)["approval_digest"].get<std::string>();
  }
  std::vector<std::string> apply_args(const std::string& digest) const {
    auto a = args("apply-sql-bundle");
    a.insert(a.end(), {"--approval-digest", digest});
    return a;
  }
  nlohmann::json status() const {
    auto run = testing::run_engine(job_args("sql-apply-status"), {.env = env});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }
  // An engine started in the background, its own process.
  platform::SpawnedChild start(const std::vector<std::string>& a,
                               const std::vector<std::string>& extra_env = {}) const {
    // Returns while the engine is still running, so the caller has to collect it with `wait_exit`.
    platform::SpawnRequest request;
    request.program = testing::engine_path().string();
    // By convention the first argument is the program itself; the command's own arguments follow.
    request.argv = {request.program};
    request.argv.insert(request.argv.end(), a.begin(), a.end());
    request.env = platform::current_environment();
    // Every entry of `env` must hold a value, since an absent one cannot be written as NAME=value.
    for (const auto& [name, value] : env) request.env.push_back(name + "=" + *value);
    request.env.insert(request.env.end(), extra_env.begin(), extra_env.end());
    // Nobody reads this engine's output. With a pipe it could block once the pipe was full.
    request.out = platform::Stdio::null();
    request.err = platform::Stdio::null();
    auto child = platform::spawn(request);
    EXPECT_TRUE(child) << child.error().text();
    return std::move(*child);
  }
  // Waits until the job's record shows a running child.
  nlohmann::json wait_for_child() const {
    // Up to 200 polls with 25 ms between them give about 5 seconds of waiting, plus the time the
    // status commands take. `child_pid` is a number only while a script is running.
    for (int i = 0; i < 200; ++i) {
      auto record = status();
      if (record["child_pid"].is_number()) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no child appeared";
    return {};
  }
};

// Waits for the engine and reaps it. An engine ended by a signal gives -1, which cannot be
// confused with a normal exit status.
int wait_exit(platform::SpawnedChild& child) {
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SqlApplyCommands, PlanPrintsTheReviewedPlan) {
  EngineProject e;
  auto run = testing::run_engine(e.args("plan-sql-bundle"), {.env = e.env});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // `ordered_json` keeps the keys in the order in which they were printed; plain `json` would sort
  // them and hide a change of order.
  const auto plan = nlohmann::ordered_json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "approval_digest", "project_root", "application_name",
                                            "environment", "bundle", "target", "executor", "scripts",
                                            "created_at_unix_ms", "expires_at_unix_ms"}));
  EXPECT_EQ(plan["target"]["authentication"], "sql_user_sha256:" + digest::sha256_hex("cleaner").substr(0, 16));
  // "secret" is the password that this fixture puts into the engine's environment.
  EXPECT_EQ(run.out.find("secret"), std::string::npos);
  // The password never reaches the stored plan either.
  EXPECT_EQ(testing::read_file(e.project.state / "pending-plans" / plan["approval_digest"].get<std::string>() /
                               "manifest.json")
                .find("secret"),
            std::string::npos);
  // Planning alone creates no job record.
  EXPECT_EQ(e.status()["phase"], "not_found");
}

TEST(SqlApplyCommands, OfTwoConcurrentAppliesOneRuns) {
  EngineProject e;
  const std::string digest = e.plan();
  // The first script waits for 1000 ms in both engines, so that the two applies are likely to
  // overlap. The test does not assume which of them wins.
  auto first = e.start(e.apply_args(digest), {"FAKE_SQLCMD_SLEEP_MS=1:1000"});
  auto second = e.start(e.apply_args(digest), {"FAKE_SQLCMD_SLEEP_MS=1:1000"});
  const int a = wait_exit(first);
  const int b = wait_exit(second);
  EXPECT_EQ(e.project.runs().size(), 3u);  // each script once
  // The other engine may report the live job or a refusal, depending on timing, so only one
  // successful exit is required.
  EXPECT_TRUE(a == 0 || b == 0) << a << " " << b;
  EXPECT_EQ(e.status()["phase"], "completed");
  EXPECT_FALSE(fs::exists(e.project.state / "pending-plans" / digest));
}

TEST(SqlApplyCommands, CancelKillsTheRunningScript) {
  EngineProject e;
  const std::string digest = e.plan();
  // The script would wait for 60 seconds, so an early end of this job can only come from the
  // cancel.
  auto job = e.start(e.apply_args(digest), {"FAKE_SQLCMD_SLEEP_MS=1:60000"});
  // Waiting for the child makes sure that the cancel meets a running script and not the moment
  // before it starts.
  const auto running = e.wait_for_child();
  const auto child = static_cast<pid_t>(running["child_pid"].get<int>());
  // A second apply meanwhile returns the live record and leaves its own plan alone.
  const std::string other = e.plan();
  auto second = testing::run_engine(e.apply_args(other), {.env = e.env});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  // The printed record carries the first engine's process id: the second apply reported the
  // running job and did not start its own.
  EXPECT_EQ(nlohmann::json::parse(second.out)["process_pid"], job.pid);
  EXPECT_TRUE(fs::exists(e.project.state / "pending-plans" / other / "manifest.json"));

  const auto asked = std::chrono::steady_clock::now();
  auto cancel = testing::run_engine(e.job_args("cancel-sql-apply"), {.env = e.env});
  ASSERT_EQ(cancel.exit_status, 0) << cancel.err;
  // The command answers as soon as the request is recorded. The job itself moves on to
  // `cancelled`, which is read after it has exited.
  EXPECT_EQ(nlohmann::json::parse(cancel.out)["phase"], "cancel_requested");
  EXPECT_EQ(wait_exit(job), 0);
  // Measured from before the cancel command started, so the limit includes that command's own run
  // time.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  // Signal 0 delivers nothing and only asks whether the process exists; a nonzero result means it
  // does not.
  EXPECT_NE(::kill(child, 0), 0);  // the fake sqlcmd is gone
  const auto record = e.status();
  EXPECT_EQ(record["phase"], "cancelled");
  EXPECT_EQ(record["message"], "SQL apply cancelled");
  // The job stopped in its first script, and the single logged run confirms that no further one
  // was started.
  EXPECT_EQ(record["current_index"], 1);
  EXPECT_EQ(e.project.runs().size(), 1u);
}

TEST(SqlApplyCommands, AKilledJobIsStale) {
  EngineProject e;
  const std::string digest = e.plan();
  auto job = e.start(e.apply_args(digest), {"FAKE_SQLCMD_SLEEP_MS=1:60000"});
  // The child's id has to be read before the engine is killed. The fake client would otherwise
  // outlive it, waiting for up to 60 seconds, and the test could not end it.
  const auto running = e.wait_for_child();
  ::kill(job.pid, SIGKILL);
  // Reaping matters here: a killed process that has not been waited for still has an entry and can
  // look alive to a check of its id.
  wait_exit(job);
  ::kill(static_cast<pid_t>(running["child_pid"].get<int>()), SIGKILL);
  // SIGKILL leaves the engine no chance to update its record. The `stale` phase is therefore
  // worked out when the status is asked for, and the child's id is cleared along with it.
  const auto record = e.status();
  EXPECT_EQ(record["phase"], "stale");
  EXPECT_EQ(record["message"], "SQL apply process is no longer running");
  EXPECT_TRUE(record["child_pid"].is_null());
}

}  // namespace
}  // namespace velmora::sql_apply
