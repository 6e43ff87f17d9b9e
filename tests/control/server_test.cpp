// The control server on a real loopback socket: its routes, boundary, body decoding, slots and
// client-safe errors, with the real ingress in front of fake notification peers.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/server.hpp"
#include "support/notification_fakes.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::control {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::raw_request;
using testing::RawResponse;

// The fixture gives this one value to the server as its credential and to clients as their bearer
// token. Its CANARY text is easy to search for, so a test can show that it never reaches stderr.
constexpr std::string_view kToken = "CANARY-control-token-0123456789abcdefghijklmnopq";

// A gate the test opens; counts who reached it.
class Gate {
 public:
  // Counts the caller before blocking it, so wait_for_arrivals sees threads that are still held
  // here. Once the gate is open, later callers are still counted but go straight through, because
  // the predicate is already true.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits for at least count arrivals since construction; the tally never goes down. It returns
  // false after 15 seconds, so a request that never arrives fails the test instead of hanging it.
  bool wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return arrived_ >= count; });
  }
  // One way: nothing sets open_ back to false, so a test that needs callers held must make its
  // checks before this call.
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// The relay, held at a gate before it answers.
class GatedRelay final : public http::Handler {
 public:
  GatedRelay(std::shared_ptr<testing::FakeRelay> relay, std::shared_ptr<Gate> gate)
      : relay_(std::move(relay)), gate_(std::move(gate)) {}
  // Blocks on the server's own handling thread before the fake relay sees the request. Until the
  // gate opens, the fake has recorded nothing and the sender is still waiting for its answer.
  http::ServerResponse on_request(http::ServerRequest request) override {
    gate_->pass();
    return relay_->on_request(std::move(request));
  }

 private:
  std::shared_ptr<testing::FakeRelay> relay_;
  std::shared_ptr<Gate> gate_;
};

