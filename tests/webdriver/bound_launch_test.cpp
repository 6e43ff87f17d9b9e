/*
 * Copies a helper program into a private cache, binds the resulting install to its pins, and
 * checks that the bound snapshot can be spawned, waited for and killed. Control runs from
 * ensure_release through bind_chromedriver_install_for_launch to spawn, and the process handle
 * then answers try_wait until the child is reaped. One test kills a separate holder process to see
 * that the driver does not outlive it. The refusal table starts from a valid install and spoils
 * one thing at a time.
 */
#include "webdriver/bound_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/spawn.hpp"
#include "support/driver_sources.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::webdriver {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The install of a program copied into a private cache through the distribution row.
struct ProvisionedProgram {
  // Holds the cache that the paths in install point into. Members are destroyed in reverse order,
  // so it outlives the other two.
  TempDir dir;
  ChromeDriverSources sources;
  ChromeDriverInstall install;

  explicit ProvisionedProgram(const fs::path& program) : sources(testing::driver_sources_for(program)) {
    auto installed = ChromeDriverManager(dir.path() / "cache", sources).ensure_release();
    // EXPECT and not ASSERT, because the return inside ASSERT does not compile in a constructor.
    // After a failure install stays default-constructed and the test body goes on with it.
    EXPECT_TRUE(installed) << installed.error().text();
    if (installed) install = *installed;
  }
};

