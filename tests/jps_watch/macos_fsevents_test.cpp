/*
 * Tests the checks that tie a project directory to one mounted volume before its event history is
 * relied on. The fixture builds a real project tree, so identity, link and inode checks run
 * against the live filesystem, while the mount, UUID and cursor rules are also fed literal values.
 * Discovery takes the project, server, state file and root lists together; the other tests call
 * single rules directly. Refusals are mostly compared by their full text, so a changed message
 * fails here as well as a changed decision.
 */
#include "jps_watch/macos_fsevents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jps_watch/macos_fsevents_mounts.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Success becomes an empty string, so a single equality check covers both an accepted input and
// the exact text of a refusal.
std::string error_of(const Status& status) { return status ? std::string() : status.error().text(); }

class VolumeIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project / ".idea/jps/server");
    fs::create_directories(project / "src");
  }
  // Declaration order matters: members initialize from top to bottom, `project` reads `dir` and
  // `server` reads `project`. Only the temporary directory is canonicalized, because `project`
  // does not exist until SetUp runs. Without that step a link above the temporary directory would
  // make the expected paths differ from resolved ones.
  TempDir dir;
  fs::path project = fs::canonical(dir.path()) / "project";
  fs::path server = project / ".idea/jps/server";
};

TEST_F(VolumeIdentityTest, DiscoversTheProjectVolume) {
  auto identity = VolumeIdentity::discover(project, server, server / "fs_state.dat", {project / "src"},
                                           {project / "out/production"}, {project / ".idea/misc.xml"});
  ASSERT_TRUE(identity) << identity.error().text();
  struct stat status {};
  ASSERT_EQ(::stat(project.c_str(), &status), 0);
  EXPECT_EQ(identity->volume_device, static_cast<std::int32_t>(status.st_dev));
  EXPECT_EQ(identity->project_ownership.path, project);
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(identity->volume_uuid.size(), 36u);
  EXPECT_TRUE(normalize_volume_uuid(identity->volume_uuid));
  // One history per broker process: a second discovery names the same UUID and the same identity.
  auto again = VolumeIdentity::discover(project, server, server / "fs_state.dat", {project / "src"}, {}, {});
  ASSERT_TRUE(again);
  // The second call passes no output or generation roots, so equality also shows that those lists
  // do not enter the identity.
  EXPECT_EQ(*again, *identity);

  // A source root has to exist. The output and generation paths of the first discovery were absent
  // too and were still accepted.
  auto missing_source = VolumeIdentity::discover(project, server, server / "fs_state.dat", {project / "gone"}, {}, {});
  ASSERT_FALSE(missing_source);
  EXPECT_TRUE(missing_source.error().text().starts_with("cannot inspect FSEvents source root `"))
      << missing_source.error().text();
  // The state file sits directly in the project here, outside `.idea/jps/server`, and that alone
  // is enough for a refusal.
  auto escaping = VolumeIdentity::discover(project, server, project / "fs_state.dat", {}, {}, {});
  EXPECT_EQ(escaping.error().text(), "FSEvents JPS fs_state path escapes the compile-server root");
}

TEST_F(VolumeIdentityTest, RealPathChainRefusesLinksAndEscapes) {
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", project / "linked");
  fs::create_directory_symlink(project / "src", project / "alias");
  write_file(project / "src/Existing.java", "");
  write_file(dir / "outside/x", "");
  struct Case {
    fs::path path;
    std::string error;
  };
  // An absent tail passes as long as its existing ancestors are real. A link as the last component
  // and a link higher up give different messages, and `alias` is refused although its target stays
  // inside the project. `src/../src` is refused for its spelling, even though it leads to a valid
  // directory.
  const std::vector<Case> cases = {
      {project / "src/not/yet", ""},
      {project / "alias", "FSEvents source root `" + (project / "alias").string() + "` has a symlinked path component"},
      {project / "alias/Existing.java", "FSEvents source root `" + (project / "alias/Existing.java").string() +
                                     "` resolves through a symlinked or escaping ancestor"},
      {project / "linked/x", "FSEvents source root `" + (project / "linked/x").string() +
                                 "` resolves through a symlinked or escaping ancestor"},
      {dir / "outside",
       "FSEvents source root `" + (dir / "outside").string() + "` escapes or is not normalized for the project"},
      {project / "src/../src",
       "FSEvents source root `" + (project / "src/../src").string() + "` escapes or is not normalized for the project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_real_path_chain(project, c.path, "source root")), c.error) << c.path;
  }
  // A generation input that does not exist yet passes on its real ancestor; a link does not.
  struct stat status {};
  ASSERT_EQ(::stat(project.c_str(), &status), 0);
  const auto device = static_cast<std::int32_t>(status.st_dev);
  EXPECT_TRUE(validate_generation_roots_on_volume(project, {project / ".idea/libraries/new.xml"}, device));
  // Adding one to the device number simulates another volume, so no second filesystem has to be
  // mounted.
  EXPECT_FALSE(validate_generation_roots_on_volume(project, {project / ".idea"}, device + 1));
}

TEST(HeadlessJpsVolumeMounts, NestedMountsAreThoseInsideOrAboveAWatchedRoot) {
  const std::vector<fs::path> inventory = {"/", "/home", "/home/u/p/out", "/proc"};
  // `/home` is the primary mount and `/home/u/p/out` is neither above nor below `src`, so this
  // root passes. The next two refusals cover a mount above the watched root and one inside it.
  EXPECT_TRUE(validate_no_nested_mounts_in({"/home/u/p/src"}, "/home", inventory));
  EXPECT_EQ(error_of(validate_no_nested_mounts_in({"/home/u/p/out/production"}, "/home", inventory)),
            "non-primary mount `/home/u/p/out` intersects FSEvents watched subtree `/home/u/p/out/production`");
  EXPECT_EQ(error_of(validate_no_nested_mounts_in({"/home/u/p"}, "/home", inventory)),
            "non-primary mount `/home/u/p/out` intersects FSEvents watched subtree `/home/u/p`");
  // The trailing slash is reported instead of the intersection that the same root without it
  // produces, so spelling is judged first.
  EXPECT_EQ(error_of(validate_no_nested_mounts_in({"/home/u/p/"}, "/home", inventory)),
            "FSEvents watched root `/home/u/p/` is not normalized");

  // The mount point is the fifth field, and mountinfo writes a space in it as octal `\040`, which
  // has to be decoded before paths are compared.
  auto parsed = mount_inventory::parse_mountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /mnt/with\\040space rw - tmpfs tmpfs rw\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<fs::path>{"/", "/mnt/with space"}));
  // No entries at all is an error, not a system without mounts. The last malformed input ends
  // after its fourth field, before any mount point.
  EXPECT_EQ(mount_inventory::parse_mountinfo("").error().text(), "empty mounted-filesystem inventory");
  EXPECT_EQ(mount_inventory::parse_mountinfo("1 2 0:1 / /a/../b rw\n").error().text(),
            "mounted-filesystem inventory contains a non-normalized path");
  EXPECT_EQ(mount_inventory::parse_mountinfo("1 2 0:1 /").error().text(),
            "mounted-filesystem inventory contains an unterminated path");
  auto live = mount_inventory::mounted_filesystem_points();
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_FALSE(live->empty());
}

