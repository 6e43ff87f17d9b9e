#include "monitoring/server_readiness_refresh.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/engine_run.hpp"
#include "platform/unique_fd.hpp"
#include "process_scan/readiness_epoch.hpp"
#include "process_scan/readiness_invalidation.hpp"
#include "process_scan/readiness_lock.hpp"
#include "process_scan/readiness_stamp.hpp"
#include "process_scan/readiness_state.hpp"
#include "process_scan/scan_lookups.hpp"
#include "support/fake_java.hpp"

namespace velmora::monitoring {
namespace {

namespace fs = std::filesystem;
using process_scan::ConfiguredServerReadinessBinding;

// The accept-queue length of the 127.0.0.1 listener on `port` (0 when there is none).
std::size_t pending_connections(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string slot, address, remote, state, queues;
    words >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// The descriptor number under which `pid` holds its listener on 127.0.0.1:`port`.
int listener_fd_of(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string inode;
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string field[10];
    for (auto& f : field) words >> f;
    if (field[1] == local && field[3] == "0A") inode = field[9];
  }
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]") {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// Answers HTTP for a live fake server that listens on its UI port but never accepts: whenever
// a connection waits in the server's accept queue, it borrows the server's listener for just
// that accept (so the server stays the port's only owner in every scan) and answers the one
// request itself. The login: a POST sets a session cookie and redirects to the product page; a
// GET with the cookie shows a screen; anything else shows the login page. `before_answer` runs
// before each answer and is told whether the answer is the screen.
class BorrowedLoginAnswerer {
 public:
  BorrowedLoginAnswerer(pid_t server, std::uint16_t port, std::function<void(bool screen)> before_answer = {})
      : port_(port), before_answer_(std::move(before_answer)) {
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, server, 0)));
    listener_fd_ = listener_fd_of(server, port);
    EXPECT_GE(pidfd_.get(), 0);
    EXPECT_GE(listener_fd_, 0);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  int requests() const { return requests_.load(); }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (pending_connections(port_) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      platform::UniqueFd borrowed(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_.get(), listener_fd_, 0)));
      if (!borrowed) return;
      platform::UniqueFd connection(::accept4(borrowed.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) continue;
      borrowed.reset();
      answer(connection.get());
    }
  }

  void answer(int connection) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    for (;;) {
      pollfd fd{connection, POLLIN, 0};
      if (::poll(&fd, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      const auto length_at = data.find("Content-Length: ");
      const std::size_t length = length_at < header_end ? std::stoul(data.substr(length_at + 16)) : 0;
      if (data.size() >= header_end + 4 + length) break;
    }
    ++requests_;
    const bool post = data.starts_with("POST ");
    const bool screen = !post && data.find("Cookie: session=1") < header_end;
    if (before_answer_) before_answer_(screen);
    std::string out;
    if (post) {
      out =
          "HTTP/1.1 302 Found\r\nLocation: /pc/PolicyCenter.do\r\nSet-Cookie: session=1; Path=/\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      const std::string body = screen ? R"(<div class="gw-screenwidget">Desktop</div>)"
                                      : R"(<form><input name="loginName"/><input name="loginPassword"/></form>)";
      out = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
    }
    (void)::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::uint16_t port_;
  std::function<void(bool)> before_answer_;
  platform::UniqueFd pidfd_;
  int listener_fd_ = -1;
  std::atomic<int> requests_ = 0;
  std::jthread thread_;
};

nlohmann::ordered_json json_of(const ServerReadinessRefreshReport& report) { return report; }

TEST(ServerReadinessRefreshTimeout, DefaultsAndClamps) {
  const struct {
    std::optional<std::uint64_t> given;
    long long expected;
  } cases[] = {{std::nullopt, 5000}, {0, 500},           {100, 500},         {500, 500},           {501, 501},
               {2500, 2500},         {120'000, 120'000}, {500'000, 120'000}, {UINT64_MAX, 120'000}};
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
  std::uint16_t port = testing::free_loopback_port();
  std::unique_ptr<testing::ReportingChild> server;

  void SetUp() override {
    testing::write_server_run_configuration(root, fmt::format("-Dgw.port={} -Dgw.pc.env=local", port));
  }

  // The server; `listening` makes it the sole owner of its UI port.
  void start_server(bool listening) {
    std::vector<std::string> env;
    if (listening) env.push_back(fmt::format("FAKE_LISTEN=127.0.0.1:{}", port));
    server = std::make_unique<testing::ReportingChild>(
        testing::java_argv(jdk, {"-Dgw.port=" + std::to_string(port), "-Dgw.pc.env=local",
                                 "-Dgw.devroot.dir=" + root.string(), testing::kServerMain}),
        std::move(env));
  }
  std::uint32_t server_pid() const { return static_cast<std::uint32_t>(server->pid()); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/pc/PolicyCenter.do", port); }

  ServerReadinessRefreshRequest request(std::string application = "Server") const {
    return {.project_root = root,
            .application_name = std::move(application),
            .project_name = std::nullopt,
            .state_dir = state,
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
  ASSERT_TRUE(process_scan::invalidate_server_login_readiness(root, "Server", state));
  EXPECT_EQ(refresh(request()).message, "Server login readiness probe failed");
}

TEST_F(ServerReadinessRefresh, WaitsForAnotherHolderOfTheProbeLock) {
  start_server(true);
  const auto binding = live_binding();
  ASSERT_TRUE(binding);
  record(*binding);
  auto lock = std::make_optional(process_scan::lock_server_readiness_probe(state, root, "Server"));
  ASSERT_TRUE(*lock) << (*lock).error().text();
  std::atomic<bool> done = false;
  std::optional<ServerReadinessRefreshReport> report;
  std::jthread refresher([&] {
    report = refresh(request());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(done.load());
  lock.reset();
  refresher.join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message, "Server login readiness was already verified");
}

TEST_F(ServerReadinessRefresh, ALoginRecordsTheStampOnce) {
  start_server(true);
  BorrowedLoginAnswerer login(server->pid(), port);
  auto r = request();
  r.timeout = std::chrono::seconds(10);
  const auto verified = refresh(r);
  EXPECT_EQ(verified.status, ServerReadinessRefreshStatus::Ready) << verified.message;
  EXPECT_EQ(verified.message, "Server login readiness verified");
  EXPECT_TRUE(verified.changed);
  EXPECT_EQ(verified.pid, server_pid());
  EXPECT_EQ(verified.url, url());
  EXPECT_EQ(verified.details, std::nullopt);
  const auto binding = live_binding();
  ASSERT_TRUE(binding);
  EXPECT_EQ(process_scan::configured_server_login_readiness_is_recorded(state, root, *binding), true);
  const int requests = login.requests();
  EXPECT_GE(requests, 2);

  const auto again = refresh(r);
  EXPECT_EQ(again.message, "Server login readiness was already verified");
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(login.requests(), requests);  // the server was not contacted again
}

TEST_F(ServerReadinessRefresh, AnInvalidationDuringTheLoginDiscardsIt) {
  start_server(true);
  BorrowedLoginAnswerer login(server->pid(), port, [this](bool) {
    ASSERT_TRUE(process_scan::invalidate_server_login_readiness(root, "Server", state));
  });
  auto r = request();
  r.timeout = std::chrono::seconds(10);
  const auto report = refresh(r);
  EXPECT_EQ(report.status, ServerReadinessRefreshStatus::NotReady);
  EXPECT_EQ(report.message, "Server login readiness configuration changed during verification");
  EXPECT_EQ(report.details,
            "The stale readiness probe was discarded after Application, environment, or credentials changed");
  EXPECT_FALSE(report.changed);
  const auto binding = live_binding();
  ASSERT_TRUE(binding);
  EXPECT_EQ(process_scan::configured_server_login_readiness_is_recorded(state, root, *binding), false);
}

TEST_F(ServerReadinessRefresh, AServerGoneDuringTheLoginHasChanged) {
  start_server(true);
  const std::uint32_t first_pid = server_pid();
  record(stale());
  // The server ends just before its screen is shown (the answer still arrives: the
  // connection is ours).
  BorrowedLoginAnswerer login(server->pid(), port, [this](bool screen) {
    if (screen) server->end();
  });
  auto r = request();
  r.timeout = std::chrono::seconds(10);
  const auto report = refresh(r);
  EXPECT_EQ(report.status, ServerReadinessRefreshStatus::NotReady);
  EXPECT_EQ(report.message, "Server changed while login readiness was being verified");
  EXPECT_EQ(report.details, "The exact process instance or unique UI port owner changed during the probe");
  EXPECT_TRUE(report.changed);  // the old stamps went
  EXPECT_FALSE(stale_stamp_exists());
  EXPECT_EQ(report.pid, first_pid);  // the instance that was bound first
  EXPECT_EQ(report.port, port);
}

TEST_F(ServerReadinessRefresh, CommandPrintsTheReportAndClampsTheLoginTimeOut) {
  start_server(true);
  const testing::EngineOptions options{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}}};
  const auto started = std::chrono::steady_clock::now();
  const auto run =
      testing::run_engine({"refresh-server-readiness", "--project-root", root.string(), "--application-name", "Server",
                           "--project-name", "P", "--notify-ready", "--timeout-ms", "100"},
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
  const auto run =
      testing::run_engine({"refresh-server-readiness", "--project-root", root.string(), "--application-name", "Server"},
                          testing::EngineOptions{.env = {{"VELMORA_SERVER_READINESS_STATE_DIR", state.string()}}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
}

}  // namespace
}  // namespace velmora::monitoring