// Stands in for the command plans: a "restart" is accepted with background work held at a gate;
// anything else runs at once.
class GatedPlans final : public ControlCommandPlans {
 public:
  explicit GatedPlans(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // The text picks one of three outcomes: "fail" returns an error, "restart" returns an accepted
  // answer plus a background job, and any other text returns "executed" with no job. Tests use
  // "stop" when they want a command that finishes at once.
  Result<ControlCommandDispatch> run(const std::string& text, commands::CommandContext /*context*/,
                                     const std::optional<std::string>& /*correlation_id*/) const override {
    // The marker in this error text lets the failure test prove that the detail stays out of the
    // client's answer.
    if (text == "fail") return VelmoraError::message("Teams send failed: CANARY-secret-detail");
    if (text != "restart") return ControlCommandDispatch{{true, bridge::ControlEventKind::Command, "executed"}, {}};
    // The answer is returned before the job has finished, so a client gets its 200 while the job
    // is still blocked. The job holds its own shared_ptr to the gate, so the gate outlives this
    // call however long the job waits.
    return ControlCommandDispatch::background({true, bridge::ControlEventKind::Command, "accepted"},
                                              [gate = gate_] { gate->pass(); });
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// Member order matters here. Each initialiser uses members above it, and server comes last because
// start() reads nearly all of them. Destruction runs in reverse, so the control server goes before
// the relay it sends to, and the temporary directory goes last.
struct ServerFixture {
  testing::TempDir dir;
  // Points the readiness state at a folder inside the temporary directory before any server
  // starts. Tests look in that folder to see whether the outbox was written.
  testing::ScopedEnv state{"VELMORA_SERVER_READINESS_STATE_DIR", (dir / "state").c_str()};
  std::shared_ptr<const testing::TestDeviceSigner> signer = std::make_shared<testing::TestDeviceSigner>();
  std::shared_ptr<testing::FakeRelay> relay_peer = std::make_shared<testing::FakeRelay>(signer);
  std::shared_ptr<Gate> relay_gate = std::make_shared<Gate>();
  std::shared_ptr<Gate> plan_gate = std::make_shared<Gate>();
  // Port 0 lets the system pick a free port, so tests can run side by side; origin() later tells
  // the router where the relay ended up.
  http::RunningServer relay =
      *http::RunningServer::start({"127.0.0.1", 0}, std::make_shared<GatedRelay>(relay_peer, relay_gate));
  // The server's clock, as whole seconds past epoch. It is atomic because a test stores to it
  // while server threads read it, and shared so that the clock function keeps it alive by itself.
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  http::RunningServer server = start(true);

  // Runs as the initialiser of server, so it may only touch members declared above that one. With
  // channels, Teams delivery is routed to the gated relay; without them the router stays empty.
  http::RunningServer start(bool with_channels) {
    std::optional<messaging::NotificationRouter> router;
    if (with_channels) {
      config::AppConfig config;
      config.notifications.teams.enabled = true;
      config.notifications.relay = {relay.origin(), signer->device_id(), "/nonexistent/device"};
      router = *build_notification_router(config, messaging::RouterOptions{{}, signer});
    }
    auto ingress = std::make_shared<ZedorizidControlIngress>(
        commands::CommandContext::create(dir / "project"), std::make_shared<GatedPlans>(plan_gate), std::move(router));
    // Time stands still unless a test changes seconds, so the rate window cannot expire by itself
    // during a slow run. The lambda copies epoch and the shared pointer instead of holding the
    // fixture.
    RouterOptions options{[epoch = epoch, seconds = seconds] { return epoch + std::chrono::seconds(seconds->load()); }};
    return *http::RunningServer::start({"127.0.0.1", 0},
                                       control::router(ingress, ControlCredential::of_token(kToken), options),
                                       control_server_limits());
  }

  // Sends a request with the valid token unless told otherwise. An empty type leaves out the
  // Content-Type header altogether, which is not the same as sending a wrong one.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view type = "application/json", bool authorised = true) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (authorised) headers.emplace_back("Authorization", "Bearer " + std::string(kToken));
    if (!type.empty()) headers.emplace_back("Content-Type", std::string(type));
    // A transport failure is recorded here and then replaced by a default response, so callers can
    // read status and body without checking for a missing value.
    auto response = raw_request(server.port(), http_request(method, target, headers, body));
    EXPECT_TRUE(response) << method << " " << target;
    return response.value_or(RawResponse{});
  }
};

TEST(ControlServer, BindsOnlyLoopbackAddresses) {
  struct Case {
    std::string ip;
    std::uint16_t port;
    bool accepted;
  };
  const Case cases[] = {{"0.0.0.0", 8787, false},    {"192.168.1.5", 8787, false}, {"::ffff:127.0.0.1", 8787, false},
                        {"::", 8787, false},         {"127.0.0.2", 9000, true},    {"::1", 8787, true},
                        {"127.255.255.255", 1, true}};
  for (const auto& [ip, port, accepted] : cases) {
    const Status checked = validate_control_bind_addr({ip, port});
    EXPECT_EQ(checked.has_value(), accepted) << ip;
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                "io error: serve-control refuses non-loopback binds; use a separate authenticated TLS/mTLS transport");
    }
  }
  // A refused address is never bound.
  const Status refused = run({"0.0.0.0", 0}, nullptr, ControlCredential::of_token(kToken));
  // The ingress passed to run is null, so the refusal has to come from the address check before
  // anything is served.
  EXPECT_FALSE(refused);
}

