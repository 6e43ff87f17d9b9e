// `update-endpoints` on the built engine: the sqlcmd argument list, failures with nothing run after
// them, a real Git refresh, the TFVC command line and an interrupted run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/engine_run.hpp"
#include "platform/spawn.hpp"
#include "support/temp_dir.hpp"
#include "update_endpoints/endpoints_project.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::EndpointsProject;
using velmora::testing::EngineOptions;
using velmora::testing::EngineRun;
using velmora::testing::read_file;
using velmora::testing::run_engine;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

namespace {

// Runs `update-endpoints` on the fixture's project with `extra` after the fixed arguments. SQLCMD
// is written last into this function's own copy of the options, so a value the caller put there is
// replaced; a test about that variable has to call run_engine itself.
EngineRun update(const EndpointsProject& p, std::vector<std::string> extra = {}, EngineOptions options = {}) {
  std::vector<std::string> args = {"update-endpoints", "--project-root", p.root.string(), "--application-name",
                                   "Server"};
  args.insert(args.end(), extra.begin(), extra.end());
  options.env["SQLCMD"] = p.sqlcmd.string();
  return run_engine(args, options);
}

std::string script_path(const EndpointsProject& p) { return (p.endpoints / "DevEndpointsQuery.sql").string(); }

// The identity is passed with -c, so commits work on a machine with no git user configured.
// Arguments are wrapped in single quotes and must not contain one. A failed ASSERT leaves this
// helper but not the calling test, which carries on.
void git(const fs::path& dir, std::vector<std::string> args) {
  std::string line = "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@example.invalid";
  for (const auto& a : args) line += " '" + a + "'";
  ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
}

TEST(UpdateEndpointsEngine, AppliesTheEnvironmentsScriptWithTheExactArguments) {
  EndpointsProject p;
  const EngineRun run = update(p);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The fake writes one argument a line. The URL's `dbhost:1433` arrives as `dbhost,1433`, the
  // form sqlcmd expects for a port. -b makes sqlcmd report a script error in its exit status,
  // without which a failed update would look like a success.
  EXPECT_EQ(read_file(p.sqlcmd_args), "-S\ndbhost,1433\n-d\ndb\n-E\n-b\n-I\n-i\n" + script_path(p) + "\n");
  EXPECT_EQ(read_file(p.sqlcmd_script), "UPDATE endpoints SET url = 'dev';\n");

  // A given prefix, trimmed; the singular name when it is the only one.
  write_file(p.endpoints / "QaEndpointQuery.sql", "qa\n");
  // The prefix wins over the environment: DevEndpointsQuery.sql still exists, yet the Qa script is
  // applied. No QaEndpointsQuery.sql was written, so the lookup falls through to the singular
  // name.
  ASSERT_EQ(update(p, {"--endpoints-script-prefix", " Qa "}).exit_status, 0);
  EXPECT_EQ(read_file(p.sqlcmd_script), "qa\n");
}

TEST(UpdateEndpointsEngine, FailuresEndTheCommandWithTheirTextAndNothingAfterThem) {
  {
    EndpointsProject p;
    // The fake prints its two lines before it exits with 3. Each already ends in a newline and the
    // message adds another after each, hence the doubled newlines expected below. The program's
    // standard output goes into the error text and not to the engine's own output.
    p.write_fake_sqlcmd(3);
    const EngineRun run = update(p);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    // Standard error, then standard output, each as the program wrote it.
    EXPECT_EQ(run.err, "command `" + p.sqlcmd.string() + "` failed with status 3: sqlcmd says no\n\nsqlcmd out\n\n");
  }
  {
    // Asked to refresh with no version control: refused once the script is known, sqlcmd never runs.
    EndpointsProject p;
    const EngineRun run = update(p, {"--update-vcs-files"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "VCS update was requested but no Git or TFVC markers were found\n");
    // The fake creates this file as soon as it starts, so its absence shows that sqlcmd was never
    // launched.
    EXPECT_FALSE(fs::exists(p.sqlcmd_args));
  }
  {
    // A script missing from the checkout fails before any version control command.
    EndpointsProject p;
    // An empty .git folder is marker enough to choose Git. GIT names a program that does not
    // exist, so if the refresh came before the script lookup, the error would be about git and not
    // about the missing SQL file.
    fs::create_directory(p.root / ".git");
    fs::remove(p.endpoints / "DevEndpointsQuery.sql");
    EngineOptions options;
    options.env["GIT"] = (p.tmp / "no-such-git").string();
    const EngineRun run = update(p, {"--update-vcs-files"}, options);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "none of the endpoint SQL files were found in " + p.endpoints.string() + "\n");
  }
  {
    EndpointsProject p;
    fs::remove(p.root / "modules/configuration/config/database-config.xml");
    const EngineRun run = update(p);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "required file was not found: " + (p.root / "modules/configuration/config/database-config.xml").string() + "\n");
    EXPECT_FALSE(fs::exists(p.sqlcmd_args));
  }
}

