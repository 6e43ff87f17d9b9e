/*
 * Exercises the binding of what a SQL apply runs: the sqlcmd program, an H2 JAR, a Java program
 * and the script texts. Resolution turns a path or the environment into a record of path, digest
 * and size; the snapshot functions copy approved bytes into a private plan folder and return an
 * identity for the copy. Later checks compare a path or an open descriptor with that identity, so
 * the tests swap files, bytes and modes between the steps and look for the exact refusal.
 */
#include "sql_apply/bound_snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "digest/sha256.hpp"
#include "support/outcome_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::sql_apply {
namespace {

namespace fs = std::filesystem;
using testing::outcome_text;
using testing::ScopedEnv;
using testing::TempDir;

TEST(SqlcmdResolution, CandidatesAndRefusals) {
  TempDir tmp;
  const fs::path real = tmp / "tools/sqlcmd-18";
  testing::write_file_creating_parents(real, "#!fake sqlcmd\n", 0755);
  fs::create_directories(tmp / "bin");
  fs::create_symlink(real, tmp / "bin/sqlcmd");
  // Both variables are cleared so that a setting on the machine running the tests can't win over
  // the PATH search.
  ScopedEnv no_explicit("ZEDORIZID_SQLCMD_PATH", nullptr);
  ScopedEnv no_sqlcmd("SQLCMD", nullptr);
  {
    // The folder that doesn't exist comes first, so the search has to go on to the next PATH
    // entry.
    ScopedEnv path("PATH", ("/nonexistent:" + (tmp / "bin").string()).c_str());
    auto found = resolve_verified_sqlcmd_executable(std::nullopt);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->canonical_path, real.string());  // the link's target
    EXPECT_EQ(found->sha256, digest::sha256_hex("#!fake sqlcmd\n"));
    EXPECT_EQ(found->size_bytes, 14u);
  }
  {
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(outcome_text(resolve_verified_sqlcmd_executable(std::nullopt)),
              "SQL apply executable `sqlcmd` was not found in PATH");
  }
  {
    ScopedEnv path("PATH", nullptr);
    EXPECT_EQ(outcome_text(resolve_verified_sqlcmd_executable(std::nullopt)),
              "SQL apply cannot resolve sqlcmd because PATH is unavailable");
    // A variable that is set but empty counts as a choice and is refused; it does not fall through
    // to SQLCMD.
    ScopedEnv empty("ZEDORIZID_SQLCMD_PATH", "");
    ScopedEnv fallback("SQLCMD", real.c_str());  // not consulted: the first variable is set
    EXPECT_EQ(outcome_text(resolve_verified_sqlcmd_executable(std::nullopt)),
              "SQL apply executable path must not be empty");
  }
  // One condition is broken at a time: the first file has the execute bits but no bytes, the
  // second has a byte but mode 0644.
  testing::write_file(tmp / "empty", "", 0755);
  testing::write_file(tmp / "plain", "x", 0644);
  for (const char* refused : {"empty", "plain"}) {
    EXPECT_EQ(outcome_text(resolve_verified_sqlcmd_executable(tmp / refused)),
              "SQL apply executable must be a non-empty executable regular file within the size limit")
        << refused;
  }
}

// Opens a plan folder inside a private pending folder. tmp is declared first, so it is destroyed
// last, after the opened directory is gone.
struct PlanDirectory {
  TempDir tmp;
  OpenedSqlApplyPlanDirectory directory;
  PlanDirectory() {
    const fs::path pending = tmp / "pending";
    EXPECT_TRUE(ensure_private_directory(pending));
    directory = *create_opened_private_plan_directory(pending / std::string(64, 'a'));
  }
};

