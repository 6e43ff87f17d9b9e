/*
 * Checks how the writers of a server log are found, judged and waited for, and how process
 * parentage is read. The lookup tests open real files, in this process and in shell children, and
 * compare the descriptors reported for a path with the device and inode the caller expects. The
 * judgement test feeds lookups built in memory to the ownership rules, so it needs no files or
 * processes. The wait test runs lookup and judgement together against real time. Children start
 * asynchronously, so a test must poll until a child's descriptor shows up before it asserts on it.
 */
#include "logs/log_writer_proofs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::logs {
namespace {

using testing::error_text;
using testing::outcome_text;
using testing::ScopedChild;
using testing::TempDir;
using testing::write_file;

const auto kSelf = static_cast<std::uint32_t>(::getpid());

struct Identity {
  std::int32_t device;
  std::uint64_t inode;
};

// Uses lstat, so a symlink would yield its own inode and not that of its target. The casts match
// the integer widths the lookup takes for device and inode.
Identity identity_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return {static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A failed lookup is recorded as a test failure and an empty lookup is returned, so the caller
// runs on without dereferencing an error.
LsofWriterLookup lookup_of(const std::filesystem::path& p) {
  const Identity id = identity_of(p);
  auto lookup = app_owned_log_writer_lookup(p, id.device, id.inode);
  EXPECT_TRUE(lookup) << lookup.error().text();
  return lookup ? *lookup : LsofWriterLookup{};
}

// O_CLOEXEC keeps these descriptors out of programs started later by ScopedChild; an inherited one
// would make the child count as a holder of the log too.
platform::UniqueFd open_file(const std::filesystem::path& p, int flags) {
  platform::UniqueFd fd(::open(p.c_str(), flags | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  return fd;
}

// Reads the identity from the path after opening it, so the path must not be replaced between the
// two steps. The result keeps a read descriptor open for as long as it lives, which makes this
// process a holder of the file but not a writer.
BoundServerLog bind(const std::filesystem::path& p, BoundServerLogSource source, std::uint32_t server_pid) {
  BoundServerLog bound;
  bound.log_path = p;
  bound.file = open_file(p, O_RDONLY | O_NOFOLLOW);
  const Identity id = identity_of(p);
  bound.device = id.device;
  bound.inode = id.inode;
  bound.source = std::move(source);
  bound.server_pid = server_pid;
  return bound;
}

BoundServerLogSource app_owned() { return {BoundServerLogSource::AppOwned{"", "", {AppOwnedWriter::Direct{"id"}}}}; }

TEST(LogWriterLookup, ReportsOffsetsSizesAccessAndAppendFromTheDescriptors) {
  TempDir dir;
  const auto file = dir / "server.log";
  write_file(file, std::string(120, 'x'), 0600);

  const LsofWriterLookup nobody = lookup_of(file);
  EXPECT_FALSE(nobody.inspected_target);
  EXPECT_TRUE(nobody.writer_pids.empty());

  auto reader = open_file(file, O_RDONLY);
  const LsofWriterLookup read_only = lookup_of(file);
  EXPECT_TRUE(read_only.inspected_target);
  EXPECT_FALSE(read_only.other_file_seen);
  EXPECT_TRUE(read_only.descriptors.empty());

  // Descriptor values read as offset, file size, pid, append flag. The first writer is moved to
  // 100 in a 120-byte file, giving {100, 120, kSelf, false}. The appender has written nothing, so
  // its offset is still 0. Both belong to one process, hence two descriptors but a single pid in
  // the sets.
  auto writer = open_file(file, O_WRONLY);
  ASSERT_EQ(::lseek(writer.get(), 100, SEEK_SET), 100);
  auto appender = open_file(file, O_WRONLY | O_APPEND);
  const LsofWriterLookup both = lookup_of(file);
  ASSERT_EQ(both.descriptors.size(), 2u);
  EXPECT_EQ(both.descriptors[0], (WriterDescriptor{100, 120, kSelf, false}));
  EXPECT_EQ(both.descriptors[1], (WriterDescriptor{0, 120, kSelf, true}));
  EXPECT_EQ(both.writer_pids, std::set<std::uint32_t>{kSelf});
  EXPECT_EQ(both.append_pids, std::set<std::uint32_t>{kSelf});
  EXPECT_EQ(both.write_descriptor_count, 2u);

  // A file renamed over the path: descriptors of the new file are another file.
  const Identity old_id = identity_of(file);
  write_file(dir / "next.log", "y", 0600);
  // Opened before the rename, so this descriptor follows its inode to the log path. The lookup
  // still asks for the old identity, which the path no longer names: the new file is seen as
  // another one and the target counts as not inspected.
  auto next = open_file(dir / "next.log", O_RDWR);
  ASSERT_EQ(::rename((dir / "next.log").c_str(), file.c_str()), 0);
  auto replaced = app_owned_log_writer_lookup(file, old_id.device, old_id.inode);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->other_file_seen);
  EXPECT_FALSE(replaced->inspected_target);

  // A path that does not exist is a successful, empty lookup, not an error.
  auto missing = app_owned_log_writer_lookup(dir / "gone.log", old_id.device, old_id.inode);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, LsofWriterLookup{});
}

TEST(LogWriterLookup, SeesWritersInOtherProcesses) {
  TempDir dir;
  const auto file = dir / "child.log";
  write_file(file, "", 0600);
  // With sh -c the argument after the script becomes $0, here the log path. The final exec turns
  // the shell into sleep under the same pid, so descriptor 3 stays open in the process whose pid
  // is checked.
  ScopedChild child({"sh", "-c", "exec 3>>\"$0\"; exec sleep 30", file.string()});
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ASSERT_TRUE(testing::eventually([&] { return lookup_of(file).writer_pids.contains(pid); }));
  const LsofWriterLookup lookup = lookup_of(file);
  EXPECT_EQ(lookup.append_pids, std::set<std::uint32_t>{pid});
}

TEST(LogWriterLookup, AWriterThatKeepsWritingIsStillInspected) {
  TempDir dir;
  const auto file = dir / "busy.log";
  write_file(file, "", 0600);
  // Its standard output is the log itself: a redirection on each echo would swap the shell's
  // descriptor 1 back and forth, and a descriptor that never holds one file can't be inspected.
  ScopedChild child({"sh", "-c", "exec >>\"$0\"; while :; do echo line; done", file.string()});
  const auto pid = static_cast<std::uint32_t>(child.pid());
  ASSERT_TRUE(testing::eventually([&] { return lookup_of(file).writer_pids.contains(pid); }));
  const Identity id = identity_of(file);
  // The file grows while it is inspected, so its size and offset can differ from one lookup to the
  // next. That must neither turn into an error nor hide the writer.
  for (int i = 0; i < 50; ++i) {
    auto lookup = app_owned_log_writer_lookup(file, id.device, id.inode);
    ASSERT_TRUE(lookup) << lookup.error().text();
    EXPECT_EQ(lookup->append_pids, std::set<std::uint32_t>{pid});
  }
}

TEST(LogWriterLookup, BoundLookupNeedsTheBoundInode) {
  TempDir dir;
  const auto file = dir / "bound.log";
  write_file(file, "a\n", 0600);
  const BoundServerLog bound = bind(file, app_owned(), kSelf);
  auto lookup = bound_log_writer_lookup(bound);
  ASSERT_TRUE(lookup) << lookup.error().text();
  EXPECT_TRUE(lookup->inspected_target);  // our own read descriptor

  // The bound descriptor keeps the inode alive, but the path no longer leads to it. The plain
  // lookup treats a missing path as empty; the bound one must turn that into an error.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto gone = bound_log_writer_lookup(bound);
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "log_source_replaced: writer lookup did not inspect the opened server log inode");

  write_file(dir / "third.log", "", 0600);
  BoundServerLog stale = bind(dir / "third.log", app_owned(), kSelf);
  // Makes the recorded inode disagree with the descriptor that is really open. This is reported
  // with its own message, distinct from the case where the path has lost the file.
  stale.inode += 1;
  auto changed = bound_log_writer_lookup(stale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(error_text(changed.error()), "log_source_replaced: opened server log identity changed");
}

TEST(LogWriterJudgement, ExclusiveWriterAndDescriptorBoundaries) {
  // Derives the pid sets and the count from the descriptors, so a table row can't contradict
  // itself. Two descriptors of pid 7 give a count of 2 but one writer pid.
  auto lookup_with = [](std::vector<WriterDescriptor> ds) {
    LsofWriterLookup l;
    l.inspected_target = true;
    for (const auto& d : ds) {
      l.writer_pids.insert(d.pid);
      if (d.append) l.append_pids.insert(d.pid);
      ++l.write_descriptor_count;
    }
    l.descriptors = std::move(ds);
    return l;
  };
  using K = BoundServerLogSourceKind;
  const std::string not_exclusive = "shared_log_source: bound log writer ownership is not exclusive";
  // A console log passes at {9, 9}, where the offset equals the size, and fails at {4, 9}. Append
  // mode fails even at the end. Gradle accepts an append descriptor at {4, 9}, but not once the
  // early flag is set.
  const std::string no_tail_proof =
      "unbound_log_source: console writer has not proved that no earlier-launch tail remains";
  const std::string not_one = "unbound_log_source: console log is not held by one current-generation writer";
  // For live_log4j a descriptor without append must stand at the end of the file: {100, 120} is
  // refused and {120, 120} passes. With append, {100, 120} passes as well. Two descriptors are
  // refused even when both belong to pid 7.
  const std::string live_boundary =
      "capture_unavailable_for_existing_ide_launch: the configured DailyFileLog writer boundary cannot be proved";
  const std::string live_one =
      "capture_unavailable_for_existing_ide_launch: the configured DailyFileLog is not held through one writer "
      "descriptor";
  struct Case {
    K kind;
    bool early;
    std::vector<WriterDescriptor> descriptors;
    std::string expected;
  };
  const Case cases[] = {
      {K::app_owned, false, {}, "unbound_log_source: bound log no longer has a live writer"},
      {K::app_owned, false, {{5, 9, 7, true}}, "ok"},
      {K::app_owned, false, {{5, 9, 8, false}}, not_exclusive},
      {K::app_owned, false, {{5, 9, 7, false}, {1, 9, 8, false}}, not_exclusive},
      {K::ide_console, false, {{9, 9, 7, false}}, "ok"},
      {K::ide_console, false, {{9, 9, 7, true}}, no_tail_proof},
      {K::ide_console, false, {{4, 9, 7, false}}, no_tail_proof},
      {K::ide_console, false, {{9, 9, 7, false}, {9, 9, 7, false}}, not_one},
      {K::gradle, false, {{4, 9, 7, true}}, "ok"},
      {K::gradle, true, {{4, 9, 7, true}}, no_tail_proof},
      {K::live_log4j, false, {{100, 120, 7, false}}, live_boundary},
      {K::live_log4j, false, {{100, 120, 7, true}}, "ok"},
      {K::live_log4j, false, {{120, 120, 7, false}}, "ok"},
      {K::live_log4j, false, {{120, 120, 7, false}, {0, 120, 7, true}}, live_one},
  };
  for (const Case& c : cases) {
    // The last argument, 7, is the expected server pid. A row whose writer is pid 8, alone or next
    // to 7, is therefore not exclusive.
    EXPECT_EQ(outcome_text(validate_expected_exclusive_writer(c.kind, c.early, lookup_with(c.descriptors), 7)),
              c.expected)
        << static_cast<int>(c.kind) << " " << c.descriptors.size();
  }
}

TEST(LogWriterWait, WaitsForALateWriterAndGivesUpAfterFiveSeconds) {
  TempDir dir;
  const auto file = dir / "late.log";
  write_file(file, "", 0600);
  // The shell keeps its pid through the last exec, so the log can be bound to that pid two seconds
  // before the file is opened for writing.
  ScopedChild late({"sh", "-c", "sleep 2; exec 3>>\"$0\"; exec sleep 30", file.string()});
  const BoundServerLog bound = bind(file, app_owned(), static_cast<std::uint32_t>(late.pid()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(wait_for_exclusive_log_writer(bound)), "ok");
  // The child began its sleep before the clock was read, so slightly less than two seconds may be
  // measured; 1500 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // A second writer makes the ownership shared.
  auto own_writer = open_file(file, O_WRONLY | O_APPEND);
  EXPECT_EQ(outcome_text(wait_for_exclusive_log_writer(bound)),
            "shared_log_source: bound log writer ownership is not exclusive");
  own_writer.reset();

  write_file(dir / "idle.log", "", 0600);
  // The bound read descriptor belongs to the expected pid, yet it must not count as a writer, so
  // the wait runs to its limit. The check allows 100 ms below five seconds.
  const BoundServerLog idle = bind(dir / "idle.log", app_owned(), kSelf);
  const auto idle_start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome_text(wait_for_exclusive_log_writer(idle)), "unbound_log_source: no live writer owns the bound log");
  EXPECT_GE(std::chrono::steady_clock::now() - idle_start, std::chrono::milliseconds(4900));
}

TEST(ProcessParentage, ParentPidFromPs) {
  ScopedChild child({"sleep", "30"});
  const auto parent = process_parent_pid(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, std::optional(kSelf));
  child.kill_all();
  // A killed child stays in the process table as a zombie until it is reaped, so the pid would
  // still have a parent without this step. Afterwards the lookup succeeds with no value.
  ASSERT_TRUE(child.reap());
  const auto gone = process_parent_pid(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST(ProcessParentage, SnapshotParsingAndAncestryWalk) {
  // Blank lines, extra spaces and a carriage return are accepted, and a repeated pid takes its
  // last row: 20 ends with parent 11, not 10.
  auto table = parse_process_parent_snapshot("  1 0\n\n  20   10\r\n10 1\n20 11\n");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (ProcessParentTable{{1, 0}, {10, 1}, {20, 11}}));
  // In order: no parent, pid zero, a third column, a non-number, a negative parent and a parent
  // too large for 32 bits. Zero is refused as a pid but accepted as a parent, as in the row "1 0"
  // above.
  for (const char* bad : {"1\n", "0 1\n", "1 2 3\n", "a 1\n", "1 -1\n", "1 99999999999\n"}) {
    auto r = parse_process_parent_snapshot(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(error_text(r.error()), "unbound_log_source: malformed IDE console process ancestry snapshot");
  }

  EXPECT_EQ(parse_process_ancestry_snapshot("garbage", 5, 5), false);  // not parsed at all
  // The numbers are the starting pid and the ancestor sought. From 30 the walk goes 20, 10, 1 and
  // finds 1; looking for 99 it runs out of parents and answers false.
  EXPECT_EQ(parse_process_ancestry_snapshot("30 20\n20 10\n10 1\n1 0\n", 30, 1), true);
  EXPECT_EQ(parse_process_ancestry_snapshot("30 20\n20 10\n10 1\n1 0\n", 30, 99), false);
  EXPECT_EQ(parse_process_ancestry_snapshot("30 20\n", 30, 99), false);  // 20 has no row
  auto cycle = parse_process_ancestry_snapshot("10 20\n20 10\n", 10, 99);
  ASSERT_FALSE(cycle);
  EXPECT_EQ(error_text(cycle.error()), "unbound_log_source: cycle in IDE console process ancestry");

  std::string chain;  // pid 1000 + i has parent 1000 + i + 1, 40 generations
  for (int i = 0; i < 40; ++i) chain += std::to_string(1000 + i) + " " + std::to_string(1001 + i) + "\n";
  // 1032 is 32 steps above 1000 and is still found. 1033 is one step further and gives an error,
  // though the chain has rows up to 1039, so a walk cut short is not mistaken for "no ancestor".
  EXPECT_EQ(parse_process_ancestry_snapshot(chain, 1000, 1032), true);
  auto too_deep = parse_process_ancestry_snapshot(chain, 1000, 1033);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(error_text(too_deep.error()), "unbound_log_source: IDE console process ancestry exceeds the safety depth");
}

}  // namespace
}  // namespace velmora::logs
