// `run-project-build-task` through the built engine against a project whose `gwb` is the tests'
// fake wrapper (tests/helpers/fake_gwb.sh). The engine runs in a private mount namespace with an
// empty tmpfs over the account's home, so the leases and receipts it keeps there never reach the
// real one; HOME is the test's temporary home.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "build_accelerator/context.hpp"
#include "build_accelerator/fence.hpp"
#include "build_memory_admission/records.hpp"
#include "jps_state/broker_paths.hpp"
#include "jps_capability/capability_probe.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/path_ownership.hpp"
#include "jps_state/process_settlement.hpp"
#include "jps_capability/product_identity.hpp"
#include "jps_state/shutdown_marker.hpp"
#include "monitoring/outbox_discovery.hpp"
#include "platform/process_instance_id.hpp"
#include "process/bounded_output.hpp"
#include "project/zedorizid_project.hpp"
#include "ravuz_build_authority/identity.hpp"
#include "ravuz_build_authority/receipt.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/fake_broker_process.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"
#include "support/launch_project.hpp"
#include "support/native_app_bundle.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"
#include "text/base64url.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Used both as plain text and inside a regular expression, so it must stay free of characters that
// have a meaning there.
const std::string kNoStudio = "No exact running selected Studio was available for native Build Project";

// The status stays at -1 when the command could not be run or ran out of time, so it can't be
// mistaken for the engine's 0 or 1.
struct TaskRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The home comes from the account database and not from HOME, which the tests point at a temporary
// directory. This is the directory that the private tmpfs has to cover.
fs::path account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? fs::path(entry->pw_dir) : fs::path("/root");
}

// A project with the fake wrapper as its executable `gwb` and the given knobs.
struct FakeProject {
  // The temporary directory exists even if the project is placed elsewhere with `at`, because the
  // tests also keep markers, logs and listings in it.
  TempDir dir;
  fs::path root;
  // At `at` (a Studio profile's project, say), else in a directory of its own.
  explicit FakeProject(const std::string& knobs = "GCLASSES='a/A.class b.gs'\n",
                       const std::optional<fs::path>& at = std::nullopt) {
    root = testing::write_build_project(at.value_or(fs::canonical(dir.path()) / "project"));
    fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", root / "gwb");
    // The mode is set here, so the copy can be executed whatever mode the helper has in the source
    // tree.
    fs::permissions(root / "gwb", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    // The knobs are `NAME=value` lines that steer the wrapper, such as `EXIT_STATUS=3`. Some tests
    // write this file again between two runs to change what the next one does.
    write_file(root / "fake-gwb.conf", knobs);
    // Studio's log of its last build: the project's build state is settled, not unknown.
    fs::create_directories(root / ".idea/settings/system/log");
    write_file(root / ".idea/settings/system/log/idea.log",
               "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD "
               "PROCESS); errors: 0\n");
  }
  // The wrapper compiles into `gclasses`, and the engine then mirrors that into `idea-gclasses`.
  // If the second is absent after a failed Build, the alignment did not run.
  fs::path gclasses() const { return root / "modules/configuration/plugins/Gosu/gclasses"; }
  fs::path idea_gclasses() const { return root / "modules/configuration/plugins/Gosu/idea-gclasses"; }
  // The wrapper writes its log when it runs, so an absent file reads as an empty log and counts as
  // no calls.
  std::string log() const { return fs::exists(root / "fake-gwb.log") ? read_file(root / "fake-gwb.log") : ""; }
  int calls() const {
    const std::string text = log();
    int count = 0;
    // A log of `call`, `arg: clean`, `call` on three lines counts as two runs. The search goes on
    // one character after each hit, so it moves forward.
    for (std::size_t at = text.find("call\n"); at != std::string::npos; at = text.find("call\n", at + 1)) ++count;
    return count;
  }
};

// Shell words that cover /proc/meminfo with a copy whose MemAvailable is MemTotal.
constexpr const char* kAllMemoryAvailable =
    "free=$(mktemp) && awk '/^MemTotal:/ { total = $2 } /^MemAvailable:/ { $0 = \"MemAvailable: \" total \" kB\" } "
    "{ print }' /proc/meminfo >\"$free\" && mount --bind \"$free\" /proc/meminfo && rm \"$free\" || exit 125; ";

// The engine runs in private mount and PID namespaces: a tmpfs covers the account's home, and its
// process observations see its own processes only, never another test's fake builders. The
// namespace's first process is the shell, so what the engine leaves running stays visible: with
// `leftovers` the shell writes the namespace's processes (state and command line) there once the
// engine ended. The `launcher` words come before the engine's path. With `memory_free` the engine
// sees a host whose memory is all available (its /proc/meminfo a copy saying so), whatever other
// programs use meanwhile: an admission that blocks on low memory then never waits.
TaskRun run_in_private_home(const std::vector<std::string>& engine_args,
                            const std::map<std::string, std::string>& env = {},
                            const std::optional<fs::path>& leftovers = std::nullopt, bool sees_host_processes = false,
                            const std::vector<std::string>& launcher = {}, bool memory_free = false) {
  process::CommandSpec spec("unshare");
  spec.append_args({"-m"});
  // A new pid namespace applies to children and not to the process that asks for it, hence
  // `--fork`. Without `--mount-proc`, `/proc` would go on showing the processes of the outer
  // namespace.
  if (!sees_host_processes) spec.append_args({"--pid", "--fork", "--mount-proc"});
  // In the script `$1` is the account home and `$2` the report, and what remains after `shift 2`
  // is the command. Status 125 means that the set-up failed and the engine did not run. The
  // engine's status is saved before `ps`, so that writing the report doesn't replace it. The
  // covered meminfo file may be deleted at once, since the bind mount keeps its contents.
  spec.append_args({"sh", "-c",
                    std::string(sees_host_processes ? "" : testing::kPrivateJvmPerfDataMount) +
                        (memory_free ? kAllMemoryAvailable : "") +
                        "mount -t tmpfs -o mode=0700 tmpfs \"$1\" || exit 125; report=$2; shift 2; \"$@\"; status=$?; "
                    "[ -z \"$report\" ] || ps -eo stat=,args= >\"$report\"; exit $status",
                    "sh", account_home().string(), leftovers ? leftovers->string() : ""});
  // A launcher has to run the words that follow its own arguments, because those are the engine's
  // path and arguments.
  spec.append_args(launcher);
  spec.append_args({testing::engine_path().string()});
  spec.append_args(engine_args);
  // HOME stays the test's temporary home. What the engine writes there can be read after the run,
  // while what it writes into the covered account home vanishes with the mount namespace.
  spec.set_env("HOME", std::getenv("HOME"));
  spec.set_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [name, value] : env) spec.set_env(name, value);
  // A run may take 120 seconds, and the limit for each of the two output streams is 1 MiB. A
  // failure to run is recorded without ending the test, so the default result is returned and the
  // caller's own checks fail as well.
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(120), 1 << 20, 1 << 20);
  if (!ran) {
    ADD_FAILURE() << ran.error().text();
    return {};
  }
  return {ran->exit_code, ran->stdout_bytes, ran->stderr_bytes};
}

TaskRun run_task(const FakeProject& project, const std::string& task, std::vector<std::string> more = {},
                 const std::map<std::string, std::string>& env = {},
                 const std::optional<fs::path>& leftovers = std::nullopt, bool memory_free = false) {
  std::vector<std::string> args = {"run-project-build-task",
                                   "--project-root",
                                   project.root.string(),
                                   "--application-name",
                                   "Server",
                                   "--task",
                                   task};
  // The extra options go last, after the fixed ones, so a test can add options but not come before
  // the subcommand.
  args.insert(args.end(), more.begin(), more.end());
  return run_in_private_home(args, env, leftovers, false, {}, memory_free);
}

TaskRun run_suite(const FakeProject& project, std::vector<std::string> more = {},
                  const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args = {"run-project-gunit-suite", "--project-root", project.root.string(),
                                   "--application-name",      "Server",         "--suite",
                                   "com.acme.SmokeSuite"};
  args.insert(args.end(), more.begin(), more.end());
  return run_in_private_home(args, env);
}

// The values the wrapper logged for its last call.
std::vector<std::string> logged_args(const std::string& log) {
  // The arguments are read from the last `call` line onwards, so earlier runs don't mix in. If
  // there is no such line, the whole log is read. `substr(5)` drops the `arg: ` label.
  std::vector<std::string> args;
  const std::size_t last = log.rfind("call\n");
  std::istringstream lines(log.substr(last == std::string::npos ? 0 : last));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg: ")) args.push_back(line.substr(5));
  }
  return args;
}
std::string logged_env(const std::string& log, const std::string& name) {
  // The search starts at the last run and looks for a line that begins with the name. For
  // `JAVA_HOME`, 9 characters long, the value starts 11 after the hit: the line break, the name
  // and the equals sign. `<missing>` means that no such line was logged, which differs from the
  // `<unset>` that the wrapper itself writes.
  const std::size_t last = log.rfind("call\n");
  const std::size_t at = log.find("\n" + name + "=", last);
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + name.size() + 2;
  return log.substr(start, log.find('\n', start) - start);
}
// Counting lets a test demand exactly one occurrence, so that an option given twice fails as well
// as one left out.
int count_prefix(const std::vector<std::string>& args, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(args.begin(), args.end(), [&](const auto& a) { return a.starts_with(prefix); }));
}

