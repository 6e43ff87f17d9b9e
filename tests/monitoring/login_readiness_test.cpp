#include "monitoring/login_readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "logs/app_owned_log.hpp"
#include "monitoring/configured_server.hpp"
#include "monitoring/event_builders.hpp"
#include "monitoring/event_details.hpp"
#include "monitoring/fake_login_server.hpp"
#include "monitoring/server_ready_marker.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/scan_lookups.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scoped_env.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;

constexpr std::string_view kScreen = R"(<html><body><div class="gw-screenwidget">Desktop</div></body></html>)";
constexpr std::string_view kLoginPage =
    R"(<html><body><form><input name="loginName"/><input name="loginPassword"/></form></body></html>)";

// The server JVM runs on its own port and owns it; the login pages of the configured UI port
// are played by an in-test loopback server, so each test decides what a login meets and when.
class LoginReadiness : public testing::ConfiguredServerTest {
 protected:
  testing::ScopedEnv user{"ZEDORIZID_SERVER_LOGIN_USER", std::nullopt};
  testing::ScopedEnv password{"ZEDORIZID_SERVER_LOGIN_PASSWORD", std::nullopt};
  // Runs during the login POST, before it is answered.
  std::function<void()> during_login = [] {};
  std::atomic<bool> accept_login{true};
  testing::FakeLoginServer pages{[this](const FakeHttpRequest& request) {
    if (request.method == "POST") {
      during_login();
      if (!accept_login) return FakeHttpResponse{200, {}, std::string(kLoginPage)};
      return FakeHttpResponse{302, {"Location: /", "Set-Cookie: session=1; Path=/"}, ""};
    }
    if (request.cookie.find("session=1") != std::string::npos) return FakeHttpResponse{200, {}, std::string(kScreen)};
    return FakeHttpResponse{200, {}, std::string(kLoginPage)};
  }};

  void SetUp() override { configure(pages.port()); }

  std::string epoch() const {
    return process_scan::read_server_login_readiness_invalidation_epoch(state.path(), root, "Server").value();
  }
  bool recorded(const process_scan::ConfiguredServerReadinessBinding& binding) const {
    return process_scan::configured_server_login_readiness_is_recorded(state.path(), root, binding).value();
  }

  std::optional<LoginReadinessVerification> verify(
      const StartupMonitorRequest& r, const std::optional<logs::AppOwnedLogIdentity>& frozen = std::nullopt,
      std::chrono::milliseconds deadline = 30s) {
    return wait_for_login_readiness_after_ready_log(r, frozen, deadline);
  }
};

LoginReadinessFailure verification_failure(std::string detail) {
  return {"Zedorizid startup failed before login readiness could be verified", std::move(detail), false};
}

TEST_F(LoginReadiness, ALoginThroughTheServersPageIsRecordedForTheExactInstance) {
  const auto pid = start_server(both_ports());
  const auto verified = verify(request(std::nullopt));
  ASSERT_TRUE(verified);
  ASSERT_TRUE(*verified) << verified->error().title << ": " << verified->error().detail;
  EXPECT_EQ((*verified)->pid, pid);
  EXPECT_EQ((*verified)->port, port);
  EXPECT_EQ((*verified)->application_name, "Server");
  EXPECT_TRUE(recorded(**verified));
  const auto requests = pages.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].target.ends_with("/Login.do")) << requests[0].target;
  EXPECT_EQ(requests[0].body, "loginName=su&loginPassword=qj");

  // Already proven for this instance: no second login.
  const auto again = verify(request(std::nullopt));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **verified);
  EXPECT_EQ(pages.requests().size(), requests.size());
}

TEST_F(LoginReadiness, NoProbeTargetFailsAtOnceAndInvalidates) {
  auto r = request(std::nullopt);
  r.application_name = "Missing";
  const auto before =
      process_scan::read_server_login_readiness_invalidation_epoch(state.path(), root, "Missing").value();
  const auto verified = verify(r);
  ASSERT_TRUE(verified && !*verified);
  EXPECT_EQ(verified->error(),
            verification_failure("login readiness probe target could not be resolved from the selected Application"));
  EXPECT_NE(process_scan::read_server_login_readiness_invalidation_epoch(state.path(), root, "Missing").value(),
            before);
}

TEST_F(LoginReadiness, UntilTheDeadlineTheLastReasonIsKept) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // The UI port held by two processes (the server and its forked child): no single owner.
      {"port not uniquely owned", [this] { start_server(both_ports(), {"FAKE_FORK=1"}); },
       "exact server process instance and unique UI port owner are not stable yet"},
      {"login refused",
       [this] {
         accept_login = false;
         start_server(both_ports());
       },
       "the login probe did not return a concrete authenticated Zedorizid Screen"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto started = std::chrono::steady_clock::now();
    const auto verified = verify(request(std::nullopt), std::nullopt, 1500ms);
    ASSERT_TRUE(verified && !*verified) << c.name;
    EXPECT_EQ(
        verified->error(),
        (LoginReadinessFailure{"Zedorizid startup timed out before login readiness was verified", c.detail, true}))
        << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << c.name;
    server.reset();
  }
}

