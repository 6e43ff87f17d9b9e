/*
 * Checks the files that guard access to a broker: the token file, the Unix socket file, and the
 * credentials of the process behind a socket. The token and socket cases work on real files and
 * vary mode, size, link count and type, expecting a refusal whenever the file is not exactly a
 * private one. The last test forks a listener, so that the peer process differs from the test
 * itself.
 */
#include "jps_state/broker_token.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "platform/peer_credentials.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unix_socket_address.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Both directories are created first, so the returned paths belong to a project and a home that
// exist.
BrokerPaths paths_in(const testing::TempDir& dir) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "project");
  auto paths = broker_paths(dir / "project", home);
  EXPECT_TRUE(paths) << paths.error().text();
  return *paths;
}

// The mode that bind gives the socket file depends on the umask, so chmod sets it exactly. Closing
// the returned descriptor ends the listener but leaves the file behind, which is how the tests
// below obtain a stale socket.
UniqueFd listen_at(const fs::path& path, mode_t mode = 0600) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = platform::unix_socket_address(path);
  EXPECT_TRUE(address);
  EXPECT_EQ(::bind(fd.get(), address->get(), address->length), 0) << path;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(HeadlessJpsBrokerToken, WrittenFreshAndReadOnlyInItsExactForm) {
  testing::TempDir dir;
  const BrokerPaths paths = paths_in(dir);
  EXPECT_EQ(read_broker_token(paths).error().text(), "headless JPS broker token is missing");
  const auto first = write_broker_token(paths);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(*read_broker_token(paths), *first);
  // Writing over an existing private token is allowed and yields a new value.
  const auto second = write_broker_token(paths);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // An empty needle means the read must succeed. 63 bytes is too short and 65 too long, while 63
  // plus a line feed has the right length of 64 but a character that is not allowed. Uppercase hex
  // digits are accepted.
  const struct {
    std::string bytes;
    std::string needle;
  } rows[] = {
      {std::string(63, 'a'), "headless JPS broker token is not a private 256-bit token"},
      {std::string(65, 'a'), "size limit"},
      {std::string(63, 'a').append(1, '\n'), "headless JPS broker token is malformed"},
      {std::string(64, 'A'), ""},
  };
  for (const auto& row : rows) {
    fs::remove(paths.token_path);
    testing::write_file(paths.token_path, row.bytes, 0600);
    const auto got = read_broker_token(paths);
    if (row.needle.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(row.needle), std::string::npos) << got.error().text();
    }
  }
  ::chmod(paths.token_path.c_str(), 0644);
  // Mode 0644 lets others read the file, so it is refused as a token. The writer will not replace
  // it either, and the file is left for someone to look at.
  EXPECT_FALSE(read_broker_token(paths));
  EXPECT_EQ(write_broker_token(paths).error().text(),
            "refusing to replace unsafe stale headless JPS broker token `" + paths.token_path.string() + "`");

  const std::string token(64, 'f');
  EXPECT_TRUE(constant_time_token_eq(token, token));
  // Unequal lengths, 63 against 64, compare as different. The next row differs only in its last
  // byte, so a comparison that stopped early would miss it.
  EXPECT_FALSE(constant_time_token_eq(token.substr(0, 63), token));
  EXPECT_FALSE(constant_time_token_eq(std::string(63, 'f').append(1, 'e'), token));
  EXPECT_TRUE(constant_time_token_eq("", ""));
}

TEST(HeadlessJpsBrokerToken, SocketIdentityAndStaleSocketRemoval) {
  testing::TempDir dir;
  const fs::path socket = dir / "b.sock";
  // Nothing exists at the path yet, and that counts as success.
  EXPECT_TRUE(validate_or_remove_stale_socket(socket));
  {
    const UniqueFd listener = listen_at(socket);
    const auto identity = broker_socket_identity(socket);
    ASSERT_TRUE(identity) << identity.error().text();
    // A second hard link raises the link count to 2, so the file is no longer "one" socket,
    // although its owner and mode are still right.
    ASSERT_EQ(::link(socket.c_str(), (dir / "twin.sock").c_str()), 0);
    EXPECT_EQ(broker_socket_identity(socket).error().text(),
              "headless JPS broker socket `" + socket.string() + "` is not one owner-only mode 600 socket");
    EXPECT_EQ(validate_or_remove_stale_socket(socket).error().text(),
              "refusing to replace non-owned/non-socket path `" + socket.string() + "`");
    // Brings the link count back to 1. With the twin still there, the removal after this block
    // would be refused.
    fs::remove(dir / "twin.sock");
  }
  EXPECT_TRUE(validate_or_remove_stale_socket(socket));  // the listener is gone: stale, removed
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

  { const UniqueFd loose = listen_at(socket, 0700); }
  // The listener is already closed here, so the mode 0700 alone makes the removal refuse, and the
  // file has to remain.
  EXPECT_FALSE(validate_or_remove_stale_socket(socket));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  testing::write_file(dir / "file.sock", "x", 0600);
  EXPECT_EQ(validate_or_remove_stale_socket(dir / "file.sock").error().text(),
            "refusing to replace non-owned/non-socket path `" + (dir / "file.sock").string() + "`");
}

TEST(HeadlessJpsBrokerToken, PeerCredentialsNameTheListeningProcess) {
  testing::TempDir dir;
  const fs::path socket = dir / "peer.sock";
  // The child writes one byte into this pipe after listen has succeeded. Waiting for that byte
  // keeps the parent from connecting before the socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = platform::unix_socket_address(socket);
    // _exit skips destructors and exit handlers, so the child does not tear down the test state it
    // inherited from the parent.
    if (!address || ::bind(fd.get(), address->get(), address->length) != 0 || ::listen(fd.get(), 1) != 0) _exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = platform::unix_socket_address(socket);
  // The child does not call accept. The connection completes from the listen backlog, and that is
  // enough to ask for the peer.
  ASSERT_EQ(::connect(client.get(), address->get(), address->length), 0);
  const auto peer = platform::unix_peer_credentials(client.get());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only after the child has been killed and reaped, so a failure here leaves no paused
  // process behind.
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, child);
  EXPECT_EQ(peer->uid, ::geteuid());

  // The longest accepted path is 103 bytes: the slash plus 102 characters fits, and one more is
  // refused.
  EXPECT_TRUE(platform::unix_socket_address("/" + std::string(102, 'x')));
  EXPECT_FALSE(platform::unix_socket_address("/" + std::string(103, 'x')));
}

}  // namespace
}  // namespace velmora::headless_jps