TEST(ProjectBuildTask, BuildRunsTheFixedRouteWithBoundHeapsAlignsAndRecordsTheReceipt) {
  FakeProject project;
  const TaskRun run = run_task(project, "build");
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_TRUE(run.out.starts_with("Build strategy: external incremental fallback (" + kNoStudio + ")\n")) << run.out;
  EXPECT_NE(run.out.find("fake gwb compiled\n"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("Generated output alignment: internal atomic gclasses -> "
                                                    "idea-gclasses \\(files=2, directories=2, .*\\)\n\n$")))
      << run.out;
  EXPECT_EQ(project.calls(), 1);

  const std::string log = project.log();
  const auto args = logged_args(log);
  // The compiler heap and the daemon's arguments must each be given exactly once, so no second
  // value can compete with the admitted one.
  EXPECT_EQ(count_prefix(args, "-PcustDistGosuCompileMaxHeapSize="), 1) << log;
  ASSERT_EQ(count_prefix(args, "-Dorg.gradle.jvmargs="), 1) << log;
  // The daemon keeps the project's own JVM arguments, byte for byte.
  EXPECT_NE(log.find("\narg: -Dorg.gradle.jvmargs=-Xmx2g -Dfile.encoding=UTF-8\n"), std::string::npos) << log;
  // The JVM takes the last `-Xmx` it is given, so the bound value has to be at the very end of
  // GRADLE_OPTS.
  EXPECT_TRUE(logged_env(log, "GRADLE_OPTS").ends_with("-Xmx1024m")) << log;
  EXPECT_EQ(logged_env(log, "JAVA_HOME"), testing::host_jdk_home().string());
  // A JVM or its launcher can pick up options from such variables, so they must not reach the
  // wrapper, where they could change the memory after it was admitted.
  for (const char* name : {"JAVA_OPTS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"}) {
    EXPECT_EQ(logged_env(log, name), "<unset>") << name;
  }
  // The wrapper holds none of the Build's leases: no lock file or registry reached it.
  EXPECT_NE(log.find("\nfd: "), std::string::npos) << log;
  // The check above made sure that descriptors were logged at all. Without it, this loop would
  // pass on a log that has none.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("fd: ")) continue;
    EXPECT_EQ(line.find(".velmora"), std::string::npos) << line;
    EXPECT_EQ(line.find("lock"), std::string::npos) << line;
    EXPECT_EQ(line.find("build-memory-admission"), std::string::npos) << line;
  }

  EXPECT_EQ(read_file(project.idea_gclasses() / "a/A.class"), "compiled a/A.class\n");
  EXPECT_EQ(read_file(project.idea_gclasses() / "b.gs"), "compiled b.gs\n");
  // The run's reservation was handed to the wrapper and settled once its group ended.
  const fs::path registry =
      fs::path(std::getenv("HOME")) / "Library/Application Support/Velmora/build-memory-admission/reservations.v1.json";
  // The registry must exist before an empty one means anything: it shows that a reservation was
  // written and later removed. It lies under the test's HOME, so it is still there after the
  // engine's mounts are gone.
  ASSERT_TRUE(fs::exists(registry));
  const auto state = build_memory_admission::read_admission_state(read_file(registry));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->records.empty()) << read_file(registry);
  const fs::path receipt = project.root / ".idea/settings/system/velmora/ravuz-build-authority.json";
  ASSERT_TRUE(fs::exists(receipt));
  EXPECT_NE(read_file(receipt).find("\"producer\":\"gradle\""), std::string::npos) << read_file(receipt);
}

// A Build killed after it prepared its execution fence, before it bound its wrapper, leaves the
// fence naming an engine that is gone: the next Build recovers it and runs.
TEST(ProjectBuildTask, APreparedFenceOfAGoneEngineIsRecoveredByTheNextBuild) {
  FakeProject project;
  // Resolved with the same root and account home that the engine will use, so the project id gives
  // the very file name under which the engine looks for a fence.
  const auto context = build_accelerator::resolve_context(project.root, account_home());
  ASSERT_TRUE(context) << context.error().text();
  build_accelerator::BuildExecutionFence prepared;
  prepared.project_root_id = context->project_id;
  prepared.owner_pid = 999999;  // above any pid of the private namespace the engine runs in
  prepared.owner_process_instance_id = std::string(64, 'a');
  const std::string fence = ".velmora/velmora-build-accelerator-locks/" + context->project_id + ".pending.json";
  // In the private home: the fence is written before the engine runs, and reported if still there.
  const std::vector<std::string> launcher = {
      "sh",
      "-c",
      "h=$1; mkdir -m 0700 \"$h/.velmora\" \"$h/.velmora/velmora-build-accelerator-locks\" && printf '%s' \"$2\" "
      ">\"$h/$3\" && chmod 0600 \"$h/$3\" || exit 125; fence=$h/$3; shift 3; \"$@\"; status=$?; "
      "[ ! -e \"$fence\" ] || echo 'fence kept' >&2; "
      "exit $status",
      "sh",
      account_home().string(),
      build_accelerator::encode_build_execution_fence(prepared),
      fence};
  std::vector<std::string> args = {"run-project-build-task",
                                   "--project-root",
                                   project.root.string(),
                                   "--application-name",
                                   "Server",
                                   "--task",
                                   "build"};
  // The launcher ends with 125 if it can't write the fence, so the status check below also rules
  // out a run that had no fence to recover.
  const TaskRun run = run_in_private_home(args, {}, std::nullopt, false, launcher);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("fake gwb compiled\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("fence kept"), std::string::npos) << run.err;
  EXPECT_EQ(project.calls(), 1);
}

TEST(ProjectBuildTask, DryRunsReportTheirTemplatesAndRunNothing) {
  FakeProject project;
  const std::string root = project.root.string();
  // Both clean tasks name the Java runtime first, even in a dry run, so it is already resolved
  // from the Application before the command is shown.
  const std::string runtime =
      "Clean Java runtime: `" + testing::host_jdk_home().string() + "` (Application `Server`)\n";
  const std::string target = root + "/modules/configuration/plugins/Gosu/idea-gclasses";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clean", runtime + "Dry run: would run `gwb clean` in `" + root + "`.\n\n"},
      {"full-clean", runtime + "Dry run: would run `gwb clean` in `" + root + "` and delete `" + target + "`.\n\n"},
  };
  for (const auto& [task, expected] : cases) {
    SCOPED_TRACE(task);
    const TaskRun run = run_task(project, task, {"--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
  }
  const TaskRun build = run_task(project, "build", {"--dry-run"});
  EXPECT_EQ(build.status, 0) << build.err;
  // The command between the fixed words is left open, because its heap values are not what this
  // test is about. The text before and after it, including the reason for the fallback, must match
  // to the end.
  EXPECT_TRUE(std::regex_match(
      build.out, std::regex("Dry run: would run `.*gwb.* modules:configuration:classes.*` in `" + root +
                            "` and then atomically mirror fixed gclasses into idea-gclasses \\(external incremental "
                            "Build fallback: " +
                            kNoStudio + "\\)\\.\n\n")))
      << build.out;
  // Three dry runs have ended by now, and the wrapper has neither been called nor left any output.
  EXPECT_EQ(project.calls(), 0);
  EXPECT_FALSE(fs::exists(project.gclasses()));
}

TEST(ProjectBuildTask, CleanFullCleanAndExplicitAlignment) {
  FakeProject project;
  const std::string root = project.root.string();
  const std::string target = root + "/modules/configuration/plugins/Gosu/idea-gclasses";
  // The steps of this test build on one another: this Build fills both output directories and
  // writes the receipt that the later steps look at.
  ASSERT_EQ(run_task(project, "build").status, 0);
  ASSERT_TRUE(fs::exists(project.idea_gclasses() / "b.gs"));

  // The explicit alignment mirrors what is there now.
  write_file(project.gclasses() / "c.gs", "later\n");
  // The new file was put into `gclasses` by hand, so the count goes from two to three. The
  // wrapper's call count below stays at 1, since aligning does not compile.
  TaskRun sync = run_task(project, "sync-idea-gclasses");
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_TRUE(sync.out.starts_with("Generated output alignment: internal atomic gclasses -> idea-gclasses (files=3"))
      << sync.out;
  EXPECT_EQ(read_file(project.idea_gclasses() / "c.gs"), "later\n");
  EXPECT_EQ(project.calls(), 1);

  const std::string runtime =
      "Clean Java runtime: `" + testing::host_jdk_home().string() + "` (Application `Server`)\n";
  TaskRun clean = run_task(project, "clean");
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, runtime + "fake gwb clean\n\n");
  // The clean gets no heap options and no module task, just the one word.
  EXPECT_EQ(logged_args(project.log()), std::vector<std::string>{"clean"});
  // A plain clean leaves `idea-gclasses` alone but withdraws the receipt, because the outputs that
  // the receipt vouches for are gone.
  EXPECT_TRUE(fs::exists(project.idea_gclasses()));
  EXPECT_FALSE(fs::exists(project.root / ".idea/settings/system/velmora/ravuz-build-authority.json"));

  TaskRun full = run_task(project, "full-clean");
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, runtime + "fake gwb clean\nDeleted full clean target `" + target + "`\n\n");
  EXPECT_FALSE(fs::exists(project.idea_gclasses()));
  // The second full clean still runs the wrapper, and then reports that there was nothing left to
  // delete.
  full = run_task(project, "full-clean");
  EXPECT_EQ(full.out, runtime + "fake gwb clean\nFull clean target `" + target + "` was already absent\n\n");
}

