// The readiness refresh: its command line and deadline, its report, the cadence, the login
// credentials, and the login passed to the (fake) engine only in its environment.

#include <gtest/gtest.h>

#include "engine_client/process_scanner_client.hpp"
#include "support/mac_records.hpp"
#include "support/mac_test_support.hpp"

namespace velmora::mac {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;
namespace Cadence = ServerReadinessRefreshCadencePolicy;
using Action = ServerReadinessRefreshCadenceAction;

// Builds a valid readiness report for the tests to alter field by field, and checks the refresh
// from its arguments to its result. Arguments, deadline, report decoding, cadence and credentials
// are tested first as plain calls without a process. The last test joins them in one run: the fake
// engine prints such a report and writes down the arguments and environment it received. The
// report carries only the required fields unless a caller passes changes.
std::string reportJSON(const testing::JSONFields& changes = {}) {
  return testing::jsonObject({{"schema_version", R"("server_readiness_refresh.v1")"},
                              {"project_root", R"("/p")"},
                              {"application_name", R"("Server")"},
                              {"status", R"("ready")"},
                              {"changed", "true"},
                              {"message", R"("Server login ready")"}},
                             changes);
}

TEST(ServerReadinessRefresh, CommandLineAndDeadline) {
  // Values are trimmed, and a blank application or project name drops its flag as well, so the
  // engine never receives an empty argument.
  EXPECT_EQ(ProcessScannerClient::refreshServerReadinessArguments(" /p ", "  ", std::string(" "), 120000),
            (Args{"refresh-server-readiness", "--pretty", "--project-root", "/p", "--timeout-ms", "120000"}));
  EXPECT_EQ(ProcessScannerClient::refreshServerReadinessArguments("/p", "App", std::string(" P "), 0),
            (Args{"refresh-server-readiness", "--pretty", "--project-root", "/p", "--application-name", "App",
                  "--project-name", "P", "--timeout-ms", "500"}));
  // 500 ms is the smallest timeout passed on; 0 and 499 are raised to it.
  for (const std::int64_t ms : {0, 499, 500}) {
    EXPECT_EQ(ProcessScannerClient::refreshServerReadinessArguments("/p", "A", std::nullopt, ms).back(), "500");
  }
  // The deadline is the larger of the requested seconds and the engine's own timeout plus 5
  // seconds, so the engine can time out by itself first. 120000 ms gives 125, which also replaces
  // a request of 10.
  EXPECT_EQ(ProcessScannerClient::refreshServerReadinessDeadlineSeconds(120000, 125), 125);
  EXPECT_EQ(ProcessScannerClient::refreshServerReadinessDeadlineSeconds(120000, 10), 125);
  EXPECT_EQ(ProcessScannerClient::refreshServerReadinessDeadlineSeconds(500, 60), 60);
  // The 500 ms minimum applies here too: 0.5 plus 5 seconds.
  EXPECT_EQ(ProcessScannerClient::refreshServerReadinessDeadlineSeconds(0, 0), 5.5);
}

TEST(ServerReadinessRefresh, ReportAndCadence) {
  // An explicit null is read like a missing field, and encoding leaves it out again, which is why
  // the output below equals the unchanged report.
  const auto minimal = decodeDocument(reportJSON({{"pid", "null"}}), ServerReadinessRefreshReport::decode);
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->pid || minimal->port || minimal->url || minimal->details || minimal->notificationStatus ||
               minimal->notificationError);
  EXPECT_EQ(minimal->encode(), reportJSON());
  const auto full = decodeDocument(reportJSON({{"pid", "7"},
                                               {"port", "8080"},
                                               {"url", R"("http://localhost:8080/")"},
                                               {"notification_status", R"("already_sent")"}}),
                                   ServerReadinessRefreshReport::decode);
  ASSERT_TRUE(full);
  EXPECT_EQ(decodeDocument(full->encode(), ServerReadinessRefreshReport::decode), full);
  // Each entry spoils one field of a valid report. 65536 is one above the highest port, and
  // "Ready" shows that status names are case-sensitive.
  for (const auto& bad : testing::JSONFields{{"notification_status", R"("queued")"},
                                             {"port", "65536"},
                                             {"pid", "-1"},
                                             {"status", R"("Ready")"},
                                             {"changed", ""}}) {
    EXPECT_FALSE(decodeDocument(reportJSON({bad}), ServerReadinessRefreshReport::decode)) << bad.first;
  }

  // One captured time serves all the checks, so the differences are exact and cannot drift between
  // calls.
  const auto now = Cadence::Clock::now();
  EXPECT_EQ(Cadence::action(false, false, now - 119s, now, 120), Action::skip);
  // The interval is inclusive: at 119 seconds it is too early, at exactly 120 the refresh starts.
  EXPECT_EQ(Cadence::action(false, false, now - 120s, now, 120), Action::start);
  EXPECT_EQ(Cadence::action(false, false, std::nullopt, now, 120), Action::start);
  // Either flag alone holds the refresh back, even when there was no earlier one and it would
  // otherwise be due.
  EXPECT_EQ(Cadence::action(true, false, std::nullopt, now, 120), Action::skip);
  EXPECT_EQ(Cadence::action(false, true, std::nullopt, now, 120), Action::skip);
  EXPECT_EQ(Cadence::action(false, false, now - 1s, now, -10), Action::start);
  // A negative interval acts as zero. With a last time one second ahead the elapsed time is -1,
  // which would pass a limit of -10 but does not pass 0.
  EXPECT_EQ(Cadence::action(false, false, now + 1s, now, -10), Action::skip);
}

TEST(ServerReadinessRefresh, Credentials) {
  const ZedorizidLoginProbeCredentials defaults(std::string("  "), std::string(""));
  EXPECT_EQ(defaults.username(), "su");
  EXPECT_EQ(defaults.password(), "qj");
  // The user name is trimmed, but the password is kept as given, because spaces may belong to it.
  const ZedorizidLoginProbeCredentials given(std::string(" ada "), std::string("  "));
  EXPECT_EQ(given.username(), "ada");
  EXPECT_EQ(given.password(), "  ");
  EXPECT_EQ(given.environment(), (std::map<std::string, std::string>{{"ZEDORIZID_SERVER_LOGIN_PASSWORD", "  "},
                                                                     {"ZEDORIZID_SERVER_LOGIN_USER", "ada"}}));
  // An override is kept only where the trimmed name differs from the default, and the comparison
  // is case-sensitive.
  EXPECT_FALSE(ZedorizidLoginProbeCredentials::storedUsernameOverride(" su "));
  EXPECT_EQ(ZedorizidLoginProbeCredentials::storedUsernameOverride(" Su "), "Su");
  EXPECT_FALSE(ZedorizidLoginProbeCredentials::storedPasswordOverride(""));
  // Unlike the user name, a password equal to the default is still returned as an override.
  EXPECT_EQ(ZedorizidLoginProbeCredentials::storedPasswordOverride("qj"), "qj");
}

TEST(ServerReadinessRefresh, TheLoginReachesTheEngineOnlyInItsEnvironment) {
  testing::TempDir dir;
  // A distinctive text, so finding it in a recorded file can only mean that the password was
  // passed there.
  const std::string canary = "canary-password-7f3a";
  // The variables must be set before the client runs, since the fake engine takes its instructions
  // from them.
  testing::ScopedEnv actions("FAKE_ENGINE_ACTIONS", "out:" + reportJSON());
  testing::ScopedEnv argv("FAKE_ENGINE_ARGV_FILE", (dir.path() / "argv").string());
  testing::ScopedEnv env("FAKE_ENGINE_ENV_FILE", (dir.path() / "env").string());
  ProcessScannerClient client(std::make_shared<EngineCommandRunner>());
  const auto report = client.refreshServerReadiness(testing::fakeEngine(), "/p", "Server",
                                                    ZedorizidLoginProbeCredentials(std::string("ada"), canary),
                                                    std::nullopt, 120000, 125);
  // Stops here on an error, because the report is dereferenced next.
  ASSERT_TRUE(report) << describe(report.error());
  EXPECT_EQ(report->status, ServerReadinessRefreshStatus::ready);
  // Other processes can list a command line, so the password must not appear in it.
  EXPECT_EQ(testing::readFile(dir.path() / "argv").find(canary), std::string::npos);
  const std::string environment = testing::readFile(dir.path() / "env");
  // Including the line end checks the whole value and not just its beginning.
  EXPECT_NE(environment.find("ZEDORIZID_SERVER_LOGIN_PASSWORD=" + canary + "\n"), std::string::npos);
  EXPECT_NE(environment.find("ZEDORIZID_SERVER_LOGIN_USER=ada\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::mac
