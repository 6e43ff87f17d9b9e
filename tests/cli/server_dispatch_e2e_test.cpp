// `dispatch start-server`, `stop-server`, `force-stop-server` and `restart-server` through the
// built binary, against a fake Zedorizid server: the fake JDK's java (the fake_process helper in
// FAKE_SERVER mode) started from a project whose IntelliJ model holds the server main class.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "engine_run.hpp"
#include "logs/app_owned_log.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/instance_id.hpp"
#include "project/zedorizid_project.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"
#include "support/native_app_bundle.hpp"
#include "support/real_jvm.hpp"
#include "support/scoped_child.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::optional<int> server_pid(std::uint16_t gw_port);

// A project with one module "configuration" whose output holds the server main class, and an
// Application "Server" on the fake JDK with the given knobs in its environment.
struct ServerProject {
  testing::FakeJdk jdk;
  fs::path root;
  fs::path config;
  std::uint16_t gw_port = 0;
  std::string extra_vm;  // more VM parameters, written as given

  explicit ServerProject(const std::string& name = "pc",
                         std::map<std::string, std::string> env = {{"FAKE_SERVER", "ready"}},
                         std::string before_launch = "") {
    root = jdk.project(name);
    gw_port = free_pair();
    fs::create_directories(root / ".idea");
    testing::write_file(root / ".idea/modules.xml",
                        R"(<project version="4"><component name="ProjectModuleManager"><modules>)"
                        R"(<module fileurl="file://$PROJECT_DIR$/modules/configuration/configuration.iml" )"
                        R"(filepath="$PROJECT_DIR$/modules/configuration/configuration.iml"/>)"
                        R"(</modules></component></project>)");
    testing::write_file(root / "modules/configuration/configuration.iml",
                        R"(<module type="JAVA_MODULE" version="4"><component name="NewModuleRootManager">)"
                        R"(<output url="file://$MODULE_DIR$/out/classes"/><orderEntry type="sourceFolder"/>)"
                        R"(</component></module>)");
    fs::create_directories(root / "modules/configuration/out/classes/com/zedorizid/commons/jetty");
    testing::write_file(
        root / "modules/configuration/out/classes/com/zedorizid/commons/jetty/GWServerJettyServerMain.class", "");
    write_application(env, before_launch);
    config = jdk.base() / (name + ".toml");
    testing::write_file(config, "[monitoring]\nenabled = true\npoll_interval_ms = 50\nstartup_timeout_seconds = 20\n");
  }

  // A test that failed half-way leaves no server behind.
  ~ServerProject() {
    if (const auto pid = server_pid(gw_port)) ::kill(*pid, SIGKILL);
  }

