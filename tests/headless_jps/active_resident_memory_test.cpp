/*
 * Tests socket calls that work against a deadline: connecting to a Unix socket path, waiting for
 * readiness, and exchanging one request for one line. The connect tests listen on a real path in a
 * temporary directory, while the others use Pair and play the far end themselves. Deadlines are
 * points in time, so all the steps inside a call share one limit. Tests with a second thread join
 * it before they read what it wrote or let its sockets go.
 */
#include "headless_jps/active_resident_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/unix_socket_address.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps::active_resident_memory::native {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// The time starts to run when the argument is evaluated, just before the call under test.
rt::Clock::time_point in(rt::Clock::duration d) { return rt::Clock::now() + d; }

// The caller has to keep the returned descriptor, because closing it ends the listening.
UniqueFd listen_at(const std::string& path, int backlog = 8) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = platform::unix_socket_address(path);
  EXPECT_TRUE(address);
  EXPECT_EQ(::bind(fd.get(), address->get(), address->length), 0) << path;
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// Just the client end is non-blocking. The peer blocks, so the test's own reads and writes can
// simply wait.
struct Pair {
  UniqueFd client;  // non-blocking, as connect_before leaves it
  UniqueFd peer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = UniqueFd(fds[0]);
    peer = UniqueFd(fds[1]);
    EXPECT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
  }
};

// Loops because send may take part of the bytes. MSG_NOSIGNAL makes a closed far end an error of
// this call, not a signal that would kill the test process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(ActiveResidentMemorySocket, ConnectsToAListenerOnly) {
  testing::TempDir dir;
  const std::string path = (dir / "b.sock").string();
  EXPECT_FALSE(connect_before(path, in(100ms)));  // nothing there
  const UniqueFd listener = listen_at(path);
  // The listener would accept, but the deadline has passed, and that alone decides.
  EXPECT_FALSE(connect_before(path, rt::Clock::now() - 1ms));
  const auto fd = connect_before(path, in(100ms));
  ASSERT_TRUE(fd);
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_FALSE(connect_before(std::string(104, 'a'), in(100ms)));
  // Cut off at the NUL, this would be the listener's own path. The refusal shows that the string
  // is not shortened to it.
  EXPECT_FALSE(connect_before(path + std::string(1, '\0') + "x", in(100ms)));
}

TEST(ActiveResidentMemorySocket, AFullBacklogIsRetriedUntilTheDeadline) {
  testing::TempDir dir;
  const std::string path = (dir / "b.sock").string();
  // Even a backlog of 0 lets Linux queue a connection, so the loop below fills the queue until
  // connect reports EAGAIN. The limit of 64 stops a loop that would not end.
  const UniqueFd listener = listen_at(path, 0);
  std::vector<UniqueFd> queued;
  const auto address = platform::unix_socket_address(path);
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), address->get(), address->length) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(fd));
    ASSERT_LT(queued.size(), 64u);
  }
  const auto start = rt::Clock::now();
  EXPECT_FALSE(connect_before(path, in(60ms)));
  // An early return would mean that the full queue was taken as final; the call has to use up its
  // 60 ms.
  EXPECT_GE(rt::Clock::now() - start, 60ms);

  // Accepting one queued connection after 30 ms frees a place well within the 250 ms allowed
  // below.
  std::thread acceptor([&] {
    std::this_thread::sleep_for(30ms);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::this_thread::sleep_for(300ms);
  });
  // EXPECT lets the test go on to the join; leaving with the thread still joinable would end the
  // whole program.
  EXPECT_TRUE(connect_before(path, in(250ms)));
  acceptor.join();
}

TEST(ActiveResidentMemorySocket, ExchangeJoinsPiecesIntoOneLine) {
  Pair pair;
  std::string request;
  std::thread broker([&] {
    char buffer[64];
    const ssize_t n = ::read(pair.peer.get(), buffer, sizeof buffer);
    request.assign(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    send_all(pair.peer.get(), "{\"response\":");
    // The pause makes the two halves likely to arrive in separate reads, and the line is complete
    // with the second.
    std::this_thread::sleep_for(10ms);
    send_all(pair.peer.get(), "\"resident_memory\"}\n");
  });
  // The returned line comes without its line feed.
  EXPECT_EQ(exchange_before(pair.client.get(), "{\"command\":1}\n", in(150ms)),
            std::optional<std::string>{"{\"response\":\"resident_memory\"}"});
  broker.join();
  EXPECT_EQ(request, "{\"command\":1}\n");
}

TEST(ActiveResidentMemorySocket, ExchangeRefusals) {
  struct Case {
    const char* what;
    std::string answer;
    bool close_after;
  };
  const Case cases[] = {
      {"bytes after the line feed", "{}\nx", false},
      {"end before a line feed", "{}", true},
      {"no line within the bound", std::string(kExchangeByteLimit, 'a'), false},
      {"nothing at all", "", true},
  };
  for (const Case& c : cases) {
    Pair pair;
    // The answer waits in the socket buffer before the exchange begins, so no thread is needed.
    // This relies on the buffer holding kExchangeByteLimit bytes, since send_all would block
    // otherwise.
    send_all(pair.peer.get(), c.answer);
    if (c.close_after) pair.peer.reset();
    EXPECT_FALSE(exchange_before(pair.client.get(), "{}\n", in(150ms))) << c.what;
  }
  Pair pair;
  // A request may be neither empty nor over the limit; one of exactly the limit passes at the end
  // of the test.
  EXPECT_FALSE(exchange_before(pair.client.get(), "", in(150ms)));
  EXPECT_FALSE(exchange_before(pair.client.get(), std::string(kExchangeByteLimit + 1, 'a'), in(150ms)));
  // The largest answer that fits.
  send_all(pair.peer.get(), std::string(kExchangeByteLimit - 1, 'a') + "\n");
  // The line feed counts towards the limit but is not returned, which leaves one byte less.
  EXPECT_EQ(exchange_before(pair.client.get(), std::string(kExchangeByteLimit, 'r'), in(2s))->size(),
            kExchangeByteLimit - 1);
}

TEST(ActiveResidentMemorySocket, ASilentPeerEndsAtTheDeadline) {
  Pair pair;
  const auto start = rt::Clock::now();
  EXPECT_FALSE(exchange_before(pair.client.get(), "{}\n", in(80ms)));
  const auto took = rt::Clock::now() - start;
  // The lower bound rules out giving up early; the upper one is wide so that a slow machine does
  // not fail the test.
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 1s);
  EXPECT_FALSE(exchange_before(pair.client.get(), "{}\n", rt::Clock::now() - 1ms));
}

TEST(ActiveResidentMemorySocket, WaitSocket) {
  Pair pair;
  EXPECT_TRUE(wait_socket(pair.client.get(), POLLOUT, in(100ms)));
  EXPECT_FALSE(wait_socket(pair.client.get(), POLLIN, in(20ms)));
  pair.peer.reset();
  EXPECT_TRUE(wait_socket(pair.client.get(), POLLIN, in(100ms)));  // a hang-up alone is ready
  // The hang-up still makes the socket ready, yet a deadline that has been reached gives false.
  EXPECT_FALSE(wait_socket(pair.client.get(), POLLIN, rt::Clock::now()));
  // Duplicating and closing yields a descriptor number that was valid a moment ago and now refers
  // to nothing.
  const int closed = ::dup(pair.client.get());
  ::close(closed);
  EXPECT_FALSE(wait_socket(closed, POLLIN, in(100ms)));  // POLLNVAL
}

}  // namespace
}  // namespace velmora::headless_jps::active_resident_memory::native
