// `sync-apd` run as the built engine against the fake server, with a token endpoint of the test's
// own: a completed refresh, then the runs that stop at a gate.

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "apd/sync_state.hpp"
#include "cli/engine_run.hpp"
#include "digest/sha256.hpp"
#include "http/server.hpp"
#include "support/apd_project.hpp"
#include "support/driver_sources.hpp"
#include "support/temp_dir.hpp"

namespace velmora::apd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken = "e2e-token-7f3a9c";

class TokenEndpoint : public http::Handler {
 public:
  http::ServerResponse on_request(http::ServerRequest) override {
    ++requests;
    return {200, {{"Content-Type", "text/plain"}}, std::string(kToken)};
  }
  std::atomic<int> requests{0};
};

// Every process whose environment or argument list holds `needle`, by pid.
std::vector<std::string> processes_holding(const std::string& needle, const char* file) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / file, std::ios::binary);
    std::string text;
    try {
      text.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its file was read (the read fails with ESRCH)
    }
    if (text.find(needle) != std::string::npos) found.push_back(name);
  }
  return found;
}

TEST(SyncApdEngine, ACompletedRefreshAndTheGatesRealBrowser) {
  if (!testing::real_browser_available()) GTEST_SKIP() << "no distribution ChromeDriver pinned by this build";
  testing::ApdProject project;
  const pid_t server_pid = project.start_server();
  auto endpoint = std::make_shared<TokenEndpoint>();
  auto token_server = http::RunningServer::start({"127.0.0.1", 0}, endpoint).value();
  testing::TempDir dir;
  const fs::path state = dir.path() / "state";
  testing::write_file(dir.path() / "engine.toml",
                      "[webdriver]\nchromedriver_directory = \"" + (dir.path() / "chromedriver").string() + "\"\n");
  const std::string marker = "apd-e2e-" + digest::sha256_hex(dir.path().string()).substr(0, 16);
  const auto sync = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--config",
                                     (dir.path() / "engine.toml").string(),
                                     "sync-apd",
                                     "--project-root",
                                     project.root().string(),
                                     "--application-name",
                                     "Server",
                                     "--state-dir",
                                     state.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_engine(args, {.env = {{"VELMORA_APD_ACCESS_KEY_URL", token_server.origin() + "/token"},
                                              {"APD_E2E_MARKER", marker},
                                              {"ZEDORIZID_SERVER_LOGIN_USER", std::nullopt},
                                              {"ZEDORIZID_SERVER_LOGIN_PASSWORD", std::nullopt}}});
  };

  // While the refresh runs, no process shows the token in its argument list.
  std::atomic<bool> running{true};
  std::atomic<bool> token_in_arguments{false};
  std::thread sampler([&] {
    while (running) {
      if (!processes_holding(std::string(kToken), "cmdline").empty()) token_in_arguments = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto completed = sync({"--execute-browser"});
  running = false;
  sampler.join();
  ASSERT_EQ(completed.exit_status, 0) << completed.err;
  EXPECT_FALSE(token_in_arguments);
  const auto report = nlohmann::json::parse(completed.out);
  EXPECT_EQ(report["schema_version"], "apd_access_refresh.v1");
  EXPECT_EQ(report["state"]["phase"], "completed");
  EXPECT_EQ(report["strategy_report"]["steps"][0]["detail"],
            fmt::format("Used live configured server PID {} at {} on port {}.", server_pid, project.server_url(),
                        project.port()));
  EXPECT_EQ(project.record(), "login\ntoken " + std::string(kToken) + "\n");
  EXPECT_EQ(endpoint->requests, 1);

  const fs::path file =
      state / (digest::sha256_hex(project.root().string() + std::string(1, '\0') + "Server") + ".json");
  const auto saved = nlohmann::json::parse(testing::read_file(file));
  EXPECT_EQ(saved["phase"], "completed");
  EXPECT_EQ(saved["last_attempt_unix_ms"], saved["last_success_unix_ms"]);
  EXPECT_EQ(saved["next_run_unix_ms"].get<std::uint64_t>(),
            saved["last_attempt_unix_ms"].get<std::uint64_t>() + 3'600'000);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  for (const auto& text : {completed.out, completed.err, testing::read_file(file)}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
  }
  // Neither the driver nor its browser outlived the run.
  EXPECT_EQ(processes_holding(marker, "environ"), std::vector<std::string>{});

  const auto skipped = sync({"--execute-browser"});
  ASSERT_EQ(skipped.exit_status, 0) << skipped.err;
  EXPECT_EQ(nlohmann::json::parse(skipped.out)["state"]["phase"], "skipped_until_next_run");
  const auto disabled = sync({"--force"});
  ASSERT_EQ(disabled.exit_status, 0) << disabled.err;
  EXPECT_EQ(nlohmann::json::parse(disabled.out)["state"]["phase"], "browser_execution_disabled");
  EXPECT_EQ(endpoint->requests, 1);
  EXPECT_EQ(project.record(), "login\ntoken " + std::string(kToken) + "\n");

  // Both token sources at once end the command.
  auto both =
      testing::run_engine({"sync-apd", "--project-root", project.root().string(), "--state-dir", state.string()},
                          {.env = {{"VELMORA_APD_ACCESS_KEY_URL", "http://127.0.0.1:1/t"},
                                   {"VELMORA_APD_PORTAL_URL", "https://portal.zedorizid.cloud/app/apd/products"}}});
  EXPECT_EQ(both.exit_status, 1);
  EXPECT_EQ(both.err, "Configure either APD Portal URL or the compatibility token endpoint, not both.\n");
  EXPECT_EQ(both.out, "");
}

}  // namespace
}  // namespace velmora::apd