  void write_application(const std::map<std::string, std::string>& env, const std::string& before_launch) {
    std::string envs;
    for (const auto& [key, value] : env) envs += R"(<env name=")" + key + R"(" value=")" + value + R"("/>)";
    testing::write_file(root / ".idea/workspace.xml",
                        R"(<project version="4"><component name="RunManager">)"
                        R"(<configuration name="Server" type="Application" factoryName="Application">)"
                        R"(<option name="MAIN_CLASS_NAME" value=")" +
                            testing::kServerMain +
                            R"("/>)"
                            R"(<module name="configuration"/>)"
                            R"(<option name="VM_PARAMETERS" value="-Xmx512m -Dgw.port=)" +
                            std::to_string(gw_port) + R"( -DSTOP.PORT=)" + std::to_string(gw_port - 1) +
                            R"( -Dgw.pc.env=local)" + extra_vm + R"("/>)"
                            R"(<option name="ALTERNATIVE_JRE_PATH_ENABLED" value="true"/>)"
                            R"(<option name="ALTERNATIVE_JRE_PATH" value=")" +
                            (jdk.base() / "jdk").string() +
                            R"("/>)"
                            R"(<envs>)" +
                            envs + R"(</envs>)" + R"(<method v="2">)" + before_launch +
                            R"(</method>)"
                            R"(</configuration></component></project>)");
  }

  static std::uint16_t free_pair() {
    for (;;) {
      const std::uint16_t port = testing::free_loopback_port_pair();
      if (port > 2 && (port % 2) == 0) return port;
    }
  }

  Args dispatch(const std::string& command, Args more = {}) const {
    Args args = {"--config", config.string(), "dispatch", command, "--project-root", root.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

// The file's bytes, or those read before an error: a /proc file of a process that ends meanwhile
// fails its read with ESRCH, which std::ifstream would throw.
std::string read_text(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// The pid of the one process whose command line names this project's server port.
std::optional<int> server_pid(std::uint16_t gw_port) {
  const std::string needle = "-Dgw.port=" + std::to_string(gw_port);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(needle) != std::string::npos &&
        cmdline.find("-Dvelmora.launch.direct=true") != std::string::npos) {
      const std::string stat = read_text(entry.path() / "stat");
      if (stat.empty() || stat.find(") Z") != std::string::npos) continue;  // gone, or exited and unreaped
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

// For a failure's message: every live process naming this server port, and who listens on the pair.
std::string server_pair_report(std::uint16_t gw_port) {
  std::string report;
  const std::string needle = "-Dgw.port=" + std::to_string(gw_port);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    report += "process " + name + " stat " + read_text(entry.path() / "stat").substr(0, 40) + ": " + cmdline + "\n";
  }
  auto listeners = process_scan::run_bounded_process_output(
      process::CommandSpec("ss").append_args(
          {"-Htanp", fmt::format("( sport = :{} or sport = :{} )", gw_port - 1, gw_port)}),
      std::chrono::seconds(5), 1 << 16, 1 << 16);
  report += listeners ? listeners->stdout_bytes : listeners.error().text();
  return report;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ServerDispatch, StartThenStopThroughTheStopPort) {
  ServerProject squatted("squatted");
  // A listener outside any lease on the pair is named before anything is spawned.
  testing::ReportingChild squatter(testing::java_argv(squatted.jdk, {}),
                                   {"FAKE_LISTEN=127.0.0.1:" + std::to_string(squatted.gw_port - 1)});
  const auto refused = testing::run_engine(squatted.dispatch("start-server"));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "Application `Server` cannot use gw.port=" + std::to_string(squatted.gw_port) +
                             " because its STOP.PORT " + std::to_string(squatted.gw_port - 1) +
                             " is already used by a TCP listener\n");
  EXPECT_FALSE(server_pid(squatted.gw_port));

  ServerProject project;
  const auto started = testing::run_engine(project.dispatch("start-server"));
  ASSERT_EQ(started.exit_status, 0) << started.err;
  EXPECT_EQ(started.out, "");
  // The start bound to its exact server says where it waits, and for how long.
  EXPECT_NE(started.err.find("Waiting up to 900 s for the Zedorizid server of `Server` to log its ready line in `" +
                             (fs::canonical(project.root) / "modules/configuration/tmp").string()),
            std::string::npos)
      << started.err;
  const auto pid = server_pid(project.gw_port);
  ASSERT_TRUE(pid);
  const std::string cmdline = read_text("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_EQ(cmdline.find("STOP.KEY"), std::string::npos);
  const std::regex argfile_pattern("@([^\\0]*server-launch/launch-[0-9a-f]+\\.args)");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(cmdline, match, argfile_pattern)) << cmdline;
  const fs::path argfile = match[1].str();
  EXPECT_EQ(mode_of(argfile), 0600u);
  EXPECT_EQ(mode_of(argfile.parent_path()), 0700u);
  EXPECT_NE(read_text(argfile).find("-DSTOP.KEY="), std::string::npos);

  const auto again = testing::run_engine(project.dispatch("start-server"));
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.err, "Application `Server` cannot use gw.port=" + std::to_string(project.gw_port) +
                           " because its gw.port " + std::to_string(project.gw_port) +
                           " is already used by a TCP listener\n");

  const auto stopped = testing::run_engine(project.dispatch("stop-server"));
  ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_FALSE(server_pid(project.gw_port));
  EXPECT_FALSE(fs::exists(argfile));
}

// The argfile a running server was started with, and its stop key.
std::pair<fs::path, std::string> argfile_and_key(int pid) {
  const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  const std::regex argfile_pattern("@([^\\0]*server-launch/launch-[0-9a-f]+\\.args)");
  std::smatch match;
  if (!std::regex_search(cmdline, match, argfile_pattern)) return {};
  const std::string text = read_text(match[1].str());
  const auto at = text.find("-DSTOP.KEY=");
  return {match[1].str(), at == std::string::npos ? "" : text.substr(at + 11, 64)};
}

std::string instance_of(int pid) { return process_scan::current_process_instance_id(pid).value_or(""); }

TEST(ServerDispatch, RestartKeepsThePairWithAFreshKeyAndLeasesStayWithTheServer) {
  ServerProject project;
  ASSERT_EQ(testing::run_engine(project.dispatch("start-server")).exit_status, 0);
  const int first = server_pid(project.gw_port).value_or(0);
  ASSERT_NE(first, 0);
  const auto [first_argfile, first_key] = argfile_and_key(first);
  ASSERT_EQ(first_key.size(), 64u);
  // The engine has exited: only the server holds the two leases now.
  const fs::path leases = project.root.parent_path() / "missing";
  const fs::path fd_dir = "/proc/" + std::to_string(first) + "/fd";
  int lease_fds = 0;
  for (const auto& fd : fs::directory_iterator(fd_dir)) {
    const std::string target = fs::read_symlink(fd.path()).string();
    if (target.ends_with("port-" + std::to_string(project.gw_port) + ".lease") ||
        target.ends_with("port-" + std::to_string(project.gw_port - 1) + ".lease")) {
      ++lease_fds;
    }
  }
  EXPECT_EQ(lease_fds, 2);

  const auto restarted = testing::run_engine(project.dispatch(
      "restart-server",
      {"--expected-server-pid", std::to_string(first), "--expected-server-process-instance-id", instance_of(first)}));
  ASSERT_EQ(restarted.exit_status, 0) << restarted.err;
  const int second = server_pid(project.gw_port).value_or(0);
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  const auto [second_argfile, second_key] = argfile_and_key(second);
  EXPECT_NE(second_key, first_key);
  EXPECT_FALSE(fs::exists(first_argfile));

  // A stale identity (the first instance) is refused and touches nothing.
  const auto stale = testing::run_engine(project.dispatch(
      "stop-server",
      {"--expected-server-pid", std::to_string(first), "--expected-server-process-instance-id", std::string(64, 'a')}));
  EXPECT_EQ(stale.exit_status, 1);
  EXPECT_TRUE(server_pid(project.gw_port));
  ASSERT_EQ(testing::run_engine(project.dispatch("force-stop-server")).exit_status, 0);
  EXPECT_FALSE(server_pid(project.gw_port));
}

// Another launch takes the pair's leases while the restart waits for its source to exit (here the
// test keeps the server's own lease descriptors past its exit): the rerun moves to the next free
// pair, written into the Application.
TEST(ServerDispatch, ARestartWhosePairIsTakenMeanwhileMovesToTheNextPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another process's descriptors needs root";
  ServerProject project("moved");
  ASSERT_EQ(testing::run_engine(project.dispatch("start-server")).exit_status, 0);
  const int first = server_pid(project.gw_port).value_or(0);
  ASSERT_NE(first, 0);
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, first, 0)));
  ASSERT_TRUE(pidfd);
  std::vector<platform::UniqueFd> held;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(first) + "/fd")) {
    const std::string target = fs::read_symlink(fd.path()).string();
    if (target.ends_with("port-" + std::to_string(project.gw_port) + ".lease") ||
        target.ends_with("port-" + std::to_string(project.gw_port - 1) + ".lease")) {
      held.emplace_back(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), std::stoi(fd.path().filename()), 0)));
      ASSERT_TRUE(held.back());
    }
  }
  ASSERT_EQ(held.size(), 2u);

  const auto restarted = testing::run_engine(project.dispatch(
      "restart-server",
      {"--expected-server-pid", std::to_string(first), "--expected-server-process-instance-id", instance_of(first)}));
  std::smatch port;
  const std::string workspace = read_text(project.root / ".idea/workspace.xml");
  ASSERT_TRUE(std::regex_search(workspace, port, std::regex("-Dgw\\.port=([0-9]+) -DSTOP\\.PORT=([0-9]+)")));
  const int moved = std::stoi(port[1]);
  const auto second = server_pid(static_cast<std::uint16_t>(moved));
  struct Stop {
    std::optional<int> pid;
    ~Stop() {
      if (pid) ::kill(*pid, SIGKILL);
    }
  } stop{second};
  ASSERT_EQ(restarted.exit_status, 0) << restarted.err;
  EXPECT_GT(moved, project.gw_port);
  EXPECT_EQ((moved - project.gw_port) % 2, 0);
  EXPECT_EQ(std::stoi(port[2]), moved - 1);
  EXPECT_TRUE(second);
  EXPECT_FALSE(server_pid(project.gw_port));
  held.clear();
  EXPECT_EQ(testing::run_engine(project.dispatch("force-stop-server")).exit_status, 0);
  EXPECT_FALSE(server_pid(static_cast<std::uint16_t>(moved)));
}

