// `serve-control` through the built engine: the bind refusal, and a served push that waits in
// the generic outbox, without the token reaching any output or stored file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/server.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_child.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {
namespace {

// Runs the engine's `serve-control` command as a child process and judges it from outside, by its
// exit status, redirected output, HTTP answers and the files it leaves. Each fixture owns a
// temporary directory with the config, the token path and the state directory, and `request()`
// builds a spawn request that points the engine at them. The engine writes the token file itself,
// so a test that needs the bearer token must first let a start get that far and then read it back.
// The served tests poll `/health` before they send a push.
struct ServeFixture {
  TempDir dir;
  // Initialised from `dir`, as `token_file` is from `tokens`, so the declaration order of these
  // members matters.
  std::filesystem::path tokens = dir / "tokens";
  std::filesystem::path token_file = tokens / "control.token";
  std::filesystem::path state = dir / "state";

  ServeFixture() {
    std::filesystem::create_directories(tokens);
    // `create_directories` leaves the mode to the umask; 0700 is set here, before an engine run
    // puts the token inside.
    std::filesystem::permissions(tokens, std::filesystem::perms::owner_all);
    // Teams through a relay nobody listens on; without a device identity nothing is sent.
    write_file(dir / "config.toml",
               "[notifications.relay]\nserver_url = \"http://127.0.0.1:9\"\n"
               "client_id = \"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"\n[notifications.teams]\nenabled = true\n");
  }

  platform::SpawnRequest request(const std::string& listen) const {
    platform::SpawnRequest out;
    out.program = engine_path().string();
    out.argv = {"Velmora", "--config", (dir / "config.toml").string(), "serve-control", "--listen", listen};
    for (const auto& entry : platform::current_environment()) out.env.push_back(entry);
    out.env.push_back("VELMORA_CONTROL_AUTH_TOKEN_FILE=" + token_file.string());
    out.env.push_back("VELMORA_SERVER_READINESS_STATE_DIR=" + state.string());
    out.env.push_back("HOME=" + (dir / "home").string());
    return out;
  }
};

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  // Port 0 lets the kernel choose. The listener is destroyed on return, which leaves the port to
  // the engine started next. A result of 0 means the bind failed, and callers must rule it out.
  auto listener = http::Listener::bind({"127.0.0.1", 0});
  return listener ? listener->port() : 0;
}

// Both starts share one fixture: the refused one creates the token file, and the served one must
// accept that same token.
TEST(ServeControlE2e, RefusesANonLoopbackAddressAndServesAPushIntoTheOutbox) {
  ServeFixture f;
  write_file(f.dir / "err", "");
  // Opened without `O_CREAT`, so the file has to be written first.
  platform::UniqueFd err(::open((f.dir / "err").c_str(), O_WRONLY | O_CLOEXEC));
  auto refused_request = f.request("0.0.0.0:8787");
  refused_request.err = platform::Stdio::from_fd(err.get());
  auto refused = platform::spawn(refused_request);
  ASSERT_TRUE(refused);
  int status = 0;
  // Once the child is reaped, its error file is complete and can be compared as a whole.
  ASSERT_EQ(::waitpid(refused->pid, &status, 0), refused->pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(f.dir / "err"),
            "io error: serve-control refuses non-loopback binds; use a separate authenticated TLS/mTLS transport\n");
  const std::string stored = read_file(f.token_file);  // created before the address was checked
  ASSERT_EQ(stored.size(), 65u);
  // The file holds 64 token characters and one trailing byte, which must stay out of the
  // Authorization header.
  const std::string token = stored.substr(0, 64);

  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  write_file(f.dir / "served-err", "");
  write_file(f.dir / "served-out", "");
  // The two streams go to separate files because they are held to different rules: standard output
  // must stay empty, while standard error may have text but not the token.
  platform::UniqueFd served_err(::open((f.dir / "served-err").c_str(), O_WRONLY | O_CLOEXEC));
  platform::UniqueFd served_out(::open((f.dir / "served-out").c_str(), O_WRONLY | O_CLOEXEC));
  auto serve_request = f.request("127.0.0.1:" + std::to_string(port));
  serve_request.err = platform::Stdio::from_fd(served_err.get());
  serve_request.out = platform::Stdio::from_fd(served_out.get());
  auto served = platform::spawn(serve_request);
  ASSERT_TRUE(served);
  // Up once /health answers (the client reports a refused connection as a failed exchange).
  auto client = http::Exchange::open({});
  ASSERT_TRUE(client);
  const std::string health_url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  // `spawn` can return before the server listens, so a failed exchange counts as "not yet" and is
  // tried again.
  ASSERT_TRUE(eventually([&] {
    const auto health = client->perform({.method = "GET", .url = health_url, .headers = {}, .body = {}}, 1024);
    return health && health->status == 200 && health->body == R"({"status":"ok"})";
  }));
  EXPECT_EQ(
      raw_request(port, http_request("POST", "/v1/events/push", {{"Content-Type", "application/json"}}, "{}"))->status,
      401);
  const auto pushed =
      raw_request(port, http_request("POST", "/v1/events/push",
                                     {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                     R"({"target":"teams","body":"nightly deploy done","title":"Deploy"})"));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200);
  EXPECT_EQ(pushed->body, R"({"accepted":true,"kind":"push","message":"push dispatched"})");
  ::kill(served->pid, SIGKILL);
  ::waitpid(served->pid, &status, 0);

  // The push waits, undelivered, in the generic outbox.
  bool found = false;
  // The server has been killed and reaped by now, so nothing changes these files during the walk,
  // and the push must have been stored without help from an orderly shutdown.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.state)) {
    if (!entry.is_regular_file()) continue;
    const std::string content = read_file(entry.path());
    // One file with the push is enough, whatever its name, but the token must be absent from every
    // regular file here. The token's own file lies outside `state`.
    found = found || content.find("nightly deploy done") != std::string::npos;
    EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(read_file(f.dir / "served-out"), "");
  EXPECT_EQ(read_file(f.dir / "served-err").find(token), std::string::npos);
}

// Reads from the socket until `marker` has arrived; false at the limit or on end of stream.
bool read_until(int fd, std::string_view marker, std::chrono::milliseconds limit) {
  // A fixed deadline, so bytes trickling in cannot extend the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string seen;
  // The whole text so far is searched because the marker may be split between two reads. Bytes
  // received after the marker are dropped.
  while (seen.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // The remaining time is checked first because `poll` takes a negative timeout as "wait
    // forever".
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[512];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is end of stream and -1 an error, which the cast below would turn into a huge length.
    if (got <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

TEST(ServeControlE2e, ATerminationSignalEndsTheServerWithStatusZeroOnceTheRequestInProgressIsAnswered) {
  for (const int signal : {SIGTERM, SIGINT}) {
    ServeFixture f;
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    auto served = platform::spawn(f.request("127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(served);
    // Killed should the test end early; reaped below otherwise.
    std::unique_ptr<pid_t, void (*)(pid_t*)> guard(&served->pid, [](pid_t* pid) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
    });
    auto client = http::Exchange::open({});
    ASSERT_TRUE(client);
    const std::string health_url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    ASSERT_TRUE(eventually([&] {
      const auto health = client->perform({.method = "GET", .url = health_url, .headers = {}, .body = {}}, 1024);
      return health && health->status == 200;
    }));
    // Read after `/health` has answered, when the engine has already created the file.
    const std::string token = read_file(f.token_file).substr(0, 64);
    RawConnection idle("127.0.0.1", port);
    ASSERT_TRUE(idle.send(http_request("GET", "/health")));
    // With its answer read, this connection has no request pending when the signal comes.
    ASSERT_TRUE(idle.read_response());
    // A push whose header has been accepted (the interim answer says so) and whose body is late.
    const std::string body = R"({"target":"teams","body":"shutting down","title":"Deploy"})";
    RawConnection pushing("127.0.0.1", port);
    ASSERT_TRUE(pushing.send("POST /v1/events/push HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n"));
    // Without this wait the signal could overtake the header, and no request would be in progress
    // yet.
    ASSERT_TRUE(read_until(pushing.fd(), "HTTP/1.1 100 Continue\r\n\r\n", std::chrono::seconds(10)));
    ASSERT_EQ(::kill(served->pid, signal), 0);
    // Checked while the push still lacks its body, so shutdown must have begun without dropping
    // that request.
    EXPECT_TRUE(idle.closed_cleanly(std::chrono::seconds(5)));
    ASSERT_TRUE(pushing.send(body));
    auto pushed = pushing.read_response();
    ASSERT_TRUE(pushed) << signal;
    EXPECT_EQ(pushed->status, 200);
    EXPECT_EQ(pushed->body, R"({"accepted":true,"kind":"push","message":"push dispatched"})");
    EXPECT_EQ(pushed->header("Connection"), "close");
    int status = 0;
    ASSERT_EQ(::waitpid(served->pid, &status, 0), served->pid);
    // The pid is reaped and may be reused, so the guard must not signal it. Nothing leaks, as the
    // pointer refers into `served`.
    guard.release();
    EXPECT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0) << signal;
  }
}

TEST(ServeControlE2e, StartsRacingOnAFreshTokenFileAllTakeTheTokenOneOfThemCreated) {
  // Each start gets past its credential and stops at the address check, which comes after it.
  constexpr int kStarts = 8;
  // The race exists only while the token file is absent, hence a new fixture each round. All eight
  // starts are spawned before the first is waited for, so they can overlap.
  for (int round = 0; round < 5; ++round) {
    ServeFixture f;
    std::vector<platform::UniqueFd> errors;
    std::vector<pid_t> pids;
    for (int i = 0; i < kStarts; ++i) {
      const auto path = f.dir / ("err-" + std::to_string(i));
      write_file(path, "");
      errors.emplace_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      auto request = f.request("0.0.0.0:8787");
      request.err = platform::Stdio::from_fd(errors.back().get());
      auto started = platform::spawn(request);
      ASSERT_TRUE(started);
      pids.push_back(started->pid);
    }
    for (int i = 0; i < kStarts; ++i) {
      int status = 0;
      ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
      // A start that failed over the token would print something other than this address refusal.
      EXPECT_EQ(read_file(f.dir / ("err-" + std::to_string(i))),
                "io error: serve-control refuses non-loopback binds; use a separate authenticated TLS/mTLS transport\n")
          << "round " << round << ", start " << i;
    }
    // One token's length: two starts both appending theirs would leave 130 bytes.
    EXPECT_EQ(read_file(f.token_file).size(), 65u);
  }
}

}  // namespace
}  // namespace velmora::testing
