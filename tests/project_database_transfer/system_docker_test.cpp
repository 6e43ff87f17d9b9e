/*
 * Runs the command-line Docker client against a substitute `docker` program, then checks what it
 * was told and what came back. Each test first builds the fixture, which puts the substitute on
 * PATH, and then sets FAKE_DOCKER_MODE to choose how it answers. The substitute logs its arguments
 * to a file, which the fixture splits back into calls. The last test kills a separate export
 * process in mid-copy and replays its journal against an in-memory engine, so the two halves share
 * only the journal.
 */
#include <csignal>
#include <string>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/spawn.hpp"
#include "project_database_transfer/implementation/docker_access.hpp"
#include "project_database_transfer/implementation/docker_provider.hpp"
#include "support/fake_docker_engine.hpp"
#include "project_database_transfer/transfer_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::project_database_transfer::implementation {
namespace {

namespace fs = std::filesystem;

// A PATH whose `docker` is the tests' fake_docker, and its log of argument vectors.
struct FakeDockerOnPath {
  // The order of these members matters: `dir` must exist before the two variables that point into
  // it, and PATH is set before `docker` is constructed.
  testing::TempDir dir;
  // PATH holds this one folder, so a Docker installed on the machine cannot be picked up by
  // mistake.
  testing::ScopedEnv path{"PATH", (dir / "bin").c_str()};
  testing::ScopedEnv log{"FAKE_DOCKER_LOG", (dir / "log").c_str()};
  SystemDockerCli docker;
  explicit FakeDockerOnPath(bool installed = true) {
    fs::create_directory(dir / "bin");
    if (installed) fs::create_symlink(testing::helper_path("fake_docker"), dir / "bin" / "docker");
    // With SIGPIPE ignored, writing to a child that has closed its input returns an error instead
    // of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);  // as the engine does
  }
  // In the log a NUL ends each argument and an empty argument ends a call, so the bytes `ps`, NUL,
  // NUL give one call, {"ps"}. No log file means no calls.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> found;
    if (!fs::exists(dir / "log")) return found;
    const std::string text = testing::read_file(dir / "log");
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\0', start);
      // The log may be read while a call is still being written, so an unfinished tail is dropped.
      if (end == std::string::npos) break;
      if (end == start) {
        found.push_back(std::move(args));
        args.clear();
      } else {
        args.push_back(text.substr(start, end - start));
      }
      start = end + 1;
    }
    return found;
  }
};

TEST(SystemDocker, PassesTheArgumentsInOrderAndFeedsTheScript) {
  FakeDockerOnPath fake;
  const SqlServerContainer container{"abc123", 1433};
  EXPECT_EQ(*run_sqlcmd(fake.docker, container, "SELECT N'it''s'"), "ok\n");
  // Set after the first call, so progress mode affects the restore alone.
  testing::ScopedEnv mode("FAKE_DOCKER_MODE", "progress");
  std::vector<unsigned> percents;
  const RestoreProgressCallback progress = [&](const RestoreProgressEvent& event) { percents.push_back(event.percent); };
  const auto output = run_sqlcmd_stdin_internal(fake.docker, container, "RESTORE DATABASE [x]", &progress);
  ASSERT_TRUE(output) << output.error().text();
  EXPECT_TRUE(output->ends_with("RESTORE DATABASE [x]\n"));
  EXPECT_EQ(percents, (std::vector<unsigned>{43, 59, 75}));
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The shell takes the word after the `-lc` script as $0, so the query arrives as $1, whole and
  // with its quotes untouched.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"exec", "abc123", "/bin/sh", "-lc", std::string(sqlcmd_query_wrapper),
                                                "vl-sqlcmd", "SELECT N'it''s'"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"exec", "-i", "abc123", "/bin/sh", "-lc", std::string(sqlcmd_stdin_wrapper)}));
}

