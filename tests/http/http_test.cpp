/*
 * Runs a real server on loopback against the project's client and against raw sockets, which can
 * send partial, oversized or contradictory bytes that a proper client would not. A scripted
 * handler picks its answer by path, so each test chooses an echo, a redirect, a large body or a
 * slow reply. The slow path also counts its arrivals, which lets a test wait until requests occupy
 * the handler before it overloads or stops the server. Many checks depend on timing, so the limits
 * and bounds are spaced to tell one outcome from another.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/server.hpp"
#include "support/raw_http.hpp"

namespace velmora::http {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::RawConnection;

// A scripted peer: answers by path; "/head-refuse" is refused on its header.
class ScriptedHandler : public Handler {
 public:
  // An answer here ends the request on its header alone; nullopt lets it go on to on_request once
  // the body has been read.
  std::optional<ServerResponse> on_head(const RequestHead& head) override {
    if (head.path() == "/head-refuse") return ServerResponse{401, {{"WWW-Authenticate", "Bearer"}}, "refused"};
    return std::nullopt;
  }
  ServerResponse on_request(ServerRequest request) override {
    const std::string_view path = request.head.path();
    if (path == "/redirect") return {302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, {}};
    // 70,000 bytes lie just above the 65,536 the client test allows, so the declared length alone
    // exceeds the limit.
    if (path == "/big") return {200, {}, std::string(70'000, 'x')};
    if (path == "/accept") {
      // The lookup gives null for an absent header, and "none" makes that absence visible to the
      // client test.
      const std::string* accept = request.head.header("accept");
      return {200, {}, accept ? *accept : "none"};
    }
    if (path == "/slow") {
      // Counted before the sleep, so wait_for_slow returns while the request still occupies the
      // handler. Counting afterwards would let the overload and stop tests act too late.
      ++slow_started;
      std::this_thread::sleep_for(1500ms);
      return {200, {}, "late"};
    }
    std::string echo = request.head.method + " " + request.head.target + "\n";
    if (const std::string* type = request.head.header("content-type")) echo += *type + "\n";
    echo += request.body;
    return {200, {{"X-Seen", "yes"}}, echo};
  }
  ServerResponse on_body_too_large(const RequestHead&) override { return {413, {}, "too large"}; }
  ServerResponse on_busy() override { return {429, {{"Retry-After", "1"}}, "busy"}; }

  // Waits until `count` slow requests have reached the handler.
  bool wait_for_slow(int count) const {
    // Polls every 5 ms with a 10 s deadline, so a request that never arrives fails the test
    // instead of hanging it.
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (slow_started.load() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Atomic because the handler increments it while the test thread polls it.
  std::atomic<int> slow_started{0};
};

// Port 0 lets the system pick a free port, so tests must take the address from origin() or port().
RunningServer start_server(ServerLimits limits = {}) {
  auto server = RunningServer::start({"127.0.0.1", 0}, std::make_shared<ScriptedHandler>(), limits);
  EXPECT_TRUE(server.has_value());
  return std::move(*server);
}

TEST(HttpClient, PostsHeadersAndBodyAndReadsTheAnswer) {
  RunningServer server = start_server();
  auto exchange = Exchange::open({});
  ASSERT_TRUE(exchange);
  const Request request{.method = "POST",
                        .url = server.origin() + "/echo?q=1",
                        .headers = {{"content-type", "application/json"}},
                        .body = std::string(3000, 'b')};  // large enough that libcurl would ask to continue
  auto response = exchange->perform(request, 65'536);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  // The handler sends X-Seen and the test asks for x-seen, so this also checks that header names
  // match whatever their case.
  EXPECT_EQ(*response->header("x-seen"), "yes");
  EXPECT_EQ(response->body, "POST /echo?q=1\napplication/json\n" + std::string(3000, 'b'));

  // A header of an empty value withholds libcurl's own.
  auto accept = exchange->perform({.method = "GET", .url = server.origin() + "/accept", .headers = {}, .body = {}}, 4096);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->body, "*/*");
  accept = exchange->perform(
      {.method = "GET", .url = server.origin() + "/accept", .headers = {{"Accept", ""}}, .body = {}}, 4096);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->body, "none");
}

