#include "jar/jar_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jar/jar_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::jar {
namespace {

using velmora::testing::TempDir;
using namespace std::chrono_literals;

std::string failure(const std::filesystem::path& lock, std::chrono::milliseconds wait = 100ms) {
  const auto held = acquire_fast_server_mode_lock(lock, "Fast Server Mode lock", wait);
  return held ? "acquired" : held.error().text();
}

TEST(JarLock, SiblingNames) {
  EXPECT_EQ(fast_server_mode_sibling_path("/r/pc-10.2.3.jar", "lock").value(),
            "/r/pc-10.2.3.jar.velmora-fast-server-mode.lock");
  EXPECT_EQ(legacy_fast_server_mode_sibling_path("/r/pc-10.2.3.jar", "original").value(),
            "/r/pc-10.2.3.jar.pellbrook-fast-server-mode.original");
  EXPECT_EQ(fast_server_mode_sibling_path(std::string("/r/pc\xFF.jar"), "lock").error().text(),
            "cannot derive Fast Server Mode lock path for `/r/pc\xFF.jar`");
  EXPECT_EQ(legacy_fast_server_mode_sibling_path("/", "lock").error().text(),
            "cannot derive legacy Fast Server Mode lock path for `/`");
}

TEST(JarLock, ExcludesASecondHolderAndGivesUpWithinItsBound) {
  const TempDir dir;
  const auto lock = dir / "pc.jar.velmora-fast-server-mode.lock";
  auto first = acquire_fast_server_mode_lock(lock, "Fast Server Mode lock");
  ASSERT_TRUE(first) << first.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(first->revalidate());
  // A second open description in this process and another process are both excluded.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(lock, 300ms),
            "Fast Server Mode lock `" + lock.string() + "` is held by another process; gave up after 0.3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(testing::run_tool("flock -n " + testing::quoted(lock) + " true").status, 1);
  first = VelmoraError::message("released");
  EXPECT_EQ(failure(lock), "acquired");
  // Held by another process for a moment: the retry outlasts it.
  const auto holder = testing::run_tool("(flock " + testing::quoted(lock) + " sleep 0.5 &) ; sleep 0.1");
  ASSERT_EQ(holder.status, 0) << holder.output;
  EXPECT_EQ(failure(lock, 3000ms), "acquired");
}

TEST(JarLock, RefusesLinksForeignFilesAndUnnormalisedPaths) {
  const TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "real/sub");
  EXPECT_EQ(failure(dir / "link/x.lock"),
            "Fast Server Mode lock parent `" + (dir / "link").string() + "` must be a real directory");
  EXPECT_EQ(failure(dir / "link/sub/x.lock"), "Fast Server Mode lock path contains a symlink or non-directory "
                                              "component: `" + (dir / "link/sub").string() + "`");
  EXPECT_FALSE(std::filesystem::exists(dir / "real/x.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "real/sub/x.lock"));
  EXPECT_EQ(failure(dir / "real/../x.lock"), "Fast Server Mode lock directory must be a normalized absolute path: `" +
                                                 (dir / "real/..").string() + "`");
  velmora::testing::write_file(dir / "real/target", "");
  std::filesystem::create_symlink(dir / "real/target", dir / "real/linked.lock");
  EXPECT_EQ(failure(dir / "real/linked.lock"), "Fast Server Mode lock path contains a symlink or non-directory "
                                               "component: `" + (dir / "real/linked.lock").string() + "`");
  velmora::testing::write_file(dir / "real/twice.lock", "");
  std::filesystem::create_hard_link(dir / "real/twice.lock", dir / "real/second");
  EXPECT_EQ(failure(dir / "real/twice.lock"), "Fast Server Mode lock `" + (dir / "real/twice.lock").string() +
                                                  "` must be a current-user-owned, single-linked regular file");
  velmora::testing::write_file(dir / "real/foreign.lock", "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "real/foreign.lock").c_str(), 65534, 65534), 0);
    EXPECT_EQ(failure(dir / "real/foreign.lock"), "Fast Server Mode lock `" + (dir / "real/foreign.lock").string() +
                                                      "` must be a current-user-owned, single-linked regular file");
  }
  EXPECT_EQ(failure("x.lock"), "cannot acquire Fast Server Mode lock `x.lock` without a parent directory");
}

}  // namespace
}  // namespace velmora::jar
