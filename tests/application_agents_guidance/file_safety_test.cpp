// The project root and AGENTS.md checks, the guarded write and the project lock.

#include "application_agents_guidance/file_safety.hpp"

#include <gtest/gtest.h>

#include "application_agents_guidance/guidance_fixture.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::application_agents_guidance {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::write_file;
using velmora::testing::write_file_creating_parents;

using testing::error_of;

// Exercises the checks and the guarded write that stand between a command and AGENTS.md, on a
// minimal project in a temporary directory. A root is validated first, then the AGENTS.md path
// inside it. The content that was read is handed back to the write as the expected state, so that
// a change made in between is noticed. The project lock keeps two writers apart, with its files in
// a directory under TMPDIR. Members are declared in dependency order: dir, then base, root and the
// TMPDIR override.
class GuidanceFileSafety : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir;
  // The temporary directory may itself be reached through a link, and the expected paths below are
  // compared as resolved text.
  fs::path base = fs::canonical(dir.path());
  fs::path root = base / "project";
  velmora::testing::ScopedEnv tmpdir{"TMPDIR", base.c_str()};

  // This one file is what makes a directory count as a project root.
  void SetUp() override { write_file_creating_parents(root / "modules/configuration/product.properties", "x=1\n"); }
  static unsigned mode_of(const fs::path& path) {
    struct stat metadata {};
    EXPECT_EQ(::stat(path.c_str(), &metadata), 0) << path;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // results compare directly with values such as 0644.
    return metadata.st_mode & 07777;
  }
};

TEST_F(GuidanceFileSafety, ProjectRoot) {
  EXPECT_EQ(*validate_project_root(root), root);
  fs::create_symlink(base, base / "up");
  // A link higher up in the path is resolved and the real root comes back; only a root that is
  // itself a link is refused, as the next check shows.
  EXPECT_EQ(*validate_project_root(base / "up" / "project"), root);
  fs::create_symlink(root, base / "link");
  EXPECT_EQ(error_of(validate_project_root(base / "link")),
            fmt::format("Application guidance project `{}/link` must not be a symlink", base.string()));
  EXPECT_EQ(error_of(validate_project_root(root / "modules/configuration/product.properties")),
            fmt::format("Application guidance project `{}/modules/configuration/product.properties` must be a directory",
                        root.string()));
  EXPECT_EQ(error_of(validate_project_root(base / "none")),
            fmt::format("Application guidance project `{}/none` is invalid: No such file or directory (os error 2)",
                        base.string()));
  EXPECT_EQ(error_of(validate_project_root(base)),
            fmt::format("Application guidance project `{}` is missing modules/configuration/product.properties",
                        base.string()));
  // Here the marker path exists but is a directory, so the complaint is about its kind and not its
  // absence.
  fs::create_directories(base / "odd/modules/configuration/product.properties");
  EXPECT_EQ(error_of(validate_project_root(base / "odd")),
            fmt::format("Application guidance marker `{}/odd/modules/configuration/product.properties` must be a "
                        "regular file",
                        base.string()));
  // The home directory and "/" are too broad even as projects.
  velmora::testing::ScopedEnv home("HOME", root.c_str());
  // The same root passed at the top of this test; only HOME has changed since.
  EXPECT_EQ(error_of(validate_project_root(root)),
            fmt::format("Application guidance project `{}` is too broad", root.string()));
  EXPECT_EQ(error_of(validate_project_root("/")), "Application guidance project `/` is too broad");
}

TEST_F(GuidanceFileSafety, AgentsPathAndRead) {
  const fs::path agents = root / "AGENTS.md";
  EXPECT_TRUE(validate_agents_md_path(root, agents));
  // An absent file is a successful read holding an empty optional, which keeps it apart from a
  // read error. That is why the content below needs two dereferences.
  EXPECT_EQ(read_agents_file(agents)->has_value(), false);
  // The name is compared by case, so agents.md is refused even where the file system would treat
  // both names as one.
  EXPECT_EQ(error_of(validate_agents_md_path(root, root / "agents.md")),
            fmt::format("Application guidance AGENTS.md `{}/agents.md` is not the project-root AGENTS.md", root.string()));
  write_file(base / "elsewhere.md", "x");
  fs::create_symlink(base / "elsewhere.md", agents);
  EXPECT_EQ(error_of(validate_agents_md_path(root, agents)),
            fmt::format("Application guidance AGENTS.md `{}` must be a regular file", agents.string()));
  EXPECT_FALSE(read_agents_file(agents));  // never through a link
  fs::remove(agents);
  write_file(agents, "text é\n");
  EXPECT_EQ(**read_agents_file(agents), "text é\n");
  // The byte 0xff cannot occur in UTF-8. The read fails instead of substituting it, since a later
  // write would then lose the user's byte.
  write_file(agents, "bad \xff");
  EXPECT_EQ(error_of(read_agents_file(agents)), "io error: stream did not contain valid UTF-8");
  // The ".." step is collapsed before the path is made relative, so the result holds no detour.
  EXPECT_EQ(*relative_project_path(root, root / "modules/../modules/configuration/product.properties"),
            "modules/configuration/product.properties");
  EXPECT_EQ(error_of(relative_project_path(root, base / "elsewhere.md")),
            fmt::format("Application guidance path `{}/elsewhere.md` must live inside the project root", base.string()));
}

