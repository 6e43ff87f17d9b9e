/*
 * Runs the broker's request loop on its own thread over a real Unix socket and checks which
 * requests are dispatched, in what order, and what each client reads back. LoopFixture owns the
 * listener, the wake notifier and the thread, while RecordingBroker notes each command and answers
 * with an error naming it. A reply such as "handled status" thus proves a dispatch, whereas other
 * reasons come from the loop itself. State that both threads touch while the loop runs is atomic
 * or guarded by a mutex, and the loop's result is read only after its thread is joined.
 */
#include "jps_broker/broker_request_loop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/unix_socket_address.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::headless_jps {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Serves as both the token the loop expects and the one valid clients send; the refused variants
// are derived from it.
const std::string kToken(64, 'a');

// Records what reaches it and answers each request with an error naming its command.
struct RecordingBroker final : BrokerLoopBroker {
  std::atomic<int> looks{0};
  std::atomic<bool> serving{true};
  // Guards dispatched, deferred and deferred_client, which the loop thread writes and the test
  // thread reads.
  std::mutex mutex;
  std::vector<std::string> dispatched;
  std::optional<AcceptedBrokerRequest> deferred;

  void look_after_tasks() override { ++looks; }
  bool keep_serving() override { return serving.load(); }
  std::optional<AcceptedBrokerRequest> take_deferred_command() override {
    std::lock_guard lock(mutex);
    // The exchange leaves the slot empty, so a deferred command is handed out once.
    return std::exchange(deferred, std::nullopt);
  }
  void dispatch(AcceptedBrokerRequest accepted) override {
    const std::string tag(request_tag(accepted.request));
    {
      // The lock covers just this block: defer_stop takes the same non-recursive mutex and would
      // deadlock if it were still held. Recording comes before the reply, so a test can see a
      // command while it is still being handled.
      std::lock_guard lock(mutex);
      dispatched.push_back(tag);
    }
    // Runs on the loop's own thread, so the loop accepts nothing meanwhile, and the reply below
    // goes out only after the Stop has been stored.
    if (tag == "yield_memory") defer_stop();
    const auto written = write_broker_dispatch_reply(
        {.kind = BrokerDispatchReply::Kind::response, .content = broker_admission_error("handled " + tag)},
        accepted.connection.get());
    EXPECT_FALSE(written.failure);
  }
  // As a request that interrupts a validation does: the next turn dispatches it. It waits
  // first, so that the test's next client is queued behind it.
  UniqueFd deferred_client;
  void defer_stop() {
    std::this_thread::sleep_for(300ms);
    // The Stop has no client on the listener, so a socket pair stands in: one end is handed over
    // as the accepted connection, the other is kept for the test to read the reply from.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    BrokerWireRequest stop;
    stop.token = kToken;
    stop.body = BrokerWireRequest::Stop{};
    // Taken after the sleep, because the test polls seen() during it and would otherwise be
    // blocked.
    std::lock_guard lock(mutex);
    deferred_client.reset(pair[0]);
    deferred = AcceptedBrokerRequest{.request = stop, .connection = UniqueFd(pair[1])};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return dispatched;
  }
};

// The thread starts in the constructor's body, after every member exists, and the destructor joins
// it before any of them is destroyed.
struct LoopFixture {
  testing::TempDir dir;
  fs::path socket_path = dir / "b.sock";
  UniqueFd listener;
  std::shared_ptr<BrokerWakeNotifier> notifier = *BrokerWakeNotifier::create();
  RecordingBroker broker;
  std::optional<Status> ended;
  std::thread loop;