TEST(ControlServer, ChecksTheTokenBeforeTheRateWindowOnlyOnProtectedPaths) {
  ServerFixture f;
  const auto health = f.send("GET", "/health", {}, {}, false);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(f.send("POST", "/health", {}, {}, false).status, 405);
  // These carry a valid token and still get 404: paths are matched literally, with no trimming of
  // slashes or decoding of %63 to "c". They also leave the window alone, or the exact count of 120
  // below would run out early.
  for (const std::string_view path : {"/v1/commands/", "//v1/commands", "/v1/%63ommands", "/v1", "/"}) {
    EXPECT_EQ(f.send("POST", path, "{}").status, 404) << path;
  }
  // Unauthorised requests never touch the window, however many.
  for (int i = 0; i < 121; ++i) {
    // 121 tries is one more than the window admits. If refusals were counted, the authorised
    // request after this loop would get 429 instead of 405.
    const auto refused = f.send("POST", "/v1/events/push", "{}", "application/json", false);
    ASSERT_EQ(refused.status, 401);
    if (i == 0) {
      EXPECT_EQ(refused.header("WWW-Authenticate"), R"(Bearer realm="velmora-local")");
      EXPECT_EQ(refused.body, R"({"message":"local control authorization is required"})");
    }
  }
  // 120 admissions in the window: a wrong method counts before its 405.
  const auto wrong_method = f.send("GET", "/v1/commands");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "POST");
  // Starts at 1 because wrong_method already took the first admission: 1 + 119 = 120. Using
  // another path here shows that the protected routes share one window.
  for (int i = 1; i < 120; ++i) ASSERT_EQ(f.send("GET", "/v1/events/status").status, 405) << i;
  for (int i = 0; i < 2; ++i) {
    // A well-formed command is refused as well, and asking again changes nothing while the clock
    // stands still.
    const auto limited = f.send("POST", "/v1/commands", R"({"platform":"teams","text":"stop"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("Retry-After"), "1");
    EXPECT_EQ(limited.body, R"({"message":"local control rate limit exceeded"})");
  }
  EXPECT_EQ(f.send("GET", "/health", {}, {}, false).status, 200);  // never counted
  // An unknown path is still answered 404 with the window full, so routing comes before the rate
  // check.
  EXPECT_EQ(f.send("POST", "/v1/nothing").status, 404);
  // Sixty seconds after the window opened, the next request opens a new one.
  f.seconds->store(59);
  // At 59 seconds the full window still applies; at 60 it is replaced. The command that opens the
  // new one counts as its first admission, so 119 more requests fill it and the next gets 429.
  EXPECT_EQ(f.send("GET", "/v1/commands").status, 429);
  f.seconds->store(60);
  EXPECT_EQ(f.send("POST", "/v1/commands", R"({"platform":"teams","text":"stop"})").status, 200);
  for (int i = 1; i < 120; ++i) ASSERT_EQ(f.send("GET", "/v1/commands").status, 405) << i;
  EXPECT_EQ(f.send("GET", "/v1/commands").status, 429);
}