TEST(ProjectBuildTask, FailuresEndTheTaskWithTheirError) {
  {
    SCOPED_TRACE("a failing compile is not aligned");
    FakeProject project("GCLASSES=a.gs\nEXIT_STATUS=3\nERR_TEXT='compile error in a.gs'\n");
    const TaskRun run = run_task(project, "build");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("compile error in a.gs"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(project.idea_gclasses()));
  }
  {
    SCOPED_TRACE("a failing clean keeps idea-gclasses");
    // The wrapper's clean comes first and the delete second. When the first fails, the directory
    // must still be there.
    FakeProject project("EXIT_STATUS=2\nERR_TEXT='clean broke'\n");
    fs::create_directories(project.idea_gclasses());
    const TaskRun run = run_task(project, "full-clean");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("clean broke"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(project.idea_gclasses()));
  }
  {
    SCOPED_TRACE("a memory-changing JVM option variable refuses the Build");
    FakeProject project;
    // The variable is refused before anything starts, as the call count of 0 shows. The error
    // names it, so the user can find it.
    const TaskRun run = run_task(project, "build", {}, {{"JAVA_TOOL_OPTIONS", "-Xmx12g"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("JAVA_TOOL_OPTIONS"), std::string::npos) << run.err;
    EXPECT_EQ(project.calls(), 0);
  }
}

TEST(ProjectBuildTask, AHeapSpaceFailureIsLearnedAndRetriedOnceWithTheLargerHeap) {
  for (const char* kind : {"heap", "metaspace"}) {
    SCOPED_TRACE(kind);
    // The wrapper fails if its compiler heap is below 4097 MiB. The first run gets 4096, one
    // short, so any larger learned heap is enough for the second.
    FakeProject project(std::string("GCLASSES=a.gs\nOOM_BELOW_MB=4097\nOOM_KIND=") + kind + "\n");
    // The learned profile belongs to the exact IDE and Java runtime; without an IDE nothing is learned.
    // The larger heap's admission would wait for other programs to free memory on a busy host.
    const testing::FakeStudio studio;
    const TaskRun run = run_task(project, "build",
                                 {"--block-build-on-low-memory", "true", "--ide-app-path", studio.bundle().string()}, {},
                                 std::nullopt, true);
    const std::string log = project.log();
    if (std::string(kind) == "heap") {
      ASSERT_EQ(run.status, 0) << run.err << log;
      ASSERT_EQ(project.calls(), 2) << log;
      EXPECT_NE(log.find("compiler heap: 4096\n"), std::string::npos) << log;
      // The last match belongs to the second run. The label `compiler heap: ` has 15 characters,
      // and `stoi` stops at the line break after the number.
      const std::size_t second = log.rfind("compiler heap: ");
      EXPECT_GT(std::stoi(log.substr(second + 15)), 4096) << log;
      EXPECT_EQ(read_file(project.idea_gclasses() / "a.gs"), "compiled a.gs\n");
    } else {
      // Only a Java heap failure is learned; any other memory failure ends the Build.
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(project.calls(), 1) << log;
      EXPECT_NE(run.err.find("java.lang.OutOfMemoryError: Metaspace"), std::string::npos) << run.err;
    }
  }
}

// A project with its Studio open: the fake_studio launcher serving the profile's command
// endpoint, the Build forwarded to it. Studio itself must be visible to the engine, so the engine
// shares this test's pid namespace: a private one, where other tests' JPS builders can't pass for
// Studio's activity.
struct OpenStudioBuild {
  // The order of these members matters. The project is placed inside the Studio's profile, so
  // `studio` must be built before it, and `running` comes last so that the child process is
  // stopped before the directories it uses are removed.
  testing::FakeStudio studio;
  FakeProject project;
  fs::path scenario = project.dir / "scenario";
  fs::path requests = project.dir / "requests.log";
  std::unique_ptr<testing::ReportingChild> running;

  // `studio_env` is added to the fake Studio's environment; `name` is the project's folder.
  OpenStudioBuild(const std::string& endpoint, const std::string& scenario_text,
                  std::vector<std::string> studio_env = {}, const std::string& name = "studio-project")
      : project("GCLASSES=a.gs\n", studio.project(name)) {
    // The scenario must be in place before the launch, since the child gets its path and may read
    // it at once.
    write_file(scenario, scenario_text);
    running = studio.launch_command_endpoint(project.root, endpoint, scenario, requests, std::move(studio_env));
  }
  ~OpenStudioBuild() {
    // A redirected socket lives in /tmp, outside the test's folders.
    const fs::path port = project.root / ".idea/settings/system/.port";
    // The status is taken without following links. A socket is not a regular file, so this is true
    // just for the redirect case, where the file's text is the path of the real socket.
    if (fs::is_regular_file(fs::symlink_status(port))) {
      // The child is stopped first, so nothing is still listening on the socket when its file is
      // removed. The error code keeps `remove` from throwing inside a destructor.
      running.reset();
      std::error_code ec;
      fs::remove(read_file(port), ec);
    }
  }
  fs::path registry() const {
    return fs::path(std::getenv("HOME")) / "Library/Application Support/Velmora/build-memory-admission";
  }
  // The reservations left in the registry (none when it was never written).
  std::vector<build_memory_admission::ReservationRecord> reservations() const {
    if (!fs::exists(registry() / "reservations.v1.json")) return {};
    const auto state = build_memory_admission::read_admission_state(read_file(registry() / "reservations.v1.json"));
    if (!state) {
      // A registry that can't be read is reported as a failure. Otherwise the empty list returned
      // here would look like a settled reservation.
      ADD_FAILURE() << state.error().text();
      return {};
    }
    return state->records;
  }
  TaskRun build(std::vector<std::string> more = {}, const std::vector<std::string>& launcher = {}) const {
    std::vector<std::string> args = {"run-project-build-task", "--project-root", project.root.string(),
                                     "--application-name",     "Server",         "--task",
                                     "build",                  "--ide-app-path", studio.bundle().string()};
    args.insert(args.end(), more.begin(), more.end());
    // A temporary directory of the engine's own, so its request workspaces are this test's alone.
    fs::create_directories(tmp());
    fs::permissions(tmp(), fs::perms::owner_all);
    // The `true` leaves out the new pid namespace, since the engine has to see the Studio that
    // this test started. The account home is still covered.
    return run_in_private_home(args, {{"TMPDIR", tmp().string()}}, std::nullopt, true, launcher);
  }
  fs::path tmp() const { return project.dir / "tmp"; }
  // No request workspace of the engine is left in its temporary directory.
  bool workspaces_gone() const { return fs::is_empty(tmp()); }
  // Each line is one request that reached the fake Studio, such as `request heap=2048 cancel=0`.
  // An absent file means that no request came.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(requests) ? read_file(requests) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// The heap a dry run says Studio would be asked to ensure.
std::string dry_run_heap(const OpenStudioBuild& open) {
  const TaskRun dry = open.build({"--dry-run"});
  // The label `would ensure a ` has 15 characters, and the heap is the word after it, up to the
  // next space. If the label is absent, the output is recorded as a failure and the empty string
  // makes the caller's comparison fail.
  const std::size_t at = dry.out.find("would ensure a ");
  if (at == std::string::npos) {
    ADD_FAILURE() << dry.out << dry.err;
    return "";
  }
  return dry.out.substr(at + 15, dry.out.find(' ', at + 15) - at - 15);
}


// The test body runs again in a private pid namespace, where only its own processes are seen.
#define RERUN_WITH_PRIVATE_PIDS()                                              \
  if (!testing::inside_private_pid_namespace()) {                              \
    if (::geteuid() != 0) GTEST_SKIP() << "a private pid namespace needs root"; \
    testing::rerun_in_private_pid_namespace();                                 \
    return;                                                                    \
  }

TEST(ProjectBuildTask, AnOpenExactStudioRunsTheBuildThroughItsCommandEndpoint) {
  RERUN_WITH_PRIVATE_PIDS();
  for (const std::string endpoint : {"loopback", "unix"}) {
    SCOPED_TRACE(endpoint);
    // Over the Unix endpoint Studio's BuildMain outlives the answer a little, as JPS may.
    const OpenStudioBuild open(endpoint, endpoint == "unix" ? "exit_after_answer_ms=300\n" : "");
    // The expected heap is asked of the engine and not written here as a number, so the test holds
    // whatever heap the engine resolves. The dry run must not send a request, which the single
    // line expected below confirms.
    const std::string heap = dry_run_heap(open);
    const TaskRun run = open.build();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Build strategy: native JPS Build Project in running Studio for IntelliJ Application `Server`\n"
              "IntelliJ incremental Build Project completed\n\n");
    EXPECT_EQ(open.request_lines(), std::vector<std::string>{"request heap=" + heap + " cancel=0"});
    EXPECT_TRUE(open.workspaces_gone());
    EXPECT_EQ(open.project.calls(), 0) << "nothing falls back to the wrapper";
    EXPECT_EQ(run.err.find("fixture-token"), std::string::npos);
    // The reservation was bound to Studio's BuildMain, which has ended with its Build: no
    // reservation is left.
    ASSERT_TRUE(fs::exists(open.registry() / "reservations.v1.json"));
    EXPECT_TRUE(open.reservations().empty()) << read_file(open.registry() / "reservations.v1.json");
    // A clean Build in Studio is a JPS build of the project.
    const fs::path receipt = open.project.root / ".idea/settings/system/velmora/ravuz-build-authority.json";
    ASSERT_TRUE(fs::exists(receipt));
    EXPECT_NE(read_file(receipt).find("\"producer\":\"jps\""), std::string::npos) << read_file(receipt);
  }
}

TEST(ProjectBuildTask, AForwardedBuildsFailureIsReportedAndNothingFallsBack) {
  RERUN_WITH_PRIVATE_PIDS();
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"loopback", "result=errors\n",
       "IntelliJ native Build Project blocked server launch: IntelliJ Build Project completed with compiler errors\n"
       "/modules/A.java:12:5: cannot find symbol Widget\n"},
      {"unix", "marker=wrong\n", "IntelliJ native Build forwarding marker has a mismatched request identity\n"},
      {"loopback", "marker=0644\n", "IntelliJ native Build Project private file does not have mode 0600\n"},
      {"unix", "result=oversize\n", "IntelliJ native Build Project result size "},
      {"unix", "answer=exit:3\n",
       "IntelliJ ideScript command failed after native Build Project forwarding: script failed in the IDE\n"},
      {"loopback", "answer=lowercase-ack\n", "IntelliJ command endpoint rejected ideScript forwarding\n"},
      {"unix", "answer=lowercase-ack\n", "IntelliJ Unix command endpoint returned an invalid acknowledgement\n"},
      {"unix", "answer=seventeen\n", "IntelliJ Unix command endpoint returned too many fields\n"},
      {"unix", "answer=disconnect\n", "io error: "},
      {"loopback", "build_mains=2\n", "native Studio JPS binding"},
      {"loopback", "greeting=other\n",
       "IntelliJ command endpoint greeting did not match the exact project-local config/system profile\n"},
  };
  for (const auto& [endpoint, scenario, expected] : cases) {
    SCOPED_TRACE(endpoint + " " + scenario);
    const OpenStudioBuild open(endpoint, scenario);
    const TaskRun run = open.build();
    EXPECT_EQ(run.status, 1) << run.out;
    const std::string err = run.err;
    // Rows that end with a line break give the whole error output. The others, and the compiler
    // errors, are searched for as a part, up to the first slash: after it comes a source path,
    // which may be printed differently. If there is no slash, `find` returns `npos` and the whole
    // text is searched for.
    if (expected.ends_with("\n") && !expected.starts_with("IntelliJ native Build Project blocked")) {
      EXPECT_EQ(err, expected);
    } else {
      EXPECT_NE(err.find(expected.substr(0, expected.find('/'))), std::string::npos) << err;
    }
    EXPECT_EQ(open.project.calls(), 0) << "no fallback after forwarding";
    // The request workspace has to go after a failure as well, whichever step of the exchange
    // broke off.
    EXPECT_TRUE(open.workspaces_gone());
    EXPECT_EQ(err.find("fixture-token"), std::string::npos);
  }
}

TEST(ProjectBuildTask, AResultWithoutAForwardingMarkerSettlesTheReservationWithoutACompiler) {
  RERUN_WITH_PRIVATE_PIDS();
  // The script's result came without a marker and without a BuildMain of this Build: nothing is
  // bound, and the reservation is settled when the result is seen.
  const OpenStudioBuild open("unix", "marker=none\nbuild_mains=0\n");
  const TaskRun run = open.build();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nIntelliJ incremental Build Project completed\n"), std::string::npos) << run.out;
  const fs::path registry = fs::path(std::getenv("HOME")) /
                            "Library/Application Support/Velmora/build-memory-admission/reservations.v1.json";
  // The file proves that a reservation was made for this Build, so the empty record list after it
  // means settled and not merely absent.
  ASSERT_TRUE(fs::exists(registry));
  const auto state = build_memory_admission::read_admission_state(read_file(registry));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->records.empty()) << read_file(registry);
  EXPECT_TRUE(open.workspaces_gone());
}