TEST_F(VolumeIdentityTest, DeviceRelativePathFromTheMountOrThroughAFirmlink) {
  struct stat status {};
  ASSERT_EQ(::stat(project.c_str(), &status), 0);
  const auto device = static_cast<std::int32_t>(status.st_dev);
  // When the project is itself the mount point, the relative path is empty, which is a valid
  // result and not a failure.
  EXPECT_EQ(*derive_device_relative_project(project, project, device, status.st_ino), fs::path());
  EXPECT_EQ(*derive_device_relative_project(project, project.parent_path(), device, status.st_ino), "project");
  // A volume whose root reaches the project under its full path, as a firmlinked data volume does.
  const fs::path volume = dir / "volume";
  fs::create_directories(volume);
  // For a project at `/a/b/project`, `volume/a` becomes a link to `/a`, so `volume/a/b/project`
  // reaches the same inode and the answer is `a/b/project`. With the inode off by one, neither
  // route can be proven.
  const auto first = *project.relative_path().begin();
  fs::create_directory_symlink(fs::path("/") / first, volume / first);
  EXPECT_EQ(*derive_device_relative_project(project, volume, device, status.st_ino), project.relative_path());
  EXPECT_EQ(derive_device_relative_project(project, volume, device, status.st_ino + 1).error().text(),
            "cannot prove a device-relative FSEvents path for `" + project.string() + "` on `" + volume.string() + "`");
}

TEST(HeadlessJpsVolumeIdentity, UuidCursorAndEventIdRules) {
  EXPECT_EQ(*normalize_volume_uuid("0A1B2C3D-4E5F-6789-ABCD-EF0123456789"), "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  // In turn: surrounding braces, a digit where the first hyphen belongs, and a last group one
  // digit short.
  for (std::string_view bad : {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", "0a1b2c3d04e5f-6789-abcd-ef0123456789",
                               "0a1b2c3d-4e5f-6789-abcd-ef012345678"}) {
    EXPECT_EQ(normalize_volume_uuid(bad).error().text(), "FSEvents volume UUID is malformed") << bad;
  }
  // Zero and the "since now" sentinel name no recorded event, so neither can serve as a resume
  // point.
  for (std::uint64_t bad : {std::uint64_t{0}, kFSEventStreamEventIdSinceNow}) {
    EXPECT_EQ(clamp_time_query_cursor_to_processed_boundary(bad, 5, 1).error().text(),
              "FSEvents cursor sample is not a concrete durable event id");
  }
  // A sample of 3 is raised to the processed boundary 10, while a sample of 30 is already past it
  // and stays.
  EXPECT_EQ(*clamp_time_query_cursor_to_processed_boundary(3, 10, 7), 10u);
  EXPECT_EQ(*clamp_time_query_cursor_to_processed_boundary(30, 10, 7), 30u);
}

TEST_F(VolumeIdentityTest, BoundProjectRootMustKeepItsIdentity) {
  platform::UniqueFd held(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  struct stat status {};
  ASSERT_EQ(::fstat(held.get(), &status), 0);
  const auto device = static_cast<std::int32_t>(status.st_dev);
  EXPECT_TRUE(validate_bound_project_root(project, held.get(), status.st_dev, status.st_ino, device));
  EXPECT_EQ(error_of(validate_bound_project_root(project, held.get(), status.st_dev, status.st_ino, device + 1)),
            "FSEvents barrier project root is not fixed to its volume");
  // The descriptor follows the renamed directory while the path now names a new one. The old
  // directory still exists, so its inode cannot be reused and the mismatch is certain.
  fs::rename(project, dir / "moved");
  fs::create_directories(project);
  EXPECT_EQ(error_of(validate_bound_project_root(project, held.get(), status.st_dev, status.st_ino, device)),
            "FSEvents admission barrier project root identity changed");
}

}  // namespace
}  // namespace velmora::headless_jps
