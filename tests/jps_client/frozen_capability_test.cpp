/*
 * Checks that a resolved launch capability written beside the broker state can be read back only
 * by a fence of the same generation. The tests keep a launch through frozen_capability::keep, then
 * ask for_fence for it with matching, altered or damaged inputs. An empty result is the single
 * answer for every mismatch, so a caller cannot tell a missing record from a refused one.
 */
#include "jps_client/frozen_capability.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "jps_records/status_records.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

// A launch and a fence that agree on every identity they share, so a test can alter one value and
// know what caused the refusal. The members initialise in declaration order: paths needs root and
// home, and both directories must exist by then.
struct Kept {
  testing::TempDir dir;
  // The comma expression creates the directory before canonical() runs, because canonical() fails
  // on a path that does not exist.
  fs::path root = (fs::create_directories(dir / "project"), fs::canonical(dir / "project"));
  fs::path home = (fs::create_directories(dir / "home"), dir / "home");
  BrokerPaths paths = *broker_paths(root, home);
  ValidatedBuildMainLaunch launch;
  DurableBrokerFence fence;

  Kept() {
    launch.project_root = root;
    launch.product_build = "IU-243.1";
    launch.jdk_version = "17.0.9";
    launch.generation_fingerprint = std::string(64, 'a');
    launch.ide_home = "/ide/Contents";
    launch.java_executable = "/jdk/bin/java";
    launch.compile_server_root = root / ".idea/settings/system/compile-server";
    launch.builder_classpath = {"/ide/Contents/plugins/java/lib/jps-builders.jar", "/studio/lib/jps-studio.jar"};
    launch.reflection_opens = {"--add-opens=java.base/java.lang=ALL-UNNAMED"};
    // This must equal the digest inside the witness below; a record where the two differ is
    // refused when it is read.
    launch.capability_fingerprint = std::string(64, 'b');
    launch.capability_witness = dynamic_capability::CapabilityInputWitness{
        {"/project/.idea/settings/config/disabled_plugins.txt"}, {"/studio/lib/contribution.jar"}, std::string(64, 'b')};
    // The fence repeats the launch's identity but carries no classpath, reflection options or
    // witness. Those can come back only from the kept record.
    fence.project_root = root;
    fence.application_name = "Server";
    fence.product_build = launch.product_build;
    fence.capability_id = std::string(kTerminalCapability);
    fence.jdk_version = launch.jdk_version;
    fence.generation_fingerprint = launch.generation_fingerprint;
    fence.ide_home = launch.ide_home;
    fence.java_executable = launch.java_executable;
    fence.compile_server.path = launch.compile_server_root;
  }
};

TEST(FrozenCapabilityRecord, TheKeptCapabilityComesBackOnlyForTheFencesExactGeneration) {
  Kept kept;
  ASSERT_TRUE(frozen_capability::keep(kept.paths, kept.launch, "Server"));
  const fs::path record = frozen_capability::record_path(kept.paths);
  EXPECT_EQ(record.parent_path(), kept.paths.state_directory);
  struct stat written {};
  ASSERT_EQ(::stat(record.c_str(), &written), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // owner read and write.
  EXPECT_EQ(written.st_mode & 07777, 0600u);

  const auto frozen = frozen_capability::for_fence(kept.paths, kept.fence, "Server");
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->builder_classpath, kept.launch.builder_classpath);
  EXPECT_EQ(frozen->reflection_opens, kept.launch.reflection_opens);
  EXPECT_EQ(frozen->capability_fingerprint, kept.launch.capability_fingerprint);
  EXPECT_EQ(frozen->capability_witness, kept.launch.capability_witness);

  // Keeping the same capability again leaves the file as it is.
  ASSERT_TRUE(frozen_capability::keep(kept.paths, kept.launch, "Server"));
  struct stat again {};
  ASSERT_EQ(::stat(record.c_str(), &again), 0);
  // An equal inode shows that the file was not replaced by a new one, as writing a temporary file
  // and renaming it would do.
  EXPECT_EQ(again.st_ino, written.st_ino);

  // Any identity the fence names that differs, or another Application, gets nothing.
  const std::vector<std::pair<std::string, std::function<void(DurableBrokerFence&)>>> foreign = {
      {"application", [](DurableBrokerFence& f) { f.application_name = "Admin"; }},
      {"product build", [](DurableBrokerFence& f) { f.product_build = "IU-243.2"; }},
      {"capability", [](DurableBrokerFence& f) { f.capability_id = "another-abi"; }},
      {"jdk", [](DurableBrokerFence& f) { f.jdk_version = "21"; }},
      {"generation", [](DurableBrokerFence& f) { f.generation_fingerprint = std::string(64, 'c'); }},
      {"ide home", [](DurableBrokerFence& f) { f.ide_home = "/other-ide/Contents"; }},
      {"java", [](DurableBrokerFence& f) { f.java_executable = "/other-jdk/bin/java"; }},
      {"compile server", [](DurableBrokerFence& f) { f.compile_server.path = "/elsewhere/compile-server"; }},
  };
  for (const auto& [name, change] : foreign) {
    // Each case starts from a fresh copy, so exactly one identity differs at a time and changes do
    // not pile up.
    DurableBrokerFence fence = kept.fence;
    change(fence);
    // The altered fence's own application name is passed, so in the "application" case fence and
    // argument agree on "Admin" and only the kept record can cause the refusal.
    EXPECT_FALSE(frozen_capability::for_fence(kept.paths, fence, fence.application_name)) << name;
  }
  // The reverse of that case: the fence still says "Server" and only the argument differs.
  EXPECT_FALSE(frozen_capability::for_fence(kept.paths, kept.fence, "Admin"));
}

TEST(FrozenCapabilityRecord, ADamagedOrMissingRecordIsNoCapability) {
  Kept kept;
  // Nothing has been kept yet, so a missing record gives an empty result rather than an error.
  EXPECT_FALSE(frozen_capability::for_fence(kept.paths, kept.fence, "Server"));
  ASSERT_TRUE(frozen_capability::keep(kept.paths, kept.launch, "Server"));
  const fs::path record = frozen_capability::record_path(kept.paths);
  // Cutting the file in half imitates a partly written record.
  fs::resize_file(record, fs::file_size(record) / 2);
  EXPECT_FALSE(frozen_capability::for_fence(kept.paths, kept.fence, "Server"));
  // A capability whose fingerprint is not its witness's digest was never a resolved one.
  kept.launch.capability_fingerprint = std::string(64, 'd');
  // keep() accepts the mismatch of 'd' against the witness's 'b'; the check happens on reading.
  // The fence holds no capability fingerprint, so the refusal must come from the record itself.
  ASSERT_TRUE(frozen_capability::keep(kept.paths, kept.launch, "Server"));
  EXPECT_FALSE(frozen_capability::for_fence(kept.paths, kept.fence, "Server"));
  // A record another user could write is refused.
  kept.launch.capability_fingerprint = std::string(64, 'b');
  // The matching fingerprint is kept again first, so the refusal below comes from the added group
  // write bit and not from the earlier mismatch.
  ASSERT_TRUE(frozen_capability::keep(kept.paths, kept.launch, "Server"));
  fs::permissions(record, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(frozen_capability::for_fence(kept.paths, kept.fence, "Server"));
}

}  // namespace
}  // namespace velmora::headless_jps