// Waits (bounded) for the process to end; its raw status.
std::optional<int> wait_exit(BoundChromeDriverProcess& process) {
  // 1000 rounds of 10 ms give a limit of about ten seconds. An empty result covers both a failed
  // wait and a child that is still running at the end, so callers assert on it before decoding the
  // status.
  for (int i = 0; i < 1000; ++i) {
    auto status = process.try_wait();
    // There are two layers: the outer result tells whether the wait itself worked, and the inner
    // optional is empty while the child runs.
    if (!status) return std::nullopt;
    if (*status) return **status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST(BoundChromeDriverLaunch, RunsTheSealedCopyAfterTheExecStopProof) {
  ProvisionedProgram program(testing::helper_path("fake_webdriver"));
  auto bound = bind_chromedriver_install_for_launch(program.install, program.sources.pins);
  ASSERT_TRUE(bound) << bound.error().text();
  // Sealed: nothing can write to the snapshot.
  EXPECT_LT(::pwrite(bound->fd(), "x", 1, 0), 0);
  // The seal covers the length as well as the content, so shrinking the file to one byte has to
  // fail too.
  EXPECT_LT(::ftruncate(bound->fd(), 1), 0);

  // FAKE_WEBDRIVER=exit makes the helper end by itself; the next test leaves it out and finds the
  // child still running.
  auto process = bound->spawn({"--port=1"}, {{"FAKE_WEBDRIVER", "exit"}});
  ASSERT_TRUE(process) << process.error().text();
  const auto status = wait_exit(*process);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);  // the fake's own exit code: it ran
  // The status came through try_wait, which reaps the child as well. From here on the pid may
  // belong to another process and must not be signalled.
  EXPECT_TRUE(process->reaped());
  // The install directory holds the cached binary alone; the cache entry is unchanged.
  EXPECT_EQ(std::distance(fs::directory_iterator(program.install.install_dir), fs::directory_iterator()), 1);
  EXPECT_EQ(testing::file_sha256(program.install.binary), testing::file_sha256(testing::helper_path("fake_webdriver")));

  // Environment entries are stored as key=value, so the key A=B with value c would be read back as
  // key A with value B=c.
  EXPECT_EQ(bound->spawn({}, {{"A=B", "c"}}).error().text(), "ChromeDriver environment contains an invalid key");
  // exec takes NUL-terminated strings, so this argument would arrive as just a. The explicit
  // length 3 keeps the NUL and the b in the std::string.
  EXPECT_EQ(bound->spawn({std::string("a\0b", 3)}, {}).error().text(),
            "ChromeDriver argument contains an unsupported NUL byte");
}

TEST(BoundChromeDriverLaunch, KillAndReapEndTheProcessGroup) {
  ProvisionedProgram program(testing::helper_path("fake_webdriver"));
  auto bound = bind_chromedriver_install_for_launch(program.install, program.sources.pins).value();
  auto process = bound.spawn({"--port=0"}, {}).value();
  const pid_t pid = process.pid();
  // The group id equals the pid, so the child leads a process group of its own and one signal to
  // the group reaches it together with the members it has started.
  EXPECT_EQ(::getpgid(pid), pid);
  // A successful wait with an empty inner optional: the child is still running, so it is the kill
  // below that ends it.
  EXPECT_EQ(process.try_wait().value(), std::nullopt);
  process.kill_and_reap();
  EXPECT_TRUE(process.reaped());
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still be found,
  // so -1 shows that the child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(process.start_kill());  // gone already
}

TEST(BoundChromeDriverLaunch, TheDriverEndsWhenItsEngineIsKilled) {
  testing::TempDir dir;
  platform::SpawnRequest request;
  request.program = testing::helper_path("driver_holder").string();
  request.argv = {request.program, (dir.path() / "cache").string(), testing::helper_path("fake_webdriver").string()};
  request.env = platform::current_environment();
  auto holder = platform::spawn(request).value();
  // The first output line of the holder is the driver's pid. The loop reads single bytes and stops
  // at the newline, since the holder keeps running and there is no end of file to wait for; a
  // closed pipe ends it too, and the assertion then catches an empty line.
  std::string line;
  char c = 0;
  while (::read(holder.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_FALSE(line.empty());
  const pid_t driver = std::stoi(line);
  // Shows that the driver is alive before its holder is killed; without this, the last check could
  // pass for a driver that never ran.
  EXPECT_EQ(::kill(driver, 0), 0);
  ::kill(holder.pid, SIGKILL);
  // Returns once the holder is dead, so the polling starts after the event that is meant to end
  // the driver.
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(holder.pidfd.get()), &info, WEXITED);
  // Orphaned, the driver is killed by its guard and reaped by its new parent.
  bool gone = false;
  // The negative pid asks about the whole process group, so children of the driver in that group
  // count too. 500 rounds of 10 ms allow about five seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(-driver, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(BoundChromeDriverLaunch, BindingRefusals) {
  ProvisionedProgram program(testing::helper_path("fake_webdriver"));
  struct Case {
    std::string name;
    // Gets copies of the install and the pins, so a row can alter either without affecting the
    // next one.
    std::function<void(ChromeDriverInstall&, ChromeDriverPins&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"url", [](auto& install, auto&) { install.url = "file:///elsewhere"; },
       "ChromeDriver install URL does not match the build-owned pin"},
      {"layout", [](auto& install, auto&) { install.binary = install.install_dir / "other"; },
       "ChromeDriver install path does not match the pinned platform layout"},
      {"version", [](auto& install, auto&) { install.version = "9.9.9.9"; },
       "ChromeDriver browser automation is unavailable: no build-owned pin exists for linux64 version 9.9.9.9; update "
       "Velmora instead of using runtime release metadata"},
      {"changed cache entry",
       [](auto& install, auto&) {
         fs::permissions(install.binary, fs::perms::owner_all);
         testing::write_file(install.binary, "other bytes");
       },
       "failed SHA-256 verification"},
  };
  for (const auto& c : cases) {
    // A new cache for each row, because the last row rewrites the cached file on disk and not just
    // the copied install record.
    ProvisionedProgram fresh(testing::helper_path("fake_webdriver"));
    auto install = fresh.install;
    auto pins = fresh.sources.pins;
    c.change(install, pins);
    auto bound = bind_chromedriver_install_for_launch(install, pins);
    ASSERT_FALSE(bound) << c.name;
    // Searched as a substring, since the text for a changed cache entry is only the end of a
    // longer message.
    EXPECT_NE(bound.error().text().find(c.error), std::string::npos) << c.name << ": " << bound.error().text();
  }
  // A Windows row has no launch pin, however valid its cache entry.
  auto pins = program.sources.pins;
  auto install = program.install;
  // Pin row and install move to Win64 together and the file name follows, so none of the
  // mismatches above is reported first and the missing launch pin is what remains.
  pins.rows.front().platform = install.platform = ChromeDriverPlatform::Win64;
  pins.rows.front().launch_policy = ChromeDriverLaunchPolicy::NotMacOS;
  install.binary = install.install_dir / "chromedriver.exe";
  EXPECT_EQ(bind_chromedriver_install_for_launch(install, pins).error().text(),
            "ChromeDriver macOS launch pin is unavailable for this release");
}

TEST(BoundChromeDriverLaunch, TheDistributionDriverRuns) {
  if (!testing::real_browser_available()) GTEST_SKIP() << "no distribution ChromeDriver pinned by this build";
  TempDir dir;
  testing::ScopedEnv no_chrome("CHROME_BINARY", nullptr);
  // Without a sources argument the manager uses its defaults, and the binding below likewise uses
  // its default pins, unlike in the other tests.
  auto install = ChromeDriverManager(dir.path() / "cache").ensure_release();
  ASSERT_TRUE(install) << install.error().text();
  auto bound = bind_chromedriver_install_for_launch(*install).value();
  // --version makes the driver print and exit by itself, so wait_exit gets a status without a
  // kill.
  auto process = bound.spawn({"--version"}, {}).value();
  const auto status = wait_exit(process);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace velmora::webdriver