TEST(ControlServer, DecodesBodiesBeforeTakingASlot) {
  ServerFixture f;
  // A status of 200 marks a body that decodes properly. The other rows must be refused while
  // decoding, with an answer that starts with begins.
  struct Case {
    std::string path;
    std::string body;
    std::string type;
    int status;
    std::string begins;
  };
  // The oversized body is 65,537 spaces, one byte past 64 KiB, and gets 413 instead of a JSON
  // error. Broken JSON gives 400, while valid JSON of the wrong shape gives 422: an unknown,
  // repeated or missing field.
  const Case cases[] = {
      {"/v1/commands", R"({"platform":"teams","text":"stop"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/v1/commands", R"({"platform":"teams","text":"stop"})", "", 415, "Expected request"},
      {"/v1/commands", R"({"platform":"teams","text":"stop"})", "application/vnd.velmora+json; charset=utf-8", 200,
       R"({"accepted":true,"kind":"command","message":"executed"})"},
      {"/v1/commands", std::string(65'537, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"/v1/commands", R"({"platform":)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/v1/commands", R"({"platform":"teams","text":"a","extra":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `extra`, expected one of `platform`, "
       "`sender_id`, `conversation_id`, `text`, `correlation_id`"},
      {"/v1/events/push", R"({"target":"teams","body":"a","body":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `body`"},
      {"/v1/events/status", R"({"message":"m"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `level`"},
  };
  // A background command holds the command slot: decoding refusals come first all the same.
  ASSERT_EQ(f.send("POST", "/v1/commands", R"({"platform":"teams","text":"restart"})").status, 200);
  for (const auto& [path, body, type, status, begins] : cases) {
    const auto response = f.send("POST", path, body, type);
    // The held slot turns the one decodable command into a 429. Had the slot been taken before
    // decoding, the malformed commands would also show 429 instead of 413, 415, 400 or 422.
    const int expected = status == 200 ? 429 : status;
    // Only the first 60 characters go into the failure message, which keeps the 65,537-byte body
    // out of the log.
    EXPECT_EQ(response.status, expected) << body.substr(0, 60);
    if (expected != 429) {
      EXPECT_TRUE(response.body.starts_with(begins)) << response.body;
    }
  }
  // Releases the held job so that it can end before the fixture is torn down.
  f.plan_gate->open();
}

TEST(ControlServer, HoldsOneCommandAndFourEventsAtATime) {
  ServerFixture f;
  const std::string push = R"({"target":"teams","body":"deploy finished"})";
  const auto accepted = f.send("POST", "/v1/commands", R"({"platform":"teams","text":"restart"})");
  EXPECT_EQ(accepted.body, R"({"accepted":true,"kind":"command","message":"accepted"})");
  // From here the job is known to be running and blocked, so the next command meets a taken slot
  // and not one about to be freed.
  ASSERT_TRUE(f.plan_gate->wait_for_arrivals(1));
  const auto busy = f.send("POST", "/v1/commands", R"({"platform":"teams","text":"stop"})");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.body, R"({"message":"another control command is already running"})");

  // Four pushes wait at the relay; the fifth is refused at once, statuses too.
  std::vector<std::future<RawResponse>> pushes;
  // std::launch::async starts each push on its own thread right away. A deferred call would not
  // send until get(), and the wait for four arrivals would time out.
  for (int i = 0; i < 4; ++i) {
    pushes.push_back(std::async(std::launch::async, [&] { return f.send("POST", "/v1/events/push", push); }));
  }
  ASSERT_TRUE(f.relay_gate->wait_for_arrivals(4));
  // A status is refused while four pushes are held, so both kinds draw on the same four places.
  // Those pushes got in while the command slot was taken, so commands and events are limited
  // separately.
  const auto full = f.send("POST", "/v1/events/status", R"({"level":"info","message":"m"})");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, R"({"message":"control event capacity is temporarily exhausted"})");
  f.relay_gate->open();
  for (auto& pending : pushes) {
    const auto done = pending.get();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, R"({"accepted":true,"kind":"push","message":"push dispatched"})");
  }
  // Exactly four: the refused status never got as far as the relay.
  EXPECT_EQ(f.relay_peer->delivered_event_ids().size(), 4u);
  // Every push waits in the generic outbox, settled.
  std::size_t manifests = 0;
  // Walks the whole state tree and counts every regular file, so the check below is a minimum and
  // not an exact number.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir / "state")) {
    manifests += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_GE(manifests, 4u);

  // The command slot frees once the background work has ended.
  f.plan_gate->open();
  int status = 0;
  // Opening the gate only lets the job continue; the slot is freed some time later on another
  // thread. So this asks again every 20 ms for up to 10 seconds, and uses "stop" because it leaves
  // no job behind.
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    status = f.send("POST", "/v1/commands", R"({"platform":"teams","text":"stop"})").status;
    if (status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

TEST(ControlServer, ConnectionsThatSendNothingOrDawdleShutNobodyOut) {
  ServerFixture f;
  // Keeps all 328 connections (64 + 64 + 200) open until the test ends. The unique_ptr elements
  // keep the pointers returned by open valid while the vector grows.
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  const auto open = [&] {
    return held.emplace_back(std::make_unique<testing::RawConnection>("127.0.0.1", f.server.port())).get();
  };
  for (int i = 0; i < 64; ++i) {  // kept alive after an answer
    auto* connection = open();
    // The response is read to its end, so the server has finished with the request and the
    // connection is merely idle.
    ASSERT_TRUE(connection->send(http_request("GET", "/health")));
    ASSERT_TRUE(connection->read_response());
  }
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(open()->send("GET /health HTTP/1.1\r\nHo"));  // part of a header
  for (int i = 0; i < 200; ++i) open();                                                  // nothing at all
  // Each round covers an open route, an admitted command and a refused token. Only the command
  // uses the rate window, so ten rounds spend 10 of the 120 admissions and no 429 can disturb the
  // result.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.send("GET", "/health", {}, {}, false).status, 200);
    EXPECT_EQ(f.send("GET", "/health", {}, {}, true).status, 200);
    EXPECT_EQ(f.send("POST", "/v1/commands", R"({"platform":"teams","text":"stop"})").status, 200);
    EXPECT_EQ(f.send("POST", "/v1/commands", "{}", "application/json", false).status, 401);
    // Four answers within a second rule out a server that first waits for the held connections to
    // time out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(ControlServer, AnswersIngressFailuresWithoutTheirText) {
  ServerFixture f;
  testing::StderrCapture captured;
  // message holds the specific reason and only labels a failing row. The client's body is compared
  // with one fixed sentence, so no specific reason can be part of it.
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  };
  // Each body decodes but breaks a rule of the ingress, hence 400 and not 422. The spaces around
  // startup-monitor show that padding a reserved source does not get it through.
  const Case rejected[] = {
      {"/v1/commands", R"({"platform":"teams","text":"   "})", "bot command text must not be empty"},
      {"/v1/events/push", R"({"target":"teams","body":"b","event_type":"server_ready"})",
       "control push cannot publish lifecycle event metadata"},
      {"/v1/events/push", R"({"target":"teams","body":"b","source":" startup-monitor "})",
       "control push cannot publish lifecycle event metadata"},
      {"/v1/events/status", R"({"level":"info","message":"m","source":"server-readiness-refresh"})",
       "control status cannot publish lifecycle event metadata"},
      {"/v1/events/push", R"({"target":"teams","body":"b","telegram_body_html":"<b>b</b>"})",
       "push telegram_body_html requires Telegram or broadcast target"},
  };
  for (const auto& [path, body, message] : rejected) {
    const auto response = f.send("POST", path, body);
    EXPECT_EQ(response.status, 400) << message;
    EXPECT_EQ(response.body, R"({"message":"the control request was rejected"})") << message;
  }
  // Here the plan itself returns an error, so the answer is 500 with a correlation id, unlike the
  // fixed 400 for rejected input.
  const auto failed = f.send("POST", "/v1/commands", R"({"platform":"teams","text":"fail"})");
  EXPECT_EQ(failed.status, 500);
  const auto body = nlohmann::json::parse(failed.body);
  EXPECT_EQ(body["message"], "the control request failed; use the correlation id for local diagnostics");
  const std::string id = body["correlation_id"];
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(failed.body.find("CANARY"), std::string::npos);
  const std::string log = captured.finish();
  // The id given to the client also appears in the server's stderr, so an operator can find the
  // matching entry from what the client reports.
  EXPECT_NE(log.find("correlation id " + id), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

TEST(ControlIngress, ChecksPushesAndStatusesAndSendsNothingWithoutChannels) {
  ServerFixture f;
  // Built directly, without a server and with no router, so the checks on each envelope run but
  // there is no channel to send through.
  const ZedorizidControlIngress ingress(commands::CommandContext::create(f.dir.path()), executed_command_plans(),
                                        std::nullopt);
  // Returns the success message or the error text as one string, so each line below can check
  // either outcome the same way. An empty html leaves the optional field unset instead of set to
  // "".
  const auto push = [&](std::string_view target, std::string html, bridge::PushEventBodyFormat format) {
    bridge::PushEventEnvelope envelope;
    envelope.target = target == "teams" ? bridge::DeliveryTarget::Teams : bridge::DeliveryTarget::Broadcast;
    envelope.body = "b";
    envelope.body_format = format;
    if (!html.empty()) envelope.telegram_body_html = std::move(html);
    auto answer = ingress.handle_push(envelope);
    return answer ? answer->message : answer.error().text();
  };
  const auto plain = bridge::PushEventBodyFormat::Plain;
  EXPECT_EQ(push("broadcast", std::string(4096, 'x'), plain), "push dispatched");
  // The limit counts characters, not bytes: 4,095 letters plus one two-byte character make 4,097
  // bytes but 4,096 characters, which still passes.
  EXPECT_EQ(push("broadcast", std::string(4095, 'x') + "\xc3\xa9", plain), "push dispatched");  // 4096 characters
  EXPECT_EQ(push("broadcast", std::string(4097, 'x'), plain), "push telegram_body_html is invalid");
  EXPECT_EQ(push("broadcast", "  ", plain), "push telegram_body_html is invalid");
  // The explicit length of 3 keeps the embedded NUL; built from the literal alone, the string
  // would end after "a".
  EXPECT_EQ(push("broadcast", std::string("a\0b", 3), plain), "push telegram_body_html is invalid");
  EXPECT_EQ(push("teams", "<b>x</b>", bridge::PushEventBodyFormat::TelegramHtml),
            "push body_format must be plain; use telegram_body_html for Telegram rendering");
  bridge::PushEventEnvelope empty;
  // Whitespace alone counts as empty, for push bodies and status messages alike.
  empty.body = " \n";
  EXPECT_EQ(ingress.handle_push(empty).error().text(), "push body must not be empty");
  bridge::StatusEventEnvelope status;
  status.message = "all good";
  EXPECT_EQ(ingress.handle_status(status)->message, "status dispatched");
  status.message = " ";
  EXPECT_EQ(ingress.handle_status(status).error().text(), "status message must not be empty");
  bridge::BotCommandEnvelope command;
  command.text = "restart";
  // This ingress uses executed_command_plans, which does not know "restart", while the fixture's
  // GatedPlans accepts it.
  EXPECT_EQ(ingress.handle_command(command).error().text(), "unsupported command text: restart");
  EXPECT_EQ(f.relay_peer->request_count(), 0u);
  // With no channel, nothing was written for later delivery either: the state folder was never
  // created.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "state"));
}

}  // namespace
}  // namespace velmora::control