TEST(ProjectBuildTask, AHeapSpaceFailureInStudiosLogsIsRetriedOnceWithTheLearnedHeap) {
  RERUN_WITH_PRIVATE_PIDS();
  const OpenStudioBuild open("unix", "");
  const std::string heap = dry_run_heap(open);
  // The limit is one above the heap of the dry run, so the first request is sure to run out: a
  // heap of 2048 gives a limit of 2049. The scenario is changed after Studio was launched, because
  // the heap was not known before.
  write_file(open.scenario, "oom_below_mb=" + std::to_string(std::stoull(heap) + 1) + "\n");
  // The learned floor needs the host's safe ceiling, which capacity enforcement gives.
  const TaskRun run = open.build({"--block-build-on-low-memory", "true"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = open.request_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "request heap=" + heap + " cancel=0");
  // `request heap=` has 13 characters, and the conversion stops at the space before `cancel`. The
  // second request must ask for more than the first, or the retry would fail in the same way.
  EXPECT_GT(std::stoull(lines[1].substr(13)), std::stoull(heap)) << lines[1];
  EXPECT_EQ(open.project.calls(), 0);
}

TEST(ProjectBuildTask, ACancelMarkerAfterForwardingEndsSettledOrUnproved) {
  RERUN_WITH_PRIVATE_PIDS();
  for (const std::string mode : {"honour", "ignore"}) {
    SCOPED_TRACE(mode);
    const OpenStudioBuild open("loopback", "cancel=" + mode + "\nbuild_ms=200\n");
    // The directory is made before the run, but not the marker: a marker that exists at the start
    // would end the Build before it was handed over.
    fs::create_directory(open.project.dir / "private");
    fs::permissions(open.project.dir / "private", fs::perms::owner_all);
    const fs::path cancel = open.project.dir / "private/cancel";
    // The marker appears once the Build was handed over (the request log shows it).
    std::thread canceller([&] {
      // It waits at most 400 times 25 ms, which is 10 seconds, and then writes the marker in
      // either case, so the thread ends and the `join` below can't hang.
      for (int i = 0; i < 400 && open.request_lines().empty(); ++i) std::this_thread::sleep_for(25ms);
      write_file(cancel, "");
    });
    const TaskRun run = open.build({"--cancel-file", cancel.string()});
    canceller.join();
    if (mode == "honour") {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err,
                "IntelliJ native Build Project was cancelled: The exact IntelliJ direct Project Build returned an aborted "
                "result\n");
    } else {
      // Studio finished the Build after the marker appeared: its proved result stands.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("\nIntelliJ incremental Build Project completed\n"), std::string::npos) << run.out;
    }
    // A cancelled Build must not be sent again, and the wrapper must not be tried in its place.
    EXPECT_EQ(open.request_lines().size(), 1u);
    EXPECT_EQ(open.project.calls(), 0);
  }
}

TEST(ProjectBuildTask, AnEndpointOfAnotherProcessIsRefusedBeforeDelivery) {
  RERUN_WITH_PRIVATE_PIDS();
  const OpenStudioBuild open("loopback", "");
  // Another process listens where the profile says Studio does: this Studio is no proved host of
  // the project's Builds, and nothing else compiles while it is open.
  testing::ReportingChild other({testing::helper_path("fake_process")}, {"FAKE_LISTEN=127.0.0.1:0"});
  // The published port is replaced after Studio was launched, so the profile names a port that
  // belongs to a different process. Port 0 in the line above lets the system choose a free one.
  testing::FakeStudio::publish_endpoint(open.project.root, std::to_string(other.port()));
  const TaskRun run = open.build();
  EXPECT_EQ(run.status, 1);
  // The Studio that is running got nothing either: the engine did not look for another way to
  // reach it.
  EXPECT_TRUE(open.request_lines().empty()) << run.err;
  EXPECT_EQ(open.project.calls(), 0) << run.err;
  EXPECT_EQ(run.err.find("fixture-token"), std::string::npos);
}

TEST(ProjectBuildTask, ALongProfilePathsRedirectedUnixEndpointCarriesTheBuild) {
  RERUN_WITH_PRIVATE_PIDS();
  // A socket address can't hold a path this long: Studio's ".port" is a redirect file naming its
  // socket in /tmp.
  const OpenStudioBuild open("unix", "", {}, std::string(120, 'p'));
  // Makes sure that the set-up gave the redirect this test is about. A Unix socket path is limited
  // to 108 bytes on Linux, and the folder name alone has 120.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(open.project.root / ".idea/settings/system/.port")));
  const TaskRun run = open.build();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nIntelliJ incremental Build Project completed\n"), std::string::npos) << run.out;
  EXPECT_EQ(open.request_lines().size(), 1u);
  EXPECT_TRUE(open.workspaces_gone());
  EXPECT_TRUE(open.reservations().empty());
}

// Holds the registry's lock, so the engine waits at its memory admission, until `done` is set.
void hold_registry_lock_until(const fs::path& registry, const std::function<void()>& done) {
  // The engine has not run yet, so the directory and the lock file may have to be created here,
  // with the access rights of their owner alone.
  fs::create_directories(registry);
  fs::permissions(registry, fs::perms::owner_all);
  const fs::path lock = registry / "reservations.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The lock belongs to this open descriptor, so it is held for as long as `done` runs and is
  // released by the `close` after it. A failed ASSERT above leaves the function before `done` is
  // called, which the caller has to allow for.
  done();
  ::close(fd);
}

// Whether a request workspace of the engine holds its script yet.
bool workspace_written(const fs::path& tmp) {
  // The directory may not exist yet, and it may change while it is being read. With the error
  // code, both simply mean that nothing is written yet, and the caller asks again.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) return true;
  }
  return false;
}

TEST(ProjectBuildTask, AnEndpointThatFailsItsProofsGetsNothingAndTheReservationIsSettled) {
  RERUN_WITH_PRIVATE_PIDS();
  struct Case {
    std::string endpoint;
    std::vector<std::string> studio_env;
    bool lock_replaced;  // Studio's ".lock" replaced after the engine inspected the endpoint
    std::string expected;
  };
  // The braces in an expected text are filled with the pid of the running Studio. The last two
  // rows use an endpoint that does not accept, so they end by a timeout.
  const std::vector<Case> cases = {
      {"unix", {"FAKE_STUDIO_LISTEN_UID=65534"}, false,
       "connected IntelliJ Unix command endpoint belongs to another OS account"},
      {"unix", {}, true, "project-local IntelliJ command endpoint changed before ideScript forwarding"},
      {"unix", {"FAKE_STUDIO_ACCEPT=never"}, false,
       "timed out connecting to exact Studio process {} Unix command endpoint"},
      {"loopback", {"FAKE_STUDIO_ACCEPT=never"}, false,
       "timed out connecting to exact Studio process {} loopback command endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const OpenStudioBuild open(c.endpoint, "", c.studio_env);
    TaskRun run;
    const auto started = std::chrono::steady_clock::now();
    if (c.lock_replaced) {
      std::thread build;
      // The order is the point here. With the lock held, the engine can inspect the endpoint and
      // write its workspace, but then waits at its admission. The endpoint is changed in that
      // pause, and the lock is released when this callback returns.
      hold_registry_lock_until(open.registry(), [&] {
        build = std::thread([&] { run = open.build(); });
        // A file in the workspace is the sign that the engine has passed its first inspection. The
        // wait is limited to 2400 times 25 ms, one minute.
        for (int i = 0; i < 2400 && !workspace_written(open.tmp()); ++i) std::this_thread::sleep_for(25ms);
        const fs::path lock = open.project.root / ".idea/settings/config/.lock";
        const std::string pid = read_file(lock);
        write_file(lock.string() + ".new", pid);
        fs::permissions(lock.string() + ".new", fs::perms::owner_read | fs::perms::owner_write);
        // The rename puts a different file with the same pid in place of the old one in a single
        // step. The engine has to notice a new file, since the text in it gives no hint.
        fs::rename(lock.string() + ".new", lock);
      });
      // If the lock could not be taken, the callback did not run and there is no thread to join.
      if (build.joinable()) build.join();
    } else {
      run = open.build();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1) << run.out;
    // The text is known at run time, hence `fmt::runtime`. For rows without braces the pid is an
    // unused argument, which the library ignores.
    EXPECT_EQ(run.err, fmt::format(fmt::runtime(c.expected), open.running->pid()) + "\n");
    if (c.studio_env == std::vector<std::string>{"FAKE_STUDIO_ACCEPT=never"}) {
      // At least five seconds shows that the engine waited for the connection and did not fail at
      // once. Under fifteen shows that the wait has an end.
      EXPECT_GE(took, 5s);
      EXPECT_LT(took, 15s);
    }
    EXPECT_TRUE(open.request_lines().empty());
    EXPECT_EQ(open.project.calls(), 0) << "nothing else builds";
    EXPECT_TRUE(open.workspaces_gone());
    EXPECT_TRUE(open.reservations().empty()) << "a Build never forwarded leaves no reservation";
  }
}

TEST(ProjectBuildTask, AnExistingMarkerEndsTheBuildAtItsFirstCheckpoint) {
  // The Studio is not started here; the second case just needs the path of an IDE bundle.
  const testing::FakeStudio studio;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Build was cancelled while waiting for the project operation boundary"},
      {{"--build-accelerator", "on", "--ide-app-path", studio.bundle().string()},
       "Build was cancelled while waiting for the project Build Accelerator queue"},
  };
  for (const auto& [options, checkpoint] : cases) {
    SCOPED_TRACE(checkpoint);
    FakeProject project;
    fs::create_directory(project.dir / "private");
    fs::permissions(project.dir / "private", fs::perms::owner_all);
    // The file is empty, so it is the presence of the marker that cancels. It exists before the
    // engine starts, and the message names the first place where the chosen route looks for it.
    write_file(project.dir / "private/cancel", "");
    std::vector<std::string> args = {"--cancel-file", (project.dir / "private/cancel").string()};
    args.insert(args.end(), options.begin(), options.end());
    const TaskRun run = run_task(project, "build", args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, checkpoint + "\n");
    EXPECT_EQ(project.calls(), 0);
  }
}

