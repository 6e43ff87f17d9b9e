/*
 * Tests the file that marks a broker shutdown as incomplete: it is created once, read back,
 * checked against its project, and removed by recovery or by the installation that wrote it. While
 * the file exists, the exclusion lease for the project is refused, which ties the marker tests to
 * the lease. Each test gets its own project and home directory, and the steps inside a test build
 * on the file left by the step before.
 */
#include "jps_state/shutdown_marker.hpp"

#include <gtest/gtest.h>

#include "jps_state/exclusion_lease.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  testing::TempDir dir;
  fs::path root;
  fs::path home;
  BrokerPaths paths;
  Fixture() {
    home = dir / "home";
    fs::create_directories(home);
    fs::create_directories(dir / "project");
    root = fs::canonical(dir / "project");
    // Creates the state directory as well, which the tests need before they can write files into
    // it.
    paths = *broker_paths(root, home);
  }
  // A marker that passes validation for this project. The values are positional, so they must
  // follow the field order of the struct. The two paths have to equal those in paths, and the
  // fingerprint is 64 hex digits, with upper case accepted.
  DurableBrokerShutdownMarker marker() const {
    return {std::string(kShutdownMarkerSchema),
            root,
            "App",
            std::string(64, 'F'),
            {42, "boot:42"},
            paths.fence_path,
            paths.checkpoint_path};
  }
};

TEST(HeadlessJpsShutdownMarker, WrittenCreateOnlyRecoveredOnceAndGuardsTheLease) {
  Fixture f;
  // False is a success: there was no marker to recover. Recovery answers true once, when it
  // removes one, and false again afterwards.
  EXPECT_FALSE(*recover_incomplete_broker_shutdown_marker(f.paths, f.root));
  const auto written = write_durable_broker_shutdown_marker(f.marker(), f.paths, f.root);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_FALSE(write_durable_broker_shutdown_marker(f.marker(), f.paths, f.root));  // never overwritten
  const auto read = read_durable_broker_shutdown_marker(f.paths, f.root);
  ASSERT_TRUE(read && *read) << read.error().text();
  EXPECT_EQ((*read)->marker, f.marker());
  EXPECT_EQ((*read)->file.bytes, written->bytes);

  // An intact marker blocks the lease until recovery has removed it. The same call succeeds at the
  // end of this test.
  EXPECT_EQ(acquire_headless_jps_exclusion_lease(f.root, f.home).error().text(),
            "recovery_pending: incomplete headless JPS shutdown marker still guards the restart checkpoint");
  EXPECT_TRUE(*recover_incomplete_broker_shutdown_marker(f.paths, f.root));
  EXPECT_FALSE(fs::exists(f.paths.shutdown_marker_path));
  EXPECT_FALSE(*recover_incomplete_broker_shutdown_marker(f.paths, f.root));
  EXPECT_TRUE(acquire_headless_jps_exclusion_lease(f.root, f.home));
}

TEST(HeadlessJpsShutdownMarker, ReplacedFileIsNotRemovedAndBadMarkersAreRefused) {
  Fixture f;
  const auto written = write_durable_broker_shutdown_marker(f.marker(), f.paths, f.root);
  ASSERT_TRUE(written);
  // Same bytes, new inode: the removal refuses and the newer file stays.
  testing::write_file(f.paths.state_directory / "new", written->bytes, 0600);
  // Both files exist until the rename, so their inodes differ although their bytes are equal.
  // Comparing content alone would delete the newer file.
  fs::rename(f.paths.state_directory / "new", f.paths.shutdown_marker_path);
  EXPECT_FALSE(remove_durable_broker_shutdown_marker(f.paths, *written));
  EXPECT_TRUE(fs::exists(f.paths.shutdown_marker_path));

  using Edit = void (*)(DurableBrokerShutdownMarker&);
  // Each edit breaks one rule: 63 digits, 64 characters with a g among them, a blank name, a tab,
  // the control character U+0085, and a checkpoint path of another place. All share one message.
  const Edit unbound[] = {
      [](DurableBrokerShutdownMarker& m) { m.generation_fingerprint = std::string(63, 'a'); },
      [](DurableBrokerShutdownMarker& m) { m.generation_fingerprint = std::string(63, 'a').append(1, 'g'); },
      [](DurableBrokerShutdownMarker& m) { m.application_name = "   "; },
      [](DurableBrokerShutdownMarker& m) { m.application_name = "A\tB"; },
      [](DurableBrokerShutdownMarker& m) { m.application_name = "A\xc2\x85"; },
      [](DurableBrokerShutdownMarker& m) { m.checkpoint_path = "/elsewhere"; },
  };
  for (const Edit edit : unbound) {
    DurableBrokerShutdownMarker m = f.marker();
    edit(m);
    EXPECT_EQ(validate_durable_broker_shutdown_marker(m, f.paths, f.root).error().text(),
              "durable broker shutdown marker is not bound to this project generation");
  }
  DurableBrokerShutdownMarker long_name = f.marker();
  // A name of 256 characters is still accepted.
  long_name.application_name = std::string(256, 'n');
  EXPECT_TRUE(validate_durable_broker_shutdown_marker(long_name, f.paths, f.root));

  fs::remove(f.paths.shutdown_marker_path);
  std::string extra = written->bytes;
  // Position 1 is just after the opening brace, so the text remains valid JSON with one unknown
  // field. That field alone makes the marker malformed.
  extra.insert(1, R"("later":1,)");
  testing::write_file(f.paths.shutdown_marker_path, extra, 0600);
  const auto malformed = read_durable_broker_shutdown_marker(f.paths, f.root);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("durable broker shutdown marker is malformed: "));
  // A marker that cannot be read blocks the lease too, with a different text from an intact one.
  EXPECT_TRUE(acquire_headless_jps_exclusion_lease(f.root, f.home)
                  .error()
                  .text()
                  .starts_with("recovery_pending: durable headless JPS shutdown marker cannot be verified: "));
}

TEST(HeadlessJpsShutdownMarker, AnInstallationWritesOnceAndRemovesOnlyItsOwnFile) {
  Fixture f;
  DurableBrokerFence fence = testing::stopping_broker_fence(f.root);
  // The broker is set here so that the test can show the installed marker takes it from the fence.
  fence.broker = {42, "boot:42"};
  auto handle = *DurableBrokerFenceHandle::create(f.paths.fence_path, fence);
  ShutdownMarkerInstallation installation(f.paths, f.root);
  // Clearing needs the bytes kept by a successful install, so calling it first is an error.
  EXPECT_EQ(installation.clear().error().text(), "durable broker shutdown marker bytes are unavailable");
  ASSERT_TRUE(installation.install(*handle));
  EXPECT_EQ((*read_durable_broker_shutdown_marker(f.paths, f.root))->marker.broker, fence.broker);
  // The first file is still in place, and a second install through the same object is refused.
  EXPECT_EQ(installation.install(*handle).error().text(), "durable broker shutdown marker is already installed");
  ASSERT_TRUE(installation.clear());
  EXPECT_FALSE(fs::exists(f.paths.shutdown_marker_path));

  // The marker was cleared above, so this refusal comes from the root, which is not the one
  // recorded in the fence.
  ShutdownMarkerInstallation elsewhere(f.paths, f.dir / "other");
  EXPECT_EQ(elsewhere.install(*handle).error().text(), "durable broker shutdown marker project identity changed");
}

}  // namespace
}  // namespace velmora::headless_jps
