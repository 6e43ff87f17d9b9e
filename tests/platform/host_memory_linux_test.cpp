/*
 * Checks the readers of total and available memory, swap, swap traffic and memory pressure against
 * a made-up /proc and cgroup tree in a temporary directory. The fixture writes the files of a
 * plain host; a test then rewrites or removes single files and reads again, so the readers must
 * look at the files anew on each call. A test with cgroups first mounts the v2 tree and then puts
 * the limit files under the returned directory. The last test reads the real host instead.
 */
#include "platform/host_memory_linux.hpp"

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// Writes a fixture file, creating its directories.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The call must be qualified: the plain name would find this function again and recurse.
  velmora::testing::write_file(path, text);
}

// The 64-bit operand matters: 16 * kGiB does not fit in 32 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A /proc-style tree: a 16 GiB host, 10 GiB available, no cgroup v2 mount.
struct FixtureHost {
  // Must stay ahead of roots, whose two paths are built from it.
  TempDir dir;
  LinuxMemoryRoots roots{dir / "proc", dir / "root"};

  FixtureHost() {
    // /proc/meminfo counts in units of 1024 bytes, so 16 * 1024 * 1024 stands for 16 GiB.
    meminfo(16 * 1024 * 1024, 10 * 1024 * 1024, 0, 0);
    write_file(roots.proc / "vmstat", "nr_free_pages 10\npswpin 3\npswpout 5\npgfault 9\n");
    write_file(roots.proc / "pressure" / "memory",
               "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    write_file(roots.proc / "swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
    // Together with the mount table below this is a v1-only host: a v2 line is present, but no
    // cgroup2 file system is mounted, so no v2 limit may be found.
    write_file(roots.proc / "self" / "cgroup", "4:memory:/x\n0::/\n");
    write_file(roots.proc / "self" / "mountinfo",
               "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
               "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n");
  }
  // MemFree stays at 1 kB, so a reader that used it in place of MemAvailable would miss the
  // expected values by far.
  void meminfo(std::uint64_t total_kib, std::uint64_t available_kib, std::uint64_t swap_total_kib,
               std::uint64_t swap_free_kib) {
    write_file(roots.proc / "meminfo",
               fmt::format("MemTotal:       {} kB\nMemFree:         1 kB\nMemAvailable:   {} kB\n"
                           "SwapTotal:      {} kB\nSwapFree:       {} kB\n",
                           total_kib, available_kib, swap_total_kib, swap_free_kib));
  }
  // Mounts cgroup2 at /sys/fs/cgroup (with the "mount root" given) and places us in `group`.
  fs::path cgroup_v2(std::string_view group, std::string_view mount_root = "/") {
    // Both files are replaced as a whole, so the v1 entries written by the constructor are gone
    // after this call.
    write_file(roots.proc / "self" / "cgroup", fmt::format("0::{}\n", group));
    write_file(
        roots.proc / "self" / "mountinfo",
        fmt::format("30 23 0:26 {} /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n", mount_root));
    // The mount table says /sys/fs/cgroup, but the directory lies below roots.root, so the readers
    // have to put that root in front of the mount point.
    const fs::path mount = roots.root / "sys" / "fs" / "cgroup";
    fs::create_directories(mount);
    return mount;
  }
};

TEST(LinuxHostMemory, PlainHostWithoutCgroupV2) {
  FixtureHost host;
  EXPECT_EQ(read_physical_memory_bytes(host.roots).value(), 16 * kGiB);
  EXPECT_EQ(read_available_physical_bytes(host.roots, 16 * kGiB).value(), 10 * kGiB);
  // Having no limit is a success with an empty optional, not an error.
  EXPECT_FALSE(cgroup_memory_limit(host.roots).value().has_value());
  const auto traffic = read_swap_traffic_pages(host.roots).value();
  EXPECT_EQ(traffic.swapped_in, 3u);
  EXPECT_EQ(traffic.swapped_out, 5u);
  EXPECT_EQ(read_memory_pressure(host.roots), MemoryPressureLevel::Normal);
  const auto swap = read_swap_counters(host.roots).value();
  EXPECT_EQ(swap.total_bytes, 0u);
  EXPECT_EQ(swap.free_bytes, 0u);

  // The one-pass reading agrees; unreadable swap traffic is only left out.
  auto reading = read_host_memory(host.roots, 16 * kGiB).value();
  EXPECT_EQ(reading.available_physical_bytes, 10 * kGiB);
  EXPECT_EQ(reading.swap->total_bytes, 0u);
  EXPECT_EQ(reading.swap_traffic->swapped_out, 5u);
  EXPECT_EQ(reading.pressure, MemoryPressureLevel::Normal);
  fs::remove(host.roots.proc / "vmstat");
  reading = read_host_memory(host.roots, 16 * kGiB).value();
  EXPECT_FALSE(reading.swap_traffic);
  EXPECT_TRUE(reading.swap);
}

TEST(LinuxHostMemory, SmallestCgroupLimitOnTheWayUpCapsTotalAndAvailable) {
  FixtureHost host;
  const fs::path mount = host.cgroup_v2("/user.slice/app.scope/job");
  write_file(mount / "memory.max", "max\n");  // the root has none in reality; "max" is no limit
  write_file(mount / "user.slice" / "memory.max", fmt::format("{}\n", 8 * kGiB));
  // The process's own group says max, and the groups above it say 6 and 8 GiB. The search must
  // therefore go on past the own group and keep the smallest number it meets.
  write_file(mount / "user.slice" / "app.scope" / "memory.max", fmt::format("{}\n", 6 * kGiB));
  write_file(mount / "user.slice" / "app.scope" / "job" / "memory.max", "max\n");
  const fs::path limiting = mount / "user.slice" / "app.scope";
  write_file(limiting / "memory.current", fmt::format("{}\n", 3 * kGiB));
  // Inactive file cache can be reclaimed, so it is taken off the use: 3 GiB less 1 GiB leaves 2
  // GiB in use. The anon and active_file lines must be passed over.
  write_file(limiting / "memory.stat", fmt::format("anon 1\ninactive_file {}\nactive_file 2\n", kGiB));
  // The some figure just reaches its threshold of 10, while full at 4.99 stays under 5, so the
  // result is a warning.
  write_file(limiting / "memory.pressure",
             "some avg10=10.00 avg60=0.00 avg300=0.00 total=9\nfull avg10=4.99 avg60=0.00 avg300=0.00 total=9\n");

  const auto limit = cgroup_memory_limit(host.roots).value();
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->directory, limiting);
  EXPECT_EQ(limit->limit_bytes, 6 * kGiB);
  EXPECT_EQ(read_physical_memory_bytes(host.roots).value(), 6 * kGiB);
  // min(MemAvailable 10 GiB, 6 GiB - (3 GiB - 1 GiB)).
  EXPECT_EQ(read_available_physical_bytes(host.roots, 6 * kGiB).value(), 4 * kGiB);
  // Pressure comes from the limiting cgroup, not from /proc/pressure/memory.
  EXPECT_EQ(read_memory_pressure(host.roots), MemoryPressureLevel::Warning);
  // The full figure is enough by itself: 5.00 is critical although some is 0.00.
  write_file(limiting / "memory.pressure",
             "some avg10=0.00 avg60=0.00 avg300=0.00 total=9\nfull avg10=5.00 avg60=0.00 avg300=0.00 total=9\n");
  EXPECT_EQ(read_memory_pressure(host.roots), MemoryPressureLevel::Critical);

