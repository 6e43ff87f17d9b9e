#include "platform/process_listing.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/proc_file.hpp"
#include "platform/ps_command_line.hpp"
#include "process/bounded_output.hpp"
#include "support/scoped_child.hpp"

namespace velmora::platform {
namespace {

using namespace std::string_literals;

// What "ps -o pid=,args=" prints for `pids` in a UTF-8 locale (the rendering the listing gives
// whatever the engine's locale), line by line, keyed by pid.
std::map<std::uint32_t, std::string> ps_lines(const std::vector<pid_t>& pids) {
  std::string joined;
  for (const pid_t pid : pids) joined += (joined.empty() ? "" : ",") + std::to_string(pid);
  auto ran = process::run_bounded_process_output(
      process::CommandSpec("/bin/ps").append_args({"-p", joined, "-o", "pid=,args="}).set_env("LC_ALL", "C.UTF-8"),
      std::chrono::seconds(10), 1 << 20, 1 << 20);
  EXPECT_TRUE(ran && ran->success());
  std::map<std::uint32_t, std::string> lines;
  if (!ran) return lines;
  std::string_view out = ran->stdout_bytes;
  while (!out.empty()) {
    const auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    while (line.starts_with(' ')) line.remove_prefix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view command = line.substr(space);
    while (command.starts_with(' ')) command.remove_prefix(1);
    while (command.ends_with(' ')) command.remove_suffix(1);
    lines[static_cast<std::uint32_t>(std::stoul(std::string(line.substr(0, space))))] = std::string(command);
  }
  return lines;
}

const ListedProcess* row_of(const ProcessListing& listing, pid_t pid) {
  const auto found = std::ranges::find(listing.rows, static_cast<std::uint32_t>(pid), &ListedProcess::pid);
  return found == listing.rows.end() ? nullptr : &*found;
}

// The listing gives each process the line `ps` prints for it: arguments with spaces, empty ones,
// control characters, a line feed and non-ASCII text; a zombie; a kernel thread; this process.
TEST(ProcessListing, GivesEveryProcessTheLinePsPrintsForIt) {
  const std::vector<std::vector<std::string>> argvs = {
      {"sh", "-c", "sleep 30", "sh", "two words", "", "tab\there", "ctl\x01x", "line\nfeed", "ünïcode ✓"},
      {"sh", "-c", "sleep 30", "sh", "trailing  ", "  leading"},
      {"sleep", "30"},
  };
  std::vector<std::unique_ptr<testing::ScopedChild>> children;
  for (const auto& argv : argvs) children.push_back(std::make_unique<testing::ScopedChild>(argv));
  testing::ScopedChild zombie({"sleep", "30"});
  zombie.kill_all();
  ASSERT_TRUE(zombie.wait_exited());
  // Before its exec a child still shows the test's own arguments.
  for (const auto& child : children) {
    ASSERT_TRUE(testing::eventually([&] {
      const auto area = read_proc_file("/proc/" + std::to_string(child->pid()) + "/cmdline", 1 << 20);
      return area && *area && (*area)->starts_with(argvs[&child - children.data()][0] + '\0');
    }));
  }
  std::vector<pid_t> pids = {::getpid(), zombie.pid()};
  for (const auto& child : children) pids.push_back(child->pid());
  const bool kernel_threads_visible = ::access("/proc/2/stat", F_OK) == 0;
  if (kernel_threads_visible) pids.push_back(2);

  const auto expected = ps_lines(pids);
  // The second listing reads the kernel threads the first one met by their stat record alone.
  for (int pass = 0; pass < 2; ++pass) {
    const auto listing = list_process_command_lines(16 << 20);
    ASSERT_TRUE(listing) << listing.error().text();
    for (const pid_t pid : pids) {
      const ListedProcess* row = row_of(*listing, pid);
      ASSERT_NE(row, nullptr) << pid << " " << pass;
      ASSERT_TRUE(expected.contains(static_cast<std::uint32_t>(pid))) << pid;
      EXPECT_EQ(row->command_line, expected.at(static_cast<std::uint32_t>(pid))) << pid << " " << pass;
    }
    EXPECT_EQ(row_of(*listing, zombie.pid())->command_line, "[sleep] <defunct>");
    EXPECT_EQ(row_of(*listing, children[0]->pid())->command_line,
              "sh -c sleep 30 sh two words  tab?here ctl?x line feed ünïcode ✓");
    EXPECT_TRUE(std::ranges::is_sorted(listing->rows, {}, &ListedProcess::pid));
    EXPECT_TRUE(listing->shown_by_ps.empty() || !std::ranges::binary_search(listing->shown_by_ps, ::getpid()));
  }
}

// Without the kernel's own processes: kthreadd and its kernel threads are left out, every other
// process is listed as in the whole listing.
TEST(ProcessListing, UserProcessesLeaveOutTheKernelsOwn) {
  const auto children = read_proc_file("/proc/2/task/2/children", 1 << 20);
  if (::access("/proc/2/stat", F_OK) != 0 || !children || !*children || (*children)->empty()) {
    GTEST_SKIP() << "this /proc shows no kernel threads";
  }
  const auto kernel_child = static_cast<std::uint32_t>(std::stoul(**children));
  testing::ScopedChild sleeper({"sleep", "30"});
  ASSERT_TRUE(testing::eventually([&] {
    const auto area = read_proc_file("/proc/" + std::to_string(sleeper.pid()) + "/cmdline", 1 << 20);
    return area && *area && (*area)->starts_with("sleep");
  }));
  const auto users = list_process_command_lines(16 << 20, ListingScope::user_processes);
  ASSERT_TRUE(users) << users.error().text();
  EXPECT_EQ(row_of(*users, 2), nullptr);
  EXPECT_EQ(row_of(*users, static_cast<pid_t>(kernel_child)), nullptr);
  ASSERT_NE(row_of(*users, sleeper.pid()), nullptr);
  EXPECT_EQ(row_of(*users, sleeper.pid())->command_line, "sleep 30");
  ASSERT_NE(row_of(*users, ::getpid()), nullptr);
  const auto every = list_process_command_lines(16 << 20);
  ASSERT_TRUE(every);
  EXPECT_NE(row_of(*every, 2), nullptr);
}

// A process whose arguments are not UTF-8 is left to `ps`; one that has ended is in neither list.
TEST(ProcessListing, LeavesWhatItCannotShowToPsAndDropsEndedProcesses) {
  testing::ScopedChild odd({"sh", "-c", "sleep 30", "sh", "not \xff utf-8"});
  testing::ScopedChild ended({"sleep", "30"});
  ended.kill_all();
  ASSERT_TRUE(ended.reap());
  ASSERT_TRUE(testing::eventually([&] {
    const auto listing = list_process_command_lines(16 << 20);
    return listing && std::ranges::binary_search(listing->shown_by_ps, static_cast<std::uint32_t>(odd.pid()));
  }));
  const auto listing = list_process_command_lines(16 << 20);
  ASSERT_TRUE(listing);
  EXPECT_EQ(row_of(*listing, odd.pid()), nullptr);
  EXPECT_EQ(row_of(*listing, ended.pid()), nullptr);
  EXPECT_FALSE(std::ranges::binary_search(listing->shown_by_ps, static_cast<std::uint32_t>(ended.pid())));

  const auto bounded = list_process_command_lines(8);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().text(), "process listing exceeded its limit of 8 bytes");
}

TEST(PsCommandLine, NamedCommands) {
  EXPECT_EQ(named_command_as_ps_shows("kthreadd", false), "[kthreadd]");
  EXPECT_EQ(named_command_as_ps_shows("java", true), "[java] <defunct>");
}

}  // namespace
}  // namespace velmora::platform