TEST_F(GuidanceFileSafety, WriteCreatesReplacesAndKeepsForeignEdits) {
  const fs::path agents = root / "AGENTS.md";
  // The umask is pinned so that the mode of a new file is predictable: 0666 without 022 gives
  // 0644. It is restored right after the write because it applies to the whole process.
  const mode_t old_mask = ::umask(022);
  // A leftover temporary of attempt 0 with our pid makes the creation use attempt 1.
  write_file(root / fmt::format(".AGENTS.md.{}.0.tmp", ::getpid()), "left over");
  // Passing nullopt says the caller saw no file, so this write may create one but not replace one.
  ASSERT_TRUE(write_agents_file(root, agents, std::nullopt, "one\n"));
  ::umask(old_mask);
  EXPECT_EQ(read_file(agents), "one\n");
  EXPECT_EQ(mode_of(agents), 0644u);
  // The leftover belongs to someone else and stays as it was, while the temporary used for this
  // write is gone afterwards.
  EXPECT_EQ(read_file(root / fmt::format(".AGENTS.md.{}.0.tmp", ::getpid())), "left over");
  EXPECT_FALSE(fs::exists(root / fmt::format(".AGENTS.md.{}.1.tmp", ::getpid())));

  // A rewrite keeps the file's mode.
  fs::permissions(agents, fs::perms::owner_read | fs::perms::owner_write);
  // The third argument is what the caller last read; the write goes ahead because the file still
  // holds exactly that.
  ASSERT_TRUE(write_agents_file(root, agents, std::string("one\n"), "two\n"));
  EXPECT_EQ(read_file(agents), "two\n");
  EXPECT_EQ(mode_of(agents), 0600u);

  // An editor's save between our read and our write is kept, and the write fails.
  write_file(agents, "the user's save\n", 0600);
  // The file no longer holds the expected "two\n", so replacing it would discard the user's save.
  EXPECT_NE(error_of(write_agents_file(root, agents, std::string("two\n"), "three\n")), "(ok)");
  EXPECT_EQ(read_file(agents), "the user's save\n");
  // A file that appeared while the command believed it absent is kept too.
  EXPECT_EQ(error_of(write_agents_file(root, agents, std::nullopt, "new\n")),
            fmt::format("Application guidance AGENTS.md `{}` was created by another program while it was being "
                        "written; its bytes were kept",
                        agents.string()));
  EXPECT_EQ(read_file(agents), "the user's save\n");
}

TEST_F(GuidanceFileSafety, LockDirectoryAndTimeout) {
  const fs::path directory = guidance_lock_directory();
  EXPECT_EQ(directory, base / fmt::format("velmora-application-agents-guidance-locks-{}", ::geteuid()));
  fs::create_directories(directory);
  // Starts the directory too open on purpose: acquiring the lock has to tighten 0755 to 0700.
  fs::permissions(directory, fs::perms(0755));
  auto held = ApplicationAgentsGuidanceFileLock::acquire(root.native());
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(held->path().parent_path(), directory);
  EXPECT_EQ(held->path().filename().string().size(), 64u + 5u);
  const fs::path lock_file = held->path();

  // A second writer, even in this process, waits about two seconds and gives up.
  const auto start = std::chrono::steady_clock::now();
  // The first lock is still held here, so this call has to run into its timeout.
  EXPECT_EQ(error_of(ApplicationAgentsGuidanceFileLock::acquire(root.native())),
            fmt::format("Application guidance timed out waiting for project lock `{}`", lock_file.string()));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits slightly under two seconds to allow for timer rounding, and the upper one
  // is wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Another project gets its own lock while the first is held, and its path does not have to
  // exist.
  EXPECT_TRUE(ApplicationAgentsGuidanceFileLock::acquire((base / "other").native()));
  { auto moved = std::move(*held); }
  // Moving handed the lock to an object that died at the end of its block, so the lock is free
  // although held is still in scope.
  EXPECT_TRUE(ApplicationAgentsGuidanceFileLock::acquire(root.native()));

  // A link in place of the lock file, and a directory of another user, refuse.
  fs::remove(lock_file);
  // The link's target does not exist; following it could create a file elsewhere, so the link
  // itself is refused.
  fs::create_symlink(base / "elsewhere", lock_file);
  EXPECT_EQ(error_of(ApplicationAgentsGuidanceFileLock::acquire(root.native())),
            fmt::format("Application guidance lock `{}` must be a regular non-symlink file", lock_file.string()));
  // Giving a directory to another user takes root rights, so other users skip this part. The bad
  // link is still in place, so an error about the directory shows that ownership is checked before
  // the lock file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of(ApplicationAgentsGuidanceFileLock::acquire(root.native())),
              fmt::format("Application guidance lock directory `{}` must be owned by the current user",
                          directory.string()));
  }
}

}  // namespace
}  // namespace velmora::application_agents_guidance
