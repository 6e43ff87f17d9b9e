/*
 * Checks the steps by which a broker takes over a project: trimming the application name, taking
 * the lock, settling a predecessor's remains, and publishing the socket and token. Each step is
 * called directly on a StartupFixture, and its effect is read back from disk. Competing and dead
 * brokers are real processes, forked or reaped by the test, because a held lock, a skipped cleanup
 * and a vanished process identity all depend on one. Settling retires a dead broker's fence, while
 * leftover sockets and tokens are replaced by the next publish.
 */
#include "jps_broker/broker_startup.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "jps_state/broker_token.hpp"
#include "jps_state/fence_file.hpp"
#include "jps_state/path_ownership.hpp"
#include "platform/process_instance_id.hpp"
#include "platform/unix_socket_address.hpp"
#include "process_scan/verified_signal.hpp"
#include "support/broker_fence_fixture.hpp"
#include "support/build_project_fixture.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

struct StartupFixture {
  testing::TempDir dir;
  fs::path root;
  BrokerPaths paths;
  // Processes are examined for real, while the path callback reports success and does nothing.
  StaleRecoveryServices services{process_scan::verified_process_binder(), [](const fs::path&) { return ok(); }};
  StartupFixture() {
    fs::create_directories(dir / "home");
    root = fs::canonical(testing::write_build_project(dir / "project"));
    paths = *broker_paths(root, dir / "home");
  }
  // Every entry of the state directory and the project's socket with its identity, size and mode
  // (the socket directory is the user's, shared with every other project).
  std::map<fs::path, std::array<std::uintmax_t, 3>> disk() const {
    std::map<fs::path, std::array<std::uintmax_t, 3>> entries;
    std::vector<fs::path> seen = {paths.socket_path};
    for (const auto& entry : fs::recursive_directory_iterator(paths.state_directory)) seen.push_back(entry.path());
    for (const fs::path& path : seen) {
      struct stat st {};
      // A missing path gets no entry, so a file that was removed or added makes two snapshots
      // differ.
      if (::lstat(path.c_str(), &st) != 0) continue;
      // The inode reveals a file replaced by one of the same size and mode.
      entries[path] = {static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size), st.st_mode};
    }
    return entries;
  }
};

bool connects(const fs::path& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = platform::unix_socket_address(socket_path);
  // A socket file alone is not enough: connecting fails unless some process is listening behind
  // it.
  return address && ::connect(fd.get(), address->get(), address->length) == 0;
}

TEST(HeadlessJpsBrokerStartup, ApplicationNameIsTrimmedAndBounded) {
  const struct {
    std::string given;
    // An empty value means the name must be refused.
    std::optional<std::string> served;
  } rows[] = {
      {"  Server \n", "Server"},
      {std::string(256, 'a'), std::string(256, 'a')},
      {" " + std::string(257, 'a') + " ", std::nullopt},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {"Ser\tver", std::nullopt},
      {"Ser\x7fver", std::nullopt},
      {"Ser\xc2\x85ver", std::nullopt},  // U+0085
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
  };
  // The padded row leaves 257 characters after trimming and is refused, while exactly 256 pass.
  // Blank names and control characters inside the name are refused too. U+0085 and the accented
  // letter each take two bytes in UTF-8, yet only the first is refused, so being outside ASCII is
  // no ground by itself.
  for (const auto& row : rows) {
    const auto got = trimmed_broker_application_name(row.given);
    if (row.served) {
      ASSERT_TRUE(got) << row.given;
      EXPECT_EQ(*got, *row.served);
    } else {
      ASSERT_FALSE(got) << row.given;
      EXPECT_EQ(got.error().text(), kBrokerApplicationInvalid);
    }
  }
}

