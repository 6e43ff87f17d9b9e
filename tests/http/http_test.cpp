#include <chrono>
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
  std::optional<ServerResponse> on_head(const RequestHead& head) override {
    if (head.path() == "/head-refuse") return ServerResponse{401, {{"WWW-Authenticate", "Bearer"}}, "refused"};
    return std::nullopt;
  }
  ServerResponse on_request(ServerRequest request) override {
    const std::string_view path = request.head.path();
    if (path == "/redirect") return {302, {{"Location", "http://127.0.0.1:1/elsewhere"}}, {}};
    if (path == "/big") return {200, {}, std::string(70'000, 'x')};
    if (path == "/slow") {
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
};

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
  EXPECT_EQ(*response->header("x-seen"), "yes");
  EXPECT_EQ(response->body, "POST /echo?q=1\napplication/json\n" + std::string(3000, 'b'));
}

TEST(HttpClient, NeverFollowsARedirectAndBoundsTheBody) {
  RunningServer server = start_server();
  auto exchange = Exchange::open({});
  ASSERT_TRUE(exchange);
  auto redirect =
      exchange->perform({.method = "GET", .url = server.origin() + "/redirect", .headers = {}, .body = {}}, 4096);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->redirect_url, "http://127.0.0.1:1/elsewhere");

  auto big = exchange->perform({.method = "GET", .url = server.origin() + "/big", .headers = {}, .body = {}}, 65'536);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body_state, BodyState::over_limit);
  EXPECT_TRUE(big->body.empty());  // a declared length above the limit is not read
}

TEST(HttpClient, EndsAStalledRequestAtItsTimeOut) {
  RunningServer server = start_server();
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
  declared.send(std::string(50'000, 'a'));
  EXPECT_TRUE(declared.closed_cleanly());

  // A chunked body that grows past the limit.
  RawConnection chunked("127.0.0.1", server.port());
  std::string request = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) request += "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  ASSERT_TRUE(chunked.send(request));
  auto grown = chunked.read_response();
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->status, 413);

  // An answer on the header leaves the body unread.
  RawConnection early("127.0.0.1", server.port());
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
  ASSERT_TRUE(connection.send(http_request("GET", "/one") + http_request("POST", "/two", {}, "body")));
  auto one = connection.read_response();
  auto two = connection.read_response();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->body, "GET /one\n");
  EXPECT_EQ(two->body, "POST /two\nbody");

  RawConnection expect("127.0.0.1", server.port());
  ASSERT_TRUE(expect.send("POST /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(expect.send("abc"));
  auto answered = expect.read_response();  // the interim 100 is read past
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "POST /e\nabc");

  // Both headers of the body length at once is malformed.
  auto both = testing::raw_request(
      server.port(), "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 400);
}

TEST(HttpServer, BoundsSlowAndIdlePeersAndTheNumberOfConnections) {
  RunningServer server = start_server({.header_limit = 8192,
                                       .body_limit = 65'536,
                                       .request_timeout = 300ms,
                                       .idle_timeout = 300ms,
                                       .max_connections = 2});
  RawConnection slow("127.0.0.1", server.port());
  ASSERT_TRUE(slow.send("GET /x HTTP/1.1\r\nHost:"));  // never finishes its header
  RawConnection idle("127.0.0.1", server.port());
  std::this_thread::sleep_for(100ms);
  // Two connections are open: the third is refused at once.
  auto busy = testing::raw_request(server.port(), http_request("GET", "/x"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 429);
  EXPECT_TRUE(slow.closed_cleanly(2s));
  EXPECT_TRUE(idle.closed_cleanly(2s));
  std::this_thread::sleep_for(100ms);
  auto served = testing::raw_request(server.port(), http_request("GET", "/x"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

TEST(HttpStatus, NamesReasonPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
}

}  // namespace
}  // namespace velmora::http