  explicit LoopFixture(bool listening = true) {
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listening) {
      const auto address = platform::unix_socket_address(socket_path);
      EXPECT_EQ(::bind(listener.get(), address->get(), address->length), 0);
      EXPECT_EQ(::listen(listener.get(), 64), 0);
    }
    // The socket is already bound and listening here, so a client may connect as soon as the
    // constructor returns.
    loop = std::thread([this] { ended = run_broker_request_loop(listener.get(), *notifier, kToken, broker); });
  }
  ~LoopFixture() { stop(); }
  void stop() {
    // Lets a test stop or join the loop itself and still leave the destructor's call harmless.
    if (!loop.joinable()) return;
    // The flag is cleared before the wake. In the other order the loop could wake, still read true
    // and go back to waiting.
    broker.serving = false;
    notifier->notify_one();
    loop.join();
  }
  UniqueFd connect() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = platform::unix_socket_address(socket_path);
    EXPECT_EQ(::connect(fd.get(), address->get(), address->length), 0);
    return fd;
  }
};

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the broker may hang up on an oversized request
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The error reason of the one response line, or what went wrong reading it.
std::string reply_reason(int fd) {
  WireLineReader reader(fd);
  const auto line = read_bounded_wire_line_before(reader, kResponseLineBound, "reply", 10s);
  if (!line) return "no reply: " + line.error().text();
  const auto response = decode_broker_wire_response(*line);
  if (!response) return "bad reply: " + response.error().text();
  const auto* error = std::get_if<BrokerWireResponse::Error>(&response->body);
  if (error == nullptr) return "not an error reply";
  // Checked for the loop's own refusals and timeouts as well as for dispatched commands, since
  // both are read through here.
  EXPECT_TRUE(error->request_delivered);
  return error->reason;
}

// Protocol and token are parameters so that a well-formed line can carry wrong credentials.
std::string request_line(std::string_view protocol, std::string_view token,
                         decltype(BrokerWireRequest::body) body = BrokerWireRequest::Status{}) {
  BrokerWireRequest request;
  request.body = std::move(body);
  request.protocol = std::string(protocol);
  request.token = std::string(token);
  return *encode_broker_request_line(request);
}

TEST(HeadlessJpsBrokerRequestLoop, OnlyAnAuthenticatedWholeRequestIsDispatched) {
  LoopFixture f;
  std::string wrong_character = kToken;
  // Still 64 characters, so this row fails on content alone; the substr(1) row has 63 and fails on
  // length.
  wrong_character[40] = 'b';
  // reason is a prefix, because parse errors append their own detail. The last two rows straddle
  // the size limit: kRequestLineBound spaces plus a newline is one byte too many, while padding a
  // valid line of n bytes with kRequestLineBound - n spaces lands exactly on it and is served.
  const struct {
    std::string bytes;
    bool close_write;
    std::string reason;
  } rows[] = {
      {request_line(kBrokerProtocol, kToken), false, "handled status"},
      {request_line(kBrokerProtocol, wrong_character), false, "broker authentication failed"},
      {request_line(kBrokerProtocol, kToken.substr(1)), false, "broker authentication failed"},
      {request_line("headless_jps_broker.v2", kToken), false, "broker authentication failed"},
      {"{\"command\":\"status\"\n", false, "invalid broker request: "},
      {"{\"command\":\"launch\",\"protocol\":\"headless_jps_broker.v1\",\"token\":\"" + kToken + "\"}\n", false,
       "invalid broker request: "},
      {"{\"command\"", true, "broker request ended before its newline delimiter"},
      {"", true, "broker request is empty"},
      {"\n", false, "broker request is empty"},
      {std::string(kRequestLineBound, ' ') + "\n", false, "broker request exceeds its safety bound"},
      {std::string(kRequestLineBound - request_line(kBrokerProtocol, kToken).size(), ' ') +
           request_line(kBrokerProtocol, kToken),
       false, "handled status"},  // the whole line, newline included, at the bound
  };
  for (const auto& row : rows) {
    UniqueFd client = f.connect();
    send_all(client.get(), row.bytes);
    // Closes only the sending side: the loop sees the end of input, and the client can still read
    // the reply.
    if (row.close_write) ::shutdown(client.get(), SHUT_WR);
    const std::string reason = reply_reason(client.get());
    EXPECT_TRUE(reason.starts_with(row.reason)) << reason << " for " << row.bytes.substr(0, 80);
  }
  // Only the first and last rows got through; the others were answered without reaching the
  // broker.
  EXPECT_EQ(f.broker.seen(), (std::vector<std::string>{"status", "status"}));
}