TEST(SystemDocker, BoundsStatusesAndAMissingProgram) {
  const SqlServerContainer container{"abc123", 1433};
  {
    FakeDockerOnPath fake;
    testing::ScopedEnv mode("FAKE_DOCKER_MODE", "flood");
    // The same flood fails a script run, while the plain checked call below succeeds with output
    // held to the limit.
    EXPECT_EQ(run_sqlcmd_stdin_internal(fake.docker, container, "SELECT 1", nullptr).error().text(),
              "Docker SQL Server operation output exceeded the safety limit");
    const auto bounded = run_docker_checked(fake.docker, {"ps"});
    ASSERT_TRUE(bounded) << bounded.error().text();
    EXPECT_LE(bounded->size(), docker_output_limit);
    // A script of exactly the bound is sent.
    testing::ScopedEnv echo("FAKE_DOCKER_MODE", "echo");
    // The script is one byte short of the limit and comes back with a newline, so the output is
    // exactly the limit.
    const auto largest = run_sqlcmd_stdin_internal(fake.docker, container, std::string(docker_output_limit - 1, 's'), nullptr);
    ASSERT_TRUE(largest) << largest.error().text();
    EXPECT_EQ(largest->size(), docker_output_limit);
  }
  for (const char* status : {"exit72", "exit73"}) {
    FakeDockerOnPath fake;
    testing::ScopedEnv mode("FAKE_DOCKER_MODE", status);
    EXPECT_EQ(run_sqlcmd(fake.docker, container, "SELECT 1").error().text(), "Docker SQL Server operation failed") << status;
    EXPECT_EQ(run_sqlcmd_stdin_internal(fake.docker, container, "SELECT 1", nullptr).error().text(),
              "Docker SQL Server operation failed")
        << status;
  }
  // The bin folder exists but is empty, so the PATH lookup finds nothing.
  FakeDockerOnPath missing(false);
  EXPECT_EQ(run_docker_checked(missing.docker, {"ps"}).error().text(), "Docker is unavailable");
  EXPECT_EQ(run_sqlcmd_stdin_internal(missing.docker, container, "SELECT 1", nullptr).error().text(), "Docker is unavailable");
  EXPECT_EQ(discover_sql_server_containers(missing.docker).error().text(), "Docker is unavailable");
}

// An export killed with SIGKILL while it copies leaves its journal, which names the container file
// for the recovery to remove.
TEST(SystemDocker, AKilledExportLeavesAJournalThatRecoveryReplays) {
  FakeDockerOnPath fake;
  testing::ScopedEnv mode("FAKE_DOCKER_MODE", "export");
  const fs::path staging = fake.dir / "staging";
  fs::create_directory(staging);
  platform::SpawnRequest request;
  request.program = testing::helper_path("export_driver").string();
  request.argv = {request.program, "abc123def456", (staging / "database-artifact.bin").string()};
  // Copied after the fixture and mode are set, so the driver inherits PATH, the log path and
  // export mode.
  request.env = platform::current_environment();
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::null();
  auto child = platform::spawn(request);
  ASSERT_TRUE(child) << child.error().text();
  // Whatever happens below, the driver does not outlive the test.
  const std::unique_ptr<void, std::function<void(void*)>> reaper(reinterpret_cast<void*>(1), [&](void*) {
    ::kill(child->pid, SIGKILL);
    // The pointer value 1 is a dummy: unique_ptr skips its deleter for null.
    siginfo_t ignored{};
    (void)::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &ignored, WEXITED);
  });
  const auto copying = [&] {
    for (const auto& call : fake.calls()) {
      if (call.size() > 2 && call[2] == "/bin/cat") return true;
    }
    return false;
  };
  // Polls for at most 500 x 20 ms, about 10 seconds.
  for (int i = 0; i < 500 && !copying(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(copying());
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid cannot be reused before the reaper signals and
  // waits for it.
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);

  const fs::path journal = staging / ".database-container-artifact-recovery.json";
  ASSERT_TRUE(fs::exists(journal));
  const auto recorded = parse_database_export_recovery_journal(testing::read_file(journal));
  ASSERT_TRUE(recorded) << recorded.error().text();
  // The driver was given 12 characters; the journal holds the full id of 12 + 52 = 64.
  EXPECT_EQ(recorded->container_id, "abc123def456" + std::string(52, 'a'));
  // The recovery removes exactly that file in that container.
  testing::FakeDockerEngine docker;
  auto& container = docker.add_container("killed", 1433);
  container.id = recorded->container_id;
  container.files[recorded->container_path] = "left behind";
  container.files["/var/opt/mssql/data/other.bak"] = "not ours";
  DockerSqlServerDatabaseTransferProvider provider(docker, std::nullopt);
  ASSERT_TRUE(provider.recover_stale_export(testing::read_file(journal)));
  // Only the unrelated backup remains, so the journalled path was the one removed.
  EXPECT_EQ(container.files.size(), 1u);
  EXPECT_TRUE(container.files.contains("/var/opt/mssql/data/other.bak"));
}

}  // namespace
}  // namespace velmora::project_database_transfer::implementation
