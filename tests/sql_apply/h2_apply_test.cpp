// An H2 plan and its apply on a real store through the project's H2 JAR and a real JDK: the
// rows are really gone, the digest runs once, the Application's running server stops the apply
// before its approval is consumed, and a cancel stops the session.

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/h2_project.hpp"
#include "process/bounded_run_sync.hpp"
#include "sql_apply/apply_runner.hpp"
#include "support/fake_java.hpp"
#include "support/outcome_text.hpp"

namespace velmora::sql_apply {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;

// "TABLE=count" of each table, through H2's Shell.
std::string row_counts(const testing::H2Project& project) {
  // One SELECT per table goes into a single Shell call; for PC_ACCOUNT it is SELECT 'PC_ACCOUNT='
  // || COUNT(*) FROM PC_ACCOUNT;, which yields a line such as PC_ACCOUNT=1.
  std::string sql;
  for (const char* table : {"PC_ACCOUNT", "PC_POLICYPERIOD", "PC_JOBGROUP"}) {
    sql += fmt::format("SELECT '{0}=' || COUNT(*) FROM {0};", table);
  }
  auto command = process::credential_free_std_command(testing::kJdk17Java.string());
  command.argv.insert(command.argv.end(), {"-cp", testing::kDebianH2Jar.string(), "org.h2.tools.Shell", "-url",
                                           "jdbc:h2:file:" + (project.root / "db/pc").string(), "-user", "",
                                           "-password", "", "-sql", sql});
  auto ran = process::run_std_command_bounded(std::move(command), "Shell", 1 << 20);
  EXPECT_TRUE(ran && ran->status == 0);
  std::string out;
  const std::string text = ran ? ran->stdout_text : "";
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    // On a last line without a line feed, end is npos; substr then stops at the end of the text
    // and start moves there, which ends the loop.
    const std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // Other lines from the Shell are dropped. The kept ones end in a space, so the expected texts
    // do too.
    if (line.starts_with("PC_")) out += line + " ";
  }
  return out;
}

TEST(H2Apply, DeletesTheRowsOnceAndNeverWhileTheServerRunsH2RealJvm) {
  testing::H2Project project(std::string(testing::kH2FixtureDdl) + "INSERT INTO PC_JOBGROUP VALUES (5, 'old');\n");
  const fs::path bundle = project.root / "sql_scripts/mini_scripts";
  testing::write_file_creating_parents(bundle / "1. policyperiod_cleanup.sql", "DELETE FROM PC_POLICYPERIOD;\n");
  // No final line feed: the next script still starts on a line of its own.
  testing::write_file_creating_parents(bundle / "4. unused_jobgroup_cleanup.sql", "DELETE FROM PC_JOBGROUP;");
  testing::write_file_creating_parents(bundle / "5. cleanup_index_rebuild.sql", "ANALYZE;\n");
  ASSERT_EQ(row_counts(project), "PC_ACCOUNT=1 PC_POLICYPERIOD=1 PC_JOBGROUP=1 ");

  const fs::path state = project.tmp / "state";
  // The plan fixes store, Java and scripts and leaves a folder under pending-plans named by its
  // digest. That digest is what the apply below must present.
  SqlApplyPlanRequest plan_request;
  plan_request.project_root = project.root;
  plan_request.application_name = "Server";
  plan_request.env = "dev";
  plan_request.state_dir = state;
  plan_request.java_path = testing::kJdk17Java;
  auto plan = plan_sql_bundle(plan_request);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->version, 4u);
  EXPECT_EQ(plan->target.host, "local-file");
  EXPECT_EQ(plan->target.database, project.store.string());
  EXPECT_EQ(plan->target.authentication, "h2_empty_user_empty_password");
  ASSERT_TRUE(plan->h2);
  EXPECT_EQ(plan->h2->database.canonical_path, project.store.string());
  // For H2 the program to run is Java itself, so both records must describe the same file.
  EXPECT_EQ(plan->executor.canonical_path, plan->h2->java.canonical_path);
  EXPECT_EQ(plan->executor.sha256, plan->h2->java.sha256);

  SqlApplyJobRequest apply;
  apply.project_root = project.root;
  apply.application_name = "Server";
  apply.env = "dev";
  apply.state_dir = state;
  apply.java_path = testing::kJdk17Java;
  apply.approval_digest = plan->approval_digest;
  auto done = apply_sql_bundle(apply);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->phase, SqlApplyJobPhase::completed);
  EXPECT_EQ(done->message, "H2 SQL apply completed");
  // On success the index equals the number of scripts, 3, while the name is that of the last one.
  EXPECT_EQ(done->current_index, 3u);
  EXPECT_EQ(done->current_script, "5. cleanup_index_rebuild.sql");
  // The pending folder is gone once the approval is used, which is why the second apply below is
  // refused.
  EXPECT_FALSE(fs::exists(state / "pending-plans" / plan->approval_digest));
  EXPECT_EQ(row_counts(project), "PC_ACCOUNT=1 PC_POLICYPERIOD=0 PC_JOBGROUP=0 ");
  // The same approval again: it was used, and by which job.
  const std::string again = outcome_text(apply_sql_bundle(apply));
  EXPECT_TRUE(again.starts_with("SQL apply approval `" + plan->approval_digest +
                                "` is not pending: an approval runs once, and the last apply job of this bundle "
                                "(started "))
      << again;
  // The start time varies and is left out of the comparison; the process id is this test's own, as
  // apply_sql_bundle ran here.
  EXPECT_NE(again.find(fmt::format(" by process {}) ended completed; prepare and review a new plan with plan-sql-bundle",
                                   ::getpid())),
            std::string::npos)
      << again;

  // A new plan, then the Application's server starts: nothing runs and the plan is not consumed.
  project.run_script([&] {
    // The new row makes a wrong run visible: if the blocked apply ran the scripts, PC_JOBGROUP
    // would go back to 0.
    testing::write_file(project.tmp / "refill.sql", "INSERT INTO PC_JOBGROUP VALUES (6, 'again');\n");
    return project.tmp / "refill.sql";
  }());
  auto second = plan_sql_bundle(plan_request);
  ASSERT_TRUE(second) << second.error().text();
  testing::FakeJdk jdk;
  // The fake server gives the project's port, environment and root on its command line and is told
  // to listen on that port, so it passes for the Application's server.
  testing::ReportingChild server(
      testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(project.port), "-Dgw.pc.env=dev",
                               "-Dgw.devroot.dir=" + project.root.string(), testing::kServerMain}),
      {fmt::format("FAKE_LISTEN=127.0.0.1:{}", project.port)});
  apply.approval_digest = second->approval_digest;
  EXPECT_EQ(outcome_text(apply_sql_bundle(apply)),
            "database restore is blocked while the selected Application server is running");
  server.end();
  EXPECT_TRUE(fs::exists(state / "pending-plans" / second->approval_digest / "manifest.json"));
  EXPECT_EQ(row_counts(project), "PC_ACCOUNT=1 PC_POLICYPERIOD=0 PC_JOBGROUP=1 ");
}