// The Allocate class a real JVM runs for the fake wrapper: it holds the given MiB of arrays.
fs::path allocate_class_directory(const fs::path& dir) {
  fs::create_directories(dir);
  // An array of 1 << 17 longs is 131072 times 8 bytes, which is 1 MiB. The list keeps hold of each
  // array, so the garbage collector can't free them, and the last line is printed only if they all
  // fit.
  write_file(dir / "Allocate.java", R"(public class Allocate {
  public static void main(String[] args) {
    java.util.List<long[]> held = new java.util.ArrayList<>();
    for (int i = 0; i < Integer.parseInt(args[0]); ++i) held.add(new long[1 << 17]);
    System.out.println("allocated " + held.size() + " MiB");
  }
}
)");
  const auto compiled =
      process::run_bounded_process_output(process::CommandSpec((testing::host_jdk_home() / "bin/javac").string())
                                              .append_args({"-d", dir.string(), (dir / "Allocate.java").string()}),
                                          std::chrono::seconds(60), 1 << 20, 1 << 20);
  // An ASSERT can't be used in a function that returns a value, so a failed compile is recorded
  // and the test goes on to fail at its later checks.
  EXPECT_TRUE(compiled && compiled->success()) << (compiled ? compiled->stderr_bytes : compiled.error().text());
  return dir;
}

TEST(ProjectBuildTask, ARealJvmOutOfHeapIsRetriedWithTheLearnedHeap) {
  FakeProject project;
  // The class is compiled before the wrapper's settings are written, because its directory goes
  // into them.
  const fs::path classes = allocate_class_directory(project.dir / "jvm");
  // The smallest compiler heap, which the JVM's 320 MiB of arrays do not fit.
  write_file(project.root / ".idea/compiler.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="CompilerConfiguration">
    <option name="BUILD_PROCESS_HEAP_SIZE" value="256" />
  </component>
</project>
)");
  write_file(project.root / "fake-gwb.conf", "GCLASSES=a.gs\nJVM_CLASSES=" + classes.string() + "\nJVM_NEED_MB=320\n");
  const testing::FakeStudio studio;
  const TaskRun run =
      run_task(project, "build", {"--block-build-on-low-memory", "true", "--ide-app-path", studio.bundle().string()});
  ASSERT_EQ(run.status, 0) << run.err << project.log();
  EXPECT_NE(run.out.find("allocated 320 MiB"), std::string::npos) << run.out;
  const std::string log = project.log();
  ASSERT_EQ(project.calls(), 2) << log;
  EXPECT_NE(log.find("compiler heap: 256\n"), std::string::npos) << log;
  // The learned heap has to exceed the 320 MiB of arrays alone, as the JVM needs some room beside
  // them. The first heap of 256 comes from the project's compiler settings.
  EXPECT_GT(std::stoi(log.substr(log.rfind("compiler heap: ") + 15)), 320) << log;
}