TEST(ServerDispatch, AServerIgnoringStopAndSigtermIsKilledAndTerminateProcessRefusesIt) {
  ServerProject project("stubborn", {{"FAKE_SERVER", "ready"}, {"FAKE_STOP", "ignore"}, {"FAKE_TERM", "ignore"}});
  ASSERT_EQ(testing::run_engine(project.dispatch("start-server")).exit_status, 0);
  const auto pid = server_pid(project.gw_port);
  ASSERT_TRUE(pid);
  // The project's server is not a helper: only its own stop ends it, in a dry run too.
  for (const Args& more : {Args{"--dry-run"}, Args{}}) {
    Args args = {"terminate-process", "--project-root", project.root.string(), "--pid", std::to_string(*pid)};
    args.insert(args.end(), more.begin(), more.end());
    const auto refused = testing::run_engine(args);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err, "server processes must be stopped through dispatch stop-server\n");
  }
  EXPECT_EQ(server_pid(project.gw_port), pid);
  const auto stopped = testing::run_engine(project.dispatch("stop-server"));
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
  EXPECT_FALSE(server_pid(project.gw_port));
}

TEST(ServerDispatch, AFailingServerIsAConfirmedFailureAndADryRunChangesNothing) {
  ServerProject project("failing", {{"FAKE_SERVER", "failed"}});
  const auto dry = testing::run_engine(project.dispatch("start-server", {"--dry-run"}));
  ASSERT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_NE(dry.out.find("-Dvelmora.launch.direct=true"), std::string::npos) << dry.out;
  // A lightweight start without learned heap telemetry keeps the Application's -Xmx.
  const auto light =
      testing::run_engine(project.dispatch("start-server", {"--dry-run", "--launch-profile", "lightweight"}));
  ASSERT_EQ(light.exit_status, 0) << light.err;
  EXPECT_EQ(light.out, dry.out);
  EXPECT_FALSE(fs::exists(project.root / "modules/configuration/tmp"));
  EXPECT_FALSE(server_pid(project.gw_port));

  const auto failed = testing::run_engine(project.dispatch("start-server"));
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.err.find("unable to start"), std::string::npos) << failed.err;
  (void)testing::run_engine(project.dispatch("force-stop-server"));
}

