#include "monitoring/server_readiness_refresh.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cli/engine_run.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/fake_java.hpp"
#include "process_scan/instance_id.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "process_scan/readiness_state.hpp"
#include "process_scan/scan_lookups.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using process_scan::ConfiguredServerReadinessBinding;

const std::string kMain = "com.zedorizid.commons.jetty.GWServerJettyServerMain";

std::uint16_t free_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

nlohmann::ordered_json json_of(const ServerReadinessRefreshReport& report) { return report; }

TEST(ServerReadinessRefreshTimeout, DefaultsAndClamps) {
  const struct {
    std::optional<std::uint64_t> given;
    long long expected;
  } cases[] = {{std::nullopt, 5000}, {0, 500},         {100, 500},          {500, 500},
               {501, 501},           {2500, 2500},     {120'000, 120'000},  {500'000, 120'000},
               {UINT64_MAX, 120'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(server_readiness_refresh_timeout(c.given).count(), c.expected) << c.given.value_or(0);
  }
}

TEST(ServerReadinessRefreshReport, NullsStayAndAbsentOptionalsAreLeftOut) {
  ServerReadinessRefreshReport report;
  report.project_root = "/p";
  report.application_name = "Server";
  report.message = "m";
  EXPECT_EQ(json_of(report).dump(),
            R"({"schema_version":"server_readiness_refresh.v1","project_root":"/p","application_name":"Server",)"
            R"("status":"target_unavailable","changed":false,"pid":null,"port":null,"url":null,"message":"m",)"
            R"("notification_status":"not_requested"})");
  report.status = ServerReadinessRefreshStatus::NotReady;
  report.pid = 7;
  report.port = 8080;
  report.url = "http://127.0.0.1:8080/pc";
  report.notification_status = ServerReadinessRefreshNotificationStatus::AlreadySent;
  report.notification_error = "e";
  report.details = "d";
  EXPECT_EQ(json_of(report).dump(),
            R"({"schema_version":"server_readiness_refresh.v1","project_root":"/p","application_name":"Server",)"
            R"("status":"not_ready","changed":false,"pid":7,"port":8080,"url":"http://127.0.0.1:8080/pc",)"
            R"("message":"m","notification_status":"already_sent","notification_error":"e","details":"d"})");
}

// A project whose Application "Server" serves on a free port, a private readiness state
// directory, and (on request) the server itself as a live fake Java process.
class ServerReadinessRefresh : public ::testing::Test {
 protected:
  testing::FakeJdk jdk;
  fs::path root = jdk.project("project");
  fs::path state = jdk.base() / "state";
  std::uint16_t port = free_port();
  std::unique_ptr<testing::ReportingChild> server;

  void SetUp() override {
    fs::create_directories(root / ".idea");
    testing::write_file(
        root / ".idea/workspace.xml",
        fmt::format(R"(<project version="4"><component name="RunManager">)"
                    R"(<configuration name="Server" type="Application" factoryName="Application">)"
                    R"(<option name="MAIN_CLASS_NAME" value="{}"/>)"
                    R"(<option name="VM_PARAMETERS" value="-Dgw.port={} -Dgw.pc.env=local"/>)"
                    R"(</configuration></component></project>)",
                    kMain, port));
  }

  // The server; `listening` makes it the sole owner of its UI port.
  void start_server(bool listening) {
    std::vector<std::string> env;
    if (listening) env.push_back(fmt::format("FAKE_LISTEN=127.0.0.1:{},127.0.0.1:{}", port, port - 1));
    server = std::make_unique<testing::ReportingChild>(
        testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                                 "-Dgw.devroot.dir=" + root.string(), kMain}),
        std::move(env));
  }
  std::uint32_t server_pid() const { return static_cast<std::uint32_t>(server->pid()); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/pc/PolicyCenter.do", port); }

  ServerReadinessRefreshRequest request(std::string application = "Server") const {
    return {.project_root = root, .application_name = std::move(application), .project_name = std::nullopt, .state_dir = state,
            .timeout = std::chrono::milliseconds(500)};
  }
  ServerReadinessRefreshReport refresh(const ServerReadinessRefreshRequest& r) const {
    auto report = refresh_configured_server_readiness(r);
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : ServerReadinessRefreshReport{};
  }

  // A stamp under the current epoch, for a made-up instance on another port unless given.
  void record(ConfiguredServerReadinessBinding binding) const {
    const auto epoch =
        process_scan::read_server_login_readiness_invalidation_epoch(state, root, binding.application_name);
    ASSERT_TRUE(epoch) << epoch.error().text();
    const auto recorded =
        process_scan::record_server_login_readiness_if_epoch_unchanged_with_state_dir(state, root, binding, *epoch);
    ASSERT_TRUE(recorded) << recorded.error().text();
  }
  static ConfiguredServerReadinessBinding stale(std::string application = "Server") {
    return {.server_url = "http://127.0.0.1:9/",
            .application_name = std::move(application),
            .process_instance_id = std::string(64, 'c'),
            .environment_property = "gw.pc.env",
            .environment_value = "local",
            .pid = 77,
            .port = 9};
  }
  bool stale_stamp_exists(const std::string& application = "Server") const {
    return fs::exists(process_scan::server_login_readiness_stamp_path(state, root, application, 9));
  }
  std::optional<ConfiguredServerReadinessBinding> live_binding() const {
    const auto binding = process_scan::configured_server_readiness_binding(root, "Server", state);
    EXPECT_TRUE(binding) << binding.error().text();
    return binding ? *binding : std::nullopt;
  }
};