// Whether the wrapper has started its sleep.
bool wrapper_sleeping(const FakeProject& project, const std::atomic<bool>& run_ended) {
  // The wait lasts up to 3000 times 10 ms, half a minute, but stops early when the run is over, so
  // a Build that fails at the start doesn't hold up the test.
  for (int i = 0; i < 3000 && !run_ended; ++i) {
    if (project.log().find("\nsleeping\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The engine's pid as this test sees it: the one process running it with this cancel marker.
std::optional<pid_t> engine_pid(const fs::path& marker) {
  // The kernel separates the arguments in `cmdline` with zero bytes. With those bytes in the
  // search text, the option and the path must match as whole arguments, not as parts of longer
  // ones.
  const std::string wanted = "--cancel-file" + std::string(1, '\0') + marker.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    // A process may end between the listing and this read. Its text is then empty and matches
    // nothing.
    const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // `unshare` and the shell carry the same words further along in their own command lines, so
    // the text has to begin with the engine's path.
    if (text.starts_with(testing::engine_path().string() + '\0') && text.find(wanted) != std::string::npos) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return std::nullopt;
}

TEST(ProjectBuildTask, CancellationStopsTheWholeWrapperGroupAndReportsTheCheckpoint) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGINT to the engine" : "cancel marker");
    FakeProject project("GCLASSES=a.gs\nSLEEP=60\nBACKGROUND=60\n");
    fs::create_directory(project.dir / "private");
    fs::permissions(project.dir / "private", fs::perms::owner_all);
    const fs::path marker = project.dir / "private/cancel";
    const fs::path leftovers = project.dir / "leftovers";
    // Both flags are shared between the two threads. `run_ended` tells the canceller to give up,
    // and `cancelled` tells the test that a marker or signal was really sent.
    std::atomic<bool> run_ended = false;
    std::atomic<bool> cancelled = false;
    std::thread canceller([&] {
      if (!wrapper_sleeping(project, run_ended)) return;
      if (by_signal) {
        // The engine runs in a pid namespace of its own, where it has a different number. The
        // signal needs the pid as seen from here, which is what `/proc` of this test shows.
        if (const auto engine = engine_pid(marker)) cancelled = ::kill(*engine, SIGINT) == 0;
      } else {
        write_file(marker, "");
        cancelled = true;
      }
    });
    const auto started = std::chrono::steady_clock::now();
    const TaskRun run = run_task(project, "build", {"--cancel-file", marker.string()}, {}, leftovers);
    run_ended = true;
    canceller.join();
    // Without this check, a Build that failed for some other reason could pass for a cancelled
    // one.
    ASSERT_TRUE(cancelled) << run.err << project.log();
    // The wrapper and its background child would sleep for 60 seconds, so ending within 30 shows
    // that they were stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Build was cancelled")) << run.err;
    // Neither the wrapper nor its background child outlived the engine (zombies have ended).
    const std::string listed = read_file(leftovers);
    // The listing contains the `ps` command itself. Finding it proves that the listing was taken,
    // since an empty one would pass the loop below.
    EXPECT_NE(listed.find("ps -eo"), std::string::npos) << listed;
    std::istringstream processes(listed);
    for (std::string line; std::getline(processes, line);) {
      EXPECT_TRUE(line.starts_with("Z") || line.find("sleep") == std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(project.idea_gclasses()));
  }
}

TEST(ProjectRavuzSuite, RunsOnTheLastGradleBuildsClasspathWithTheProjectsTestHeap) {
  FakeProject project;
  {
    // Opened for appending, so the properties that the fixture wrote stay in place. The `2g` set
    // here is the `-Dmemory=2048` expected later.
    std::ofstream properties(project.root / "gradle.properties", std::ios::app);
    properties << "custDistRunSuiteMaxHeapSize=2g\n";
  }
  // Without a receipt of a successful Build the suite is refused, dry run or not.
  for (const bool dry : {true, false}) {
    const TaskRun refused =
        run_suite(project, dry ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("RAvuz Build authority is unavailable: ")) << refused.err;
    EXPECT_TRUE(refused.err.ends_with("; run Velmora Build again\n")) << refused.err;
  }
  // This Build is what makes the suite possible: it leaves the receipt with Gradle as the
  // producer, which selects the plain Gradle classpath.
  ASSERT_EQ(run_task(project, "build").status, 0);

  const TaskRun dry = run_suite(project, {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The pattern covers the whole output. The heap options bound just before a real run are left
  // out of the displayed command, and the text says so.
  EXPECT_TRUE(std::regex_match(
      dry.out, std::regex("Dry run: would run `" + project.root.string() +
                          "/gwb -Dmemory=2048 modules:configuration:runSuite -x compile "
                          "-Dgw.passthrough.gw.plugins.gclasses.dir=idea-gclasses -Dsuite=com.acme.SmokeSuite` in `" +
                          project.root.string() +
                          "` using the proved Gradle build classpath. The displayed command contains the "
                          "project-resolved RAvuz test heap but is a pre-admission template for Gradle: the final "
                          "`org.gradle.jvmargs` and `GRADLE_OPTS` values are bound immediately before supervised "
                          "execution.\n\n")))
      << dry.out;
  // The count is still that of the Build: two refusals and a dry run have not called the wrapper.
  EXPECT_EQ(project.calls(), 1);

  const TaskRun run = run_suite(project);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "fake suite com.acme.SmokeSuite passed\n\n");
  const std::string log = project.log();
  const auto args = logged_args(log);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-Dmemory=2048"), 1) << log;
  // A suite run compiles nothing, so it gets no compiler heap. It still starts a Gradle daemon,
  // whose arguments must be there once. No init script is needed, because the classpath is
  // Gradle's own.
  EXPECT_EQ(count_prefix(args, "-PcustDistGosuCompileMaxHeapSize="), 0) << log;
  EXPECT_EQ(count_prefix(args, "-Dorg.gradle.jvmargs="), 1) << log;
  EXPECT_EQ(count_prefix(args, "--init-script"), 0) << log;
  EXPECT_EQ(logged_env(log, "JAVA_HOME"), testing::host_jdk_home().string());
  // The suite compiles nothing and leaves the Build's receipt in place.
  EXPECT_TRUE(fs::exists(project.root / ".idea/settings/system/velmora/ravuz-build-authority.json"));
}

TEST(ProjectRavuzSuite, AJpsBuildsOutputsComeFirstThroughAPrivateInitScriptRemovedAfterTheRun) {
  FakeProject project;
  {
    std::ofstream properties(project.root / "gradle.properties", std::ios::app);
    properties << "custDistRunSuiteMaxHeapSize=2g\n";
  }
  const fs::path output = project.root / "modules/configuration/out/production";
  // The receipt must describe the same project, Application and JDK that the engine will find for
  // itself, or the suite would be refused as in the test above.
  const auto configuration =
      project::ZedorizidProject(project.root).find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(configuration) << configuration.error().text();
  const auto identity =
      ravuz_build_authority::BuildAuthorityIdentity::capture(project.root, *configuration, testing::host_jdk_home());
  ASSERT_TRUE(identity) << identity.error().text();
  // The receipt is recorded directly, which puts the project in the state after a JPS Build
  // without running one.
  ASSERT_TRUE(ravuz_build_authority::record(*identity, ravuz_build_authority::BuildProducer::Jps));
  const fs::path temporary = fs::canonical(project.dir.path()) / "tmp";
  fs::create_directory(temporary);
  fs::permissions(temporary, fs::perms::owner_all);
  // With a temporary directory of its own, the test can tell what the engine left behind without
  // counting the files of others.
  const std::map<std::string, std::string> env = {{"TMPDIR", temporary.string()}};

  const TaskRun dry = run_suite(project, {"--dry-run"}, env);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("` with a private temporary classpath bridge prepending selected Java output `" +
                         output.string() + "`. The displayed command"),
            std::string::npos)
      << dry.out;
  // The dry run describes the bridge in words but shows no script option, since it creates no
  // script whose path it could name.
  EXPECT_EQ(dry.out.find("--init-script"), std::string::npos) << dry.out;

  const TaskRun run = run_suite(project, {}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "fake suite com.acme.SmokeSuite passed\n\n");
  const std::string log = project.log();
  const auto args = logged_args(log);
  const auto init = std::find(args.begin(), args.end(), "--init-script");
  // Makes sure that a path follows the option before it is read below. If the option were absent,
  // `init` would be the end and the check would fail too.
  ASSERT_LT(init + 1, args.end()) << log;
  EXPECT_LT(init, std::find(args.begin(), args.end(), "modules:configuration:runSuite")) << log;
  const fs::path script = *(init + 1);
  EXPECT_EQ(script.filename(), "classpath.gradle");
  // The script lies in a directory made for this one run, directly below TMPDIR. The whole
  // directory is private and can be removed in one step.
  EXPECT_EQ(script.parent_path().parent_path(), temporary);
  EXPECT_TRUE(script.parent_path().filename().string().starts_with("velmora-gunit-classpath-")) << script;
  EXPECT_EQ(std::count(args.begin(), args.end(), "modules:configuration:runSuite"), 1) << log;
  EXPECT_NE(log.find("\ninit-script-mode: 600\ninit-script-directory-mode: 700\n"), std::string::npos) << log;
  // The script the wrapper was given carries the plan of the JPS outputs.
  const std::string copy = read_file(project.root / "fake-gwb-init-script.gradle");
  // The plan is encoded here and compared with the first line of the script, so the field order
  // and the absence of spaces are part of what is checked.
  const std::string plan = "{\"projectRoot\":\"" + project.root.string() + "\",\"moduleDirectory\":\"" +
                           project.root.string() + "/modules/configuration\",\"productionOutput\":\"" +
                           output.string() + "\",\"xmlClassDirectories\":[]}";
  EXPECT_TRUE(copy.starts_with("def vlRavuzPlanBase64 = '" + text::base64_encode(plan) + "'\n")) << copy;
  // Gone after the run, and after a failed run too.
  const auto bridges_left = [&temporary] {
    return std::count_if(fs::directory_iterator(temporary), fs::directory_iterator(), [](const auto& entry) {
      return entry.path().filename().string().starts_with("velmora-gunit-classpath-");
    });
  };
  EXPECT_EQ(bridges_left(), 0);
  // The settings are replaced so that the next run fails with status 3, while the project and the
  // receipt stay as they are.
  write_file(project.root / "fake-gwb.conf", "EXIT_STATUS=3\n");
  const TaskRun failed = run_suite(project, {}, env);
  EXPECT_NE(failed.status, 0);
  // The two real runs were counted and the dry run was not. The second did reach the wrapper, so
  // its script had been created and then removed.
  EXPECT_EQ(project.calls(), 2);
  EXPECT_EQ(bridges_left(), 0);
  // A failing suite says nothing about the Build, so the receipt must outlive it.
  EXPECT_TRUE(fs::exists(project.root / ".idea/settings/system/velmora/ravuz-build-authority.json"));
}

TEST(ProjectBuildTask, BuildAcceleratorFallsBackToTheSupervisedGradleRouteWhileTheBrokerIsUnavailable) {
  FakeProject project;
  const testing::FakeStudio studio;
  const std::vector<std::string> accelerated = {"--build-accelerator", "on", "--ide-app-path",
                                                studio.bundle().string()};
  // The fake Studio is no IntelliJ IDEA Community: the launch model's refusal is the fallback reason.
  const std::string reason = "IDE product info is missing or has invalid `version`";
  const std::string strategy = "fixed supervised Gradle fallback (" + reason + ")";

  std::vector<std::string> dry_args = accelerated;
  dry_args.push_back("--dry-run");
  const TaskRun dry = run_task(project, "build", dry_args);
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The accelerated route uses a Gradle home inside the project, and the dry run has to show it
  // although it creates nothing.
  EXPECT_NE(dry.out.find("--gradle-user-home " + project.root.string() + "/gradle/cache"), std::string::npos)
      << dry.out;
  EXPECT_TRUE(dry.out.ends_with(
      " and then atomically mirror fixed gclasses into idea-gclasses (Build Accelerator route: " + reason +
      "). The displayed command is a pre-admission template: the final compiler heap, `org.gradle.jvmargs`, and "
      "`GRADLE_OPTS` values are bound immediately before supervised execution.\n\n"))
      << dry.out;
  EXPECT_EQ(project.calls(), 0);

  const TaskRun run = run_task(project, "build", accelerated);
  ASSERT_EQ(run.status, 0) << run.err;
  // A fallback is not silent: the first line names the route taken and the same reason that the
  // dry run gave.
  EXPECT_TRUE(run.out.starts_with("Build strategy: " + strategy + "\nfake gwb compiled\n")) << run.out;
  EXPECT_NE(run.out.find("Generated output alignment: internal atomic gclasses -> idea-gclasses (files=2"),
            std::string::npos)
      << run.out;
  const auto args = logged_args(project.log());
  const auto home = std::find(args.begin(), args.end(), "--gradle-user-home");
  ASSERT_NE(home, args.end());
  ASSERT_NE(home + 1, args.end());
  EXPECT_EQ(*(home + 1), project.root.string() + "/gradle/cache");
  // The Gradle home is a global option and so must stand before the task.
  EXPECT_LT(home, std::find(args.begin(), args.end(), "modules:configuration:classes"));
  EXPECT_EQ(count_prefix(args, "-PcustDistGosuCompileMaxHeapSize="), 1);
  EXPECT_EQ(read_file(project.idea_gclasses() / "b.gs"), "compiled b.gs\n");
  EXPECT_TRUE(fs::exists(project.root / ".idea/settings/system/velmora/ravuz-build-authority.json"));

  // The accelerator serves only a Build.
  const TaskRun clean = run_task(project, "clean", accelerated);
  EXPECT_EQ(clean.status, 1);
  EXPECT_EQ(clean.err, "Build Accelerator can be used only with the fixed project Build task\n");
}

// A project the JPS launch model resolves, beside its copy of the fake IntelliJ IDEA: the launch
// project with the build task's fake wrapper and an Application `Server` whose Make the broker
// would run.
struct AcceleratedProject {
  // `launch` must stay the first member, because the two paths after it are read from it.
  testing::LaunchProject launch;
  fs::path root = launch.root;
  fs::path ide_app = launch.ide.parent_path();

  AcceleratedProject() {
    fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", root / "gwb");
    fs::permissions(root / "gwb", fs::perms::owner_all);
    write_file(root / "fake-gwb.conf", "GCLASSES=a.gs\n");
    write_file(root / "gradle.properties", "org.gradle.jvmargs=-Xmx2g\n");
    fs::create_directories(root / "modules/configuration/plugins/Gosu");
    // Studio's log of its last build: the project's build state is settled, not unknown.
    fs::create_directories(root / ".idea/settings/system/log");
    write_file(root / ".idea/settings/system/log/idea.log",
               "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD "
               "PROCESS); errors: 0\n");
    // The Application's main class gets a source file, so its configuration names a class that the
    // project really has.
    const fs::path main = root / "modules/configuration/src/com/zedorizid/commons/jetty/GWServerJettyServerMain.java";
    fs::create_directories(main.parent_path());
    write_file(main, "package com.zedorizid.commons.jetty;\npublic class GWServerJettyServerMain {}\n");
    application("Make");
  }
  void application(std::string_view make) const {
    launch.server_application(make, "com.zedorizid.commons.jetty.GWServerJettyServerMain");
  }
  // Every path under the project with its size and modification time.
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> tree() const {
    std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // A directory is entered with size 0 but with its time of change, which moves when an entry
      // in it is added or removed. So even a file that was created and deleted again would show
      // up.
      files[entry.path()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
    }
    return files;
  }
  // A dry run through the engine; `home_listing` receives what the run left in the account home.
  TaskRun dry_run(const fs::path& home_listing) const {
    // In the launcher's script `$0` is the account home and `$1` the listing, which is shifted
    // away so that `$@` is the engine's command. `find` runs inside the namespace, where the home
    // is the tmpfs, and `-mindepth 1` leaves out the home itself, so an untouched home gives an
    // empty file.
    return run_in_private_home(
        {"run-project-build-task", "--project-root", root.string(), "--application-name", "Server", "--task", "build",
         "--build-accelerator", "on", "--ide-app-path", ide_app.string(), "--dry-run"},
        {}, std::nullopt, false,
        {"sh", "-c", "out=$1; shift; \"$@\"; status=$?; find \"$0\" -mindepth 1 >\"$out\"; exit $status",
         account_home().string(), home_listing.string()});
  }
};

// Through the engine, the broker's dry run is printed word for word and each refusal of the
// launch model becomes the reason of the Gradle fallback's dry run; nothing is written, neither in
// the project nor in the account home.
TEST(ProjectBuildTask, ABuildAcceleratorDryRunPrintsTheBrokersDryRunOrItsRefusalAndWritesNothing) {
  AcceleratedProject project;
  // The build number is read from the fake IDE and not repeated here, so the expected text follows
  // the fixture.
  const auto identity = headless_jps::dynamic_capability::read_product_identity(project.launch.ide);
  ASSERT_TRUE(identity) << identity.error().text();
  const TempDir scratch;
  const fs::path listing = scratch / "home-listing";
  const auto before = project.tree();
  const std::string tail =
      ". Provider capability not probed; live compiler ownership and resource admission not checked. No "
      "compiler/server/IDE launch, broker request, cache/output/tuning writes or measured RAM estimate.";
  struct Case {
    std::string make;
    std::string broker_text;      // the broker's dry run, or
    std::string fallback_reason;  // the launch model's refusal
  };
  // Each row fills one of the two texts and leaves the other empty, which is how the loop knows
  // what kind of dry run to expect.
  const std::vector<Case> cases = {
      {"Make", "error checks enabled", ""},
      {"MakeIncludingOSGiNoErrorCheck", "selected provider owns no-error-check semantics", ""},
      {"BuildArtifacts", "", "selected Application `Server` has no enabled supported Make before-launch task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.make);
    project.application(c.make);
    // Taken after the configuration was rewritten for this case and before the engine runs, so a
    // difference can come just from the engine.
    const auto written = project.tree();
    const TaskRun dry = project.dry_run(listing);
    ASSERT_EQ(dry.status, 0) << dry.err;
    if (c.fallback_reason.empty()) {
      EXPECT_EQ(dry.out,
                fmt::format("Dry run Build strategy: standalone preloaded JPS/Gosu broker (current filesystem ordinal "
                            "0); no build request was delivered.\nDry run: selected Application Make using {} with "
                            "JDK 21.0.4 ({}) and an exact 2048 MiB BuildMain heap; {}; Gosu test compilation "
                            "enabled{}\n",
                            identity->product_build, (project.launch.jdk / "bin/java").string(), c.broker_text, tail));
    } else {
      EXPECT_NE(
          dry.out.find(" and then atomically mirror fixed gclasses into idea-gclasses (Build Accelerator route: " +
                       c.fallback_reason + "). The displayed command is a pre-admission template"),
          std::string::npos)
          << dry.out;
    }
    EXPECT_EQ(project.tree(), written);
    // The listing has to exist before its being empty can count as proof that nothing was written.
    ASSERT_TRUE(fs::exists(listing));
    EXPECT_EQ(read_file(listing), "");
  }
  EXPECT_EQ(before.size(), project.tree().size());
  // The wrapper writes this log when it is called, so its absence covers the dry runs of the loop
  // above.
  EXPECT_FALSE(fs::exists(project.root / "fake-gwb.log"));

  // The Build itself falls back for the same reason and runs the wrapper.
  const TaskRun run = run_in_private_home({"run-project-build-task", "--project-root", project.root.string(),
                                           "--application-name", "Server", "--task", "build", "--build-accelerator",
                                           "on", "--ide-app-path", project.ide_app.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The project still has the Make setting of the last case, so the reason of that case is the one
  // expected here.
  EXPECT_TRUE(run.out.starts_with("Build strategy: fixed supervised Gradle fallback (" + cases.back().fallback_reason +
                                  ")\nfake gwb compiled\n"))
      << run.out;
}

// A fresh discovery through the engine: an accelerated Build resolves its launch from nothing,
// running the capability probe on the fake IDE's bundled runtime (which counts its runs) into the
// owner-only probe directory of the account home, and passes every launch-model check before it
// starts the broker, which discovers its launch again; the wrapper then builds with the broker's
// failed start-up as the reason.
TEST(ProjectBuildTaskRealJvm, AnAcceleratedBuildDiscoversTheFakeIdeFreshlyWithOneProbePerProcess) {
  AcceleratedProject project;
  const TempDir scratch;
  const fs::path runs = scratch / "java-runs";
  const fs::path java = project.launch.ide / "jbr/Contents/Home/bin/java";
  std::string wrapper = read_file(java);
  // The new line goes after the first one, which has to remain the interpreter line. Each start of
  // the runtime then appends one `run` line with its arguments before it does its work.
  wrapper.insert(wrapper.find('\n') + 1, "echo run \"$*\" >>'" + runs.string() + "'\n");
  write_file(java, wrapper, 0755);
  const fs::path listing = scratch / "home-listing";
  // The launcher lists the account home from inside the namespace, as octal mode and relative
  // path, because the tmpfs is gone once the run ends.
  const TaskRun run = run_in_private_home(
      {"run-project-build-task", "--project-root", project.root.string(), "--application-name", "Server", "--task",
       "build", "--build-accelerator", "on", "--ide-app-path", project.ide_app.string()},
      {}, std::nullopt, false,
      {"sh", "-c",
       "out=$1; shift; \"$@\"; status=$?; find \"$0\" -mindepth 1 -printf '%m %P\\n' >\"$out\"; exit $status",
       account_home().string(), listing.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The Application's JDK here is a stand-in whose javac compiles nothing, so the broker's
  // controller compile fails before READY.
  EXPECT_TRUE(run.out.starts_with(
      "Build strategy: fixed supervised Gradle fallback (persistent JPS broker exited before READY (exit status: 1): "
      "controller compiler emitted no class files)\nfake gwb compiled\n"))
      << run.out;
  // The Build's discovery and the broker's own, each in its process, probe once each.
  const std::string probes = read_file(runs);
  EXPECT_EQ(std::count(probes.begin(), probes.end(), '\n'), 2) << probes;
  // The first hit is at the start of the text. Later ones are found by the line break before
  // `run`, so the word inside an argument is not taken for a new line.
  for (std::size_t at = probes.find("run "); at != std::string::npos; at = probes.find("\nrun ", at + 1)) {
    const std::string line = probes.substr(at, probes.find('\n', at + 1) - at);
    EXPECT_NE(line.find("/VelmoraJpsCapabilityProbe.java "), std::string::npos) << line;
  }
  // The first 32 characters of the source's identity name the directory, so a changed probe source
  // gets a new directory and doesn't reuse an old one.
  const std::string probe = fmt::format("Library/Caches/Velmora/HeadlessJPS/controller-cache/capability-probe-{}",
                                        headless_jps::dynamic_capability::probe_source_identity().substr(0, 32));
  const std::string home = read_file(listing);
  // The directory must have mode 700 and the source in it 600, so other accounts can neither read
  // nor replace what will be run.
  EXPECT_NE(home.find("700 " + probe + "\n"), std::string::npos) << home;
  EXPECT_NE(home.find("600 " + probe + "/VelmoraJpsCapabilityProbe.java\n"), std::string::npos) << home;
}

// A Build the signed native app starts under its lifecycle session: the engine is the child of the
// fixture bundle's executable, which names its own pid as the native parent. The configuration
// turns Teams on, so each event is admitted for native_macos and Teams.
struct SignedBuild {
  // The directory comes first, since the app bundle and the paths below are made from it.
  TempDir dir;
  testing::NativeAppBundle app = testing::make_native_app_bundle(dir / "Applications");
  fs::path sessions = dir / "state/lifecycle-notification-sessions";
  fs::path marker = dir / "private/cancel";
  fs::path config = dir / "private/velmora.toml";

  explicit SignedBuild(const std::string& more_config = "") {
    fs::create_directories(dir / "private");
    // The directory is limited to its owner and the file gets mode 0600. `more_config` is added
    // after the Teams table, so it has to begin with a table header of its own.
    fs::permissions(dir / "private", fs::perms::owner_all);
    write_file(config, "[notifications.teams]\nenabled = true\n" + more_config, 0600);
  }
  // The engine's own variables never pass through a child's environment: `env` sets the state
  // directory for the app.
  TaskRun run(const FakeProject& project, const std::string& session) const {
    // The Application and project names are given with spaces around them on purpose, and the test
    // expects them trimmed in the records. In the launcher, `$0` is the app and `$@` the engine's
    // command. `exec` keeps the shell's pid, so `$$` is the pid that the app has when it becomes
    // the engine's parent.
    return run_in_private_home(
        {"--config", config.string(), "run-project-build-task", "--project-root", project.root.string(),
         "--application-name", " Server ", "--task", "build", "--project-name", " Claims ", "--lifecycle-session",
         session, "--cancel-file", marker.string()},
        {}, std::nullopt, false,
        {"env", "VELMORA_SERVER_READINESS_STATE_DIR=" + (dir / "state").string(), "sh", "-c",
         "exec \"$0\" \"$@\" --native-parent-pid $$", app.executable.string()});
  }
  // The admitted records, by event id, in the order the events were announced.
  std::vector<std::vector<monitoring::AdapterDeliveryOutboxRecord>> records_of(
      const std::vector<std::string>& ids) const {
    const auto all = monitoring::discover_adapter_delivery_outbox_records(sessions);
    EXPECT_TRUE(all) << all.error().text();
    std::vector<std::vector<monitoring::AdapterDeliveryOutboxRecord>> by_event(ids.size());
    for (const auto& record : all ? *all : std::vector<monitoring::AdapterDeliveryOutboxRecord>{}) {
      const auto at = std::find(ids.begin(), ids.end(), record.event_id);
      // A record that was not announced on the error output is a failure in itself. It is skipped,
      // because it has no place in the list that is returned.
      if (at == ids.end()) {
        ADD_FAILURE() << "unannounced record " << record.event_id << " " << record.adapter;
        continue;
      }
      by_event[at - ids.begin()].push_back(record);
    }
    for (auto& records : by_event) {
      // The order in which the records are found is not relied on. Sorted by adapter,
      // `native_macos` comes at index 0 and `teams` at 1, which the tests count on.
      std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.adapter < b.adapter; });
    }
    return by_event;
  }
};

std::vector<std::string> announced_event_ids(const std::string& err) {
  std::vector<std::string> ids;
  // The match is tied to the start of a line, and the group takes the id: `lifecycle-` and 64
  // lowercase hexadecimal digits. The ids keep the order of the output, so the first is the start
  // event and the second the end.
  const std::regex line(
      R"re((?:^|\n)VELMORA_LIFECYCLE_EVENT_JSON:\{"schema_version":"velmora_lifecycle_event\.v1","event_id":"(lifecycle-[0-9a-f]{64})")re");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

TEST(SignedProjectBuild, EachLifecycleEventIsAdmittedOncePerChannelAndAnnouncedOnce) {
  FakeProject project;
  const SignedBuild app;
  const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const TaskRun run = app.run(project, session);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("fake gwb compiled\n"), std::string::npos) << run.out;
  EXPECT_EQ(project.calls(), 1);

  const auto ids = announced_event_ids(run.err);
  ASSERT_EQ(ids.size(), 2u) << run.err;
  EXPECT_NE(ids[0], ids[1]);
  const auto records = app.records_of(ids);
  const std::vector<std::pair<bridge::MonitoringEventType, std::string>> expected = {
      {bridge::MonitoringEventType::BuildStarted, "Zedorizid build started"},
      {bridge::MonitoringEventType::BuildCompleted, "Zedorizid build completed"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    // One record for each channel. An ASSERT is needed here, because the lines below read both
    // entries by index.
    ASSERT_EQ(records[i].size(), 2u);
    EXPECT_EQ(records[i][0].adapter, "native_macos");
    EXPECT_EQ(records[i][1].adapter, "teams");
    const auto& payload = records[i][0].payload;
    // Both channels must carry the same payload, so the checks that follow need to look at just
    // one of them.
    EXPECT_EQ(payload, records[i][1].payload);
    EXPECT_EQ(payload.event_type, expected[i].first);
    EXPECT_EQ(payload.message, expected[i].second);
    EXPECT_EQ(payload.source, "ide-build-monitor");
    // The published name and the Application trimmed; the run's correlation from its session.
    EXPECT_EQ(payload.project_name, "Claims");
    EXPECT_EQ(payload.application_name, "Server");
    EXPECT_EQ(payload.project_root, project.root.string());
    ASSERT_TRUE(payload.correlation_id);
    EXPECT_TRUE(payload.correlation_id->starts_with("lifecycle-correlation-")) << *payload.correlation_id;
    // The start and the end event share one correlation id, which is what lets a receiver join
    // them.
    EXPECT_EQ(payload.correlation_id, records[0][0].payload.correlation_id);
    // Details are left out unless the configuration asks for them, as the next test does.
    EXPECT_FALSE(payload.details);
  }
  // The app's progress lines of this Build: started, then completed.
  const std::regex progress("VELMORA_BUILD_EXECUTION_JSON:[^\n]*\"phase\":\"(started|completed)\"");
  std::vector<std::string> phases;
  for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), progress); it != std::sregex_iterator(); ++it) {
    phases.push_back((*it)[1]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"started", "completed"})) << run.err;

  // A session binds one run only.
  const TaskRun again = app.run(project, session);
  // The session was used up by the first run. The second is refused before any work, so the
  // wrapper's count stays at 1 and the output is empty.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "lifecycle notification session has already been used\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(project.calls(), 1);
}

TEST(SignedProjectBuild, AFailedBuildIsAnnouncedWithTheConfiguredSafeDetailsAndKeepsItsError) {
  FakeProject project("GCLASSES=a.gs\nEXIT_STATUS=3\nERR_TEXT='compile error in a.gs'\n");
  // With these two settings the end event carries details. The compiler's own message still goes
  // to the local error output, where the check below finds it.
  const SignedBuild app("[monitoring]\ndetailed_messages = true\ndetailed_push = true\n");
  const TaskRun run = app.run(project, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("compile error in a.gs"), std::string::npos) << run.err;
  const auto ids = announced_event_ids(run.err);
  ASSERT_EQ(ids.size(), 2u) << run.err;
  const auto records = app.records_of(ids);
  // The end event must have reached both channels even though the Build failed.
  ASSERT_EQ(records[1].size(), 2u);
  EXPECT_EQ(records[0][0].payload.event_type, bridge::MonitoringEventType::BuildStarted);
  EXPECT_EQ(records[1][0].payload.event_type, bridge::MonitoringEventType::BuildFailed);
  // Never the compiler's output: the fixed safe text.
  EXPECT_EQ(records[1][0].payload.details, "build command failed; check local command output");
}

TEST(ProjectBuildTask, ACrashedBrokersFenceTokenAndMarkerAreRecoveredBeforeTheBuildRuns) {
  FakeProject project;
  // The directory has to exist before its ownership can be captured for the fence further down.
  fs::create_directories(project.root / ".idea/settings/system/compile-server");
  // This variant of the lookup creates no state directory. The test itself runs outside the
  // private mount, so creating one here would write into the real account home.
  const auto paths = headless_jps::broker_paths_without_state_directory_creation(project.root, account_home());
  ASSERT_TRUE(paths) << paths.error().text();
  headless_jps::DurableBrokerFence fence = testing::stopping_broker_fence(project.root);
  fence.application_name = "Server";
  fence.broker_socket = {paths->socket_path, 1, 2};
  fence.broker = {999999, std::string(64, 'b')};  // above any pid of the private namespace the engine runs in
  // The fence records who owns the compile-server directory. It is taken from the real directory,
  // so the recovery finds the same one and doesn't take it for a replaced directory.
  fence.compile_server = *headless_jps::capture_durable_path_ownership(
      project.root, project.root / ".idea/settings/system/compile-server", "JPS compile-server root", true);
  const auto fence_json = *headless_jps::encode_durable_broker_fence(fence);
  // The marker is derived from the same fence and paths, so the two agree with each other, as they
  // would after a real crash.
  const auto marker_json =
      *headless_jps::encode_durable_broker_shutdown_marker(headless_jps::shutdown_marker_for(fence, *paths));
  // In the private home the crashed broker's state is written before the engine runs, and
  // whatever is still there afterwards is reported.
  const std::vector<std::string> launcher = {
      "sh",
      "-c",
      "umask 077; mkdir -p \"$1\" && printf '%s' \"$2\" >\"$3\" && printf '%064d' 0 >\"$4\" && "
      "printf '%s' \"$5\" >\"$6\" || exit 125; fence=$3 token=$4 marker=$6; shift 6; \"$@\"; status=$?; "
      "for f in \"$fence\" \"$token\" \"$marker\"; do [ ! -e \"$f\" ] || echo \"kept $f\" >&2; done; exit $status",
      "sh",
      paths->state_directory.string(),
      fence_json,
      paths->fence_path.string(),
      paths->token_path.string(),
      marker_json,
      paths->shutdown_marker_path.string()};
  // The launcher writes the three files under `umask 077`, so they belong to the owner alone, and
  // gives the token 64 zeros. It ends with 125 if that fails, so a status of 0 means that the
  // engine did meet the crashed state.
  const TaskRun run = run_in_private_home({"run-project-build-task", "--project-root", project.root.string(),
                                           "--application-name", "Server", "--task", "build"},
                                          {}, std::nullopt, false, launcher);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("fake gwb compiled\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("kept "), std::string::npos) << run.err;
  EXPECT_EQ(project.calls(), 1);
}

// The engine as a child of this test, which already runs in a private account home and pid
// namespace: the brokers the test starts there are the ones the engine meets.
TaskRun run_build_here(const FakeProject& project, const std::map<std::string, std::string>& env = {}) {
  // The engine is started directly, without `unshare`. A second private namespace would hide the
  // processes and files that the test has prepared for it.
  process::CommandSpec spec(testing::engine_path().string());
  spec.append_args({"run-project-build-task", "--project-root", project.root.string(), "--application-name", "Server",
                    "--task", "build"});
  spec.set_env("HOME", std::getenv("HOME"));
  spec.set_env("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [name, value] : env) spec.set_env(name, value);
  auto ran = process::run_bounded_process_output(spec, std::chrono::seconds(120), 1 << 20, 1 << 20);
  if (!ran) {
    ADD_FAILURE() << ran.error().text();
    return {};
  }
  return {ran->exit_code, ran->stdout_bytes, ran->stderr_bytes};
}

headless_jps::DurableProcessIdentity exact_identity(pid_t pid) {
  // A pid can be used again after its process has ended. The instance id beside it tells the two
  // processes apart; it is left empty if the process can't be read.
  return {static_cast<std::uint32_t>(pid), platform::current_process_instance_id(pid).value_or("")};
}

TEST(ProjectBuildTask, ARecordedBrokerThatStillRunsRefusesTheBuildKeepsItsFenceAndIsNotSignalled) {
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private account home";
    // The whole test is run again inside the private home and pid namespace. This outer copy
    // returns right after, so the body below runs in the inner one.
    testing::rerun_with_private_account_home(true);
    return;
  }
  FakeProject project;
  fs::create_directories(project.root / ".idea/settings/system/compile-server");
  const auto paths = headless_jps::broker_paths(project.root, account_home());
  ASSERT_TRUE(paths) << paths.error().text();
  // Three harmless processes take the recorded roles. They are alive but answer no requests, which
  // is exactly the state that the engine must not resolve by force.
  testing::ScopedChild broker({"sleep", "30"});
  testing::ScopedChild controller({"sleep", "30"});
  testing::ScopedChild builder({"sleep", "30"});
  headless_jps::DurableBrokerFence fence = testing::stopping_broker_fence(project.root);
  fence.application_name = "Server";
  // The phase and the attempted request describe a broker in the middle of a Build, so the engine
  // can't assume that nothing is being compiled.
  fence.phase = headless_jps::DurableBrokerPhase::Building;
  fence.broker = exact_identity(broker.pid());
  fence.controller = exact_identity(controller.pid());
  fence.builder = exact_identity(builder.pid());
  testing::record_attempted_request(fence);
  fence.broker_socket = {paths->socket_path, 1, 2};
  fence.compile_server = *headless_jps::capture_durable_path_ownership(
      project.root, project.root / ".idea/settings/system/compile-server", "JPS compile-server root", true);
  ASSERT_TRUE(headless_jps::persist_durable_broker_fence(paths->fence_path, fence, std::nullopt));

  const TaskRun run = run_build_here(project);
  EXPECT_NE(run.status, 0) << run.err << run.out;
  EXPECT_NE(
      run.err.find("recovery_pending: recorded broker process is still alive but its IPC endpoint is unavailable"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(project.calls(), 0);
  const auto kept = headless_jps::read_durable_broker_fence(paths->fence_path, project.root);
  ASSERT_TRUE(kept && *kept);
  // The fence was kept but its phase has moved on from `Building`, so a later run can see that a
  // recovery is still due.
  EXPECT_EQ((*kept)->fence.phase, headless_jps::DurableBrokerPhase::RecoveryPending);
  for (const auto* child : {&broker, &controller, &builder}) {
    // A signal such as SIGTERM would have ended a `sleep`, so finding the same process instances
    // shows that none was sent.
    EXPECT_EQ(headless_jps::observe_durable_process(exact_identity(child->pid())),
              headless_jps::DurableProcessObservation::Current);
  }
}

TEST(ProjectBuildTask, ALiveBrokerGetsExactlyOneStopAndExitsBeforeTheBuildRuns) {
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private account home";
    testing::rerun_with_private_account_home(true);
    return;
  }
  FakeProject project;
  fs::create_directories(project.root / ".idea/settings/system/compile-server");
  const fs::path record = project.dir / "requests";
  testing::FakeBrokerProcess broker(project.root, account_home(), record);
  const auto paths = headless_jps::broker_paths(project.root, account_home());
  ASSERT_TRUE(paths) << paths.error().text();
  // The broker must have published its fence before the engine runs, or the engine would find
  // nothing to stop and the test would prove nothing.
  ASSERT_TRUE(fs::exists(paths->fence_path));

  // The socket is under the fixed /tmp whatever the engine's TMPDIR says.
  const TaskRun run = run_build_here(project, {{"TMPDIR", (project.dir / "elsewhere").string()}});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("fake gwb compiled\n"), std::string::npos) << run.out;
  EXPECT_EQ(project.calls(), 1);
  const std::string received = read_file(record);
  // The broker records one line for each request, so a single line means that the stop was sent
  // once and nothing else was asked.
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 1) << received;
  EXPECT_NE(received.find(R"("command":"stop")"), std::string::npos) << received;
  EXPECT_NE(received.find(R"("checkpoint_disposition":"invalidate")"), std::string::npos) << received;
  // An exit status of 0 shows that the broker left by itself after the stop and was not killed.
  EXPECT_EQ(broker.wait_exit_status(), 0);
  // The status is taken without following links, so a link that points nowhere would also count as
  // left behind.
  for (const auto& path : {paths->fence_path, paths->token_path, paths->socket_path, paths->shutdown_marker_path}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  }
}

}  // namespace
}  // namespace velmora::commands