// Silent connections, as many as the broker's backlog holds, never hold a turn: each is cut off
// 250 ms after its accept, and a client that sends its request meanwhile is served at once,
// well inside a Status client's 750 ms.
TEST(HeadlessJpsBrokerRequestLoop, SilentClientsAreCutOffWithoutDelayingTheOnesThatSend) {
  LoopFixture f;
  const auto start = Clock::now();
  std::vector<UniqueFd> silent;
  // These connect first, so they stand ahead of the client that sends. Waiting them out one by one
  // would take 64 × 250 ms = 16 s, far beyond both time limits checked below.
  for (int i = 0; i < 64; ++i) silent.push_back(f.connect());
  UniqueFd next = f.connect();
  send_all(next.get(), request_line(kBrokerProtocol, kToken));
  EXPECT_EQ(reply_reason(next.get()), "handled status");
  EXPECT_LT(Clock::now() - start, 750ms);
  for (const UniqueFd& client : silent) {
    EXPECT_EQ(reply_reason(client.get()), "timed out while reading broker request");
  }
  const auto cut_off = Clock::now() - start;
  // start was taken before the first connect, so even the earliest cut-off cannot come sooner than
  // one full limit.
  EXPECT_GE(cut_off, kBrokerSilentConnectionLimit);
  EXPECT_LT(cut_off, 2s);

  // One that has begun its line keeps the whole read limit for the rest of it.
  UniqueFd slow = f.connect();
  const std::string line = request_line(kBrokerProtocol, kToken);
  send_all(slow.get(), line.substr(0, 10));
  // Twice the limit is 500 ms, long enough to cut this client off if its first 10 bytes had not
  // counted.
  std::this_thread::sleep_for(2 * kBrokerSilentConnectionLimit);
  send_all(slow.get(), line.substr(10));
  EXPECT_EQ(reply_reason(slow.get()), "handled status");
  EXPECT_EQ(f.broker.seen(), (std::vector<std::string>{"status", "status"}));
}

TEST(HeadlessJpsBrokerRequestLoop, TasksAreLookedAfterOnAWakeOnATickAndADeferredCommandGoesFirst) {
  LoopFixture f;
  // Gives the loop time to settle into its wait, so that its first look is not mistaken for the
  // effect of the wake.
  std::this_thread::sleep_for(100ms);
  const int before_wake = f.broker.looks.load();
  f.notifier->notify_one();
  const auto woken = Clock::now();
  while (f.broker.looks.load() == before_wake && Clock::now() - woken < 2s) std::this_thread::sleep_for(5ms);
  // The poll above gives up after 2 s, so a lost wake fails here instead of hanging the test.
  EXPECT_LT(Clock::now() - woken, 500ms);

  // No traffic and no notification: the tick still turns the loop.
  const int before_tick = f.broker.looks.load();
  EXPECT_TRUE(velmora::testing::eventually([&] { return f.broker.looks.load() > before_tick; }));

  // A memory yield defers a Stop while a Status already waits: the Stop is dispatched first.
  UniqueFd yielding = f.connect();
  send_all(yielding.get(), request_line(kBrokerProtocol, kToken, BrokerWireRequest::YieldMemory{}));
  while (f.broker.seen().empty()) std::this_thread::sleep_for(5ms);
  // The yield is already recorded, but its handler sleeps for 300 ms. This client queues up in
  // that time, before the Stop is even stored, and is still served after it.
  UniqueFd waiting = f.connect();
  send_all(waiting.get(), request_line(kBrokerProtocol, kToken));
  EXPECT_EQ(reply_reason(yielding.get()), "handled yield_memory");
  // The yield's reply was written after the Stop was stored, so having read it guarantees that
  // this descriptor is set.
  const int deferred_client = [&] {
    std::lock_guard lock(f.broker.mutex);
    return f.broker.deferred_client.get();
  }();
  EXPECT_EQ(reply_reason(deferred_client), "handled stop");
  EXPECT_EQ(reply_reason(waiting.get()), "handled status");
  EXPECT_EQ(f.broker.seen(), (std::vector<std::string>{"yield_memory", "stop", "status"}));

  f.stop();
  ASSERT_TRUE(f.ended);
  EXPECT_TRUE(*f.ended);
}

TEST(HeadlessJpsBrokerRequestLoop, AFailedAcceptEndsTheLoopWithItsError) {
  LoopFixture f(false);  // a socket that does not listen: every accept fails
  // Nothing asks this loop to stop: the join returns because the loop ends by itself.
  f.loop.join();
  ASSERT_TRUE(f.ended);
  ASSERT_FALSE(*f.ended);
  EXPECT_TRUE(f.ended->error().text().starts_with("broker accept failed: ")) << f.ended->error().text();
}

}  // namespace
}  // namespace velmora::headless_jps
