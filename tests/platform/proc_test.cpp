/*
 * Checks what is read from /proc: stat records, boot facts, start times and the members of a
 * process group. The parser is tested on fixed text; the other tests start children or search
 * /proc for a kernel thread. The group test polls, since its shell needs time to start its
 * children and become the leader wanted.
 */
#include <dirent.h>
#include <unistd.h>

#include <chrono>

#include "platform/proc_clock.hpp"
#include "platform/proc_group.hpp"
#include "platform/proc_stat.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

TEST(ProcStat, ParsesFromTheLastParenthesis) {
  // Holds the values compared at the end of the loop, among them 57 and 437 for the CPU times and
  // 9876 for the start. 18446744073709551615 is the largest unsigned 64-bit number and must not
  // break the parse.
  const std::string tail = " 0 -1 4194560 1 2 3 4 57 437 5 6 20 0 1 0 9876 132476928 3529 18446744073709551615 1 1";
  struct Case {
    std::string line;
    std::optional<std::string> comm;  // nothing: malformed
  };
  // The name runs from the first opening to the last closing parenthesis, so "(a) (b) c)" gives
  // "a) (b) c". Splitting at spaces or at the first closing one would shift the later fields.
  const Case cases[] = {
      {"4242 (sleep) S 1 4242 4242" + tail + "\n", "sleep"},
      {"4242 (a) (b) c) Z 1 4242 4242" + tail, "a) (b) c"},
      {"4242 (with space) S 1 4242 4242" + tail, "with space"},
      {"4242 () S 1 4242 4242" + tail, ""},
      {"4242 (sleep S 1 4242 4242" + tail, std::nullopt},
      {"4242 (sleep) S 1 4242", std::nullopt},
      {"x (sleep) S 1 4242 4242" + tail, std::nullopt},
      {"4242 (sleep) SS 1 4242 4242" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto stat = parse_proc_stat(c.line);
    ASSERT_EQ(stat.has_value(), c.comm.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->comm, *c.comm);
    EXPECT_EQ(stat->pid, 4242);
    EXPECT_EQ(stat->ppid, 1);
    EXPECT_EQ(stat->pgrp, 4242);
    EXPECT_EQ(stat->session, 4242);
    EXPECT_EQ(stat->flags, 4194560u);
    EXPECT_EQ(stat->utime_ticks, 57u);
    EXPECT_EQ(stat->stime_ticks, 437u);
    EXPECT_EQ(stat->start_ticks, 9876u);
    EXPECT_EQ(stat->vsize_bytes, 132476928u);
    EXPECT_EQ(stat->rss_pages, 3529);
  }
}

TEST(ProcStat, ReadsALiveChildAndNothingForAMissingPid) {
  testing::TempDir dir;
  // A program name with spaces and parentheses reaches the comm field as it is.
  const auto odd = dir / "a) (b";
  // The kernel takes comm from the file name of the program, hence a copy of sleep under the odd
  // name.
  std::filesystem::copy_file("/bin/sleep", odd);
  testing::ScopedChild child({odd.string(), "30"});
  auto stat = read_proc_stat(child.pid());
  ASSERT_TRUE(stat);
  ASSERT_TRUE(stat->has_value());
  EXPECT_EQ((*stat)->comm, "a) (b");
  EXPECT_EQ((*stat)->ppid, getpid());
  EXPECT_NE((*stat)->state, 'Z');
  EXPECT_GT((*stat)->start_ticks, 0u);
  EXPECT_FALSE((*stat)->is_kernel_thread());

  auto missing = read_proc_stat(0x3FFFFFFF);  // above pid_max
  // A missing process is a success with an empty optional, so callers have to check both levels.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(ProcStat, KernelThreadHasAStatRecordButNoCommandLine) {
  // pid 2 is kthreadd on a plain host; in a pid namespace look for any visible kernel thread.
  std::optional<ProcStat> kernel_thread;
  DIR* dir = opendir("/proc");
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir)) {
    // atoi gives 0 for names that do not start with a number, such as self, and those are skipped.
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // A process can end between the directory read and this one, so an error or an empty result
    // just moves on to the next entry.
    auto stat = read_proc_stat(pid);
    if (stat && *stat && (*stat)->is_kernel_thread()) {
      kernel_thread = **stat;
      break;
    }
  }
  // Has to come before the skip below, which returns from the test.
  closedir(dir);
  if (!kernel_thread) GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
  EXPECT_EQ(kernel_thread->pgrp, 0);
  EXPECT_EQ(testing::read_file("/proc/" + std::to_string(kernel_thread->pid) + "/cmdline"), "");
}

TEST(ProcClock, BootFactsAreStableAndStartTimesAreRecent) {
  auto id = boot_id();
  ASSERT_TRUE(id);
  // A UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(*boot_id(), *id);
  EXPECT_EQ(boot_time_offset_nanos(), boot_time_offset_nanos());

  testing::ScopedChild child({"sleep", "30"});
  auto stat = read_proc_stat(child.pid());
  ASSERT_TRUE(stat && *stat);
  const auto started = start_time_unix_millis((*stat)->start_ticks);
  ASSERT_TRUE(started);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Tick resolution (10 ms at 100 Hz) plus generous slack for a loaded machine.
  EXPECT_LE(*started, now + 1000);
  EXPECT_GE(*started, now - 60'000);
  // So many ticks do not fit in 64 bits as nanoseconds; the result is empty and not a wrapped
  // number.
  EXPECT_FALSE(start_time_unix_nanos(UINT64_MAX).has_value());
}

TEST(ProcGroup, ListsMembersWithZombiesTold) {
  // The leader (sleep, after exec) never reaps its first child, which stays a zombie; the
  // second child lives.
  testing::ScopedChild leader({"sh", "-c", "true & sleep 30 & exec sleep 30"}, /*new_session=*/true);
  std::vector<ProcStat> members;
  ASSERT_TRUE(testing::eventually([&] {
    auto listed = process_group_members(leader.pid());
    // A failed listing counts as not ready yet and is tried again.
    if (!listed) return false;
    members = std::move(*listed);
    int zombies = 0;
    for (const auto& m : members) zombies += m.is_zombie() ? 1 : 0;
    // The three are the leader, the ended child and the sleeping one.
    return members.size() == 3 && zombies == 1;
  }));
  EXPECT_EQ(members.front().pid, leader.pid());  // children get higher pids (no wrap here)
  // Strictly rising pids show both the sort order and the absence of duplicates.
  for (std::size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1].pid, members[i].pid);
  for (const auto& m : members) {
    EXPECT_EQ(m.pgrp, leader.pid());
    EXPECT_EQ(m.session, leader.pid());
  }

  leader.kill_all();
  // This wait must leave the leader unreaped, or it would be gone from /proc in the listing below.
  ASSERT_TRUE(leader.wait_exited());
  // The leader is a zombie until reaped; it stays listed.
  auto after = process_group_members(leader.pid());
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->empty());
  EXPECT_TRUE(after->front().is_zombie());
}

}  // namespace
}  // namespace velmora::platform