TEST_F(LoginReadiness, ChangesDuringTheLoginDiscardIt) {
  struct Case {
    const char* name;
    std::function<void()> during;
    LoginReadinessFailure failure;
  };
  const std::vector<Case> cases = {
      {"server instance gone",
       [this] { server->end(); },
       {"Zedorizid startup failed because the server changed during login",
        "server process instance or UI port owner changed during the single login probe", false}},
      {"readiness invalidated (configuration changed)",
       [this] { (void)process_scan::invalidate_server_login_readiness(root, "Server", state.path()); },
       {"Zedorizid startup readiness configuration changed during verification",
        "the stale login probe was discarded after Application, environment, or credentials changed", false}},
  };
  for (const auto& c : cases) {
    start_server(both_ports());
    const auto binding = process_scan::configured_server_readiness_binding(root, "Server", state.path()).value();
    ASSERT_TRUE(binding) << c.name;
    during_login = c.during;
    const auto verified = verify(request(std::nullopt));
    during_login = [] {};
    ASSERT_TRUE(verified && !*verified) << c.name;
    EXPECT_EQ(verified->error(), c.failure) << c.name;
    EXPECT_FALSE(recorded(*binding)) << c.name;
  }
}

TEST_F(LoginReadiness, ABoundStartRechecksItsAuthorityAroundTheLogin) {
  // The per-launch log is replaced by another file of the same name while the login runs.
  auto l = bound_launch();
  const auto log = *l.request.app_owned_server_log;
  during_login = [&] { testing::replace_with_new_file(log); };
  const auto before = epoch();
  const auto verified = verify(l.request, l.frozen);
  ASSERT_TRUE(verified && !*verified);
  EXPECT_EQ(verified->error().title, kStartupAuthorityChangedTitle);
  EXPECT_FALSE(verified->error().timed_out);
  EXPECT_NE(epoch(), before);

  // Unchanged, the bound start is verified.
  during_login = [] {};
  l = bound_launch();
  const auto ready = verify(l.request, l.frozen);
  ASSERT_TRUE(ready && *ready);
  EXPECT_EQ((*ready)->pid, static_cast<std::uint32_t>(server->pid()));
}

TEST_F(LoginReadiness, AStopRequestEndsTheWait) {
  accept_login = false;
  start_server(both_ports());
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return wait_for_login_readiness_after_ready_log(request(std::nullopt), std::nullopt, 60s,
                                                    rt::Interrupt{stop.get_token(), {}, 50ms});
  });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

TEST_F(LoginReadiness, ABoundStartsFailedDeliveryIsRepeatedThenDroppedOrEndedByLostAuthority) {
  const auto l = bound_launch();
  const auto verified = verify(l.request, l.frozen);
  ASSERT_TRUE(verified && *verified);
  auto sink = std::make_shared<testing::RecordingEventSink>(false);
  auto r = l.request;
  r.event_sink = sink;
  logs::LogTailResult ready_line;
  ready_line.path = *l.request.app_owned_server_log;
  ready_line.ready = true;
  const auto event = server_ready_event(r, ready_line);
  const auto marker = server_ready_notification_marker_path(state.path(), root, "Server", port);

  // Delivery keeps failing: repeated, then dropped with a diagnostic; the start stays ready.
  sink->fail_next_publishes(1000, VelmoraError::message("outbox unavailable"));
  const auto dropped = deliver_server_ready_notification(r, l.frozen, event, **verified, {}, 4s);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->delivery.kind, ServerReadyNotificationDelivery::Kind::Failed);
  ASSERT_TRUE(dropped->dropped_diagnostic);
  EXPECT_NE(dropped->dropped_diagnostic->find("outbox unavailable"), std::string::npos);
  EXPECT_GE(sink->attempts(), 2u);
  EXPECT_FALSE(fs::exists(marker));

  // The server exits while a failed delivery waits: the start ends with the authority failure.
  server->end();
  const auto lost = deliver_server_ready_notification(r, l.frozen, event, **verified, {}, 60s);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().title, kStartupAuthorityChangedTitle);

  // Without a bound authority a failed delivery is dropped at once.
  auto unbound = r;
  unbound.spawn_signal.reset();
  const auto once = deliver_server_ready_notification(unbound, l.frozen, event, **verified, {}, 60s);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->delivery.kind, ServerReadyNotificationDelivery::Kind::Failed);
  EXPECT_EQ(once->dropped_diagnostic, std::nullopt);
}

}  // namespace
}  // namespace velmora::monitoring