TEST_F(ServerReadinessRefresh, WithoutATargetNothingIsReadyAndStaleStampsGo) {
  // Blank: refused before anything is read or written.
  const auto blank = refresh(request("  "));
  EXPECT_EQ(blank.status, ServerReadinessRefreshStatus::TargetUnavailable);
  EXPECT_EQ(blank.message, "Application is required before readiness can be refreshed");
  EXPECT_EQ(blank.application_name, "");
  EXPECT_FALSE(blank.changed);
  EXPECT_FALSE(fs::exists(state));

  // An Application without a run configuration: its stamps are invalidated.
  record(stale("Missing"));
  const auto missing = refresh(request(" Missing "));
  EXPECT_EQ(missing.status, ServerReadinessRefreshStatus::TargetUnavailable);
  EXPECT_EQ(missing.message, "Selected Application does not expose a local Zedorizid login readiness target");
  EXPECT_EQ(missing.application_name, "Missing");
  EXPECT_TRUE(missing.changed);
  EXPECT_FALSE(stale_stamp_exists("Missing"));
  EXPECT_EQ(missing.pid, std::nullopt);
  EXPECT_EQ(missing.details, std::nullopt);
  EXPECT_FALSE(refresh(request("Missing")).changed);  // nothing left to remove

  // A configured Application whose server is not running.
  record(stale());
  const auto stopped = refresh(request());
  EXPECT_EQ(stopped.status, ServerReadinessRefreshStatus::ServerNotRunning);
  EXPECT_EQ(stopped.message, "No matching configured server process is running");
  EXPECT_TRUE(stopped.changed);
  EXPECT_FALSE(stale_stamp_exists());
  EXPECT_EQ(stopped.url, std::nullopt);
  EXPECT_EQ(stopped.details, std::nullopt);
  EXPECT_EQ(stopped.notification_status, ServerReadinessRefreshNotificationStatus::NotRequested);
}

TEST_F(ServerReadinessRefresh, AServerWithoutItsOwnUiPortIsNotStableYet) {
  start_server(false);
  record(stale());
  const auto report = refresh(request());
  EXPECT_EQ(report.status, ServerReadinessRefreshStatus::NotReady) << report.message;
  EXPECT_EQ(report.message, "Server readiness identity is not stable yet");
  EXPECT_EQ(report.details,
            "The exact process instance, structured environment, or unique UI port owner could not be confirmed");
  EXPECT_TRUE(report.changed);
  EXPECT_FALSE(stale_stamp_exists());
  EXPECT_EQ(report.pid, server_pid());
  EXPECT_EQ(report.port, port);
  EXPECT_EQ(report.url, url());
}

