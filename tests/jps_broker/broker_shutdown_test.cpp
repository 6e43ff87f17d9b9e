/*
 * Checks what commit_broker_shutdown leaves on disk when a broker ends. EndingBroker makes a real
 * socket, token and fence, and its commit wraps the snapshot, the cleanup and the fence for one
 * call. With no error everything goes; a settlement error or a failing cleanup keeps the fence,
 * together with the shutdown marker if that could be installed. The cleanup knows the socket and
 * token by file identity and not just by name, so it has to be built after both exist.
 */
#include "jps_broker/broker_shutdown.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;

void bind_socket(const fs::path& path) {
  // The descriptor closes on return, but the bound name stays on disk. Nothing listens on it, and
  // these tests need only the file.
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = *platform::unix_socket_address(path);
  if (::bind(socket.get(), address.get(), address.length) != 0) throw std::runtime_error("cannot bind");
}

// A stopping broker's artifacts on disk: socket, token and fence, as its start-up made them.
struct EndingBroker {
  testing::TempDir dir;
  fs::path root;
  BrokerPaths paths;
  std::shared_ptr<DurableBrokerFenceHandle> fence;
  SourceSnapshot snapshot;
  std::unique_ptr<BrokerCleanup> cleanup;

  // `foreign_cleanup`: the cleanup names another project root than the fence.
  explicit EndingBroker(bool foreign_cleanup = false) {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "project");
    // One canonical spelling of the root goes into the paths, the fence and the default cleanup,
    // which must agree on the project.
    root = fs::canonical(dir / "project");
    paths = *broker_paths(root, dir / "home");
    if (!ensure_private_directory(paths.state_directory)) throw std::runtime_error("state directory");
    bind_socket(paths.socket_path);
    if (!write_broker_token(paths)) throw std::runtime_error("token");
    DurableBrokerFence record = testing::broker_fence_with_real_ownership(root);
    record.application_name = "Server";
    record.broker_socket.path = paths.socket_path;
    fence = *DurableBrokerFenceHandle::create(paths.fence_path, record);
    // Gives the snapshot a watcher, so that a clean stop has one to release.
    snapshot.bind_watcher(SourceWatcherBackend::Portable);
    cleanup = make_cleanup(foreign_cleanup ? dir.path() : root);
  }
  std::unique_ptr<BrokerCleanup> make_cleanup(const fs::path& project_root) const {
    // Both identities are read from disk at this moment; a file that later takes the same name
    // will not match them.
    return std::make_unique<BrokerCleanup>(paths, project_root, *private_path_identity(paths.socket_path, "socket"),
                                           *private_path_identity(paths.token_path, "token"));
  }
  Status commit(std::optional<std::string> settlement_error, bool preserve) {
    LiveBrokerShutdownCommit live(snapshot, *cleanup, fence);
    return commit_broker_shutdown(live, std::move(settlement_error), preserve);
  }
  bool exists(const fs::path& path) const { return fs::exists(fs::symlink_status(path)); }
};

// Success becomes an empty string, so a failed comparison prints the error text itself.
std::string failure(const Status& status) { return status ? "" : status.error().text(); }

TEST(HeadlessJpsBrokerShutdown, ACleanStopLeavesNothingBehind) {
  EndingBroker b;
  EXPECT_EQ(failure(b.commit(std::nullopt, true)), "");
  for (const fs::path& gone :
       {b.paths.socket_path, b.paths.token_path, b.paths.fence_path, b.paths.shutdown_marker_path})
    EXPECT_FALSE(b.exists(gone)) << gone;
  // The commit has already taken the watcher bound by the fixture, so none is left to hand out.
  EXPECT_FALSE(b.snapshot.take_watcher());
}

