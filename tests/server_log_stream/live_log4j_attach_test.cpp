/*
 * Checks attaching to a log4j file that a running server already writes. The fixture sets up a
 * project with a DailyFileLog configuration, hold_open() starts a shell that keeps the log open in
 * a chosen way, and outcome() reduces the resolution to a file name, none or an error. The results
 * rest on who holds the file and at which offset, so a holder has to be in place before resolving.
 * Later tests cover the steps around it: the path's canonical form, the digest anchor before an
 * offset, and moving that anchor forward.
 */
#include "server_log_stream/live_log4j_attach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "digest/sha256_hasher.hpp"
#include "logs/log_writer_proofs.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server_log_stream {
namespace {

namespace fs = std::filesystem;
using logs::BoundServerLogSource;
using logs::LiveLog4jAnchor;
using logs::LiveLog4jAttachBoundary;
using testing::error_text;
using testing::outcome_text;
using testing::ScopedChild;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kP = "capture_unavailable_for_existing_ide_launch: ";

// How a process holds the log open, as a shell redirection on descriptors 3 and 4.
enum class Hold {
  append,               // O_APPEND
  twice,                // two appending descriptors
  read_write_at_start,  // read-write, offset 0 of a non-empty file
  read_write_at_end,    // read-write, moved to the end by reading the file through it
};

// The file arrives as $0, since sh -c assigns the first argument after the script to it. exec
// replaces the shell with sleep under the same pid, so the pid that ScopedChild reports is the one
// holding the descriptors.
std::string hold_script(Hold hold) {
  switch (hold) {
    case Hold::append:
      return R"(exec 3>>"$0"; exec sleep 60)";
    case Hold::twice:
      return R"(exec 3>>"$0" 4>>"$0"; exec sleep 60)";
    case Hold::read_write_at_start:
      return R"(exec 3<>"$0"; exec sleep 60)";
    case Hold::read_write_at_end:
      // cat inherits a copy of descriptor 3 that shares its offset, so reading the file to the end
      // moves the shell's descriptor there too. With the 12 bytes of the default content the
      // offset goes from 0 to 12.
      return R"(exec 3<>"$0"; cat <&3 >/dev/null; exec sleep 60)";
  }
  return {};
}

// The write descriptors `pid` holds on the file now at `file`.
std::vector<logs::WriterDescriptor> write_descriptors_of(const fs::path& file, std::uint32_t pid) {
  std::vector<logs::WriterDescriptor> held;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return held;
  auto lookup = logs::app_owned_log_writer_lookup(file, static_cast<std::int32_t>(st.st_dev), st.st_ino);
  if (!lookup) return held;
  std::copy_if(lookup->descriptors.begin(), lookup->descriptors.end(), std::back_inserter(held),
               [&](const logs::WriterDescriptor& d) { return d.pid == pid; });
  return held;
}

// A real process holding `file` open for writing; returns once its descriptors are in place
// (for read_write_at_end, once cat has moved the offset to the end).
std::unique_ptr<ScopedChild> hold_open(const fs::path& file, Hold hold) {
  auto child = std::make_unique<ScopedChild>(std::vector<std::string>{"sh", "-c", hold_script(hold), file.string()});
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
  EXPECT_TRUE(testing::eventually([&] {
    const auto held = write_descriptors_of(file, pid);
    if (hold == Hold::twice) return held.size() == 2;
    return held.size() == 1 && (hold != Hold::read_write_at_end || held[0].offset == held[0].size);
  }));
  return child;
}

class LiveLog4jAttach : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "project";
  fs::path logs_dir = root / "logs";
  ScopedEnv host{"COMPUTERNAME", "MYHOST"};

  void SetUp() override {
    fs::create_directories(root / "modules/configuration/config/logging");
    fs::create_directories(logs_dir);
  }

  void daily_file_log(std::string_view file_name) {
    // The file name is an argument to format, not part of the format string, so braces in a name
    // such as server-${gw:serverId}.log pass through unchanged.
    testing::write_file(root / "modules/configuration/config/logging/log4j2.xml",
                        fmt::format(R"(<Configuration><Appenders><RollingFile name="DailyFileLog" fileName="{}" )"
                                    R"(filePattern="logs/old/%d.log"/></Appenders></Configuration>)",
                                    file_name));
  }

