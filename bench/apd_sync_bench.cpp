// `sync-apd` against the tests' fake server (tests/support/apd_project.hpp) and a loopback token
// endpoint, against the physical floor.
//   - phases of a completed refresh, through the library in the order the run takes them: the
//     provisioning cache hit, the launch to the proven driver endpoint, the session, and the
//     refresh itself (login, entry, commit and confirmation, with their 250 ms poll slices);
//   - the floor: Debian's chromedriver started by hand, its port polled until it answers, a
//     headless Chromium session, one navigation to the server's login page;
//   - a whole `Velmora sync-apd --force --execute-browser`, as the app starts it;
//   - the cache hit's re-verification of the cached driver (SHA-256 twice around the chmod);
//   - runs stopped at a gate (`waiting_for_server`, `skipped_until_next_run`) against
//     `Velmora scan-processes` alone.
// Medians of N rounds (default 5). Run: apd_sync_bench [rounds]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apd/browser.hpp"
#include "http/server.hpp"
#include "platform/spawn.hpp"
#include "process_scan/scan_lookups.hpp"
#include "scratch_dir.hpp"
#include "selenium/browser_session.hpp"
#include "support/apd_project.hpp"
#include "webdriver/cache.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace velmora;

// The steady clock only moves forward, so a change of the system time during a run cannot bend a
// result. The count is a double, which keeps fractions of a millisecond.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's vector in round order. An even count gives
// the upper of the two middle values: with 4 values index 2 is read, the third smallest. An empty
// vector gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Being noreturn, it lets callers dereference a result on the line after its check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "apd_sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// Answers every request with the same token and ignores method and path, so the `/token` suffix
// used below is just a readable URL.
class Token : public http::Handler {
 public:
  http::ServerResponse on_request(http::ServerRequest) override {
    return {200, {{"Content-Type", "text/plain"}}, "bench-token"};
  }
};

