// The IDE and gwb plans of `dispatch` through the built binary: fake Studio bundles launched
// natively for fixture projects, and the fake gwb wrapper logging its calls. The engine scans the
// machine's processes and takes account-wide leases, so each test runs again in a private pid
// namespace with a private account home.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "engine_run.hpp"
#include "support/fake_java.hpp"
#include "support/fake_studio.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The file's bytes through plain reads: a /proc file of a process that ends meanwhile fails its read.
bool read_file_if_exists(const fs::path& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return true;
}

// True inside the private rerun; outside it reruns the test there (root only) and answers false.
bool private_run() {
  if (testing::inside_private_account_home()) return true;
  if (::geteuid() == 0) testing::rerun_with_private_account_home(/*alone=*/true);
  return false;
}

// Gone or a zombie: the fake Studio is this test's child, so it stays unreaped once it ended.
bool ended(pid_t pid) {
  return testing::eventually([&] {
    std::string stat;
    if (!read_file_if_exists("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
  });
}

bool running(pid_t pid) {
  std::string stat;
  if (!read_file_if_exists("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

fs::path with_gwb(const fs::path& root) {
  fs::copy_file(velmora::testing::fixture_dir() / "../helpers/fake_gwb.sh", root / "gwb");
  fs::permissions(root / "gwb", fs::perms::owner_all);
  return root;
}

std::vector<std::string> gwb_calls(const fs::path& root) {
  std::vector<std::string> calls;
  std::string log;
  read_file_if_exists(root / "fake-gwb.log", log);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg: ")) calls.push_back(line.substr(5));
  }
  return calls;
}

Args dispatch(const std::string& command, const fs::path& root, const fs::path& app, Args more = {}) {
  Args args = {"dispatch", command, "--project-root", root.string(), "--ide-app-path", app.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(IdeDispatch, RestartIdeStopsOnlyTheSelectedAppsStudioThenStartsStudio) {
  if (!private_run()) return;
  const testing::FakeStudio selected;
  const testing::FakeStudio other;
  const fs::path mine = with_gwb(selected.project("mine"));
  const fs::path elsewhere = with_gwb(selected.project("elsewhere"));
  const auto studio = selected.launch_native(mine);
  const auto foreign = other.launch_native(elsewhere);

  // The project open in another app's Studio is named, and nothing is signalled.
  const auto refused = testing::run_engine(dispatch("stop-ide", elsewhere, selected.bundle()));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "refusing to stop IDE for `" + elsewhere.string() +
                             "`: no live Studio process was launched from selected IntelliJ app `" +
                             selected.bundle().string() + "`, but this project has Studio process pids " +
                             std::to_string(foreign->pid()) + " from a different IntelliJ app\n");
  const auto no_app = testing::run_engine({"dispatch", "stop-ide", "--project-root", mine.string()});
  EXPECT_EQ(no_app.err,
            "refusing to stop IDE without --ide-app-path; selected IntelliJ app evidence is required so sibling "
            "Studio sessions are not touched\n");

  const auto dry = testing::run_engine(dispatch("restart-ide", mine, selected.bundle(), {"--dry-run"}));
  ASSERT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_EQ(dry.out, std::to_string(studio->pid()) + "\n");
  EXPECT_TRUE(running(studio->pid()));
  EXPECT_TRUE(gwb_calls(mine).empty());

  const auto restarted = testing::run_engine(dispatch("restart-ide", mine, selected.bundle()));
  ASSERT_EQ(restarted.exit_status, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "");
  EXPECT_TRUE(ended(studio->pid()));
  EXPECT_TRUE(running(foreign->pid()));
  EXPECT_EQ(gwb_calls(mine), std::vector<std::string>{"studio"});

  // Without a Studio the stop has nothing to do; the clean runs before the studio start.
  const auto clean = testing::run_engine(dispatch("clean-restart-ide", mine, selected.bundle()));
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  EXPECT_EQ(gwb_calls(mine), (std::vector<std::string>{"studio", "clean", "studio"}));
}

TEST(IdeDispatch, GwbCleanHoldsBothLeasesWhileItRuns) {
  if (!private_run()) return;
  const testing::FakeStudio bundle;
  const fs::path root = with_gwb(bundle.project("leased"));
  testing::write_file(root / "fake-gwb.conf", "SLEEP=2\n");
  std::thread cleaner([&] { (void)testing::run_engine(dispatch("clean-start-ide", root, bundle.bundle())); });
  ASSERT_TRUE(testing::eventually([&] { return gwb_calls(root).size() == 1; }));
  // A second clean meanwhile waits at the Build Accelerator boundary and runs only afterwards.
  const auto started = std::chrono::steady_clock::now();
  const auto second = testing::run_engine({"dispatch", "--text", "clean restart ide без ide", "--project-root",
                                           root.string(), "--ide-app-path", bundle.bundle().string()});
  cleaner.join();
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // The leases cover only the clean: once the first ends, its `gwb studio` and the second clean may
  // start in either order.
  std::vector<std::string> calls = gwb_calls(root);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "clean");
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"clean", "clean", "studio"}));
}

TEST(IdeDispatch, SigtermEndsARunningGwbAndItsPlan) {
  if (!private_run()) return;
  const testing::FakeStudio bundle;
  const fs::path root = with_gwb(bundle.project("cancelled"));
  testing::write_file(root / "fake-gwb.conf", "SLEEP=30\n");
  std::optional<testing::EngineRun> run;
  std::thread runner([&] { run = testing::run_engine(dispatch("clean-start-ide", root, bundle.bundle())); });
  ASSERT_TRUE(testing::eventually([&] {
    std::string log;
    return read_file_if_exists(root / "fake-gwb.log", log) && log.find("sleeping") != std::string::npos;
  }));
  // The engine is the gwb wrapper's grandparent: find it through the wrapper's session.
  std::string log;
  read_file_if_exists(root / "fake-gwb.log", log);
  const auto at = log.find("ppid: ");
  ASSERT_NE(at, std::string::npos);
  pid_t engine = 0;
  for (pid_t pid = std::stoi(log.substr(at + 6));;) {
    std::string status;
    if (!read_file_if_exists("/proc/" + std::to_string(pid) + "/comm", status)) break;
    if (status.starts_with("Velmora")) {
      engine = pid;
      break;
    }
    std::string stat;
    read_file_if_exists("/proc/" + std::to_string(pid) + "/stat", stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    rest >> state >> pid;
    if (pid <= 1) break;
  }
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGTERM);
  runner.join();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, 1);
  EXPECT_EQ(run->err, "dispatch cancelled while `gwb clean` ran\n");
  EXPECT_EQ(gwb_calls(root), std::vector<std::string>{"clean"});
}

}  // namespace
}  // namespace velmora::cli
