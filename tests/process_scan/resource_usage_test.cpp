/*
 * Checks where the CPU and memory figures of one process id come from: a policy that carries a
 * ready answer or asks live, and a lookup that joins a scan's CPU figure with memory read at the
 * call. Several live tests write a shell script named ps and put its directory first on PATH; this
 * sets the CPU side, while memory still comes from the real process. Script and PATH must be in
 * place before `resolve` runs. Other tests use real children and compare with the kernel's
 * counters, or look up a child that is gone.
 */
#include "process_scan/resource_usage.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::process_scan {
namespace {

using namespace std::chrono_literals;

TEST(ResourceUsagePolicy, NoneAndSuppliedGiveWhatTheyCarry) {
  const ProcessResourceUsage carried{4096, 15, 2};
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

  EXPECT_EQ(ProcessResourceUsagePolicy::none().resolve(self), std::nullopt);
  EXPECT_EQ(ProcessResourceUsagePolicy::supplied(std::nullopt).resolve(self), std::nullopt);
  EXPECT_EQ(ProcessResourceUsagePolicy::supplied(carried).resolve(self), carried);
}

TEST(ResourceUsagePolicy, SuppliedWithoutUsageNeverRunsPs) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", dir.path().c_str());
  testing::write_file(dir / "ps", "#!/bin/sh\ntouch '" + (dir / "ran").string() + "'\n", 0755);
  EXPECT_EQ(ProcessResourceUsagePolicy::supplied(std::nullopt).resolve(1), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(ResourceUsagePolicy, LiveTakesCpuFromTheFirstLineOfTwoFieldsAndMemoryFromTheProcess) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  // The script saves its arguments, then prints an empty line, a line of one field and two full
  // lines. The parser must pass over the first two and stop at 12.7; 999 would mean it read on.
  testing::write_file(dir / "ps",
                      "#!/bin/sh\necho \"$@\" > '" + (dir / "calls").string() +
                          "'\necho\necho '   lonely'\necho ' 12.7  0.3 1024'\necho ' 99.9 9.9 1'\n",
                      0755);
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

  const auto usage = ProcessResourceUsagePolicy::live().resolve(self);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->cpu_tenths_percent, 127u);
  // Memory is this process's own resident size, not the listing's rss column.
  ASSERT_TRUE(usage->memory_bytes);
  // The listing's rss of 1024 is in KiB, exactly 1 MiB, so the strict comparison fails if that
  // column is used.
  EXPECT_GT(*usage->memory_bytes, 1024u * 1024u);
  const auto total = macos_physical_memory_bytes();
  ASSERT_TRUE(total);
  // Multiplying first keeps what integer division would lose: 50 MiB of 16 GiB gives 52428800 *
  // 1000 / 17179869184 = 3, or 0.3 %.
  EXPECT_EQ(usage->memory_tenths_percent, static_cast<std::uint32_t>(*usage->memory_bytes * 1000 / *total));
  EXPECT_EQ(testing::read_file(dir / "calls"), "-p " + std::to_string(self) + " -o %cpu=,%mem=,rss=\n");
}

TEST(ResourceUsagePolicy, LiveWithAnUnparsableCpuKeepsTheMemory) {
  testing::TempDir dir;
  testing::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  // `.5` has no digit before the point and is refused as a CPU figure, yet the line has its
  // fields, so the answer survives without it.
  testing::write_file(dir / "ps", "#!/bin/sh\necho ' .5 0.0 12'\n", 0755);
  const auto usage = ProcessResourceUsagePolicy::live().resolve(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->cpu_tenths_percent, std::nullopt);
  EXPECT_TRUE(usage->memory_bytes);
}