TEST(HeadlessJpsBrokerShutdown, ASettlementErrorKeepsTheMarkerAndTheFence) {
  EndingBroker b;
  const std::string text = failure(b.commit("BuildMain did not settle", true));
  EXPECT_EQ(text, "BuildMain did not settle");
  EXPECT_FALSE(b.exists(b.paths.socket_path));
  EXPECT_FALSE(b.exists(b.paths.token_path));
  EXPECT_TRUE(b.exists(b.paths.fence_path));
  const auto marker = read_durable_broker_shutdown_marker(b.paths, b.root);
  // The first test is that the read succeeded, the second that it found a marker.
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ((*marker)->marker.application_name, "Server");
  EXPECT_EQ((*marker)->marker.fence_path, b.paths.fence_path);
  // The marker is written in a compact form, without a single space.
  EXPECT_EQ(testing::read_file(b.paths.shutdown_marker_path).find(' '), std::string::npos);
}

TEST(HeadlessJpsBrokerShutdown, AReplacedSocketIsNeverRemoved) {
  EndingBroker b;
  // Another broker's socket under the same name (the old one kept aside, so that the new one
  // cannot reuse its inode).
  fs::rename(b.paths.socket_path, b.paths.socket_path.string() + ".old");
  bind_socket(b.paths.socket_path);
  const std::string text = failure(b.commit(std::nullopt, false));
  // Two failures are joined here: the exact removal fails first, then the cleanup tried after that
  // failure meets the same foreign socket.
  EXPECT_TRUE(text.starts_with("cannot remove exact settled broker socket/token identities: ")) << text;
  EXPECT_NE(text.find("; cannot settle broker socket/token cleanup after shutdown failure: "), std::string::npos)
      << text;
  EXPECT_TRUE(b.exists(b.paths.socket_path));
  EXPECT_TRUE(b.exists(b.paths.fence_path));
  EXPECT_TRUE(b.exists(b.paths.shutdown_marker_path));
  // The token stays too: the socket's failure ends that cleanup, and so does the drop's.
  b.cleanup.reset();
  EXPECT_TRUE(b.exists(b.paths.token_path));
  // The cleanup removed neither socket, so the test takes both away itself.
  fs::remove(b.paths.socket_path.string() + ".old");
  fs::remove(b.paths.socket_path);
}

TEST(HeadlessJpsBrokerShutdown, AMarkerThatCannotBeInstalledFailsTheCommit) {
  {
    // The cleanup is given the temporary directory while the fence names its `project`
    // subdirectory, so the marker is refused. The socket and token are still removed, and the
    // fence stays as the remaining record.
    EndingBroker b(/*foreign_cleanup=*/true);
    const std::string text = failure(b.commit(std::nullopt, true));
    EXPECT_EQ(text, "cannot install durable shutdown marker: durable broker shutdown marker project identity changed");
    EXPECT_FALSE(b.exists(b.paths.shutdown_marker_path));
    EXPECT_FALSE(b.exists(b.paths.socket_path));
    EXPECT_FALSE(b.exists(b.paths.token_path));
    EXPECT_TRUE(b.exists(b.paths.fence_path));
  }
  {
    EndingBroker b;
    // Installing is not repeatable: the first call succeeds and the second, with the same fence,
    // is an error.
    ASSERT_TRUE(b.cleanup->install_shutdown_marker(*b.fence));
    EXPECT_EQ(failure(b.cleanup->install_shutdown_marker(*b.fence)),
              "durable broker shutdown marker is already installed");
  }
}

TEST(HeadlessJpsBrokerShutdown, ADroppedCleanupRemovesOnlySocketAndToken) {
  EndingBroker b;
  // Destroying the cleanup without a commit removes the two files it holds identities for. The
  // fence needs a successful commit to go.
  b.cleanup.reset();
  EXPECT_FALSE(b.exists(b.paths.socket_path));
  EXPECT_FALSE(b.exists(b.paths.token_path));
  EXPECT_TRUE(b.exists(b.paths.fence_path));
}

}  // namespace
}  // namespace velmora::headless_jps