TEST(UpdateEndpointsEngine, AGitRefreshPullsTheNewerScriptBeforeItIsApplied) {
  EndpointsProject p;
  const fs::path origin = p.tmp / "origin.git";
  // The repository is made here and not at the project root, which has no marker of its own; the
  // refresh has to find it all the same.
  const fs::path configuration = p.root / "modules/configuration";
  const fs::path other = p.tmp / "other";
  const std::string relative = "external/Upgrade/BeforeStartingServer/Endpoints/DevEndpointsQuery.sql";
  ASSERT_EQ(std::system(("git init -q --bare -b main '" + origin.string() + "'").c_str()), 0);
  git(configuration, {"init", "-q", "-b", "main"});
  git(configuration, {"add", "-A"});
  git(configuration, {"commit", "-q", "-m", "first"});
  git(configuration, {"remote", "add", "origin", origin.string()});
  // -u records the upstream branch, which a pull that names no remote or branch depends on.
  git(configuration, {"push", "-q", "-u", "origin", "main"});
  ASSERT_EQ(std::system(("git clone -q '" + origin.string() + "' '" + other.string() + "'").c_str()), 0);
  // The newer text reaches origin through a second clone, so the project's own copy still says
  // 'dev' until the engine pulls.
  write_file(other / relative, "UPDATE endpoints SET url = 'newer';\n");
  git(other, {"commit", "-q", "-am", "newer"});
  git(other, {"push", "-q", "origin", "main"});

  const EngineRun run = update(p, {"--update-vcs-files"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_file(p.sqlcmd_script), "UPDATE endpoints SET url = 'newer';\n");

  // Diverged: the pull refuses with git's own status and text; the script is not applied.
  write_file(other / relative, "origin side\n");
  git(other, {"commit", "-q", "-am", "origin side"});
  git(other, {"push", "-q", "origin", "main"});
  // Both sides now have a commit on top of the same parent, so neither contains the other and no
  // fast-forward is possible.
  write_file(configuration / relative, "local side\n");
  git(configuration, {"commit", "-q", "-am", "local side"});
  // The successful run above left this file behind; unless it is removed, the last check could not
  // tell whether sqlcmd ran again.
  fs::remove(p.sqlcmd_args);
  const EngineRun diverged = update(p, {"--update-vcs-files"});
  EXPECT_EQ(diverged.exit_status, 1);
  // 128 is git's status for a fatal error. Just the start is compared, because the rest is git's
  // own wording.
  EXPECT_TRUE(diverged.err.starts_with("command `git` failed with status 128: ")) << diverged.err;
  EXPECT_FALSE(fs::exists(p.sqlcmd_args));
}

TEST(UpdateEndpointsEngine, ATfvcRefreshGetsTheScriptItself) {
  EndpointsProject p;
  fs::create_directory(p.root / "$tf");
  const fs::path log = p.tmp / "tf.args";
  const fs::path tf = p.tmp / "bin" / "tf";
  write_file_creating_parents(tf, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + "'\n", 0755);
  EngineOptions options;
  options.env["TF_EXE"] = tf.string();
  const EngineRun run = update(p, {"--update-vcs-files"}, options);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // The get names the one script and not its folder, so the file must be chosen before the refresh
  // starts.
  EXPECT_EQ(read_file(log), "get\n" + script_path(p) + "\n/overwrite\n/recursive\n/noprompt\n");
  EXPECT_TRUE(fs::exists(p.sqlcmd_args));
}

// GIT, TF_EXE and SQLCMD name the programs as they are, an empty value too; a value that is not
// UTF-8 counts as unset, and the program comes from PATH. Git runs with no way to prompt.
TEST(UpdateEndpointsEngine, TheProgramVariablesAndAGitThatCannotPrompt) {
  EndpointsProject p;
  const std::vector<std::string> args = {"update-endpoints", "--project-root", p.root.string(), "--application-name",
                                         "Server"};
  // The fake's folder comes first, so a lookup of sqlcmd by name would find the fake.
  const std::string path = p.sqlcmd.parent_path().string() + ":" + std::getenv("PATH");

  EngineOptions empty;
  // If an empty value counted as unset, the fake would be found through PATH and leave its
  // argument file. The failure and the absent file show that the empty value was used as it is.
  empty.env["SQLCMD"] = "";
  empty.env["PATH"] = path;
  const EngineRun refused = run_engine(args, empty);
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_FALSE(fs::exists(p.sqlcmd_args));

  EngineOptions not_utf8;
  // Neither byte can occur in UTF-8, so the variable is ignored and the same PATH now leads to the
  // fake.
  not_utf8.env["SQLCMD"] = "\xff\xfe";
  not_utf8.env["PATH"] = path;
  const EngineRun from_path = run_engine(args, not_utf8);
  ASSERT_EQ(from_path.exit_status, 0) << from_path.err;
  EXPECT_TRUE(fs::exists(p.sqlcmd_args));

  fs::create_directory(p.root / ".git");
  const fs::path seen = p.tmp / "git.seen";
  const fs::path git = p.tmp / "bin" / "git";
  // $$ is the shell's own pid, so readlink reports where the standard input given to git points.
  // It must be /dev/null, and GIT_TERMINAL_PROMPT=0 makes git fail instead of asking for
  // credentials, so a refresh cannot hang on a question.
  write_file_creating_parents(
      git, "#!/bin/sh\n{ readlink /proc/$$/fd/0; echo \"prompt=$GIT_TERMINAL_PROMPT\"; } > '" + seen.string() + "'\n",
      0755);
  EngineOptions with_git;
  with_git.env["SQLCMD"] = p.sqlcmd.string();
  with_git.env["GIT"] = git.string();
  std::vector<std::string> refresh = args;
  refresh.push_back("--update-vcs-files");
  const EngineRun pulled = run_engine(refresh, with_git);
  ASSERT_EQ(pulled.exit_status, 0) << pulled.err;
  EXPECT_EQ(read_file(seen), "/dev/null\nprompt=0\n");
}

TEST(UpdateEndpointsEngine, SigintDuringAHungSqlcmdEndsTheCommandAndTheChild) {
  EndpointsProject p;
  // The script ends in `exec sleep 600`, which keeps the shell's pid; the recorded pid is
  // therefore that of the sleeping process.
  p.write_fake_sqlcmd(0, /*hang=*/true);
  // Spawned directly, because the test needs the engine's pid while it is still running.
  platform::SpawnRequest request;
  request.program = velmora::testing::engine_path().string();
  request.argv = {"Velmora", "update-endpoints", "--project-root", p.root.string(), "--application-name", "Server"};
  request.env = platform::current_environment();
  request.env.push_back("SQLCMD=" + p.sqlcmd.string());
  const fs::path err = p.tmp / "engine.err";
  // The file has to exist first: the open below does not pass O_CREAT.
  write_file(err, "");
  platform::UniqueFd err_fd(::open(err.c_str(), O_WRONLY | O_CLOEXEC));
  request.err = platform::Stdio::from_fd(err_fd.get());
  auto child = platform::spawn(request);
  ASSERT_TRUE(child) << child.error().text();

  const auto started = std::chrono::steady_clock::now();
  // The fake writes its pid before its arguments, so once sqlcmd.args exists the pid is there for
  // std::stoi. The order of the two conditions also keeps the pid file from being read before it
  // exists.
  while (!fs::exists(p.sqlcmd_args) || read_file(p.sqlcmd_pid).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "sqlcmd never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the exec into sleep
  const pid_t sqlcmd = std::stoi(read_file(p.sqlcmd_pid));
  // The signal goes to the engine alone and not to a process group, so sqlcmd ends only if the
  // engine sees to it.
  ASSERT_EQ(::kill(child->pid, SIGINT), 0);
  const auto interrupted = std::chrono::steady_clock::now();
  // A pidfd becomes readable when its process ends; poll returns 0 if ten seconds pass first.
  pollfd exited{child->pidfd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&exited, 1, 10'000), 1) << "the engine did not end after SIGINT";
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(2));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED), 0);
  // The engine must leave through a normal exit with status 1, not die of the signal.
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 1);
  // Signal 0 delivers nothing and just tests whether the pid exists. A killed child that nobody
  // has waited for would still answer 0, so this also requires it to be reaped.
  EXPECT_EQ(::kill(sqlcmd, 0), -1) << "sqlcmd still runs";
  EXPECT_EQ(read_file(err), "endpoint update was interrupted while `" + p.sqlcmd.string() + "` ran\n");
}

}  // namespace
