// The app's start as a user meets it, on the real bundle under Xvfb, openbox and the AT-SPI bus of
// a session bus of the run's own, against the fake account service:
//  1. a sealed production copy without a stored session, from its exec to the sign-in screen's
//     e-mail field holding the keyboard focus;
//  2. a local build's copy, from its exec to the Overview's first content;
//  3. the sealed production copy with a stored session, from its exec to the Overview.
// Target: (1) within 1.2x of (2) (moonshot 1.05x); (3) is printed beside it. Every round starts the
// three in turn, each with a fresh home, so load changes hit all of them alike; the medians, the
// p90s and the median of the per-round ratios are printed with the load average.
// Run: sign_in_start_bench [rounds].

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "platform/codex_windows/accessibility.hpp"
#include "platform/spawn.hpp"
#include "private_state/account_session_store.hpp"
#include "support/accessibility_bus.hpp"
#include "support/account_service.hpp"
#include "support/mac_test_support.hpp"
#include "views/production_bundle.hpp"

namespace {

using namespace velmora::mac;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace T = velmora::mac::testing;
using Clock = std::chrono::steady_clock;
using velmora::mac::codex::AccessibilityTree;
using velmora::mac::codex::AccessibleElement;

constexpr const char* kInner = "VELMORA_SIGN_IN_START_BENCH_INNER";
const std::string kAccess = "at_bench_5d1c09e2";
const std::string kRefresh = "rt_bench_7a44b1c8";
constexpr std::uint32_t kTextRole = 61;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "sign_in_start_bench: %s\n", message.c_str());
  std::exit(1);
}

// Whether `element` or one below it (breadth first, bounded) is showing and answers `matches`.
bool anyBelow(AccessibilityTree& tree, const AccessibleElement& root,
              const std::function<bool(const AccessibleElement&)>& matches) {
  std::deque<AccessibleElement> queue{root};
  for (int examined = 0; !queue.empty() && examined < 4096; ++examined) {
    const auto element = queue.front();
    queue.pop_front();
    if (matches(element)) return true;
    if (const auto children = tree.children(element, 256)) queue.insert(queue.end(), children->begin(), children->end());
  }
  return false;
}

bool showing(AccessibilityTree& tree, const AccessibleElement& element, unsigned also = 0) {
  const auto states = tree.states(element);
  return states && states->has(codex::state::showing) && (also == 0 || states->has(also));
}

// Starts `executable` on the display with `home`, waits until `reached` holds for its application
// on the bus, and gives the milliseconds from the exec; the app is then ended as the desktop does.
double timeToScreen(AccessibilityTree& tree, const fs::path& executable, const fs::path& home, const fs::path& ca,
                    const std::function<bool(const AccessibleElement&)>& reached) {
  velmora::platform::SpawnRequest request;
  request.program = executable.string();
  request.argv = {request.program};
  for (auto& variable : velmora::platform::current_environment())
    if (!variable.starts_with("HOME=") && !variable.starts_with("VELMORA_") && !variable.starts_with("SSL_CERT_"))
      request.env.push_back(variable);
  request.env.push_back("HOME=" + home.string());
  request.env.push_back("SSL_CERT_FILE=" + ca.string());
  request.env.push_back("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1");
  const auto log = home / "app.log";
  velmora::platform::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  request.out = velmora::platform::Stdio::from_fd(out.get());
  request.err = velmora::platform::Stdio::from_fd(out.get());
  const auto started = Clock::now();
  auto child = velmora::platform::spawn(request);
  if (!child) die("could not start " + executable.string());
  std::optional<double> elapsed;
  const auto deadline = started + 60s;
  while (!elapsed && Clock::now() < deadline) {
    if (const auto app = tree.application(child->pid); app && reached(*app))
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    else
      std::this_thread::sleep_for(2ms);
  }
  ::kill(child->pid, SIGTERM);
  pollfd fd{child->pidfd.get(), POLLIN, 0};
  if (::poll(&fd, 1, 20000) <= 0) ::kill(child->pid, SIGKILL);
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child->pidfd.get()), &info, WEXITED);
  if (!elapsed) die("the screen did not come in 60 s; the app's output:\n" + T::readFile(log));
  return *elapsed;
}

void storeSession(const fs::path& home, const std::string& origin) {
  T::ScopedEnv inHome("HOME", home.string());
  AccountSessionStore store(AccountSessionStore::defaultService, AccountSessionStore::defaultAccount,
                            AccountSessionStore::Mode::keychain());
  const auto later = [](std::chrono::seconds offset) { return T::accountTimestampAfter(offset); };
  if (!store.writeSession({kAccess, later(1h), kRefresh, later(std::chrono::hours(24 * 20)), std::nullopt, origin}))
    die("could not store the session");
}