  // Available never exceeds the total it is read for, and an unreadable use fails.
  EXPECT_EQ(read_available_physical_bytes(host.roots, kGiB).value(), kGiB);
  fs::remove(limiting / "memory.stat");
  EXPECT_FALSE(read_available_physical_bytes(host.roots, 6 * kGiB));
}

TEST(LinuxHostMemory, CgroupEdgeCases) {
  FixtureHost host;
  // A huge limit counts as none; a namespace mount root is stripped from our path.
  fs::path mount = host.cgroup_v2("/outer/inner", "/outer");
  write_file(mount / "inner" / "memory.max", fmt::format("{}\n", std::uint64_t{1} << 62));
  EXPECT_FALSE(cgroup_memory_limit(host.roots).value().has_value());
  write_file(mount / "inner" / "memory.max", fmt::format("{}\n", kGiB));
  // The path /outer/inner without the mount root /outer leaves /inner, so the file is looked up in
  // mount/inner and not in mount/outer/inner.
  EXPECT_EQ(cgroup_memory_limit(host.roots).value()->directory, mount / "inner");
  // A cgroup outside our view ("..") is no limit; so is a malformed value an error.
  host.cgroup_v2("/../elsewhere");
  EXPECT_FALSE(cgroup_memory_limit(host.roots).value().has_value());
  // The limit written for inner is still on disk, but it is not on the way from /g up to the mount
  // and does not count.
  mount = host.cgroup_v2("/g");
  write_file(mount / "g" / "memory.max", "lots\n");
  EXPECT_FALSE(cgroup_memory_limit(host.roots));
  // The limiting group cannot be worked out, so the level is Unknown. Falling back to
  // /proc/pressure/memory would give Normal here.
  EXPECT_EQ(read_memory_pressure(host.roots), MemoryPressureLevel::Unknown);
}

