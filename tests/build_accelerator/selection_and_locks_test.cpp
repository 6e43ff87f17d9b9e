/*
 * Checks how a requested application name and IDE bundle become a validated selection, and how the
 * project locks behave on disk. SelectionProject supplies a throwaway project, bundle and home,
 * and its context places the locks under that home. The lock test is one sequence whose steps
 * depend on each other: it looks for locks when there are none, takes one, waits in vain for it,
 * exchanges it for another, and finally alters the file's permissions. The path test is purely
 * textual and touches no files.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "build_accelerator/fence.hpp"
#include "build_accelerator/locks.hpp"
#include "build_accelerator/selection.hpp"
#include "support/build_project_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::build_accelerator {
namespace {

namespace fs = std::filesystem;

// `dir` must stay the first member, because the initialisers of the others build on it and members
// are initialised in declaration order.
struct SelectionProject {
  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path root = fs::canonical(testing::write_build_project(dir / "project"));
  fs::path app = dir / "IDEA.app";
  SelectionProject() {
    fs::create_directory(home);
    // An empty JSON object is enough for the selection to be accepted below.
    testing::write_file_creating_parents(app / "Contents/Resources/product-info.json", "{}");
  }
  BuildAcceleratorContext context() const { return *resolve_context(root, home); }
};

TEST(BuildAcceleratorSelection, TheExactApplicationAndBundleOrTheirRefusals) {
  const SelectionProject project;
  fs::create_directory_symlink(project.app, project.dir / "Link.app");
  // The padded name and the symlinked bundle are both accepted, but the result holds the trimmed
  // name and the canonical paths, not the input.
  auto selected = validate_build_accelerator_selection(project.root, "  Server ", project.dir / "Link.app");
  ASSERT_TRUE(selected) << selected.error().text();
  EXPECT_EQ(selected->application_name, "Server");
  EXPECT_EQ(selected->app_path, fs::canonical(project.app));
  EXPECT_EQ(selected->ide_home, fs::canonical(project.app / "Contents"));

  const auto refusal = [&](std::string_view name, const fs::path& app) {
    auto result = validate_build_accelerator_selection(project.root, name, app);
    return result ? std::string("ok") : result.error().text();
  };
  const std::string inexact = "Build Accelerator requires an exact selected IntelliJ Application";
  // Empty, blank, 257 characters long, and with a tab inside: each fails with the same message,
  // although the bundle is valid.
  for (const std::string& name : {std::string(), std::string("   "), std::string(257, 'a'), std::string("Ser\tver")}) {
    EXPECT_EQ(refusal(name, project.app), inexact);
  }
  const std::string bad_path = "Build Accelerator requires the exact selected IntelliJ `.app` path";
  // A relative path is refused even though its suffix is right; the directory below has an
  // absolute path but an upper-case suffix.
  EXPECT_EQ(refusal("Server", "IDEA.app"), bad_path);
  fs::create_directory(project.dir / "IDEA.APP");
  EXPECT_EQ(refusal("Server", project.dir / "IDEA.APP"), bad_path);
  fs::create_directories(project.dir / "Bare.app");
  // Without a Contents entry the failure comes from the file system, so only the start of its
  // message is compared.
  EXPECT_EQ(refusal("Server", project.dir / "Bare.app").rfind("io error", 0), 0u);
  testing::write_file_creating_parents(project.dir / "File.app/Contents", "x");
  EXPECT_EQ(refusal("Server", project.dir / "File.app"),
            "Build Accelerator selected IntelliJ application has no Contents directory");
  // The bundle itself may be reached through a link, as above, but product-info.json may not be
  // one, even when its target is a regular file.
  fs::create_directories(project.dir / "Linked.app/Contents/Resources");
  fs::create_symlink(project.app / "Contents/Resources/product-info.json",
                     project.dir / "Linked.app/Contents/Resources/product-info.json");
  EXPECT_EQ(refusal("Server", project.dir / "Linked.app"),
            "Build Accelerator selected IntelliJ application has no regular product-info.json");
  // The name is well formed and the bundle is the one accepted with `Server`, so it is the name
  // that is refused.
  EXPECT_NE(refusal("Other", project.app), "ok");
}

TEST(BuildAcceleratorLocks, ExistingLocksAreOpenedWithoutCreatingAndBusyWaitsAreBounded) {
  const SelectionProject project;
  const BuildAcceleratorContext context = project.context();
  const fs::path locks = project.home / ".velmora/velmora-build-accelerator-locks";
  // The result has two levels: the call succeeds, and the lock inside it is empty because no lock
  // file exists.
  auto none = BuildAcceleratorLock::open_existing_named(context, "lock");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  auto existing = BuildAcceleratorLock::acquire_existing(context);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(*existing);
  ASSERT_TRUE(validate_build_accelerator_lease_plan(project.root, project.home));
  // Neither the two attempts to open existing locks nor the plan check may leave a directory
  // behind.
  EXPECT_FALSE(fs::exists(project.home / ".velmora"));

  // Creates the lock file and keeps it locked while `held` is alive, so the next attempt has to
  // wait even within this process.
  auto held = BuildAcceleratorLock::acquire_named(context, "lock");
  ASSERT_TRUE(held) << held.error().text();
  const auto start = std::chrono::steady_clock::now();
  // The deadline is a point in time, not a duration.
  auto busy = BuildAcceleratorLock::acquire_named_before(context, "lock", start + std::chrono::milliseconds(200));
  ASSERT_FALSE(busy);
  // The figure in the message does not follow the deadline: a wait of 200 ms still reads 210 s.
  EXPECT_EQ(busy.error().text(), "Build Accelerator project lock `" + (locks / (context.project_id + ".lock")).string() +
                                     "` stayed busy for 210 s");
  // Only the lower limit is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // The right side runs first, so `operation.lock` is taken while `lock` is still held. The
  // assignment then replaces the old lock, which leaves it free for acquire_existing.
  held = BuildAcceleratorLock::acquire_named(context, "operation.lock");
  auto reopened = BuildAcceleratorLock::acquire_existing(context);
  // Both levels must be set. The message asks for error() only when the call itself failed, not
  // when it succeeded without a lock.
  ASSERT_TRUE(reopened && *reopened) << (reopened ? "" : reopened.error().text());

  // A lock file made by hand with other permissions is refused by the plan check too.
  fs::permissions(locks / (context.project_id + ".lock"), fs::perms::owner_read | fs::perms::owner_write |
                                                              fs::perms::group_read);
  // The file now has mode 0640. The same check passed earlier, when there was no lock file.
  auto plan = validate_build_accelerator_lease_plan(project.root, project.home);
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().text().find("must be unchanged, single-linked"), std::string::npos);
}

// The paths need not exist. Dot components are refused, not resolved. The length counts the
// leading slash: 32768 bytes in total pass, 32769 do not.
TEST(BuildAcceleratorLocks, StructurallySafeAbsolutePaths) {
  EXPECT_TRUE(structurally_safe_absolute_path("/a/b"));
  EXPECT_TRUE(structurally_safe_absolute_path("/"));
  EXPECT_FALSE(structurally_safe_absolute_path("a/b"));
  EXPECT_FALSE(structurally_safe_absolute_path(""));
  EXPECT_FALSE(structurally_safe_absolute_path("/a/../b"));
  EXPECT_FALSE(structurally_safe_absolute_path("/a/./b"));
  EXPECT_FALSE(structurally_safe_absolute_path("/" + std::string(32768, 'a')));
  EXPECT_TRUE(structurally_safe_absolute_path("/" + std::string(32767, 'a')));
}

}  // namespace
}  // namespace velmora::build_accelerator
