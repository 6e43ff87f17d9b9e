/*
 * Checks the private state directory on a real file system: how its root is chosen, and how
 * pending plans are written, read, consumed, removed and pruned. `StateRoot::store` derives a
 * directory from the plan's digest, creates it, writes the manifest and scripts, and hands back
 * the opened directory. Later calls work through that open descriptor, so a test can rename or
 * replace the path while the handle still refers to the original directory. Refusals are told
 * apart by their exact text.
 */
#include "sql_apply/private_state.hpp"
#include "support/outcome_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::sql_apply {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

using testing::outcome_text;

// Uses `lstat`, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission bits, which allows a direct comparison with values such
// as 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A stored plan for `digest` that expires at `expires`.
PersistedSqlApplyPlan stored_plan(std::uint64_t expires) {
  PersistedSqlApplyPlan p;
  p.plan.version = 3;
  p.plan.project_root = "/p";
  p.plan.application_name = "Server";
  p.plan.environment = "dev";
  p.plan.bundle = "mini";
  p.plan.target = {"localhost", 1433, "pc", "integrated", std::string(kVerifyCertificatePolicy), false, {}, {}};
  p.plan.executor = {"/usr/bin/sqlcmd", std::string(64, 'a'), 10, 1, 2};
  p.plan.scripts = {{"1. policyperiod_cleanup.sql", std::string(64, 'b'), 3}};
  // Counting back from the expiry gives each plan the full validity period. A plan made with `now
  // - 1` is therefore well formed and has just run out.
  p.plan.created_at_unix_ms = expires - kPlanValidityMillis;
  p.plan.expires_at_unix_ms = expires;
  p.nonce_hex = std::string(48, 'c');
  p.snapshot_files = {"0000.sql"};
  // Computed last because the digest covers the fields set above. A different expiry or nonce
  // gives another digest, and so another directory.
  p.plan.approval_digest = *sql_apply_approval_digest(p);
  return p;
}

// Agrees with the single script of `stored_plan`: the same name, and a size of 3 for the three
// bytes "abc".
const std::vector<PreparedSqlApplyScript> kScripts = {{"1. policyperiod_cleanup.sql", "", 3, "abc"}};

struct StateRoot {
  // Must stay before `root`, because members are initialised in declaration order and `root` is
  // built from it.
  TempDir tmp;
  fs::path root = tmp / "state";

  // Plans a stored plan into its directory; the opened directory.
  OpenedSqlApplyPlanDirectory store(const PersistedSqlApplyPlan& plan) {
    auto path = pending_plan_directory(root, plan.plan.approval_digest);
    // EXPECT is used throughout this method because ASSERT works only in functions that return
    // void.
    EXPECT_TRUE(path) << path.error().text();
    auto directory = create_opened_private_plan_directory(*path);
    EXPECT_TRUE(directory) << directory.error().text();
    auto written = write_pending_plan(*directory, plan, kScripts);
    EXPECT_TRUE(written) << written.error().text();
    return std::move(*directory);
  }
  fs::path pending() const { return root / "pending-plans"; }
};