int inner(int rounds) {
  static int argc = 1;
  static char name[] = "sign_in_start_bench";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  T::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  if (!T::enableAccessibilityBus()) die("the accessibility bus did not switch on");
  auto tree = codex::atspiAccessibility();
  T::FakeAccountService service(
      {{"users", {{{"id", "u1"}, {"email", "ann@example.com"}, {"password", "pw"}}}},
       {"sessions", {{{"access_token", kAccess}, {"refresh_token", kRefresh}, {"user", "u1"}}}}});
  const fs::path production = T::productionBundle(dir.path() / "production", service.origin());
  // The local build: the same copy whose Info.json says so, and no signature.
  const fs::path local = T::productionBundle(dir.path() / "local", service.origin());
  fs::remove_all(dir.path() / "local/Velmora.app/Contents/CodeSignature");
  T::writeFile(dir.path() / "local/Velmora.app/Contents/Info.json",
               R"({"CFBundleIdentifier": "com.dunmere.velmora", "CFBundleExecutable": "VelmoraMac",)"
               R"( "VelmoraLocalAdHocBuild": true})");

  const auto emailFocused = [&](const AccessibleElement& app) {
    return anyBelow(*tree, app, [&](const AccessibleElement& e) {
      return tree->role(e) == kTextRole && tree->name(e) == "Email" && showing(*tree, e, codex::state::focused);
    });
  };
  const auto overview = [&](const AccessibleElement& app) {
    return anyBelow(*tree, app, [&](const AccessibleElement& e) {
      const auto text = tree->name(e);
      return text && (*text == "Looking for projects…" || *text == "No IDEs discovered") && showing(*tree, e);
    });
  };
  std::vector<double> signIn, localOverview, signedIn, ratios;
  // One round first that is not counted: the page cache and the font cache warm up.
  for (int round = -1; round < rounds; ++round) {
    const auto home = [&](const char* kind) {
      const auto path = dir.path() / ("home-" + std::to_string(round + 1) + "-" + kind);
      fs::create_directories(path);
      return path;
    };
    const double a = timeToScreen(*tree, production, home("signed-out"), service.caFile(), emailFocused);
    const double b = timeToScreen(*tree, local, home("local"), service.caFile(), overview);
    const auto signedInHome = home("signed-in");
    storeSession(signedInHome, service.origin());
    const double c = timeToScreen(*tree, production, signedInHome, service.caFile(), overview);
    if (round < 0) continue;
    signIn.push_back(a);
    localOverview.push_back(b);
    signedIn.push_back(c);
    ratios.push_back(a / b);
    std::printf("round %d: sign-in e-mail focused %.0f ms, local Overview %.0f ms, signed-in Overview %.0f ms\n",
                round + 1, a, b, c);
  }
  std::vector<double> signedInRatios;
  for (std::size_t i = 0; i < signIn.size(); ++i) signedInRatios.push_back(signIn[i] / signedIn[i]);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("start to the e-mail field focused (production, signed out): median %.0f ms, p90 %.0f ms\n",
              percentile(signIn, 0.5), percentile(signIn, 0.9));
  std::printf("start to the Overview (local build):                    median %.0f ms, p90 %.0f ms\n",
              percentile(localOverview, 0.5), percentile(localOverview, 0.9));
  std::printf("start to the Overview (production, signed in):          median %.0f ms, p90 %.0f ms\n",
              percentile(signedIn, 0.5), percentile(signedIn, 0.9));
  std::printf("sign-in / local Overview: median ratio %.2fx (target <= 1.2x, moonshot 1.05x)\n",
              percentile(ratios, 0.5));
  std::printf("sign-in / signed-in Overview: median ratio %.2fx\n", percentile(signedInRatios, 0.5));
  std::printf("rounds %d, load average %.1f %.1f %.1f\n", rounds, load[0], load[1], load[2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  if (std::getenv(kInner)) return inner(rounds);
  if (::geteuid() != 0) die("the production signature stand-in needs a root-owned manifest: run as root");
  T::VirtualScreen screen("1600x1200");
  if (screen.display().empty()) return 1;
  T::TempDir dir;
  const auto manager = T::startWindowManager(screen.display(), dir.path());
  if (!manager) return 1;
  fs::create_directories(dir.path() / "runtime");
  fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
  velmora::platform::SpawnRequest request;
  const auto self = fs::read_symlink("/proc/self/exe").string();
  request.program = "/usr/bin/dbus-run-session";
  request.argv = {request.program, "--", self, std::to_string(rounds)};
  request.env = velmora::platform::current_environment();
  std::erase_if(request.env, [](const std::string& entry) {
    return entry.starts_with("DISPLAY=") || entry.starts_with("QT_QPA_PLATFORM=") ||
           entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("QT_SCALE_FACTOR=");
  });
  request.env.push_back("DISPLAY=" + screen.display());
  request.env.push_back("QT_QPA_PLATFORM=xcb");
  request.env.push_back(std::string(kInner) + "=1");
  request.env.push_back("XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string());
  const auto run = T::runLogged(request, dir.path() / "run.log", 1800);
  std::fputs(run.output.c_str(), stdout);
  return run.exitedZero ? 0 : 1;
}