// A cancel while RunScript waits in a long call kills Java; the single session never reached a
// script of its own, so the record keeps index 0 and no script name.
TEST(H2Apply, CancelKillsTheRunScriptSessionH2RealJvm) {
  testing::H2Project project;
  // The alias lets a script call Thread.sleep from SQL; 60000 ms is far longer than the test
  // waits, so the script can't finish by itself.
  testing::write_file_creating_parents(project.root / "sql_scripts/mini_scripts/1. policyperiod_cleanup.sql",
                                       "CREATE ALIAS VL_SLEEP FOR 'java.lang.Thread.sleep(long)';\n"
                                       "CALL VL_SLEEP(60000);\n");
  const fs::path state = project.tmp / "state";
  SqlApplyPlanRequest plan_request;
  plan_request.project_root = project.root;
  plan_request.application_name = "Server";
  plan_request.env = "dev";
  plan_request.state_dir = state;
  plan_request.java_path = testing::kJdk17Java;
  auto plan = plan_sql_bundle(plan_request);
  ASSERT_TRUE(plan) << plan.error().text();
  SqlApplyJobRequest apply;
  apply.project_root = project.root;
  apply.application_name = "Server";
  apply.env = "dev";
  apply.state_dir = state;
  apply.java_path = testing::kJdk17Java;
  apply.approval_digest = plan->approval_digest;
  // Status and cancel find the job by project, state folder and bundle; they need no digest.
  const SqlApplyJobLookup lookup{project.root, state, SqlApplyBundle::mini};

  // The job thread writes outcome and the test reads it after join, so no lock is needed. The
  // starting value is an error, so a job that did not assign it would fail the check.
  Result<SqlApplyJobStatus> outcome = VelmoraError::message("not run");
  std::thread job([&] { outcome = apply_sql_bundle(apply); });
  std::optional<std::uint32_t> child;
  // Polls up to 400 times 25 ms, about 10 s, until the record carries the process id of the Java
  // child.
  for (int i = 0; i < 400 && !child; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto status = sql_apply_status(lookup);
    if (status) child = status->child_pid;
  }
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the session is under way
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_sql_apply(lookup));
  job.join();
  // A limit of 1.5 s against a 60 s sleep shows that the cancel ended the session.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(outcome->phase, SqlApplyJobPhase::cancelled);
  EXPECT_EQ(outcome->current_index, 0u);
  EXPECT_FALSE(outcome->current_script);
  // Signal 0 sends nothing and just tests that the process exists. An ended child that nobody
  // waited for would still count, so it must have been reaped too.
  EXPECT_NE(::kill(static_cast<pid_t>(*child), 0), 0);
  // Unlike the apply blocked by a running server, a cancelled one has used up its approval.
  EXPECT_FALSE(fs::exists(state / "pending-plans" / plan->approval_digest));
}

TEST(H2Apply, CombinedBundleStartsEachScriptOnANewLine) {
  // A missing line feed is added: A; has one and stays, B; and D; get one, and the empty script
  // becomes a bare line feed.
  std::vector<PreparedSqlApplyScript> scripts = {{"a", "", 0, "A;\n"}, {"b", "", 0, "B;"}, {"c", "", 0, ""}, {"d", "", 0, "D;"}};
  EXPECT_EQ(*combine_h2_script_bundle(scripts), "A;\nB;\n\nD;\n");
  EXPECT_EQ(*combine_h2_script_bundle({}), "");
}

}  // namespace
}  // namespace velmora::sql_apply