TEST(BoundSnapshots, PinnedCopiesOfTheApprovedBytes) {
  PlanDirectory plan;
  VerifiedSqlcmdExecutable verified;
  verified.canonical_path = "/opt/sqlcmd";
  verified.bytes = "sqlcmd bytes";
  verified.sha256 = digest::sha256_hex(verified.bytes);
  verified.size_bytes = verified.bytes.size();
  auto bound = create_bound_sqlcmd_snapshot(plan.directory, verified);
  ASSERT_TRUE(bound) << bound.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(bound->snapshot_path.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits; the owner may read and run the copy but not write
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(is_sqlcmd_snapshot_name(fs::path(bound->snapshot_path).filename().string()));
  EXPECT_EQ(bound->source_canonical_path, "/opt/sqlcmd");
  EXPECT_EQ(verify_child_macos_sqlcmd_path(bound->snapshot_path.c_str(), bound->identity), 0);

  // The name swapped for another file after binding: both checks refuse it, the child with ESTALE.
  const fs::path moved = fs::path(bound->snapshot_path).parent_path() / "moved";
  // Renaming keeps the bound file alive under another name, so the write below makes a new file
  // instead of changing the old one. The replacement has the same 12-byte length and the same mode
  // 0500, so neither could give the swap away.
  fs::rename(bound->snapshot_path, moved);
  testing::write_file(bound->snapshot_path, "other bytes!", 0500);
  EXPECT_EQ(verify_child_macos_sqlcmd_path(bound->snapshot_path.c_str(), bound->identity), ESTALE);
  EXPECT_EQ(outcome_text(verify_macos_sqlcmd_snapshot_path(bound->snapshot_path, bound->identity)),
            "SQL apply executable snapshot path changed before spawn");
  EXPECT_EQ(verify_child_descriptor_identity(bound->fd.get(), bound->identity), 0);  // the held copy is unchanged

  SqlApplyPlanH2File jar{"/p/admin/lib/h2.jar", digest::sha256_hex("jar bytes"), 9, 1, 1, 1, 0100644, 1};
  // The wrong text is 9 bytes long like the approved one, so the digest has to catch it.
  auto refused = create_bound_h2_jar_snapshot(plan.directory, jar, "jar bytez");
  EXPECT_EQ(outcome_text(refused), "project H2 JAR no longer matches the approved bytes");
  auto pinned = create_bound_h2_jar_snapshot(plan.directory, jar, "jar bytes");
  ASSERT_TRUE(pinned) << pinned.error().text();
  ASSERT_EQ(::lstat(pinned->snapshot_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(verify_child_bound_regular_path(pinned->snapshot_path.c_str(), pinned->identity, true), 0);
}

TEST(BoundSnapshots, JavaBoundByIdentityAndContent) {
  TempDir tmp;
  const fs::path java = tmp / "jdk/bin/java";
  testing::write_file_creating_parents(java, "java bytes", 0755);
  struct stat st {};
  ASSERT_EQ(::stat(java.c_str(), &st), 0);
  // The modification time is recorded in nanoseconds: 2 s and 5 ns give 2000000005.
  const SqlApplyPlanH2File record{java.string(),
                                  digest::sha256_hex("java bytes"),
                                  10,
                                  static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                                  static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino),
                                  static_cast<std::uint32_t>(st.st_mode),
                                  1};
  EXPECT_TRUE(open_bound_h2_java(record));
  auto other_digest = record;
  // Path, size, time and inode still fit the file, so this refusal comes from hashing the
  // contents.
  other_digest.sha256 = std::string(64, '0');
  EXPECT_EQ(outcome_text(open_bound_h2_java(other_digest)), "H2 Java executable changed while it was bound");
  ::chmod(java.c_str(), 0775);
  // chmod leaves the size, modification time and inode as they were, and this record carries the
  // new mode. Record and file therefore agree, and the group write bit itself is what gets
  // refused.
  auto writable = record;
  writable.unix_mode = static_cast<std::uint32_t>(S_IFREG | 0775);
  EXPECT_EQ(outcome_text(open_bound_h2_java(writable)), "H2 Java executable changed after approval");
}

TEST(BoundSnapshots, ScriptSnapshotsMustMatchTheirApproval) {
  PlanDirectory plan;
  ASSERT_TRUE(write_private_file_at(plan.directory.fd(), "0000.sql", "SELECT 1;"));
  PersistedSqlApplyPlan persisted;
  persisted.plan.scripts = {{"1. policyperiod_cleanup.sql", digest::sha256_hex("SELECT 1;"), 9}};
  persisted.snapshot_files = {"0000.sql"};
  auto scripts = read_verified_snapshot_scripts(plan.directory, persisted);
  ASSERT_TRUE(scripts) << scripts.error().text();
  EXPECT_EQ((*scripts)[0].content, "SELECT 1;");
  // Both statements are 9 bytes, so the size still fits and the digest alone differs.
  persisted.plan.scripts[0].sha256 = digest::sha256_hex("SELECT 2;");
  EXPECT_EQ(outcome_text(read_verified_snapshot_scripts(plan.directory, persisted)),
            "SQL apply snapshot no longer matches the approved digest");
  // The digest is still the wrong one here, yet the size message comes back, so the size limit is
  // tested first.
  persisted.plan.scripts[0].size_bytes = kMaxScriptBytes + 1;
  EXPECT_EQ(outcome_text(read_verified_snapshot_scripts(plan.directory, persisted)),
            "SQL apply snapshot exceeds the approved size");
}

}  // namespace
}  // namespace velmora::sql_apply