// HotSpot's crash report shows the server's expanded arguments, the stop key among them: a real
// server JVM that crashes leaves it beside its per-launch log, in that owner-only folder, and not
// in the project (its working directory). The "%p" in the project's name is HotSpot's pid escape.
TEST(ServerDispatch, ACrashedServerJvmLeavesItsReportBesideItsPerLaunchLog) {
  ASSERT_TRUE(testing::jdk_present(testing::kJdk17Home));
  ServerProject project("crash%p");
  const fs::path classes = project.root / "modules/configuration/out/classes";
  fs::remove_all(classes);
  const fs::path source = project.jdk.base() / "GWServerJettyServerMain.java";
  testing::write_file(source, R"(package com.zedorizid.commons.jetty;
public class GWServerJettyServerMain {
  public static void main(String[] args) throws Exception {
    java.lang.reflect.Field field = sun.misc.Unsafe.class.getDeclaredField("theUnsafe");
    field.setAccessible(true);
    ((sun.misc.Unsafe) field.get(null)).putAddress(0, 0);
  }
}
)");
  const auto compiled =
      process_scan::run_bounded_process_output(process::CommandSpec((testing::kJdk17Home / "bin/javac").string())
                                                   .append_args({"-nowarn", "-d", classes.string(), source.string()}),
                                               std::chrono::milliseconds(120000), 1 << 20, 1 << 20);
  ASSERT_TRUE(compiled && compiled->exit_code == 0);
  std::string workspace = read_text(project.root / ".idea/workspace.xml");
  const std::string fake_jdk = (project.jdk.base() / "jdk").string();
  workspace.replace(workspace.find(fake_jdk), fake_jdk.size(), testing::kJdk17Home.string());
  testing::write_file(project.root / ".idea/workspace.xml", workspace);

  const auto started = testing::run_engine(project.dispatch("start-server"));
  EXPECT_EQ(started.exit_status, 1);
  EXPECT_NE(started.err.find("stopped before readiness was confirmed"), std::string::npos) << started.err;
  const fs::path folder = project.root / "modules/configuration/tmp";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  const std::string log = names[1];  // "…--<launch id>.log" sorts after "…--<launch id>.hs_err_pid<pid>.log"
  ASSERT_TRUE(log.ends_with(".log"));
  const std::string stem = log.substr(0, log.size() - 4);
  EXPECT_TRUE(names[0].starts_with(stem + ".hs_err_pid")) << names[0];
  EXPECT_NE(read_text(folder / names[0]).find("-DSTOP.KEY="), std::string::npos);
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const auto& entry : fs::directory_iterator(project.root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("hs_err")) << entry.path();
  }
}