TEST(HttpClient, NeverFollowsARedirectAndBoundsTheBody) {
  RunningServer server = start_server();
  auto exchange = Exchange::open({});
  ASSERT_TRUE(exchange);
  // The target is a different port from the server's, so a client that followed the redirect could
  // not come back with this 302 and its Location.
  auto redirect =
      exchange->perform({.method = "GET", .url = server.origin() + "/redirect", .headers = {}, .body = {}}, 4096);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->redirect_url, "http://127.0.0.1:1/elsewhere");

  auto big = exchange->perform({.method = "GET", .url = server.origin() + "/big", .headers = {}, .body = {}}, 65'536);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  // Exceeding the limit is not a transfer failure: the exchange succeeds, keeps the status and
  // reports the body's condition separately.
  EXPECT_EQ(big->body_state, BodyState::over_limit);
  EXPECT_TRUE(big->body.empty());  // a declared length above the limit is not read
}

TEST(HttpClient, EndsAStalledRequestAtItsTimeOut) {
  RunningServer server = start_server();
  // The 300 ms total is far below the handler's 1500 ms. The 1200 ms bound below leaves room for
  // scheduling yet still proves that the client did not wait for the late answer.
  auto exchange = Exchange::open({.connect_timeout = 1s, .total_timeout = 300ms, .keep_cookies = false});
  ASSERT_TRUE(exchange);
  const auto start = std::chrono::steady_clock::now();
  auto response =
      exchange->perform({.method = "GET", .url = server.origin() + "/slow", .headers = {}, .body = {}}, 4096);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, TransferFailure::Kind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST(HttpServer, RefusesOversizedHeadersAndBodiesWithoutAReset) {
  RunningServer server = start_server();
  // A header above 8 KiB.
  auto header = testing::raw_request(server.port(), http_request("GET", "/x", {{"X-Big", std::string(9000, 'h')}}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->status, 431);

  // A declared body above the limit: answered at once, and the connection is half-closed and
  // drained while the peer goes on sending.
  RawConnection declared("127.0.0.1", server.port());
  ASSERT_TRUE(declared.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + std::string(20'000, 'a')));
  auto too_large = declared.read_response();
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->header("Connection"), "close");
  // With the 20,000 bytes already sent, this completes the declared 70,000. The send's result is
  // not asserted; the test turns on how the connection ends.
  declared.send(std::string(50'000, 'a'));
  EXPECT_TRUE(declared.closed_cleanly());

  // A chunked body that grows past the limit.
  RawConnection chunked("127.0.0.1", server.port());
  std::string request = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 4000 is 16,384 bytes, so five chunks carry 81,920. No terminating
  // zero chunk follows, so the 413 has to come from the running size and not from the end of the
  // body.
  for (int i = 0; i < 5; ++i) request += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  ASSERT_TRUE(chunked.send(request));
  auto grown = chunked.read_response();
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 413);

  // An answer on the header leaves the body unread.
  RawConnection early("127.0.0.1", server.port());
  // Only 1,000 of the 60,000 declared bytes are sent, so a server that waited for the whole body
  // would not answer here.
  ASSERT_TRUE(
      early.send("POST /head-refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 60000\r\n\r\n" + std::string(1000, 'z')));
  auto refused = early.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "refused");
  EXPECT_TRUE(early.closed_cleanly());
}

TEST(HttpServer, AnswersPipelinedRequestsInOrderAndContinuesOnlyAcceptedBodies) {
  RunningServer server = start_server();
  RawConnection connection("127.0.0.1", server.port());
  // Both requests go out in one write, so the server has to keep the bytes after the first request
  // and parse them as the second. The differing echoes show which answer came first.
  ASSERT_TRUE(connection.send(http_request("GET", "/one") + http_request("POST", "/two", {}, "body")));
  auto one = connection.read_response();
  auto two = connection.read_response();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "GET /one\n");
  EXPECT_EQ(two->body, "POST /two\nbody");

  // A peer that ends its side after its requests still reads every answer.
  RawConnection half_closed("127.0.0.1", server.port());
  ASSERT_TRUE(half_closed.send(http_request("GET", "/three") + http_request("GET", "/four")));
  ::shutdown(half_closed.fd(), SHUT_WR);
  auto three = half_closed.read_response();
  auto four = half_closed.read_response();
  ASSERT_TRUE(three && four);
  EXPECT_EQ(four->body, "GET /four\n");
  EXPECT_TRUE(half_closed.closed_cleanly(1s));

  RawConnection expect("127.0.0.1", server.port());
  ASSERT_TRUE(expect.send("POST /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // Holds the body back so that the server sees the header alone and has time to send its interim
  // reply. Sending both together would not exercise the wait for a body.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(expect.send("abc"));
  auto answered = expect.read_response();  // the interim 100 is read past
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "POST /e\nabc");

  // A body whose length two headers could give differently, or whose coding is not plain chunked,
  // is refused whatever the order; the bytes after the header never become a request.
  for (const std::string_view framing :
       {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
        "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "Content-Length: 3\r\nTransfer-Encoding: identity\r\n",
        "Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"}) {
    // Each framing needs a connection of its own, since a refusal ends the use of the previous
    // one.
    RawConnection framed("127.0.0.1", server.port());
    ASSERT_TRUE(framed.send("POST /x HTTP/1.1\r\nHost: a\r\n" + std::string(framing) +
                            "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto refused = framed.read_response();
    ASSERT_TRUE(refused) << framing;
    EXPECT_EQ(refused->status, 400) << framing;
    // The trailing GET is complete and well formed, so a second response within 300 ms would mean
    // it had been served as a request.
    EXPECT_FALSE(framed.read_response(300ms)) << framing;
  }
}

// How long a connection stays open, from now.
std::chrono::milliseconds time_until_closed(RawConnection& connection) {
  // A connection still open after 5 s fails the expectation, but the elapsed time is returned all
  // the same, so callers check both bounds themselves.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closed_cleanly(5s));
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(HttpServer, GivesAConnectionTimeOnlyToSendAWholeHeader) {
  // The three limits are well apart, so the measured time shows which one closed the connection.
  // Lower bounds below sit slightly under each limit to absorb the gap between the server's clock
  // start and the test's.
  RunningServer server = start_server({.first_byte_timeout = 300ms, .header_timeout = 800ms, .idle_timeout = 1500ms});
  // Silent: closed at the first-byte limit.
  RawConnection silent("127.0.0.1", server.port());
  const auto silent_open = time_until_closed(silent);
  EXPECT_GE(silent_open, 250ms);
  EXPECT_LT(silent_open, 1200ms);

  // A byte every 100 ms keeps nothing open past the header limit.
  RawConnection trickle("127.0.0.1", server.port());
  // At one byte per 100 ms the 40 padding bytes alone take about 4 s, so the header cannot be
  // complete before the 800 ms limit.
  const std::string request = http_request("GET", "/x", {{"X-Pad", std::string(40, 'p')}});
  const auto start = std::chrono::steady_clock::now();
  bool open = true;
  for (std::size_t i = 0; i < request.size() && open; ++i) {
    open = trickle.send(request.substr(i, 1));
    // The poll does two jobs: its 100 ms timeout paces the bytes, and a positive result means the
    // server has closed, so sending stops.
    pollfd pfd{trickle.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) > 0) break;  // closed
  }
  EXPECT_TRUE(trickle.closed_cleanly(2s));
  // Measured from before the first byte, so a server that restarted its limit on each byte would
  // exceed the upper bound.
  const auto trickled = std::chrono::steady_clock::now() - start;
  EXPECT_GE(trickled, 700ms);
  EXPECT_LT(trickled, 2000ms);

  // Served, then kept alive until the idle limit.
  RawConnection kept("127.0.0.1", server.port());
  ASSERT_TRUE(kept.send(http_request("GET", "/x")));
  ASSERT_TRUE(kept.read_response());
  // Timed from after the answer was read, since the idle limit applies to the wait between
  // requests.
  const auto kept_open = time_until_closed(kept);
  EXPECT_GE(kept_open, 1400ms);
  EXPECT_LT(kept_open, 2800ms);
}

// Fills three slots with connections in different states, then adds newcomers to see which is
// given up. The order of opening matters: partial must be older than silent, because age decides
// between unfinished connections. The last part fills each slot with a running request, the one
// state here in which a newcomer gets 429.
TEST(HttpServer, ANewConnectionTakesTheSlotOfOneThatHasNotEarnedIt) {
  auto handler = std::make_shared<ScriptedHandler>();
  auto started = RunningServer::start({"127.0.0.1", 0}, handler, {.max_connections = 3});
  ASSERT_TRUE(started);
  RunningServer& server = *started;
  RawConnection idle("127.0.0.1", server.port());
  ASSERT_TRUE(idle.send(http_request("GET", "/x")));
  ASSERT_TRUE(idle.read_response());
  RawConnection partial("127.0.0.1", server.port());
  ASSERT_TRUE(partial.send("GET /x HTTP/1.1\r\nHost:"));
  RawConnection silent("127.0.0.1", server.port());
  // Lets the server accept all three connections and read the partial header first. Without the
  // pause the newcomer could arrive before the table is full and push nothing out.
  std::this_thread::sleep_for(100ms);
  // Full: the kept-alive connection goes first, then the oldest unfinished one.
  const std::string closing = http_request("GET", "/x", {{"Connection", "close"}});
  auto first = testing::raw_request(server.port(), closing);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(idle.closed_cleanly(1s));
  RawConnection later("127.0.0.1", server.port());  // full again
  std::this_thread::sleep_for(100ms);
  auto second = testing::raw_request(server.port(), closing);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(partial.closed_cleanly(1s));
  // Silent has sent nothing until now. Completing a request on it proves that its slot was kept
  // through both replacements.
  ASSERT_TRUE(silent.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto survivor = silent.read_response();
  ASSERT_TRUE(survivor);
  EXPECT_EQ(survivor->status, 200);

  // Every slot with a request at its handler: only then is a newcomer refused.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawConnection>("127.0.0.1", server.port()));
    ASSERT_TRUE(slow.back()->send(http_request("GET", "/slow")));
  }
  // A request merely sent may not have reached the handler, and its connection could then still be
  // replaced. Waiting for all three is what makes the 429 certain.
  ASSERT_TRUE(handler->wait_for_slow(3));
  auto busy = testing::raw_request(server.port(), http_request("GET", "/x"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429);
  // Refusing the newcomer must not disturb the requests already running, so each still gets its
  // answer.
  for (auto& connection : slow) {
    auto late = connection->read_response();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "late");
  }
}

TEST(HttpServer, HoldsHundredsOfWaitingConnectionsOnOneThread) {
  RunningServer server = start_server();
  // Linux lists one entry per thread of the process in /proc/self/task. The server runs inside the
  // test process, so its threads are counted too.
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  // Taken after the server has started, so its standing threads belong to the baseline and only
  // growth is measured.
  const auto before = threads();
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 400; ++i) {
    waiting.push_back(std::make_unique<RawConnection>("127.0.0.1", server.port()));
    // Even connections stop inside a header and odd ones send nothing, so both kinds of waiting
    // are held at once.
    if (i % 2 == 0) {
      ASSERT_TRUE(waiting.back()->send("GET /x HTTP/1.1\r\n"));
    }
  }
  auto served = testing::raw_request(server.port(), http_request("GET", "/x"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // A thread per connection would add about 400. The allowance of two leaves room for a few
  // started to serve the request.
  EXPECT_LE(threads() - before, 2);
}

TEST(HttpServer, AStopLetsTheRequestInProgressFinishAndClosesTheRest) {
  auto handler = std::make_shared<ScriptedHandler>();
  // The 5 s grace exceeds the 1500 ms slow answer, so the stop has time to wait for it.
  auto started = RunningServer::start({"127.0.0.1", 0}, handler, {.shutdown_grace = 5s});
  ASSERT_TRUE(started);
  // Held by pointer so that another thread can destroy it at a chosen moment. The port is copied
  // first, because the server is gone by the time of the final probe.
  auto server = std::make_unique<RunningServer>(std::move(*started));
  const std::uint16_t port = server->port();
  RawConnection idle("127.0.0.1", port);
  ASSERT_TRUE(idle.send(http_request("GET", "/x")));
  ASSERT_TRUE(idle.read_response());
  RawConnection slow("127.0.0.1", port);
  ASSERT_TRUE(slow.send(http_request("GET", "/slow")));
  ASSERT_TRUE(handler->wait_for_slow(1));
  // Destroying the server is what stops it. That runs on a second thread so this one can watch the
  // idle connection close and read the late answer while the stop is under way.
  std::thread stopper([&] { server.reset(); });
  EXPECT_TRUE(idle.closed_cleanly(1s));
  auto late = slow.read_response();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
  EXPECT_EQ(late->header("Connection"), "close");
  stopper.join();
  // Nothing listens any more.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(probe);
}

TEST(HttpStatus, NamesReasonPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known phrase still yields usable text with its number kept.
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
}

}  // namespace
}  // namespace velmora::http