TEST(SqlApplyStateRoot, ChosenAndMadePrivate) {
  TempDir tmp;
  {
    // A variable that is set but empty counts as a choice and is refused. It does not fall back to
    // the directory under HOME.
    ScopedEnv empty("VELMORA_SQL_APPLY_STATE_DIR", "");
    EXPECT_EQ(outcome_text(sql_apply_state_root(std::nullopt)), "SQL apply state directory must be absolute");
  }
  {
    ScopedEnv relative("VELMORA_SQL_APPLY_STATE_DIR", "state");
    EXPECT_EQ(outcome_text(sql_apply_state_root(std::nullopt)), "SQL apply state directory must be absolute");
  }
  ScopedEnv unset("VELMORA_SQL_APPLY_STATE_DIR", nullptr);
  ScopedEnv home("HOME", (tmp / "home").c_str());
  // With a mask of 0 the modes seen later are exactly those requested: 0700 for the root, but 0777
  // for a parent. The mask belongs to the whole process, so it is put back right after the call.
  const auto old_mask = ::umask(0);
  auto root = sql_apply_state_root(std::nullopt);
  ::umask(old_mask);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, tmp / "home/Library/Application Support/Velmora/sql-apply");
  EXPECT_EQ(mode_of(*root), 0700u);
  EXPECT_EQ(mode_of(tmp / "home/Library"), 0777u);  // parents keep the umask's mode

  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::all);
  // An existing directory that is too open is tightened to 0700, not refused.
  EXPECT_TRUE(ensure_private_directory(tmp / "open"));
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);
  // The link leads to a directory that is private by now, so the refusal comes from the link
  // itself.
  fs::create_directory_symlink(tmp / "open", tmp / "link");
  EXPECT_EQ(outcome_text(sql_apply_state_root(tmp / "link")),
            "SQL apply private state `" + (tmp / "link").string() + "` is not a regular directory");
  EXPECT_EQ(outcome_text(pending_plan_directory(tmp / "x", std::string(63, 'a') + "A")),
            "SQL apply requires a valid lowercase SHA-256 approval digest");
  // The digest is checked before anything is created, so a bad one leaves no directory behind.
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST(PendingPlans, WrittenReadConsumedOnce) {
  StateRoot state;
  const auto plan = stored_plan(unix_time_millis() + 60'000);
  auto directory = state.store(plan);
  const fs::path dir = state.pending() / plan.plan.approval_digest;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "0000.sql"), 0600u);
  auto read = read_pending_plan(directory);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, plan);
  // Creation is exclusive: the same digest cannot be stored twice, even though its directory is
  // intact and readable.
  EXPECT_EQ(outcome_text(create_opened_private_plan_directory(dir)),
            "an SQL apply plan with the same approval digest already exists");

  // Two consumers at once: exactly one wins; a later one is told it was consumed.
  auto second = open_private_plan_directory(dir);
  ASSERT_TRUE(second);
  // Each thread writes its own element, so no lock is needed. The `jthread` objects join at the
  // end of the block, before the outcomes are read.
  std::vector<std::string> outcomes(2);
  {
    std::jthread a([&] { outcomes[0] = outcome_text(consume_pending_plan(directory)); });
    std::jthread b([&] { outcomes[1] = outcome_text(consume_pending_plan(*second)); });
  }
  // Only the number of winners is fixed. The loser's message is printed on failure but not
  // compared here.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1) << outcomes[0] << " / " << outcomes[1];
  EXPECT_EQ(outcome_text(consume_pending_plan(directory)), "SQL apply approval was already consumed");
  // Consuming leaves the directory in place; removing it is a separate step that still works on a
  // consumed plan.
  EXPECT_TRUE(remove_owned_plan_directory(directory));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(PendingPlans, PrivateFileChecks) {
  StateRoot state;
  auto directory = state.store(stored_plan(unix_time_millis() + 60'000));
  const int fd = directory.fd();
  // The manifest is longer than 10 bytes. Exceeding the caller's limit gives the same message as
  // wrong permissions do further down.
  EXPECT_EQ(outcome_text(read_private_file_at(fd, "manifest.json", 10)),
            "SQL apply private snapshot owner, permissions, or identity changed");
  EXPECT_TRUE(write_private_file_at(fd, "1111.sql", std::string(kMaxManifestBytes, 'm')));
  // A file of exactly the limit is still read.
  EXPECT_EQ(outcome_text(read_private_file_at(fd, "1111.sql", kMaxManifestBytes)), "ok");
  ::fchmodat(fd, "1111.sql", 0644, 0);
  EXPECT_EQ(outcome_text(read_private_file_at(fd, "1111.sql", kMaxManifestBytes)),
            "SQL apply private snapshot owner, permissions, or identity changed");
  ::mkdirat(fd, "sub", 0700);
  ::symlinkat("nowhere", fd, "dangling");
  // Existence means that the name is taken by anything at all: a directory counts, and so does a
  // link whose target is missing.
  EXPECT_TRUE(private_file_exists_at(fd, "sub"));
  EXPECT_TRUE(private_file_exists_at(fd, "dangling"));
  EXPECT_FALSE(private_file_exists_at(fd, "absent"));
  EXPECT_EQ(outcome_text(read_private_file_at(fd, "sub", 10)), "SQL apply private snapshot is missing or unsafe");
  // A name that is already present is refused, not overwritten. `rfind` with position 0 tests for
  // a prefix, which leaves out the system's own error text.
  EXPECT_EQ(outcome_text(write_private_file_at(fd, "1111.sql", "again")).rfind("io error: ", 0), 0u);

  PersistedSqlApplyPlan huge = stored_plan(unix_time_millis() + 60'000);
  // The project root alone is as long as the whole limit, so the remaining JSON pushes the
  // manifest over it.
  huge.plan.project_root = std::string(kMaxManifestBytes, 'r');
  auto other = create_opened_private_plan_directory(state.pending() / std::string(64, '9'));
  ASSERT_TRUE(other);
  EXPECT_EQ(outcome_text(write_pending_plan(*other, huge, kScripts)), "SQL apply plan manifest exceeds the size limit");
  EXPECT_FALSE(private_file_exists_at(other->fd(), "manifest.json"));
  // The same oversized plan without scripts gets the other message, so the script list is compared
  // before the manifest's size.
  EXPECT_EQ(outcome_text(write_pending_plan(*other, huge, {})), "SQL apply snapshot metadata is inconsistent");
}

TEST(PendingPlans, RemovalRefusesWhatItDidNotMake) {
  struct Case {
    std::string what;
    std::function<void(int)> plant;
    std::string expected;
  };
  // A wrong name is "unexpected". An allowed name with the wrong kind, mode or number of links is
  // "unsafe", which is why the subdirectory is called 0001.sql. The hard link gives the inode of
  // 0000.sql a second name, raising its link count to 2.
  const std::vector<Case> cases = {
      {"subdirectory", [](int fd) { ::mkdirat(fd, "0001.sql", 0700); }, "refusing to clean unsafe SQL apply plan content"},
      {"other file", [](int fd) { (void)write_private_file_at(fd, "notes.txt", "x"); },
       "refusing to clean unexpected SQL apply plan content"},
      {"five digits", [](int fd) { (void)write_private_file_at(fd, "00001.sql", "x"); },
       "refusing to clean unexpected SQL apply plan content"},
      {"0644 script", [](int fd) { ::fchmodat(fd, "0000.sql", 0644, 0); }, "refusing to clean unsafe SQL apply plan content"},
      {"second link", [](int fd) { ::linkat(fd, "0000.sql", fd, "0001.sql", 0); },
       "refusing to clean unsafe SQL apply plan content"},
  };
  for (const auto& c : cases) {
    StateRoot state;
    const auto plan = stored_plan(unix_time_millis() + 60'000);
    auto directory = state.store(plan);
    c.plant(directory.fd());
    EXPECT_EQ(outcome_text(remove_owned_plan_directory(directory)), c.expected) << c.what;
    // An unexpected name stops the removal before anything is deleted, so the manifest must
    // survive. For unsafe content the test makes no statement about what is left.
    if (c.expected == "refusing to clean unexpected SQL apply plan content") {
      EXPECT_TRUE(fs::exists(state.pending() / plan.plan.approval_digest / "manifest.json")) << c.what;
    }
  }

  // A directory put in its place during removal survives; the opened one's files are gone.
  StateRoot state;
  const auto plan = stored_plan(unix_time_millis() + 60'000);
  auto directory = state.store(plan);
  const fs::path name = state.pending() / plan.plan.approval_digest;
  // The open descriptor follows the directory to its new name, while the old name now leads to a
  // different, empty directory.
  fs::rename(name, state.tmp / "moved");
  fs::create_directory(name);
  EXPECT_EQ(outcome_text(remove_owned_plan_directory(directory)),
            "SQL apply plan directory name was replaced; replacement was preserved");
  EXPECT_TRUE(fs::is_directory(name));
  // The files were deleted through the descriptor, wherever the directory had moved. Only the
  // removal by name is refused.
  EXPECT_TRUE(fs::is_empty(state.tmp / "moved"));
}

TEST(PendingPlans, PruneRemovesExpiredAndLeavesTheRest) {
  StateRoot state;
  const auto now = unix_time_millis();
  const auto live = stored_plan(now + 60'000);
  const auto expired = stored_plan(now - 1);
  auto consumed_plan = stored_plan(now - 5);
  // The nonce is part of the digest, so changing it requires the new digest computed on the next
  // line.
  consumed_plan.nonce_hex = std::string(48, 'e');
  consumed_plan.plan.approval_digest = *sql_apply_approval_digest(consumed_plan);
  state.store(live);
  state.store(expired);
  auto consumed = state.store(consumed_plan);
  ASSERT_TRUE(consume_pending_plan(consumed));
  // Left alone: a non-digest name, a manifest of another digest, a directory without a manifest.
  fs::create_directory(state.pending() / "not-a-digest");
  auto foreign = stored_plan(now - 1);
  foreign.nonce_hex = std::string(48, 'f');
  foreign.plan.approval_digest = *sql_apply_approval_digest(foreign);
  auto foreign_dir = state.store(foreign);
  // The manifest inside has expired, but its digest no longer equals the directory's name, so the
  // prune must not treat the directory as its own.
  fs::rename(state.pending() / foreign.plan.approval_digest, state.pending() / std::string(64, '1'));
  fs::create_directory(state.pending() / std::string(64, '2'));
  // With the mode set to 0700, the missing manifest is what sets this directory apart from a
  // stored plan.
  fs::permissions(state.pending() / std::string(64, '2'), fs::perms::owner_all);
  ASSERT_TRUE(prune_stale_sql_apply_plans(state.root));
  EXPECT_TRUE(fs::exists(state.pending() / live.plan.approval_digest));
  EXPECT_FALSE(fs::exists(state.pending() / expired.plan.approval_digest));
  EXPECT_FALSE(fs::exists(state.pending() / consumed_plan.plan.approval_digest));
  EXPECT_TRUE(fs::exists(state.pending() / "not-a-digest"));
  EXPECT_TRUE(fs::exists(state.pending() / std::string(64, '1')));
  EXPECT_TRUE(fs::exists(state.pending() / std::string(64, '2')));

  // 128 entries are pruned normally; 129 refuse every prune and remove nothing.
  for (int i = 0; std::distance(fs::directory_iterator(state.pending()), fs::directory_iterator{}) < 128; ++i) {
    // The loop counts the entries afresh on each pass and stops at 128, however many the prune has
    // left; `i` only keeps the names distinct.
    fs::create_directory(state.pending() / ("x" + std::to_string(i)));
  }
  EXPECT_TRUE(prune_stale_sql_apply_plans(state.root));
  // This name is not a digest, yet it counts towards the limit and tips the total to 129.
  fs::create_directory(state.pending() / "one-more");
  EXPECT_EQ(outcome_text(prune_stale_sql_apply_plans(state.root)),
            "SQL apply has more than 128 pending plans; manual security review is required");
  EXPECT_TRUE(fs::exists(state.pending() / live.plan.approval_digest));
}

// The middle part is exactly 32 hexadecimal digits of either case, and each kind accepts only its
// own prefix. The refusals cover 31 digits, the other kind's prefix, and a final `g` in an
// otherwise complete name.
TEST(PendingPlans, SnapshotNames) {
  EXPECT_TRUE(is_sqlcmd_snapshot_name(".sqlcmd-" + std::string(32, 'A') + ".snapshot"));
  EXPECT_TRUE(is_h2_jar_snapshot_name(".h2-jar-" + std::string(32, '0') + ".snapshot"));
  EXPECT_FALSE(is_sqlcmd_snapshot_name(".sqlcmd-" + std::string(31, 'a') + ".snapshot"));
  EXPECT_FALSE(is_sqlcmd_snapshot_name(".h2-jar-" + std::string(32, 'a') + ".snapshot"));
  EXPECT_FALSE(is_h2_jar_snapshot_name(".h2-jar-" + std::string(31, 'a') + "g.snapshot"));
}

}  // namespace
}  // namespace velmora::sql_apply