TEST(LinuxHostMemory, ZramIsNotSwapBacking) {
  FixtureHost host;
  host.meminfo(16 * 1024 * 1024, 10 * 1024 * 1024, 6 * 1024 * 1024, 5 * 1024 * 1024);
  write_file(host.roots.proc / "swaps",
             "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
             "/dev/zram0                              partition\t4194300\t\t1048576\t\t100\n"
             "/swapfile                               file\t\t2097152\t\t0\t\t-2\n");
  const auto swap = read_swap_counters(host.roots).value();
  // The zram row is taken off both sums. Total: 6291456 - 4194300 = 2097156 KiB. Free: zram has
  // 4194300 - 1048576 = 3145724 KiB unused, and 5242880 - 3145724 is again 2097156 KiB, as the
  // swap file holds nothing.
  EXPECT_EQ(swap.total_bytes, (6ull * 1024 * 1024 - 4194300) * 1024);
  EXPECT_EQ(swap.free_bytes, (5ull * 1024 * 1024 - (4194300 - 1048576)) * 1024);
}

TEST(LinuxHostMemory, PressureThresholdsAndUnreadableFiles) {
  FixtureHost host;
  // Takes the figures as text, so a malformed one can be written as easily as a number.
  const auto pressure = [&](std::string_view some, std::string_view full) {
    write_file(
        host.roots.proc / "pressure" / "memory",
        fmt::format("some avg10={} avg60=0.00 avg300=0.00 total=1\nfull avg10={} avg60=0.00 avg300=0.00 total=1\n",
                    some, full));
    return read_memory_pressure(host.roots);
  };
  // Both figures are one hundredth below their thresholds, 10 for some and 5 for full.
  EXPECT_EQ(pressure("9.99", "4.99"), MemoryPressureLevel::Normal);
  EXPECT_EQ(pressure("10.00", "0.00"), MemoryPressureLevel::Warning);
  EXPECT_EQ(pressure("99.00", "5.00"), MemoryPressureLevel::Critical);
  // A figure that does not parse gives Unknown and must not pass for Normal.
  EXPECT_EQ(pressure("1.x", "0.00"), MemoryPressureLevel::Unknown);
  fs::remove(host.roots.proc / "pressure" / "memory");
  EXPECT_EQ(read_memory_pressure(host.roots), MemoryPressureLevel::Unknown);

  // A total of zero is treated as a failed reading, just like a missing file.
  write_file(host.roots.proc / "meminfo", "MemTotal: 0 kB\nMemAvailable: 0 kB\n");
  EXPECT_FALSE(read_physical_memory_bytes(host.roots));
  fs::remove(host.roots.proc / "meminfo");
  EXPECT_FALSE(read_physical_memory_bytes(host.roots));
  EXPECT_FALSE(read_swap_traffic_pages(LinuxMemoryRoots{host.dir / "nothing", host.dir / "nothing"}));
}

// The values depend on the machine that runs the test, so only relations between them are checked.
TEST(LinuxHostMemory, ThisHost) {
  const auto total = read_physical_memory_bytes();
  ASSERT_TRUE(total) << total.error().text();
  EXPECT_GT(*total, 0u);
  EXPECT_EQ(read_physical_memory_bytes().value(), *total);
  // Default roots must lead to the same total as the call without roots.
  EXPECT_EQ(read_physical_memory_bytes(LinuxMemoryRoots{}).value(), *total);
  const auto available = read_available_physical_bytes(LinuxMemoryRoots{}, *total);
  ASSERT_TRUE(available) << available.error().text();
  EXPECT_LE(*available, *total);
  EXPECT_TRUE(read_swap_counters(LinuxMemoryRoots{}));
  EXPECT_TRUE(read_swap_traffic_pages(LinuxMemoryRoots{}));
  EXPECT_GT(page_size_bytes().value(), 0u);
}

}  // namespace
}  // namespace velmora::platform