TEST(HeadlessJpsBrokerStartup, ASecondBrokerIsRefusedByTheLockAndChangesNothing) {
  StartupFixture f;
  auto first = acquire_broker_lock(f.paths);
  ASSERT_TRUE(first) << first.error().text();
  auto endpoint = publish_broker_endpoint(f.paths, f.root);
  ASSERT_TRUE(endpoint) << endpoint.error().text();
  const auto before = f.disk();

  // Another process, as a second broker would be.
  const pid_t second = ::fork();
  // Exit code 7 means refused with the expected text, and 1 anything else. The child leaves
  // through _exit so that its copies of the endpoint and the temporary directory run no
  // destructors, which would delete the parent's files.
  if (second == 0) {
    const auto lock = acquire_broker_lock(f.paths);
    ::_exit(!lock && lock.error().text() == kBrokerLockBlocked ? 7 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  // The holder's own process is refused as well, so the lock cannot be taken twice even by its
  // owner.
  const auto refused = acquire_broker_lock(f.paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBrokerLockBlocked);
  // Neither refused attempt created, replaced or resized anything, and the first broker's token is
  // still the one on disk.
  EXPECT_EQ(f.disk(), before);
  EXPECT_EQ(*read_broker_token(f.paths), endpoint->token);

  // Dropping the handle releases the lock, and the next attempt succeeds at once.
  first->reset();
  EXPECT_TRUE(acquire_broker_lock(f.paths));
}

TEST(HeadlessJpsBrokerStartup, EndpointIsAnOwnerOnlySocketAndTokenRemovedWithTheBroker) {
  StartupFixture f;
  {
    auto endpoint = publish_broker_endpoint(f.paths, f.root);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    struct stat st {};
    ASSERT_EQ(::lstat(f.paths.socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask removes the file type and keeps the permission and special bits, so the mode must
    // be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(endpoint->socket.inode, st.st_ino);
    EXPECT_EQ(*read_broker_token(f.paths), endpoint->token);
    EXPECT_TRUE(connects(f.paths.socket_path));
  }
  // The endpoint went out of scope with the block, and its cleanup took both files along.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.paths.socket_path)));
  EXPECT_FALSE(fs::exists(f.paths.token_path));
}

TEST(HeadlessJpsBrokerStartup, AStaleOwnedSocketIsReplacedAndAnythingElseRefused) {
  StartupFixture f;
  {
    // A dead broker's socket: bound, 0600, nobody listening any more.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = platform::unix_socket_address(f.paths.socket_path);
    ASSERT_EQ(::bind(stale.get(), address->get(), address->length), 0);
    // bind gives the file a mode that depends on the umask, so the owner-only mode is set
    // explicitly.
    ASSERT_EQ(::chmod(f.paths.socket_path.c_str(), 0600), 0);
  }
  struct stat old {};
  ::lstat(f.paths.socket_path.c_str(), &old);
  {
    auto endpoint = publish_broker_endpoint(f.paths, f.root);
    ASSERT_TRUE(endpoint) << endpoint.error().text();
    // Connecting works only with a live listener, which shows that the dead socket was replaced
    // and not just accepted.
    EXPECT_TRUE(connects(f.paths.socket_path));
  }

  // The right mode does not help a file of the wrong type. The endpoint above has already removed
  // its socket, so the name is free for this file.
  testing::write_file(f.paths.socket_path, "not a socket", 0600);
  const auto refused = publish_broker_endpoint(f.paths, f.root);
  ASSERT_FALSE(refused);
  // A refusal leaves the foreign file as it was and stops before a token is written.
  EXPECT_TRUE(fs::is_regular_file(f.paths.socket_path));
  EXPECT_FALSE(fs::exists(f.paths.token_path));
}

TEST(HeadlessJpsBrokerStartup, OnlyAPredecessorThatLeftNothingKeepsTheCheckpoint) {
  StartupFixture f;
  auto clean = settle_broker_predecessor(f.paths, f.root, "App", f.services);
  ASSERT_TRUE(clean) << clean.error().text();
  // With no fence, token or socket on disk, all four findings stay false.
  EXPECT_FALSE(clean->artifacts_seen || clean->stale_fence || clean->incomplete_shutdown ||
               clean->checkpoint_invalidated);

  // Killed while running: its token and socket stay, as a process that never cleaned up.
  const pid_t killed_broker = ::fork();
  // The published endpoint is a temporary that lives to the end of this expression, and _exit is
  // called inside it, so its destructor never runs.
  if (killed_broker == 0) ::_exit(publish_broker_endpoint(f.paths, f.root) ? 0 : 1);  // no cleanup runs
  int status = 0;
  ASSERT_EQ(::waitpid(killed_broker, &status, 0), killed_broker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto killed = settle_broker_predecessor(f.paths, f.root, "App", f.services);
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_TRUE(killed->artifacts_seen);
  // The child published an endpoint but wrote no fence, so artifacts are seen without a stale
  // fence. That is already enough to invalidate the checkpoint.
  EXPECT_FALSE(killed->stale_fence);
  EXPECT_TRUE(killed->checkpoint_invalidated);
  // The next start-up replaces both.
  EXPECT_TRUE(publish_broker_endpoint(f.paths, f.root));
}

TEST(HeadlessJpsBrokerStartup, ADeadBrokersFenceIsRetiredBeforeTheEndpointIsPublished) {
  StartupFixture f;
  // The directory must exist before its ownership is captured below.
  fs::create_directories(f.root / ".idea/settings/system/compile-server");
  DurableBrokerFence stale = testing::stopping_broker_fence(f.root);
  {
    testing::ScopedChild gone({"true"});
    // The pid and instance id are read before the reap, while the kernel still keeps the child's
    // entry. Afterwards they name a process that is gone.
    stale.broker = {static_cast<std::uint32_t>(gone.pid()),
                    platform::current_process_instance_id(gone.pid()).value_or("")};
    gone.reap();
  }
  testing::record_attempted_request(stale);
  stale.compile_server = *capture_durable_path_ownership(f.root, f.root / ".idea/settings/system/compile-server",
                                                         "JPS compile-server root", true);
  ASSERT_TRUE(persist_durable_broker_fence(f.paths.fence_path, stale, std::nullopt));
  auto settled = settle_broker_predecessor(f.paths, f.root, "App", f.services);
  ASSERT_TRUE(settled) << settled.error().text();
  // Settling reports the fence as stale and removes it, and the checkpoint is invalidated with it.
  EXPECT_TRUE(settled->artifacts_seen && settled->stale_fence && settled->checkpoint_invalidated);
  EXPECT_FALSE(fs::exists(f.paths.fence_path));

  // A live broker's fence is refused and kept.
  stale.broker = {static_cast<std::uint32_t>(::getpid()),
                  platform::current_process_instance_id(::getpid()).value_or("")};
  // Only the broker identity differs from the fence retired above: it now names this running test
  // process. The refusal therefore comes from the broker being alive.
  ASSERT_TRUE(persist_durable_broker_fence(f.paths.fence_path, stale, std::nullopt));
  auto refused = settle_broker_predecessor(f.paths, f.root, "App", f.services);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("recovery_pending: ")) << refused.error().text();
  EXPECT_TRUE(fs::exists(f.paths.fence_path));
}

}  // namespace
}  // namespace velmora::headless_jps