TEST_F(ServerReadinessRefresh, AValidStampIsReusedAndAFailedProbeRecordsNothing) {
  start_server(true);
  const auto binding = live_binding();
  ASSERT_TRUE(binding);
  ASSERT_EQ(binding->pid, server_pid());

  // The fake server listens but never answers HTTP: the probe times out.
  const auto started = std::chrono::steady_clock::now();
  const auto failed = refresh(request());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(failed.status, ServerReadinessRefreshStatus::NotReady);
  EXPECT_EQ(failed.message, "Server login readiness probe failed");
  EXPECT_EQ(failed.details, "Login readiness probe request failed or timed out before confirmation");
  EXPECT_FALSE(failed.changed);
  EXPECT_EQ(failed.pid, server_pid());
  EXPECT_EQ(failed.port, port);
  EXPECT_EQ(failed.url, binding->server_url);
  auto recorded = process_scan::configured_server_login_readiness_is_recorded(state, root, *binding);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(*recorded);

  // A stamp for exactly this instance answers without a login.
  record(*binding);
  const auto reused = refresh(request());
  EXPECT_EQ(reused.status, ServerReadinessRefreshStatus::Ready);
  EXPECT_EQ(reused.message, "Server login readiness was already verified");
  EXPECT_FALSE(reused.changed);
  EXPECT_EQ(reused.application_name, "Server");
  EXPECT_EQ(reused.pid, server_pid());
  EXPECT_EQ(reused.details, std::nullopt);

  // A stamp from before an invalidation no longer counts.
  ASSERT_TRUE(process_scan::invalidate_server_login_readiness_with_state_dir(state, root, "Server"));
  EXPECT_EQ(refresh(request()).message, "Server login readiness probe failed");
}

TEST_F(ServerReadinessRefresh, CommandPrintsTheReportAndClampsTheLoginTimeOut) {
  start_server(true);
  const testing::EngineOptions options{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}}};
  const auto started = std::chrono::steady_clock::now();
  const auto run = testing::run_engine({"refresh-server-readiness", "--project-root", root.string(),
                                        "--application-name", "Server", "--project-name", "P", "--notify-ready",
                                        "--timeout-ms", "100"},
                                       options);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, fmt::format(R"({{"schema_version":"server_readiness_refresh.v1","project_root":"{}",)"
                                 R"("application_name":"Server","status":"not_ready","changed":false,"pid":{},)"
                                 R"("port":{},"url":"{}","message":"Server login readiness probe failed",)"
                                 R"("notification_status":"not_requested","details":"Login readiness probe )"
                                 R"(request failed or timed out before confirmation"}})"
                                 "\n",
                                 root.string(), server_pid(), port, url()));

  const auto pretty = testing::run_engine(
      {"refresh-server-readiness", "--project-root", root.string(), "--application-name", " ", "--pretty"}, options);
  EXPECT_EQ(pretty.exit_status, 0) << pretty.err;
  EXPECT_EQ(pretty.out, fmt::format("{{\n"
                                    "  \"schema_version\": \"server_readiness_refresh.v1\",\n"
                                    "  \"project_root\": \"{}\",\n"
                                    "  \"application_name\": \"\",\n"
                                    "  \"status\": \"target_unavailable\",\n"
                                    "  \"changed\": false,\n"
                                    "  \"pid\": null,\n"
                                    "  \"port\": null,\n"
                                    "  \"url\": null,\n"
                                    "  \"message\": \"Application is required before readiness can be refreshed\",\n"
                                    "  \"notification_status\": \"not_requested\"\n"
                                    "}}\n",
                                    root.string()));
}

TEST_F(ServerReadinessRefresh, AStoreFailureIsAnErrorWithNothingPrinted) {
  // A state directory that belongs to another user is refused by the readiness store.
  fs::create_directories(state);
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  const auto run = testing::run_engine(
      {"refresh-server-readiness", "--project-root", root.string(), "--application-name", "Server"},
      testing::EngineOptions{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
}

}  // namespace
}  // namespace velmora::monitoring