// The move is told to the native app: the second project's Start is a signed one.
TEST(ServerDispatch, ASecondProjectOnTheSamePairIsMoved) {
  ServerProject first("one");
  ServerProject second("two");
  second.gw_port = first.gw_port;
  second.write_application({{"FAKE_SERVER", "ready"}}, "");
  testing::TempDir dir;
  const testing::NativeAppBundle app = testing::make_native_app_bundle(dir / "Applications");
  fs::create_directories(dir / "home");
  const fs::path private_dir = dir / "private";
  fs::create_directories(private_dir);
  fs::permissions(private_dir, fs::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", (dir / "home").string()}};
  const auto held = testing::run_engine(first.dispatch("start-server"), {.env = env});
  ASSERT_EQ(held.exit_status, 0) << held.err;
  Args args = {"-c", "exec \"$0\" \"$@\" --native-parent-pid $PPID", testing::engine_path().string()};
  for (const std::string& a : second.dispatch(
           "start-server", {"--project-name", "Two", "--lifecycle-session", "0f8fad5b-d9cb-469f-a165-70867728950e",
                            "--cancel-file", (private_dir / "cancel").string()})) {
    args.push_back(a);
  }
  const auto moved = testing::run_under_app(app.executable, "/bin/sh", args, env);
  ASSERT_EQ(moved.exit_status, 0) << moved.err;
  const std::string workspace = read_text(second.root / ".idea/workspace.xml");
  EXPECT_EQ(workspace.find("-Dgw.port=" + std::to_string(first.gw_port) + " "), std::string::npos) << workspace;
  EXPECT_TRUE(server_pid(first.gw_port));
  const auto listed = testing::run_under_app(app.executable, testing::engine_path(),
                                             {"list-native-macos-lifecycle-notifications"}, env);
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"server_port_reassigned\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("server-port-repair"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("because another project holds it"), std::string::npos) << listed.out;
  (void)testing::run_engine(first.dispatch("force-stop-server"), {.env = env});
  (void)testing::run_engine(second.dispatch("force-stop-server"), {.env = env});
}

// What the fixed-route Make needs of a project: Studio's log of its last build (the build state
// is settled, not unknown), the compiler settings and the Gradle properties.
void settle_build_state(const ServerProject& project) {
  fs::create_directories(project.root / ".idea/settings/system/log");
  testing::write_file(project.root / ".idea/settings/system/log/idea.log",
                      "2026-03-01 10:00:05,000 [ 1000]   INFO - #c.i.c.i.CompilerUtil - \tCOMPILATION FINISHED (BUILD "
                      "PROCESS); errors: 0\n");
  testing::write_file(project.root / ".idea/compiler.xml",
                      R"(<project version="4"><component name="CompilerConfiguration">)"
                      R"(<option name="BUILD_PROCESS_HEAP_SIZE" value="4096"/></component></project>)");
  testing::write_file(project.root / "gradle.properties", "org.gradle.jvmargs=-Xmx2g -Dfile.encoding=UTF-8\n");
}

// A Make before the launch goes to the build driver's guarded fixed route while the leases hold the
// pair; its refusal (here the route's own guard: no Studio build state to prove) ends the start with
// nothing launched and both leases given back.
TEST(ServerDispatch, ABeforeLaunchMakeRunsOnTheFixedRouteBeforeTheSpawn) {
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private account home needs root";
    testing::rerun_with_private_account_home(/*alone=*/true);
    return;
  }
  ServerProject project("make", {{"FAKE_SERVER", "ready"}}, R"(<option name="Make" enabled="true"/>)");
  fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", project.root / "gwb");
  fs::permissions(project.root / "gwb", fs::perms::owner_all);
  const auto refused = testing::run_engine(project.dispatch("start-server"));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("External Build fallback blocked because the project build state cannot be verified"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(server_pid(project.gw_port));
  EXPECT_FALSE(fs::exists(project.root / "modules/configuration/tmp"));
  // Another start of the same pair can lease it at once.
  project.write_application({{"FAKE_SERVER", "ready"}}, "");
  ASSERT_EQ(testing::run_engine(project.dispatch("start-server")).exit_status, 0);
  EXPECT_TRUE(server_pid(project.gw_port));
  (void)testing::run_engine(project.dispatch("force-stop-server"));

  // Studio's log of its last build settles the project's build state: the Make runs on the fake
  // wrapper, then the server starts.
  settle_build_state(project);
  testing::write_file(project.root / "fake-gwb.conf", "GCLASSES=a.gs\n");
  project.write_application({{"FAKE_SERVER", "ready"}}, R"(<option name="Make" enabled="true"/>)");
  const auto made = testing::run_engine(project.dispatch("start-server"));
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_NE(read_text(project.root / "fake-gwb.log").find("call\n"), std::string::npos);
  EXPECT_TRUE(server_pid(project.gw_port));
  (void)testing::run_engine(project.dispatch("force-stop-server"));

  project.write_application({{"FAKE_SERVER", "ready"}}, R"(<option name="AntTarget" enabled="true"/>)");
  const auto other = testing::run_engine(project.dispatch("start-server"));
  EXPECT_EQ(
      other.err,
      "before-launch task `AntTarget` of IntelliJ Application `Server` cannot run before a direct server start\n");
}

// With `--build-accelerator on` the Make takes the Build Accelerator route under the selected IDE
// app: no Studio runs and the launch model refuses the fake Studio (no IntelliJ IDEA Community), so
// the route falls back to its supervised Gradle wrapper in the project's own Gradle home, then the
// server starts.
TEST(ServerDispatch, ABeforeLaunchMakeOnTheBuildAcceleratorRouteFallsBackToItsGradleWrapper) {
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private account home needs root";
    testing::rerun_with_private_account_home(/*alone=*/true);
    return;
  }
  const testing::FakeStudio studio;
  // The direct launch puts the selected IDE's runtime JAR on the class path.
  fs::create_directories(studio.bundle() / "Contents/lib");
  testing::write_file(studio.bundle() / "Contents/lib/idea_rt.jar",
                      std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ServerProject project("accelerated", {{"FAKE_SERVER", "ready"}}, R"(<option name="Make" enabled="true"/>)");
  fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", project.root / "gwb");
  fs::permissions(project.root / "gwb", fs::perms::owner_all);
  settle_build_state(project);
  // The fallback's build-memory profile names the JDK by its release file.
  testing::write_file(project.jdk.base() / "jdk/release", "JAVA_VERSION=\"17.0.9\"\n");
  testing::write_file(project.root / "fake-gwb.conf", "GCLASSES=a.gs\n");
  const Args accelerated = {"--build-accelerator", "on", "--ide-app-path", studio.bundle().string()};

  // Without the IDE app the route has nothing to build with.
  const auto no_app = testing::run_engine(project.dispatch("start-server", {"--build-accelerator", "on"}));
  EXPECT_EQ(no_app.exit_status, 1);
  EXPECT_EQ(no_app.err, "Build Accelerator requires the exact selected IntelliJ IDE application path\n");
  EXPECT_FALSE(server_pid(project.gw_port));
  EXPECT_FALSE(fs::exists(project.root / "fake-gwb.log"));

  const auto made = testing::run_engine(project.dispatch("start-server", accelerated));
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(made.out, "");
  const std::string log = read_text(project.root / "fake-gwb.log");
  EXPECT_NE(log.find("call\n"), std::string::npos) << log;
  EXPECT_NE(log.find("arg: --gradle-user-home\narg: " + project.root.string() + "/gradle/cache\n"), std::string::npos)
      << log;
  EXPECT_TRUE(server_pid(project.gw_port));
  (void)testing::run_engine(project.dispatch("force-stop-server"));
}

// The engine running `dispatch` whose command line names this project root.
std::optional<int> dispatch_pid(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.starts_with("Velmora ") && cmdline.find(" dispatch ") != std::string::npos &&
        cmdline.find(" " + root.string() + " ") != std::string::npos) {
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

TEST(ServerDispatch, SigtermCancelsADispatchAtItsNextWait) {
  const testing::TempDir dir;
  const fs::path terms = dir / "terms";
  ServerProject project("deaf", {{"FAKE_SERVER", "ready"},
                                 {"FAKE_STOP", "ignore"},
                                 {"FAKE_TERM", "ignore"},
                                 {"FAKE_TERM_LOG", terms.string()}});
  ASSERT_EQ(testing::run_engine(project.dispatch("start-server")).exit_status, 0);
  // The signal comes inside the stop's 10 s SIGTERM grace: once the server has had the stop's
  // SIGTERM, the dispatch is waiting in it (a signal before the engine is set up would just end it).
  std::chrono::steady_clock::time_point grace_began;
  std::jthread interrupter([&] {
    std::optional<int> pid;
    testing::eventually([&] { return fs::exists(terms) && (pid = dispatch_pid(project.root)).has_value(); });
    grace_began = std::chrono::steady_clock::now();
    if (pid) ::kill(*pid, SIGTERM);
  });
  const auto cancelled = testing::run_engine(project.dispatch("stop-server"));
  interrupter.join();
  EXPECT_EQ(cancelled.exit_status, 1);
  EXPECT_NE(cancelled.err.find("dispatch cancelled while configured server pid"), std::string::npos) << cancelled.err;
  EXPECT_LT(std::chrono::steady_clock::now() - grace_began, std::chrono::seconds(9)) << "ended within the grace";
  EXPECT_TRUE(server_pid(project.gw_port));
  ASSERT_EQ(testing::run_engine(project.dispatch("force-stop-server")).exit_status, 0);
}

// SIGTERM while the before-launch Make runs: the Build is cancelled and settled, nothing is
// launched, and the pair's leases are free at once.
TEST(ServerDispatch, SigtermDuringTheBeforeLaunchMakeLaunchesNothing) {
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private account home needs root";
    testing::rerun_with_private_account_home(/*alone=*/true);
    return;
  }
  ServerProject project("makestop", {{"FAKE_SERVER", "ready"}}, R"(<option name="Make" enabled="true"/>)");
  fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", project.root / "gwb");
  fs::permissions(project.root / "gwb", fs::perms::owner_all);
  settle_build_state(project);
  testing::write_file(project.root / "fake-gwb.conf", "GCLASSES=a.gs\nSLEEP=60\n");
  std::atomic<bool> signalled = false;
  std::jthread interrupter([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const fs::path log = project.root / "fake-gwb.log";
      if (fs::exists(log) && read_text(log).find("sleeping") != std::string::npos) {
        if (const auto pid = dispatch_pid(project.root)) signalled = ::kill(*pid, SIGTERM) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = testing::run_engine(project.dispatch("start-server"));
  interrupter.join();
  ASSERT_TRUE(signalled) << cancelled.err;
  EXPECT_EQ(cancelled.exit_status, 1);
  EXPECT_NE(cancelled.err.find("cancelled"), std::string::npos) << cancelled.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(server_pid(project.gw_port));
  // The wrapper did not outlive the Build.
  const std::string log = read_text(project.root / "fake-gwb.log");
  const auto pid_at = log.find("pid: ");
  ASSERT_NE(pid_at, std::string::npos) << log;
  const int wrapper = std::stoi(log.substr(pid_at + 5));
  EXPECT_TRUE(::kill(wrapper, 0) != 0 ||
              read_text("/proc/" + std::to_string(wrapper) + "/stat").find(") Z") != std::string::npos);
  // The leases went with the dispatch: a start without the Make takes the same pair.
  project.write_application({{"FAKE_SERVER", "ready"}}, "");
  ASSERT_EQ(testing::run_engine(project.dispatch("start-server")).exit_status, 0);
  EXPECT_TRUE(server_pid(project.gw_port));
  (void)testing::run_engine(project.dispatch("force-stop-server"));
}

// A Start the signed native app asked for: its lifecycle events reach the native outbox.
TEST(ServerDispatch, ASignedStartsEventsReachTheOutbox) {
  ServerProject project("signed");
  testing::TempDir dir;
  const testing::NativeAppBundle app = testing::make_native_app_bundle(dir / "Applications");
  const fs::path private_dir = dir / "private";
  fs::create_directories(private_dir);
  fs::permissions(private_dir, fs::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", (dir / "home").string()}};
  Args args = {"-c", "exec \"$0\" \"$@\" --native-parent-pid $PPID", testing::engine_path().string()};
  for (const std::string& a : project.dispatch(
           "start-server", {"--project-name", "Signed", "--lifecycle-session", "0f8fad5b-d9cb-469f-a165-70867728950e",
                            "--cancel-file", (private_dir / "cancel").string()})) {
    args.push_back(a);
  }
  const auto started = testing::run_under_app(app.executable, "/bin/sh", args, env);
  ASSERT_EQ(started.exit_status, 0) << started.err;
  // The app owns the start's Build: without a before-launch Make it hears "not_required" once.
  const std::string line = "VELMORA_BUILD_EXECUTION_JSON:";
  const auto at = started.err.find(line);
  ASSERT_NE(at, std::string::npos) << started.err;
  EXPECT_EQ(started.err.find(line, at + 1), std::string::npos) << started.err;
  EXPECT_NE(started.err.substr(at, started.err.find('\n', at) - at).find("\"phase\":\"not_required\""),
            std::string::npos)
      << started.err;
  const auto listed = testing::run_under_app(app.executable, testing::engine_path(),
                                             {"list-native-macos-lifecycle-notifications"}, env);
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"startup_started\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"server_ready\""), std::string::npos) << listed.out;
  (void)testing::run_engine(project.dispatch("force-stop-server"), {.env = env});
}

// A stale IDE console capture (the reserved property without the saved console output, as a
// half-done edit leaves it) is re-armed before a Start, which then carries the fresh capture, and
// the native app is told; a dry run leaves it, and a capture a live process still holds is refused.
TEST(ServerDispatch, AStaleIdeConsoleCaptureIsReArmedBeforeAStart) {
  ServerProject project("stale");
  const fs::path stale = logs::reserve_app_owned_server_log(project.root, "Server").value().path;
  const std::string property = "-Dvelmora.ide.console.output.file=";
  project.extra_vm = " " + property + stale.string();
  project.write_application({{"FAKE_SERVER", "ready"}}, "");
  const fs::path workspace_path = project.root / ".idea/workspace.xml";
  const std::string stale_workspace = read_text(workspace_path);

  const auto dry = testing::run_engine(project.dispatch("start-server", {"--dry-run"}));
  ASSERT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_EQ(read_text(workspace_path), stale_workspace);

  {
    testing::ScopedChild holder({"sh", "-c", "sleep 30", "sh", property + stale.string()});
    ASSERT_TRUE(testing::eventually([&] {
      return read_text("/proc/" + std::to_string(holder.pid()) + "/cmdline").find("-Dvelmora") != std::string::npos;
    }));
    const auto refused = testing::run_engine(project.dispatch("start-server"));
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(
        refused.err.find("IntelliJ Application `Server` reserved IDE console capture is still owned by a live process"),
        std::string::npos)
        << refused.err;
    EXPECT_EQ(read_text(workspace_path), stale_workspace);
    EXPECT_FALSE(server_pid(project.gw_port));
  }

  testing::TempDir dir;
  const testing::NativeAppBundle app = testing::make_native_app_bundle(dir / "Applications");
  const fs::path private_dir = dir / "private";
  fs::create_directories(private_dir);
  fs::permissions(private_dir, fs::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", (dir / "home").string()}};
  Args args = {"-c", "exec \"$0\" \"$@\" --native-parent-pid $PPID", testing::engine_path().string()};
  for (const std::string& a : project.dispatch(
           "start-server", {"--project-name", "Stale", "--lifecycle-session", "0f8fad5b-d9cb-469f-a165-70867728950e",
                            "--cancel-file", (private_dir / "cancel").string()})) {
    args.push_back(a);
  }
  const auto started = testing::run_under_app(app.executable, "/bin/sh", args, env);
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const auto configuration =
      project::ZedorizidProject(project.root).find_run_configuration_by_type_and_name("Application", "Server");
  ASSERT_TRUE(configuration);
  const auto armed = configuration->consistent_ide_console_capture_path("velmora.ide.console.output.file");
  ASSERT_TRUE(armed) << read_text(workspace_path);
  EXPECT_NE(fs::path(*armed), stale);
  const auto pid = server_pid(project.gw_port);
  ASSERT_TRUE(pid);
  EXPECT_NE(read_text("/proc/" + std::to_string(*pid) + "/cmdline").find(property + *armed), std::string::npos);
  const auto listed = testing::run_under_app(app.executable, testing::engine_path(),
                                             {"list-native-macos-lifecycle-notifications"}, env);
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"server_console_capture_repaired\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("server-launch-repair"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("re-armed the stale IDE console capture of IntelliJ Application `Server`"),
            std::string::npos)
      << listed.out;
  (void)testing::run_engine(project.dispatch("force-stop-server"), {.env = env});
}

}  // namespace
}  // namespace velmora::cli

namespace velmora::cli {
namespace {

TEST(ServerDispatch, TheValidationSwitchesRewriteOnlyTheirPropertyAndTextRestartsWithoutValidation) {
  ServerProject project("switched");
  const fs::path workspace = project.root / ".idea/workspace.xml";
  const std::string before = read_text(workspace);
  const auto disabled = testing::run_engine(project.dispatch("disable-product-model-validation"));
  ASSERT_EQ(disabled.exit_status, 0) << disabled.err;
  const std::string after = read_text(workspace);
  EXPECT_NE(after.find("-Dgw.pm.skipvalidation=true"), std::string::npos) << after;
  // Everything else of the configuration stays as it was.
  std::string without = after;
  without.erase(without.find(" -Dgw.pm.skipvalidation=true"), std::string(" -Dgw.pm.skipvalidation=true").size());
  EXPECT_EQ(without, before);
  const auto enabled = testing::run_engine(project.dispatch("enable-product-model-validation"));
  ASSERT_EQ(enabled.exit_status, 0) << enabled.err;
  EXPECT_NE(read_text(workspace).find("-Dgw.pm.skipvalidation=false"), std::string::npos);

  const auto optimized = testing::run_engine(project.dispatch("optimize-zedorizid-server"));
  EXPECT_EQ(optimized.exit_status, 1);
  EXPECT_EQ(optimized.err, "no Zedorizid jar found under repository/com/zedorizid\n");
  fs::create_directories(project.root / "repository/com/zedorizid/pc/1");
  // An empty archive: the step inspects it with the JDK's jar tool, backs it up, and refuses.
  const std::string empty_jar = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  testing::write_file(project.root / "repository/com/zedorizid/pc/1/pc-1.jar", empty_jar);
  const auto refused = testing::run_engine(project.dispatch("optimize-zedorizid-server"));
  EXPECT_EQ(refused.err,
            "bytecode mutation is intentionally not implemented; use inspection, backup, and reporting APIs first\n");
  EXPECT_EQ(read_text(project.root / "repository/com/zedorizid/pc/1/pc-1.jar"), empty_jar);

  const auto started = testing::run_engine(project.dispatch("start-server"));
  ASSERT_EQ(started.exit_status, 0) << started.err;
  const auto first = server_pid(project.gw_port);
  ASSERT_TRUE(first);
  const Args text = {
      "--config",       project.config.string(), "dispatch", "--text", "перезапуск сервера без productmodel проверки",
      "--project-root", project.root.string()};
  const auto restarted = testing::run_engine(text);
  ASSERT_EQ(restarted.exit_status, 0) << restarted.err;
  const auto second = server_pid(project.gw_port);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_NE(read_text(workspace).find("-Dgw.pm.skipvalidation=true"), std::string::npos);
  EXPECT_NE(read_text("/proc/" + std::to_string(*second) + "/cmdline").find("-Dgw.pm.skipvalidation=true"),
            std::string::npos);
  ASSERT_EQ(testing::run_engine(project.dispatch("stop-server")).exit_status, 0);
}

}  // namespace
}  // namespace velmora::cli

namespace velmora::cli {
namespace {

TEST(ServerDispatch, CleanRestartServerCleansStartsStudioAndRerunsTheServerOnItsPair) {
  if (!testing::inside_private_account_home()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private account home";
    testing::rerun_with_private_account_home(/*alone=*/true);
    return;
  }
  ServerProject project("cleaned");
  fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", project.root / "gwb");
  const testing::FakeStudio ide;
  fs::create_directories(ide.bundle() / "Contents/lib");
  // An empty ZIP archive: the end-of-central-directory record alone.
  testing::write_file(ide.bundle() / "Contents/lib/idea_rt.jar", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  const Args with_ide = {"--ide-app-path", ide.bundle().string()};
  // Not running: the plan's start starts it.
  const auto first = testing::run_engine(project.dispatch("clean-restart-server", with_ide));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const auto started = server_pid(project.gw_port);
  ASSERT_TRUE(started);
  // Running: it is restarted on the same pair, where a plain start refuses.
  const auto again = testing::run_engine(project.dispatch("clean-restart-server", with_ide));
  ASSERT_EQ(again.exit_status, 0) << again.err << again.out << server_pair_report(project.gw_port);
  const auto rerun = server_pid(project.gw_port);
  ASSERT_TRUE(rerun);
  EXPECT_NE(*rerun, *started);
  std::vector<std::string> calls;
  std::istringstream log(read_text(project.root / "fake-gwb.log"));
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("arg: ")) calls.push_back(line.substr(5));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"clean", "studio", "clean", "studio"}));

  // Without a named Application nothing is stopped, and a running server of the project refuses the deletion.
  const auto guarded = testing::run_engine({"dispatch", "delete-project", "--project-root", project.root.string(),
                                            "--confirm-project-delete", project.root.string()});
  EXPECT_EQ(guarded.exit_status, 1);
  EXPECT_EQ(guarded.err,
            "cannot delete the project while one of its servers is running; stop every server for this project and "
            "try again\n");
  EXPECT_EQ(server_pid(project.gw_port), rerun);
  // The deletion stops the project's server first, then removes the project.
  const auto deleted = testing::run_engine(project.dispatch(
      "delete-project",
      {"--application-name", "Server", "--confirm-project-delete", project.root.string(), "--result-json"}));
  ASSERT_EQ(deleted.exit_status, 0) << deleted.err;
  EXPECT_FALSE(server_pid(project.gw_port));
  EXPECT_FALSE(fs::exists(project.root));
  const auto record = nlohmann::ordered_json::parse(deleted.out);
  EXPECT_EQ(record["server_stop_attempted"], true);
  EXPECT_EQ(record["project_removed"], true);
}

}  // namespace
}  // namespace velmora::cli