  fs::path log_file(std::string_view name, std::string_view content = "earlier run\n") {
    const fs::path path = logs_dir / name;
    // Mode 0644 leaves out group write, which the resolver refuses. The default content is not
    // empty, so a descriptor at offset 0 is behind the end.
    testing::write_file(path, content, 0644);
    return path;
  }

  Result<std::optional<LiveLog4jAttachCandidate>> resolve(std::uint32_t server_pid) {
    return resolve_live_log4j_attach(root, server_pid, 4242, "studio-instance");
  }

  // The resolution as text: "none", the chosen file's name, or the error.
  std::string outcome(std::uint32_t server_pid) {
    auto resolved = resolve(server_pid);
    if (!resolved) return error_text(resolved.error());
    if (!*resolved) return "none";
    return (*resolved)->path.filename().string();
  }
};

TEST_F(LiveLog4jAttach, OneExclusiveServerWriterAtTheEndIsAttached) {
  daily_file_log("logs/server.log");  // fileName and its pattern name the same file: it counts once
  const fs::path file = log_file("server.log");
  const auto server = hold_open(file, Hold::append);
  const auto pid = static_cast<std::uint32_t>(server->pid());

  auto resolved = resolve(pid);
  ASSERT_TRUE(resolved) << resolved.error().text();
  ASSERT_TRUE(*resolved);
  // The attach boundary is still empty: resolving picks the file and records the Studio, and an
  // anchor can be committed only once a boundary is set.
  EXPECT_EQ(**resolved,
            (LiveLog4jAttachCandidate{{BoundServerLogSource::LiveLog4j{"studio-instance", std::nullopt, 4242}}, file}));
  EXPECT_EQ((*resolved)->source.label(), "Live log4j output (attached now)");
}