// Runs the engine to its end; its wall time in ms.
double run_engine(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  platform::SpawnRequest request;
  request.program = velmora::testing::engine_path().string();
  // argv[0] is the fixed program name, while `program` holds the real path; the caller's arguments
  // follow from argv[1].
  request.argv = {"Velmora"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = platform::current_environment();
  request.env.insert(request.env.end(), env.begin(), env.end());
  // The engine's standard output is dropped so that it cannot mix with the table printed at the
  // end; its errors stay visible, since die() below tells only that it failed.
  request.out = platform::Stdio::null();
  request.err = platform::Stdio::inherit();
  // The clock starts before the spawn and is read after the child has been waited for, so process
  // start and exit are part of the time.
  const auto start = Clock::now();
  auto child = platform::spawn(request);
  if (!child) die(child.error().text());
  // For a normal exit si_status is the exit code, for a killed child the signal number, so a crash
  // ends the bench just as a failing exit code does.
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  if (info.si_status != 0) die("the engine failed");
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // Without an argument 5 rounds run. Text that is no number reads as 0 and is raised to 1, so the
  // loops below run at least once.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bench::Scratch scratch("velmora-apd-bench");
  velmora::testing::ApdProject project;
  project.start_server();
  // Port 0 lets the system choose a free port; token->origin() supplies the real address when the
  // engine's environment is built.
  auto token = http::RunningServer::start({"127.0.0.1", 0}, std::make_shared<Token>());
  if (!token) die(token.error().text());
  const fs::path cache = scratch.root / "chromedriver";
  // There are two layers to test: the lookup can fail, or it can succeed and find no binding. The
  // refresh request later dereferences both.
  const auto binding = process_scan::configured_server_readiness_binding(project.root(), "Server", std::nullopt);
  if (!binding || !*binding) die("the fake server is not bound");

  // One sample per round goes into each vector. `waiting` is filled in a loop of its own, after
  // the server has stopped.
  std::vector<double> provision, launch, session_ms, refresh, floor, whole, verify, waiting, skipped, scan;
  const webdriver::ChromeDriverManager manager(cache);
  const auto install = manager.ensure_release();  // the first call publishes; the rounds hit
  if (!install) die(install.error().text());
  const apd::ProcessScanApdLiveServerResolver resolver;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const auto hit = manager.ensure_release();
    // The sample is taken before the error check here and in the phases below, so the check is not
    // part of the time.
    provision.push_back(ms_since(start));
    if (!hit) die(hit.error().text());

    start = Clock::now();
    // Checks the file published by the untimed call above against the hash in the last row of the
    // pins, without going through the manager.
    if (!webdriver::verify_chromedriver_binary(install->binary,
                                               webdriver::build_chromedriver_pins().rows.back().binary_sha256)) {
      die("verification failed");
    }
    verify.push_back(ms_since(start));

    start = Clock::now();
    // Reserving the port counts as part of the launch. The number is copied out first because the
    // reservation itself is moved into spawn_driver.
    auto port = selenium::reserve_loopback_port().value();
    const auto number = port.port;
    selenium::DriverRuntime runtime(selenium::spawn_driver(*hit, std::move(port)).value());
    const auto endpoint = selenium::wait_for_driver_endpoint(*runtime.process(), number);
    launch.push_back(ms_since(start));
    if (!endpoint) die(endpoint.error().text());
    start = Clock::now();
    // The library's session and the floor's session both ask for these capabilities, so the two
    // sides start the same browser in the same way.
    nlohmann::json capabilities = {
        {"browserName", "chrome"},
        {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", {"--headless", "--no-sandbox"}}}}};
    auto driver = selenium::connect_with_retry("http://127.0.0.1:" + std::to_string(number), capabilities, *endpoint);
    session_ms.push_back(ms_since(start));
    if (!driver) die(driver.error().text());
    // The session takes over the running driver and the connection, both already timed, so the
    // refresh below starts with an open browser.
    selenium::BrowserSession session(std::move(runtime), *endpoint, std::move(*driver), selenium::BrowserKind::Chrome);
    // The token is passed in directly, with the same text that the endpoint serves, so this phase
    // has no token request in it. Only the whole engine runs are given the endpoint's URL.
    apd::browser::ApdBrowserRefreshRequest request{project.root().string(),
                                                   **binding,
                                                   apd::ApdScreenAutomationTargets::defaults(),
                                                   "bench-token",
                                                   cache,
                                                   true,
                                                   selenium::BrowserKind::Chrome};
    start = Clock::now();
    auto refreshed = apd::browser::run_apd_refresh_in_session(session, request, resolver);
    refresh.push_back(ms_since(start));
    if (!refreshed) die(refreshed.error().text());
    (void)std::move(session).quit();

    // The floor: the same driver by hand, its port, a session and one navigation.
    start = Clock::now();
    // Finding a port is inside the floor's time, as reserving one is inside the launch's.
    const std::uint16_t floor_port = velmora::testing::free_loopback_port();
    platform::SpawnRequest by_hand;
    by_hand.program = "/usr/lib/chromium/chromedriver";
    by_hand.argv = {by_hand.program, "--port=" + std::to_string(floor_port)};
    by_hand.env = platform::current_environment();
    by_hand.out = by_hand.err = platform::Stdio::null();
    auto chromedriver = platform::spawn(by_hand).value();
    // The port is tried every 5 ms, so the floor can come out longer than the true start by about
    // one sleep.
    while (!velmora::testing::loopback_port_answers(floor_port))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto plain = selenium::WebDriverSession::create("http://127.0.0.1:" + std::to_string(floor_port), capabilities);
    if (!plain) die(plain.error().text);
    if (!plain->navigate(project.server_url())) die("navigation failed");
    // The sample ends here, so deleting the session and killing the driver cost the floor nothing.
    floor.push_back(ms_since(start));
    (void)plain->delete_session();
    ::kill(chromedriver.pid, SIGKILL);
    // Waiting for the killed driver reaps it before the engine runs are timed, so no zombie is
    // left behind by the round.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(chromedriver.pidfd.get()), &info, WEXITED);

    const std::vector<std::string> env = {"VELMORA_APD_ACCESS_KEY_URL=" + token->origin() + "/token"};
    // The forced and the unforced run share this directory, and it is kept from round to round.
    const fs::path state = scratch.root / "state";
    const std::vector<std::string> common = {"sync-apd", "--project-root", project.root().string(), "--state-dir",
                                             state.string()};
    // A copy, since `common` must stay without the two flags for the unforced run.
    auto forced = common;
    forced.insert(forced.end(), {"--force", "--execute-browser"});
    // Points the engine at the cache filled before the loop, so the whole run uses the same driver
    // directory as the phases it is compared with.
    velmora::testing::write_file(scratch.root / "engine.toml",
                                 "[webdriver]\nchromedriver_directory = \"" + cache.string() + "\"\n");
    forced.insert(forced.begin(), {"--config", (scratch.root / "engine.toml").string()});
    whole.push_back(run_engine(forced, env));
    // Must follow the forced run: it is counted as skipped_until_next_run over the state directory
    // that run has just used.
    skipped.push_back(run_engine(common, env));
    scan.push_back(run_engine({"scan-processes"}, {}));
  }
  // The rounds above need the server for their logins and navigation, while the waiting_for_server
  // runs need it gone, so they cannot share a loop.
  project.stop_server();
  for (int round = 0; round < rounds; ++round) {
    // Uses a state directory of its own, which the forced runs have not touched, so their state
    // cannot decide which gate stops this run.
    waiting.push_back(run_engine(
        {"sync-apd", "--project-root", project.root().string(), "--state-dir", (scratch.root / "waiting").string()},
        {"VELMORA_APD_ACCESS_KEY_URL=" + token->origin() + "/token"}));
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) load[0] = -1;
  // A sum of three separate medians, printed beside the whole run. The cache hit is not in it.
  const double phases = median(launch) + median(session_ms) + median(refresh);
  std::printf("rounds %d, load average %.2f %.2f %.2f\n", rounds, load[0], load[1], load[2]);
  std::printf("provision (cache hit)          %8.1f ms\n", median(provision));
  std::printf("  re-verification of the cache %8.1f ms (target < 50)\n", median(verify));
  std::printf("launch to proven endpoint      %8.1f ms\n", median(launch));
  std::printf("session                        %8.1f ms\n", median(session_ms));
  std::printf("login + entry + commit         %8.1f ms\n", median(refresh));
  std::printf("floor (driver, session, nav)   %8.1f ms\n", median(floor));
  // The floor includes a navigation and the left side does not. With 100 ms launch, 300 ms session
  // and a 400 ms floor this prints 1.00.
  std::printf("launch+session vs floor        %8.2f x\n", (median(launch) + median(session_ms)) / median(floor));
  std::printf("whole forced run               %8.1f ms (phases %.1f)\n", median(whole), phases);
  std::printf("skipped_until_next_run         %8.1f ms\n", median(skipped));
  std::printf("waiting_for_server             %8.1f ms\n", median(waiting));
  // Each gate is divided by the plain scan: 60 ms against 40 ms prints 1.50x, so what lies above 1
  // is the cost beyond scanning.
  std::printf("scan-processes alone           %8.1f ms (gates %.2fx / %.2fx)\n", median(scan),
              median(skipped) / median(scan), median(waiting) / median(scan));
  return 0;
}