TEST(ResourceUsagePolicy, LiveGivesNothingWhenPsFailsPrintsNoUsableLineOrHangs) {
  struct Case {
    const char* name;
    const char* body;
  };
  // The first body prints a well-formed line, so only the exit status can reject it. The last
  // prints nothing, so only a time limit in `resolve` can end it before the 30 seconds are up.
  const Case cases[] = {
      {"non-zero exit", "echo ' 1.0 0.1 10'\nexit 1\n"},
      {"no line of two fields", "echo '1.0'\necho\n"},
      {"never finishes", "exec sleep 30\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
    testing::write_file(dir / "ps", std::string("#!/bin/sh\n") + c.body, 0755);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ProcessResourceUsagePolicy::live().resolve(static_cast<std::uint32_t>(::getpid())), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// The child's CPU time over its age, in tenths of a percent, as the kernel counts them now.
std::optional<double> lifetimeCpuTenths(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // Field n of the whole line is at index n - 3, so starttime, field 22, is at index 19 and needs
  // 20 entries.
  if (f.size() < 20) return std::nullopt;
  // From the state on: utime is field 14 of the whole line, stime 15, starttime 22.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  // Start time counts ticks since boot. At 100 ticks a second, uptime 5000 and start 499850 give
  // an age of 1.5 s; with 1 s of CPU the result is about 667 tenths.
  const double age = uptime - std::stod(f[19]) / ticks;
  if (age <= 0) return std::nullopt;
  return 1000.0 * cpu / age;
}

TEST(ResourceUsagePolicy, LiveReadsABusyProcessWithTheRealPs) {
  testing::ScopedEnv spin("FAKE_SPIN_MS", "1000");
  testing::ScopedChild busy({testing::helper_path("fake_process").string()});
  std::this_thread::sleep_for(1500ms);
  // How much of a processor the child got depends on the machine's load; the figure must be the
  // one the kernel's counters give, read just before and just after.
  const auto before = lifetimeCpuTenths(busy.pid());
  const auto usage = ProcessResourceUsagePolicy::live().resolve(static_cast<std::uint32_t>(busy.pid()));
  const auto after = lifetimeCpuTenths(busy.pid());
  ASSERT_TRUE(usage);
  ASSERT_TRUE(usage->cpu_tenths_percent);
  ASSERT_TRUE(before && after);
  ASSERT_GT(*before, 0.0);  // the child did spin
  // Once the spinning ends the ratio falls as the age grows, so both readings bound the figure.
  // With 666 and 650 the accepted range is 650 * 0.8 - 10 = 510 up to 666 * 1.2 + 10 = 809.2.
  EXPECT_GE(*usage->cpu_tenths_percent, std::min(*before, *after) * 0.8 - 10);
  EXPECT_LE(*usage->cpu_tenths_percent, std::max(*before, *after) * 1.2 + 10);
  EXPECT_LE(*usage->cpu_tenths_percent, 1000u);
  EXPECT_TRUE(usage->memory_bytes);
  EXPECT_TRUE(usage->memory_tenths_percent);
}

TEST(ResourceUsagePolicy, LiveGivesNothingForAProcessThatHasExited) {
  testing::ScopedChild gone({"true"});
  // Until it is reaped, an exited child stays in the process table as a zombie and its pid can
  // still be found.
  ASSERT_TRUE(gone.reap());
  EXPECT_EQ(ProcessResourceUsagePolicy::live().resolve(static_cast<std::uint32_t>(gone.pid())), std::nullopt);
}

TEST(ResourceUsagePolicy, LiveReadsAnotherUsersProcessNatively) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  testing::ScopedChild rooted({"sleep", "30"});
  const std::uint32_t target = static_cast<std::uint32_t>(rooted.pid());
  const pid_t child = ::fork();
  if (child == 0) {
    // Groups go first: once the user id is no longer root, changing the group would be refused.
    // Code 100 keeps a failed switch apart from results 1 to 3.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    const auto usage = ProcessResourceUsagePolicy::live().resolve(target);
    if (!usage) ::_exit(1);
    if (!usage->cpu_tenths_percent) ::_exit(2);
    // /proc gives every user's resident size, so the memory figures are present too.
    ::_exit(usage->memory_bytes && usage->memory_tenths_percent ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PrefetchedResourceUsage, KeepsTheScansCpuAndReadsMemoryNow) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  // Both memory values are 1, far below a real process's, so a larger result shows that memory was
  // read anew while 333 came from the map.
  const std::map<std::uint32_t, ProcessResourceUsage> scanned{{self, ProcessResourceUsage{1, 333, 1}}};

  const auto usage = prefetched_process_resource_usage(self, scanned);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->cpu_tenths_percent, 333u);
  ASSERT_TRUE(usage->memory_bytes);
  EXPECT_GT(*usage->memory_bytes, 1u);
  EXPECT_TRUE(usage->memory_tenths_percent);

  EXPECT_EQ(prefetched_process_resource_usage(self + 1, scanned), std::nullopt);
}

TEST(PrefetchedResourceUsage, AGoneProcessKeepsOnlyTheCpuFigure) {
  testing::ScopedChild gone({"true"});
  ASSERT_TRUE(gone.reap());
  const std::uint32_t pid = static_cast<std::uint32_t>(gone.pid());
  const auto usage =
      prefetched_process_resource_usage(pid, {{pid, ProcessResourceUsage{std::nullopt, 5, std::nullopt}}});
  ASSERT_TRUE(usage);
  // Unlike with the live policy, a dead process still has an answer here, because the scan's entry
  // decides that; both memory fields stay empty.
  EXPECT_EQ(*usage, (ProcessResourceUsage{std::nullopt, 5, std::nullopt}));
}

TEST(PhysicalMemory, IsKnownAndStable) {
  const auto first = macos_physical_memory_bytes();
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 64u * 1024 * 1024);
  EXPECT_EQ(macos_physical_memory_bytes(), first);
}

}  // namespace
}  // namespace velmora::process_scan