TEST_F(LiveLog4jAttach, WriterSetsAndDescriptorBoundaries) {
  daily_file_log("logs/server.log");
  struct Case {
    const char* name;
    std::vector<Hold> server;  // how the server holds the file (nothing: it does not)
    bool other_writer;         // another process appends to it too
    std::string expected;
  };
  // Another writer matters only if the server writes too: alone it gives none, together with the
  // server it is an error. For the server's own single descriptor, either append mode or an offset
  // equal to the size is enough, so offset 0 of 12 bytes fails and offset 12 passes.
  const std::vector<Case> cases = {
      {"nobody writes it", {}, false, "none"},
      {"only another process writes it", {}, true, "none"},
      {"shared with another writer",
       {Hold::append},
       true,
       std::string(kP) + "the configured DailyFileLog is shared by multiple live writers"},
      {"two descriptors",
       {Hold::twice},
       false,
       std::string(kP) + "the configured DailyFileLog is not held through one writer descriptor"},
      {"not appending, behind the end",
       {Hold::read_write_at_start},
       false,
       std::string(kP) + "the configured DailyFileLog writer boundary cannot be proved"},
      {"not appending, at the end", {Hold::read_write_at_end}, false, "server.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = log_file("server.log");
    std::unique_ptr<ScopedChild> server;
    std::unique_ptr<ScopedChild> other;
    for (const Hold hold : c.server) server = hold_open(file, hold);
    if (c.other_writer) other = hold_open(file, Hold::append);
    // Without a server of its own the case asks for a live process that writes nothing.
    const auto pid = static_cast<std::uint32_t>(server ? server->pid() : ::getpid());
    EXPECT_EQ(outcome(pid), c.expected);
  }
}

TEST_F(LiveLog4jAttach, SeveralCandidates) {
  daily_file_log("logs/server-${gw:serverId}.log");
  const fs::path mine = log_file("server-myhost.log");
  const fs::path theirs = log_file("server-other.log");
  auto server = hold_open(mine, Hold::append);
  const auto pid = static_cast<std::uint32_t>(server->pid());
  const auto other = hold_open(theirs, Hold::append);
  EXPECT_EQ(outcome(pid), "server-myhost.log");  // the other process's candidate is skipped
  // Ends the first holder before another process opens the same file, which would otherwise be
  // refused as shared by multiple writers.
  server.reset();

  const fs::path second = log_file("server-second.log");
  auto also = std::make_unique<ScopedChild>(
      std::vector<std::string>{"sh", "-c", R"(exec 3>>"$0" 4>>"$1"; exec sleep 60)", mine.string(), second.string()});
  const auto both = static_cast<std::uint32_t>(also->pid());
  // Redirections take effect from left to right, so once the second file is open the first one is
  // too.
  ASSERT_TRUE(testing::eventually([&] { return write_descriptors_of(second, both).size() == 1; }));
  EXPECT_EQ(outcome(both), std::string(kP) + "multiple DailyFileLog candidates are written by the selected server");
}

TEST_F(LiveLog4jAttach, ConfigurationAndFileRules) {
  EXPECT_EQ(outcome(1), "none");  // no log4j2 configuration at all

  testing::write_file(root / "modules/configuration/config/logging/log4j2.xml",
                      R"(<Configuration><Appenders><RollingFile name="DailyFileLog" fileName="a.log"/>)"
                      R"(<RollingFile name="DailyFileLog" fileName="b.log"/></Appenders></Configuration>)");
  EXPECT_EQ(outcome(1),
            std::string(kP) + "the exact project's DailyFileLog configuration could not be resolved safely");

  daily_file_log("logs/server.log");
  const fs::path file = log_file("server.log");
  const auto server = hold_open(file, Hold::append);
  const auto pid = static_cast<std::uint32_t>(server->pid());
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  EXPECT_EQ(outcome(pid), std::string(kP) + "the configured DailyFileLog ownership or write permissions are unsafe");
  // Takes the group write bit back, so that the second name is the sole reason for the next
  // refusal.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  fs::create_hard_link(file, dir.path() / "second-name");
  EXPECT_EQ(outcome(pid), std::string(kP) + "the configured DailyFileLog ownership or write permissions are unsafe");
}

TEST(LiveLog4jPath, MustBeItsOwnCanonicalForm) {
  TempDir dir;
  // The temporary directory itself may be reached through a symlink, which would make even the
  // accepted case differ from its canonical form.
  const fs::path base = fs::canonical(dir.path());
  testing::write_file(base / "server.log", "");
  fs::create_directory(base / "sub");
  fs::create_symlink(base / "server.log", base / "link.log");
  const std::string mismatch =
      std::string(kP) + "the configured DailyFileLog path is not one canonical regular-file path";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {base / "server.log", "ok"},       {"server.log", mismatch},      {base / "sub/../server.log", mismatch},
      {base / "./server.log", mismatch}, {base / "link.log", mismatch},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(outcome_text(validate_live_log4j_path(path)), expected) << path;

  // A file that does not exist has no canonical form to compare, so it surfaces as an I/O error
  // instead of the mismatch.
  const Status missing = validate_live_log4j_path(base / "missing.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().as<VelmoraError::Io>()) << missing.error().text();
}

TEST(LiveLog4jAnchor, CoversAtMostTheLast64KiBBeforeTheEnd) {
  TempDir dir;
  std::string content;
  // Numbered lines make different ranges differ, so a digest over the wrong window would not
  // match. The resize cuts the last line to reach 100 KiB exactly.
  for (int i = 0; content.size() < 102400; ++i) content += fmt::format("line {}\n", i);
  content.resize(102400);
  testing::write_file(dir / "server.log", content);
  const platform::UniqueFd fd(::open((dir / "server.log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  auto empty = live_log4j_attach_anchor(fd.get(), 0);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, (LiveLog4jAnchor{digest::sha256(""), 0, 0}));

  auto short_file = live_log4j_attach_anchor(fd.get(), 100);
  ASSERT_TRUE(short_file);
  EXPECT_EQ(*short_file, (LiveLog4jAnchor{digest::sha256(content.substr(0, 100)), 0, 100}));

  auto full = live_log4j_attach_anchor(fd.get(), 102400);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (LiveLog4jAnchor{digest::sha256(content.substr(102400 - 65536)), 102400 - 65536, 65536}));

  // One byte past the end of the file: the requested range is not there in full, so it is reported
  // as truncated rather than shortened.
  auto beyond = live_log4j_attach_anchor(fd.get(), 102401);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code(), ErrorCode::log_source_truncated) << beyond.error().text();
}

TEST(LiveLog4jAnchor, CommitOnlyMovesForward) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Start plus length gives an anchor's end. In the cases below, next ends at 1500, past the
  // committed 1000; 999 + 1 ends at 1000 and passes, since equal ends are allowed; 900 + 99 = 999
  // is refused.
  const LiveLog4jAnchor committed{digest::sha256("a"), 900, 100};  // ends at 1000
  const LiveLog4jAttachBoundary boundary{1, 2, 1000, committed, false};
  const std::string unavailable = "unbound_log_source: live log4j rolling anchor is unavailable";
  const std::string not_monotonic = "log_source_replaced: live log4j rolling anchor is not monotonic";
  struct Case {
    const char* name;
    BoundServerLogSource source;
    LiveLog4jAnchor anchor;
    std::string expected;
  };
  const LiveLog4jAnchor next{digest::sha256("b"), 1000, 500};
  // The 65537-byte anchor ends far enough forward, so the 64 KiB limit alone refuses it. kMax + 1
  // wraps to 0, and a committed kMax + 2 wraps to 1, which would let next look like progress, so
  // both sums need an overflow check before they are compared.
  const std::vector<Case> cases = {
      {"another kind of source", {BoundServerLogSource::AppOwned{}}, next, unavailable},
      {"not finalized", {BoundServerLogSource::LiveLog4j{"s", std::nullopt, 1}}, next, unavailable},
      {"forward", {BoundServerLogSource::LiveLog4j{"s", boundary, 1}}, next, "ok"},
      {"same end", {BoundServerLogSource::LiveLog4j{"s", boundary, 1}}, {digest::sha256("c"), 999, 1}, "ok"},
      {"too long",
       {BoundServerLogSource::LiveLog4j{"s", boundary, 1}},
       {digest::sha256("d"), 1000, 65537},
       not_monotonic},
      {"before the committed end",
       {BoundServerLogSource::LiveLog4j{"s", boundary, 1}},
       {next.digest, 900, 99},
       not_monotonic},
      {"new anchor overflows",
       {BoundServerLogSource::LiveLog4j{"s", boundary, 1}},
       {next.digest, kMax, 1},
       "log_source_replaced: live log4j rolling anchor overflowed"},
      {"committed anchor overflows",
       {BoundServerLogSource::LiveLog4j{"s", LiveLog4jAttachBoundary{1, 2, 0, {committed.digest, kMax, 2}, false}, 1}},
       next,
       "log_source_replaced: live log4j committed anchor overflowed"},
  };
  // Taken by value because the commit changes the source in place.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const BoundServerLogSource before = c.source;
    EXPECT_EQ(outcome_text(commit_live_log4j_anchor(c.source, c.anchor)), c.expected);
    if (c.expected == "ok") {
      EXPECT_EQ(std::get<BoundServerLogSource::LiveLog4j>(c.source.value).attach_boundary->anchor, c.anchor);
    } else {
      // A refused commit must leave the source as it was, so that a later attempt is still
      // measured against the last accepted anchor.
      EXPECT_EQ(c.source, before);
    }
  }

  // Ending before the attach offset is refused even when the committed anchor ends earlier.
  BoundServerLogSource early{
      BoundServerLogSource::LiveLog4j{"s", LiveLog4jAttachBoundary{1, 2, 1000, {committed.digest, 0, 0}, false}, 1}};
  // The new anchor ends at 500 + 499 = 999. That is past the committed end of 0 but one short of
  // the attach offset 1000, so the offset acts as a lower bound of its own.
  EXPECT_EQ(outcome_text(commit_live_log4j_anchor(early, {next.digest, 500, 499})), not_monotonic);
}

}  // namespace
}  // namespace velmora::server_log_stream
